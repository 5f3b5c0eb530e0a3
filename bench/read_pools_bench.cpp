// The short reads while long ones run, through the real server over loopback
// HTTP on a catalogue of 20,000 cards: health and a store's details, asked
// one after the other, first with nothing else running (idle) and then while
// four clients keep asking for long reads (matches of 500 invoice names, long
// names of digits among them, and the uncounted report). Each figure is the
// time until the whole answer has arrived.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/util/json.h"

using namespace kestov;
using namespace kestov::bench;
namespace fs = std::filesystem;
namespace net = boost::asio;
namespace bhttp = boost::beast::http;

namespace {

constexpr int CARDS = 20000;
constexpr int IMPORT_CHUNK = 2000;
constexpr int SAMPLES = 300;
constexpr int LONG_CLIENTS = 4;
constexpr double GOAL_P99_MS = 50;

// One keep-alive connection to the host; each call dies on a status other than 200.
class Connection {
 public:
  explicit Connection(uint16_t port) : socket_(ioc_), port_(port) {
    net::ip::tcp::resolver resolver(ioc_);
    net::connect(socket_, resolver.resolve("127.0.0.1", std::to_string(port)));
  }

  std::string call(bhttp::verb method, const std::string& target, const std::string& body = "") {
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    req.keep_alive(true);
    if (method != bhttp::verb::get) {
      req.set(bhttp::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }
    bhttp::write(socket_, req);
    boost::beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    bhttp::read(socket_, buffer, parser);
    if (parser.get().result_int() != 200)
      die(target + " answered " + std::to_string(parser.get().result_int()) + ": " + parser.get().body().substr(0, 200));
    return parser.release().body();
  }

 private:
  net::io_context ioc_;
  net::ip::tcp::socket socket_;
  uint16_t port_;
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Health and the store's details, one after the other, SAMPLES times each.
std::vector<double> short_reads(uint16_t port, const std::string& store_no) {
  Connection c(port);
  std::vector<double> ms;
  for (int i = 0; i < SAMPLES; ++i) {
    for (const std::string& target : {std::string("/api/health"), "/api/stock/store/details?store_no=" + store_no}) {
      const auto t0 = Clock::now();
      (void)c.call(bhttp::verb::get, target);
      ms.push_back(ms_since(t0));
    }
  }
  return ms;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("kestov-read-pools-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  BenchHost host(dir);
  const uint16_t port = host.http_port();
  Connection setup(port);
  for (int from = 0; from < CARDS; from += IMPORT_CHUNK) {
    Json items = Json::array();
    for (int i = from; i < from + IMPORT_CHUNK; ++i)
      items.push_back({{"code", std::to_string(100000 + i)},
                       {"name_en", "Zentrol " + std::to_string(i % 400) + " " + std::to_string(i % 7 * 250) + "mg " +
                                       std::to_string(i % 5 * 10) + " tabs"}});
    (void)setup.call(bhttp::verb::post, "/api/catalog/import/commit", Json{{"items", items}}.dump());
  }
  const Json store = Json::parse(setup.call(bhttp::verb::post, "/api/stock/stores/create", R"({"store_name":"الرف"})"));
  const std::string store_no = store.value("store_no", "");

  Json names = Json::array();
  for (int i = 0; i < 500; ++i)
    names.push_back({{"name", i % 10 == 0 ? std::string(16000, '7') : "Zentrol " + std::to_string(i) + " 500mg 20 tabs"}});
  const std::string match_body = Json{{"items", names}}.dump();

  const std::vector<double> idle = short_reads(port, store_no);

  std::atomic<bool> stop = false;
  std::atomic<int> long_done = 0;
  std::vector<std::thread> long_clients;
  for (int k = 0; k < LONG_CLIENTS; ++k) {
    long_clients.emplace_back([&, k] {
      Connection c(port);
      for (int i = 0; !stop; ++i) {
        if ((i + k) % 4 == 3) {
          (void)c.call(bhttp::verb::get, "/api/stock/uncounted?store_no=" + store_no);
        } else {
          (void)c.call(bhttp::verb::post, "/api/invoice/ai/match", match_body);
        }
        ++long_done;
      }
    });
  }
  // The samples start once the long reads are going round (one has been answered).
  while (long_done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto loaded_from = Clock::now();
  const std::vector<double> loaded = short_reads(port, store_no);
  const double loaded_s = ms_since(loaded_from) / 1000;
  stop = true;
  for (auto& t : long_clients) t.join();

  std::printf("read pools: short reads (health, store details) idle p50 %5.1f ms, p99 %5.1f ms; "
              "under %d long reads p50 %5.1f ms, p99 %5.1f ms (goal p99 < %.0f), max %5.1f ms; "
              "%d long reads answered meanwhile (%.1f s)\n",
              percentile(idle, 0.5), percentile(idle, 0.99), LONG_CLIENTS, percentile(loaded, 0.5),
              percentile(loaded, 0.99), GOAL_P99_MS, percentile(loaded, 1.0), long_done.load(), loaded_s);
  host.stop();
  fs::remove_all(dir);
  return 0;
}
