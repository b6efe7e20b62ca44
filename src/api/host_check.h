// Loopback tests on host texts: the Host check of every request (safeHost) and the policy for
// the listen address (isLoopbackListen, which is stricter). Both parse IP literals themselves:
// IPv4 in dotted decimal with four parts, or IPv6 text form, never with a zone suffix.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zevu::api {

struct HostPort {
  std::string host;  // without square brackets
  std::string port;  // may be empty ("127.0.0.1:")
};

// Splits "host:port" or "[host]:port" at the last colon; nullopt when there is no port in that
// form (no colon, an IPv6 address without brackets, stray brackets).
[[nodiscard]] std::optional<HostPort> splitHostPort(std::string_view text);

// Returns true when text is an IP literal of a loopback address: 127.0.0.0/8, the same written
// as an IPv4-mapped IPv6 address, or ::1.
[[nodiscard]] bool isLoopbackIp(std::string_view text);

// Returns true when a Host header or a URL's host part (with or without port) names loopback;
// "localhost" in any letter case counts.
[[nodiscard]] bool safeHost(std::string_view text);

// Returns true when a listen address names loopback: a port is required, IPv6 hosts need
// brackets, "localhost" counts only in lower case, and an empty host never does.
[[nodiscard]] bool isLoopbackListen(std::string_view address);

}  // namespace zevu::api
