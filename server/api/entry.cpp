#include "server/api/entry.h"

#include <memory>

#include "core/api/routes.h"
#include "core/api/wrapper.h"
#include "core/util/json_value.h"
#include "server/api/call_execution.h"
#include "server/api/memory_release.h"
#include "server/api/request_parse.h"
#include "server/http/body_room.h"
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

// One call on its way: read and parsed on one thread, run on another.
struct PendingCall {
  http::Request req;
  http::Respond respond;
  const Route* route = nullptr;  // null: the dispatcher answers 404, on a reader
  bool read_only = false;
  ApiRequest api = {};
  // Held by every stage of a large call, the writer's answer included.
  std::shared_ptr<LargeRequestMark> large = nullptr;
};

// The read stage of a call already parsed: on a read thread of its length.
void run_read_stage(const std::shared_ptr<ServerState>& state, Runtime& rt, const OcrFunction& ocr,
                    const std::shared_ptr<PendingCall>& call);

// Runs the parsed call on the writer queue.
void queue_write_stage(const std::shared_ptr<ServerState>& state, Runtime& rt, const OcrFunction& ocr,
                       const std::shared_ptr<PendingCall>& call) {
  PendingCall& c = *call;
  if (c.route != nullptr) read_call_ahead(*state, *c.route, c.api);
  const bool is_write = is_write_request(c.api.method, c.api.path);
  // The answer is rendered off the writer's thread, so that it does not
  // hold up the next group: a small one on its connection's loop, where it
  // goes anyway, a large one (a store's details) on the blocking pool.
  auto render = [&rt, respond = c.respond](CallAnswer answer) {
    if (is_small_answer(answer)) return respond(answer_response(std::move(answer)));
    rt.run_blocking([answer = std::move(answer), respond]() mutable { respond(answer_response(std::move(answer))); });
  };
  queue_write_call(*state, std::move(c.api), is_write, ocr, c.req.client_gone,
                   [render, on_loop = c.req.on_own_loop, large = c.large](CallAnswer answer) {
                     if (!on_loop) return render(std::move(answer));
                     on_loop([render, answer = std::move(answer)]() mutable { render(std::move(answer)); });
                   });
}

// The read of a call on the calling thread, then the writer when it must write.
void read_here(const std::shared_ptr<ServerState>& state, Runtime& rt, const OcrFunction& ocr,
               const std::shared_ptr<PendingCall>& call) {
  PendingCall& c = *call;
  const ReadLength length = c.route != nullptr ? c.route->length : ReadLength::Short;
  // An answer that goes out uncompressed may go out while it is written.
  bool streamed = false;
  if (!http::may_compress(c.req.header("Accept-Encoding"))) {
    c.api.open_stream = [&c, &streamed](std::shared_ptr<TextStream> text) {
      streamed = true;
      c.respond(http::json_text_response(200, std::move(text)));
    };
  }
  CallAnswer answer = run_read_call(*state, c.api, ocr, length);
  if (streamed) return;  // it has gone out already
  if (!answer.needs_writer) {
    // What the call read is let go before a large one's memory is given back.
    c.api.body = Json();
    return c.respond(answer_response(std::move(answer)));
  }
  c.api.open_stream = nullptr;
  queue_write_stage(state, rt, ocr, call);
}

void run_read_stage(const std::shared_ptr<ServerState>& state, Runtime& rt, const OcrFunction& ocr,
                    const std::shared_ptr<PendingCall>& call) {
  auto task = answering(call->respond, [state, &rt, ocr, call](http::Respond&) { read_here(state, rt, ocr, call); });
  const ReadLength length = call->route != nullptr ? call->route->length : ReadLength::Short;
  if (length == ReadLength::Short) return rt.run_read(std::move(task));
  rt.run_long_read(std::move(task));
}

// Reads the body into the call (a write's must be one JSON object; reads
// never look at theirs) and, for a picture, the text in it. False when it
// answered the call itself.
bool parse_stage(const OcrFunction& ocr, PendingCall& c) {
  c.api = api_request_from(c.req);
  // answer_response puts a store's details given as text in place.
  c.api.store_details_as_text = true;
  if (c.route != nullptr && method_class(c.api.method) == MethodClass::Write) {
    // A picture's route reads only the plain members of its body.
    auto body = c.route->body == BodyClass::Image ? parse_body_scalars(c.req.body) : parse_body_object(c.req.body);
    http::give_back_body_room(std::move(c.req.body));
    if (!body) {
      c.respond(http::failure_response(ErrorKind::InvalidArgument, body.error()));
      return false;
    }
    c.api.body = std::move(*body);
  }
  if (c.route != nullptr && c.route->body == BodyClass::Image && !run_invoice_ocr_step(c.api.body, ocr, c.respond))
    return false;
  return true;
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
  const Route* route = match.route;
  if (route != nullptr && route->by_server()) {
    auto handler = server_routes.find(route->path);
    if (handler != server_routes.end()) return handler->second(std::move(req), std::move(respond));
  }

  auto call = std::make_shared<PendingCall>();
  call->route = route;
  call->read_only = route == nullptr || is_read_only_route(req.method, req.path);
  const std::size_t body_size = req.body.size();
  const bool large = body_size >= LARGE_REQUEST_BYTES;
  if (large) call->large = std::make_shared<LargeRequestMark>();
  call->req = std::move(req);
  call->respond = std::move(respond);

  // After the parse: a read to its read threads, a write to the writer.
  auto parsed = [state, &rt, ocr, call] {
    if (!parse_stage(ocr, *call)) return;
    if (call->read_only) return run_read_stage(state, rt, ocr, call);
    queue_write_stage(state, rt, ocr, call);
  };
  auto guarded = [call](std::function<void()> step) {
    return answering(call->respond, [step = std::move(step)](http::Respond&) { step(); });
  };
  // A picture is read a few at a time on the blocking pool, and so is any
  // other large body; neither holds a read thread while it waits. A small
  // read is parsed on its read thread. A small write body is parsed here, on
  // the connection's thread, where the hop to the blocking pool would cost
  // more than the work; a larger one on the blocking pool. A write never
  // waits for the writer before it is queued.
  if (route != nullptr && route->length == ReadLength::Recognition) {
    rt.recognitions.run(guarded(parsed));
  } else if (large) {
    rt.large_bodies.run(guarded(parsed));
  } else if (call->read_only) {
    auto on_reader = [state, &rt, ocr, call] {
      if (parse_stage(ocr, *call)) read_here(state, rt, ocr, call);
    };
    if (route == nullptr || route->length == ReadLength::Short) {
      rt.run_read(guarded(on_reader));
    } else {
      rt.run_long_read(guarded(on_reader));
    }
  } else if (body_size <= INLINE_WRITE_BODY_BYTES) {
    guarded(parsed)();
  } else {
    rt.run_blocking(guarded(parsed));
  }
}

}  // namespace kestov
