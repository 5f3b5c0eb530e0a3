/*
 * Checks the JSON shapes built from scans, first from a hand-filled record, then from a parsed
 * element string, and last through parse_gs1_text with a table of inputs. Answers are compared as
 * dumped text, so a change in key order fails as well as a change in value.
 */
#include "core/codes/scan_answers.h"

#include <gtest/gtest.h>

#include "core/codes/scan_parser.h"

namespace kestov {
namespace {

TEST(Gs1ScanResult, AbsentFieldsAreNullEmptyOnesStayEmpty) {
  ParsedScan scan;
  scan.raw = "raw text";
  scan.gtin = "06221234567890";
  // Present but empty, unlike the batch, which is never set and must come out as null.
  scan.serial = "";
  const Json got = gs1_scan_result(scan);
  const Json want = Json::parse(R"({"gtin":"06221234567890","batch":null,"serial":"","raw_expiry":null,
      "expiry":null,"raw_prod_date":null,"prod_date":null,"raw":"raw text"})");
  EXPECT_EQ(got, want);
  EXPECT_EQ(got.dump(), want.dump());  // the key order too
}

TEST(Gs1ScanResult, CarriesEveryFieldOfAParsedScan) {
  // The pairs stand in a different order from the JSON keys, and batch and serial are in lower
  // case. The parse upper-cases ab12 to AB12 and turns 261231 into 2026-12-31, while raw keeps the
  // text as it was written.
  const ParsedScan scan = parse_scanned_qr("(01)06221234567890(11)240101(17)261231(10)ab12(21)s1");
  EXPECT_EQ(gs1_scan_result(scan).dump(),
            R"({"gtin":"06221234567890","batch":"AB12","serial":"S1","raw_expiry":"261231","expiry":"2026-12-31",)"
            R"("raw_prod_date":"240101","prod_date":"2024-01-01","raw":"(01)06221234567890(11)240101(17)261231(10)ab12(21)s1"})");
  EXPECT_EQ(qr_serial_or_empty(scan), "S1");
  EXPECT_EQ(qr_expiry_or_empty(scan), "2026-12-31");
  EXPECT_EQ(qr_serial_or_empty(ParsedScan{}), "");
  EXPECT_EQ(qr_expiry_or_empty(ParsedScan{}), "");
}

TEST(ParseGs1Text, AnswersForEveryKindOfText) {
  // Each row holds one input and the whole expected answer. The bare EAN-13 has 13 characters and
  // no GS1 mark, so its flag is false although the GTIN is filled up to 14 digits; "EAN " in front
  // makes 17 characters, which passes the limit of 14. Long text without a GTIN stays false
  // because length is only looked at once a GTIN is found.
  struct Case {
    const char* what;
    std::string in;
    bool is_gs1;
    const char* gtin;
    const char* serial;
    const char* batch;
    const char* expiry;
    const char* prod_date;
    const char* raw;
  } cases[] = {
      {"blank", "  ", false, "", "", "", "", "", ""},
      {"full element string", "(01)06221234567890(17)261231(10)ab12", true, "06221234567890", "", "AB12",
       "2026-12-31", "", "(01)06221234567890(17)261231(10)ab12"},
      {"no batch or serial: only the GTIN is reported", " (01)06221234567890(17)261231 ", true, "06221234567890",
       "", "", "", "", "(01)06221234567890(17)261231"},
      {"bare EAN-13", "6221234567890", false, "06221234567890", "", "", "", "", "6221234567890"},
      {"EAN-13 with a label making it long", "EAN 6221234567890", true, "06221234567890", "", "", "", "",
       "EAN 6221234567890"},
      {"starts with 01", "0106221234567890", true, "06221234567890", "", "", "", "", "0106221234567890"},
      {"digital link without batch", "https://x.org/01/06221234567890", true, "06221234567890", "", "", "", "",
       "https://x.org/01/06221234567890"},
      {"long text without a GTIN", "hello world, no code", false, "", "", "", "", "", "hello world, no code"},
      {"batch and serial without GTIN are not reported", "LOT: A1 SN: 77", false, "", "", "", "", "",
       "LOT: A1 SN: 77"},
      {"14 arabic characters count as 14", "\u0660\u0666\u0662\u0662\u0661\u0662\u0663\u0664\u0665\u0666\u0667"
                                           "\u0668\u0669\u0660",
       false, "06221234567890", "", "", "", "", "\u0660\u0666\u0662\u0662\u0661\u0662\u0663\u0664\u0665\u0666\u0667"
                                               "\u0668\u0669\u0660"},
  };
  for (const Case& c : cases) {
    const Json got = parse_gs1_text(c.in);
    // The keys must be listed in the order parse_gs1_text writes them. success is true in every
    // row, even for blank input.
    const Json want = {{"success", true}, {"is_gs1", c.is_gs1}, {"gtin", c.gtin},         {"serial", c.serial},
                       {"batch", c.batch}, {"expiry", c.expiry}, {"prod_date", c.prod_date}, {"raw", c.raw}};
    EXPECT_EQ(got.dump(), want.dump()) << c.what;
  }
}

}  // namespace
}  // namespace kestov
