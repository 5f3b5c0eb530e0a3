#include "core/stock/product_names.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>

#include "core/db/change_marks.h"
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

// The cards read so far under one mark of the catalogue, by trimmed code
// (null: no card has the code), kept for every connection of the database:
// after a commit that wrote no card, the lines of a large store find their
// cards without a read. Entries are only added, never changed or removed, so
// a card found stays valid while the whole is held.
//
// Safe to use from any number of threads: `mu` guards the map.
struct KeptCards {
  explicit KeptCards(int64_t m) : mark(m) {}
  const int64_t mark;
  mutable std::mutex mu;
  mutable std::unordered_map<std::string, std::unique_ptr<const JsonRow>> by_code;
};

constexpr const char* KEPT_CARDS_NAME = "cards of lines";

// The kept cards of the catalogue as `mark` says it is, made empty (and kept
// when `may_keep`) when none are; an older mark read by a reader behind
// another never replaces the newer.
std::shared_ptr<const KeptCards> kept_cards(Db& db, int64_t mark, bool may_keep) {
  auto kept = std::static_pointer_cast<const KeptCards>(db.shared().get(KEPT_CARDS_NAME));
  if (kept && kept->mark == mark) return kept;
  auto made = std::make_shared<const KeptCards>(mark);
  if (may_keep && (!kept || kept->mark < mark)) db.shared().put(KEPT_CARDS_NAME, made);
  return made;
}

// The cards of the lines' trimmed codes (`codes[i]` is line i's), by code.
struct CardsOfLines {
  std::shared_ptr<const KeptCards> kept;
  std::unordered_map<std::string_view, const Json*> by_code;
  const Json* of(const std::string& code) const {
    if (code.empty()) return nullptr;
    auto it = by_code.find(code);
    return it == by_code.end() ? nullptr : it->second;
  }
};

Result<CardsOfLines> cards_of_lines(Db& db, const std::vector<std::string>& line_codes) {
  SnapshotRead snapshot(db);
  auto mark = change_mark(db, MarkedTable::products);
  if (!mark) return std::move(mark).take_error();
  CardsOfLines out;
  out.kept = kept_cards(db, *mark, snapshot.may_keep());
  const KeptCards& kept = *out.kept;
  std::vector<SqlValue> missing;
  {
    std::lock_guard lock(kept.mu);
    for (const auto& code : line_codes) {
      if (code.empty() || out.by_code.count(code) != 0) continue;
      auto it = kept.by_code.find(code);
      if (it == kept.by_code.end()) {
        out.by_code.emplace(code, nullptr);
        missing.emplace_back(code);
      } else {
        out.by_code.emplace(code, it->second.get());
      }
    }
  }
  if (missing.empty()) return out;
  auto cards = sql_query_in_list(db, CARDS_OF_CODES, {}, std::move(missing), {});
  if (!cards) return std::move(cards).take_error();
  std::lock_guard lock(kept.mu);
  for (auto& card : *cards) {
    std::string code = field_as_string(card, "code");
    auto [it, added] = kept.by_code.try_emplace(std::move(code), std::make_unique<const JsonRow>(std::move(card)));
    auto line = out.by_code.find(it->first);
    if (line != out.by_code.end() && line->second == nullptr) line->second = it->second.get();
  }
  // Codes no card has are kept as such, so that they are not asked again.
  for (auto& [code, card] : out.by_code) {
    if (card == nullptr) kept.by_code.try_emplace(std::string(code), nullptr);
  }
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
