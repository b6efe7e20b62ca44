/*
 * Tests the STUDY.json form. Each schema round-trips byte for byte through studyFileText and
 * parseStudyFile: v1 carries no lists, and v3 carries its design and extensions. Any edit of white
 * space, members or types is refused with the message the parser gives. The folder name is built
 * from a stamp that keeps whole seconds.
 */
#include "runs/study_record.h"

#include <gtest/gtest.h>

namespace zevu {
namespace {

// A v2 record, the default schema, with one run listed, status running and both v2 lists left
// empty.
StudyRecord sample() {
  StudyRecord s;
  s.StudyID = "0123456789abcdef01234567";
  s.CreatedAt = "2026-12-15T10:00:00Z";
  s.Arms = {"A", "D"};
  s.Repeats = 3;
  s.Protocol.BenchmarkID = "B";
  s.Protocol.AnswerKeySHA256 = "ab";
  s.Runs = {"20261215T100000Z_aaaaaaaaaaaaaaaaaaaaaaaa"};
  s.Status = "running";
  return s;
}

TEST(StudyRecord, FileRoundTripsExactly) {
  StudyRecord resumed = sample();
  resumed.InterruptedRuns = {"20261215T100500Z_bbbbbbbbbbbbbbbbbbbbbbbb"};
  resumed.ResumedAt = {"2026-12-15T11:00:00Z"};
  const std::string text = studyFileText(resumed);
  EXPECT_TRUE(text.starts_with("{\n  \"schema\": \"org.vexlo.zevu-lab.study.v2\",\n"));
  // The two lists come last, after status, in the order appendJson writes them.
  EXPECT_TRUE(text.ends_with(
      "  \"status\": \"running\",\n"
      "  \"interrupted_runs\": [\n    \"20261215T100500Z_bbbbbbbbbbbbbbbbbbbbbbbb\"\n  ],\n"
      "  \"resumed_at\": [\n    \"2026-12-15T11:00:00Z\"\n  ]\n}\n"))
      << text;
  auto read = parseStudyFile(text);
  ASSERT_TRUE(read) << read.error().message;
  // The parse re-encodes to the same text, which parseStudyFile itself requires.
  EXPECT_EQ(studyFileText(*read), text);
  EXPECT_EQ(read->Repeats, 3);
  EXPECT_EQ(read->Runs, sample().Runs);
  EXPECT_EQ(read->InterruptedRuns, resumed.InterruptedRuns);
  EXPECT_EQ(read->ResumedAt, resumed.ResumedAt);
  EXPECT_EQ(read->Protocol.AnswerKeySHA256, "ab");
  // Both lists are written even when empty.
  EXPECT_NE(studyFileText(sample()).find("\"interrupted_runs\": [],\n  \"resumed_at\": []\n"),
            std::string::npos);
}

TEST(StudyRecord, FirstSchemaIsReadAsWrittenWithoutTheLaterLists) {
  StudyRecord old = sample();
  old.Schema = std::string(kStudySchemaV1);
  const std::string text = studyFileText(old);
  EXPECT_EQ(text.find("interrupted_runs"), std::string::npos);
  auto read = parseStudyFile(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->Schema, kStudySchemaV1);
  EXPECT_EQ(studyFileText(*read), text);
  // The first schema with the second's lists was not written by any study driver.
  std::string withLists = studyFileText(sample());
  // 8 is the length of "study.v2"; v2's lists stay under a v1 name, which the round trip rejects
  // because v1 writes no lists.
  withLists.replace(withLists.find("study.v2"), 8, "study.v1");
  EXPECT_FALSE(parseStudyFile(withLists));
}

TEST(StudyRecord, ThirdSchemaCarriesTheDesignAndItsExtensions) {
  StudyRecord sequential = sample();
  sequential.Schema = std::string(kStudySchemaV3);
  sequential.StoppingRule = std::string(kSequentialStoppingRule);
  DesignRequest request;
  request.DeltaPoints = 1;
  request.MaxRuns = 20;
  sequential.Design = *planDesign({"A", "D"}, request, {});
  // Repeats 30 matches the last extension's max_runs, the cap then in force.
  sequential.Repeats = 30;
  sequential.Extensions = {{20, 30}};
  sequential.Status = std::string(kStudyOpenAtCap);
  const std::string text = studyFileText(sequential);
  // The design's figure is written as a JSON string, so the check looks for the quoted text.
  EXPECT_NE(text.find("\"rho\": \"0.7788\""), std::string::npos) << text;
  EXPECT_TRUE(
      text.ends_with("  \"extensions\": [\n    {\n      \"after_run\": 20,\n"
                     "      \"max_runs\": 30\n    }\n  ]\n}\n"))
      << text;
  auto read = parseStudyFile(text);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(studyFileText(*read), text);
  ASSERT_TRUE(read->Design);
  // The designs are compared by digest rather than member by member.
  EXPECT_EQ(designDigest(*read->Design), designDigest(*sequential.Design));
  ASSERT_EQ(read->Extensions.size(), 1u);
  EXPECT_EQ(read->Extensions[0].AfterRun, 20);

  // An edited design is still read, for its check to name what is wrong with it; an unknown
  // kind is not a design at all.
  std::string edited = text;
  // Six characters replaced by six keeps the rest of the text in place.
  edited.replace(edited.find("0.7788"), 6, "0.5000");
  EXPECT_TRUE(parseStudyFile(edited));
  std::string otherKind = text;
  // 16 is the length of both kind names, so only the kind changes.
  otherKind.replace(otherKind.find("signflip-betting"), 16, "other-betting-xx");
  EXPECT_FALSE(parseStudyFile(otherKind));
}

TEST(StudyRecord, AnyChangeToTheFileIsRefused) {
  const std::string text = studyFileText(sample());
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string out = text;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  // Each case names an edit of the sample's text and the start of the message expected; "not json"
  // checks only the prefix because the JSON parser's cause follows it.
  struct Case {
    std::string name, text, error;
  } cases[] = {
      {"not json", "{", "read study: "},
      {"not an object", "[]\n", "read study: not an object"},
      {"repeats as text", replaced("\"repeats\": 3", "\"repeats\": \"3\""),
       "read study: repeats is missing or malformed"},
      {"repeats with a fraction", replaced("\"repeats\": 3", "\"repeats\": 3.5"),
       "read study: repeats is missing or malformed"},
      {"protocol member gone", replaced("\"benchmark_id\": \"B\",", ""),
       "read study: protocol.benchmark_id is missing or malformed"},
      {"another schema", replaced("study.v2", "study.v9"), "read study: unknown schema"},
      {"the third schema without its design", replaced("study.v2", "study.v3"),
       "read study: design is missing or malformed"},
      {"second schema without its lists",
       replaced(",\n  \"interrupted_runs\": [],\n  \"resumed_at\": []", ""),
       "read study: interrupted_runs is missing or malformed"},
      {"extra white space", replaced("\"repeats\": 3", "\"repeats\":  3"),
       "read study: not in the exact form it is written in"},
      {"extra member", replaced("\"status\"", "\"extra\": 1,\n  \"status\""),
       "read study: not in the exact form it is written in"},
      {"no final line feed", text.substr(0, text.size() - 1),
       "read study: not in the exact form it is written in"},
  };
  // Earlier checks win: malformed members are named by the member check, and an unknown schema is
  // refused before the round trip. Only texts that parse into a known record reach the exact-form
  // comparison.
  for (const auto& c : cases) {
    auto read = parseStudyFile(c.text);
    ASSERT_FALSE(read) << c.name;
    // starts_with, since wrapped errors append their cause.
    EXPECT_TRUE(read.error().message.starts_with(c.error))
        << c.name << ": " << read.error().message;
  }
}

TEST(StudyRecord, FolderNameIsTheStampAndTheStudyID) {
  using namespace std::chrono;
  // The 600 ms are absent from the expected name: the stamp shows whole seconds only.
  auto t = sys_days{year{2026} / 12 / 15} + 9h + 8min + 7s + 600ms;
  EXPECT_EQ(studyFolderName(time_point_cast<system_clock::duration>(t), "ab"),
            "20261215T090807Z_study_ab");
}

}  // namespace
}  // namespace zevu
