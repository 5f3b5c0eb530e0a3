// Receiving figures: a package scan into a draft that already holds 500
// lines (through the dispatcher, inside the write transaction, answering the
// whole refreshed invoice). Reading invoice pictures is invoice_reading_bench.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/api/wrapper.h"
#include "core/db/database.h"
#include "core/db/query.h"
#include "core/db/test_support.h"

using namespace kestov;

namespace {

constexpr int DRAFT_LINES = 500;
constexpr int TIMED_SCANS = 400;
// The comparison is strict and only adds NOT MET to the printed line; a missed goal leaves the
// exit code at 0.
constexpr double SCAN_P99_GOAL_MS = 30;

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

// GTIN (01) and expiry (17) have fixed lengths, so they need no terminator. The batch (10) varies
// in length and must end with the group separator before 21 starts. The serial comes last and
// needs none. "\x1D" stays a separate literal because a hex escape would swallow the digits of
// "21".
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
  // Takes the write lock up front, so the lock and the commit both count in a timed scan.
  if (!sql_execute(db, "BEGIN IMMEDIATE")) die("begin");
  ApiCallResult res = handle_api_request(db, r, OcrHook());
  // Only the status decides here: an answer below 400 is committed whatever its body says, so
  // callers check the code field themselves.
  if (!sql_execute(db, res.status < 400 ? "COMMIT" : "ROLLBACK")) die("commit");
  return res;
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
    // Repeats a GTIN and batch from the fill; the T prefix keeps the serial new, as in T0 against
    // S0.
    auto r = post(db, "/api/invoice/scan", {{"qr_text", gs1(gtin_of(i % DRAFT_LINES), "B", "T" + std::to_string(i))}});
    // Taken before the answer is checked, so that check is not timed.
    ms.push_back(ms_since(t0));
    if (r.body["code"] != "ADDED") die("scan: " + r.body.dump().substr(0, 200));
  }
  std::sort(ms.begin(), ms.end());
  // With 400 samples, p50 is index 200 and p99 is index 396, leaving three slower scans above it.
  std::printf("scan into a draft of %d lines: p50 %.2f ms, p99 %.2f ms (goal p99 < %.0f ms)%s\n", DRAFT_LINES,
              ms[ms.size() / 2], ms[ms.size() * 99 / 100], SCAN_P99_GOAL_MS,
              ms[ms.size() * 99 / 100] < SCAN_P99_GOAL_MS ? "" : "  NOT MET");
}

}  // namespace

int main() {
  // Declared before db so it outlives it: locals are destroyed in reverse order.
  testing_support::TempDir dir;
  auto db = open_db(dir.file("bench.db"));
  if (!db) die(db.error());
  scan_bench(**db);
  return 0;
}
