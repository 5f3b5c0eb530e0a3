/*
 * Reads, checks and writes the settings record as JSON. load_config passes the file's text through
 * parse_app_config, and save_config writes what render_app_config returns, both at config_path.
 * The parser is strict and reports errors, which load_config turns into defaults. Reading and
 * writing list their keys separately, so the two lists must be kept in step.
 */
#include "app/shell/settings.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "app/shell/strict_json.h"
#include "core/util/json.h"

namespace kestov::desktop {

namespace fs = std::filesystem;

namespace {

// An absolute path from the environment, or nothing.
std::optional<fs::path> absolute_env(const EnvLookup& env, std::string_view name) {
  auto v = env(name);
  if (!v || v->empty() || !fs::path(*v).is_absolute()) return std::nullopt;
  return fs::path(*v);
}

using StringField = std::string AppConfig::*;
// Ties a JSON key to the AppConfig member it fills, so the text settings share one type check. A
// new text setting needs a row in the table and a line in render_app_config; without the row it
// would be written but skipped on reading.
struct StringKey {
  const char* key;
  StringField field;
};
constexpr StringKey STRING_KEYS[] = {
    {"role", &AppConfig::role},
    {"host_id", &AppConfig::host_id},
    {"last_url", &AppConfig::last_url},
    {"last_host_name", &AppConfig::last_host_name},
    {"data_dir", &AppConfig::data_dir},
    {"extra_backup_dir", &AppConfig::extra_backup_dir},
    {"host_ca", &AppConfig::host_ca},
};

// Nothing here only means that the key is not a text setting; the parser then tries the boolean
// and the ports.
std::optional<StringField> string_field(std::string_view key) {
  for (const auto& k : STRING_KEYS) {
    if (key == k.key) return k.field;
  }
  return std::nullopt;
}

}  // namespace

fs::path app_data_dir(const EnvLookup& env) {
  if (auto config = absolute_env(env, "XDG_CONFIG_HOME")) return *config / "KESTOV";
  if (auto home = absolute_env(env, "HOME")) return *home / ".config" / "KESTOV";
  return fs::path(".") / "KESTOV";
}

fs::path config_path(const fs::path& app_data) { return app_data / CONFIG_FILE_NAME; }

Result<AppConfig> parse_app_config(std::string_view text) {
  auto parsed = parse_strict_json(text);
  if (!parsed) return std::move(parsed).take_error();
  const Json& obj = *parsed;
  if (!obj.is_object()) return Error{"invalid type: expected struct AppConfig"};
  // Starts from the struct's defaults, so keys absent from the text need no handling.
  AppConfig c;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    if (auto field = string_field(key)) {
      if (!v.is_string()) return Error{"invalid type for " + key};
      // `.*` applies the member pointer and the second star unwraps the optional, so for "role"
      // this assigns c.role.
      c.**field = v.get<std::string>();
    } else if (key == "firewall_done") {
      if (!v.is_boolean()) return Error{"invalid type for firewall_done"};
      c.firewall_done = v.get<bool>();
    } else if (key == "http_port" || key == "https_port") {
      // The bound of 65535 makes the narrowing cast below lossless: 65536 is an error rather than
      // wrapping to 0.
      auto port = strict_unsigned(v, 65535);
      if (!port) return Error{"invalid value for " + key};
      (key == "http_port" ? c.http_port : c.https_port) = static_cast<uint16_t>(*port);
    }
  }
  return c;
}

std::string render_app_config(const AppConfig& c) {
  Json j;
  j["role"] = c.role;
  j["host_id"] = c.host_id;
  j["last_url"] = c.last_url;
  j["last_host_name"] = c.last_host_name;
  j["firewall_done"] = c.firewall_done;
  j["data_dir"] = c.data_dir;
  j["extra_backup_dir"] = c.extra_backup_dir;
  j["http_port"] = c.http_port;
  j["https_port"] = c.https_port;
  j["host_ca"] = c.host_ca;
  // A folder name that is not UTF-8 is written with U+FFFD rather than lost.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

AppConfig load_config(const fs::path& app_data) {
  std::ifstream in(config_path(app_data), std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  // Catches a read that failed partway. An empty file passes this test but is no JSON object, so
  // it ends in the defaults through the parser.
  if (in.bad()) return {};
  auto parsed = parse_app_config(ss.str());
  // All or nothing: if http_port holds the text "8000" instead of a number, the role and every
  // other setting also fall back to defaults.
  return parsed ? *parsed : AppConfig{};
}

void save_config(const AppConfig& config, const fs::path& app_data) {
  std::error_code ec;
  // The error is dropped; if the folder is still missing, the stream below fails to open and the
  // write does nothing.
  fs::create_directories(app_data, ec);
  // Truncation matters when the new record is shorter, as leftover bytes of the old one would make
  // the file invalid JSON.
  std::ofstream out(config_path(app_data), std::ios::binary | std::ios::trunc);
  out << render_app_config(config);
}

// An empty setting is passed on as it is; data_dir_for makes the choice of folder.
fs::path data_dir_of(const AppConfig& config) { return data_dir_for(config.data_dir); }

}  // namespace kestov::desktop
