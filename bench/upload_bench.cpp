// Upload figures of the HTTP layer on loopback: a 10 MiB request body read
// by the host's listener (as a general-stock upload or an invoice photo
// arrives) beside the same bytes copied over a plain loopback socket, read in
// 64 KiB pieces, measured in the same run. Each is the median of several
// rounds, taken in turn so that a change in the shared machine's load weighs
// on both.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "server/http/event_loops.h"
#include "server/http/listener.h"
#include "server/http/router.h"

using namespace kestov;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::size_t BODY_BYTES = 10u << 20;
constexpr std::size_t SOCKET_PIECE_BYTES = 64u << 10;
constexpr int ROUNDS = 15;

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double mb_per_s(double ms) { return static_cast<double>(BODY_BYTES) / 1e6 / (ms / 1000); }

// One upload on a new connection: the request sent in one write, until the
// answer's first line has come back.
double host_upload_ms(std::uint16_t port, const std::string& body) {
  net::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  const std::string head = "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  auto t0 = Clock::now();
  net::write(socket, std::vector<net::const_buffer>{net::buffer(head), net::buffer(body)});
  std::string answer;
  net::read_until(socket, net::dynamic_buffer(answer), "\r\n");
  const double ms = ms_since(t0);
  if (answer.rfind("HTTP/1.1 200", 0) != 0) {
    std::fprintf(stderr, "upload_bench: the host answered %s\n", answer.c_str());
    std::exit(1);
  }
  return ms;
}

// The same bytes over a plain loopback connection: the receiver reads them
// in SOCKET_PIECE_BYTES pieces into `got` (made beforehand, or made anew for
// this copy when `fresh`), then answers one byte.
double socket_copy_ms(tcp::acceptor& acceptor, const std::string& body, std::string& got, bool fresh) {
  net::io_context& io = static_cast<net::io_context&>(acceptor.get_executor().context());
  std::thread receiver([&] {
    tcp::socket peer = acceptor.accept();
    if (fresh) got = std::string(body.size(), '\0');
    std::size_t at = 0;
    while (at < got.size()) at += peer.read_some(net::buffer(got.data() + at, std::min(SOCKET_PIECE_BYTES, got.size() - at)));
    net::write(peer, net::buffer("k", 1));
  });
  tcp::socket socket(io);
  socket.connect(acceptor.local_endpoint());
  auto t0 = Clock::now();
  net::write(socket, net::buffer(body));
  char k = 0;
  net::read(socket, net::buffer(&k, 1));
  const double ms = ms_since(t0);
  receiver.join();
  return ms;
}

}  // namespace

int main() {
  // The host's listener with a handler that only tells the body's size: what
  // is measured is the reading of the body, not what a route makes of it.
  auto router = std::make_shared<http::Router>();
  router->set_api([](http::Request&& req, http::Respond respond) {
    http::Response res;
    res.headers.emplace_back("Content-Type", "text/plain");
    res.body = std::to_string(req.body.size());
    respond(std::move(res));
  });
  http::EventLoops loops;
  net::io_context ioc;
  http::Server server(ioc, loops, router);
  auto acceptor = bench::must(http::listen_on(ioc, "127.0.0.1", 0), "listen");
  const std::uint16_t port = acceptor.local_endpoint().port();
  server.serve_http(std::move(acceptor));
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work(net::make_work_guard(ioc));
  std::thread accept_thread([&] { ioc.run(); });

  net::io_context plain_io;
  tcp::acceptor plain(plain_io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));

  const std::string body(BODY_BYTES, 'x');
  std::string received(BODY_BYTES, '\0');
  std::vector<double> host_ms, copy_ms, fresh_ms;
  for (int i = 0; i < ROUNDS; ++i) {
    host_ms.push_back(host_upload_ms(port, body));
    copy_ms.push_back(socket_copy_ms(plain, body, received, false));
    fresh_ms.push_back(socket_copy_ms(plain, body, received, true));
  }
  const double host = mb_per_s(median(host_ms)), copy = mb_per_s(median(copy_ms));
  std::printf("upload of a %zu MiB body, the host's listener: %.0f MB/s (median of %d); plain loopback socket copy "
              "in 64 KiB reads: %.0f MB/s; host/copy %.2f (goal >= 0.5)\n",
              BODY_BYTES >> 20, host, ROUNDS, copy, host / copy);
  // Memory new to the process comes from the system page by page as it is
  // first written: the same copy into a buffer made anew for each body shows
  // that cost on this machine. The host reads a large body into the room
  // the one before it left.
  std::printf("  the same copy into a buffer made anew for each body: %.0f MB/s; host/that %.2f\n",
              mb_per_s(median(fresh_ms)), host / mb_per_s(median(fresh_ms)));

  server.stop();
  work.reset();
  accept_thread.join();
  loops.stop();
  return 0;
}
