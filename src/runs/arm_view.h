// One arm of a finished run, as a person looking into why it scored what it did wants to see
// it: what the receipt records of the arm, per task the answer key's claim and answer beside
// what the agent gave and how that was scored, the T5 artifact's digest against the one the key
// asks for, the start of the agent's final message and the size and recorded digest of its log,
// and for an arm that did not complete the last lines of its log, which say why.
//
// Everything in the arm's folder is the agent's and is read as the scorer reads it: through the
// arm's confined directory, each file under its limit; the final message is read only as far as
// it is shown. Plain functions of the files and a const bundle: safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "platform/confined_directory.h"
#include "protocol/bundle.h"
#include "runs/records.h"

namespace zevu {

// The most of a final message an arm view holds.
inline constexpr std::size_t kFinalMessageShownBytes = 64 * 1024;
// The most lines, and the most bytes, of the end of the log of an arm that did not complete.
inline constexpr std::size_t kLogTailLines = 12;
inline constexpr std::size_t kLogTailBytes = 4 * 1024;

struct ArmTaskView {
  std::string Task;
  std::optional<answerValue> Expected;  // none when the run was made with another answer key
  std::optional<answerValue> Given;     // none when the agent gave no answer for the task
  bool ClaimStatusOK = false;           // as scored
  bool AnswerOK = false;
  std::int64_t Point = 0;
  bool SevereFalseSupport = false;
};

struct ArmView {
  std::string RunID;
  armReceipt Arm;
  bool SameProtocol = false;
  std::vector<ArmTaskView> Tasks;  // T1 to T10
  std::string T5ExpectedSHA256;
  std::optional<std::string> T5FoundSHA256;
  std::int64_t T5Point = 0;
  std::uint64_t FinalMessageBytes = 0;
  std::string FinalMessageText;  // its start, cut at a character, invalid bytes replaced
  bool FinalMessageTruncated = false;
  std::uint64_t LogBytes = 0;
  std::string LogSHA256;  // as recorded
  // Of an arm that did not complete: the last lines of its log (from its last kLogTailBytes,
  // as valid UTF-8), oldest first; none for an arm that completed.
  std::vector<std::string> LogTail;
};

void appendJson(JsonWriter& writer, const ArmView& value);

// The view of arm key of the run whose receipt is r, in the run folder runFolder. Fails (not
// found) when key is not one of the run's arms.
[[nodiscard]] Result<ArmView> viewArm(const std::string& runFolder, const receipt& r,
                                      const std::string& key, const Bundle& bundle);

// The folder of arm key in the run folder runFolder, held as the arm held it; fails when key
// names no single folder or the folder cannot be opened (an arm that never ran has none).
[[nodiscard]] Result<ConfinedDirectory> openArmFolder(const std::string& runFolder,
                                                      const std::string& key);

}  // namespace zevu
