/*
 * Tests that MemberReader names its first fault by path through nested records, lists and maps and
 * hands them their indexes and names in document order. It also tests that parseWrittenJson reads
 * JsonWriter output so that writing it again gives identical bytes, while other escapes stay as
 * parseJson reads them.
 */
#include "base/json_members.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace zevu {
namespace {

// A parse error fails the test, but a null value is still returned so the case can go on.
JsonValue parsed(std::string_view text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v) << v.error().message;
  return v ? *v : JsonValue();
}

TEST(MemberReader, NestedRecordsNameTheirFirstFaultByPath) {
  struct Case {
    const char* name;
    const char* text;
    const char* bad;  // "" when every member reads
  } cases[] = {
      {"all there", R"({"p":{"x":1},"l":[{"x":2}],"m":{"T1":{"x":3}}})", ""},
      {"record of another kind", R"({"p":[],"l":[],"m":{}})", "p"},
      {"fault inside a record", R"({"p":{"x":"1"},"l":[],"m":{}})", "p.x"},
      {"list element that is no object", R"({"p":{"x":1},"l":[{"x":2},3],"m":{}})", "l[1]"},
      {"fault inside a list element", R"({"p":{"x":1},"l":[{"x":2},{}],"m":{}})", "l[1].x"},
      {"map entry that is no object", R"({"p":{"x":1},"l":[],"m":{"T2":true}})", "m.T2"},
      {"fault inside a map entry", R"({"p":{"x":1},"l":[],"m":{"T2":{"x":0.5}}})", "m.T2.x"},
      {"map missing", R"({"p":{"x":1},"l":[]})", "m"},
  };
  // Each case reads p, then l, then m, so the expected fault is the first in that order; seen is
  // checked only when all three gave their x.
  for (const auto& c : cases) {
    JsonValue doc = parsed(c.text);
    MemberReader r(doc);
    std::vector<std::int64_t> seen;
    r.record("p", [&](MemberReader& p) { seen.push_back(p.integer("x")); });
    r.records("l", [&](std::size_t, MemberReader& e) { seen.push_back(e.integer("x")); });
    r.recordMap("m", [&](const std::string&, MemberReader& e) { seen.push_back(e.integer("x")); });
    EXPECT_EQ(r.ok(), std::string_view(c.bad).empty()) << c.name;
    EXPECT_EQ(r.bad(), c.bad) << c.name;
    if (r.ok()) {
      EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3})) << c.name;
    }
  }
}

TEST(MemberReader, RecordsAndMapsHandTheirIndexAndName) {
  JsonValue doc = parsed(R"({"l":[{},{}],"m":{"b":{},"a":{}}})");
  MemberReader r(doc);
  std::vector<std::size_t> indexes;
  std::vector<std::string> names;
  r.records("l", [&](std::size_t i, MemberReader&) { indexes.push_back(i); });
  r.recordMap("m", [&](const std::string& name, MemberReader&) { names.push_back(name); });
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(indexes, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(names, (std::vector<std::string>{"b", "a"})) << "in document order";
}

// Writes {"t": text} as the program writes its files.
std::string written(std::string_view text) {
  JsonWriter w;
  w.beginObject();
  w.member("t", text);
  w.endObject();
  return w.take();
}

// Each text is written, read back and written again. In the private use case the text already
// holds U+F0000, so the marker becomes U+F0001. In the backslash case the writer doubles the
// backslash, so the letters after it are never taken for the escape.
TEST(ParseWrittenJson, WritingWhatWasReadGivesTheTextBack) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"plain", "model gpt"},
      {"bytes that are not UTF-8", "gpt\xff\xfe end"},
      {"U+FFFD itself", "gpt\xEF\xBF\xBD"},
      {"both, side by side", "\xEF\xBF\xBD\xff\xEF\xBF\xBD\xc3"},
      {"a backslash before the letters", "\\ufffd"},
      {"a private use character", "\xF3\xB0\x80\x80 and \xff"},
  };
  for (const auto& c : cases) {
    const std::string text = written(c.text);
    auto read = parseWrittenJson(text);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    const JsonValue* t = read->find("t");
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(written(t->asString()), text) << c.name;
  }
}

TEST(ParseWrittenJson, NamesComeBackAndOtherEscapesStayAsParseJsonReadsThem) {
  // The lower-case escape in the member name and in the first element must both come back as the
  // byte 0xFF.
  auto read = parseWrittenJson(R"({"k\ufffd":["\ufffd","\uFFFD","\u00e9"]})");
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->asObject().size(), 1u);
  EXPECT_EQ(read->asObject()[0].name, "k\xff");
  const auto& list = read->asObject()[0].value.asArray();
  EXPECT_EQ(list[0].asString(), "\xff");
  // Only the writer's own lower-case escape is taken for a byte that was not UTF-8.
  EXPECT_EQ(list[1].asString(), "\xEF\xBF\xBD");
  EXPECT_EQ(list[2].asString(), "\xC3\xA9");
  // An object left unclosed still fails, since the parse error from parseJson comes through after
  // the swap.
  EXPECT_FALSE(parseWrittenJson(R"({"a":"\ufffd")"));
}

}  // namespace
}  // namespace zevu
