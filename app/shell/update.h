// Self-update: ask the update endpoint for a newer version, download its
// program file into the update folder, verify it (size, SHA-256 and the
// publisher's Ed25519 signature), and install it in place of the running
// program file.
//
// Every update file is signed: the manifest's `signature` is the publisher's
// Ed25519 signature over signed_statement(version, size, sha256), so the
// signature binds the whole file (through its digest) and the version to the
// publisher key. Without a publisher key updates are off.
//
// Thread safety: check_and_download_update runs one check at a time in the
// process; a second caller meanwhile gets an error at once. Everything else
// runs on the calling thread and shares nothing but the update folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/shell/desktop_state.h"
#include "app/shell/events.h"
#include "core/util/result.h"

namespace kestov::desktop {

// The manifest may take 20 s, the program file 600 s.
inline constexpr long MANIFEST_TIMEOUT_S = 20;
inline constexpr long DOWNLOAD_TIMEOUT_S = 600;
inline constexpr std::chrono::seconds STARTUP_CHECK_DELAY{60};
inline constexpr std::chrono::seconds STARTUP_CHECK_INTERVAL{21600};
// The manifest is a few hundred bytes.
inline constexpr uint64_t MANIFEST_MAX_BYTES = 64 * 1024;

inline constexpr const char* UPDATE_FOLDER = "update";
inline constexpr const char* UPDATE_FILE_PREFIX = "KESTOV-";
inline constexpr const char* DEFAULT_UPDATE_FILE = "kestov";

struct Manifest {
  std::string version;
  std::string file = DEFAULT_UPDATE_FILE;
  uint64_t size = 0;
  std::string sha256;
  std::string date;
  std::string notes;
  std::string signature;  // 128 hexadecimal digits

  bool operator==(const Manifest&) const = default;
};

// Where updates come from and whom they must be signed by.
struct UpdateSource {
  std::string base_url;       // https://..., no trailing slash
  std::string publisher_key;  // 64 hexadecimal digits; empty: updates off
  std::string ca_file;        // a trusted certificate file instead of the system's (tests)
  std::string running_version;
};
UpdateSource default_update_source();

// Up to three numbers: white space trimmed, leading "v" removed, split at
// ".", "-" and "+"; a component that is not a number counts 0.
struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};
Version parse_version(std::string_view text);
bool is_newer_version(std::string_view a, std::string_view b);

// The manifest in `text`. Error: the reader's description.
Result<Manifest> parse_manifest(std::string_view text);
// Two-space indented JSON, keys in the order of the struct.
std::string render_manifest(const Manifest& m);

// What the publisher signs for one update file.
std::string signed_statement(const Manifest& m);

// Checks the file at `path` against the manifest and the publisher key: its
// length, its SHA-256, the signature. Nothing when it passes; the error text
// otherwise.
std::optional<std::string> verify_update_file(const std::filesystem::path& path, const Manifest& m,
                                              std::string_view publisher_key);

std::filesystem::path update_dir(const std::filesystem::path& app_data);

struct NothingNewer {};
struct UpdateReadyFile {
  Manifest manifest;
  std::filesystem::path path;
};
using CheckOutcome = std::variant<NothingNewer, std::string, UpdateReadyFile>;

// One check: manifest, names, the download into "KESTOV-{v}.part", its
// verification, and the move to "KESTOV-{v}.bin" with its description
// "KESTOV-{v}.json".
CheckOutcome check_and_download_update(const std::filesystem::path& app_data, const UpdateSource& source);

// The newest verified download newer than the running version.
std::optional<UpdateReadyFile> find_pending_update(const std::filesystem::path& app_data,
                                                   const UpdateSource& source);

// Installs `pending` over `program` (the running program file): verifies the
// file once more from the descriptor it then copies, sets the program file
// aside as "{name}.old" (or "{name}.old-{stamp}"), copies the new one in with
// execute rights. Refuses a program file this user does not own (an install
// for every user is updated by the system's packages). Result: `program`.
Result<std::filesystem::path> apply_update(const UpdateReadyFile& pending, const std::filesystem::path& program,
                                           const UpdateSource& source);

// Deletes set-aside program files beside `program` and the update folder's
// files of versions not newer than the running one.
void cleanup_update_files(const std::filesystem::path& app_data, const std::filesystem::path& program,
                          const UpdateSource& source);

// The check threads (see the shell's UpdateTrigger): they report only by
// posting events.
void startup_update_check_thread(std::filesystem::path app_data, EventProxy proxy, UpdateSource source);
void manual_update_check_thread(std::filesystem::path app_data, EventProxy proxy, UpdateSource source);
void page_update_check_thread(std::filesystem::path app_data, EventProxy proxy, UpdateSource source);

// Installs the pending update and starts the new program in this device's
// role; does not return on success. Error: the text for the user.
std::string install_update_and_relaunch(DesktopState& state, const UpdateSource& source);

// The headless run: check, download, install; its one log line (also written
// to update/last.log and standard output).
std::string headless_update(const std::filesystem::path& app_data, const UpdateSource& source);

}  // namespace kestov::desktop
