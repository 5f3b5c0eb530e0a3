/*
 * Writes code rows of one product card into product_barcodes, the kind choosing the barcode_type
 * literal. The list form binds its codes as one JSON array that json_each spreads into rows, and
 * falls back to the single-row form where JSON gains nothing or cannot carry a code. Existing rows
 * are never removed here.
 */
#include "core/catalog/barcodes.h"

#include <algorithm>
#include <string>

#include "core/db/query.h"
#include "core/util/json_value.h"
#include "core/util/text.h"

namespace kestov {

Status insert_product_barcode(Db& db, std::string_view product_code, std::string_view barcode, BarcodeKind kind,
                              int64_t& counter) {
  static constexpr const char* INSERT_BARCODE =
      "INSERT OR IGNORE INTO product_barcodes (product_code, barcode, barcode_type) VALUES (?, ?, 'barcode')";
  static constexpr const char* INSERT_GTIN =
      "INSERT OR IGNORE INTO product_barcodes (product_code, barcode, barcode_type) VALUES (?, ?, 'gtin')";
  auto r = sql_execute(db, kind == BarcodeKind::Gtin ? INSERT_GTIN : INSERT_BARCODE,
                       {std::string(product_code), std::string(barcode)});
  if (!r) return std::move(r).take_error();
  ++counter;
  return {};
}

Status insert_product_barcodes(Db& db, std::string_view product_code, std::span<const std::string> barcodes,
                               BarcodeKind kind) {
  // The rows come from a JSON array of the codes, read in its order.
  static constexpr const char* INSERT_BARCODES =
      "INSERT OR IGNORE INTO product_barcodes (product_code, barcode, barcode_type) "
      "SELECT ?, value, 'barcode' FROM json_each(?) ORDER BY key";
  static constexpr const char* INSERT_GTINS =
      "INSERT OR IGNORE INTO product_barcodes (product_code, barcode, barcode_type) "
      "SELECT ?, value, 'gtin' FROM json_each(?) ORDER BY key";
  if (barcodes.empty()) return {};
  // A JSON text can carry only valid UTF-8; any other code keeps its bytes in a row of its own.
  const auto json_safe = [](const std::string& s) { return each_code_point(s, [](char32_t) { return true; }); };
  // One invalid code sends the entire list row by row: three codes with one bad among them run
  // three statements. A failure part-way leaves the earlier rows for the caller's transaction to
  // undo.
  if (barcodes.size() == 1 || !std::all_of(barcodes.begin(), barcodes.end(), json_safe)) {
    // Only the single-row form's signature needs this count; it is dropped.
    int64_t written = 0;
    for (const auto& b : barcodes)
      if (auto st = insert_product_barcode(db, product_code, b, kind, written); !st) return st;
    return {};
  }
  Json list = Json::array();
  for (const auto& b : barcodes) list.push_back(b);
  // Two values are bound however long the list is: the product code, then the array inside
  // json_each.
  auto r = sql_execute(db, kind == BarcodeKind::Gtin ? INSERT_GTINS : INSERT_BARCODES,
                       {std::string(product_code), json_text(list)});
  if (!r) return std::move(r).take_error();
  return {};
}

}  // namespace kestov
