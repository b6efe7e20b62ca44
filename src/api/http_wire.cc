#include "api/http_wire.h"

#include <functional>
#include <optional>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>

namespace zevu::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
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

int refusalStatus(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  return 400;
}

}  // namespace

struct RequestReader::State {
  State() {
    chunkHeader = [this](std::uint64_t size, beast::string_view extensions, beast::error_code& ec) {
      onChunkHeader(size, extensions, ec);
    };
  }

  // Called by the parser for each chunk line once it is whole. The parser takes one step per
  // call, so for the last chunk the input starts at its line (after the CRLF that ends the
  // chunk before it) and holds the whole trailer.
  void onChunkHeader(std::uint64_t size, std::string_view extensions, beast::error_code& ec) {
    extensionBytes += extensions.size();
    if (parser->get().body().size() + extensionBytes > kMaxBodyBytes) {
      ec = http::error::body_limit;
      return;
    }
    if (size != 0) return;
    std::string_view in = bodyInput;
    if (in.starts_with("\r\n")) in.remove_prefix(2);
    std::size_t lineEnd = in.find("\r\n");
    if (lineEnd == std::string_view::npos) return;
    std::string_view rest = in.substr(lineEnd + 2);
    std::size_t end = rest.starts_with("\r\n") ? 0 : rest.find(kHeaderEnd);
    if (end == std::string_view::npos) return;
    std::string_view trailer = rest.substr(0, end == 0 ? 0 : end + 2);
    if (headerBytes + trailer.size() > kMaxHeaderBytes) {
      ec = http::error::header_limit;
    } else if (!trailer.empty() &&
               (trailer.front() == ' ' || trailer.front() == '\t' || hasFoldedLine(trailer))) {
      ec = http::error::bad_field;
    }
  }

  std::size_t scanFrom = 0;     // where the search for the header's end goes on
  std::size_t headerBytes = 0;  // the current request's header, its final empty line included
  std::size_t extensionBytes = 0;
  std::string_view bodyInput;  // what the parser is being given, while it is given it
  std::optional<http::request_parser<http::string_body>> parser;
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunkHeader;
  std::vector<Header> headers;
};

RequestReader::RequestReader() : state_(std::make_unique<State>()) {}

RequestReader::~RequestReader() = default;

bool RequestReader::headerDone() const {
  return state_->parser && state_->parser->is_header_done();
}

bool RequestReader::keepAlive() const { return state_->parser->get().keep_alive(); }

void RequestReader::reset() { state_->parser.reset(); }

RequestReader::Step RequestReader::read(std::string_view input) {
  State& s = *state_;
  auto refuse = [](int status, std::size_t used) { return Step{Outcome::refused, used, status}; };
  std::size_t used = 0;
  beast::error_code ec;
  if (!headerDone()) {
    std::size_t end = input.find(kHeaderEnd, s.scanFrom);
    if (end == std::string_view::npos) {
      if (input.size() >= kMaxHeaderBytes) return refuse(431, 0);
      s.scanFrom = input.size() < kHeaderEnd.size() ? 0 : input.size() - (kHeaderEnd.size() - 1);
      return {Outcome::needMore, 0};
    }
    s.scanFrom = 0;
    s.headerBytes = end + kHeaderEnd.size();
    if (s.headerBytes > kMaxHeaderBytes) return refuse(431, 0);
    if (hasFoldedLine(input.substr(0, end + 2))) return refuse(400, 0);

    s.parser.emplace();
    s.parser->header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
    s.parser->body_limit(kMaxBodyBytes);
    s.parser->eager(false);  // one step per call: see onChunkHeader
    s.parser->on_chunk_header(s.chunkHeader);
    s.extensionBytes = 0;
    used = s.parser->put(asio::buffer(input.data(), s.headerBytes), ec);
    if (ec) return refuse(refusalStatus(ec), 0);
    if (!s.parser->is_header_done()) return refuse(400, 0);

    const auto& message = s.parser->get();
    s.headers.clear();
    bool hasLength = false;
    std::string codings;
    for (const auto& field : message) {
      s.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (field.name() == http::field::content_length) hasLength = true;
      if (field.name() == http::field::transfer_encoding) {
        if (!codings.empty()) codings += ',';
        codings += std::string(field.value());
      }
    }
    if (!codings.empty()) {
      // Two readers that disagree on where a body ends disagree on where the next request
      // starts; only the one coding every reader knows is taken.
      if (hasLength) return refuse(400, used);
      if (!isChunkedAlone(codings)) return refuse(501, used);
    }
    if (s.parser->is_done()) return {Outcome::complete, used};
    if (equalsIgnoreCase(message[http::field::expect], "100-continue") && used == input.size()) {
      return {Outcome::expectContinue, used};
    }
  }

  while (!s.parser->is_done()) {
    std::string_view in = input.substr(used);
    if (in.empty()) return {Outcome::needMore, used};
    s.bodyInput = in;
    std::size_t n = s.parser->put(asio::buffer(in.data(), in.size()), ec);
    used += n;
    if (ec == http::error::need_more || (!ec && n == 0)) {
      // A chunk line or a trailer that does not end within a header's worth of bytes.
      if (input.size() - used >= kMaxHeaderBytes) return refuse(413, used);
      return {Outcome::needMore, used};
    }
    if (ec) return refuse(refusalStatus(ec), used);
  }
  return {Outcome::complete, used};
}

Result<Request> RequestReader::takeRequest() {
  auto& message = state_->parser->get();
  std::vector<Header> headers = std::move(state_->headers);
  state_->headers.clear();
  return makeRequest(message.method_string(), message.target(), std::move(headers),
                     std::move(message.body()));
}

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

bool isSendableHeader(const Header& header) {
  if (header.first.empty()) return false;
  for (char c : header.first) {
    if (!isTokenChar(c)) return false;
  }
  return header.second.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

bool isSendable(const Response& response) {
  if (response.status < 100 || response.status > 999) return false;
  for (const auto& header : response.headers) {
    if (!isSendableHeader(header)) return false;
  }
  return true;
}

bool isBodyless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

void writeHead(std::string& out, int status, const std::vector<Header>& headers,
               std::optional<std::uint64_t> contentLength, bool keepAlive) {
  out.clear();
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += http::obsolete_reason(static_cast<http::status>(status));
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding") ||
        equalsIgnoreCase(name, "Connection")) {
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (contentLength) {
    out += "Content-Length: ";
    out += std::to_string(*contentLength);
    out += "\r\n";
  }
  if (!keepAlive) out += "Connection: close\r\n";
  out += "\r\n";
}

}  // namespace zevu::api
