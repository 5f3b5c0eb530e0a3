/*
 * Starts the server on a detached thread and reports the outcome to the window. start_host hands
 * the thread its own copies of the state handle, the proxy and the settings, so later settings
 * changes do not reach this start. The wait screen is posted before the thread exists, so it is
 * queued ahead of the dashboard or the error.
 */
#include "app/shell/host_role.h"

#include <cstdio>
#include <exception>
#include <thread>
#include <vector>

#include "server/netinfo.h"
#include "server/start.h"

namespace kestov::desktop {

namespace {

void host_thread_main(SharedState state, EventProxy proxy, AppConfig settings, bool loopback_only) {
  ServerConfig config;
  config.data_dir = data_dir_of(settings);
  config.host_name = host_name();
  config.http_port = settings.http_port;
  config.https_port = settings.https_port;
  config.loopback_only = loopback_only;
  config.warm_catalog = true;

  // The runtime lives for the rest of the process: the server is never stopped.
  auto* rt = new Runtime;
  auto started = start_server(config, *rt);
  if (!started) {
    delete rt;
    // Lets a later start_host try again.
    state->host_started.set(false);
    post(proxy, ev::Show{"error", started.error()});
    return;
  }
  auto* running = new RunningServer(std::move(*started));
  std::string local = "http://127.0.0.1:" + std::to_string(running->http_port);
  // The server and its address are stored before Navigate is posted, so its handler finds both.
  state->server.set(running->state);
  state->local_url.set(local);
  post(proxy, ev::Navigate{local + "/host.html#stores"});

  // The connections run on the runtime's event loops; this thread accepts them.
  auto guard = boost::asio::make_work_guard(rt->io);
  rt->io.run();
}

}  // namespace

void start_host(const SharedState& state, const EventProxy& proxy, bool loopback_only) {
  // Test and set share one lock, so of two simultaneous calls just one goes on.
  bool already = state->host_started.with([](bool& started) {
    bool was = started;
    started = true;
    return was;
  });
  if (already) return;
  state->discovery_stop = true;
  post(proxy, ev::Show{"wait", HOST_STARTING_TEXT});
  AppConfig settings = state->settings.get();
  try {
    std::thread(host_thread_main, state, proxy, std::move(settings), loopback_only).detach();
  } catch (const std::system_error&) {
    std::fprintf(stderr, "failed to spawn thread\n");
    std::terminate();
  }
}

}  // namespace kestov::desktop
