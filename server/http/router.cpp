#include "server/http/router.h"

#include <mutex>
#include <utility>

#include "server/http/websocket_upgrade.h"

namespace kestov::http {

Response text_response(unsigned status, std::string body) {
  Response res;
  res.status = status;
  res.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(body);
  return res;
}

Router::Router() {
  auto tables = std::make_shared<Tables>();
  tables->own = std::make_shared<const OwnOrigins>(OwnOrigins{{"localhost", "127.0.0.1"}, {}});
  tables_ = std::move(tables);
}

template <class Change>
void Router::publish(Change&& change) const {
  std::lock_guard lock(mutex_);
  auto next = std::make_shared<Tables>(*tables_);
  change(*next);
  tables_ = std::move(next);
  generation_.fetch_add(1, std::memory_order_release);
}

const Router::Tables& Router::read(View& view) const {
  // Nothing writes the generation between changes, so this read stays in
  // every core's cache: connections share no line they write.
  if (!view.tables_ || view.generation_ != generation_.load(std::memory_order_acquire)) {
    std::lock_guard lock(mutex_);
    view.tables_ = tables_;
    view.generation_ = generation_.load(std::memory_order_relaxed);
  }
  return *view.tables_;
}

void Router::add(std::string path, Handler handler) { add(std::string(), std::move(path), std::move(handler)); }

void Router::add(std::string method, std::string path, Handler handler) {
  auto h = std::make_shared<const Handler>(std::move(handler));
  publish([&](Tables& t) { t.exact[std::move(path)].push_back(Route{std::move(method), std::move(h)}); });
}

void Router::set_api(Handler handler) {
  auto h = std::make_shared<const Handler>(std::move(handler));
  publish([&](Tables& t) { t.api = std::move(h); });
}

void Router::set_fallback(Handler handler) {
  auto h = std::make_shared<const Handler>(std::move(handler));
  publish([&](Tables& t) { t.fallback = std::move(h); });
}

void Router::set_websocket(std::string path, WebSocketHandler handler) {
  auto h = std::make_shared<const WebSocketHandler>(std::move(handler));
  publish([&](Tables& t) { t.websockets[std::move(path)] = std::move(h); });
}

void Router::set_own_origins(OwnOrigins own) {
  auto o = std::make_shared<const OwnOrigins>(std::move(own));
  publish([&](Tables& t) { t.own = std::move(o); });
}

std::shared_ptr<const OwnOrigins> Router::own_origins() const {
  View view;
  return read(view).own;
}

void Router::set_own_origins_source(std::function<OwnOrigins()> source) {
  std::lock_guard lock(mutex_);
  own_source_ = std::move(source);
}

void Router::set_body_limits(BodyLimits limits) {
  auto l = std::make_shared<const BodyLimits>(std::move(limits));
  publish([&](Tables& t) { t.limits = std::move(l); });
}

std::uint64_t Router::body_limit(std::string_view method, std::string_view target) const {
  View view;
  return body_limit(view, method, target);
}

std::uint64_t Router::body_limit(View& view, std::string_view method, std::string_view target) const {
  const Tables& t = read(view);
  if (!t.limits || !t.limits->limit) return UINT64_MAX;
  return t.limits->limit(method, target.substr(0, target.find('?')));
}

Response Router::body_too_large() const {
  View view;
  const Tables& t = read(view);
  if (t.limits) return t.limits->too_large;
  return text_response(413, "request body too large");
}

bool Router::refresh_own_origins() const {
  std::function<OwnOrigins()> source;
  {
    std::lock_guard lock(mutex_);
    source = own_source_;
  }
  if (!source) return false;
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = last_refresh_.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(OWN_NAMES_REFRESH_INTERVAL).count()) return false;
  if (!last_refresh_.compare_exchange_strong(last, now)) return false;  // another request is reading them
  auto fresh = std::make_shared<const OwnOrigins>(source());
  publish([&](Tables& t) { t.own = std::move(fresh); });
  return true;
}

std::shared_ptr<const WebSocketHandler> Router::websocket_handler(std::string_view path) const {
  View view;
  return websocket_handler(view, path);
}

std::shared_ptr<const WebSocketHandler> Router::websocket_handler(View& view, std::string_view path) const {
  const Tables& t = read(view);
  auto it = t.websockets.find(path);
  return it == t.websockets.end() ? nullptr : it->second;
}

std::optional<Response> Router::refuse_foreign(const Request& req, OriginPolicy policy) const {
  View view;
  return refuse_foreign(view, req, policy);
}

std::optional<Response> Router::refuse_foreign(View& view, const Request& req, OriginPolicy policy) const {
  auto refusal = http::refuse_foreign(req, *read(view).own, policy);
  if (!refusal || !refresh_own_origins()) return refusal;
  // Judged on a view of its own: the caller's stays as it was for this request.
  View fresh;
  return http::refuse_foreign(req, *read(fresh).own, policy);
}

void Router::handle(Request&& req, Respond respond) const {
  View view;
  handle(view, std::move(req), std::move(respond));
}

void Router::handle(View& view, Request&& req, Respond respond) const {
  // The view is not read again during this call, so the tables it holds
  // (and the handler found in them) stay alive for the call.
  const Tables* tables = &read(view);
  const Handler* handler = nullptr;
  bool exact = false;  // an exact path (the Host check applies)
  if (auto it = tables->exact.find(req.path); it != tables->exact.end()) {
    exact = true;
    std::string allowed;  // the methods of the path, for 405
    for (const Route& route : it->second) {
      if (route.method.empty() || route.method == req.method) {
        handler = route.handler.get();
        break;
      }
      if (!allowed.empty()) allowed += ", ";
      allowed += route.method;
    }
    if (handler == nullptr) {
      Response res = text_response(405, "method not allowed");
      res.headers.emplace_back("Allow", allowed);
      respond(std::move(res));
      return;
    }
  } else if (tables->websockets.contains(req.path)) {
    // An upgrade request never gets here (the connection hands it over).
    Response res = text_response(426, "this address speaks WebSocket only");
    res.headers.emplace_back("Upgrade", "websocket");
    respond(std::move(res));
    return;
  } else if (req.path.starts_with(API_PREFIX) && tables->api) {
    handler = tables->api.get();
  } else {
    handler = tables->fallback.get();
  }

  if (handler != nullptr && (exact || req.path.starts_with(API_PREFIX))) {
    // Every API call is judged as a write: a GET may change data too.
    OriginPolicy policy = req.path.starts_with(API_PREFIX) ? OriginPolicy::kWrite : OriginPolicy::kHostOnly;
    if (auto refusal = refuse_foreign(view, req, policy)) {
      respond(std::move(*refusal));
      return;
    }
  }
  if (handler == nullptr) {
    respond(text_response(404, "not found"));
    return;
  }
  (*handler)(std::move(req), std::move(respond));
}

}  // namespace kestov::http
