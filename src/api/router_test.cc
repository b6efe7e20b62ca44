#include "api/router.h"

#include <gtest/gtest.h>

#include "api/responses.h"

namespace zevu::api {
namespace {

TEST(Router, CleanPath) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b/"},
      {"//a", "/a"},
      {"/a//b/", "/a/b/"},
      {"/a/./b", "/a/b"},
      {"/a/.", "/a"},
      {"/a/../b", "/b"},
      {"/..", "/"},
      {"/a/%2E/b", "/a/b"},
      {"/a/%2e%2E", "/"},
      {"/a%2fb", "/a%2fb"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/..b/.c", "/a/..b/.c"},
      {"/a//", "/a/"},
      {"a/b", "/a/b"},
  };
  // The router redirects exactly the paths that cleaning changes, to the cleaned path, and
  // serves the others as they are.
  Router router;
  ASSERT_TRUE(
      router.handle("GET /", [](const Request&, Response& response) { response.body = "served"; })
          .has_value());
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
    Request request;
    request.method = "GET";
    request.rawPath = c.in;
    Response response;
    router.serve(request, response);
    if (c.want == c.in) {
      EXPECT_EQ(response.body, "served") << c.in;
    } else {
      EXPECT_EQ(response.status, 301) << c.in;
      EXPECT_EQ(response.get("Location"), c.want) << c.in;
    }
  }
}

TEST(Router, MostSpecificPatternWinsWhateverTheOrder) {
  Router router;
  auto tag = [](std::string name) {
    return [name](const Request& request, Response& response) {
      response.body = name + ":" + std::string(request.pathValue("id"));
    };
  };
  ASSERT_TRUE(router.handle("GET /", tag("root")).has_value());
  ASSERT_TRUE(router.handle("GET /a/{id}", tag("wild")).has_value());
  ASSERT_TRUE(router.handle("GET /a/b", tag("literal")).has_value());
  ASSERT_TRUE(router.handle("GET /a/{id}/c", tag("deep")).has_value());
  EXPECT_FALSE(router.handle("/no-method", tag("x")).has_value());
  EXPECT_FALSE(router.handle("GET a", tag("x")).has_value());
  EXPECT_FALSE(router.handle("GET /a//b", tag("x")).has_value());
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/a/b", "literal:"}, {"/a/x%2Fy", "wild:x/y"}, {"/a/z/c", "deep:z"},
      {"/a/", "root:"},     {"/a/b/c/d", "root:"},    {"/", "root:"},
  };
  for (const auto& c : cases) {
    Request request;
    request.method = "GET";
    request.rawPath = c.path;
    Response response;
    router.serve(request, response);
    EXPECT_EQ(response.body, c.want) << c.path;
  }
}

TEST(Answers, StatusesAndErrorForm) {
  struct Case {
    ErrorKind kind;
    int status;
  } cases[] = {
      {ErrorKind::internal, 500},  {ErrorKind::invalidRequest, 400},
      {ErrorKind::forbidden, 403}, {ErrorKind::notFound, 404},
      {ErrorKind::conflict, 409},  {ErrorKind::preconditionFailed, 412},
  };
  for (const auto& c : cases) EXPECT_EQ(httpStatus(c.kind), c.status);

  Response response;
  response.set("Cache-Control", "no-store");
  response.set("Content-Length", "99");
  response.set("Content-Type", "application/json");
  writeError(response, Error{ErrorKind::conflict, "another run is already active"});
  EXPECT_EQ(response.status, 409);
  EXPECT_EQ(response.body, "another run is already active\n");
  EXPECT_FALSE(response.has("Content-Length"));
  EXPECT_EQ(response.get("cache-control"), "no-store");
  EXPECT_EQ(response.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.get("X-Content-Type-Options"), "nosniff");
}

}  // namespace
}  // namespace zevu::api
