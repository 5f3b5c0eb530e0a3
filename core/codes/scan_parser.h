// The reader of scanned and typed codes: GS1 element strings with or without
// group separators or parenthesised identifiers, GS1 Digital Link addresses,
// labelled texts (GTIN:, LOT:, Arabic labels), JSON objects and plain
// barcodes, possibly typed under the Arabic keyboard layout and carrying a
// symbology identifier or written group-separator markers.
//
// Every function is pure and safe to call from any number of threads; the
// patterns are compiled once, on first use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/codes/parsed_scan.h"

namespace kestov {

// The GS1 group separator.
inline constexpr char GROUP_SEPARATOR = '\x1D';

// The status words of a parsed scan and their messages for the user.
inline constexpr std::string_view SCAN_EMPTY = "EMPTY";
inline constexpr std::string_view SCAN_OK = "OK";
inline constexpr std::string_view SCAN_MISSING_GTIN = "MISSING_GTIN";
inline constexpr std::string_view SCAN_MISSING_BATCH_OR_SERIAL = "MISSING_BATCH_OR_SERIAL";
inline constexpr std::string_view SCAN_EMPTY_MESSAGE = "كود QR فارغ ولا يحتوي على أي بيانات.";
inline constexpr std::string_view SCAN_OK_MESSAGE = "تمت قراءة كود QR بنجاح.";
inline constexpr std::string_view SCAN_MISSING_GTIN_MESSAGE =
    "كود QR لا يحتوي على كود الصنف أو GTIN للتعرف عليه.";
inline constexpr std::string_view SCAN_MISSING_BATCH_OR_SERIAL_MESSAGE =
    "كود QR لا يحتوي على رقم الباتش أو السيريال المطلوب.";

// Reads one scan. Never fails: what could not be read shows in the status.
//   EMPTY                    the text is empty after trimming; raw "", no fields
//   MISSING_BATCH_OR_SERIAL  batch and serial both absent or empty
//   MISSING_GTIN             a batch or serial, but no GTIN
//   OK                       a GTIN and a batch or serial (ok is true)
// raw is the trimmed text after the keyboard-layout repair. gtin, batch and
// serial are without control characters and trimmed; batch and serial upper
// case; expiry and prod_date are normalize_gs1_date of the raw dates.
ParsedScan parse_scanned_qr(std::string_view text);

// The finishing step: cleans the collected fields, normalises the two dates
// and sets the status, its message and ok.
ParsedScan qr_parse_status(ScanFields fields);

// The written group-separator markers <GS>, [GS], {GS} (any case, white
// space allowed inside the brackets) and "^]" each replaced by U+001D.
std::string normalize_gs_separators(std::string_view text);

// The text without U+0000..U+001F and U+007F, then trimmed.
std::string strip_control_chars(std::string_view text);

// The scan field of a two-digit application identifier: "01" gtin,
// "10" batch, "21" serial, "17" raw_expiry, "11" raw_prod_date; none for any
// other text (compared as given, not trimmed).
std::optional<std::string_view> ai_field_name(std::string_view ai);

}  // namespace kestov
