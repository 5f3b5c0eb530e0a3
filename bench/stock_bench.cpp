// Counting figures on a catalogue of 200,000 cards and a general stock of
// 100,000 rows: scans per second from 50 phones over HTTPS and over HTTP
// keep-alive (light answers, GS1 DataMatrix texts with serials) beside the
// same calls run straight on the database in one thread, one transaction per
// scan (the engine's limit), with the serials recorded counted against the
// scans acknowledged and the statements parsed per scan; the phones' latency
// at a counter's pace; a read's latency while 50 scans wait behind one long
// write; a full answer in a store of 10,000 lines; and settling five stores
// of 23,000 counted lines.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/api/wrapper.h"
#include "core/db/write_queue.h"
#include "core/db/database.h"
#include "core/db/query.h"
#include "server/http/listener.h"
#include "server/start.h"
#include "bench/bench_support.h"

using namespace kestov;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

constexpr int PRODUCTS = 200000;
constexpr int STOCKED_PRODUCTS = 50000;  // two batches each: 100,000 general-stock rows
constexpr int PHONES = 50;
constexpr int SCANS_PER_PHONE = 160;      // as fast as the host answers
constexpr int PACED_SCANS_PER_PHONE = 40;  // one scan every PACE_MS
constexpr int PACE_MS = 200;
constexpr int DIRECT_SCANS = 4000;
constexpr int BIG_STORE_LINES = 10000;
constexpr int FULL_ANSWERS = 100;
constexpr int SETTLED_STORES = 5;
constexpr int SETTLED_LINES = 23000;
constexpr int LONG_FILL_ROWS = 200000;  // the long write the reads run beside
constexpr int READS_BESIDE_WRITES = 300;
constexpr const char* WRITER_THREAD = "kestov-writer";

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "stock_bench: %s\n", what.c_str());
  std::exit(1);
}

void must(const Status& st, const char* what) {
  if (!st) die(std::string(what) + ": " + st.error());
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error());
  return std::move(*r);
}

std::string code_of(int i) { return std::to_string(100000 + i); }

std::string gtin_of(int i) {
  std::string digits = std::to_string(i);
  return "0622" + std::string(10 - digits.size(), '0') + digits;
}

std::string batch_of(int i, int which) { return "L" + std::to_string(i % 997) + (which ? "B" : "A"); }

std::string store_no(int n) {
  char no[16];
  std::snprintf(no, sizeof no, "ST-%03d", n);
  return no;
}

// A pack's serial: the tag of its run, then its number.
std::string serial_of(std::string tag, int n) {
  tag += std::to_string(n);
  return tag;
}

// The DataMatrix text of one pack of product i.
std::string pack_text(int i, int which, const std::string& serial) {
  return "01" + gtin_of(i) + "17" + (which ? "281130" : "271231") + "10" + batch_of(i, which) + "\x1D" + "21" + serial;
}

// A catalogue (cards with their GTIN rows) and a general stock as an upload
// leaves them, in one transaction. The search index is built once at the end:
// the next open finds its triggers missing, puts them back and indexes every
// card in one statement, instead of card by card.
void generate(const fs::path& file) {
  auto db = must(open_db(file.string()), "open");
  Db& d = *db;
  must(d.exec("DROP TRIGGER products_ai; DROP TRIGGER products_au; DROP TRIGGER barcodes_ai;"), "triggers");
  must(d.exec("BEGIN IMMEDIATE"), "begin");
  for (int i = 0; i < PRODUCTS; ++i) {
    const std::string gtin = gtin_of(i);
    must(sql_execute(d,
                     "INSERT INTO products (code, name, name_en, gtin, barcode, cost_price, selling_price) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?)",
                     {code_of(i), "صنف " + std::to_string(i), "ITEM " + std::to_string(i), gtin, gtin,
                      double(5 + i % 50), double(8 + i % 70)}),
         "product");
    must(sql_execute(d, "INSERT INTO product_barcodes (product_code, barcode, barcode_type) VALUES (?, ?, 'gtin')",
                     {code_of(i), gtin}),
         "barcode");
  }
  for (int i = 0; i < STOCKED_PRODUCTS; ++i) {
    for (int which = 0; which < 2; ++which) {
      must(sql_execute(d,
                       "INSERT INTO inventory_records (product_code, product_name, barcode, batch_number, expiry_date, "
                       "system_qty, cost_price, selling_price, store_no) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'GENERAL')",
                       {code_of(i), "ITEM " + std::to_string(i), gtin_of(i), batch_of(i, which),
                        std::string(which ? "2028-11-30" : "2027-12-31"), double(1 + i % 40), double(5 + i % 50),
                        double(8 + i % 70)}),
           "stock row");
    }
  }
  for (int s = 1; s <= 22; ++s)
    must(sql_execute(d, "INSERT INTO stock_stores (store_no, store_name) VALUES (?, 'bench')", {store_no(s)}), "store");
  must(d.exec("COMMIT"), "commit");
  db.reset();
  db = must(open_db(file.string()), "reopen");
}

struct Figures {
  double per_second = 0, p50 = 0, p99 = 0;
};

Figures figures_of(std::vector<double> latencies, double wall_ms) {
  std::sort(latencies.begin(), latencies.end());
  Figures f;
  f.per_second = latencies.size() / (wall_ms / 1000);
  f.p50 = latencies[latencies.size() / 2];
  f.p99 = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  return f;
}

Json scan_body(int product, int which, const std::string& serial, const std::string& store, bool light) {
  return Json{{"code", pack_text(product, which, serial)}, {"store_no", store}, {"light", light}};
}

ApiRequest scan_request(Json body) {
  ApiRequest req;
  req.method = "POST";
  req.path = "/api/stock/scan";
  req.is_admin = true;
  req.peer_ip = "127.0.0.1";
  req.body = std::move(body);
  return req;
}

// One call in its own write transaction, as the server's write path runs it.
ApiCallResult call_in_transaction(Db& db, const ApiRequest& req) {
  must(db.exec("BEGIN IMMEDIATE"), "begin");
  ApiCallResult r = handle_api_request(db, req, OcrHook());
  must(db.exec(r.status < 400 ? "COMMIT" : "ROLLBACK"), "commit");
  return r;
}

// The phones' calls on the database in this one thread: the engine's limit.
Figures direct_scans(Db& db) {
  std::mt19937 rng(7);
  std::vector<double> lat;
  lat.reserve(DIRECT_SCANS);
  auto t0 = Clock::now();
  for (int n = 0; n < DIRECT_SCANS; ++n) {
    auto req = scan_request(scan_body(rng() % STOCKED_PRODUCTS, rng() % 2, serial_of("D", n), store_no(11 + n % 5), true));
    auto t = Clock::now();
    ApiCallResult r = call_in_transaction(db, req);
    lat.push_back(ms_since(t));
    if (r.status != 200 || !r.body.value("success", false)) die("direct scan: " + r.body.dump());
  }
  return figures_of(std::move(lat), ms_since(t0));
}

// One phone: a connection kept alive; over TLS (trusting the host's own
// authority) when `tls` is given, else plain HTTP.
class Phone {
 public:
  Phone(asio::io_context& io, asio::ssl::context* tls, uint16_t port) {
    asio::ip::tcp::resolver resolver(io);
    auto where = *resolver.resolve("127.0.0.1", std::to_string(port)).begin();
    if (tls) {
      tls_.emplace(io, *tls);
      beast::get_lowest_layer(*tls_).connect(where);
      tls_->set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
      tls_->handshake(asio::ssl::stream_base::client);
    } else {
      plain_.emplace(io);
      plain_->connect(where);
    }
  }
  Phone(asio::io_context& io, asio::ssl::context& tls, uint16_t port) : Phone(io, &tls, port) {}

  // Posts one JSON body and gives the answer's status and body.
  std::pair<unsigned, std::string> post(const std::string& path, const std::string& body) {
    return tls_ ? ask(*tls_, bhttp::verb::post, path, body) : ask(*plain_, bhttp::verb::post, path, body);
  }
  std::pair<unsigned, std::string> get(const std::string& path) {
    return tls_ ? ask(*tls_, bhttp::verb::get, path, "") : ask(*plain_, bhttp::verb::get, path, "");
  }

 private:
  template <class Stream>
  std::pair<unsigned, std::string> ask(Stream& stream_, bhttp::verb verb, const std::string& path, const std::string& body) {
    bhttp::request<bhttp::string_body> req{verb, path, 11};
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::content_type, "application/json");
    req.keep_alive(true);
    req.body() = body;
    req.prepare_payload();
    bhttp::write(stream_, req);
    // A full answer of a large store is several megabytes.
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    bhttp::read(stream_, buffer_, parser);
    auto res = parser.release();
    return {res.result_int(), std::move(res.body())};
  }

  std::optional<beast::ssl_stream<beast::tcp_stream>> tls_;
  std::optional<beast::tcp_stream> plain_;
  beast::flat_buffer buffer_;
};

// PHONES phones, each on its own connection, counting packs into the five
// stores from `first_store` on; pace_ms 0 sends each scan as soon as the last
// is answered. Each run compared with the engine's limit counts into stores
// of its own, as the engine's run does, so that its scans write new lines as
// those do (the same stores again would mostly add packs to lines already written).
Figures phone_scans(uint16_t port, asio::ssl::context* tls, int scans_per_phone, int pace_ms, const std::string& tag,
                    int first_store) {
  std::vector<std::vector<double>> per_phone(PHONES);
  std::atomic<int> ready{0}, failures{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> phones;
  for (int p = 0; p < PHONES; ++p) {
    phones.emplace_back([&, p] {
      asio::io_context io;
      Phone phone(io, tls, port);
      std::mt19937 rng(100 + p);
      std::vector<std::string> bodies;
      for (int n = 0; n < scans_per_phone; ++n)
        bodies.push_back(scan_body(rng() % STOCKED_PRODUCTS, rng() % 2, serial_of(tag + std::to_string(p) + "-", n),
                                   store_no(first_store + p % 5), true)
                             .dump());
      ++ready;
      while (!go) std::this_thread::yield();
      // Paced phones start spread over one pace interval, as counters do.
      auto next = Clock::now() + std::chrono::milliseconds(pace_ms * p / PHONES);
      for (const auto& body : bodies) {
        if (pace_ms) {
          std::this_thread::sleep_until(next);
          next += std::chrono::milliseconds(pace_ms);
        }
        auto t = Clock::now();
        auto [status, answer] = phone.post("/api/stock/scan", body);
        per_phone[p].push_back(ms_since(t));
        if (status != 200 || answer.find("\"success\":true") == std::string::npos) ++failures;
      }
    });
  }
  while (ready < PHONES) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto t0 = Clock::now();
  go = true;
  for (auto& t : phones) t.join();
  const double wall = ms_since(t0);
  if (failures) die(std::to_string(failures.load()) + " phone scans failed");
  std::vector<double> all;
  for (auto& v : per_phone) all.insert(all.end(), v.begin(), v.end());
  return figures_of(std::move(all), wall);
}

// Lines of distinct products counted 1 in one store, in one transaction.
void fill_store(Db& db, const std::string& store, int lines, int first_product) {
  must(db.exec("BEGIN IMMEDIATE"), "begin");
  for (int i = 0; i < lines; ++i) {
    int product = (first_product + i) % STOCKED_PRODUCTS;
    must(sql_execute(db,
                     "INSERT INTO stocktake_entries (product_code, product_name, batch_number, expiry_date, system_qty, "
                     "counted_qty, cost_price, selling_price, store_no) VALUES (?, ?, ?, '2027-12-31', ?, 1, 5, 8, ?)",
                     {code_of(product), "ITEM " + std::to_string(product), batch_of(product, 0), double(1 + product % 40),
                      store}),
         "line");
  }
  must(db.exec("COMMIT"), "commit");
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("kestov-stockbench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const auto started = Clock::now();
  const fs::path file = dir / DATABASE_FILE_NAME;

  generate(file);
  const double data_s = ms_since(started) / 1000;
  Figures direct;
  {
    auto db = must(open_db(file.string()), "open");
    direct = direct_scans(*db);
  }

  bench::BenchHost host(dir);
  RunningServer& server = host.server();
  auto& writer = server.state->pool->writer;

  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file((dir / "ca.crt").string());
  tls.set_verify_mode(asio::ssl::verify_peer);

  // The writer's own CPU time per scan, flat out: what bounds the host.
  const double writer_before = bench::thread_cpu_seconds(WRITER_THREAD);
  const uint64_t groups_before = server.state->writes->groups();
  Figures flat_out = phone_scans(server.https_port, &tls, SCANS_PER_PHONE, 0, "P", 1);
  // Statements parsed in the second run, once the first has warmed the caches.
  auto parsed = [&] {
    std::pair<uint64_t, uint64_t> n{writer.db->prepares(), 0};
    for (auto& reader : server.state->pool->readers) n.second += reader.db->prepares();
    return n;
  };
  const auto parsed_before = parsed();
  Figures flat_out_http = phone_scans(server.http_port, nullptr, SCANS_PER_PHONE, 0, "H", 6);
  const auto parsed_after = parsed();
  const double writer_us_per_scan =
      (bench::thread_cpu_seconds(WRITER_THREAD) - writer_before) * 1e6 / (2.0 * PHONES * SCANS_PER_PHONE);
  const double scans_per_group =
      2.0 * PHONES * SCANS_PER_PHONE / double(std::max<uint64_t>(1, server.state->writes->groups() - groups_before));
  Figures paced = phone_scans(server.https_port, &tls, PACED_SCANS_PER_PHONE, PACE_MS, "Q", 1);
  // Every acknowledged scan recorded its serial: the runs above acknowledged
  // every scan they sent (a failure ends the bench).
  int64_t recorded = 0;
  {
    std::lock_guard lock(writer.mu);
    recorded = must(sql_query_scalar(*writer.db,
                                     "SELECT COUNT(*) FROM stocktake_scanned_serials WHERE serial_number LIKE 'P%' "
                                     "OR serial_number LIKE 'H%' OR serial_number LIKE 'Q%'"),
                    "serials");
  }
  const int64_t acknowledged = int64_t(PHONES) * (2 * SCANS_PER_PHONE + PACED_SCANS_PER_PHONE);

  // A read while one long write holds the writer and 50 scans wait behind it.
  Figures beside;
  {
    struct LongFill : WriteCall {
      bool runs_alone() const override { return true; }
      bool run(Db& db) override {
        for (int i = 0; i < LONG_FILL_ROWS; ++i) {
          must(sql_execute(db,
                           "INSERT INTO stocktake_entries (product_code, product_name, batch_number, system_qty, "
                           "counted_qty, store_no) VALUES (?, 'FILL', 'F', 1, 1, 'ST-022')",
                           {code_of(i % PRODUCTS)}),
               "fill");
        }
        return true;
      }
      void finish(const WriteEnd&) override { done = true; }
      std::atomic<bool> done{false};
    };
    auto fill = std::make_shared<LongFill>();
    server.state->writes->submit(fill);
    std::vector<std::thread> waiting;
    for (int p = 0; p < PHONES; ++p) {
      waiting.emplace_back([&, p] {
        asio::io_context io;
        Phone phone(io, nullptr, server.http_port);
        phone.post("/api/stock/scan", scan_body(p, 0, serial_of("W", p), store_no(1 + p % 5), true).dump());
      });
    }
    asio::io_context io;
    Phone reader(io, nullptr, server.http_port);
    std::vector<double> lat;
    auto t0 = Clock::now();
    for (int n = 0; n < READS_BESIDE_WRITES && (n < 20 || !fill->done); ++n) {
      auto t = Clock::now();
      auto [status, answer] = reader.get("/api/catalog/product?code=" + code_of(n));
      lat.push_back(ms_since(t));
      if (status != 200) die("read beside writes: " + answer.substr(0, 200));
    }
    beside = figures_of(std::move(lat), ms_since(t0));
    if (fill->done) std::fprintf(stderr, "stock_bench: the long write ended before the reads did\n");
    for (auto& t : waiting) t.join();
    // The long write only held the writer: its lines go, so that the figures
    // below are those of the stores they name.
    while (!fill->done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(writer.mu);
    must(writer.db->exec("DELETE FROM stocktake_entries WHERE store_no = 'ST-022'"), "drop the long write");
  }

  // A full answer (the whole store's details) in a store of 10,000 lines:
  // first the call alone on the database, then over HTTPS.
  Figures full_direct, full;
  {
    std::lock_guard lock(writer.mu);
    fill_store(*writer.db, store_no(16), BIG_STORE_LINES, 0);
    std::vector<double> lat;
    auto t0 = Clock::now();
    for (int n = 0; n < 20; ++n) {
      auto t = Clock::now();
      auto r = call_in_transaction(*writer.db, scan_request(scan_body(n * 53, 1, serial_of("E", n), store_no(16), false)));
      std::string text = r.body.dump();
      lat.push_back(ms_since(t));
    }
    full_direct = figures_of(std::move(lat), ms_since(t0));
  }
  {
    asio::io_context io;
    Phone phone(io, tls, server.https_port);
    std::vector<double> lat;
    auto t0 = Clock::now();
    for (int n = 0; n < FULL_ANSWERS; ++n) {
      auto body = scan_body((n * 37) % STOCKED_PRODUCTS, n % 2, serial_of("F", n), store_no(16), false).dump();
      auto t = Clock::now();
      auto [status, answer] = phone.post("/api/stock/scan", body);
      lat.push_back(ms_since(t));
      if (status != 200) die("full scan: " + answer.substr(0, 200));
    }
    full = figures_of(std::move(lat), ms_since(t0));
  }

  // Settling five stores holding 23,000 counted lines between them.
  double settle_ms = 0;
  {
    Json stores = Json::array();
    {
      std::lock_guard lock(writer.mu);
      for (int s = 0; s < SETTLED_STORES; ++s) {
        fill_store(*writer.db, store_no(17 + s), SETTLED_LINES / SETTLED_STORES, s * 7919);
        stores.push_back(store_no(17 + s));
      }
    }
    asio::io_context io;
    Phone phone(io, tls, server.https_port);
    auto t = Clock::now();
    auto [status, answer] = phone.post("/api/stock/settle", Json{{"store_nos", stores}}.dump());
    settle_ms = ms_since(t);
    if (status != 200 || answer.find("\"success\":true") == std::string::npos) die("settle: " + answer.substr(0, 300));
  }

  host.stop();
  fs::remove_all(dir);

  std::printf("data: %d cards, %d general-stock rows, search index: %.1f s\n", PRODUCTS, STOCKED_PRODUCTS * 2, data_s);
  std::printf("engine limit (one thread, same calls):  %6.0f scans/s  p50 %6.2f ms  p99 %6.2f ms\n", direct.per_second,
              direct.p50, direct.p99);
  std::printf("%d phones, HTTPS keep-alive, flat out: %6.0f scans/s  p50 %6.2f ms  p99 %6.2f ms  %.2fx the limit (goal >= 3x, p99 < 25 ms)\n",
              PHONES, flat_out.per_second, flat_out.p50, flat_out.p99, flat_out.per_second / direct.per_second);
  std::printf("%d phones, HTTP keep-alive, flat out:  %6.0f scans/s  p50 %6.2f ms  p99 %6.2f ms  %.2fx the limit (goal >= 3x, p99 < 25 ms)\n",
              PHONES, flat_out_http.per_second, flat_out_http.p50, flat_out_http.p99,
              flat_out_http.per_second / direct.per_second);
  std::printf("writer's CPU per scan, flat out: %.0f us, %.1f scans per commit (the engine limit's time per scan: %.0f us)\n",
              writer_us_per_scan, scans_per_group, 1e6 / direct.per_second);
  std::printf("statements parsed per scan, second flat-out run: writer %.3f, readers %.3f (goal 0)\n",
              double(parsed_after.first - parsed_before.first) / (PHONES * SCANS_PER_PHONE),
              double(parsed_after.second - parsed_before.second) / (PHONES * SCANS_PER_PHONE));
  std::printf("serials recorded %lld of %lld scans acknowledged (goal: all)\n", static_cast<long long>(recorded),
              static_cast<long long>(acknowledged));
  std::printf("a read while %d scans wait behind a %d-row write: p50 %6.2f ms  p99 %6.2f ms  (goal p99 < 10 ms)\n",
              PHONES, LONG_FILL_ROWS, beside.p50, beside.p99);
  std::printf("%d phones, one scan per %d ms each:    %6.0f scans/s  p50 %6.2f ms  p99 %6.2f ms  (goal p99 < 25 ms)\n",
              PHONES, PACE_MS, paced.per_second, paced.p50, paced.p99);
  std::printf("full answer, %d-line store, on the db:            p50 %6.2f ms  p99 %6.2f ms\n", BIG_STORE_LINES,
              full_direct.p50, full_direct.p99);
  std::printf("full answer, %d-line store, over HTTPS:           p50 %6.2f ms  p99 %6.2f ms  (goal p99 < 60 ms)\n",
              BIG_STORE_LINES, full.p50, full.p99);
  std::printf("settling %d stores of %d counted lines: %.0f ms  (goal < 2000 ms)\n", SETTLED_STORES, SETTLED_LINES,
              settle_ms);
  std::printf("bench ran %.1f s\n", ms_since(started) / 1000);
  return 0;
}
