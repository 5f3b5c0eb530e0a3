// Looking read invoice items up in the catalogue: by GTIN or barcode, by
// product code confirmed by the name, or by name search and similarity.
// Only reads; runs on the connection of the request that calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "core/db/connection.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {

// Shortest GTIN or barcode text that is looked up.
inline constexpr std::size_t MATCH_MIN_CODE_BYTES = 8;
// Name score that confirms a product-code match, and that makes a name match
// of medium confidence.
inline constexpr int64_t MATCH_MEDIUM_SCORE = 55;
// Name score of a name match of high confidence.
inline constexpr int64_t MATCH_HIGH_SCORE = 80;
inline constexpr std::size_t MATCH_CANDIDATES = 5;
inline constexpr int64_t MATCH_ROWS_PER_TERM = 40;
// The most items matched in one call: each costs a few queries and up to 160
// similarity scores, so a request cannot hold a reader for long.
inline constexpr std::size_t MATCH_MAX_ITEMS = 500;

// Each item (at most MATCH_MAX_ITEMS; the rest are not returned) with
// `expiry_norm`, `match` (null or {code, name_en, name_ar, selling_price,
// gtin, how, confidence}) and `candidates` (name matches, best first). An item
// marked `uncertain` by the reader gets at most "medium".
// Error: the first failing query's text, or MATCH_STOPPED_MESSAGE once
// `stop` (when given) says so between two items.
Result<std::vector<Json>> invoice_ai_match(Db& db, const std::vector<Json>& items,
                                           const std::function<bool()>& stop = {});

// The error of a match stopped before its end (its caller had gone).
inline constexpr std::string_view MATCH_STOPPED_MESSAGE = "توقفت المطابقة: الطلب اتلغى";

// "high" from MATCH_HIGH_SCORE, "medium" from MATCH_MEDIUM_SCORE, else "low".
const char* confidence_of(int64_t score);

}  // namespace kestov
