// Test support for the web layer: a live server on 127.0.0.1 with a system-chosen port, run on
// a background thread, and a tiny blocking HTTP client that talks to it over loopback.
//
// A TestServer belongs to one test; the client functions are safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/http.h"
#include "api/http_server.h"
#include "base/result.h"

namespace zevu::api::test_support {

// A handler that echoes what the server handed it, one field per line: the method, the path,
// the raw query, the host, the X-Probe header and the body.
void echo(const Request& request, Response& response);

// Serves a handler until destroyed.
class TestServer {
 public:
  explicit TestServer(Handler handler, std::string_view address = "127.0.0.1:0",
                      ServerLimits limits = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // The bound address, e.g. "127.0.0.1:40123".
  const std::string& address() const { return address_; }
  // How many connections the server holds open now.
  std::size_t openConnections() const { return listener_->openConnections(); }

 private:
  std::unique_ptr<Listener> listener_;
  std::string address_;
  std::thread thread_;
};

struct ClientResponse {
  int status = 0;
  std::vector<Header> headers;
  std::string body;

  // Returns the first value of the header called name (any letter case), or "".
  std::string_view header(std::string_view name) const;
  // Returns true when a header called name (any letter case) came.
  bool has(std::string_view name) const;
};

// Sends one request on a fresh connection and reads one answer. Host is "127.0.0.1" unless
// headers hold a Host entry (which may be empty); the body of an answer to HEAD is not read.
[[nodiscard]] Result<ClientResponse> sendRequest(const std::string& address,
                                                 std::string_view method, std::string_view target,
                                                 const std::vector<Header>& headers = {},
                                                 std::string_view body = {});

// As sendRequest, but once the request is sent the client shuts down its sending side, as some
// clients do, before it reads the answer.
[[nodiscard]] Result<ClientResponse> sendRequestThenShutdown(
    const std::string& address, std::string_view method, std::string_view target,
    const std::vector<Header>& headers = {}, std::string_view body = {});

// Sends bytes as they are and returns everything the server sends until it closes.
[[nodiscard]] Result<std::string> sendRaw(const std::string& address, std::string_view bytes);

// What a held connection received.
struct Received {
  std::string bytes;
  bool closed = false;  // the server ended the connection (an orderly close or a reset)
};

// Opens a connection, sends bytes, and returns the connected socket's owner; the connection
// closes when the returned object is destroyed.
class OpenConnection {
 public:
  virtual ~OpenConnection() = default;
  // Sends more bytes.
  [[nodiscard]] virtual Status send(std::string_view bytes) = 0;
  // Reads until the server ends the connection or limit has passed, whichever comes first.
  [[nodiscard]] virtual Received readToEnd(std::chrono::milliseconds limit) = 0;
  // Shuts down the sending side only: the server sees the end of the request stream, and the
  // answer can still be read.
  [[nodiscard]] virtual Status shutdownSending() = 0;
  // Ends the connection at once with a reset rather than an orderly close.
  virtual void reset() = 0;
};
[[nodiscard]] Result<std::unique_ptr<OpenConnection>> openAndSend(const std::string& address,
                                                                  std::string_view bytes);

}  // namespace zevu::api::test_support
