// How a call fails: the kind of each failure, set where it arises, the one
// mapping of kinds to HTTP statuses, and the answer bodies every layer shares
// (the plain failure and the database-unavailable answer). Below every layer
// that answers, from the handlers to the web server's own routes.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/util/json.h"
#include "core/util/result.h"

namespace kestov {


// The HTTP status of a failure of that kind. The only place a failure's
// status is chosen.
std::uint16_t status_of(ErrorKind kind);

// {"success": false, "message": message}.
Json failure_body(std::string_view message);

// {"success": false, "offline_reconnecting": true, "db_unavailable": true,
//  "message": message}: the answer the offline layer of the pages takes for an
// unreachable host, keeping the call in its queue.
Json db_unavailable_body(std::string_view message);

// The message of the plain failure that an escaped exception is answered with.
inline constexpr std::string_view INTERNAL_FAILURE_MESSAGE = "حدث خطأ داخلي في الجهاز الرئيسي: لم يتم تنفيذ الطلب.";

// The message of the database-unavailable answer.
inline constexpr std::string_view DB_UNAVAILABLE_MESSAGE = "قاعدة البيانات غير متاحة حالياً: بياناتك محفوظة ولم تُمسح.";

// A failure as it is answered.
struct FailureAnswer {
  std::uint16_t status = 500;
  Json body;
};

// The one answer of a failure, by its kind: status_of(kind) with
// - Unavailable: db_unavailable_body(DB_UNAVAILABLE_MESSAGE), which the
//   pages' outbox takes for "could not be done now" and keeps the call;
// - Internal: failure_body(INTERNAL_FAILURE_MESSAGE);
// - any other kind (a handler's own refusal): failure_body(its text).
// The text of an Unavailable or Internal failure is the engine's or the
// runtime's: it is written to the host's log (standard error) with `where`
// (the call's path) and never answered.
FailureAnswer answer_of_failure(const Error& failure, std::string_view where);

// True for the failures whose text is for the log only (the host's own faults).
bool is_host_fault(ErrorKind kind);

}  // namespace kestov
