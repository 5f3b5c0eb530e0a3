// Reading supplier invoice text (typed, pasted, or recognised from an image)
// into item lines by fixed rules: a product line carries at least three ASCII
// letters, its name is the longest run of Latin name words, and the code,
// GTIN, batch, quantity, unit price and expiry come from the words around it.
//
// Pure functions, safe from any number of threads; the patterns are compiled
// once, on first use.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/util/json.h"

namespace kestov {

// Characters of the text echoed back under `raw`.
inline constexpr std::size_t EXTRACT_RAW_CHARS = 4000;

// Marks an item whose line leaves its reading in doubt (two whole numbers
// that could each be its quantity): its match is never of high confidence.
inline constexpr const char* UNCERTAIN_KEY = "uncertain";

// One ParsedInvoiceItem per line that reads as a product line, in line order:
// {code, gtin, name, batch, expiry, qty, bonus, unit_price, sales_price}, and
// `uncertain` true after them when the line leaves its quantity in doubt.
std::vector<Json> invoice_text_parse(std::string_view text);

// {success: true, mode, ms, items, rotated: false, raw}.
Json invoice_ai_extract(std::string_view text, std::string_view mode, int64_t elapsed_ms);

}  // namespace kestov
