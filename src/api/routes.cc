#include "api/handler_tree.h"
#include "base/paths.h"
#include "startup/server.h"

namespace zevu {

Result<api::Handler> server::routes() {
  api::HandlerTreeConfig config;
  config.token = token;
  config.webRoot = toFsPath(resources.sub("web").root());
  auto bind = [this](void (server::*handler)(const api::Request&, api::Response&)) {
    return [this, handler](const api::Request& request, api::Response& response) {
      (this->*handler)(request, response);
    };
  };
  config.status = bind(&server::handleStatus);
  config.startRun = bind(&server::handleStartRun);
  config.getRun = bind(&server::handleGetRun);
  config.cancelRun = bind(&server::handleCancelRun);
  config.receipt = bind(&server::handleReceipt);
  return api::buildHandlerTree(std::move(config));
}

}  // namespace zevu
