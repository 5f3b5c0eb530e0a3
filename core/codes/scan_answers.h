// A parsed scan in the shapes the routes hand out.
//
// All functions are pure and safe to call from any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "core/codes/parsed_scan.h"
#include "core/util/json.h"

namespace kestov {

// The scan's fields as a JSON object with the keys gtin, batch, serial,
// raw_expiry, expiry, raw_prod_date, prod_date (a text, or null when absent;
// an empty text stays "") and raw (always a text), in this order.
Json gs1_scan_result(const ParsedScan& scan);

// The scan's serial / normalised expiry, or "" when it has none.
std::string qr_serial_or_empty(const ParsedScan& scan);
std::string qr_expiry_or_empty(const ParsedScan& scan);

// The answer of the GS1 parse route: {success: true, is_gs1, gtin, serial,
// batch, expiry, prod_date, raw}, every value but the two flags a text (""
// when absent). raw is the trimmed input. Only an OK scan reports its serial,
// batch and dates; otherwise gtin comes from extract_gtin and the rest is "".
Json parse_gs1_text(std::string_view text);

}  // namespace kestov
