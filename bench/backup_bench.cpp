// Backup figures on a database of 200 MB: a backup made while 50 phones scan
// at a counter's pace (its time beside the same backup on an idle host, and
// the scans' waits meanwhile beside their waits just before), the host's memory while one download
// streams, and eight downloads asked for at once (how many are served, and
// /api/health meanwhile beside /api/health on an idle host).
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "core/db/database.h"
#include "core/db/query.h"

using namespace kestov;
using namespace kestov::bench;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

constexpr int PRODUCTS = 20000;
constexpr int64_t DATABASE_BYTES = int64_t{200} << 20;
constexpr int PHONES = 50;
constexpr int PACE_MS = 200;  // one scan per phone every 200 ms: 250 scans/s in all
constexpr int DOWNLOADS_ASKED = 8;
constexpr int HEALTH_CALLS = 200;

std::string gtin_of(int i) {
  std::string digits = std::to_string(i);
  return "0622" + std::string(10 - digits.size(), '0') + digits;
}

std::string store_no(int n) {
  char no[16];
  std::snprintf(no, sizeof no, "ST-%03d", n);
  return no;
}

// A catalogue the phones scan from, five stores, and the stock history of
// years (rows of an archive store) that makes the file DATABASE_BYTES large.
void generate(const fs::path& file) {
  auto db = must(open_db(file.string()), "open");
  Db& d = *db;
  must(d.exec("DROP TRIGGER products_ai; DROP TRIGGER products_au; DROP TRIGGER barcodes_ai;"), "triggers");
  must(d.exec("BEGIN IMMEDIATE"), "begin");
  for (int i = 0; i < PRODUCTS; ++i) {
    const std::string gtin = gtin_of(i);
    must(sql_execute(d, "INSERT INTO products (code, name, gtin, barcode, cost_price, selling_price) VALUES (?, ?, ?, ?, 5, 8)",
                     {std::to_string(100000 + i), "صنف " + std::to_string(i), gtin, gtin}),
         "product");
  }
  for (int s = 1; s <= 5; ++s)
    must(sql_execute(d, "INSERT INTO stock_stores (store_no, store_name) VALUES (?, 'bench')", {store_no(s)}), "store");
  must(d.exec("COMMIT"), "commit");
  for (;;) {
    const int64_t bytes = must(sql_query_scalar(d, "SELECT page_count * page_size FROM pragma_page_count, pragma_page_size"),
                               "size");
    if (bytes >= DATABASE_BYTES) break;
    must(d.exec("INSERT INTO inventory_records (product_code, product_name, barcode, batch_number, expiry_date, "
                "system_qty, cost_price, selling_price, store_no) "
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
                "SELECT 'X' || (abs(random()) % 900000), 'أرشيف ' || hex(randomblob(12)), hex(randomblob(7)), "
                "hex(randomblob(4)), '2020-01-31', i % 40, 5, 8, 'ARCHIVE' FROM n"),
         "history");
  }
  db.reset();
  db = must(open_db(file.string()), "reopen");  // builds the search index once
}

int64_t file_mib(const fs::path& file) { return static_cast<int64_t>(fs::file_size(file) >> 20); }

// This process's resident memory in MiB (the host runs inside it).
double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  return 0;
}

// One client on a kept-alive plain HTTP connection to the host on loopback
// (the main device).
class Client {
 public:
  Client(asio::io_context& io, uint16_t port) : stream_(io) {
    stream_.connect(asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  }

  // The answer's status; its body is read and dropped piece by piece, so a
  // download costs this side no memory. `bytes` gets the body's length.
  unsigned ask(bhttp::verb verb, const std::string& path, const std::string& body, const std::string& device_id = "",
               uint64_t* bytes = nullptr) {
    bhttp::request<bhttp::string_body> req{verb, path, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::content_type, "application/json");
    if (!device_id.empty()) req.set("X-Device-Id", device_id);
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(stream_, req);
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);
    bhttp::read_header(stream_, buffer_, parser);
    uint64_t total = 0;
    char chunk[64 * 1024];
    while (!parser.is_done()) {
      parser.get().body().data = chunk;
      parser.get().body().size = sizeof chunk;
      beast::error_code ec;
      bhttp::read(stream_, buffer_, parser, ec);
      if (ec && ec != bhttp::error::need_buffer) die("read: " + ec.message());
      total += sizeof chunk - parser.get().body().size;
    }
    if (bytes) *bytes = total;
    return parser.get().result_int();
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

struct Latency {
  std::size_t count = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Latency latency_of(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return {ms.size(), ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

// PHONES phones scanning packs at a counter's pace until `stop`; each scan's
// start and wait are kept.
class ScanningPhones {
 public:
  explicit ScanningPhones(uint16_t port) {
    for (int p = 0; p < PHONES; ++p) {
      phones_.emplace_back([this, port, p] {
        asio::io_context io;
        Client phone(io, port);
        std::mt19937 rng(100 + p);
        auto next = Clock::now() + std::chrono::milliseconds(PACE_MS * p / PHONES);
        for (int n = 0; !stop_; ++n) {
          std::this_thread::sleep_until(next);
          next += std::chrono::milliseconds(PACE_MS);
          const std::string body =
              Json{{"code", "01" + gtin_of(rng() % PRODUCTS) + "10L" + std::to_string(rng() % 97) + "\x1D" + "21P" +
                                std::to_string(p) + "-" + std::to_string(n)},
                   {"store_no", store_no(1 + p % 5)},
                   {"light", true}}
                  .dump();
          const auto t = Clock::now();
          if (phone.ask(bhttp::verb::post, "/api/stock/scan", body) != 200) ++failures_;
          std::lock_guard lock(mu_);
          scans_.push_back({t, ms_since(t)});
        }
      });
    }
  }

  void stop() {
    stop_ = true;
    for (auto& t : phones_) t.join();
    if (failures_) die(std::to_string(failures_.load()) + " scans failed");
  }

  // The waits of the scans that overlapped [from, to].
  std::vector<double> waits(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lock(mu_);
    std::vector<double> waits;
    for (const auto& [start, ms] : scans_)
      if (start <= to && start + std::chrono::duration<double, std::milli>(ms) >= from) waits.push_back(ms);
    return waits;
  }

 private:
  std::vector<std::thread> phones_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failures_{0};
  std::mutex mu_;
  std::vector<std::pair<Clock::time_point, double>> scans_;
};

Latency health_latency(uint16_t port) {
  asio::io_context io;
  Client client(io, port);
  std::vector<double> ms;
  for (int n = 0; n < HEALTH_CALLS; ++n) {
    const auto t = Clock::now();
    if (client.ask(bhttp::verb::get, "/api/health", "") != 200) die("health");
    ms.push_back(ms_since(t));
  }
  return latency_of(std::move(ms));
}

// One create by the main device; each run names its own caller, as the
// creates of one caller are spaced out.
double timed_create(uint16_t port, const std::string& caller) {
  asio::io_context io;
  Client client(io, port);
  const auto t = Clock::now();
  if (client.ask(bhttp::verb::post, "/api/backup/create", "{}", caller) != 200) die("create");
  return ms_since(t);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("kestov-backupbench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto started = Clock::now();
  const fs::path file = dir / DATABASE_FILE_NAME;
  generate(file);
  const int64_t size_mib = file_mib(file);

  BenchHost host(dir);
  const uint16_t port = host.http_port();

  // The same backup on an idle host, then while the phones scan.
  const double idle_create_ms = timed_create(port, "idle");
  ScanningPhones phones(port);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto plain_from = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const auto create_from = Clock::now();
  const double busy_create_ms = timed_create(port, "busy");
  const auto create_to = Clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  phones.stop();
  const Latency plain_scans = latency_of(phones.waits(plain_from, create_from - std::chrono::milliseconds(200)));
  const Latency scans = latency_of(phones.waits(create_from, create_to));

  // One download: the host's memory while it streams.
  const double idle_mib = resident_mib();
  double peak_mib = idle_mib;
  uint64_t downloaded = 0;
  {
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        peak_mib = std::max(peak_mib, resident_mib());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    asio::io_context io;
    Client client(io, port);
    if (client.ask(bhttp::verb::get, "/api/backup/download", "", "", &downloaded) != 200) die("download");
    done = true;
    sampler.join();
  }

  // Eight downloads asked for at once, and /api/health while those served stream.
  const Latency idle_health = health_latency(port);
  std::atomic<int> served{0}, busy{0};
  Latency loaded_health;
  {
    std::vector<std::thread> downloads;
    std::atomic<int> connected{0};
    std::atomic<bool> go{false};
    for (int n = 0; n < DOWNLOADS_ASKED; ++n) {
      downloads.emplace_back([&] {
        asio::io_context io;
        Client client(io, port);
        ++connected;
        while (!go) std::this_thread::yield();
        const unsigned status = client.ask(bhttp::verb::get, "/api/backup/download", "");
        if (status == 200) {
          ++served;
        } else if (status == 503) {
          ++busy;
        } else {
          die("download answered " + std::to_string(status));
        }
      });
    }
    while (connected < DOWNLOADS_ASKED) std::this_thread::yield();
    go = true;
    loaded_health = health_latency(port);
    for (auto& t : downloads) t.join();
  }

  host.stop();
  fs::remove_all(dir);

  std::printf("data: a database of %lld MiB\n", static_cast<long long>(size_mib));
  std::printf("backup on an idle host:                 %7.0f ms  (reference)\n", idle_create_ms);
  std::printf("backup while %d phones scan (%d/s):    %7.0f ms  %.2fx idle  (goal < 2000 ms)\n", PHONES,
              PHONES * 1000 / PACE_MS, busy_create_ms, busy_create_ms / idle_create_ms);
  std::printf("scans before that backup (%zu):          p50 %6.2f ms  p99 %6.2f ms  longest %6.2f ms  (reference)\n",
              plain_scans.count, plain_scans.p50, plain_scans.p99, plain_scans.max);
  std::printf("scans during that backup (%zu):         p50 %6.2f ms  p99 %6.2f ms  longest %6.2f ms  (goal longest < 100 ms)\n",
              scans.count, scans.p50, scans.p99, scans.max);
  std::printf("one download of %llu MiB: host memory %.0f MiB idle, %.0f MiB at most, +%.0f MiB  (goal < +50 MiB)\n",
              static_cast<unsigned long long>(downloaded >> 20), idle_mib, peak_mib, peak_mib - idle_mib);
  std::printf("%d downloads asked at once: %d served, %d told to retry  (goal: at most 2 served at once)\n",
              DOWNLOADS_ASKED, served.load(), busy.load());
  std::printf("/api/health beside them: p99 %6.2f ms, idle p99 %6.2f ms, %.1fx  (goal: not slowed many times over; 270x when downloads were held in memory)\n",
              loaded_health.p99, idle_health.p99, loaded_health.p99 / idle_health.p99);
  std::printf("bench ran %.1f s\n", ms_since(started) / 1000);
  return 0;
}
