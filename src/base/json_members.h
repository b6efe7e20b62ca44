// Strict reading of a parsed JSON object's members by name, for the files this program wrote
// itself (RECEIPT.json, STUDY.json): each member must be there with the kind asked for. The
// first member that is missing or of another kind is noted and reading goes on, so that a
// caller reads a whole record and then asks ok() once. Whether a file is exactly what the
// program writes is judged by writing the record again and comparing bytes, not here; such
// files are parsed with parseWrittenJson, which keeps that comparison exact.
//
// A MemberReader borrows the object it reads and is used by one thread at a time;
// parseWrittenJson is safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "base/result.h"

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

  // Reads the member as an object through a reader of its own; its first fault is noted here
  // as "name.<fault>".
  void record(std::string_view name, const std::function<void(MemberReader&)>& read);
  // Reads the member as a list of objects, each through a reader of its own with its index;
  // an element that is no object is noted as "name[i]", a fault inside one as "name[i].<fault>".
  void records(std::string_view name, const std::function<void(std::size_t, MemberReader&)>& read);
  // Reads the member as an object whose members are objects, each through a reader of its own
  // with its name, in document order; faults are noted as "name.<member>[.<fault>]".
  void recordMap(std::string_view name,
                 const std::function<void(const std::string&, MemberReader&)>& read);

  // True while every member read was there with its kind.
  bool ok() const { return bad_.empty(); }
  // The name of the first member that was missing or malformed.
  const std::string& bad() const { return bad_; }

 private:
  const JsonValue* get(std::string_view name, JsonValue::Kind kind);
  void fault(std::string_view name);
  // Reads one object with a reader of its own and notes its fault under path.
  void readInner(const JsonValue& value, const std::string& path,
                 const std::function<void(MemberReader&)>& read);

  const JsonValue& object_;
  std::string bad_;
};

// Parses text that JsonWriter wrote so that writing the values again gives the text back. The
// writer escapes each byte that is not UTF-8 as \ufffd and writes U+FFFD itself as it is, and
// parseJson would read both as U+FFFD; here each \ufffd escape comes back as the byte 0xFF,
// which the writer escapes the same way again. Otherwise as parseJson.
[[nodiscard]] Result<JsonValue> parseWrittenJson(std::string_view text);

}  // namespace zevu
