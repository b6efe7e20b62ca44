#include "api/handler_tree.h"

#include <memory>

#include "api/guards.h"
#include "api/router.h"
#include "api/static_files.h"

namespace zevu::api {

Result<Handler> buildHandlerTree(HandlerTreeConfig config) {
  auto router = std::make_shared<Router>();
  const std::string& token = config.token;
  // Every API route stands behind the capability; the page does not.
  if (Status added = router->handle("GET /", staticFiles(config.webRoot)); !added) {
    return wrapError("build handler tree", added.error());
  }
  struct Route {
    const char* pattern;
    Handler handler;
  } routes[] = {
      {"GET /api/status", std::move(config.status)},
      {"POST /api/run", std::move(config.startRun)},
      {"GET /api/run/{id}", std::move(config.getRun)},
      {"POST /api/run/{id}/cancel", std::move(config.cancelRun)},
      {"GET /api/run/{id}/receipt", std::move(config.receipt)},
      {"POST /api/study", std::move(config.startStudy)},
      {"GET /api/study/{id}", std::move(config.getStudy)},
      {"POST /api/study/{id}/cancel", std::move(config.cancelStudy)},
      {"GET /api/history", std::move(config.history)},
      {"GET /api/history/run/{id}/receipt", std::move(config.historyReceipt)},
  };
  for (auto& route : routes) {
    // A tree built without some handler (as in tests) leaves its route out.
    if (!route.handler) continue;
    if (Status added = router->handle(route.pattern, authorize(token, std::move(route.handler)));
        !added) {
      return wrapError("build handler tree", added.error());
    }
  }
  return securityHeaders(
      [router](const Request& request, Response& response) { router->serve(request, response); });
}

}  // namespace zevu::api
