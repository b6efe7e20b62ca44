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
// A record writer writes each field as one member(key, value) call; the overloads pick the
// JSON form from the value's type: text as a string (a string literal too, never as a bool),
// bool, signed integers, doubles (as number() writes them), an empty optional as null, vectors
// as arrays, maps as objects, and a record through its appendJson(JsonWriter&, const T&)
// overload.
//
// A JsonWriter is a plain single-threaded builder; use one per text.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

  void stringList(const std::vector<std::string>& values);

  // Writes one member of an object: its key, then value in the form its type gives (above).
  template <class T>
  void member(std::string_view name, const T& value) {
    key(name);
    write(value);
  }

  // The text written so far.
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  // One value of member(). A string literal binds to the const char* overload, an exact
  // match; without it the pointer's conversion to bool would win over string_view.
  void write(std::string_view value) { string(value); }
  void write(const char* value) { string(value); }
  void write(bool value) { boolean(value); }
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) void write(T value) { integer(value); }
  void write(double value) { number(value); }
  template <class T>
  void write(const std::optional<T>& value) {
    if (value) {
      write(*value);
    } else {
      null();
    }
  }
  template <class T>
  void write(const std::vector<T>& values) {
    beginArray();
    for (const auto& value : values) write(value);
    endArray();
  }
  // std::map iterates in byte order of its keys, the order the house rules ask for.
  template <class T>
  void write(const std::map<std::string, T>& values) {
    beginObject();
    for (const auto& [name, value] : values) member(name, value);
    endObject();
  }
  // Text never takes this path, even if some record could be made from it.
  template <class T>
  requires(std::is_class_v<T> && !std::convertible_to<const T&, std::string_view> &&
           requires(JsonWriter & w, const T& v) { appendJson(w, v); }) void write(const T& value) {
    appendJson(*this, value);
  }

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

// Records are written by overloads of appendJson(JsonWriter&, const T&) found by lookup.
template <class T>
std::string toJson(const T& value, JsonWriter::Style style = JsonWriter::Style::compact) {
  JsonWriter writer(style);
  appendJson(writer, value);
  return writer.take();
}

}  // namespace zevu
