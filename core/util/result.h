// Result<T>: a value or an error. Errors inside the core are values, never
// exceptions, and carry their kind from where they arise: the database layer
// marks an engine fault Unavailable (or Internal), a handler's own refusal is
// an InvalidArgument with its own text. Callers hand an error up whole
// (take_error, failure) so that its kind reaches the one place that answers it
// (status_of, answer_of_failure in core/util/failure.h).
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace kestov {

// How a call fails. The only place a kind becomes an HTTP status is
// status_of (core/util/failure.h).
enum class ErrorKind {
  InvalidArgument,   // the request cannot be carried out as asked (a handler's error text, a body that is not JSON): 400
  Forbidden,         // this caller may not do this (another device, a locked store, a foreign page): 403
  NotFound,          // no route has this path, or the thing it names is not there: 404
  MethodNotAllowed,  // the path is known, the method is not one of its class: 405
  Conflict,          // the request collides with the stored state (a store another device counts): 409
  Gone,              // a route that is no longer served: 410
  TooLarge,          // the body is longer than its route allows: 413
  TooSoon,           // asked again before the pause its route keeps: 429
  Internal,          // the host failed (a commit, an escaped exception, a statement the engine refused): 500
  Unavailable,       // the database or a busy resource cannot serve now (I/O, a full disk, a lock past its
                     // wait, a damaged file or schema); the caller keeps the call and retries: 503
};

// A failure: its text and its kind. A handler's InvalidArgument text is for
// the user (Arabic); the text of an Internal or Unavailable failure is the
// engine's or the runtime's, for the host's log only.
struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::InvalidArgument;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const std::string& error() const { return std::get<1>(v_).text; }
  ErrorKind kind() const { return std::get<1>(v_).kind; }
  const Error& failure() const { return std::get<1>(v_); }
  Error take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error, for operations that return nothing.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}
  static Status Ok() { return {}; }

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return error_.text; }
  ErrorKind kind() const { return error_.kind; }
  const Error& failure() const { return error_; }
  Error take_error() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace kestov
