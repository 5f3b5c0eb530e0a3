/*
 * Checks the key table and the decoder, which are both built from the same list of keys. The first
 * test reads the table as data. The others run the decoder, which first decides whether a text
 * shows the Arabic layout and only then maps its characters, so there are rows that must come back
 * unchanged and rows that must be decoded.
 */
#include "core/codes/keyboard_layout.h"

#include <gtest/gtest.h>

#include <set>

namespace kestov {
namespace {

TEST(KeyboardLayoutMap, HoldsEightyOneKeysEachGivingOneAsciiCharacter) {
  const CharMap& map = KEYBOARD_LAYOUT_MAP();
  // The map holds one entry per character, so a character listed twice in the source array would
  // make it smaller than 81 although the array itself still had 81 entries.
  EXPECT_EQ(map.size(), 81u);
  for (const auto& [key, replacement] : map) {
    // The decoder keeps only the first character of each replacement, so a longer one would be cut
    // there while this map still held it whole.
    ASSERT_EQ(replacement.size(), 1u) << static_cast<uint32_t>(key);
    EXPECT_LT(static_cast<unsigned char>(replacement[0]), 0x80) << static_cast<uint32_t>(key);
  }
  // A few keys of each shift state, and both digit sets.
  const std::pair<char32_t, const char*> keys[] = {
      {U'\u064E', "Q"}, {U'\u061F', "?"}, {U'[', "F"},   {U'/', "L"},   {U'\u2019', "M"},
      {U'\u0636', "q"}, {U'\u062C', "["}, {U'\u0637', "'"}, {U'\u0630', "`"}, {U'\uFEFB', "b"},
      {U'\u0660', "0"}, {U'\u0669', "9"}, {U'\u06F0', "0"}, {U'\u06F9', "9"},
  };
  for (const auto& [key, replacement] : keys) {
    // Stops before at(), which throws when the key is absent.
    ASSERT_TRUE(map.contains(key)) << static_cast<uint32_t>(key);
    EXPECT_EQ(map.at(key), replacement) << static_cast<uint32_t>(key);
  }
  EXPECT_FALSE(map.contains(U'a'));
  EXPECT_FALSE(map.contains(U'\u0651'));  // shadda is no key
}

TEST(DecodeArabicKeyboardLayout, DecodesOnlyTextThatShowsTheLayout) {
  struct Case {
    const char* what;
    std::string in;
    // The last row splits its literal after "\x1D" because "f" is itself a hex digit and would be
    // read as part of the escape.
    std::string out;
  } cases[] = {
      {"empty", "", ""},
      {"plain code", "AB12", "AB12"},
      {"element string", "0106221234567890", "0106221234567890"},
      {"parenthesised element string", "(01)06221234567890(17)261231", "(01)06221234567890(17)261231"},
      {"arabic-indic digits", "\u0660\u0661\u0660\u0666\u0662\u0662\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668"
                              "\u0669\u0660",
       "0106221234567890"},
      {"extended arabic-indic digits", "\u06F1\u06F2\u06F3", "123"},
      {"lam-alef pair before the letters", "\u0634\u0644\u0627\u0634\u0633", "aBas"},
      {"unshifted letters", "\u0636\u0635\u062B", "qwe"},
      {"thal is the grave accent", "\u0630", "`"},
      {"jeem and dal are the brackets and are not mapped again", "\u062C\u062F", "[]"},
      {"gs1-looking text with a solidus", "0106221234567890/123", "0106221234567890L123"},
      {"starting with 14 digits and a bracket", "12345678901234[x", "12345678901234Fx"},
      {"(01) anywhere and a solidus", "x(01)1/", "x(01)1L"},
      {"solidus outside gs1 text", "AB/12", "AB/12"},
      {"square brackets outside gs1 text", "A[1]", "A[1]"},
      {"curly bracket anywhere", "AB}12", "ABC12"},
      {"tilde anywhere", "~x", "Zx"},
      {"digital link without arabic", "https://id.gs1.org/01/06221234567890/10/AB12",
       "https://id.gs1.org/01/06221234567890/10/AB12"},
      {"division sign alone decodes", "a\u00F7b/", "aIbL"},
      {"multiplication sign", "\u00D7", "O"},
      {"quotation marks", "\u2018\u2019", "UM"},
      {"ligature characters", "\uFEF7\uFEF5\uFEF9\uFEFB", "TGBb"},
      {"two-letter pairs", "\u0644\u0625\u0644\u0623\u0644\u0622\u0644\u0627", "TGBB"},
      {"arabic word", "\u0633\u0644\u0627\u0645", "sBl"},
      {"lam at the end", "\u0644", "g"},
      {"lam before a non-alef", "\u0644\u0645", "gl"},
      {"arabic letter that is no key is kept", "\u0651A", "\u0651A"},
      {"arabic supplement counts as arabic", "\u0750/", "\u0750L"},
      {"group separator and spaces kept", "\u0628 \x1D\u0628", "f \x1D" "f"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_arabic_keyboard_layout(c.in), c.out) << c.what;
}

TEST(DecodeArabicKeyboardLayout, AsciiKeysAloneNeverTriggerOutsideGs1Text) {
  // Each ASCII key of the layout on its own, in text that does not look like GS1.
  for (const char* s : {"a/b", "a[b", "a]b"}) EXPECT_EQ(decode_arabic_keyboard_layout(s), s) << s;
  // Unlike the slash and square brackets above, these three count as a sign of the layout in any
  // text. The check shows only that decoding took place; by the table "a{b" becomes "aVb".
  for (const char* s : {"a{b", "a}b", "a~b"}) EXPECT_NE(decode_arabic_keyboard_layout(s), s) << s;
}

// An invalid byte is no sign of the layout in itself. The first text is decoded because of its
// Arabic letter, and the byte is replaced on the way; the second is returned before that pass
// begins.
TEST(DecodeArabicKeyboardLayout, InvalidBytesNeverLeaveAValidDecodedText) {
  // A decoded text is rebuilt character by character: invalid bytes become U+FFFD.
  EXPECT_EQ(decode_arabic_keyboard_layout("\u0628\xff"), "f\uFFFD");
  // Undecoded text comes back byte for byte.
  EXPECT_EQ(decode_arabic_keyboard_layout("A\xff"), "A\xff");
}

}  // namespace
}  // namespace kestov
