/*
 * Spells product-name words in Latin capitals: the text is split at white space, and each word is
 * looked up whole as a dosage form before it is transliterated letter by letter.
 */
#include "core/export/export_words.h"

#include "core/export/export_tables.h"
#include "core/util/text.h"

namespace kestov {

std::string transliterate_word(std::string_view text) {
  return transliterate(text, transliteration_table());
}

std::string normalize_export_word(std::string_view word) {
  std::string bare = strip_arabic_marks(word);
  const WordMap& synonyms = dosage_form_synonyms();
  if (const auto it = synonyms.find(bare); it != synonyms.end()) return it->second;
  // Latin letters pass through the letter table unchanged, so "panadol" gets its capitals only
  // here.
  return to_upper_unicode(transliterate_word(bare));
}

std::vector<std::string> collect_normalized_words(std::string_view text) {
  std::vector<std::string> words = split_whitespace_owned(text);
  for (std::string& w : words) w = normalize_export_word(w);
  return words;
}

}  // namespace kestov
