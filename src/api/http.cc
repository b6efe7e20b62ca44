#include "api/http.h"

#include <algorithm>

#include "base/hex.h"
#include "base/text.h"

namespace zevu::api {

namespace {

std::string_view firstValue(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool anyCalled(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return equalsIgnoreCase(h.first, name); });
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexDigitValue(s[i + 1]);
    int lo = hexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string_view Request::header(std::string_view name) const { return firstValue(headers, name); }

bool Request::hasHeader(std::string_view name) const { return anyCalled(headers, name); }

std::string_view Request::pathValue(std::string_view name) const {
  auto it = pathValues.find(name);
  return it == pathValues.end() ? std::string_view() : std::string_view(it->second);
}

std::optional<std::string> Request::queryValue(std::string_view name) const {
  std::string_view rest = rawQuery;
  while (!rest.empty()) {
    std::string_view pair = rest.substr(0, rest.find('&'));
    rest.remove_prefix(std::min(rest.size(), pair.size() + 1));
    std::string_view key = pair.substr(0, pair.find('='));
    std::string_view value = key.size() < pair.size() ? pair.substr(key.size() + 1) : "";
    auto decodedKey = percentDecode(key);
    if (!decodedKey || *decodedKey != name) continue;
    std::string spaced(value);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return percentDecode(spaced);
  }
  return std::nullopt;
}

void Response::set(std::string_view name, std::string_view value) {
  // Replace in place so that the header keeps the position where it was first set.
  auto it = std::find_if(headers.begin(), headers.end(),
                         [&](const Header& h) { return equalsIgnoreCase(h.first, name); });
  if (it == headers.end()) {
    headers.emplace_back(std::string(name), std::string(value));
    return;
  }
  it->second = std::string(value);
  headers.erase(std::remove_if(it + 1, headers.end(),
                               [&](const Header& h) { return equalsIgnoreCase(h.first, name); }),
                headers.end());
}

void Response::add(std::string_view name, std::string_view value) {
  headers.emplace_back(std::string(name), std::string(value));
}

void Response::remove(std::string_view name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const Header& h) { return equalsIgnoreCase(h.first, name); }),
                headers.end());
}

std::string_view Response::get(std::string_view name) const { return firstValue(headers, name); }

bool Response::has(std::string_view name) const { return anyCalled(headers, name); }

}  // namespace zevu::api
