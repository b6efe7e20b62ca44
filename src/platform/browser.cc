#include "platform/browser.h"

#include "platform/environment.h"
#include "platform/process.h"

namespace zevu {

Status openBrowser(const std::string& url) {
#ifdef _WIN32
  const std::string opener = "rundll32";
  const std::vector<std::string> args{"url.dll,FileProtocolHandler", url};
#else
  const std::string opener = "xdg-open";
  const std::vector<std::string> args{url};
#endif
  auto path = lookPath(opener);
  if (!path) return fail("open browser: " + opener + " not found on the search path");
  if (Status st = startDetached(*path, args, DetachedStdio::nullDevice); !st) {
    return wrapError("open browser", st.error());
  }
  return {};
}

}  // namespace zevu
