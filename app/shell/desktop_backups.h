// The desktop's side of the backups: the services of server/backup/
// desktop_backups.h fed with what the desktop holds (its settings, its app
// data folder, the host it follows), and the secondary device's copy thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/shell/desktop_state.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "server/backup/desktop_backups.h"

namespace kestov::desktop {

// Pull rounds of a secondary device: the first a minute after the client role
// starts, then one every half hour; six host copies are kept.
inline constexpr int HOST_COPY_FIRST_DELAY_S = 60;
inline constexpr int HOST_COPY_INTERVAL_S = 1800;

// The SessionInfo the start page shows: {last_role, last_url, last_host_name,
// host_data, host_data_error, data_dir, extra_dir, backups} of the settings'
// data folder and the app data folder's host copies. Never fails.
Json start_page_session_info(const AppConfig& settings, const std::filesystem::path& app_data);

// A pull of the main device's copy at `host_url` into the host copies folder
// of `app_data` (see kestov::pull_host_backup_registered), checked against
// `host_id`, under the identity this computer's pages registered with that
// host (kept in "devices.json" of `app_data` by remember_page_identity).
Result<std::filesystem::path> pull_host_backup(const std::string& host_url, const std::string& host_name,
                                               const std::filesystem::path& app_data,
                                               const std::string& host_id = "");

// Keeps the device id and secret that the connected main device's pages
// registered with, for that host (its id, or its address), so that the
// backup pulls are this computer's own device. Error: the system's text.
Status remember_page_identity(const DesktopState& state, const std::string& device_id,
                              const std::string& device_secret);

// The body of the secondary device's copy thread; never returns.
[[noreturn]] void client_backup_thread(SharedState state);

// The database file save_backup_to_file copies: the server's while hosting,
// else kestov.db of the current data folder.
std::filesystem::path local_database_path(const DesktopState& state);

}  // namespace kestov::desktop
