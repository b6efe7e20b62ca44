#include "platform/browser.h"

#include "platform/environment.h"
#include "platform/process.h"

namespace zevu {

Status openBrowser(const std::string& url) {
#ifdef _WIN32
  const std::string opener = "rundll32";
  const std::vector<std::string> args{"url.dll,FileProtocolHandler", url};
  const std::chrono::milliseconds exitWait{0};  // its exit status says nothing useful
#else
  const std::string opener = "xdg-open";
  const std::vector<std::string> args{url};
  // xdg-open hands the address on and exits at once; where no desktop can take it, it says so
  // only by its exit status, and the address must then be shown on the console instead.
  const std::chrono::milliseconds exitWait = kOpenerExitWait;
#endif
  auto path = lookPath(opener);
  if (!path) return fail("open browser: " + opener + " not found on the search path");
  if (Status st = startDetached(*path, args, DetachedStdio::nullDevice, exitWait); !st) {
    return wrapError("open browser", st.error());
  }
  return {};
}

}  // namespace zevu
