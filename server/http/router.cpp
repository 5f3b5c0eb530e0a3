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

Router::Router() : own_(std::make_shared<const OwnOrigins>(OwnOrigins{{"localhost", "127.0.0.1"}, {}})) {}

void Router::add(std::string path, Handler handler) { add(std::string(), std::move(path), std::move(handler)); }

void Router::add(std::string method, std::string path, Handler handler) {
  auto h = std::make_shared<const Handler>(std::move(handler));
  std::unique_lock lock(mutex_);
  exact_[std::move(path)].push_back(Route{std::move(method), std::move(h)});
}

void Router::set_api(Handler handler) {
  auto h = std::make_shared<const Handler>(std::move(handler));
  std::unique_lock lock(mutex_);
  api_ = std::move(h);
}

void Router::set_fallback(Handler handler) {
  auto h = std::make_shared<const Handler>(std::move(handler));
  std::unique_lock lock(mutex_);
  fallback_ = std::move(h);
}

void Router::set_websocket(std::string path, WebSocketHandler handler) {
  auto h = std::make_shared<const WebSocketHandler>(std::move(handler));
  std::unique_lock lock(mutex_);
  websockets_[std::move(path)] = std::move(h);
}

void Router::set_own_origins(OwnOrigins own) {
  auto o = std::make_shared<const OwnOrigins>(std::move(own));
  std::unique_lock lock(mutex_);
  own_ = std::move(o);
}

std::shared_ptr<const OwnOrigins> Router::own_origins() const {
  std::shared_lock lock(mutex_);
  return own_;
}

void Router::set_own_origins_source(std::function<OwnOrigins()> source) {
  std::unique_lock lock(mutex_);
  own_source_ = std::move(source);
}

void Router::set_body_limits(BodyLimits limits) {
  auto l = std::make_shared<const BodyLimits>(std::move(limits));
  std::unique_lock lock(mutex_);
  limits_ = std::move(l);
}

std::uint64_t Router::body_limit(std::string_view method, std::string_view target) const {
  std::shared_ptr<const BodyLimits> limits;
  {
    std::shared_lock lock(mutex_);
    limits = limits_;
  }
  if (!limits || !limits->limit) return UINT64_MAX;
  return limits->limit(method, target.substr(0, target.find('?')));
}

Response Router::body_too_large() const {
  std::shared_lock lock(mutex_);
  if (limits_) return limits_->too_large;
  return text_response(413, "request body too large");
}

bool Router::refresh_own_origins() const {
  std::function<OwnOrigins()> source;
  {
    std::shared_lock lock(mutex_);
    source = own_source_;
  }
  if (!source) return false;
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t last = last_refresh_.load();
  if (last != 0 && now - last < std::chrono::nanoseconds(OWN_NAMES_REFRESH_INTERVAL).count()) return false;
  if (!last_refresh_.compare_exchange_strong(last, now)) return false;  // another request is reading them
  auto fresh = std::make_shared<const OwnOrigins>(source());
  std::unique_lock lock(mutex_);
  own_ = std::move(fresh);
  return true;
}

std::shared_ptr<const WebSocketHandler> Router::websocket_handler(std::string_view path) const {
  std::shared_lock lock(mutex_);
  auto it = websockets_.find(path);
  return it == websockets_.end() ? nullptr : it->second;
}

std::optional<Response> Router::refuse_foreign(const Request& req, OriginPolicy policy) const {
  auto refusal = http::refuse_foreign(req, *own_origins(), policy);
  if (!refusal || !refresh_own_origins()) return refusal;
  return http::refuse_foreign(req, *own_origins(), policy);
}

void Router::handle(Request&& req, Respond respond) const {
  std::shared_ptr<const Handler> handler;
  std::string allowed;  // the methods of a known path, for 405
  bool websocket_path = false;
  bool exact = false;  // an exact path (the Host check applies)
  {
    std::shared_lock lock(mutex_);
    if (auto it = exact_.find(req.path); it != exact_.end()) {
      exact = true;
      for (const Route& route : it->second) {
        if (route.method.empty() || route.method == req.method) {
          handler = route.handler;
          break;
        }
        if (!allowed.empty()) allowed += ", ";
        allowed += route.method;
      }
      if (!handler) {
        lock.unlock();
        Response res = text_response(405, "method not allowed");
        res.headers.emplace_back("Allow", allowed);
        respond(std::move(res));
        return;
      }
    } else if (websockets_.contains(req.path)) {
      websocket_path = true;
    } else if (req.path.starts_with(API_PREFIX) && api_) {
      handler = api_;
    } else {
      handler = fallback_;
    }
  }

  if (websocket_path) {
    // An upgrade request never gets here (the connection hands it over).
    Response res = text_response(426, "this address speaks WebSocket only");
    res.headers.emplace_back("Upgrade", "websocket");
    respond(std::move(res));
    return;
  }
  if (handler && (exact || req.path.starts_with(API_PREFIX))) {
    // Every API call is judged as a write: a GET may change data too.
    OriginPolicy policy = req.path.starts_with(API_PREFIX) ? OriginPolicy::kWrite : OriginPolicy::kHostOnly;
    if (auto refusal = refuse_foreign(req, policy)) {
      respond(std::move(*refusal));
      return;
    }
  }
  if (!handler) {
    respond(text_response(404, "not found"));
    return;
  }
  (*handler)(std::move(req), std::move(respond));
}

}  // namespace kestov::http
