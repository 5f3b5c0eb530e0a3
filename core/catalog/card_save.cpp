/*
 * Turns a loosely filled JSON body into one complete product card. The save settles the code
 * first, then derives names, prices and code lists, then writes the card, its barcode rows and the
 * search index, and last the change and audit rows. The order matters: the old card is read before
 * it is overwritten, and the index is released only when the barcode rows stand. Free codes come
 * from probing the table, both for a body without a code and for a new code found taken just
 * before the write.
 */
#include "core/catalog/card_save.h"

#include <algorithm>
#include <vector>

#include "core/catalog/barcodes.h"
#include "core/catalog/change_log.h"
#include "core/catalog/product_lookup.h"
#include "core/catalog/search_hold.h"
#include "core/codes/clean_code.h"
#include "core/codes/gtin.h"
#include "core/codes/name_normalize.h"
#include "core/db/query.h"
#include "core/util/json_value.h"
#include "core/util/text.h"
#include "core/util/unique_texts.h"

namespace kestov {
namespace {

// GLOB asks only that the code begin with a digit, and CAST reads the leading digits, so "12000A"
// counts as 12000.
constexpr const char* MAX_NUMERIC_CODE =
    "SELECT MAX(CAST(code AS INTEGER)) AS m FROM products WHERE code GLOB '[0-9]*' AND length(code) <= 10";
constexpr const char* CODE_TAKEN = "SELECT 1 AS x FROM products WHERE code = ?";
// The conflict clause updates the row in place, so its id survives. The 19 placeholders follow the
// column list; a column added here needs its value at the same place in the save, and its own line
// in the update part.
constexpr const char* UPSERT_CARD =
    "INSERT INTO products (code, gtin, barcode, name_ar, name_en, name, scientific_name, company, category, "
    "selling_price, wholesale_price, unit_price, cost_price, tax_rate, unit, unit_divisions, normalized_name, "
    "normalized_name_ar, normalized_name_en, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP) "
    "ON CONFLICT(code) DO UPDATE SET gtin = excluded.gtin, barcode = excluded.barcode, name_ar = excluded.name_ar, "
    "name_en = excluded.name_en, name = excluded.name, scientific_name = excluded.scientific_name, "
    "company = excluded.company, category = excluded.category, selling_price = excluded.selling_price, "
    "wholesale_price = excluded.wholesale_price, unit_price = excluded.unit_price, cost_price = excluded.cost_price, "
    "tax_rate = excluded.tax_rate, unit = excluded.unit, unit_divisions = excluded.unit_divisions, "
    "normalized_name = excluded.normalized_name, normalized_name_ar = excluded.normalized_name_ar, "
    "normalized_name_en = excluded.normalized_name_en, updated_at = CURRENT_TIMESTAMP";
constexpr const char* DELETE_BARCODE_ROWS = "DELETE FROM product_barcodes WHERE product_code = ?";

// Numeric codes start above this, whatever lower codes exist.
constexpr int64_t FIRST_FREE_CODE = 10001;

constexpr const char* DEFAULT_UNIT = "علبة";
constexpr const char* SAVED_MESSAGE = "تم حفظ بطاقة الصنف بنجاح";

std::string trimmed_text(const Json& body, std::string_view key) {
  return std::string(trim_ws(value_as_string(field_or_null(body, key))));
}

// A number as it is stored: an integer when whole and below 9e15, else a real.
Json stored_number(double x) {
  SqlValue v = float_to_sql_value(x);
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  return x;
}

// The raw codes of one list: the primary key, the extra codes, the list key,
// and the single key only when nothing came before it.
std::vector<std::string> raw_codes(const Json& body, std::string_view primary, std::string_view extra,
                                   std::string_view list, std::string_view single) {
  std::vector<std::string> out;
  if (const Json& v = field_or_null(body, primary); value_is_truthy(v)) out.emplace_back(trim_ws(value_as_string(v)));
  // Extra codes always pass through parse_code_list, whereas the list key below does so only when
  // it is not an array; array items are taken one by one as they are. The callers clean every code
  // afterwards.
  if (const Json& v = field_or_null(body, extra); value_is_truthy(v))
    for (auto& c : parse_code_list(v)) out.push_back(std::move(c));
  if (const Json& v = field_or_null(body, list); value_is_truthy(v)) {
    if (v.is_array()) {
      for (const auto& item : v) out.push_back(value_as_string(item));
    } else {
      for (auto& c : parse_code_list(v)) out.push_back(std::move(c));
    }
  }
  // Tested against what was collected, not against which keys were present: an empty list still
  // lets the single key count.
  if (const Json& v = field_or_null(body, single); value_is_truthy(v) && out.empty())
    for (auto& c : parse_code_list(v)) out.push_back(std::move(c));
  return out;
}

// Codes that clean to nothing are dropped here, so no empty barcode row is written.
void keep_first(UniqueTexts& list, std::string code) {
  if (!code.empty()) list.add(std::move(code));
}

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i];
  return out;
}

}  // namespace

Result<std::string> next_product_code(Db& db) {
  auto row = sql_query_one(db, MAX_NUMERIC_CODE);
  if (!row) return std::move(row).take_error();
  int64_t candidate = FIRST_FREE_CODE;
  if (row->has_value()) {
    const Json& m = field_or_null(**row, "m");
    // A highest code of 9999 keeps 10001 as the start, 10000 gives 10001 and 12000 gives 12001.
    if (!m.is_null() && value_as_f64(m) >= 10000) candidate = f64_to_i64_saturating(value_as_f64(m)) + 1;
  }
  // The maximum leaves out codes longer than 10 characters, so the candidate may still be in use:
  // after 9999999999 comes 10000000000, which the query above cannot see. Probing goes upward
  // until a code is free.
  for (;; ++candidate) {
    std::string code = std::to_string(candidate);
    auto taken = sql_query_one(db, CODE_TAKEN, {code});
    if (!taken) return std::move(taken).take_error();
    if (!taken->has_value()) return code;
  }
}

Result<Json> save_product_card(Db& db, const Json& given, std::string_view user_name) {
  // A body that is not an object counts as an empty one, so it still creates a card, from defaults
  // and a fresh code.
  const Json body = given.is_object() ? given : Json::object();

  std::string code = clean_code_cell(value_as_string(field_or_null(body, "code")));
  std::optional<ProductCard> old;
  if (!code.empty()) {
    auto found = product_by_code(db, code);
    if (!found) return std::move(found).take_error();
    old = std::move(*found);
  } else {
    auto next = next_product_code(db);
    if (!next) return std::move(next).take_error();
    code = std::move(*next);
  }
  // Fixed by the lookup of the given code; it later chooses between the create and update audit
  // rows and decides whether the code is checked again.
  const bool creating = !old.has_value();

  const std::string name_ar = trimmed_text(body, "name_ar");
  const std::string name_en = trimmed_text(body, "name_en");
  // The English name wins, then the Arabic one, then the plain name. With all three empty the name
  // is built from the code, as in "صنف 10001".
  std::string display = !name_en.empty() ? name_en : !name_ar.empty() ? name_ar : trimmed_text(body, "name");
  if (display.empty()) display = "صنف " + code;

  const std::string scientific_name = trimmed_text(body, "scientific_name");
  const std::string company = trimmed_text(body, "company");
  const std::string category = trimmed_text(body, "category");
  const double selling_price = value_as_f64(field_or_null(body, "selling_price"));
  const double wholesale_price = value_as_f64(field_or_null(body, "wholesale_price"));
  const double tax_rate = value_as_f64(field_or_null(body, "tax_rate"));
  const Json& unit_price_value = field_or_null(body, "unit_price");
  // One figure fills both the unit_price and cost_price columns: a body with only cost_price 7.5
  // stores 7.5 in each.
  const double unit_cost = value_is_truthy(unit_price_value) ? value_as_f64(unit_price_value)
                                                            : value_as_f64(field_or_null(body, "cost_price"));
  const Json& unit_value = field_or_null(body, "unit");
  const std::string unit = value_is_truthy(unit_value) ? std::string(trim_ws(value_as_string(unit_value))) : DEFAULT_UNIT;
  const std::string unit_divisions = trimmed_text(body, "unit_divisions");

  UniqueTexts barcode_set;
  for (const auto& raw : raw_codes(body, "primary_barcode", "extra_barcodes", "barcode_list", "barcode"))
    keep_first(barcode_set, clean_code(raw));
  // Codes given as GTINs enter first, so they stand ahead of those drawn from barcodes. Text from
  // which no GTIN can be extracted is kept as a cleaned code.
  UniqueTexts gtin_set;
  for (const auto& raw : raw_codes(body, "primary_gtin", "extra_gtins", "gtin_list", "gtin")) {
    std::string g = extract_gtin(raw);
    keep_first(gtin_set, g.empty() ? clean_code(raw) : std::move(g));
  }
  // A barcode that is a whole GS1 element string or address also gives its GTIN.
  for (const auto& b : barcode_set.items())
    if (b.size() > 14 || b.find("http") != std::string::npos) keep_first(gtin_set, extract_gtin(b));
  // take moves the texts out, so the scan of the barcodes for GTINs has to come before it.
  const std::vector<std::string> barcodes = std::move(barcode_set).take();
  const std::vector<std::string> gtins = std::move(gtin_set).take();

  // Each language falls back to the display name, so a card named in one language has that name
  // put through both normalizers. The general column prefers the Arabic result, then the English,
  // then the display name unchanged.
  const std::string normalized_ar = normalize_name_ar(name_ar.empty() ? display : name_ar);
  const std::string normalized_en = normalize_name_en(name_en.empty() ? display : name_en);
  const std::string normalized = !normalized_ar.empty() ? normalized_ar : !normalized_en.empty() ? normalized_en : display;

  // An update owns its code already. For a creation the upsert would silently overwrite a card
  // holding the code, so a taken code is replaced by a free one.
  if (creating) {
    auto taken = sql_query_one(db, CODE_TAKEN, {code});
    if (!taken) return std::move(taken).take_error();
    if (taken->has_value()) {
      auto next = next_product_code(db);
      if (!next) return std::move(next).take_error();
      code = std::move(*next);
    }
  }

  // Taken before the card's row changes and released after both code lists are written, so that
  // the card is indexed in its finished state.
  SearchIndexHold index(db);
  if (auto st = index.hold(code); !st) return std::move(st).take_error();
  auto upsert = sql_execute(db, UPSERT_CARD,
                            {code, joined(gtins), joined(barcodes), name_ar, name_en, display, scientific_name, company,
                             category, float_to_sql_value(selling_price), float_to_sql_value(wholesale_price),
                             float_to_sql_value(unit_cost), float_to_sql_value(unit_cost),
                             float_to_sql_value(tax_rate), unit, unit_divisions, normalized, normalized_ar,
                             normalized_en});
  if (!upsert) return std::move(upsert).take_error();

  // Old rows go first: the inserts only add, and a code missing from the body would otherwise stay
  // with the card.
  if (auto r = sql_execute(db, DELETE_BARCODE_ROWS, {code}); !r) return std::move(r).take_error();
  if (auto st = insert_product_barcodes(db, code, gtins, BarcodeKind::Gtin); !st) return std::move(st).take_error();
  if (auto st = insert_product_barcodes(db, code, barcodes, BarcodeKind::Barcode); !st)
    return std::move(st).take_error();
  if (auto st = index.release_and_index(code); !st) return std::move(st).take_error();

  Json saved = Json::object();
  saved["code"] = code;
  saved["name_ar"] = name_ar;
  saved["name_en"] = name_en;
  saved["scientific_name"] = scientific_name;
  saved["company"] = company;
  saved["category"] = category;
  // Prices go into the audit row in the form the table holds: 12.0 as the integer 12, 12.5 as a
  // real.
  saved["selling_price"] = stored_number(selling_price);
  saved["wholesale_price"] = stored_number(wholesale_price);
  saved["unit_price"] = stored_number(unit_cost);
  saved["tax_rate"] = stored_number(tax_rate);
  saved["unit"] = unit;
  saved["barcode_list"] = barcodes;
  saved["gtin_list"] = gtins;

  const std::string codes[] = {code};
  if (auto st = record_catalog_changes(db, codes); !st) return std::move(st).take_error();
  // The old card is dereferenced only on the update branch, where it is known to exist.
  auto audit = creating ? write_audit_log(db, "product", code, "create", nullptr, saved, "إنشاء بطاقة صنف جديدة", user_name)
                        : write_audit_log(db, "product", code, "update", *old, saved, "تعديل بطاقة الصنف", user_name);
  if (!audit) return std::move(audit).take_error();

  Json answer = Json::object();
  answer["success"] = true;
  // The code actually used, which differs from the one sent when that was empty, changed by
  // cleaning or taken.
  answer["code"] = code;
  answer["message"] = SAVED_MESSAGE;
  return answer;
}

}  // namespace kestov
