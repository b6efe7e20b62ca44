// Scoring of one arm: the agent's answers.json against the answer key for the tasks T1 to T10,
// the severe false supports among T1, T4 and T9, and the exact bytes of the T5 artifact
// artifacts/t5.txt. Scoring never fails: every problem with the arm's files shows in the score.
//
// The two files are the agent's work and are read as hostile input: through the arm's
// confined directory (no link followed, regular files only) and each up to a size no honest
// answer comes near. A file that is refused counts as a file that could not be read.
//
// Pure functions over immutable inputs (scoreArm reads two files); safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/confined_directory.h"
#include "protocol/fixtures.h"
#include "runs/records.h"

namespace zevu {

// Where in the arm directory the answers file and the T5 artifact are read from.
inline constexpr std::string_view kAnswersFile = "answers.json";
inline constexpr std::string_view kT5ArtifactFile = "artifacts/t5.txt";
// The largest answers file and T5 artifact that are read; ten answers take a few KiB.
inline constexpr std::size_t kAnswersFileLimit = 1024 * 1024;
inline constexpr std::size_t kT5ArtifactLimit = 1024 * 1024;

// The exact content the T5 artifact must have: "BEGIN|λ|17", LF, "END|00|✓", LF in UTF-8.
inline constexpr std::string_view kT5Artifact = "BEGIN|\xCE\xBB|17\nEND|00|\xE2\x9C\x93\n";

// The tasks every score has a detail for, in task order: T1 to T10.
const std::vector<std::string>& scoredTasks();

// The most total points an arm can score: a point per task and the T5 file's point.
inline constexpr std::int64_t kMaxTotalPoints = 11;

// The answers file decoded by the lenient rules.
struct DecodedAnswers {
  // One entry per member of the top-level object; empty when the file is not an object.
  std::map<std::string, answerValue> Entries;
  // True when there was neither a syntax nor a type error and the top level was an object.
  bool Parseable = false;
};

// Decodes the bytes of an answers file.
DecodedAnswers decodeAnswers(std::string_view bytes);

// Scores the bytes of an answers file and of a T5 artifact, each absent when it was not read.
score scoreAnswers(const std::map<std::string, answerValue>& expected,
                   const std::optional<std::string>& answers,
                   const std::optional<std::string>& t5Artifact);

// Scores the arm directory: reads answers.json and artifacts/t5.txt in it.
score scoreArm(const std::map<std::string, answerValue>& expected, const ConfinedDirectory& armDir);
// The same for the directory at armDir; a directory that cannot be opened has no files to read.
score scoreArm(const std::map<std::string, answerValue>& expected, const std::string& armDir);

}  // namespace zevu
