/*
 * Guards the start of a host on its data folder. DataFolderLock::take locks a file in the folder
 * for as long as the returned object lives, so a second start is turned away.
 * check_database_not_lost looks for traces of earlier use when the database is missing or empty,
 * and answers with a text for the user. It has to run before anything creates the database, since
 * a new file with tables would hide the loss.
 */
#include "server/backup/data_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/db/database.h"
#include "core/db/private_files.h"
#include "core/db/query.h"
#include "core/util/text.h"
#include "server/backup/backups.h"
#include "server/backup/restore.h"

namespace kestov {

namespace fs = std::filesystem;

namespace {

constexpr const char* FOLDER_IN_USE =
    "مجلد البيانات مستخدم الآن من تشغيل آخر للبرنامج على هذا الجهاز. "
    "أغلق التشغيل الآخر ثم حاول مرة أخرى.";
constexpr const char* COUNT_TABLES = "SELECT COUNT(*) FROM sqlite_master";

// Files a host leaves in its data folder besides the database.
constexpr const char* EARLIER_LIFE_FILES[] = {"host_id.txt", "ca.key", "ca.crt"};

std::string text_of(const fs::path& p) { return utf8_lossy(p.native()); }

// No file, no bytes, or a database without a single table.
bool database_missing_or_empty(const fs::path& db) {
  std::error_code ec;
  if (!fs::exists(db, ec)) return true;
  if (fs::is_regular_file(db, ec) && fs::file_size(db, ec) == 0 && !ec) return true;
  auto opened = open_database_read_only(db);
  if (!opened) return false;  // not for this check to judge; opening it will say what is wrong
  auto tables = sql_query_scalar(**opened, COUNT_TABLES);
  return tables && *tables == 0;
}

}  // namespace

Result<std::unique_ptr<DataFolderLock>> DataFolderLock::take(const fs::path& data_dir) {
  const fs::path file = data_dir / DATA_FOLDER_LOCK_NAME;
  // O_NOFOLLOW makes the open fail when the lock's name is a symbolic link, so no file elsewhere
  // is created or locked through it.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, PRIVATE_FILE_MODE);
  if (fd < 0) return Error{std::error_code(errno, std::system_category()).message()};
  // LOCK_NB answers at once instead of waiting for the other host. The lock belongs to this open
  // of the file, so a second take in the same process is refused too.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Kept before the close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Error{FOLDER_IN_USE};
    return Error{std::error_code(err, std::system_category()).message()};
  }
  return std::unique_ptr<DataFolderLock>(new DataFolderLock(fd));
}

// Closing the descriptor gives up the lock; the lock file itself stays in the folder.
DataFolderLock::~DataFolderLock() { ::close(fd_); }

Status check_database_not_lost(const fs::path& data_dir) {
  const fs::path db = data_dir / DATABASE_FILE_NAME;
  if (!database_missing_or_empty(db)) return {};
  std::error_code ec;
  bool earlier_life = false;
  for (const char* name : EARLIER_LIFE_FILES) earlier_life = earlier_life || fs::exists(data_dir / name, ec);
  earlier_life = earlier_life || !list_backup_names(data_dir).empty();
  if (!earlier_life) return {};
  std::vector<Json> backups = list_backup_files(data_dir, fs::path());

  std::string message = "ملف قاعدة البيانات " + std::string(DATABASE_FILE_NAME) + " مفقود أو فارغ في مجلد البيانات " +
                        text_of(data_dir) +
                        "، مع أن هذا المجلد فيه بيانات تشغيل سابق. لم يتم إنشاء قاعدة بيانات جديدة فارغة حتى لا "
                        "تضيع بياناتك. ";
  if (!backups.empty()) {
    // The text calls the first entry the newest, so this relies on list_backup_files putting the
    // newest first.
    const std::string newest = backups.front().value("path", "");
    message += "أحدث نسخة احتياطية: " + newest + " (" + backups.front().value("modified", "") +
               "). لاستعادتها انسخ هذا الملف إلى " + text_of(data_dir / RESTORE_PENDING_NAME) +
               " ثم شغّل البرنامج مرة أخرى.";
  } else {
    message += "لا توجد نسخة احتياطية في مجلدات النسخ. أعد ملف " + std::string(DATABASE_FILE_NAME) +
               " إلى مكانه، أو انقل محتويات مجلد البيانات إلى مكان آخر لتبدأ ببيانات جديدة.";
  }
  return Error{std::move(message)};
}

}  // namespace kestov
