// The WAL's writes gathered into one.
//
// The engine adds each page to the WAL with two writes of its own (the
// frame's header, then the page), one system call each, so a commit of a
// group of scans makes some hundreds of calls into the kernel before its one
// sync. A connection opened on this file layer keeps the writes of its WAL
// that follow one another in memory and hands them to the file as one write
// when anything else is asked of it: a sync, a read, a size, a truncation, a
// file control or its close. Writes elsewhere in the file, other files, and
// everything but the WAL's writes pass straight to the default layer.
//
// Only for a connection that commits with synchronous=FULL (the writer): its
// sync at each commit hands the writes over before the commit can be seen by
// any other connection, so a commit is in the file and readable exactly as
// before. A connection committing without a sync would let others see a
// commit whose pages are still gathered here.
//
// While a WalSyncHold is in place around a commit, that commit's sync hands
// the writes over as before but leaves the disk's sync owing: the commit is
// readable at once, and the WalSyncDebt it leaves is settled later, on any
// thread, by one sync of the file that covers every commit owed so far. So the
// writer runs its next group while the disk syncs the last, and whoever tells
// of a commit settles its debt first. The sync after the WAL's header has been
// written again (the WAL starting over) is never left owing: the engine orders
// the header before the frames that follow it.
#pragma once

#include <cstdint>
#include <memory>

#include "core/util/result.h"

struct sqlite3;

namespace kestov {

// The layer's name, for sqlite3_open_v2.
inline constexpr const char* WAL_GATHERING_LAYER = "kestov-wal";

// Registers the layer beside the engine's default; once per process, before
// the first connection is opened. A failure leaves it unregistered, and a
// connection asking for it then fails to open.
void install_wal_write_gathering();

struct WalSyncState;

// The disk's sync that commits under a hold left owing, up to the last of
// them. Copyable; safe to settle from any thread, beside the connection's own
// work.
class WalSyncDebt {
 public:
  WalSyncDebt() = default;
  // Whether a sync is owed at all (false for a commit that synced itself).
  bool owed() const { return state_ != nullptr; }
  // Syncs the WAL, unless a sync since the debt was made has done so. An
  // error when the disk refused the sync: the commit is in the file and
  // readable, but cannot be told as on disk. After such a failure no commit
  // of the file is left owing any more: each syncs itself, as the engine does.
  Status settle() const;

 private:
  friend class WalSyncHold;
  std::shared_ptr<WalSyncState> state_;
  std::uint64_t upto_ = 0;
};

// Leaves the syncs of `db`'s WAL owing while in place (see above). Does
// nothing for a connection whose WAL is not on the layer, or not open yet.
// Only the thread that uses the connection may make, ask and end a hold.
class WalSyncHold {
 public:
  explicit WalSyncHold(sqlite3* db);
  ~WalSyncHold();
  WalSyncHold(const WalSyncHold&) = delete;
  WalSyncHold& operator=(const WalSyncHold&) = delete;

  // What the commits under the hold left owing so far.
  WalSyncDebt debt() const;
  // How many syncs they left owing.
  std::uint64_t left_owing() const;

 private:
  void* file_ = nullptr;
  std::shared_ptr<WalSyncState> state_;
  std::uint64_t before_ = 0;
};

// The call that settles debts (fdatasync when null). Tests put one in its
// place that fails or waits.
using WalDiskSync = int (*)(int fd);
void set_wal_disk_sync(WalDiskSync sync);

}  // namespace kestov
