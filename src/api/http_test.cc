#include "api/http.h"

#include <gtest/gtest.h>

namespace zevu::api {
namespace {

TEST(RequestTest, QueryValue) {
  struct Case {
    const char* query;
    const char* name;
    std::optional<std::string> want;
  } cases[] = {
      {"study=abc", "study", "abc"},
      {"format=csv&study=abc", "study", "abc"},
      {"study=abc&study=def", "study", "abc"},  // the first one
      {"study", "study", ""},
      {"study=", "study", ""},
      {"study=a%2Fb+c", "study", "a/b c"},
      {"st%75dy=x", "study", "x"},  // the name is decoded too
      {"study=a=b", "study", "a=b"},
      {"studyx=1&xstudy=2", "study", std::nullopt},
      {"", "study", std::nullopt},
      {"&&study=1&", "study", "1"},
      {"study=%zz", "study", std::nullopt},  // a malformed escape is no value
  };
  for (const auto& c : cases) {
    Request request;
    request.rawQuery = c.query;
    EXPECT_EQ(request.queryValue(c.name), c.want) << c.query;
  }
}

}  // namespace
}  // namespace zevu::api
