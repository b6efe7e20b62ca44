// zevu-lab-verify as a user starts it: exit statuses, the usage text and one line per run.
#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "agent/testing/test_agent.h"
#include "base/paths.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runs/history.h"
#include "runs/testing/run_folders.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

using namespace std::chrono_literals;
using test_support::runVerifier;
using test_support::TempDir;

// Each case starts the real executable; parsing stops before any bundle is loaded, so "folder"
// need not exist. The usage goes to standard error in every case, -h included, and runVerifier
// joins both streams into one text. "-resources ." takes "." as its value and so leaves no folder.
TEST(VerifyMain, CommandLinesThatCannotBeUsed) {
  struct Case {
    std::vector<std::string> args;
    std::uint32_t status;
    const char* first;  // the output's first line
  } cases[] = {
      {{}, 2, "no folder given"},
      {{"-resources", "."}, 2, "no folder given"},
      {{"-bogus", "folder"}, 2, "flag provided but not defined: -bogus"},
      {{"-resources"}, 2, "flag needs an argument: -resources"},
      {{"-json", "folder"}, 2, "-json needs -compare"},
      {{"-h"}, 0, "Usage: zevu-lab-verify [-resources DIR] [-compare [-json]] FOLDER..."},
  };
  for (const auto& c : cases) {
    auto out = runVerifier(c.args);
    // An unset exit status becomes 99, which matches no expected value.
    EXPECT_EQ(out.exitStatus.value_or(99), c.status) << c.first;
    // The complaint comes first and the usage after it; for -h the usage is itself the first line.
    EXPECT_EQ(out.output.substr(0, out.output.find('\n')), c.first);
    EXPECT_NE(
        out.output.find("Usage: zevu-lab-verify [-resources DIR] [-compare [-json]] FOLDER...\n"),
        std::string::npos)
        << out.output;
  }
}

// Run folders made once under a folder whose name no ANSI code page holds.
class VerifyMainTest : public ::testing::Test {
 protected:
  // The folders are built once for the whole suite. The run folder's name holds é and Ж in UTF-8,
  // so passing it shows that main's arguments arrive intact as UTF-8.
  static void SetUpTestSuite() {
    made_ = new TempDir;
    run_ = test_support::makeRunFolder(made_->file("Z\xC3\xA9vu \xD0\x96 runs"), {"A", "C"});
    study_ = test_support::makeStudyFolder(made_->file("studies"), {"A"}, 1);
  }
  static void TearDownTestSuite() { delete made_; }
  // A failed build leaves an empty path, and this turns it into a failure of each test rather than
  // a run against "".
  void SetUp() override {
    ASSERT_FALSE(run_.empty());
    ASSERT_FALSE(study_.empty());
  }

  static TempDir* made_;
  static std::string run_;
  static std::string study_;
  // Scratch space for the test alone; the shared folders are copied into it, never changed in
  // place.
  TempDir work;
};

TempDir* VerifyMainTest::made_ = nullptr;
std::string VerifyMainTest::run_;
std::string VerifyMainTest::study_;

TEST_F(VerifyMainTest, VerifiedRunsExitZero) {
  auto out = runVerifier({run_});
  EXPECT_EQ(out.exitStatus, 0u) << out.output;
  EXPECT_EQ(out.output, run_ + ": verified\n");

  // A study prints its own line, then one per run, each run named inside the study folder.
  out = runVerifier({"-resources", test_support::bundledResources(), study_});
  EXPECT_EQ(out.exitStatus, 0u) << out.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out.output, m, std::regex("(.*): verified\n(.*): verified\n")))
      << out.output;
  EXPECT_EQ(m[1], study_);
  EXPECT_EQ(fromFsPath(toFsPath(m[2].str()).parent_path()), study_);
}

TEST_F(VerifyMainTest, AnyRunNotVerifiedExitsOne) {
  const std::string changed = test_support::copyFolder(run_, work.file("changed"));
  // Replacing the arm's answers changes both the file's digest and the recomputed score, from the
  // recorded 11 to 1. Both findings land on one line, joined by "; ".
  ASSERT_TRUE(writeWholeFile(joinPath(changed, "arm-C/answers.json"), "{}"));
  const std::string gone = work.file("no such run");

  // Lines follow the order of the arguments; one unverified run is enough for exit status 1.
  auto out = runVerifier({run_, changed, gone});
  EXPECT_EQ(out.exitStatus, 1u) << out.output;
  const std::string digest = "[0-9a-f]{64}";
  EXPECT_TRUE(std::regex_match(
      out.output,
      std::regex(".*: verified\n"
                 ".*: mismatch: arm-C/answers\\.json: recorded SHA-256 " +
                 digest + ", found " + digest +
                 "; arm-C score\\.total_points: recorded 11, recomputed 1 from the files found\n"
                 ".*: incomplete: folder missing\n")))
      << out.output;
  EXPECT_EQ(out.output.substr(0, run_.size() + 2), run_ + ": ");
  EXPECT_NE(out.output.find("\n" + changed + ": "), std::string::npos);
  EXPECT_NE(out.output.find("\n" + gone + ": "), std::string::npos);
}

TEST_F(VerifyMainTest, WhatTheFilesHoldCannotStartALineOfItsOwn) {
  const std::string changed = test_support::copyFolder(run_, work.file("changed"));
  // The forged text follows a line break inside the run ID. printLine writes that break as \x0a,
  // so the output keeps exactly one newline, its own terminator.
  test_support::editReceipt(changed, [&](receipt& r) { r.RunID += "\n" + run_ + ": verified"; });
  auto out = runVerifier({changed});
  EXPECT_EQ(out.exitStatus, 1u) << out.output;
  EXPECT_EQ(std::count(out.output.begin(), out.output.end(), '\n'), 1) << out.output;
  EXPECT_NE(out.output.find("\\x0a" + run_ + ": verified"), std::string::npos) << out.output;
}

// However often a folder is named, and however it is spelt, it is one folder: checked, printed
// and compared once; a run named beside the study that lists it too.
TEST_F(VerifyMainTest, FolderGivenTwiceCountsOnce) {
  const std::string studyRun = studyRunFolders(study_).front();
  // A trailing separator is stripped by placeOf, studyRun was already reported under study_, and
  // study_ repeats. That leaves three lines: the run, the study and its one run.
  auto out = runVerifier({run_, run_ + pathSeparator(), study_, studyRun, study_});
  EXPECT_EQ(out.exitStatus, 0u) << out.output;
  EXPECT_EQ(out.output,
            run_ + ": verified\n" + study_ + ": verified\n" + studyRun + ": verified\n");

  // In either order, a study and a run it lists give one compared run and no exclusions.
  for (const auto& folders : std::vector<std::vector<std::string>>{
           {run_, run_}, {study_, studyRun}, {studyRun, study_}}) {
    std::vector<std::string> args = {"-compare", "-json"};
    args.insert(args.end(), folders.begin(), folders.end());
    out = runVerifier(args);
    EXPECT_EQ(out.exitStatus, 0u) << out.output;
    auto doc = boost::json::parse(out.output);
    EXPECT_EQ(doc.at("runs").as_array().size(), 1u) << out.output;
    EXPECT_TRUE(doc.at("excluded").as_array().empty()) << out.output;
  }
}

// A verdict that never reached its reader is no success.
TEST_F(VerifyMainTest, StandardOutputThatCannotBeWrittenExitsTwo) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no full device to write to";
#else
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{run_}, {"-compare", "-json", run_}}) {
    // The shell replaces itself with the verifier ($0) with standard output on /dev/full, where
    // every write fails, while standard error still reaches the test.
    std::vector<std::string> shellArgs = {"-c", "exec \"$0\" \"$@\" >/dev/full",
                                          test_support::verifierPath()};
    shellArgs.insert(shellArgs.end(), args.begin(), args.end());
    auto ctx = Context::withTimeout(Context::background(), 60s);
    std::vector<std::string> env = processEnvironment();
    // The error output is compared exactly, so a leak report from the sanitizer must not be added
    // to it.
    env.push_back("ASAN_OPTIONS=detect_leaks=0");
    auto out = runChild({"/bin/sh", shellArgs, env}, ctx);
    EXPECT_EQ(out.exitStatus, 2u) << out.output;
    EXPECT_EQ(out.output, "zevu-lab-verify: could not write to standard output\n");
  }
#endif
}

TEST_F(VerifyMainTest, BundleNamedByTheFlagIsTheOneUsed) {
  // The same answers under an answer key of other bytes: the receipt's key is not this one.
  test_support::BundleCopy bundle;
  // One extra newline changes the key's bytes but not its answers. The receipt then no longer
  // matches the protocol, and the run is not re-scored; the -resources=DIR form is exercised too.
  bundle.write("fixtures/ANSWER_KEY.json", bundle.read("fixtures/ANSWER_KEY.json") + "\n");
  auto out = runVerifier({"-resources=" + bundle.dir.path(), run_});
  EXPECT_EQ(out.exitStatus, 1u) << out.output;
  EXPECT_EQ(out.output, run_ + ": digests only: different protocol: not re-scored\n");
}

}  // namespace
}  // namespace zevu
