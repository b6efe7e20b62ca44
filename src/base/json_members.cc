#include "base/json_members.h"

#include <cmath>

namespace zevu {

namespace {

// The largest integer every double holds exactly.
constexpr double kMaxExactInteger = 9007199254740992.0;

std::optional<std::int64_t> exactInteger(const JsonValue& v) {
  double n = v.asNumber();
  if (n != std::floor(n) || std::fabs(n) > kMaxExactInteger) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

}  // namespace

std::string MemberReader::text(std::string_view name) {
  const JsonValue* v = get(name, JsonValue::Kind::string);
  return v ? v->asString() : std::string();
}

bool MemberReader::boolean(std::string_view name) {
  const JsonValue* v = get(name, JsonValue::Kind::boolean);
  return v && v->asBool();
}

std::int64_t MemberReader::integer(std::string_view name) {
  const JsonValue* v = get(name, JsonValue::Kind::number);
  if (!v) return 0;
  auto n = exactInteger(*v);
  if (!n) fault(name);
  return n.value_or(0);
}

std::vector<std::string> MemberReader::texts(std::string_view name) {
  std::vector<std::string> out;
  const JsonValue* v = get(name, JsonValue::Kind::array);
  if (!v) return out;
  for (const auto& e : v->asArray()) {
    if (e.kind() != JsonValue::Kind::string) {
      fault(name);
      return {};
    }
    out.push_back(e.asString());
  }
  return out;
}

std::optional<std::string> MemberReader::optionalText(std::string_view name) {
  const JsonValue* v = object_.find(name);
  if (v && v->isNull()) return std::nullopt;
  return text(name);
}

std::optional<std::int64_t> MemberReader::optionalInteger(std::string_view name) {
  const JsonValue* v = object_.find(name);
  if (v && v->isNull()) return std::nullopt;
  return integer(name);
}

const JsonValue* MemberReader::object(std::string_view name) {
  return get(name, JsonValue::Kind::object);
}

const JsonValue* MemberReader::array(std::string_view name) {
  return get(name, JsonValue::Kind::array);
}

const JsonValue* MemberReader::get(std::string_view name, JsonValue::Kind kind) {
  const JsonValue* v = object_.find(name);
  if (!v || v->kind() != kind) {
    fault(name);
    return nullptr;
  }
  return v;
}

void MemberReader::fault(std::string_view name) {
  if (bad_.empty()) bad_ = std::string(name);
}

}  // namespace zevu
