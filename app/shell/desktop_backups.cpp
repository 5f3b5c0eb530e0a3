#include "app/shell/desktop_backups.h"

#include <chrono>
#include <fstream>
#include <system_error>
#include <thread>

#include "app/shell/http_fetch.h"
#include "core/db/database.h"
#include "core/util/text.h"
#include "server/backup/backups.h"
#include "server/backup/restore.h"

namespace kestov::desktop {

namespace fs = std::filesystem;

namespace {

std::string count_text(const Json& summary, const char* key) {
  auto it = summary.find(key);
  return it == summary.end() ? "null" : it->dump();
}

std::string text_or_dash(const Json& summary, const char* key) {
  auto it = summary.find(key);
  if (it == summary.end() || !it->is_string()) return "-";
  return it->get<std::string>();
}

}  // namespace

Json start_page_session_info(const AppConfig& settings, const fs::path& app_data) {
  fs::path data_dir = data_dir_of(settings);
  Json host_data = nullptr;
  Json host_data_error = nullptr;
  fs::path db = data_dir / kDatabaseFileName;
  std::error_code ec;
  if (fs::exists(db, ec)) {
    auto summary = inspect_backup_file(db);
    if (summary) {
      host_data = *summary;
    } else {
      host_data_error = "ملف البيانات الموجود على هذا الجهاز لا يمكن قراءته: " + summary.error();
    }
  }
  Json info;
  info["last_role"] = settings.role;
  info["last_url"] = settings.last_url;
  info["last_host_name"] = settings.last_host_name;
  info["host_data"] = std::move(host_data);
  info["host_data_error"] = std::move(host_data_error);
  info["data_dir"] = utf8_encode(utf8_decode(data_dir.string()));
  info["extra_dir"] = settings.extra_backup_dir;
  Json backups = Json::array();
  for (auto& entry : list_backup_files(data_dir, host_copies_dir(app_data))) backups.push_back(std::move(entry));
  info["backups"] = std::move(backups);
  return info;
}

std::string backup_summary_text(const Json& summary) {
  std::string profiles;
  if (auto it = summary.find("profiles"); it != summary.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (!p.is_string()) continue;
      if (!profiles.empty()) profiles += "، ";
      profiles += p.get<std::string>();
    }
  }
  return "الصيدليات: " + profiles + "\n" +
         "الأصناف: " + count_text(summary, "products") + "\n" +
         "الاستورات: " + count_text(summary, "stores") + " — سطور المخزون: " + count_text(summary, "stock_rows") + "\n" +
         "بنود الجرد: " + count_text(summary, "counted_lines") + " — الفواتير: " + count_text(summary, "invoices") +
         "\n" + "آخر تعديل: " + text_or_dash(summary, "last_change") + "\n" +
         "تاريخ النسخة: " + text_or_dash(summary, "modified");
}

std::string safe_host_name(std::string_view name) {
  std::string out;
  for (char32_t c : utf8_decode(name)) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

Result<fs::path> pull_host_backup(const std::string& host_url, const std::string& host_name, const fs::path& app_data,
                                  const std::string& host_id) {
  std::string base = host_url;
  if (base.empty() || base.back() != '/') base += '/';
  FetchOptions options;
  options.timeout_seconds = HOST_COPY_TIME_LIMIT_S;
  auto got = fetch(base + "api/backup/download", options);
  if (!got) return std::move(got).take_error();
  if (!host_id.empty()) {
    for (const auto& [name, value] : got->headers) {
      if (name == "x-kestov-host" && value != host_id) return Error{"هذه النسخة ليست من الجهاز الرئيسي المتصل به"};
    }
  }

  fs::path dir = host_copies_dir(app_data);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error{ec.message()};
  std::string stem = std::string(HOST_COPY_PREFIX) + backup_timestamp() + "-" + safe_host_name(host_name);
  fs::path final_path = dir / (stem + ".db");
  fs::path work = dir / (stem + ".part");
  {
    std::ofstream out(work, std::ios::binary | std::ios::trunc);
    out.write(got->body.data(), static_cast<std::streamsize>(got->body.size()));
    out.close();
    if (!out) {
      fs::remove(work, ec);
      return Error{"تعذر كتابة الملف: " + work.string()};
    }
  }
  if (auto checked = inspect_backup_file(work); !checked) {
    fs::remove(work, ec);
    return std::move(checked).take_error();
  }
  fs::rename(work, final_path, ec);
  if (ec) {
    fs::remove(work, ec);
    return Error{ec.message()};
  }
  prune_backups(dir, HOST_COPY_PREFIX, HOST_COPY_KEEP);
  return final_path;
}

void client_backup_thread(SharedState state) {
  std::this_thread::sleep_for(std::chrono::seconds(HOST_COPY_FIRST_DELAY_S));
  for (;;) {
    std::string url = state->host_url.get();
    if (!url.empty()) {
      AppConfig settings = state->settings.get();
      std::string name = settings.last_host_name.empty() ? "host" : settings.last_host_name;
      (void)pull_host_backup(url, name, state->app_data, settings.host_id);
    }
    std::this_thread::sleep_for(std::chrono::seconds(HOST_COPY_INTERVAL_S));
  }
}

fs::path local_database_path(const DesktopState& state) {
  if (auto server = state.server.get()) return server->db_path;
  return state.current_data_dir() / kDatabaseFileName;
}

}  // namespace kestov::desktop
