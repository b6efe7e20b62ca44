// Conversion between the system's UTF-8 text and the UTF-16 text of the Windows API. Used only
// by the *_win32.cc files; pure functions, safe from any thread. Invalid input is replaced by
// U+FFFD rather than rejected.
#pragma once

#include <string>
#include <string_view>

namespace zevu {

// Returns utf8 as UTF-16.
std::wstring widen(std::string_view utf8);
// Returns utf16 as UTF-8.
std::string narrow(std::wstring_view utf16);

}  // namespace zevu
