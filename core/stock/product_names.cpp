#include "core/stock/product_names.h"

#include <optional>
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

// What the line's card gives it (nothing for a field that stays).
struct CardFill {
  const Json* name = nullptr;
  std::optional<Json> cost, sale;
};

CardFill card_fill(const Json& line_name, const Json& line_cost, const Json& line_sale, const Json& card) {
  CardFill fill;
  const Json& name_en = field_or_null(card, "name_en");
  if (value_is_truthy(name_en)) {
    fill.name = &name_en;
  } else if (!value_is_truthy(line_name)) {
    const Json& name = field_or_null(card, "name");
    if (value_is_truthy(name)) fill.name = &name;
  }
  if (!price_present(line_cost)) {
    const Json& cost = field_or_null(card, "cost_price");
    if (value_is_truthy(cost)) fill.cost = json_number(value_as_f64(cost));
  }
  if (!price_present(line_sale)) {
    const Json& source = first_truthy(field_or_null(card, "selling_price"), field_or_null(card, "unit_price"));
    if (value_is_truthy(source)) fill.sale = json_number(value_as_f64(source));
  }
  return fill;
}

// Every truthy batch in its trimmed, upper-cased form. Most batches are
// already in form; only those that change are rewritten.
void form_batch(Json& batch) {
  if (!value_is_truthy(batch)) return;
  std::string formed = to_upper_unicode(trim_ws(value_as_string(batch)));
  if (!batch.is_string() || batch.get_ref<const std::string&>() != formed) batch = std::move(formed);
}

// The cards of the lines' trimmed codes (`codes[i]` is line i's), by code.
struct CardsOfLines {
  std::vector<JsonRow> rows;
  std::unordered_map<std::string, const Json*> by_code;
  const Json* of(const std::string& code) const {
    if (code.empty()) return nullptr;
    auto it = by_code.find(code);
    return it == by_code.end() ? nullptr : it->second;
  }
};

Result<CardsOfLines> cards_of_lines(Db& db, const std::vector<std::string>& line_codes) {
  std::vector<SqlValue> codes;
  std::unordered_set<std::string_view> seen;
  for (const auto& code : line_codes) {
    if (code.empty() || !seen.insert(code).second) continue;
    codes.emplace_back(code);
  }
  auto cards = sql_query_in_list(db, CARDS_OF_CODES, {}, std::move(codes), {});
  if (!cards) return std::move(cards).take_error();
  CardsOfLines out;
  out.rows = std::move(*cards);
  out.by_code.reserve(out.rows.size());
  for (const auto& card : out.rows) out.by_code.emplace(field_as_string(card, "code"), &card);
  return out;
}

}  // namespace

Status product_prices_for_codes(Db& db, std::vector<JsonRow>& lines) {
  // Each line's trimmed code, read once.
  std::vector<std::string> line_codes;
  line_codes.reserve(lines.size());
  for (const auto& line : lines) line_codes.emplace_back(trim_ws(field_as_string(line, "product_code")));
  auto cards = cards_of_lines(db, line_codes);
  if (!cards) return std::move(cards).take_error();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Json& line = lines[i];
    if (const Json* card = cards->of(line_codes[i])) {
      CardFill fill = card_fill(field_or_null(line, "product_name"), field_or_null(line, "cost_price"),
                                field_or_null(line, "selling_price"), *card);
      if (fill.name) line["product_name"] = *fill.name;
      if (fill.cost) line["cost_price"] = std::move(*fill.cost);
      if (fill.sale) line["selling_price"] = std::move(*fill.sale);
    }
    auto batch = line.find("batch_number");
    if (batch != line.end()) form_batch(*batch);
  }
  return {};
}

Status product_prices_for_cells(Db& db, CellRows& lines, const LineFields& at) {
  const std::size_t count = lines.rows();
  std::vector<std::string> line_codes;
  line_codes.reserve(count);
  for (std::size_t i = 0; i < count; ++i) line_codes.emplace_back(trim_ws(value_as_string(lines.row(i)[at.product_code])));
  auto cards = cards_of_lines(db, line_codes);
  if (!cards) return std::move(cards).take_error();
  for (std::size_t i = 0; i < count; ++i) {
    Json* line = lines.row(i);
    if (const Json* card = cards->of(line_codes[i])) {
      CardFill fill = card_fill(line[at.product_name], line[at.cost_price], line[at.selling_price], *card);
      if (fill.name) line[at.product_name] = *fill.name;
      if (fill.cost) line[at.cost_price] = std::move(*fill.cost);
      if (fill.sale) line[at.selling_price] = std::move(*fill.sale);
    }
    form_batch(line[at.batch_number]);
  }
  return {};
}

std::optional<LineFields> line_fields(const CellRows& lines) {
  if (!lines.distinct_names()) return std::nullopt;
  auto code = lines.column("product_code"), name = lines.column("product_name"), cost = lines.column("cost_price"),
       sale = lines.column("selling_price"), batch = lines.column("batch_number");
  if (!code || !name || !cost || !sale || !batch) return std::nullopt;
  return LineFields{*code, *name, *cost, *sale, *batch};
}

}  // namespace kestov
