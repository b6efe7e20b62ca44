// The escaping shared by the test agent and the tests that read its log: one entry per line,
// so backslash, line feed, carriage return, tab and other control bytes are written as \\, \n,
// \r, \t and \xHH; all other bytes pass unchanged. Pure inline functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zevu::test_agent {

// Returns text with its control bytes and backslashes escaped.
inline std::string escapeText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Returns escaped with its escapes resolved; an unknown escape stands for itself.
inline std::string unescapeText(std::string_view escaped) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    char c = escaped[i];
    if (c != '\\' || i + 1 == escaped.size()) {
      out += c;
      continue;
    }
    char e = escaped[++i];
    if (e == 'n') {
      out += '\n';
    } else if (e == 'r') {
      out += '\r';
    } else if (e == 't') {
      out += '\t';
    } else if (e == 'x' && i + 2 < escaped.size() && hex(escaped[i + 1]) >= 0 &&
               hex(escaped[i + 2]) >= 0) {
      out += static_cast<char>(hex(escaped[i + 1]) * 16 + hex(escaped[i + 2]));
      i += 2;
    } else {
      out += e;
    }
  }
  return out;
}

}  // namespace zevu::test_agent
