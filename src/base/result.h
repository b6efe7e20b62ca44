// Errors as values. Every fallible operation returns Result<T> (or Status when it yields
// nothing) and is marked [[nodiscard]]; callers check, then read. No exception crosses a
// component boundary.
//
// An Error carries a fixed lower-case message without a final full stop; a cause is wrapped
// as "context: cause" with wrapError. Its kind says how the web layer answers it (see
// api/responses.h, the one place that maps kinds to HTTP statuses).
//
// Plain values: safe to copy between threads.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace zevu {

enum class ErrorKind {
  internal,            // a failure of this machine or program: 500
  invalidRequest,      // the caller sent something malformed: 400
  forbidden,           // a guard refused the caller: 403
  notFound,            // no such thing: 404
  conflict,            // the request clashes with the current state: 409
  preconditionFailed,  // something outside the request is not ready: 412
};

struct Error {
  ErrorKind kind = ErrorKind::internal;
  std::string message;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

// Returns an unexpected value for a Result or Status with the given message.
[[nodiscard]] inline tl::unexpected<Error> fail(std::string message,
                                                ErrorKind kind = ErrorKind::internal) {
  return tl::unexpected(Error{kind, std::move(message)});
}

// Returns an unexpected value whose message is context, ": " and the cause's message.
[[nodiscard]] inline tl::unexpected<Error> wrapError(std::string_view context, const Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.message;
  return tl::unexpected(Error{cause.kind, std::move(message)});
}

}  // namespace zevu
