#include "server/start.h"

#include <cstdio>
#include <string>

#include "server/api/entry.h"
#include "server/backup/backups.h"
#include "server/catalog_snapshot.h"
#include "server/http/listener.h"
#include "server/http/origin_guard.h"
#include "server/http/router.h"
#include "server/netinfo.h"
#include "server/ocr/recognizer.h"
#include "server/static_files.h"
#include "server/tls.h"

namespace kestov {
namespace {

http::Response from_static(StaticAnswer a) {
  http::Response r;
  r.status = static_cast<unsigned>(a.status);
  r.headers = std::move(a.headers);
  r.body = std::move(a.body);
  r.encoded = a.gzip_encoded;
  return r;
}

std::shared_ptr<http::Router> build_router(const std::shared_ptr<ServerState>& state, Runtime& rt) {
  auto router = std::make_shared<http::Router>();
  router->add("GET", "/ca.crt", [state](http::Request&&, http::Respond respond) {
    respond(from_static(ca_cert_handler(state->ca_pem())));
  });
  router->add("GET", "/base-catalog.json", base_catalog_handler(state, rt));
  router->add("GET", "/base-catalog.version.json", base_catalog_version_handler(state, rt));
  router->set_api([state, &rt](http::Request&& req, http::Respond respond) {
    handle_api_rest(state, rt, std::move(req), std::move(respond), ocr::ocr_image_to_text);
  });
  router->set_fallback([](http::Request&& req, http::Respond respond) {
    auto accept = req.header("Accept-Encoding");
    respond(from_static(static_file_handler(req.target, accept ? *accept : std::string_view())));
  });
  return router;
}

std::vector<std::string> dotted(const std::vector<Ipv4Address>& addresses) {
  std::vector<std::string> out;
  for (const auto& a : addresses) out.push_back(a.to_string());
  return out;
}

}  // namespace

Result<RunningServer> start_server(ServerConfig config, Runtime& rt) {
  const uint16_t requested_http = config.http_port;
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
  running.router = build_router(running.state, rt);
  running.server = std::make_shared<http::Server>(rt.io, running.router);

  auto addresses = local_ipv4_addresses();
  running.router->set_own_origins(
      http::make_own_origins(config.host_name, dotted(addresses), config.http_port, config.https_port));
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

  if (config.start_backups) spawn_backup_thread(running.state->db_path, config.data_dir);
  return running;
}

}  // namespace kestov
