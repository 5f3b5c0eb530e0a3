// The GTIN-14 inside any scanned or typed text.
#pragma once

#include <string>
#include <string_view>

namespace kestov {

// The GTIN found in the text, normally of 14 digits, or "" when there is none.
// Reads "(01)" + digits, a Digital Link "/01/" segment, "01" + 14 digits at
// the start or after a non-digit, and "gtin"/"barcode"/"01" labels; 8, 12 and
// 13 digits are padded with "0" on the left to 14, other lengths come back as
// found. Without such a form the text's ASCII digits alone decide: 14 as they
// are, 8/12/13 padded, more than 14 starting "01" the (at most 14) digits
// after it, anything else "". Arabic-layout typing, Arabic-Indic digits, a
// leading symbology identifier and written separator markers are undone
// first. Never fails; safe from any number of threads.
std::string extract_gtin(std::string_view text);

}  // namespace kestov
