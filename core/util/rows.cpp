/*
 * Turns lists of JSON values into texts, pairs, cell lists or filtered selections, mostly in one
 * pass that keeps input order. The column readers share field_texts, and the two lower-casing
 * readers share cells_as_lower_impl, so a change to either helper reaches all its callers.
 * Functions that select rows hand back pointers into the caller's span, while the text conversions
 * hand back owned strings. No state is kept between calls.
 */
#include "core/util/rows.h"

#include <algorithm>

#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {

namespace {

// Gives exactly one text per row, "" included, so that index i of the result belongs to row i.
std::vector<std::string> field_texts(std::span<const Json> rows, std::string_view key) {
  std::vector<std::string> out;
  out.reserve(rows.size());
  for (const Json& r : rows) out.push_back(field_as_string(r, key));
  return out;
}

// The truthiness test runs on the JSON value, before it becomes text. The number 0 therefore gives
// "", while the text "0" is judged as a text.
std::vector<std::string> cells_as_lower_impl(std::span<const Json> cells, bool trim) {
  std::vector<std::string> out;
  out.reserve(cells.size());
  for (const Json& c : cells) {
    std::string text = value_is_truthy(c) ? value_as_string(c) : std::string();
    out.push_back(to_lower_unicode(trim ? trim_ws(text) : std::string_view(text)));
  }
  return out;
}

}  // namespace

std::vector<std::string> values_as_strings(std::span<const Json> values) {
  std::vector<std::string> out;
  out.reserve(values.size());
  for (const Json& v : values) out.push_back(value_as_string(v));
  return out;
}

std::vector<std::string> store_numbers_of_rows(std::span<const Json> rows) {
  return field_texts(rows, "store_no");
}

std::vector<std::string> names_of_rows(std::span<const Json> rows) { return field_texts(rows, "name"); }

std::vector<std::string> product_codes_of_rows(std::span<const Json> rows) {
  return field_texts(rows, "product_code");
}

std::vector<std::pair<std::string, std::string>> code_barcode_pairs(std::span<const Json> rows) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(rows.size());
  for (const Json& r : rows) {
    // Each trimmed view points into a temporary string that lives until the end of this statement,
    // so the copy into std::string must happen right here.
    out.emplace_back(std::string(trim_ws(field_as_string(r, "product_code"))),
                     std::string(trim_ws(field_as_string(r, "barcode"))));
  }
  return out;
}

std::vector<std::string> cells_as_lower_trimmed(std::span<const Json> cells) {
  return cells_as_lower_impl(cells, true);
}

std::vector<std::string> cells_as_lower(std::span<const Json> cells) {
  return cells_as_lower_impl(cells, false);
}

std::vector<std::pair<std::string, std::string>> headers_with_normalized(std::span<const Json> cells) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(cells.size());
  for (const Json& c : cells) {
    std::string text = value_as_string(c);
    // The normalized form must be made before the next statement moves `text` away.
    std::string normalized = to_lower_unicode(trim_ws(text));
    out.emplace_back(std::move(normalized), std::move(text));
  }
  return out;
}

std::vector<std::vector<Json>> rows_as_cell_lists(std::span<const Json> values) {
  std::vector<std::vector<Json>> out;
  out.reserve(values.size());
  for (const Json& v : values) {
    if (v.is_array()) {
      out.emplace_back(v.begin(), v.end());
    } else {
      // A value that is no array still takes a slot, which keeps result index and input index the
      // same.
      out.emplace_back();
    }
  }
  return out;
}

std::vector<std::string> trimmed_nonempty_texts(std::span<const Json> values) {
  std::vector<std::string> out;
  for (const Json& v : values) {
    std::string text = value_as_string(v);
    std::string_view t = trim_ws(text);
    // `t` is a view into `text`, which dies at the end of this pass, so the kept piece is copied.
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> strings_not_in_set(std::span<const std::string> texts, const TextSet& set) {
  std::vector<std::string> out;
  for (const std::string& t : texts) {
    if (!set.count(t)) out.push_back(t);
  }
  return out;
}

// The views stay valid only while the strings behind `texts` are neither changed nor destroyed.
std::vector<std::string_view> codes_not_in_set(std::span<const std::string> texts, const TextSet& set) {
  std::vector<std::string_view> out;
  for (const std::string& t : texts) {
    if (!set.count(t)) out.emplace_back(t);
  }
  return out;
}

void retain_nonempty_strings(std::vector<std::string>& texts) {
  std::erase_if(texts, [](const std::string& t) { return t.empty(); });
}

void retain_strings_in_list(std::vector<std::string>& texts, std::span<const std::string> allowed) {
  // Holding views avoids copying the allowed texts. They point into `allowed`, whose strings must
  // stay unchanged while erase_if moves the kept texts forward. An empty `allowed` removes
  // everything.
  const std::unordered_set<std::string_view> keep(allowed.begin(), allowed.end());
  std::erase_if(texts, [&](const std::string& t) { return !keep.count(t); });
}

std::vector<const Json*> rows_with_batch_number(std::span<const Json> rows) {
  std::vector<const Json*> out;
  for (const Json& r : rows) {
    const Json& batch = field_or_null(r, "batch_number");
    // The test is on the text and not on truthiness: a batch of 0 reads as "0" and is kept.
    if (!batch.is_null() && !value_as_string(batch).empty()) out.push_back(&r);
  }
  return out;
}

std::vector<const Json*> rows_without_code(std::span<const Json> rows) {
  std::vector<const Json*> out;
  for (const Json& r : rows) {
    if (field_as_string(r, "code").empty()) out.push_back(&r);
  }
  return out;
}

// Takes the rows by value so that a caller that is done with them can move them in; each row is
// then moved into the map and not copied.
RowsByCode code_set_of_rows(std::vector<Json> rows) {
  RowsByCode out;
  out.reserve(rows.size());
  for (Json& r : rows) {
    // The key has to be read before the row is moved from in the next statement.
    std::string code = field_as_string(r, "code");
    out.insert_or_assign(std::move(code), std::move(r));
  }
  return out;
}

std::vector<Json> mobile_scan_payloads(std::span<const Json> messages) {
  std::vector<Json> out;
  for (const Json& m : messages) {
    if (is_mobile_scan_message(m)) out.push_back(field_or_null(m, "payload"));
  }
  return out;
}


}  // namespace kestov
