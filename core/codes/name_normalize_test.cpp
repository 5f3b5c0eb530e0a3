/*
 * Compares the complete search form of each sample name, so a stray space or an unfolded letter
 * fails a row. Both tests use the same row type, one table for each language. Arabic text is
 * written as code point escapes, which keeps marks, tatweel and similar letter forms apart in the
 * source.
 */
#include "core/codes/name_normalize.h"

#include <gtest/gtest.h>

namespace kestov {
namespace {

struct Case {
  const char* what;
  // The literal "a\xff" "b" is in two parts because "b" is a hex digit and would otherwise join
  // the escape.
  std::string in;
  std::string out;
};

// Several rows depend on more than one step. In the row with Arabic-Indic digits, these are
// removed first, which leaves the teh marbuta last, and it becomes heh. Before "_" it stays,
// because the underscore counts as a word character. In the row with brackets, the space and the
// opening bracket collapse into one space, and the closing one is trimmed away.
TEST(NormalizeNameAr, Cases) {
  const Case cases[] = {
      {"empty", "", ""},
      {"spaces only", "  \u00A0 ", ""},
      {"vowel marks removed, trimmed",
       " \u0628\u064E\u0627\u0631\u064E\u0627\u0633\u0650\u064A\u062A\u064E\u0627\u0645\u064F\u0648\u0644 ",
       "\u0628\u0627\u0631\u0627\u0633\u064A\u062A\u0627\u0645\u0648\u0644"},
      {"alef folded, marks removed, final teh marbuta becomes heh",
       "\u0623\u0642\u0631\u0627\u0635 \u0645\u064F\u0633\u0643\u0651\u0646\u0629",
       "\u0627\u0642\u0631\u0627\u0635 \u0645\u0633\u0643\u0646\u0647"},
      {"tatweel removed", "\u0641\u064A\u062A\u0627\u0645\u064A\u0646\u0640\u0640\u0640\u0627\u062A",
       "\u0641\u064A\u062A\u0627\u0645\u064A\u0646\u0627\u062A"},
      {"alef maksura", "\u0645\u0633\u062A\u0634\u0641\u0649", "\u0645\u0633\u062A\u0634\u0641\u064A"},
      {"hamza below and final teh marbuta", "\u0625\u0628\u0631\u0629", "\u0627\u0628\u0631\u0647"},
      {"madda", "\u0622\u0645\u0646", "\u0627\u0645\u0646"},
      {"hamza carrier folded, teh marbuta before a space",
       "\u0645\u0624\u0633\u0633\u0629 \u0627\u0644\u062F\u0648\u0627\u0621",
       "\u0645\u0621\u0633\u0633\u0647 \u0627\u0644\u062F\u0648\u0627\u0621"},
      {"underscore is a word character", "\u0642\u0637\u0631\u0629_\u0639\u064A\u0646",
       "\u0642\u0637\u0631\u0629_\u0639\u064A\u0646"},
      {"teh marbuta before a letter stays", "\u0629\u0627", "\u0629\u0627"},
      {"arabic-indic digits go with the marks, then the teh marbuta is last",
       "\u062C\u0631\u0639\u0629\u0661\u0660\u0660", "\u062C\u0631\u0639\u0647"},
      {"punctuation becomes space", "\u0634\u0631\u0643\u0629 (\u0645\u0635\u0631)",
       "\u0634\u0631\u0643\u0647 \u0645\u0635\u0631"},
      {"latin only lower-cased and cleaned", "Paracetamol Extra 500MG", "paracetamol extra 500mg"},
      {"persian digits are numbers and stay", "\u062F\u0648\u0627 \u06F1\u06F2",
       "\u062F\u0648\u0627 \u06F1\u06F2"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_name_ar(c.in), c.out) << c.what;
}

// The percent sign never survives: "Povidoneio %" is repaired to "Povidone 10%" and then cleaned
// to "povidone 10". "Radio%" gives "rad 10" because the repair looks only at letters, not at
// whether they form a real word. An Arabic name turns entirely into spaces, so the last trim
// leaves "".
TEST(NormalizeNameEn, Cases) {
  const Case cases[] = {
      {"empty", "", ""},
      {"spaces only", "   ", ""},
      {"io% after a word", "Povidoneio %", "povidone 10"},
      {"io% standing alone", "Vitamin C io%", "vitamin c 10"},
      {"the first repair needs only letters", "Radio%", "rad 10"},
      {"mu after a number", "Syrup 5 mu", "syrup 5ml"},
      {"mu between numbers", "Amoxicillin 250mg/5mu", "amoxicillin 250mg 5ml"},
      {"mu joined to the next number", "120 mu60", "120ml 60"},
      {"solution misread", "Saline Solutlon", "saline solution"},
      {"sachets misread", "ORS Sachi", "ors sachets"},
      {"punctuation becomes space", "Paracetamol-Extra (500MG)", "paracetamol extra 500mg"},
      {"accented letter becomes a space", "Cr\u00E8me", "cr me"},
      {"arabic name gives nothing", "\u0628\u0627\u0631\u0627\u0633\u064A\u062A\u0627\u0645\u0648\u0644", ""},
      {"slashes separate words, white space collapsed", " 500/125\u00A0\u00A0MG\t", "500 125 mg"},
      {"invalid bytes become spaces", "a\xff" "b", "a b"},
  };
  // The row's description is printed on failure, and EXPECT lets the remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(normalize_name_en(c.in), c.out) << c.what;
}

}  // namespace
}  // namespace kestov
