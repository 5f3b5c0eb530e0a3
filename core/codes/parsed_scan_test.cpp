/*
 * Pins down which names the setters accept and what the readers return for absent fields.
 */
#include "core/codes/parsed_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace kestov {
namespace {

TEST(QrFields, SetOnlyTheFiveNamedFields) {
  ScanFields scan;
  // Neither call stores anything: "expiry" is not a settable name, and the comparison is
  // case-sensitive, so "GTIN" does not match "gtin".
  set_qr_field(scan, "expiry", "250101");
  set_qr_field(scan, "GTIN", "1");
  EXPECT_FALSE(scan.expiry.has_value());
  EXPECT_FALSE(scan.gtin.has_value());

  // The second call replaces the first, so L2 is what remains.
  set_qr_field(scan, "batch", "L1");
  set_qr_field(scan, "batch", "L2");
  set_qr_field(scan, "gtin", "06221234567890");
  set_qr_field(scan, "serial", "");
  set_qr_field(scan, "raw_expiry", "250101");
  set_qr_field(scan, "raw_prod_date", "240101");
  EXPECT_EQ(scan.batch, "L2");
  EXPECT_EQ(scan.gtin, "06221234567890");
  EXPECT_EQ(scan.serial, "");  // present and empty, not absent
  EXPECT_EQ(scan.raw_expiry, "250101");
  EXPECT_EQ(scan.raw_prod_date, "240101");
  // Storing raw dates derives nothing; the normalised ones are filled in when qr_parse_status
  // runs.
  EXPECT_FALSE(scan.expiry.has_value());
  EXPECT_FALSE(scan.prod_date.has_value());
}

TEST(QrFields, ReadersGiveEmptyTextForAbsentFields) {
  ParsedScan scan;
  EXPECT_EQ(qr_batch_or_empty(scan), "");
  EXPECT_EQ(qr_gtin_or_empty(scan), "");
  set_qr_field(scan, "batch", "B7");
  set_qr_field(scan, "gtin", "123");
  EXPECT_EQ(qr_batch_or_empty(scan), "B7");
  EXPECT_EQ(qr_gtin_or_empty(scan), "123");
}

}  // namespace
}  // namespace kestov
