/*
 * Turns database rows and import positions into fixed output shapes. Each row function walks its
 * span once and emits one element per row, in the same order, with absent fields replaced by null
 * or a default. The serial number builder stands apart and shares only the padding helper's number
 * format.
 */
#include "core/util/answers.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "core/util/ids_clock.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {

namespace {

// Decimals kept for counted and system quantities.
constexpr int QUANTITY_DECIMALS = 4;

// A truthy value keeps its JSON type, so a numeric date stays a number; only the fallback is sure
// to be text.
Json copy_or(const Json& row, std::string_view key, const char* fallback) {
  const Json& v = field_or_null(row, key);
  return value_is_truthy(v) ? v : Json(fallback);
}

double quantity(const Json& row, std::string_view key) {
  double x = field_as_f64(row, key);
  // Rounding can't repair NaN or an infinity, so they become 0 first.
  if (!std::isfinite(x)) x = 0;
  return round_half_even(x, QUANTITY_DECIMALS);
}

// The decimal digits of n, zero-padded on the left to at least `width`.
std::string padded(int64_t n, std::size_t width) {
  // The longest int64_t text is 20 characters with its sign, so the conversion can't run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  std::string digits(buf, r.ptr);
  bool negative = !digits.empty() && digits[0] == '-';
  std::size_t len = digits.size();
  if (len >= width) return digits;
  // A sign counts toward the width, as in "{:03}" of -5 giving "-05".
  std::string out;
  if (negative) out.push_back('-');
  out.append(width - len, '0');
  // The sign is already written, so copying starts after it: -5 at width 3 is "-", one "0", then
  // "5".
  out.append(digits, negative ? 1 : 0, std::string::npos);
  return out;
}

}  // namespace

std::vector<Json> stocktake_entry_json(std::span<const Json> rows) {
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const Json& row : rows) {
    std::string batch = to_upper_unicode(trim_ws(field_as_string(row, "batch_number")));
    // Tested after trimming, so a batch of spaces also becomes "-".
    if (batch.empty()) batch.assign(1, '-');
    Json entry = Json::object();
    // Keys are dumped in the order they are inserted, so these assignments must keep their order.
    entry["entry_id"] = field_or_null(row, "id");
    entry["batch_number"] = std::move(batch);
    entry["expiry_date"] = copy_or(row, "expiry_date", "-");
    entry["counted_qty"] = quantity(row, "counted_qty");
    entry["system_qty"] = quantity(row, "system_qty");
    entry["is_new_batch"] = field_as_i64(row, "is_new_batch");
    entry["updated_at"] = copy_or(row, "updated_at", "");
    out.push_back(std::move(entry));
  }
  return out;
}

std::vector<Json> product_rows_as_arrays(std::span<const Json> rows) {
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const Json& row : rows) {
    Json arr = Json::array();
    for (std::string_view column : OFFLINE_PRODUCT_COLUMNS) arr.push_back(field_or_null(row, column));
    out.push_back(std::move(arr));
  }
  return out;
}

std::vector<Json> barcode_rows_as_triples(std::span<const Json> rows) {
  std::vector<Json> out;
  out.reserve(rows.size());
  for (const Json& row : rows) {
    const int64_t is_gtin = field_as_string(row, "barcode_type") == "gtin" ? 1 : 0;
    out.push_back(Json::array({field_or_null(row, "product_code"), field_or_null(row, "barcode"), is_gtin}));
  }
  return out;
}

std::vector<std::string> import_serial_numbers(std::string_view product_code, std::string_view batch,
                                               int64_t row, int64_t from, int64_t to) {
  std::vector<std::string> out;
  // Past this point from is below to, so from + 1 can't overflow.
  if (to <= from) return out;
  // Row numbers are positions in an import; the guard only keeps r + 1 defined.
  const int64_t row_number = row < std::numeric_limits<int64_t>::max() ? row + 1 : row;
  const std::string prefix = std::string(product_code) + "-" + std::string(batch) + "-N" +
                             padded(row_number, 3) + "_";
  // The exit test sits before the increment, because with to at the int64_t maximum a k <= to
  // condition would overflow k. From 0 to 3 gives 01, 02 and 03.
  for (int64_t k = from + 1;; ++k) {
    out.push_back(prefix + padded(k, 2));
    if (k == to) break;
  }
  return out;
}

}  // namespace kestov
