// JSON values of counted lines as the counting answers and statements read them.
#pragma once

#include <string>

#include "core/util/json.h"

namespace kestov {

// A copy of the value when it is truthy, else the integer 0 (null, false,
// a number equal to 0 and "" give 0; "0", arrays and objects are copied).
Json value_or_zero(const Json& v);

// The text of the first truthy of the values, else "" (so that a falsy value
// such as 0 or false never shows as "0" or "false").
std::string truthy_text(const Json& a, const Json& b);
std::string truthy_text(const Json& a, const Json& b, const Json& c);

// A number as the answers carry it: a whole value below 9e15 in magnitude as
// an integer, any other finite value as a float, null when not finite.
Json number_json(double x);

}  // namespace kestov
