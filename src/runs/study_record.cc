/*
 * Writes and reads STUDY.json and encodes the live study state. appendJson picks members by
 * schema, and studyFileText fixes the indented form with a final line feed. parseStudyFile reads
 * the members of the schema it names, then re-encodes the record and compares it with the input,
 * so any text the writer would not produce is refused. studyFolderName joins a time stamp and the
 * study id.
 */
#include "runs/study_record.h"

#include "base/json_members.h"

namespace zevu {

void appendJson(JsonWriter& w, const StudyRecord& v) {
  w.beginObject();
  w.member("schema", v.Schema);
  w.member("study_id", v.StudyID);
  w.member("created_at", v.CreatedAt);
  w.member("arms", v.Arms);
  w.member("repeats", v.Repeats);
  w.member("stopping_rule", v.StoppingRule);
  w.member("protocol", v.Protocol);
  w.member("runs", v.Runs);
  w.member("status", v.Status);
  // v1 writes neither list; every other schema writes both, even when empty.
  if (v.Schema != kStudySchemaV1) {
    w.member("interrupted_runs", v.InterruptedRuns);
    w.member("resumed_at", v.ResumedAt);
  }
  if (v.Schema == kStudySchemaV3) {
    w.member("design", v.Design);
    w.member("extensions", v.Extensions);
  }
  w.endObject();
}

void appendJson(JsonWriter& w, const StudyRecord::Extension& v) {
  w.beginObject();
  w.member("after_run", v.AfterRun);
  w.member("max_runs", v.MaxRuns);
  w.endObject();
}

void appendJson(JsonWriter& w, const StudyState& v) {
  w.beginObject();
  w.member("study_id", v.ID);
  w.member("status", v.Status);
  w.member("repeats", v.Repeats);
  w.member("completed_runs", v.CompletedRuns);
  w.member("current_run", v.CurrentRun);
  w.member("run_ids", v.RunIDs);
  w.member("output_folder", v.OutputFolder);
  w.member("error", v.Error);
  w.member("in_another_service", v.InAnotherService);
  // pairs appears only when set, and the cancel context is never written.
  if (v.Pairs) w.member("pairs", *v.Pairs);
  w.key("arms_done");
  w.beginArray();
  for (const auto& arm : v.ArmsDone) {
    w.beginObject();
    w.member("run_id", arm.RunID);
    w.member("key", arm.Key);
    w.member("total_points", arm.TotalPoints);
    w.member("status", arm.Status);
    w.member("duration_ms", arm.DurationMS);
    w.endObject();
  }
  w.endArray();
  w.endObject();
}

std::string studyFileText(const StudyRecord& value) {
  return toJson(value, JsonWriter::Style::indented) + "\n";
}

Result<StudyRecord> parseStudyFile(std::string_view text) {
  auto parsed = parseWrittenJson(text);
  if (!parsed) return wrapError("read study", parsed.error());
  if (parsed->kind() != JsonValue::Kind::object) return fail("read study: not an object");
  MemberReader r(*parsed);
  StudyRecord out;
  out.Schema = r.text("schema");
  out.StudyID = r.text("study_id");
  out.CreatedAt = r.text("created_at");
  out.Arms = r.texts("arms");
  out.Repeats = r.integer("repeats");
  out.StoppingRule = r.text("stopping_rule");
  out.Protocol = readProtocolInfo(r, "protocol");
  out.Runs = r.texts("runs");
  out.Status = r.text("status");
  // An unknown schema reads no lists here and is refused after the member check.
  if (out.Schema == kStudySchema || out.Schema == kStudySchemaV3) {
    out.InterruptedRuns = r.texts("interrupted_runs");
    out.ResumedAt = r.texts("resumed_at");
  }
  if (out.Schema == kStudySchemaV3) {
    // A design that is present but unreadable fails here with readDesign's cause; a v3 text with
    // no design is refused by the member check instead.
    if (const JsonValue* design = r.object("design")) {
      auto read = readDesign(*design);
      if (!read) return wrapError("read study", read.error());
      out.Design = std::move(*read);
    }
    r.records("extensions", [&](std::size_t, MemberReader& e) {
      StudyRecord::Extension extension;
      extension.AfterRun = e.integer("after_run");
      extension.MaxRuns = e.integer("max_runs");
      out.Extensions.push_back(extension);
    });
  }
  // The member check comes before the schema check, so a bad member is named even when the schema
  // is unknown.
  if (!r.ok()) return fail("read study: " + r.bad() + " is missing or malformed");
  if (out.Schema != kStudySchema && out.Schema != kStudySchemaV1 && out.Schema != kStudySchemaV3) {
    return fail("read study: unknown schema");
  }
  // Re-encoding catches extra members, changed white space, a missing final line feed and lists
  // carried under the v1 name.
  if (studyFileText(out) != text) return fail("read study: not in the exact form it is written in");
  return out;
}

std::string studyFolderName(std::chrono::system_clock::time_point start,
                            const std::string& studyID) {
  return folderStamp(start) + "_study_" + studyID;
}

}  // namespace zevu
