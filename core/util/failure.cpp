#include "core/util/failure.h"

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

Json db_unavailable_body(std::string_view message, std::optional<std::string_view> error) {
  Json body = Json::object();
  body["success"] = false;
  body["offline_reconnecting"] = true;
  body["db_unavailable"] = true;
  body["message"] = std::string(message);
  if (error) body["error"] = std::string(*error);
  return body;
}

}  // namespace kestov
