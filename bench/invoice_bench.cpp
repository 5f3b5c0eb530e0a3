// Receiving figures: a package scan into a draft that already holds 500
// lines (through the dispatcher, inside the write transaction, answering the
// whole refreshed invoice), the recognition of a 1600-px invoice image with
// its time and peak memory, and the share of invoice lines matched to the
// right catalogue product on invoices rendered from known lines.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/api/wrapper.h"
#include "core/catalog/card_save.h"
#include "core/db/database.h"
#include "core/db/query.h"
#include "core/db/test_support.h"
#include "core/invoices/matching.h"
#include "core/invoices/text_parser.h"
#include "core/util/json_value.h"
#include "server/ocr/recognizer.h"
#include "server/ocr/rendered_invoice.h"

using namespace kestov;

namespace {

constexpr int DRAFT_LINES = 500;
constexpr int TIMED_SCANS = 400;
constexpr double SCAN_P99_GOAL_MS = 30;
constexpr int IMAGE_WIDTH = 1600;
constexpr int MATCH_INVOICES = 3;
constexpr int LINES_PER_INVOICE = 20;
constexpr int CATALOGUE = 2000;

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "invoice_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string gtin_of(int i) {
  std::string body = "622" + std::to_string(1000000000 + i);  // 13 digits
  int sum = 0;
  for (std::size_t k = 0; k < body.size(); ++k) sum += (body[body.size() - 1 - k] - '0') * (k % 2 == 0 ? 3 : 1);
  return "0" + body.substr(0, 12) + std::to_string((10 - sum % 10) % 10);
}

std::string gs1(const std::string& gtin, const std::string& batch, const std::string& serial) {
  return "01" + gtin + "17271231" + "10" + batch + "\x1D" + "21" + serial;
}

ApiCallResult post(Db& db, const std::string& path, Json body) {
  ApiRequest r;
  r.method = "POST";
  r.path = path;
  r.body = std::move(body);
  r.is_admin = true;
  r.peer_ip = "127.0.0.1";
  if (!sql_execute(db, "BEGIN IMMEDIATE")) die("begin");
  ApiCallResult res = handle_api_request(db, r, OcrHook());
  if (!sql_execute(db, res.status < 400 ? "COMMIT" : "ROLLBACK")) die("commit");
  return res;
}

const char* FORMS[] = {"Tablets", "Capsules", "Syrup", "Cream", "Drops"};
const char* STEMS[] = {"Zentrol", "Calvira", "Amoxa", "Dolerin", "Faverol", "Gastrin", "Hepaxo", "Ivera",
                        "Julmox", "Kardil", "Lumeron", "Motiva", "Nexofen", "Ostreal", "Pravix", "Quinor"};

// A catalogue name that the reader can tell apart from its neighbours.
std::string product_name(int i) {
  return std::string(STEMS[i % 16]) + " " + std::string(1, char('A' + (i / 16) % 26)) + "ex " +
         std::to_string(100 + (i / 416) * 50) + "mg " + FORMS[(i / 16) % 5];
}

void scan_bench(Db& db) {
  for (int i = 0; i < DRAFT_LINES + TIMED_SCANS; ++i)
    if (!sql_execute(db, "INSERT INTO products (code, name, name_en, gtin, barcode, selling_price) VALUES (?, ?, ?, ?, ?, 10)",
                     {std::to_string(50000 + i), "n", "P" + std::to_string(i), gtin_of(i), gtin_of(i)}))
      die("product");
  for (int i = 0; i < DRAFT_LINES; ++i)
    if (post(db, "/api/invoice/scan", {{"qr_text", gs1(gtin_of(i), "B", "S" + std::to_string(i))}}).body["code"] != "ADDED")
      die("fill");
  std::vector<double> ms;
  for (int i = 0; i < TIMED_SCANS; ++i) {
    const auto t0 = Clock::now();
    auto r = post(db, "/api/invoice/scan", {{"qr_text", gs1(gtin_of(i % DRAFT_LINES), "B", "T" + std::to_string(i))}});
    ms.push_back(ms_since(t0));
    if (r.body["code"] != "ADDED") die("scan: " + r.body.dump().substr(0, 200));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("scan into a draft of %d lines: p50 %.2f ms, p99 %.2f ms (goal p99 < %.0f ms)%s\n", DRAFT_LINES,
              ms[ms.size() / 2], ms[ms.size() * 99 / 100], SCAN_P99_GOAL_MS,
              ms[ms.size() * 99 / 100] < SCAN_P99_GOAL_MS ? "" : "  NOT MET");
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void recognition_bench(Db& db) {
  for (int i = 0; i < CATALOGUE; ++i) {
    Json card = {{"code", std::to_string(10001 + i)}, {"name", product_name(i)}, {"name_en", product_name(i)},
                 {"selling_price", 12.5}};
    if (!save_product_card(db, card, "bench")) die("card");
  }
  std::mt19937 rng(7);
  int lines = 0, matched = 0;
  double total_ms = 0, first_ms = 0;
  long rss_before = peak_rss_kb(), rss_after = rss_before;
  for (int inv = 0; inv < MATCH_INVOICES; ++inv) {
    std::vector<std::string> text = {"فاتورة مورد رقم " + std::to_string(inv + 1), "Supplier invoice"};
    std::vector<int> expected;
    for (int l = 0; l < LINES_PER_INVOICE; ++l) {
      const int p = int(rng() % CATALOGUE);
      expected.push_back(10001 + p);
      text.push_back(product_name(p) + "   " + std::to_string(1 + rng() % 40) + "   " + std::to_string(5 + rng() % 90) + ".50");
    }
    text.push_back("الإجمالي");
    const std::string png = ocr::rendered::invoice_png(text, IMAGE_WIDTH, 30);
    const auto t0 = Clock::now();
    auto read = ocr::ocr_image_to_text(ocr::rendered::data_url(png));
    const double ms = ms_since(t0);
    if (inv == 0) first_ms = ms, rss_after = peak_rss_kb();
    total_ms += ms;
    if (!read) die("recognition: " + read.error());
    auto items = invoice_text_parse(*read);
    auto m = invoice_ai_match(db, items);
    if (!m) die("match: " + m.error());
    std::vector<std::string> got;
    for (const Json& it : *m)
      if (it["match"].is_object()) got.push_back(value_as_string(it["match"]["code"]));
    for (int code : expected) {
      ++lines;
      auto at = std::find(got.begin(), got.end(), std::to_string(code));
      if (at != got.end()) ++matched, got.erase(at);
    }
  }
  std::printf("recognition of a %d-px invoice of %d lines: first %.0f ms (engine start included), mean %.0f ms; "
              "peak memory grew %.1f MB (goal: time and memory reported)\n",
              IMAGE_WIDTH, LINES_PER_INVOICE + 3, first_ms, total_ms / MATCH_INVOICES, (rss_after - rss_before) / 1024.0);
  std::printf("lines matched to the right product on %d rendered invoices: %d of %d (%.0f%%)\n", MATCH_INVOICES, matched,
              lines, 100.0 * matched / lines);
}

}  // namespace

int main() {
  testing_support::TempDir dir;
  auto db = open_db(dir.file("bench.db"));
  if (!db) die(db.error());
  scan_bench(**db);
  recognition_bench(**db);
  return 0;
}
