// Character-level text operations shared by the code parsers, the name
// normalisation for search, the invoice text reader and the exports: folding
// Arabic letter variants and Arabic-Indic digits to one form, making a text
// safe as a file name, trimming list separators, and cutting a fixed part out
// of a text.
//
// All functions are pure and safe to call from any number of threads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestov {

// The four character maps below give the same characters in the same order,
// each replaced by its mapped character or kept. The result is valid UTF-8:
// an invalid byte of the argument comes back as U+FFFD.

// Alef with madda, hamza above, hamza below and alef wasla become the plain
// alef (U+0627); alef maksura (U+0649) becomes yeh (U+064A).
std::string fold_alef_ya(std::string_view text);

// Waw with hamza (U+0624) and yeh with hamza (U+0626) become the hamza (U+0621).
std::string fold_hamza_carriers(std::string_view text);

// The Arabic-Indic digits U+0660..U+0669 become ASCII 0..9. The extended
// (Persian) digits U+06F0..U+06F9 are left as they are.
std::string arabic_digits_to_ascii(std::string_view text);

// Each of \ / * ? : " < > | becomes "_"; everything else, white space and
// non-ASCII characters included, is kept. The caller trims if it wants to.
std::string sanitize_file_name(std::string_view text);

// The text without the list separators ',', ';' and '|' at either end.
// White space is not removed, so " ,1" stays as it is.
std::string trim_list_separators(std::string_view text);

// A copy of the bytes [start, end). Callers pass byte positions on character
// boundaries with start <= end <= size. Out of range positions are clamped to
// the text (end to the size, start to end), so the call is always safe.
std::string substring(std::string_view text, std::size_t start, std::size_t end);

}  // namespace kestov
