// The two response forms of the web layer: a JSON answer and a plain-text error answer, and the
// one mapping from error kinds to HTTP statuses. Free functions on a Response; they touch only
// the response they are given, so any number of handler threads may use them at once.
#pragma once

#include <string>
#include <string_view>

#include "api/http.h"
#include "base/json_writer.h"
#include "base/result.h"

namespace zevu::api {

// Returns the HTTP status that answers an error of this kind.
[[nodiscard]] int httpStatus(ErrorKind kind);

// Sets the JSON content type and status and makes body the compact JSON text plus one line feed.
void writeJsonText(Response& response, int status, std::string json);

// Answers status with value as compact JSON (written by its appendJson overload) and a line feed.
template <class T>
void writeJSON(Response& response, int status, const T& value) {
  writeJsonText(response, status, toJson(value));
}

// Answers status with text and a line feed as plain text; earlier headers other than
// Content-Length and Content-Type stay.
void writeError(Response& response, std::string_view text, int status);

// Answers an error value with its message and the status of its kind.
void writeError(Response& response, const Error& error);

// What a handler that stopped because its peer went away answers (503), which nobody reads.
inline constexpr std::string_view kRequestEnded = "request ended";

}  // namespace zevu::api
