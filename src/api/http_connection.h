// One accepted connection of the HTTP server, through its phases: reading a request (its
// header, then its body), handling it, writing the answer, then waiting for the next request
// or closing, lingering after an error answer so that the client sees it instead of a reset.
//
// Each phase has one deadline (ServerLimits): a request header must arrive whole within
// headerTimeout of the connection's start or the request's first byte; a kept-alive connection
// may stay idle for idleTimeout between requests; a body must arrive whole within bodyTimeout
// of the end of its header; an answer must be taken by the client within writeTimeout. A
// connection past its deadline is closed without an answer. What bytes make a request, and
// what a refusal answers, is http_wire.h's; where the handler runs, handler_placement.h's.
// HEAD answers carry no body; a streamed body (BodySource) is read on the pool a piece at a
// time.
//
// While a request runs off the I/O thread, the peer resetting the connection cancels its
// context; a peer that only ends its side of the stream (a half-close) still gets the answer,
// after which the connection closes. Every request's context is cancelled when the request
// ends.
//
// A connection is touched by the I/O thread alone; it holds no reference to the server, only
// the parts it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "api/handler_placement.h"
#include "api/http.h"
#include "api/http_server.h"
#include "api/http_wire.h"
#include "base/context.h"

namespace zevu::api {

// What the connections of one server share; it outlives every one of them.
struct ConnectionParts {
  boost::asio::io_context& io;     // the I/O thread's: the sockets', timers' and answers'
  boost::asio::thread_pool* pool;  // where a streamed body is read; null: on the I/O thread
  const HandlerRunner& runner;     // runs each request where its route belongs
  const ServerLimits& limits;      // the time limits of each phase
};

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  using Clock = std::chrono::steady_clock;

  // What a connection is doing, for choosing which one to close when too many are open.
  enum class Phase { reading, handling, writing, closing };

  // onClosed is called once, on the I/O thread, when the connection closes.
  HttpConnection(boost::asio::ip::tcp::socket socket, const ConnectionParts& parts,
                 std::function<void()> onClosed);

  // Starts reading the first request.
  void start();
  // Ends the connection at once; a running handler sees its context cancelled.
  void abort();

  Phase phase() const { return phase_; }
  // When the connection began its current phase: for one that is reading, when it began
  // waiting for the request it has not yet received whole.
  Clock::time_point since() const { return since_; }

 private:
  // Deadlines.
  void setDeadline(Clock::time_point at);
  void clearDeadline();
  void armTimer(Clock::time_point at);
  void onTimer(const boost::system::error_code& ec, std::uint64_t generation);

  // Reading a request.
  void awaitNext();
  void readSome();
  void onRead(const boost::system::error_code& ec, std::size_t n);
  void readRequest();
  void refuse(int status);

  // Handling it.
  void dispatch();
  void watch();
  void onHandlerDone(Response response);

  // Writing the answer.
  void send(Response response);
  void write();
  void finishWrite(bool keepAlive, int status);
  void writeStreamed(std::shared_ptr<BodySource> source, bool keepAlive, int status);
  void streamFrom(std::shared_ptr<BodySource> source, std::uint64_t offset, bool keepAlive,
                  int status);

  // Closing.
  void lingerClose();
  void drain();
  void closeNow();

  std::string_view buffered() const;

  boost::asio::ip::tcp::socket socket_;
  boost::asio::steady_timer timer_;
  const ConnectionParts& parts_;
  std::function<void()> onClosed_;
  Phase phase_ = Phase::reading;
  bool idle_ = false;  // waiting for a request of which no byte has come
  Clock::time_point since_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point timerAt_;
  bool timerArmed_ = false;
  std::uint64_t timerGeneration_ = 0;

  boost::beast::flat_buffer buffer_;  // received and not yet used by the reader
  RequestReader reader_;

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

}  // namespace zevu::api
