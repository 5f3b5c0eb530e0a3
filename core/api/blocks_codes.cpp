// Route blocks of code recognition: the two parsers that the pages call to
// learn what a scanned or typed text holds.
#include "core/api/blocks.h"
#include "core/codes/gtin.h"
#include "core/codes/scan_answers.h"
#include "core/util/json_value.h"

namespace kestov {

ApiOutcome route_catalog_parse_gtin(RouteCall& call) {
  const std::string raw = json_field_text(call.body, "raw");
  Json body = Json::object();
  body["success"] = true;
  body["gtin"] = extract_gtin(raw);
  body["raw"] = raw;
  return ApiAnswer{200, std::move(body)};
}

ApiOutcome route_catalog_parse_gs1(RouteCall& call) {
  // The text as sent; the service trims it itself.
  const std::string raw = value_as_string(field_or_null(call.body, "raw"));
  return ApiAnswer{200, parse_gs1_text(raw)};
}

}  // namespace kestov
