/*
 * Builds the review answer by fetching the store's summary, then walking its counted lines once:
 * each row becomes an item in place while the same pass gathers totals, counters, product codes
 * and the earliest count time. The last count time and the book quantity come from separate
 * queries afterwards. Sums are kept unrounded and rounded only when written to the summary, so
 * adding up the printed differences need not give the printed total.
 */
#include "core/devices/review.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/devices/registry.h"
#include "core/stock/store_details.h"
#include "core/util/ids_clock.h"
#include "core/util/json_value.h"

namespace kestov {
namespace {

// Lines never counted in order (no count_seq) go last, as if numbered 9e15.
constexpr const char* REVIEW_LINES =
    "SELECT e.*, COALESCE(p.name_en, '') AS p_name_en, COALESCE(p.name_ar, '') AS p_name_ar, "
    "COALESCE(p.name, '') AS p_name "
    "FROM stocktake_entries e LEFT JOIN products p ON p.code = e.product_code "
    "WHERE e.store_no = ? AND e.counted_qty > 0 ORDER BY COALESCE(e.count_seq, 9e15), e.id";
// An aggregate query returns one row even when nothing matches, with last_at NULL, which the
// answer shows as an empty text.
constexpr const char* LAST_COUNTED =
    "SELECT MAX(updated_at) AS last_at FROM stocktake_entries WHERE store_no = ? AND counted_qty > 0";

// Integers of at least this magnitude are sent as floating-point numbers.
constexpr double EXACT_INTEGER_LIMIT = 9e15;

// JSON has no way to write NaN or infinity, so these become 0.
double finite_or_zero(double x) { return std::isfinite(x) ? x : 0.0; }

std::string text_of(const Json& row, std::string_view key) { return value_as_string(field_or_null(row, key)); }

// A line's difference: 4 decimals, a whole result as an integer.
Json line_diff(double counted, double system) {
  const double d = round_half_even(finite_or_zero(counted - system), 4);
  // The size check comes before the cast, which is undefined for a double outside the int64 range.
  // 2 - 2 is sent as 0 and 3 - 1.25 as 1.75.
  if (d == std::trunc(d) && std::fabs(d) < EXACT_INTEGER_LIMIT) return Json(static_cast<int64_t>(d));
  return Json(d);
}

// Totals stay floating-point even when whole, so 15 is written as 15.0, unlike a line's
// difference.
double sum_value(double x) { return round_half_even(finite_or_zero(x), 2); }

}  // namespace

Result<Json> store_review(Db& db, std::string_view store_no) {
  auto store = store_summary_select(db, store_no);
  if (!store) return std::move(store).take_error();
  if (!store->has_value()) {
    Json refused = Json::object();
    refused["success"] = false;
    refused["message"] = "الستور غير موجود";
    return refused;
  }
  auto lines = sql_query_rows(db, REVIEW_LINES, {std::string(store_no)});
  if (!lines) return std::move(lines).take_error();

  Json items = Json::array();
  std::vector<std::string> counters;
  std::vector<std::string> codes;
  std::optional<std::string> started_at;
  double counted_sum = 0, system_sum = 0, cost_sum = 0, sale_sum = 0;
  int64_t seq = 0;
  for (auto& line : *lines) {
    std::string display;
    // The first name that isn't empty wins: the card's English name, the line's own name, then the
    // card's general name. A product without a card has '' for both card names, so its own name is
    // used.
    for (const char* key : {"p_name_en", "product_name", "p_name"}) {
      display = text_of(line, key);
      if (!display.empty()) break;
    }
    const double counted = value_as_f64(field_or_null(line, "counted_qty"));
    const double system = value_as_f64(field_or_null(line, "system_qty"));
    counted_sum += counted;
    system_sum += system;
    // Cost and sale value the counted quantity, not the system one: 1.09375 counted at 2.675 adds
    // about 2.926.
    cost_sum += counted * value_as_f64(field_or_null(line, "cost_price"));
    sale_sum += counted * value_as_f64(field_or_null(line, "selling_price"));

    const std::string counter = text_of(line, "counted_by");
    // The linear search keeps names in order of first appearance, which is counting order.
    if (!counter.empty() && std::find(counters.begin(), counters.end(), counter) == counters.end())
      counters.push_back(counter);
    const std::string first = text_of(line, "first_counted_at");
    // Times compare as text, which works while they share the year-first, fixed-width form. Empty
    // ones are skipped because they would sort before every real time.
    if (!first.empty() && (!started_at || first < *started_at)) started_at = first;
    codes.push_back(text_of(line, "product_code"));

    line["batch_number"] = value_as_upper_trimmed(field_or_null(line, "batch_number"));
    line["display_name"] = display;
    line["seq"] = ++seq;
    line["diff"] = line_diff(counted, system);
    items.push_back(std::move(line));
  }

  auto last = sql_query_one(db, LAST_COUNTED, {std::string(store_no)});
  if (!last) return std::move(last).take_error();
  const std::string last_at = last->has_value() ? text_of(**last, "last_at") : std::string();

  // The book total is the store's, as its print and its screens show it: it
  // also holds the batches of the counted products that no counted line lists.
  auto book = store_book_qty(db, store_no);
  if (!book) return std::move(book).take_error();

  // unique drops only neighbouring duplicates, so the sort must come first: P1, P2, P1, ZZ gives 3
  // products from 4 lines.
  std::sort(codes.begin(), codes.end());
  codes.erase(std::unique(codes.begin(), codes.end()), codes.end());

  Json summary = Json::object();
  summary["lines"] = static_cast<int64_t>(items.size());
  summary["products"] = static_cast<int64_t>(codes.size());
  summary["counted_qty"] = sum_value(counted_sum);
  summary["system_qty"] = sum_value(*book);
  summary["diff_qty"] = sum_value(counted_sum - *book);
  // Stock in the book beyond what the listed lines recorded: a book of 7.75 against lines
  // recording 3.25 gives 4.5.
  summary["unlisted_system_qty"] = sum_value(*book - system_sum);
  summary["counted_cost"] = sum_value(cost_sum);
  summary["counted_sale"] = sum_value(sale_sum);
  summary["started_at"] = started_at.value_or("");
  summary["last_at"] = last_at;

  Json counted_by = Json::array();
  for (auto& c : counters) counted_by.push_back(std::move(c));

  Json answer = Json::object();
  answer["success"] = true;
  answer["store"] = std::move(**store);
  answer["items"] = std::move(items);
  answer["counted_by"] = std::move(counted_by);
  answer["summary"] = std::move(summary);
  answer["printed_at"] = local_time_text("%Y-%m-%d %H:%M");
  return answer;
}

}  // namespace kestov
