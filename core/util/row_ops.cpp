/*
 * Small operations on lists of JSON rows: finding a row, summing counted values, gathering keys
 * into sets and maps, filtering rows and picking cells. Fields are read through the shared JSON
 * conversions. The collect functions add to a container the caller owns without clearing it, so
 * several lists can be gathered into one. Found rows are returned as pointers into the caller's
 * list and hold only as long as that list does.
 */
#include "core/util/row_ops.h"

#include <algorithm>
#include <cmath>

#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {

namespace {

double sum_counted_times(std::span<const Json> rows, std::string_view price_key) {
  double total = 0;
  for (const Json& r : rows) total += field_as_f64(r, "counted_qty") * field_as_f64(r, price_key);
  return total;
}

bool known_name(const Json& row, const TextSet& known) {
  for (std::string_view key : {"name", "name_en", "name_ar"}) {
    const std::string text = field_as_string(row, key);
    if (text.empty()) continue;
    // The row's name is trimmed before the lookup, so the set has to hold trimmed names. One known
    // name out of the three is enough.
    if (known.count(std::string(trim_ws(text)))) return true;
  }
  return false;
}

}  // namespace

const Json* find_row_by_batch_number(std::span<const Json> rows, std::string_view batch) {
  for (const Json& r : rows) {
    // Only the row's side is trimmed and upper-cased; the caller must pass batch in that form
    // already, so "AB1" finds " ab1 " but "ab1" does not.
    if (to_upper_unicode(trim_ws(field_as_string(r, "batch_number"))) == batch) return &r;
  }
  return nullptr;
}

const Json* find_row_counted_below_system(std::span<const Json> rows) {
  for (const Json& r : rows) {
    // Strictly below: a row whose count equals the system quantity is passed over.
    if (field_as_f64(r, "counted_qty") < field_as_f64(r, "system_qty")) return &r;
  }
  return nullptr;
}

double sum_counted_cost_value(std::span<const Json> rows) { return sum_counted_times(rows, "cost_price"); }

double sum_counted_sale_value(std::span<const Json> rows) {
  return sum_counted_times(rows, "selling_price");
}

void collect_code_set(std::span<const Json> rows, TextSet& set) {
  for (const Json& r : rows) set.insert(field_as_string(r, "code"));
}

std::string code_batch_key(std::string_view product_code, std::string_view batch_number) {
  std::string key;
  key.reserve(product_code.size() + 1 + batch_number.size());
  key.append(product_code);
  // The NUL keeps the two parts apart: without it "A" with "B1" and "AB" with "1" would give the
  // same key.
  key.push_back('\0');
  key.append(batch_number);
  return key;
}

void collect_code_batch_keys(std::span<const Json> rows, TextSet& set) {
  for (const Json& r : rows) {
    set.insert(code_batch_key(field_as_string(r, "product_code"), field_as_string(r, "batch_number")));
  }
}

void collect_store_names(std::span<const Json> rows, StoreNameMap& map) {
  // When a store number occurs more than once, the last row's name wins.
  for (const Json& r : rows) map.insert_or_assign(field_as_string(r, "store_no"), field_or_null(r, "store_name"));
}

std::string min_first_counted_at(std::span<const Json> rows, std::string start) {
  for (const Json& r : rows) {
    std::string t = field_as_string(r, "first_counted_at");
    // Texts compare byte by byte, which matches time order only when all the times share one
    // fixed-width layout. An empty start stays empty, since no text sorts before it.
    if (!t.empty() && std::string_view(t).compare(start) < 0) start = std::move(t);
  }
  return start;
}

void retain_rows_new_code(std::vector<const Json*>& rows, const TextSet& existing) {
  std::erase_if(rows, [&](const Json* r) {
    const std::string code = field_as_string(*r, "code");
    // Rows without a code are kept, as there is nothing to look up.
    return !code.empty() && existing.count(code) > 0;
  });
}

void retain_rows_code_or_new_name(std::vector<const Json*>& rows, const TextSet& known) {
  std::erase_if(rows, [&](const Json* r) {
    // A row with a code stays whatever its name; names decide only for rows without one.
    if (!field_as_string(*r, "code").empty()) return false;
    return known_name(*r, known);
  });
}

Json mapped_cell(const Json& mapping, std::span<const Json> cells, std::string_view field) {
  if (!mapping.is_object()) return nullptr;
  auto it = mapping.find(field);
  if (it == mapping.end()) return nullptr;
  const double index = std::trunc(value_as_f64(*it));
  // Written as a negation so that NaN is refused too. Both bounds are checked before the cast,
  // which is undefined for a double that size_t cannot hold. An index of 2.7 picks cell 2, and
  // -0.5 truncates to zero and picks cell 0.
  if (!(index >= 0) || index >= static_cast<double>(cells.size())) return nullptr;
  return cells[static_cast<size_t>(index)];
}

Json first_of_list_or_field(const Json& obj, std::string_view list_key, std::string_view single_key) {
  const Json& list = field_or_null(obj, list_key);
  // An empty list falls back to the single field, but a first element that is null is returned as
  // it is.
  if (list.is_array() && !list.empty()) return list.front();
  return field_or_null(obj, single_key);
}

Json get_cloned(const Json& obj, std::string_view key) { return field_or_null(obj, key); }

}  // namespace kestov
