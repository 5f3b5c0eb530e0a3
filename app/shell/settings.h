// The desktop program's settings: one JSON file, config.json, in the user's
// app data folder. Read once at start; afterwards the copy inside the
// DesktopState is the only one that counts, and whoever changes it saves the
// whole record at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/result.h"
#include "server/netinfo.h"

namespace kestov::desktop {

inline constexpr const char* CONFIG_FILE_NAME = "config.json";

struct AppConfig {
  std::string role;            // "host", "client" or empty until chosen
  std::string host_id;         // the followed main device's host id; empty after a typed address
  std::string last_url;        // "http://{address}:{port}/" of the main device last shown
  std::string last_host_name;  // the name that main device announced
  bool firewall_done = false;
  std::string data_dir;          // the database's folder instead of the default; empty: default
  std::string extra_backup_dir;  // an extra folder of the automatic backups; empty: none
  uint16_t http_port = 8000;     // where the server's free-port searches start
  uint16_t https_port = 8443;
  // The certificate authority (PEM) whose chain the connected main device's
  // HTTPS listener showed at the user's connection; empty until then (an
  // older version kept its SHA-256 here). The main device is held to it at
  // every check, at its address and at a new one it is followed to.
  std::string host_ca;

  bool operator==(const AppConfig&) const = default;
};

// The app data folder: <base>/KESTOV, the base being $XDG_CONFIG_HOME, else
// $HOME/.config, else "." (an empty or relative value is ignored, as the XDG
// base-directory rules say). Never fails; not created here.
std::filesystem::path app_data_dir(const EnvLookup& env = process_env);
std::filesystem::path config_path(const std::filesystem::path& app_data);

// The record in `text`. Error when the text is not one JSON object, a key is
// given twice, or a known key holds the wrong type (strings must be strings,
// ports whole numbers 0..65535 without fraction or exponent). Unknown keys are
// skipped; missing ones take their defaults.
Result<AppConfig> parse_app_config(std::string_view text);

// The record as the file holds it: two-space indentation, keys in the order of
// the struct, UTF-8 unescaped, no line break after the closing brace.
std::string render_app_config(const AppConfig& config);

// The settings of config.json in `app_data`; the defaults when the file is
// missing, unreadable or faulty in any way.
AppConfig load_config(const std::filesystem::path& app_data);

// Writes config.json (creating the folder); failures are ignored.
void save_config(const AppConfig& config, const std::filesystem::path& app_data);

// The database's folder on this computer: `data_dir` when set, else the
// host's default data folder. The server start applies the same rule.
std::filesystem::path data_dir_of(const AppConfig& config);

}  // namespace kestov::desktop
