/*
 * Checks that repeated calls of next_name_match walk a row list to its end, keep its order and
 * pass over rows that do not fit.
 */
#include "core/invoices/name_match.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace kestov {
namespace {

// Drains the step into (tag, score) pairs.
std::vector<std::pair<std::string, int64_t>> all_matches(std::vector<Json> rows, std::string_view name) {
  std::vector<std::pair<std::string, int64_t>> out;
  // The span points into the by-value rows, whose matching elements are moved from as the loop
  // runs.
  std::span<Json> rest(rows);
  while (auto m = next_name_match(rest, name)) out.emplace_back(m->first.value("tag", ""), m->second);
  EXPECT_TRUE(rest.empty());
  return out;
}

TEST(NameMatchStep, YieldsFittingRowsInOrderWithTheBetterOfBothNames) {
  // A fit here is 50 for the key word plus 20 for "extra", so 70. The "both" row gets 50 from
  // name_en and 70 from name, and the larger counts.
  auto got = all_matches(
      {
          {{"tag", "en"}, {"name_en", "Zentrol Extra"}, {"name", "\u0632\u0646\u062A\u0631\u0648\u0644"}},
          {{"tag", "other"}, {"name_en", "Calvira"}, {"name", "Calvira"}},
          {{"tag", "both"}, {"name_en", "Zentrol"}, {"name", "Zentrol Extra"}},
          {{"tag", "nothing"}},
          {{"tag", "name"}, {"name", "Zentrol Extra"}},
      },
      "Zentrol Extra");
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{{"en", 70}, {"both", 70}, {"name", 70}}));
}

TEST(NameMatchStep, EmptyListYieldsNothing) {
  std::vector<Json> none;
  std::span<Json> rest(none);
  EXPECT_FALSE(next_name_match(rest, "Zentrol").has_value());
}

}  // namespace
}  // namespace kestov
