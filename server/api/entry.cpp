#include "server/api/entry.h"

#include "core/api/routes.h"
#include "core/api/wrapper.h"
#include "core/util/json_value.h"
#include "server/api/call_execution.h"
#include "server/api/request_parse.h"
#include "server/http/compress.h"
#include "server/http/json_response.h"

namespace kestov {

namespace {

// Write answers up to this size are rendered and packed on their
// connection's loop, where the hop to the blocking pool would cost more than
// the work (a count answered in short is a few hundred bytes); a larger one
// (a store's details) is rendered there, so that it holds no loop.
constexpr std::size_t WRITER_RENDERED_BYTES = 4 * 1024;
// Write bodies up to this size are parsed on the connection's own thread.
constexpr std::size_t INLINE_WRITE_BODY_BYTES = 16 * 1024;

bool is_small_answer(const CallAnswer& answer) {
  if (!answer.store_details_text.empty()) return false;
  if (!answer.text.empty()) return answer.text.size() <= WRITER_RENDERED_BYTES;
  return json_text_within(answer.body, WRITER_RENDERED_BYTES);
}

http::Response answer_response(CallAnswer answer) {
  if (answer.shared_text) {
    return http::json_text_response(answer.status, std::move(answer.shared_text), answer.has_version, answer.version);
  }
  if (!answer.text.empty()) {
    return http::json_text_response(answer.status, std::move(answer.text), answer.has_version, answer.version);
  }
  if (!answer.store_details_text.empty()) {
    return http::json_text_response(answer.status,
                                    json_text_with_member(answer.body, "store_details", answer.store_details_text),
                                    answer.has_version, answer.version);
  }
  return http::json_response(answer.status, answer.body, answer.has_version, answer.version);
}

}  // namespace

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
    http::Response res = http::failure_response(ErrorKind::MethodNotAllowed, "method not allowed");
    res.headers.emplace_back("Allow", std::string(allowed_methods(*match.of_path)));
    respond(std::move(res));
    return;
  }
  const Route* route = match.route;  // null: the dispatcher answers 404, on a reader
  if (route != nullptr && route->by_server()) {
    auto handler = server_routes.find(route->path);
    if (handler != server_routes.end()) return handler->second(std::move(req), std::move(respond));
  }

  const bool read_only = route == nullptr || is_read_only_route(req.method, req.path);
  const std::size_t body_size = req.body.size();
  auto task = [state, &rt, req = std::move(req), ocr, route, read_only](http::Respond& respond) {
    ApiRequest api = api_request_from(req);
    // answer_response puts a store's details given as text in place.
    api.store_details_as_text = true;
    // Reads never look at their body; a write's body must be one JSON object.
    if (route != nullptr && method_class(api.method) == MethodClass::Write) {
      auto body = parse_body_object(req.body);
      if (!body) return respond(http::failure_response(ErrorKind::InvalidArgument, body.error()));
      api.body = std::move(*body);
    }
    if (route != nullptr && route->body == BodyClass::Image && !run_invoice_ocr_step(api.body, ocr, respond)) return;
    if (read_only) {
      // An answer that goes out uncompressed may go out while it is written.
      bool streamed = false;
      if (!http::may_compress(req.header("Accept-Encoding"))) {
        api.open_stream = [&respond, &streamed](std::shared_ptr<TextStream> text) {
          streamed = true;
          respond(http::json_text_response(200, std::move(text)));
        };
      }
      CallAnswer answer = run_read_call(*state, api, ocr);
      if (streamed) return;  // it has gone out already
      if (!answer.needs_writer) return respond(answer_response(std::move(answer)));
      api.open_stream = nullptr;
    }
    if (route != nullptr) read_call_ahead(*state, *route, api);
    const bool is_write = is_write_request(api.method, api.path);
    // The answer is rendered off the writer's thread, so that it does not
    // hold up the next group: a small one on its connection's loop, where it
    // goes anyway, a large one (a store's details) on the blocking pool.
    auto render = [&rt, respond](CallAnswer answer) {
      if (is_small_answer(answer)) return respond(answer_response(std::move(answer)));
      rt.run_blocking([answer = std::move(answer), respond]() mutable { respond(answer_response(std::move(answer))); });
    };
    queue_write_call(*state, std::move(api), is_write, ocr, req.client_gone,
                     [render, on_loop = req.on_own_loop](CallAnswer answer) {
                       if (!on_loop) return render(std::move(answer));
                       on_loop([render, answer = std::move(answer)]() mutable { render(std::move(answer)); });
                     });
  };
  // Reads have threads of their own. A write only needs its body parsed
  // (and a scan its cards read ahead, on a reader free at once) before it is
  // queued, and never waits for the writer: a small body is parsed here, on
  // the connection's thread, where the hop to the blocking pool would cost
  // more than the work; a large one, or a picture to be read, on the
  // blocking pool.
  if (read_only) {
    rt.run_read(answering(std::move(respond), std::move(task)));
  } else if (body_size <= INLINE_WRITE_BODY_BYTES && (route == nullptr || route->body != BodyClass::Image)) {
    answering(std::move(respond), std::move(task))();
  } else {
    run_answering(rt, std::move(respond), std::move(task));
  }
}

}  // namespace kestov
