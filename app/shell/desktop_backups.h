// The backups the desktop offers to people: the start page's state of the
// local data, a backup's summary for a question box, and the copies of the
// main device's database every secondary device keeps for itself.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/shell/desktop_state.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov::desktop {

// Pull rounds of a secondary device: the first a minute after the client role
// starts, then one every half hour; six host copies are kept.
inline constexpr int HOST_COPY_FIRST_DELAY_S = 60;
inline constexpr int HOST_COPY_INTERVAL_S = 1800;
inline constexpr std::size_t HOST_COPY_KEEP = 6;
// One download of the main device's database may take this long at most.
inline constexpr long HOST_COPY_TIME_LIMIT_S = 120;
inline constexpr const char* HOST_COPY_PREFIX = "kestov-host-";

// The SessionInfo the start page shows: {last_role, last_url, last_host_name,
// host_data, host_data_error, data_dir, extra_dir, backups}. Never fails.
Json start_page_session_info(const AppConfig& settings, const std::filesystem::path& app_data);

// A backup's summary as six Arabic lines for a question box.
std::string backup_summary_text(const Json& summary);

// The host's name made safe for a file name: ASCII letters, digits and "-"
// kept, every other character one "_".
std::string safe_host_name(std::string_view name);

// Downloads a fresh copy of the main device's database from `host_url`
// ("{base}api/backup/download"), checks it, and keeps it as
// "kestov-host-{stamp}-{name}.db" in the host copies folder, which is then
// pruned to HOST_COPY_KEEP. When `host_id` is set, a copy whose answer names
// another host (X-Kestov-Host) is refused: it is not the main device this
// device follows. Result: the copy's path. Error: the client's text, the
// system's text, or the check's message (nothing is kept then).
Result<std::filesystem::path> pull_host_backup(const std::string& host_url, const std::string& host_name,
                                               const std::filesystem::path& app_data,
                                               const std::string& host_id = "");

// The body of the secondary device's copy thread; never returns.
[[noreturn]] void client_backup_thread(SharedState state);

// The database file save_backup_to_file copies: the server's while hosting,
// else kestov.db of the current data folder.
std::filesystem::path local_database_path(const DesktopState& state);

}  // namespace kestov::desktop
