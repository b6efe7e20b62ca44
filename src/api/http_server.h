// The HTTP/1.1 server on a loopback listener. listen() opens the socket on an address already
// judged loopback; serve() then runs the handler tree until the listener is closed.
//
// Limits (ServerLimits, with the defaults below): a request header must arrive whole within
// headerTimeout (from the connection's start or the request's first byte) and hold at most
// kMaxHeaderBytes (431 and close); a kept-alive connection may stay idle for idleTimeout between
// requests; a body must arrive whole within bodyTimeout of the end of its header and hold at most
// kMaxBodyBytes with its chunk extensions (413 and close), its trailer counting with the header;
// an answer must be taken by the client within writeTimeout. A connection past a time limit is
// closed. At most maxConnections are open at once: one more closes the open connection that has
// waited longest without a whole request. A transfer coding other than "chunked" gets 501,
// Content-Length beside Transfer-Encoding, a folded header line and any other malformed request
// get 400, and each of these closes the connection. HEAD answers carry no body.
//
// Where a handler runs: a handler made by withRouteExecution() runs on the I/O thread until it
// reaches a runsOn() handler that asks for more (the rest of its routes and the refusals of its
// guards answer from there); a request is then run again, from the top, on a fixed pool of
// kPoolThreads threads or on a thread of its own. Any other handler runs each request on a
// thread of its own. While a request runs off the I/O thread, the peer resetting the connection
// cancels its context; a peer that only ends its side of the stream (a half-close) still gets
// the answer, after which the connection closes. Every request's context is cancelled when the
// request ends.
//
// Neither the listening socket nor accepted ones are inherited by child processes. A Listener may
// be closed from any thread; serve() runs on one thread per listener.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "base/result.h"

namespace zevu::api {

inline constexpr auto kHeaderTimeout = std::chrono::seconds(5);
inline constexpr auto kIdleTimeout = std::chrono::seconds(90);
inline constexpr auto kBodyTimeout = std::chrono::seconds(30);
inline constexpr auto kWriteTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxConnections = 512;
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
// Threads for handlers that read and check files for a while but never wait on a child.
inline constexpr std::size_t kPoolThreads = 2;
// A failing accept usually means no descriptors are left; accepting again at once would only
// spin a core until running connections end.
inline constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// The time and connection limits of serve(); tests shorten them.
struct ServerLimits {
  std::chrono::milliseconds headerTimeout = kHeaderTimeout;
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  std::chrono::milliseconds bodyTimeout = kBodyTimeout;
  std::chrono::milliseconds writeTimeout = kWriteTimeout;
  std::size_t maxConnections = kMaxConnections;
};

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

class Listener {
 public:
  struct Impl;
  explicit Listener(std::unique_ptr<Impl> impl);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Returns the address the socket is bound to, "127.0.0.1:PORT" or "[::1]:PORT".
  std::string boundAddress() const;
  // Returns how many accepts have failed so far; each failure pauses accepting for
  // kAcceptRetryPause.
  std::uint64_t failedAccepts() const;
  // Returns how many accepted connections are open now.
  std::size_t openConnections() const;
  // While on, every accept fails at once, as it does when no descriptor is left.
  void failAcceptsForTesting(bool on);
  // Stops accepting, cancels running requests and makes serve() return once they have ended.
  void close();

  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Opens a listening socket on address ("127.0.0.1:0", "[::1]:8080", "localhost:0"); port 0
// lets the system choose. The error text is the platform's.
[[nodiscard]] Result<std::unique_ptr<Listener>> listen(std::string_view address);

// Serves handler on the listener until close(); returns success then, or the failure that
// ended serving. On POSIX it first raises the soft limit of open descriptors to the hard limit.
[[nodiscard]] Status serve(Listener& listener, Handler handler, const ServerLimits& limits = {});

// Builds the Request that handlers see from a request as parsed: the target split into its path
// (escapes decoded) and query, the host taken from the Host header or from the authority of an
// absolute-form target. Fails with the text of the 400 answer when more than one Host header
// came, the target has no form a server takes, or the path holds a malformed escape. The
// request's context is left for the server to set.
[[nodiscard]] Result<Request> makeRequest(std::string_view method, std::string_view target,
                                          std::vector<Header> headers, std::string body);

}  // namespace zevu::api
