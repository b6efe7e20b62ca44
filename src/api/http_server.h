// The HTTP/1.1 server on a loopback listener. listen() opens the socket on an address already
// judged loopback; serve() then runs the handler tree until the listener is closed.
//
// Limits: kHeaderTimeout to read a request header (from the connection's start or its first
// byte), kIdleTimeout of idleness between kept-alive requests, kMaxHeaderBytes of request header
// (431 and close), kMaxBodyBytes of request body (413 and close); malformed requests get 400
// and close. Reading a body and writing an answer have no time limit. Each request's handler
// runs on a thread of its own; the request's context is cancelled when the peer closes the
// connection while the handler runs, and when the request ends. HEAD answers carry no body.
// Neither the listening socket nor accepted ones are inherited by child processes.
//
// A Listener may be closed from any thread; serve() runs on one thread per listener.
#pragma once

#include <chrono>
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
inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
// A failing accept usually means no descriptors are left; accepting again at once would only
// spin a core until running connections end.
inline constexpr auto kAcceptRetryPause = std::chrono::milliseconds(100);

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
// ended serving.
[[nodiscard]] Status serve(Listener& listener, Handler handler);

// Builds the Request that handlers see from a request as parsed: the target split into its path
// (escapes decoded) and query, the host taken from the Host header or from the authority of an
// absolute-form target. Fails with the text of the 400 answer when more than one Host header
// came, the target has no form a server takes, or the path holds a malformed escape. The
// request's context is left for the server to set.
[[nodiscard]] Result<Request> makeRequest(std::string_view method, std::string_view target,
                                          std::vector<Header> headers, std::string body);

}  // namespace zevu::api
