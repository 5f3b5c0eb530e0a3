// The lists of backups shown to the user and the download copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <set>
#include <system_error>

#include "core/util/ids_clock.h"
#include "core/util/text.h"
#include "server/backup/backups.h"
#include "server/netinfo.h"

namespace kestov {

namespace fs = std::filesystem;

namespace {


// Gives an empty text when the time cannot be converted, and also when the result does not fit in
// 64 bytes, since strftime then returns 0. localtime_r fills the local struct, so threads do not
// share a buffer.
std::string local_time_text(std::time_t t, const char* format) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "";
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// A file a user can pick to restore: an automatic or safety copy, or a copy
// saved or pulled for carrying. Leftover .tmp and .part files do not qualify.
bool is_restorable_name(const std::string& name) {
  // A .kestov file qualifies under any name, while a .db file also needs the prefix, which keeps
  // foreign databases out of the list.
  return (name.starts_with(BACKUP_PREFIX) && name.ends_with(".db")) || name.ends_with(".kestov");
}

// The entry's own time text stops at the minute, so the seconds are carried beside it to order
// files written within the same minute.
struct Found {
  Json entry;
  int64_t modified_secs;
};

}  // namespace

// Looks at the prefix alone, so leftovers such as .tmp files are included, unlike in
// list_backup_files. A folder that cannot be opened gives an empty list.
std::vector<std::string> list_backup_names(const fs::path& data_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(data_dir / "backups", ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error partway ends the walk but keeps the names already read.
    if (ec) break;
    std::string name = utf8_lossy(it->path().filename().native());
    if (name.starts_with(BACKUP_PREFIX)) names.push_back(std::move(name));
  }
  // Descending text order is newest first because the date in the name runs from year to second:
  // "kestov-20240305-..." comes before "kestov-20240304-...".
  std::sort(names.begin(), names.end(), std::greater<>());
  return names;
}

std::vector<Json> list_backup_files(const fs::path& data_dir, const fs::path& host_copies) {
  std::vector<std::pair<fs::path, const char*>> sources;
  // The order of the sources matters: of two equal copies the one in the earlier folder is listed,
  // and files with equal times keep this order.
  for (BackupFolder& folder : backup_folders(data_dir)) {
    sources.emplace_back(std::move(folder.path), folder.extra ? "extra" : "auto");
  }
  sources.emplace_back(host_copies, "host_copy");

  std::vector<Found> found;
  // Name and size together identify a copy; the contents are not compared, so files of the same
  // name but different sizes are both listed.
  std::set<std::pair<std::string, uintmax_t>> seen;
  for (const auto& [dir, kind] : sources) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = utf8_lossy(it->path().filename().native());
      if (!is_restorable_name(name)) continue;
      std::error_code size_ec;
      // The error-code form keeps a file that vanishes during the walk from throwing; it is just
      // left out.
      const uintmax_t size = it->file_size(size_ec);
      if (size_ec) continue;
      // One run of create_backup writes the same file into two folders.
      if (!seen.emplace(name, size).second) continue;
      auto [modified, secs] = file_modified_text(it->path());
      Json entry = Json::object();
      entry["path"] = utf8_lossy(it->path().native());
      entry["name"] = name;
      entry["kind"] = kind;
      entry["modified"] = modified;
      entry["size_mb"] = size_in_mb(size);
      found.push_back({std::move(entry), secs});
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.modified_secs > b.modified_secs; });
  // The cut comes after the sort, so it is the oldest entries that drop out.
  if (found.size() > BACKUP_LIST_MAX) found.resize(BACKUP_LIST_MAX);
  std::vector<Json> entries;
  entries.reserve(found.size());
  for (Found& f : found) entries.push_back(std::move(f.entry));
  return entries;
}

std::pair<std::string, int64_t> file_modified_text(const fs::path& path) {
  struct stat st {};
  // A file that cannot be examined gets time 0, which places it last in a newest-first list.
  if (::stat(path.c_str(), &st) != 0) return {"", 0};
  return {local_time_text(st.st_mtime, "%Y-%m-%d %H:%M"), static_cast<int64_t>(st.st_mtime)};
}

double size_in_mb(uintmax_t bytes) {
  // Multiplying by ten before rounding keeps one decimal: 1572864 bytes are 1.5 MiB, rounded as 15
  // and divided back to 1.5.
  return std::round(static_cast<double>(bytes) / 1048576.0 * 10.0) / 10.0;
}

std::shared_ptr<void> take_download_slot() {
  static std::atomic<int> running{0};
  // fetch_add returns the count before this call. Adding first and undoing on refusal keeps two
  // callers from both taking the last place, which a separate check and add would allow.
  if (running.fetch_add(1) >= MAX_DOWNLOADS_AT_ONCE) {
    running.fetch_sub(1);
    return nullptr;
  }
  // The int carries no data; the slot is the deleter, which gives the place back when the last
  // copy of the pointer goes.
  return std::shared_ptr<int>(new int(0), [](int* place) {
    delete place;
    running.fetch_sub(1);
  });
}

Result<std::shared_ptr<http::BodyFile>> backup_download_task(const fs::path& db_path, std::shared_ptr<void> slot) {
  std::error_code ec;
  const fs::path tmp_dir = fs::temp_directory_path(ec);
  if (ec) return Error{ec.message()};
  // The random part keeps downloads running at the same moment apart.
  const fs::path work = tmp_dir / ("kestov-dl-" + std::to_string(::getpid()) + "-" + random_hex(6) + ".db");
  if (auto saved = save_backup_copy(db_path, work); !saved) return std::move(saved).take_error();
  const int fd = ::open(work.c_str(), O_RDONLY | O_CLOEXEC);
  // errno is saved at once because removing the file may overwrite it.
  const int err = errno;
  // Open or not, the name goes now: an open file stays readable until it is closed.
  fs::remove(work, ec);
  if (fd < 0) return Error{std::error_code(err, std::system_category()).message()};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int stat_err = errno;
    ::close(fd);
    return Error{std::error_code(stat_err, std::system_category()).message()};
  }
  // The slot moves into the file's callback, so the place stays taken until the file is let go,
  // not just while the copy is made. On the earlier error returns it is released with the
  // parameter.
  return std::make_shared<http::BodyFile>(fd, static_cast<uint64_t>(st.st_size),
                                          [slot = std::move(slot)]() mutable { slot.reset(); });
}

std::string backup_export_file_name() {
  std::time_t now = std::chrono::system_clock::to_time_t(wall_clock_now());
  return "KESTOV-" + host_name() + "-" + local_time_text(now, "%Y%m%d-%H%M") + ".kestov";
}

}  // namespace kestov
