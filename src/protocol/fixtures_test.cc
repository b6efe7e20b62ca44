/*
 * Tests the two fixture parsers against the shipped CONDITIONS.json and hand-written inputs. The
 * inputs cover the lenient rules (member names in any case, ignored members, later duplicates,
 * nulls). They also cover the strict ones: JSON types, leading bytes, and content after the value.
 */
#include "protocol/fixtures.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace zevu {
namespace {

TEST(ParseConditionSet, ReadsTheBundledFile) {
  // ZEVU_SOURCE_DIR expands to a string literal joined to the path. Binary mode keeps the bytes
  // exactly as they are on disk.
  std::ifstream in(ZEVU_SOURCE_DIR "/resources/fixtures/CONDITIONS.json", std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto set = parseConditionSet(bytes.str());
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_EQ(set->BenchmarkID, "ZEVU-PILOT-2026-08-16-V2");
  EXPECT_EQ(set->UpstreamCommit.size(), 40u);
  EXPECT_EQ(set->Conditions.size(), 4u);
  EXPECT_EQ(set->Conditions.count("D"), 1u);
}

TEST(ParseConditionSet, LenientRecordsStrictTypes) {
  auto set = parseConditionSet(R"({
    "Benchmark_ID": "x", "extra": [1, {"deep": null}], "UPSTREAM_COMMIT": null,
    "conditions": {"A": {"label": "a", "PROMPT": "p", "other": 1}, "d": {"Label": "small d"},
                   "a": null, "B": {"label": "first"}, "B": {"prompt": "second"}},
    "benchmark_id": "later wins"})");
  ASSERT_TRUE(set.has_value()) << set.error().message;
  // benchmark_id appears twice in different letter case and the later one wins. UPSTREAM_COMMIT:
  // null leaves the commit empty.
  EXPECT_EQ(set->BenchmarkID, "later wins");
  EXPECT_EQ(set->UpstreamCommit, "");
  // The keys are A, d, a and B: the two "B" members become one entry, and "A" and "a" stay apart.
  ASSERT_EQ(set->Conditions.size(), 4u);  // map keys stay exactly as written
  EXPECT_EQ(set->Conditions["A"].Label, "a");
  EXPECT_EQ(set->Conditions["A"].Prompt, "p");
  EXPECT_EQ(set->Conditions["d"].Label, "small d");
  // A null entry still creates the key, holding an empty condition.
  EXPECT_EQ(set->Conditions["a"].Label, "");
  EXPECT_EQ(set->Conditions["B"].Label, "");  // the later entry replaced the earlier whole
  EXPECT_EQ(set->Conditions["B"].Prompt, "second");

  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"{}", true},
      {"null", true},
      {R"({"conditions": null})", true},
      {"\xEF\xBB\xBF{}", false},
      {R"({"benchmark_id": 1})", false},
      {R"({"conditions": []})", false},
      {R"({"conditions": {"A": "label"}})", false},
      {R"({"conditions": {"A": {"label": true}}})", false},
      {"[]", false},
      {"{} []", false},
  };
  // A top-level null is accepted as an empty set. An array at the top, or anything after the
  // object, fails.
  for (const auto& c : cases) EXPECT_EQ(parseConditionSet(c.text).has_value(), c.ok) << c.text;
  // A type mismatch names the JSON type found and the field it was meant for.
  EXPECT_EQ(parseConditionSet(R"({"benchmark_id": 1})").error().message,
            "cannot decode number into text field benchmark_id");
}

TEST(ParseAnswerKey, Cases) {
  auto key = parseAnswerKey(R"({"T1": {"claim_status": "SUPPORTED", "answer": {"n": [2.0]}},
    "t2": {"CLAIM_STATUS": "X"}, "T3": null, "T4": {"answer": 1}, "T4": {"claim_status": "Y"}})");
  ASSERT_TRUE(key.has_value()) << key.error().message;
  // t2 differs from T1 by case and is its own key. T3 null gives an empty entry, and the second T4
  // replaces the first whole, so its answer is null.
  ASSERT_EQ(key->size(), 4u);
  EXPECT_EQ((*key)["T1"].ClaimStatus, "SUPPORTED");
  // [2.0] and [2] compare equal as JSON values.
  EXPECT_EQ((*key)["T1"].Answer, *parseJson(R"({"n":[2]})"));
  EXPECT_EQ((*key)["t2"].ClaimStatus, "X");
  EXPECT_TRUE((*key)["t2"].Answer.isNull());
  EXPECT_EQ((*key)["T3"].ClaimStatus, "");
  EXPECT_EQ((*key)["T4"].ClaimStatus, "Y");
  EXPECT_TRUE((*key)["T4"].Answer.isNull());

  auto empty = parseAnswerKey("{}");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const char* bad[] = {
      "[]",
      R"([{"claim_status": "SUPPORTED"}])",
      "\xEF\xBB\xBF{}",
      R"({"T1": 1})",
      R"({"T1": {"claim_status": 1}})",
      R"({"T1": {"answer": 1e400}})",
      "{",
  };
  // Each of these must fail with a non-empty message. 1e400 is out of a double's range.
  for (const char* text : bad) {
    auto r = parseAnswerKey(text);
    EXPECT_FALSE(r.has_value()) << text;
    if (!r) {
      EXPECT_FALSE(r.error().message.empty()) << text;
    }
  }
  EXPECT_EQ(parseAnswerKey("[]").error().message, "cannot decode array into map of answerValue");
}

}  // namespace
}  // namespace zevu
