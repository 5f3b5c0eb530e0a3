/*
 * Pins down the text routines with fixed inputs and expected results, many of them at the edge of
 * a rule: the first character outside a range, the empty text, invalid bytes. Non-ASCII characters
 * are written as escapes, so that look-alike letters and invisible spaces can be told apart in the
 * source. Checks inside the table loops print the input or the function name where a failure would
 * not show which row it came from.
 */
#include "core/util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace kestov {
namespace {

using Texts = std::vector<std::string>;

TEST(Utf8Decode, InvalidBytesBecomeReplacementCharacters) {
  // A byte that cannot follow its lead ends the sequence there: E0 needs A0..BF next, so E0 80 80
  // gives three replacements, while E2 82 is a good start cut short and gives one. The literal for
  // FF and a is split in two because the hex escape would otherwise swallow the a as another
  // digit.
  struct Case {
    std::string bytes;
    std::u32string expected;
  } cases[] = {
      {"a\u00e9\u0634\U0001F600", U"a\u00e9\u0634\U0001F600"},
      {"\x80", U"\uFFFD"},                        // lone continuation byte
      {"\xC0\xAF", U"\uFFFD\uFFFD"},              // overlong form: two bad bytes
      {"\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},    // overlong three-byte form
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},    // a surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", U"\uFFFD"},                    // truncated: one replacement
      {"\xE2\x82x", U"\uFFFDx"},                  // the next character survives
      {"\xF0\x9F\x98", U"\uFFFD"},
      {"\xFF" "a", U"\uFFFDa"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_decode(c.bytes), c.expected);
    EXPECT_EQ(char_count(c.bytes), c.expected.size());
    // The quick check and the decoder agree on what is valid.
    EXPECT_EQ(is_valid_utf8(c.bytes), c.expected.find(U'\uFFFD') == std::u32string::npos) << c.bytes;
    // The lossy bytes must equal the expected characters encoded again, so E2 82 78 comes out as
    // EF BF BD 78.
    EXPECT_EQ(utf8_lossy(c.bytes), utf8_encode(c.expected));
  }
  EXPECT_EQ(utf8_encode(U"a\u0634\U0001F600"), "a\u0634\U0001F600");
  // Built from a number, since a character escape cannot name a surrogate.
  EXPECT_EQ(utf8_encode(std::u32string(1, char32_t{0xD800})), "\uFFFD");
}

TEST(PercentDecode, DecodesHexPairsAndKeepsEverythingElse) {
  struct Case {
    std::string in;
    bool plus_is_space;
    std::string out;
  } cases[] = {
      {"a%20b%2Fc", false, "a b/c"},
      {"%d8%a7", false, "\xD8\xA7"},
      {"100%", false, "100%"},         // a lone percent sign
      {"%4", false, "%4"},             // one digit only
      {"%zz%41", false, "%zzA"},
      {"a+b%2B", false, "a+b+"},
      {"a+b%2B", true, "a b+"},        // form encoding
      {"%ff", true, "\xFF"},          // bytes, not always UTF-8
  };
  // A percent sign without two hex digits stays and does not stop later pairs: %zz%41 keeps %zz
  // and turns %41 into A. The a+b%2B rows show that a plus born from %2B is not turned into a
  // space.
  for (const Case& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus_is_space), c.out) << c.in;
  EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));  // only A-Z fold
  EXPECT_TRUE(ascii_istarts_with("Image/PNG", "image/"));
}

TEST(WhiteSpace, IsTheUnicodeWhiteSpaceSet) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
  // Zero-width and format characters are not white space.
  for (char32_t c : {0x00, 0x1C, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x200F, 0x61, 0x0634}) {
    EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtTheEnds) {
  EXPECT_EQ(trim_ws("\u00a0\t a b \u3000\n"), "a b");
  EXPECT_EQ(trim_ws(" \u2003 "), "");
  EXPECT_EQ(trim_ws(""), "");
  EXPECT_EQ(trim_ws("\u200bx\u200b"), "\u200bx\u200b");
  EXPECT_EQ(trim_start_whitespace("\u00a0 x "), "x ");
  EXPECT_EQ(trim_end_whitespace(" x\u00a0 "), " x");
  EXPECT_EQ(trim_ws(" \xFF "), "\xFF");  // an invalid byte is no white space
}

TEST(CaseMapping, UsesTheFullUnicodeMappings) {
  struct Case {
    const char* text;
    const char* upper;
    const char* lower;
  } cases[] = {
      {"abc-1", "ABC-1", "abc-1"},
      {"Stra\u00dfe", "STRASSE", "stra\u00dfe"},          // sharp s becomes two letters
      {"\u0130stanbul", "\u0130STANBUL", "i\u0307stanbul"},  // root locale, not Turkish
      {"\u03a3\u0391", "\u03a3\u0391", "\u03c3\u03b1"},
      {"\u0634\u0631\u0627\u0628 x", "\u0634\u0631\u0627\u0628 X", "\u0634\u0631\u0627\u0628 x"},
      {"\ufb01", "FI", "\ufb01"},
  };
  // Neither mapping simply undoes the other: U+FB01 grows to FI in upper case but is its own lower
  // case, and U+0130 lowers to i with U+0307, two characters.
  for (const Case& c : cases) {
    EXPECT_EQ(to_upper_unicode(c.text), c.upper) << c.text;
    EXPECT_EQ(to_lower_unicode(c.text), c.lower) << c.text;
  }
}

TEST(Splits, DropEmptySegments) {
  EXPECT_EQ(split_nonempty(",a,,b,", ','), (Texts{"a", "b"}));
  EXPECT_EQ(split_nonempty("", ','), Texts{});
  EXPECT_EQ(split_nonempty(",,,", ','), Texts{});
  EXPECT_EQ(split_nonempty("a, b", ','), (Texts{"a", " b"}));  // not trimmed
  EXPECT_EQ(split_nonempty("ST-001", ','), (Texts{"ST-001"}));

  // The middle segment is a lone space: it is empty only after trimming, so the trim has to come
  // before the drop.
  EXPECT_EQ(split_trim_nonempty(" a , ,b", ','), (Texts{"a", "b"}));
  EXPECT_EQ(split_trim_nonempty("\u00a0x\u00a0,\u3000", ','), (Texts{"x"}));
  EXPECT_EQ(split_trim_nonempty("", ','), Texts{});

  // Two spaces in a row give no empty word between c and d.
  EXPECT_EQ(split_whitespace_owned("a\u00a0b\u3000c  d\n"), (Texts{"a", "b", "c", "d"}));
  EXPECT_EQ(split_whitespace_owned(" \t\u2028 "), Texts{});
  EXPECT_EQ(split_whitespace_owned(""), Texts{});
  EXPECT_EQ(split_whitespace_owned("\u0634\u0631\u0627\u0628 500mg"), (Texts{"\u0634\u0631\u0627\u0628", "500mg"}));
}

TEST(LeadingNumberText, StopsAtTheFirstOtherCharacter) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"12.5 mg", "12.5 "},
      {"mg 12", ""},
      {"1 000", "1 000"},
      {"500/125", "500"},
      {" 5\u00a0x", " 5\u00a0"},
      {"\u0665\u0660\u0660", ""},  // Arabic-Indic digits are not ASCII digits
      {"", ""},
  };
  // White space counts as part of the prefix, so "12.5 mg" keeps the space after the number, and
  // 500/125 ends at the slash.
  for (const Case& c : cases) {
    EXPECT_EQ(leading_number_text(c.text), c.expected) << c.text;
  }
}

TEST(SanitizeUploadId, KeepsIdCharactersUpToTheLimit) {
  EXPECT_EQ(sanitize_upload_id("up load/\u0634-1_x", 64), "upload-1_x");
  EXPECT_EQ(sanitize_upload_id(std::string(70, 'a'), 64), std::string(64, 'a'));
  EXPECT_EQ(sanitize_upload_id("\u0634\u0631\u0627\u0628", 64), "");
  EXPECT_EQ(sanitize_upload_id("  // ab", 1), "a");  // skipped characters do not count
  EXPECT_EQ(sanitize_upload_id("abc", 0), "");
}

TEST(Filters, KeepOrDropTheirCharacterClasses) {
  // The row with NULs passes a length because a C string would end at the first NUL; 7 takes in
  // the literal's own final NUL, which is dropped like the others. The Arabic rows sit on the
  // range ends: U+06FF goes and U+0700 stays, U+0670 goes and U+064A, one below the first mark,
  // stays.
  struct Case {
    std::string (*fn)(std::string_view);
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {digits_only, "digits_only", "\u0661\u06623x\u06F4", "3"},
      {digits_only, "digits_only", "(01)0622-17", "01062217"},
      {alnum_only, "alnum_only", "aB-1 \u0634\u00e9_9", "aB19"},
      {remove_control_chars, "remove_control_chars", std::string("a\0b\x1f\x7f\f", 7) + "\u0085c",
       "ab\u0085c"},  // C1 controls such as U+0085 are kept
      {remove_control_chars, "remove_control_chars", "x\xFFy", "x\uFFFDy"},  // invalid byte re-encoded
      {remove_control_chars, "remove_control_chars", "x\u001dy", "xy"},
      {strip_tab_cr_lf, "strip_tab_cr_lf", "a\tb\rc\nd\ve\ff", "abcd\ve\ff"},
      {strip_arabic_block, "strip_arabic_block", "ab \u0634\u0661\u06ff\u0700c", "ab \u0700c"},
      {strip_arabic_marks, "strip_arabic_marks", "\u0634\u064e\u0631\u0651\u0627\u0628\u0661\u0670\u064a",
       "\u0634\u0631\u0627\u0628\u064a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.fn(c.text), c.expected) << c.name;
  }
}

TEST(Transliterate, MapsKnownCharactersAndKeepsTheRest) {
  // An empty text in the map deletes the character, as for x, while a character with no entry, as
  // b, is kept; a lookup must tell the two apart.
  const CharMapEntry entries[] = {{U'a', "1"}, {U'\u0634', "SH"}, {U'x', ""}};
  const CharMap map = char_map_from_array(entries);
  EXPECT_EQ(transliterate("a\u0634bx", map), "1SHb");
  EXPECT_EQ(transliterate("", map), "");
}

}  // namespace
}  // namespace kestov
