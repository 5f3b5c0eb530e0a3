// How well a catalogue product name fits a product name read from a supplier
// invoice (typed, copied or recognised from an image): strengths written with
// or without spaces, combined strengths with slashes, pack sizes, dosage-form
// words and recognition errors are all brought to one form first.
//
// All functions are pure and safe to call from any number of threads; the
// patterns they use are compiled once, on first use, and then only read.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestov {

// What a product name is compared by.
struct ProductNameFeatures {
  // The number before the first pack word ("24 tab", "20s"); absent when
  // there is none or it does not fit 64 bits.
  std::optional<int64_t> pack_count;
  // The words of the normalised name, in order, duplicates kept, none empty.
  std::vector<std::string> tokens;
  // The first token holding a letter a-z; "" when no token does.
  std::string key_word;
  // Every strength as a number directly followed by its unit ("500mg"); a
  // strength in grams is also given in milligrams ("1g" and "1000mg").
  std::set<std::string> strengths;
};

// The characters of a name that are compared: no product name printed on an
// invoice or kept on a card is longer, and the work of a name grows with the
// square of its length, so a longer one is cut here before anything else.
inline constexpr std::size_t PRODUCT_NAME_MAX_CHARS = 256;

// The features of one name, taken exactly as received (not trimmed first)
// but for its first PRODUCT_NAME_MAX_CHARS characters. An empty name gives
// no tokens, no key word, no strengths and no pack count.
ProductNameFeatures normalize_product_name(std::string_view name);

// The score of the catalogue name against the read name (in this order; the
// score is not symmetric): 0 or less means the names do not fit, 118 is the
// best possible. Names whose key words are unrelated (neither equal nor one
// a prefix of at least 4 bytes of the other) always score 0.
int64_t name_similarity(std::string_view read_name, std::string_view catalog_name);

// The short form of an English dosage-form word ("tablets" -> "tab",
// "ampoule" -> "inj"); none for any other word. Exact, case-sensitive.
std::optional<std::string_view> dosage_form_canonical(std::string_view word);

}  // namespace kestov
