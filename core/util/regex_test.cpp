#include "core/util/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kestov {
namespace {

TEST(Regex, GroupsAndOffsetsAreInBytesOfUtf8) {
  static const Regex re("([\\x{0660}-\\x{0669}]+)(x)?");
  std::string subject = "ab \u0661\u0662 c";
  auto m = re.find(subject);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->start(), 3u);
  EXPECT_EQ(m->end(), 7u);
  EXPECT_EQ(m->group(1), "\u0661\u0662");
  EXPECT_FALSE(m->matched(2));
  EXPECT_EQ(m->group(2), "");
  EXPECT_EQ(m->group(9), "");
}

TEST(Regex, UnicodeClassesAndCaseFolding) {
  // \s covers the no-break space, (?i) folds Unicode letters, \b sees Arabic letters as word characters.
  EXPECT_TRUE(Regex("^a\\sb$").is_match("a\u00A0b"));
  EXPECT_TRUE(Regex("(?i)^\u00E9t\u00E9$").is_match("\u00C9T\u00C9"));
  EXPECT_FALSE(Regex("\\bs\\b").is_match("\u0628s"));
  EXPECT_TRUE(Regex("\\bs\\b").is_match("\u0628 s"));
  // [0-9] stays ASCII.
  EXPECT_FALSE(Regex("[0-9]").is_match("\u0661"));
}

TEST(Regex, FindStartsAtTheGivenOffset) {
  Regex re("[0-9]+");
  auto m = re.find("12 34", 2);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->text(), "34");
  EXPECT_FALSE(re.find("12", 5).has_value());
}

TEST(Regex, ReplaceAllExpandsGroupReferences) {
  struct Case {
    const char* pattern;
    const char* subject;
    const char* replacement;
    const char* expected;
  };
  const Case cases[] = {
      {"(?i)([0-9])\\s+(mg|ml)\\b", "5 MG and 10  ml", "${1}${2}", "5MG and 10ml"},
      {"\\s*/\\s*", "500 / 125", "/", "500/125"},
      {"(a)(b)?", "ac", "[$1|$2]", "[a|]c"},       // unset group is empty
      {"a", "a", "$$-$x-${", "$-$x-${"},          // literal dollars
      {"([0-9]+)", "7", "${1}0", "70"},            // braces end the group number
      {"x*", "ab", "-", "-a-b-"},                  // empty matches between every character
      {"\u0629", "\u0629\u0627\u0629", "\u0647", "\u0647\u0627\u0647"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Regex(c.pattern).replace_all(c.subject, c.replacement), c.expected) << c.pattern;
  }
}

TEST(Regex, FindAllWalksNonOverlappingMatchesAndEndsAfterEmptyOnes) {
  auto all = Regex("[0-9]*").find_all("1a22");
  std::vector<std::string> texts;
  for (const auto& m : all) texts.emplace_back(m.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"1", "", "22", ""}));
}

TEST(Regex, MatchLimitEndsARunawayAttemptWithAnError) {
  // Nested quantifiers backtrack exponentially on a subject that does not match.
  Regex re("^(a+)+$", 10'000);
  std::string subject(40, 'a');
  subject += 'b';
  auto r = re.try_find(subject);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(re.find(subject).has_value());
  EXPECT_EQ(re.replace_all(subject, "x"), subject);
}

TEST(Regex, SubjectBudgetIsSharedByEveryAttemptOfOneSearch) {
  // An attempt on a run of digits followed by a unit that a letter follows
  // backtracks along the run, and there is one attempt per digit: the
  // per-attempt limit never stops the search, the subject's budget does.
  const std::string digits = std::string(3'000, '7') + " mgx";
  Regex unbounded("[0-9]+\\s*mg(?![a-z])");
  Regex budgeted("[0-9]+\\s*mg(?![a-z])", DEFAULT_MATCH_LIMIT, 50'000);
  EXPECT_TRUE(unbounded.try_find(digits).ok());
  EXPECT_FALSE(budgeted.try_find(digits).ok());
  // The walk keeps the matches found before the budget ran out, and a new
  // search starts with the whole budget again.
  const std::string found = "12mg 34 mg " + digits;
  auto all = budgeted.find_all(found);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].text(), "34 mg");
  EXPECT_EQ(budgeted.replace_all(found, "y"), "y y " + digits);
  EXPECT_EQ(budgeted.find_all("5mg 6mg").size(), 2u);
}

TEST(Regex, InvalidUtf8SubjectIsNoMatch) {
  Regex re("a");
  std::string bad = "a\xff";
  EXPECT_FALSE(re.try_find(bad).ok());
  EXPECT_EQ(re.replace_all(bad, "b"), bad);
}

TEST(Regex, CompileReportsABadPattern) {
  auto r = Regex::compile("(unclosed");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_TRUE(Regex::compile("(?![a-z])x").ok());
}

TEST(Regex, SharedPatternIsSafeAcrossThreads) {
  static const Regex re("([0-9]+)mg");
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (re.replace_all("5mg 10mg", "$1") == "5 10") ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_EQ(v, 200);
}

}  // namespace
}  // namespace kestov
