// Opens the user's default browser on a URL without waiting for it: rundll32
// url.dll,FileProtocolHandler on Windows, xdg-open elsewhere. The opener's environment is the
// service's own. Safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace zevu {

// How long the opener may take to say that it could not open the address.
inline constexpr std::chrono::seconds kOpenerExitWait{5};

// Starts the opener on url; the error is the failure to start it (the opener not found
// included) or, on Linux, its non-zero exit status within kOpenerExitWait.
[[nodiscard]] Status openBrowser(const std::string& url);

}  // namespace zevu
