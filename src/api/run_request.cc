/*
 * Turns request bodies into typed values and checks the condition keys they name. decodeRunRequest
 * and decodeStudyRequest share decodeStartRequest, which stream-parses only the first JSON value
 * within kRunRequestLimit bytes and matches top-level keys in any letter case. It hands arms to
 * setFromValue and a design to designFromValue, and decodeStudyRequest then refuses a design given
 * together with repeats. decodeExtendRequest parses its whole body with exact keys.
 * validateArmKeys normalises, checks and sorts the chosen keys, quoting any bytes it echoes
 * through quoteText.
 */
#include "api/run_request.h"

#include <algorithm>
#include <set>

#include <boost/json.hpp>

#include "base/hex.h"
#include "base/text.h"
#include "runs/sequential_evidence.h"

namespace zevu {
namespace {

// Characters that are not printable: format and separator characters, spaces other than the
// ASCII one, private use and noncharacters. Everything else outside the controls prints.
bool isPrintable(char32_t c) {
  // Below 0x20 lie the C0 controls; the second range spans DEL, the C1 controls and 0xA0, so a
  // no-break space is escaped.
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0)) return false;
  if (c == 0xAD || c == 0x1680 || c == 0x180E || c == 0x061C || c == 0xFEFF) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x2028 && c <= 0x202F) return false;
  if (c >= 0x205F && c <= 0x206F) return false;
  if (c == 0x3000) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  // Masking off the lowest bit matches the last two code points of every plane: 0xFFFE and 0xFFFF,
  // 0x1FFFE and 0x1FFFF, and so on.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  // Everything from 0xF0000 up is refused, so U+F0000 comes out as \U000f0000; the range on the
  // next line lies below it and needs its own check.
  if (c >= 0xF0000) return false;
  if (c >= 0xE0000 && c <= 0xE007F) return false;
  return true;
}

// Appends the low `bytes` bytes of v in lower-case hex, the most significant first.
void appendHex(std::string& out, char32_t v, int bytes) {
  char bigEndian[4];
  // Shifting by 8*(bytes-1-k) puts the most significant byte first, and the cast keeps its low
  // eight bits: v=0x200B with bytes=2 gives 0x20, 0x0B and so "200b".
  for (int k = 0; k < bytes; ++k) bigEndian[k] = static_cast<char>(v >> 8 * (bytes - 1 - k));
  out += hexLower(std::string_view(bigEndian, static_cast<std::size_t>(bytes)));
}

bool setFromValue(const boost::json::value& v, std::vector<std::string>& arms) {
  // Null leaves arms as it was, so the field keeps its default of no arms.
  if (v.is_null()) return true;
  if (!v.is_array()) return false;
  std::vector<std::string> out;
  for (const auto& e : v.get_array()) {
    if (e.is_null()) {
      out.emplace_back();  // a null entry counts as the empty text
    } else if (e.is_string()) {
      out.emplace_back(e.get_string().data(), e.get_string().size());
    } else {
      return false;
    }
  }
  // The list is built locally and moved in only when every entry passed, so a refusal leaves arms
  // untouched and a repeated key replaces the earlier list rather than extending it.
  arms = std::move(out);
  return true;
}

}  // namespace

std::string quoteText(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    // decodeUtf8 gives the length of the sequence at i, or 0 when the bytes there are not valid
    // UTF-8.
    std::size_t n = decodeUtf8(s, i, c);
    // An invalid byte is shown alone as \xHH and decoding resumes at the next byte, so a truncated
    // sequence costs one escape per byte.
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 1);
      ++i;
      continue;
    }
    i += n;
    // Each case's continue moves on to the next character of the for loop, since a switch does not
    // take continue.
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c == ' ' || isPrintable(c)) {
      // i has already moved past the character, so i - n is where its bytes begin; the original
      // bytes are copied, not re-encoded.
      out.append(s.substr(i - n, n));
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      appendHex(out, c, 1);
    } else if (c < 0x10000) {
      out += "\\u";
      appendHex(out, c, 2);
    } else {
      out += "\\U";
      appendHex(out, c, 4);
    }
  }
  out += "\"";
  return out;
}

namespace {

// Reads the "design" of a study request: its pairs (each two texts), the difference that matters
// (a number or a text holding one), the most runs (a whole number) and whether decided conditions
// are dropped; false for anything else. Whether the values are sound is planDesign's to say.
bool designFromValue(const boost::json::value& v, DesignRequest& design) {
  if (!v.is_object()) return false;
  bool delta = false;
  bool maxRuns = false;
  for (const auto& member : v.get_object()) {
    // Design keys must match exactly, unlike the top-level keys compared with equalFold.
    std::string_view key(member.key().data(), member.key().size());
    const boost::json::value& value = member.value();
    if (key == "pairs") {
      if (!value.is_array()) return false;
      std::vector<std::pair<std::string, std::string>> pairs;
      for (const auto& pair : value.get_array()) {
        const bool twoTexts = pair.is_array() && pair.get_array().size() == 2 &&
                              pair.get_array()[0].is_string() && pair.get_array()[1].is_string();
        // Each pair must be an array of exactly two strings; ["A"] or a number refuses the whole
        // design.
        if (!twoTexts) return false;
        const auto& x = pair.get_array()[0].get_string();
        const auto& y = pair.get_array()[1].get_string();
        // Both sides are trimmed and upper-cased as validateArmKeys does with arms, so ["a"," D"]
        // becomes {"A","D"}.
        pairs.emplace_back(toUpper(trimSpace(std::string_view(x.data(), x.size()))),
                           toUpper(trimSpace(std::string_view(y.data(), y.size()))));
      }
      design.Pairs = std::move(pairs);
    } else if (key == "delta_points") {
      if (value.is_string()) {
        // A text must be one parseDesignDecimal accepts; the tests show "1.5" taken and "1e0"
        // refused.
        auto parsed = parseDesignDecimal(std::string_view(value.get_string()));
        if (!parsed) return false;
        design.DeltaPoints = *parsed;
      } else if (value.is_number()) {
        design.DeltaPoints = value.to_number<double>();
      } else {
        return false;
      }
      delta = true;
    } else if (key == "max_runs") {
      // Only a signed 64-bit integer passes: 20.5 is a double, and boost.json holds an integer
      // above the int64 range as uint64, so both are refused.
      if (!value.is_int64()) return false;
      design.MaxRuns = value.get_int64();
      maxRuns = true;
    } else if (key == "drop_decided_conditions") {
      if (!value.is_bool()) return false;
      design.DropDecidedConditions = value.get_bool();
    } else {
      return false;
    }
  }
  // delta_points and max_runs are required; pairs and drop_decided_conditions keep the defaults of
  // DesignRequest.
  return delta && maxRuns;
}

// Decodes a start request; study, when given, also takes the "repeats" and "design" keys.
Result<runRequest> decodeStartRequest(std::string_view body, StudyRequest* study) {
  auto invalid = [] { return fail("invalid run request", ErrorKind::invalidRequest); };
  // Bytes past the limit are cut off before parsing, so a value ending beyond them looks
  // incomplete and is refused.
  body = body.substr(0, std::min(body.size(), kRunRequestLimit));

  boost::json::parse_options options;
  // Caps nesting so deeply nested arrays are refused instead of parsed.
  options.max_depth = 64;
  // Invalid UTF-8 inside strings is kept as raw bytes; quoteText escapes it whenever such text is
  // echoed in an error.
  options.allow_invalid_utf8 = true;
  boost::json::stream_parser parser({}, options);
  boost::system::error_code ec;
  // Only the first value counts: whatever follows it is never looked at.
  parser.write_some(body.data(), body.size(), ec);
  // write_some stops once the first value is complete; if it is not complete, finish reports an
  // unfinished or blank body as an error.
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec || !parser.done()) return invalid();
  boost::json::value top = parser.release();

  runRequest request;
  // A body of just null is an empty request, with no arms and no acknowledgement.
  if (top.is_null()) return request;
  if (!top.is_object()) return invalid();
  for (const auto& member : top.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    const boost::json::value& v = member.value();
    // Top-level keys match in any letter case, so "ARMS" counts; a repeated key is decoded again
    // and the last one wins.
    if (equalFold(key, "arms")) {
      if (!setFromValue(v, request.Arms)) return invalid();
    } else if (equalFold(key, "acknowledge_usage")) {
      // Null keeps the default of false.
      if (v.is_null()) continue;
      if (!v.is_bool()) return invalid();
      request.Acknowledge = v.get_bool();
    } else if (study && equalFold(key, "repeats")) {
      // Anything but a whole number is left for the caller to refuse in its own words.
      study->Repeats = v.is_int64() ? std::optional<std::int64_t>(v.get_int64()) : std::nullopt;
      // RepeatsGiven stays true even for a value that is not an integer, so decodeStudyRequest
      // still counts it as given when a design is present.
      study->RepeatsGiven = !v.is_null();
    } else if (study && equalFold(key, "design")) {
      if (v.is_null()) continue;
      DesignRequest design;
      if (!designFromValue(v, design)) {
        // A defect anywhere in the design gets its own message instead of the generic one.
        return fail("invalid study design", ErrorKind::invalidRequest);
      }
      study->Design = std::move(design);
    } else {
      // Any other key refuses the body, and so do repeats and design in a plain run request.
      return invalid();
    }
  }
  return request;
}

}  // namespace

Result<runRequest> decodeRunRequest(std::string_view body) {
  // With no study, "repeats" and "design" fall through to the unknown-key branch.
  return decodeStartRequest(body, nullptr);
}

Result<StudyRequest> decodeStudyRequest(std::string_view body) {
  StudyRequest out;
  auto run = decodeStartRequest(body, &out);
  // The decoding error passes through unchanged, "invalid study design" included.
  if (!run) return tl::unexpected(run.error());
  out.Run = std::move(*run);
  // Checked after decoding, so the order of the keys in the body does not matter.
  if (out.Design && out.RepeatsGiven) {
    return fail("a study has a number of runs or a design, not both", ErrorKind::invalidRequest);
  }
  return out;
}

Result<ExtendRequest> decodeExtendRequest(std::string_view body) {
  auto invalid = [] { return fail("invalid extension request", ErrorKind::invalidRequest); };
  boost::system::error_code ec;
  // boost::json::parse reads the whole body, so unlike decodeStartRequest anything after the value
  // makes it invalid.
  boost::json::value top = boost::json::parse(body.substr(0, kRunRequestLimit), ec);
  if (ec || !top.is_object()) return invalid();
  ExtendRequest out;
  bool maxRuns = false;
  for (const auto& member : top.get_object()) {
    std::string_view key(member.key().data(), member.key().size());
    const boost::json::value& v = member.value();
    // Keys match exactly and neither may be null; a wrong type reaches the refusing branch just as
    // an unknown key does.
    if (key == "max_runs" && v.is_int64()) {
      out.MaxRuns = v.get_int64();
      maxRuns = true;
    } else if (key == "acknowledge_usage" && v.is_bool()) {
      out.Acknowledge = v.get_bool();
    } else {
      return invalid();
    }
  }
  // max_runs is required; acknowledge_usage defaults to false.
  if (!maxRuns) return invalid();
  return out;
}

Result<std::vector<std::string>> validateArmKeys(
    const std::vector<std::string>& requested, std::size_t conditionCount,
    const std::function<bool(const std::string&)>& known) {
  // The bound is conditionCount, not a fixed four, though the message says four; the count is
  // checked before any key is looked up.
  if (requested.empty() || requested.size() > conditionCount) {
    return fail("select between one and four conditions", ErrorKind::invalidRequest);
  }
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto& entry : requested) {
    // Normalising first makes "a" and " A" both "A", so they collide as duplicates.
    std::string key = toUpper(trimSpace(entry));
    // The unknown message quotes the entry as sent, the duplicate message the normalised key; the
    // first failing entry in request order decides which is returned.
    if (!known(key))
      return fail("unknown condition " + quoteText(entry), ErrorKind::invalidRequest);
    if (!seen.insert(key).second) {
      return fail("duplicate condition " + quoteText(key), ErrorKind::invalidRequest);
    }
    keys.push_back(std::move(key));
  }
  // Ascending byte order makes the result independent of the order in which the conditions were
  // picked.
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace zevu
