// What the desktop program does with backups on behalf of its user: saving a
// copy of this computer's database to a file they chose, pulling the host's
// copy onto a secondary desktop so that any desktop can take over as host, the
// summary shown before a restore, and the state of the local data that the
// start page shows. The dialogs around them belong to the desktop shell.
//
// Thread safety: every function may be called from any thread at once; pulls
// in this process run one at a time. Each opens connections of its own and
// takes no server lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// Host copies a secondary desktop keeps ("kestov-host-" files).
inline constexpr std::size_t HOST_COPY_KEEP = 6;
// Overall limit of one pull: a copy of a large database over a busy network
// still fits, a host that stopped answering does not hold the thread for ever.
inline constexpr long HOST_PULL_TIME_LIMIT_SECS = 120;
// The name of a host whose name the desktop never learnt.
inline constexpr const char* DEFAULT_HOST_NAME = "host";

// The database a copy is saved from: the running server's while this desktop
// hosts (`server_db` set), otherwise "kestov.db" in the current data folder.
std::filesystem::path desktop_database_path(const std::optional<std::filesystem::path>& server_db,
                                            const std::filesystem::path& data_dir);

// Saves a copy of the database at `source` as `chosen` (the file the user
// picked; ".kestov" is added when its name has no extension) through
// save_backup_copy, so an older file of that name stays until the copy is whole.
// Result: the path written. Errors: "لا توجد بيانات على هذا الجهاز لحفظها (...)"
// when `source` does not exist; otherwise the text of save_backup_copy.
Result<std::filesystem::path> save_backup_to_file(const std::filesystem::path& source,
                                                  std::filesystem::path chosen);

// The summary of inspect_backup_file as the six Arabic lines of a confirmation
// box, joined with "\n".
std::string backup_summary_text(const Json& summary);

// The host's name as it appears in a host copy's file name: ASCII letters,
// digits and "-" kept, every other character one "_"; DEFAULT_HOST_NAME when
// `host_name` is empty.
std::string host_copy_name_part(std::string_view host_name);

// One pull of the host's copy by a secondary desktop.
struct HostPull {
  std::string host_url;      // the host's address, e.g. "http://192.168.1.20:8000" (a final "/" is optional)
  std::string host_name;     // the name the desktop knows the host by; may be empty
  std::string host_id;       // the id the host gave when the desktop connected
  std::string device_id;     // this desktop's registered id and secret, sent to the host; may be empty
  std::string device_secret;
  std::filesystem::path host_copies;  // host_copies_dir of the desktop's app data folder
};

// GETs "{host_url}/api/backup/download" within HOST_PULL_TIME_LIMIT_SECS,
// writes the body to "kestov-host-{local stamp}-{host_copy_name_part}.part" in
// `host_copies` (created with its parents; readable by its owner only),
// checks it with inspect_backup_file, renames it to the same name ending in
// ".db" and prunes the folder to HOST_COPY_KEEP host copies. No older copy is
// removed and no working file is left behind unless a good copy was kept.
// Result: the path of the new copy. Errors: the web client's text (no
// connection, time limit); the host's own message for an answer status of 400
// or more (a computer the main device has not approved yet is told so, with
// its code), or the status when it gave none; "الجهاز الذي أرسل
// النسخة ليس الجهاز الرئيسي المتصل به..." when the answer's X-Kestov-Host is
// missing or is not `host_id`; the inspection's text; the system's text of a
// failed folder, write or rename.
// `answer_status`, when given, is set to the answer's HTTP status (0 when no
// answer came).
Result<std::filesystem::path> pull_host_backup(const HostPull& pull, long* answer_status = nullptr);

// The key a host's entry in the registrations file has: the host id, or its
// address when the desktop never learnt one (a typed address).
std::string registration_key(const std::string& host_id, const std::string& host_url);

// Keeps the identity this computer's pages registered with under the host
// `host_key` (registration_key) in `registrations` (a JSON object: host key to
// {device_id, device_secret}; written whole, readable by its owner only, as
// the secret admits the pulls). The desktop's backup pulls use that identity,
// so the computer is one device of the host. An unchanged entry is not
// written again. Error: the system's text; the NOT_REGISTERED_YET text for
// an empty key, id or secret.
Status remember_host_identity(const std::filesystem::path& registrations, const std::string& host_key,
                              const std::string& device_id, const std::string& device_secret);

// A pull under the identity kept for the host (registration_key of the pull's
// host id and address). Result and errors: those of pull_host_backup; with no
// identity kept for that host, "الكمبيوتر ده لسه ما اتسجلش عند الجهاز
// الرئيسي..." and nothing is asked of the host.
Result<std::filesystem::path> pull_host_backup_registered(HostPull pull, const std::filesystem::path& registrations);

// The settings the start page reads, as the desktop holds them.
struct StartPageSettings {
  std::string role;  // "host", "client" or empty
  std::string last_url;
  std::string last_host_name;
  std::string extra_backup_dir;  // as stored; empty when none was chosen
};

// The start page's SessionInfo, keys in this order: last_role, last_url,
// last_host_name, host_data (the BackupSummary of "kestov.db" in `data_dir`,
// null when it does not exist or fails its check), host_data_error
// ("ملف البيانات الموجود على هذا الجهاز لا يمكن قراءته: {}" with the check's
// text when it exists but fails, else null), data_dir (as text, invalid
// sequences replaced), extra_dir, backups (list_backup_files of `data_dir` and
// `host_copies`). Never fails.
Json start_page_session_info(const StartPageSettings& settings, const std::filesystem::path& data_dir,
                             const std::filesystem::path& host_copies);

}  // namespace kestov
