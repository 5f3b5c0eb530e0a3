#include "core/devices/review.h"

#include <optional>

#include "core/devices/devices_test_support.h"

namespace kestov {
namespace {

using testing_support::DevicesTest;

class Review : public DevicesTest {
 protected:
  void Line(const std::string& code, const std::string& name, const std::string& batch, double counted, double system,
            double cost, double sale, std::optional<int64_t> seq, const std::string& by, const std::string& first,
            const std::string& updated) {
    // Inserted with a number so that the first-count trigger leaves the line
    // alone; then given the test's own number (or none).
    exec("INSERT INTO stocktake_entries (product_code, product_name, batch_number, counted_qty, system_qty, "
         "cost_price, selling_price, store_no, counted_by, first_counted_at, updated_at, count_seq) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, 'ST-001', ?, ?, ?, 0)",
         {code, name, batch, counted, system, cost, sale, by, first, updated});
    exec("UPDATE stocktake_entries SET count_seq = ? WHERE id = (SELECT MAX(id) FROM stocktake_entries)",
         {seq ? SqlValue(*seq) : SqlValue(SqlNull{})});
  }
};

TEST_F(Review, LinesInCountingOrderWithNamesDiffsAndTotals) {
  AddStore("ST-001");
  exec("INSERT INTO products (code, name, name_en) VALUES ('P1', 'بانادول', 'PANADOL'), ('P2', 'كونجستال', '')");
  //   code  own name  batch       counted  system cost   sale  seq  counter first                updated
  Line("P2", "own P2", " ab12 ", 3, 1.25, 2, 5, 2, "Badr", "2026-01-02 10:00:00", "2026-01-02 10:00:00");
  Line("P1", "own P1", "b1", 2, 2, 1.125, 0, 1, "Ali", "2026-01-02 09:00:00", "2026-01-03 08:00:00");
  Line("ZZ", "غير معروف", "", 0.03125, 0, 0, 0, std::nullopt, "", "", "2026-01-01 00:00:00");
  Line("P1", "own P1", "b2", 1, 0, 0.25, 0, 3, "Ali", "", "2026-01-02 11:00:00");
  Line("P1", "own P1", "zero", 0, 9, 100, 100, 0, "Carl", "2025-12-31 00:00:00", "2026-02-01 00:00:00");
  // The book total is the general stock of the counted products, batch B9 of
  // P1 included though no line lists it; P3 was never counted.
  exec("INSERT INTO inventory_records (product_code, batch_number, system_qty, store_no) VALUES "
       "('P1', 'B1', 2, 'GENERAL'), ('P1', 'B2', 0.5, 'GENERAL'), ('P1', 'B9', 4, 'GENERAL'), "
       "('P2', 'AB12', 1.25, 'GENERAL'), ('P3', 'X', 50, 'GENERAL'), ('P2', 'AB12', 7, 'ST-001')");

  auto r = store_review(db(), "ST-001");
  ASSERT_TRUE(r.ok()) << r.error();
  const Json& items = (*r)["items"];
  ASSERT_EQ(items.size(), 4u);  // the line counted 0 is left out
  struct Want { const char* display; const char* batch; const char* diff; };
  const Want want[] = {
      {"PANADOL", "B1", "0"},         // the card's English name wins over the line's own
      {"own P2", "AB12", "1.75"},     // no English name: the line's own name
      {"PANADOL", "B2", "1"},
      {"غير معروف", "", "0.0312"},    // unknown product, last (no number); the tie 0.03125 goes to even
  };
  for (std::size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(items[i]["display_name"], want[i].display) << i;
    EXPECT_EQ(items[i]["batch_number"], want[i].batch) << i;
    EXPECT_EQ(items[i]["diff"].dump(), want[i].diff) << i;
    EXPECT_EQ(items[i]["seq"], static_cast<int64_t>(i + 1));
  }
  EXPECT_EQ((*r)["counted_by"], Json::parse(R"(["Ali","Badr"])"));
  EXPECT_EQ((*r)["summary"].dump(),
            R"({"lines":4,"products":3,"counted_qty":6.03,"system_qty":7.75,"diff_qty":-1.72,)"
            R"("unlisted_system_qty":4.5,"counted_cost":8.5,"counted_sale":15.0,"started_at":"2026-01-02 09:00:00",)"
            R"("last_at":"2026-01-03 08:00:00"})");
  EXPECT_EQ((*r)["printed_at"].get<std::string>().size(), 16u);
}

TEST_F(Review, TiesRoundToEvenAndEmptyStoresAnswerZeros) {
  AddStore("ST-001");
  // 0.09375 and 0.125 are exact binary ties; 2.675 is stored a little below its tie.
  Line("P1", "x", "", 1.09375, 1, 2.675, 0.125, 1, "", "", "2026-01-01 00:00:00");
  Line("P2", "y", "", 1, 0, 0, 0.125, 2, "", "", "2026-01-01 00:00:00");
  auto r = store_review(db(), "ST-001");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)["items"][0]["diff"].dump(), "0.0938");
  EXPECT_EQ((*r)["summary"]["counted_qty"].dump(), "2.09");  // 2.09375: not a tie at 2 decimals
  EXPECT_EQ((*r)["summary"]["counted_cost"].dump(), "2.93");  // 1.09375 * 2.675
  EXPECT_EQ((*r)["summary"]["counted_sale"].dump(), "0.26");  // 0.13671875 + 0.125 = 0.26171875

  AddStore("ST-002");
  auto empty = store_review(db(), "ST-002");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)["items"], Json::array());
  EXPECT_EQ((*empty)["summary"].dump(),
            R"({"lines":0,"products":0,"counted_qty":0.0,"system_qty":0.0,"diff_qty":0.0,"unlisted_system_qty":0.0,"counted_cost":0.0,)"
            R"("counted_sale":0.0,"started_at":"","last_at":""})");

  auto unknown = store_review(db(), "ST-404");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(unknown->dump(), R"({"success":false,"message":"الستور غير موجود"})");
}

}  // namespace
}  // namespace kestov
