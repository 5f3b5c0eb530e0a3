// Column detection of a general-stock sheet: which of the first rows is the
// header row, and which column holds each field of a stock line, from the
// English and Arabic header words that pharmacy systems export.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "core/util/json.h"

namespace kestov {

// Rows of the sheet the browser sends for the detection, and the most that
// are looked at for the header row.
inline constexpr std::size_t UPLOAD_DETECT_ROWS = 25;

// Words that mark a header row; a row holding two of them is the header row.
inline constexpr std::array<std::string_view, 13> HEADER_ROW_MARKERS = {
    "batch", "product", "ref", "gtin", "expiry", "quantity", "price", "كود", "صنف", "تشغيلة", "كمية", "باركود", "مخزن",
};

// One field of a stock line and the header words that name its column.
struct UploadFieldWords {
  std::string_view field;
  std::span<const std::string_view> words;
};

// The nine fields in the order in which ties between them are settled.
std::span<const UploadFieldWords> UPLOAD_HEADER_SYNONYMS();

// {header_row_idx, col_idx} for the rows of a sheet (each row an array of
// cells; anything else counts as a row without cells). header_row_idx is the
// first of the first 25 rows whose cells hold two or more header markers, 0
// when none does. col_idx maps code, name, cost, sale, expiry, qty, batch,
// barcode and batch_val, in this order, to a 0-based column of the header row
// or -1. Each column serves at most one field: an exact header match outranks
// a match inside a longer header, a longer header word outranks a shorter
// one, and among those rules the choice that finds the most fields wins, so
// "سعر التكلفة" is the cost and not the sale price, and "Batch Value" is the
// batch value and not the batch. Never fails and reads no table.
Json stock_upload_detect(std::span<const Json> rows);

}  // namespace kestov
