/*
 * Reads a Range header into one of three answers: whole, part or unsatisfiable. decimal accepts
 * only plain digits and nothing else. A suffix form is clamped to the body, and a first-last form
 * has its last byte clamped to size - 1. A malformed, multi-range or other-unit header falls back
 * to whole, and a start at or past the end gives unsatisfiable.
 */
#include "api/byte_range.h"

#include <charconv>
#include <optional>

#include "base/text.h"

namespace zevu::api {
namespace {

// The whole of text as a decimal number; nothing for anything else (signs, spaces, overflow).
std::optional<std::uint64_t> decimal(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars rejects a sign or a leading space at the start, and overflow sets an error; end
  // must reach the text's end, so "0x1" and "1x" fail.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

ByteRange byteRangeOf(std::string_view header, std::uint64_t size) {
  constexpr std::string_view kUnit = "bytes=";
  ByteRange whole;
  // The unit's name is matched without regard to case.
  if (!equalsIgnoreCase(header.substr(0, kUnit.size()), kUnit)) return whole;
  std::string_view asked = header.substr(kUnit.size());
  const auto dash = asked.find('-');
  if (dash == std::string_view::npos || asked.find(',') != std::string_view::npos) return whole;
  const std::string_view from = asked.substr(0, dash);
  const std::string_view to = asked.substr(dash + 1);
  const ByteRange unsatisfiable{ByteRange::Kind::unsatisfiable};

  if (from.empty()) {
    auto suffix = decimal(to);
    if (!suffix) return whole;
    // "-0" asks for no bytes, and an empty body has none to give.
    if (*suffix == 0 || size == 0) return unsatisfiable;
    // For bytes=-500 of 100 bytes, length becomes 100, giving 0 to 99.
    const std::uint64_t length = *suffix < size ? *suffix : size;
    return {ByteRange::Kind::part, size - length, size - 1};
  }
  auto first = decimal(from);
  if (!first) return whole;
  // An empty body gets last 0 instead of wrapping around; the check below then finds first >= 0
  // and answers unsatisfiable.
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    auto asked = decimal(to);
    // An end before the start, such as 9-0, is ignored and the whole body is sent.
    if (!asked || *asked < *first) return whole;
    if (*asked < last) last = *asked;
  }
  // Checked after the clamping, so 100-200 of 100 bytes is unsatisfiable.
  if (*first >= size) return unsatisfiable;
  return {ByteRange::Kind::part, *first, last};
}

}  // namespace zevu::api
