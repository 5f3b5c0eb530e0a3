// The route table shared by the HTTP and HTTPS listeners.
//
// A request is matched on its path, in this order:
//   1. an exact path (added with `add`), for any method or for the one given;
//      a known path asked with another method answers 405;
//   2. every path under "/api/" goes to the API handler;
//   3. every other path goes to the fallback (404 "not found" when none is set).
// Every path under "/api/" (exact ones included) first passes the origin
// guard (origin_guard.h) with OriginPolicy::kWrite, whatever the method: a
// foreign Host or Origin is refused on every API call. Every other exact path
// passes the Host check (kHostOnly), so that a page reaching the host under a
// rebinding name cannot read its answers; the fallback (the web files) is
// not guarded.
// When a Host or Origin is refused and an own-names source is set, the names
// are read again from it (at most once per OWN_NAMES_REFRESH_INTERVAL) and the
// request judged once more: an address the host got after its start counts.
// A WebSocket route (`set_websocket`) takes the upgrade requests for its path
// before any of these, after the origin guard with OriginPolicy::kWrite; an
// ordinary request for that path then answers 426. Until its handler is set,
// the path is routed like any other (under "/api/": to the API handler).
//
// Every member may be called from any thread at any time, also while serving.
// Handlers are called on the connection's thread and must not block it: work
// that waits goes elsewhere and answers through the Respond it was given.
// The tables are published whole, as one value, each time they change; a
// connection keeps its own View of them and reads them again only after a
// change, so that serving a request takes no lock that all connections share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/message.h"
#include "server/http/origin_guard.h"

namespace kestov::http {

struct WebSocketUpgrade;  // websocket_upgrade.h
using WebSocketHandler = std::function<void(WebSocketUpgrade)>;

inline constexpr std::string_view API_PREFIX = "/api/";

// Shortest time between two readings of the host's own names after a miss,
// so that a stream of foreign requests cannot keep the host scanning.
inline constexpr std::chrono::seconds OWN_NAMES_REFRESH_INTERVAL{10};

// How long a request body may be, by its method and path; and the answer to a
// longer one.
struct BodyLimits {
  std::function<std::uint64_t(std::string_view method, std::string_view path)> limit;
  Response too_large;
};

class Router {
  struct Tables;

 public:
  // A connection's copy of the tables: read anew only when they have changed
  // since. Belongs to one connection (not safe to share between threads).
  class View {
   private:
    friend class Router;
    std::shared_ptr<const Tables> tables_;
    std::uint64_t generation_ = 0;
  };

  // The guard starts knowing only "localhost" and "127.0.0.1" and no port
  // until set_own_origins is called.
  Router();

  // An exact path for every method.
  void add(std::string path, Handler handler);
  // An exact path for one method (e.g. "GET"); several methods may share a path.
  void add(std::string method, std::string path, Handler handler);
  // The handler of every path under "/api/".
  void set_api(Handler handler);
  // The handler of every path that nothing else takes.
  void set_fallback(Handler handler);
  // The WebSocket handler of GET upgrade requests for `path`.
  void set_websocket(std::string path, WebSocketHandler handler);

  // The host's own names and ports, as the guard judges requests.
  void set_own_origins(OwnOrigins own);
  std::shared_ptr<const OwnOrigins> own_origins() const;
  // Where the current own names are read from when a request misses them.
  void set_own_origins_source(std::function<OwnOrigins()> source);

  // The body limits; until set, every body may be as long as the listener allows.
  void set_body_limits(BodyLimits limits);
  // The longest body the request of that method and target (path and query)
  // may carry; read by the listener once the request's header is in.
  std::uint64_t body_limit(std::string_view method, std::string_view target) const;
  std::uint64_t body_limit(View& view, std::string_view method, std::string_view target) const;
  // The answer to a body over that limit (413).
  Response body_too_large() const;

  // Routes one request; `respond` is called exactly once (by the handler, or
  // here for 403, 405, 426 and 404 answers).
  void handle(Request&& req, Respond respond) const;
  void handle(View& view, Request&& req, Respond respond) const;

  // The WebSocket handler of `path`, or null when none is set.
  std::shared_ptr<const WebSocketHandler> websocket_handler(std::string_view path) const;
  std::shared_ptr<const WebSocketHandler> websocket_handler(View& view, std::string_view path) const;

  // refuse_foreign with the current own origins.
  std::optional<Response> refuse_foreign(const Request& req, OriginPolicy policy) const;
  std::optional<Response> refuse_foreign(View& view, const Request& req, OriginPolicy policy) const;

 private:
  struct Route {
    std::string method;  // empty: every method
    std::shared_ptr<const Handler> handler;
  };
  struct Tables {
    std::map<std::string, std::vector<Route>, std::less<>> exact;
    std::shared_ptr<const Handler> api;
    std::shared_ptr<const Handler> fallback;
    std::map<std::string, std::shared_ptr<const WebSocketHandler>, std::less<>> websockets;
    std::shared_ptr<const OwnOrigins> own;
    std::shared_ptr<const BodyLimits> limits;
  };

  // The tables as they stand now, through `view`.
  const Tables& read(View& view) const;
  // Publishes a copy of the tables changed by `change`.
  template <class Change>
  void publish(Change&& change) const;
  // Reads the own names anew when the last reading is old enough; true when it did.
  bool refresh_own_origins() const;

  mutable std::mutex mutex_;  // taken to publish, and by a View reading a change
  mutable std::shared_ptr<const Tables> tables_;
  mutable std::atomic<std::uint64_t> generation_{1};  // moves on with each publication
  std::function<OwnOrigins()> own_source_;
  mutable std::atomic<std::int64_t> last_refresh_{0};  // steady clock, nanoseconds; 0: never
};

// A plain-text answer.
Response text_response(unsigned status, std::string body);

}  // namespace kestov::http
