/*
 * Pins the exact output of the row and serial number builders, where a changed key order, default
 * or number form would break the readers of the data. Whole objects are compared as dumped text,
 * which also fixes key order and the float form of quantities. Single field rules are run from a
 * table, and the arrays and serial numbers are compared as complete lists.
 */
#include "core/util/answers.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace kestov {
namespace {

// Wraps one row in a vector for the call; at(0) throws if no object comes back, instead of reading
// past the end.
Json entry_of(Json row) { return stocktake_entry_json(std::vector<Json>{std::move(row)}).at(0); }

TEST(StocktakeEntryJson, KeysInWireOrderWithTheirTypes) {
  Json e = entry_of({{"id", 7}, {"batch_number", " ab1 "}, {"expiry_date", "2026-01-31"},
                     {"counted_qty", 2}, {"system_qty", "3.5"}, {"is_new_batch", 1},
                     {"updated_at", "2024-05-01 10:00:00"}, {"product_code", "not copied"}});
  // The dump has no product_code, which shows that columns outside the wire format are dropped,
  // and the text quantity "3.5" comes out as a number.
  EXPECT_EQ(e.dump(),
            R"({"entry_id":7,"batch_number":"AB1","expiry_date":"2026-01-31","counted_qty":2.0,)"
            R"("system_qty":3.5,"is_new_batch":1,"updated_at":"2024-05-01 10:00:00"})");
  EXPECT_TRUE(e["counted_qty"].is_number_float());
  EXPECT_TRUE(e["is_new_batch"].is_number_integer());
}

TEST(StocktakeEntryJson, DefaultsForMissingAndEmptyFields) {
  // With no fields at all, the id is null while the others take their own defaults, and the
  // quantities still print as 0.0.
  Json e = entry_of(Json::object());
  EXPECT_EQ(e.dump(),
            R"({"entry_id":null,"batch_number":"-","expiry_date":"-","counted_qty":0.0,)"
            R"("system_qty":0.0,"is_new_batch":0,"updated_at":""})");
}

TEST(StocktakeEntryJson, FieldCases) {
  // Each case sets one input key on an otherwise empty row and checks one output key, which
  // differs from the input key only for id.
  struct Case {
    const char* key;
    Json value;
    const char* out_key;
    Json expected;
  } cases[] = {
      {"batch_number", "   ", "batch_number", "-"},
      {"batch_number", 12, "batch_number", "12"},
      {"expiry_date", "", "expiry_date", "-"},
      {"expiry_date", nullptr, "expiry_date", "-"},
      {"expiry_date", 20260131, "expiry_date", 20260131},  // the copy keeps its type
      {"counted_qty", 0.03125, "counted_qty", 0.0312},     // exact tie goes to the even digit
      {"counted_qty", 0.09375, "counted_qty", 0.0938},
      {"counted_qty", "abc", "counted_qty", 0.0},
      {"system_qty", 1.23456, "system_qty", 1.2346},
      {"is_new_batch", "1", "is_new_batch", 1},
      {"is_new_batch", true, "is_new_batch", 1},
      {"is_new_batch", nullptr, "is_new_batch", 0},
      {"is_new_batch", 1.9, "is_new_batch", 1},
      {"is_new_batch", 1e300, "is_new_batch", std::numeric_limits<int64_t>::max()},
      {"updated_at", 0, "updated_at", ""},
      {"id", "x9", "entry_id", "x9"},
  };
  for (const Case& c : cases) {
    Json row = Json::object();
    row[c.key] = c.value;
    Json e = entry_of(row);
    EXPECT_EQ(e[c.out_key], c.expected) << c.key << " = " << c.value.dump();
  }
}

TEST(OfflineArrays, ProductRowsGiveFifteenItemsInColumnOrder) {
  Json row = Json::object();
  // Each value is its column's name plus "!", so an item in the wrong position shows up by its
  // text.
  for (std::string_view col : OFFLINE_PRODUCT_COLUMNS) row[std::string(col)] = std::string(col) + "!";
  // The erased column is index 10 of the list. Its slot must hold null, so that unit stays at
  // index 14 instead of sliding down.
  row.erase("scientific_name");
  row["extra"] = "dropped";
  auto arrays = product_rows_as_arrays(std::vector<Json>{row, Json::object()});
  ASSERT_EQ(arrays.size(), 2u);
  ASSERT_EQ(arrays[0].size(), 15u);
  EXPECT_EQ(arrays[0][0], "id!");
  EXPECT_EQ(arrays[0][4], "name!");
  EXPECT_TRUE(arrays[0][10].is_null());
  EXPECT_EQ(arrays[0][14], "unit!");
  // An empty row still gives a full array, because clients read by position.
  EXPECT_EQ(arrays[1], Json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}));
}

TEST(OfflineArrays, BarcodeTriplesFlagOnlyTheExactWordGtin) {
  // Upper case and a leading space both give flag 0, so the type is compared without trimming or
  // case folding. The last row lacks a code and a type, and its numeric barcode stays a number.
  auto triples = barcode_rows_as_triples(std::vector<Json>{
      {{"product_code", "P1"}, {"barcode", "622"}, {"barcode_type", "gtin"}},
      {{"product_code", "P1"}, {"barcode", "623"}, {"barcode_type", "GTIN"}},
      {{"product_code", "P1"}, {"barcode", "624"}, {"barcode_type", " gtin"}},
      {{"barcode", 625}},
  });
  EXPECT_EQ(triples, (std::vector<Json>{Json::array({"P1", "622", 1}), Json::array({"P1", "623", 0}),
                                        Json::array({"P1", "624", 0}), Json::array({nullptr, 625, 0})}));
}

TEST(ImportSerials, OnePerPackageWithPaddedNumbers) {
  EXPECT_EQ(import_serial_numbers("P100", "L7", 4, 0, 3),
            (std::vector<std::string>{"P100-L7-N005_01", "P100-L7-N005_02", "P100-L7-N005_03"}));
  // Widths are minimums: row 1233 becomes N1234 and package 100 keeps its three digits.
  EXPECT_EQ(import_serial_numbers("P", "B", 1233, 99, 100), (std::vector<std::string>{"P-B-N1234_100"}));
  // Equal bounds and a negative end both mean no packages.
  EXPECT_TRUE(import_serial_numbers("P", "B", 0, 3, 3).empty());
  EXPECT_TRUE(import_serial_numbers("P", "B", 0, 0, -2).empty());
  // An empty batch leaves its two dashes side by side, and package 10 already fills the two-digit
  // field.
  EXPECT_EQ(import_serial_numbers("P", "", 0, 9, 10), (std::vector<std::string>{"P--N001_10"}));
}

}  // namespace
}  // namespace kestov
