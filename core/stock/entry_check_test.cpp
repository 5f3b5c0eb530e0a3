/*
 * Pins down which values count as missing on a stocktake line. The table test starts from a
 * complete line and changes one field at a time, so a wrong verdict points at that field; the
 * others cover rows that are no objects and the positions found in a list.
 */
#include "core/stock/entry_check.h"

#include <gtest/gtest.h>

namespace kestov {
namespace {

// The baseline must stay complete, because the table cases rely on the one changed field being the
// only possible cause of an incomplete verdict.
Json complete_line() {
  return Json{{"id", 1},          {"product_code", "100"}, {"batch_number", "L1"},
              {"expiry_date", "2026-01-31"}, {"cost_price", 3.5}, {"selling_price", 5},
              {"system_qty", 4}};
}

TEST(EntryIsIncomplete, ACompleteLineIsNot) { EXPECT_FALSE(entry_is_incomplete(complete_line())); }

TEST(EntryIsIncomplete, EachMissingFieldMakesItIncomplete) {
  struct Case {
    const char* key;
    Json value;  // discarded: the key is erased
    bool erase;
    bool incomplete;
  } cases[] = {
      {"cost_price", nullptr, true, true},
      {"cost_price", nullptr, false, true},
      {"cost_price", false, false, true},
      {"cost_price", "", false, true},
      {"cost_price", 0.0, false, true},
      {"cost_price", "0", false, true},     // a truthy text that reads as 0
      {"cost_price", "abc", false, true},   // no number reads as 0
      {"cost_price", -1, false, false},     // a negative price is present
      {"cost_price", "2.5", false, false},
      {"selling_price", nullptr, true, true},
      {"selling_price", "0.0", false, true},
      {"system_qty", nullptr, true, true},
      {"system_qty", 0, false, true},
      {"system_qty", -2, false, false},
      {"batch_number", nullptr, true, true},
      {"batch_number", "", false, true},
      {"batch_number", 0, false, true},
      {"batch_number", false, false, true},
      {"batch_number", "0", false, false},  // the text 0 is a batch
      {"batch_number", " ", false, false},
      {"expiry_date", nullptr, false, true},
      {"expiry_date", "", false, true},
      {"expiry_date", 20260131, false, false},
  };
  for (const Case& c : cases) {
    // A fresh copy each round, so changes do not pile up from case to case.
    Json line = complete_line();
    if (c.erase) {
      line.erase(c.key);
    } else {
      line[c.key] = c.value;
    }
    EXPECT_EQ(entry_is_incomplete(line), c.incomplete) << line.dump();
  }
}

TEST(EntryIsIncomplete, ANonObjectRowLacksEverything) {
  // Neither null nor an array has named fields, so each lookup gives null and the row is
  // incomplete without an error.
  EXPECT_TRUE(entry_is_incomplete(Json()));
  EXPECT_TRUE(entry_is_incomplete(Json::array({1, 2})));
}

TEST(IncompleteEntryIndices, PositionsOfTheLackingLines) {
  const Json full = {{"batch_number", "L"}, {"expiry_date", "2026-01-01"}, {"cost_price", 1},
                     {"selling_price", 2}, {"system_qty", 3}};
  Json no_batch = full;
  no_batch.erase("batch_number");
  // The lacking lines stand at 0 and 2. Mixing them with full ones shows that original positions
  // are returned, not a running count.
  EXPECT_EQ(incomplete_entry_indices(std::vector<Json>{no_batch, full, no_batch, full}),
            (std::vector<std::size_t>{0, 2}));
  EXPECT_TRUE(incomplete_entry_indices(std::vector<Json>{}).empty());
}

}  // namespace
}  // namespace kestov
