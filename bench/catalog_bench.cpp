// Catalogue figures on a generated catalogue of 200,000 cards (Arabic and
// English names, codes, GTINs and extra barcodes): the product search over
// HTTP beside the same search run on a connection and the bare full-text
// query, the snapshot's first build and cached answer with its size and the
// memory it keeps, and the scan lookup of a GTIN.
#include <time.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/catalog/card_save.h"
#include "core/catalog/product_lookup.h"
#include "core/catalog/search_query.h"
#include "core/catalog/search_terms.h"
#include "core/catalog/snapshot.h"
#include "core/codes/name_normalize.h"
#include "core/db/database.h"
#include "core/db/migrate.h"
#include "core/db/query.h"
#include "core/db/schema.h"
#include "core/util/json_value.h"
#include "server/catalog_snapshot.h"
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

constexpr int CARDS = 200000;
constexpr int SEARCH_ROUNDS = 200;  // per term
constexpr int SCAN_ROUNDS = 5000;
constexpr int CACHED_ROUNDS = 30;

// The steady clock does not jump when the system time is set, so a difference of two readings is a
// true duration.
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Ends the whole process, not just the calling function, so code after a check can use the result
// at once.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "catalog_bench: %s\n", what.c_str());
  std::exit(1);
}

// The result comes in by value so that its content can be moved out; this lets a move-only value
// through.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error());
  return std::move(*r);
}
void must(const Status& st, const char* what) {
  if (!st) die(std::string(what) + ": " + st.error());
}

// Resident memory of this process, in bytes.
long rss_bytes() {
  // The second number in statm is the resident size, counted in pages, hence the multiplication by
  // the page size. If the file can't be read, the result is 0.
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Sorts its own copy, so the caller's samples keep their order. With 200 samples, p = 0.5 picks
// index 100 and p = 0.99 index 198; p = 1.0 would give 200 and is capped at 199, the largest
// sample. At least one sample is required, because size() - 1 wraps round on an empty vector.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// ---- the generated catalogue -------------------------------------------------

// A brand is three syllables of a consonant and a vowel, written in Latin and
// in Arabic letters; about 25,000 brands with eight strengths and forms each.
const char* const CONSONANTS[][2] = {{"b", "ب"}, {"d", "د"}, {"f", "ف"}, {"g", "ج"}, {"h", "ه"}, {"k", "ك"},
                                      {"l", "ل"}, {"m", "م"}, {"n", "ن"}, {"r", "ر"}, {"s", "س"}, {"t", "ت"},
                                      {"v", "ف"}, {"z", "ز"}};
// Several Latin letters share one Arabic letter (e and i, o and u, and f and v above), so two
// brands that differ in Latin may be spelled alike in Arabic.
const char* const VOWELS[][2] = {{"a", "ا"}, {"e", "ي"}, {"i", "ي"}, {"o", "و"}, {"u", "و"}};
// The forms in English and Arabic are read with the same index, so both arrays must keep the same
// order and length.
const char* const EN_FORMS[] = {"Tablets", "Capsules", "Syrup", "Cream", "Injection", "Drops", "Sachets", "Gel"};
const char* const AR_FORMS[] = {"اقراص", "كبسولات", "شراب", "كريم", "حقن", "نقط", "اكياس", "جل"};
const char* const STRENGTHS[] = {"50 mg", "100 mg", "250 mg", "500 mg", "1 g", "5 mg", "20 mg", "850 mg"};
const char* const COMPANIES[] = {"Pharco", "EIPICO", "Amoun", "GSK", "Novartis", "Pfizer", "Sanofi", "Minapharm"};
const char* const CATEGORIES[] = {"Analgesic", "Antibiotic", "Vitamin", "Antacid", "Dermal", "Cardio"};
// With 200,000 cards, i / BRANDS runs from 0 to 7, which gives each brand number one card for
// every entry of STRENGTHS.
constexpr int BRANDS = 25000;

// The GS1 check digit of 12 digits (an EAN-13 without its last digit).
char check_digit(const std::string& d12) {
  // Digits at even positions weigh 1 and those at odd positions 3. For 622100022345 the sum is 14
  // + 3 * 13 = 53, so the digit is 7. The outer % 10 turns the 10 that a sum ending in 0 would
  // give into 0.
  int sum = 0;
  for (std::size_t k = 0; k < 12; ++k) sum += (d12[k] - '0') * (k % 2 == 0 ? 1 : 3);
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// Scatters neighbouring inputs over 64 bits, so that consecutive card numbers get unrelated
// brands. It keeps no state, and unsigned arithmetic wraps in a defined way, so the same x gives
// the same value on every run.
uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct Card {
  std::string code, gtin, name_en, name_ar, brand_en, brand_ar, extra;
};

// Card i, the same on every run.
Card card_of(int i) {
  Card c;
  c.code = std::to_string(100000 + i);
  // 622 (the GS1 prefix of Egypt), one of 60 companies, an item number, the check digit.
  const int company = 1000 + (i % 60) * 131;
  // Company numbers run from 1000 to 8729 and item numbers from 10000 to 99999, so d12 has 3 + 4 +
  // 5 = 12 digits for each card. 7919 shares no factor with 90000, so different values of i / 60
  // below 90000 give different items, and no two cards of the catalogue share a GTIN. Card 0 gets
  // 06221000223457.
  const int item = static_cast<int>((static_cast<int64_t>(i / 60) * 7919 + 12345) % 90000) + 10000;
  const std::string d12 = "622" + std::to_string(company) + std::to_string(item);
  c.gtin = "0" + d12 + check_digit(d12);
  // The brand depends on i % BRANDS alone: cards 5, 25005 and 50005 carry the same brand in
  // different strengths.
  uint64_t h = mix(static_cast<uint64_t>(i % BRANDS) + 1);
  for (int s = 0; s < 3; ++s) {
    // Takes the hash apart like a number in mixed base: the remainder picks a letter, and the
    // division drops what was used. The 14 and the 5 must equal the table lengths, as a larger
    // number would read past the end.
    const auto& con = CONSONANTS[h % 14];
    h /= 14;
    const auto& vow = VOWELS[h % 5];
    h /= 5;
    c.brand_en += std::string(con[0]) + vow[0];
    c.brand_ar += std::string(con[1]) + vow[1];
  }
  // toupper accepts only values of an unsigned char (or EOF), hence the inner cast.
  c.brand_en[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(c.brand_en[0])));
  const int variant = i / BRANDS;
  // Because 25000 is a multiple of 8, the form moves on by one with each variant, so the eight
  // cards of a brand number differ in both strength and form. Card 123457 is variant 4: strength
  // "1 g", form (4 + 123457) % 8 = 5, "Drops". The Arabic name leaves the strength out.
  c.name_en = c.brand_en + " " + STRENGTHS[variant % 8] + " " + EN_FORMS[(variant + i) % 8];
  c.name_ar = c.brand_ar + " " + AR_FORMS[(variant + i) % 8];
  if (i % 2 == 0) {
    // A pharmacy's own EAN-13 for a card: prefix 2, then any digits.
    const std::string d12 = "2" + std::to_string(10000000000ull + mix(static_cast<uint64_t>(i) + 7) % 89999999999ull);
    // The number after the leading 2 lies between 10000000000 and 99999999998, so it has eleven
    // digits without padding and the finished barcode has thirteen. Odd cards keep an empty extra.
    c.extra = d12 + check_digit(d12);
  }
  return c;
}

// One transaction, on a connection without a journal (the file is thrown away
// after the run). The cards go in with the search triggers off; the index is
// then built in card order through the triggers themselves, by the no-op
// update they answer to, so it holds exactly what saves would have written.
// With `gtin_rows_every` above 1, only every so many cards get their GTIN as a
// barcode row: the others hold it in products.gtin alone, as cards stored by
// older versions do.
void generate(const fs::path& db_path, int cards = CARDS, int gtin_rows_every = 1) {
  auto db = must(Db::open(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE), "open");
  // These come before BEGIN because SQLite does not change the journal or synchronous mode inside
  // a transaction. Without a journal nothing can be rolled back, which is acceptable here as a
  // failed step ends the program. A negative cache_size counts KiB, so this is about 400 MB.
  must(db->exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-400000;"), "settings");
  must(migrate_schema(*db), "schema");
  must(db->exec("BEGIN"), "begin");
  // There is no IF EXISTS, so the schema has to be in place first, and a trigger that is missing
  // or renamed stops the run here.
  must(db->exec("DROP TRIGGER products_ai; DROP TRIGGER products_au; DROP TRIGGER barcodes_ai; "
                "DROP TRIGGER barcodes_ad;"),
       "triggers off");
  for (int i = 0; i < cards; ++i) {
    Card c = card_of(i);
    // The cards are inserted by plain SQL, so the normalized columns have to be filled here by
    // hand.
    std::string nar = normalize_name_ar(c.name_ar), nen = normalize_name_en(c.name_en);
    must(sql_execute(*db,
                     "INSERT INTO products (code, gtin, barcode, name_ar, name_en, name, category, selling_price, "
                     "unit_price, cost_price, normalized_name, normalized_name_ar, normalized_name_en, "
                     "scientific_name, company) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     {c.code, c.gtin, c.extra, c.name_ar, c.name_en, c.name_en, std::string(CATEGORIES[i % 6]),
                      float_to_sql_value(10 + (i % 400) * 0.25), float_to_sql_value(7 + (i % 300) * 0.5),
                      float_to_sql_value(7 + (i % 300) * 0.5), nar, nar, nen,
                      std::string("Generic ") + CONSONANTS[i % 14][0] + "ol", std::string(COMPANIES[i % 8])}),
         "card");
    // A step of 2 gives the row to even cards only, which scan_by_card_history relies on; a step
    // of 1 gives it to every card. The step must not be 0, as it is a divisor.
    if (i % gtin_rows_every == 0)
      must(sql_execute(*db, "INSERT INTO product_barcodes (product_code, barcode, barcode_type) VALUES (?, ?, 'gtin')",
                       {c.code, c.gtin}),
           "gtin row");
    if (!c.extra.empty())
      must(sql_execute(*db, "INSERT INTO product_barcodes (product_code, barcode, barcode_type) VALUES (?, ?, 'barcode')",
                       {c.code, c.extra}),
           "barcode row");
  }
  must(db->exec(schema::SEARCH_TRIGGERS_BATCH), "triggers on");
  // SQLite fires update triggers for each row the statement touches, even when the new value
  // equals the old one. The triggers must therefore be back before this line runs.
  must(db->exec("UPDATE products SET code = code"), "search index");
  must(db->exec("COMMIT"), "commit");
}

// ---- HTTP ---------------------------------------------------------------------

struct Reply {
  unsigned status = 0;
  std::string body;
  // Taken from the Content-Encoding header. Beast does not unpack the body, so a gzip reply holds
  // the compressed bytes and its size is the compressed size.
  bool gzip = false;
};

// One keep-alive connection to the host.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(ioc_), port_(port) {
    net::ip::tcp::resolver resolver(ioc_);
    net::connect(socket_, resolver.resolve("127.0.0.1", std::to_string(port)));
  }
  // Sends one request and blocks until its whole answer is in. Requests don't overlap on the
  // connection, so a fresh buffer for each call loses no bytes of a later answer. A network
  // failure throws.
  Reply get(const std::string& target, bool gzip = false) {
    bhttp::request<bhttp::empty_body> req{bhttp::verb::get, target, 11};
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
    if (gzip) req.set(bhttp::field::accept_encoding, "gzip");
    req.keep_alive(true);
    bhttp::write(socket_, req);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast's default limit for a response body is 8 MB; the snapshot of a large catalogue needs
    // more room, and a body over the limit would make the read throw.
    parser.body_limit(1024ull * 1024 * 1024);
    bhttp::read(socket_, buffer, parser);
    auto& res = parser.get();
    Reply r;
    r.status = res.result_int();
    r.gzip = res[bhttp::field::content_encoding] == "gzip";
    r.body = std::move(res.body());
    return r;
  }

 private:
  // Must stay declared before socket_, which is built from it and has to be destroyed before it.
  net::io_context ioc_;
  net::ip::tcp::socket socket_;
  uint16_t port_;
};

// Works byte by byte, so a letter of two UTF-8 bytes becomes two escapes: "ب" turns into %D8%A8,
// and a blank into %20. The unsigned char matters twice: isalnum requires it, and a negative char
// would print as more than two hex digits and be cut off by the buffer.
std::string url_encode(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Counts only CPU time of the calling thread, so waiting and the work of other threads stay out of
// the figure.
double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The CPU one scan of a GTIN costs, for cards whose GTIN is a barcode row and
// for cards that hold it only in products.gtin, on a catalogue of 100,000
// cards made both ways.
void scan_by_card_history(const fs::path& dir) {
  constexpr int MIXED_CARDS = 100000, ROUNDS = 3000;
  const fs::path db_path = dir / "mixed.db";
  generate(db_path, MIXED_CARDS, 2);
  auto reader = must(open_read_connection(db_path.string()), "reader");
  std::mt19937 pick(11);
  // Drawn from half the range, because the probe number is any * 2 + kind: kind 0 yields even
  // cards, which have a barcode row for their GTIN, and kind 1 odd cards, which don't.
  std::uniform_int_distribution<int> any(0, MIXED_CARDS / 2 - 1);
  double per_scan[2] = {0, 0};
  for (int kind = 0; kind < 2; ++kind) {
    std::vector<Card> probes;
    for (int i = 0; i < 100; ++i) probes.push_back(card_of(any(pick) * 2 + kind));
    std::vector<double> cpu;
    for (int i = 0; i < ROUNDS; ++i) {
      // Cycles through the 100 probes, so 3000 rounds look up each one 30 times.
      const Card& probe = probes[static_cast<std::size_t>(i) % probes.size()];
      const double t = thread_cpu_ms();
      auto found = must(find_product_by_scan(*reader, probe.gtin), "scan");
      cpu.push_back(thread_cpu_ms() - t);
      // Checked after the time is taken, so the check costs nothing in the figure. Comparing the
      // code as well proves that the lookup found the very card the GTIN was made for.
      if (!found || field_as_string(*found, "code") != probe.code) die("scan found another card");
    }
    per_scan[kind] = percentile(cpu, 0.5);
    std::printf("  %-34s %.3f ms CPU p50, %.3f ms p99\n",
                kind == 0 ? "GTIN as a barcode row:" : "GTIN only in products.gtin:", per_scan[kind],
                percentile(cpu, 0.99));
  }
  std::printf("  ratio %.2fx (goal <= 1.5x)\n", per_scan[1] / per_scan[0]);
  // Closes the connection before its file is deleted.
  reader.reset();
  fs::remove(db_path);
}

struct Term {
  const char* what;
  std::string text;
};

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each finished line at once even when the output goes to a pipe or a file.
  // setvbuf has to come before anything is printed.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const auto start = Clock::now();
  const fs::path dir = fs::temp_directory_path() / ("kestov-catalog-bench-" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, so that generate starts
  // from an empty folder.
  fs::remove_all(dir);
  fs::create_directories(dir);

  // The 100000 repeats MIXED_CARDS, which is local to scan_by_card_history; change the two
  // together.
  std::printf("find_product_by_scan, host CPU per scan by how the card came in, %d cards:\n", 100000);
  scan_by_card_history(dir);
  // Tested after the mixed-catalogue scan and before the large catalogue is made, so this mode
  // needs neither that catalogue nor a running host.
  if (argc > 1 && std::string_view(argv[1]) == "--scan-only") {
    fs::remove_all(dir);
    return 0;
  }

  auto t0 = Clock::now();
  // The file must be complete before the host starts on the same folder, as generate writes it
  // without a journal and drops triggers for a while.
  generate(dir / DATABASE_FILE_NAME);
  std::printf("generated %d cards with %d extra barcodes in %.0f ms\n", CARDS, CARDS / 2, ms_since(t0));

  bench::BenchHost host(dir);
  RunningServer& server = host.server();
  Client client(server.http_port);

  // ---- search -------------------------------------------------------------
  const Card probe = card_of(123457);
  // Cuts after n characters, not n bytes: after each lead byte it skips the continuation bytes,
  // whose top two bits are 10. Three Arabic letters thus take six bytes, and none is split. A text
  // shorter than n comes back whole.
  auto first_chars = [](const std::string& utf8, std::size_t n) {
    std::size_t i = 0;
    while (i < utf8.size() && n > 0) {
      ++i;
      while (i < utf8.size() && (static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) ++i;
      --n;
    }
    return utf8.substr(0, i);
  };
  std::string lower_brand = probe.brand_en;
  lower_brand[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower_brand[0])));
  // Each text comes from card 123457, so it describes data that is really in the catalogue. The
  // last one names the brand's 500 mg strength, which is card 3 * 25000 + 23457 = 98457.
  const Term terms[] = {
      {"3 Arabic letters", first_chars(probe.brand_ar, 3)},
      {"Arabic word", probe.brand_ar},
      {"partial English", lower_brand.substr(0, 4)},
      {"code", probe.code},
      {"exact GTIN", probe.gtin},
      {"two words", lower_brand + " 500"},
  };
  // A connection of the benchmark's own, outside the host's pool, for running queries without
  // HTTP.
  auto reader = must(open_read_connection((dir / DATABASE_FILE_NAME).string()), "reader");
  // A lambda because it runs twice: with the settings as they are, and at the end with
  // memory-mapped connections. It prints one row per term.
  auto search_table = [&](int rounds) {
    std::printf("%-18s %7s %8s %8s %8s | %9s %7s | %9s %7s   %s\n", "term", "total", "p50 ms", "p99 ms", "max ms",
                "alone p50", "ratio", "fts p50", "ratio", "text");
    for (const auto& term : terms) {
      const std::string target = "/api/catalog/products?query=" + url_encode(term.text) + "&mode=start";
      // This request is not timed. It supplies the total for the table, and it means the timed
      // rounds don't include the first run of a term.
      Reply first = client.get(target);
      if (first.status != 200) die(target + " answered " + std::to_string(first.status));
      Json page = Json::parse(first.body);
      std::vector<double> http_ms, alone_ms, fts_ms;
      for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        Reply r = client.get(target);
        http_ms.push_back(ms_since(t));
        if (r.status != 200) die("search failed");
      }
      // The same search on a connection, without HTTP.
      for (int i = 0; i < rounds; ++i) {
        auto t = Clock::now();
        // The arguments have to describe the same search as the HTTP target, or the ratio would
        // compare different work.
        must(list_products(*reader, term.text, 50, 0, "start"), "list");
        alone_ms.push_back(ms_since(t));
      }
      // The bare full-text query the search asks: the first page of its matches.
      SearchConditions cond = search_term_conditions(term.text, "start");
      FtsClause fts = search_prefilter(cond, "p.id");
      // A term may yield no full-text clause; then fts_ms stays empty and the last columns show 0.
      if (!fts.empty()) {
        const std::string sql = "SELECT p.* FROM products p WHERE " + fts.sql + " LIMIT 50";
        for (int i = 0; i < rounds; ++i) {
          auto t = Clock::now();
          must(sql_query_rows(*reader, sql, fts.params), "fts");
          fts_ms.push_back(ms_since(t));
        }
      }
      double p50 = percentile(http_ms, 0.5), alone = percentile(alone_ms, 0.5);
      // percentile needs a sample, so the empty case is handled here, and the zero is tested again
      // below before it is used as a divisor.
      double fts50 = fts_ms.empty() ? 0 : percentile(fts_ms, 0.5);
      std::printf("%-18s %6s%s %8.2f %8.2f %8.2f | %9.2f %6.2fx | %9.2f %6.2fx   %s\n", term.what,
                  page["total"].dump().c_str(), page.contains("total_is_estimate") ? "+" : " ", p50,
                  percentile(http_ms, 0.99), percentile(http_ms, 1.0), alone, p50 / alone, fts50,
                  fts50 > 0 ? p50 / fts50 : 0.0, term.text.c_str());
    }
  };
  std::printf("\n/api/catalog/products, %d rounds per term (goal p50 < 5 ms, p99 < 20 ms, within 2x of the query "
              "alone)\n", SEARCH_ROUNDS);
  search_table(SEARCH_ROUNDS);

  // ---- snapshot -----------------------------------------------------------
  std::printf("\n/base-catalog.json (goal first build < 1500 ms, cached < 20 ms, RSS growth < 3x the JSON size)\n");
  // The host runs inside this process, so the figure covers the server's memory and the client's
  // together.
  const long rss_before = rss_bytes();
  t0 = Clock::now();
  Reply built = client.get("/base-catalog.json", true);
  const double first_ms = ms_since(t0);
  if (built.status != 200 || !built.gzip) die("snapshot failed");
  const std::size_t gzip_size = built.body.size();
  // Frees the client's copy of the answer, so that it isn't counted as memory the server keeps.
  built = Reply();
  std::size_t json_size = 0;
  {
    // The cache is shared with the host's threads, so it is read under its mutex. The block ends
    // the lock before the next request, which may need the same mutex.
    std::lock_guard lock(server.state->snapshot_mu);
    json_size = server.state->snapshot_cache->body->size();
  }
  // Read before the rounds below, whose replies and buffers would otherwise add to the growth.
  const long rss_after = rss_bytes();
  std::vector<double> cached_gzip, cached_plain;
  for (int i = 0; i < CACHED_ROUNDS; ++i) {
    auto t = Clock::now();
    Reply r = client.get("/base-catalog.json", true);
    cached_gzip.push_back(ms_since(t));
    // An equal length is a cheap sign that the cached answer is the same snapshot; the bytes
    // themselves are not compared.
    if (r.body.size() != gzip_size) die("cached snapshot differs");
  }
  for (int i = 0; i < 5; ++i) {
    auto t = Clock::now();
    Reply r = client.get("/base-catalog.json");
    cached_plain.push_back(ms_since(t));
    // Without gzip the body must be as long as the JSON text held in the cache.
    if (r.body.size() != json_size) die("cached snapshot differs");
  }
  std::printf("first build (with gzip):   %8.0f ms\n", first_ms);
  std::printf("size:                      %8.1f MB JSON, %.1f MB gzip\n", json_size / 1e6, gzip_size / 1e6);
  std::printf("cached, gzip:              %8.2f ms p50, %.2f ms max\n", percentile(cached_gzip, 0.5),
              percentile(cached_gzip, 1.0));
  std::printf("cached, plain JSON:        %8.2f ms p50\n", percentile(cached_plain, 0.5));
  {
    std::vector<double> direct;
    for (int i = 0; i < CACHED_ROUNDS; ++i) {
      auto t = Clock::now();
      must(cached_catalog_snapshot(*server.state, true), "cached");
      direct.push_back(ms_since(t));
    }
    std::printf("cached, in the server:     %8.2f ms p50 (key query and cache look-up, no transfer)\n",
                percentile(direct, 0.5));
  }
  {
    // Repeats the parts of a build one by one outside the server. The timer restarts before each
    // part, and the last one is read only in the printf, so nothing slow may be put between the
    // last compression and that call.
    std::string text;
    auto t = Clock::now();
    must(write_catalog_snapshot(*reader, text), "snapshot");
    const double json_ms = ms_since(t);
    t = Clock::now();
    std::string zipped = http::gzip_in_pieces(text);
    const double pieces_ms = ms_since(t);
    t = Clock::now();
    std::string one_stream = http::gzip(text);
    std::printf("of which: JSON text        %8.0f ms, gzip %.0f ms in pieces (%.0f ms as one stream, %.1f MB)\n",
                json_ms, pieces_ms, ms_since(t), one_stream.size() / 1e6);
  }
  std::printf("RSS growth after build:    %8.1f MB (%.2fx the JSON size)\n", (rss_after - rss_before) / 1e6,
              static_cast<double>(rss_after - rss_before) / static_cast<double>(json_size));
  {
    Reply v = client.get("/base-catalog.version.json");
    std::printf("version:                   %s\n", v.body.c_str());
  }

  // ---- scan ---------------------------------------------------------------
  {
    std::vector<std::string> gtins;
    std::mt19937 pick(7);
    // Both bounds are inclusive, hence CARDS - 1.
    std::uniform_int_distribution<int> any(0, CARDS - 1);
    for (int i = 0; i < 100; ++i) gtins.push_back(card_of(any(pick)).gtin);
    std::vector<double> scan_ms;
    for (int i = 0; i < SCAN_ROUNDS; ++i) {
      auto t = Clock::now();
      // Measures elapsed time, while scan_by_card_history measures CPU time, so the two figures
      // are not directly comparable.
      auto found = must(find_product_by_scan(*reader, gtins[static_cast<std::size_t>(i) % gtins.size()]), "scan");
      scan_ms.push_back(ms_since(t));
      if (!found) die("scan found nothing");
    }
    std::printf("\nfind_product_by_scan, GTIN (goal < 0.2 ms): %.3f ms p50, %.3f ms p99\n", percentile(scan_ms, 0.5),
                percentile(scan_ms, 0.99));
  }

  // ---- card save ----------------------------------------------------------
  {
    // A card with 2,000 barcodes, saved new and then saved again with other
    // barcodes, each in its own transaction on the writer as a request runs.
    constexpr int BARCODES = 2000, SAVES = 10;
    std::vector<double> create_ms, update_ms;
    auto& writer = server.state->pool->writer;
    for (int round = 0; round < SAVES; ++round) {
      // Both passes save the same code, so pass 0 creates the card and pass 1 updates it with a
      // wholly different list.
      for (int pass = 0; pass < 2; ++pass) {
        Json barcodes = Json::array();
        // Each pass has a range of its own: round 3, pass 1 uses 880035000 to 880036999. BARCODES
        // may not exceed 5000, or the ranges of the two passes would overlap and the update would
        // no longer replace every barcode.
        for (int i = 0; i < BARCODES; ++i) barcodes.push_back(std::to_string(880000000 + round * 10000 + pass * 5000 + i));
        const Json body{{"code", "BULK" + std::to_string(round)}, {"name_en", "Bulk card"}, {"barcode_list", barcodes}};
        // The host's threads share this connection, so it is used under its mutex. The lock is
        // taken before the timer starts, which keeps waiting for it out of the figure.
        std::lock_guard lock(writer.mu);
        auto t = Clock::now();
        must(writer.db->exec("BEGIN IMMEDIATE"), "begin");
        must(save_product_card(*writer.db, body, "bench"), "save");
        // Inside the timed span, since a save is only finished once its transaction is committed.
        must(writer.db->exec("COMMIT"), "commit");
        (pass == 0 ? create_ms : update_ms).push_back(ms_since(t));
      }
    }
    std::printf("\ncard save with %d barcodes (goal < 50 ms): new card %.1f ms p50, %.1f ms max; "
                "update %.1f ms p50, %.1f ms max\n",
                BARCODES, percentile(create_ms, 0.5), percentile(create_ms, 1.0), percentile(update_ms, 0.5),
                percentile(update_ms, 1.0));
  }

  // What the readers would give with a page cache that holds the catalogue:
  // the same table with each connection memory-mapping the file.
  for (auto& r : server.state->pool->readers) {
    std::lock_guard lock(r.mu);
    must(r.db->exec("PRAGMA mmap_size = 268435456"), "mmap");
  }
  // The benchmark's own connection gets the same setting, so that the ratio still compares
  // searches under equal conditions.
  must(reader->exec("PRAGMA mmap_size = 268435456"), "mmap");
  std::printf("\nthe same search with memory-mapped readers (PRAGMA mmap_size = 256 MB; not the server's setting)\n");
  // 200 / 3 gives 66 rounds. With so few samples the p99 index is 65, the last one, so p99 and max
  // are the same here.
  search_table(SEARCH_ROUNDS / 3);

  // Joins the host's threads and releases its server first; then the reader is closed, and only
  // then is the folder with the database deleted.
  host.stop();
  server = RunningServer{};
  reader.reset();
  fs::remove_all(dir);
  std::printf("\ntotal %.1f s\n", ms_since(start) / 1000);
  return 0;
}
