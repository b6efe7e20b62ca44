#include "base/json_writer.h"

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

}  // namespace
}  // namespace zevu
