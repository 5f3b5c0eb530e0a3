/*
 * These tests cover the invoice records themselves: numbering, the active draft, the details, the
 * list and the dashboard counts. Numbering depends on the clock, so those tests pin the time with
 * At, store taken numbers with Take and ask for the following one with Next. The others build
 * drafts and raw rows in the database and read them back through the services.
 */
#include "core/invoices/records.h"

#include <chrono>

#include "core/invoices/invoice_test_support.h"
#include "core/util/ids_clock.h"

namespace kestov {
namespace {

using testing_support::InvoiceTest;
using namespace std::chrono;

class InvoiceRecords : public InvoiceTest {
 protected:
  // The pinned clock is not part of the fixture object and would otherwise stay set for the tests
  // that run after this one.
  void TearDown() override { reset_clock_for_testing(); }
  // The time is given in UTC. The lambda holds its own copy, so the clock stands still at that
  // minute until the following call.
  void At(int y, int m, int d, int h, int min) {
    const auto when = sys_days{year{y} / m / d} + hours{h} + minutes{min};
    set_clock_for_testing([when] { return when; });
  }
  std::string Next() {
    auto n = next_invoice_number(ctx());
    EXPECT_TRUE(n.ok()) << n.error();
    return n.ok() ? *n : "";
  }
  // The invoice date is the same fixed day for every row, so in these tests the day of a number
  // can come from nothing but its text.
  void Take(const std::string& number, int64_t profile = 1) {
    exec("INSERT INTO invoices (invoice_number, invoice_date, profile_id) VALUES (?, '2026-01-01', ?)", {number, profile});
  }
};

// 22:30 UTC plus three hours is 01:30 on the 10th, while 20:59 becomes 23:59 and stays on the 9th.
TEST_F(InvoiceRecords, NumbersFollowTheDayAtPlusThreeHours) {
  At(2026, 3, 9, 22, 30);  // already 10 March at UTC+03:00
  EXPECT_EQ(Next(), "INV-20260310-0001");
  At(2026, 3, 9, 20, 59);
  EXPECT_EQ(Next(), "INV-20260309-0001");
}

// The sequence goes on from the row with the highest id, not from the highest number: after 0005,
// 0002, 0003 the answer is 0004. With "X" as the newest it restarts at 1, finds 0001 taken and
// gives 0002. Four digits are a minimum width, so 9999 is followed by 10000.
TEST_F(InvoiceRecords, SequenceTable) {
  At(2026, 3, 9, 10, 0);
  struct Case {
    std::vector<std::string> taken;  // in id order
    std::string next;
  } cases[] = {
      {{"INV-20260309-0009"}, "INV-20260309-0010"},
      {{"INV-20260309-9999"}, "INV-20260309-10000"},
      // the newest by id decides, taken numbers are stepped over
      {{"INV-20260309-0005", "INV-20260309-0002", "INV-20260309-0003"}, "INV-20260309-0004"},
      // a last part that is not all digits starts again at 1
      {{"INV-20260309-0001", "INV-20260309-X"}, "INV-20260309-0002"},
      // another day's numbers do not count
      {{"INV-20260308-0007"}, "INV-20260309-0001"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM invoices");
    for (const auto& n : c.taken) Take(n);
    EXPECT_EQ(Next(), c.next) << c.taken.back();
  }
}

// The taken number belongs to profile 2, and the context of profile 1 still has to step past it.
TEST_F(InvoiceRecords, NumberingIsSharedByProfiles) {
  At(2026, 3, 9, 10, 0);
  Take("INV-20260309-0001", 2);
  EXPECT_EQ(Next(), "INV-20260309-0002");
}

TEST_F(InvoiceRecords, ActiveDraftIsMadeOnceAndThenReused) {
  auto first = active_invoice(ctx(), "المسؤول");
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ((*first)["status"], "draft");
  EXPECT_EQ((*first)["user_name"], "المسؤول");
  EXPECT_EQ((*first)["lines"], Json::array());
  EXPECT_EQ((*first)["total_packages"], 0);
  // The user name matters when a draft is created; here one exists, so "x" leads to the same id.
  auto again = active_invoice_id(ctx(), "x");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (*first)["id"]);
  NewDraft(2);  // a draft of another profile is never the active one here
  // With two open drafts of the profile, the newer one becomes the active one.
  const int64_t newer = NewDraft();
  EXPECT_EQ(*active_invoice_id(ctx(), "x"), newer);
}

// The first line has a product card, whose names replace the "old" stored on the line. Its batch '
// ab12 ' is shown as AB12 and it carries the package linked to it. The second line's code has no
// card, so its GTIN is empty and the product name stands in for the English one.
TEST_F(InvoiceRecords, DetailsShapeLinesAndPackages) {
  AddProduct("100", "بانادول", "", 0, 0, "PANADOL");
  exec("UPDATE products SET name_ar = 'بانادول' WHERE code = '100'");
  const int64_t id = NewDraft();
  const int64_t known = insert(
      "INSERT INTO invoice_lines (invoice_id, invoice_number, product_code, product_name, name_en, batch_number, "
      "expiry_date) VALUES (?, 'N', '100', 'p', 'old', ' ab12 ', '2027-01-01')", {id});
  insert("INSERT INTO invoice_lines (invoice_id, invoice_number, product_code, product_name, name_en, batch_number, "
         "expiry_date) VALUES (?, 'N', 'gone', 'Lost item', '', '', '2027-01-01')", {id});
  insert("INSERT INTO scanned_serials (invoice_id, invoice_number, line_id, product_code, raw_code, "
         "raw_gtin_or_barcode, batch_number, serial_number, expiry_date) VALUES (?, 'N', ?, '100', 'r', 'g', 'AB12', "
         "'S1', '2027-01-01')", {id, known});
  Json d = Details(id);
  ASSERT_EQ(d["lines"].size(), 2u);
  const Json& a = d["lines"][0];
  EXPECT_EQ(a["name_en"], "PANADOL");
  EXPECT_EQ(a["name_ar"], "بانادول");
  EXPECT_EQ(a["batch_number"], "AB12");
  ASSERT_EQ(a["serials"].size(), 1u);
  // Comparing vectors checks the order of the keys as well as their names.
  std::vector<std::string> keys;
  for (auto& [k, v] : a["serials"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "return_reason", "serial_number", "scanned_at", "user_name",
                                            "is_confirmed", "is_returned"}));
  const Json& b = d["lines"][1];
  EXPECT_EQ(b["gtin"], "");
  EXPECT_EQ(b["name_en"], "Lost item");  // no English name anywhere: the product name
  EXPECT_EQ(b["batch_number"], "");
  EXPECT_EQ(b["serials"], Json::array());
  EXPECT_EQ(Details(id + 100), Json::object());
  // An invoice of another profile answers just like an id that does not exist: an empty object,
  // not an error.
  ApiContext other{db(), 2, ""};
  EXPECT_EQ(*invoice_details(other, id), Json::object());
}

// A negative limit gives an empty list, and a huge one is accepted and returns the three drafts
// there are.
TEST_F(InvoiceRecords, ListIsNewestFirstAndClamped) {
  for (int i = 0; i < 3; ++i) NewDraft();
  auto list = list_invoices(ctx(), 2, 0);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_GT((*list)[0]["id"], (*list)[1]["id"]);
  EXPECT_EQ(list_invoices(ctx(), 1'000'000'000, 0)->size(), 3u);
  EXPECT_EQ(list_invoices(ctx(), -5, 0)->size(), 0u);
}

TEST_F(InvoiceRecords, StatsCountTheProfileAndTheWholeCatalogue) {
  AddProduct("1", "a");
  exec("INSERT INTO product_barcodes (product_code, barcode) VALUES ('1', '123')");
  const int64_t mine = NewDraft(), theirs = NewDraft(2), draft = NewDraft();
  for (int64_t inv : {mine, theirs, draft})
    for (const char* sn : {"A", "B"})
      insert("INSERT INTO scanned_serials (invoice_id, invoice_number, product_code, raw_code, raw_gtin_or_barcode, "
             "batch_number, serial_number, expiry_date) VALUES (?, 'N', '1', 'r', 'g', 'b', ?, 'e')", {inv, sn});
  // Confirming comes after the inserts because it marks the packages already stored. Of the six
  // packages, two belong to the other profile, two to an open draft and one is returned, which
  // leaves a single active one. The invoice count likewise leaves out the draft and the other
  // profile.
  Confirm(mine);
  Confirm(theirs);
  exec("UPDATE scanned_serials SET is_returned = 1 WHERE invoice_id = ? AND serial_number = 'A'", {mine});
  EXPECT_EQ(dashboard_stats(ctx())->dump(),
            R"({"products_count":1,"barcodes_count":1,"invoices_count":1,"active_serials":1})");
}

}  // namespace
}  // namespace kestov
