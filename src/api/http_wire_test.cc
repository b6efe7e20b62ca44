#include "api/http_wire.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zevu::api {
namespace {

using Outcome = RequestReader::Outcome;

// How a reader fed bytes ended: the requests it took, one after another, and where it stopped.
struct Reading {
  std::vector<Result<Request>> requests;
  std::vector<bool> keepAlive;
  int continues = 0;                 // how often the reader asked for "100 Continue"
  Outcome last = Outcome::needMore;  // needMore (waits for bytes) or refused
  int status = 0;
};

// Feeds bytes to a fresh reader as a connection would, in pieces of at most piece bytes, each
// arrival fed again with what was left unused; a request that completes is taken and the
// reader readied for the next.
Reading readAll(std::string_view bytes, std::size_t piece = std::string_view::npos) {
  Reading reading;
  RequestReader reader;
  std::string held;
  std::size_t at = 0;
  while (true) {
    auto step = reader.read(held);
    held.erase(0, step.used);
    switch (step.outcome) {
      case Outcome::complete:
        reading.keepAlive.push_back(reader.keepAlive());
        reading.requests.push_back(reader.takeRequest());
        reader.reset();
        continue;
      case Outcome::expectContinue:
        ++reading.continues;
        continue;
      case Outcome::refused:
        reading.last = Outcome::refused;
        reading.status = step.status;
        return reading;
      case Outcome::needMore:
        break;
    }
    if (at >= bytes.size()) return reading;
    std::size_t n = std::min(piece, bytes.size() - at);
    held.append(bytes.substr(at, n));
    at += n;
  }
}

// What handlers read of the target, in each form a client may send it.
TEST(HttpWire, MakeRequestSplitsTheTarget) {
  struct Case {
    std::string target;
    std::string host;
    std::string rawPath;
    std::string path;
    std::string rawQuery;
  } cases[] = {
      {"/a%20b/c?x=%41&y", "h", "/a%20b/c", "/a b/c", "x=%41&y"},
      {"/p?a?b", "h", "/p", "/p", "a?b"},
      {"/?", "h", "/", "/", ""},
      {"/%2F%2e", "h", "/%2F%2e", "//.", ""},
      {"http://127.0.0.1:8080/x?y=1", "127.0.0.1:8080", "/x", "/x", "y=1"},
      {"http://[::1]:80", "[::1]:80", "/", "/", ""},
      {"http://a?q", "a", "/", "/", "q"},
  };
  for (const auto& c : cases) {
    auto request = makeRequest("GET", c.target, {{"Host", "h"}}, "");
    ASSERT_TRUE(request.has_value()) << c.target;
    EXPECT_EQ(request->target, c.target);
    EXPECT_EQ(request->host, c.host) << c.target;
    EXPECT_EQ(request->rawPath, c.rawPath) << c.target;
    EXPECT_EQ(request->path, c.path) << c.target;
    EXPECT_EQ(request->rawQuery, c.rawQuery) << c.target;
  }
}

TEST(HttpWire, MakeRequestKeepsHeadersAndBody) {
  std::vector<Header> headers = {{"host", "h:1"}, {"X-A", "1"}, {"x-a", "2"}};
  auto request = makeRequest("POST", "/", headers, "body");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->method, "POST");
  EXPECT_EQ(request->host, "h:1");
  EXPECT_EQ(request->headers, headers);
  EXPECT_EQ(request->header("x-a"), "1");
  EXPECT_EQ(request->body, "body");
}

TEST(HttpWire, MakeRequestRefuses) {
  const std::vector<Header> oneHost = {{"Host", "h"}};
  struct Case {
    std::string target;
    std::vector<Header> headers;
    std::string answer;
  } cases[] = {
      {"/", {{"Host", "a"}, {"host", "a"}}, "400 Bad Request: too many Host headers"},
      {"*", oneHost, "400 Bad Request"},
      {"a/b", oneHost, "400 Bad Request"},
      {"://a/b", oneHost, "400 Bad Request"},
      {"/a%zz", oneHost, "400 Bad Request"},
      {"/a%2", oneHost, "400 Bad Request"},
  };
  for (const auto& c : cases) {
    auto request = makeRequest("GET", c.target, c.headers, "");
    ASSERT_FALSE(request.has_value()) << c.target;
    EXPECT_EQ(request.error().message, c.answer) << c.target;
    EXPECT_EQ(request.error().kind, ErrorKind::invalidRequest) << c.target;
  }
}

// Every request a peer may send to smuggle a second one past the first, hold memory, or be read
// two ways, fed whole and in pieces: the status it is refused with, or none when the reader
// waits for more; the request behind it is never read.
TEST(HttpWire, RefusesWhatNoReaderMayTakeTwoWays) {
  const std::string post = "POST / HTTP/1.1\r\nHost: h\r\n";
  const std::string chunked = post + "Transfer-Encoding: chunked\r\n\r\n";
  std::string manyExtensions = chunked;
  while (manyExtensions.size() < kMaxBodyBytes + 64 * 1024) {
    manyExtensions += "1;e=" + std::string(8000, 'x') + "\r\nx\r\n";
  }
  manyExtensions += "0\r\n\r\n";
  // Each line well within the header's size, the header and the trailer together past it.
  const std::string padding = "X-Pad: " + std::string(kMaxHeaderBytes / 2, 'p') + "\r\n";
  std::string bigTrailer = post + padding + "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n";
  for (int i = 0; i < 10; ++i)
    bigTrailer += "X-T" + std::to_string(i) + ": " + std::string(1000, 't') + "\r\n";
  bigTrailer += "\r\n";
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";

  struct Case {
    std::string name;
    std::string bytes;
    int status;  // 0: the reader waits for more
  } cases[] = {
      {"oversized header",
       "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kMaxHeaderBytes, 'a') + "\r\n\r\n",
       431},
      {"oversized body",
       post + "Content-Length: " + std::to_string(kMaxBodyBytes + 1) + "\r\n\r\n" + smuggled, 413},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n" + smuggled, 400},
      {"bad length", post + "Content-Length: x\r\n\r\n" + smuggled, 400},
      {"chunk extension without end", chunked + "1;" + std::string(64 * 1024, 'e'), 413},
      {"trailer without end", chunked + "0\r\nX-T: " + std::string(64 * 1024, 't'), 413},
      {"extensions past the body's size", manyExtensions + smuggled, 413},
      {"trailer past the header's size", bigTrailer + smuggled, 431},
      {"folded trailer", chunked + "1\r\nx\r\n0\r\nX-T: a\r\n b\r\n\r\n" + smuggled, 400},
      {"gzip", post + "Transfer-Encoding: gzip\r\n\r\n" + smuggled, 501},
      {"chunked then gzip", post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, 501},
      {"gzip then chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n" + smuggled,
       501},
      {"codings on two lines",
       post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled,
       501},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\n" + smuggled, 501},
      {"length then chunked",
       post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"chunked then length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n0\r\n\r\n" + smuggled, 400},
      {"gzip and length", post + "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n" + smuggled,
       400},
      {"folded Host", "GET / HTTP/1.1\r\nHost:\r\n 127.0.0.1\r\n\r\n" + smuggled, 400},
      {"folded header", "GET / HTTP/1.1\r\nHost: h\r\nX-A: a\r\n\tb\r\n\r\n" + smuggled, 400},
      {"body that never comes", post + "Content-Length: 1000\r\n\r\n", 0},
      {"chunked body cut short", chunked + "5\r\nab", 0},
      {"header that never ends", "GET / HTTP/1.1\r\nHost: h\r\n", 0},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::string_view::npos, std::size_t{1000}, std::size_t{7}}) {
      if (piece == 7 && c.bytes.size() > 20 * 1024) continue;  // so small takes too long
      auto reading = readAll(c.bytes, piece);
      std::string name = c.name + " in pieces of " + std::to_string(piece);
      EXPECT_TRUE(reading.requests.empty()) << name;
      EXPECT_EQ(reading.last, c.status == 0 ? Outcome::needMore : Outcome::refused) << name;
      EXPECT_EQ(reading.status, c.status) << name;
    }
  }
}

// What the reader takes in whole, as bytes: pipelined requests one after another, each body
// framed by its length or its chunks, the largest body allowed, and what makeRequest refuses.
TEST(HttpWire, ReadsRequestsOneAfterAnother) {
  const std::string chunkedPost =
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
      "4;x=1\r\nWiki\r\n5\r\npedia\r\n0\r\nX-T: 1\r\n\r\n";
  const std::string pipelined =
      "GET /one HTTP/1.1\r\nHost: h\r\n\r\n"
      "HEAD /two HTTP/1.1\r\nHost: h\r\n\r\n"
      "POST /three HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nbody" +
      chunkedPost + "GET /last HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  for (std::size_t piece : {std::string_view::npos, std::size_t{1}, std::size_t{5}}) {
    auto reading = readAll(pipelined, piece);
    ASSERT_EQ(reading.requests.size(), 5u) << piece;
    EXPECT_EQ(reading.last, Outcome::needMore) << piece;
    const char* methods[] = {"GET", "HEAD", "POST", "POST", "GET"};
    const char* paths[] = {"/one", "/two", "/three", "/c", "/last"};
    const char* bodies[] = {"", "", "body", "Wikipedia", ""};
    for (std::size_t i = 0; i < 5; ++i) {
      ASSERT_TRUE(reading.requests[i].has_value()) << piece << ": " << i;
      EXPECT_EQ(reading.requests[i]->method, methods[i]) << piece << ": " << i;
      EXPECT_EQ(reading.requests[i]->path, paths[i]) << piece << ": " << i;
      EXPECT_EQ(reading.requests[i]->body, bodies[i]) << piece << ": " << i;
      EXPECT_EQ(reading.keepAlive[i], i != 4) << piece << ": " << i;
    }
  }

  auto largest =
      readAll("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(kMaxBodyBytes) +
              "\r\n\r\n" + std::string(kMaxBodyBytes, 'x'));
  ASSERT_EQ(largest.requests.size(), 1u);
  ASSERT_TRUE(largest.requests[0].has_value());
  EXPECT_EQ(largest.requests[0]->body.size(), kMaxBodyBytes);

  // Whole requests that makeRequest refuses: the connection answers them with its text.
  for (const char* bytes :
       {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
        "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n"}) {
    auto reading = readAll(bytes);
    ASSERT_EQ(reading.requests.size(), 1u) << bytes;
    ASSERT_FALSE(reading.requests[0].has_value()) << bytes;
    EXPECT_TRUE(reading.requests[0].error().message.starts_with("400 Bad Request")) << bytes;
  }
}

// A client that asks to be told to go on is told so once its header is whole and no byte of
// its body has come; one that sends its body at once is not.
TEST(HttpWire, AsksForTheBodyOnlyWhenTheClientWaits) {
  const std::string header =
      "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n";
  RequestReader reader;
  auto step = reader.read(header);
  EXPECT_EQ(step.outcome, Outcome::expectContinue);
  EXPECT_EQ(step.used, header.size());
  EXPECT_TRUE(reader.headerDone());
  step = reader.read("");
  EXPECT_EQ(step.outcome, Outcome::needMore);
  step = reader.read("body");
  ASSERT_EQ(step.outcome, Outcome::complete);
  EXPECT_EQ(step.used, 4u);
  auto request = reader.takeRequest();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->body, "body");

  auto atOnce = readAll(header + "body");
  EXPECT_EQ(atOnce.continues, 0);
  ASSERT_EQ(atOnce.requests.size(), 1u);
  EXPECT_EQ(atOnce.requests[0]->body, "body");
  EXPECT_EQ(readAll(header, 10).continues, 1);
}

TEST(HttpWire, SendsOnlyAnswersThatKeepTheirFraming) {
  struct Case {
    int status;
    Header header;
    bool sendable;
  } cases[] = {
      {200, {"X-Ok", "a b\tc"}, true}, {999, {"!#$%&'*+-.^_`|~09az", ""}, true},
      {200, {"", "a"}, false},         {200, {"X A", "a"}, false},
      {200, {"X:A", "a"}, false},      {200, {"X-A", "a\r\nSet-Cookie: x"}, false},
      {200, {"X-A", "a\nb"}, false},   {200, {"X-A", std::string("a\0b", 3)}, false},
      {99, {"X-A", "a"}, false},       {1000, {"X-A", "a"}, false},
  };
  for (const auto& c : cases) {
    Response response;
    response.status = c.status;
    response.headers = {{"Content-Type", "text/plain"}, c.header};
    EXPECT_EQ(isSendable(response), c.sendable) << c.status << " " << c.header.first;
  }
}

// The head says how long the body is and whether the connection stays, whatever the handler
// set for either.
TEST(HttpWire, WritesTheHeadWithItsOwnFraming) {
  const std::vector<Header> headers = {{"Content-Type", "text/plain"},
                                       {"content-length", "99"},
                                       {"Transfer-Encoding", "chunked"},
                                       {"Connection", "keep-alive"},
                                       {"X-A", "1"}};
  std::string head = "left over";
  writeHead(head, 200, headers, 5, true);
  EXPECT_EQ(head,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nX-A: 1\r\n"
            "Content-Length: 5\r\n\r\n");
  writeHead(head, 304, {}, std::nullopt, false);
  EXPECT_EQ(head, "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(isBodyless(100) && isBodyless(204) && isBodyless(304));
  EXPECT_FALSE(isBodyless(200) || isBodyless(404));
}

}  // namespace
}  // namespace zevu::api
