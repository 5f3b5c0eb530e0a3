// The catalogue import's commit of one chunk of 150 items, as the wizard sends
// them, over a catalogue of 100,000 cards: chunks of new cards (one barcode and
// one GTIN each, like a supplier's sheet) and chunks updating existing cards
// (names, prices and an added barcode), each chunk in its own write like the
// route runs it. The wizard's 10,000-card import is 67 such chunks.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/db/database.h"
#include "core/db/query.h"
#include "core/imports/catalog_import.h"

using namespace kestov;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int CARDS = 100000;
constexpr int CHUNK = 150;
constexpr int NEW_CHUNKS = 67;     // a 10,000-card import
constexpr int UPDATE_CHUNKS = 20;
// The wizard's 15 s for 10,000 cards leaves the host at most a fifth of it:
// 3 s over 67 chunks.
constexpr double GOAL_CHUNK_MS = 45.0;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "import_bench: %s\n", what.c_str());
  std::exit(1);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::string padded(int n, int width) {
  std::string s = std::to_string(n);
  return std::string(width > static_cast<int>(s.size()) ? width - s.size() : 0, '0') + s;
}

Json item(const std::string& code, int i, bool update) {
  Json it = Json::object();
  it["code"] = code;
  it["name_ar"] = "صنف جديد " + std::to_string(i);
  it["name_en"] = "New Item " + std::to_string(i);
  it["name"] = it["name_ar"];
  it["scientific_name"] = "";
  it["company"] = "";
  it["category"] = "";
  it["selling_price"] = 3 + i % 50;
  it["wholesale_price"] = 0;
  it["unit_price"] = 0;
  it["tax_rate"] = i % 3 ? 15 : 0;
  it["unit"] = "علبة";
  it["unit_divisions"] = "";
  const std::string barcode = "88" + padded(i, 11);
  it["barcode_list"] = Json::array({barcode});
  it["gtin_list"] = Json::array({"0" + barcode});
  it["mapped_fields"] = Json::array({"code", "name_ar", "name_en", "selling_price", "tax_rate", "barcode"});
  if (update) it["mapped_fields"].push_back("gtin");
  return it;
}

// Times each chunk's commit inside its own transaction.
std::vector<double> run(Db& db, int chunks, int first, bool update) {
  std::vector<double> times;
  for (int c = 0; c < chunks; ++c) {
    Json items = Json::array();
    for (int k = 0; k < CHUNK; ++k) {
      const int i = first + c * CHUNK + k;
      items.push_back(item(update ? padded(i + 1, 6) : "NEW" + std::to_string(i), i, update));
    }
    const auto t0 = Clock::now();
    if (!sql_execute(db, "BEGIN IMMEDIATE")) die("begin");
    auto r = catalog_import_commit(db, items, false, false);
    if (!r) die("commit: " + r.error());
    if (!sql_execute(db, "COMMIT")) die("commit");
    times.push_back(ms_since(t0));
  }
  return times;
}

void report(const char* what, const std::vector<double>& t) {
  const double p50 = percentile(t, 0.5);
  std::printf("import: %s: p50 %.1f ms, p95 %.1f ms, slowest %.1f ms per chunk of %d (goal under %.0f ms)%s\n", what,
              p50, percentile(t, 0.95), *std::max_element(t.begin(), t.end()), CHUNK, GOAL_CHUNK_MS,
              percentile(t, 0.95) < GOAL_CHUNK_MS ? "" : "  ** over the goal **");
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("kestov-import-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    auto opened = open_db((dir / "kestov.db").string());
    if (!opened) die("open: " + opened.error());
    Db& db = **opened;
    const auto t0 = Clock::now();
    if (!sql_execute(db,
                     "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                         std::to_string(CARDS) +
                         ") INSERT INTO products (code, gtin, name, name_en, name_ar, company, selling_price, cost_price) "
                         "SELECT printf('%06d', i), printf('0622%010d', i), 'Product ' || i, 'PRODUCT ' || i || ' TAB', "
                         "'صنف رقم ' || i, 'Company ' || (i % 300), 10 + i % 90, 5 + i % 40 FROM n")) {
      die("seed");
    }
    std::printf("import: %d cards in the catalogue (seeded in %.0f ms)\n", CARDS, ms_since(t0));
    const auto all = Clock::now();
    const auto fresh = run(db, NEW_CHUNKS, 0, false);
    const double total = ms_since(all);
    report("new cards", fresh);
    std::printf("import: all %d chunks of new cards: %.0f ms (goal under %.0f ms)\n", NEW_CHUNKS, total,
                GOAL_CHUNK_MS * NEW_CHUNKS);
    report("updates of existing cards", run(db, UPDATE_CHUNKS, 0, true));
  }
  fs::remove_all(dir);
  return 0;
}
