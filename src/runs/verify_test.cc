/*
 * Tests run-folder and study-folder verification by tampering with known-good folders and checking
 * the verdict ("verified", "mismatch", "incomplete" or "digests only") and the findings that
 * checkRunFolder and verifyStudyFolder return. MadeOnceTest builds one folder per suite in
 * SetUpTestSuite and loads the bundled protocol once. Each test takes a fresh copy, changes it,
 * verifies it and compares the result. Findings are joined by "; " and matched whole with
 * std::regex_match. Every finding must therefore be accounted for, and in the order verification
 * emits them. The static folder and bundle are shared read-only by all tests of a suite and must
 * be set before any test copies them.
 */
#include "runs/verify.h"

#include <filesystem>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/digest.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "runs/run_driver.h"
#include "runs/study_record.h"
#include "runs/testing/run_folders.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

namespace fs = std::filesystem;
using test_support::copyFolder;
using test_support::editReceipt;
using test_support::removeAll;
using test_support::TempDir;

// A SHA-256 digest as a finding writes it.
const std::string kDigest = "[0-9a-f]{64}";

// Joins findings with "; " and no separator before the first, so {"a", "b"} gives "a; b" and an
// empty list gives "". The expected regular expressions are written against exactly this form.
std::string joined(const std::vector<std::string>& findings) {
  std::string out;
  for (const auto& f : findings) out += (out.empty() ? "" : "; ") + f;
  return out;
}

// Puts a link to a copy of the file at path, outside its folder, in its place: a symbolic link
// where the system lets tests make one, else a hard link. Either way the bytes behind it are
// the very bytes that were there.
void replaceByLink(const std::string& path, const std::string& outside) {
  // The copy is written before the original is removed, since removing first would lose the bytes
  // the link must point to. An ASSERT here ends only this helper, not the calling test case.
  ASSERT_TRUE(writeWholeFile(outside, readWholeFile(path).value_or("")));
  removeAll(path);
  std::error_code ec;
  // The error_code overloads do not throw; a failed symbolic link leaves ec set, and the hard link
  // is then tried. A successful create_hard_link clears ec, so the assertion below only fails when
  // both attempts failed.
  fs::create_symlink(toFsPath(outside), toFsPath(path), ec);
  if (ec) fs::create_hard_link(toFsPath(outside), toFsPath(path), ec);
  ASSERT_FALSE(ec) << ec.message();
}

// A folder that Suite::make(parent) makes once for every test of the suite; each test checks
// or changes a fresh copy of it, against the bundled protocol.
template <typename Suite>
class MadeOnceTest : public ::testing::Test {
 protected:
  // The folder and bundle are built once per suite because making a run folder is costly. They are
  // heap objects so they outlive every test and are freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    made_ = new TempDir;
    original_ = Suite::make(*made_);
    auto bundle = loadBundle(ResourcesView(test_support::bundledResources()));
    // A fatal failure here stops SetUpTestSuite early and leaves bundle_ null. SetUp then checks
    // for that, so every test fails instead of dereferencing a null bundle.
    ASSERT_TRUE(bundle) << bundle.error().message;
    bundle_ = new Bundle(std::move(*bundle));
  }
  static void TearDownTestSuite() {
    delete bundle_;
    bundle_ = nullptr;
    delete made_;
    made_ = nullptr;
  }
  // Guards each test against a suite setup that did not finish: an empty original_ means
  // Suite::make failed, and a null bundle_ means loading failed.
  void SetUp() override {
    ASSERT_FALSE(original_.empty());
    ASSERT_TRUE(bundle_);
  }

  // A fresh copy of the folder, under the same name.
  std::string copy() { return copyFolder(original_, work.file(std::to_string(copies_++))); }
  // Returns the suite's shared bundle; callers must not keep it past TearDownTestSuite, which
  // deletes it.
  const Bundle& bundle() const { return *bundle_; }

  // Per-test scratch folder that holds the numbered copies. Cases may also place files in it that
  // lie outside the run folder, as the link case does.
  TempDir work;

 private:
  // These inline statics belong to each instantiation of the template. VerifyTest and
  // VerifyStudyTest therefore each keep their own folder and bundle.
  inline static TempDir* made_ = nullptr;
  inline static std::string original_;
  inline static Bundle* bundle_ = nullptr;
  // Numbers each copy within one test, so several copies made in the same test land in distinct
  // subfolders of work.
  int copies_ = 0;
};

// One run of the perfect agent over arms A and C.
class VerifyTest : public MadeOnceTest<VerifyTest> {
 public:
  // Makes one run folder under parent/runs with arms A and C and returns its path; an empty path
  // means it failed, which SetUp catches.
  static std::string make(const TempDir& parent) {
    return test_support::makeRunFolder(parent.file("runs"), {"A", "C"});
  }
};

// The same untouched folder is given three ways: plain, with a trailing separator, and through
// arm-A followed by "..". Each must verify with no findings, so verification does not depend on
// how the path is spelled.
TEST_F(VerifyTest, UntouchedRunFolderIsVerifiedHoweverItIsNamed) {
  const std::string folder = copy();
  for (const std::string& given :
       {folder, folder + pathSeparator(), joinPath(folder, "arm-A") + pathSeparator() + ".."}) {
    Verification v = checkRunFolder(given, bundle()).result;
    EXPECT_EQ(v.verdict, "verified") << given << ": " << joined(v.findings);
    EXPECT_TRUE(v.findings.empty()) << given;
  }
  // A run folder has no study record, so it must not be taken for a study folder.
  EXPECT_FALSE(isStudyFolder(folder));
}

TEST_F(VerifyTest, TamperingsShow) {
  struct Case {
    const char* name;
    // Changes the run folder; returns the folder to verify (the same, or its new name).
    std::function<std::string(const std::string&)> change;
    std::string verdict;
    std::string findings;  // a regular expression for the findings joined by "; "
  };
  // Wraps a change to the parsed receipt into a folder change that rewrites RECEIPT.json through
  // editReceipt and returns the same folder.
  auto edit = [](std::function<void(receipt&)> change) {
    return [change](const std::string& folder) {
      editReceipt(folder, change);
      return folder;
    };
  };
  // Finds the arm record by its key. If none matches, it records a nonfatal failure and returns
  // the first record so the rest of the case still runs.
  auto armOf = [](receipt& r, const std::string& key) -> armReceipt& {
    for (auto& arm : r.Arms) {
      if (arm.Arm == key) return arm;
    }
    ADD_FAILURE() << "no arm " << key;
    return r.Arms.front();
  };
  // A different answer-key digest makes the receipt name another protocol. Verification then
  // checks digests only and skips re-scoring.
  auto anotherKey = [](receipt& r) { r.Protocol.AnswerKeySHA256 = sha256Hex("another key"); };
  // Flips the lowest bit of the log's last byte, so the length stays the same but the SHA-256
  // changes; a final '\n' (0x0A) becomes 0x0B. The log must not be empty, since back() on an empty
  // string is undefined.
  auto changeLog = [](const std::string& folder) {
    const std::string log = joinPath(folder, "arm-A/codex-combined.log");
    std::string bytes = readWholeFile(log).value_or("");
    EXPECT_FALSE(bytes.empty());
    bytes.back() ^= 1;
    EXPECT_TRUE(writeWholeFile(log, bytes));
    return folder;
  };
  // Records the arm the way a failed log write leaves it: no log digest, a runner_error status and
  // a non-empty error.
  auto logNotWritten = [](armReceipt& arm) {
    arm.CombinedLogSHA256.clear();
    arm.Status = "runner_error";
    arm.Error = "could not write the agent's log";
  };
  // Shared by two cases below: the log finding names both digests, which are matched only as 64
  // lowercase hex digits.
  const std::string logChanged =
      "arm-A/codex-combined\\.log: recorded SHA-256 " + kDigest + ", found " + kDigest;

  Case cases[] = {
      {"a byte of a log changed", changeLog, "mismatch", logChanged},
      {"answers.json edited",
       [](const std::string& folder) {
         // Replacing the answers with "{}" changes their digest and drops the recomputed total
         // from the recorded 11 to 1, so the case yields two findings.
         EXPECT_TRUE(writeWholeFile(joinPath(folder, "arm-A/answers.json"), "{}"));
         return folder;
       },
       "mismatch",
       "arm-A/answers\\.json: recorded SHA-256 " + kDigest + ", found " + kDigest +
           "; arm-A score\\.total_points: recorded 11, recomputed 1 from the files found"},
      {"the T5 artifact changed",
       [](const std::string& folder) {
         // Only the T5 artifact changes, so re-scoring loses one point: 11 recorded, 10
         // recomputed.
         EXPECT_TRUE(writeWholeFile(joinPath(folder, "arm-C/artifacts/t5.txt"), "BEGIN\n"));
         return folder;
       },
       "mismatch",
       "arm-C/artifacts/t5\\.txt: recorded SHA-256 " + kDigest + ", found " + kDigest +
           "; arm-C score\\.total_points: recorded 11, recomputed 10 from the files found"},
      {"a link put in place of answers.json",
       [this](const std::string& folder) {
         // The link holds the very same bytes, yet the file is refused and the arm is re-scored to
         // 1, as with the emptied answers. The reason text after "refused:" is left open by the
         // pattern.
         replaceByLink(joinPath(folder, "arm-A/answers.json"), work.file("answers.json"));
         return folder;
       },
       "mismatch",
       "arm-A/answers\\.json: refused: [^;]+; arm-A score\\.total_points: recorded 11, "
       "recomputed 1 from the files found"},
      {"the total edited in the receipt",
       edit([&](receipt& r) { armOf(r, "A").Score.TotalPoints = 10; }), "mismatch",
       "arm-A score\\.total_points: recorded 10, recomputed 11"},
      {"a task's point edited in the receipt",
       edit([&](receipt& r) { armOf(r, "C").Score.TaskDetail["T3"].Point = 0; }), "mismatch",
       "arm-C score\\.task_detail\\.T3\\.point: recorded 0, recomputed 1"},
      {"an arm folder removed",
       [](const std::string& folder) {
         // A missing arm folder makes the run incomplete rather than mismatched.
         removeAll(joinPath(folder, "arm-A"));
         return folder;
       },
       "incomplete", "arm-A: missing"},
      {"a final message removed",
       [](const std::string& folder) {
         removeAll(joinPath(folder, "arm-C/final-message.txt"));
         return folder;
       },
       "incomplete", "arm-C/final-message\\.txt: missing"},
      {"a final message the arm could not read is now there",
       edit([&](receipt& r) { armOf(r, "A").FinalMessageSHA256.reset(); }), "mismatch",
       "arm-A/final-message\\.txt: recorded none, found one with SHA-256 " + kDigest},
      {"the receipt of another protocol", edit(anotherKey), "digests only",
       "different protocol: not re-scored"},
      // The scores are not looked at, and the verdict says so.
      {"another protocol and an edited score", edit([&](receipt& r) {
         // With another protocol, the edited total of 3 draws no finding, because scores are not
         // recomputed at all.
         anotherKey(r);
         armOf(r, "A").Score.TotalPoints = 3;
       }),
       "digests only", "different protocol: not re-scored"},
      {"another protocol and a changed log",
       [&](const std::string& folder) {
         editReceipt(folder, anotherKey);
         // Digests are still checked under another protocol, so the changed log adds its finding
         // after the protocol finding and the verdict becomes mismatch.
         return changeLog(folder);
       },
       "mismatch", "different protocol: not re-scored; " + logChanged},
      {"a run ID that is not the folder's",
       [this](const std::string& folder) {
         // The new name keeps the first 17 characters of the folder's name and fills the rest with
         // zeros at the same length. The finding then reports a recorded name against a found one.
         std::string name = lastComponent(folder);
         std::string renamed =
             joinPath(work.path(), name.substr(0, 17) + std::string(name.size() - 17, '0'));
         // The folder is moved inside work, and the new path is returned so verification looks at
         // the renamed folder.
         fs::rename(toFsPath(folder), toFsPath(renamed));
         return renamed;
       },
       "mismatch", "folder name: recorded \\w+, found \\w+"},
      {"the start edited in the receipt",
       edit([](receipt& r) { r.StartedAt = "1999-01-01T00:00:00Z"; }), "mismatch",
       "folder name: recorded 19990101T000000Z_\\w+, found \\w+"},
      {"arm records swapped", edit([](receipt& r) { std::swap(r.Arms[0], r.Arms[1]); }), "mismatch",
       "arms\\[0\\]: recorded arm [AC] where the order has [AC]; "
       "arms\\[1\\]: recorded arm [AC] where the order has [AC]"},
      {"an order that is no order of the requested arms", edit([](receipt& r) {
         // {"A", "A"} is no ordering of the requested A and C. One arm record then also disagrees
         // with this order; which index that is depends on the run's randomized order, hence
         // "[01]" in the pattern.
         r.Execution.RandomizedOrder = {"A", "A"};
       }),
       "mismatch",
       "execution\\.randomized_order: recorded A, A, not an order of the requested arms A, C"
       "; arms\\[[01]\\]: recorded arm C where the order has A"},
      {"an arm record dropped from a complete run", edit([](receipt& r) { r.Arms.pop_back(); }),
       "mismatch", "arms: recorded 1 of the 2 arms of a complete run"},
      {"an arm named outside its folder", edit([](receipt& r) { r.Arms[0].Arm = "../x"; }),
       "mismatch", ".*arms: recorded arm \\.\\./x, which names no folder"},
      {"RECEIPT.json with a space more",
       [](const std::string& folder) {
         // A leading space keeps the JSON meaning but changes its bytes. Verification requires
         // RECEIPT.json to be byte for byte in the form it is written in.
         const std::string path = joinPath(folder, "RECEIPT.json");
         EXPECT_TRUE(writeWholeFile(path, " " + readWholeFile(path).value_or("")));
         return folder;
       },
       "mismatch", "RECEIPT\\.json: not in the exact form it is written in"},
      {"RECEIPT.json removed",
       [](const std::string& folder) {
         removeAll(joinPath(folder, "RECEIPT.json"));
         return folder;
       },
       "incomplete", "RECEIPT\\.json: missing"},
      // An arm whose log could not be written records no digest, and no log may be there.
      {"a log that could not be written",
       [&](const std::string& folder) {
         // Removing the log together with marking it unwritten reproduces a consistent
         // failed-write record, so the run still verifies with no findings.
         removeAll(joinPath(folder, "arm-A/codex-combined.log"));
         editReceipt(folder, [&](receipt& r) { logNotWritten(armOf(r, "A")); });
         return folder;
       },
       "verified", ""},
      {"a log said to be unwritten that is there",
       edit([&](receipt& r) { logNotWritten(armOf(r, "A")); }), "mismatch",
       "arm-A/codex-combined\\.log: recorded none, found one with SHA-256 " + kDigest},
      {"a run folder that is not there",
       [](const std::string& folder) {
         // Removing the whole run folder yields a single finding and an incomplete verdict.
         removeAll(folder);
         return folder;
       },
       "incomplete", "folder missing"},
  };
  // Every case gets its own fresh copy, so one case's changes never reach the next.
  for (const auto& c : cases) {
    const std::string folder = c.change(copy());
    Verification v = checkRunFolder(folder, bundle()).result;
    EXPECT_EQ(v.verdict, c.verdict) << c.name << ": " << joined(v.findings);
    // regex_match must cover the whole joined string, so an extra or reordered finding fails the
    // case. An empty pattern demands no findings at all.
    EXPECT_TRUE(std::regex_match(joined(v.findings), std::regex(c.findings)))
        << c.name << ": " << joined(v.findings);
  }
}

// No word of a receipt may move an arm in or out of a comparison: each status goes only with
// what the run driver records beside it.
TEST_F(VerifyTest, ArmStatusesHoldToWhatGoesWithThem) {
  // Arm i cancelled as the run driver records it; the run too when runCancelled.
  auto cancel = [](receipt& r, std::size_t i, bool runCancelled) {
    // Only the run-level status changes when runCancelled is set. The arm gets both the cancelled
    // status and an error, as the run driver writes them.
    if (runCancelled) r.Status = "cancelled";
    r.Arms[i].Status = "cancelled";
    r.Arms[i].Error = "cancelled by visitor";
  };
  // Each case edits the receipt of a fresh copy; the rules checked are which exit code, error,
  // digests and score may go with each arm status.
  const struct {
    const char* name;
    std::function<void(receipt&)> change;  // arms[0] and arms[1] in the run's order
    std::string findings;  // "" when the receipt is still verified, else a regular expression
  } cases[] = {
      {"a failed arm called cancelled in a complete run", [&](receipt& r) { cancel(r, 1, false); },
       "arm-[AC] status: recorded cancelled where only the last arm of a cancelled run may be"},
      {"a cancelled arm before another", [&](receipt& r) { cancel(r, 0, true); },
       "arm-[AC] status: recorded cancelled where only the last arm of a cancelled run may be"},
      {"the last arm of a cancelled run", [&](receipt& r) { cancel(r, 1, true); }, ""},
      {"completed with an exit code", [](receipt& r) { r.Arms[0].ExitCode = 1; },
       "arm-[AC] status: recorded completed with exit code 1, not 0"},
      {"completed with an error", [](receipt& r) { r.Arms[0].Error = "exit status 1"; },
       "arm-[AC] status: recorded completed with an error"},
      {"a failure that says nothing", [](receipt& r) { r.Arms[0].Status = "runner_error"; },
       "arm-[AC] status: recorded runner_error without an error"},
      {"a failure with an empty error",
       [](receipt& r) {
         // An empty error counts the same as none: runner_error needs an error with text in it.
         r.Arms[0].Status = "runner_error";
         r.Arms[0].Error = "";
       },
       "arm-[AC] status: recorded runner_error without an error"},
      {"a failure that says what failed",
       [](receipt& r) {
         r.Arms[0].Status = "runner_error";
         r.Arms[0].ExitCode = 1;
         r.Arms[0].Error = "exit status 1";
       },
       ""},
      {"an arm that ran called one that never started",
       [](receipt& r) { r.Arms[0].Status = "environment_failure"; },
       "arm-[AC] status: recorded environment_failure with exit code 0, not -1; "
       "arm-[AC] status: recorded environment_failure with a log digest, though the agent never "
       "ran; arm-[AC] score\\.[a-z_]+: recorded .*"},
      {"a status no arm has", [](receipt& r) { r.Arms[1].Status = "skipped"; },
       "arm-[AC] status: recorded skipped, which no arm has"},
      // Charged for tampering: the default score, and no digest of a folder that was moved.
      {"an arm whose folder was moved, as the run driver records it",
       [](receipt& r) {
         // The run driver's record for a moved arm folder: the default score and neither the log
         // nor the final message digest. This passes verification.
         r.Arms[0].Status = "runner_error";
         r.Arms[0].Error = "the agent moved or replaced its arm folder";
         r.Arms[0].Score = score{};
         r.Arms[0].CombinedLogSHA256.clear();
         r.Arms[0].FinalMessageSHA256.reset();
       },
       ""},
      {"an arm whose folder was moved, with its score and digests kept",
       [](receipt& r) {
         // Keeping the score and both digests with this error yields one finding per kept digest
         // plus score findings, each matched loosely by its field name.
         r.Arms[0].Status = "runner_error";
         r.Arms[0].Error = "the agent moved or replaced its arm folder";
       },
       "arm-[AC] status: recorded runner_error with a log digest, though its folder was moved; "
       "arm-[AC] status: recorded runner_error with a final message digest, though its folder "
       "was moved; arm-[AC] score\\.[a-z_.0-9A-Z]+: recorded .*, an arm charged for tampering "
       "has .*"},
      {"an arm that changed the run folder outside its own, with the default score",
       [](receipt& r) {
         // For this charge only the score must be reset; the digests may stay, because the arm's
         // own folder was not moved.
         r.Arms[1].Status = "runner_error";
         r.Arms[1].Error = "the agent changed the run folder outside its arm folder";
         r.Arms[1].Score = score{};
       },
       ""},
      {"an arm that changed the run folder outside its own, with its score kept",
       [](receipt& r) {
         r.Arms[1].Status = "runner_error";
         r.Arms[1].Error = "the agent changed the run folder outside its arm folder";
       },
       "arm-[AC] score\\.[a-z_.0-9A-Z]+: recorded .*, an arm charged for tampering has .*"},
  };
  for (const auto& c : cases) {
    const std::string folder = copy();
    editReceipt(folder, c.change);
    Verification v = checkRunFolder(folder, bundle()).result;
    // An empty pattern means the edited receipt must still verify; any other pattern expects a
    // mismatch whose joined findings match it.
    if (c.findings.empty()) {
      EXPECT_EQ(v.verdict, "verified") << c.name << ": " << joined(v.findings);
      continue;
    }
    EXPECT_EQ(v.verdict, "mismatch") << c.name;
    EXPECT_TRUE(std::regex_match(joined(v.findings), std::regex(c.findings)))
        << c.name << ": " << joined(v.findings);
  }
}

// An arm whose folder could not be made never called the agent: it has no files and the
// default score, and a file standing where its folder should be is no evidence against it.
TEST(VerifyRun, ArmThatNeverStartedIsVerified) {
  // A plain TEST with its own TempDir, since this case edits a run folder in ways the shared
  // fixture folder is not built for.
  TempDir dir;
  const std::string folder = test_support::makeRunFolder(dir.file("runs"), {"A", "C"});
  ASSERT_FALSE(folder.empty());
  // The second arm as the run driver records one whose folder could not be made, with a file
  // where its folder would be.
  std::string second;
  // Records the second arm as one whose folder could not be made: exit code -1, zero duration, no
  // digests, tokens or model, and the default score. The arm's key is captured for the paths
  // below.
  editReceipt(folder, [&](receipt& r) {
    armReceipt& arm = r.Arms.at(1);
    second = arm.Arm;
    arm.Status = "environment_failure";
    arm.ExitCode = -1;
    arm.DurationMS = 0;
    arm.Error = "could not create arm directory";
    arm.CombinedLogSHA256.clear();
    arm.FinalMessageSHA256.reset();
    arm.ReportedTokens.reset();
    arm.ObservedModel.reset();
    arm.Score = score{};
  });
  // A regular file now stands where the arm's folder would be. For an arm that never started, this
  // must not count against it.
  removeAll(joinPath(folder, "arm-" + second));
  ASSERT_TRUE(writeWholeFile(joinPath(folder, "arm-" + second), "a file"));

  auto bundle = loadBundle(ResourcesView(test_support::bundledResources()));
  ASSERT_TRUE(bundle);
  Verification v = checkRunFolder(folder, *bundle).result;
  EXPECT_EQ(v.verdict, "verified") << joined(v.findings);

  // A nonzero total for an arm that never ran is the only finding; EXPECT_EQ compares the whole
  // joined string exactly.
  editReceipt(folder, [](receipt& edited) { edited.Arms[1].Score.TotalPoints = 2; });
  v = checkRunFolder(folder, *bundle).result;
  EXPECT_EQ(v.verdict, "mismatch");
  EXPECT_EQ(joined(v.findings),
            "arm-" + second + " score.total_points: recorded 2, the agent never ran, so 0");
}

TEST(VerifyRun, CancelledRunWithoutArmsIsVerified) {
  TempDir dir;
  // The AgentPlan constructor's arguments are used as they stand; its object must stay alive while
  // the run executes.
  test_support::AgentPlan agent("", false);
  auto srv = test_support::makeTestServer(dir.path());
  ASSERT_TRUE(srv);
  auto admitted = srv->registry.admit();
  ASSERT_TRUE(admitted);
  // The context is cancelled before executeRun is called. The test expects the run to end
  // cancelled and its output folder to still verify.
  admitted->ctx->cancel();
  executeRun(srv->setup, srv->registry, admitted->ctx, admitted->runID, {"A", "B"});
  auto state = srv->registry.find(admitted->runID);
  ASSERT_TRUE(state && state->Status == "cancelled");
  Verification v = checkRunFolder(state->OutputFolder, srv->setup.bundle).result;
  EXPECT_EQ(v.verdict, "verified") << joined(v.findings);
}

// A study of two runs of arm A, made once by the study driver; each test changes a copy.
class VerifyStudyTest : public MadeOnceTest<VerifyStudyTest> {
 public:
  static std::string make(const TempDir& parent) {
    // Makes a study folder of two repeats of arm A under parent/studies and returns its path.
    return test_support::makeStudyFolder(parent.file("studies"), {"A"}, 2);
  }

 protected:
  // Parses STUDY.json from the folder. On a parse failure it records a nonfatal failure and
  // returns a default record, so the case can still run.
  static StudyRecord studyOf(const std::string& folder) {
    auto s = parseStudyFile(readWholeFile(joinPath(folder, "STUDY.json")).value_or(""));
    EXPECT_TRUE(s) << s.error().message;
    return s ? *s : StudyRecord{};
  }
  // Writes the record back through studyFileText, so only the edited fields differ from the form
  // the study writer produces.
  static void writeStudy(const std::string& folder, const StudyRecord& s) {
    EXPECT_TRUE(writeWholeFile(joinPath(folder, "STUDY.json"), studyFileText(s)));
  }
};

TEST_F(VerifyStudyTest, UntouchedStudyAndItsRunsAreVerified) {
  const std::string folder = copy();
  EXPECT_TRUE(isStudyFolder(folder));
  StudyVerification v = verifyStudyFolder(folder, bundle());
  EXPECT_EQ(v.study.verdict, "verified") << joined(v.study.findings);
  const StudyRecord s = studyOf(folder);
  // verifyStudyFolder reports the runs in the order STUDY.json lists them, and each result carries
  // its folder name.
  ASSERT_EQ(v.runs.size(), 2u);
  for (std::size_t i = 0; i < v.runs.size(); ++i) {
    EXPECT_EQ(v.runs[i].folder, s.Runs[i]);
    EXPECT_EQ(v.runs[i].result.verdict, "verified") << joined(v.runs[i].result.findings);
  }
}

TEST_F(VerifyStudyTest, StudiesThatDoNotMatchTheirRuns) {
  struct Case {
    const char* name;
    std::function<void(const std::string& folder, StudyRecord& s)> change;
    std::string verdict;
    std::string findings;  // a regular expression for the study's findings joined by "; "
    std::vector<std::string> runVerdicts;
    // What keeps each listed run from standing for the study ("-" for nothing), then "|" and
    // the number of folders the study does not list.
    std::string plan;
  };
  // Each case edits the parsed study record, and sometimes the folder, then writes the record back
  // before verifying.
  Case cases[] = {
      {"a listed run that is missing",
       [](const std::string& folder, StudyRecord& s) { removeAll(joinPath(folder, s.Runs[1])); },
       "incomplete",
       "runs not verified: \\w+",
       {"verified", "incomplete"},
       "-,missing|0"},
      {"runs of other arms",
       [](const std::string&, StudyRecord& s) {
         // The runs recorded only arm A, so naming arms A and B flags both runs as mismatched
         // against the study. The runs themselves are untouched and still verify.
         s.Arms = {"A", "B"};
       },
       "mismatch",
       "\\w+ requested arms: recorded A, the study's are A, B; "
       "\\w+ requested arms: recorded A, the study's are A, B",
       {"verified", "verified"},
       "mismatch,mismatch|0"},
      {"another protocol than its runs'",
       [](const std::string&, StudyRecord& s) { s.Protocol.TaskPacketSHA256 = "ab"; },
       "mismatch",
       "\\w+ protocol\\.task_packet_sha256: recorded \"" + kDigest +
           "\", the study's is \"ab\"; \\w+ protocol\\.task_packet_sha256: .*",
       {"verified", "verified"},
       "mismatch,mismatch|0"},
      {"a run folder it does not list",
       [](const std::string&, StudyRecord& s) { s.Runs.pop_back(); },
       "mismatch",
       "runs: recorded 1 of the 2 repeats of a complete study; \\w+: a run folder STUDY\\.json "
       "does not list",
       {"verified"},
       "-|1"},
      {"a run the study has not listed yet",
       [](const std::string&, StudyRecord& s) {
         // Marking the study as running turns the unlisted run from a mismatch into an incomplete
         // verdict, because the study has not ended.
         s.Runs.pop_back();
         s.Status = "running";
       },
       "incomplete",
       "\\w+: a run folder STUDY\\.json does not list yet \\(the study has not ended\\)",
       {"verified"},
       "-|1"},
      {"more runs than repeats",
       [](const std::string&, StudyRecord& s) { s.Repeats = 1; },
       "mismatch",
       "runs: recorded 2, more than the 1 repeats",
       {"verified", "verified"},
       "-,-|0"},
      {"a run listed twice",
       [](const std::string&, StudyRecord& s) {
         // With three repeats and a cancelled status, the only findings are the duplicate entry
         // and the second folder that is now unlisted.
         s.Runs[1] = s.Runs[0];
         s.Repeats = 3;
         s.Status = "cancelled";
       },
       "mismatch",
       "runs: recorded \\w+ twice; \\w+: a run folder STUDY\\.json does not list",
       {"verified"},
       "-|1"},
      {"a run named outside the study",
       [](const std::string&, StudyRecord& s) {
         // A name that climbs out of the study folder names no run. The real second folder is then
         // unlisted, and only the first run is verified.
         s.Runs[1] = "../" + s.Runs[1];
         s.Status = "cancelled";
       },
       "mismatch",
       "runs: recorded \\.\\./\\w+, which names no folder in it; \\w+: a run folder STUDY\\.json "
       "does not list",
       {"verified"},
       "-|1"},
      {"a run whose log changed",
       [](const std::string& folder, StudyRecord& s) {
         // The broken run is a mismatch of its own and makes the study a mismatch through "runs
         // not verified". It still fits the study's plan, so its plan entry is "-".
         const std::string log = joinPath(folder, s.Runs[0] + "/arm-A/codex-combined.log");
         EXPECT_TRUE(writeWholeFile(log, "another log"));
       },
       "mismatch",
       "runs not verified: \\w+",
       {"mismatch", "verified"},
       "-,-|0"},
      {"a first-schema record",
       [](const std::string&, StudyRecord& s) { s.Schema = std::string(kStudySchemaV1); },
       "verified",
       "",
       {"verified", "verified"},
       "-,-|0"},
      {"a run cut off, without a receipt as expected",
       [](const std::string& folder, StudyRecord& s) {
         // A run recorded as interrupted must have no receipt. It is neither listed in Runs nor
         // unlisted, which gives "-|0" with one listed run.
         fs::remove(toFsPath(joinPath(folder, s.Runs[1] + "/RECEIPT.json")));
         s.InterruptedRuns = {s.Runs[1]};
         s.Runs.pop_back();
         s.Status = "running";
       },
       "verified",
       "",
       {"verified"},
       "-|0"},
      {"a run cut off that has a receipt",
       [](const std::string&, StudyRecord& s) {
         // Keeping the receipt of a run recorded as interrupted is a mismatch.
         s.InterruptedRuns = {s.Runs[1]};
         s.Runs.pop_back();
         s.Status = "running";
       },
       "mismatch",
       "\\w+: an interrupted run with a receipt",
       {"verified"},
       "-|0"},
      {"a run cut off whose folder is gone",
       [](const std::string& folder, StudyRecord& s) {
         // An interrupted run whose folder is gone makes the study incomplete rather than
         // mismatched.
         removeAll(joinPath(folder, s.Runs[1]));
         s.InterruptedRuns = {s.Runs[1]};
         s.Runs.pop_back();
         s.Status = "running";
       },
       "incomplete",
       "\\w+: the folder of an interrupted run is missing",
       {"verified"},
       "-|0"},
      {"a run both listed and cut off",
       [](const std::string&, StudyRecord& s) {
         // The second run is now both listed and interrupted, which counts as listing it twice.
         // "../x" names no folder in the study.
         s.InterruptedRuns = {s.Runs[1], "../x"};
       },
       "mismatch",
       "interrupted_runs: recorded \\w+ twice; interrupted_runs: recorded \\.\\./x, which names "
       "no folder in it",
       {"verified", "verified"},
       "-,-|0"},
      {"a folder name that is not its study's",
       [](const std::string&, StudyRecord& s) { s.StudyID = "0123"; },
       "mismatch",
       "folder name: recorded \\w+_study_0123, found \\w+",
       {"verified", "verified"},
       "-,-|0"},
  };
  // Each case starts from a fresh copy: the record is read, changed and written back, and the
  // folder is then verified.
  for (const auto& c : cases) {
    const std::string folder = copy();
    StudyRecord s = studyOf(folder);
    c.change(folder, s);
    writeStudy(folder, s);
    StudyVerification v = verifyStudyFolder(folder, bundle());
    EXPECT_EQ(v.study.verdict, c.verdict) << c.name << ": " << joined(v.study.findings);
    EXPECT_TRUE(std::regex_match(joined(v.study.findings), std::regex(c.findings)))
        << c.name << ": " << joined(v.study.findings);
    std::vector<std::string> runVerdicts;
    std::string plan;
    // Builds the plan string from the runs in listed order: the offPlan reason for each run, or
    // "-" when it has none. A missing second run gives "-,missing", and a trailing "|0" records
    // zero unlisted folders.
    for (const auto& run : v.runs) {
      runVerdicts.push_back(run.result.verdict);
      auto off = v.offPlan.find(run.folder);
      plan += (plan.empty() ? "" : ",") + (off == v.offPlan.end() ? "-" : off->second);
    }
    EXPECT_EQ(runVerdicts, c.runVerdicts) << c.name;
    EXPECT_EQ(plan + "|" + std::to_string(v.unlisted.size()), c.plan) << c.name;
  }
}

TEST_F(VerifyStudyTest, StudyFileThatCannotBeRead) {
  struct Case {
    const char* name;
    // "-" cannot be valid JSON, so it serves as the marker for removing the file.
    std::string text;  // written as STUDY.json; "-" removes it
    std::string verdict, findings;
  } cases[] = {
      {"removed", "-", "incomplete", "STUDY.json: missing"},
      {"not in its exact form", "{}", "mismatch", "STUDY.json: schema is missing or malformed"},
  };
  for (const auto& c : cases) {
    const std::string folder = copy();
    const std::string path = joinPath(folder, "STUDY.json");
    // Removing the file makes the study incomplete. Writing "{}" keeps a file that lacks its
    // schema, which makes it a mismatch.
    if (c.text == "-") {
      removeAll(path);
    } else {
      ASSERT_TRUE(writeWholeFile(path, c.text));
    }
    StudyVerification v = verifyStudyFolder(folder, bundle());
    EXPECT_EQ(v.study.verdict, c.verdict) << c.name;
    EXPECT_EQ(joined(v.study.findings), c.findings) << c.name;
    // No run results are reported when the record cannot be read, and both run folders then count
    // as unlisted.
    EXPECT_TRUE(v.runs.empty()) << c.name;
    // Without a plan, no run in the folder stands for the study.
    EXPECT_EQ(v.unlisted.size(), 2u) << c.name;
  }
}

}  // namespace
}  // namespace zevu
