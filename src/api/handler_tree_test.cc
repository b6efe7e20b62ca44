/*
 * Tests the assembled handler tree through a live test server. The fixture builds the tree over a
 * web root with one page, a status handler that counts its calls and answers text needing JSON
 * escapes, and four run handlers that echo their name and {id}; every other handler is left empty,
 * so those routes are absent. Each test sends raw requests and checks host and origin refusals,
 * the order of guards, security headers, routing, method answers, path-cleaning redirects and
 * HEAD.
 */
#include "api/handler_tree.h"

#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "api/responses.h"
#include "api/testing/test_server.h"
#include "api/testing/web_root.h"

namespace zevu::api {
namespace {

using test_support::sendRequest;

// 64 lowercase letters, so the cases below can send one of equal length differing only in case,
// and one a letter longer.
const std::string kToken(64, 'a');

struct Sample {
  std::string text;
};

// Gives Sample the form {"text": ...} that the expected JSON bodies in these tests show.
void appendJson(JsonWriter& w, const Sample& s) {
  w.beginObject();
  w.key("text");
  w.string(s.text);
  w.endObject();
}

class HandlerTreeTest : public ::testing::Test {
 protected:
  HandlerTreeTest() {
    web_.write("index.html", "<!doctype html><title>page</title>");
    HandlerTreeConfig config;
    config.token = kToken;
    config.webRoot = web_.path();
    // The count lets the HEAD test see the handler ran; the text holds <, > and & so escaping
    // shows in the answer.
    config.status = [this](const Request&, Response& r) {
      ++statusCalls_;
      writeJSON(r, 200, Sample{"<b>&"});
    };
    // Only status and these four handlers are set, so every other API route is left out of this
    // tree.
    config.startRun = named("start");
    config.getRun = named("get");
    config.cancelRun = named("cancel");
    config.receipt = named("receipt");
    auto tree = buildHandlerTree(std::move(config));
    EXPECT_TRUE(tree.has_value());
    server_ = std::make_unique<test_support::TestServer>(*tree);
  }

  // On a route without {id}, such as POST /api/run, the path value is empty and the text ends in a
  // space.
  Handler named(std::string name) {
    return [name](const Request& request, Response& r) {
      writeJSON(r, 200, Sample{name + " " + std::string(request.pathValue("id"))});
    };
  }

  // A failed exchange fails the test and yields an empty ClientResponse, so the caller's checks
  // fail on it rather than reading an absent value.
  test_support::ClientResponse get(std::string_view method, std::string_view target,
                                   std::vector<Header> headers = {}) {
    auto answer = sendRequest(server_->address(), method, target, headers);
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().message);
    return answer ? *answer : test_support::ClientResponse{};
  }

  test_support::WebRoot web_;
  std::atomic<int> statusCalls_ = 0;
  // Declared last so it is destroyed first: the server stops before the counter and the web folder
  // it uses go away.
  std::unique_ptr<test_support::TestServer> server_;
};

// Refused hosts get plain text with no Content-Security-Policy, so the host check answers before
// security headers are added. Any 127.x address, ::1 with or without brackets and the IPv4-mapped
// loopback pass; a private, unspecified, empty or link-local host fails.
TEST_F(HandlerTreeTest, HostMustBeLoopback) {
  struct Case {
    std::string host;
    bool pass;
  } cases[] = {
      {"LOCALHOST:80", true},
      {"127.0.0.1:80", true},
      {"127.9.9.9", true},
      {"[::1]:80", true},
      {"[::1]", true},
      {"::1", true},
      {"::ffff:127.0.0.1", true},
      {"192.168.1.10:80", false},
      {"0.0.0.0:80", false},
      {"::", false},
      {"", false},
      {"fe80::1%1", false},
  };
  for (const auto& c : cases) {
    auto r = get("GET", "/", {{"Host", c.host}});
    if (c.pass) {
      EXPECT_EQ(r.status, 200) << c.host;
      EXPECT_TRUE(r.has("Content-Security-Policy")) << c.host;
    } else {
      EXPECT_EQ(r.status, 403) << c.host;
      EXPECT_EQ(r.body, "loopback host required\n") << c.host;
      EXPECT_FALSE(r.has("Content-Security-Policy")) << c.host;
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(HandlerTreeTest, AbsoluteTargetHostIsJudged) {
  // With an absolute-form target, the target's host is judged and the Host header is ignored, in
  // both directions.
  EXPECT_EQ(get("GET", "http://evil.example/", {{"Host", "127.0.0.1"}}).status, 403);
  EXPECT_EQ(get("GET", "http://127.0.0.1/", {{"Host", "evil.example"}}).status, 200);
}

TEST_F(HandlerTreeTest, StaticPageCarriesSecurityHeadersInOrder) {
  auto r = get("GET", "/");
  ASSERT_EQ(r.status, 200);
  const std::vector<Header> want = {
      {"Cache-Control", "no-store"},
      {"Content-Security-Policy",
       "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src "
       "'self' data:; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; form-action "
       "'self'"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
  };
  std::vector<Header> got;
  // Keeps only the wanted headers, in the order sent, so the comparison checks values and order
  // together.
  for (const auto& h : r.headers) {
    for (const auto& w : want) {
      if (equalsIgnoreCase(h.first, w.first)) got.push_back(h);
    }
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(r.has("Access-Control-Allow-Origin"));
}

// A bad token with a foreign origin is refused for the token, so the capability comes first. The
// header name matches in any case, its value only exactly. Origins pass with any port, another
// scheme, IPv6 loopback or a bare trailing slash; they fail as null, foreign or lookalike hosts,
// or with user info, a path, a query or no scheme.
TEST_F(HandlerTreeTest, CapabilityThenOrigin) {
  std::string upper(64, 'A');
  struct Case {
    std::vector<Header> headers;
    int status;
    std::string body;
  } cases[] = {
      {{{"X-ZEVU-Lab-Token", kToken}}, 200, ""},
      {{{"x-zevu-lab-token", kToken}}, 200, ""},
      {{}, 403, "invalid local capability\n"},
      {{{"X-ZEVU-Lab-Token", upper}}, 403, "invalid local capability\n"},
      {{{"X-ZEVU-Lab-Token", kToken + "a"}}, 403, "invalid local capability\n"},
      {{{"X-ZEVU-Lab-Token", "b"}, {"Origin", "http://evil.example"}},
       403,
       "invalid local capability\n"},
      {{{"Origin", "http://evil.example"}}, 403, "invalid local capability\n"},
      {{{"X-ZEVU-Lab-Token", kToken}, {"Origin", "null"}}, 403, "invalid origin\n"},
      {{{"X-ZEVU-Lab-Token", kToken}, {"Origin", "http://evil.example"}}, 403, "invalid origin\n"},
      {{{"X-ZEVU-Lab-Token", kToken}, {"Origin", "http://127.0.0.1.evil.example"}},
       403,
       "invalid origin\n"},
      {{{"X-ZEVU-Lab-Token", kToken}, {"Origin", "http://user@127.0.0.1"}},
       403,
       "invalid origin\n"},
      {{{"X-ZEVU-Lab-Token", kToken}, {"Origin", "http://127.0.0.1/x"}}, 403, "invalid origin\n"},
      {{{"X-ZEVU-Lab-Token", kToken}, {"Origin", "http://127.0.0.1?q"}}, 403, "invalid origin\n"},
      {{{"X-ZEVU-Lab-Token", kToken}, {"Origin", "127.0.0.1"}}, 403, "invalid origin\n"},
      {{{"X-ZEVU-Lab-Token", kToken}, {"Origin", "http://127.0.0.1:1234"}}, 200, ""},
      {{{"X-ZEVU-Lab-Token", kToken}, {"Origin", "https://localhost"}}, 200, ""},
      {{{"X-ZEVU-Lab-Token", kToken}, {"Origin", "chrome-extension://127.0.0.1"}}, 200, ""},
      {{{"X-ZEVU-Lab-Token", kToken}, {"Origin", "http://[::1]:80"}}, 200, ""},
      {{{"X-ZEVU-Lab-Token", kToken}, {"Origin", "http://127.0.0.1/"}}, 200, ""},
  };
  for (const auto& c : cases) {
    std::string label = c.headers.empty() ? "none" : c.headers.back().second;
    auto r = get("GET", "/api/status", c.headers);
    EXPECT_EQ(r.status, c.status) << label;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << label;
    // Refusals carry the policy too, so these guards answer inside the security headers.
    EXPECT_TRUE(r.has("Content-Security-Policy")) << label;
  }
}

TEST_F(HandlerTreeTest, JsonAnswerEscapesAndEndsWithOneLineFeed) {
  auto r = get("GET", "/api/status", {{"X-ZEVU-Lab-Token", kToken}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body, "{\"text\":\"\\u003cb\\u003e\\u0026\"}\n");
}

TEST_F(HandlerTreeTest, RoutesAndMethods) {
  std::vector<Header> auth = {{"X-ZEVU-Lab-Token", kToken}};
  struct Case {
    std::string method;
    std::string target;
    bool withToken;
    int status;
    std::string allow;
    std::string body;
  } cases[] = {
      {"POST", "/api/run", true, 200, "", "{\"text\":\"start \"}\n"},
      {"POST", "/api/run/ab%20c/cancel", true, 200, "", "{\"text\":\"cancel ab c\"}\n"},
      {"GET", "/api/run/x1", true, 200, "", "{\"text\":\"get x1\"}\n"},
      {"GET", "/api/run/x1/receipt", true, 200, "", "{\"text\":\"receipt x1\"}\n"},
      {"POST", "/api/run", false, 403, "", "invalid local capability\n"},
      {"GET", "/api/run", true, 404, "", "404 page not found\n"},
      {"GET", "/api/run/x/cancel", true, 404, "", "404 page not found\n"},
      {"GET", "/api/run/x/other", true, 404, "", "404 page not found\n"},
      {"POST", "/api/status", false, 405, "GET, HEAD", "Method Not Allowed\n"},
      {"POST", "/", false, 405, "GET, HEAD", "Method Not Allowed\n"},
      {"POST", "/api/run/x", true, 405, "GET, HEAD", "Method Not Allowed\n"},
      {"OPTIONS", "/api/run", false, 405, "GET, HEAD, POST", "Method Not Allowed\n"},
      {"DELETE", "/api/run/x/cancel", false, 405, "GET, HEAD, POST", "Method Not Allowed\n"},
      {"OPTIONS", "/", false, 405, "GET, HEAD", "Method Not Allowed\n"},
      {"PUT", "/api/status", true, 405, "GET, HEAD", "Method Not Allowed\n"},
  };
  for (const auto& c : cases) {
    std::string label = c.method + " " + c.target;
    // Without a token a wrong method still gets 405 with Allow, so the method is judged before the
    // capability; each Allow lists HEAD beside GET, and %20 in {id} reaches the handler as a
    // space.
    auto r = get(c.method, c.target, c.withToken ? auth : std::vector<Header>{});
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.header("Allow"), c.allow) << label;
    EXPECT_EQ(r.body, c.body) << label;
    EXPECT_TRUE(r.has("X-Frame-Options")) << label;
  }
}

TEST_F(HandlerTreeTest, UncleanPathsRedirectBeforeGuards) {
  struct Case {
    std::string target;
    std::string location;
  } cases[] = {
      {"/api//status", "/api/status"},
      {"/api/./status?x=1&y", "/api/status?x=1&y"},
      {"/api/run/../status", "/api/status"},
      {"/api/%2e%2e/api/status", "/api/status"},
      {"/../..", "/"},
      {"//evil.example/", "/evil.example/"},
  };
  for (const auto& c : cases) {
    // POST without a token still gets 301, so paths are cleaned before methods and guards; the
    // query survives, %2e%2e counts as .., and a leading // collapses so Location stays a path on
    // this host.
    auto r = get("POST", c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
    EXPECT_TRUE(r.has("Content-Security-Policy")) << c.target;
  }
}

TEST_F(HandlerTreeTest, HeadRunsTheHandlerWithoutBody) {
  auto r = get("HEAD", "/api/status", {{"X-ZEVU-Lab-Token", kToken}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(statusCalls_, 1);
  EXPECT_EQ(r.body, "");
  // 31 is the GET body's length: 9 bytes for {"text":", 19 for the three escapes and b, and 3 for
  // the closing quote, brace and line feed.
  EXPECT_EQ(r.header("Content-Length"), "31");
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
}

}  // namespace
}  // namespace zevu::api
