/*
 * Deletes product cards from three tables and then records what was deleted for other copies of
 * the catalogue. The single and bulk forms clean the given codes first, stop early when none is
 * left, and finish with an audit row; clearing everything writes only a change row. Each
 * statement's error returns at once, so the caller's transaction must undo the steps before it.
 */
#include "core/catalog/card_delete.h"

#include <string>
#include <vector>

#include "core/catalog/change_log.h"
#include "core/catalog/product_lookup.h"
#include "core/codes/clean_code.h"
#include "core/db/query.h"
#include "core/util/json_value.h"
#include "core/util/rows.h"

namespace kestov {
namespace {

constexpr const char* DELETE_PRODUCT = "DELETE FROM products WHERE code = ?";
constexpr const char* DELETE_BARCODES = "DELETE FROM product_barcodes WHERE product_code = ?";
constexpr const char* DELETE_ALIASES = "DELETE FROM product_aliases WHERE product_code = ?";

constexpr const char* COUNT_CHUNK = "SELECT COUNT(*) AS c FROM products WHERE code IN ({})";
constexpr const char* DELETE_CHUNK = "DELETE FROM products WHERE code IN ({})";
constexpr const char* DELETE_CHUNK_BARCODES = "DELETE FROM product_barcodes WHERE product_code IN ({})";
constexpr const char* DELETE_CHUNK_ALIASES = "DELETE FROM product_aliases WHERE product_code IN ({})";

constexpr const char* CLEAR_STATEMENTS[] = {"DELETE FROM products", "DELETE FROM product_barcodes",
                                            "DELETE FROM product_aliases"};

constexpr const char* ADMIN = "المسؤول";

// The template must contain "{}": without it find gives npos and replace throws. The count must
// equal the number of values bound with the statement.
std::string with_placeholders(std::string_view templ, std::size_t n) {
  std::string out(templ);
  out.replace(out.find("{}"), 2, sql_placeholders(n));
  return out;
}

}  // namespace

Result<bool> delete_product(Db& db, const Json& code_value) {
  const std::string code = clean_code_cell(value_as_string(code_value));
  if (code.empty()) return false;
  // Read before the deletes, because the audit row below keeps the old card and it cannot be read
  // afterwards.
  auto card = product_by_code(db, code);
  if (!card) return std::move(card).take_error();
  for (const char* sql : {DELETE_PRODUCT, DELETE_BARCODES, DELETE_ALIASES}) {
    auto r = sql_execute(db, sql, {code});
    if (!r) return std::move(r).take_error();
  }
  const std::string codes[] = {code};
  // Not tied to a card having been found, since barcode or alias rows may have gone without one.
  if (auto st = record_catalog_changes(db, codes); !st) return std::move(st).take_error();
  if (card->has_value()) {
    auto audit = write_audit_log(db, "product", code, "delete", **card, nullptr, "حذف بطاقة الصنف", ADMIN);
    if (!audit) return std::move(audit).take_error();
  }
  return true;
}

Result<int64_t> bulk_delete_products(Db& db, std::span<const Json> values) {
  const std::vector<std::string> codes = clean_codes_of_values(values);
  if (codes.empty()) return int64_t{0};

  int64_t total = 0;
  for (std::size_t start = 0; start < codes.size(); start += BULK_DELETE_CHUNK) {
    // The last chunk takes what remains: 1200 codes run as 500, 500 and 200.
    const std::size_t n = std::min(BULK_DELETE_CHUNK, codes.size() - start);
    std::vector<SqlValue> chunk(codes.begin() + static_cast<std::ptrdiff_t>(start),
                                codes.begin() + static_cast<std::ptrdiff_t>(start + n));
    // Counted before deleting, so a code given twice counts once.
    auto count = sql_query_scalar(db, with_placeholders(COUNT_CHUNK, n), chunk);
    if (!count) return std::move(count).take_error();
    // A code repeated in a later chunk adds nothing either, because its card is already gone when
    // that chunk is counted.
    total += *count;
    for (const char* templ : {DELETE_CHUNK, DELETE_CHUNK_BARCODES, DELETE_CHUNK_ALIASES}) {
      auto r = sql_execute(db, with_placeholders(templ, n), chunk);
      if (!r) return std::move(r).take_error();
    }
  }
  // Recorded once, after the last chunk, from the complete list and not only from the codes that
  // had a card.
  if (auto st = record_catalog_changes(db, codes); !st) return std::move(st).take_error();
  Json counted = Json::object();
  counted["count"] = total;
  auto audit = write_audit_log(db, "product", "bulk", "bulk_delete", nullptr, counted,
                               "حذف مجمع لـ " + std::to_string(total) + " صنف", ADMIN);
  if (!audit) return std::move(audit).take_error();
  return total;
}

Status clear_catalog(Db& db) {
  for (const char* sql : CLEAR_STATEMENTS) {
    auto r = sql_execute(db, sql);
    if (!r) return std::move(r).take_error();
  }
  const std::string all[] = {"*"};
  return record_catalog_changes(db, all);
}

}  // namespace kestov
