// Where a request's handler runs, and how its answer comes back to the server's I/O thread.
//
// A handler made by withRouteExecution() runs on the I/O thread until it reaches a runsOn()
// handler that asks for more (the rest of its routes and the refusals of its guards answer from
// there); the request is then run again, from the top, on a fixed pool of kPoolThreads threads
// or on a thread of its own. Any other handler runs each request on a thread of its own. A
// handler that throws is answered 500 with the security headers, whatever it had written.
//
// runsOn() and withRouteExecution() are safe from any thread. A HandlerRunner is shared by
// the connections of one server and used from its I/O thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "api/http.h"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace zevu::api {

// Threads for handlers that read and check files for a while but never wait on a child.
inline constexpr std::size_t kPoolThreads = 2;

// Where a route's handler runs, from the cheapest place to the costliest.
enum class Execution {
  ioThread,   // inline on the I/O thread: answers from memory or a small file, never waits
  pool,       // on the fixed pool: may read and check many files, never waits on a child
  ownThread,  // on a thread started for the request: may wait on child processes for long
};

// Returns a handler that runs next where execution says. Under serve() and withRouteExecution(),
// a request that reaches it on a cheaper place is taken back and run again from the top where
// it belongs, so every handler in front of it must be free of effects (guards, routers).
// Called anywhere else it simply runs next.
[[nodiscard]] Handler runsOn(Execution execution, Handler next);

// Returns handler marked for serve() as one whose costly routes are all behind runsOn(); see the
// file comment. Wrapping the result again hides the mark.
[[nodiscard]] Handler withRouteExecution(Handler handler);

// Returns true when handler is the result of withRouteExecution().
[[nodiscard]] bool hasRouteExecution(const Handler& handler);

// Runs handler on the calling thread as a thread of place: a runsOn() handler that asks for a
// costlier place turns the request back, and that place is returned; otherwise response holds
// the answer (the 500 answer when the handler threw) and nothing is returned.
[[nodiscard]] std::optional<Execution> runAs(Execution place, const Handler& handler,
                                             const Request& request, Response& response);

// The 500 answer that stands in for a handler's that failed or could not be sent.
[[nodiscard]] Response internalError();

// Runs the requests of one server where their routes belong.
class HandlerRunner {
 public:
  // Takes the answer of a request that ran off the I/O thread; called on the I/O thread.
  using AnswerTo = std::function<void(Response)>;

  // io is the server's I/O context, pool its fixed pool (null: pool routes run on threads of
  // their own); both outlive the runner.
  HandlerRunner(boost::asio::io_context& io, boost::asio::thread_pool* pool, Handler handler);

  // Runs request on the calling thread, the I/O thread, as far as the handler lets it: returns
  // the answer, or the place where the request must run instead.
  [[nodiscard]] std::variant<Response, Execution> runHere(const Request& request) const;

  // Runs request at place (pool or ownThread) and hands its answer to done on the I/O thread;
  // the I/O context has work until then. When no thread can be started, done gets the 500
  // answer at once, on the calling thread.
  void runElsewhere(Execution place, Request request, AnswerTo done) const;

 private:
  boost::asio::io_context& io_;
  boost::asio::thread_pool* pool_;
  std::shared_ptr<const Handler> handler_;
  bool routed_;  // the handler was made by withRouteExecution()
};

}  // namespace zevu::api
