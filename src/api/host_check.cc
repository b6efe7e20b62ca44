#include "api/host_check.h"

#include <array>
#include <cstdint>

#include "api/http.h"
#include "base/hex.h"

namespace zevu::api {

namespace {

using Bytes16 = std::array<std::uint8_t, 16>;

std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t part = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    std::size_t digits = i - start;
    // A leading zero is refused: some parsers read it as octal and would see another address.
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return std::nullopt;
    out[part++] = static_cast<std::uint8_t>(value);
    if (part == 4) break;
    if (i >= s.size() || s[i] != '.') return std::nullopt;
    ++i;
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<Bytes16> parseIpv6(std::string_view s) {
  Bytes16 out{};
  int filled = 0;     // bytes written so far
  int ellipsis = -1;  // byte index where "::" stood
  std::size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    if (i == s.size()) return out;
  }
  while (filled < 16) {
    // An embedded IPv4 tail takes the last four bytes.
    std::size_t dot = s.find('.', i);
    if (dot != std::string_view::npos && s.find(':', i) == std::string_view::npos) {
      if (filled > 12) return std::nullopt;
      auto v4 = parseIpv4(s.substr(i));
      if (!v4) return std::nullopt;
      for (auto b : *v4) out[filled++] = b;
      i = s.size();
      break;
    }
    std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && hexDigitValue(s[i]) >= 0 && i - start < 4) {
      value = value * 16 + static_cast<unsigned>(hexDigitValue(s[i]));
      ++i;
    }
    if (i == start) return std::nullopt;
    if (i < s.size() && hexDigitValue(s[i]) >= 0) return std::nullopt;  // more than four digits
    out[filled++] = static_cast<std::uint8_t>(value >> 8);
    out[filled++] = static_cast<std::uint8_t>(value & 0xff);
    if (i == s.size()) break;
    if (s[i] != ':' || i + 1 == s.size()) return std::nullopt;
    ++i;
    if (s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = filled;
      ++i;
      if (i == s.size()) break;
    }
  }
  if (i != s.size()) return std::nullopt;
  if (ellipsis >= 0) {
    if (filled == 16) return std::nullopt;  // "::" must stand for at least one group
    int tail = filled - ellipsis;
    int gap = 16 - filled;
    for (int k = tail - 1; k >= 0; --k) out[ellipsis + gap + k] = out[ellipsis + k];
    for (int k = 0; k < gap; ++k) out[ellipsis + k] = 0;
  } else if (filled != 16) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<HostPort> splitHostPort(std::string_view text) {
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  if (!text.empty() && text[0] == '[') {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return std::nullopt;
    host = text.substr(1, close - 1);
    if (text.find('[', 1) != std::string_view::npos) return std::nullopt;
    if (text.find(']', close + 1) != std::string_view::npos) return std::nullopt;
  } else {
    host = text.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  if (text.find_first_of("[]", colon + 1) != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

bool isLoopbackIp(std::string_view text) {
  if (auto v4 = parseIpv4(text)) return (*v4)[0] == 127;
  auto v6 = parseIpv6(text);
  if (!v6) return false;
  const Bytes16& b = *v6;
  bool zeroPrefix = true;
  for (int k = 0; k < 10; ++k) zeroPrefix = zeroPrefix && b[k] == 0;
  if (zeroPrefix && b[10] == 0xff && b[11] == 0xff) return b[12] == 127;
  Bytes16 loopback{};
  loopback[15] = 1;
  return b == loopback;
}

bool safeHost(std::string_view text) {
  std::string host;
  if (auto split = splitHostPort(text)) {
    host = std::move(split->host);
  } else {
    host = std::string(text);
  }
  std::string_view h = host;
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  if (equalsIgnoreCase(h, "localhost")) return true;
  return isLoopbackIp(h);
}

bool isLoopbackListen(std::string_view address) {
  auto split = splitHostPort(address);
  if (!split) return false;
  if (split->host == "localhost") return true;
  return isLoopbackIp(split->host);
}

}  // namespace zevu::api
