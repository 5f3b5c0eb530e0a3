// The barcodes and GTINs of a product card (table product_barcodes).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/db/connection.h"
#include "core/util/result.h"

namespace kestov {

enum class BarcodeKind { Barcode, Gtin };
// INSERT OR IGNORE of one barcode row; adds 1 to `counter` on success (also when it existed).
Status insert_product_barcode(Db& db, std::string_view product_code, std::string_view barcode, BarcodeKind kind,
                              int64_t& counter);
// INSERT OR IGNORE of the rows of `barcodes`, in their order, in one statement.
Status insert_product_barcodes(Db& db, std::string_view product_code, std::span<const std::string> barcodes,
                               BarcodeKind kind);

}  // namespace kestov
