// Routes requests by method and path pattern. Patterns are "METHOD /literal/{name}/...": each
// segment is a literal or a {name} wildcard that matches exactly one non-empty segment (its
// percent-decoded text becomes the path value name); a pattern ending in "/" also matches every
// path below it, so "GET /" matches every path. A GET pattern also serves HEAD. When several
// patterns match, the most specific wins: an exact pattern before a prefix, then the longer,
// then the one whose first differing segment is a literal.
//
// Paths that are not clean (a doubled slash, a "." or ".." segment) are answered with a 301 to
// the cleaned path, query kept; a path that some pattern matches for other methods only is
// answered 405 with an Allow list.
//
// Register every route before serving; serve() is then safe from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "base/result.h"

namespace zevu::api {

// Returns rawPath without empty, "." and ".." segments (dot segments recognised also when
// percent-encoded), keeping a final slash; "/" for an empty path.
[[nodiscard]] std::string cleanPath(std::string_view rawPath);

class Router {
 public:
  // Registers handler for pattern, e.g. "GET /api/run/{id}"; fails on a malformed pattern.
  [[nodiscard]] Status handle(std::string_view pattern, Handler handler);
  // Answers the request with the matching route, a clean-path redirect, 404 or 405.
  void serve(const Request& request, Response& response) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // a literal, or a wildcard name in braces
    bool prefix = false;                // the pattern ends with "/"
    bool hasWildcards = false;
    Handler handler;
  };
  static bool matchesPath(const Route& route, const std::vector<std::string>& segments);
  static bool moreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

}  // namespace zevu::api
