// The one shared object of a server run: the database connections, the
// configuration, the host id and the live counters. Shared by every handler,
// the realtime hub and the desktop shell.
//
// Thread safety: `config`, `db_path` and `host_id` never change after
// creation. `version`, `peers` and `https_serving` are lock-free atomics.
// `presence`, `snapshot_cache` and `ca_pem` each have their own mutex, taken
// briefly and never while a connection lock is held. The connections follow
// DbPool's rules; writes reach the writer only through `writes`.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/db/database.h"
#include "core/db/write_queue.h"
#include "core/util/result.h"
#include "server/realtime/realtime_state.h"

namespace kestov {

struct ServerConfig {
  std::filesystem::path data_dir;
  std::string host_name;
  uint16_t http_port = 8000;   // requested; the bound port once listening
  uint16_t https_port = 8443;  // requested; the bound port once listening
  bool start_beacon = true;
  bool start_backups = true;
  // Listen on 127.0.0.1 only instead of every interface (the tests do).
  bool loopback_only = false;
  // Build the catalogue snapshot in the background once listening, so that
  // the first phone to copy the catalogue does not wait for it (the host
  // programs do; tests and benches build it on the first request).
  bool warm_catalog = false;
};

// The last catalogue snapshot served, kept while the catalogue's key stays the
// same. The texts are shared: an answer in progress keeps them alive when the
// entry is replaced meanwhile.
struct SnapshotCache {
  std::string key;
  std::shared_ptr<const std::string> body;  // compact JSON
  std::shared_ptr<const std::string> gzip;  // its gzip form; made on the first ask for it
};

class DataFolderLock;

// The realtime part (channel, presence, counters, version) is the base.
struct ServerState : RealtimeState {
  ServerState();
  ~ServerState();
  // Held for the whole run: no second host on the same data folder.
  std::unique_ptr<DataFolderLock> folder_lock;
  std::unique_ptr<DbPool> pool;
  std::filesystem::path db_path;
  ServerConfig config;
  std::string host_id;
  // True while the HTTPS listener serves; the network information says so.
  std::atomic<bool> https_serving{false};
  // Set when a staged restore failed its check and was set aside at this start.
  std::string restore_notice;
  // Where the reads of a path (by its hash) last ran while the data stood
  // still: version * 8 + reader index + 1, 0 for none (run_read_call).
  std::array<std::atomic<uint64_t>, 64> read_homes{};

  std::mutex snapshot_mu;
  std::optional<SnapshotCache> snapshot_cache;
  // The same for the column form (write_catalog_snapshot_columns).
  std::optional<SnapshotCache> column_snapshot_cache;
  // Held while a snapshot is built, so that requests that miss together
  // build it once. Taken before a reader's lock and before snapshot_mu, never
  // after either.
  std::mutex snapshot_build_mu;

  // The certificate authority's PEM text served by /ca.crt; empty until ready.
  std::string ca_pem() const;
  void set_ca_pem(std::string pem);

 private:
  mutable std::mutex ca_mu_;
  std::string ca_pem_;

 public:
  // The writer queue, which owns the use of `pool->writer`. Declared last so
  // that it finishes the calls it holds while everything they use still exists.
  std::unique_ptr<WriteQueue> writes;
};

// Creates the data folder (owner only), locks it, applies a staged restore (or
// sets an invalid one aside), refuses a lost database, opens, checks and
// migrates the database, opens the readers, settles the host id. The check's
// finding and a set-aside restore are written to standard error.
// Error: a text for the user.
Result<std::shared_ptr<ServerState>> create_server_state(const ServerConfig& config);

// The host id kept in host_id.txt of the data folder; a new 16-digit id is
// made (and written, best effort) when the file is missing or blank.
std::string read_or_create_host_id(const std::filesystem::path& data_dir);

}  // namespace kestov
