// Realtime fan-out on the real host: 200 pages connected while the main
// device commits one write every 10 ms; the time from sending each write to
// its event reaching each page, and the process's memory growth; then 1,000
// idle pages held open at once. Clients and host share this process, so the
// memory figure counts both.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/http/listener.h"
#include "server/start.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Every page should receive every write, so a full run delivers 200 * 500 = 100,000 events.
constexpr int PAGES = 200;
constexpr int WRITES = 500;
constexpr auto WRITE_EVERY = std::chrono::milliseconds(10);
constexpr int IDLE_PAGES = 1000;

// The second number in statm is the resident size in pages: 25,600 pages of 4,096 bytes give 100
// MB. Resident memory can also shrink, so a growth figure may come out negative.
double rss_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Takes the samples by value, so sorting leaves the caller's order alone. The index is p times the
// count, cut to a whole number: of 100,000 samples p = 0.5 takes index 50,000, and p = 1.0 would
// point one past the end, so it is held at 99,999.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One page: reads every frame, noting when each write's event arrived.
struct Page {
  // The pending read keeps a raw pointer to the page, so a page must stay at its address and
  // outlive its handlers; main holds each one by unique_ptr.
  explicit Page(net::io_context& ioc) : ws(ioc) {}
  websocket::stream<tcp::socket> ws;
  beast::flat_buffer buffer;
  // One slot per write, sized in advance. A slot still at the default time point means that the
  // event has not arrived.
  std::vector<Clock::time_point> received = std::vector<Clock::time_point>(WRITES);
  std::atomic<int> events{0};

  // Blocks until the handshake is done and throws if it fails. It has to finish before read is
  // called.
  void connect(std::uint16_t port, const std::string& query) {
    ws.next_layer().connect({net::ip::make_address_v4("127.0.0.1"), port});
    ws.handshake("127.0.0.1:" + std::to_string(port), "/api/realtime" + query);
  }

  // Each handler starts the next read as its last step, so a page has one read pending at a time
  // and its buffer and slots are not touched by both client threads at once. An error ends the
  // chain.
  void read() {
    ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
      if (ec) return;
      // Taken before the text is searched, so the page's own parsing does not count as delivery
      // time.
      const Clock::time_point now = Clock::now();
      std::string text = beast::buffers_to_string(buffer.data());
      // Later frames are appended to the buffer; without emptying it, an old event would be found
      // again in the next frame.
      buffer.consume(buffer.size());
      // {"id":..,"type":"store_created","payload":{"store_no":..,"store_name":"bench-N",...
      if (text.find("\"store_created\"") != std::string::npos) {
        auto at = text.find("bench-");
        if (at != std::string::npos) {
          // Skips the six characters of "bench-"; atoi stops at the closing quote, so "bench-42"
          // gives write 42.
          int n = std::atoi(text.c_str() + at + 6);
          if (n >= 0 && n < WRITES) received[n] = now;
          // Raised after the slot is filled, so once main sees the count it also sees the time
          // behind it.
          events.fetch_add(1);
        }
      }
      read();
    });
  }
};

}  // namespace

int main() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Both ends of each connection live in this process, so 1,000 idle pages need over 2,000
  // descriptors, more than a common soft limit of 1,024.
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kestov-realtime-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  kestov::Runtime rt;
  kestov::ServerConfig config;
  config.data_dir = dir;
  config.host_name = "BENCH";
  config.http_port = 23000;
  config.https_port = 23001;
  config.start_beacon = false;
  config.start_backups = false;
  config.loopback_only = true;
  auto running = kestov::start_server(config, rt);
  if (!running) {
    std::fprintf(stderr, "host: %s\n", running.error().c_str());
    return 1;
  }
  std::vector<std::thread> host_threads;
  for (int i = 0; i < 4; ++i) host_threads.emplace_back([&] { rt.io.run(); });
  const std::uint16_t port = running->http_port;

  const double rss_before = rss_mb();
  net::io_context clients;
  // Keeps run() from returning in the client threads if no read is pending.
  auto work = net::make_work_guard(clients);
  std::vector<std::unique_ptr<Page>> pages;
  for (int i = 0; i < PAGES; ++i) {
    pages.push_back(std::make_unique<Page>(clients));
    pages.back()->connect(port, "?device_id=bench-phone-" + std::to_string(i));
    pages.back()->read();
  }
  std::vector<std::thread> client_threads;
  for (int i = 0; i < 2; ++i) client_threads.emplace_back([&] { clients.run(); });
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the arrivals' announcements drain
  const double rss_connected = rss_mb();

  // The main device's writes over one keep-alive connection, one every 10 ms.
  std::vector<Clock::time_point> sent(WRITES);
  {
    net::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect({net::ip::make_address_v4("127.0.0.1"), port});
    beast::flat_buffer buffer;
    // Writes follow a fixed timetable instead of a pause after each answer. If one takes 25 ms,
    // the next ones go out at once until the timetable is caught up.
    Clock::time_point next = Clock::now();
    for (int i = 0; i < WRITES; ++i) {
      std::this_thread::sleep_until(next);
      next += WRITE_EVERY;
      bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/api/stock/stores/create", 11};
      req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
      req.set(bhttp::field::content_type, "application/json");
      req.body() = "{\"store_name\":\"bench-" + std::to_string(i) + "\"}";
      req.prepare_payload();
      // Started after the request is built, so the delivery time covers sending, the host's work
      // on the write and the fan-out. Both ends read the same steady clock.
      sent[i] = Clock::now();
      bhttp::write(socket, req);
      bhttp::response<bhttp::string_body> res;
      bhttp::read(socket, buffer, res);
      if (res.result_int() != 200) {
        std::fprintf(stderr, "write %d answered %u: %s\n", i, res.result_int(), res.body().c_str());
        return 1;
      }
    }
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  auto delivered = [&] {
    long n = 0;
    for (auto& p : pages) n += p->events.load();
    return n;
  };
  // Lost events must not hang the bench: after ten seconds it goes on, and the shortfall shows in
  // the delivered count.
  while (delivered() < static_cast<long>(PAGES) * WRITES && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const double rss_after = rss_mb();

  std::vector<double> latency_ms;
  for (auto& p : pages)
    for (int i = 0; i < WRITES; ++i)
      if (p->received[i] != Clock::time_point{})
        latency_ms.push_back(std::chrono::duration<double, std::milli>(p->received[i] - sent[i]).count());
  std::printf("realtime fan-out, %d pages, one write every 10 ms for %d writes: delivered %ld of %ld events\n", PAGES,
              WRITES, delivered(), static_cast<long>(PAGES) * WRITES);
  std::printf("  delivery from sending the write: p50 %.2f ms, p99 %.2f ms, max %.2f ms (goal p99 < 20 ms)\n",
              percentile(latency_ms, 0.5), percentile(latency_ms, 0.99), percentile(latency_ms, 1.0));
  std::printf("  memory growth over the writes: %.1f MB (goal < 50 MB); with opening the pages: %.1f MB\n",
              rss_after - rss_connected, rss_after - rss_before);

  // Idle pages: the busy ones go, then 1,000 are opened and held.
  for (auto& p : pages) {
    beast::error_code ec;
    p->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  }
  work.reset();
  clients.stop();
  // The client threads must have ended before the pages are destroyed, because a running handler
  // still uses its page.
  for (auto& t : client_threads) t.join();
  pages.clear();
  // Waits for the host to let go of the busy pages, or they would blur both the idle count and the
  // memory baseline below. The limit is 20 seconds after the last write.
  while (running->state->peers.load() > 0 && Clock::now() < deadline + std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const double rss_idle_before = rss_mb();
  // No thread runs this context: the idle pages connect and shake hands with blocking calls and
  // then read nothing.
  net::io_context idle_ioc;
  std::vector<std::unique_ptr<websocket::stream<tcp::socket>>> idle;
  int opened = 0;
  for (int i = 0; i < IDLE_PAGES; ++i) {
    auto ws = std::make_unique<websocket::stream<tcp::socket>>(idle_ioc);
    beast::error_code ec;
    ws->next_layer().connect({net::ip::make_address_v4("127.0.0.1"), port}, ec);
    if (!ec) ws->handshake("127.0.0.1:" + std::to_string(port), "/api/realtime?device_id=idle-" + std::to_string(i), ec);
    // The first failure ends the opening, and the pages opened so far are still held and reported.
    if (ec) break;
    ++opened;
    idle.push_back(std::move(ws));
  }
  const Clock::time_point idle_deadline = Clock::now() + std::chrono::seconds(10);
  // A handshake can finish on the client's side before the host has counted the page, so the count
  // gets time to catch up before it is printed.
  while (running->state->peers.load() < opened && Clock::now() < idle_deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf("idle pages: %d of %d opened and held, %lld counted by the host (goal 1000), memory growth %.1f MB\n",
              opened, IDLE_PAGES, static_cast<long long>(running->state->peers.load()), rss_mb() - rss_idle_before);
  idle.clear();

  // Order matters from here: the server stops first, then the io context so that run() returns,
  // and the host threads and pools are joined before the state is released and the data folder
  // deleted.
  running->server->stop();
  rt.io.stop();
  for (auto& t : host_threads) t.join();
  rt.join_pools();
  running->state.reset();
  fs::remove_all(dir);
  return 0;
}
