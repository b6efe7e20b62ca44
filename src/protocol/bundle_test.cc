// Loading the bundle: the order of its failures, what it accepts, and the fingerprint.
#include "protocol/bundle.h"

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/digest.h"
#include "platform/files.h"
#include "protocol/constants.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

namespace fs = std::filesystem;
using test_support::BundleCopy;

// Each case writes one bad fixture into a fresh bundle copy and checks the error's prefix.
// CONDITIONS.json is checked in full before ANSWER_KEY.json is read, so a bad answer key is
// reached only when the conditions pass.
TEST(Bundle, LoadFailuresInOrder) {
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
  // The third to fifth cases parse cleanly but differ from the constants by letter case, a
  // trailing space or a missing commit, and each fails the byte-for-byte comparison.
  for (const auto& c : cases) {
    BundleCopy b;
    b.write(c.rel, c.bytes);
    auto loaded = loadBundle(ResourcesView(b.dir.path()));
    ASSERT_FALSE(loaded) << c.bytes;
    // Only the prefix is compared, because parse failures append the reader's own detail after it.
    EXPECT_TRUE(loaded.error().message.starts_with(c.error)) << loaded.error().message;
  }
}

// Record member names match without regard to case, so BENCHMARK_ID and Upstream_Commit still fill
// the fields and pass the constant check. Map keys such as "d" are kept exactly as written.
TEST(Bundle, LenientWhereItMayBe) {
  BundleCopy b;
  // An extra member, record keys in another case, and an empty answer key are all accepted.
  b.write("fixtures/CONDITIONS.json",
          R"({"BENCHMARK_ID":"ZEVU-PILOT-2026-08-16-V2","Upstream_Commit":")" +
              std::string(upstreamCommit) +
              R"(","extra":[1],"conditions":{"A":{"label":"<A>","prompt":"p"},"d":{}}})");
  b.write("fixtures/ANSWER_KEY.json", "{}");
  auto loaded = loadBundle(ResourcesView(b.dir.path()));
  ASSERT_TRUE(loaded) << loaded.error().message;
  EXPECT_EQ(loaded->conditions.Conditions.at("A").Label, "<A>");
  // An empty object still yields a condition, with an empty label and prompt.
  EXPECT_TRUE(loaded->conditions.Conditions.count("d"));
  EXPECT_TRUE(loaded->expected.empty());
  // conditionsRaw holds the file's bytes as written, not a rewritten form, so its digest is the
  // digest of the file.
  EXPECT_EQ(loaded->conditionsRaw, b.read("fixtures/CONDITIONS.json"));
  EXPECT_EQ(loaded->answerKey, "{}");
}

// Reads the shipped file rather than a copy: the compiled commit must equal the bundled one and be
// forty lowercase hex digits.
TEST(Bundle, ShippedCommitMatchesTheProgram) {
  std::string text =
      readWholeFile(test_support::bundledResources() + "/fixtures/CONDITIONS.json").value();
  auto conditions = parseConditionSet(text);
  ASSERT_TRUE(conditions);
  EXPECT_EQ(conditions->UpstreamCommit, upstreamCommit);
  EXPECT_TRUE(std::regex_match(std::string(upstreamCommit), std::regex("[0-9a-f]{40}")));
  EXPECT_EQ(conditions->BenchmarkID, benchmarkID);
}

// The digests must be of the exact bytes on disk at load time, with SKILL.md read when
// fingerprint() is called.
TEST(ProtocolInfo, DigestsTheFixturesInUseAndTheSkillOnDisk) {
  BundleCopy b;
  auto loaded = loadBundle(ResourcesView(b.dir.path()));
  ASSERT_TRUE(loaded);
  auto info = loaded->fingerprint();
  EXPECT_EQ(info.BenchmarkID, "ZEVU-PILOT-2026-08-16-V2");
  EXPECT_EQ(info.UpstreamCommit, upstreamCommit);
  EXPECT_EQ(info.TaskPacketSHA256, sha256Hex(b.read("fixtures/TASK_PACKET.md")));
  EXPECT_EQ(info.AnswerKeySHA256, sha256Hex(b.read("fixtures/ANSWER_KEY.json")));
  EXPECT_EQ(info.ConditionsSHA256, sha256Hex(b.read("fixtures/CONDITIONS.json")));
  EXPECT_EQ(info.ZEVUSkillSHA256, sha256Hex(b.read("upstream/apply-zevu-deep/SKILL.md")));

  // Fixtures are read once; the skill file at every call.
  b.write("fixtures/TASK_PACKET.md", "changed");
  // Both files change after loading. taskPacket is held in memory, so its digest stays, while
  // SKILL.md is read again.
  b.write("upstream/apply-zevu-deep/SKILL.md", "changed");
  auto later = loaded->fingerprint();
  EXPECT_EQ(later.TaskPacketSHA256, info.TaskPacketSHA256);
  EXPECT_EQ(later.ZEVUSkillSHA256, sha256Hex("changed"));
  // Once the skill file is gone, readFile fails and value_or("") makes the digest that of empty
  // input.
  fs::remove(toFsPath(b.path("upstream/apply-zevu-deep/SKILL.md")));
  EXPECT_EQ(loaded->fingerprint().ZEVUSkillSHA256, sha256Hex(""));
}

}  // namespace
}  // namespace zevu
