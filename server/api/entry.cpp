#include "server/api/entry.h"

#include "core/api/routes.h"
#include "core/api/wrapper.h"
#include "server/api/call_execution.h"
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

http::Response answer_response(const CallAnswer& answer) {
  return http::json_response(answer.status, answer.body, answer.has_version, answer.version);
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

  const bool read_only = is_read_only_route(req.method, req.path);
  auto call = [state, &rt, req = std::move(req), respond, ocr, read_only]() mutable {
    try {
      ApiRequest api = api_request_from(req);
      api.body = parse_body_object(req.body);
      if (api.path == "/api/invoice/ai/extract" && !run_invoice_ocr_step(api.body, ocr, respond)) return;
      if (read_only) {
        respond(answer_response(run_read_call(*state, api, ocr)));
        return;
      }
      const bool is_write = is_write_request(api.method, api.path);
      queue_write_call(*state, std::move(api), is_write, ocr, req.client_gone, [&rt, respond](CallAnswer answer) {
        // Rendered off the writer's thread: a large answer must not hold up the next group.
        rt.run_blocking([answer = std::move(answer), respond]() { respond(answer_response(answer)); });
      });
    } catch (const std::exception& e) {
      respond(http::json_response(500, failed_task(e.what()), false, 0));
    }
  };
  // Reads have threads of their own; writes only pass through the blocking
  // pool to be parsed, and never wait there for the writer.
  if (read_only) {
    rt.run_read(std::move(call));
  } else {
    rt.run_blocking(std::move(call));
  }
}

}  // namespace kestov
