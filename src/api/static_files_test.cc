/*
 * Runs staticFiles behind a TestServer over a temporary WebRoot and checks what clients see:
 * content types, redirects, refused paths, links, invalid UTF-8, a read failure, conditional
 * requests and byte ranges. The fixture writes all files before starting the server, so every
 * request sees a complete tree. Free-standing tests check isSafeSegment and the date functions
 * directly.
 */
#include "api/static_files.h"

#include <fstream>

#include <gtest/gtest.h>

#include "api/testing/test_server.h"
#include "api/testing/web_root.h"

namespace zevu::api {
namespace {

using test_support::sendRequest;

// Each test gets a fresh tree and server; the files reach every content-type rule: by extension,
// by HTML sniffing for "page", and by control bytes for "blob".
class StaticFilesTest : public ::testing::Test {
 protected:
  StaticFilesTest() {
    web_.write("index.html", "<!doctype html>home");
    web_.write("app.js", "console.log(1)");
    web_.write("style.css", "body{}");
    web_.write("logo.svg", "<svg/>");
    web_.write("data.json", "{}");
    web_.write("notes.txt", "0123456789");
    web_.write("page", "<html><body>x</body></html>");
    // Explicit length because the literal holds control bytes, which make sniffing choose binary.
    web_.write("blob", std::string("\x01\x02\x03", 3));
    web_.write("sub/index.html", "sub home");
    // A directory with no index.html, so "/empty/" must answer 404.
    web_.write("empty/readme.txt", "r");
    server_ = std::make_unique<test_support::TestServer>(staticFiles(web_.path()));
  }

  // On a transport failure the test is marked failed and an empty response is returned, so the
  // remaining checks still run.
  test_support::ClientResponse get(std::string_view target, std::vector<Header> headers = {},
                                   std::string_view method = "GET") {
    auto answer = sendRequest(server_->address(), method, target, headers);
    EXPECT_TRUE(answer.has_value()) << target;
    return answer ? *answer : test_support::ClientResponse{};
  }

  test_support::WebRoot web_;
  std::unique_ptr<test_support::TestServer> server_;
};

TEST_F(StaticFilesTest, ServesFilesWithTypes) {
  struct Case {
    std::string target;
    std::string type;
    std::string body;
  } cases[] = {
      {"/", "text/html; charset=utf-8", "<!doctype html>home"},
      {"/sub/", "text/html; charset=utf-8", "sub home"},
      {"/app.js", "text/javascript; charset=utf-8", "console.log(1)"},
      {"/style.css", "text/css; charset=utf-8", "body{}"},
      {"/logo.svg", "image/svg+xml", "<svg/>"},
      {"/data.json", "application/json", "{}"},
      {"/notes.txt?v=2", "text/plain; charset=utf-8", "0123456789"},
      {"/page", "text/html; charset=utf-8", "<html><body>x</body></html>"},
      {"/blob", "application/octet-stream", std::string("\x01\x02\x03", 3)},
      {"/%61pp.js", "text/javascript; charset=utf-8", "console.log(1)"},
  };
  // The last case percent-encodes a letter, which must be decoded before lookup and still find
  // app.js.
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_FALSE(r.header("Last-Modified").empty()) << c.target;
  }
  // HEAD reports the 14 bytes of app.js as its length but carries no body.
  auto head = get("/app.js", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("Content-Length"), "14");
}

TEST_F(StaticFilesTest, RedirectsAndMissingFiles) {
  struct Case {
    std::string target;
    int status;
    std::string location;
  } cases[] = {
      {"/index.html", 301, "./"},   {"/sub/index.html?a=1", 301, "./?a=1"},
      {"/sub", 301, "sub/"},        {"/notes.txt/", 301, "../notes.txt"},
      {"/missing", 404, ""},        {"/empty/", 404, ""},
      {"/sub/missing.js", 404, ""},
  };
  // Locations are relative and keep the query, as localRedirect builds them.
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
    // The not-found body is kNotFound followed by a newline.
    if (c.status == 404) EXPECT_EQ(r.body, "404 page not found\n") << c.target;
  }
}

TEST_F(StaticFilesTest, NeverLeavesTheRoot) {
  // Each target tries another way out: encoded dots and slashes, backslashes, drive letters, an
  // encoded NUL, device names with and without extensions, a stream suffix, and an encoded slash
  // that leaves an empty segment.
  const char* targets[] = {
      "/%2e%2e/secret.txt",
      "/sub/%2e%2e%2f%2e%2e%2fsecret.txt",
      "/..%2fsecret.txt",
      "/..%5csecret.txt",
      "/sub%5c..%5c..%5csecret.txt",
      "/C:%5cWindows%5cwin.ini",
      "/c:/secret.txt",
      "/app.js%00.txt",
      "/CON",
      "/nul.txt",
      "/sub/com1.js",
      "/Lpt9",
      "/aux.tar.gz",
      "/conout$",
      "/app.js::$DATA",
      "/sub/%2f/app.js",
  };
  for (const char* target : targets) {
    auto r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    // Only files outside the root hold this word, so it must never appear in any answer.
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << target;
  }
}

// Links inside the web directory are followed as far as they stay inside it.
TEST_F(StaticFilesTest, FollowsNoLinkOutOfTheRoot) {
  namespace fs = std::filesystem;
  // Files are planted in the parent of the web root, one level above what may be served.
  const fs::path outside = web_.path().parent_path();
  { std::ofstream(outside / "secret.txt") << "secret"; }
  fs::create_directories(outside / "private");
  { std::ofstream(outside / "private" / "index.html") << "secret page"; }
  struct Link {
    const char* name;
    fs::path to;
    bool directory;
  } links[] = {
      {"out.txt", outside / "secret.txt", false},
      {"relative.txt", fs::path("..") / "secret.txt", false},
      {"outdir", outside, true},
      {"private", outside / "private", true},
      {"sub/index-out", outside / "private", true},
      {"in.txt", web_.path() / "notes.txt", false},
      {"insub", web_.path() / "sub", true},
  };
  std::error_code ec;
  for (const auto& link : links) {
    fs::path at = web_.path() / link.name;
    // Directory links need their own call on Windows; where links cannot be made, the test is
    // skipped rather than failed.
    link.directory ? fs::create_directory_symlink(link.to, at, ec)
                   : fs::create_symlink(link.to, at, ec);
    if (ec) GTEST_SKIP() << "this system makes no symbolic links here: " << ec.message();
  }
  // A directory whose index is a link out of the root.
  fs::create_directories(web_.path() / "door");
  // The directory itself lies inside, so only the separate index check in staticFiles refuses
  // this.
  fs::create_symlink(outside / "private" / "index.html", web_.path() / "door" / "index.html", ec);
  ASSERT_FALSE(ec) << ec.message();

  // The last two cases show that links staying inside the root are followed normally.
  struct Case {
    const char* target;
    int status;
    std::string body;
  } cases[] = {
      {"/out.txt", 404, "404 page not found\n"},
      {"/relative.txt", 404, "404 page not found\n"},
      {"/outdir/secret.txt", 404, "404 page not found\n"},
      {"/outdir/", 404, "404 page not found\n"},
      {"/private/", 404, "404 page not found\n"},
      {"/sub/index-out/", 404, "404 page not found\n"},
      {"/door/", 404, "404 page not found\n"},
      {"/in.txt", 200, "0123456789"},
      {"/insub/", 200, "sub home"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

// Each target is refused before any filesystem call, including a bad byte inside a directory's
// name.
TEST_F(StaticFilesTest, PathsThatAreNotUtf8AreNotFound) {
  const char* targets[] = {
      "/%FF",           // a byte that never starts a character
      "/%C0%AF",        // an overlong slash
      "/%ED%A0%80",     // a surrogate
      "/app.js%E2%82",  // a character cut short
      "/%F4%90%80%80",  // beyond U+10FFFF
      "/sub/%FF/",      // in a directory's name
  };
  for (const char* target : targets) {
    auto r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
}

// Needs a file that opens but whose read fails, which /proc/self/mem supplies on Linux.
TEST_F(StaticFilesTest, AFileThatCannotBeReadIs500) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a file that opens but fails to read, as Linux's /proc/self/mem does";
#else
  // Served from a root of its own: a link to it from the web directory would lead outside.
  test_support::TestServer proc(staticFiles("/proc/self"));
  auto answer = sendRequest(proc.address(), "GET", "/mem");
  ASSERT_TRUE(answer.has_value());
  auto& r = *answer;
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "500 Internal Server Error\n");
#endif
}

TEST_F(StaticFilesTest, ConditionalRequests) {
  auto first = get("/notes.txt");
  // The date from the first answer is sent back unchanged and must compare as not newer than the
  // file.
  std::string modified(first.header("Last-Modified"));
  ASSERT_FALSE(modified.empty());
  auto notModified = get("/notes.txt", {{"If-Modified-Since", modified}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  // A 304 also drops the content type.
  EXPECT_FALSE(notModified.has("Content-Type"));
  // An earlier date yields the full file, and an unparseable one is ignored.
  auto older = get("/notes.txt", {{"If-Modified-Since", "Thu, 01 Jan 1998 00:00:00 GMT"}});
  EXPECT_EQ(older.status, 200);
  EXPECT_EQ(get("/notes.txt", {{"If-Modified-Since", "yesterday"}}).status, 200);
}

// notes.txt holds the ten digits in order, so each body shows exactly which offsets were served.
TEST_F(StaticFilesTest, SingleRanges) {
  struct Case {
    std::vector<Header> headers;
    int status;
    std::string contentRange;
    std::string body;
  } cases[] = {
      {{{"Range", "bytes=2-4"}}, 206, "bytes 2-4/10", "234"},
      {{{"Range", "bytes=7-"}}, 206, "bytes 7-9/10", "789"},
      {{{"Range", "bytes=-3"}}, 206, "bytes 7-9/10", "789"},
      {{{"Range", "bytes=8-100"}}, 206, "bytes 8-9/10", "89"},
      {{{"Range", "bytes=-100"}}, 206, "bytes 0-9/10", "0123456789"},
      {{{"Range", "bytes=10-"}}, 416, "bytes */10", ""},
      {{{"Range", "bytes=-0"}}, 416, "bytes */10", ""},
      {{{"Range", "bytes=5-2"}}, 416, "", ""},
      {{{"Range", "pages=1-2"}}, 416, "", ""},
      {{{"Range", "bytes=0-1,4-5"}}, 200, "", "0123456789"},
      {{{"Range", "bytes=0-1"}, {"If-Range", "Thu, 01 Jan 1998 00:00:00 GMT"}},
       200,
       "",
       "0123456789"},
  };
  for (const auto& c : cases) {
    std::string label = c.headers.front().second;
    auto r = get("/notes.txt", c.headers);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.header("Content-Range"), c.contentRange) << label;
    // For 416 only the status and Content-Range are compared.
    if (c.status != 416) EXPECT_EQ(r.body, c.body) << label;
  }
}

// Near misses sit side by side: "con.d" is a device but "console.js" is not, "com0" is but "com10"
// is not, and "..." is an ordinary name.
TEST(StaticFiles, SafeSegments) {
  struct Case {
    std::string segment;
    bool safe;
  } cases[] = {
      {"index.html", true},
      {"con.d", false},
      {"console.js", true},
      {"CON", false},
      {"nul.", false},
      {"com0", false},
      {"com10", true},
      {"COM\xC2\xB9", false},
      {"lpt3.txt", false},
      {"Prn .x", false},
      {"conin$", false},
      {"a:b", false},
      {"a\\b", false},
      {"..", false},
      {".", false},
      {"", false},
      {std::string("a\0b", 3), false},
      {"...", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isSafeSegment(c.segment), c.safe) << c.segment;
}

TEST(StaticFiles, HttpDates) {
  using namespace std::chrono;
  sys_seconds t = sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37);
  EXPECT_EQ(httpDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), t);
  // Refused: no text, a wrong zone, a day the month lacks, another layout, and an hour out of
  // range.
  for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sunday, 06-Nov-94 08:49:37 GMT", "Sun, 06 Nov 1994 24:49:37 GMT"}) {
    EXPECT_FALSE(parseHttpDate(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace zevu::api
