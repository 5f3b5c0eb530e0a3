#include "core/reports/upload_columns.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "core/util/rows.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr std::string_view CODE_WORDS[] = {"product ref", "product_ref", "item code", "product code", "كود", "code",
                                           "ref", "رقم الصنف", "رمز الصنف", "item_id", "pcode", "sku"};
constexpr std::string_view NAME_WORDS[] = {"product name", "item name", "اسم", "name", "description", "الصنف", "المادة"};
constexpr std::string_view SALE_WORDS[] = {"batch sales price", "product sales price", "sales price", "سعر البيع", "بيع",
                                           "sale", "retail", "unit price", "سعر"};
constexpr std::string_view COST_WORDS[] = {"cost price", "unit cost", "تكلفة", "cost", "سعر التكلفة", "شراء"};
constexpr std::string_view BATCH_VALUE_WORDS[] = {"value w/o tax", "batch value", "قيمة التشغيلة", "إجمالي التكلفة", "قيمة"};
constexpr std::string_view EXPIRY_WORDS[] = {"expiry date", "صلاحية", "expiry", "exp", "تاريخ الصلاحية", "انتهاء"};
constexpr std::string_view QTY_WORDS[] = {"quantity", "كمية", "qty", "الرصيد", "الكمية", "stock", "balance"};
constexpr std::string_view BATCH_WORDS[] = {"batch number", "تشغيلة", "batch", "lot", "الباتش", "الدفعة"};
constexpr std::string_view BARCODE_WORDS[] = {"gtin", "باركود", "barcode", "ean"};

constexpr UploadFieldWords FIELDS[] = {
    {"code", CODE_WORDS},   {"name", NAME_WORDS},         {"sale", SALE_WORDS},
    {"cost", COST_WORDS},   {"batch_val", BATCH_VALUE_WORDS}, {"expiry", EXPIRY_WORDS},
    {"qty", QTY_WORDS},     {"batch", BATCH_WORDS},       {"barcode", BARCODE_WORDS},
};
constexpr std::size_t FIELD_COUNT = std::size(FIELDS);
static_assert(FIELD_COUNT == 9);

// The keys of col_idx, in the answer's order.
constexpr std::string_view ANSWER_ORDER[] = {"code", "name", "cost", "sale", "expiry", "qty", "batch", "barcode", "batch_val"};

// How strongly one header cell names one field, as one number so that sums
// compare in the order of the rules: every exact match first, then the number
// of fields found, then the length of the matched words (in characters), and
// last the earlier columns. Columns beyond MAX_COLUMNS are not looked at.
constexpr int64_t EXACT_WEIGHT = 1'000'000'000'000;
constexpr int64_t FOUND_WEIGHT = 1'000'000'000;
constexpr int64_t LENGTH_WEIGHT = 1'000'000;
constexpr std::size_t MAX_COLUMNS = 100'000;

// The weight of a cell for a field, 0 when none of the field's words is in it.
int64_t match_weight(std::string_view cell, const UploadFieldWords& field, std::size_t column) {
  if (cell.empty()) return 0;
  bool exact = false;
  std::size_t longest = 0;
  for (std::string_view word : field.words) {
    if (cell.find(word) == std::string_view::npos) continue;
    longest = std::max(longest, char_count(word));
    if (cell == word) exact = true;
  }
  if (longest == 0) return 0;
  return (exact ? EXACT_WEIGHT : 0) + FOUND_WEIGHT + static_cast<int64_t>(longest) * LENGTH_WEIGHT -
         static_cast<int64_t>(column);
}

std::size_t header_row_index(std::span<const Json> rows) {
  const std::size_t n = std::min(rows.size(), UPLOAD_DETECT_ROWS);
  for (std::size_t r = 0; r < n; ++r) {
    if (!rows[r].is_array()) continue;
    std::vector<Json> cells(rows[r].begin(), rows[r].end());
    std::string joined;
    bool first = true;
    for (const std::string& text : cells_as_lower(cells)) {
      if (!first) joined.push_back(' ');
      first = false;
      joined += text;
    }
    int markers = 0;
    for (std::string_view marker : HEADER_ROW_MARKERS) {
      if (joined.find(marker) != std::string::npos) ++markers;
    }
    if (markers >= 2) return r;
  }
  return 0;
}

// The column of each field (-1 for none) for the header texts: the
// assignment, each column to at most one field, whose total weight is
// largest. A field that ends up in some column is best served by one of its
// own nine best columns (at most eight of them can be taken by the other
// fields), so only those columns take part in the search over field subsets.
std::array<int64_t, FIELD_COUNT> assign_columns(const std::vector<std::string>& headers) {
  std::array<int64_t, FIELD_COUNT> columns;
  columns.fill(-1);
  const std::size_t n = std::min(headers.size(), MAX_COLUMNS);

  std::vector<std::size_t> candidates;
  for (std::size_t f = 0; f < FIELD_COUNT; ++f) {
    std::vector<std::pair<int64_t, std::size_t>> best;
    for (std::size_t j = 0; j < n; ++j) {
      const int64_t w = match_weight(headers[j], FIELDS[f], j);
      if (w > 0) best.emplace_back(w, j);
    }
    const std::size_t keep = std::min(best.size(), FIELD_COUNT);
    std::partial_sort(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(keep), best.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    for (std::size_t i = 0; i < keep; ++i) candidates.push_back(best[i].second);
  }
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  if (candidates.empty()) return columns;

  // best[mask]: the largest weight with exactly the fields of `mask` placed
  // among the candidate columns seen so far; choice[c][mask]: the field that
  // candidate c took on the way to it (-1 for none).
  constexpr std::size_t MASKS = std::size_t{1} << FIELD_COUNT;
  constexpr int64_t UNREACHED = INT64_MIN;
  std::vector<int64_t> best(MASKS, UNREACHED);
  best[0] = 0;
  std::vector<std::array<int8_t, MASKS>> choice(candidates.size());
  for (std::size_t c = 0; c < candidates.size(); ++c) {
    const std::size_t j = candidates[c];
    std::array<int64_t, FIELD_COUNT> w{};
    for (std::size_t f = 0; f < FIELD_COUNT; ++f) w[f] = match_weight(headers[j], FIELDS[f], j);
    std::vector<int64_t> next = best;
    choice[c].fill(-1);
    for (std::size_t mask = 0; mask < MASKS; ++mask) {
      if (best[mask] == UNREACHED) continue;
      for (std::size_t f = 0; f < FIELD_COUNT; ++f) {
        if (w[f] == 0 || (mask & (std::size_t{1} << f))) continue;
        const std::size_t to = mask | (std::size_t{1} << f);
        if (best[mask] + w[f] > next[to]) {
          next[to] = best[mask] + w[f];
          choice[c][to] = static_cast<int8_t>(f);
        }
      }
    }
    best = std::move(next);
  }
  std::size_t mask = 0;
  for (std::size_t m = 1; m < MASKS; ++m) {
    if (best[m] != UNREACHED && best[m] > best[mask]) mask = m;
  }
  for (std::size_t c = candidates.size(); c-- > 0;) {
    const int8_t f = choice[c][mask];
    if (f < 0) continue;
    columns[static_cast<std::size_t>(f)] = static_cast<int64_t>(candidates[c]);
    mask &= ~(std::size_t{1} << f);
  }
  return columns;
}

}  // namespace

std::span<const UploadFieldWords> UPLOAD_HEADER_SYNONYMS() { return FIELDS; }

Json stock_upload_detect(std::span<const Json> rows) {
  const std::size_t header = header_row_index(rows);
  std::vector<std::string> headers;
  if (header < rows.size() && rows[header].is_array()) {
    std::vector<Json> cells(rows[header].begin(), rows[header].end());
    headers = cells_as_lower_trimmed(cells);
  }
  const auto columns = assign_columns(headers);

  Json col_idx = Json::object();
  for (std::string_view key : ANSWER_ORDER) {
    for (std::size_t f = 0; f < FIELD_COUNT; ++f) {
      if (FIELDS[f].field == key) col_idx[std::string(key)] = columns[f];
    }
  }
  Json answer = Json::object();
  answer["header_row_idx"] = static_cast<int64_t>(header);
  answer["col_idx"] = std::move(col_idx);
  return answer;
}

}  // namespace kestov
