// Reading an HTTP request under /api/ into an ApiRequest.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/api/records.h"
#include "core/util/result.h"
#include "server/http/connection_caps.h"
#include "server/http/message.h"
#include "server/http/query.h"

namespace kestov {

// JSON bodies nested deeper than this are refused.
inline constexpr int MAX_BODY_DEPTH = 128;

inline constexpr std::string_view BODY_NOT_JSON_MESSAGE = "البيانات المرسلة مش JSON صحيح: لم يتم تنفيذ أي شيء.";
inline constexpr std::string_view BODY_NOT_OBJECT_MESSAGE = "البيانات المرسلة لازم تكون كائن JSON: لم يتم تنفيذ أي شيء.";

using http::parse_query;
// The body as one JSON object; an empty object for an empty body (or one of
// blanks only). Error (the message for the user): a body that is not JSON,
// nests deeper than MAX_BODY_DEPTH, holds a number that does not fit a double,
// has anything but blanks after the value, or is JSON of another kind.
Result<Json> parse_body_object(std::string_view body);
// As parse_body_object, keeping only the object's members whose values are
// texts, numbers, booleans or null: arrays and objects inside are read past
// without being built, so a body of any shape costs little more than its own
// size (an image's text is kept, a million nested arrays are not). The same
// errors as parse_body_object.
Result<Json> parse_body_scalars(std::string_view body);
// A header value made only of visible ASCII and tab; none otherwise.
std::optional<std::string> clean_header_value(std::optional<std::string_view> value);
// IPv4 127.x.x.x or ::1: the main device.
using http::is_loopback_peer;
// Everything but the body, which the caller parses (it may be replaced first).
ApiRequest api_request_from(const http::Request& req);

}  // namespace kestov
