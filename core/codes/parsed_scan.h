// The records of one parsed scan: the fields that the scan parser collects
// while it reads a scanned or typed code, and the result it hands back.
//
// Absent and empty are different values in every optional field and stay
// different: a stage that found an element with an empty value stores "".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kestov {

// Fields collected while one scan text is parsed; moved into ParsedScan at the end.
struct ScanFields {
  // The prepared scan text: the trimmed input after the keyboard-layout repair,
  // before separator markers and a symbology identifier are dealt with.
  std::string raw;
  // The GTIN as found: no check-digit test, not filled up to fourteen digits.
  std::optional<std::string> gtin;
  // Batch or lot number; upper-cased when the parse finishes.
  std::optional<std::string> batch;
  // Serial number; upper-cased when the parse finishes.
  std::optional<std::string> serial;
  // Expiry date as found.
  std::optional<std::string> raw_expiry;
  // Set only when the parse finishes: raw_expiry as a YYYY-MM-DD date.
  std::optional<std::string> expiry;
  // Production date as found.
  std::optional<std::string> raw_prod_date;
  // Set only when the parse finishes: raw_prod_date as a YYYY-MM-DD date.
  std::optional<std::string> prod_date;
};

// The result of parsing one scan.
struct ParsedScan {
  // "EMPTY", "MISSING_BATCH_OR_SERIAL", "MISSING_GTIN" or "OK".
  std::string status;
  // The Arabic message of the status, shown to the user.
  std::string message;
  std::string raw;
  std::optional<std::string> gtin;
  std::optional<std::string> batch;
  std::optional<std::string> serial;
  std::optional<std::string> raw_expiry;
  std::optional<std::string> expiry;
  std::optional<std::string> raw_prod_date;
  std::optional<std::string> prod_date;
  // True exactly when status is "OK".
  bool ok = false;
};

// Stores `value` in the field named `field` ("gtin", "batch", "serial",
// "raw_expiry" or "raw_prod_date"; exact, case-sensitive), replacing what it
// held. Any other name leaves the scan unchanged.
void set_qr_field(ScanFields& scan, std::string_view field, std::string value);
void set_qr_field(ParsedScan& scan, std::string_view field, std::string value);

// The scan's gtin / batch, or "" when it has none.
std::string qr_gtin_or_empty(const ScanFields& scan);
std::string qr_gtin_or_empty(const ParsedScan& scan);
std::string qr_batch_or_empty(const ScanFields& scan);
std::string qr_batch_or_empty(const ParsedScan& scan);

}  // namespace kestov
