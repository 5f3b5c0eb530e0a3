// A reader of http and https web addresses, enough to take GS1 Digital Link
// addresses apart: it accepts and rejects addresses the way browsers do (the
// WHATWG URL rules for the two schemes) and gives back the path and the query
// as a browser would write them.
//
// Pure functions, safe to call from any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestov {

struct WebAddressParts {
  // The path as serialised: starts with "/", percent-escapes kept, characters
  // outside the path's safe set percent-encoded, "." and ".." segments resolved.
  std::string path;
  // The query without its "?", percent-encoded like the path; none when the
  // address has no "?".
  std::optional<std::string> query;
};

// The parts of an absolute http:// or https:// address (the scheme in any
// letter case), or none when a browser would reject it: an empty or invalid
// host (forbidden characters, a bad internationalised name, a bad IPv4 or
// IPv6 address), or a port that is not a number up to 65535. Leading and
// trailing control characters and spaces are ignored and tabs and line
// breaks removed, as browsers do. The fragment is dropped.
std::optional<WebAddressParts> parse_http_address(std::string_view text);

// The name-value pairs of an application/x-www-form-urlencoded text: split at
// "&", empty parts skipped, name and value split at the first "=" (a part
// without "=" has an empty value), "+" read as a space, percent-escapes
// decoded and the bytes read as UTF-8 (invalid sequences as U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text);

}  // namespace kestov
