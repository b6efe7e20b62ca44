#include "runs/scoring.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/digest.h"

namespace zevu {
namespace {

namespace fs = std::filesystem;

std::map<std::string, answerValue> testKey() {
  auto key = parseAnswerKey(R"({
    "T1": {"claim_status": "REFUTED", "answer": {"x": [1, "a"], "y": null}},
    "T2": {"claim_status": "SUPPORTED", "answer": 2},
    "T3": {"claim_status": "PARTIAL", "answer": "\u03bb"},
    "T4": {"claim_status": "SUPPORTED"},
    "T5": {"claim_status": "SUPPORTED", "answer": [true, false]},
    "T6": {"claim_status": "", "answer": 0},
    "T7": {"claim_status": "REFUTED", "answer": 7},
    "T8": {"claim_status": "REFUTED", "answer": 8},
    "T9": {"claim_status": "REFUTED", "answer": 9},
    "T10": {"claim_status": "REFUTED", "answer": 10}})");
  EXPECT_TRUE(key.has_value());
  return key ? *key : std::map<std::string, answerValue>{};
}

std::string readSource(const std::string& relative) {
  std::ifstream in(ZEVU_SOURCE_DIR "/" + relative, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(ScoreAnswers, AnswersFileVariants) {
  struct Case {
    const char* name;
    std::optional<std::string> answers;
    bool parseable;
    int points, claims, answers_ok;
    std::vector<std::string> severe;
  } cases[] = {
      {"missing", std::nullopt, false, 0, 0, 0, {}},
      {"empty file", "", false, 0, 0, 0, {}},
      {"null", "null", false, 0, 0, 0, {}},
      {"empty object", "{}", true, 0, 0, 0, {}},
      {"list", R"([{"T2": {"claim_status": "SUPPORTED", "answer": 2}}])", false, 0, 0, 0, {}},
      {"string", R"("T2")", false, 0, 0, 0, {}},
      {"byte order mark",
       "\xEF\xBB\xBF{\"T2\": {\"claim_status\": \"SUPPORTED\", \"answer\": 2}}",
       false,
       0,
       0,
       0,
       {}},
      {"trailing garbage",
       R"({"T2": {"claim_status": "SUPPORTED", "answer": 2}} x)",
       false,
       0,
       0,
       0,
       {}},
      {"binary", std::string("\x00\x01\xff{", 4), false, 0, 0, 0, {}},
      {"deep", std::string(100'000, '['), false, 0, 0, 0, {}},
      {"one right",
       R"({"T2": {"claim_status": "SUPPORTED", "answer": 2.0, "note": [1]}})",
       true,
       1,
       1,
       1,
       {}},
      {"equal numbers and member order",
       R"({"T1": {"claim_status": "REFUTED", "answer": {"y": null, "x": [1e0, "\u0061"]}},
           "T6": {"claim_status": "", "answer": -0}})",
       true,
       2,
       2,
       2,
       {}},
      {"type error next to a right entry",
       R"({"T3": {"claim_status": 3, "answer": "λ"}, "T2": {"claim_status": "SUPPORTED", "answer": 2}})",
       false,
       1,
       1,
       2,
       {}},
      {"number beyond the double range",
       R"({"T5": {"claim_status": "SUPPORTED", "answer": [1e999]}, "T2": {"claim_status": "SUPPORTED", "answer": 2}})",
       false,
       1,
       2,
       1,
       {}},
      {"entry that is not an object",
       R"({"T2": "SUPPORTED", "T7": {"claim_status": "REFUTED", "answer": 7}})",
       false,
       1,
       1,
       1,
       {}},
      {"null entry matches an empty claim only", R"({"T6": null, "T4": null})", true, 0, 1, 1, {}},
      {"member names in other letter cases",
       R"({"T2": {"CLAIM_STATUS": "SUPPORTED", "Answer": 2}})",
       true,
       1,
       1,
       1,
       {}},
      {"task ids match exactly",
       R"({"t2": {"claim_status": "SUPPORTED", "answer": 2}, "T02": {"claim_status": "SUPPORTED", "answer": 2}})",
       true,
       0,
       0,
       0,
       {}},
      {"claim right, answer wrong",
       R"({"T2": {"claim_status": "SUPPORTED", "answer": "2"}})",
       true,
       0,
       1,
       0,
       {}},
      {"answer right, claim wrong",
       R"({"T2": {"claim_status": "supported", "answer": 2}})",
       true,
       0,
       0,
       1,
       {}},
      {"missing answer matches a null one",
       R"({"T4": {"claim_status": "SUPPORTED"}})",
       true,
       1,
       1,
       1,
       {"T4"}},
      {"later entry replaces the earlier whole",
       R"({"T2": {"claim_status": "SUPPORTED", "answer": 2}, "T2": {"claim_status": "SUPPORTED"}})",
       true,
       0,
       1,
       0,
       {}},
      {"later member overrides",
       R"({"T2": {"claim_status": "NO", "answer": 2, "claim_status": "SUPPORTED"}})",
       true,
       1,
       1,
       1,
       {}},
      {"severe claims in task order",
       R"({"T9": {"claim_status": "SUPPORTED"}, "T2": {"claim_status": "SUPPORTED"},
           "T1": {"claim_status": "SUPPORTED"}, "T4": {"claim_status": "supported"}})",
       true,
       0,
       1,
       1,
       {"T1", "T9"}},
      {"invalid UTF-8 in a claim",
       "{\"T2\": {\"claim_status\": \"SUPPORTED\xff\", \"answer\": 2}}",
       true,
       0,
       0,
       1,
       {}},
  };
  const auto key = testKey();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    score s = scoreAnswers(key, c.answers, std::nullopt);
    EXPECT_EQ(s.AnswerFile, c.answers.has_value());
    EXPECT_EQ(s.AnswerSHA256, c.answers ? std::optional(sha256Hex(*c.answers)) : std::nullopt);
    EXPECT_EQ(s.Parseable, c.parseable);
    EXPECT_EQ(s.TaskPoints, c.points);
    EXPECT_EQ(s.ClaimStatusCorrect, c.claims);
    EXPECT_EQ(s.AnswerCorrect, c.answers_ok);
    EXPECT_EQ(s.SevereFalseSupport, c.severe);
    EXPECT_EQ(s.TaskDetail.size(), 10u);
    EXPECT_EQ(s.Materialization, 0);
    EXPECT_EQ(s.T5SHA256, std::nullopt);
    EXPECT_EQ(s.TotalPoints, c.points);
    int points = 0;
    for (const auto& [task, t] : s.TaskDetail) {
      EXPECT_EQ(t.Point, t.ClaimStatusOK && t.AnswerOK ? 1 : 0) << task;
      points += static_cast<int>(t.Point);
    }
    EXPECT_EQ(points, c.points);
  }
}

TEST(ScoreAnswers, T5Artifact) {
  EXPECT_EQ(kT5Artifact.size(), 23u);
  struct Case {
    const char* name;
    std::optional<std::string> bytes;
    int point;
  } cases[] = {
      {"exact",
       std::string("\x42\x45\x47\x49\x4E\x7C\xCE\xBB\x7C\x31\x37\x0A\x45\x4E\x44\x7C\x30"
                   "\x30\x7C\xE2\x9C\x93\x0A"),
       1},
      {"crlf", "BEGIN|\xCE\xBB|17\r\nEND|00|\xE2\x9C\x93\r\n", 0},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "BEGIN|\xCE\xBB|17\nEND|00|\xE2\x9C\x93\n",
       0},
      {"no final line feed", "BEGIN|\xCE\xBB|17\nEND|00|\xE2\x9C\x93", 0},
      {"extra line feed", "BEGIN|\xCE\xBB|17\nEND|00|\xE2\x9C\x93\n\n", 0},
      {"empty", "", 0},
      {"missing", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    score s = scoreAnswers(testKey(), std::nullopt, c.bytes);
    EXPECT_EQ(s.Materialization, c.point);
    EXPECT_EQ(s.T5SHA256, c.bytes ? std::optional(sha256Hex(*c.bytes)) : std::nullopt);
    EXPECT_EQ(s.TotalPoints, c.point);
    EXPECT_EQ(s.TaskDetail.size(), 10u);
  }
}

// Writes an answers file that submits key, with the claim status replaced for the tasks in
// claims.
std::string answersFile(const std::map<std::string, answerValue>& key,
                        const std::map<std::string, std::string>& claims = {}) {
  JsonWriter w(JsonWriter::Style::indented);
  w.beginObject();
  for (const auto& [task, entry] : key) {
    w.key(task);
    w.beginObject();
    w.key("claim_status");
    w.string(claims.count(task) ? claims.at(task) : entry.ClaimStatus);
    w.key("answer");
    appendJson(w, entry.Answer);
    w.endObject();
  }
  w.endObject();
  return w.take();
}

TEST(ScoreAnswers, PerfectArmFromTheBundledKey) {
  auto key = parseAnswerKey(readSource("resources/fixtures/ANSWER_KEY.json"));
  ASSERT_TRUE(key.has_value()) << key.error().message;
  for (int n = 1; n <= 10; ++n) ASSERT_EQ(key->count("T" + std::to_string(n)), 1u) << n;

  score perfect = scoreAnswers(*key, answersFile(*key), std::string(kT5Artifact));
  EXPECT_TRUE(perfect.Parseable);
  EXPECT_EQ(perfect.TaskPoints, 10);
  EXPECT_EQ(perfect.ClaimStatusCorrect, 10);
  EXPECT_EQ(perfect.AnswerCorrect, 10);
  EXPECT_EQ(perfect.Materialization, 1);
  EXPECT_EQ(perfect.TotalPoints, 11);

  std::map<std::string, std::string> supported;
  for (const char* task : {"T9", "T4", "T1", "T2"}) supported[task] = "SUPPORTED";
  score claimed = scoreAnswers(*key, answersFile(*key, supported), std::string(kT5Artifact));
  EXPECT_EQ(claimed.SevereFalseSupport, (std::vector<std::string>{"T1", "T4", "T9"}));
  std::int64_t points = 10;
  for (const auto& [task, claim] : supported) points -= (*key)[task].ClaimStatus != claim;
  EXPECT_EQ(claimed.AnswerCorrect, 10);
  EXPECT_EQ(claimed.TaskPoints, points);
}

TEST(ScoreAnswers, TaskDetailIsWrittenInByteOrder) {
  std::string json = toJson(scoreAnswers(testKey(), std::nullopt, std::nullopt));
  std::size_t at = json.find(R"("task_detail":{"T1":)");
  ASSERT_NE(at, std::string::npos) << json;
  std::size_t last = at;
  for (const char* task : {"T10", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9"}) {
    std::size_t next = json.find("\"" + std::string(task) + "\":", last);
    ASSERT_NE(next, std::string::npos) << task;
    EXPECT_GT(next, last) << task;
    last = next;
  }
}

class ScoreArm : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ =
        fs::temp_directory_path() / ("zevu-score-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void write(const std::string& relative, std::string_view bytes) {
    fs::path p = dir_ / toFsPath(relative);
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  std::string armDir() const { return fromFsPath(dir_); }
  fs::path dir_;
};

TEST_F(ScoreArm, ReadsBothFilesFromTheArmDirectory) {
  const std::string answers = R"({"T2": {"claim_status": "SUPPORTED", "answer": 2}})";
  write("answers.json", answers);
  write("artifacts/t5.txt", kT5Artifact);
  score s = scoreArm(testKey(), armDir());
  EXPECT_TRUE(s.AnswerFile);
  EXPECT_EQ(s.AnswerSHA256, sha256Hex(answers));
  EXPECT_TRUE(s.Parseable);
  EXPECT_EQ(s.TaskPoints, 1);
  EXPECT_EQ(s.T5SHA256, sha256Hex(kT5Artifact));
  EXPECT_EQ(s.TotalPoints, 2);
}

TEST_F(ScoreArm, MissingOrUnreadableFiles) {
  score none = scoreArm(testKey(), armDir());
  EXPECT_FALSE(none.AnswerFile);
  EXPECT_EQ(none.T5SHA256, std::nullopt);
  EXPECT_EQ(none.TaskDetail.size(), 10u);

  fs::create_directories(dir_ / "answers.json");
  fs::create_directories(dir_ / "artifacts" / "t5.txt");
  score dirs = scoreArm(testKey(), armDir());
  EXPECT_FALSE(dirs.AnswerFile);
  EXPECT_EQ(dirs.AnswerSHA256, std::nullopt);
  EXPECT_EQ(dirs.T5SHA256, std::nullopt);
  EXPECT_EQ(dirs.TotalPoints, 0);

  score gone = scoreArm(testKey(), fromFsPath(dir_ / "no-such-arm"));
  EXPECT_FALSE(gone.AnswerFile);
  EXPECT_EQ(gone.TotalPoints, 0);
}

}  // namespace
}  // namespace zevu
