// The operating system's text for one of its error numbers (errno on POSIX, a Win32 error code
// on Windows), as a lower-case phrase without a final full stop, ready to follow "context: ".
// Safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zevu {

// Returns the system's description of code.
std::string systemErrorText(unsigned long code);
// Returns the description of the calling thread's last error (errno or GetLastError()).
std::string lastSystemErrorText();

// Returns a system's sentence about an error as such a phrase: trailing white space and full
// stops dropped, the first letter lower-cased unless it begins an abbreviation ("ANSI ...").
std::string errorPhrase(std::string_view sentence);

}  // namespace zevu
