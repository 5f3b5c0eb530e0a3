// Reading the query string of a request target.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kestov::http {

using QueryParams = std::map<std::string, std::string, std::less<>>;

// application/x-www-form-urlencoded: '+' is a blank, %XX decoded, a later pair
// replaces an earlier one; decoded bytes that are not UTF-8 become U+FFFD.
QueryParams parse_query(std::string_view query);

}  // namespace kestov::http
