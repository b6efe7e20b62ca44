#include "base/json_reader.h"

// The one translation unit that compiles Boost.JSON's library part; no other file may include
// this header.
#include <boost/json/src.hpp>

#include <boost/json/basic_parser_impl.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/hex.h"
#include "base/text.h"

namespace zevu {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the code unit of the \uXXXX escape at text[i] (text[i] is the backslash), or -1.
int escapedUnit(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hexDigitValue(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Boost's parser refuses two things that are well-formed JSON and that the answers file must
// survive: an exponent with more than nine digits (it overflows Boost's int) and a surrogate
// escape without its partner. This pass rewrites both in a copy, outside and inside strings
// respectively, without changing what the text means: the exponent keeps its value when that
// fits in nine digits and otherwise becomes 999999999, which is just as far out of the double
// range; a lone surrogate becomes \ufffd, as a lenient decoder reads it anyway. It returns
// nothing when the text needs no change, so error offsets usually refer to the original text.
std::optional<std::string> rewriteForParser(std::string_view text) {
  std::string out;
  bool changed = false;
  std::size_t copied = 0;  // text[0, copied) is in out or needs no change
  auto replace = [&](std::size_t from, std::size_t to, std::string_view with) {
    if (!changed) {
      out.reserve(text.size());
      changed = true;
    }
    out.append(text.substr(copied, from - copied));
    out.append(with);
    copied = to;
  };
  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (inString) {
      if (c == '"') {
        inString = false;
        ++i;
      } else if (c == '\\') {
        int unit = escapedUnit(text, i);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          int next = escapedUnit(text, i + 6);
          if (next >= 0xDC00 && next <= 0xDFFF) {
            i += 12;
          } else {
            replace(i, i + 6, "\\ufffd");
            i += 6;
          }
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
          replace(i, i + 6, "\\ufffd");
          i += 6;
        } else {
          i += 2;  // any other escape, so that \" does not end the string
        }
      } else {
        ++i;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      ++i;
      continue;
    }
    if (c != 'e' && c != 'E') {
      ++i;
      continue;
    }
    std::size_t start = i + 1;
    if (start < text.size() && (text[start] == '+' || text[start] == '-')) ++start;
    std::size_t significant = start;
    while (significant < text.size() && text[significant] == '0') ++significant;
    std::size_t end = significant;
    while (end < text.size() && isDigit(text[end])) ++end;
    if (end - start > 9) {
      std::string_view digits = text.substr(significant, end - significant);
      if (digits.size() > 9) digits = "999999999";
      if (digits.empty()) digits = "0";
      replace(start, end, digits);
    }
    i = end > i + 1 ? end : i + 1;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

// Returns the length of the valid UTF-8 sequence at s[i], or 0 when s[i] does not start one.
std::size_t utf8Length(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  return decodeUtf8(s, i, cp);
}

// Returns s with each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string validUtf8(std::string&& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = utf8Length(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return std::move(s);
  std::string out(s, 0, i);
  while (i < s.size()) {
    std::size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// Tells, for a number that from_chars found out of range, whether it is too large (rather than
// too small) for a double, from its decimal magnitude: such numbers lie hundreds of orders of
// magnitude from 1 either way.
bool beyondDoubleRange(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  long long intDigits = 0;
  long long leadingFractionZeros = 0;
  bool significant = false;
  for (; i < t.size() && isDigit(t[i]); ++i) {
    if (t[i] != '0') significant = true;
    if (significant) ++intDigits;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && isDigit(t[i]); ++i) {
      if (significant) continue;
      if (t[i] == '0') {
        ++leadingFractionZeros;
      } else {
        significant = true;
      }
    }
  }
  long long exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = i < t.size() && t[i] == '-';
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    for (; i < t.size() && isDigit(t[i]); ++i) {
      if (exponent < 1'000'000'000'000) exponent = exponent * 10 + (t[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  long long magnitude = intDigits > 0 ? intDigits + exponent : exponent - leadingFractionZeros;
  return magnitude > 0;
}

// Converts the text of a JSON number to the nearest double; a number beyond the double range
// becomes an infinity of its sign and one too small becomes a zero of its sign.
double toDouble(std::string_view t) {
  double value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec == std::errc()) return value;
  bool negative = !t.empty() && t[0] == '-';
  if (beyondDoubleRange(t)) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  return negative ? -0.0 : 0.0;
}

namespace bj = boost::json;

// Builds the value tree from the parser's events with a stack of its own, so nesting costs heap,
// not call stack.
class TreeBuilder {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }
  bool on_array_begin(bj::error_code&) {
    stack_.push_back(Frame{false, {}, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, bj::error_code&) {
    JsonValue v = JsonValue::array(std::move(stack_.back().elements));
    stack_.pop_back();
    put(std::move(v));
    return true;
  }
  bool on_object_begin(bj::error_code&) {
    stack_.push_back(Frame{true, {}, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, bj::error_code&) {
    JsonValue v = JsonValue::object(std::move(stack_.back().members));
    stack_.pop_back();
    put(std::move(v));
    return true;
  }
  bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    put(JsonValue::string(validUtf8(std::exchange(text_, {}))));
    return true;
  }
  bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
    text_.append(s.data(), s.size());
    stack_.back().key = validUtf8(std::exchange(text_, {}));
    return true;
  }
  bool on_number_part(bj::string_view s, bj::error_code&) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_uint64(std::uint64_t, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_double(double, bj::string_view s, bj::error_code&) { return number(s); }
  bool on_bool(bool b, bj::error_code&) {
    put(JsonValue::boolean(b));
    return true;
  }
  bool on_null(bj::error_code&) {
    put(JsonValue());
    return true;
  }
  bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
  bool on_comment(bj::string_view, bj::error_code&) { return true; }

  JsonValue takeRoot() { return std::move(root_); }

 private:
  struct Frame {
    bool object;
    JsonValue::Array elements;
    JsonValue::Object members;
    std::string key;
  };

  // Boost converts numbers with a fast method that may be off by one unit in the last place;
  // equal answers written differently (2.50 and 25e-1) must get the same double, so the text is
  // converted here, correctly rounded.
  bool number(bj::string_view last) {
    text_.append(last.data(), last.size());
    put(JsonValue::number(toDouble(text_)));
    text_.clear();
    return true;
  }

  void put(JsonValue v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().object) {
      stack_.back().members.push_back(JsonMember{std::move(stack_.back().key), std::move(v)});
    } else {
      stack_.back().elements.push_back(std::move(v));
    }
  }

  std::vector<Frame> stack_;
  std::string text_;
  JsonValue root_;
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

Result<JsonValue> parseJson(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return fail("unexpected byte order mark");
  std::optional<std::string> rewritten = rewriteForParser(text);
  std::string_view input = rewritten ? std::string_view(*rewritten) : text;
  bj::parse_options options;
  options.max_depth = kMaxJsonDepth;
  options.allow_invalid_utf8 = true;  // repaired to U+FFFD in TreeBuilder
  try {
    bj::basic_parser<TreeBuilder> parser(options);
    bj::error_code ec;
    std::size_t used = parser.write_some(false, input.data(), input.size(), ec);
    if (ec) return fail(ec.message() + " at byte " + std::to_string(used));
    // write_some stops after the value and its trailing white space.
    while (used < input.size() && isJsonSpace(input[used])) ++used;
    if (used < input.size()) return fail("extra data at byte " + std::to_string(used));
    return parser.handler().takeRoot();
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::exception& e) {
    return fail(std::string("json reader: ") + e.what());
  }
}

void JsonDecoder::typeError(std::string message) {
  if (errors_++ == 0) first_ = std::move(message);
}

void JsonDecoder::decodeText(const JsonValue& value, std::string_view field, std::string& out) {
  if (value.kind() == JsonValue::Kind::string) {
    out = value.asString();
  } else if (!value.isNull()) {
    typeError("cannot decode " + std::string(kindName(value.kind())) + " into text field " +
              std::string(field));
  }
}

void JsonDecoder::decodeAny(const JsonValue& value, std::string_view field, JsonValue& out) {
  out = value;
  std::size_t dropped = out.nullInfinities();
  for (std::size_t i = 0; i < dropped; ++i) {
    typeError("number beyond the double range in field " + std::string(field));
  }
}

bool JsonDecoder::decodeRecord(const JsonValue& value, std::string_view type,
                               std::initializer_list<std::string_view> keys,
                               const std::function<void(std::size_t, const JsonValue&)>& member) {
  if (value.kind() != JsonValue::Kind::object) {
    if (!value.isNull()) {
      typeError("cannot decode " + std::string(kindName(value.kind())) + " into record " +
                std::string(type));
    }
    return false;
  }
  for (const auto& m : value.asObject()) {
    std::size_t match = keys.size();
    std::size_t index = 0;
    for (std::string_view key : keys) {
      if (m.name == key) {
        match = index;
        break;
      }
      ++index;
    }
    if (match == keys.size()) {
      index = 0;
      for (std::string_view key : keys) {
        if (equalFold(m.name, key)) {
          match = index;
          break;
        }
        ++index;
      }
    }
    if (match < keys.size()) member(match, m.value);
  }
  return true;
}

bool JsonDecoder::decodeMap(
    const JsonValue& value, std::string_view type,
    const std::function<void(const std::string&, const JsonValue&)>& entry) {
  if (value.kind() != JsonValue::Kind::object) {
    if (!value.isNull()) {
      typeError("cannot decode " + std::string(kindName(value.kind())) + " into map of " +
                std::string(type));
    }
    return false;
  }
  for (const auto& m : value.asObject()) entry(m.name, m.value);
  return true;
}

}  // namespace zevu
