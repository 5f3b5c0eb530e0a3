/*
 * Answers the list, create and download requests for backups. The list is built on the calling
 * thread, while create and download first pass a limit (a time gap per caller, a slot among
 * downloads) and only then hand the copying to run_answering, so a refusal costs no copy. Both
 * handed-over tasks hold the shared state by value, which keeps it alive until they finish.
 */
#include "server/backup/backup_routes.h"

#include <map>
#include <mutex>

#include "core/util/ids_clock.h"
#include "core/util/text.h"
#include "server/api/call_execution.h"
#include "server/api/request_parse.h"
#include "server/api/server_routes.h"
#include "server/backup/backups.h"
#include "server/http/json_response.h"

namespace kestov {
namespace {

constexpr const char* TOO_SOON = "تم طلب نسخة احتياطية قبل لحظات. انتظر قليلاً ثم حاول مرة أخرى.";
constexpr const char* DOWNLOADS_BUSY = "يتم تجهيز نسخ أخرى للتحميل الآن. حاول مرة أخرى بعد قليل.";
constexpr const char* CREATED = "تم إنشاء نسخة احتياطية";

http::Response json_answer(unsigned status, const Json& body) { return http::json_response(status, body, false, 0); }

http::Response retry_later(ErrorKind kind, const char* message) {
  http::Response res = http::failure_response(kind, message);
  // The 30 seconds exceed the 10-second create gap, so a caller that waits as told is past that
  // limit.
  res.headers.emplace_back("Retry-After", std::to_string(BACKUP_RETRY_AFTER_SECS));
  return res;
}

// The caller a create is counted against: its address and the device it names
// (with the host's data folder, so two hosts in one process count apart).
std::string caller_key(const http::Request& req) {
  // Without the header the device part is empty, so such callers behind one address share one
  // limit.
  auto device = req.header("X-Device-Id");
  return req.peer_ip + "|" + std::string(device ? *device : std::string_view());
}

// True when the caller may create now; records the create.
bool create_allowed_now(const std::string& caller) {
  static std::mutex mu;
  static std::map<std::string, std::chrono::steady_clock::time_point> last;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu);
  // Old entries go, so the map never grows with callers long gone.
  std::erase_if(last, [&](const auto& entry) { return now - entry.second >= BACKUP_CREATE_MIN_GAP; });
  // An entry still present blocks the insert and keeps its old time, so refused tries do not
  // extend the wait: after a create at 0 s, a try at 6 s is refused and one at 10 s passes.
  return last.try_emplace(caller, now).second;
}

}  // namespace

http::Response backup_list_response(const ServerState& state) {
  Json body = Json::object();
  body["success"] = true;
  body["backups"] = list_backup_names(state.config.data_dir);
  return json_answer(200, body);
}

void backup_create_route(const std::shared_ptr<ServerState>& state, Runtime& rt, const http::Request& req,
                         http::Respond respond) {
  // The gap is spent before the copy runs, so a create that then fails counts too.
  if (!create_allowed_now(state->config.data_dir.string() + "|" + caller_key(req))) {
    return respond(retry_later(ErrorKind::TooSoon, TOO_SOON));
  }
  run_answering(rt, std::move(respond), [state](http::Respond& respond) {
    auto made = create_backup(state->db_path, state->config.data_dir);
    if (!made) return respond(http::failure_response(ErrorKind::Internal, made.error()));
    Json body = Json::object();
    body["success"] = true;
    const std::string name = made->filename().native();
    body["file"] = name.empty() ? Json(nullptr) : Json(utf8_lossy(name));
    body["message"] = CREATED;
    respond(json_answer(200, body));
  });
}

void backup_download_route(const std::shared_ptr<ServerState>& state, Runtime& rt, http::Respond respond) {
  // Taken before the work is handed over, so excess requests are refused at once instead of
  // queueing.
  std::shared_ptr<void> slot = take_download_slot();
  if (!slot) return respond(retry_later(ErrorKind::Unavailable, DOWNLOADS_BUSY));
  run_answering(rt, std::move(respond), [state, slot = std::move(slot)](http::Respond& respond) mutable {
    // The slot moves on with the file, so it outlasts this task and stays taken while the answer
    // is being sent.
    auto file = backup_download_task(state->db_path, std::move(slot));
    if (!file) return respond(http::failure_response(ErrorKind::Internal, file.error()));
    http::Response res;
    res.status = 200;
    res.headers.emplace_back("Content-Type", "application/octet-stream");
    res.headers.emplace_back("Cache-Control", "no-store");
    const std::string name = "KESTOV-" + state->config.host_name + "-" + local_time_text("%Y%m%d-%H%M") + ".kestov";
    // A host name with a control byte costs only this header; the download still goes out.
    if (auto v = valid_header_value("attachment; filename=\"" + name + "\"")) {
      res.headers.emplace_back("Content-Disposition", *v);
    }
    if (auto v = valid_header_value(state->host_id)) res.headers.emplace_back("X-Kestov-Host", *v);
    res.file = std::move(*file);
    respond(std::move(res));
  });
}

std::optional<std::string> valid_header_value(std::string_view value) {
  // Unsigned, so UTF-8 bytes from 0x80 up, as in Arabic names, do not turn negative and fail the
  // 0x20 test.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return std::nullopt;
  return std::string(value);
}

}  // namespace kestov
