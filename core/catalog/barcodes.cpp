#include "core/catalog/barcodes.h"

#include <string>

#include "core/db/query.h"

namespace kestov {

Status insert_product_barcode(Db& db, std::string_view product_code, std::string_view barcode, BarcodeKind kind,
                              int64_t& counter) {
  static constexpr const char* kInsertBarcode =
      "INSERT OR IGNORE INTO product_barcodes (product_code, barcode, barcode_type) VALUES (?, ?, 'barcode')";
  static constexpr const char* kInsertGtin =
      "INSERT OR IGNORE INTO product_barcodes (product_code, barcode, barcode_type) VALUES (?, ?, 'gtin')";
  auto r = sql_execute(db, kind == BarcodeKind::Gtin ? kInsertGtin : kInsertBarcode,
                       {std::string(product_code), std::string(barcode)});
  if (!r) return std::move(r).take_error();
  ++counter;
  return {};
}

}  // namespace kestov
