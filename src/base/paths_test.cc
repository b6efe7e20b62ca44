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

TEST(Paths, LastComponentHoweverThePathIsWritten) {
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"runs/20261215T101500Z_abc", "20261215T101500Z_abc"},
      {"runs/20261215T101500Z_abc/", "20261215T101500Z_abc"},
      {"runs/x/../y", "y"},
      {"runs/y/.", "y"},
      // A path that ends where it starts is named by the folder it stands for.
      {".", lastComponent(fromFsPath(std::filesystem::current_path()))},
      {"x/..", lastComponent(fromFsPath(std::filesystem::current_path()))},
  };
  for (const auto& c : cases) EXPECT_EQ(lastComponent(c.path), c.want) << c.path;
  EXPECT_FALSE(lastComponent(".").empty());
}

TEST(Paths, Utf8RoundTrip) {
  std::string name = "Läufe λ ✓";
  EXPECT_EQ(fromFsPath(toFsPath(name)), name);
}

// Text from anywhere reaches these conversions; whatever the bytes (or, on Windows, the UTF-16
// names the system hands back), none may throw. POSIX keeps the bytes; Windows, whose names are
// UTF-16, puts U+FFFD where the encoding is broken and says the text names no file as given.
TEST(Paths, BrokenEncodingNeverThrows) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string text;
    std::string onWindows;
  } cases[] = {
      {"a\xff!", "a" + r + "!"},
      {"cut \xc3", "cut " + r},
      {"overlong \xc0\xaf", "overlong " + r + r},
      {"surrogate \xed\xa0\x80", "surrogate " + r + r + r},
      {"too high \xf4\x90\x80\x80", "too high " + r + r + r + r},
      {"L\xe4ufe/x", "L" + r + "ufe/x"},
      {"fine \xf0\x9f\x98\x80 \xc3\xa4", "fine \xf0\x9f\x98\x80 \xc3\xa4"},
  };
  for (const auto& c : cases) {
    std::string back;
    EXPECT_NO_THROW(back = fromFsPath(toFsPath(c.text))) << c.onWindows;
    EXPECT_NO_THROW((void)joinPath(c.text, c.text)) << c.onWindows;
#ifdef _WIN32
    EXPECT_EQ(back, c.onWindows);
    EXPECT_EQ(isPathText(c.text), c.text == c.onWindows) << c.onWindows;
#else
    EXPECT_EQ(back, c.text) << c.onWindows;
    EXPECT_TRUE(isPathText(c.text)) << c.onWindows;
#endif
  }
  EXPECT_FALSE(isPathText(std::string("a\0b", 3)));
#ifdef _WIN32
  EXPECT_EQ(fromFsPath(std::filesystem::path(std::wstring(L"a\xD800-\xDC00"))), "a" + r + "-" + r);
#endif
}

TEST(Paths, SplitRelative) {
  using Parts = std::vector<std::string>;
  const std::string_view windowsRefused = "\\:*?\"<>|";
  struct Case {
    std::string rel;
    std::string_view refused;
    std::optional<Parts> parts;
  } cases[] = {
      {"a", "", Parts{"a"}},
      {"a/b/c.txt", "", Parts{"a", "b", "c.txt"}},
      {"..a/.b/c..", "", Parts{"..a", ".b", "c.."}},
      {"a\\b:c", "", Parts{"a\\b:c"}},
      {"", "", std::nullopt},
      {"/a", "", std::nullopt},
      {"a/", "", std::nullopt},
      {"a//b", "", std::nullopt},
      {".", "", std::nullopt},
      {"a/./b", "", std::nullopt},
      {"a/../b", "", std::nullopt},
      {"..", "", std::nullopt},
      {std::string("a/b\0c", 5), "", std::nullopt},
      {"a/b.txt", windowsRefused, Parts{"a", "b.txt"}},
      {"a\\b", windowsRefused, std::nullopt},
      {"c:/b", windowsRefused, std::nullopt},
      {"a/b*", windowsRefused, std::nullopt},
      {"a/b?", windowsRefused, std::nullopt},
      {"a/\"b\"", windowsRefused, std::nullopt},
      {"a/<b>", windowsRefused, std::nullopt},
      {"a|b", windowsRefused, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(splitRelativePath(c.rel, c.refused), c.parts) << c.rel;
}

}  // namespace
}  // namespace zevu
