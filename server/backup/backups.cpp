#include "server/backup/backups.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/db/database.h"
#include "core/db/private_files.h"
#include "core/util/ids_clock.h"
#include "core/util/text.h"

namespace kestov {

namespace fs = std::filesystem;

namespace {

constexpr const char* CREATE_FAILED = "تعذر إنشاء النسخة الاحتياطية";
constexpr const char* SAVE_FAILED = "تعذر حفظ النسخة: ";
constexpr const char* DAMAGED_COPY = "ملف النسخة تالف (";
constexpr const char* HOST_COPY_PREFIX = "kestov-host-";


// The file name of an entry as text, invalid sequences replaced.
std::string name_text(const fs::path& p) { return utf8_lossy(p.filename().native()); }

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

std::mutex& extra_dir_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<fs::path>& extra_dir_slot() {
  static std::optional<fs::path> dir;
  return dir;
}

// Runs of create_backup in this process, one at a time: the choice of a free
// name and the pruning that follows must not interleave.
std::mutex& create_mutex() {
  static std::mutex mu;
  return mu;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A stamp later than this one is ahead of the clock: a day of room, so that a
// clock set back an hour (the end of summer time) leaves the last hour's
// copies where they are.
std::string stamp_ahead_from() {
  const std::time_t t = std::chrono::system_clock::to_time_t(wall_clock_now() + std::chrono::hours(24));
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return std::string(buf, n);
}

std::mutex& notice_mutex() {
  static std::mutex mu;
  return mu;
}

std::string& notice_slot() {
  static std::string notice;
  return notice;
}

// Copies stamped ahead of the clock (a clock that was once set ahead) would
// sort as the newest for ever and push every real copy out: they are moved
// into DATED_AHEAD_FOLDER of their folder, never deleted, and the host says so.
void set_aside_dated_ahead(const fs::path& dir, const std::vector<fs::path>& files) {
  if (files.empty()) return;
  const fs::path aside = dir / DATED_AHEAD_FOLDER;
  std::error_code ec;
  fs::create_directories(aside, ec);
  std::size_t moved = 0;
  for (const fs::path& file : files) {
    fs::rename(file, aside / file.filename(), ec);
    if (!ec) ++moved;
  }
  if (moved == 0) return;
  std::string notice = std::to_string(moved) +
                       " نسخة احتياطية عليها تاريخ بعد الوقت الحالي (ساعة الجهاز كانت متقدمة) اتنقلت إلى " +
                       utf8_lossy(aside.native()) + " عشان ما تاخدش مكان النسخ الحقيقية. راجع ساعة الجهاز.";
  std::fprintf(stderr, "Kestov host: %s\n", notice.c_str());
  std::lock_guard lock(notice_mutex());
  notice_slot() = std::move(notice);
}

// True when the file holds a whole SQLite database: its header is intact and
// its size is what the header says (a copy cut short or overwritten is not).
bool is_whole_database_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char h[100];
  if (!in.read(reinterpret_cast<char*>(h), sizeof h)) return false;
  if (std::memcmp(h, "SQLite format 3\0", 16) != 0) return false;
  const uint32_t raw_page = uint32_t{h[16]} << 8 | h[17];
  const uint64_t page = raw_page == 1 ? 65536 : raw_page;
  if (page < 512 || page > 65536 || (page & (page - 1)) != 0) return false;
  auto be32 = [&](int at) { return uint32_t{h[at]} << 24 | uint32_t{h[at + 1]} << 16 | uint32_t{h[at + 2]} << 8 | h[at + 3]; };
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  if (ec || size == 0 || size % page != 0) return false;
  // The page count is valid only while the change counter matches the version it was written at.
  if (be32(24) == be32(92) && be32(28) != 0) return size == uint64_t{be32(28)} * page;
  return true;
}

// "%Y%m%d-%H%M%S" at the front of `s`; the rest after it.
std::optional<std::string_view> take_stamp(std::string_view& s) {
  constexpr std::size_t LEN = 15;
  if (s.size() < LEN || s[8] != '-' || !all_digits(s.substr(0, 8)) || !all_digits(s.substr(9, 6))) {
    return std::nullopt;
  }
  std::string_view stamp = s.substr(0, LEN);
  s.remove_prefix(LEN);
  return stamp;
}

// Makes a finished working file durable: one flush of its data, as the
// copy itself ran without any.
Status flush_file(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Error{system_text(errno)};
  Status done;
  if (::fdatasync(fd) != 0) done = Error{system_text(errno)};
  ::close(fd);
  return done;
}

// Copies every page of `source` into `to` (whose file is `dest`) in pieces,
// writing each piece out to the disk before the next. Letting the whole copy
// pile up in the page cache and flushing it at the end would stall every
// commit of the live database meanwhile: they share the disk, and its journal.
Status copy_pages(sqlite3* source, sqlite3* to, const fs::path& dest) {
  // 16 MiB of 4 KiB pages: a flush short enough for a scan's commit to pass
  // between two of them.
  constexpr int PAGES_PER_PIECE = 4096;
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", source, "main");
  if (backup == nullptr) return Error{sql_error_text(to)};
  const int fd = ::open(dest.c_str(), O_RDONLY | O_CLOEXEC);
  int rc = SQLITE_OK;
  while (rc == SQLITE_OK) {
    rc = sqlite3_backup_step(backup, PAGES_PER_PIECE);
    if (fd >= 0 && (rc == SQLITE_OK || rc == SQLITE_DONE)) (void)::fdatasync(fd);
  }
  if (fd >= 0) ::close(fd);
  const int finished = sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) return Error{finished != SQLITE_OK ? sql_error_text(to) : sqlite3_errstr(rc)};
  if (finished != SQLITE_OK) return Error{sql_error_text(to)};
  return {};
}

// The one online copy; the destination connection is closed on return.
Status run_online_copy(sqlite3* source, const fs::path& dest) {
  // The file is made ours before the engine opens it; its journal takes the
  // same mode.
  if (Status made = make_private_file(dest, true); !made) return made;
  auto target = Db::open(dest.native(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!target) return std::move(target).take_error();
  sqlite3* to = (*target)->handle();
  // The copy is a working file, thrown away unless it is whole and passes its
  // check: it needs no journal, and copy_pages writes it out piece by piece.
  if (auto st = (*target)->exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=OFF"); !st) return st;
  // One read transaction on the source for the whole copy, so the copy is the
  // state of one moment and writes committed meanwhile cannot restart it.
  const bool own_read = sqlite3_get_autocommit(source) != 0;
  if (own_read) {
    if (sqlite3_exec(source, "BEGIN; SELECT 1 FROM sqlite_schema LIMIT 1", nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Error{sql_error_text(source)};
    }
  }
  Status copied = copy_pages(source, to, dest);
  if (own_read) sqlite3_exec(source, "COMMIT", nullptr, nullptr, nullptr);
  if (!copied) return copied;
  // The pages carry the live database's write-ahead-log flag; a copy meant to be
  // carried or inspected is better one self-contained file. Failing here still
  // leaves a complete copy, so it is not an error.
  (void)(*target)->exec("PRAGMA journal_mode=DELETE");
  target->reset();
  return flush_file(dest);
}

// quick_check of a finished copy, on a connection of its own.
Status check_copy(const fs::path& copy) {
  auto opened = open_database_read_only(copy);
  if (!opened) return std::move(opened).take_error();
  auto found = quick_check(**opened);
  if (!found) return std::move(found).take_error();
  if (*found != "ok") return Error{DAMAGED_COPY + *found + ")"};
  return {};
}

// Creates a backup folder. The user's own extra folder keeps its mode; the
// copies in it are private all the same.
bool prepare_folder(const BackupFolder& folder) {
  if (!folder.extra) return bool(make_private_dir(folder.path));
  std::error_code ec;
  fs::create_directories(folder.path, ec);
  return !ec;
}

// A name for this run that no folder holds yet: the stamp alone, else the
// stamp with the first free counter.
std::string free_backup_name(const std::vector<fs::path>& dirs, const std::string& stamp) {
  for (unsigned n = 1;; ++n) {
    std::string name = std::string(BACKUP_PREFIX).append(stamp);
    if (n > 1) name.append("-").append(std::to_string(n));
    name.append(".db");
    std::error_code ec;
    const bool taken = std::any_of(dirs.begin(), dirs.end(), [&](const fs::path& dir) {
      return fs::exists(fs::symlink_status(dir / name, ec));
    });
    if (!taken) return name;
  }
}

}  // namespace

std::optional<SeriesPlace> series_place(std::string_view name, BackupSeries series) {
  std::string_view rest = name;
  const std::string_view prefix = series == BackupSeries::HostCopy ? HOST_COPY_PREFIX : BACKUP_PREFIX;
  if (!rest.starts_with(prefix) || !rest.ends_with(".db")) return std::nullopt;
  rest.remove_prefix(prefix.size());
  rest.remove_suffix(3);
  auto stamp = take_stamp(rest);
  if (!stamp) return std::nullopt;
  SeriesPlace place{std::string(*stamp), 1};
  if (series == BackupSeries::HostCopy) {
    // "-{host name}": the name made safe for a file, so never empty.
    if (rest.size() < 2 || rest[0] != '-') return std::nullopt;
    return place;
  }
  if (rest.empty()) return place;
  if (rest[0] != '-' || !all_digits(rest.substr(1)) || rest.size() > 10) return std::nullopt;
  place.counter = static_cast<unsigned>(std::stoul(std::string(rest.substr(1))));
  if (place.counter < 2) return std::nullopt;
  return place;
}

Result<std::unique_ptr<Db>> open_database_read_only(const fs::path& path) {
  if (!is_valid_utf8(path.native())) {
    return Error{"invalid path: " + utf8_lossy(path.native())};
  }
  auto opened = Db::open(path.native(), SQLITE_OPEN_READONLY);
  if (opened) sqlite3_busy_timeout((*opened)->handle(), BUSY_TIMEOUT_MS);
  return opened;
}

fs::path temporary_name(const fs::path& dest) {
  fs::path tmp = dest;
  tmp.replace_extension("tmp");
  return tmp;
}

Status copy_database_into(sqlite3* source, const fs::path& dest) {
  const fs::path tmp = temporary_name(dest);
  std::error_code ec;
  Status copied = run_online_copy(source, tmp);
  if (copied) copied = check_copy(tmp);
  if (copied && ::rename(tmp.c_str(), dest.c_str()) != 0) copied = Error{system_text(errno)};
  if (!copied) {
    // With the companions a failed copy or check may have left beside it.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(tmp.string() + suffix, ec);
  }
  return copied;
}

std::string backup_timestamp() { return local_time_text("%Y%m%d-%H%M%S"); }

Result<fs::path> create_backup(const fs::path& db_path, const fs::path& data_dir) {
  auto source = open_database_read_only(db_path);
  if (!source) return std::move(source).take_error();
  std::lock_guard serial(create_mutex());
  const std::vector<BackupFolder> folders = backup_folders(data_dir);
  std::vector<fs::path> dirs;
  for (const BackupFolder& folder : folders) dirs.push_back(folder.path);
  const std::string name = free_backup_name(dirs, backup_timestamp());

  std::optional<fs::path> first;
  for (const BackupFolder& folder : folders) {
    const fs::path& dir = folder.path;
    if (!prepare_folder(folder)) continue;
    const fs::path dest = dir / name;
    if (!copy_database_into((*source)->handle(), dest)) continue;
    prune_backups(dir, BackupSeries::Automatic, BACKUP_KEEP, dest);
    if (!first) first = dest;
  }
  if (!first) return Error{CREATE_FAILED};
  return *first;
}

Status save_backup_copy(const fs::path& db_path, const fs::path& dest) {
  auto source = open_database_read_only(db_path);
  if (!source) return std::move(source).take_error();
  std::error_code ec;
  if (dest.has_parent_path()) fs::create_directories(dest.parent_path(), ec);
  if (auto copied = copy_database_into((*source)->handle(), dest); !copied) {
    return Error{SAVE_FAILED + copied.error()};
  }
  return {};
}

void prune_backups(const fs::path& dir, BackupSeries series, std::size_t keep, const fs::path& just_written) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  const std::string ahead_from = stamp_ahead_from();
  std::vector<std::pair<SeriesPlace, fs::path>> found;
  std::vector<fs::path> ahead, damaged;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == just_written.filename()) continue;
    auto place = series_place(name_text(it->path()), series);
    if (!place || !it->is_regular_file(ec)) continue;
    if (place->stamp > ahead_from) {
      ahead.push_back(it->path());
    } else if (!is_whole_database_file(it->path())) {
      damaged.push_back(it->path());
    } else {
      found.emplace_back(std::move(*place), it->path());
    }
  }
  set_aside_dated_ahead(dir, ahead);
  // A damaged copy can never be restored: it takes no place among the kept.
  for (const fs::path& file : damaged) fs::remove(file, ec);
  // The copy just written is one of the kept ones.
  const std::size_t room = keep == 0 ? 0 : keep - 1;
  if (found.size() <= room) return;
  std::sort(found.begin(), found.end());
  const std::size_t excess = found.size() - room;
  for (std::size_t i = 0; i < excess; ++i) fs::remove(found[i].second, ec);
}

std::string dated_ahead_notice() {
  std::lock_guard lock(notice_mutex());
  return notice_slot();
}

std::optional<fs::path> local_app_data_backup_dir() {
  const char* value = std::getenv("LOCALAPPDATA");
  // An empty value names no folder; taken as a path it would be the working folder.
  if (value == nullptr || *value == '\0' || !is_valid_utf8(value)) return std::nullopt;
  return fs::path(value) / "KESTOV_Backups";
}

std::vector<BackupFolder> backup_folders(const fs::path& data_dir) {
  std::vector<BackupFolder> folders{{data_dir / "backups", false}};
  if (auto local = local_app_data_backup_dir()) folders.push_back({std::move(*local), false});
  if (auto extra = extra_backup_dir()) folders.push_back({std::move(*extra), true});
  return folders;
}

std::vector<fs::path> backup_dirs(const fs::path& data_dir) {
  std::vector<fs::path> dirs;
  for (BackupFolder& folder : backup_folders(data_dir)) dirs.push_back(std::move(folder.path));
  return dirs;
}

void set_extra_backup_dir(std::optional<fs::path> dir) {
  if (dir && dir->empty()) dir.reset();
  std::lock_guard lock(extra_dir_mutex());
  extra_dir_slot() = std::move(dir);
}

std::optional<fs::path> extra_backup_dir() {
  std::lock_guard lock(extra_dir_mutex());
  return extra_dir_slot();
}

fs::path host_copies_dir(const fs::path& app_data_dir) { return app_data_dir / "host-copies"; }

void backup_thread_main(std::stop_token stop, fs::path db_path, fs::path data_dir) {
  std::mutex mu;
  std::condition_variable_any wake;
  while (!stop.stop_requested()) {
    try {
      (void)create_backup(db_path, data_dir);
    } catch (...) {
      // Out of memory or the like: this run is lost, the next one tries again.
    }
    std::unique_lock lock(mu);
    wake.wait_for(lock, stop, std::chrono::seconds(BACKUP_INTERVAL_SECS), [] { return false; });
  }
}

BackupSchedule::BackupSchedule(fs::path db_path, fs::path data_dir)
    : thread_(backup_thread_main, std::move(db_path), std::move(data_dir)) {}

void BackupSchedule::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

std::unique_ptr<BackupSchedule> spawn_backup_thread(fs::path db_path, fs::path data_dir) {
  try {
    return std::make_unique<BackupSchedule>(std::move(db_path), std::move(data_dir));
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::terminate();
  }
}

}  // namespace kestov
