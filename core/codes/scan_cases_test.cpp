// The host's reader against the table of scans that the browser's reader
// (web/cloud-qr.js) is tested with too: the two must read every code alike.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/codes/scan_parser.h"
#include "core/util/json.h"

namespace kestov {
namespace {

// A missing key and a null both mean absent, while "" stays a present, empty text, so the table
// can tell the two apart.
std::optional<std::string> expected(const Json& row, const char* key) {
  // contains has to come first: reading a missing key with [] on a const object is undefined.
  if (!row.contains(key) || row[key].is_null()) return std::nullopt;
  return row[key].get<std::string>();
}

TEST(SharedScanCases, HostReadsEveryScanAsTheBrowserDoes) {
  // Binary mode hands the bytes to the JSON parser without newline translation.
  std::ifstream in(KESTOV_SCAN_CASES, std::ios::binary);
  ASSERT_TRUE(in) << KESTOV_SCAN_CASES;
  const Json cases = Json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(cases.is_array());
  // With an empty table the loop below would pass without checking a single scan.
  ASSERT_FALSE(cases.empty());
  for (const Json& c : cases) {
    // at() throws on a missing key, so a row needs what, in and status; the field keys may be left
    // out.
    const std::string what = c.at("what").get<std::string>();
    const ParsedScan got = parse_scanned_qr(c.at("in").get<std::string>());
    EXPECT_EQ(got.status, c.at("status").get<std::string>()) << what;
    // An empty scan carries only its status and message, so its row needs no field values.
    if (got.status == SCAN_EMPTY) continue;
    EXPECT_EQ(got.gtin, expected(c, "gtin")) << what;
    EXPECT_EQ(got.batch, expected(c, "batch")) << what;
    EXPECT_EQ(got.serial, expected(c, "serial")) << what;
    EXPECT_EQ(got.raw_expiry, expected(c, "raw_expiry")) << what;
    EXPECT_EQ(got.expiry, expected(c, "expiry")) << what;
    EXPECT_EQ(got.raw_prod_date, expected(c, "raw_prod_date")) << what;
    EXPECT_EQ(got.prod_date, expected(c, "prod_date")) << what;
  }
}

}  // namespace
}  // namespace kestov
