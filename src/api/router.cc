#include "api/router.h"

#include <algorithm>
#include <set>

#include "api/responses.h"

namespace zevu::api {

namespace {

bool isWildcard(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

std::vector<std::string_view> splitRaw(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string decodeOrKeep(std::string_view raw) {
  auto decoded = percentDecode(raw);
  return decoded ? std::move(*decoded) : std::string(raw);
}

bool methodMatches(std::string_view routeMethod, std::string_view method) {
  return routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// True when cleanPath would return rawPath as it is, told without building anything: the
// common case of every request.
bool isClean(std::string_view rawPath) {
  if (rawPath.empty() || rawPath.front() != '/' ||
      rawPath.find('%') != std::string_view::npos) {  // an escaped dot needs cleanPath's decoding
    return false;
  }
  std::string_view rest = rawPath.substr(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    // Only the last segment may be empty: "/a/" keeps its final slash, "/a//b" is not clean.
    if (segment.empty()) return false;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string cleanPath(std::string_view rawPath) {
  if (rawPath.empty()) return "/";
  std::vector<std::string_view> kept;
  for (std::string_view segment : splitRaw(rawPath)) {
    if (segment.empty()) continue;
    std::string decoded = decodeOrKeep(segment);
    if (decoded == ".") continue;
    if (decoded == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  if (out.empty()) return "/";
  if (rawPath.back() == '/') out += '/';
  return out;
}

Status Router::handle(std::string_view pattern, Handler handler) {
  std::size_t space = pattern.find(' ');
  if (space == std::string_view::npos || space == 0) return fail("route pattern: missing method");
  Route route;
  route.method = std::string(pattern.substr(0, space));
  std::string_view path = pattern.substr(space + 1);
  if (path.empty() || path.front() != '/') return fail("route pattern: path must start with /");
  route.prefix = path.back() == '/';
  if (path != "/") {
    auto parts = splitRaw(route.prefix ? path.substr(0, path.size() - 1) : path);
    for (std::string_view part : parts) {
      if (part.empty()) return fail("route pattern: empty segment");
      route.hasWildcards = route.hasWildcards || isWildcard(part);
      route.segments.emplace_back(part);
    }
  }
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
  return {};
}

bool Router::matchesPath(const Route& route, const std::vector<std::string>& segments) {
  if (route.prefix ? segments.size() <= route.segments.size()
                   : segments.size() != route.segments.size()) {
    // "/" is one empty segment; a prefix pattern needs at least one segment past its own.
    if (!(route.prefix && route.segments.empty())) return false;
  }
  for (std::size_t i = 0; i < route.segments.size(); ++i) {
    const std::string& want = route.segments[i];
    if (isWildcard(want) ? segments[i].empty() : segments[i] != want) return false;
  }
  return true;
}

bool Router::moreSpecific(const Route& a, const Route& b) {
  if (a.prefix != b.prefix) return !a.prefix;
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  for (std::size_t i = 0; i < a.segments.size(); ++i) {
    bool wildA = isWildcard(a.segments[i]);
    bool wildB = isWildcard(b.segments[i]);
    if (wildA != wildB) return !wildA;
  }
  return false;
}

void Router::serve(const Request& request, Response& response) const {
  if (!isClean(request.rawPath)) {
    std::string clean = cleanPath(request.rawPath);
    if (clean != request.rawPath) {
      std::string location = clean;
      if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
      response.set("Location", location);
      response.status = 301;
      if (request.method == "GET" || request.method == "HEAD") {
        response.set("Content-Type", "text/html; charset=utf-8");
        response.body = "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n";
      }
      return;
    }
  }

  std::vector<std::string> segments;
  for (std::string_view raw : splitRaw(request.rawPath)) segments.push_back(decodeOrKeep(raw));

  const Route* best = nullptr;
  for (const Route& route : routes_) {
    if (!matchesPath(route, segments) || !methodMatches(route.method, request.method)) continue;
    if (best == nullptr || moreSpecific(route, *best)) best = &route;
  }
  if (best == nullptr) {
    std::set<std::string> allowed;
    for (const Route& route : routes_) {
      if (!matchesPath(route, segments)) continue;
      allowed.insert(route.method);
      if (route.method == "GET") allowed.insert("HEAD");
    }
    if (allowed.empty()) {
      writeError(response, "404 page not found", 404);
      return;
    }
    std::string allow;
    for (const std::string& method : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    response.set("Allow", allow);
    writeError(response, "Method Not Allowed", 405);
    return;
  }
  for (std::size_t i = 0; i < best->segments.size(); ++i) {
    const std::string& want = best->segments[i];
    if (isWildcard(want)) {
      request.pathValues[want.substr(1, want.size() - 2)] = std::move(segments[i]);
    }
  }
  best->handler(request, response);
}

}  // namespace zevu::api
