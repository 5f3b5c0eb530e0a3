// The barcodes and GTINs of a product card (table product_barcodes).
#pragma once

#include <cstdint>
#include <string_view>

#include "core/db/connection.h"
#include "core/util/result.h"

namespace kestov {

enum class BarcodeKind { Barcode, Gtin };
// INSERT OR IGNORE of one barcode row; adds 1 to `counter` on success (also when it existed).
Status insert_product_barcode(Db& db, std::string_view product_code, std::string_view barcode, BarcodeKind kind,
                              int64_t& counter);

}  // namespace kestov
