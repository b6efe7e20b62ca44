/*
 * Produces JSON text. appendJsonString escapes strings, and JsonWriter appends values to out_
 * while keeping a stack of open levels, each with a count of its values. Every value method calls
 * beforeValue first, which places the comma and, in indented style, the newline. key sets
 * afterKey_ so that the value after it is written with no separator. Callers must pair each begin
 * with its end and follow each key with exactly one value, since the end methods read
 * stack_.back().
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/hex.h"
#include "base/text.h"

namespace zevu {

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hexLower(s.substr(i, 1));
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = decodeUtf8(s, i, cp);
    // A result of 0 means the bytes at i are not valid UTF-8; one replacement escape is written,
    // and decoding resumes at the next byte.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      // Valid multibyte sequences other than those two are copied as they are.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

void JsonWriter::newline(std::size_t depth) {
  out_.push_back('\n');
  out_.append(2 * depth, ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& level = stack_.back();
  // The first value in a level gets no comma; count also tells the end methods whether the level
  // is empty.
  if (level.count++ > 0) out_.push_back(',');
  // Each level indents by two spaces; depth equals the number of open levels, including this one.
  if (style_ == Style::indented) newline(stack_.size());
}

void JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_ += style_ == Style::indented ? ": " : ":";
  afterKey_ = true;
}

void JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({true, 0});
}

void JsonWriter::endObject() {
  std::size_t count = stack_.back().count;
  stack_.pop_back();
  // An empty container stays as {} on one line. Otherwise the closer goes on its own line, one
  // level less indented, because the level was already popped.
  if (count > 0 && style_ == Style::indented) newline(stack_.size());
  out_.push_back('}');
}

void JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({false, 0});
}

void JsonWriter::endArray() {
  std::size_t count = stack_.back().count;
  stack_.pop_back();
  if (count > 0 && style_ == Style::indented) newline(stack_.size());
  out_.push_back(']');
}

void JsonWriter::string(std::string_view value) {
  beforeValue();
  appendJsonString(out_, value);
}

void JsonWriter::integer(std::int64_t value) {
  beforeValue();
  char buf[24];
  // 24 bytes hold any int64 in decimal, at most 20 characters with the sign.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
}

void JsonWriter::number(double value) {
  beforeValue();
  // NaN and infinities have no JSON form, so they are written as null.
  if (!std::isfinite(value)) {
    out_ += "null";
    return;
  }
  // Whole numbers within 2^53 read best without a fraction or exponent.
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {
    // -0 passes the whole-number test, but converting it to an integer would lose the sign, so it
    // is written as "-0".
    if (value == 0 && std::signbit(value)) {
      out_ += "-0";
      return;
    }
    char buf[24];
    // The cast is exact because the value is whole and below 2^53 in magnitude.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
    out_.append(buf, end);
    return;
  }
  char buf[32];
  // The double to_chars overload without a precision writes the shortest text that reads back to
  // the same double.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
}

void JsonWriter::boolean(bool value) {
  beforeValue();
  out_ += value ? "true" : "false";
}

void JsonWriter::null() {
  beforeValue();
  out_ += "null";
}

void JsonWriter::stringList(const std::vector<std::string>& values) {
  beginArray();
  for (const auto& v : values) string(v);
  endArray();
}

}  // namespace zevu
