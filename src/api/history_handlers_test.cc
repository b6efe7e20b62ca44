// The history endpoints through a live server: what lies under the output base, from this start
// of the service and earlier ones.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "agent/testing/test_agent.h"
#include "api/history_handlers.h"
#include "base/paths.h"
#include "platform/files.h"
#include "runs/history.h"
#include "runs/study_record.h"
#include "runs/testing/run_folders.h"
#include "runs/verify.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::AgentPlan;
using test_support::kSignedIn;

class HistoryHandlersTest : public test_support::LiveServiceTest {
 protected:
  json::object history() { return json(call("GET", "/api/history")).as_object(); }

  // A finished run of this service, and its folder.
  std::string finishedRun(std::string_view body = R"({"arms":["A"],"acknowledge_usage":true})") {
    // Waits for the run to end, so its folder and RECEIPT.json are in place for the checks that
    // follow.
    std::string id = startRun(body);
    waitForEnd(id);
    return id;
  }
  std::string folderOf(const std::string& id) {
    // The folder comes from the service's own answer for the run, so checks compare against where
    // it actually wrote.
    return std::string(json(call("GET", "/api/run/" + id)).at("output_folder").as_string());
  }
};

TEST_F(HistoryHandlersTest, ListsRunsAndStudiesOfEarlierStartsNewestFirst) {
  AgentPlan plan(std::string(kSignedIn) + "exec out tokens used 5\n");
  // Folder names order by the second a run started, so each starts in a second of its own.
  const std::string first = finishedRun();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  const std::string second = finishedRun(R"({"arms":["B","A"],"acknowledge_usage":true})");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto study = call("POST", "/api/study", R"({"arms":["C"],"repeats":2,"acknowledge_usage":true})");
  ASSERT_EQ(study.status, 202) << study.body;
  const std::string studyID(json(study).at("study_id").as_string());
  // Polls up to 1000 times at 20 ms, about 20 seconds, for the study's two runs to finish; the
  // listing below asserts the outcome.
  for (int i = 0; i < 1000; ++i) {
    auto state = json(call("GET", "/api/study/" + studyID));
    if (state.at("status").as_string() == "complete") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // A later start of the service over the same output base sees them all.
  auto later = test_support::makeTestServer(out.path());
  ASSERT_TRUE(later);
  // Called directly, with no predicate for going studies.
  History listed = listHistory(later->setup, later->checks, Context::background());
  // Three entries, since the study carries its two runs inside its own entry rather than as
  // separate entries.
  ASSERT_EQ(listed.Entries.size(), 3u);
  EXPECT_FALSE(listed.Truncated);
  // The study started last, so it comes first.
  const HistoryEntry& s = listed.Entries[0];
  ASSERT_FALSE(s.Run);
  EXPECT_EQ(s.StudyID, studyID);
  EXPECT_EQ(s.Status, "complete");
  EXPECT_EQ(s.Arms, std::vector<std::string>{"C"});
  EXPECT_EQ(s.Repeats, 2);
  ASSERT_EQ(s.Runs.size(), 2u);
  ASSERT_TRUE(listed.Entries[1].Run);
  ASSERT_TRUE(listed.Entries[2].Run);
  EXPECT_EQ(listed.Entries[1].Run->RunID, second);
  EXPECT_EQ(listed.Entries[2].Run->RunID, first);

  const HistoryRun& run = *listed.Entries[1].Run;
  EXPECT_EQ(run.Folder, folderOf(second));
  EXPECT_EQ(run.Status, "complete");
  EXPECT_EQ(run.SameProtocol, true);
  EXPECT_FALSE(run.Damaged);
  EXPECT_EQ(run.Verdict, "verified");
  EXPECT_TRUE(run.Findings.empty());
  ASSERT_EQ(run.Arms.size(), 2u);
  // Arm labels come from the bundle's conditions, looked up by each arm's key.
  EXPECT_EQ(run.Arms[0].Label, srv->setup.bundle.conditions.Conditions.at(run.Arms[0].Key).Label);

  // The API gives the same listing.
  json::object answer = history();
  ASSERT_EQ(answer.at("entries").as_array().size(), 3u);
  EXPECT_EQ(answer.at("entries").as_array()[0].at("kind").as_string(), "study");
  EXPECT_EQ(answer.at("entries").as_array()[1].at("run").at("run_id").as_string(), second);
  EXPECT_EQ(answer.at("entries").as_array()[1].at("run").at("verification").at("verdict"),
            "verified");
  EXPECT_EQ(answer.at("truncated"), false);

  // A past run's receipt comes as it lies on disk.
  auto receipt = call("GET", "/api/history/run/" + first + "/receipt");
  EXPECT_EQ(receipt.status, 200);
  // Compared byte for byte with the file, so the receipt is served as stored, not re-encoded.
  EXPECT_EQ(receipt.body, readWholeFile(joinPath(folderOf(first), "RECEIPT.json")).value_or("?"));
  EXPECT_EQ(receipt.header("Content-Disposition"),
            "attachment; filename=\"ZEVU-Lab-" + first + "-receipt.json\"");
  EXPECT_EQ(call("GET", "/api/history/run/" + std::string(s.Runs[0].RunID) + "/receipt").status,
            200)
      << "a run inside a study is found too";
  // An id of the right shape that no folder has, and an encoded ../ path, both end in 404.
  EXPECT_EQ(call("GET", "/api/history/run/ffffffffffffffffffffffff/receipt").status, 404);
  EXPECT_EQ(call("GET", "/api/history/run/..%2F..%2Fetc/receipt").status, 404);
}

TEST_F(HistoryHandlersTest, PassesOverWhatIsNotARunAndMarksWhatIsDamaged) {
  AgentPlan plan(kSignedIn);
  const std::string good = finishedRun();
  const std::string goodFolder = folderOf(good);
  const std::string goodReceipt = readWholeFile(joinPath(goodFolder, "RECEIPT.json")).value();

  // Not runs: a plain folder, a file with a run's name, a folder whose name is nearly a run's.
  ASSERT_TRUE(createDirectories(joinPath(out.path(), "notes")));
  ASSERT_TRUE(
      writeWholeFile(joinPath(out.path(), "20260101T000000Z_aaaaaaaaaaaaaaaaaaaaaaaa"), ""));
  // Uppercase letters in the id part are enough to make a name not a run's.
  ASSERT_TRUE(createDirectories(joinPath(out.path(), "20260101T000001Z_AAAAAAAAAAAAAAAAAAAAAAAA")));
  // A run whose receipt is damaged, and one of another protocol.
  const std::string damaged = joinPath(out.path(), "20260102T000000Z_bbbbbbbbbbbbbbbbbbbbbbbb");
  ASSERT_TRUE(createDirectories(damaged));
  // The first 100 bytes of a good receipt make one that cannot be read whole.
  ASSERT_TRUE(writeWholeFile(joinPath(damaged, "RECEIPT.json"), goodReceipt.substr(0, 100)));
  const std::string other = joinPath(out.path(), "20260103T000000Z_" + good);
  ASSERT_TRUE(createDirectories(other));
  std::string otherReceipt = goodReceipt;
  const std::string key = srv->setup.bundle.fingerprint().AnswerKeySHA256;
  // Swapping the bundle's answer-key hash for another 64-character value makes a receipt of
  // another protocol that is otherwise whole.
  otherReceipt.replace(otherReceipt.find(key), key.size(), std::string(64, '0'));
  ASSERT_TRUE(writeWholeFile(joinPath(other, "RECEIPT.json"), otherReceipt));
#ifndef _WIN32
  // A link to a run folder is not followed.
  fs::create_directory_symlink(
      toFsPath(goodFolder),
      toFsPath(joinPath(out.path(), "20260104T000000Z_cccccccccccccccccccccccc")));
#endif

  History listed = listHistory(srv->setup, srv->checks, Context::background());
  std::map<std::string, HistoryRun> byFolder;
  for (const auto& e : listed.Entries) {
    ASSERT_TRUE(e.Run);
    // Keyed by folder name, since the other-protocol folder reuses the good run's id.
    byFolder[lastComponent(e.Run->Folder)] = *e.Run;
  }
  // Only the good, damaged and other-protocol runs; the symlink, where made, is not among them.
  ASSERT_EQ(byFolder.size(), 3u);
  const HistoryRun& d = byFolder.at("20260102T000000Z_bbbbbbbbbbbbbbbbbbbbbbbb");
  EXPECT_TRUE(d.Damaged);
  EXPECT_EQ(d.RunID, "bbbbbbbbbbbbbbbbbbbbbbbb");
  EXPECT_FALSE(d.Status);
  EXPECT_EQ(d.SameProtocol, std::nullopt) << "unknown without a receipt, not another protocol";
  EXPECT_NE(d.Verdict, "verified");
  const HistoryRun& o = byFolder.at("20260103T000000Z_" + good);
  EXPECT_FALSE(o.Damaged);
  EXPECT_EQ(o.SameProtocol, false);
  EXPECT_NE(o.Verdict, "verified");
  EXPECT_EQ(byFolder.at(lastComponent(goodFolder)).SameProtocol, true);
}

TEST_F(HistoryHandlersTest, ListsOnlyTheNewestRuns) {
  // Copies of one receipt in more folders than are listed: the oldest are left out.
  const std::string text = "{}\n";
  // kHistoryEntryLimit + 1 empty folders whose names sort by four digits; the newest expected,
  // 20261500, means 1000 + i reaches 1500 at the last i, so this holds only with a limit of 500.
  for (std::size_t i = 0; i <= kHistoryEntryLimit; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "2026%04zuT000000Z_dddddddddddddddddddddddd", 1000 + i);
    ASSERT_TRUE(createDirectories(joinPath(out.path(), name)));
  }
  History listed = listHistory(srv->setup, srv->checks, Context::background());
  EXPECT_EQ(listed.Entries.size(), kHistoryEntryLimit);
  // Truncated tells the client that older folders were left out.
  EXPECT_TRUE(listed.Truncated);
  EXPECT_EQ(lastComponent(listed.Entries.front().Run->Folder),
            "20261500T000000Z_dddddddddddddddddddddddd");
}

TEST_F(HistoryHandlersTest, StudiesAndTheirRunsCountAndOversizedRecordsAreNotRead) {
  auto folder = [&](const std::string& name) {
    const std::string path = joinPath(out.path(), name);
    EXPECT_TRUE(createDirectories(path));
    return path;
  };
  // Records one byte over their limits, of no other use: each folder is damaged, unread.
  const std::string bigStudy = folder("20270101T000000Z_study_eeeeeeeeeeeeeeeeeeeeeeee");
  ASSERT_TRUE(
      writeWholeFile(joinPath(bigStudy, "STUDY.json"), std::string(kStudyFileLimit + 1, ' ')));
  const std::string bigRun = folder("20270101T000001Z_ffffffffffffffffffffffff");
  ASSERT_TRUE(
      writeWholeFile(joinPath(bigRun, "RECEIPT.json"), std::string(kReceiptFileLimit + 1, ' ')));
  // The newest: a study of three runs, which with it take four entries.
  const std::string study = folder("20270102T000000Z_study_dddddddddddddddddddddddd");
  for (char c : {'1', '2', '3'}) {
    ASSERT_TRUE(createDirectories(
        joinPath(study, std::string("2027010") + c + "T000000Z_" + std::string(24, c))));
  }
  // Older empty study folders, more than the rest of the list holds.
  for (int i = 0; i < 600; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "2026%04dT000000Z_study_cccccccccccccccccccccccc", 1000 + i);
    folder(name);
  }

  History listed = listHistory(srv->setup, srv->checks, Context::background());
  EXPECT_TRUE(listed.Truncated);
  std::size_t entries = 0;
  // Each entry counts once and each run inside it once more, so the limit bounds entries plus
  // study runs together.
  for (const auto& e : listed.Entries) entries += 1 + e.Runs.size();
  EXPECT_EQ(entries, kHistoryEntryLimit);
  ASSERT_GE(listed.Entries.size(), 3u);
  // Newest first: the study of 20270102, then the big run (000001) ahead of the big study (000000)
  // of the day before.
  EXPECT_EQ(listed.Entries[0].Runs.size(), 3u);
  EXPECT_TRUE(listed.Entries[1].Run && listed.Entries[1].Run->Damaged);
  EXPECT_TRUE(listed.Entries[2].Damaged);
  // Findings sit on the run for a run entry and on the entry itself for a study.
  for (std::size_t i : {1, 2}) {
    const auto& findings =
        listed.Entries[i].Run ? listed.Entries[i].Run->Findings : listed.Entries[i].Findings;
    ASSERT_FALSE(findings.empty()) << i;
    EXPECT_NE(findings.front().find("file too large"), std::string::npos) << findings.front();
  }
}

// However many folders a study does not list, the history, the comparison and the verifier
// name the first kUnlistedNamedLimit by name and count the rest.
TEST_F(HistoryHandlersTest, FoldersAStudyDoesNotListAreNamedUpToTheLimitAndCounted) {
  const std::string study = test_support::makeStudyFolder(out.path(), {"A"}, 1);
  ASSERT_FALSE(study.empty());
  // The study id is the last 24 characters of its folder name.
  const std::string studyID = study.substr(study.size() - 24);
  // Run folders older than the study's own, and a few that are named as no run is.
  std::vector<std::string> names;
  for (int i = 0; i < 1100; ++i) {
    char name[64];
    // Names of run shape with a 24-digit hex id, all sorting before the zz- names, so every name
    // among the first kUnlistedNamedLimit after sorting has run shape.
    std::snprintf(name, sizeof name, "20260101T000000Z_%024x", i);
    names.push_back(name);
  }
  for (int i = 0; i < 50; ++i) names.push_back("zz-not-a-run-" + std::to_string(i));
  for (const auto& name : names) ASSERT_TRUE(createDirectories(joinPath(study, name)));
  std::sort(names.begin(), names.end());
  const std::vector<std::string> first(names.begin(), names.begin() + kUnlistedNamedLimit);
  // 1100 + 50 = 1150 folders less those named leave 1,050, so this holds only when
  // kUnlistedNamedLimit is 100; the count is written with a thousands separator.
  const std::string more = "and 1,050 more";

  const json::object entry = history().at("entries").at(0).as_object();
  ASSERT_EQ(entry.at("study_id").as_string(), studyID);
  std::vector<std::string> unlisted;
  for (const auto& name : entry.at("unlisted").as_array()) unlisted.emplace_back(name.as_string());
  EXPECT_EQ(unlisted, first);
  EXPECT_EQ(entry.at("unlisted_more").as_int64(), 1050);
  const json::array& findings = entry.at("verification").at("findings").as_array();
  EXPECT_EQ(findings.size(), kUnlistedNamedLimit + 1) << "one per folder named, one for the rest";
  EXPECT_EQ(findings.back().as_string(), more);
  EXPECT_EQ(entry.at("runs").as_array().size(), 1 + kUnlistedNamedLimit)
      << "its own run and the unlisted runs named";

  // The comparison shows only the study's own run, and excludes the others under the same names
  // and count.
  const json::object compared = json(call("GET", "/api/compare?study=" + studyID)).as_object();
  EXPECT_EQ(compared.at("runs").as_array().size(), 1u);
  const json::array& excluded = compared.at("excluded").as_array();
  ASSERT_EQ(excluded.size(), kUnlistedNamedLimit);
  for (std::size_t i = 0; i < excluded.size(); ++i) {
    EXPECT_EQ(excluded[i].at("folder").as_string(), first[i]);
    EXPECT_EQ(excluded[i].at("verdict").as_string(), "not part of the study");
  }
  EXPECT_EQ(compared.at("excluded_more").as_int64(), 1050);

  auto printed = test_support::runVerifier({study});
  // The verifier exits with 1 here, and the first line of its output ends in the count of the
  // rest.
  EXPECT_EQ(printed.exitStatus, 1u);
  const std::string studyLine = printed.output.substr(0, printed.output.find('\n'));
  EXPECT_EQ(studyLine.substr(studyLine.rfind("; ")), "; " + more) << studyLine;
  EXPECT_EQ(studyLine.find(names[kUnlistedNamedLimit]), std::string::npos) << "not named";
  printed = test_support::runVerifier({"-compare", study});
  // In -compare mode the same count closes the sentence naming the excluded folders.
  EXPECT_NE(printed.output.find("(not part of the study), " + more + ".\n"), std::string::npos)
      << printed.output;
}

TEST_F(HistoryHandlersTest, AHistoryWhoseClientHasGoneStops) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(createDirectories(
        joinPath(out.path(), "2026010" + std::to_string(i) + "T000000Z_" + std::string(24, 'a'))));
  }
  api::Request request;
  // Cancelled before the call, as if the client had already gone.
  request.ctx = Context::withCancel(Context::background());
  request.ctx->cancel();
  api::Response response;
  api::handleHistory(srv->setup, srv->checks, srv->registry, request, response);
  EXPECT_EQ(response.status, 503);
  // No run was checked at all, so the listing looks at the context before its first check.
  EXPECT_EQ(srv->checks.checksMade(), 0u) << "a run was checked for nobody";
}

}  // namespace
}  // namespace zevu
