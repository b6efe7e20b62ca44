#include "api/guards.h"

#include <array>
#include <utility>

#include <boost/url/parse.hpp>

#include "api/host_check.h"
#include "api/responses.h"

namespace zevu::api {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSecurityHeaders = {{
    {"Cache-Control", "no-store"},
    {"Content-Security-Policy",
     "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src "
     "'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action "
     "'self'"},
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},
    {"X-Frame-Options", "DENY"},
}};

}  // namespace

void setSecurityHeaders(Response& response) {
  // Room for these and the few a handler adds (its content type, mostly), made at once.
  response.headers.reserve(response.headers.size() + kSecurityHeaders.size() + 2);
  for (const auto& [name, value] : kSecurityHeaders) response.set(name, value);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  // Every byte of b is visited whatever a holds, so the time tells nothing about where a
  // guess first differs.
  std::size_t diff = a.size() ^ b.size();
  for (std::size_t i = 0; i < b.size(); ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ static_cast<unsigned char>(b[i]));
  }
  return diff == 0;
}

bool safeOrigin(std::string_view origin) {
  try {
    auto parsed = boost::urls::parse_uri(origin);
    if (!parsed) return false;
    const auto& url = *parsed;
    // Boost 1.81 reads "http://127.0.0.1.evil.example" as host 127.0.0.1 followed by a path,
    // so an origin must be a scheme and an authority and nothing else.
    if (!url.has_authority() || url.has_userinfo() || url.has_query() || url.has_fragment()) {
      return false;
    }
    auto path = url.encoded_path();
    if (!path.empty() && path != "/") return false;
    auto hostAndPort = url.encoded_host_and_port();
    return safeHost(std::string_view(hostAndPort.data(), hostAndPort.size()));
  } catch (const std::exception&) {
    return false;
  }
}

Handler securityHeaders(Handler next) {
  return [next = std::move(next)](const Request& request, Response& response) {
    if (!safeHost(request.host)) {
      writeError(response, "loopback host required", 403);
      return;
    }
    setSecurityHeaders(response);
    next(request, response);
  };
}

Handler authorize(std::string token, Handler next) {
  return [token = std::move(token), next = std::move(next)](const Request& request,
                                                            Response& response) {
    if (!constantTimeEquals(request.header("X-ZEVU-Lab-Token"), token)) {
      writeError(response, "invalid local capability", 403);
      return;
    }
    std::string_view origin = request.header("Origin");
    if (!origin.empty() && !safeOrigin(origin)) {
      writeError(response, "invalid origin", 403);
      return;
    }
    next(request, response);
  };
}

}  // namespace zevu::api
