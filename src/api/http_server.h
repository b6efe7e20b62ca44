// The HTTP/1.1 server on a loopback listener. listen() opens the socket on an address already
// judged loopback; serve() then accepts connections and runs the handler tree on their requests
// until the listener is closed.
//
// The server is built in rooms: this file accepts connections and makes room among them; each
// connection (http_connection.h) reads its requests, holds its time limits and writes the
// answers; the bytes it takes and refuses are the wire's rules (http_wire.h); where a handler
// runs is handler_placement.h's.
//
// At most maxConnections are open at once: one more closes the open connection that has waited
// longest without a whole request; when only connections whose handler runs are open, the
// newcomer is closed unanswered. A failing accept pauses accepting for kAcceptRetryPause.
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

#include "api/http.h"
#include "base/result.h"

namespace zevu::api {

inline constexpr auto kHeaderTimeout = std::chrono::seconds(5);
inline constexpr auto kIdleTimeout = std::chrono::seconds(90);
inline constexpr auto kBodyTimeout = std::chrono::seconds(30);
inline constexpr auto kWriteTimeout = std::chrono::seconds(30);
inline constexpr std::size_t kMaxConnections = 512;
// A failing accept usually means no descriptors are left; accepting again at once would only
// spin a core until running connections end.
inline constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

// The time and connection limits of serve() (each time limit is a phase of a connection: see
// http_connection.h); tests shorten them.
struct ServerLimits {
  std::chrono::milliseconds headerTimeout = kHeaderTimeout;
  std::chrono::milliseconds idleTimeout = kIdleTimeout;
  std::chrono::milliseconds bodyTimeout = kBodyTimeout;
  std::chrono::milliseconds writeTimeout = kWriteTimeout;
  std::size_t maxConnections = kMaxConnections;
};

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

}  // namespace zevu::api
