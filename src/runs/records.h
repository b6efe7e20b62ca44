// The records of one benchmark run and their JSON forms: the live run state that the API shows,
// and the receipt with its sub-records that the run driver writes to RECEIPT.json and attaches
// to the run state. Fields written as JSON are named in UpperCamelCase; each appendJson overload
// writes the keys in field order, absent optional values as null, empty lists as [] and empty
// maps as {}. Only runState leaves keys out: receipt and output_folder, when they have no value.
// The file form of a receipt is toJson(receipt, JsonWriter::Style::indented) plus one line feed
// (receiptFileText); the API form is toJson(value) in the compact style. parseReceiptFile reads
// the file form back and accepts only that exact text.
//
// The records are plain values. A runState is changed only under its registry's lock and copied
// out to be encoded; its receipt, once attached, is shared read-only by every copy.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/codex_command.h"
#include "base/context.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "protocol/bundle.h"
#include "protocol/constants.h"

namespace zevu {

class MemberReader;

// The schema name every receipt carries.
inline constexpr std::string_view kReceiptSchema = "org.vexlo.zevu-lab.receipt.v1";

// What a self-run receipt does not claim, in the order the receipt lists it.
inline constexpr std::array<std::string_view, 3> kClaimBoundary = {
    "A self-run receipt is a local replication input, not automatically a canonical study row.",
    "The receipt does not establish sampling equivalence, universal ZEVU superiority, or an "
    "independent semantic judgment.",
    "Reported token usage is the Codex client's aggregate value and is not an itemized billing "
    "statement.",
};

// The operating system and processor architecture this runner is built for.
#if defined(_WIN32)
inline constexpr std::string_view kBuildOS = "windows";
#elif defined(__linux__)
inline constexpr std::string_view kBuildOS = "linux";
#else
#error "unsupported operating system"
#endif
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kBuildArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kBuildArch = "arm64";
#else
#error "unsupported processor architecture"
#endif

// The run status: the status of a runState.
namespace runStatus {
inline constexpr std::string_view kQueued = "queued";
inline constexpr std::string_view kCancelling = "cancelling";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kComplete = "complete";
inline constexpr std::string_view kCancelled = "cancelled";
}  // namespace runStatus

// The arm status: the status of an armReceipt.
namespace armStatus {
inline constexpr std::string_view kEnvironmentFailure = "environment_failure";
inline constexpr std::string_view kCompleted = "completed";
inline constexpr std::string_view kCancelled = "cancelled";
inline constexpr std::string_view kRunnerError = "runner_error";
}  // namespace armStatus

// What the runner is built for.
struct systemInfo {
  std::string OS{kBuildOS};
  std::string Arch{kBuildArch};
};

// The agent as the run saw it.
struct codexInfo {
  std::string Version;
  std::string Authentication = "ChatGPT";
  bool APIKeyAvailableToChild = false;
};

// How the arms were chosen, ordered and run.
struct executionInfo {
  std::vector<std::string> RequestedArms;
  std::vector<std::string> RandomizedOrder;
  std::string RandomNonce;
  bool Sequential = true;
  bool FreshDirectory = true;
  bool EphemeralThread = true;
  std::int64_t AutomaticRetries = 0;
  // Both from the table the agent's argument vector is built from.
  std::string Sandbox{kTaskRunSandbox};
  std::vector<std::string> CommonFlags = taskRunFlagTexts();
};

// The score of one task.
struct taskScore {
  bool ClaimStatusOK = false;
  bool AnswerOK = false;
  std::int64_t Point = 0;
};

// The score of one arm; a default-constructed score is the default score.
struct score {
  bool AnswerFile = false;
  std::optional<std::string> AnswerSHA256;
  bool Parseable = false;
  std::int64_t TaskPoints = 0;
  std::int64_t ClaimStatusCorrect = 0;
  std::int64_t AnswerCorrect = 0;
  std::int64_t Materialization = 0;
  std::optional<std::string> T5SHA256;
  std::vector<std::string> SevereFalseSupport;
  std::map<std::string, taskScore> TaskDetail;
  std::int64_t TotalPoints = 0;
};

// One arm that ran; a default-constructed armReceipt is the default arm record.
struct armReceipt {
  std::string Arm;
  std::string Label;
  std::string Status{armStatus::kEnvironmentFailure};
  std::int64_t ExitCode = -1;
  std::int64_t DurationMS = 0;
  std::optional<std::int64_t> ReportedTokens;
  std::optional<std::string> ObservedModel;
  std::string CombinedLogSHA256;
  std::optional<std::string> FinalMessageSHA256;
  std::optional<std::string> Error;
  score Score;
};

// The durable result of a run.
struct receipt {
  std::string Schema{kReceiptSchema};
  std::string Status{runStatus::kRunning};
  std::string RunnerVersion{runnerVersion};
  std::string RunID;
  std::string StartedAt;
  std::optional<std::string> CompletedAt;
  systemInfo System;
  codexInfo Codex;
  protocolInfo Protocol;
  // For a run of a study that stops when decided only (and only then written): the digest of
  // the study's design, which binds the run to the design declared before the study's first run.
  std::optional<std::string> StudyDesignSHA256;
  executionInfo Execution;
  std::vector<armReceipt> Arms;
  std::vector<std::string> ClaimBoundary{kClaimBoundary.begin(), kClaimBoundary.end()};
};

// The live state of one accepted run.
struct runState {
  std::string ID;
  std::string Status{runStatus::kQueued};
  std::optional<std::string> CurrentArm;
  std::vector<std::string> CompletedArms;
  std::optional<std::string> Error;
  // Attached once at the end of the run and never changed, so copies share it.
  std::shared_ptr<const receipt> Receipt;
  std::string OutputFolder;
  // The run's cancellable context (not written as JSON): the cancel endpoint calls
  // cancel->cancel(); null until the run is registered with its context.
  ContextPtr cancel;
};

void appendJson(JsonWriter& writer, const protocolInfo& value);
void appendJson(JsonWriter& writer, const systemInfo& value);
void appendJson(JsonWriter& writer, const codexInfo& value);
void appendJson(JsonWriter& writer, const executionInfo& value);
void appendJson(JsonWriter& writer, const taskScore& value);
void appendJson(JsonWriter& writer, const score& value);
void appendJson(JsonWriter& writer, const armReceipt& value);
void appendJson(JsonWriter& writer, const receipt& value);
void appendJson(JsonWriter& writer, const runState& value);

// Returns the text of RECEIPT.json for value: the indented form and one line feed.
std::string receiptFileText(const receipt& value);

// The largest RECEIPT.json that is read back. A receipt of four arms takes a few KiB; one
// larger than this was not written by the run driver.
inline constexpr std::size_t kReceiptFileLimit = 4 * 1024 * 1024;

// Reads the text of a RECEIPT.json. Fails unless the text is exactly what receiptFileText
// writes for the receipt it holds, so that any change to the file shows.
[[nodiscard]] Result<receipt> parseReceiptFile(std::string_view text);

// Reads the member name of reader as a protocolInfo in the form appendJson writes it; a member
// that is missing or malformed is noted in reader as "name.<member>".
protocolInfo readProtocolInfo(MemberReader& reader, std::string_view name);

// Returns t in receipt time form: RFC 3339 in UTC, the seconds' fraction to at most nine
// digits without trailing zeros (and without the point when it is zero), and the letter Z.
std::string receiptTime(std::chrono::system_clock::time_point t);

// Returns t as the stamp that starts a run or study folder's name: "YYYYMMDDTHHMMSSZ", the
// instant in UTC with the fraction of a second dropped.
std::string folderStamp(std::chrono::system_clock::time_point t);

}  // namespace zevu
