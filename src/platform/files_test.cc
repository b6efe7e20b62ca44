/*
 * Exercises the files.h functions, each test inside a fresh TempDir. It checks round trips of
 * unusual contents, truncation, and owner-only modes (on POSIX only). It also checks that the
 * atomic replace leaves no temporary behind, that each directory level is created, and that
 * existing or linked targets are refused. The remaining tests cover failure messages carrying the
 * path, names containing a NUL byte, and UTF-8 names.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/testing/test_agent.h"
#include "base/paths.h"

namespace zevu {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

#ifndef _WIN32
fs::perms permsOf(const std::string& path) {
  // Masking keeps the set-uid, set-gid and sticky bits as well, so a stray special bit would also
  // fail the equality checks.
  return fs::status(toFsPath(path)).permissions() & fs::perms::mask;
}
#endif

TEST(Files, WriteThenReadWholeFile) {
  TempDir dir;
  // The explicit length 10 keeps the embedded NUL and CR, which a C string literal would cut at
  // the NUL. The last entry is a large file of 300000 bytes.
  const std::string contents[] = {"", "one line\n", std::string("nul\0byte\r\n", 10),
                                  std::string(300000, 'z')};
  for (const auto& bytes : contents) {
    std::string path = dir.file("f.bin");
    ASSERT_TRUE(writeWholeFile(path, bytes));
    EXPECT_EQ(readWholeFile(path).value_or("<error>"), bytes);
  }
}

TEST(Files, WriteTruncatesAndIsOwnerOnly) {
  TempDir dir;
  std::string path = dir.file("answers.json");
  ASSERT_TRUE(writeWholeFile(path, "a much longer first content"));
#ifndef _WIN32
  // Widening the mode to 0777 means the second write must restore 0600 itself instead of
  // inheriting it from the first creation.
  fs::permissions(toFsPath(path), fs::perms::all);
#endif
  // Writing shorter content shows that the old, longer content was truncated rather than
  // overwritten in place.
  ASSERT_TRUE(writeWholeFile(path, "short"));
  EXPECT_EQ(readWholeFile(path).value_or(""), "short");
#ifndef _WIN32
  EXPECT_EQ(permsOf(path), fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(Files, ReplaceAtomicallyLeavesOnlyTheNewFile) {
  TempDir dir;
  std::string path = dir.file("RECEIPT.json");
  ASSERT_TRUE(replaceFileAtomically(path, "first"));
  ASSERT_TRUE(replaceFileAtomically(path, "second"));
  EXPECT_EQ(readWholeFile(path).value_or(""), "second");
  // Counting every entry shows that no temporary sibling survived either replacement.
  int entries = 0;
  for (const auto& e : fs::directory_iterator(toFsPath(dir.path()))) {
    ++entries;
    EXPECT_EQ(e.path().filename(), "RECEIPT.json");
  }
  EXPECT_EQ(entries, 1);
#ifndef _WIN32
  EXPECT_EQ(permsOf(path), fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(Files, CreateDirectoriesMakesEachLevelOwnerOnly) {
  TempDir dir;
  // None of the four levels exists beforehand, so each one is newly created.
  std::string deep = joinPath(dir.path(), "run/arm-D/.agents/skills");
  ASSERT_TRUE(createDirectories(deep));
  ASSERT_TRUE(createDirectories(deep)) << "an existing directory is accepted";
  EXPECT_TRUE(fs::is_directory(toFsPath(deep)));
#ifndef _WIN32
  // Every level, not only the deepest, must come out as 0700.
  for (const char* level : {"run", "run/arm-D", "run/arm-D/.agents", "run/arm-D/.agents/skills"}) {
    EXPECT_EQ(permsOf(joinPath(dir.path(), level)), fs::perms::owner_all) << level;
  }
#endif
}

// The folder of a run is its writer's alone: one that stands already, even empty, is never
// taken over, nor is a link in its place followed.
TEST(Files, CreateNewDirectoryRefusesWhatAlreadyStands) {
  TempDir dir;
  std::string fresh = joinPath(dir.path(), "base/run");
  // The parent base is missing, so this goes through the path that creates parents first.
  ASSERT_TRUE(createNewDirectory(fresh));
  EXPECT_TRUE(fs::is_directory(toFsPath(fresh)));
#ifndef _WIN32
  EXPECT_EQ(permsOf(joinPath(dir.path(), "base")), fs::perms::owner_all);
  EXPECT_EQ(permsOf(fresh), fs::perms::owner_all);
#endif
  EXPECT_FALSE(createNewDirectory(fresh)) << "an existing directory was taken over";
  std::string target = dir.file("target");
  ASSERT_TRUE(createDirectories(target));
  std::string link = dir.file("link");
  std::error_code ec;
  // When the link cannot be made, the link case is skipped rather than failed.
  fs::create_directory_symlink(toFsPath(target), toFsPath(link), ec);
  if (!ec) {
    EXPECT_FALSE(createNewDirectory(link)) << "a link was taken for the directory";
  }
  ASSERT_TRUE(writeWholeFile(dir.file("plain"), "x"));
  // A regular file as the parent makes mkdir fail with ENOTDIR rather than ENOENT on POSIX, so no
  // parents are created.
  EXPECT_FALSE(createNewDirectory(joinPath(dir.file("plain"), "below")));
}

TEST(Files, Failures) {
  TempDir dir;
  std::string file = dir.file("plain");
  ASSERT_TRUE(writeWholeFile(file, "x"));
  std::string missing = dir.file("missing/child");

  auto read = readWholeFile(dir.file("absent"));
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find("absent"), std::string::npos) << read.error().message;
  // On POSIX this is refused by the S_ISDIR check after open.
  EXPECT_FALSE(readWholeFile(dir.path())) << "a directory is not a file";
  EXPECT_FALSE(writeWholeFile(missing, "x"));
  EXPECT_FALSE(writeWholeFile(dir.path(), "x"));
  EXPECT_FALSE(replaceFileAtomically(missing, "x"));
  EXPECT_FALSE(createDirectories(joinPath(file, "below")));
  // EEXIST with no directory behind it is reported as a failure, not accepted.
  EXPECT_FALSE(createDirectories(file));
}

// A NUL byte would cut the name short: the system would be handed the part before it.
TEST(Files, RefusePathsTheSystemWouldReadAsAnotherName) {
  TempDir dir;
  std::string cut = dir.file("cut");
  // The five extra bytes begin with a NUL, so a C string would end the name at cut.
  std::string path = cut + std::string("\0rest", 5);
  struct Case {
    std::string operation;
    Status result;
  } cases[] = {
      {"open", readWholeFile(path).map([](const std::string&) {})},
      {"open", writeWholeFile(path, "x")},
      {"open", writeNewFile(path, "x")},
      {"replace", replaceFileAtomically(path, "x")},
      {"mkdir", createDirectories(path)},
      {"mkdir", createNewDirectory(path)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.result) << c.operation;
    // The exact message shows that checkPathText refused the path before any system call, using
    // the operation word each function passes.
    EXPECT_EQ(c.result.error().message, c.operation + " " + path + ": invalid characters in path");
  }
  // Nothing was created under the shortened name.
  EXPECT_FALSE(fs::exists(toFsPath(cut)));
}

TEST(Files, UnicodeNames) {
  TempDir dir;
  // The names are spelled as UTF-8 byte escapes, so the test does not depend on the encoding of
  // the source file.
  std::string sub = dir.file("R\xC3\xA9sultats \xE2\x9C\x93");
  ASSERT_TRUE(createDirectories(sub));
  std::string path = joinPath(sub, "\xE6\x97\xA5\xE6\x9C\xAC.txt");
  ASSERT_TRUE(writeWholeFile(path, "ok"));
  ASSERT_TRUE(replaceFileAtomically(path, "ok2"));
  EXPECT_EQ(readWholeFile(path).value_or(""), "ok2");
  EXPECT_TRUE(fs::exists(toFsPath(path)));
}

}  // namespace
}  // namespace zevu
