/*
 * Maps field names to the optional members of either scan record and reads the GTIN and batch back
 * as plain text. Both setters go through one template lookup, so the two records accept the same
 * names.
 */
#include "core/codes/parsed_scan.h"

#include <utility>

namespace kestov {
namespace {

// The pointer aims into `scan` itself. The normalised dates get no name here: qr_parse_status
// derives them from the raw ones.
template <class Scan>
std::optional<std::string>* qr_field(Scan& scan, std::string_view field) {
  if (field == "gtin") return &scan.gtin;
  if (field == "batch") return &scan.batch;
  if (field == "serial") return &scan.serial;
  if (field == "raw_expiry") return &scan.raw_expiry;
  if (field == "raw_prod_date") return &scan.raw_prod_date;
  return nullptr;
}

}  // namespace

void set_qr_field(ScanFields& scan, std::string_view field, std::string value) {
  if (auto* f = qr_field(scan, field)) *f = std::move(value);
}

void set_qr_field(ParsedScan& scan, std::string_view field, std::string value) {
  if (auto* f = qr_field(scan, field)) *f = std::move(value);
}

// In these readers an absent field and an empty one look alike to the caller.
std::string qr_gtin_or_empty(const ScanFields& scan) { return scan.gtin.value_or(""); }
std::string qr_gtin_or_empty(const ParsedScan& scan) { return scan.gtin.value_or(""); }
std::string qr_batch_or_empty(const ScanFields& scan) { return scan.batch.value_or(""); }
std::string qr_batch_or_empty(const ParsedScan& scan) { return scan.batch.value_or(""); }

}  // namespace kestov
