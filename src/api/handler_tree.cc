#include "api/handler_tree.h"

#include <memory>

#include "api/guards.h"
#include "api/router.h"
#include "api/static_files.h"

namespace zevu::api {

Result<Handler> buildHandlerTree(HandlerTreeConfig config) {
  auto router = std::make_shared<Router>();
  const std::string& token = config.token;
  struct Route {
    const char* pattern;
    Handler handler;
  } routes[] = {
      {"GET /", staticFiles(config.webRoot)},
      {"GET /api/status", authorize(token, std::move(config.status))},
      {"POST /api/run", authorize(token, std::move(config.startRun))},
      {"GET /api/run/{id}", authorize(token, std::move(config.getRun))},
      {"POST /api/run/{id}/cancel", authorize(token, std::move(config.cancelRun))},
      {"GET /api/run/{id}/receipt", authorize(token, std::move(config.receipt))},
  };
  for (auto& route : routes) {
    if (auto added = router->handle(route.pattern, std::move(route.handler)); !added) {
      return wrapError("build handler tree", added.error());
    }
  }
  return securityHeaders(
      [router](const Request& request, Response& response) { router->serve(request, response); });
}

}  // namespace zevu::api
