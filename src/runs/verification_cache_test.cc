#include "runs/verification_cache.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/text.h"
#include "platform/files.h"
#include "protocol/bundle.h"
#include "runs/comparison.h"
#include "runs/history.h"
#include "runs/scoring.h"
#include "runs/testing/run_folders.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::copyFolder;
using test_support::removeAll;
using test_support::TempDir;

// A run of two arms and a study of two runs, made once; each test works on fresh copies.
class VerificationCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    made_ = new TempDir;
    run_ = test_support::makeRunFolder(made_->file("runs"), {"A", "C"});
    study_ = test_support::makeStudyFolder(made_->file("studies"), {"A"}, 2);
    auto bundle = loadBundle(ResourcesView(test_support::bundledResources()));
    ASSERT_TRUE(bundle) << bundle.error().message;
    bundle_ = new Bundle(std::move(*bundle));
  }
  static void TearDownTestSuite() {
    delete bundle_;
    delete made_;
  }
  void SetUp() override {
    ASSERT_FALSE(run_.empty());
    ASSERT_FALSE(study_.empty());
  }

  std::string copyOf(const std::string& folder) {
    return copyFolder(folder, work_.file(std::to_string(copies_++)));
  }
  // A file system's clock moves in ticks of a few milliseconds; a change made in the tick of
  // the look before it could not show, so every change waits for the next tick.
  static void nextTick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

  // A cache that takes every file as settled, so that the copies just made are remembered.
  VerificationCache cache_{*bundle_, std::chrono::milliseconds(0)};
  inline static TempDir* made_ = nullptr;
  inline static std::string run_;
  inline static std::string study_;
  inline static Bundle* bundle_ = nullptr;

 private:
  TempDir work_;
  int copies_ = 0;
};

// Rewrites the file at path in place with bytes, then puts its modification time back.
void rewriteKeepingTime(const std::string& path, const std::string& bytes) {
  const auto before = fs::last_write_time(toFsPath(path));
  ASSERT_TRUE(writeWholeFile(path, bytes));
  fs::last_write_time(toFsPath(path), before);
}

// The same bytes with one byte changed: the same size.
std::string flipped(std::string bytes) {
  bytes.at(bytes.size() / 2) ^= 0x01;
  return bytes;
}

TEST_F(VerificationCacheTest, ChecksARunAgainWhenAnythingItReadChangesIdentity) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder)> change;
    const char* verdict;  // after the change
  } cases[] = {
      {"nothing", [](const std::string&) {}, "verified"},
      {"content, with size and modification time put back",
       [](const std::string& folder) {
         const std::string path = joinPath(folder, "arm-A/answers.json");
         rewriteKeepingTime(path, flipped(readWholeFile(path).value()));
       },
       "mismatch"},
      {"size",
       [](const std::string& folder) {
         const std::string path = joinPath(folder, "arm-C/codex-combined.log");
         ASSERT_TRUE(writeWholeFile(path, readWholeFile(path).value() + "more\n"));
       },
       "mismatch"},
      {"modification time alone",
       [](const std::string& folder) {
         const std::string path = joinPath(folder, "RECEIPT.json");
         fs::last_write_time(toFsPath(path), fs::last_write_time(toFsPath(path)) + 1h);
       },
       "verified"},
      {"the file itself, with the same bytes",
       [](const std::string& folder) {
         const std::string path = joinPath(folder, "arm-A/final-message.txt");
         const std::string bytes = readWholeFile(path).value();
         removeAll(path);
         ASSERT_TRUE(writeWholeFile(path, bytes));
       },
       "verified"},
      {"an arm's folder gone",
       [](const std::string& folder) { removeAll(joinPath(folder, "arm-C")); }, "incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = copyOf(run_);
    const std::uint64_t before = cache_.checksMade();
    EXPECT_EQ(cache_.checkRun(folder).result.verdict, "verified");
    EXPECT_EQ(cache_.checkRun(folder).result.verdict, "verified");
    EXPECT_EQ(cache_.checksMade(), before + 1) << "an unchanged run is checked once";
    nextTick();
    c.change(folder);
    const CheckedRun after = cache_.checkRun(folder);
    EXPECT_EQ(after.result.verdict, c.verdict);
    const bool changed = std::string_view(c.name) != "nothing";
    EXPECT_EQ(cache_.checksMade(), before + 1 + (changed ? 1 : 0));
  }
}

TEST_F(VerificationCacheTest, AStudyFollowsItsRunsAndItsFolder) {
  const std::string folder = copyOf(study_);
  const ContextPtr live = Context::background();
  EXPECT_EQ(cache_.checkStudy(folder, live).study.verdict, "verified");
  const std::uint64_t checked = cache_.checksMade();
  EXPECT_EQ(cache_.checkStudy(folder, live).study.verdict, "verified");
  EXPECT_EQ(cache_.checksMade(), checked);

  // A run of the study changed: the study is checked again, and so is that run alone.
  nextTick();
  const std::string runFolder = studyRunFolders(folder).front();
  const std::string answers = joinPath(runFolder, "arm-A/answers.json");
  rewriteKeepingTime(answers, flipped(readWholeFile(answers).value()));
  StudyVerification changed = cache_.checkStudy(folder, live);
  EXPECT_EQ(changed.study.verdict, "mismatch");
  EXPECT_EQ(cache_.checksMade(), checked + 2);

  // A folder put in the study folder changes its listing.
  nextTick();
  ASSERT_TRUE(createDirectories(joinPath(folder, "20260101T000000Z_aaaaaaaaaaaaaaaaaaaaaaaa")));
  StudyVerification listed = cache_.checkStudy(folder, live);
  EXPECT_EQ(listed.unlisted.size(), 1u);
}

TEST_F(VerificationCacheTest, ACheckEndedHalfwayOrOfFreshFilesIsNotKept) {
  const std::string folder = copyOf(study_);
  auto ended = Context::withCancel(Context::background());
  ended->cancel();
  (void)cache_.checkStudy(folder, ended);
  const std::uint64_t checked = cache_.checksMade();
  EXPECT_EQ(cache_.checkStudy(folder, Context::background()).study.verdict, "verified");
  EXPECT_GT(cache_.checksMade(), checked) << "the ended check was kept";

  // Files changed a moment ago may change again within the same tick of the file system's
  // clock, unseen: a check of them is made again each time until they have settled.
  VerificationCache settling(*bundle_);
  const std::string run = copyOf(run_);
  EXPECT_EQ(settling.checkRun(run).result.verdict, "verified");
  EXPECT_EQ(settling.checkRun(run).result.verdict, "verified");
  EXPECT_EQ(settling.checksMade(), 2u);
}

// A receipt near the read limit (a version line of megabytes, as older services wrote) is kept
// as the little that the history and the comparison read, fresh or remembered, and they read
// the same from it as from the whole receipt.
TEST_F(VerificationCacheTest, KeepsOnlyWhatTheHistoryAndTheComparisonRead) {
  const std::string folder = copyOf(run_);
  test_support::editReceipt(folder, [](receipt& r) { r.Codex.Version.assign(3 << 20, 'v'); });
  CheckedRun whole = checkRunFolder(folder, *bundle_);
  ASSERT_EQ(whole.result.verdict, "verified");
  auto document = [](const CheckedRun& run) {
    auto selection = selectRuns(offerRuns({run}));
    EXPECT_TRUE(selection);
    if (!selection) return std::string();
    return toJson(compareRuns(*selection, scoredTasks())) +
           comparisonCsv(*selection, scoredTasks());
  };
  const std::string want = document(whole);
  for (const char* which : {"fresh", "remembered"}) {
    SCOPED_TRACE(which);
    CheckedRun kept = cache_.checkRun(folder);
    EXPECT_EQ(kept.result.verdict, "verified");
    ASSERT_TRUE(kept.record);
    EXPECT_EQ(kept.record->Codex.Version, "");
    EXPECT_LT(toJson(*kept.record).size(), 16u * 1024);
    EXPECT_EQ(kept.record->Execution.RequestedArms, whole.record->Execution.RequestedArms);
    EXPECT_EQ(document(kept), want);
  }
  EXPECT_EQ(cache_.checksMade(), 1u);
}

TEST(KeptCheck, LongTextsAreCutAtACharacterAndMarked) {
  CheckedRun run;
  run.result = {"mismatch", {std::string(kKeptTextLimit, 'f'), std::string(5000, 'f')}};
  armReceipt arm;
  arm.Arm = "A";
  for (int i = 0; i < 3000; ++i) arm.Label += "\xCE\xBB";
  arm.Error = std::string(kKeptTextLimit + 1, 'e');
  arm.Score.TotalPoints = 7;
  run.record.emplace().Arms.push_back(arm);
  const CheckedRun kept = keptOf(run);
  EXPECT_EQ(kept.result.findings[0], run.result.findings[0]) << "at the limit: whole";
  const std::string mark(kCutMark);
  EXPECT_EQ(kept.result.findings[1], std::string(kKeptTextLimit - mark.size(), 'f') + mark);
  const armReceipt& keptArm = kept.record->Arms.at(0);
  EXPECT_LE(keptArm.Label.size(), kKeptTextLimit);
  EXPECT_GE(keptArm.Label.size(), kKeptTextLimit - 1 - mark.size());
  EXPECT_TRUE(isValidUtf8(keptArm.Label));
  EXPECT_EQ(keptArm.Label.substr(keptArm.Label.size() - mark.size()), mark);
  EXPECT_EQ(keptArm.Error->size(), kKeptTextLimit);
  EXPECT_EQ(keptArm.Score.TotalPoints, 7);
}

}  // namespace
}  // namespace zevu
