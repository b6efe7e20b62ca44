// The arm endpoints through a live server: an arm's view and its log, whole, by range and
// searched.
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "agent/testing/test_agent.h"
#include "base/paths.h"
#include "platform/files.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

namespace json = boost::json;
using test_support::AgentPlan;
using test_support::kSignedIn;

// get sends the lab token and, when range is not empty, a Range header. On a failed request it
// records the failure and returns an empty response, so the table loop goes on to the other cases.
class ArmHandlersTest : public test_support::LiveServiceTest {
 protected:
  api::test_support::ClientResponse get(const std::string& target, const std::string& range) {
    std::vector<api::Header> headers = {{"X-ZEVU-Lab-Token", srv->token}};
    if (!range.empty()) headers.emplace_back("Range", range);
    auto r = api::test_support::sendRequest(http->address(), "GET", target, headers);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : api::test_support::ClientResponse{};
  }
};

TEST_F(ArmHandlersTest, ArmViewLogByRangeAndSearch) {
  // A log of a few MiB, sent in several pieces.
  AgentPlan plan(std::string(kSignedIn) + "exec out tokens used 7\\n\nexec megabytes 3\n");
  const std::string id = startRun(R"({"arms":["A","B"],"acknowledge_usage":true})");
  waitForEnd(id);
  const std::string folder(
      json::parse(call("GET", "/api/run/" + id).body).at("output_folder").as_string());
  const std::string log = readWholeFile(joinPath(folder, "arm-B/codex-combined.log")).value();
  // 3u << 20 is 3,145,728 bytes, so the ranges at 1000000 and 3000000 lie inside the log and the
  // whole body is sent in several pieces.
  ASSERT_GT(log.size(), 3u << 20);
  const std::string size = std::to_string(log.size());

  auto view = call("GET", "/api/history/run/" + id + "/arm/B");
  ASSERT_EQ(view.status, 200) << view.body;
  const json::value doc = json::parse(view.body);
  EXPECT_EQ(doc.at("run_id"), id.c_str());
  EXPECT_EQ(doc.at("reported_tokens"), 7);
  EXPECT_EQ(doc.at("log").at("bytes"), log.size());

  const std::string target = "/api/history/run/" + id + "/arm/B/log";
  const struct {
    const char* range;
    int status;
    std::uint64_t first, length;
    std::string contentRange;
  } cases[] = {
      {"", 200, 0, log.size(), ""},
      {"bytes=0-9", 206, 0, 10, "bytes 0-9/" + size},
      {"bytes=1000000-1999999", 206, 1000000, 1000000, "bytes 1000000-1999999/" + size},
      {"bytes=-100", 206, log.size() - 100, 100,
       "bytes " + std::to_string(log.size() - 100) + "-" + std::to_string(log.size() - 1) + "/" +
           size},
      {"bytes=3000000-", 206, 3000000, log.size() - 3000000,
       "bytes 3000000-" + std::to_string(log.size() - 1) + "/" + size},
      {"bytes=999999999-", 416, 0, 0, "bytes */" + size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto r = get(target, c.range);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range"), c.contentRange);
    // A 416 answer's body is not compared; only its status and Content-Range are.
    if (c.status == 416) continue;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body.size(), c.length);
    // EXPECT_TRUE rather than EXPECT_EQ keeps a failure from printing megabytes of log.
    EXPECT_TRUE(r.body == log.substr(c.first, c.length)) << "the bytes differ";
  }

  // The whole log is searched, in either case of its letters; the refusals are the search's.
  const struct {
    const char* query;  // as sent, escaped
    int status;
    std::string needle;  // as searched for
    std::string body;    // of a refusal
  } searches[] = {
      {"TOKENS%20used", 200, "tokens used", ""},
      {"x%0Ax", 200, "x\nx", ""},
      {"", 400, "", "empty search"},
      {"", 400, "", "search longer than 256 bytes"},
  };
  for (const auto& c : searches) {
    SCOPED_TRACE(c.body.empty() ? c.needle : c.body);
    std::string query = c.query;
    // 257 bytes is one over the limit; the query is built here rather than in the table.
    if (c.body == "search longer than 256 bytes") query = std::string(257, 'x');
    auto r = call("GET", target + "/search?q=" + query);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.body.substr(0, c.body.size()), c.body);
      continue;
    }
    // Where each match begins, found here one by one.
    json::array expected;
    // Matches are found without overlap, stepping past each one, and capped at 1000; "more" must
    // be true exactly when the cap is reached.
    for (std::size_t at = log.find(c.needle); at != std::string::npos && expected.size() < 1000;
         at = log.find(c.needle, at + c.needle.size())) {
      expected.push_back(at);
    }
    const json::value found = json::parse(r.body);
    EXPECT_EQ(found.at("offsets").as_array(), expected);
    EXPECT_EQ(found.at("more"), expected.size() == 1000);
    EXPECT_EQ(found.at("log_bytes"), log.size());
  }
  // Arm C is not in the receipt, so even a valid query gets 404.
  EXPECT_EQ(call("GET", "/api/history/run/" + id + "/arm/C/log/search?q=x").status, 404);

  for (const std::string& missing :
       {"/api/history/run/" + id + "/arm/C", "/api/history/run/" + id + "/arm/C/log",
        "/api/history/run/" + id + "/arm/..%2F..%2Fetc/log",
        std::string("/api/history/run/ffffffffffffffffffffffff/arm/A")}) {
    EXPECT_EQ(call("GET", missing).status, 404) << missing;
  }
}

}  // namespace
}  // namespace zevu
