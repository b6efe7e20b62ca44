// The two guards of the handler tree. securityHeaders stands in front of everything: it refuses
// a request whose Host is not loopback and puts the security headers on every other answer.
// authorize stands in front of each API handler: it demands the local capability in
// X-ZEVU-Lab-Token and, when an Origin header is sent, a loopback origin.
//
// The guards keep no state; the handlers they return are safe from any number of threads.
#pragma once

#include <string>
#include <string_view>

#include "api/http.h"

namespace zevu::api {

// Returns true when a and b hold the same bytes, taking time that depends only on their lengths.
[[nodiscard]] bool constantTimeEquals(std::string_view a, std::string_view b);

// Returns true when an Origin header value is a URL (scheme and authority only) whose host,
// with its port, passes safeHost.
[[nodiscard]] bool safeOrigin(std::string_view origin);

// Sets the security headers that every answer to a loopback request carries.
void setSecurityHeaders(Response& response);

// Returns a handler that answers 403 "loopback host required" to a non-loopback Host and
// otherwise sets the security headers and calls next.
[[nodiscard]] Handler securityHeaders(Handler next);

// Returns a handler that answers 403 "invalid local capability" or "invalid origin" to a
// request without the capability token or with a foreign Origin, and otherwise calls next.
[[nodiscard]] Handler authorize(std::string token, Handler next);

}  // namespace zevu::api
