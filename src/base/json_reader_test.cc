/*
 * Tests both layers of the reader. parseJson is checked for which whole inputs it accepts and
 * refuses, for its error messages, for its depth bound, and for how it converts numbers and
 * strings. JsonDecoder is checked for how it matches record members and collects type errors. Each
 * table-driven test runs its cases one by one and streams the input into the failure message, so a
 * failing case names itself. The decoder tests dereference parseJson's result unchecked, so every
 * input they use must be valid JSON.
 */
#include "base/json_reader.h"

#include <cmath>

#include <gtest/gtest.h>

namespace zevu {
namespace {

// Every entry must parse. Out-of-range numbers, unpaired surrogate escapes and non-UTF-8 bytes are
// passed on to later handling rather than refused here.
TEST(ParseJson, AcceptsOneValueWithJsonWhiteSpaceAround) {
  const char* good[] = {
      "null",
      " \t\r\n{} \t\r\n",
      "[]",
      "0",
      "-0.5e+3",
      R"("")",
      "true",
      R"({"a":[1,{"b":null}]})",
      "1e400",                 // beyond the double range: a type matter, not syntax
      "-1e99999999999999999",  // an exponent too long for Boost's int
      "1e-99999999999999999",
      R"("\ud800")",   // an unpaired surrogate escape
      "\"\xff\xfe\"",  // bytes that are not UTF-8 inside a string
  };
  // has_value only shows the syntax was accepted; what the value holds is checked in the Numbers
  // and Strings tests.
  for (const char* text : good) EXPECT_TRUE(parseJson(text).has_value()) << text;
}

// Every entry must be refused, and the refusal must carry a message. The cases cover empty or
// blank input, trailing data, non-JSON white space, trailing commas, comments, quote styles,
// number forms and bad escapes.
TEST(ParseJson, RefusesAnythingElse) {
  const char* bad[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{}",  // byte order mark
      "{} {}",
      "{}x",
      "{}\v",  // vertical tab is not JSON white space
      "\f{}",
      "[1,]",
      "{\"a\":1,}",
      "// c\n{}",
      "{'a':1}",
      "[1 2]",
      "01",
      "1.",
      ".5",
      "+1",
      "NaN",
      "Infinity",
      "\"a",
      "\"\x01\"",  // raw control character in a string
      "\"\\x\"",
      "{\"a\"}",
      "\xff",
      "nul",
      "1e",
      "1e+",
  };
  for (const char* text : bad) {
    auto v = parseJson(text);
    EXPECT_FALSE(v.has_value()) << text;
    // error() is read only when the result really failed, so a case that wrongly parses reports
    // one failure instead of reading a missing error.
    if (!v) {
      EXPECT_FALSE(v.error().message.empty());
    }
  }
}

// Byte positions count from zero. In "{} x" the stray x sits at index 3, and in "[1,]" the closing
// bracket after the trailing comma also sits at index 3.
TEST(ParseJson, NamesTheProblem) {
  EXPECT_EQ(parseJson("\xEF\xBB\xBF{}").error().message, "unexpected byte order mark");
  EXPECT_EQ(parseJson("{} x").error().message, "extra data at byte 3");
  EXPECT_EQ(parseJson("[1,]").error().message, "syntax error at byte 3");
}

// nested(512) is 512 opening brackets followed by 512 closing ones and must parse; one more level
// must be refused. A million unclosed brackets and 100,000 unclosed objects must end in an error
// rather than exhaust the stack.
TEST(ParseJson, NestingIsBoundedAndNeverOverflowsTheStack) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parseJson(nested(kMaxJsonDepth)).has_value());
  EXPECT_FALSE(parseJson(nested(kMaxJsonDepth + 1)).has_value());
  EXPECT_FALSE(parseJson(std::string(1'000'000, '[')).has_value());
  std::string objects;
  for (std::size_t i = 0; i < 100'000; ++i) objects += "{\"a\":";
  EXPECT_FALSE(parseJson(objects).has_value());
}

// Each case must parse to a number equal to the given double. Values below the smallest subnormal
// read as zero, and very long exponents are handled by their value rather than their length.
TEST(ParseJson, Numbers) {
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"2", 2},
      {"-7", -7},
      {"0.1", 0.1},
      {"18446744073709551616", 18446744073709551616.0},  // beyond uint64
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"5e-324", 5e-324},
      {"1e-400", 0},
      {"123456789012345678901234567890e-20", 1234567890.1234567890},
      {"1e0000000000000000001", 10},  // a long exponent with leading zeros keeps its value
      {"1e-0000000000000", 1},
  };
  for (const auto& c : cases) {
    auto v = parseJson(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    ASSERT_EQ(v->kind(), JsonValue::Kind::number) << c.text;
    EXPECT_EQ(v->asNumber(), c.want) << c.text;
  }
  // -1e-400 underflows to a signed zero; since -0 == 0 under IEEE equality, the sign is checked
  // with signbit.
  EXPECT_TRUE(std::signbit(parseJson("-1e-400")->asNumber()));
  // Each of these exceeds the largest double, about 1.797e308, so each must come back as an
  // infinity whose sign follows the leading minus. An example is 1e35 times 1e300.
  const char* beyond[] = {"1e400", "-1e400", "1.8e308", "1e99999999999999",
                          "100000000000000000000000000000000000e300"};
  for (const char* text : beyond) {
    auto v = parseJson(text);
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_TRUE(std::isinf(v->asNumber())) << text;
    EXPECT_EQ(std::signbit(v->asNumber()), text[0] == '-') << text;
  }
}

// Escapes decode to UTF-8; an unpaired surrogate, a stray byte or a truncated sequence becomes the
// replacement character; and a string's content is never treated as a number.
TEST(ParseJson, Strings) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {R"("a\"b\\c\/d\b\f\n\r\t")", "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u0000")", std::string(1, '\0')},
      {R"("\u00e9\u2713")", "\xC3\xA9\xE2\x9C\x93"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800x")", "\xEF\xBF\xBDx"},
      {R"("\udc00\ud800")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {"\"a\xff"
       "b\"",
       "a\xEF\xBF\xBD"
       "b"},
      {"\"\xC3\"", "\xEF\xBF\xBD"},                                  // truncated sequence
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {R"("e99999999999")", "e99999999999"},  // a string is never rewritten as a number
      {R"("\"e99999999999")", "\"e99999999999"},
  };
  for (const auto& c : cases) {
    auto v = parseJson(c.text);
    ASSERT_TRUE(v.has_value()) << c.text;
    ASSERT_EQ(v->kind(), JsonValue::Kind::string) << c.text;
    EXPECT_EQ(v->asString(), c.want) << c.text;
  }
  // Member names go through the same string decoding as values, so an invalid byte in a key is
  // also replaced.
  auto keyed = parseJson("{\"k\xff\":1}");
  ASSERT_TRUE(keyed.has_value());
  EXPECT_EQ(keyed->asObject()[0].name, "k\xEF\xBF\xBD");
}

// JsonValue::object drops the earlier of two exactly equal names before the decoder sees them, so
// {"label":"a","label":null} leaves only null, and label stays empty. Names that differ only in
// case stay separate members and are handled in document order, so "LABEL":"a" followed by
// "label":"b" ends with b.
TEST(JsonDecoder, RecordMembersMatchExactlyThenWithoutCase) {
  struct Case {
    const char* text;
    std::string label, prompt;
  } cases[] = {
      {R"({"label":"a","prompt":"b","extra":1})", "a", "b"},
      {R"({"LABEL":"a","Prompt":"b"})", "a", "b"},
      {R"({"label":"a","label":"b"})", "b", ""},
      {R"({"label":"a","label":null})", "", ""},   // the later null wins and leaves it empty
      {R"({"label":"a","LABEL":null})", "a", ""},  // a null member of another spelling is ignored
      {R"({"LABEL":"a","label":"b"})", "b", ""},
      {R"({"label":null})", "", ""},
      {"{\"\xC5\xBF"
       "abel\":\"x\"}",
       "", ""},  // ſabel: ſ folds to s, not to l
      {"{\"pro\xE2\x84\xAApt\":\"x\"}", "", ""},
      {"{\"la\xE2\x84\xAA"
       "el\":\"x\"}",
       "", ""},
      {"null", "", ""},
  };
  for (const auto& c : cases) {
    JsonDecoder d;
    std::string label, prompt;
    // Field index 0 and 1 refer to "label" and "prompt" in the key list passed here.
    d.decodeRecord(*parseJson(c.text), "condition", {"label", "prompt"},
                   [&](std::size_t field, const JsonValue& v) {
                     d.decodeText(v, field == 0 ? "label" : "prompt", field == 0 ? label : prompt);
                   });
    // Unmatched names, null members and a null record are not type errors, so every case must stay
    // ok.
    EXPECT_TRUE(d.ok()) << c.text;
    EXPECT_EQ(label, c.label) << c.text;
    EXPECT_EQ(prompt, c.prompt) << c.text;
  }
}

// The ſ in ſTATUſ folds to s, so the name matches the key status without regard to case, and the
// text is decoded.
TEST(JsonDecoder, FoldsNonAsciiLettersThatMeanAsciiOnes) {
  JsonDecoder d;
  std::string out;
  d.decodeRecord(*parseJson("{\"\xC5\xBFTATU\xC5\xBF\":\"x\"}"), "r", {"status"},
                 [&](std::size_t, const JsonValue& v) { d.decodeText(v, "status", out); });
  EXPECT_EQ(out, "x");
}

// The later "a":[] replaces "a":1 at its own place, so members reach the callback in the order b,
// c, a. The field c then gives two range errors, at depth 1 and 2, and a gives one array-into-text
// error: three in all.
TEST(JsonDecoder, CollectsTypeErrorsWithoutStopping) {
  JsonDecoder d;
  std::string a, b;
  JsonValue any;
  d.decodeRecord(*parseJson(R"({"a":1,"b":"ok","c":[1e400,{"x":-1e999}],"a":[]})"), "r",
                 {"a", "b", "c"}, [&](std::size_t field, const JsonValue& v) {
                   if (field == 0) d.decodeText(v, "a", a);
                   if (field == 1) d.decodeText(v, "b", b);
                   if (field == 2) d.decodeAny(v, "c", any);
                 });
  EXPECT_EQ(d.errorCount(), 3u);
  // The message comes from c, not from a, because c comes before the surviving a in document
  // order.
  EXPECT_EQ(d.message(), "number beyond the double range in field c");
  EXPECT_EQ(b, "ok");
  // decodeAny replaces each infinity by null at its own depth and leaves the rest of the structure
  // as it was.
  EXPECT_EQ(any, *parseJson(R"([null,{"x":null}])"));

  // A fresh decoder shows the mismatch message: the value's kind name followed by the field name.
  JsonDecoder first;
  first.decodeText(*parseJson("1"), "benchmark_id", a);
  EXPECT_EQ(first.message(), "cannot decode number into text field benchmark_id");
}

// For record and map alike, an object-free kind is one type error and the callback never runs, so
// two calls give two errors. Null given to decodeMap gives no entries and no error, and a fresh
// decoder's message is empty.
TEST(JsonDecoder, KindsThatAreNotObjects) {
  for (const char* text : {"[]", "\"x\"", "1", "true"}) {
    JsonDecoder d;
    EXPECT_FALSE(d.decodeRecord(*parseJson(text), "condition", {"label"},
                                [](std::size_t, const JsonValue&) { FAIL(); }));
    EXPECT_FALSE(d.decodeMap(*parseJson(text), "condition",
                             [](const std::string&, const JsonValue&) { FAIL(); }));
    EXPECT_EQ(d.errorCount(), 2u) << text;
  }
  JsonDecoder d;
  EXPECT_FALSE(d.decodeMap(*parseJson("null"), "condition",
                           [](const std::string&, const JsonValue&) { FAIL(); }));
  EXPECT_TRUE(d.ok());
  EXPECT_EQ(JsonDecoder().message(), "");
}

}  // namespace
}  // namespace zevu
