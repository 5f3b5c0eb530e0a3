#include "server/backup/desktop_backups.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/util/ids_clock.h"
#include "core/util/text.h"
#include "server/backup/backups.h"
#include "server/backup/restore.h"

namespace kestov {
namespace {

namespace fs = std::filesystem;

constexpr const char* NO_LOCAL_DATA =
    "لا توجد بيانات على هذا الجهاز لحفظها (هذا الجهاز ليس جهازاً رئيسياً). النسخ تتحفظ من الجهاز الرئيسي.";
constexpr const char* WRONG_HOST =
    "الجهاز الذي أرسل النسخة ليس الجهاز الرئيسي المتصل به هذا الجهاز، ولم تُحفظ النسخة.";
constexpr const char* UNREADABLE_LOCAL_DATA = "ملف البيانات الموجود على هذا الجهاز لا يمكن قراءته: ";
constexpr const char* HOST_HEADER = "X-Kestov-Host";
constexpr const char* DOWNLOAD_PATH = "api/backup/download";
constexpr const char* NOT_REGISTERED_YET =
    "الكمبيوتر ده لسه ما اتسجلش عند الجهاز الرئيسي: افتح شاشات البرنامج عليه الأول، وبعدين وافق عليه من لوحة "
    "الأجهزة على الجهاز الرئيسي.";
// A refusal is a short JSON answer; its message is kept, nothing near this.
constexpr std::size_t REFUSAL_MAX_BYTES = std::size_t{64} << 10;

// A host copy is a whole pharmacy database; far above any real one, far below
// what would fill the disk of a desktop by mistake.
constexpr curl_off_t HOST_COPY_MAX_BYTES = curl_off_t{8} << 30;

// Text as the pages can be given it: invalid sequences replaced.

std::string system_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// A count of the summary as its JSON value; a missing one reads null.
std::string count_text(const Json& summary, const char* key) {
  auto it = summary.find(key);
  return it == summary.end() ? std::string("null") : it->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A time as it stands; "-" when missing, empty (a database never changed) or not text.
std::string time_text(const Json& summary, const char* key) {
  auto it = summary.find(key);
  bool shown = it != summary.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  return shown ? it->get<std::string>() : std::string("-");
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The working file of one pull, removed unless kept.
class WorkingFile {
 public:
  explicit WorkingFile(fs::path path) : path_(std::move(path)) {}
  ~WorkingFile() {
    close();
    if (!kept_) {
      std::error_code ec;
      fs::remove(path_, ec);
    }
  }
  // Error: the system's text.
  Status open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd_ < 0) return Error{system_text(errno)};
    return Status::Ok();
  }
  bool write(const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = n < 0 ? errno : EIO;
        return false;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }
  // Flushes to disk and closes. Error: the system's text.
  Status finish() {
    if (error_ != 0) return Error{system_text(error_)};
    if (::fsync(fd_) != 0) return Error{system_text(errno)};
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Error{system_text(errno)};
    return Status::Ok();
  }
  int error() const { return error_; }
  const fs::path& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  fs::path path_;
  int fd_ = -1;
  int error_ = 0;
  bool kept_ = false;
};

struct Transfer {
  CURL* handle = nullptr;
  WorkingFile* file = nullptr;
  const std::string* host_id = nullptr;
  bool host_checked = false;
  bool wrong_host = false;
  bool refused = false;  // the answer's status is 400 or more: its body is the host's refusal
  std::string refusal;
};

// The host's own message of a refusal (a JSON body with `message`), or the
// status alone.
std::string refusal_text(const Transfer& t, long status) {
  const Json body = Json::parse(t.refusal, nullptr, false);
  if (body.is_object()) {
    auto message = body.find("message");
    if (message != body.end() && message->is_string() && !message->get<std::string>().empty())
      return utf8_lossy(message->get<std::string>());
  }
  return "الجهاز الرئيسي رد بالحالة " + std::to_string(status);
}

// True when the answer names the host the desktop is connected to.
bool from_expected_host(CURL* handle, const std::string& host_id) {
  curl_header* header = nullptr;
  if (curl_easy_header(handle, HOST_HEADER, 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) {
    return false;
  }
  return !host_id.empty() && std::string_view(header->value) == host_id;
}

// The body goes straight to the working file; its first bytes wait until the
// answer's headers show it comes from the expected host.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (!t->host_checked) {
    t->host_checked = true;
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    t->refused = status >= 400;
    if (!t->refused) t->wrong_host = !from_expected_host(t->handle, *t->host_id);
  }
  if (t->refused) {
    if (t->refusal.size() + bytes > REFUSAL_MAX_BYTES) return 0;
    t->refusal.append(data, bytes);
    return bytes;
  }
  if (t->wrong_host) return 0;
  return t->file->write(data, bytes) ? bytes : 0;
}

// Pulls run one at a time: the tray's entry and the background round may meet.
std::mutex& pull_mutex() {
  static std::mutex mu;
  return mu;
}

// A request to the main device: plain HTTP(S), no redirect, an error status
// is a failure, within `time_limit_secs`, its error text in `error_text`.
void set_host_request(CURL* h, const std::string& url, long time_limit_secs, char* error_text) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, time_limit_secs);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
}

Json read_registrations(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  Json all = Json::parse(in, nullptr, false);
  return all.is_object() ? all : Json::object();
}

// Written whole through a working file readable by its owner only, as the
// secret admits the pulls. Error: the system's text.
Status write_registrations(const fs::path& file, const Json& all) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  WorkingFile out(fs::path(file) += ".part");
  if (auto st = out.open(); !st) return st;
  const std::string text = all.dump(2, ' ', false, Json::error_handler_t::replace);
  if (!out.write(text.data(), text.size())) return Error{system_text(out.error())};
  if (auto st = out.finish(); !st) return st;
  fs::rename(out.path(), file, ec);
  if (ec) return Error{ec.message()};
  out.keep();
  return Status::Ok();
}

}  // namespace

std::string registration_key(const std::string& host_id, const std::string& host_url) {
  return host_id.empty() ? host_url : host_id;
}

fs::path desktop_database_path(const std::optional<fs::path>& server_db, const fs::path& data_dir) {
  if (server_db && !server_db->empty()) return *server_db;
  return data_dir / "kestov.db";
}

Result<fs::path> save_backup_to_file(const fs::path& source, fs::path chosen) {
  std::error_code ec;
  if (!fs::exists(source, ec)) return Error{NO_LOCAL_DATA};
  if (!chosen.has_extension()) chosen += ".kestov";
  if (auto st = save_backup_copy(source, chosen); !st) return std::move(st).take_error();
  return chosen;
}

std::string backup_summary_text(const Json& summary) {
  std::string profiles;
  if (auto it = summary.find("profiles"); it != summary.end() && it->is_array()) {
    for (const Json& name : *it) {
      if (!name.is_string()) continue;
      if (!profiles.empty()) profiles += "، ";
      profiles += name.get<std::string>();
    }
  }
  std::string text = "الصيدليات: " + profiles;
  text += "\nالأصناف: " + count_text(summary, "products");
  text += "\nالاستورات: " + count_text(summary, "stores") + " — سطور المخزون: " + count_text(summary, "stock_rows");
  text += "\nبنود الجرد: " + count_text(summary, "counted_lines") + " — الفواتير: " + count_text(summary, "invoices");
  text += "\nآخر تعديل: " + time_text(summary, "last_change");
  text += "\nتاريخ النسخة: " + time_text(summary, "modified");
  return text;
}

std::string host_copy_name_part(std::string_view host_name) {
  if (host_name.empty()) return DEFAULT_HOST_NAME;
  std::string part;
  for (char32_t c : utf8_decode(host_name)) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    part += kept ? static_cast<char>(c) : '_';
  }
  return part;
}

Result<fs::path> pull_host_backup(const HostPull& pull, long* answer_status) {
  if (answer_status != nullptr) *answer_status = 0;
  std::lock_guard lock(pull_mutex());
  init_curl_once();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return Error{curl_easy_strerror(CURLE_FAILED_INIT)};

  std::error_code ec;
  fs::create_directories(pull.host_copies, ec);
  if (ec) return Error{ec.message()};
  const std::string base = "kestov-host-" + backup_timestamp() + "-" + host_copy_name_part(pull.host_name);
  const fs::path final_path = pull.host_copies / (base + ".db");
  WorkingFile file(pull.host_copies / (base + ".part"));
  if (auto st = file.open(); !st) return std::move(st).take_error();

  std::string url = pull.host_url;
  if (!url.ends_with('/')) url += '/';
  url += DOWNLOAD_PATH;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  auto add_header = [&](const char* name, const std::string& value) {
    // A value with a line break would add headers of its own: send none.
    if (value.empty() || value.find_first_of("\r\n") != std::string::npos) return;
    headers.reset(curl_slist_append(headers.release(), (std::string(name) + ": " + value).c_str()));
  };
  add_header("X-Device-Id", pull.device_id);
  add_header("X-Device-Secret", pull.device_secret);

  Transfer transfer{handle.get(), &file, &pull.host_id};
  char error_text[CURL_ERROR_SIZE] = {0};
  CURL* h = handle.get();
  set_host_request(h, url, HOST_PULL_TIME_LIMIT_SECS, error_text);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, HOST_COPY_MAX_BYTES);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  // A refusal's body is read too: it says why, and what the desktop waits for.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 0L);

  const CURLcode done = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (answer_status != nullptr) *answer_status = status;
  if (done == CURLE_OK && status >= 400) return Error{refusal_text(transfer, status)};
  if (done == CURLE_OK && !transfer.host_checked) transfer.wrong_host = !from_expected_host(h, pull.host_id);
  if (transfer.wrong_host) return Error{WRONG_HOST};
  if (file.error() != 0) return Error{system_text(file.error())};
  if (done != CURLE_OK) return Error{error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(done)};
  if (auto st = file.finish(); !st) return std::move(st).take_error();

  auto summary = inspect_backup_file(file.path());
  if (!summary) return std::move(summary).take_error();
  fs::rename(file.path(), final_path, ec);
  if (ec) return Error{ec.message()};
  file.keep();
  prune_backups(pull.host_copies, BackupSeries::HostCopy, HOST_COPY_KEEP, final_path);
  return final_path;
}

Status remember_host_identity(const fs::path& registrations, const std::string& host_key,
                              const std::string& device_id, const std::string& device_secret) {
  if (host_key.empty() || device_id.empty() || device_secret.empty()) return Error{NOT_REGISTERED_YET};
  Json all = read_registrations(registrations);
  const Json entry = Json{{"device_id", device_id}, {"device_secret", device_secret}};
  if (all.value(host_key, Json()) == entry) return Status::Ok();
  all[host_key] = entry;
  return write_registrations(registrations, all);
}

Result<fs::path> pull_host_backup_registered(HostPull pull, const fs::path& registrations) {
  const Json all = read_registrations(registrations);
  const Json kept = all.value(registration_key(pull.host_id, pull.host_url), Json::object());
  pull.device_id = kept.is_object() ? kept.value("device_id", "") : "";
  pull.device_secret = kept.is_object() ? kept.value("device_secret", "") : "";
  if (pull.device_id.empty() || pull.device_secret.empty()) return Error{NOT_REGISTERED_YET};
  return pull_host_backup(pull);
}

Json start_page_session_info(const StartPageSettings& settings, const fs::path& data_dir, const fs::path& host_copies) {
  Json info = Json::object();
  info["last_role"] = utf8_lossy(settings.role);
  info["last_url"] = utf8_lossy(settings.last_url);
  info["last_host_name"] = utf8_lossy(settings.last_host_name);
  info["host_data"] = nullptr;
  info["host_data_error"] = nullptr;
  const fs::path db = data_dir / "kestov.db";
  std::error_code ec;
  if (fs::exists(db, ec)) {
    auto summary = inspect_backup_file(db);
    if (summary) {
      info["host_data"] = std::move(*summary);
    } else {
      info["host_data_error"] = UNREADABLE_LOCAL_DATA + summary.error();
    }
  }
  info["data_dir"] = utf8_lossy(data_dir.native());
  info["extra_dir"] = utf8_lossy(settings.extra_backup_dir);
  info["backups"] = list_backup_files(data_dir, host_copies);
  return info;
}

}  // namespace kestov
