// The one JSON emitter of the system. Every JSON text the service writes (API answers and
// RECEIPT.json) goes through it, so the house rules hold everywhere: record members in the
// order the caller writes them, map keys in byte order (callers iterate a std::map), integers
// without exponent, and this escaping of strings:
//   "  \  as \" \\;  BS FF LF CR TAB as \b \f \n \r \t;  other bytes below 0x20 and < > &  as
//   \u00XX (lowercase hex);  U+2028 U+2029 as \u2028 \u2029;  every byte that is not part of
//   valid UTF-8 as \ufffd;  everything else as it is.
// The indented form puts each member and element on its own line, two spaces per level,
// ": " after keys, and writes empty containers as [] and {} on the key's line.
//
// A JsonWriter is a plain single-threaded builder; use one per text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zevu {

class JsonWriter {
 public:
  enum class Style { compact, indented };

  explicit JsonWriter(Style style = Style::compact) : style_(style) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // Writes a member name inside an object; the next call writes its value.
  void key(std::string_view name);

  void string(std::string_view value);
  void integer(std::int64_t value);
  void number(double value);
  void boolean(bool value);
  void null();

  void optionalString(const std::optional<std::string>& value);
  void optionalInteger(const std::optional<std::int64_t>& value);
  void stringList(const std::vector<std::string>& values);

  // The text written so far.
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline(std::size_t depth);

  struct Level {
    bool object;
    std::size_t count;
  };
  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Appends s to out as a quoted JSON string with the escaping above.
void appendJsonString(std::string& out, std::string_view s);

// Records are written by overloads of writeJson(JsonWriter&, const T&) found by lookup.
template <class T>
std::string toJson(const T& value, JsonWriter::Style style = JsonWriter::Style::compact) {
  JsonWriter writer(style);
  writeJson(writer, value);
  return writer.take();
}

}  // namespace zevu
