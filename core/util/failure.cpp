/*
 * Turns a failure into the status and JSON body it is answered with. answer_of_failure first
 * splits the kinds by is_host_fault: a refusal goes out with its own text, while a host fault's
 * text goes to standard error and a fixed message replaces it. Both ways take the status from
 * status_of.
 */
#include "core/util/failure.h"

#include <cstdio>
#include <string>

namespace kestov {

std::uint16_t status_of(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgument:
      return 400;
    case ErrorKind::Forbidden:
      return 403;
    case ErrorKind::NotFound:
      return 404;
    case ErrorKind::MethodNotAllowed:
      return 405;
    case ErrorKind::Conflict:
      return 409;
    case ErrorKind::Gone:
      return 410;
    case ErrorKind::TooLarge:
      return 413;
    case ErrorKind::TooSoon:
      return 429;
    case ErrorKind::Unavailable:
      return 503;
    // Leaves the switch for the 500 below, which also answers a value outside the listed kinds.
    case ErrorKind::Internal:
      break;
  }
  return 500;
}

Json failure_body(std::string_view message) {
  Json body = Json::object();
  body["success"] = false;
  body["message"] = std::string(message);
  return body;
}

Json db_unavailable_body(std::string_view message) {
  Json body = Json::object();
  body["success"] = false;
  body["offline_reconnecting"] = true;
  body["db_unavailable"] = true;
  body["message"] = std::string(message);
  return body;
}

bool is_host_fault(ErrorKind kind) { return kind == ErrorKind::Unavailable || kind == ErrorKind::Internal; }

FailureAnswer answer_of_failure(const Error& failure, std::string_view where) {
  if (!is_host_fault(failure.kind)) return {status_of(failure.kind), failure_body(failure.text)};
  // A string_view need not end in a zero byte, so its length goes in as the precision, which
  // printf reads as an int.
  std::fprintf(stderr, "%.*s: %s: %s\n", static_cast<int>(where.size()), where.data(),
               failure.kind == ErrorKind::Unavailable ? "database unavailable" : "host fault", failure.text.c_str());
  if (failure.kind == ErrorKind::Unavailable) {
    return {status_of(failure.kind), db_unavailable_body(DB_UNAVAILABLE_MESSAGE)};
  }
  return {status_of(failure.kind), failure_body(INTERNAL_FAILURE_MESSAGE)};
}

}  // namespace kestov
