#include "core/stock/product_names.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/util/figures.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* CARDS_OF_CODES =
    "SELECT code, name_en, name, cost_price, selling_price, unit_price FROM products WHERE code IN ({ph})";

// A line's price counts as present when it is truthy and reads as a number other than 0.
bool price_present(const Json& v) { return value_is_truthy(v) && value_as_f64(v) != 0; }

}  // namespace

Status product_prices_for_codes(Db& db, std::vector<JsonRow>& lines) {
  // Each line's trimmed code, read once.
  std::vector<std::string> line_codes;
  line_codes.reserve(lines.size());
  std::vector<SqlValue> codes;
  std::unordered_set<std::string_view> seen;
  for (const auto& line : lines) line_codes.emplace_back(trim_ws(field_as_string(line, "product_code")));
  for (const auto& code : line_codes) {
    if (code.empty() || !seen.insert(code).second) continue;
    codes.emplace_back(code);
  }
  auto cards = sql_query_in_list(db, CARDS_OF_CODES, {}, std::move(codes), {});
  if (!cards) return std::move(cards).take_error();
  std::unordered_map<std::string, const Json*> by_code;
  by_code.reserve(cards->size());
  for (const auto& card : *cards) by_code.emplace(field_as_string(card, "code"), &card);

  for (std::size_t i = 0; i < lines.size(); ++i) {
    Json& line = lines[i];
    auto it = line_codes[i].empty() ? by_code.end() : by_code.find(line_codes[i]);
    if (it != by_code.end()) {
      const Json& card = *it->second;
      const Json& name_en = field_or_null(card, "name_en");
      if (value_is_truthy(name_en)) {
        line["product_name"] = name_en;
      } else if (!value_is_truthy(field_or_null(line, "product_name"))) {
        const Json& name = field_or_null(card, "name");
        if (value_is_truthy(name)) line["product_name"] = name;
      }
      if (!price_present(field_or_null(line, "cost_price"))) {
        const Json& cost = field_or_null(card, "cost_price");
        if (value_is_truthy(cost)) line["cost_price"] = json_number(value_as_f64(cost));
      }
      if (!price_present(field_or_null(line, "selling_price"))) {
        const Json& source = first_truthy(field_or_null(card, "selling_price"), field_or_null(card, "unit_price"));
        if (value_is_truthy(source)) line["selling_price"] = json_number(value_as_f64(source));
      }
    }
    auto batch = line.find("batch_number");
    if (batch == line.end() || !value_is_truthy(*batch)) continue;
    // Most batches are already in form; rewrite only those that change.
    std::string formed = to_upper_unicode(trim_ws(value_as_string(*batch)));
    if (!batch->is_string() || batch->get_ref<const std::string&>() != formed) *batch = std::move(formed);
  }
  return {};
}

}  // namespace kestov
