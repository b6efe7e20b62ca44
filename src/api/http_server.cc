#include "api/http_server.h"

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "api/guards.h"
#include "api/host_check.h"
#include "api/responses.h"
#include "platform/descriptor_limit.h"
#include "platform/socket_inherit.h"

namespace zevu::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// After an error answer the client may still be sending; reading a little longer lets it see
// the answer instead of a reset.
constexpr auto kLingerTime = 1s;
// The most of a streamed body (BodySource) that is read and held at once.
constexpr std::size_t kStreamPiece = 256 * 1024;

// What one read asks for; a body arrives in pieces of this size at most.
constexpr std::size_t kReadChunk = 16 * 1024;
// While a handler runs off the I/O thread the connection reads this much at most, to learn
// whether the peer is still there.
constexpr std::size_t kWatchBytes = 1024;

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// Where the calling thread runs requests, and where the request it runs has asked to go. A
// thread that serve() did not set up runs everything.
thread_local Execution tRunningOn = Execution::ownThread;
thread_local std::optional<Execution> tMoveTo;

// The mark of withRouteExecution(): serve() looks for exactly this type inside the Handler.
struct RoutedHandler {
  Handler handler;
  void operator()(const Request& request, Response& response) const { handler(request, response); }
};

// Runs handler as a thread of the given place, and reports where the request must go instead
// when a runsOn() handler turned it back.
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
    response = Response();
    setSecurityHeaders(response);
    writeError(response, "500 Internal Server Error", 500);
  }
  return tMoveTo;
}

Response internalError() {
  Response response;
  setSecurityHeaders(response);
  writeError(response, "500 Internal Server Error", 500);
  return response;
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A header a handler set that would break the answer's framing (a line break in a value, a
// name that is no token) must never reach the wire.
bool isSendableHeader(const Header& header) {
  if (header.first.empty()) return false;
  for (char c : header.first) {
    if (!isTokenChar(c)) return false;
  }
  return header.second.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

// A line of a header block that starts with white space continues the line before it: the
// obsolete folding, which different readers join differently.
bool hasFoldedLine(std::string_view block) {
  for (std::size_t at = block.find("\r\n"); at != std::string_view::npos;
       at = block.find("\r\n", at + 2)) {
    if (at + 2 < block.size() && (block[at + 2] == ' ' || block[at + 2] == '\t')) return true;
  }
  return false;
}

// True when the comma-separated list is the one coding "chunked".
bool isChunkedAlone(std::string_view codings) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  return equalsIgnoreCase(trim(codings), "chunked");
}

class Connection;

}  // namespace

struct Listener::Impl {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::string address;
  std::atomic<bool> closed = false;
  std::shared_ptr<const Handler> handler;
  bool routed = false;  // the handler was made by withRouteExecution()
  ServerLimits limits;
  asio::thread_pool* pool = nullptr;
  asio::steady_timer retry{ioc};
  // Every open connection, oldest first; touched on the I/O thread only.
  std::list<std::weak_ptr<Connection>> connections;
  std::atomic<std::size_t> openCount = 0;
  std::atomic<bool> failAccepts = false;
  std::atomic<std::uint64_t> failedAccepts = 0;

  void acceptNext();
  void onAccepted(beast::error_code ec, tcp::socket socket);
  void onReadable(const beast::error_code& ec);
  void retryLater();
  void startConnection(tcp::socket socket);
  bool makeRoom();
  void shutdownAll();
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // What a connection is doing, for choosing which one to close when too many are open.
  enum class Phase { reading, handling, writing, closing };

  Connection(tcp::socket socket, Listener::Impl& server)
      : socket_(std::move(socket)), timer_(server.ioc), server_(server) {
    chunkHeader_ = [this](std::uint64_t size, beast::string_view extensions,
                          beast::error_code& ec) { onChunkHeader(size, extensions, ec); };
  }

  void start(std::list<std::weak_ptr<Connection>>::iterator entry) {
    entry_ = entry;
    ++server_.openCount;
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);  // answers go out whole, in one write
    auto now = Clock::now();
    since_ = now;
    stage_ = Stage::header;
    setDeadline(now + server_.limits.headerTimeout);
    readSome();
  }

  // Ends the connection at once; a running handler sees its context cancelled.
  void abort() {
    if (ctx_) ctx_->cancel();
    closeNow();
  }

  Phase phase() const { return phase_; }
  // When the connection began its current phase: for one that is reading, when it began
  // waiting for the request it has not yet received whole.
  Clock::time_point since() const { return since_; }

 private:
  enum class Stage { idle, header, body };

  // --- Deadlines. One timer per connection; moving a deadline later only records it, and the
  // timer, when it fires, sleeps again until the recorded one. Most requests so never touch the
  // timer at all.

  void setDeadline(Clock::time_point at) {
    deadline_ = at;
    if (!timerArmed_ || at < timerAt_) armTimer(at);
  }

  void clearDeadline() { deadline_ = Clock::time_point::max(); }

  void armTimer(Clock::time_point at) {
    timerArmed_ = true;
    timerAt_ = at;
    std::uint64_t generation = ++timerGeneration_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), generation](const beast::error_code& ec) {
      self->onTimer(ec, generation);
    });
  }

  void onTimer(const beast::error_code& ec, std::uint64_t generation) {
    // A wait that was replaced may still complete without an error; only the latest counts.
    if (ec || generation != timerGeneration_ || closed_) return;
    timerArmed_ = false;
    if (deadline_ == Clock::time_point::max()) return;
    if (Clock::now() >= deadline_) return closeNow();
    armTimer(deadline_);
  }

  // --- Reading a request.

  void awaitNext() {
    phase_ = Phase::reading;
    since_ = Clock::now();
    parser_.reset();
    if (buffer_.size() > 0) {
      stage_ = Stage::header;
      setDeadline(since_ + server_.limits.headerTimeout);
      return parseHeader();
    }
    stage_ = Stage::idle;
    setDeadline(since_ + server_.limits.idleTimeout);
    readSome();
  }

  void readSome() {
    // The buffer never holds more than one header's worth of bytes that are not yet parsed, so
    // what a peer sends that never completes a request costs a bounded amount of memory.
    std::size_t held = std::min(buffer_.size(), kMaxHeaderBytes - 1);
    std::size_t room = std::min(kReadChunk, kMaxHeaderBytes - held);
    socket_.async_read_some(
        buffer_.prepare(room),
        [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(const beast::error_code& ec, std::size_t n) {
    // The peer went away, or a deadline closed the socket, before a whole request came:
    // nothing to answer.
    if (ec) return closeNow();
    buffer_.commit(n);
    if (stage_ == Stage::idle) {
      stage_ = Stage::header;
      setDeadline(Clock::now() + server_.limits.headerTimeout);
    }
    if (stage_ == Stage::header) return parseHeader();
    parseBody();
  }

  std::string_view buffered() const {
    auto data = buffer_.data();
    return {static_cast<const char*>(data.data()), data.size()};
  }

  void parseHeader() {
    std::string_view data = buffered();
    std::size_t end = data.find(kHeaderEnd, scanFrom_);
    if (end == std::string_view::npos) {
      if (data.size() >= kMaxHeaderBytes) return refuse(431);
      scanFrom_ = data.size() < kHeaderEnd.size() ? 0 : data.size() - (kHeaderEnd.size() - 1);
      return readSome();
    }
    scanFrom_ = 0;
    headerBytes_ = end + kHeaderEnd.size();
    if (headerBytes_ > kMaxHeaderBytes) return refuse(431);
    if (hasFoldedLine(data.substr(0, end + 2))) return refuse(400);

    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    parser_->body_limit(kMaxBodyBytes);
    parser_->eager(false);  // one step per call: see onChunkHeader
    parser_->on_chunk_header(chunkHeader_);
    extensionBytes_ = 0;
    beast::error_code ec;
    std::size_t used = parser_->put(asio::buffer(data.data(), headerBytes_), ec);
    if (ec) return failRequest(ec);
    if (!parser_->is_header_done()) return refuse(400);
    buffer_.consume(used);

    const auto& message = parser_->get();
    headers_.clear();
    bool hasLength = false;
    std::string codings;
    for (const auto& field : message) {
      headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (field.name() == http::field::content_length) hasLength = true;
      if (field.name() == http::field::transfer_encoding) {
        if (!codings.empty()) codings += ',';
        codings += std::string(field.value());
      }
    }
    if (!codings.empty()) {
      // Two readers that disagree on where a body ends disagree on where the next request
      // starts; only the one coding every reader knows is taken.
      if (hasLength) return refuse(400);
      if (!isChunkedAlone(codings)) return refuse(501);
    }
    if (parser_->is_done()) return dispatch();

    stage_ = Stage::body;
    setDeadline(Clock::now() + server_.limits.bodyTimeout);
    if (equalsIgnoreCase(message[http::field::expect], "100-continue") && buffer_.size() == 0) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          if (ec) return self->closeNow();
                          self->parseBody();
                        });
      return;
    }
    parseBody();
  }

  void parseBody() {
    while (!parser_->is_done()) {
      if (buffer_.size() == 0) return readSome();
      bodyInput_ = buffered();
      beast::error_code ec;
      std::size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more || (!ec && used == 0)) {
        // A chunk line or a trailer that does not end within a header's worth of bytes.
        if (buffer_.size() >= kMaxHeaderBytes) return refuse(413);
        return readSome();
      }
      if (ec) return failRequest(ec);
    }
    dispatch();
  }

  // Called by the parser for each chunk line once it is whole. The parser takes one step per
  // call, so for the last chunk the input starts at its line (after the CRLF that ends the chunk
  // before it) and holds the whole trailer.
  void onChunkHeader(std::uint64_t size, std::string_view extensions, beast::error_code& ec) {
    extensionBytes_ += extensions.size();
    if (parser_->get().body().size() + extensionBytes_ > kMaxBodyBytes) {
      ec = http::error::body_limit;
      return;
    }
    if (size != 0) return;
    std::string_view in = bodyInput_;
    if (in.starts_with("\r\n")) in.remove_prefix(2);
    std::size_t lineEnd = in.find("\r\n");
    if (lineEnd == std::string_view::npos) return;
    std::string_view rest = in.substr(lineEnd + 2);
    std::size_t end = rest.starts_with("\r\n") ? 0 : rest.find(kHeaderEnd);
    if (end == std::string_view::npos) return;
    std::string_view trailer = rest.substr(0, end == 0 ? 0 : end + 2);
    if (headerBytes_ + trailer.size() > kMaxHeaderBytes) {
      ec = http::error::header_limit;
    } else if (!trailer.empty() &&
               (trailer.front() == ' ' || trailer.front() == '\t' || hasFoldedLine(trailer))) {
      ec = http::error::bad_field;
    }
  }

  void failRequest(const beast::error_code& ec) {
    if (ec == http::error::header_limit) return refuse(431);
    if (ec == http::error::body_limit) return refuse(413);
    refuse(400);
  }

  // Answers an unreadable or unwanted request and closes the connection.
  void refuse(int status) {
    std::string_view text = "400 Bad Request";
    if (status == 413) text = "413 Request Entity Too Large";
    if (status == 431) text = "431 Request Header Fields Too Large";
    if (status == 501) text = "501 Not Implemented";
    Response response;
    writeError(response, text, status);
    keepAlive_ = false;
    head_ = false;
    phase_ = Phase::handling;
    send(std::move(response));
  }

  // --- Running the handler.

  void dispatch() {
    phase_ = Phase::handling;
    clearDeadline();
    auto& message = parser_->get();
    auto made = makeRequest(message.method_string(), message.target(), std::move(headers_),
                            std::move(message.body()));
    headers_.clear();
    if (!made) {
      Response response;
      writeError(response, made.error().message, 400);
      keepAlive_ = false;
      head_ = false;
      return send(std::move(response));
    }
    Request request = std::move(*made);
    keepAlive_ = message.keep_alive();
    head_ = request.method == "HEAD";
    ctx_ = Context::withCancel(Context::background());
    request.ctx = ctx_;

    Execution place = Execution::ownThread;
    if (server_.routed) {
      Response response;
      std::optional<Execution> moveTo =
          runAs(Execution::ioThread, *server_.handler, request, response);
      if (!moveTo) return onHandlerDone(std::move(response));
      place = *moveTo;
    }
    watch();
    if (place == Execution::pool && server_.pool) {
      runOnPool(std::move(request));
    } else {
      runOnOwnThread(std::move(request));
    }
  }

  // Runs request at place and hands the answer back to the I/O thread; returns what to drop
  // before the work guard goes (once it is gone, serve() may return and the listener's I/O
  // context with it).
  static void runAndReturn(Execution place, std::shared_ptr<Connection> self,
                           std::shared_ptr<const Handler> handler, Request request) {
    Response response;
    std::optional<Execution> moveTo = runAs(place, *handler, request, response);
    if (moveTo) response = internalError();  // asked for a place beyond this one: never so
    auto executor = self->socket_.get_executor();
    asio::post(executor, [self = std::move(self), response = std::move(response)]() mutable {
      self->onHandlerDone(std::move(response));
    });
  }

  void runOnPool(Request request) {
    asio::post(*server_.pool, [self = shared_from_this(), handler = server_.handler,
                               work = asio::make_work_guard(server_.ioc),
                               request = std::move(request)]() mutable {
      runAndReturn(Execution::pool, std::move(self), std::move(handler), std::move(request));
      work.reset();
    });
  }

  void runOnOwnThread(Request request) {
    auto work = asio::make_work_guard(server_.ioc);
    try {
      std::thread([self = shared_from_this(), handler = server_.handler, work,
                   request = std::move(request)]() mutable {
        runAndReturn(Execution::ownThread, std::move(self), std::move(handler), std::move(request));
        work.reset();
      }).detach();
    } catch (const std::system_error&) {
      onHandlerDone(internalError());
    }
  }

  // Waits for the peer while the handler runs: more bytes are kept for the next request, and an
  // error (a reset) means the peer is gone and the request's context is cancelled. A clean end
  // of input is not that: a client may shut down its sending side once its request is whole
  // and still wait for the answer, so the handler goes on, the answer is sent and the
  // connection then closes.
  void watch() {
    watching_ = true;
    socket_.async_read_some(buffer_.prepare(kWatchBytes),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              self->watching_ = false;
                              if (!ec) {
                                self->buffer_.commit(n);
                              } else if (ec == asio::error::eof) {
                                self->inputEnded_ = true;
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

  // --- Writing the answer.

  void send(Response response) {
    pending_ = std::move(response);
    if (watching_) {
      // The watch's completion sends the answer.
      beast::error_code ec;
      socket_.cancel(ec);
      return;
    }
    write();
  }

  void write() {
    Response response = std::move(*pending_);
    pending_.reset();
    if (closed_) return;
    for (const auto& header : response.headers) {
      if (!isSendableHeader(header)) {
        response = internalError();
        break;
      }
    }
    int status = response.status;
    if (status < 100 || status > 999) {
      response = internalError();
      status = 500;
    }
    bool keepAlive = keepAlive_ && !peerGone_ && !inputEnded_ &&
                     !equalsIgnoreCase(response.get("Connection"), "close");
    bool bodyless = (status >= 100 && status < 200) || status == 204 || status == 304;

    headText_.clear();
    headText_ += "HTTP/1.1 ";
    headText_ += std::to_string(status);
    headText_ += ' ';
    headText_ += http::obsolete_reason(static_cast<http::status>(status));
    headText_ += "\r\n";
    for (const auto& [name, value] : response.headers) {
      if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding") ||
          equalsIgnoreCase(name, "Connection")) {
        continue;
      }
      headText_ += name;
      headText_ += ": ";
      headText_ += value;
      headText_ += "\r\n";
    }
    if (!bodyless) {
      headText_ += "Content-Length: ";
      headText_ += std::to_string(response.stream ? response.stream->size()
                                                  : response.body.size());
      headText_ += "\r\n";
    }
    if (!keepAlive) headText_ += "Connection: close\r\n";
    headText_ += "\r\n";
    body_ = (head_ || bodyless) ? std::string() : std::move(response.body);
    if (!head_ && !bodyless && response.stream && response.stream->size() > 0) {
      return writeStreamed(std::move(response.stream), keepAlive, status);
    }

    phase_ = Phase::writing;
    since_ = Clock::now();
    setDeadline(since_ + server_.limits.writeTimeout);
    std::array<asio::const_buffer, 2> buffers = {asio::buffer(headText_), asio::buffer(body_)};
    asio::async_write(
        socket_, buffers,
        [self = shared_from_this(), keepAlive, status](beast::error_code ec, std::size_t) {
          self->body_.clear();
          if (ec) return self->closeNow();
          self->finishWrite(keepAlive, status);
        });
  }

  // The answer is sent: close, or wait for the next request.
  void finishWrite(bool keepAlive, int status) {
    if (!keepAlive) return status >= 400 ? lingerClose() : closeNow();
    peerGone_ = false;
    awaitNext();
  }

  // Sends the head, then the source's body piece by piece: each piece is read on the pool (a
  // disk read never holds up the I/O thread), then written from the I/O thread, so that one
  // piece at a time is held, however long the body.
  void writeStreamed(std::shared_ptr<BodySource> source, bool keepAlive, int status) {
    phase_ = Phase::writing;
    since_ = Clock::now();
    setDeadline(since_ + server_.limits.writeTimeout);
    asio::async_write(socket_, asio::buffer(headText_),
                      [self = shared_from_this(), source = std::move(source), keepAlive, status](
                          beast::error_code ec, std::size_t) mutable {
                        if (ec) return self->closeNow();
                        self->streamFrom(std::move(source), 0, keepAlive, status);
                      });
  }

  void streamFrom(std::shared_ptr<BodySource> source, std::uint64_t offset, bool keepAlive,
                  int status) {
    if (closed_) return;
    if (offset >= source->size()) return finishWrite(keepAlive, status);
    auto read = [self = shared_from_this(), source = std::move(source), offset, keepAlive,
                 status]() mutable {
      const std::uint64_t left = source->size() - offset;
      std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(left, kStreamPiece)),
                        '\0');
      auto n = source->read(offset, piece);
      const std::size_t got = n ? *n : 0;
      piece.resize(got);
      auto executor = self->socket_.get_executor();
      asio::post(executor, [self = std::move(self), source = std::move(source), offset, keepAlive,
                            status, piece = std::move(piece)]() mutable {
        // The body cannot be what the head promised: the peer must see it cut short.
        if (piece.empty()) return self->closeNow();
        self->body_ = std::move(piece);
        self->setDeadline(Clock::now() + self->server_.limits.writeTimeout);
        asio::async_write(self->socket_, asio::buffer(self->body_),
                          [self, source = std::move(source), offset, keepAlive, status](
                              beast::error_code ec, std::size_t written) mutable {
                            self->body_.clear();
                            if (ec) return self->closeNow();
                            self->streamFrom(std::move(source), offset + written, keepAlive,
                                             status);
                          });
      });
    };
    if (server_.pool) {
      asio::post(*server_.pool, [read = std::move(read),
                                 work = asio::make_work_guard(server_.ioc)]() mutable {
        read();
        work.reset();
      });
    } else {
      read();
    }
  }

  void lingerClose() {
    phase_ = Phase::closing;
    since_ = Clock::now();
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    buffer_.consume(buffer_.size());
    setDeadline(since_ + kLingerTime);
    drain();
  }

  void drain() {
    socket_.async_read_some(buffer_.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->closeNow();
                              self->drain();  // nothing is committed, so memory stays flat
                            });
  }

  void closeNow() {
    if (closed_) return;
    closed_ = true;
    beast::error_code ec;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    server_.connections.erase(entry_);
    --server_.openCount;
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  Listener::Impl& server_;
  std::list<std::weak_ptr<Connection>>::iterator entry_;
  Phase phase_ = Phase::reading;
  Stage stage_ = Stage::header;
  Clock::time_point since_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerAt_;
  bool timerArmed_ = false;
  std::uint64_t timerGeneration_ = 0;

  beast::flat_buffer buffer_;
  std::size_t scanFrom_ = 0;     // where the search for the header's end goes on
  std::size_t headerBytes_ = 0;  // the current request's header, its final empty line included
  std::size_t extensionBytes_ = 0;
  std::string_view bodyInput_;  // what the parser is being given, while it is given it
  std::optional<http::request_parser<http::string_body>> parser_;
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunkHeader_;
  std::vector<Header> headers_;

  std::optional<Response> pending_;
  std::string headText_;
  std::string body_;
  ContextPtr ctx_;
  bool keepAlive_ = false;
  bool head_ = false;
  bool watching_ = false;
  bool peerGone_ = false;
  bool inputEnded_ = false;  // the peer has shut down its sending side
  bool closed_ = false;
};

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
  if (!makeRoom()) {
    beast::error_code ec;
    socket.close(ec);
    return;
  }
  auto connection = std::make_shared<Connection>(std::move(socket), *this);
  connections.push_back(connection);
  connection->start(std::prev(connections.end()));
}

// At the limit, the connection to close is one that is closing anyway, else the one that has
// waited longest for a whole request (a client holding a connection it does not use, or
// sending slowly), else the one whose answer has waited longest to be taken. Connections whose
// handler runs are kept; when only those are open, the newcomer is refused.
bool Listener::Impl::makeRoom() {
  if (connections.size() < limits.maxConnections) return true;
  std::shared_ptr<Connection> victim;
  auto rank = [](Connection::Phase phase) {
    switch (phase) {
      case Connection::Phase::closing:
        return 0;
      case Connection::Phase::reading:
        return 1;
      case Connection::Phase::writing:
        return 2;
      case Connection::Phase::handling:
        break;
    }
    return 3;
  };
  for (const auto& weak : connections) {
    auto connection = weak.lock();
    if (!connection || rank(connection->phase()) == 3) continue;
    if (!victim || rank(connection->phase()) < rank(victim->phase()) ||
        (rank(connection->phase()) == rank(victim->phase()) &&
         connection->since() < victim->since())) {
      victim = connection;
    }
  }
  if (!victim) return false;
  victim->abort();
  return true;
}

void Listener::Impl::shutdownAll() {
  beast::error_code ec;
  retry.cancel();
  acceptor.close(ec);
  // abort() takes each connection off the list; walk a copy.
  auto open = connections;
  for (auto& weak : open) {
    if (auto connection = weak.lock()) connection->abort();
  }
}

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Listener::~Listener() = default;

std::string Listener::boundAddress() const { return impl_->address; }

std::uint64_t Listener::failedAccepts() const { return impl_->failedAccepts; }

std::size_t Listener::openConnections() const { return impl_->openCount; }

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

Status serve(Listener& listener, Handler handler, const ServerLimits& limits) {
  auto& impl = listener.impl();
  if (impl.closed) return {};
  // Without it a few hundred connections and the runs' pipes could exhaust a soft limit of
  // 1024 long before the connection limit is reached; where it cannot be raised, the
  // connection limit and the accept pause still hold.
  (void)raiseDescriptorLimit();
  impl.routed = handler.target<RoutedHandler>() != nullptr;
  impl.handler = std::make_shared<const Handler>(std::move(handler));
  impl.limits = limits;
  Status outcome;
  {
    asio::thread_pool pool(kPoolThreads);
    impl.pool = &pool;
    try {
      impl.acceptNext();
      // One I/O thread: every connection's state is touched by it alone. It runs the handlers
      // that never wait; the others run on the pool or threads of their own and hold the I/O
      // context's work until they have handed their answer back.
      impl.ioc.run();
    } catch (const std::exception& e) {
      outcome = fail(std::string("serve: ") + e.what());
    }
    pool.join();
    impl.pool = nullptr;
  }
  if (!outcome) return outcome;
  if (!impl.closed) return fail("serve: stopped unexpectedly");
  return {};
}

}  // namespace zevu::api
