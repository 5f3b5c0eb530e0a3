/*
 * Flattens invoice lines into export rows, reading most fields through a list of alternative keys
 * so that bad data becomes a fallback value. Only the English name needs the catalogue, with at
 * most two queries a line, so a failed query is the one error that can end an export. Codes,
 * batches and dates are trimmed and have their digits converted, while amounts pass through
 * parse_amount before they are given their JSON number type.
 */
#include "core/export/invoice_rows.h"


#include <cmath>

#include "core/codes/keyboard_layout.h"
#include "core/db/query.h"
#include "core/export/export_words.h"
#include "core/util/arabic.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* SELECT_NAME_BY_CODE = "SELECT name_en FROM products WHERE code = ? LIMIT 1";
constexpr const char* SELECT_NAME_BY_GTIN = "SELECT name_en FROM products WHERE gtin = ? OR barcode = ? LIMIT 1";

// Present: what the alias lists and fallbacks of an export row accept.
bool is_present(const Json& v) {
  if (v.is_array() || v.is_object()) return true;
  return value_is_truthy(v);
}

std::string trimmed(std::string_view text) { return std::string(trim_ws(text)); }

// A name usable as the row's English name: not empty and without Arabic letters.
bool is_latin_name(std::string_view name) { return !name.empty() && !contains_arabic_block(name); }

// Prices: an integer when whole and below 9e15 in magnitude, else a number with a fraction.
Json number_form(double x) {
  if (!std::isfinite(x)) return nullptr;
  // A double holds whole numbers exactly up to 2^53, about 9.007e15, so the cast below this bound
  // loses nothing: 12.0 becomes 12, and 1250.5 stays a fraction.
  if (x == std::trunc(x) && std::fabs(x) < 9e15) return static_cast<int64_t>(x);
  return x;
}

std::string batch_text(const Json& line) {
  std::string batch = arabic_digits_to_ascii(trim_ws(first_present_field(line, {"batch_number", "batch"})));
  batch = decode_arabic_keyboard_layout(batch);
  const CharMap& layout = KEYBOARD_LAYOUT_MAP();
  bool mapped = false;
  // next_code_point moves pos past the character it reads, so the loop needs no step of its own;
  // it stops at the first character found in the layout map.
  for (std::size_t pos = 0; pos < batch.size() && !mapped;) mapped = layout.contains(next_code_point(batch, pos));
  if (mapped) batch = transliterate(batch, layout);
  return to_upper_unicode(batch);
}

// Tries the line's own Latin name, the catalogue, the line's name in Latin letters, and last the
// code: a line with only code 555 gives "PRODUCT 555", an empty one "ITEM".
Result<std::string> english_name(Db& db, const Json& line) {
  if (std::string own = trimmed(first_present_field(line, {"matched_name_en", "name_en", "product_name_en"}));
      is_latin_name(own)) {
    return to_upper_unicode(own);
  }
  const std::string code = trimmed(first_present_field(line, {"product_code", "code", "matched_code"}));
  const std::string gtin = trimmed(first_present_field(line, {"gtin", "raw_gtin_or_barcode", "barcode"}));

  std::optional<Json> candidate;
  if (!code.empty()) {
    auto row = sql_query_one(db, SELECT_NAME_BY_CODE, {code});
    if (!row) return std::move(row).take_error();
    candidate = std::move(*row);
  }
  // The second query also runs when the code found a product with an empty name_en. An Arabic
  // name_en counts as present, so it does not lead here; it is rejected below.
  if (!gtin.empty() && (!candidate || !is_present(field_or_null(*candidate, "name_en")))) {
    auto row = sql_query_one(db, SELECT_NAME_BY_GTIN, {gtin, gtin});
    if (!row) return std::move(row).take_error();
    if (*row) candidate = std::move(*row);
  }
  if (candidate) {
    if (std::string known = trimmed(value_as_string(field_or_null(*candidate, "name_en"))); is_latin_name(known)) {
      return to_upper_unicode(known);
    }
  }
  // name_en is read again because an Arabic one was passed over at the top and can still be
  // transliterated.
  if (std::string name = trimmed(first_present_field(line, {"name_en", "product_name", "name", "name_ar"}));
      !name.empty()) {
    return latin_product_name(name);
  }
  return code.empty() ? std::string("ITEM") : "PRODUCT " + code;
}

// Returns a reference, so `line` must outlive its use. A first value of 0 or "" gives way to the
// second, which may itself be null.
const Json& first_present_value(const Json& line, std::string_view first, std::string_view second) {
  const Json& a = field_or_null(line, first);
  return is_present(a) ? a : field_or_null(line, second);
}

}  // namespace

std::string first_present_field(const Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return {};
  for (std::string_view key : keys) {
    const Json& v = field_or_null(value, key);
    if (is_present(v)) return value_as_string(v);
  }
  return {};
}

double parse_amount(const Json& value) {
  if (value.is_null()) return 0;
  std::string text = arabic_digits_to_ascii(value_as_string(value));
  // Every comma goes, whatever its position: "1,250.50" reads as 1250.5.
  std::erase(text, ',');
  std::string_view t = trim_ws(text);
  if (t.empty()) return 0;
  const double x = text_to_f64(t);
  return std::isfinite(x) ? x : 0;
}

std::string latin_product_name(std::string_view text) {
  if (text.empty()) return {};
  // Arabic-Indic digits belong to the Arabic block, so they are converted before the block is
  // tested for and stripped.
  std::string name = trimmed(arabic_digits_to_ascii(text));
  if (!contains_arabic_block(name)) return to_upper_unicode(name);
  std::string joined;
  bool first = true;
  for (const std::string& word : collect_normalized_words(name)) {
    if (!first) joined += ' ';
    joined += word;
    first = false;
  }
  // Letters missing from the table, such as the Persian peh, come through transliteration
  // unchanged and are removed here.
  return to_upper_unicode(trim_ws(strip_arabic_block(joined)));
}

Result<std::vector<Json>> export_invoice_lines(Db& db, const Json& details) {
  std::vector<Json> rows;
  const Json& lines = field_or_null(details, "lines");
  if (!lines.is_array()) return rows;
  rows.reserve(lines.size());
  for (const Json& line : lines) {
    auto name = english_name(db, line);
    if (!name) return std::move(name).take_error();
    Json row = Json::object();
    row["product_code"] = arabic_digits_to_ascii(trim_ws(first_present_field(line, {"product_code", "code", "matched_code"})));
    row["name_en"] = std::move(*name);
    row["sales_price"] = number_form(parse_amount(first_present_value(line, "sales_price", "selling_price")));
    row["batch_number"] = batch_text(line);
    // The fraction is cut off, not rounded, and a value beyond 64 bits stops at the limit: 2.9
    // gives 2, -1.5 gives -1.
    row["quantity"] = f64_to_i64_saturating(parse_amount(first_present_value(line, "quantity", "quantite")));
    row["unit_price"] = number_form(parse_amount(first_present_value(line, "unit_price", "cost_price")));
    row["expiry_date"] = arabic_digits_to_ascii(trim_ws(first_present_field(line, {"expiry_date", "expiry"})));
    // Location is neither trimmed nor converted, so " A " keeps its spaces; 0 and false give an
    // empty text.
    const Json& location = field_or_null(line, "location");
    row["location"] = is_present(location) ? value_as_string(location) : std::string();
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kestov
