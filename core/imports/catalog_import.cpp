/*
 * Turns spreadsheet rows, received as JSON, into product cards and barcode registrations, and logs
 * the finished import. A commit first runs the lookup over the codes of its own items and keeps
 * the cards and codes found in a CommitState. It then walks the items in order: one whose code is
 * known updates its card, another is inserted, with a code drawn from a counter when it brings
 * none. The handled codes are recorded as catalogue changes in one call after the last item. The
 * functions here begin and roll back no transaction themselves, so a database error leaves the
 * earlier writes of the chunk to the caller.
 */
#include "core/imports/catalog_import.h"


#include <algorithm>
#include <unordered_map>

#include "core/catalog/barcodes.h"
#include "core/catalog/change_log.h"
#include "core/catalog/search_hold.h"
#include "core/codes/clean_code.h"
#include "core/codes/name_normalize.h"
#include "core/db/query.h"
#include "core/util/json_value.h"
#include "core/util/row_ops.h"
#include "core/util/rows.h"
#include "core/util/text.h"
#include "core/util/unique_texts.h"

namespace kestov {
namespace {

// The order by id matters: the lookup writes the owners into a map row by row, so for a barcode
// with several owners the row with the highest id wins.
constexpr const char* SELECT_BARCODE_OWNERS =
    "SELECT id, barcode, product_code FROM product_barcodes WHERE barcode IN ({ph}) ORDER BY id ASC";
constexpr const char* SELECT_PRODUCTS_BY_CODE = "SELECT * FROM products WHERE code IN ({ph})";
// Ordering by id makes barcode_list and gtin_list follow the order of registration, which is also
// the order of the joined text a merge writes to the card.
constexpr const char* SELECT_BARCODES_OF_CODES =
    "SELECT product_code, barcode, barcode_type FROM product_barcodes WHERE product_code IN ({ph}) ORDER BY id ASC";
// The GLOB tests just the first character and the CAST reads the leading digits, so "2000ab"
// counts as 2000 while "X1" is left out. The length limit keeps long digit strings, such as a code
// of 11 digits, from pushing the counter up. Without a matching row MAX gives null.
constexpr const char* SELECT_MAX_CODE =
    "SELECT MAX(CAST(code AS INTEGER)) AS m FROM products WHERE code GLOB '[0-9]*' AND length(code) <= 10";
constexpr const char* SELECT_CODE_TAKEN = "SELECT 1 AS x FROM products WHERE code = ?";
// Each kind of code has its own delete, so replacing the plain barcodes of a card keeps its GTINs,
// and the other way round.
constexpr const char* DELETE_PLAIN_BARCODES =
    "DELETE FROM product_barcodes WHERE product_code = ? AND barcode_type = 'barcode'";
constexpr const char* DELETE_GTINS = "DELETE FROM product_barcodes WHERE product_code = ? AND barcode_type = 'gtin'";
// The 19 placeholders are filled by position from the list in insert_new; note that gtin comes
// before barcode. A column added here needs its value at the same place there.
constexpr const char* INSERT_PRODUCT =
    "INSERT INTO products (code, gtin, barcode, name_ar, name_en, name, scientific_name, company, "
    "normalized_name_ar, normalized_name_en, normalized_name, selling_price, wholesale_price, cost_price, "
    "unit_price, tax_rate, unit, unit_divisions, category, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)";
// A value passed to write_audit_log, not a statement like the constants above.
constexpr const char* INSERT_AUDIT_ENTITY = "catalog_import";
constexpr const char* IMPORT_USER = "المسؤول";

// Most names bound per statement of the only-new name check (each bound three times).
constexpr std::size_t NAME_CHUNK = 300;
// New codes start after this one, whatever the catalogue's largest code is.
constexpr int64_t FIRST_CODE_FLOOR = 10000;

std::vector<SqlValue> text_params(std::span<const std::string> texts) {
  return {texts.begin(), texts.end()};
}

Json string_array(const std::vector<std::string>& texts) {
  Json a = Json::array();
  for (const auto& t : texts) a.push_back(t);
  return a;
}

// A field that is not an array counts as an empty list, so a lone string in barcode_list registers
// nothing.
std::vector<std::string> joined_list(const Json& v) {
  return v.is_array() ? value_as_string_list(v) : std::vector<std::string>{};
}

std::string join_comma_space(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += list[i];
  }
  return out;
}

// A number read leniently, bound as an integer when whole.
SqlValue number_param(const Json& v) { return float_to_sql_value(value_as_f64(v)); }

// What the items of one commit share. known_codes starts with the codes the lookup found and grows
// with those next_free_code hands out, and it decides between update and insert. A new code that
// an item brings itself is not added, so a repeat of it is inserted again and fails the chunk.
struct CommitState {
  CommitState(Db& d, bool replace) : db(d), replace_barcodes(replace) {}
  Db& db;
  bool replace_barcodes;
  Json products = Json::object();  // the lookup's cards by code
  TextSet known_codes;
  // The last number tried, not the next free one: next_free_code raises it before use.
  int64_t counter = FIRST_CODE_FLOOR;
  int64_t updated = 0;
  int64_t inserted = 0;
  int64_t registered = 0;
  std::vector<std::string> handled;
};

// The registrations and the column clause of one kind of code of an existing card.
Status update_codes_of_kind(CommitState& s, const std::string& code, const Json& item, const TextSet& mapped,
                            BarcodeKind kind, std::vector<std::string>& clauses, std::vector<SqlValue>& params) {
  // Handles one kind per call and works only on a mapped field with a non-empty list. An empty
  // list therefore never clears a card's codes, not even when replacing.
  const bool gtin = kind == BarcodeKind::Gtin;
  const char* name = gtin ? "gtin" : "barcode";
  if (!mapped.contains(name)) return {};
  const std::vector<std::string> items = joined_list(field_or_null(item, gtin ? "gtin_list" : "barcode_list"));
  if (items.empty()) return {};
  UniqueTexts list;
  // Replacing deletes the registrations of this kind and starts the column text from the item's
  // codes alone. Merging starts from the list the lookup gave the card and appends what is new: A,
  // B on the card and B, C in the item give "A, B, C".
  if (s.replace_barcodes) {
    if (auto r = sql_execute(s.db, gtin ? DELETE_GTINS : DELETE_PLAIN_BARCODES, {code}); !r) {
      return std::move(r).take_error();
    }
    list = UniqueTexts(items);
  } else {
    list = UniqueTexts(
        value_as_string_list(field_or_null(field_or_null(s.products, code), gtin ? "gtin_list" : "barcode_list")));
    for (const auto& entry : items) list.add(entry);
  }
  // Registers the item's own codes, not the merged list. A code the card already has is still
  // passed on and counted in registered.
  for (const auto& entry : items) {
    if (auto st = insert_product_barcode(s.db, code, entry, kind, s.registered); !st) return st;
  }
  // The clause and its value are pushed together, since the caller's UPDATE binds by position.
  clauses.push_back(std::string(name) + " = ?");
  params.emplace_back(join_comma_space(list.items()));
  return {};
}

// Builds one UPDATE from the mapped fields that hold a usable value. Clauses and parameters grow
// in step, and the code is bound last for the WHERE. The column names are literals of this file;
// the item supplies just the bound values.
Status update_existing(CommitState& s, const std::string& code, const Json& item, const TextSet& mapped) {
  std::vector<std::string> clauses;
  std::vector<SqlValue> params;
  auto text_of = [&](std::string_view key) { return value_as_string(field_or_null(item, key)); };
  auto truthy = [&](std::string_view key) { return value_is_truthy(field_or_null(item, key)); };
  auto set = [&](std::string_view column, SqlValue value) {
    clauses.push_back(std::string(column) + " = ?");
    params.push_back(std::move(value));
  };

  // An empty name is not written, so a blank cell keeps the stored name. The normalized column is
  // set in the same step so that the two cannot drift apart.
  if (mapped.contains("name_ar") && truthy("name_ar")) {
    set("name_ar", json_sql_value(field_or_null(item, "name_ar")));
    set("normalized_name_ar", normalize_name_ar(text_of("name_ar")));
  }
  if (mapped.contains("name_en") && truthy("name_en")) {
    set("name_en", json_sql_value(field_or_null(item, "name_en")));
    set("normalized_name_en", normalize_name_en(text_of("name_en")));
  }
  // The general name has no mapping of its own here: it follows when either language's name is
  // mapped. It goes through the Arabic normalizer whichever language it holds, as in insert_new.
  if ((mapped.contains("name_ar") || mapped.contains("name_en")) && truthy("name")) {
    set("name", json_sql_value(field_or_null(item, "name")));
    set("normalized_name", normalize_name_ar(text_of("name")));
  }
  for (const char* column : {"scientific_name", "company", "category"}) {
    if (mapped.contains(column) && truthy(column)) set(column, json_sql_value(field_or_null(item, column)));
  }
  // These test for null and not for truthiness, because 0 is a price to be written while a missing
  // one leaves the column alone.
  for (const char* column : {"selling_price", "wholesale_price"}) {
    if (mapped.contains(column) && !field_or_null(item, column).is_null()) {
      set(column, number_param(field_or_null(item, column)));
    }
  }
  // Mapping either of the two fields sets both columns, and both from unit_price; the item's
  // cost_price is not read. With no unit_price in the item both become 0.
  if (mapped.contains("cost_price") || mapped.contains("unit_price")) {
    set("cost_price", number_param(field_or_null(item, "unit_price")));
    set("unit_price", number_param(field_or_null(item, "unit_price")));
  }
  // As with the selling prices, a rate of 0 is written and a null one skipped.
  if (mapped.contains("tax_rate") && !field_or_null(item, "tax_rate").is_null()) {
    set("tax_rate", number_param(field_or_null(item, "tax_rate")));
  }
  for (const char* column : {"unit", "unit_divisions"}) {
    if (mapped.contains(column) && truthy(column)) set(column, json_sql_value(field_or_null(item, column)));
  }
  // The barcode rows leave the card's search row alone: whenever they change,
  // the update statement below sets the card's barcode or GTIN column, and
  // that indexes the card once with all of them.
  SearchIndexHold index(s.db);
  // The hold must begin before the first barcode row changes and end before the UPDATE, which is
  // the statement meant to index the card.
  if (auto st = index.hold(code); !st) return st;
  if (auto st = update_codes_of_kind(s, code, item, mapped, BarcodeKind::Barcode, clauses, params); !st) return st;
  if (auto st = update_codes_of_kind(s, code, item, mapped, BarcodeKind::Gtin, clauses, params); !st) return st;
  if (auto st = index.release(); !st) return st;

  // Without a clause no statement runs and updated_at keeps its value, yet the item still counts
  // as updated. A lone selling price gives "UPDATE products SET selling_price = ?, updated_at =
  // CURRENT_TIMESTAMP WHERE code = ?".
  if (!clauses.empty()) {
    clauses.emplace_back("updated_at = CURRENT_TIMESTAMP");
    params.emplace_back(code);
    std::string sql = "UPDATE products SET ";
    for (std::size_t i = 0; i < clauses.size(); ++i) {
      if (i) sql += ", ";
      sql += clauses[i];
    }
    sql += " WHERE code = ?";
    if (auto r = sql_execute(s.db, sql, std::move(params)); !r) return std::move(r).take_error();
  }
  ++s.updated;
  return {};
}

// The next free product code after the counter.
Result<std::string> next_free_code(CommitState& s) {
  // Counts up until a number is free. With 10003 as the counter the first candidate is 10004. The
  // set check saves a query; the query is still needed, because it also finds cards outside the
  // lookup and those this chunk inserted under codes of their own.
  for (;;) {
    ++s.counter;
    std::string candidate = std::to_string(s.counter);
    if (s.known_codes.contains(candidate)) continue;
    auto taken = sql_query_one(s.db, SELECT_CODE_TAKEN, {candidate});
    if (!taken) return std::move(taken).take_error();
    if (*taken) continue;
    // Makes a later item of the chunk that names this code update the card instead of inserting it
    // again.
    s.known_codes.insert(candidate);
    return candidate;
  }
}

Result<std::string> insert_new(CommitState& s, std::string code, const Json& item) {
  // The code has to be settled first: the fallback name contains it and the registrations are
  // stored under it.
  if (code.empty()) {
    auto next = next_free_code(s);
    if (!next) return std::move(next).take_error();
    code = std::move(*next);
  }
  const Json& name = field_or_null(item, "name");
  const Json& name_en = field_or_null(item, "name_en");
  const Json& name_ar = field_or_null(item, "name_ar");
  // The first non-empty of name, English name and Arabic name, else a generic name with the code,
  // so that a card is not stored nameless.
  const Json card_name = value_is_truthy(name)      ? name
                         : value_is_truthy(name_en) ? name_en
                         : value_is_truthy(name_ar) ? name_ar
                                                    : Json("صنف " + code);
  const std::vector<std::string> barcodes = joined_list(field_or_null(item, "barcode_list"));
  const std::vector<std::string> gtins = joined_list(field_or_null(item, "gtin_list"));
  auto value = [&](std::string_view key) { return json_sql_value(field_or_null(item, key)); };
  // In the column order of INSERT_PRODUCT. unit_price stands twice, for cost_price and for
  // unit_price, and the normalized general name is taken from the name chosen above, not from the
  // item's own field.
  std::vector<SqlValue> params{
      code,
      join_comma_space(gtins),
      join_comma_space(barcodes),
      value("name_ar"),
      value("name_en"),
      json_sql_value(card_name),
      value("scientific_name"),
      value("company"),
      normalize_name_ar(value_as_string(name_ar)),
      normalize_name_en(value_as_string(name_en)),
      normalize_name_ar(value_as_string(card_name)),
      value("selling_price"),
      value("wholesale_price"),
      value("unit_price"),
      value("unit_price"),
      value("tax_rate"),
      value("unit"),
      value("unit_divisions"),
      value("category"),
  };
  // The registrations go in before the card: the card's insert then indexes
  // it once with all its codes, and a registration finds no card to re-index.
  // A failing insert fails the chunk, registrations included.
  for (const auto& b : barcodes) {
    if (auto st = insert_product_barcode(s.db, code, b, BarcodeKind::Barcode, s.registered); !st) {
      return std::move(st).take_error();
    }
  }
  for (const auto& g : gtins) {
    if (auto st = insert_product_barcode(s.db, code, g, BarcodeKind::Gtin, s.registered); !st) {
      return std::move(st).take_error();
    }
  }
  if (auto r = sql_execute(s.db, INSERT_PRODUCT, std::move(params)); !r) return std::move(r).take_error();
  ++s.inserted;
  // Handed back because the caller may have passed an empty code and needs the real one for the
  // change record.
  return code;
}

// The names of the codeless items that the catalogue already holds (trimmed).
Result<TextSet> known_names(Db& db, std::span<const Json* const> codeless) {
  // Gathers the three names of each codeless item, trimmed and without repeats, and asks the
  // catalogue for them in chunks. The answer holds the names of the matching cards, not of the
  // items.
  UniqueTexts unique_names;
  for (const Json* item : codeless) {
    for (const char* key : {"name", "name_en", "name_ar"}) {
      std::string n(trim_ws(value_as_string(field_or_null(*item, key))));
      if (!n.empty()) unique_names.add(std::move(n));
    }
  }
  const std::vector<std::string> names = std::move(unique_names).take();
  TextSet known;
  // 650 names make three statements, of 300, 300 and 50 names, with at most 900 bound values each.
  for (std::size_t start = 0; start < names.size(); start += NAME_CHUNK) {
    const std::size_t n = std::min(NAME_CHUNK, names.size() - start);
    const std::string ph = sql_placeholders(n);
    const std::string sql = "SELECT name, name_en, name_ar FROM products WHERE name IN (" + ph + ") OR name_en IN (" +
                            ph + ") OR name_ar IN (" + ph + ")";
    std::vector<SqlValue> params;
    params.reserve(3 * n);
    // The whole chunk is bound three times in a row, once for each IN list; the values just
    // repeat, so the order within a list does not matter.
    for (int round = 0; round < 3; ++round)
      for (std::size_t i = 0; i < n; ++i) params.emplace_back(names[start + i]);
    auto rows = sql_query_rows(db, sql, std::move(params));
    if (!rows) return std::move(rows).take_error();
    // A matching row adds its three names, including those that did not match.
    for (const Json& row : *rows) {
      for (const char* key : {"name", "name_en", "name_ar"}) {
        const Json& v = field_or_null(row, key);
        if (value_is_truthy(v)) known.emplace(trim_ws(value_as_string(v)));
      }
    }
  }
  return known;
}

}  // namespace

// Runs in steps that build on each other: owners of the barcodes, cards of the wanted codes and of
// those owners, registrations of the cards found, then the largest code. The commit calls it with
// codes alone.
Result<Json> catalog_import_lookup(Db& db, const Json& codes, const Json& barcodes) {
  const std::vector<std::string> wanted_codes = unique_nonempty_texts(codes.is_array() ? codes : Json::array());
  const std::vector<std::string> wanted_barcodes =
      unique_nonempty_texts(barcodes.is_array() ? barcodes : Json::array());

  Json owners = Json::object();
  auto owner_rows = sql_query_in_list(db, SELECT_BARCODE_OWNERS, {}, text_params(wanted_barcodes), {});
  if (!owner_rows) return std::move(owner_rows).take_error();
  // Rows arrive with rising ids, so a later row overwrites an earlier owner of the same barcode.
  for (const Json& row : *owner_rows) owners[value_as_string(field_or_null(row, "barcode"))] = row["product_code"];

  // An owner that was also asked for by code is fetched once.
  UniqueTexts to_fetch(wanted_codes);
  for (const auto& [barcode, owner] : owners.items()) to_fetch.add(value_as_string(owner));
  const std::vector<std::string>& fetch = to_fetch.items();

  Json products = Json::object();
  if (!fetch.empty()) {
    auto rows = sql_query_in_list(db, SELECT_PRODUCTS_BY_CODE, {}, text_params(fetch), {});
    if (!rows) return std::move(rows).take_error();
    for (Json& row : *rows) {
      std::string code = value_as_string(field_or_null(row, "code"));
      products[code] = std::move(row);
    }
  }

  // Taken from the cards found, so unknown codes cost nothing in the registration query.
  std::vector<std::string> keys;
  for (const auto& [code, card] : products.items()) keys.push_back(code);
  struct Lists {
    UniqueTexts barcodes, gtins;
  };
  std::unordered_map<std::string, Lists> lists;
  auto barcode_rows = sql_query_in_list(db, SELECT_BARCODES_OF_CODES, {}, text_params(keys), {});
  if (!barcode_rows) return std::move(barcode_rows).take_error();
  for (const Json& row : *barcode_rows) {
    Lists& l = lists[value_as_string(field_or_null(row, "product_code"))];
    const bool gtin = value_as_string(field_or_null(row, "barcode_type")) == "gtin";
    (gtin ? l.gtins : l.barcodes).add(value_as_string(field_or_null(row, "barcode")));
  }
  // The columns of the card serve as a fallback for a kind without registrations, and each kind is
  // judged alone. A barcode column "A1, A2" gives the list A1 and A2; as soon as one plain barcode
  // is registered, the column is ignored.
  for (auto& [code, card] : products.items()) {
    Lists& l = lists[code];
    if (l.barcodes.empty() && value_is_truthy(field_or_null(card, "barcode")))
      l.barcodes = UniqueTexts(parse_code_list(card["barcode"]));
    if (l.gtins.empty() && value_is_truthy(field_or_null(card, "gtin"))) l.gtins = UniqueTexts(parse_code_list(card["gtin"]));
    card["barcode_list"] = string_array(l.barcodes.items());
    card["gtin_list"] = string_array(l.gtins.items());
  }

  auto max_row = sql_query_one(db, SELECT_MAX_CODE);
  if (!max_row) return std::move(max_row).take_error();

  Json answer = Json::object();
  answer["success"] = true;
  answer["products"] = std::move(products);
  answer["barcodes"] = std::move(owners);
  // Stays null when no code starts with a digit, and the commit then starts from its floor.
  answer["max_code"] = *max_row ? field_or_null(**max_row, "m") : Json(nullptr);
  return answer;
}

// Looks up, optionally filters, then writes item by item. It stops at the first error with earlier
// items already written, so the chunk holds together only inside the caller's transaction.
Result<Json> catalog_import_commit(Db& db, const Json& items, bool replace_barcodes, bool only_new) {
  // Static because `all` is a reference that must stay valid for the whole call.
  static const Json NO_ITEMS = Json::array();
  const Json& all = items.is_array() ? items : NO_ITEMS;
  static const Json NULL_ITEM = nullptr;

  UniqueTexts codes;
  for (const Json& item : all) {
    std::string code = value_as_string(field_or_null(item, "code"));
    if (!code.empty()) codes.add(std::move(code));
  }
  auto lookup = catalog_import_lookup(db, string_array(codes.items()), Json::array());
  if (!lookup) return std::move(lookup).take_error();

  CommitState s(db, replace_barcodes);
  if (const Json& p = field_or_null(*lookup, "products"); p.is_object()) s.products = p;
  for (const auto& [code, card] : s.products.items()) s.known_codes.insert(code);

  // Pointers into the caller's array, so filtering drops entries without copying the rows.
  std::vector<const Json*> work;
  work.reserve(all.size());
  for (const Json& item : all) work.push_back(&item);
  int64_t skipped = 0;
  // Two filters: first the items whose code exists, then the codeless ones whose name exists. An
  // item with a new code is kept even if its name is taken. The second filter queries the database
  // only when codeless items remain.
  if (only_new) {
    retain_rows_new_code(work, s.known_codes);
    std::vector<const Json*> codeless;
    for (const Json* item : work)
      if (code_is_empty(*item)) codeless.push_back(item);
    if (!codeless.empty()) {
      auto names = known_names(db, codeless);
      if (!names) return std::move(names).take_error();
      retain_rows_code_or_new_name(work, *names);
    }
    skipped = static_cast<int64_t>(all.size() - work.size());
  }

  // The counter never starts below the floor: a largest code of 17 gives 10001 as the first new
  // code, one of 10003 gives 10004.
  if (const Json& m = field_or_null(*lookup, "max_code"); !m.is_null()) {
    const int64_t max_code = f64_to_i64_saturating(value_as_f64(m));
    if (max_code > FIRST_CODE_FLOOR) s.counter = max_code;
  }

  for (const Json* item_ptr : work) {
    // An element that is not an object is treated as an item without fields and becomes a new card
    // with a drawn code and a generic name.
    const Json& item = item_ptr->is_object() ? *item_ptr : NULL_ITEM;
    std::string code = value_as_string(field_or_null(item, "code"));
    // Checked for each item in turn, because a code drawn for an earlier item may be named by a
    // later one. Just the update reads mapped_fields; an insert takes the fields as they come.
    if (!code.empty() && s.known_codes.contains(code)) {
      TextSet mapped;
      for (auto& f : joined_list(field_or_null(item, "mapped_fields"))) mapped.insert(std::move(f));
      if (auto st = update_existing(s, code, item, mapped); !st) return std::move(st).take_error();
    } else {
      auto inserted = insert_new(s, std::move(code), item);
      if (!inserted) return std::move(inserted).take_error();
      code = std::move(*inserted);
    }
    // Entered for updates that changed nothing as well, so such an item still gets its change
    // record.
    s.handled.push_back(std::move(code));
  }
  if (auto st = record_catalog_changes(db, s.handled); !st) return std::move(st).take_error();

  Json answer = Json::object();
  answer["success"] = true;
  answer["updated_count"] = s.updated;
  answer["new_count"] = s.inserted;
  answer["barcodes_registered_count"] = s.registered;
  answer["skipped_existing_count"] = skipped;
  return answer;
}

// Applies the same test as update_codes_of_kind, mapped and with a non-empty list, without
// writing. Items without a code are passed over, since they cannot name an existing card.
Result<bool> import_replaces_existing_codes(Db& db, const Json& items) {
  if (!items.is_array()) return false;
  UniqueTexts codes;
  for (const Json& item : items) {
    std::string code = value_as_string(field_or_null(item, "code"));
    if (code.empty()) continue;
    TextSet mapped;
    for (auto& f : joined_list(field_or_null(item, "mapped_fields"))) mapped.insert(std::move(f));
    const bool barcodes = mapped.contains("barcode") && !joined_list(field_or_null(item, "barcode_list")).empty();
    const bool gtins = mapped.contains("gtin") && !joined_list(field_or_null(item, "gtin_list")).empty();
    if (barcodes || gtins) codes.add(std::move(code));
  }
  // One matching card settles the question, hence the LIMIT.
  auto rows = sql_query_in_list(db, "SELECT 1 AS x FROM products WHERE code IN ({ph}) LIMIT 1", {}, text_params(codes.items()),
                                {});
  if (!rows) return std::move(rows).take_error();
  return !rows->empty();
}

Result<Json> catalog_import_finish(Db& db, std::string_view file_name, int64_t updated_count, int64_t new_count,
                                   bool replace_barcodes) {
  // The counts are the caller's and are logged as given, not checked against the catalogue.
  Json values = Json::object();
  values["updated_count"] = updated_count;
  values["new_count"] = new_count;
  values["replace_barcodes"] = replace_barcodes;
  const std::string details = "تحديث " + std::to_string(updated_count) + " صنف وإضافة " + std::to_string(new_count) +
                              " صنف جديد عبر Excel (وضع الباركود: " + (replace_barcodes ? "استبدال" : "تراكمي") + ")";
  // A single updated card makes the action "excel_update", even when new cards were added too;
  // "excel_import" means nothing was updated. An empty file name is logged as "catalog.xlsx".
  auto written = write_audit_log(db, INSERT_AUDIT_ENTITY, file_name.empty() ? std::string_view("catalog.xlsx") : file_name,
                                 updated_count > 0 ? "excel_update" : "excel_import", nullptr, values, details,
                                 IMPORT_USER);
  if (!written) return std::move(written).take_error();
  Json answer = Json::object();
  answer["success"] = true;
  return answer;
}

}  // namespace kestov
