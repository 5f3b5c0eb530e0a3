#include "core/db/wal_writes.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

namespace kestov {

// What a WAL's owed syncs share with the debts that settle them.
struct WalSyncState {
  // A descriptor of the layer's own on the WAL: the disk's sync of a file
  // covers every write to it, whichever descriptor made it, and a sync here
  // touches nothing of the engine's, so it may run beside the writer.
  int fd = -1;
  std::string folder;  // the WAL's folder, synced once so that the file's name lasts too

  // Syncs left owing so far; only the connection's thread adds to it.
  std::atomic<std::uint64_t> owed{0};
  // Set once a sync has failed: nothing is left owing after that.
  std::atomic<bool> failed{false};

  std::mutex mu;               // guards what follows, and orders the syncs
  std::uint64_t settled = 0;   // the owed syncs a completed sync covered
  bool folder_synced = false;
  std::string failure;         // the text of the failed sync

  ~WalSyncState() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

std::atomic<WalDiskSync> disk_sync{nullptr};

int sync_to_disk(int fd) {
  WalDiskSync sync = disk_sync.load(std::memory_order_acquire);
  return sync != nullptr ? sync(fd) : ::fdatasync(fd);
}

// The folder's entry of the file, on disk: the engine does that at the first
// sync of a WAL it created, which is now the layer's to make.
bool sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  const int why = errno;
  ::close(fd);
  errno = why;
  return synced;
}

// The most gathered before it goes to the file: the default layer writes at
// most 128 KiB less one byte in one call, and fifteen or so frames in one
// write already save nearly all the calls.
constexpr std::size_t MAX_GATHERED_BYTES = 64 << 10;

// A WAL file of the layer; the default layer's own file follows it in the
// same allocation.
struct GatheringFile {
  sqlite3_file base;  // pMethods: the layer's methods
  sqlite3_file* real;
  std::vector<unsigned char>* pending;  // writes not yet handed to the file
  sqlite3_int64 pending_at;             // the file offset of pending's first byte
  // Null when the layer has no descriptor of its own on the file: its syncs
  // are then never left owing.
  std::shared_ptr<WalSyncState>* sync;
  bool holding;         // a WalSyncHold is in place
  bool header_written;  // the WAL's header was written since the last sync
};

constexpr std::size_t REAL_OFFSET = (sizeof(GatheringFile) + 15) & ~std::size_t(15);

GatheringFile* gathering(sqlite3_file* f) { return reinterpret_cast<GatheringFile*>(f); }
sqlite3_file* real_of(sqlite3_file* f) { return gathering(f)->real; }
const sqlite3_io_methods* real_methods(sqlite3_file* f) { return real_of(f)->pMethods; }

// Hands the gathered writes to the file. They are dropped whatever the
// outcome: after a failed write the engine rolls its transaction back.
int hand_over(sqlite3_file* f) {
  GatheringFile* g = gathering(f);
  if (g->pending->empty()) return SQLITE_OK;
  const int rc = real_methods(f)->xWrite(g->real, g->pending->data(), static_cast<int>(g->pending->size()),
                                         g->pending_at);
  g->pending->clear();
  return rc;
}

int file_close(sqlite3_file* f) {
  GatheringFile* g = gathering(f);
  // What is still gathered was never synced, so no commit counts on it.
  (void)hand_over(f);
  const int rc = real_methods(f)->xClose(g->real);
  delete g->pending;
  g->pending = nullptr;
  delete g->sync;
  g->sync = nullptr;
  return rc;
}

int file_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
  if (int rc = hand_over(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xRead(real_of(f), out, amount, offset);
}

int file_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  GatheringFile* g = gathering(f);
  if (offset == 0) g->header_written = true;
  std::vector<unsigned char>& pending = *g->pending;
  const auto* bytes = static_cast<const unsigned char*>(data);
  if (!pending.empty() && offset == g->pending_at + static_cast<sqlite3_int64>(pending.size()) &&
      pending.size() + static_cast<std::size_t>(amount) <= MAX_GATHERED_BYTES) {
    pending.insert(pending.end(), bytes, bytes + amount);
    return SQLITE_OK;
  }
  if (int rc = hand_over(f); rc != SQLITE_OK) return rc;
  if (static_cast<std::size_t>(amount) >= MAX_GATHERED_BYTES) return real_methods(f)->xWrite(g->real, data, amount, offset);
  pending.assign(bytes, bytes + amount);
  g->pending_at = offset;
  return SQLITE_OK;
}

int file_truncate(sqlite3_file* f, sqlite3_int64 size) {
  if (int rc = hand_over(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xTruncate(real_of(f), size);
}

int file_sync(sqlite3_file* f, int flags) {
  GatheringFile* g = gathering(f);
  if (int rc = hand_over(f); rc != SQLITE_OK) return rc;
  const bool header = g->header_written;
  g->header_written = false;
  if (g->holding && !header && g->sync != nullptr && !(*g->sync)->failed.load(std::memory_order_acquire)) {
    // The writes are in the file, readable by every connection; the disk's
    // sync is the debt's to make.
    (*g->sync)->owed.fetch_add(1, std::memory_order_release);
    return SQLITE_OK;
  }
  return real_methods(f)->xSync(real_of(f), flags);
}

int file_size(sqlite3_file* f, sqlite3_int64* size) {
  if (int rc = hand_over(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xFileSize(real_of(f), size);
}

int file_lock(sqlite3_file* f, int level) { return real_methods(f)->xLock(real_of(f), level); }
int file_unlock(sqlite3_file* f, int level) { return real_methods(f)->xUnlock(real_of(f), level); }
int file_check_reserved(sqlite3_file* f, int* out) { return real_methods(f)->xCheckReservedLock(real_of(f), out); }

int file_control(sqlite3_file* f, int op, void* arg) {
  if (int rc = hand_over(f); rc != SQLITE_OK) return rc;
  return real_methods(f)->xFileControl(real_of(f), op, arg);
}

int file_sector_size(sqlite3_file* f) { return real_methods(f)->xSectorSize(real_of(f)); }
int file_characteristics(sqlite3_file* f) { return real_methods(f)->xDeviceCharacteristics(real_of(f)); }

int file_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (real_methods(f)->iVersion < 2) return SQLITE_IOERR_SHMMAP;
  return real_methods(f)->xShmMap(real_of(f), region, size, extend, out);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  if (real_methods(f)->iVersion < 2) return SQLITE_IOERR_SHMLOCK;
  return real_methods(f)->xShmLock(real_of(f), offset, n, flags);
}
void file_shm_barrier(sqlite3_file* f) {
  if (real_methods(f)->iVersion >= 2) real_methods(f)->xShmBarrier(real_of(f));
}
int file_shm_unmap(sqlite3_file* f, int remove) {
  if (real_methods(f)->iVersion < 2) return SQLITE_OK;
  return real_methods(f)->xShmUnmap(real_of(f), remove);
}

int file_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  *out = nullptr;
  if (int rc = hand_over(f); rc != SQLITE_OK) return rc;
  if (real_methods(f)->iVersion < 3) return SQLITE_OK;
  return real_methods(f)->xFetch(real_of(f), offset, amount, out);
}
int file_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  if (real_methods(f)->iVersion < 3) return SQLITE_OK;
  return real_methods(f)->xUnfetch(real_of(f), offset, page);
}

constexpr sqlite3_io_methods GATHERING_METHODS = {
    3,
    file_close,
    file_read,
    file_write,
    file_truncate,
    file_sync,
    file_size,
    file_lock,
    file_unlock,
    file_check_reserved,
    file_control,
    file_sector_size,
    file_characteristics,
    file_shm_map,
    file_shm_lock,
    file_shm_barrier,
    file_shm_unmap,
    file_fetch,
    file_unfetch,
};

sqlite3_vfs layer;

int layer_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* real_vfs = static_cast<sqlite3_vfs*>(vfs->pAppData);
  // Every file but a WAL written to is the default layer's own, in place.
  if ((flags & SQLITE_OPEN_WAL) == 0 || (flags & SQLITE_OPEN_READONLY) != 0) {
    return real_vfs->xOpen(real_vfs, name, file, flags, out_flags);
  }
  auto* g = gathering(file);
  g->base.pMethods = nullptr;
  g->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + REAL_OFFSET);
  const int rc = real_vfs->xOpen(real_vfs, name, g->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    // The engine closes a file left with methods even when its open failed.
    if (g->real->pMethods != nullptr) g->real->pMethods->xClose(g->real);
    return rc;
  }
  g->pending = new (std::nothrow) std::vector<unsigned char>();
  if (g->pending == nullptr) {
    g->real->pMethods->xClose(g->real);
    return SQLITE_NOMEM;
  }
  g->pending_at = 0;
  g->sync = nullptr;
  g->holding = false;
  g->header_written = false;
  if (const int fd = name != nullptr ? ::open(name, O_RDONLY | O_CLOEXEC) : -1; fd >= 0) {
    try {
      const std::string path = name;
      const auto slash = path.rfind('/');
      auto held = std::make_unique<std::shared_ptr<WalSyncState>>(std::make_shared<WalSyncState>());
      (*held)->folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
      (*held)->fd = fd;  // the state owns it from here; nothing below throws
      g->sync = held.release();
    } catch (...) {
      // Without the descriptor this WAL syncs at each commit, as the engine's does.
      ::close(fd);
    }
  }
  g->base.pMethods = &GATHERING_METHODS;
  return SQLITE_OK;
}

}  // namespace

Status WalSyncDebt::settle() const {
  if (!state_) return {};
  WalSyncState& state = *state_;
  std::lock_guard lock(state.mu);
  if (state.settled >= upto_) return {};
  if (!state.failure.empty()) return Error{state.failure, ErrorKind::Unavailable};
  // Every sync owed by now is in the file: one sync of the disk covers them all.
  const std::uint64_t upto = state.owed.load(std::memory_order_acquire);
  auto fail = [&](const char* what) {
    state.failure = std::string(what) + ": " + std::generic_category().message(errno);
    state.failed.store(true, std::memory_order_release);
    return Error{state.failure, ErrorKind::Unavailable};
  };
  if (!state.folder_synced) {
    if (!sync_folder(state.folder)) return fail("disk I/O error: the WAL's folder could not be synced");
    state.folder_synced = true;
  }
  if (sync_to_disk(state.fd) != 0) return fail("disk I/O error: the WAL could not be synced");
  state.settled = upto;
  return {};
}

WalSyncHold::WalSyncHold(sqlite3* db) {
  sqlite3_file* f = nullptr;
  if (db == nullptr || sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &f) != SQLITE_OK) return;
  if (f == nullptr || f->pMethods != &GATHERING_METHODS) return;
  GatheringFile* g = gathering(f);
  if (g->sync == nullptr || (*g->sync)->failed.load(std::memory_order_acquire)) return;
  g->holding = true;
  file_ = g;
  state_ = *g->sync;
  before_ = state_->owed.load(std::memory_order_relaxed);
}

WalSyncHold::~WalSyncHold() {
  if (file_ != nullptr) static_cast<GatheringFile*>(file_)->holding = false;
}

std::uint64_t WalSyncHold::left_owing() const {
  return state_ ? state_->owed.load(std::memory_order_relaxed) - before_ : 0;
}

WalSyncDebt WalSyncHold::debt() const {
  WalSyncDebt debt;
  if (left_owing() == 0) return debt;
  debt.state_ = state_;
  debt.upto_ = state_->owed.load(std::memory_order_relaxed);
  return debt;
}

void set_wal_disk_sync(WalDiskSync sync) { disk_sync.store(sync, std::memory_order_release); }

void install_wal_write_gathering() {
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr || sqlite3_vfs_find(WAL_GATHERING_LAYER) != nullptr) return;
  layer = *real;
  layer.pNext = nullptr;
  layer.zName = WAL_GATHERING_LAYER;
  layer.szOsFile = static_cast<int>(REAL_OFFSET) + real->szOsFile;
  layer.pAppData = real;
  layer.xOpen = layer_open;
  (void)sqlite3_vfs_register(&layer, 0);
}

}  // namespace kestov
