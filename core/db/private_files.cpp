#include "core/db/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace kestov {

namespace fs = std::filesystem;

namespace {
std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }
}  // namespace

Status make_private_file(const fs::path& path, bool truncate) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (truncate ? O_TRUNC : 0);
  const int fd = ::open(path.c_str(), flags, PRIVATE_FILE_MODE);
  if (fd < 0) return Error{system_text(errno)};
  // An existing file keeps the mode it was made with; this sets ours. A file
  // system without modes (a USB stick) refuses, and the file is still usable.
  (void)::fchmod(fd, PRIVATE_FILE_MODE);
  ::close(fd);
  return {};
}

Status make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error{ec.message()};
  (void)::chmod(dir.c_str(), PRIVATE_DIR_MODE);  // as above, where modes exist
  return {};
}

void restrict_to_owner(const fs::path& path) { (void)::chmod(path.c_str(), PRIVATE_FILE_MODE); }

}  // namespace kestov
