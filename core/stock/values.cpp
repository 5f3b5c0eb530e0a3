/*
 * Picks JSON values and their text by truthiness, falling back to 0 or an empty string.
 */
#include "core/stock/values.h"

#include "core/util/figures.h"
#include "core/util/json_value.h"

namespace kestov {

Json value_or_zero(const Json& v) { return value_is_truthy(v) ? v : Json(0); }

std::string truthy_text(const Json& a, const Json& b) {
  if (value_is_truthy(a)) return value_as_string(a);
  if (value_is_truthy(b)) return value_as_string(b);
  return {};
}

std::string truthy_text(const Json& a, const Json& b, const Json& c) {
  if (value_is_truthy(a)) return value_as_string(a);
  // When a is falsy, the two-value form decides between b and c.
  return truthy_text(b, c);
}

Json number_json(double x) { return json_number(x); }

}  // namespace kestov
