#include "runs/verify.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>

#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/confined_directory.h"
#include "platform/digest.h"
#include "runs/arm.h"
#include "runs/records.h"
#include "runs/scoring.h"
#include "runs/study_design.h"
#include "runs/study_record.h"

namespace zevu {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kReceiptFile = "RECEIPT.json";
constexpr std::string_view kStudyFile = "STUDY.json";

// In the order the verdicts outrank each other.
enum class Severity { note, incomplete, mismatch };

Severity severityOf(std::string_view verdict) {
  if (verdict == verdicts::kMismatch) return Severity::mismatch;
  if (verdict == verdicts::kIncomplete) return Severity::incomplete;
  return Severity::note;
}

// The findings of one verification and the worst of them, which makes the verdict.
class Findings {
 public:
  void add(Severity severity, std::string text) {
    worst_ = worst_ ? std::max(*worst_, severity) : severity;
    texts_.push_back(std::move(text));
  }

  std::size_t size() const { return texts_.size(); }

  Verification result() const {
    Verification out;
    if (worst_) {
      switch (*worst_) {
        case Severity::mismatch:
          out.verdict = verdicts::kMismatch;
          break;
        case Severity::incomplete:
          out.verdict = verdicts::kIncomplete;
          break;
        case Severity::note:
          out.verdict = verdicts::kDigestsOnly;
          break;
      }
    }
    out.findings = texts_;
    return out;
  }

 private:
  std::optional<Severity> worst_;
  std::vector<std::string> texts_;
};

std::string listText(const std::vector<std::string>& items) {
  if (items.empty()) return "none";
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The cause in an error worded "<operation> <name>: <cause>", which a finding names itself.
std::string causeOf(const std::string& message, std::string_view name) {
  const std::string lead = std::string(name) + ": ";
  auto at = message.find(lead);
  return at == std::string::npos ? message : message.substr(at + lead.size());
}

// Whether nothing at all stands at path. A refused read does not say whether the file is gone
// or is there in a form that may not be read (a link, a directory), which are different
// verdicts; the entry itself is looked at, never what a link points to.
bool nothingAt(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(toFsPath(path), ec).type() == fs::file_type::not_found;
}

void note(CheckInputs* inputs, const std::string& path) {
  if (inputs) inputs->note(path);
}

// A file of a folder as the verifier finds it.
struct FoundFile {
  enum class State { read, missing, refused };
  State state = State::missing;
  std::string bytes;  // when read whole
  std::string cause;  // when refused
};

FoundFile readFound(const ConfinedDirectory& dir, std::string_view rel, std::size_t limit,
                    CheckInputs* inputs) {
  const std::string path = joinPath(dir.path(), rel);
  note(inputs, path);
  auto bytes = dir.readFile(rel, limit);
  if (bytes) return {FoundFile::State::read, std::move(*bytes), {}};
  if (nothingAt(path)) return {};
  return {FoundFile::State::refused, {}, causeOf(bytes.error().message, rel)};
}

// The SHA-256 of a file of a folder, read in blocks (a log may be hundreds of MiB), in the
// place of its bytes.
FoundFile digestFound(const ConfinedDirectory& dir, std::string_view rel, std::size_t limit,
                      CheckInputs* inputs) {
  const std::string path = joinPath(dir.path(), rel);
  note(inputs, path);
  Sha256 digest;
  Status read = dir.readInBlocks(rel, limit, [&](std::string_view block) { digest.update(block); });
  if (read) return {FoundFile::State::read, digest.finishHex(), {}};
  if (nothingAt(path)) return {};
  return {FoundFile::State::refused, {}, causeOf(read.error().message, rel)};
}

// Opens a folder as the arm held its own; a folder that cannot be opened adds its finding.
std::optional<ConfinedDirectory> openFolder(const std::string& path, const std::string& what,
                                            Findings& findings, CheckInputs* inputs) {
  note(inputs, path);
  auto dir = ConfinedDirectory::open(path);
  if (dir) return std::move(*dir);
  if (nothingAt(path)) {
    findings.add(Severity::incomplete, what + "missing");
  } else {
    findings.add(Severity::mismatch, what + "refused: " + causeOf(dir.error().message, path));
  }
  return std::nullopt;
}

// The stamp that begins the name of a folder made at the receipt time t
// ("2026-08-16T10:00:00.5Z" makes "20260816T100000Z"), or nothing when t is not in that form.
std::optional<std::string> stampOf(const std::string& t) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (t.size() < kShape.size() + 1 || t.back() != 'Z') return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool digit = t[i] >= '0' && t[i] <= '9';
    if (kShape[i] == 'd' ? !digit : t[i] != kShape[i]) return std::nullopt;
  }
  return t.substr(0, 4) + t.substr(5, 2) + t.substr(8, 2) + "T" + t.substr(11, 2) +
         t.substr(14, 2) + t.substr(17, 2) + "Z";
}

// Checks that the folder is named by the stamp of its record's time and the rest of its name.
void checkFolderName(Findings& findings, const std::string& folder, std::string_view timeField,
                     const std::string& time, const std::string& rest) {
  auto stamp = stampOf(time);
  if (!stamp) {
    findings.add(Severity::mismatch,
                 std::string(timeField) + ": recorded " + time + ", which is no time");
    return;
  }
  const std::string name = lastComponent(folder);
  if (name != *stamp + rest) {
    findings.add(Severity::mismatch, "folder name: recorded " + *stamp + rest + ", found " + name);
  }
}

// Adds one finding per leaf where the JSON forms of recorded and found differ, named by its
// path below path: "<path>.<member>: recorded <value>, <word> <value>".
void addDifferences(Findings& findings, const std::string& path, const JsonValue* recorded,
                    const JsonValue* found, std::string_view word) {
  if (recorded && found && *recorded == *found) return;
  if (recorded && found && recorded->kind() == JsonValue::Kind::object &&
      found->kind() == JsonValue::Kind::object) {
    for (const auto& m : recorded->asObject()) {
      addDifferences(findings, path + "." + m.name, &m.value, found->find(m.name), word);
    }
    for (const auto& m : found->asObject()) {
      if (!recorded->find(m.name))
        addDifferences(findings, path + "." + m.name, nullptr, &m.value, word);
    }
    return;
  }
  auto text = [](const JsonValue* v) { return v ? toJson(*v) : std::string("none"); };
  findings.add(Severity::mismatch, path + ": recorded " + text(recorded) + ", " +
                                       std::string(word) + " " + text(found));
}

template <class T>
void addRecordDifferences(Findings& findings, const std::string& path, const T& recorded,
                          const T& found, std::string_view word) {
  // Both are written by this program, so their JSON forms always parse.
  auto a = parseJson(toJson(recorded));
  auto b = parseJson(toJson(found));
  if (a && b) addDifferences(findings, path, &*a, &*b, word);
}

// Checks the file rel of an arm against the digest recorded for it, or, when none was
// recorded (the arm could not read one), that there is still none to read. True when it holds.
bool checkDigest(Findings& findings, const ConfinedDirectory& dir, const std::string& arm,
                 std::string_view rel, std::size_t limit,
                 const std::optional<std::string>& recorded, CheckInputs* inputs) {
  const std::string name = arm + "/" + std::string(rel);
  FoundFile found = digestFound(dir, rel, limit, inputs);
  if (!recorded) {
    if (found.state != FoundFile::State::read) return true;
    findings.add(Severity::mismatch,
                 name + ": recorded none, found one with SHA-256 " + found.bytes);
    return false;
  }
  switch (found.state) {
    case FoundFile::State::missing:
      findings.add(Severity::incomplete, name + ": missing");
      return false;
    case FoundFile::State::refused:
      findings.add(Severity::mismatch, name + ": refused: " + found.cause);
      return false;
    case FoundFile::State::read:
      break;
  }
  if (found.bytes == *recorded) return true;
  findings.add(Severity::mismatch,
               name + ": recorded SHA-256 " + *recorded + ", found " + found.bytes);
  return false;
}

void checkArm(Findings& findings, const std::string& runFolder, const armReceipt& arm,
              const Bundle& bundle, bool rescore, CheckInputs* inputs) {
  const std::string name = "arm-" + arm.Arm;
  auto parts = splitRelativePath(name);
  if (!parts || parts->size() != 1) {
    findings.add(Severity::mismatch, "arms: recorded arm " + arm.Arm + ", which names no folder");
    return;
  }
  // An arm that stopped before the agent's call (its folder could not be made or filled) left
  // no evidence in its folder, which may not even be a folder; checkArmStatus holds it to the
  // default score, whatever the key.
  if (arm.Status == armStatus::kEnvironmentFailure) {
    if (arm.FinalMessageSHA256) {
      findings.add(Severity::mismatch, name + "/" + std::string(kFinalMessageFile) +
                                           ": recorded SHA-256 " + *arm.FinalMessageSHA256 +
                                           " of an arm that never called the agent");
    }
    return;
  }
  // An arm whose agent moved or replaced its folder left nothing the service wrote or read
  // there; what stands at its name now is the agent's, and checkArmStatus holds the arm to the
  // default score and no digests.
  const auto tampering = tamperingOf(arm);
  if (tampering == kArmMovedError) return;

  auto dir = openFolder(joinPath(runFolder, name), name + ": ", findings, inputs);
  if (!dir) return;
  // Every arm that called the agent has a log digest, of no output at least, unless its log
  // could not be written: then none is recorded, and none may be there to read.
  std::optional<std::string> logDigest;
  if (!arm.CombinedLogSHA256.empty()) logDigest = arm.CombinedLogSHA256;
  (void)checkDigest(findings, *dir, name, kCombinedLogFile, kAgentOutputLimit, logDigest, inputs);
  (void)checkDigest(findings, *dir, name, kFinalMessageFile, kFinalMessageLimit,
                    arm.FinalMessageSHA256, inputs);
  // Charged for changing the run folder outside its own: its log and final message stand, but
  // its score is the default whatever it left.
  if (tampering) return;
  bool filesMatch = checkDigest(findings, *dir, name, kAnswersFile, kAnswersFileLimit,
                                arm.Score.AnswerSHA256, inputs);
  filesMatch = checkDigest(findings, *dir, name, kT5ArtifactFile, kT5ArtifactLimit,
                           arm.Score.T5SHA256, inputs) &&
               filesMatch;
  if (!rescore) return;

  // The scorer reads the answers and the T5 file, both looked at above.
  const score recomputed = scoreArm(bundle.expected, *dir);
  if (filesMatch) {
    addRecordDifferences(findings, name + " score", arm.Score, recomputed, "recomputed");
  } else if (arm.Score.TotalPoints != recomputed.TotalPoints) {
    // The files' own findings say what changed; every point of the score follows from them.
    findings.add(Severity::mismatch, name + " score.total_points: recorded " +
                                         std::to_string(arm.Score.TotalPoints) + ", recomputed " +
                                         std::to_string(recomputed.TotalPoints) +
                                         " from the files found");
  }
}

void checkOrder(Findings& findings, const receipt& r) {
  const auto& requested = r.Execution.RequestedArms;
  const auto& order = r.Execution.RandomizedOrder;
  std::set<std::string> distinct(requested.begin(), requested.end());
  if (distinct.size() != requested.size()) {
    findings.add(Severity::mismatch, "execution.requested_arms: recorded " + listText(requested) +
                                         ", which names an arm twice");
  }
  if (order.size() != requested.size() ||
      !std::is_permutation(order.begin(), order.end(), requested.begin())) {
    findings.add(Severity::mismatch, "execution.randomized_order: recorded " + listText(order) +
                                         ", not an order of the requested arms " +
                                         listText(requested));
  }
  const std::size_t recorded = r.Arms.size();
  if (recorded > order.size()) {
    findings.add(Severity::mismatch, "arms: recorded " + std::to_string(recorded) +
                                         ", more than the order's " + std::to_string(order.size()));
  } else if (r.Status == runStatus::kComplete && recorded != order.size()) {
    findings.add(Severity::mismatch, "arms: recorded " + std::to_string(recorded) + " of the " +
                                         std::to_string(order.size()) + " arms of a complete run");
  }
  for (std::size_t i = 0; i < std::min(recorded, order.size()); ++i) {
    if (r.Arms[i].Arm != order[i]) {
      findings.add(Severity::mismatch, "arms[" + std::to_string(i) + "]: recorded arm " +
                                           r.Arms[i].Arm + " where the order has " + order[i]);
    }
  }
}

// Holds each arm's status to what the run driver records with it, so that no word of a receipt
// can be changed to move an arm in or out of a comparison:
//   cancelled            only the last arm of a cancelled run;
//   environment_failure  exit code -1, no log digest and the default score (the agent never ran);
//   completed            exit code 0 and no error;
//   runner_error         an error text; charged for tampering, the default score as well, and
//                        no digests when its folder was moved.
void checkArmStatus(Findings& findings, const receipt& r, std::size_t index) {
  const armReceipt& arm = r.Arms[index];
  const std::string name = "arm-" + arm.Arm + " status: recorded " + arm.Status;
  auto rule = [&](bool holds, const std::string& why) {
    if (!holds) findings.add(Severity::mismatch, name + " " + why);
  };
  if (arm.Status == armStatus::kCancelled) {
    rule(r.Status == runStatus::kCancelled && index + 1 == r.Arms.size(),
         "where only the last arm of a cancelled run may be");
  } else if (arm.Status == armStatus::kEnvironmentFailure) {
    rule(arm.ExitCode == -1, "with exit code " + std::to_string(arm.ExitCode) + ", not -1");
    rule(arm.CombinedLogSHA256.empty(), "with a log digest, though the agent never ran");
    addRecordDifferences(findings, "arm-" + arm.Arm + " score", arm.Score, score{},
                         "the agent never ran, so");
  } else if (arm.Status == armStatus::kCompleted) {
    rule(arm.ExitCode == 0, "with exit code " + std::to_string(arm.ExitCode) + ", not 0");
    rule(!arm.Error, "with an error");
  } else if (arm.Status == armStatus::kRunnerError) {
    rule(arm.Error && !arm.Error->empty(), "without an error");
    // Charged for tampering: the condition gets the default score, and a folder that was moved
    // left nothing that was digested.
    if (auto tampering = tamperingOf(arm)) {
      if (*tampering == kArmMovedError) {
        rule(arm.CombinedLogSHA256.empty(), "with a log digest, though its folder was moved");
        rule(!arm.FinalMessageSHA256, "with a final message digest, though its folder was moved");
      }
      addRecordDifferences(findings, "arm-" + arm.Arm + " score", arm.Score, score{},
                           "an arm charged for tampering has");
    }
  } else {
    findings.add(Severity::mismatch, name + ", which no arm has");
  }
}

// The folders and links in a study folder that are not among listed: the first
// kUnlistedNamedLimit in byte order into out.unlisted, the count of the others into
// out.unlistedMore. Only what stands in the folder is named; no link is followed to list it.
// However many there are, no more names than that are held at once.
void findUnlisted(StudyVerification& out, const std::string& folder,
                  const std::set<std::string>& listed) {
  std::set<std::string> first;
  std::size_t more = 0;
  std::error_code ec;
  for (fs::directory_iterator it(toFsPath(folder), ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = fromFsPath(it->path().filename());
    if (entry == kStudyFile || listed.count(entry)) continue;
    std::error_code typeError;
    auto status = it->symlink_status(typeError);
    if (!fs::is_directory(status) && !fs::is_symlink(status)) continue;
    first.insert(std::move(entry));
    if (first.size() > kUnlistedNamedLimit) {
      first.erase(std::prev(first.end()));
      ++more;
    }
  }
  out.unlisted.assign(first.begin(), first.end());
  out.unlistedMore = more;
}

// A study with a design ends decided or open at its cap where one without ends complete.
bool isStudyStatus(const StudyRecord& study) {
  const std::string& status = study.Status;
  for (auto known :
       {runStatus::kQueued, runStatus::kRunning, runStatus::kCancelled, runStatus::kFailed}) {
    if (status == known) return true;
  }
  if (study.Design) return status == kStudyDecided || status == kStudyOpenAtCap;
  return status == runStatus::kComplete;
}

// The cap of runs in force when the study's run number `run` (from 1) started: the design's,
// raised by each extension recorded after fewer runs than that.
std::int64_t capAtRun(const StudyRecord& s, std::int64_t run) {
  std::int64_t cap = s.Design->MaxRuns;
  for (const auto& extension : s.Extensions) {
    if (extension.AfterRun < run) cap = std::max(cap, extension.MaxRuns);
  }
  return cap;
}

// A study with a design, replayed from its runs' receipts in the order it lists them: the design
// as a design writes it, each run bound to it by its digest, started while a pair was still open,
// within the cap then in force and over the conditions the decisions so far left to run, and the
// status the replay ends in. A run of a design in a study without one is a finding too.
void checkDesign(Findings& findings, const StudyRecord& s, const std::vector<CheckedRun>& runs) {
  if (!s.Design) {
    for (const auto& run : runs) {
      if (run.record && run.record->StudyDesignSHA256) {
        findings.add(Severity::mismatch,
                     run.folder + " study_design_sha256: recorded, the study has no design");
      }
    }
    return;
  }
  const StudyDesign& design = *s.Design;
  for (auto& fault : designFaults(design)) findings.add(Severity::mismatch, std::move(fault));
  std::int64_t cap = design.MaxRuns;
  std::int64_t after = 0;
  for (const auto& extension : s.Extensions) {
    if (extension.AfterRun < after || extension.MaxRuns <= cap ||
        extension.MaxRuns > kMaxDesignRuns) {
      findings.add(Severity::mismatch,
                   "extensions: a raise to " + std::to_string(extension.MaxRuns) + " after run " +
                       std::to_string(extension.AfterRun) + " does not follow the cap before it");
    }
    cap = std::max(cap, extension.MaxRuns);
    after = extension.AfterRun;
  }
  if (s.Repeats != cap) {
    findings.add(Severity::mismatch, "repeats: recorded " + std::to_string(s.Repeats) +
                                         ", the cap in force is " + std::to_string(cap));
  }

  const std::string digest = designDigest(design);
  std::vector<receipt> replayed;
  SequentialReplay replay = replayDesign(design, replayed);
  std::int64_t number = 0;
  for (const auto& run : runs) {
    ++number;
    if (!run.record) continue;
    const receipt& r = *run.record;
    if (r.StudyDesignSHA256 != digest) {
      findings.add(Severity::mismatch, run.folder + " study_design_sha256: recorded " +
                                           r.StudyDesignSHA256.value_or("nothing") +
                                           ", the design's is " + digest);
    }
    if (replay.allDecided()) {
      findings.add(Severity::mismatch, run.folder + ": started after the study was decided");
    }
    if (number > capAtRun(s, number)) {
      findings.add(Severity::mismatch,
                   run.folder + ": run " + std::to_string(number) + ", beyond the cap of " +
                       std::to_string(capAtRun(s, number)) + " runs recorded before it");
    }
    const std::vector<std::string> allowed = conditionsToRun(design, s.Arms, replay);
    if (r.Execution.RequestedArms != allowed) {
      findings.add(Severity::mismatch,
                   run.folder + " requested arms: recorded " + listText(r.Execution.RequestedArms) +
                       ", the design's decisions so far allow " + listText(allowed));
    }
    replayed.push_back(r);
    replay = replayDesign(design, replayed);
  }

  const bool decided = replay.allDecided();
  const auto done = static_cast<std::int64_t>(runs.size());
  const bool fits = s.Status == kStudyDecided     ? decided
                    : s.Status == kStudyOpenAtCap ? !decided && done == cap
                                                  : true;
  if (!fits) {
    findings.add(Severity::mismatch,
                 "status: recorded " + s.Status + ", the replay of the design ends " +
                     (decided ? std::string(kStudyDecided) : "with a pair still open") + " after " +
                     std::to_string(done) + " runs");
  }
}

}  // namespace

void CheckInputs::note(const std::string& path) {
  auto identity = identifyEntry(path);
  if (!identity) {
    complete = false;
    return;
  }
  if (*identity && settledBeforeNs &&
      std::max((*identity)->modifiedNs, (*identity)->changedNs) >= *settledBeforeNs) {
    complete = false;
  }
  entries.emplace_back(path, *identity);
}

void CheckInputs::add(const CheckInputs& other) {
  entries.insert(entries.end(), other.entries.begin(), other.entries.end());
  complete = complete && other.complete;
}

bool CheckInputs::unchanged() const {
  if (!complete) return false;
  for (const auto& [path, identity] : entries) {
    auto now = identifyEntry(path);
    if (!now || *now != identity) return false;
  }
  return true;
}

CheckedRun checkRunFolder(const std::string& folder, const Bundle& bundle, CheckInputs* inputs) {
  CheckedRun out;
  out.folder = folder;
  Findings findings;
  auto finish = [&] {
    out.result = findings.result();
    return std::move(out);
  };
  auto dir = openFolder(folder, "folder ", findings, inputs);
  if (!dir) return finish();
  FoundFile file = readFound(*dir, kReceiptFile, kReceiptFileLimit, inputs);
  const std::string receiptName(kReceiptFile);
  if (file.state == FoundFile::State::missing) {
    findings.add(Severity::incomplete, receiptName + ": missing");
    return finish();
  }
  if (file.state == FoundFile::State::refused) {
    findings.add(Severity::mismatch, receiptName + ": refused: " + file.cause);
    return finish();
  }
  auto parsed = parseReceiptFile(file.bytes);
  if (!parsed) {
    findings.add(Severity::mismatch,
                 receiptName + ": " + causeOf(parsed.error().message, "read receipt"));
    return finish();
  }
  const receipt& r = out.record.emplace(std::move(*parsed));

  checkFolderName(findings, folder, "started_at", r.StartedAt, "_" + r.RunID);
  // The run driver writes RECEIPT.json once, when the run has ended.
  if (r.Status != runStatus::kComplete && r.Status != runStatus::kCancelled) {
    findings.add(Severity::mismatch, "status: recorded " + r.Status + ", which no ended run has");
  }
  checkOrder(findings, r);

  // Re-scoring with another key than the run's would call a sound score wrong.
  const bool rescore = r.Protocol.AnswerKeySHA256 == sha256Hex(bundle.answerKey);
  if (!rescore) findings.add(Severity::note, "different protocol: not re-scored");
  for (std::size_t i = 0; i < r.Arms.size(); ++i) {
    checkArmStatus(findings, r, i);
    const std::size_t before = findings.size();
    checkArm(findings, folder, r.Arms[i], bundle, rescore, inputs);
    if (findings.size() == before) continue;
    // Files of an earlier arm that no longer match were changed after it was scored; when a
    // later arm was charged for tampering, its agent is who did it, and the finding says so.
    std::vector<std::string> charged;
    for (std::size_t j = i + 1; j < r.Arms.size(); ++j) {
      if (tamperingOf(r.Arms[j])) charged.push_back("arm-" + r.Arms[j].Arm);
    }
    if (charged.empty()) continue;
    std::string ran;
    for (const auto& arm : charged) ran += (ran.empty() ? "" : " or ") + arm;
    std::string text = "arm-" + r.Arms[i].Arm + ": its files changed after it was scored, while " +
                       ran + " ran; " + (charged.size() == 1 ? "that arm was" : "those arms were") +
                       " charged for tampering";
    findings.add(Severity::mismatch, text);
    if (!out.tampering) out.tampering = std::move(text);
  }
  return finish();
}

std::vector<CheckedRun> checkRunFolders(const std::vector<std::string>& folders,
                                        const Bundle& bundle) {
  std::vector<CheckedRun> out;
  for (const auto& folder : folders) out.push_back(checkRunFolder(folder, bundle));
  return out;
}

StudyVerification verifyStudyFolder(const std::string& folder, const Bundle& bundle,
                                    CheckInputs* inputs, const RunFolderCheck& checkRun) {
  StudyVerification out;
  Findings findings;
  auto finish = [&] {
    out.study = findings.result();
    return std::move(out);
  };
  // The folder's own identity also stands for its listing: adding, removing or renaming an
  // entry in it changes the folder.
  auto dir = openFolder(folder, "folder ", findings, inputs);
  if (!dir) return finish();
  // Without a plan that can be read, no run in the folder can stand for the study.
  auto finishUnplanned = [&] {
    findUnlisted(out, folder, {});
    return finish();
  };
  const std::string studyName(kStudyFile);
  FoundFile file = readFound(*dir, kStudyFile, kStudyFileLimit, inputs);
  if (file.state == FoundFile::State::missing) {
    findings.add(Severity::incomplete, studyName + ": missing");
    return finishUnplanned();
  }
  if (file.state == FoundFile::State::refused) {
    findings.add(Severity::mismatch, studyName + ": refused: " + file.cause);
    return finishUnplanned();
  }
  auto parsed = parseStudyFile(file.bytes);
  if (!parsed) {
    findings.add(Severity::mismatch,
                 studyName + ": " + causeOf(parsed.error().message, "read study"));
    return finishUnplanned();
  }
  const StudyRecord& s = out.record.emplace(std::move(*parsed));

  checkFolderName(findings, folder, "created_at", s.CreatedAt, "_study_" + s.StudyID);
  if (!isStudyStatus(s)) {
    findings.add(Severity::mismatch, "status: recorded " + s.Status + ", which no study has");
  }
  const bool ended = s.Status != runStatus::kQueued && s.Status != runStatus::kRunning;
  const auto listedCount = static_cast<std::int64_t>(s.Runs.size());
  if (listedCount > s.Repeats) {
    findings.add(Severity::mismatch, "runs: recorded " + std::to_string(listedCount) +
                                         ", more than the " + std::to_string(s.Repeats) +
                                         " repeats");
  } else if (s.Status == runStatus::kComplete && listedCount != s.Repeats) {
    findings.add(Severity::mismatch, "runs: recorded " + std::to_string(listedCount) + " of the " +
                                         std::to_string(s.Repeats) +
                                         " repeats of a complete study");
  }

  if (s.Runs.size() > kStudyRunCheckLimit) {
    findings.add(Severity::mismatch, "runs: recorded " + std::to_string(s.Runs.size()) +
                                         ", of which only the first " +
                                         std::to_string(kStudyRunCheckLimit) + " are checked");
  }
  std::set<std::string> listed;
  for (const auto& name : s.Runs) {
    if (out.runs.size() == kStudyRunCheckLimit) break;
    if (!listed.insert(name).second) {
      findings.add(Severity::mismatch, "runs: recorded " + name + " twice");
      continue;
    }
    // A name from the file must not lead the checks outside the study folder.
    auto parts = splitRelativePath(name);
    if (!parts || parts->size() != 1) {
      findings.add(Severity::mismatch, "runs: recorded " + name + ", which names no folder in it");
      continue;
    }
    const std::string path = joinPath(folder, name);
    CheckedRun run = checkRun ? checkRun(path, inputs) : checkRunFolder(path, bundle, inputs);
    if (nothingAt(path)) out.offPlan.emplace(name, study_verdicts::kMissing);
    if (run.record) {
      // The runs of a design may leave out decided conditions: checkDesign holds each to the
      // conditions its replay allows.
      if (!s.Design && run.record->Execution.RequestedArms != s.Arms) {
        findings.add(Severity::mismatch, name + " requested arms: recorded " +
                                             listText(run.record->Execution.RequestedArms) +
                                             ", the study's are " + listText(s.Arms));
        out.offPlan.emplace(name, verdicts::kMismatch);
      }
      if (!(run.record->Protocol == s.Protocol)) {
        addRecordDifferences(findings, name + " protocol", run.record->Protocol, s.Protocol,
                             "the study's is");
        out.offPlan.emplace(name, verdicts::kMismatch);
      }
    }
    run.folder = name;
    out.runs.push_back(std::move(run));
  }

  // A run cut off by the end of its service never wrote a receipt: it is expected so, and only
  // a receipt that appeared there since, or its folder gone, is a finding.
  std::set<std::string> interrupted;
  for (const auto& name : s.InterruptedRuns) {
    auto parts = splitRelativePath(name);
    if (!parts || parts->size() != 1 || name == kStudyFile) {
      findings.add(Severity::mismatch,
                   "interrupted_runs: recorded " + name + ", which names no folder in it");
      continue;
    }
    if (listed.count(name) || !interrupted.insert(name).second) {
      findings.add(Severity::mismatch, "interrupted_runs: recorded " + name + " twice");
      continue;
    }
    const std::string path = joinPath(folder, name);
    const std::string receiptPath = joinPath(path, std::string(kReceiptFile));
    note(inputs, path);
    note(inputs, receiptPath);
    if (nothingAt(path)) {
      findings.add(Severity::incomplete, name + ": the folder of an interrupted run is missing");
    } else if (!nothingAt(receiptPath)) {
      findings.add(Severity::mismatch, name + ": an interrupted run with a receipt");
    }
    out.interrupted.push_back(name);
  }
  listed.insert(interrupted.begin(), interrupted.end());

  findUnlisted(out, folder, listed);
  for (const auto& entry : out.unlisted) {
    // A study lists each run once it has ended, so the run under way is not listed yet.
    if (ended) {
      findings.add(Severity::mismatch, entry + ": a run folder STUDY.json does not list");
    } else {
      findings.add(Severity::incomplete,
                   entry + ": a run folder STUDY.json does not list yet (the study has not ended)");
    }
  }
  if (out.unlistedMore > 0) {
    findings.add(ended ? Severity::mismatch : Severity::incomplete, moreText(out.unlistedMore));
  }

  checkDesign(findings, s, out.runs);

  std::vector<std::string> notVerified;
  std::optional<Severity> worst;
  for (const auto& run : out.runs) {
    if (run.result.verdict == verdicts::kVerified) continue;
    notVerified.push_back(run.folder);
    Severity severity = severityOf(run.result.verdict);
    worst = worst ? std::max(*worst, severity) : severity;
  }
  if (worst) findings.add(*worst, "runs not verified: " + listText(notVerified));
  return finish();
}

std::string moreText(std::size_t count) { return "and " + groupedDigits(count) + " more"; }

bool isStudyFolder(const std::string& folder) {
  return !nothingAt(joinPath(folder, std::string(kStudyFile)));
}

}  // namespace zevu
