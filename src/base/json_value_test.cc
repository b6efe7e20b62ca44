/*
 * Checks that equality is structural in both directions, that object() keeps the last member of
 * each name at its own place, and that writing sorts members by byte order and escapes angle
 * brackets.
 */
#include "base/json_value.h"

#include <gtest/gtest.h>

#include "base/json_reader.h"

namespace zevu {
namespace {

// On a parse failure the test is marked failed and null is returned, so the remaining cases still
// run.
JsonValue parsedValue(std::string_view text) {
  auto v = parseJson(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : JsonValue();
}

TEST(JsonValue, StructuralEquality) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"2", "2.0", true},
      {"2", "2e0", true},
      {"2.50", "25e-1", true},
      {"0.1", "1e-1", true},
      {"0", "-0", true},
      {"0.0", "-0e5", true},
      {"1", "1.0000000000000001", true},  // the same double
      {"1", "2", false},
      {R"("a")", R"("\u0061")", true},
      {R"("λ")", R"("\u03bb")", true},
      {R"("😀")", R"("\ud83d\ude00")", true},
      {R"("a\/b")", R"("a/b")", true},
      {R"("A")", R"("a")", false},
      {R"("1")", "1", false},
      {"[]", "null", false},
      {"{}", "[]", false},
      {"false", "0", false},
      {"true", "true", true},
      {"null", "null", true},
      {"[1,2]", "[1,2]", true},
      {"[1,2]", "[2,1]", false},
      {"[1,2]", "[1,2,3]", false},
      {R"({"a":1,"b":[true,null]})", R"({"b":[true,null],"a":1.0})", true},
      {R"({"a":1})", R"({"A":1})", false},
      {R"({"a":1})", R"({"a":1,"b":2})", false},
      {R"({"a":{"x":[1]}})", R"({"a":{"x":[1.0]}})", true},
      {R"({"a":1,"a":2})", R"({"a":2})", true},  // a later duplicate wins
  };
  // Each pair is compared both ways, since the object branch of the equality sorts each side
  // separately.
  for (const auto& c : cases) {
    EXPECT_EQ(parsedValue(c.a) == parsedValue(c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(parsedValue(c.b) == parsedValue(c.a), c.equal) << c.b << " vs " << c.a;
  }
}

// The names a, b, a keep only the third member, with value 3, after b, because a surviving member
// stays at its own position.
TEST(JsonValue, ObjectKeepsTheLastOfEachNameAtItsOwnPlace) {
  JsonValue v = JsonValue::object(
      {{"a", JsonValue::number(1)}, {"b", JsonValue::number(2)}, {"a", JsonValue::number(3)}});
  ASSERT_EQ(v.asObject().size(), 2u);
  EXPECT_EQ(v.asObject()[0].name, "b");
  EXPECT_EQ(v.asObject()[1].name, "a");
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_EQ(v.find("a")->asNumber(), 3);
  EXPECT_EQ(v.find("c"), nullptr);
}

TEST(JsonValue, WritesObjectMembersInByteOrder) {
  EXPECT_EQ(toJson(parsedValue(R"({"b":[1,2.5,"<"],"a":null,"T10":true,"T2":false})")),
            R"({"T10":true,"T2":false,"a":null,"b":[1,2.5,"\u003c"]})");
}

}  // namespace
}  // namespace zevu
