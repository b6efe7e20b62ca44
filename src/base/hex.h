// Hexadecimal text: lower-case encoding of bytes and decoding of hex digits. Pure functions;
// safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zevu {

// Returns bytes as lower-case hex digits, the high half of each byte first.
std::string hexLower(std::string_view bytes);

// The value of one hex digit of either case, or -1 when c is not one.
int hexDigitValue(char c);

// Decodes an even number of hex digits of either case; nothing when text is not such.
std::optional<std::string> decodeHex(std::string_view text);

}  // namespace zevu
