#include "runs/records.h"

#include <cstdio>

namespace zevu {

void appendJson(JsonWriter& w, const protocolInfo& v) {
  w.beginObject();
  w.member("benchmark_id", v.BenchmarkID);
  w.member("zevu_upstream_commit", v.UpstreamCommit);
  w.member("task_packet_sha256", v.TaskPacketSHA256);
  w.member("answer_key_sha256", v.AnswerKeySHA256);
  w.member("conditions_sha256", v.ConditionsSHA256);
  w.member("zevu_skill_sha256", v.ZEVUSkillSHA256);
  w.endObject();
}

void appendJson(JsonWriter& w, const systemInfo& v) {
  w.beginObject();
  w.member("os", v.OS);
  w.member("arch", v.Arch);
  w.endObject();
}

void appendJson(JsonWriter& w, const codexInfo& v) {
  w.beginObject();
  w.member("version", v.Version);
  w.member("authentication", v.Authentication);
  w.member("api_key_available_to_child", v.APIKeyAvailableToChild);
  w.endObject();
}

void appendJson(JsonWriter& w, const executionInfo& v) {
  w.beginObject();
  w.member("requested_arms", v.RequestedArms);
  w.member("randomized_order", v.RandomizedOrder);
  w.member("randomization_nonce", v.RandomNonce);
  w.member("sequential", v.Sequential);
  w.member("fresh_directory_per_arm", v.FreshDirectory);
  w.member("ephemeral_thread_per_arm", v.EphemeralThread);
  w.member("automatic_retries", v.AutomaticRetries);
  w.member("sandbox", v.Sandbox);
  w.member("common_flags", v.CommonFlags);
  w.endObject();
}

void appendJson(JsonWriter& w, const taskScore& v) {
  w.beginObject();
  w.member("claim_status_ok", v.ClaimStatusOK);
  w.member("answer_ok", v.AnswerOK);
  w.member("point", v.Point);
  w.endObject();
}

void appendJson(JsonWriter& w, const score& v) {
  w.beginObject();
  w.member("answer_file", v.AnswerFile);
  w.member("answer_sha256", v.AnswerSHA256);
  w.member("parseable", v.Parseable);
  w.member("task_points", v.TaskPoints);
  w.member("claim_status_correct", v.ClaimStatusCorrect);
  w.member("answer_correct", v.AnswerCorrect);
  w.member("materialization_point", v.Materialization);
  w.member("t5_sha256", v.T5SHA256);
  w.member("severe_false_supports", v.SevereFalseSupport);
  // In byte order of the task names: T1, T10, T2, ...
  w.member("task_detail", v.TaskDetail);
  w.member("total_points", v.TotalPoints);
  w.endObject();
}

void appendJson(JsonWriter& w, const armReceipt& v) {
  w.beginObject();
  w.member("arm", v.Arm);
  w.member("label", v.Label);
  w.member("status", v.Status);
  w.member("exit_code", v.ExitCode);
  w.member("duration_ms", v.DurationMS);
  w.member("reported_tokens", v.ReportedTokens);
  w.member("observed_model", v.ObservedModel);
  w.member("combined_log_sha256", v.CombinedLogSHA256);
  w.member("final_message_sha256", v.FinalMessageSHA256);
  w.member("error", v.Error);
  w.member("score", v.Score);
  w.endObject();
}

void appendJson(JsonWriter& w, const receipt& v) {
  w.beginObject();
  w.member("schema", v.Schema);
  w.member("status", v.Status);
  w.member("runner_version", v.RunnerVersion);
  w.member("run_id", v.RunID);
  w.member("started_at", v.StartedAt);
  w.member("completed_at", v.CompletedAt);
  w.member("system", v.System);
  w.member("codex", v.Codex);
  w.member("protocol", v.Protocol);
  w.member("execution", v.Execution);
  w.member("arms", v.Arms);
  w.member("claim_boundary", v.ClaimBoundary);
  w.endObject();
}

void appendJson(JsonWriter& w, const runState& v) {
  w.beginObject();
  w.member("run_id", v.ID);
  w.member("status", v.Status);
  w.member("current_arm", v.CurrentArm);
  w.member("completed_arms", v.CompletedArms);
  w.member("error", v.Error);
  // The two keys a run state leaves out while they have no value.
  if (v.Receipt) w.member("receipt", *v.Receipt);
  if (!v.OutputFolder.empty()) w.member("output_folder", v.OutputFolder);
  w.endObject();
}

std::string receiptFileText(const receipt& value) {
  return toJson(value, JsonWriter::Style::indented) + "\n";
}

std::string receiptTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Whatever the clock's tick (1 ns with libstdc++, 100 ns elsewhere), nanoseconds hold it
  // exactly; flooring to days keeps instants before 1970 on the right calendar day.
  auto ns = time_point_cast<nanoseconds>(t);
  auto day = floor<days>(ns);
  year_month_day date{day};
  auto sinceMidnight = ns - day;
  auto secondsOfDay = duration_cast<seconds>(sinceMidnight).count();
  auto fraction = (sinceMidnight - seconds(secondsOfDay)).count();
  char buf[64];
  int n = std::snprintf(
      buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      static_cast<long long>(secondsOfDay / 3600), static_cast<long long>(secondsOfDay / 60 % 60),
      static_cast<long long>(secondsOfDay % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (fraction > 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(fraction));
    std::string digits(buf);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  out += 'Z';
  return out;
}

std::string folderStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd(days);
  hh_mm_ss hms(secs - days);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return stamp;
}

}  // namespace zevu
