#include "api/handler_placement.h"

#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "api/guards.h"
#include "api/responses.h"

namespace zevu::api {

namespace asio = boost::asio;

namespace {

// Where the calling thread runs requests, and where the request it runs has asked to go. A
// thread that the server did not set up runs everything.
thread_local Execution tRunningOn = Execution::ownThread;
thread_local std::optional<Execution> tMoveTo;

// The mark of withRouteExecution(): the server looks for exactly this type inside the Handler.
struct RoutedHandler {
  Handler handler;
  void operator()(const Request& request, Response& response) const { handler(request, response); }
};

// Runs request at place and hands the answer to done on the I/O thread. Everything it was given
// is dropped on return, before the caller lets the I/O context's work go (once it is gone, the
// server may return and the I/O context with it).
void runAndReturn(asio::io_context& io, Execution place, std::shared_ptr<const Handler> handler,
                  Request request, HandlerRunner::AnswerTo done) {
  Response response;
  std::optional<Execution> moveTo = runAs(place, *handler, request, response);
  if (moveTo) response = internalError();  // asked for a place beyond this one: never so
  asio::post(io, [done = std::move(done), response = std::move(response)]() mutable {
    done(std::move(response));
  });
}

}  // namespace

Handler runsOn(Execution execution, Handler next) {
  return [execution, next = std::move(next)](const Request& request, Response& response) {
    if (execution > tRunningOn) {
      tMoveTo = execution;
      return;
    }
    next(request, response);
  };
}

Handler withRouteExecution(Handler handler) { return RoutedHandler{std::move(handler)}; }

bool hasRouteExecution(const Handler& handler) {
  return handler.target<RoutedHandler>() != nullptr;
}

std::optional<Execution> runAs(Execution place, const Handler& handler, const Request& request,
                               Response& response) {
  struct Place {
    explicit Place(Execution place) {
      tRunningOn = place;
      tMoveTo.reset();
    }
    ~Place() { tRunningOn = Execution::ownThread; }
  } scope(place);
  try {
    handler(request, response);
  } catch (...) {
    tMoveTo.reset();
    // The handler tree's guard put the security headers on the answer it was writing, so this
    // one carries them too; whatever the handler had written is dropped.
    response = internalError();
  }
  return tMoveTo;
}

Response internalError() {
  Response response;
  setSecurityHeaders(response);
  writeError(response, "500 Internal Server Error", 500);
  return response;
}

HandlerRunner::HandlerRunner(asio::io_context& io, asio::thread_pool* pool, Handler handler)
    : io_(io), pool_(pool), routed_(hasRouteExecution(handler)) {
  handler_ = std::make_shared<const Handler>(std::move(handler));
}

std::variant<Response, Execution> HandlerRunner::runHere(const Request& request) const {
  if (!routed_) return Execution::ownThread;
  Response response;
  std::optional<Execution> moveTo = runAs(Execution::ioThread, *handler_, request, response);
  if (moveTo) return *moveTo;
  return response;
}

void HandlerRunner::runElsewhere(Execution place, Request request, AnswerTo done) const {
  if (place == Execution::pool && pool_) {
    asio::post(*pool_, [io = &io_, handler = handler_, work = asio::make_work_guard(io_),
                        request = std::move(request), done = std::move(done)]() mutable {
      runAndReturn(*io, Execution::pool, std::move(handler), std::move(request), std::move(done));
      work.reset();
    });
    return;
  }
  auto work = asio::make_work_guard(io_);
  try {
    // The thread gets a copy of done: a thread that cannot start drops what it was given.
    std::thread([io = &io_, handler = handler_, work, request = std::move(request),
                 done]() mutable {
      runAndReturn(*io, Execution::ownThread, std::move(handler), std::move(request),
                   std::move(done));
      work.reset();
    }).detach();
  } catch (const std::system_error&) {
    done(internalError());
  }
}

}  // namespace zevu::api
