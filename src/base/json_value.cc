/*
 * Builds, compares and writes JsonValue trees. Each factory sets the kind and one payload field
 * and leaves the others at their defaults. object() drops earlier members of a repeated name, so
 * asObject always holds distinct names, which find, equality and writing rely on. Equality and
 * appendJson both sort member pointers by name, so neither depends on member order. nullInfinities
 * walks the tree and turns the reader's out-of-range numbers into null.
 */
#include "base/json_value.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zevu {
namespace {

// Returns pointers to the members sorted by name, so that two objects compare in
// O(n log n) whatever order their members came in.
std::vector<const JsonMember*> sortedByName(const JsonValue::Object& members) {
  // The pointers point into members and stay valid only while that vector is left unchanged.
  std::vector<const JsonMember*> out;
  out.reserve(members.size());
  for (const auto& m : members) out.push_back(&m);
  std::sort(out.begin(), out.end(),
            [](const JsonMember* a, const JsonMember* b) { return a->name < b->name; });
  return out;
}

}  // namespace

JsonValue JsonValue::boolean(bool value) {
  JsonValue v;
  v.kind_ = Kind::boolean;
  v.bool_ = value;
  return v;
}

JsonValue JsonValue::number(double value) {
  JsonValue v;
  v.kind_ = Kind::number;
  v.number_ = value;
  return v;
}

JsonValue JsonValue::string(std::string value) {
  JsonValue v;
  v.kind_ = Kind::string;
  v.string_ = std::move(value);
  return v;
}

JsonValue JsonValue::array(Array elements) {
  JsonValue v;
  v.kind_ = Kind::array;
  v.array_ = std::move(elements);
  return v;
}

JsonValue JsonValue::object(Object members) {
  JsonValue v;
  v.kind_ = Kind::object;
  // Sorting indices by (name, position) finds every member that a later one of the same name
  // overrides without a quadratic search, which matters for hostile input with many members.
  std::vector<std::size_t> order(members.size());
  // order starts as 0..n-1; the sort reorders indices, not members.
  std::iota(order.begin(), order.end(), 0);
  // stable_sort keeps equal names in document order, so in each run of a name the last index comes
  // last. For the names a, b, a the order becomes 0, 2, 1.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].name < members[b].name; });
  std::vector<bool> overridden(members.size(), false);
  // Each index that has a neighbour of the same name after it is overridden; in the a, b, a
  // example only index 0 is. The i + 1 < size test also covers an empty object without unsigned
  // underflow.
  for (std::size_t i = 0; i + 1 < order.size(); ++i) {
    if (members[order[i]].name == members[order[i + 1]].name) overridden[order[i]] = true;
  }
  v.members_.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Survivors keep their document order, so b then the later a; the moved-from members parameter
    // is a local copy.
    if (!overridden[i]) v.members_.push_back(std::move(members[i]));
  }
  return v;
}

const JsonValue* JsonValue::find(std::string_view name) const {
  // A linear scan with byte-exact comparison; names are distinct, so at most one member matches.
  for (const auto& m : members_) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

std::size_t JsonValue::nullInfinities() {
  std::size_t count = 0;
  switch (kind_) {
    case Kind::number:
      if (std::isinf(number_)) {
        *this = JsonValue();
        count = 1;
      }
      break;
    case Kind::array:
      for (auto& e : array_) count += e.nullInfinities();
      break;
    case Kind::object:
      for (auto& m : members_) count += m.value.nullInfinities();
      break;
    default:
      break;
  }
  return count;
}

bool operator==(const JsonValue& a, const JsonValue& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case JsonValue::Kind::null:
      return true;
    case JsonValue::Kind::boolean:
      return a.bool_ == b.bool_;
    case JsonValue::Kind::number:
      return a.number_ == b.number_;  // IEEE equality: 0 == -0
    case JsonValue::Kind::string:
      return a.string_ == b.string_;
    case JsonValue::Kind::array:
      // Vector equality compares sizes and then each element with this same operator, recursively.
      return a.array_ == b.array_;
    case JsonValue::Kind::object: {
      if (a.members_.size() != b.members_.size()) return false;
      // Names are distinct on both sides, so after sorting, the i-th pointers pair members of the
      // same name whenever the two name sets agree; differing names fail the member comparison.
      auto x = sortedByName(a.members_);
      auto y = sortedByName(b.members_);
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!(*x[i] == *y[i])) return false;
      }
      return true;
    }
  }
  // Reached only for a Kind value outside the enumerators.
  return false;
}

std::string_view kindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::null:
      return "null";
    case JsonValue::Kind::boolean:
      return "boolean";
    case JsonValue::Kind::number:
      return "number";
    case JsonValue::Kind::string:
      return "string";
    case JsonValue::Kind::array:
      return "array";
    case JsonValue::Kind::object:
      return "object";
  }
  return "value";
}

void appendJson(JsonWriter& writer, const JsonValue& value) {
  switch (value.kind()) {
    case JsonValue::Kind::null:
      writer.null();
      break;
    case JsonValue::Kind::boolean:
      writer.boolean(value.asBool());
      break;
    case JsonValue::Kind::number:
      writer.number(value.asNumber());
      break;
    case JsonValue::Kind::string:
      writer.string(value.asString());
      break;
    case JsonValue::Kind::array:
      writer.beginArray();
      for (const auto& e : value.asArray()) appendJson(writer, e);
      writer.endArray();
      break;
    case JsonValue::Kind::object:
      writer.beginObject();
      // Sorting gives std::string byte order, so "T10" is written before "T2", and uppercase names
      // before lowercase ones.
      for (const JsonMember* m : sortedByName(value.asObject())) {
        writer.key(m->name);
        appendJson(writer, m->value);
      }
      writer.endObject();
      break;
  }
}

}  // namespace zevu
