/*
 * Encodes the run records as JSON and reads a RECEIPT.json back. Each appendJson overload opens an
 * object, writes one member per field and closes it; nested records, lists and maps are handed to
 * member whole. receiptFileText turns a receipt into its file text. parseReceiptFile parses the
 * text and fills a receipt through one MemberReader that collects failures instead of stopping. It
 * then checks the schema, writes the receipt again and compares the result with the input byte for
 * byte. receiptTime and folderStamp format clock instants in UTC for the receipt's times and for
 * folder names.
 */
#include "runs/records.h"

#include <cstdio>

#include "base/json_members.h"

namespace zevu {

// The keys here must stay the same as the keys readProtocolInfo reads. A key renamed on only one
// side makes every receipt fail to read.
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

// study_design_sha256 is the only receipt key written conditionally. parseReceiptFile reads it
// only when the key is present, so a receipt without it round-trips to the same text.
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
  if (v.StudyDesignSHA256) w.member("study_design_sha256", *v.StudyDesignSHA256);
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

// parseReceiptFile compares its input with this text. A change to the style or to the final line
// feed therefore makes every RECEIPT.json written before that change unreadable.
std::string receiptFileText(const receipt& value) {
  return toJson(value, JsonWriter::Style::indented) + "\n";
}

// The lambda fills v through its reference capture. Failures are not returned here; they stay in
// reader, which the caller checks with ok() after all reads, as parseReceiptFile does.
protocolInfo readProtocolInfo(MemberReader& reader, std::string_view name) {
  protocolInfo v;
  reader.record(name, [&](MemberReader& r) {
    v.BenchmarkID = r.text("benchmark_id");
    v.UpstreamCommit = r.text("zevu_upstream_commit");
    v.TaskPacketSHA256 = r.text("task_packet_sha256");
    v.AnswerKeySHA256 = r.text("answer_key_sha256");
    v.ConditionsSHA256 = r.text("conditions_sha256");
    v.ZEVUSkillSHA256 = r.text("zevu_skill_sha256");
  });
  return v;
}

namespace {

// Reads one arm's score under the keys appendJson(score) writes. integer refuses a value such as
// 1.5, while optionalText turns a null written for an unset digest back into nullopt.
score readScore(MemberReader& r) {
  score v;
  v.AnswerFile = r.boolean("answer_file");
  v.AnswerSHA256 = r.optionalText("answer_sha256");
  v.Parseable = r.boolean("parseable");
  v.TaskPoints = r.integer("task_points");
  v.ClaimStatusCorrect = r.integer("claim_status_correct");
  v.AnswerCorrect = r.integer("answer_correct");
  v.Materialization = r.integer("materialization_point");
  v.T5SHA256 = r.optionalText("t5_sha256");
  v.SevereFalseSupport = r.texts("severe_false_supports");
  r.recordMap("task_detail", [&](const std::string& task, MemberReader& t) {
    taskScore& s = v.TaskDetail[task];
    s.ClaimStatusOK = t.boolean("claim_status_ok");
    s.AnswerOK = t.boolean("answer_ok");
    s.Point = t.integer("point");
  });
  v.TotalPoints = r.integer("total_points");
  return v;
}

armReceipt readArm(MemberReader& r) {
  armReceipt v;
  v.Arm = r.text("arm");
  v.Label = r.text("label");
  v.Status = r.text("status");
  v.ExitCode = r.integer("exit_code");
  v.DurationMS = r.integer("duration_ms");
  v.ReportedTokens = r.optionalInteger("reported_tokens");
  v.ObservedModel = r.optionalText("observed_model");
  v.CombinedLogSHA256 = r.text("combined_log_sha256");
  v.FinalMessageSHA256 = r.optionalText("final_message_sha256");
  v.Error = r.optionalText("error");
  r.record("score", [&](MemberReader& s) { v.Score = readScore(s); });
  return v;
}

}  // namespace

// The checks run in this order: JSON syntax, an object at the top, every member, the schema, then
// the exact form. A file with another schema therefore reports that before any difference of form.
Result<receipt> parseReceiptFile(std::string_view text) {
  auto parsed = parseWrittenJson(text);
  if (!parsed) return wrapError("read receipt", parsed.error());
  if (parsed->kind() != JsonValue::Kind::object) return fail("read receipt: not an object");
  MemberReader r(*parsed);
  receipt out;
  out.Schema = r.text("schema");
  out.Status = r.text("status");
  out.RunnerVersion = r.text("runner_version");
  out.RunID = r.text("run_id");
  out.StartedAt = r.text("started_at");
  out.CompletedAt = r.optionalText("completed_at");
  r.record("system", [&](MemberReader& s) {
    out.System.OS = s.text("os");
    out.System.Arch = s.text("arch");
  });
  r.record("codex", [&](MemberReader& c) {
    out.Codex.Version = c.text("version");
    out.Codex.Authentication = c.text("authentication");
    out.Codex.APIKeyAvailableToChild = c.boolean("api_key_available_to_child");
  });
  out.Protocol = readProtocolInfo(r, "protocol");
  // Presence is asked of the parsed object, not of r. An absent key leaves nullopt, while a
  // present key that is not text goes through r.text and fails r.ok(); the tests show this for a
  // null.
  if (parsed->find("study_design_sha256")) out.StudyDesignSHA256 = r.text("study_design_sha256");
  r.record("execution", [&](MemberReader& e) {
    out.Execution.RequestedArms = e.texts("requested_arms");
    out.Execution.RandomizedOrder = e.texts("randomized_order");
    out.Execution.RandomNonce = e.text("randomization_nonce");
    out.Execution.Sequential = e.boolean("sequential");
    out.Execution.FreshDirectory = e.boolean("fresh_directory_per_arm");
    out.Execution.EphemeralThread = e.boolean("ephemeral_thread_per_arm");
    out.Execution.AutomaticRetries = e.integer("automatic_retries");
    out.Execution.Sandbox = e.text("sandbox");
    out.Execution.CommonFlags = e.texts("common_flags");
  });
  r.records("arms", [&](std::size_t, MemberReader& a) { out.Arms.push_back(readArm(a)); });
  out.ClaimBoundary = r.texts("claim_boundary");
  // Every member is read before any check, so the error names a failed member by its path, such as
  // arms[0].score.total_points.
  if (!r.ok()) return fail("read receipt: " + r.bad() + " is missing or malformed");
  if (out.Schema != kReceiptSchema) return fail("read receipt: unknown schema");
  if (receiptFileText(out) != text) {
    return fail("read receipt: not in the exact form it is written in");
  }
  return out;
}

std::string receiptTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Whatever the clock's tick (1 ns with libstdc++, 100 ns elsewhere), nanoseconds hold it
  // exactly; flooring to days keeps instants before 1970 on the right calendar day.
  auto ns = time_point_cast<nanoseconds>(t);
  // floor, not truncation, keeps sinceMidnight nonnegative. Half a second before the epoch gives
  // day -1 and 86399.5 s since that day's midnight, which prints as 23:59:59.5 on the previous
  // day.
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
  // A fraction of 250 ms is 250000000, printed as .250000000 and cut to .25. A zero fraction
  // writes no point at all.
  if (fraction > 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(fraction));
    std::string digits(buf);
    while (digits.back() == '0') digits.pop_back();
    out += digits;
  }
  out += 'Z';
  return out;
}

// Flooring to whole seconds first drops the fraction, so 10:04:05.7 stamps as T100405Z. Instants
// before 1970 land on the right day, as in receiptTime.
std::string folderStamp(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  // The local is named days, so inside its own initializer the type must be written
  // std::chrono::days; the bare name would mean the variable.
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
