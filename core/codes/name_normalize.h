// The search forms of product names. Stored names and search terms pass
// through the same operation, so a search finds a name whatever variant of
// the spelling either side used.
//
// Both functions are pure and safe to call from any number of threads; their
// patterns are compiled once, on first use.
#pragma once

#include <string>
#include <string_view>

namespace kestov {

// The Arabic search form: trimmed and lower-cased; Arabic marks (vowel marks,
// Arabic-Indic digits and signs U+064B..U+0670, Quranic marks U+06D6..U+06ED)
// and the tatweel removed; alef and ya forms folded; a teh marbuta that ends
// a word becomes heh; hamza carriers folded; every character that is not a
// letter, a number, "_" or white space becomes a space; white space collapsed
// to single spaces and trimmed.
std::string normalize_name_ar(std::string_view text);

// The English search form: six recurring text-recognition misreadings
// repaired, lower-cased, every character other than a-z, 0-9 and white space
// turned into a space, white space collapsed to single spaces and trimmed.
// A purely Arabic name gives "".
std::string normalize_name_en(std::string_view text);

}  // namespace kestov
