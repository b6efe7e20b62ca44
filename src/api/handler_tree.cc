#include "api/handler_tree.h"

#include <memory>

#include "api/guards.h"
#include "api/handler_placement.h"
#include "api/router.h"
#include "api/static_files.h"

namespace zevu::api {

Result<Handler> buildHandlerTree(HandlerTreeConfig config) {
  auto router = std::make_shared<Router>();
  const std::string& token = config.token;
  // Every API route stands behind the capability; the page does not. Each route says where it
  // runs (see Execution): the registry's answers and the page's small files inline, the run
  // folders read back on the pool, and whatever asks the agent on a thread of its own, so that
  // a status query waiting on the agent never holds up a poll.
  if (Status added =
          router->handle("GET /", runsOn(Execution::ioThread, staticFiles(config.webRoot)));
      !added) {
    return wrapError("build handler tree", added.error());
  }
  struct Route {
    const char* pattern;
    Execution execution;
    Handler handler;
  } routes[] = {
      {"GET /api/status", Execution::ownThread, std::move(config.status)},
      {"POST /api/run", Execution::ownThread, std::move(config.startRun)},
      {"GET /api/run/{id}", Execution::ioThread, std::move(config.getRun)},
      {"POST /api/run/{id}/cancel", Execution::ioThread, std::move(config.cancelRun)},
      {"GET /api/run/{id}/receipt", Execution::ioThread, std::move(config.receipt)},
      {"POST /api/study", Execution::ownThread, std::move(config.startStudy)},
      {"GET /api/study/{id}", Execution::pool, std::move(config.getStudy)},
      {"POST /api/study/{id}/cancel", Execution::ioThread, std::move(config.cancelStudy)},
      {"POST /api/study/{id}/resume", Execution::ownThread, std::move(config.resumeStudy)},
      {"POST /api/study/{id}/extend", Execution::ownThread, std::move(config.extendStudy)},
      {"GET /api/history", Execution::pool, std::move(config.history)},
      {"GET /api/history/run/{id}/receipt", Execution::pool, std::move(config.historyReceipt)},
      {"GET /api/history/run/{id}/arm/{key}", Execution::pool, std::move(config.armView)},
      {"GET /api/history/run/{id}/arm/{key}/log", Execution::pool, std::move(config.armLog)},
      {"GET /api/history/run/{id}/arm/{key}/log/search", Execution::pool,
       std::move(config.armLogSearch)},
      {"GET /api/compare", Execution::pool, std::move(config.compareStudy)},
      {"POST /api/compare", Execution::pool, std::move(config.compareRuns)},
      {"GET /api/plan", Execution::pool, std::move(config.planStudy)},
      {"POST /api/plan", Execution::pool, std::move(config.planRuns)},
  };
  for (auto& route : routes) {
    // A tree built without some handler (as in tests) leaves its route out.
    if (!route.handler) continue;
    // The capability is checked before the request moves, so a refusal costs no thread.
    Handler guarded = authorize(token, runsOn(route.execution, std::move(route.handler)));
    if (Status added = router->handle(route.pattern, std::move(guarded)); !added) {
      return wrapError("build handler tree", added.error());
    }
  }
  return withRouteExecution(securityHeaders(
      [router](const Request& request, Response& response) { router->serve(request, response); }));
}

}  // namespace zevu::api
