#include "base/json_writer.h"

#include <functional>
#include <limits>
#include <map>

#include <gtest/gtest.h>

namespace zevu {
namespace {

TEST(JsonString, EscapesByTheHouseRules) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\x7f", "\"\x7f\""},
      {"λ ✓ 😀", "\"λ ✓ 😀\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xC3", R"("a\ufffd")"},                              // truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    appendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

void writeSample(JsonWriter& w) {
  w.beginObject();
  w.key("a");
  w.integer(-5);
  w.key("empty_list");
  w.beginArray();
  w.endArray();
  w.key("empty_map");
  w.beginObject();
  w.endObject();
  w.key("list");
  w.stringList({"x", "y"});
  w.key("nested");
  w.beginObject();
  w.key("t");
  w.boolean(true);
  w.key("n");
  w.null();
  w.endObject();
  w.endObject();
}

TEST(JsonWriter, CompactHasNoWhiteSpace) {
  JsonWriter w;
  writeSample(w);
  EXPECT_EQ(
      w.text(),
      R"({"a":-5,"empty_list":[],"empty_map":{},"list":["x","y"],"nested":{"t":true,"n":null}})");
}

TEST(JsonWriter, IndentedUsesTwoSpacesAndKeepsEmptyContainersOnTheKeyLine) {
  JsonWriter w(JsonWriter::Style::indented);
  writeSample(w);
  EXPECT_EQ(w.text(), R"({
  "a": -5,
  "empty_list": [],
  "empty_map": {},
  "list": [
    "x",
    "y"
  ],
  "nested": {
    "t": true,
    "n": null
  }
})");
}

TEST(JsonWriter, NumbersAsDoubles) {
  JsonWriter w;
  w.beginArray();
  w.number(2.0);
  w.number(-0.0);
  w.number(0.5);
  w.number(1e300);
  w.endArray();
  EXPECT_EQ(w.text(), "[2,-0,0.5,1e+300]");
}

// A record of the tests' own, written through its appendJson overload.
struct Point {
  std::int64_t X = 0;
  std::optional<std::string> Name;
};
void appendJson(JsonWriter& w, const Point& p) {
  w.beginObject();
  w.member("x", p.X);
  w.member("name", p.Name);
  w.endObject();
}

TEST(JsonWriter, MemberWritesEachTypeInItsForm) {
  const char* pointer = "from a pointer";
  struct Case {
    const char* what;
    std::function<void(JsonWriter&)> write;
    std::string want;
  } cases[] = {
      {"text", [](JsonWriter& w) { w.member("k", std::string("a<b")); }, R"("a\u003cb")"},
      {"text view", [](JsonWriter& w) { w.member("k", std::string_view("v")); }, R"("v")"},
      // A literal or a pointer must not turn into true.
      {"literal", [](JsonWriter& w) { w.member("k", "lit"); }, R"("lit")"},
      {"empty literal", [](JsonWriter& w) { w.member("k", ""); }, R"("")"},
      {"pointer", [&](JsonWriter& w) { w.member("k", pointer); }, R"("from a pointer")"},
      {"false", [](JsonWriter& w) { w.member("k", false); }, "false"},
      {"true", [](JsonWriter& w) { w.member("k", true); }, "true"},
      // A plain int must be a number, not a bool.
      {"int", [](JsonWriter& w) { w.member("k", 0); }, "0"},
      {"int64 minimum",
       [](JsonWriter& w) { w.member("k", std::numeric_limits<std::int64_t>::min()); },
       "-9223372036854775808"},
      {"empty optional text", [](JsonWriter& w) { w.member("k", std::optional<std::string>()); },
       "null"},
      {"optional text", [](JsonWriter& w) { w.member("k", std::optional<std::string>("")); },
       R"("")"},
      {"empty optional integer",
       [](JsonWriter& w) { w.member("k", std::optional<std::int64_t>()); }, "null"},
      {"optional zero", [](JsonWriter& w) { w.member("k", std::optional<std::int64_t>(0)); }, "0"},
      // A double is a number in number()'s form, never an integer cut short.
      {"double", [](JsonWriter& w) { w.member("k", 0.1); }, "0.1"},
      {"whole double", [](JsonWriter& w) { w.member("k", 2.0); }, "2"},
      {"empty optional double", [](JsonWriter& w) { w.member("k", std::optional<double>()); },
       "null"},
      {"empty list", [](JsonWriter& w) { w.member("k", std::vector<std::string>()); }, "[]"},
      {"list",
       [](JsonWriter& w) {
         w.member("k", std::vector<std::string>{"a", ""});
       },
       R"(["a",""])"},
      {"record",
       [](JsonWriter& w) {
         w.member("k", Point{-1, "p"});
       },
       R"({"x":-1,"name":"p"})"},
      {"empty optional record", [](JsonWriter& w) { w.member("k", std::optional<Point>()); },
       "null"},
      {"list of records",
       [](JsonWriter& w) {
         w.member("k", std::vector<Point>{{1, {}}, {2, "b"}});
       },
       R"([{"x":1,"name":null},{"x":2,"name":"b"}])"},
      {"empty map", [](JsonWriter& w) { w.member("k", std::map<std::string, bool>()); }, "{}"},
      // Keys in byte order, whatever order they were added in.
      {"map of records",
       [](JsonWriter& w) {
         w.member("k", std::map<std::string, Point>{{"T2", {2, {}}}, {"T10", {10, {}}}});
       },
       R"({"T10":{"x":10,"name":null},"T2":{"x":2,"name":null}})"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.beginObject();
    c.write(w);
    w.member("after", 1);
    w.endObject();
    EXPECT_EQ(w.text(), R"({"k":)" + c.want + R"(,"after":1})") << c.what;
  }
}

}  // namespace
}  // namespace zevu
