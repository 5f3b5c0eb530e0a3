// The pharmacy's data (the database, its companions, backups and the folders
// holding them) is readable by the account that runs the host only.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "core/util/result.h"

namespace kestov {

inline constexpr mode_t PRIVATE_FILE_MODE = 0600;
inline constexpr mode_t PRIVATE_DIR_MODE = 0700;

// Creates `path` empty with mode 0600 when it is missing (emptying it when
// `truncate` is set), or sets mode 0600 on the existing file. Error: the
// system's text when the file cannot be opened or created; a file system
// without modes leaves the mode as it is.
Status make_private_file(const std::filesystem::path& path, bool truncate = false);

// Creates `dir` with its missing parents and sets mode 0700 on `dir` itself
// (where the file system has modes). Error: the system's text when the folder
// cannot be created.
Status make_private_dir(const std::filesystem::path& dir);

// Sets mode 0600 on `path` when it exists; errors are ignored.
void restrict_to_owner(const std::filesystem::path& path);

}  // namespace kestov
