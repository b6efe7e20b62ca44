#include "base/json_members.h"

#include <cmath>
#include <vector>

#include "base/json_reader.h"
#include "base/text.h"

namespace zevu {

namespace {

// The largest integer every double holds exactly.
constexpr double kMaxExactInteger = 9007199254740992.0;

// Refuses a fraction or a magnitude above 2^53, such as 0.5 or 1e16; infinities fail the bound and
// NaN fails the floor test. Within the bound the cast is exact.
std::optional<std::int64_t> exactInteger(const JsonValue& v) {
  double n = v.asNumber();
  if (n != std::floor(n) || std::fabs(n) > kMaxExactInteger) return std::nullopt;
  return static_cast<std::int64_t>(n);
}

// The escape the writer makes of a byte that is not UTF-8.
constexpr std::string_view kInvalidByteEscape = "\\ufffd";

// A character of the private use planes 15 and 16 that text does not hold: one stands in for
// the writer's escapes while parsing, so it must not be confused with a character of the text.
// There are 131,068 of them, and a text holds too few for any file this program writes to use
// them all; if it does, nothing.
std::optional<std::string> unusedPrivateCharacter(std::string_view text) {
  constexpr char32_t kFirst = 0xF0000, kLast = 0x10FFFD;
  std::vector<bool> used(kLast - kFirst + 1);
  // Only a lead byte of 0xF3 or above can start a sequence at U+F0000 or beyond, and decodeUtf8
  // must report a whole 4-byte sequence.
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t cp = 0;
    if (static_cast<unsigned char>(text[i]) >= 0xF3 && decodeUtf8(text, i, cp) == 4 &&
        cp >= kFirst && cp <= kLast) {
      used[cp - kFirst] = true;
    }
  }
  // Takes the lowest unused code point and encodes it as four UTF-8 bytes by hand: U+F0000 gives
  // F3 B0 80 80, from bits 18 and up, then three 6-bit groups.
  for (char32_t cp = kFirst; cp <= kLast; ++cp) {
    if (used[cp - kFirst]) continue;
    return std::string{
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
  }
  return std::nullopt;
}

// Copies the text between markers and puts the single byte 0xFF for each 4-byte marker; text
// without one comes back unchanged.
std::string restoredText(const std::string& s, const std::string& marker) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at; (at = s.find(marker, from)) != std::string::npos;
       from = at + marker.size()) {
    out.append(s, from, at - from);
    out += '\xFF';
  }
  out.append(s, from, std::string::npos);
  return out;
}

// Rebuilds the tree so that strings at any depth and member names lose the marker, keeping member
// order; other kinds are returned as they are.
JsonValue restored(const JsonValue& v, const std::string& marker) {
  switch (v.kind()) {
    case JsonValue::Kind::string:
      return JsonValue::string(restoredText(v.asString(), marker));
    case JsonValue::Kind::array: {
      JsonValue::Array elements;
      for (const auto& e : v.asArray()) elements.push_back(restored(e, marker));
      return JsonValue::array(std::move(elements));
    }
    case JsonValue::Kind::object: {
      JsonValue::Object members;
      for (const auto& m : v.asObject()) {
        members.push_back({restoredText(m.name, marker), restored(m.value, marker)});
      }
      return JsonValue::object(std::move(members));
    }
    default:
      return v;
  }
}

}  // namespace

Result<JsonValue> parseWrittenJson(std::string_view text) {
  // Text without the escape needs no marker and nothing restored, so it is read just as parseJson
  // reads it.
  if (text.find(kInvalidByteEscape) == std::string_view::npos) return parseJson(text);
  auto marker = unusedPrivateCharacter(text);
  if (!marker) return fail("too many private use characters");
  // Only an escape counts: in \\ufffd the first backslash escapes the second.
  std::string swapped;
  swapped.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      swapped += text[i];
    } else if (text.substr(i, kInvalidByteEscape.size()) == kInvalidByteEscape) {
      swapped += *marker;
      // Moves past the rest of the six-byte escape; the loop's ++i takes its last byte.
      i += kInvalidByteEscape.size() - 1;
    } else {
      // Copies any other backslash together with the byte after it, so the next step never begins
      // on an escaped character.
      swapped += text[i];
      if (i + 1 < text.size()) swapped += text[++i];
    }
  }
  // A parse error is returned as it is; its byte offsets count in the swapped text, where each
  // six-byte escape became four bytes.
  auto parsed = parseJson(swapped);
  if (!parsed) return parsed;
  return restored(*parsed, *marker);
}

// A missing or non-string member is noted and reads as empty text, so the caller reads on and
// checks ok() once.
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
  // A number with a fraction or beyond 2^53 is noted as well and reads as 0.
  if (!n) fault(name);
  return n.value_or(0);
}

std::vector<std::string> MemberReader::texts(std::string_view name) {
  std::vector<std::string> out;
  const JsonValue* v = get(name, JsonValue::Kind::array);
  if (!v) return out;
  for (const auto& e : v->asArray()) {
    // One element that is not a string notes the whole list and drops whatever was read from it.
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
  // Only an explicit null gives nothing; a missing member still goes through text() and is noted,
  // so the member must be present.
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

// readInner gets the bare name as its path, so a missing x inside is noted as "name.x".
void MemberReader::record(std::string_view name, const std::function<void(MemberReader&)>& read) {
  if (const JsonValue* v = get(name, JsonValue::Kind::object)) {
    readInner(*v, std::string(name), read);
  }
}

void MemberReader::records(std::string_view name,
                           const std::function<void(std::size_t, MemberReader&)>& read) {
  const JsonValue* list = get(name, JsonValue::Kind::array);
  if (!list) return;
  for (std::size_t i = 0; i < list->asArray().size(); ++i) {
    // The path carries the index, so the second element of l is named "l[1]".
    readInner(list->asArray()[i], std::string(name) + "[" + std::to_string(i) + "]",
              [&](MemberReader& inner) { read(i, inner); });
  }
}

void MemberReader::recordMap(std::string_view name,
                             const std::function<void(const std::string&, MemberReader&)>& read) {
  const JsonValue* map = get(name, JsonValue::Kind::object);
  if (!map) return;
  for (const auto& member : map->asObject()) {
    readInner(member.value, std::string(name) + "." + member.name,
              [&](MemberReader& inner) { read(member.name, inner); });
  }
}

void MemberReader::readInner(const JsonValue& value, const std::string& path,
                             const std::function<void(MemberReader&)>& read) {
  // A value that is not an object is noted under its path alone and is not read into.
  if (value.kind() != JsonValue::Kind::object) return fault(path);
  MemberReader inner(value);
  read(inner);
  // An inner fault gets the path as its prefix: a missing x in the second element of l becomes
  // "l[1].x".
  if (!inner.ok()) fault(path + "." + inner.bad());
}

void MemberReader::fault(std::string_view name) {
  // Keeps only the first fault, so bad() names the earliest member that went wrong.
  if (bad_.empty()) bad_ = std::string(name);
}

}  // namespace zevu
