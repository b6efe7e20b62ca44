// Strict reading of a parsed JSON object's members by name, for the files this program wrote
// itself (RECEIPT.json, STUDY.json): each member must be there with the kind asked for. The
// first member that is missing or of another kind is noted and reading goes on, so that a
// caller reads a whole record and then asks ok() once. Whether a file is exactly what the
// program writes is judged by writing the record again and comparing bytes, not here.
//
// A MemberReader borrows the object it reads and is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"

namespace zevu {

class MemberReader {
 public:
  // object must be a JSON object and must outlive the reader.
  explicit MemberReader(const JsonValue& object) : object_(object) {}

  std::string text(std::string_view name);
  bool boolean(std::string_view name);
  // A number without a fraction within ±2^53.
  std::int64_t integer(std::string_view name);
  std::vector<std::string> texts(std::string_view name);
  // A text, or null for nothing.
  std::optional<std::string> optionalText(std::string_view name);
  // An integer as integer() reads it, or null for nothing.
  std::optional<std::int64_t> optionalInteger(std::string_view name);
  // The member as an object or an array, or nullptr (noted) when it is not one.
  const JsonValue* object(std::string_view name);
  const JsonValue* array(std::string_view name);

  // True while every member read was there with its kind.
  bool ok() const { return bad_.empty(); }
  // The name of the first member that was missing or malformed.
  const std::string& bad() const { return bad_; }

 private:
  const JsonValue* get(std::string_view name, JsonValue::Kind kind);
  void fault(std::string_view name);

  const JsonValue& object_;
  std::string bad_;
};

}  // namespace zevu
