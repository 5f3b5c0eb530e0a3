/*
 * Each accessor returns a function-local static, which C++ initialises once even when threads race
 * for the first call; the strength pattern alone is put together at run time, so that both of its
 * unit lists come from STRENGTH_UNITS.
 */
#include "core/codes/invoice_patterns.h"

#include <string>

namespace kestov {

namespace {

// The strength pattern with the unit list in both of its places.
std::string strength_pattern_text() {
  // The lookahead makes the order of the units harmless: in "5 gm" the alternative "g" is tried
  // first, fails because "m" follows, and "gm" then matches.
  std::string text =
      "((?:[0-9]+(?:\\.[0-9]+)?\\s*(?:{})?\\s*/\\s*)*[0-9]+(?:\\.[0-9]+)?)\\s*({0})(?![a-z])";
  // Each placeholder must occur exactly once: only the first is replaced, and a missing one makes
  // replace throw std::out_of_range.
  for (std::string_view placeholder : {std::string_view("{}"), std::string_view("{0}")}) {
    text.replace(text.find(placeholder), placeholder.size(), STRENGTH_UNITS);
  }
  return text;
}

}  // namespace

const Regex& STRENGTH_UNIT_SPACE_PATTERN() {
  static const Regex re("(?i)([0-9])\\s+(mg|mcg|g|gm|ml|iu)\\b");
  return re;
}

const Regex& SLASH_SPACING_PATTERN() {
  static const Regex re("\\s*/\\s*");
  return re;
}

const Regex& STRENGTH_PATTERN() {
  static const Regex re(strength_pattern_text(), STRENGTH_MATCH_LIMIT, NAME_PATTERN_STEPS);
  return re;
}

const Regex& PACK_COUNT_PATTERN() {
  static const Regex re(
      "([0-9]+)\\s*(?:tab|tabs|tablet|tablets|cap|caps|capsule|capsules|sachet|sachets|amp|s)\\b",
      DEFAULT_MATCH_LIMIT, NAME_PATTERN_STEPS);
  return re;
}

// "\z" rather than "$" in the whole-token patterns: PCRE2's "$" would also
// match before a final line feed.
const Regex& STRENGTH_TOKEN_PATTERN() {
  static const Regex re("(?i)^[0-9]+(?:\\.[0-9]+)?(?:mg|mcg|g|gm|ml|l|iu|%|s|tab|tabs|cap|caps)\\z");
  return re;
}

const Regex& AMOUNT_TOKEN_PATTERN() {
  static const Regex re("^[0-9]{1,3}(?:,[0-9]{3})*(?:\\.[0-9]+)?\\z|^[0-9]+(?:\\.[0-9]+)?\\z");
  return re;
}

const Regex& LINE_DATE_PATTERN() {
  // The month-year form must stay last: tried first, it would take "05/12" out of "05/12/26",
  // since a word boundary lies before the second slash.
  static const Regex re(
      "\\b([0-3]?[0-9][/.\\-][01]?[0-9][/.\\-](?:20)?[0-9]{2}|(?:20)[0-9]{2}[/.\\-][01]?[0-9](?:[/.\\-][0-3]?[0-9])?|"
      "[01]?[0-9][/.\\-](?:20)?[0-9]{2})\\b");
  return re;
}

}  // namespace kestov
