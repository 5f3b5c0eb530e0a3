/*
 * Binds a handler to each path the server answers without the dispatcher, checks the handlers and
 * the route table against each other in both directions, and then puts the guards in front. A
 * guarded request from another device goes to a read worker, where its device id is proven and the
 * guard asked before the handler runs; loopback callers go straight to the handler, and open
 * routes are not wrapped. Pool work wrapped by `answering` turns an escaping exception into a 500
 * answer. Handlers share ownership of the state but hold the Runtime by reference, so the Runtime
 * must outlive them.
 */
#include "server/api/server_routes.h"

#include <chrono>
#include <cstdio>

#include "core/api/guards.h"
#include "core/api/routes.h"
#include "core/devices/identity.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"
#include "core/util/text.h"
#include "server/api/call_execution.h"
#include "server/api/request_parse.h"
#include "server/backup/backup_routes.h"
#include "server/backup/backups.h"
#include "server/catalog_snapshot.h"
#include "server/http/json_response.h"
#include "server/netinfo.h"

namespace kestov {
namespace {

void respond_json(http::Respond& respond, unsigned status, const Json& body) {
  respond(http::json_response(status, body, false, 0));
}

// `handler` behind the guard of `route`: the main device goes straight on;
// another caller's device id is proven and the guard checked on a reader
// (never on the network thread), and a refusal is answered with its status.
http::Handler guarded_handler(const std::shared_ptr<ServerState>& state, Runtime& rt, const Route& route,
                              http::Handler handler) {
  // `rt` and `route` are captured by reference, so both must outlive the returned handler.
  return [state, &rt, &route, handler = std::move(handler)](http::Request&& req, http::Respond respond) {
    if (is_loopback_peer(req.peer_ip)) return handler(std::move(req), std::move(respond));
    // The handler is copied because the outer closure serves later requests too, while the request
    // belongs to this call alone and is moved in. `mutable` is what lets it be moved on to the
    // handler once the guard has passed.
    auto check = [state, &route, handler, req = std::move(req)](http::Respond& respond) mutable {
      ApiRequest api = api_request_from(req);
      auto refusal = with_reader(*state->pool, [&](Db& db) -> std::optional<ApiOutcome> {
        if (auto proven = prove_device_id(db, api.device_id, api.device_secret, false); !proven)
          return ApiError{proven.error(), ErrorKind::Unavailable};
        // The guard is given an empty object as the body, so on these routes it cannot decide by
        // anything the caller posted.
        Json no_body = Json::object();
        return guard_refusal(route, db, api, no_body);
      });
      // `respond` is passed as a copy: the original stays with `answering`, which needs it to
      // answer if the handler throws.
      if (!refusal) return handler(std::move(req), respond);
      // A refusal is either an error, answered by its kind, or a ready answer sent with its own
      // status; whatever is neither becomes "not found".
      if (auto* err = std::get_if<ApiError>(&*refusal)) return respond(http::failure_response(err->kind, err->text));
      if (auto* answer = std::get_if<ApiAnswer>(&*refusal)) return respond_json(respond, answer->status, answer->body);
      respond(http::failure_response(ErrorKind::NotFound, "not found"));
    };
    rt.run_read(answering(std::move(respond), std::move(check)));
  };
}

}  // namespace

namespace {

// Days since 1970-01-01 in UTC, and that day as "YYYY-MM-DD": worked out
// from the clock alone, without the C library's time-zone lock.
std::int64_t utc_day_number() {
  // `floor` rounds towards the past, so a clock set before 1970 still names the right day: twelve
  // hours before the epoch is day -1, where plain truncation would give 0.
  return std::chrono::floor<std::chrono::days>(wall_clock_now()).time_since_epoch().count();
}

std::string day_text(std::int64_t day_number) {
  // Day 0 gives "1970-01-01" and day 31 gives "1970-02-01".
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{day_number}}};
  char day[16];
  std::snprintf(day, sizeof day, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return day;
}

// {success, ver, day, reads_today, ...}: the data version for the offline layer.
Json usage_report_of(std::int64_t ver, std::int64_t peers, const std::string& day) {
  Json r = Json::object();
  r["success"] = true;
  r["ver"] = ver;
  r["day"] = day;
  // These counters and limits are fixed at zero; only `ver`, `day` and `peers` vary between
  // answers, and usage_text relies on that.
  for (const char* key : {"reads_today", "daily_limit", "percent", "writes_today", "daily_write_limit",
                          "write_percent", "resets_at"}) {
    r[key] = 0;
  }
  r["economy"] = false;
  r["peers"] = peers;
  return r;
}

// Every page asks for the usage answer every few seconds: each thread keeps
// the text it made last, and makes it again only when what it says changed.
std::string usage_text(const ServerState& state) {
  struct Kept {
    std::int64_t ver = 0, peers = 0, day = 0;
    std::string text;
  };
  // One copy per thread needs no lock. The state itself is not remembered, which works because the
  // text depends on nothing but the three numbers kept beside it.
  thread_local Kept kept;
  const std::int64_t ver = state.version.load();
  const std::int64_t peers = state.peers.load();
  const std::int64_t day = utc_day_number();
  // These three values decide the whole text. A new field that can vary must join this comparison,
  // or threads go on answering with the old text.
  if (kept.text.empty() || ver != kept.ver || peers != kept.peers || day != kept.day) {
    kept.text = json_text(usage_report_of(ver, peers, day_text(day)));
    kept.ver = ver;
    kept.peers = peers;
    kept.day = day;
  }
  return kept.text;
}

}  // namespace

Json server_network_info(const ServerState& state) {
  NetworkFacts facts;
  facts.http_port = state.config.http_port;
  facts.https_port = state.config.https_port;
  facts.https_ready = state.https_serving.load();
  facts.host_name = state.config.host_name;
  facts.host_id = state.host_id;
  // A negative count would become a huge number when cast to unsigned, so it is raised to zero
  // first: -1 is reported as 0.
  facts.devices = static_cast<uint64_t>(std::max<int64_t>(0, state.peers.load()));
  facts.restore_notice = state.restore_notice;
  facts.backup_notice = dated_ahead_notice();
  return network_info(facts);
}

http::Response static_response(StaticAnswer a) {
  http::Response r;
  r.status = static_cast<unsigned>(a.status);
  r.headers = std::move(a.headers);
  r.body = std::move(a.body);
  r.kept_body = a.kept_body;
  r.encoded = a.gzip_encoded;
  return r;
}

// The closure owns `respond` and lends it to the task by reference, so the catch blocks can still
// answer after the task has thrown.
std::function<void()> answering(http::Respond respond, std::function<void(http::Respond&)> task) {
  return [respond = std::move(respond), task = std::move(task)]() mutable {
    try {
      task(respond);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "request failed: %s\n", e.what());
      respond(http::failure_response(ErrorKind::Internal, INTERNAL_FAILURE_MESSAGE));
    } catch (...) {
      std::fprintf(stderr, "request failed: unknown exception\n");
      respond(http::failure_response(ErrorKind::Internal, INTERNAL_FAILURE_MESSAGE));
    }
  };
}

void run_answering(Runtime& rt, http::Respond respond, std::function<void(http::Respond&)> task) {
  rt.run_blocking(answering(std::move(respond), std::move(task)));
}

Result<ServerRoutes> bind_server_routes(const std::shared_ptr<ServerState>& state, Runtime& rt) {
  ServerRoutes routes;
  auto usage = [state](http::Request&&, http::Respond respond) {
    respond(http::json_text_response(200, usage_text(*state), false, 0));
  };
  auto network = [state](http::Request&&, http::Respond respond) {
    respond_json(respond, 200, server_network_info(*state));
  };
  routes["/api/sync/version"] = usage;
  routes["/api/cloud/usage"] = usage;
  routes["/api/network-info"] = network;
  routes["/api/system/info"] = network;
  routes["/api/backup/list"] = [state](http::Request&&, http::Respond respond) {
    respond(backup_list_response(*state));
  };
  routes["/api/backup/create"] = [state, &rt](http::Request&& req, http::Respond respond) {
    backup_create_route(state, rt, req, std::move(respond));
  };
  routes["/api/backup/download"] = [state, &rt](http::Request&&, http::Respond respond) {
    backup_download_route(state, rt, std::move(respond));
  };
  routes["/api/catalog/snapshot"] = [state, &rt](http::Request&& req, http::Respond respond) {
    catalog_snapshot_response(state, rt, req, std::move(respond));
  };
  // The certificate is asked for on each request, not captured when the routes are bound.
  routes["/ca.crt"] = [state](http::Request&&, http::Respond respond) {
    respond(static_response(ca_cert_handler(state->ca_pem())));
  };
  routes["/base-catalog.json"] = base_catalog_handler(state, rt);
  routes["/base-catalog.version.json"] = base_catalog_version_handler(state, rt);

  // The table and the handlers must name the same paths.
  auto marked = [](std::string_view path) {
    for (const Route& r : api_routes())
      if (r.by_server() && r.path == path) return true;
    return false;
  };
  // Both checks run before any guard is added, so a mismatch returns an error and no partly bound
  // table.
  for (const Route& r : api_routes())
    if (r.by_server() && !routes.contains(r.path))
      return Error{"route " + std::string(r.path) + " is served by the server but has no handler"};
  for (const auto& [path, handler] : routes)
    if (!marked(path)) return Error{"handler for " + path + " has no route served by the server"};
  // A row's guard stands before its handler.
  for (const Route& r : api_routes()) {
    if (!r.by_server() || r.guard == Guard::Open) continue;
    // `find` cannot miss here, because a marked route without a handler has already ended the
    // binding with an error.
    auto& handler = routes.find(r.path)->second;
    // The bare handler moves into the wrapper, which takes its place under the same path, so the
    // table holds no unguarded way to it.
    handler = guarded_handler(state, rt, r, std::move(handler));
  }
  return routes;
}

bool run_invoice_ocr_step(Json& body, const OcrFunction& ocr, http::Respond& respond) {
  // Text already in the body wins: recognition runs only when `text` is blank and `image` is a
  // string. Otherwise the body goes on unchanged, and a request with neither is left to the route.
  if (!trim_ws(value_as_string(field_or_null(body, "text"))).empty()) return true;
  auto image = body.find("image");
  if (image == body.end() || !image->is_string()) return true;
  Result<std::string> text = ocr(image->get_ref<const std::string&>());
  if (!text) {
    // A failed recognition is answered with status 200, so the client has to tell it from a
    // success by the body.
    respond_json(respond, 200, failure_body("تعذر قراءة الصورة: " + text.error()));
    return false;
  }
  // Both members are written by key and not through `image`, since adding `text` may invalidate
  // that iterator.
  body["text"] = *text;
  // The image's text is dropped but its key stays, now null.
  body["image"] = nullptr;
  return true;
}

}  // namespace kestov
