/*
 * Builds the view of one arm of a finished run from its receipt, its folder and the bundle, and
 * writes that view as JSON. viewArm finds the arm's receipt entry by key and copies its recorded
 * fields. It then opens the arm's folder through openArmFolder and reads the answers file, the
 * start of the final message, the log's size and, for an arm that did not complete, the log's
 * tail, with readStart and logTail each reading under a byte limit. Last, it lines up each scored
 * task's expected answer, given answer and score detail. appendJson writes the resulting view in a
 * fixed layout, and appendAnswer writes each answer as an object or as null.
 */
#include "runs/arm_view.h"

#include <algorithm>

#include "base/paths.h"
#include "base/text.h"
#include "platform/confined_directory.h"
#include "platform/digest.h"
#include "runs/arm.h"
#include "runs/scoring.h"

namespace zevu {
namespace {

// The key is always written, so an answer that is absent shows up as null rather than being left
// out.
void appendAnswer(JsonWriter& w, std::string_view name, const std::optional<answerValue>& v) {
  w.key(name);
  if (!v) return w.null();
  w.beginObject();
  w.member("claim_status", v->ClaimStatus);
  w.member("answer", v->Answer);
  w.endObject();
}

// The first limit bytes (or fewer) of the file rel of dir, and its size; nothing when it
// cannot be read.
std::optional<std::pair<std::string, std::uint64_t>> readStart(const ConfinedDirectory& dir,
                                                               std::string_view rel,
                                                               std::size_t maxBytes,
                                                               std::size_t limit) {
  auto file = dir.openFile(rel, maxBytes);
  if (!file) return std::nullopt;
  // Only as many bytes as will be kept are allocated: the file's size or limit, whichever is
  // smaller.
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), limit)), '\0');
  std::size_t have = 0;
  // readAt may return fewer bytes than asked, so reading goes on until the buffer is full; a
  // zero-length read means the file ended early, and the string is cut down to what was read.
  while (have < out.size()) {
    auto n = file->readAt(have, std::span<char>(out.data() + have, out.size() - have));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    have += *n;
  }
  out.resize(have);
  // The second value is the whole file size, not the bytes read, so a caller can tell that the
  // text was cut.
  return std::make_pair(std::move(out), file->size());
}

// The last lines of the log's last kLogTailBytes: a first line cut by that window is dropped,
// and so are blank lines and a line break's carriage return.
std::vector<std::string> logTail(const ConfinedDirectory& dir) {
  auto file = dir.openFile(kCombinedLogFile, kAgentOutputLimit);
  if (!file) return {};
  // Only the last kLogTailBytes are read: for a 10000-byte log, reading starts at byte 5904 and
  // takes 4096 bytes.
  const std::uint64_t from = file->size() > kLogTailBytes ? file->size() - kLogTailBytes : 0;
  std::string bytes(static_cast<std::size_t>(file->size() - from), '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    auto n = file->readAt(from + have, std::span<char>(bytes.data() + have, bytes.size() - have));
    if (!n) return {};
    if (*n == 0) break;
    have += *n;
  }
  bytes.resize(have);
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A window that starts inside the log most likely starts mid-line, so everything up to the first
  // newline is skipped; a window with no newline at all yields no lines.
  if (from > 0) {
    start = bytes.find('\n');
    start = start == std::string::npos ? bytes.size() : start + 1;
  }
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string_view line(bytes.data() + start, end - start);
    // Blank lines and lines of only spaces and tabs are dropped.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") != std::string_view::npos) {
      // The limit of three times the line's length leaves room for every byte to be replaced by a
      // three-byte U+FFFD, so a line is made valid UTF-8 without being shortened.
      lines.push_back(utf8Prefix(line, line.size() * 3));
    }
    // At the last line, end is bytes.size(), so start moves past the end and the loop stops.
    start = end + 1;
  }
  // Only the newest kLogTailLines are kept, oldest first.
  if (lines.size() > kLogTailLines) lines.erase(lines.begin(), lines.end() - kLogTailLines);
  return lines;
}

}  // namespace

Result<ConfinedDirectory> openArmFolder(const std::string& runFolder, const std::string& key) {
  const std::string name = "arm-" + key;
  // A key holding a separator turns into more than one part and is refused before anything is
  // opened, so the name can only point at a single entry in the run folder.
  auto parts = splitRelativePath(name);
  if (!parts || parts->size() != 1) return fail("open " + name + ": names no folder");
  return ConfinedDirectory::open(joinPath(runFolder, name));
}

void appendJson(JsonWriter& w, const ArmView& v) {
  const armReceipt& a = v.Arm;
  w.beginObject();
  w.member("run_id", v.RunID);
  w.member("arm", a.Arm);
  w.member("label", a.Label);
  w.member("status", a.Status);
  w.member("exit_code", a.ExitCode);
  w.member("duration_ms", a.DurationMS);
  w.member("reported_tokens", a.ReportedTokens);
  w.member("observed_model", a.ObservedModel);
  w.member("error", a.Error);
  w.member("same_protocol", v.SameProtocol);
  w.key("tasks");
  w.beginArray();
  for (const auto& t : v.Tasks) {
    w.beginObject();
    w.member("task", t.Task);
    appendAnswer(w, "expected", t.Expected);
    appendAnswer(w, "given", t.Given);
    w.member("claim_status_ok", t.ClaimStatusOK);
    w.member("answer_ok", t.AnswerOK);
    w.member("point", t.Point);
    w.member("severe_false_support", t.SevereFalseSupport);
    w.endObject();
  }
  w.endArray();
  w.key("t5");
  w.beginObject();
  w.member("expected_sha256", v.T5ExpectedSHA256);
  w.member("found_sha256", v.T5FoundSHA256);
  w.member("point", v.T5Point);
  w.endObject();
  w.key("final_message");
  w.beginObject();
  // Byte counts are unsigned in the view but are written as int64.
  w.member("bytes", static_cast<std::int64_t>(v.FinalMessageBytes));
  w.member("text", v.FinalMessageText);
  w.member("truncated", v.FinalMessageTruncated);
  w.endObject();
  w.key("log");
  w.beginObject();
  w.member("bytes", static_cast<std::int64_t>(v.LogBytes));
  w.member("sha256", v.LogSHA256);
  w.member("tail", v.LogTail);
  w.endObject();
  w.endObject();
}

Result<ArmView> viewArm(const std::string& runFolder, const receipt& r, const std::string& key,
                        const Bundle& bundle) {
  // The first arm in the receipt whose key matches is the one shown.
  auto arm =
      std::find_if(r.Arms.begin(), r.Arms.end(), [&](const armReceipt& a) { return a.Arm == key; });
  if (arm == r.Arms.end()) return fail("arm not found", ErrorKind::notFound);
  ArmView v;
  v.RunID = r.RunID;
  v.Arm = *arm;
  // SameProtocol compares the run's whole protocol with the current bundle's fingerprint, while
  // sameKey below compares only the answer key's digest.
  v.SameProtocol = r.Protocol == bundle.fingerprint();
  v.LogSHA256 = arm->CombinedLogSHA256;
  // The expected T5 digest comes from the built-in artifact, not from the receipt.
  v.T5ExpectedSHA256 = sha256Hex(kT5Artifact);
  v.T5FoundSHA256 = arm->Score.T5SHA256;
  v.T5Point = arm->Score.Materialization;
  // The key in use says nothing of a run that was scored with another.
  const bool sameKey = r.Protocol.AnswerKeySHA256 == sha256Hex(bundle.answerKey);

  // What the agent left, read as the scorer reads it; an arm that never ran has no folder.
  auto dir = openArmFolder(runFolder, key);
  // Stays empty when there is no folder or no readable answers file, so every task then shows no
  // given answer.
  DecodedAnswers given;
  if (dir) {
    if (auto answers = dir->readFile(kAnswersFile, kAnswersFileLimit)) {
      given = decodeAnswers(*answers);
    }
    // A character that starts within what is shown ends at most three bytes further.
    if (auto message =
            readStart(*dir, kFinalMessageFile, kFinalMessageLimit, kFinalMessageShownBytes + 3)) {
      std::size_t shown = 0;
      v.FinalMessageBytes = message->second;
      // shown receives the bytes actually kept. With 65535 'm' bytes followed by a two-byte λ, the
      // λ would cross the 65536-byte limit, so 65535 bytes are shown and truncated is set.
      v.FinalMessageText = utf8Prefix(message->first, kFinalMessageShownBytes, &shown);
      v.FinalMessageTruncated = shown < message->second;
    }
    // The size is taken from the file on disk, while LogSHA256 above is the digest that was
    // recorded.
    if (auto log = dir->openFile(kCombinedLogFile, kAgentOutputLimit)) v.LogBytes = log->size();
    // The tail is read only for an arm that did not complete, where it helps show why.
    if (arm->Status != armStatus::kCompleted) v.LogTail = logTail(*dir);
  }

  const auto& severe = arm->Score.SevereFalseSupport;
  // Every scored task gets an entry, even one missing from the score's detail; its flags then stay
  // false and its point stays 0.
  for (const std::string& task : scoredTasks()) {
    ArmTaskView t;
    t.Task = task;
    if (sameKey) {
      // Expected answers are shown only when the run was scored with the current key, since
      // another key's answers would not explain that run's score.
      if (auto e = bundle.expected.find(task); e != bundle.expected.end()) t.Expected = e->second;
    }
    if (auto g = given.Entries.find(task); g != given.Entries.end()) t.Given = g->second;
    if (auto s = arm->Score.TaskDetail.find(task); s != arm->Score.TaskDetail.end()) {
      t.ClaimStatusOK = s->second.ClaimStatusOK;
      t.AnswerOK = s->second.AnswerOK;
      t.Point = s->second.Point;
    }
    // A task counts as a severe false support only when the score's list names it.
    t.SevereFalseSupport = std::find(severe.begin(), severe.end(), task) != severe.end();
    v.Tasks.push_back(std::move(t));
  }
  return v;
}

}  // namespace zevu
