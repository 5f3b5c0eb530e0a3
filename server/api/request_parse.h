// Reading an HTTP request under /api/ into an ApiRequest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/api/records.h"
#include "server/http/message.h"

namespace kestov {

// JSON bodies nested deeper than this are read as an empty object.
inline constexpr int kMaxBodyDepth = 128;

// application/x-www-form-urlencoded: '+' is a blank, %XX decoded, a later pair replaces an earlier one.
QueryMap parse_query(std::string_view query);
// The body as one JSON object; an empty object for anything else.
Json parse_body_object(std::string_view body);
// A header value made only of visible ASCII and tab; none otherwise.
std::optional<std::string> clean_header_value(std::optional<std::string_view> value);
// IPv4 127.x.x.x or ::1: the main device.
bool is_loopback_peer(std::string_view ip);
// Everything but the body, which the caller parses (it may be replaced first).
ApiRequest api_request_from(const http::Request& req);

}  // namespace kestov
