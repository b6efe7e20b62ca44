// The rules of HTTP/1.1 on the wire, apart from any socket: which bytes make a request the
// server takes (RequestReader), the Request that handlers see (makeRequest), and how an answer's
// head is written and which answers may reach the wire at all. Every function here works on
// bytes and records only, so each rule is tested by feeding it bytes.
//
// A request header holds at most kMaxHeaderBytes, its final empty line included (431); a body
// holds at most kMaxBodyBytes with its chunk extensions (413), its trailer counting with the
// header (431). A transfer coding other than "chunked" gets 501; Content-Length beside
// Transfer-Encoding, a folded header or trailer line and any other malformed request get 400.
//
// A RequestReader belongs to one connection and is used by one thread at a time; the free
// functions are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/http.h"
#include "base/result.h"

namespace zevu::api {

inline constexpr std::size_t kMaxHeaderBytes = 16 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// Reads one request after another from the bytes a connection receives. The caller keeps the
// bytes it has received and not yet seen used, and feeds all of them to read() each time more
// arrive: the header is taken only once it is whole, so at most kMaxHeaderBytes of it wait.
class RequestReader {
 public:
  enum class Outcome {
    needMore,        // the request is not whole yet: feed again with more bytes
    expectContinue,  // the header is whole and asks "Expect: 100-continue" before its body
    complete,        // the request is whole: takeRequest()
    refused,         // the request is refused with status; the connection must end
  };
  struct Step {
    Outcome outcome = Outcome::needMore;
    std::size_t used = 0;  // how many bytes of the input were taken; feed the rest again
    int status = 0;        // of a refusal: 400, 413, 431 or 501
  };

  RequestReader();
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Reads on from input: the bytes received and not yet used, oldest first.
  [[nodiscard]] Step read(std::string_view input);
  // Returns true once the current request's header is whole (its body may still be to come).
  bool headerDone() const;
  // After a complete step: the request as makeRequest builds it, and whether the client lets
  // the connection stay open after the answer.
  [[nodiscard]] Result<Request> takeRequest();
  bool keepAlive() const;
  // Readies the reader for the next request on the same connection.
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Builds the Request that handlers see from a request as parsed: the target split into its path
// (escapes decoded) and query, the host taken from the Host header or from the authority of an
// absolute-form target. Fails with the text of the 400 answer when more than one Host header
// came, the target has no form a server takes, or the path holds a malformed escape. The
// request's context is left for the server to set.
[[nodiscard]] Result<Request> makeRequest(std::string_view method, std::string_view target,
                                          std::vector<Header> headers, std::string body);

// Returns false for a header a handler set that would break the answer's framing: a name that
// is no token, or a line break or NUL in its value.
[[nodiscard]] bool isSendableHeader(const Header& header);

// Returns true when an answer may be sent as it is: a three-digit status and sendable headers.
[[nodiscard]] bool isSendable(const Response& response);

// Returns true for a status whose answer carries no body (1xx, 204, 304).
[[nodiscard]] bool isBodyless(int status);

// Writes into out (replacing what it held) the head of an answer: its status line, its headers
// but the framing ones (Content-Length, Transfer-Encoding, Connection), Content-Length when
// contentLength is set, "Connection: close" unless keepAlive, and the empty line.
void writeHead(std::string& out, int status, const std::vector<Header>& headers,
               std::optional<std::uint64_t> contentLength, bool keepAlive);

}  // namespace zevu::api
