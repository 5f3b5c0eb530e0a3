// Self-update: ask the update endpoint for a newer version, download its
// program file into the update folder, verify it (size, SHA-256 and the
// publisher's Ed25519 signature), and install it in place of the running
// program file.
//
// Every update file is signed: the manifest's `signature` is the publisher's
// Ed25519 signature over signed_statement (version, file, size, sha256, date
// and notes), so the signature binds the whole file (through its digest), its
// version and the notes the user is shown to the publisher key. Without a
// publisher key updates are off. The newest version the endpoint has signed
// is remembered in the update folder; a description of an older one is
// refused, so an old signed release cannot be served again in its place.
//
// A copy installed for every user of the computer (its program file owned by
// root or not writable by this user) is updated with the system's packages:
// it neither downloads nor installs updates.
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
// In the update folder: the newest version whose signed description was seen.
inline constexpr const char* NEWEST_SIGNED_FILE = "newest-signed";
inline constexpr const char* SYSTEM_PACKAGES_TEXT =
    "البرنامج على هذا الجهاز مثبّت لكل المستخدمين: تحديثاته بتيجي مع تحديثات حزم النظام.";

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
  std::filesystem::path program;  // the running program file; empty when the system cannot tell
  // installed_for_all_users of the program file, as found at start.
  bool for_all_users = true;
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

// True when the program file at `program` belongs to an install for every
// user: owned by root, owned by another user, or not replaceable by this one
// (the file or its folder not writable). A program file that cannot be
// examined counts as such an install.
bool installed_for_all_users(const std::filesystem::path& program);

// True when the publisher key verifies the manifest's signature.
bool manifest_signed(const Manifest& m, std::string_view publisher_key);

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

// One check: manifest, its signature and its version against the newest one
// signed before, names, the download into "KESTOV-{v}.part", its
// verification, and the move to "KESTOV-{v}.bin" with its description
// "KESTOV-{v}.json". An install for every user ends at once with
// SYSTEM_PACKAGES_TEXT, before anything is fetched.
CheckOutcome check_and_download_update(const std::filesystem::path& app_data, const UpdateSource& source);

// The newest verified download newer than the running version.
std::optional<UpdateReadyFile> find_pending_update(const std::filesystem::path& app_data,
                                                   const UpdateSource& source);

// Installs `pending` over the source's program file: verifies the file once
// more from the descriptor it then copies, sets the program file aside as
// "{name}.old" (or "{name}.old-{stamp}"), copies the new one in with execute
// rights. Refuses an install for every user. Result: the program file.
Result<std::filesystem::path> apply_update(const UpdateReadyFile& pending, const UpdateSource& source);

// Deletes set-aside program files beside the source's program file and the
// update folder's files of versions not newer than the running one.
void cleanup_update_files(const std::filesystem::path& app_data, const UpdateSource& source);

// The check threads (see the shell's UpdateTrigger): they report only by
// posting events.
void startup_update_check_thread(std::filesystem::path app_data, EventProxy proxy, UpdateSource source);
void manual_update_check_thread(std::filesystem::path app_data, EventProxy proxy, UpdateSource source);
void page_update_check_thread(std::filesystem::path app_data, EventProxy proxy, UpdateSource source);

// Installs the pending update and starts the new program in this device's
// role ("--restarted", then "--auto-host" while hosting or "--auto-client"
// while showing a main device); ends the process with status 0 on success.
// Error: the text for the user.
std::string install_update_and_relaunch(DesktopState& state, const UpdateSource& source);

// The headless run: check, download, install; its one log line (also written
// to update/last.log and standard output).
std::string headless_update(const std::filesystem::path& app_data, const UpdateSource& source);

}  // namespace kestov::desktop
