// General-stock and report figures on a pharmacy-sized database, through the
// real server over loopback HTTP: 100,000 products, 100,000 general-stock
// rows, a store of 10,000 and a store of 1,000 counted lines.
//
// - uploads of 100,000 sheet rows in chunks of 700 (replace into an empty
//   stock, replace over 100,000 rows, merge with half the batches known):
//   first chunk to finish, the finish alone, and the longest time the writer
//   lock was held (seen by a probe thread that keeps asking for it);
// - in-store search, uncounted-items report and pre-inventory search latency,
//   timed until the whole answer has arrived.
//
// KESTOV_BENCH_DETAIL=1 also prints each search on its own and where store details
// after a scan spend their time;
// KESTOV_BENCH_SKIP_UPLOADS=1 times the reports alone; KESTOV_BENCH_KEEP=1
// keeps the data folder for a look at the database afterwards.
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/catalog/catalog_memory.h"
#include "core/db/cells.h"
#include "core/db/query.h"
#include "core/reports/uncounted_report.h"
#include "core/stock/product_names.h"
#include "core/stock/store_details.h"
#include "core/util/json_value.h"
#include "core/util/json.h"
#include "server/http/compress.h"
#include "server/http/listener.h"
#include "server/runtime.h"
#include "server/start.h"
#include "bench/bench_support.h"

using namespace kestov;
namespace fs = std::filesystem;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int PRODUCTS = 100000;
constexpr int GENERAL_ROWS = 100000;
constexpr int BIG_STORE_LINES = 10000;
constexpr int SMALL_STORE_LINES = 1000;
constexpr std::size_t CHUNK_ROWS = 700;
constexpr int SEARCH_ROUNDS = 120;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "reports_bench: %s\n", what.c_str());
  std::exit(1);
}

// One keep-alive connection to the host.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(ioc_), port_(port) { open(); }

  // The status and the body parsed as JSON.
  std::pair<unsigned, Json> call(bhttp::verb method, const std::string& target, const std::string& body = "") {
    auto res = exchange(method, target, body, false);
    return {res.result_int(), Json::parse(res.body(), nullptr, false)};
  }
  // A GET as the main page sends it, asking for gzip; the status and the
  // size of the body as it came over the wire (not decoded).
  std::pair<unsigned, std::size_t> get_gzip(const std::string& target) { return get_unparsed(target, true); }
  // A GET whose answer is received whole and not parsed: the status and the
  // size of the body as it came.
  std::pair<unsigned, std::size_t> get_unparsed(const std::string& target, bool gzip = false) {
    auto res = exchange(bhttp::verb::get, target, "", gzip);
    return {res.result_int(), res.body().size()};
  }
  // When the last answer was fully received (before its JSON was parsed).
  Clock::time_point last_answer() const { return last_answer_; }
  Json get(const std::string& target) { return expect_ok(call(bhttp::verb::get, target), target); }
  Json post(const std::string& target, const Json& body) {
    return expect_ok(call(bhttp::verb::post, target, body.dump()), target);
  }

 private:
  bhttp::response<bhttp::string_body> exchange(bhttp::verb method, const std::string& target, const std::string& body,
                                               bool gzip) {
    bhttp::request<bhttp::string_body> req{method, target, 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    if (gzip) req.set(bhttp::field::accept_encoding, "gzip, deflate");
    req.keep_alive(true);
    if (method != bhttp::verb::get) {
      req.set(bhttp::field::content_type, "application/json");
      req.body() = body;
      req.prepare_payload();
    }
    // The host closes a connection left idle for 30 s; the bench's own work
    // in the host's process can take longer than that between two asks.
    if (Clock::now() - last_answer_ > IDLE_REOPEN) open();
    bhttp::write(socket_, req);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(256 * 1024 * 1024);
    bhttp::read(socket_, buffer, parser);
    last_answer_ = Clock::now();
    return parser.release();
  }
  void open() {
    beast::error_code ignored;
    socket_.close(ignored);
    net::ip::tcp::resolver resolver(ioc_);
    net::connect(socket_, resolver.resolve("127.0.0.1", std::to_string(port_)));
    last_answer_ = Clock::now();
  }
  static constexpr auto IDLE_REOPEN = std::chrono::seconds(20);
  static Json expect_ok(std::pair<unsigned, Json> r, const std::string& target) {
    if (r.first != 200) die(target + " answered " + std::to_string(r.first) + ": " + r.second.dump().substr(0, 300));
    return std::move(r.second);
  }
  net::io_context ioc_;
  net::ip::tcp::socket socket_;
  uint16_t port_;
  Clock::time_point last_answer_;
};

// Keeps asking for the writer lock and remembers the longest wait: the
// longest time that some request held the writer.
class WriterProbe {
 public:
  explicit WriterProbe(std::mutex& mu) : mu_(mu), thread_([this] { run(); }) {}
  ~WriterProbe() {
    stop_ = true;
    thread_.join();
  }
  void reset() { longest_us_ = 0; }
  double longest_ms() const { return longest_us_.load() / 1000.0; }

 private:
  void run() {
    while (!stop_) {
      auto t0 = Clock::now();
      { std::lock_guard lock(mu_); }
      auto waited = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      if (waited > longest_us_) longest_us_ = waited;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }
  std::mutex& mu_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> longest_us_{0};
  std::thread thread_;
};

std::string code_of(int i) { return "P" + std::to_string(100000 + i); }
std::string batch_of(int i) { return "B" + std::to_string(i % 7) + "X" + std::to_string(i % 13); }

void must(Result<int64_t> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error());
}

// The catalogue, the general stock and the counted lines, in one transaction.
void generate(ServerState& state) {
  auto t0 = Clock::now();
  std::lock_guard lock(state.pool->writer.mu);
  Db& db = *state.pool->writer.db;
  must(sql_execute(db, "BEGIN"), "begin");
  const char* names[] = {"Panadol", "Brufen", "Augmentin", "Concor", "Nexium", "Zyrtec", "Voltaren", "Cataflam"};
  for (int i = 0; i < PRODUCTS; ++i) {
    const std::string name = std::string(names[i % 8]) + " " + std::to_string(i % 500) + " mg " + std::to_string(i);
    must(sql_execute(db,
                     "INSERT INTO products (code, gtin, barcode, name, name_en, name_ar, normalized_name_en, "
                     "selling_price, cost_price) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {code_of(i), "0622" + std::to_string(1000000000 + i), "622" + std::to_string(1000000000 + i),
                      name, name, "دواء " + std::to_string(i), name, 10.0 + i % 50, 7.5}),
         "product");
  }
  for (int i = 0; i < GENERAL_ROWS; ++i) {
    must(sql_execute(db,
                     "INSERT INTO inventory_records (product_code, product_name, barcode, batch_number, expiry_date, "
                     "system_qty, cost_price, selling_price, store_no) VALUES (?, ?, ?, ?, ?, ?, 7.5, 12, 'GENERAL')",
                     {code_of(i), "Item " + std::to_string(i), "622" + std::to_string(1000000000 + i), batch_of(i),
                      "2027-0" + std::to_string(1 + i % 9) + "-01", int64_t{1 + i % 40}}),
         "stock");
  }
  must(sql_execute(db, "INSERT INTO stock_stores (store_no, store_name) VALUES ('ST-001', 'Big'), ('ST-002', 'Small')"),
       "stores");
  for (int i = 0; i < BIG_STORE_LINES + SMALL_STORE_LINES; ++i) {
    const bool big = i < BIG_STORE_LINES;
    // Products spread over the catalogue, so that every batch and name occurs.
    const int p = big ? static_cast<int>((int64_t{i} * 7919) % PRODUCTS) : (i - BIG_STORE_LINES) * 53 + 1;
    must(sql_execute(db,
                     "INSERT INTO stocktake_entries (product_code, product_name, barcode, gtin, batch_number, "
                     "expiry_date, system_qty, counted_qty, cost_price, selling_price, store_no) "
                     "VALUES (?, ?, ?, ?, ?, '2027-01-01', 5, ?, 7.5, 12, ?)",
                     {code_of(p), "Item", "622" + std::to_string(1000000000 + p), "0622" + std::to_string(1000000000 + p),
                      batch_of(p), int64_t{1 + i % 5}, std::string(big ? "ST-001" : "ST-002")}),
         "line");
  }
  must(sql_execute(db, "COMMIT"), "commit");
  std::printf("reports: generated %d products, %d general-stock rows, %d + %d counted lines in %.1f s\n", PRODUCTS,
              GENERAL_ROWS, BIG_STORE_LINES, SMALL_STORE_LINES, ms_since(t0) / 1000);
}

struct UploadFigures {
  double total_ms = 0, finish_ms = 0, longest_hold_ms = 0, longest_chunk_ms = 0;
  Json answer;
};

// Sends the sheet rows in chunks of 700 under one upload id and finishes.
UploadFigures upload(Client& client, WriterProbe& probe, const std::vector<Json>& rows, const Json& col_idx,
                     const std::string& upload_id, bool replace) {
  UploadFigures f;
  probe.reset();
  auto t0 = Clock::now();
  int64_t added = 0;
  for (std::size_t start = 0; start < rows.size(); start += CHUNK_ROWS) {
    Json chunk = Json::array();
    for (std::size_t i = start; i < std::min(rows.size(), start + CHUNK_ROWS); ++i) chunk.push_back(rows[i]);
    auto c0 = Clock::now();
    Json r = client.post("/api/stock/upload/rows", {{"rows", std::move(chunk)},
                                                     {"col_idx", col_idx},
                                                     {"upload_id", upload_id},
                                                     {"is_first", start == 0},
                                                     {"replace_existing", replace},
                                                     {"store_no", "ST-001"}});
    f.longest_chunk_ms = std::max(f.longest_chunk_ms, ms_since(c0));
    added += r["added_count"].get<int64_t>();
  }
  auto f0 = Clock::now();
  f.answer = client.post("/api/stock/upload/finish", {{"upload_id", upload_id},
                                                       {"total_added", std::to_string(added)},
                                                       {"replace_existing", replace},
                                                       {"store_no", "ST-001"}});
  f.finish_ms = ms_since(f0);
  f.total_ms = ms_since(t0);
  f.longest_hold_ms = probe.longest_ms();
  return f;
}

void print_upload(const char* what, const UploadFigures& f) {
  std::printf("reports: upload %-34s %6.0f ms first chunk to finish (goal < 10000), finish %5.0f ms (goal < 2000), "
              "longest chunk %4.0f ms, longest writer hold %5.0f ms; added %s updated %s lines %s\n",
              what, f.total_ms, f.finish_ms, f.longest_chunk_ms, f.longest_hold_ms,
              f.answer["added_count"].dump().c_str(), f.answer.value("updated_count", Json(0)).dump().c_str(),
              f.answer.value("total_lines", Json(0)).dump().c_str());
}

struct Latency {
  double p50 = 0, p95 = 0, max = 0;
};

Latency measure(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  Latency l;
  l.p50 = ms[ms.size() / 2];
  l.p95 = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  l.max = ms.back();
  return l;
}

Latency time_gets(Client& client, const std::vector<std::string>& targets, int rounds) {
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    client.get(targets[i % targets.size()]);
    ms.push_back(std::chrono::duration<double, std::milli>(client.last_answer() - t0).count());
  }
  return measure(ms);
}

std::string url_encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto bench_start = Clock::now();
  const fs::path dir = fs::temp_directory_path() / ("kestov-reports-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  bench::BenchHost host(dir);
  RunningServer* started = &host.server();

  ServerState& state = *started->state;
  generate(state);
  // The catalogue in memory, as a host started on this database makes it at
  // its start: written here behind the host's back, the catalogue would be
  // made aside at the first search, which would go by SQL meanwhile.
  keep_catalog_in_memory(state.pool->writer.db->shared(), state.db_path.string());
  Client client(started->http_port);
  auto probe_owner = std::make_unique<WriterProbe>(state.pool->writer.mu);
  WriterProbe& probe = *probe_owner;

  // The sheet: a header row, then one row per product and batch.
  const Json header = Json::array({"Item Code", "Item Name", "Batch No", "Expiry Date", "Qty", "Cost", "Sales Price", "Barcode"});
  Json detected = client.post("/api/stock/upload/detect", {{"rows", Json::array({header})}});
  const Json col_idx = detected["col_idx"];
  auto sheet = [](bool half_new) {
    std::vector<Json> rows;
    rows.reserve(GENERAL_ROWS);
    for (int i = 0; i < GENERAL_ROWS; ++i) {
      const std::string batch = half_new && i % 2 == 1 ? "N" + std::to_string(i % 11) : batch_of(i);
      rows.push_back(Json::array({code_of(i), "Item " + std::to_string(i), batch, "2028-01-01", 1 + i % 30, 7.5, 12,
                                  "622" + std::to_string(1000000000 + i)}));
    }
    return rows;
  };
  const std::vector<Json> same_batches = sheet(false);
  const std::vector<Json> half_new = sheet(true);

  if (!std::getenv("KESTOV_BENCH_SKIP_UPLOADS")) {
    {
      std::lock_guard lock(state.pool->writer.mu);
      must(sql_execute(*state.pool->writer.db, "DELETE FROM inventory_records"), "empty the stock");
    }
    print_upload("replace into an empty stock:", upload(client, probe, same_batches, col_idx, "bench-1", true));
    print_upload("replace over 100,000 rows:", upload(client, probe, same_batches, col_idx, "bench-2", true));
    print_upload("merge, half the batches known:", upload(client, probe, half_new, col_idx, "bench-3", false));
    // The reports run on the 100,000 rows of the generated stock again.
    print_upload("replace (back to 100,000 rows):", upload(client, probe, same_batches, col_idx, "bench-4", true));
  }

  {
    // Store details as the main page asks for them: over HTTP with gzip. In
    // the first series a scan into the store is committed before each ask,
    // so every answer is read and written afresh (a reader's kept answer
    // cannot serve); the second asks again for the unchanged store.
    const std::string target = "/api/stock/store/details?store_no=ST-001";
    std::size_t wire = 0;
    auto series = [&](bool scan_first) {
      std::vector<double> ms;
      for (int i = 0; i < 40; ++i) {
        if (scan_first) {
          const int p = static_cast<int>((int64_t{i} * 7919) % PRODUCTS);  // a product the store has counted
          client.post("/api/stock/scan", {{"code", code_of(p)}, {"store_no", "ST-001"}, {"light", true}});
        }
        auto t0 = Clock::now();
        auto [status, size] = client.get_gzip(target);
        if (status != 200) die(target + " answered " + std::to_string(status));
        ms.push_back(std::chrono::duration<double, std::milli>(client.last_answer() - t0).count());
        wire = size;
      }
      if (std::getenv("KESTOV_BENCH_DETAIL")) {
        std::printf("   store details%s, each ask in turn:", scan_first ? " after a scan" : " again");
        for (double one : ms) std::printf(" %.0f", one);
        std::printf(" ms\n");
      }
      return measure(ms);
    };
    Latency details = series(true);
    Latency again = series(false);
    // Reference: writing the same answer as text and compressing it, which
    // every answer pays whatever the queries cost.
    const Json answer = client.get(target);
    std::vector<double> floor_ms;
    std::size_t plain = 0;
    for (int i = 0; i < 10; ++i) {
      auto t0 = Clock::now();
      const std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
      plain = text.size();
      if (http::gzip(text).empty()) die("gzip gave nothing");
      floor_ms.push_back(ms_since(t0));
    }
    Latency floor = measure(floor_ms);
    // In the host's process, without HTTP: the answer as a JSON tree then
    // dumped (as the route sent it before) against the text written from the
    // lines' cells (as it sends it now), one after the other.
    std::vector<double> tree_ms, text_ms;
    {
      std::lock_guard lock(state.pool->writer.mu);
      ApiContext ctx{*state.pool->writer.db, 1, ""};
      for (int i = 0; i < 10; ++i) {
        auto t0 = Clock::now();
        auto tree = store_details(ctx, "ST-001", "");
        if (!tree || json_text(*tree).empty()) die("store details as a tree");
        tree_ms.push_back(ms_since(t0));
        t0 = Clock::now();
        auto text = store_details_text(ctx, "ST-001", "");
        if (!text || text->empty()) die("store details as text");
        text_ms.push_back(ms_since(t0));
      }
    }
    if (std::getenv("KESTOV_BENCH_DETAIL")) {
      // Where an ask after a scan spends its time, on a reader in a read
      // transaction as the route runs it: the lines alone, their cards, the
      // whole text, then its gzip form.
      std::vector<double> lines_ms, cards_ms, whole_ms, gzip_ms, small_pieces_ms;
      for (int i = 0; i < 10; ++i) {
        const int p = static_cast<int>((int64_t{i} * 7919) % PRODUCTS);
        client.post("/api/stock/scan", {{"code", code_of(p)}, {"store_no", "ST-001"}, {"light", true}});
        auto& reader = state.pool->readers[static_cast<std::size_t>(i) % state.pool->readers.size()];
        std::lock_guard lock(reader.mu);
        ApiContext ctx{*reader.db, 1, ""};
        must(sql_execute(*reader.db, "BEGIN"), "begin a read");
        auto t0 = Clock::now();
        auto cells = sql_query_cells(*reader.db, "SELECT * FROM stocktake_entries WHERE store_no = ? ORDER BY id DESC",
                                     {std::string("ST-001")});
        if (!cells) die("lines as cells");
        lines_ms.push_back(ms_since(t0));
        auto at = line_fields(*cells);
        t0 = Clock::now();
        if (!at || !product_prices_for_cells(*reader.db, *cells, *at)) die("cards of the lines");
        cards_ms.push_back(ms_since(t0));
        must(sql_execute(*reader.db, "ROLLBACK"), "end a read");
        client.post("/api/stock/scan", {{"code", code_of(p)}, {"store_no", "ST-001"}, {"light", true}});
        must(sql_execute(*reader.db, "BEGIN"), "begin a read");
        t0 = Clock::now();
        auto text = store_details_text(ctx, "ST-001", "");
        if (!text) die("store details as text");
        whole_ms.push_back(ms_since(t0));
        must(sql_execute(*reader.db, "ROLLBACK"), "end a read");
        t0 = Clock::now();
        if (http::gzip(*text).empty()) die("gzip gave nothing");
        gzip_ms.push_back(ms_since(t0));
        t0 = Clock::now();
        if (http::gzip_in_pieces(*text, std::size_t{512} << 10).empty()) die("gzip gave nothing");
        small_pieces_ms.push_back(ms_since(t0));
      }
      std::printf("   store details after a scan, on a reader: lines p50 %5.1f ms, their cards p50 %5.1f ms (another "
                  "commit) whole text p50 %5.1f ms, max %5.1f ms, gzip p50 %5.1f ms (in 512 KiB pieces %5.1f ms)\n",
                  measure(lines_ms).p50, measure(cards_ms).p50, measure(whole_ms).p50, measure(whole_ms).max,
                  measure(gzip_ms).p50, measure(small_pieces_ms).p50);
    }
    std::printf("reports: store details (store of %d lines, gzip), a scan committed before each ask: p50 %5.1f ms, "
                "p95 %5.1f ms (goal p95 < 50), max %5.1f ms; %.1f MB JSON, %.2f MB on the wire; reference in the same "
                "run: text and gzip alone p50 %5.1f ms\n",
                BIG_STORE_LINES, details.p50, details.p95, details.max, plain / 1e6, wire / 1e6, floor.p50);
    std::printf("reports: store details asked again, store unchanged (the answer and its gzip form a reader kept): "
                "p50 %5.1f ms, p95 %5.1f ms (goal p95 < 50), max %5.1f ms\n",
                again.p50, again.p95, again.max);
    std::printf("reports: store details in the host, no HTTP: JSON tree then dump p50 %5.1f ms, text from the cells p50 %5.1f ms "
                "(%.2fx)\n",
                measure(tree_ms).p50, measure(text_ms).p50, measure(text_ms).p50 / measure(tree_ms).p50);
  }

  std::vector<std::string> store_searches;
  for (const std::string& q : {std::string("P10"), std::string("panadol"), std::string("p1000"), std::string("b3x"),
                               std::string("concor 12"), std::string("6221000000"), std::string("دواء"),
                               std::string("(01)06221000000700(10)B0X11(21)S1")}) {
    store_searches.push_back("/api/stock/store/search?store_no=ST-001&query=" + url_encode(q) + "&mode=start");
    store_searches.push_back("/api/stock/store/search?store_no=ST-001&query=" + url_encode(q) + "&mode=contains");
  }
  if (std::getenv("KESTOV_BENCH_DETAIL")) {
    for (const auto& t : store_searches) { auto l = time_gets(client, {t}, 3); std::printf("   %6.1f ms %s\n", l.p50, t.c_str()); }
  }
  Latency in_store = time_gets(client, store_searches, SEARCH_ROUNDS);
  std::printf("reports: in-store search (store of %d lines)        p50 %5.1f ms, p95 %5.1f ms (goal p95 < 20), max %5.1f ms\n",
              BIG_STORE_LINES, in_store.p50, in_store.p95, in_store.max);
  {
    // The first search after a scan into the store: nothing read for the
    // store before the commit serves it.
    std::vector<double> ms;
    for (int i = 0; i < 24; ++i) {
      const int p = static_cast<int>((int64_t{i} * 7919) % PRODUCTS);  // a product the store has counted
      client.post("/api/stock/scan", {{"code", code_of(p)}, {"store_no", "ST-001"}, {"light", true}});
      auto t0 = Clock::now();
      client.get(store_searches[static_cast<std::size_t>(i) % store_searches.size()]);
      ms.push_back(std::chrono::duration<double, std::milli>(client.last_answer() - t0).count());
    }
    const Latency after_scan = measure(ms);
    std::printf("reports: in-store search, a scan committed before each ask  p50 %5.1f ms, p95 %5.1f ms, max %5.1f ms\n",
                after_scan.p50, after_scan.p95, after_scan.max);
  }

  // Without gzip the host sends the report while it is written (chunked).
  Latency uncounted = time_gets(client, {"/api/stock/uncounted?store_no=ST-001"}, 5);
  // The same asks with the answers left unparsed, so that no 25 MB tree is
  // built and freed in this process between them.
  std::vector<double> unparsed_ms;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    if (client.get_unparsed("/api/stock/uncounted?store_no=ST-001").first != 200) die("uncounted report");
    unparsed_ms.push_back(std::chrono::duration<double, std::milli>(client.last_answer() - t0).count());
  }
  const Latency unparsed = measure(unparsed_ms);
  // As the page asks for it: with gzip, which the host compresses per ask
  // once the whole text is written.
  std::vector<double> gzip_ms;
  std::size_t gzip_bytes = 0;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    auto [status, size] = client.get_gzip("/api/stock/uncounted?store_no=ST-001");
    if (status != 200) die("uncounted report with gzip");
    gzip_ms.push_back(std::chrono::duration<double, std::milli>(client.last_answer() - t0).count());
    gzip_bytes = size;
  }
  const Latency gzipped = measure(gzip_ms);
  Json report = client.get("/api/stock/uncounted?store_no=ST-002");
  // Reference: writing the same answer as text, which no query shape avoids.
  std::vector<double> text_ms;
  std::size_t report_bytes = 0;
  for (int i = 0; i < 5; ++i) {
    auto t0 = Clock::now();
    report_bytes = report.dump(-1, ' ', false, Json::error_handler_t::replace).size();
    text_ms.push_back(ms_since(t0));
  }
  std::printf("reports: uncounted report (%zu of %d rows uncounted)   p50 %5.0f ms, max %5.0f ms (goal < 300); "
              "%.1f MB JSON, reference in the same run: text alone p50 %4.0f ms\n",
              report["items"].size(), GENERAL_ROWS, uncounted.p50, uncounted.max, report_bytes / 1e6, measure(text_ms).p50);
  std::printf("reports: uncounted report, answers left unparsed by the client p50 %5.0f ms, max %5.0f ms (goal < 300)\n",
              unparsed.p50, unparsed.max);
  std::printf("reports: uncounted report with gzip, as the page asks, p50 %5.0f ms, max %5.0f ms (goal < 300); %.2f MB on the wire\n",
              gzipped.p50, gzipped.max, gzip_bytes / 1e6);
  {
    // In the host's process on the readers, without HTTP: the answer as a JSON
    // tree then dumped (as the export builds it) against the text written
    // from the rows' cells (as the route sends it, whole when compressed), one
    // after the other.
    std::vector<double> tree_ms, cells_ms;
    for (int i = 0; i < 8; ++i) {
      // Each reader in turn, as the route's calls go.
      auto& reader = state.pool->readers[static_cast<std::size_t>(i) % state.pool->readers.size()];
      std::lock_guard lock(reader.mu);
      ApiContext ctx{*reader.db, 1, ""};
      must(sql_execute(*reader.db, "BEGIN"), "begin a read");
      auto t0 = Clock::now();
      auto tree = uncounted_items_report(ctx, "ST-001", "");
      if (!tree || json_text(*tree).empty()) die("uncounted report as a tree");
      tree_ms.push_back(ms_since(t0));
      t0 = Clock::now();
      auto text = uncounted_items_report_text(ctx, "ST-001", "");
      if (!text || text->empty()) die("uncounted report as text");
      cells_ms.push_back(ms_since(t0));
      must(sql_execute(*reader.db, "ROLLBACK"), "end a read");
    }
    std::printf("reports: uncounted report in the host on the readers, no HTTP: JSON tree then dump p50 %5.0f ms, text from "
                "the cells p50 %5.0f ms (%.2fx; goal < 300)\n",
                measure(tree_ms).p50, measure(cells_ms).p50, measure(cells_ms).p50 / measure(tree_ms).p50);
  }

  std::vector<std::string> pre_searches;
  for (const std::string& q : {std::string(""), std::string("P1001"), std::string("panadol"), std::string("b3x1"),
                               std::string("concor 12 "), std::string("6221000000123"), std::string("دواء 12"),
                               std::string("(01)06221000000700(10)B0X11(21)S1")}) {
    for (const char* stock : {"0", "1"}) {
      pre_searches.push_back("/api/stock/preinventory-search?query=" + url_encode(q) + "&limit=100&offset=0&mode=start" +
                             "&stock_only=" + stock);
    }
  }
  if (std::getenv("KESTOV_BENCH_DETAIL")) {
    for (const auto& t : pre_searches) { auto l = time_gets(client, {t}, 3); std::printf("   %6.1f ms %s\n", l.p50, t.c_str()); }
  }
  Latency pre = time_gets(client, pre_searches, SEARCH_ROUNDS);
  std::printf("reports: pre-inventory search (%d stocked products) p50 %5.1f ms, p95 %5.1f ms (goal p95 < 50), max %5.1f ms\n",
              GENERAL_ROWS, pre.p50, pre.p95, pre.max);

  std::printf("reports: whole bench %.0f s\n", ms_since(bench_start) / 1000);
  probe_owner.reset();
  host.stop();
  if (std::getenv("KESTOV_BENCH_KEEP")) std::printf("kept %s\n", dir.c_str());
  else fs::remove_all(dir);
  return 0;
}
