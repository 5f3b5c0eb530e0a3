// The text of a number as the whole system prints it.
#pragma once

#include <string>

namespace kestov {

// The text of a double: "NaN"; a whole value below 1e21 in magnitude as its
// integer digits (negative zero gives "0"); otherwise the shortest text that
// reads back as the same double, in plain notation without exponent;
// "inf" / "-inf" for the infinities.
std::string format_number(double x);

}  // namespace kestov
