#include "server/start.h"

#include <malloc.h>

#include <cstdio>
#include <exception>
#include <string>

#include "core/api/routes.h"
#include "core/catalog/catalog_memory.h"
#include "core/devices/identity.h"
#include "server/api/call_execution.h"
#include "server/api/entry.h"
#include "server/backup/backups.h"
#include "server/discovery/beacon.h"
#include "server/catalog_snapshot.h"
#include "server/http/json_response.h"
#include "server/http/listener.h"
#include "server/http/origin_guard.h"
#include "server/http/router.h"
#include "server/netinfo.h"
#include "server/ocr/recognizer.h"
#include "server/realtime/hub.h"
#include "server/static_files.h"
#include "server/tls.h"

namespace kestov {
namespace {

// Large answers (a store's details, the uncounted report: megabytes of text
// each) are made and dropped on every ask. By default glibc's allocator maps
// each such block afresh and returns freed memory to the system at once, so
// every ask pays a page fault per 4 KiB again. Kept below these sizes the
// blocks are reused from the threads' own pools instead. The programs we ship
// run on tcmalloc, which keeps freed spans by itself and ignores these; a
// build on glibc's allocator (tests outside the sanitized build) still has them.
void keep_large_blocks_for_reuse() {
  constexpr int MMAP_FROM_BYTES = 64 << 20;
  constexpr int TRIM_FROM_BYTES = 256 << 20;
  (void)::mallopt(M_MMAP_THRESHOLD, MMAP_FROM_BYTES);
  (void)::mallopt(M_TRIM_THRESHOLD, TRIM_FROM_BYTES);
}

// The router of the route table: the server's own routes outside /api/ by
// path (a read answers GET and HEAD), everything under /api/ through the API
// entry, every other path from the embedded web files.
Result<std::shared_ptr<http::Router>> build_router(const std::shared_ptr<ServerState>& state, Runtime& rt) {
  auto bound = bind_server_routes(state, rt);
  if (!bound) return std::move(bound).take_error();
  auto server_routes = std::make_shared<const ServerRoutes>(std::move(*bound));
  auto router = std::make_shared<http::Router>();
  for (const Route& r : api_routes()) {
    if (!r.by_server() || r.path.starts_with(http::API_PREFIX)) continue;
    const http::Handler& handler = server_routes->find(r.path)->second;  // bound for every marked row
    if (r.method == MethodClass::Any) {
      router->add(std::string(r.path), handler);
      continue;
    }
    const std::string_view methods = allowed_methods(r);
    for (std::size_t at = 0; at < methods.size();) {
      std::size_t comma = methods.find(", ", at);
      if (comma == std::string_view::npos) comma = methods.size();
      router->add(std::string(methods.substr(at, comma - at)), std::string(r.path), handler);
      at = comma + 2;
    }
  }
  router->set_api([state, &rt, server_routes](http::Request&& req, http::Respond respond) {
    handle_api_rest(state, rt, *server_routes, std::move(req), std::move(respond), ocr::ocr_image_to_text);
  });
  // A page's device id counts for presence only with its secret, checked on a reader.
  state->prove_device = [weak = std::weak_ptr<ServerState>(state), &rt](std::string id, std::string secret,
                                                                        std::function<void(bool)> done) {
    rt.run_read([weak, id = std::move(id), secret = std::move(secret), done = std::move(done)] {
      bool proven = false;
      if (auto state = weak.lock()) {
        try {
          auto caller = with_reader(*state->pool, [&](Db& db) { return identify_device(db, id, secret, false); });
          proven = caller && caller->registered;
        } catch (...) {
          proven = false;  // the page goes on as no device
        }
      }
      done(proven);
    });
  };
  router->set_websocket(std::string(REALTIME_PATH), [state](http::WebSocketUpgrade up) { realtime_upgrade(state, std::move(up)); });
  router->set_fallback([](http::Request&& req, http::Respond respond) {
    auto accept = req.header("Accept-Encoding");
    respond(static_response(static_file_in_place(req.target, accept ? *accept : std::string_view())));
  });
  router->set_body_limits({request_body_limit, http::failure_response(ErrorKind::TooLarge, BODY_TOO_LARGE_MESSAGE)});
  return router;
}

std::vector<std::string> dotted(const std::vector<Ipv4Address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

}  // namespace

Result<RunningServer> start_server(ServerConfig config, Runtime& rt) {
  keep_large_blocks_for_reuse();
  const uint16_t requested_http = config.http_port;
  const uint16_t requested_https = config.https_port;
  const Ipv4Address bind_address = config.loopback_only ? IPV4_LOOPBACK : IPV4_ANY;
  auto http_socket = find_free_port(config.http_port, std::nullopt, bind_address);
  if (!http_socket) {
    return Error{"تعذر فتح منفذ للشبكة (جربنا " + std::to_string(requested_http) +
                 " والمنافذ اللي بعده وكلها مستخدمة). أعد تشغيل الجهاز وحاول مرة أخرى."};
  }
  config.http_port = http_socket->port();
  auto https_socket = find_free_port(config.https_port, config.http_port, bind_address);
  if (https_socket) config.https_port = https_socket->port();

  auto http_acceptor = http::adopt_acceptor(rt.io, http_socket->release());
  if (!http_acceptor) return std::move(http_acceptor).take_error();

  auto state = create_server_state(config);
  if (!state) return std::move(state).take_error();

  RunningServer running;
  running.state = *state;
  running.http_port = config.http_port;
  running.https_port = config.https_port;
  running.requested_http_port = requested_http;
  running.requested_https_port = requested_https;
  auto router = build_router(running.state, rt);
  if (!router) return std::move(router).take_error();
  running.router = std::move(*router);
  running.server = std::make_shared<http::Server>(rt.io, rt.loops, running.router);

  auto addresses = local_ipv4_addresses();
  running.router->set_own_origins(
      http::make_own_origins(config.host_name, dotted(addresses), config.http_port, config.https_port));
  // A network that comes up late or a new address from DHCP counts without a restart.
  running.router->set_own_origins_source([host_name = config.host_name, http_port = config.http_port,
                                          https_port = config.https_port] {
    return http::make_own_origins(host_name, dotted(local_ipv4_addresses()), http_port, https_port);
  });
  running.server->serve_http(std::move(*http_acceptor));

  auto tls = prepare_tls(config.data_dir, addresses, config.host_name);
  if (!tls) {
    std::fprintf(stderr, "TLS cert: %s\n", tls.error().c_str());
  } else {
    running.state->set_ca_pem(tls->ca_pem);
    auto context = build_tls_server_context(tls->chain_pem, tls->key_pem);
    if (!context) {
      std::fprintf(stderr, "TLS config: %s\n", context.error().c_str());
    } else if (!https_socket) {
      std::fprintf(stderr, "HTTPS: لا يوجد منفذ متاح للموبايل\n");
    } else {
      auto https_acceptor = http::adopt_acceptor(rt.io, https_socket->release());
      if (!https_acceptor) {
        std::fprintf(stderr, "HTTPS: %s\n", https_acceptor.error().c_str());
      } else {
        running.server->serve_https(std::move(*https_acceptor), *context);
        running.state->https_serving = true;
      }
    }
  }

  if (config.start_beacon) {
    Beacon beacon{std::string(BEACON_APP), config.host_name, running.state->host_id, config.http_port,
                  config.https_port, {}, {}};
    auto addresses = [] { return dotted(local_ipv4_addresses()); };
    spawn_beacon_sender(std::move(beacon), addresses, [addresses] { return broadcast_destinations(addresses()); });
  }
  if (config.start_backups) running.backups = spawn_backup_thread(running.state->db_path, config.data_dir);
  if (config.warm_catalog) {
    // The catalogue the searches test in memory, beside the snapshots.
    rt.run_blocking([state = running.state] {
      try {
        keep_catalog_in_memory(state->pool->writer.db->shared(), state->db_path.string());
      } catch (const std::exception& e) {
        std::fprintf(stderr, "catalogue in memory: %s\n", e.what());
      }
    });
    // Both encodings: browsers ask for the gzip one, other callers for the
    // text. The column form (what the pages copy) first, then the rows form.
    rt.run_blocking([state = running.state] {
      for (SnapshotForm form : {SnapshotForm::kColumns, SnapshotForm::kRows}) {
        try {
          if (auto warmed = cached_catalog_snapshot(*state, true, form); !warmed)
            std::fprintf(stderr, "catalogue snapshot: %s\n", warmed.error().c_str());
        } catch (const std::exception& e) {
          std::fprintf(stderr, "catalogue snapshot: %s\n", e.what());
        }
      }
    });
  }
  return running;
}

}  // namespace kestov
