#include "base/paths.h"

#include <gtest/gtest.h>

namespace zevu {
namespace {

TEST(Paths, JoinCleans) {
#ifdef _WIN32
  EXPECT_EQ(joinPath("C:\\out\\", "run"), "C:\\out\\run");
  EXPECT_EQ(joinPath("out/./x/..", "run"), "out\\run");
#else
  struct Case {
    const char* base;
    const char* rest;
    const char* want;
  } cases[] = {
      {"/out/", "run", "/out/run"},   {"out//a", "run", "out/a/run"},  {"./out", "run", "out/run"},
      {"out/x/..", "run", "out/run"}, {"../out", "run", "../out/run"}, {"/", "run", "/run"},
      {"out", "arm-A/", "out/arm-A"},
  };
  for (const auto& c : cases) EXPECT_EQ(joinPath(c.base, c.rest), c.want) << c.base;
#endif
}

TEST(Paths, Utf8RoundTrip) {
  std::string name = "Läufe λ ✓";
  EXPECT_EQ(fromFsPath(toFsPath(name)), name);
}

}  // namespace
}  // namespace zevu
