#include "api/http_server.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "api/guards.h"
#include "api/host_check.h"
#include "api/responses.h"
#include "platform/socket_inherit.h"

namespace zevu::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// After an error answer the client may still be sending; reading a little longer lets it see
// the answer instead of a reset.
constexpr auto kLingerTime = 1s;

class Connection;

}  // namespace

struct Listener::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::string address;
  std::atomic<bool> closed = false;
  std::shared_ptr<const Handler> handler;
  asio::steady_timer retry{ioc};
  std::vector<std::weak_ptr<Connection>> connections;  // touched on the I/O thread only
  std::atomic<bool> failAccepts = false;
  std::atomic<std::uint64_t> failedAccepts = 0;

  void acceptNext();
  void onAccepted(beast::error_code ec, tcp::socket socket);
  void onReadable(const beast::error_code& ec);
  void retryLater();
  void startConnection(tcp::socket socket);
  void shutdownAll();
};

namespace {

bool isQuietError(const beast::error_code& ec) {
  // The peer went away or timed out before a whole request arrived: nothing to answer.
  return ec == http::error::end_of_stream || ec == http::error::partial_message ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted ||
         ec.category() != http::make_error_code(http::error::bad_target).category();
}

// The answer when the handler could not give one. The handler tree's guard put the security
// headers on the answer it was writing, so this one carries them too.
Response internalError() {
  Response response;
  setSecurityHeaders(response);
  writeError(response, "500 Internal Server Error", 500);
  return response;
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Listener::Impl& server)
      : stream_(std::move(socket)), server_(server) {}

  void start() { readHeader(); }

  // Ends the connection at once; a running handler sees its context cancelled.
  void abort() {
    closing_ = true;
    if (ctx_) ctx_->cancel();
    beast::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  void awaitNext() {
    if (buffer_.size() > 0) {
      readHeader();
      return;
    }
    stream_.expires_after(kIdleTimeout);
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->closeNow();
                              self->buffer_.commit(n);
                              self->readHeader();
                            });
  }

  void readHeader() {
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(kMaxBodyBytes);
    stream_.expires_after(kHeaderTimeout);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    if (ec) return failRequest(ec);
    stream_.expires_never();
    auto& header = parser_->get();
    if (equalsIgnoreCase(header[http::field::expect], "100-continue") && !parser_->is_done()) {
      auto self = shared_from_this();
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self](beast::error_code ec, std::size_t) {
                          if (ec) return self->closeNow();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->failRequest(ec);
                       self->dispatch();
                     });
  }

  void failRequest(const beast::error_code& ec) {
    if (ec == http::error::header_limit) {
      return answerAndClose(431, "431 Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) return answerAndClose(413, "413 Request Entity Too Large");
    if (isQuietError(ec)) return closeNow();
    answerAndClose(400, "400 Bad Request");
  }

  void answerAndClose(int status, std::string_view text) {
    Response response;
    writeError(response, text, status);
    response.set("Connection", "close");
    keepAlive_ = false;
    head_ = false;
    send(std::move(response));
  }

  void dispatch() {
    auto& message = parser_->get();
    std::vector<Header> headers;
    for (const auto& field : message) {
      headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    auto made = makeRequest(message.method_string(), message.target(), std::move(headers),
                            std::move(message.body()));
    if (!made) return answerAndClose(400, made.error().message);
    Request request = std::move(*made);

    keepAlive_ = message.keep_alive();
    head_ = request.method == "HEAD";
    ctx_ = Context::withCancel(Context::background());
    request.ctx = ctx_;

    watch();
    auto self = shared_from_this();
    auto work = asio::make_work_guard(server_.ioc);
    try {
      std::thread([self, work, handler = server_.handler, request = std::move(request)]() mutable {
        Response response;
        try {
          (*handler)(request, response);
        } catch (...) {
          response = internalError();  // whatever the handler had written is dropped
        }
        auto* connection = self.get();
        asio::post(connection->stream_.get_executor(),
                   [self = std::move(self), response = std::move(response)]() mutable {
                     self->onHandlerDone(std::move(response));
                   });
        // Let go of everything before the work guard: once it is gone, serve() may return
        // and the listener's I/O context with it.
        request = Request();
        handler.reset();
        work.reset();
      }).detach();
    } catch (const std::system_error&) {
      onHandlerDone(internalError());
    }
  }

  // Waits for the peer while the handler runs: more bytes are kept for the next request, an
  // end or error means the peer is gone and the request's context is cancelled.
  void watch() {
    watching_ = true;
    stream_.async_read_some(buffer_.prepare(1024),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->watching_ = false;
                              if (!ec) {
                                self->buffer_.commit(n);
                              } else if (ec != asio::error::operation_aborted) {
                                self->peerGone_ = true;
                                if (self->ctx_) self->ctx_->cancel();
                              }
                              if (self->pending_) self->write();
                            });
  }

  void onHandlerDone(Response response) {
    if (ctx_) ctx_->cancel();
    ctx_.reset();
    send(std::move(response));
  }

  void send(Response response) {
    pending_ = std::move(response);
    if (watching_) {
      // The watch's completion sends the answer.
      beast::error_code ec;
      stream_.socket().cancel(ec);
      return;
    }
    write();
  }

  void write() {
    Response response = std::move(*pending_);
    pending_.reset();
    if (closing_) return closeNow();
    bool keepAlive =
        keepAlive_ && !peerGone_ && !equalsIgnoreCase(response.get("Connection"), "close");
    message_.emplace(static_cast<http::status>(response.status), 11);
    auto& message = *message_;
    for (auto& [name, value] : response.headers) {
      if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding") ||
          equalsIgnoreCase(name, "Connection")) {
        continue;
      }
      message.insert(name, value);
    }
    int status = response.status;
    bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;
    if (!bodyless) {
      message.content_length(response.body.size());
      message.body() = std::move(response.body);
    }
    message.keep_alive(keepAlive);
    serializer_.emplace(message);
    auto done = [self = shared_from_this(), keepAlive, status](beast::error_code ec, std::size_t) {
      self->serializer_.reset();
      self->message_.reset();
      if (ec) return self->closeNow();
      if (!keepAlive) return status >= 400 ? self->lingerClose() : self->closeNow();
      self->peerGone_ = false;
      self->awaitNext();
    };
    if (head_ || bodyless) {
      http::async_write_header(stream_, *serializer_, std::move(done));
    } else {
      http::async_write(stream_, *serializer_, std::move(done));
    }
  }

  void lingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    buffer_.consume(buffer_.size());
    stream_.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->closeNow();
                              self->drain();  // nothing is committed, so memory stays flat
                            });
  }

  void closeNow() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  Listener::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> message_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::optional<Response> pending_;
  ContextPtr ctx_;
  bool keepAlive_ = false;
  bool head_ = false;
  bool watching_ = false;
  bool peerGone_ = false;
  bool closing_ = false;
};

}  // namespace

Result<Request> makeRequest(std::string_view method, std::string_view target,
                            std::vector<Header> headers, std::string body) {
  auto badRequest = [] { return fail("400 Bad Request", ErrorKind::invalidRequest); };
  Request request;
  request.method = std::string(method);
  request.target = std::string(target);
  std::string_view hostHeader;
  int hostCount = 0;
  for (const auto& [name, value] : headers) {
    if (equalsIgnoreCase(name, "Host")) {
      hostHeader = value;
      ++hostCount;
    }
  }
  // Two Host headers could name two hosts, and the guards would judge only one of them.
  if (hostCount > 1) {
    return fail("400 Bad Request: too many Host headers", ErrorKind::invalidRequest);
  }
  request.host = std::string(hostHeader);
  if (!target.starts_with("/")) {
    // Absolute form: the authority stands in for the Host header.
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos || scheme == 0) return badRequest();
    std::string_view rest = target.substr(scheme + 3);
    std::size_t pathStart = rest.find_first_of("/?");
    request.host = std::string(rest.substr(0, pathStart));
    target = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  }
  std::size_t question = target.find('?');
  request.rawPath = std::string(target.substr(0, question));
  if (request.rawPath.empty()) request.rawPath = "/";
  if (question != std::string_view::npos) {
    request.rawQuery = std::string(target.substr(question + 1));
  }
  auto decoded = percentDecode(request.rawPath);
  if (!decoded) return badRequest();
  request.path = std::move(*decoded);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

void Listener::Impl::acceptNext() {
  if (closed) return;
  if (kAcceptAfterReadiness) {
    acceptor.async_wait(tcp::acceptor::wait_read,
                        [this](const beast::error_code& ec) { onReadable(ec); });
    return;
  }
  if (failAccepts) {
    asio::post(ioc, [this] { onAccepted(asio::error::no_descriptors, tcp::socket(ioc)); });
    return;
  }
  acceptor.async_accept([this](const beast::error_code& ec, tcp::socket socket) {
    onAccepted(ec, std::move(socket));
  });
}

void Listener::Impl::onAccepted(beast::error_code ec, tcp::socket socket) {
  if (closed || ec == asio::error::operation_aborted) return;
  if (!ec && failAccepts) ec = asio::error::no_descriptors;
  if (ec) return retryLater();
  if (makeNonInheritable(static_cast<std::intptr_t>(socket.native_handle()))) {
    startConnection(std::move(socket));
  }
  acceptNext();
}

void Listener::Impl::onReadable(const beast::error_code& ec) {
  if (closed || ec == asio::error::operation_aborted) return;
  Result<std::optional<std::intptr_t>> accepted = fail("accept: too many open files");
  if (!failAccepts) accepted = acceptNonInheritable(acceptor.native_handle());
  if (!accepted) return retryLater();
  if (*accepted) {
    tcp::socket socket(ioc);
    beast::error_code assignError;
    socket.assign(acceptor.local_endpoint().protocol(),
                  static_cast<tcp::socket::native_handle_type>(**accepted), assignError);
    if (!assignError) startConnection(std::move(socket));
  }
  acceptNext();
}

void Listener::Impl::retryLater() {
  ++failedAccepts;
  retry.expires_after(kAcceptRetryPause);
  retry.async_wait([this](const beast::error_code& ec) {
    if (!ec) acceptNext();
  });
}

void Listener::Impl::startConnection(tcp::socket socket) {
  auto connection = std::make_shared<Connection>(std::move(socket), *this);
  std::erase_if(connections, [](const auto& weak) { return weak.expired(); });
  connections.push_back(connection);
  connection->start();
}

void Listener::Impl::shutdownAll() {
  beast::error_code ec;
  retry.cancel();
  acceptor.close(ec);
  for (auto& weak : connections) {
    if (auto connection = weak.lock()) connection->abort();
  }
  connections.clear();
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() = default;

std::string Listener::boundAddress() const { return impl_->address; }

std::uint64_t Listener::failedAccepts() const { return impl_->failedAccepts; }

void Listener::failAcceptsForTesting(bool on) { impl_->failAccepts = on; }

void Listener::close() {
  if (impl_->closed.exchange(true)) return;
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->shutdownAll(); });
}

Result<std::unique_ptr<Listener>> listen(std::string_view address) {
  std::string context = "listen tcp " + std::string(address);
  auto split = splitHostPort(address);
  if (!split) return fail(context + ": missing port in address");
  unsigned long port = 0;
  if (!split->port.empty()) {
    if (split->port.size() > 5 ||
        split->port.find_first_not_of("0123456789") != std::string::npos ||
        (port = std::stoul(split->port)) > 65535) {
      return fail(context + ": invalid port");
    }
  }
  beast::error_code ec;
  std::string host = split->host == "localhost" ? "127.0.0.1" : split->host;
  auto ip = asio::ip::make_address(host, ec);
  if (ec) return fail(context + ": " + ec.message());

  auto impl = std::make_unique<Listener::Impl>();
  tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  auto& acceptor = impl->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec)
    return fail(context + ": socket: " + ec.message());
  if (auto marked = makeNonInheritable(static_cast<std::intptr_t>(acceptor.native_handle()));
      !marked) {
    return wrapError(context, marked.error());
  }
  // An IPv4-mapped address is reached over IPv4, which an IPv6-only socket never sees; Windows
  // makes every IPv6 socket IPv6-only unless told otherwise.
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    if (acceptor.set_option(asio::ip::v6_only(false), ec); ec)
      return fail(context + ": " + ec.message());
  }
  if (kReuseListenAddress) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return fail(context + ": bind: " + ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) {
    return fail(context + ": listen: " + ec.message());
  }
  if (kAcceptAfterReadiness) {
    if (acceptor.non_blocking(true, ec); ec) return fail(context + ": " + ec.message());
  }
  auto bound = acceptor.local_endpoint(ec);
  if (ec) return fail(context + ": " + ec.message());
  std::string boundHost = bound.address().to_string();
  impl->address = bound.address().is_v6() ? "[" + boundHost + "]" : boundHost;
  impl->address += ":" + std::to_string(bound.port());
  return std::make_unique<Listener>(std::move(impl));
}

Status serve(Listener& listener, Handler handler) {
  auto& impl = listener.impl();
  if (impl.closed) return {};
  impl.handler = std::make_shared<const Handler>(std::move(handler));
  try {
    impl.acceptNext();
    // One I/O thread: handlers run on threads of their own, so it never waits on them, and
    // every connection's state is touched by this thread only.
    impl.ioc.run();
  } catch (const std::exception& e) {
    return fail(std::string("serve: ") + e.what());
  }
  if (!impl.closed) return fail("serve: stopped unexpectedly");
  return {};
}

}  // namespace zevu::api
