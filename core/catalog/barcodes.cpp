#include "core/catalog/barcodes.h"

#include <string>

#include "core/db/query.h"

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

}  // namespace kestov
