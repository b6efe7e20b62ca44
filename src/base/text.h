// Unicode-aware text helpers over UTF-8: white-space trimming, upper-casing and
// case-insensitive comparison. Pure functions; safe from any thread. Bytes that are not valid
// UTF-8 pass through unchanged and match only themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zevu {

// Decodes the UTF-8 sequence that starts at s[i] into cp and returns its length, or returns 0
// when s[i] does not start a valid sequence (overlong forms, surrogates and code points above
// U+10FFFF are invalid). i must be less than s.size().
std::size_t decodeUtf8(std::string_view s, std::size_t i, char32_t& cp);
// True when every byte of s belongs to a valid UTF-8 sequence.
bool isValidUtf8(std::string_view s);

// The start of bytes as valid UTF-8: at most limit bytes, never ending inside a character, each
// invalid byte replaced by U+FFFD; consumed (when given) is how many bytes of bytes it shows.
std::string utf8Prefix(std::string_view bytes, std::size_t limit, std::size_t* consumed = nullptr);

// True for the white-space code points of Unicode: tab, LF, VT, FF, CR, space, U+0085, U+00A0,
// U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isUnicodeSpace(char32_t c);
// Returns s without leading and trailing Unicode white space.
std::string trimSpace(std::string_view s);
// Returns s with each character mapped to its upper case (single-character mappings only).
std::string toUpper(std::string_view s);
// Returns s with ASCII letters lower-cased and everything else unchanged.
std::string asciiLower(std::string_view s);
// True when a and b are equal with ASCII letters compared without regard to case, as protocol
// names (HTTP header names, schemes) are.
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// True when a and b are equal under simple Unicode case folding.
bool equalFold(std::string_view a, std::string_view b);
// Returns s with each control byte (below 0x20, and DEL) written as \xHH, so that text read
// from a file cannot start a line of its own or move the cursor where it is printed.
std::string escapeControlBytes(std::string_view s);
// What ends a text cut short: U+2026, the ellipsis.
inline constexpr std::string_view kCutMark = "\xE2\x80\xA6";
// Returns text when it is at most limit bytes long; else its start, as utf8Prefix gives it,
// followed by kCutMark, at most limit bytes in all (limit is more than kCutMark's size).
std::string cutToLimit(std::string_view text, std::size_t limit);
// Returns n in decimal with its digits grouped in threes by commas: 199900 as "199,900".
std::string groupedDigits(std::uint64_t n);

}  // namespace zevu
