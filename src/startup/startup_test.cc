// Start-up: finding the resources, loading the bundle, building the service record.
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/digest.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "startup/bundle.h"
#include "startup/constants.h"
#include "startup/logger.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// A writable copy of the bundled resources.
struct bundleCopy {
  // Each copy lives in its own temporary directory, so a test may alter files without touching the
  // shipped bundle.
  TempDir dir;
  bundleCopy() {
    fs::copy(toFsPath(testing::bundledResources()), toFsPath(dir.path()),
             fs::copy_options::recursive);
  }
  // Paths are relative to the copy's root.
  std::string path(const std::string& rel) const { return dir.file(rel); }
  void write(const std::string& rel, const std::string& bytes) const {
    EXPECT_TRUE(writeWholeFile(path(rel), bytes));
  }
  // A missing file reads as empty text rather than as a failure.
  std::string read(const std::string& rel) const { return readWholeFile(path(rel)).value_or(""); }
};

// Sets an environment variable for the length of a scope.
class scopedEnv {
 public:
  // The previous value, or its absence, is saved before the change so that the destructor can
  // restore exactly that state.
  scopedEnv(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), saved_(getEnv(name_)) {
    EXPECT_TRUE(value ? setEnv(name_, *value) : unsetEnv(name_));
  }
  // A destructor cannot report a failed restore, so the result is discarded.
  ~scopedEnv() { (void)(saved_ ? setEnv(name_, *saved_) : unsetEnv(name_)); }

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Candidates are tried in order: the flag directory if it qualifies, otherwise the bundle beside
// the executable.
TEST(FindResources, CandidatesInOrder) {
  bundleCopy good;
  auto chosen = findResources("  " + good.dir.path() + " ");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->root(), good.dir.path()) << "the flag's text is trimmed";

  // A flag directory that does not qualify is passed over silently for the one beside the
  // executable.
  bundleCopy noIndex;
  // Without web/index.html this copy does not qualify.
  fs::remove(toFsPath(noIndex.path("web/index.html")));
  auto fallback = findResources(noIndex.dir.path());
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->root(), testing::bundledResources());

  bundleCopy indexIsDir;
  fs::remove(toFsPath(indexIsDir.path("web/index.html")));
  // A directory named index.html does not count as the page, so this copy falls back too.
  fs::create_directories(toFsPath(indexIsDir.path("web/index.html")));
  EXPECT_EQ(findResources(indexIsDir.dir.path())->root(), testing::bundledResources());

  // The three markers are all that is tested: a bundle without its JSON fixtures is chosen,
  // and loading it then fails.
  bundleCopy noConditions;
  fs::remove(toFsPath(noConditions.path("fixtures/CONDITIONS.json")));
  auto chosenAnyway = findResources(noConditions.dir.path());
  ASSERT_TRUE(chosenAnyway);
  EXPECT_EQ(chosenAnyway->root(), noConditions.dir.path());
  // The error names the relative path and the system's reason.
  EXPECT_EQ(loadBundle(*chosenAnyway).error().message,
            "open fixtures/CONDITIONS.json: no such file or directory");
}

TEST(Bundle, LoadFailuresInOrder) {
  // The condition cases are: extra bytes before the object, a number for the identifier, an
  // identifier that differs in case, one with a trailing space, and one with no commit; the last
  // case is an answer key that is an array.
  struct Case {
    std::string rel, bytes, error;
  } cases[] = {
      {"fixtures/CONDITIONS.json", "\xEF\xBB\xBF{}", "parse conditions: "},
      {"fixtures/CONDITIONS.json", R"({"benchmark_id": 5})", "parse conditions: "},
      {"fixtures/CONDITIONS.json",
       R"({"benchmark_id":"zevu-pilot-2026-08-16-v2","upstream_commit":")" +
           std::string(upstreamCommit) + "\"}",
       "bundled condition metadata does not match runner constants"},
      {"fixtures/CONDITIONS.json",
       R"({"benchmark_id":"ZEVU-PILOT-2026-08-16-V2 ","upstream_commit":")" +
           std::string(upstreamCommit) + "\"}",
       "bundled condition metadata does not match runner constants"},
      {"fixtures/CONDITIONS.json", R"({"benchmark_id":"ZEVU-PILOT-2026-08-16-V2"})",
       "bundled condition metadata does not match runner constants"},
      {"fixtures/ANSWER_KEY.json", "[]", "parse answer key: "},
  };
  // Each case writes one bad fixture into a fresh copy, and only the start of the error message is
  // compared.
  for (const auto& c : cases) {
    bundleCopy b;
    b.write(c.rel, c.bytes);
    auto loaded = loadBundle(resourcesView(b.dir.path()));
    ASSERT_FALSE(loaded) << c.bytes;
    EXPECT_TRUE(loaded.error().message.starts_with(c.error)) << loaded.error().message;
  }
}

TEST(Bundle, LenientWhereItMayBe) {
  bundleCopy b;
  // An extra member, record keys in another case, and an empty answer key are all accepted.
  b.write("fixtures/CONDITIONS.json",
          R"({"BENCHMARK_ID":"ZEVU-PILOT-2026-08-16-V2","Upstream_Commit":")" +
              std::string(upstreamCommit) +
              R"(","extra":[1],"conditions":{"A":{"label":"<A>","prompt":"p"},"d":{}}})");
  b.write("fixtures/ANSWER_KEY.json", "{}");
  auto loaded = loadBundle(resourcesView(b.dir.path()));
  ASSERT_TRUE(loaded) << loaded.error().message;
  // The label is kept as written, angle brackets included.
  EXPECT_EQ(loaded->conditions.Conditions.at("A").Label, "<A>");
  EXPECT_TRUE(loaded->conditions.Conditions.count("d"));
  // An empty answer-key object yields no expected entries.
  EXPECT_TRUE(loaded->expected.empty());
  // conditionsRaw holds the file's exact bytes, which protocolInfo later digests.
  EXPECT_EQ(loaded->conditionsRaw, b.read("fixtures/CONDITIONS.json"));
  // The answer key is also kept as its raw text.
  EXPECT_EQ(loaded->answerKey, "{}");
}

// The shipped conditions file must agree with the compiled constants, and the commit must be 40
// lowercase hex digits.
TEST(Bundle, ShippedCommitMatchesTheProgram) {
  std::string text =
      readWholeFile(testing::bundledResources() + "/fixtures/CONDITIONS.json").value();
  auto conditions = parseConditionSet(text);
  ASSERT_TRUE(conditions);
  EXPECT_EQ(conditions->UpstreamCommit, upstreamCommit);
  EXPECT_TRUE(std::regex_match(std::string(upstreamCommit), std::regex("[0-9a-f]{40}")));
  EXPECT_EQ(conditions->BenchmarkID, benchmarkID);
}

// The explicit agent path is kept even though it does not exist, and a fresh record has no runs
// and no active run.
TEST(NewServer, CapabilityAgentAndOutputBase) {
  testing::TempDir out;
  auto a =
      newServer(resourcesView(testing::bundledResources()), "  /no/such/codex ", " " + out.path());
  auto b = newServer(resourcesView(testing::bundledResources()), "x", out.path());
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::regex_match((*a)->token, std::regex("[0-9a-f]{64}")));
  EXPECT_NE((*a)->token, (*b)->token);
  EXPECT_EQ((*a)->codexPath, "/no/such/codex") << "an explicit path is trimmed, not tested";
  EXPECT_EQ((*a)->outputBase, out.path());
  EXPECT_TRUE((*a)->runs.empty());
  EXPECT_EQ((*a)->activeRun, "");

  {
    // Surrounding whitespace in the variable is trimmed.
    scopedEnv env("ZEVU_LAB_OUTPUT_DIR", " " + out.file("from-env") + "\t");
    auto c = newServer(resourcesView(testing::bundledResources()), "x", "   ");
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)->outputBase, out.file("from-env"));
  }
  {
    scopedEnv env("ZEVU_LAB_OUTPUT_DIR", std::nullopt);
    scopedEnv home(
#ifdef _WIN32
        "USERPROFILE",
#else
        "HOME",
#endif
        out.path());
    // An empty argument and an unset variable fall back to Documents under the home directory.
    auto d = newServer(resourcesView(testing::bundledResources()), "x", "");
    ASSERT_TRUE(d);
    EXPECT_EQ((*d)->outputBase, joinPath(out.path(), joinPath("Documents", "ZEVU Lab Runs")));
  }
  {
    scopedEnv env("ZEVU_LAB_OUTPUT_DIR", std::nullopt);
#ifdef _WIN32
    scopedEnv home("USERPROFILE", std::nullopt);
    const char* want = "find home directory: %userprofile% is not defined";
#else
    scopedEnv home("HOME", std::nullopt);
    const char* want = "find home directory: $HOME is not defined";
#endif
    // Without a home directory, the error message wraps the platform's lookup message.
    auto e = newServer(resourcesView(testing::bundledResources()), "x", "");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message, want);
  }
}

// A PATH entry that does not exist keeps the search-path lookup empty, isolating the variable and
// bundled-copy steps.
TEST(NewServer, FindCodexOrder) {
  testing::TempDir dir;
  scopedEnv localAppData("LOCALAPPDATA", std::nullopt);
  scopedEnv path("PATH", dir.file("empty-bin"));
  {
    scopedEnv named("ZEVU_LAB_CODEX", "  " + dir.path() + " ");  // a directory: passed over
    EXPECT_EQ(findCodex(), "");
  }
  std::string agent = dir.file("agent");
  ASSERT_TRUE(writeWholeFile(agent, "x"));
  {
    scopedEnv named("ZEVU_LAB_CODEX", " " + agent + " ");
    EXPECT_EQ(findCodex(), agent);
  }
  std::string bundled = joinPath(dir.path(), "Programs/ChatGPT/resources/codex.exe");
  ASSERT_TRUE(createDirectories(fromFsPath(toFsPath(bundled).parent_path())));
  ASSERT_TRUE(writeWholeFile(bundled, "x"));
  // The named file does not exist, so the bundled copy wins.
  scopedEnv named("ZEVU_LAB_CODEX", dir.file("missing"));
  scopedEnv appData("LOCALAPPDATA", dir.path());
  EXPECT_EQ(findCodex(), joinPath(dir.path(), joinPath("Programs", "ChatGPT/resources/codex.exe")));
}

// The record is built over a writable copy so that its files can be changed afterwards.
TEST(ProtocolInfo, DigestsTheFixturesInUseAndTheSkillOnDisk) {
  bundleCopy b;
  testing::TempDir out;
  auto s = newServer(resourcesView(b.dir.path()), "x", out.path());
  ASSERT_TRUE(s);
  auto info = (*s)->protocolInfo();
  // The identifier comes from the compiled constant, not from the file.
  EXPECT_EQ(info.BenchmarkID, "ZEVU-PILOT-2026-08-16-V2");
  EXPECT_EQ(info.UpstreamCommit, upstreamCommit);
  EXPECT_EQ(info.TaskPacketSHA256, sha256Hex(b.read("fixtures/TASK_PACKET.md")));
  EXPECT_EQ(info.AnswerKeySHA256, sha256Hex(b.read("fixtures/ANSWER_KEY.json")));
  EXPECT_EQ(info.ConditionsSHA256, sha256Hex(b.read("fixtures/CONDITIONS.json")));
  EXPECT_EQ(info.ZEVUSkillSHA256, sha256Hex(b.read("upstream/apply-zevu-deep/SKILL.md")));

  // Fixtures are read once; the skill file at every call.
  b.write("fixtures/TASK_PACKET.md", "changed");
  b.write("upstream/apply-zevu-deep/SKILL.md", "changed");
  auto later = (*s)->protocolInfo();
  EXPECT_EQ(later.TaskPacketSHA256, info.TaskPacketSHA256);
  EXPECT_EQ(later.ZEVUSkillSHA256, sha256Hex("changed"));
  fs::remove(toFsPath(b.path("upstream/apply-zevu-deep/SKILL.md")));
  // With the file removed the read fails, and the digest equals that of empty text.
  EXPECT_EQ((*s)->protocolInfo().ZEVUSkillSHA256, sha256Hex(""));
}

// The log line starts with the date and time, then the message and a newline.
TEST(Logger, LineFormat) {
  EXPECT_TRUE(std::regex_match(logLine("boom"),
                               std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} boom\n)")));
}

}  // namespace
}  // namespace zevu
