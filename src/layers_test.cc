// The folders of src/ are layers, each using only those below it:
//   main → startup → api → runs → protocol → agent → platform → base
// A folder that included one above it would tie the layers into a knot that no part can be
// read, tested or changed without. Tests and test support may reach anywhere.
#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace zevu {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> kLayers = {"main",     "startup", "api",      "runs",
                                                     "protocol", "agent",   "platform", "base"};

// The rank of a folder of src/, top first; -1 for a folder that is not a layer.
int rankOf(std::string_view folder) {
  auto it = std::find(kLayers.begin(), kLayers.end(), folder);
  return it == kLayers.end() ? -1 : static_cast<int>(it - kLayers.begin());
}

bool isTestSource(const std::string& relative) {
  return relative.ends_with("_test.cc") || relative.ends_with("_fuzz.cc") ||
         relative.find("/testing/") != std::string::npos ||
         relative.find("/test_agent/") != std::string::npos;
}

TEST(Layers, NoFolderIncludesOneAboveIt) {
  const fs::path src = fs::path(ZEVU_SOURCE_DIR) / "src";
  const std::regex include(R"re(^\s*#\s*include\s+"([a-z_]+)/[^"]+")re");
  int sources = 0;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = entry.path().lexically_relative(src).generic_string();
    if (!(relative.ends_with(".cc") || relative.ends_with(".h")) || isTestSource(relative)) {
      continue;
    }
    const std::string folder =
        relative.find('/') == std::string::npos ? "main" : relative.substr(0, relative.find('/'));
    const int own = rankOf(folder);
    ASSERT_GE(own, 0) << relative << " lies in a folder that is not a layer";
    ++sources;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch m;
      if (!std::regex_search(line, m, include)) continue;
      const int target = rankOf(m[1].str());
      if (target < 0) continue;  // a generated header or a library
      EXPECT_GE(target, own) << relative << ":" << number << " includes " << m[1]
                             << "/, a layer above " << folder << "/";
    }
  }
  EXPECT_GT(sources, 0) << "no sources found under " << src.string();
}

}  // namespace
}  // namespace zevu
