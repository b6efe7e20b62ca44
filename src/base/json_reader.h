// The lenient JSON reader for the fixtures and the agents' answers, in two layers.
//
// parseJson checks the syntax: exactly one JSON value with only JSON white space (space, tab,
// LF, CR) around it, no byte order mark, lists and objects nested at most kMaxJsonDepth deep.
// It is lenient where a strict parser would throw away a whole answers file for one flaw
// inside a text: bytes that are not valid UTF-8 and unpaired surrogate escapes become U+FFFD.
// A number beyond the double range is not a syntax error; it is held as an infinity of its sign
// for the second layer to report, and a number too small for a double reads as zero.
//
// JsonDecoder maps a parsed value onto records, maps and generic values, and collects type
// errors without stopping: the caller decides whether a type error fails the whole input (the
// fixtures) or only marks it (the answers file).
//
// Free functions are safe from any thread; a JsonDecoder is used by one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/json_value.h"
#include "base/result.h"

namespace zevu {

// The deepest nesting of lists and objects that parseJson accepts.
inline constexpr std::size_t kMaxJsonDepth = 512;

// Parses text as one JSON value; the error message says what is wrong and at which byte.
[[nodiscard]] Result<JsonValue> parseJson(std::string_view text);

class JsonDecoder {
 public:
  // Records a type error; the first one's message is kept.
  void typeError(std::string message);
  // Returns true while no type error was recorded.
  bool ok() const { return errors_ == 0; }
  // Returns the number of type errors recorded.
  std::size_t errorCount() const { return errors_; }
  // Returns the first type error's message, or empty text.
  const std::string& message() const { return first_; }

  // Decodes the text field named field: a string sets out, null leaves out as it is, any other
  // kind is a type error.
  void decodeText(const JsonValue& value, std::string_view field, std::string& out);
  // Decodes a field that takes any JSON value: out becomes value with each number beyond the
  // double range replaced by null, and each such number is a type error.
  void decodeAny(const JsonValue& value, std::string_view field, JsonValue& out);
  // Decodes the record named type with the JSON keys keys: calls member(index into keys, value)
  // for each member, in document order, whose name equals a key exactly or, failing that,
  // without regard to letter case. Null leaves the record as it is; any other kind that is not
  // an object is a type error. Returns true when value is an object.
  bool decodeRecord(const JsonValue& value, std::string_view type,
                    std::initializer_list<std::string_view> keys,
                    const std::function<void(std::size_t, const JsonValue&)>& member);
  // Decodes a map from text to values named type: calls entry(name, value) for each member in
  // document order (names are distinct; a later duplicate has replaced the earlier one). Null
  // yields no entries; any other kind that is not an object is a type error. Returns true
  // when value is an object.
  bool decodeMap(const JsonValue& value, std::string_view type,
                 const std::function<void(const std::string&, const JsonValue&)>& entry);

 private:
  std::size_t errors_ = 0;
  std::string first_;
};

}  // namespace zevu
