/*
 * Hands the desktop's settings and folders to the backup services and pulls the followed host's
 * database at intervals. remember_page_identity writes the registration that pull_host_backup
 * later works from in the same file, so a page has to register before a pull can succeed.
 * client_backup_thread reads the address and settings afresh each round, so a changed host is
 * picked up at the next one.
 */
#include "app/shell/desktop_backups.h"

#include <chrono>
#include <thread>

#include "core/db/database.h"
#include "server/backup/backups.h"

namespace kestov::desktop {

namespace fs = std::filesystem;

// This desktop's registrations with the main devices it pulled from.
constexpr const char* REGISTRATIONS_FILE = "devices.json";

Json start_page_session_info(const AppConfig& settings, const fs::path& app_data) {
  StartPageSettings page{settings.role, settings.last_url, settings.last_host_name, settings.extra_backup_dir};
  return kestov::start_page_session_info(page, data_dir_of(settings), host_copies_dir(app_data));
}

Result<fs::path> pull_host_backup(const std::string& host_url, const std::string& host_name, const fs::path& app_data,
                                  const std::string& host_id) {
  HostPull pull;
  pull.host_url = host_url;
  pull.host_name = host_name;
  pull.host_id = host_id;
  pull.host_copies = host_copies_dir(app_data);
  return pull_host_backup_registered(std::move(pull), app_data / REGISTRATIONS_FILE);
}

Status remember_page_identity(const DesktopState& state, const std::string& device_id,
                              const std::string& device_secret) {
  const std::string key = registration_key(state.settings.get().host_id, state.host_url.get());
  return remember_host_identity(state.app_data / REGISTRATIONS_FILE, key, device_id, device_secret);
}

void client_backup_thread(SharedState state) {
  std::this_thread::sleep_for(std::chrono::seconds(HOST_COPY_FIRST_DELAY_S));
  for (;;) {
    std::string url = state->host_url.get();
    // Until a host is connected the address is empty and the round is skipped; one connected just
    // after the first check waits 1800 seconds for its first copy.
    if (!url.empty()) {
      AppConfig settings = state->settings.get();
      std::string name = settings.last_host_name.empty() ? "host" : settings.last_host_name;
      (void)pull_host_backup(url, name, state->app_data, settings.host_id);
    }
    std::this_thread::sleep_for(std::chrono::seconds(HOST_COPY_INTERVAL_S));
  }
}

fs::path local_database_path(const DesktopState& state) {
  // The one get() both tests and holds the server state, so it stays alive while db_path is read.
  if (auto server = state.server.get()) return server->db_path;
  return state.current_data_dir() / DATABASE_FILE_NAME;
}

}  // namespace kestov::desktop
