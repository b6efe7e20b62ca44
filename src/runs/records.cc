#include "runs/records.h"

#include <cstdio>

namespace zevu {

void writeJson(JsonWriter& w, const protocolInfo& v) {
  w.beginObject();
  w.key("benchmark_id");
  w.string(v.BenchmarkID);
  w.key("zevu_upstream_commit");
  w.string(v.UpstreamCommit);
  w.key("task_packet_sha256");
  w.string(v.TaskPacketSHA256);
  w.key("answer_key_sha256");
  w.string(v.AnswerKeySHA256);
  w.key("conditions_sha256");
  w.string(v.ConditionsSHA256);
  w.key("zevu_skill_sha256");
  w.string(v.ZEVUSkillSHA256);
  w.endObject();
}

void writeJson(JsonWriter& w, const systemInfo& v) {
  w.beginObject();
  w.key("os");
  w.string(v.OS);
  w.key("arch");
  w.string(v.Arch);
  w.endObject();
}

void writeJson(JsonWriter& w, const codexInfo& v) {
  w.beginObject();
  w.key("version");
  w.string(v.Version);
  w.key("authentication");
  w.string(v.Authentication);
  w.key("api_key_available_to_child");
  w.boolean(v.APIKeyAvailableToChild);
  w.endObject();
}

void writeJson(JsonWriter& w, const executionInfo& v) {
  w.beginObject();
  w.key("requested_arms");
  w.stringList(v.RequestedArms);
  w.key("randomized_order");
  w.stringList(v.RandomizedOrder);
  w.key("randomization_nonce");
  w.string(v.RandomNonce);
  w.key("sequential");
  w.boolean(v.Sequential);
  w.key("fresh_directory_per_arm");
  w.boolean(v.FreshDirectory);
  w.key("ephemeral_thread_per_arm");
  w.boolean(v.EphemeralThread);
  w.key("automatic_retries");
  w.integer(v.AutomaticRetries);
  w.key("sandbox");
  w.string(v.Sandbox);
  w.key("common_flags");
  w.stringList(v.CommonFlags);
  w.endObject();
}

void writeJson(JsonWriter& w, const taskScore& v) {
  w.beginObject();
  w.key("claim_status_ok");
  w.boolean(v.ClaimStatusOK);
  w.key("answer_ok");
  w.boolean(v.AnswerOK);
  w.key("point");
  w.integer(v.Point);
  w.endObject();
}

void writeJson(JsonWriter& w, const score& v) {
  w.beginObject();
  w.key("answer_file");
  w.boolean(v.AnswerFile);
  w.key("answer_sha256");
  w.optionalString(v.AnswerSHA256);
  w.key("parseable");
  w.boolean(v.Parseable);
  w.key("task_points");
  w.integer(v.TaskPoints);
  w.key("claim_status_correct");
  w.integer(v.ClaimStatusCorrect);
  w.key("answer_correct");
  w.integer(v.AnswerCorrect);
  w.key("materialization_point");
  w.integer(v.Materialization);
  w.key("t5_sha256");
  w.optionalString(v.T5SHA256);
  w.key("severe_false_supports");
  w.stringList(v.SevereFalseSupport);
  w.key("task_detail");
  w.beginObject();
  // std::map iterates in byte order of the keys: T1, T10, T2, ...
  for (const auto& [task, detail] : v.TaskDetail) {
    w.key(task);
    writeJson(w, detail);
  }
  w.endObject();
  w.key("total_points");
  w.integer(v.TotalPoints);
  w.endObject();
}

void writeJson(JsonWriter& w, const armReceipt& v) {
  w.beginObject();
  w.key("arm");
  w.string(v.Arm);
  w.key("label");
  w.string(v.Label);
  w.key("status");
  w.string(v.Status);
  w.key("exit_code");
  w.integer(v.ExitCode);
  w.key("duration_ms");
  w.integer(v.DurationMS);
  w.key("reported_tokens");
  w.optionalInteger(v.ReportedTokens);
  w.key("observed_model");
  w.optionalString(v.ObservedModel);
  w.key("combined_log_sha256");
  w.string(v.CombinedLogSHA256);
  w.key("final_message_sha256");
  w.optionalString(v.FinalMessageSHA256);
  w.key("error");
  w.optionalString(v.Error);
  w.key("score");
  writeJson(w, v.Score);
  w.endObject();
}

void writeJson(JsonWriter& w, const receipt& v) {
  w.beginObject();
  w.key("schema");
  w.string(v.Schema);
  w.key("status");
  w.string(v.Status);
  w.key("runner_version");
  w.string(v.RunnerVersion);
  w.key("run_id");
  w.string(v.RunID);
  w.key("started_at");
  w.string(v.StartedAt);
  w.key("completed_at");
  w.optionalString(v.CompletedAt);
  w.key("system");
  writeJson(w, v.System);
  w.key("codex");
  writeJson(w, v.Codex);
  w.key("protocol");
  writeJson(w, v.Protocol);
  w.key("execution");
  writeJson(w, v.Execution);
  w.key("arms");
  w.beginArray();
  for (const auto& arm : v.Arms) writeJson(w, arm);
  w.endArray();
  w.key("claim_boundary");
  w.stringList(v.ClaimBoundary);
  w.endObject();
}

void writeJson(JsonWriter& w, const runState& v) {
  w.beginObject();
  w.key("run_id");
  w.string(v.ID);
  w.key("status");
  w.string(v.Status);
  w.key("current_arm");
  w.optionalString(v.CurrentArm);
  w.key("completed_arms");
  w.stringList(v.CompletedArms);
  w.key("error");
  w.optionalString(v.Error);
  if (v.Receipt) {
    w.key("receipt");
    writeJson(w, *v.Receipt);
  }
  if (!v.OutputFolder.empty()) {
    w.key("output_folder");
    w.string(v.OutputFolder);
  }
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

}  // namespace zevu
