#include "platform/file_lock.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "agent/testing/test_agent.h"
#include "base/paths.h"
#include "platform/files.h"
#include "platform/testing/os_test_support.h"

namespace zevu {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A lock held through one open is refused through another of the same process, as it is to
// another process (the service's own test of two processes is in startup/).
TEST(FileLock, IsHeldUntilUnlockedAndTestedWithoutBeingTaken) {
  TempDir dir;
  const std::string path = dir.file("folder.lock");
  EXPECT_EQ(FileLock::heldElsewhere(path).value_or(true), false);
  EXPECT_FALSE(fs::exists(toFsPath(path))) << "a test of the lock created its file";

  auto first = FileLock::tryLock(path);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(*first);
  EXPECT_TRUE(**first);
  EXPECT_TRUE(fs::is_regular_file(toFsPath(path)));
  EXPECT_EQ(fs::file_size(toFsPath(path)), 0u);
#ifndef _WIN32
  EXPECT_EQ(fs::status(toFsPath(path)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif

  EXPECT_EQ(FileLock::heldElsewhere(path).value_or(false), true);
  auto second = FileLock::tryLock(path);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_FALSE(*second) << "two opens held one lock";
  // A test that finds it held leaves it held.
  EXPECT_EQ(FileLock::heldElsewhere(path).value_or(false), true);

  (*first)->unlock();
  EXPECT_FALSE(**first);
  EXPECT_EQ(FileLock::heldElsewhere(path).value_or(true), false);
  auto third = FileLock::tryLock(path);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_TRUE(*third);
  // Moved, the lock stays held by its new owner alone.
  FileLock moved = std::move(**third);
  EXPECT_TRUE(moved);
  EXPECT_EQ(FileLock::heldElsewhere(path).value_or(false), true);
}

// A lock file removed, or replaced by another, no longer keeps out whoever locks its path: the
// lock says so. Windows refuses the removal of a held lock file instead.
TEST(FileLock, KnowsWhenItsFileNoLongerStandsAtItsPath) {
  TempDir dir;
  const std::string path = dir.file("folder.lock");
  auto held = FileLock::tryLock(path);
  ASSERT_TRUE(held && *held);
  EXPECT_EQ((*held)->inPlace().value_or(false), true);
  std::error_code ec;
  fs::remove(toFsPath(path), ec);
#ifdef _WIN32
  EXPECT_TRUE(ec) << "a held lock file was removed";
  EXPECT_EQ((*held)->inPlace().value_or(false), true);
#else
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ((*held)->inPlace().value_or(true), false);
  ASSERT_TRUE(writeWholeFile(path, ""));
  EXPECT_EQ((*held)->inPlace().value_or(true), false);
  EXPECT_EQ(FileLock::heldElsewhere(path).value_or(true), false);
#endif
}

// Whatever an untrusted program may leave at the lock file's name is never locked or written
// through, and the lock is told apart from being held.
TEST(FileLock, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const std::string victim = dir.file("victim.txt");
  ASSERT_TRUE(writeWholeFile(victim, "the user's bytes"));
  struct Case {
    const char* name;
    std::function<bool(const std::string& at)> plant;
  };
  const Case cases[] = {
      {"directory", [](const std::string& at) { return bool(createDirectories(at)); }},
      {"link to a file",
       [&](const std::string& at) {
         std::error_code ec;
         fs::create_symlink(toFsPath(victim), toFsPath(at), ec);
         return !ec;
       }},
      {"dangling link",
       [&](const std::string& at) {
         std::error_code ec;
         fs::create_symlink(toFsPath(dir.file("nothing")), toFsPath(at), ec);
         return !ec;
       }},
      {"fifo",
       [](const std::string& at) {
         return test_support::haveFifos() && bool(test_support::makeFifo(at));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string at = dir.file(std::string(c.name) + ".lock");
    // Symbolic links need a privilege on Windows that a test run may not have.
    if (!c.plant(at)) continue;
    auto taken = FileLock::tryLock(at);
    EXPECT_FALSE(taken) << "locked";
    auto tested = FileLock::heldElsewhere(at);
    EXPECT_FALSE(tested) << "tested";
  }
  EXPECT_EQ(readWholeFile(victim).value_or(""), "the user's bytes");
  EXPECT_FALSE(fs::exists(toFsPath(dir.file("nothing"))));
}

}  // namespace
}  // namespace zevu
