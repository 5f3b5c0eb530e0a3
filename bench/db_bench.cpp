// Database figures: first counts per second into a large counting table (with
// and without the count_seq index), and rows per second through the JSON row
// mapping for a large product select.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "core/db/database.h"
#include "core/db/query.h"

using namespace kestov;
namespace fs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void must(const Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().c_str());
    std::exit(1);
  }
}

// Lines already in the table before the measured first counts.
constexpr int EXISTING_LINES = 200000;
constexpr int FIRST_COUNTS = 2000;
// Without the index every first count scans the table: fewer of them keep the run short.
constexpr int FIRST_COUNTS_WITHOUT_INDEX = 200;

double first_counts_per_second(const fs::path& dir, bool with_index) {
  fs::remove_all(dir);
  auto db = open_db((dir / "kestov.db").string());
  if (!db) { std::fprintf(stderr, "%s\n", db.error().c_str()); std::exit(1); }
  Db& d = **db;
  must(d.exec("BEGIN"), "begin");
  for (int i = 0; i < EXISTING_LINES; ++i) {
    auto r = sql_execute(d, "INSERT INTO stocktake_entries (product_code, batch_number, counted_qty, store_no) VALUES (?, ?, ?, 'ST-001')",
                         {std::to_string(i), std::string("B1"), int64_t{i % 3 == 0 ? 0 : 1}});
    if (!r) { std::fprintf(stderr, "%s\n", r.error().c_str()); std::exit(1); }
  }
  must(d.exec("COMMIT"), "commit");
  // The table is filled with the index in place; only the measured counts run without it.
  if (!with_index) must(d.exec("DROP INDEX idx_stk_count_seq"), "drop index");
  auto t0 = std::chrono::steady_clock::now();
  must(d.exec("BEGIN"), "begin");
  const int counts = with_index ? FIRST_COUNTS : FIRST_COUNTS_WITHOUT_INDEX;
  for (int i = 0; i < counts; ++i) {
    auto r = sql_execute(d, "INSERT INTO stocktake_entries (product_code, batch_number, counted_qty, store_no) VALUES (?, 'B2', 1, 'ST-002')",
                         {std::to_string(i)});
    if (!r) { std::fprintf(stderr, "%s\n", r.error().c_str()); std::exit(1); }
  }
  must(d.exec("COMMIT"), "commit");
  return counts / seconds_since(t0);
}

constexpr int PRODUCTS = 100000;

double product_rows_per_second(const fs::path& dir) {
  fs::remove_all(dir);
  auto db = open_db((dir / "kestov.db").string());
  if (!db) { std::fprintf(stderr, "%s\n", db.error().c_str()); std::exit(1); }
  Db& d = **db;
  must(d.exec("BEGIN"), "begin");
  for (int i = 0; i < PRODUCTS; ++i) {
    auto r = sql_execute(d, "INSERT INTO products (code, gtin, name, name_en, name_ar, selling_price, cost_price) VALUES (?, ?, ?, ?, ?, ?, ?)",
                         {std::to_string(100000 + i), "0622" + std::to_string(1000000000 + i), "Panadol " + std::to_string(i),
                          "PANADOL EXTRA " + std::to_string(i), std::string("بنادول ") + std::to_string(i), 12.5 + i % 7, 9.25});
    if (!r) { std::fprintf(stderr, "%s\n", r.error().c_str()); std::exit(1); }
  }
  must(d.exec("COMMIT"), "commit");
  auto t0 = std::chrono::steady_clock::now();
  auto rows = sql_query_rows(d, "SELECT * FROM products");
  double secs = seconds_since(t0);
  if (!rows || rows->size() != static_cast<size_t>(PRODUCTS)) { std::fprintf(stderr, "select failed\n"); std::exit(1); }
  return PRODUCTS / secs;
}

}  // namespace

int main() {
  fs::path dir = fs::temp_directory_path() / ("kestov-bench-" + std::to_string(::getpid()));
  double with_index = first_counts_per_second(dir, true);
  double without_index = first_counts_per_second(dir, false);
  std::printf("db: first counts per second into %d lines: %.0f with the count_seq index, %.0f without\n",
              EXISTING_LINES, with_index, without_index);
  std::printf("db: sql_query_rows -> JSON rows per second (SELECT * of %d products): %.0f\n", PRODUCTS,
              product_rows_per_second(dir));
  fs::remove_all(dir);
  return 0;
}
