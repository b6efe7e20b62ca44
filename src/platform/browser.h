// Opens the user's default browser on a URL without waiting for it: rundll32
// url.dll,FileProtocolHandler on Windows, xdg-open elsewhere. The opener's environment is the
// service's own. Safe from any thread.
#pragma once

#include <string>

#include "base/result.h"

namespace zevu {

// Starts the opener on url; the error is the failure to start it (the opener not found
// included).
[[nodiscard]] Status openBrowser(const std::string& url);

}  // namespace zevu
