#include "server/api/entry.h"

#include "core/api/routes.h"
#include "core/api/wrapper.h"
#include "server/api/paths.h"
#include "server/api/request_parse.h"
#include "server/http/json_response.h"

namespace kestov {

void handle_api_rest(const std::shared_ptr<ServerState>& state, Runtime& rt, const ServerRoutes& server_routes,
                     http::Request&& req, http::Respond respond, const OcrFunction& ocr) {
  if (req.method == "OPTIONS") {
    http::Response res;
    res.status = 204;
    respond(std::move(res));
    return;
  }
  const RouteMatch match = match_route(req.method, req.path);
  if (match.route == nullptr && match.of_path != nullptr) {
    http::Response res = failure_answer(ErrorKind::MethodNotAllowed, "method not allowed");
    res.headers.emplace_back("Allow", std::string(allowed_methods(*match.of_path)));
    respond(std::move(res));
    return;
  }
  const Route* route = match.route;  // null: the dispatcher answers 404
  if (route != nullptr && route->by_server()) {
    auto handler = server_routes.find(route->path);
    if (handler != server_routes.end()) return handler->second(std::move(req), std::move(respond));
  }

  run_answering(rt, std::move(respond), [state, req = std::move(req), ocr, route](http::Respond& respond) {
    ApiRequest api = api_request_from(req);
    // Reads never look at their body; a write's body must be one JSON object.
    if (route != nullptr && method_class(api.method) == MethodClass::Write) {
      auto body = parse_body_object(req.body);
      if (!body) return respond(failure_answer(ErrorKind::InvalidArgument, body.error()));
      api.body = std::move(*body);
    }
    if (route != nullptr && route->body == BodyClass::Image && !run_invoice_ocr_step(api.body, ocr, respond)) return;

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
    if (route != nullptr && route->marks_presence()) mark_online_devices(*state, result.body);
    respond(http::json_response(result.status, result.body, has_version, version));
  });
}

}  // namespace kestov
