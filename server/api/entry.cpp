#include "server/api/entry.h"

#include "core/api/routes.h"
#include "core/api/wrapper.h"
#include "core/devices/identity.h"
#include "server/api/paths.h"
#include "server/api/request_parse.h"
#include "server/http/json_response.h"

namespace kestov {
namespace {

Json failed_task(std::string_view what) {
  Json body = Json::object();
  body["success"] = false;
  body["message"] = std::string(what);
  return body;
}

}  // namespace

void handle_api_rest(const std::shared_ptr<ServerState>& state, Runtime& rt, http::Request&& req,
                     http::Respond respond, const OcrFunction& ocr) {
  if (req.method == "OPTIONS") {
    http::Response res;
    res.status = 204;
    respond(std::move(res));
    return;
  }
  if (try_server_route(state, rt, req, respond)) return;

  rt.run_blocking([state, req = std::move(req), respond = std::move(respond), ocr]() mutable {
    try {
      ApiRequest api = api_request_from(req);
      api.body = parse_body_object(req.body);
      // Past this point the device id is one its caller proved, or empty.
      const std::string secret = clean_header_value(req.header(DEVICE_SECRET_HEADER)).value_or("");
      Status proven = with_reader(*state->pool, [&](Db& db) {
        return prove_device_id(db, api.device_id, secret, api.is_admin);
      });
      if (!proven) api.device_id.clear();
      if (api.path == "/api/invoice/ai/extract" && !run_invoice_ocr_step(api.body, ocr, respond)) return;

      const bool read_only = is_read_only_route(api.method, api.path);
      const bool is_write = is_write_request(api.method, api.path);
      OcrHook hook = ocr;
      CallRun run = api_request_task(*state, api, read_only, hook);
      ApiCallResult& result = run.result;

      bool has_version = false;
      int64_t version = 0;
      // A call that changed data is announced like a write even when its
      // method says it only reads, so no cached page goes stale.
      if (result.status < 400 && (is_write || run.changes > 0)) {
        version = advance_version(*state);
        has_version = true;
        broadcast_events(*state, result.events);
      }
      if (api.path == "/api/devices") mark_online_devices(*state, result.body);
      respond(http::json_response(result.status, result.body, has_version, version));
    } catch (const std::exception& e) {
      respond(http::json_response(500, failed_task(e.what()), false, 0));
    }
  });
}

}  // namespace kestov
