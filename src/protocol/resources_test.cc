// Reading files of the resources directory: the bytes, the failures' texts, and the descriptor
// a read holds.
#include "protocol/resources.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "agent/testing/test_agent.h"
#include "base/paths.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "protocol/bundle.h"
#include "startup/testing/server_fixture.h"

namespace zevu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::BundleCopy;
using test_support::TempDir;

class ResourcesReadTest : public ::testing::Test {
 protected:
  ResourcesReadTest() : view_(dir_.path()) {
    EXPECT_TRUE(createDirectories(dir_.file("fixtures/sub")));
    EXPECT_TRUE(writeWholeFile(dir_.file("fixtures/a.json"), "{\"a\":1}"));
    EXPECT_TRUE(writeWholeFile(dir_.file("fixtures/empty"), ""));
  }

  TempDir dir_;
  ResourcesView view_;
};

TEST_F(ResourcesReadTest, ReadsWholeFiles) {
  EXPECT_EQ(view_.readFile("fixtures/a.json").value_or("?"), "{\"a\":1}");
  EXPECT_EQ(view_.readFile("fixtures/empty").value_or("?"), "");
  EXPECT_EQ(view_.sub("fixtures").readFile("a.json").value_or("?"), "{\"a\":1}");
}

TEST_F(ResourcesReadTest, FailuresNameOnlyTheRelativePath) {
  struct Case {
    std::string rel;
    std::string linkTo;  // when set, rel is made a link to this path first
    std::string error;
  } cases[] = {
      {"fixtures/missing.json", "", "open fixtures/missing.json: no such file or directory"},
      {"fixtures/sub", "", "read fixtures/sub: is a directory"},
#ifndef _WIN32
      // Linux refuses to read this file even to root.
      {"unreadable", "/proc/sys/vm/drop_caches", "open unreadable: permission denied"},
      // Linux opens this file but fails its first read.
      {"failing", "/proc/self/mem", "read failing: input/output error"},
#endif
  };
  for (const auto& c : cases) {
    if (!c.linkTo.empty()) fs::create_symlink(c.linkTo, toFsPath(dir_.file(c.rel)));
    auto read = view_.readFile(c.rel);
    ASSERT_FALSE(read.has_value()) << c.rel;
    EXPECT_EQ(read.error().message, c.error);
  }
}

// Returns the open flags of the calling process's read-only descriptor for path, if it has one.
std::optional<unsigned long> readerFlags(const fs::path& path) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkError;
    if (fs::read_symlink(entry.path(), linkError) != path || linkError) continue;
    std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      if (!line.starts_with("flags:")) continue;
      unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
      if ((flags & 3) == 0) return flags;  // O_RDONLY
    }
  }
  return std::nullopt;
}

TEST_F(ResourcesReadTest, AFileBeingReadIsClosedOnExec) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no /proc to see a handle's flags; readWholeFile opens handles "
                  "that children do not inherit";
#else
  std::string fifo = dir_.file("fixtures/pipe");
  ChildOutcome made = runChild({"mkfifo", {fifo}, processEnvironment()}, Context::background());
  ASSERT_FALSE(made.error) << *made.error;
  // A pipe keeps the read open until its writer closes it.
  auto reading = std::async(std::launch::async, [&] { return view_.readFile("fixtures/pipe"); });
  std::optional<unsigned long> flags;
  {
    std::ofstream writer(toFsPath(fifo), std::ios::binary);
    ASSERT_TRUE(writer.is_open());
    auto deadline = std::chrono::steady_clock::now() + 10s;
    fs::path seen = fs::canonical(toFsPath(fifo));  // as /proc names it
    while (!(flags = readerFlags(seen)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    writer << "bytes";
  }
  auto read = reading.get();
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, "bytes");
  ASSERT_TRUE(flags.has_value()) << "the read's descriptor was never seen";
  constexpr unsigned long kCloseOnExec = 02000000;  // Linux's O_CLOEXEC
  EXPECT_NE(*flags & kCloseOnExec, 0u) << "a child started meanwhile would inherit the file";
#endif
}

TEST(FindResources, CandidatesInOrder) {
  BundleCopy good;
  auto chosen = findResources("  " + good.dir.path() + " ");
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->root(), good.dir.path()) << "the flag's text is trimmed";

  // A flag directory that does not qualify is passed over silently for the one beside the
  // executable.
  BundleCopy noIndex;
  fs::remove(toFsPath(noIndex.path("web/index.html")));
  auto fallback = findResources(noIndex.dir.path());
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->root(), test_support::bundledResources());

  BundleCopy indexIsDir;
  fs::remove(toFsPath(indexIsDir.path("web/index.html")));
  fs::create_directories(toFsPath(indexIsDir.path("web/index.html")));
  EXPECT_EQ(findResources(indexIsDir.dir.path())->root(), test_support::bundledResources());

  // The three markers are all that is tested: a bundle without its JSON fixtures is chosen,
  // and loading it then fails.
  BundleCopy noConditions;
  fs::remove(toFsPath(noConditions.path("fixtures/CONDITIONS.json")));
  auto chosenAnyway = findResources(noConditions.dir.path());
  ASSERT_TRUE(chosenAnyway);
  EXPECT_EQ(chosenAnyway->root(), noConditions.dir.path());
  EXPECT_EQ(loadBundle(*chosenAnyway).error().message,
            "open fixtures/CONDITIONS.json: no such file or directory");
}

}  // namespace
}  // namespace zevu
