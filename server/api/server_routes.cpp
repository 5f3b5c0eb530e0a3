#include "server/api/server_routes.h"

#include <ctime>

#include "core/util/ids_clock.h"
#include "core/util/json_value.h"
#include "core/util/text.h"
#include "server/backup/backup_routes.h"
#include "server/catalog_snapshot.h"
#include "server/http/json_response.h"
#include "server/netinfo.h"

namespace kestov {
namespace {

Json failure(std::string_view message) {
  Json body = Json::object();
  body["success"] = false;
  body["message"] = std::string(message);
  return body;
}


void respond_json(http::Respond& respond, unsigned status, const Json& body) {
  respond(http::json_response(status, body, false, 0));
}

}  // namespace

Json usage_report(const ServerState& state) {
  std::time_t t = std::chrono::system_clock::to_time_t(wall_clock_now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
  Json r = Json::object();
  r["success"] = true;
  r["ver"] = state.version.load();
  r["day"] = day;
  for (const char* key : {"reads_today", "daily_limit", "percent", "writes_today", "daily_write_limit",
                          "write_percent", "resets_at"}) {
    r[key] = 0;
  }
  r["economy"] = false;
  r["peers"] = state.peers.load();
  return r;
}

Json server_network_info(const ServerState& state) {
  NetworkFacts facts;
  facts.http_port = state.config.http_port;
  facts.https_port = state.config.https_port;
  facts.https_ready = state.https_serving.load();
  facts.host_name = state.config.host_name;
  facts.host_id = state.host_id;
  facts.devices = static_cast<uint64_t>(std::max<int64_t>(0, state.peers.load()));
  facts.restore_notice = state.restore_notice;
  return network_info(facts);
}

bool try_server_route(const std::shared_ptr<ServerState>& state, Runtime& rt, const http::Request& req,
                      http::Respond& respond) {
  const std::string& path = req.path;
  if (path == "/api/sync/version" || path == "/api/cloud/usage") {
    respond_json(respond, 200, usage_report(*state));
    return true;
  }
  if (path == "/api/network-info" || path == "/api/system/info") {
    respond_json(respond, 200, server_network_info(*state));
    return true;
  }
  const bool backup_route = path == "/api/backup/list" || path == "/api/backup/download" ||
                            (path == "/api/backup/create" && req.method == "POST");
  if (backup_route) {
    if (auto refused = backup_access_refusal(req)) {
      respond(std::move(*refused));
    } else if (path == "/api/backup/list") {
      respond(backup_list_response(*state));
    } else if (path == "/api/backup/create") {
      backup_create_route(state, rt, req, std::move(respond));
    } else {
      backup_download_route(state, rt, std::move(respond));
    }
    return true;
  }
  if (path == "/api/catalog/snapshot") {
    catalog_snapshot_response(state, rt, req, std::move(respond));
    return true;
  }
  return false;
}

bool run_invoice_ocr_step(Json& body, const OcrFunction& ocr, http::Respond& respond) {
  if (!trim_ws(value_as_string(field_or_null(body, "text"))).empty()) return true;
  auto image = body.find("image");
  if (image == body.end() || !image->is_string()) return true;
  Result<std::string> text = Error{""};
  try {
    text = ocr(image->get<std::string>());
  } catch (const std::exception& e) {
    respond_json(respond, 500, failure(e.what()));
    return false;
  }
  if (!text) {
    respond_json(respond, 200, failure("تعذر قراءة الصورة: " + text.error()));
    return false;
  }
  body["text"] = *text;
  body["image"] = nullptr;
  return true;
}

}  // namespace kestov
