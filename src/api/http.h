// Plain HTTP request and response records that every handler of the web layer works on, so
// that handlers never see the server library. The server fills a Request, runs the handler
// tree on it and sends the Response that the handler filled.
//
// A Request is read-only while handlers run; its context may be cancelled from another thread
// (the peer closed the connection). A Response belongs to the one thread that runs its handler.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/text.h"

namespace zevu::api {

// One header line as received or as to be sent.
using Header = std::pair<std::string, std::string>;

// Decodes %XX escapes in s (a plus sign stays as it is); nullopt for a malformed escape.
std::optional<std::string> percentDecode(std::string_view s);

struct Request {
  std::string method;    // as sent, e.g. "GET"
  std::string target;    // the raw request target, e.g. "/api/run/ab%20c?x=1"
  std::string rawPath;   // the path of the target as sent, escapes kept
  std::string path;      // rawPath with its escapes decoded
  std::string rawQuery;  // the text after the first '?', without it
  std::string host;      // the Host header, or the authority of an absolute target
  std::vector<Header> headers;
  std::string body;
  // The values of the matched route's wildcards, set by the router as it passes the request on
  // (so that it need not copy the request to add them); handlers only read them.
  mutable std::map<std::string, std::string, std::less<>> pathValues;
  ContextPtr ctx;  // done when the peer goes away or the request ends

  // Returns the first value of the header called name (any letter case), or "".
  std::string_view header(std::string_view name) const;
  // Returns true when a header called name (any letter case) was sent.
  bool hasHeader(std::string_view name) const;
  // Returns the path value that the router matched for {name}, or "".
  std::string_view pathValue(std::string_view name) const;
  // Returns the decoded value of the first query parameter called name (exactly; a plus sign
  // stands for a space), "" for one without "=", and nothing when there is none or its escapes
  // are malformed.
  std::optional<std::string> queryValue(std::string_view name) const;
};

// A body too large to hold (a log of hundreds of MiB), read in pieces while it is sent. The
// server reads each piece off its I/O thread; one piece at a time is held. A read that fails
// or ends before size bytes ends the answer by closing the connection, which the peer sees as
// a body shorter than its Content-Length. Used by one thread at a time.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The length of the body.
  virtual std::uint64_t size() const = 0;
  // Fills buffer from offset (below size()); returns how many bytes, 0 at an early end.
  [[nodiscard]] virtual Result<std::size_t> read(std::uint64_t offset, std::span<char> buffer) = 0;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // When set, the body is this source's bytes instead of body.
  std::shared_ptr<BodySource> stream;

  // Replaces every header called name (any letter case) by one with this value.
  void set(std::string_view name, std::string_view value);
  // Appends a header line, keeping earlier ones of the same name.
  void add(std::string_view name, std::string_view value);
  // Removes every header called name (any letter case).
  void remove(std::string_view name);
  // Returns the first value of the header called name (any letter case), or "".
  std::string_view get(std::string_view name) const;
  // Returns true when a header called name (any letter case) is set.
  bool has(std::string_view name) const;
};

// A handler fills the response for the request; it may block (it runs on a thread of its own).
using Handler = std::function<void(const Request&, Response&)>;

}  // namespace zevu::api
