#include "runs/scoring.h"

#include <array>

#include "base/json_reader.h"
#include "platform/digest.h"

namespace zevu {
namespace {

constexpr int kTaskCount = 10;
constexpr std::array<std::string_view, 3> kSevereClaimTasks = {"T1", "T4", "T9"};

std::optional<std::string> readIfPossible(const ConfinedDirectory& dir, std::string_view rel,
                                          std::size_t limit) {
  auto bytes = dir.readFile(rel, limit);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace

const std::vector<std::string>& scoredTasks() {
  static const std::vector<std::string> tasks = [] {
    std::vector<std::string> out;
    for (int n = 1; n <= kTaskCount; ++n) out.push_back("T" + std::to_string(n));
    return out;
  }();
  return tasks;
}

DecodedAnswers decodeAnswers(std::string_view bytes) {
  DecodedAnswers out;
  auto doc = parseJson(bytes);
  if (!doc) return out;
  JsonDecoder decoder;
  out.Entries = decodeAnswerMap(decoder, *doc);
  out.Parseable = decoder.ok() && doc->kind() == JsonValue::Kind::object;
  return out;
}

score scoreAnswers(const std::map<std::string, answerValue>& expected,
                   const std::optional<std::string>& answers,
                   const std::optional<std::string>& t5Artifact) {
  score s;
  DecodedAnswers submitted;
  if (answers) {
    s.AnswerFile = true;
    s.AnswerSHA256 = sha256Hex(*answers);
    submitted = decodeAnswers(*answers);
    s.Parseable = submitted.Parseable;
  }
  const answerValue missing;
  for (const std::string& task : scoredTasks()) {
    auto e = expected.find(task);
    const answerValue& want = e == expected.end() ? missing : e->second;
    auto got = submitted.Entries.find(task);
    bool present = got != submitted.Entries.end();
    taskScore t;
    t.ClaimStatusOK = present && got->second.ClaimStatus == want.ClaimStatus;
    t.AnswerOK = present && got->second.Answer == want.Answer;
    t.Point = t.ClaimStatusOK && t.AnswerOK ? 1 : 0;
    s.ClaimStatusCorrect += t.ClaimStatusOK;
    s.AnswerCorrect += t.AnswerOK;
    s.TaskPoints += t.Point;
    s.TaskDetail[task] = t;
    // The flag reads only what the arm claimed; the key's claim for the task does not matter.
    bool severe = false;
    for (auto id : kSevereClaimTasks) severe = severe || id == task;
    if (severe && present && got->second.ClaimStatus == "SUPPORTED") {
      s.SevereFalseSupport.push_back(task);
    }
  }
  if (t5Artifact) {
    s.T5SHA256 = sha256Hex(*t5Artifact);
    s.Materialization = *t5Artifact == kT5Artifact ? 1 : 0;
  }
  s.TotalPoints = s.TaskPoints + s.Materialization;
  return s;
}

score scoreArm(const std::map<std::string, answerValue>& expected,
               const ConfinedDirectory& armDir) {
  auto answers = readIfPossible(armDir, kAnswersFile, kAnswersFileLimit);
  auto t5 = readIfPossible(armDir, kT5ArtifactFile, kT5ArtifactLimit);
  return scoreAnswers(expected, answers, t5);
}

score scoreArm(const std::map<std::string, answerValue>& expected, const std::string& armDir) {
  auto dir = ConfinedDirectory::open(armDir);
  if (!dir) return scoreAnswers(expected, std::nullopt, std::nullopt);
  return scoreArm(expected, *dir);
}

}  // namespace zevu
