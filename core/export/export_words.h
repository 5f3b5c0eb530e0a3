// The English form of the Arabic words of a product name, as the spreadsheet
// exports write it: dosage-form and unit words by their English word, every
// other word letter by letter in Latin capitals.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kestov {

// transliterate with the export's Arabic-to-Latin letter table.
std::string transliterate_word(std::string_view text);
// The export form of one word: marks removed, then the dosage-form synonym
// when the word is one, else transliterated and upper-cased.
std::string normalize_export_word(std::string_view word);
// normalize_export_word of each white-space separated word, one entry per
// word (also when the entry is empty), in order.
std::vector<std::string> collect_normalized_words(std::string_view text);

}  // namespace kestov
