/*
 * Tests the request decoders, quoteText and arm validation with tables of bodies and expected
 * results. DecodesStrictly covers the top-level rules of decodeRunRequest, and StudyDesign covers
 * the extra study keys and their messages. A further test checks the byte limit, QuoteText each
 * escape form, and ValidateArms the normalising, ordering and error texts.
 */
#include "api/run_request.h"

#include <gtest/gtest.h>

namespace zevu {
namespace {

// Accepted oddities sit beside refusals: keys in any case, null as default, a null arm as empty
// text, the last repeated key winning and trailing bytes ignored, against blank bodies, unknown
// keys, wrong types, an unclosed object and a key holding an invalid byte.
TEST(RunRequest, DecodesStrictly) {
  struct Case {
    std::string body;
    bool ok;
    std::vector<std::string> arms;
    bool ack;
  } cases[] = {
      {R"({"arms":["A","b"],"acknowledge_usage":true})", true, {"A", "b"}, true},
      {R"({"ARMS":["A"],"Acknowledge_Usage":true})", true, {"A"}, true},
      {R"(null)", true, {}, false},
      {R"({})", true, {}, false},
      {R"( {"arms":null,"acknowledge_usage":null} )", true, {}, false},
      {R"({"arms":["A",null]})", true, {"A", ""}, false},
      {R"({"arms":["A"],"arms":["B"]})", true, {"B"}, false},
      {R"({"arms":["A"]} trailing garbage)", true, {"A"}, false},
      {R"({"arms":["A"]}{"x":1})", true, {"A"}, false},
      {"", false, {}, false},
      {"   ", false, {}, false},
      {"not json", false, {}, false},
      {R"({"arms":["A"],"extra":null})", false, {}, false},
      {R"({"arms":"A"})", false, {}, false},
      {R"({"arms":[1]})", false, {}, false},
      {R"({"acknowledge_usage":"true"})", false, {}, false},
      {R"([])", false, {}, false},
      {R"(true)", false, {}, false},
      {R"({"arms":["A"])", false, {}, false},
      {"{\"arm\xff\":[]}", false, {}, false},
  };
  for (const auto& c : cases) {
    auto got = decodeRunRequest(c.body);
    // ASSERT stops at the first case whose acceptance is wrong, so an error is never read as a
    // request.
    ASSERT_EQ(got.has_value(), c.ok) << c.body;
    if (!got) {
      // Every refusal must carry the single generic message, whatever the defect.
      EXPECT_EQ(got.error().message, "invalid run request");
      EXPECT_EQ(got.error().kind, ErrorKind::invalidRequest);
      continue;
    }
    EXPECT_EQ(got->Arms, c.arms) << c.body;
    EXPECT_EQ(got->Acknowledge, c.ack) << c.body;
  }
}

TEST(RunRequest, StudyDesign) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Pairs here are lower-case and padded, and delta_points is a text, to show the normalising and
  // the decimal path.
  auto full = decodeStudyRequest(
      R"({"arms":["A","D"],"acknowledge_usage":true,"design":{"pairs":[["a"," D"]],)"
      R"("delta_points":"1.5","max_runs":20,"drop_decided_conditions":true}})");
  ASSERT_TRUE(full) << full.error().message;
  ASSERT_TRUE(full->Design);
  EXPECT_FALSE(full->Repeats);
  EXPECT_EQ(full->Design->Pairs, (Pairs{{"A", "D"}}));
  EXPECT_EQ(full->Design->DeltaPoints, 1.5);
  EXPECT_EQ(full->Design->MaxRuns, 20);
  EXPECT_TRUE(full->Design->DropDecidedConditions);

  // The pairs default to every pair, a number serves as the difference, and a null design is
  // none at all.
  auto least = decodeStudyRequest(R"({"arms":["A","D"],"design":{"delta_points":1,"max_runs":2}})");
  ASSERT_TRUE(least);
  // Absent pairs leave the optional empty, and the integer 1 converts to 1.0.
  EXPECT_FALSE(least->Design->Pairs);
  EXPECT_EQ(least->Design->DeltaPoints, 1.0);
  // Repeats with a null design is accepted, since the null design is skipped entirely.
  auto none = decodeStudyRequest(R"({"arms":["A"],"repeats":3,"design":null})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Design);

  struct Case {
    const char* body;
    const char* error;
  };
  // The first case fails only after decoding, on the not-both check; the rest fail inside the
  // design: a missing required key, a refused decimal, a fractional max_runs, a one-element pair,
  // an unknown key and an array.
  const Case refused[] = {
      {R"({"repeats":3,"design":{"delta_points":1,"max_runs":20}})",
       "a study has a number of runs or a design, not both"},
      {R"({"design":{"max_runs":20}})", "invalid study design"},
      {R"({"design":{"delta_points":1}})", "invalid study design"},
      {R"({"design":{"delta_points":"1e0","max_runs":20}})", "invalid study design"},
      {R"({"design":{"delta_points":1,"max_runs":20.5}})", "invalid study design"},
      {R"({"design":{"delta_points":1,"max_runs":20,"pairs":[["A"]]}})", "invalid study design"},
      {R"({"design":{"delta_points":1,"max_runs":20,"alpha":"0.1"}})", "invalid study design"},
      {R"({"design":[]})", "invalid study design"},
  };
  for (const auto& c : refused) {
    auto got = decodeStudyRequest(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_EQ(got.error().message, c.error) << c.body;
    EXPECT_EQ(got.error().kind, ErrorKind::invalidRequest);
  }
  // A plain start request knows nothing of designs.
  EXPECT_FALSE(decodeRunRequest(R"({"design":{"delta_points":1,"max_runs":2}})"));
}

TEST(RunRequest, ValueNotCompleteWithinTheLimitIsRefused) {
  std::string pad(kRunRequestLimit, ' ');
  // Limit-2 spaces plus "{}" is exactly kRunRequestLimit bytes, so the object closes within the
  // limit.
  EXPECT_TRUE(decodeRunRequest(std::string(kRunRequestLimit - 2, ' ') + "{}"));
  // With a full limit of spaces first, truncation leaves only spaces and finish finds no value.
  EXPECT_FALSE(decodeRunRequest(pad + "{}"));
  std::string longArm = R"({"arms":[")" + std::string(kRunRequestLimit, 'A') + R"("]})";
  // The string never ends within the limit, so the cut body is incomplete.
  EXPECT_FALSE(decodeRunRequest(longArm));
}

TEST(RunRequest, QuoteText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"x ", R"("x ")"},
      {"", R"("")"},
      {"a\"b\\", R"("a\"b\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"\xff", R"("\xff")"},
      {"λ✓", "\"λ✓\""},
      {"\xC2\xA0", R"("\u00a0")"},
      {"\xE2\x80\x8B", R"("\u200b")"},
      {"\xF3\xB0\x80\x80", R"("\U000f0000")"},
      {"\xC2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteText(c.in), c.want) << c.in;
}

TEST(RunRequest, ValidateArms) {
  // The lower-case "d" raises the count to five but can never match, since keys are upper-cased
  // before lookup.
  std::map<std::string, int> conditions{{"A", 0}, {"B", 0}, {"C", 0}, {"D", 0}, {"d", 0}};
  std::map<std::string, int> four{{"A", 0}, {"B", 0}, {"C", 0}, {"D", 0}};
  struct Case {
    std::vector<std::string> requested;
    std::string error;
    std::vector<std::string> want;
  } cases[] = {
      {{"b", " a"}, "", {"A", "B"}},
      {{"D", "c", "B", "a"}, "", {"A", "B", "C", "D"}},
      {{"\t\xC2\xA0"
        "c\n"},
       "",
       {"C"}},
      {{}, "select between one and four conditions", {}},
      {{"x", "y", "z", "w", "v"}, "select between one and four conditions", {}},
      {{"a", "A"}, "duplicate condition \"A\"", {}},
      {{"x "}, "unknown condition \"x \"", {}},
      {{""}, "unknown condition \"\"", {}},
      {{"A", "q", "A"}, "unknown condition \"q\"", {}},
      {{"E\xff"}, "unknown condition \"E\\xff\"", {}},
  };
  for (const auto& c : cases) {
    // Against exactly four conditions, five entries fail on count before any name is looked up,
    // and {"A","q","A"} fails on "q" before the duplicate is reached.
    auto got = validateArms(c.requested, four);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // The bound is the number of loaded conditions, not a fixed four; "d" can never be chosen.
  EXPECT_TRUE(validateArms({"A", "B", "C", "D", "x"}, conditions).error().message ==
              "unknown condition \"x\"");
  // Both entries normalise to "D", so the second is a duplicate and the map's "d" is never
  // consulted.
  EXPECT_TRUE(validateArms({"d", "D"}, conditions).error().message == "duplicate condition \"D\"");
}

}  // namespace
}  // namespace zevu
