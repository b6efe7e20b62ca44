/*
 * Runs a request handler on a background thread for tests and gives tests blocking loopback
 * clients that talk to it. sendRequest and sendRequestThenShutdown build the HTTP/1.1 request text
 * by hand in exchange, then write it on a fresh socket and parse one answer with Beast. sendRaw
 * and openAndSend send the caller's bytes as given. Every client socket comes from connectTo,
 * which gives each socket its own io_context and marks the socket non-inheritable. HeldConnection
 * keeps that pair alive so a test can send more bytes, read within a time limit, half-close or
 * reset.
 */
#include "api/testing/test_server.h"

#include <cstdlib>
#include <functional>
#include <iostream>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/host_check.h"
#include "platform/socket_inherit.h"

namespace zevu::api::test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Pairs a socket with the io_context it was made on; ioc is declared first, so it is built before
// the socket and destroyed after it. The pair lives on the heap, so moving ownership into
// HeldConnection never moves the context the socket refers to.
struct Connected {
  asio::io_context ioc;
  tcp::socket socket{ioc};
};

Result<std::unique_ptr<Connected>> connectTo(const std::string& address) {
  auto split = splitHostPort(address);
  if (!split) return fail("bad address");
  auto out = std::make_unique<Connected>();
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address(split->host, ec),
                         static_cast<unsigned short>(std::stoi(split->port)));
  if (ec) return fail("address: " + ec.message());
  out->socket.connect(endpoint, ec);
  if (ec) return fail("connect: " + ec.message());
  // The client's end is the test's, not the service's: keep it out of the children that tests
  // start, so that what a child inherits can be laid at the service's door.
  if (auto marked = makeNonInheritable(static_cast<std::intptr_t>(out->socket.native_handle()));
      !marked) {
    return tl::unexpected(marked.error());
  }
  return out;
}

class HeldConnection : public OpenConnection {
 public:
  explicit HeldConnection(std::unique_ptr<Connected> c) : c_(std::move(c)) {}

  Status send(std::string_view bytes) override {
    beast::error_code ec;
    asio::write(c_->socket, asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec) return fail("write: " + ec.message());
    return {};
  }

  // Chains async reads on this connection's own io_context and runs it for at most limit. Any
  // error other than cancellation counts as the server ending the stream and sets closed.
  Received readToEnd(std::chrono::milliseconds limit) override {
    Received out;
    char chunk[16 * 1024];
    bool pending = false;
    // Must be a std::function because each completion handler calls it again to start the next
    // read.
    std::function<void()> next = [&] {
      pending = true;
      c_->socket.async_read_some(asio::buffer(chunk),
                                 [&](const beast::error_code& ec, std::size_t n) {
                                   pending = false;
                                   // On a failed or cancelled read n is zero, so appending before
                                   // the checks adds nothing in those cases.
                                   out.bytes.append(chunk, n);
                                   if (ec == asio::error::operation_aborted) return;
                                   if (ec) {
                                     out.closed = true;
                                     return;
                                   }
                                   next();
                                 });
    };
    // A context that ran out of work stays stopped, and run_for would then return at once without
    // a restart.
    c_->ioc.restart();
    next();
    c_->ioc.run_for(limit);
    // An outstanding read is cancelled, and the context is run until its handler fires, because
    // the handler captures out, chunk and pending by reference and must finish before they go out
    // of scope.
    if (pending) {
      beast::error_code ec;
      c_->socket.cancel(ec);
      c_->ioc.restart();
      c_->ioc.run();
    }
    return out;
  }

  Status shutdownSending() override {
    beast::error_code ec;
    c_->socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return fail("shutdown: " + ec.message());
    return {};
  }

  void reset() override {
    // A linger time of zero makes the close send a reset instead of the end of the stream.
    beast::error_code ec;
    c_->socket.set_option(asio::socket_base::linger(true, 0), ec);
    c_->socket.close(ec);
  }

 private:
  std::unique_ptr<Connected> c_;
};

Result<ClientResponse> exchange(const std::string& address, std::string_view method,
                                std::string_view target, const std::vector<Header>& headers,
                                std::string_view body, bool shutdownAfterSending) {
  auto connected = connectTo(address);
  if (!connected) return tl::unexpected(connected.error());
  auto& socket = (*connected)->socket;

  // GET with target "/a?b=1" gives "GET /a?b=1 HTTP/1.1\r\n".
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool hostGiven = false;
  for (const auto& [name, value] : headers) hostGiven = hostGiven || equalsIgnoreCase(name, "Host");
  if (!hostGiven) text += "Host: 127.0.0.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST")
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "Connection: close\r\n\r\n";
  text += body;

  beast::error_code ec;
  asio::write(socket, asio::buffer(text), ec);
  if (ec) return fail("write: " + ec.message());
  if (shutdownAfterSending) {
    socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return fail("shutdown: " + ec.message());
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body over 64 MiB makes the read fail.
  parser.body_limit(64 * 1024 * 1024);
  // An answer to HEAD may carry Content-Length without a body, and without skip the parser would
  // wait for those bytes.
  if (method == "HEAD") parser.skip(true);
  http::read(socket, buffer, parser, ec);
  if (ec) return fail("read: " + ec.message());
  ClientResponse out;
  const auto& message = parser.get();
  out.status = static_cast<int>(message.result_int());
  // Headers are copied in wire order with duplicates kept, so header() finds the first one that
  // came.
  for (const auto& field : message) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = message.body();
  return out;
}

}  // namespace

void echo(const Request& request, Response& response) {
  response.set("Content-Type", "text/plain");
  // The body goes last with no newline after it, so line breaks inside it never shift the fields
  // before it.
  response.body = request.method + "\n" + request.path + "\n" + request.rawQuery + "\n" +
                  request.host + "\n" + std::string(request.header("x-probe")) + "\n" +
                  request.body;
}

// A failed listen prints the error and aborts the process. The address is known before the thread
// starts, so address() works as soon as construction returns. A failing serve is only printed.
TestServer::TestServer(Handler handler, std::string_view address, ServerLimits limits) {
  auto listener = listen(address);
  if (!listener) {
    std::cerr << "test server: " << listener.error().message << "\n";
    std::abort();
  }
  listener_ = std::move(*listener);
  address_ = listener_->boundAddress();
  thread_ = std::thread([this, handler = std::move(handler), limits]() mutable {
    if (auto served = serve(*listener_, std::move(handler), limits); !served) {
      std::cerr << "test server: " << served.error().message << "\n";
    }
  });
}

// The listener is closed first, and only then is the serving thread joined. Members are destroyed
// after this body, so listener_ outlives the thread that serves on it.
TestServer::~TestServer() {
  listener_->close();
  thread_.join();
}

std::string_view ClientResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoreCase(key, name)) return value;
  }
  return {};
}

bool ClientResponse::has(std::string_view name) const {
  for (const auto& entry : headers) {
    if (equalsIgnoreCase(entry.first, name)) return true;
  }
  return false;
}

Result<ClientResponse> sendRequest(const std::string& address, std::string_view method,
                                   std::string_view target, const std::vector<Header>& headers,
                                   std::string_view body) {
  return exchange(address, method, target, headers, body, false);
}

Result<ClientResponse> sendRequestThenShutdown(const std::string& address, std::string_view method,
                                               std::string_view target,
                                               const std::vector<Header>& headers,
                                               std::string_view body) {
  return exchange(address, method, target, headers, body, true);
}

Result<std::string> sendRaw(const std::string& address, std::string_view bytes) {
  auto connected = connectTo(address);
  if (!connected) return tl::unexpected(connected.error());
  auto& socket = (*connected)->socket;
  beast::error_code ec;
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
  // The server may answer and close before it has read everything; what it sent still counts.
  std::string out;
  char chunk[4096];
  // Each read's bytes are kept before its error is checked. The loop ends on the first error, end
  // of stream included, and that error is not returned, so a reset after a partial answer still
  // yields what arrived.
  while (true) {
    std::size_t n = socket.read_some(asio::buffer(chunk), ec);
    out.append(chunk, n);
    if (ec) break;
  }
  return out;
}

Result<std::unique_ptr<OpenConnection>> openAndSend(const std::string& address,
                                                    std::string_view bytes) {
  auto connected = connectTo(address);
  if (!connected) return tl::unexpected(connected.error());
  beast::error_code ec;
  asio::write((*connected)->socket, asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec) return fail("write: " + ec.message());
  // On a failed write, connected is destroyed on return and the socket closes; on success it moves
  // into the returned connection and stays open.
  return std::unique_ptr<OpenConnection>(new HeldConnection(std::move(*connected)));
}

}  // namespace zevu::api::test_support
