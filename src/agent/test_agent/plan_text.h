// The escaping shared by the test agent and the tests that read its log: one entry per line,
// so backslash, line feed, carriage return, tab and other control bytes are written as \\, \n,
// \r, \t and \xHH; all other bytes pass unchanged. Pure inline functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/hex.h"

namespace zevu::test_agent {

// Returns text with its control bytes and backslashes escaped.
inline std::string escapeText(std::string_view text) {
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
      out += hexLower(std::string_view(&ch, 1));
    } else {
      out += ch;
    }
  }
  return out;
}

// Returns escaped with its escapes resolved; an unknown escape stands for itself.
inline std::string unescapeText(std::string_view escaped) {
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
    } else if (auto byte = e == 'x' ? decodeHex(escaped.substr(i + 1, 2)) : std::nullopt;
               byte && byte->size() == 1) {
      out += *byte;
      i += 2;
    } else {
      out += e;
    }
  }
  return out;
}

}  // namespace zevu::test_agent
