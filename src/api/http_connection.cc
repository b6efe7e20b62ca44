#include "api/http_connection.h"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "api/responses.h"

namespace zevu::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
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

}  // namespace

HttpConnection::HttpConnection(tcp::socket socket, const ConnectionParts& parts,
                               std::function<void()> onClosed)
    : socket_(std::move(socket)), timer_(parts.io), parts_(parts), onClosed_(std::move(onClosed)) {}

void HttpConnection::start() {
  boost::system::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);  // answers go out whole, in one write
  auto now = Clock::now();
  since_ = now;
  idle_ = false;
  setDeadline(now + parts_.limits.headerTimeout);
  readSome();
}

void HttpConnection::abort() {
  if (ctx_) ctx_->cancel();
  closeNow();
}

// --- Deadlines. One timer per connection; moving a deadline later only records it, and the
// timer, when it fires, sleeps again until the recorded one. Most requests so never touch the
// timer at all.

void HttpConnection::setDeadline(Clock::time_point at) {
  deadline_ = at;
  if (!timerArmed_ || at < timerAt_) armTimer(at);
}

void HttpConnection::clearDeadline() { deadline_ = Clock::time_point::max(); }

void HttpConnection::armTimer(Clock::time_point at) {
  timerArmed_ = true;
  timerAt_ = at;
  std::uint64_t generation = ++timerGeneration_;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
    self->onTimer(ec, generation);
  });
}

void HttpConnection::onTimer(const boost::system::error_code& ec, std::uint64_t generation) {
  // A wait that was replaced may still complete without an error; only the latest counts.
  if (ec || generation != timerGeneration_ || closed_) return;
  timerArmed_ = false;
  if (deadline_ == Clock::time_point::max()) return;
  if (Clock::now() >= deadline_) return closeNow();
  armTimer(deadline_);
}

// --- Reading a request.

void HttpConnection::awaitNext() {
  phase_ = Phase::reading;
  since_ = Clock::now();
  reader_.reset();
  if (buffer_.size() > 0) {
    idle_ = false;
    setDeadline(since_ + parts_.limits.headerTimeout);
    return readRequest();
  }
  idle_ = true;
  setDeadline(since_ + parts_.limits.idleTimeout);
  readSome();
}

void HttpConnection::readSome() {
  // The buffer never holds more than one header's worth of bytes that are not yet parsed, so
  // what a peer sends that never completes a request costs a bounded amount of memory.
  std::size_t held = std::min(buffer_.size(), kMaxHeaderBytes - 1);
  std::size_t room = std::min(kReadChunk, kMaxHeaderBytes - held);
  socket_.async_read_some(buffer_.prepare(room),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                            self->onRead(ec, n);
                          });
}

void HttpConnection::onRead(const boost::system::error_code& ec, std::size_t n) {
  // The peer went away, or a deadline closed the socket, before a whole request came: nothing
  // to answer.
  if (ec) return closeNow();
  buffer_.commit(n);
  if (idle_) {
    idle_ = false;
    setDeadline(Clock::now() + parts_.limits.headerTimeout);
  }
  readRequest();
}

std::string_view HttpConnection::buffered() const {
  auto data = buffer_.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

void HttpConnection::readRequest() {
  const bool hadHeader = reader_.headerDone();
  RequestReader::Step step = reader_.read(buffered());
  buffer_.consume(step.used);
  using Outcome = RequestReader::Outcome;
  if (step.outcome == Outcome::refused) return refuse(step.status);
  if (step.outcome == Outcome::complete) return dispatch();
  if (!hadHeader && reader_.headerDone()) {
    setDeadline(Clock::now() + parts_.limits.bodyTimeout);
  }
  if (step.outcome == Outcome::expectContinue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                        if (ec) return self->closeNow();
                        self->readRequest();
                      });
    return;
  }
  readSome();
}

// Answers an unreadable or unwanted request and closes the connection.
void HttpConnection::refuse(int status) {
  // Named where they are sent, so that every text the service answers with is found in one kind
  // of place.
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

void HttpConnection::dispatch() {
  phase_ = Phase::handling;
  clearDeadline();
  auto made = reader_.takeRequest();
  if (!made) {
    Response response;
    writeError(response, made.error().message, 400);
    keepAlive_ = false;
    head_ = false;
    return send(std::move(response));
  }
  Request request = std::move(*made);
  keepAlive_ = reader_.keepAlive();
  head_ = request.method == "HEAD";
  ctx_ = Context::withCancel(Context::background());
  request.ctx = ctx_;

  auto here = parts_.runner.runHere(request);
  if (auto* answer = std::get_if<Response>(&here)) return onHandlerDone(std::move(*answer));
  watch();
  parts_.runner.runElsewhere(
      std::get<Execution>(here), std::move(request),
      [self = shared_from_this()](Response response) { self->onHandlerDone(std::move(response)); });
}

// Waits for the peer while the handler runs: more bytes are kept for the next request, and an
// error (a reset) means the peer is gone and the request's context is cancelled. A clean end of
// input is not that: a client may shut down its sending side once its request is whole and
// still wait for the answer, so the handler goes on, the answer is sent and the connection then
// closes.
void HttpConnection::watch() {
  watching_ = true;
  socket_.async_read_some(buffer_.prepare(kWatchBytes),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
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

void HttpConnection::onHandlerDone(Response response) {
  if (ctx_) ctx_->cancel();
  ctx_.reset();
  send(std::move(response));
}

// --- Writing the answer.

void HttpConnection::send(Response response) {
  pending_ = std::move(response);
  if (watching_) {
    // The watch's completion sends the answer.
    boost::system::error_code ec;
    socket_.cancel(ec);
    return;
  }
  write();
}

void HttpConnection::write() {
  Response response = std::move(*pending_);
  pending_.reset();
  if (closed_) return;
  if (!isSendable(response)) response = internalError();
  const int status = response.status;
  const bool keepAlive = keepAlive_ && !peerGone_ && !inputEnded_ &&
                         !equalsIgnoreCase(response.get("Connection"), "close");
  const bool bodyless = isBodyless(status);
  std::optional<std::uint64_t> length;
  if (!bodyless) length = response.stream ? response.stream->size() : response.body.size();
  writeHead(headText_, status, response.headers, length, keepAlive);
  body_ = (head_ || bodyless) ? std::string() : std::move(response.body);
  if (!head_ && !bodyless && response.stream && response.stream->size() > 0) {
    return writeStreamed(std::move(response.stream), keepAlive, status);
  }

  phase_ = Phase::writing;
  since_ = Clock::now();
  setDeadline(since_ + parts_.limits.writeTimeout);
  std::array<asio::const_buffer, 2> buffers = {asio::buffer(headText_), asio::buffer(body_)};
  asio::async_write(
      socket_, buffers,
      [self = shared_from_this(), keepAlive, status](boost::system::error_code ec, std::size_t) {
        self->body_.clear();
        if (ec) return self->closeNow();
        self->finishWrite(keepAlive, status);
      });
}

// The answer is sent: close, or wait for the next request.
void HttpConnection::finishWrite(bool keepAlive, int status) {
  if (!keepAlive) return status >= 400 ? lingerClose() : closeNow();
  peerGone_ = false;
  awaitNext();
}

// Sends the head, then the source's body piece by piece: each piece is read on the pool (a disk
// read never holds up the I/O thread), then written from the I/O thread, so that one piece at a
// time is held, however long the body.
void HttpConnection::writeStreamed(std::shared_ptr<BodySource> source, bool keepAlive, int status) {
  phase_ = Phase::writing;
  since_ = Clock::now();
  setDeadline(since_ + parts_.limits.writeTimeout);
  asio::async_write(socket_, asio::buffer(headText_),
                    [self = shared_from_this(), source = std::move(source), keepAlive, status](
                        boost::system::error_code ec, std::size_t) mutable {
                      if (ec) return self->closeNow();
                      self->streamFrom(std::move(source), 0, keepAlive, status);
                    });
}

void HttpConnection::streamFrom(std::shared_ptr<BodySource> source, std::uint64_t offset,
                                bool keepAlive, int status) {
  if (closed_) return;
  if (offset >= source->size()) return finishWrite(keepAlive, status);
  auto read = [self = shared_from_this(), source = std::move(source), offset, keepAlive,
               status]() mutable {
    const std::uint64_t left = source->size() - offset;
    std::string piece(static_cast<std::size_t>(std::min<std::uint64_t>(left, kStreamPiece)), '\0');
    auto n = source->read(offset, piece);
    const std::size_t got = n ? *n : 0;
    piece.resize(got);
    auto executor = self->socket_.get_executor();
    asio::post(executor, [self = std::move(self), source = std::move(source), offset, keepAlive,
                          status, piece = std::move(piece)]() mutable {
      // The body cannot be what the head promised: the peer must see it cut short.
      if (piece.empty()) return self->closeNow();
      self->body_ = std::move(piece);
      self->setDeadline(Clock::now() + self->parts_.limits.writeTimeout);
      asio::async_write(self->socket_, asio::buffer(self->body_),
                        [self, source = std::move(source), offset, keepAlive, status](
                            boost::system::error_code ec, std::size_t written) mutable {
                          self->body_.clear();
                          if (ec) return self->closeNow();
                          self->streamFrom(std::move(source), offset + written, keepAlive, status);
                        });
    });
  };
  if (parts_.pool) {
    asio::post(*parts_.pool,
               [read = std::move(read), work = asio::make_work_guard(parts_.io)]() mutable {
                 read();
                 work.reset();
               });
  } else {
    read();
  }
}

// --- Closing.

void HttpConnection::lingerClose() {
  phase_ = Phase::closing;
  since_ = Clock::now();
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  buffer_.consume(buffer_.size());
  setDeadline(since_ + kLingerTime);
  drain();
}

void HttpConnection::drain() {
  socket_.async_read_some(buffer_.prepare(4096),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            if (ec) return self->closeNow();
                            self->drain();  // nothing is committed, so memory stays flat
                          });
}

void HttpConnection::closeNow() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ec;
  timer_.cancel();
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
  onClosed_();
}

}  // namespace zevu::api
