#include "core/stock/product_names.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/util/figures.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {
namespace {

constexpr const char* kCardsOfCodes =
    "SELECT code, name_en, name, cost_price, selling_price, unit_price FROM products WHERE code IN ({ph})";

// A store's lines newest first, each followed by the fields of the card whose
// code is the line's code trimmed of ASCII white space (null without one).
#define KESTOV_LINES_WITH_CARDS                                                                                \
  "SELECT e.*, p.code AS line_card_code, p.name_en AS line_card_name_en, p.name AS line_card_name, "           \
  "p.cost_price AS line_card_cost_price, p.selling_price AS line_card_selling_price, "                        \
  "p.unit_price AS line_card_unit_price FROM stocktake_entries e LEFT JOIN products p "                        \
  "ON p.code = TRIM(e.product_code, ' ' || char(9) || char(10) || char(11) || char(12) || char(13)) "         \
  "WHERE e.store_no = ?"
constexpr const char* kLinesWithCards = KESTOV_LINES_WITH_CARDS " ORDER BY e.id DESC";
constexpr const char* kLinesWithCardsFiltered =
    KESTOV_LINES_WITH_CARDS
    " AND (e.product_code LIKE ? OR e.product_name LIKE ? OR e.barcode LIKE ? OR e.gtin LIKE ? OR e.batch_number LIKE ?)"
    " ORDER BY e.id DESC";
#undef KESTOV_LINES_WITH_CARDS
// The card columns that close each row of the statements above, in order.
constexpr std::size_t kCardColumns = 6;
constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// A line's price counts as present when it is truthy and reads as a number other than 0.
bool price_present(const Json& v) { return value_is_truthy(v) && value_as_f64(v) != 0; }

// The fields of a line's card that complete it.
struct CardFields {
  const Json& name_en;
  const Json& name;
  const Json& cost_price;
  const Json& selling_price;
  const Json& unit_price;
};

// Completes one line from its card (none: null) and puts its batch number in form.
void complete_line(Json& line, const CardFields* card) {
  if (card != nullptr) {
    if (value_is_truthy(card->name_en)) {
      line["product_name"] = card->name_en;
    } else if (!value_is_truthy(field_or_null(line, "product_name"))) {
      if (value_is_truthy(card->name)) line["product_name"] = card->name;
    }
    if (!price_present(field_or_null(line, "cost_price"))) {
      if (value_is_truthy(card->cost_price)) line["cost_price"] = json_number(value_as_f64(card->cost_price));
    }
    if (!price_present(field_or_null(line, "selling_price"))) {
      const Json& source = first_truthy(card->selling_price, card->unit_price);
      if (value_is_truthy(source)) line["selling_price"] = json_number(value_as_f64(source));
    }
  }
  auto batch = line.find("batch_number");
  if (batch == line.end() || !value_is_truthy(*batch)) return;
  // Most batches are already in form; rewrite only those that change.
  std::string formed = to_upper_unicode(trim_ws(value_as_string(*batch)));
  if (!batch->is_string() || batch->get_ref<const std::string&>() != formed) *batch = std::move(formed);
}

CardFields fields_of_card(const Json& card) {
  return {field_or_null(card, "name_en"), field_or_null(card, "name"), field_or_null(card, "cost_price"),
          field_or_null(card, "selling_price"), field_or_null(card, "unit_price")};
}

// The code trimmed as the statement's TRIM does: ASCII white space only.
std::string_view trim_ascii_white_space(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kAsciiWhiteSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kAsciiWhiteSpace) - first + 1);
}

void drop_card_columns(Json::object_t& fields) {
  for (std::size_t c = 0; c < kCardColumns; ++c) fields.pop_back();
}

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
  auto cards = sql_query_in_list(db, kCardsOfCodes, {}, std::move(codes), {});
  if (!cards) return std::move(cards).take_error();
  std::unordered_map<std::string, const Json*> by_code;
  by_code.reserve(cards->size());
  for (const auto& card : *cards) by_code.emplace(field_as_string(card, "code"), &card);

  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto it = line_codes[i].empty() ? by_code.end() : by_code.find(line_codes[i]);
    if (it == by_code.end()) {
      complete_line(lines[i], nullptr);
    } else {
      const CardFields card = fields_of_card(*it->second);
      complete_line(lines[i], &card);
    }
  }
  return {};
}

Result<std::vector<JsonRow>> store_lines_with_cards(Db& db, const std::string& store_no, std::string_view search) {
  Result<std::vector<JsonRow>> read = Error{};
  if (search.empty()) {
    read = sql_query_rows(db, kLinesWithCards, {store_no});
  } else {
    std::string pattern = std::string("%").append(trim_ws(search)).append("%");
    read = sql_query_rows(db, kLinesWithCardsFiltered, {store_no, pattern, pattern, pattern, pattern, pattern});
  }
  if (!read) return std::move(read).take_error();
  std::vector<JsonRow>& lines = *read;

  // The statement's card is the one of the trimmed code whenever the code
  // needs no other trimming and came out of the database as stored; the rare
  // other lines are completed by product_prices_for_codes instead.
  std::vector<JsonRow> others;
  std::vector<std::size_t> other_at;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto& fields = lines[i].get_ref<Json::object_t&>();
    if (fields.size() < kCardColumns) return Error{"store lines: card columns missing"};
    const std::size_t at = fields.size() - kCardColumns;
    const std::string code = field_as_string(lines[i], "product_code");
    const std::string_view trimmed = trim_ws(code);
    if (trimmed != trim_ascii_white_space(code) || code.find(kReplacementCharacter) != std::string::npos) {
      drop_card_columns(fields);
      other_at.push_back(i);
      others.push_back(std::move(lines[i]));
      continue;
    }
    const auto card_at = fields.begin() + static_cast<std::ptrdiff_t>(at);
    const bool has_card = !trimmed.empty() && !card_at->second.is_null();
    Json card_values[kCardColumns - 1];
    for (std::size_t c = 1; c < kCardColumns; ++c) card_values[c - 1] = std::move(card_at[static_cast<std::ptrdiff_t>(c)].second);
    drop_card_columns(fields);
    if (has_card) {
      const CardFields card{card_values[0], card_values[1], card_values[2], card_values[3], card_values[4]};
      complete_line(lines[i], &card);
    } else {
      complete_line(lines[i], nullptr);
    }
  }
  if (!others.empty()) {
    if (auto st = product_prices_for_codes(db, others); !st) return std::move(st).take_error();
    for (std::size_t k = 0; k < others.size(); ++k) lines[other_at[k]] = std::move(others[k]);
  }
  return std::move(lines);
}

}  // namespace kestov
