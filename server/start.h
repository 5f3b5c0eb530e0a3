// The server's start-up: ports, server state, routes, TLS material and both
// listeners, in a fixed order. The headless host and the desktop shell share it.
#pragma once

#include <cstdint>
#include <memory>

#include "core/util/result.h"
#include "server/runtime.h"
#include "server/state.h"

namespace kestov {
class BackupSchedule;
namespace http {
class Server;
class Router;
}  // namespace http

struct RunningServer {
  std::shared_ptr<ServerState> state;
  uint16_t http_port = 0;
  uint16_t https_port = 0;
  // The ports asked for; the search moves on from a taken one.
  uint16_t requested_http_port = 0;
  uint16_t requested_https_port = 0;
  std::shared_ptr<http::Router> router;
  std::shared_ptr<http::Server> server;  // stop() closes both listeners
  // The backup schedule; dropping the last holder stops it and waits for a
  // copy under way. Empty when the start asked for no backups.
  std::shared_ptr<BackupSchedule> backups;
};

// Starts serving on `rt` (whose io_context the caller runs). Error: a text for
// the user. Once the server state exists the start can no longer fail: a
// problem with the TLS material leaves the host serving HTTP only, with a line
// on standard error.
Result<RunningServer> start_server(ServerConfig config, Runtime& rt);

}  // namespace kestov
