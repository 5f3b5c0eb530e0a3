// How a call fails: the kind of each failure, set where it arises, the one
// mapping of kinds to HTTP statuses, and the answer bodies every layer shares
// (the plain failure and the database-unavailable answer). Below every layer
// that answers, from the handlers to the web server's own routes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/util/json.h"

namespace kestov {

enum class ErrorKind {
  InvalidArgument,   // the request cannot be carried out as asked (a handler's error text, a body that is not JSON): 400
  Forbidden,         // this caller may not do this (another device, a locked store, a foreign page): 403
  NotFound,          // no route has this path, or the thing it names is not there: 404
  MethodNotAllowed,  // the path is known, the method is not one of its class: 405
  Conflict,          // the request collides with the stored state (a store another device counts): 409
  Gone,              // a route that is no longer served: 410
  TooLarge,          // the body is longer than its route allows: 413
  TooSoon,           // asked again before the pause its route keeps: 429
  Internal,          // the host failed (a commit, an escaped exception, a backup copy): 500
  Unavailable,       // the database or a busy resource cannot serve now; the caller retries: 503
};

// The HTTP status of a failure of that kind. The only place a failure's
// status is chosen.
std::uint16_t status_of(ErrorKind kind);

// {"success": false, "message": message}.
Json failure_body(std::string_view message);

// {"success": false, "offline_reconnecting": true, "db_unavailable": true,
//  "message": message[, "error": error]}: the answer the offline layer of the
// pages takes for an unreachable host, keeping the call in its queue.
Json db_unavailable_body(std::string_view message, std::optional<std::string_view> error = std::nullopt);

// The message of the plain failure that an escaped exception is answered with.
inline constexpr std::string_view INTERNAL_FAILURE_MESSAGE = "حدث خطأ داخلي في الجهاز الرئيسي: لم يتم تنفيذ الطلب.";

}  // namespace kestov
