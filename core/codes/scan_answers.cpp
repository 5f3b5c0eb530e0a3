/*
 * Shapes parsed scans as JSON answers. gs1_scan_result copies a scan field by field and keeps
 * absent apart from empty, while parse_gs1_text starts from raw text, parses it and flattens
 * absent values to "". Its GS1 flag is decided last, from the fields that were kept or, failing
 * those, from the look of the text.
 */
#include "core/codes/scan_answers.h"

#include "core/codes/gtin.h"
#include "core/codes/scan_parser.h"
#include "core/util/text.h"

namespace kestov {

namespace {

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Whether a text with a GTIN but no batch, serial or date is still written as
// a GS1 code rather than a plain barcode.
bool looks_like_gs1_text(std::string_view t) {
  // The length is in characters, not bytes: fourteen Arabic-Indic digits take 28 bytes but count
  // as 14, so length alone does not make them GS1.
  return t.starts_with("01") || t.find("(01)") != std::string_view::npos ||
         t.find("/01/") != std::string_view::npos || char_count(t) > 14;
}

}  // namespace

Json gs1_scan_result(const ParsedScan& scan) {
  Json out = Json::object();
  out["gtin"] = text_or_null(scan.gtin);
  out["batch"] = text_or_null(scan.batch);
  out["serial"] = text_or_null(scan.serial);
  out["raw_expiry"] = text_or_null(scan.raw_expiry);
  out["expiry"] = text_or_null(scan.expiry);
  out["raw_prod_date"] = text_or_null(scan.raw_prod_date);
  out["prod_date"] = text_or_null(scan.prod_date);
  out["raw"] = scan.raw;
  return out;
}

std::string qr_serial_or_empty(const ParsedScan& scan) { return scan.serial.value_or(""); }
std::string qr_expiry_or_empty(const ParsedScan& scan) { return scan.expiry.value_or(""); }

Json parse_gs1_text(std::string_view text) {
  const std::string t(trim_ws(text));
  const ParsedScan scan = parse_scanned_qr(t);
  std::string gtin;
  std::string serial;
  std::string batch;
  std::string expiry;
  std::string prod_date;
  if (scan.ok) {
    gtin = scan.gtin.value_or("");
    serial = scan.serial.value_or("");
    batch = to_upper_unicode(trim_ws(scan.batch.value_or("")));
    expiry = scan.expiry.value_or("");
    prod_date = scan.prod_date.value_or("");
  } else {
    // What the parser found beside a missing part is not reported.
    gtin = extract_gtin(t);
  }
  bool is_gs1 = false;
  // These four are filled only from an OK scan, which has a batch or a serial. For any other scan
  // they are all empty, and the flag rests on the GTIN and the text.
  if (!serial.empty() || !batch.empty() || !expiry.empty() || !prod_date.empty()) {
    is_gs1 = true;
  } else if (!gtin.empty()) {
    is_gs1 = looks_like_gs1_text(t);
  }

  Json out = Json::object();
  out["success"] = true;
  out["is_gs1"] = is_gs1;
  out["gtin"] = gtin;
  out["serial"] = serial;
  out["batch"] = batch;
  out["expiry"] = expiry;
  out["prod_date"] = prod_date;
  out["raw"] = t;
  return out;
}

}  // namespace kestov
