// A generic JSON value as the answer key and the agents' answers hold it: null, a truth value, a
// double-precision number, a text, a list or an object. Equality is structural: numbers compare
// by their double values (2, 2.0 and 2e0 are equal, and so are 0 and -0), texts by their decoded
// bytes, lists element by element, objects by their member names and values whatever the member
// order; values of different kinds are never equal.
//
// A JsonValue is a plain value: copy it freely, and share a const one between threads. Copying,
// comparing and destroying recurse once per level of nesting, so values come from the reader,
// which bounds the depth.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"

namespace zevu {

struct JsonMember;

class JsonValue {
 public:
  enum class Kind { null, boolean, number, string, array, object };
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;

  // Constructs null.
  JsonValue() = default;

  static JsonValue boolean(bool value);
  static JsonValue number(double value);
  static JsonValue string(std::string value);
  static JsonValue array(Array elements);
  // Makes an object from members in document order; of members with the same name the last
  // one stays, at its own place.
  static JsonValue object(Object members);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::null; }
  // The accessors below may only be called for a value of the matching kind.
  bool asBool() const { return bool_; }
  double asNumber() const { return number_; }
  const std::string& asString() const { return string_; }
  const Array& asArray() const { return array_; }
  // The members, in document order, with distinct names.
  const Object& asObject() const { return members_; }
  // Returns the member named name (exactly), or nullptr; only for objects.
  const JsonValue* find(std::string_view name) const;

  // Replaces every infinite number, at any depth, by null, and returns how many there were;
  // the reader holds numbers beyond the double range as infinities.
  std::size_t nullInfinities();

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  Kind kind_ = Kind::null;
  bool bool_ = false;
  double number_ = 0;
  std::string string_;
  Array array_;
  Object members_;
};

// One member of an object.
struct JsonMember {
  std::string name;
  JsonValue value;
  friend bool operator==(const JsonMember& a, const JsonMember& b) = default;
};

// Returns the name of a kind as JSON calls it ("null", "boolean", "number", ...).
std::string_view kindName(JsonValue::Kind kind);

// Writes value; object members come in byte order of their names.
void appendJson(JsonWriter& writer, const JsonValue& value);

}  // namespace zevu
