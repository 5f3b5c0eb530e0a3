// The headless host: serves the pharmacy's database and pages until SIGINT or
// SIGTERM, then closes the listeners and the database.
#include <boost/asio/signal_set.hpp>

#include <sys/resource.h>

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/backup/backups.h"
#include "server/host_banner.h"
#include "server/http/listener.h"
#include "server/netinfo.h"
#include "server/start.h"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: kestov-host [--data-dir DIR] [--http-port N] [--https-port N] [--no-beacon] [--no-backups] [--loopback-only]\n");
}

// Every phone and window holds connections: take the file limit the system
// allows this process, so that the connection caps follow from it.
void raise_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

bool parse_port(const char* text, uint16_t& port) {
  std::string_view s(text);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v == 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kestov;
  // A log line written after whoever started the host has closed its end of
  // stderr must fail quietly, not end the host: a write to a closed pipe or a
  // closed socket returns an error here instead of raising the signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::string data_dir;
  ServerConfig config;
  for (int i = 1; i < argc; ++i) {
    std::string_view a(argv[i]);
    if (a == "--data-dir" && i + 1 < argc) {
      data_dir = argv[++i];
    } else if (a == "--http-port" && i + 1 < argc) {
      if (!parse_port(argv[++i], config.http_port)) return usage(), 2;
    } else if (a == "--https-port" && i + 1 < argc) {
      if (!parse_port(argv[++i], config.https_port)) return usage(), 2;
    } else if (a == "--no-beacon") {
      config.start_beacon = false;
    } else if (a == "--no-backups") {
      config.start_backups = false;
    } else if (a == "--loopback-only") {
      config.loopback_only = true;
    } else {
      usage();
      return 2;
    }
  }
  config.data_dir = data_dir_for(data_dir);
  config.host_name = host_name();
  config.warm_catalog = true;

  raise_file_limit();
  Runtime rt;
  // Taken from the start: an interrupt during start-up is answered once the
  // host runs, by stopping it cleanly, never by the default that kills it.
  RunningServer* live = nullptr;
  boost::asio::signal_set signals(rt.io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    std::fprintf(stderr, "Kestov host: stopping\n");
    if (live != nullptr) live->server->stop();
    rt.io.stop();
  });

  auto started = start_server(config, rt);
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  RunningServer running = std::move(*started);
  live = &running;
  for (const std::string& line : host_banner(running, local_ipv4_addresses())) std::fprintf(stderr, "%s\n", line.c_str());

  // The connections run on the runtime's event loops; this thread accepts them
  // and answers the signals.
  rt.io.run();
  rt.join_pools();
  // A backup under way is finished, never left half written.
  if (running.backups) running.backups->stop();

  // The last connection to close folds the write-ahead log back into the file.
  {
    std::lock_guard lock(running.state->pool->writer.mu);
    (void)running.state->pool->writer.db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  running.server.reset();
  running.router.reset();
  running.state.reset();
  return 0;
}
