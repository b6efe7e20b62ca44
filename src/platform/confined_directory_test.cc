/*
 * Exercises ConfinedDirectory against what a program writing into a directory could leave there:
 * oversized and sparse files, FIFOs, hard and symbolic links that point outside, and planted trees
 * that are locked or very deep. It also covers a held directory that has been moved away. Each
 * test makes an arm directory and an outside directory side by side in a fresh temporary root,
 * acts only through the held arm, and then checks that the outside files kept their bytes,
 * permissions and link counts and that nothing new appeared there. Cases that need symbolic links
 * are skipped where the system will not create them.
 */
#include "platform/confined_directory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <set>

#include "agent/testing/test_agent.h"
#include "base/paths.h"
#include "platform/file_identity.h"
#include "platform/files.h"
#include "platform/testing/os_test_support.h"

namespace zevu {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using namespace std::chrono_literals;

// An arm directory and, beside it, files an agent must never reach through it.
class ConfinedDirectoryTest : public ::testing::Test {
 protected:
  // Each test gets its own root, so arm and outside start empty. The members below are built from
  // root, so it must stay declared first.
  TempDir root;
  std::string arm = joinPath(root.path(), "arm");
  std::string outside = joinPath(root.path(), "outside");
  // This is the file that planted links point at. Tests check afterwards that its content, mode
  // and link count did not change.
  std::string victim = joinPath(outside, "victim.txt");
  void SetUp() override {
    ASSERT_TRUE(createDirectories(arm));
    ASSERT_TRUE(createDirectories(outside));
    ASSERT_TRUE(writeWholeFile(victim, "outside bytes"));
#ifndef _WIN32
    // A fixed mode lets later checks tell whether any operation through a link changed the
    // victim's permissions.
    fs::permissions(toFsPath(victim), fs::perms(0644));
#endif
  }
  std::string in(const std::string& rel) { return joinPath(arm, rel); }
  // Symbolic links need a privilege on Windows that a test run may not have.
  bool symlink(const std::string& target, const std::string& at, bool directory = false) {
    // Reports a failure as false instead of failing the test, so that each caller decides whether
    // to skip.
    std::error_code ec;
    if (directory) {
      fs::create_directory_symlink(toFsPath(target), toFsPath(at), ec);
    } else {
      fs::create_symlink(toFsPath(target), toFsPath(at), ec);
    }
    return !ec;
  }
};

TEST_F(ConfinedDirectoryTest, ReadsRegularFilesWithinTheirLimit) {
  ASSERT_TRUE(createDirectories(in("artifacts")));
  ASSERT_TRUE(writeWholeFile(in("artifacts/t5.txt"), "twelve bytes"));
  ASSERT_TRUE(writeWholeFile(in("empty"), ""));
  auto dir = ConfinedDirectory::open(arm);
  ASSERT_TRUE(dir) << dir.error().message;

  // The limit is inclusive: the 12-byte file reads with maxBytes 12 and fails with 11, and an
  // empty file reads with a limit of 0.
  EXPECT_EQ(dir->readFile("artifacts/t5.txt", 12).value_or("<error>"), "twelve bytes");
  EXPECT_EQ(dir->readFile("empty", 0).value_or("<error>"), "");
  auto over = dir->readFile("artifacts/t5.txt", 11);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "read artifacts/t5.txt: file too large");

  struct Case {
    const char* rel;
    const char* why;
  } refused[] = {
      {"missing.json", "does not exist"},
      {"artifacts", "a directory"},
      {"../outside/victim.txt", "escapes"},
      {"artifacts/../empty", "dot-dot inside"},
      {"/etc/hostname", "absolute"},
      {"artifacts//t5.txt", "empty component"},
      {"", "empty"},
  };
  // The limit of 1 << 20 bytes is far above any file here, so each failure must come from the
  // path: missing, a directory, climbing out, a dot-dot or empty component, absolute, or empty.
  for (const auto& c : refused) EXPECT_FALSE(dir->readFile(c.rel, 1 << 20)) << c.why;
}

TEST_F(ConfinedDirectoryTest, ReadsInBlocksAndAtOffsets) {
  std::string bytes;
  // This gives 3 * 65536 + 5 = 196613 bytes, so readInBlocks hands on four blocks: three full ones
  // and a last one of 5 bytes. Varied bytes make a repeated or misplaced block change joined.
  for (std::size_t i = 0; i < 3 * ConfinedDirectory::kReadBlockBytes + 5; ++i) {
    bytes += static_cast<char>(i * 7 % 251);
  }
  ASSERT_TRUE(writeWholeFile(in("log"), bytes));
  ASSERT_TRUE(createDirectories(in("sub")));
  auto dir = ConfinedDirectory::open(arm);
  ASSERT_TRUE(dir) << dir.error().message;

  std::string joined;
  std::size_t blocks = 0;
  auto collect = [&](std::string_view block) {
    EXPECT_LE(block.size(), ConfinedDirectory::kReadBlockBytes);
    joined += block;
    ++blocks;
  };
  ASSERT_TRUE(dir->readInBlocks("log", bytes.size(), collect));
  EXPECT_EQ(joined, bytes);
  EXPECT_EQ(blocks, 4u);
  // A limit one byte short is already exceeded by the size seen at opening, so this fails in
  // openFile before collect is called. The message matches the one given for a file that grows
  // during the read.
  auto over = dir->readInBlocks("log", bytes.size() - 1, collect);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "read log: file too large");
  // A directory and a missing name fail the same way readFile does.
  EXPECT_FALSE(dir->readInBlocks("sub", 1 << 20, collect));
  EXPECT_FALSE(dir->readInBlocks("missing", 1 << 20, collect));

  auto file = dir->openFile("log", bytes.size());
  ASSERT_TRUE(file) << file.error().message;
  EXPECT_EQ(file->size(), bytes.size());
  char buffer[10];
  // At offset size - 3 only 3 bytes remain, so readAt returns 3 instead of filling the 10-byte
  // buffer.
  for (std::size_t offset : {std::size_t{0}, bytes.size() / 2, bytes.size() - 3}) {
    auto n = file->readAt(offset, buffer);
    ASSERT_TRUE(n) << offset;
    const std::size_t expected = std::min(sizeof buffer, bytes.size() - offset);
    EXPECT_EQ(std::string(buffer, *n), bytes.substr(offset, expected)) << offset;
  }
  // value_or(99) keeps an error apart from the 0 expected at the end of the file.
  EXPECT_EQ(file->readAt(bytes.size(), buffer).value_or(99), 0u);
  EXPECT_FALSE(dir->openFile("log", bytes.size() - 1));
}

TEST_F(ConfinedDirectoryTest, RefusesEveryKindOfLink) {
  ASSERT_TRUE(createDirectories(in("real")));
  ASSERT_TRUE(writeWholeFile(in("real/t5.txt"), "inside"));
  std::error_code ec;
  // The hard link raises victim's link count to 2. That alone must make the read fail, and this
  // check runs even where symbolic links cannot be made.
  fs::create_hard_link(toFsPath(victim), toFsPath(in("hard.json")), ec);
  ASSERT_FALSE(ec) << ec.message();
  // These are a link to a file outside, a link to a directory outside, a link to a directory
  // inside arm, and a link to nothing.
  bool links = symlink(victim, in("answers.json")) && symlink(outside, in("artifacts"), true) &&
               symlink(in("real"), in("inner"), true) &&
               symlink(joinPath(outside, "nothing"), in("dangling"));
  auto dir = ConfinedDirectory::open(arm);
  ASSERT_TRUE(dir);

  auto hard = dir->readFile("hard.json", 1 << 20);
  ASSERT_FALSE(hard) << "a hard link to a file elsewhere is not the agent's own file";
  EXPECT_EQ(hard.error().message, "open hard.json: has more than one link");
  if (!links) GTEST_SKIP() << "this system does not let the test create symbolic links";
  // Even the link to real inside arm is refused. The same file stays readable by its real path at
  // the end.
  const char* viaLinks[] = {"answers.json", "artifacts/victim.txt", "inner/t5.txt", "dangling"};
  for (const char* rel : viaLinks) {
    auto got = dir->readFile(rel, 1 << 20);
    EXPECT_FALSE(got) << rel << " was read: " << got.value_or("");
  }
  EXPECT_EQ(dir->readFile("real/t5.txt", 1 << 20).value_or("<error>"), "inside");
}

TEST_F(ConfinedDirectoryTest, FifoNeverBlocksARead) {
  if (!test_support::haveFifos()) GTEST_SKIP() << "this system has no FIFOs in the file system";
  ASSERT_TRUE(test_support::makeFifo(in("answers.json")));
  auto dir = ConfinedDirectory::open(arm);
  ASSERT_TRUE(dir);
  // The read runs on another thread, so an open that waited for a writer would stall only that
  // thread, and the 5-second wait would report it.
  auto read =
      std::async(std::launch::async, [&] { return dir->readFile("answers.json", 1 << 20); });
  ASSERT_EQ(read.wait_for(5s), std::future_status::ready) << "the read waits for a writer";
  auto got = read.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "open answers.json: not a regular file");
}

TEST_F(ConfinedDirectoryTest, HugeSparseFileIsRefusedWithoutReadingIt) {
  ASSERT_TRUE(writeWholeFile(in("answers.json"), ""));
  std::error_code ec;
  // A 16 GiB hole-filled file must be refused from the size it reports, before any of it is read
  // or memory is reserved for it.
  fs::resize_file(toFsPath(in("answers.json")), std::uintmax_t(16) << 30, ec);
  if (ec) GTEST_SKIP() << "this file system has no room for a 16 GiB sparse file: " << ec.message();
  auto dir = ConfinedDirectory::open(arm);
  ASSERT_TRUE(dir);
  auto got = dir->readFile("answers.json", 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "read answers.json: file too large");
}

// Whatever an agent leaves at the name of a file the service writes goes, as itself: a link is
// never written or emptied through, and a directory tree is removed without following the links
// inside it, so nothing outside the directory changes.
TEST_F(ConfinedDirectoryTest, NewFileReplacesWhateverStoodAtItsName) {
  const std::string other = joinPath(outside, "other.txt");  // a dangling link's target
  const std::string outsideDir = joinPath(outside, "dir");
  const std::string kept = joinPath(outsideDir, "kept.txt");
  ASSERT_TRUE(createDirectories(outsideDir));
  ASSERT_TRUE(writeWholeFile(kept, "kept bytes"));
  auto file = [](const std::string& path, std::string_view bytes = "planted") {
    return bool(writeWholeFile(path, bytes));
  };
  auto dir = [](const std::string& path) { return bool(createDirectories(path)); };
  auto hardLink = [](const std::string& target, const std::string& at) {
    std::error_code ec;
    fs::create_hard_link(toFsPath(target), toFsPath(at), ec);
    return !ec;
  };
  // Each case gives a name, says whether it needs symbolic links, and gives what to plant at that
  // name before writeNewFile runs. A planting that fails returns false and fails the test.
  struct Case {
    std::string name;
    bool needsSymlinks;
    std::function<bool(const std::string& at)> plant;
  } cases[] = {
      {"fresh.log", false, [](const std::string&) { return true; }},
      {"plain.log", false, [&](const std::string& at) { return file(at, "old, longer bytes"); }},
      {"hard.log", false, [&](const std::string& at) { return hardLink(victim, at); }},
      {"soft.log", true, [&](const std::string& at) { return symlink(victim, at); }},
      {"dangling.log", true, [&](const std::string& at) { return symlink(other, at); }},
      {"linked-dir.log", true,
       [&](const std::string& at) { return symlink(outsideDir, at, true); }},
      {"tree.log", false,
       [&](const std::string& at) {
         // The hard link inside the tree must go as a link. That leaves victim's bytes alone and
         // brings its link count back to one.
         return dir(joinPath(at, "nested/deeper")) && file(joinPath(at, "a.txt")) &&
                file(joinPath(at, "nested/b.txt")) && hardLink(victim, joinPath(at, "hard.txt"));
       }},
      {"tree-with-links.log", true,
       [&](const std::string& at) {
         // These links inside the tree point to a file outside, a directory outside and nowhere.
         // Removal must take each one as a link; descending into to-dir would delete kept.txt.
         return dir(joinPath(at, "nested")) && file(joinPath(at, "a.txt")) &&
                symlink(victim, joinPath(at, "nested/to-file")) &&
                symlink(outsideDir, joinPath(at, "nested/to-dir"), true) &&
                symlink(other, joinPath(at, "to-nowhere"));
       }},
      // Entries their owner may no longer change: a read-only file (on Windows a mark that
      // refuses deletion), and on POSIX a directory without write or any permission.
      {"read-only-tree.log", false,
       [&](const std::string& at) {
         if (!dir(joinPath(at, "locked/shut")) || !file(joinPath(at, "locked/f.txt")) ||
             !file(joinPath(at, "locked/shut/inner.txt"))) {
           return false;
         }
         std::error_code ec;
         fs::permissions(toFsPath(joinPath(at, "locked/f.txt")), fs::perms::owner_read, ec);
#ifndef _WIN32
         // With no permission on shut and no write on locked, removal has to give the owner's
         // permissions back before it can list or empty them.
         fs::permissions(toFsPath(joinPath(at, "locked/shut")), fs::perms::none, ec);
         fs::permissions(toFsPath(joinPath(at, "locked")),
                         fs::perms::owner_read | fs::perms::owner_exec, ec);
#endif
         return !ec;
       }},
      // Deeper than one removal holds directories open at once.
      {"deep.log", false,
       [&](const std::string& at) {
         std::string path = at;
         // Ninety levels is more than the 64 directories one removal holds open, so the part below
         // that depth has to be moved up to the top of the tree before it can be removed.
         for (int i = 0; i < 90; ++i) path = joinPath(path, "d");
         return dir(path) && file(joinPath(path, "bottom.txt"));
       }},
  };
  // Probes whether links can be made here by making one and removing it. Only then do the cases
  // that need links run.
  const bool links = symlink(victim, in("probe")) && fs::remove(toFsPath(in("probe")));
  auto confined = ConfinedDirectory::open(arm);
  ASSERT_TRUE(confined);
  for (const auto& c : cases) {
    if (c.needsSymlinks && !links) continue;
    ASSERT_TRUE(c.plant(in(c.name))) << c.name;
    // Reading the name back with readFile also proves that a regular file with a single link now
    // stands there.
    Status written = confined->writeNewFile(c.name, "the agent's output");
    ASSERT_TRUE(written) << c.name << ": " << written.error().message;
    EXPECT_EQ(confined->readFile(c.name, 1 << 20).value_or("<error>"), "the agent's output")
        << c.name;
  }

  EXPECT_EQ(readWholeFile(victim).value_or("<error>"), "outside bytes");
#ifndef _WIN32
  EXPECT_EQ(fs::status(toFsPath(victim)).permissions() & fs::perms::mask, fs::perms(0644));
#endif
  std::error_code ec;
  auto victimLinks = fs::hard_link_count(toFsPath(victim), ec);
  // Both planted hard links, at hard.log and inside tree.log, must be gone, leaving victim with
  // one link.
  if (!ec) EXPECT_EQ(victimLinks, 1u) << "every planted hard link is gone";
  EXPECT_EQ(readWholeFile(kept).value_or("<error>"), "kept bytes");
  EXPECT_FALSE(fs::exists(toFsPath(other))) << "a dangling link must not create its target";
  std::set<std::string> outsideNow;
  for (const auto& entry : fs::directory_iterator(toFsPath(outside))) {
    outsideNow.insert(fromFsPath(entry.path().filename()));
  }
  // Only what SetUp and this test made may remain outside. A file written or created through a
  // link would show up here as an extra name.
  EXPECT_EQ(outsideNow, (std::set<std::string>{"victim.txt", "dir"}));

  // writeNewFile takes only a single name, never a path with components.
  EXPECT_FALSE(confined->writeNewFile("sub/name", "x")) << "only names directly in the directory";
  // The skip is reported only after every other check has run, so a run without links still shows
  // that its link cases were left out.
  if (!links) GTEST_SKIP() << "this system does not let the test create symbolic links";
}

// What the service makes in a held directory is made from it, anew, and a link standing at the
// name is never followed: a new directory refuses any name taken, a replaced file takes the
// place of whatever stood at its name.
TEST_F(ConfinedDirectoryTest, MakesDirectoriesAndReplacesFilesFollowingNoLink) {
  const bool links = symlink(victim, in("probe")) && fs::remove(toFsPath(in("probe")));
  auto dir = ConfinedDirectory::open(arm);
  ASSERT_TRUE(dir);
  {
    auto sub = dir->createDirectory("sub");
    ASSERT_TRUE(sub) << sub.error().message;
    // Working through the held directory that createDirectory returned puts the file inside sub,
    // without the path being resolved again.
    ASSERT_TRUE(sub->writeNewFile("f.txt", "inside"));
    auto deeper = sub->createDirectory("deeper");
    ASSERT_TRUE(deeper);
    ASSERT_TRUE(deeper->writeNewFile("g.txt", "deeper"));
  }
  EXPECT_EQ(readWholeFile(in("sub/f.txt")).value_or("<error>"), "inside");
  EXPECT_EQ(readWholeFile(in("sub/deeper/g.txt")).value_or("<error>"), "deeper");
  // createDirectory refuses any name already taken, whether by a directory or by a file.
  EXPECT_FALSE(dir->createDirectory("sub")) << "a directory is made only where none stands";
  ASSERT_TRUE(writeWholeFile(in("file"), "x"));
  EXPECT_FALSE(dir->createDirectory("file"));
  if (links) {
    ASSERT_TRUE(symlink(outside, in("linked-dir"), true));
    ASSERT_TRUE(symlink(joinPath(outside, "made-through-link"), in("dangling")));
    // A link, even a dangling one, is refused rather than followed. The outside check at the end
    // shows that made-through-link was never created.
    EXPECT_FALSE(dir->createDirectory("linked-dir"));
    EXPECT_FALSE(dir->createDirectory("dangling"));
  }
  // Each of the three operations refuses an empty name, a dot name, and anything with more than
  // one component.
  for (const char* bad : {"", ".", "..", "a/b", "../x"}) {
    EXPECT_FALSE(dir->createDirectory(bad)) << bad;
    EXPECT_FALSE(dir->replaceFile(bad, "x")) << bad;
    EXPECT_FALSE(dir->removeEntry(bad)) << bad;
  }

  // Nothing at the name, a file, a tree, a hard link to a file outside, a link to one.
  std::error_code ec;
  ASSERT_TRUE(createDirectories(in("tree/nested")));
  ASSERT_TRUE(writeWholeFile(in("tree/nested/x.txt"), "planted"));
  fs::create_hard_link(toFsPath(victim), toFsPath(in("hard.json")), ec);
  ASSERT_FALSE(ec) << ec.message();
  std::vector<std::string> names = {"new.json", "file", "tree", "hard.json"};
  if (links) {
    ASSERT_TRUE(symlink(victim, in("soft.json")));
    names.push_back("soft.json");
  }
  for (const auto& name : names) {
    // For the tree, the rename over a directory fails, so replaceFile removes the tree and renames
    // again. For the links, the rename replaces the link itself.
    Status replaced = dir->replaceFile(name, "the service's bytes");
    ASSERT_TRUE(replaced) << name << ": " << replaced.error().message;
    EXPECT_EQ(dir->readFile(name, 1 << 20).value_or("<error>"), "the service's bytes") << name;
  }
  EXPECT_EQ(readWholeFile(victim).value_or("<error>"), "outside bytes");
#ifndef _WIN32
  EXPECT_EQ(fs::status(toFsPath(victim)).permissions() & fs::perms::mask, fs::perms(0644));
#endif

  // sub still holds f.txt and deeper, so removeEntry has to remove the whole tree.
  ASSERT_TRUE(dir->removeEntry("sub"));
  ASSERT_TRUE(dir->removeEntry("missing")) << "nothing to remove is no failure";
  if (links) {
    // Only the link goes; the outside directory it points to is left, as the final listing of
    // outside shows.
    ASSERT_TRUE(dir->removeEntry("linked-dir"));
  }
  auto listed = dir->names();
  ASSERT_TRUE(listed) << listed.error().message;
  // dangling stays because createDirectory refused it and nothing removed it. The list is in byte
  // order, as names() returns it, and any leftover temporary name from replaceFile would appear
  // here.
  std::vector<std::string> want = {"dangling", "file",      "hard.json",
                                   "new.json", "soft.json", "tree"};
  if (!links) want = {"file", "hard.json", "new.json", "tree"};
  EXPECT_EQ(*listed, want) << "no temporary file is left behind";
  std::set<std::string> outsideNow;
  for (const auto& entry : fs::directory_iterator(toFsPath(outside))) {
    outsideNow.insert(fromFsPath(entry.path().filename()));
  }
  EXPECT_EQ(outsideNow, std::set<std::string>{"victim.txt"});
  if (!links) GTEST_SKIP() << "this system does not let the test create symbolic links";
}

// The held directory's identity is the directory's wherever it goes; what stands at its old
// name afterwards is another entry.
TEST_F(ConfinedDirectoryTest, IdentityFollowsTheDirectoryHeld) {
  auto dir = ConfinedDirectory::open(arm);
  ASSERT_TRUE(dir);
  auto held = dir->identity();
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_TRUE(held->isDirectory());
  auto standing = identifyEntry(arm);
  ASSERT_TRUE(standing && *standing);
  // At opening, the held directory is the entry standing at arm.
  EXPECT_TRUE(held->sameFile(**standing));

  const std::string moved = joinPath(root.path(), "moved");
  std::error_code ec;
  fs::rename(toFsPath(arm), toFsPath(moved), ec);
  ASSERT_FALSE(ec) << ec.message();
  // The held directory moves away, and a new empty directory takes its old path.
  ASSERT_TRUE(createDirectories(arm));
  auto after = dir->identity();
  ASSERT_TRUE(after);
  // The identity is taken from the held directory itself, so it stays the same after the move.
  EXPECT_TRUE(held->sameFile(*after));
  auto atMoved = identifyEntry(moved);
  ASSERT_TRUE(atMoved && *atMoved);
  EXPECT_TRUE(after->sameFile(**atMoved));
  auto atOld = identifyEntry(arm);
  ASSERT_TRUE(atOld && *atOld);
  EXPECT_FALSE(after->sameFile(**atOld)) << "an empty folder stands in for the one held";
#ifndef _WIN32
  // On Windows a new file is made by the path the system gives the held directory, which Wine
  // does not move with it.
  ASSERT_TRUE(dir->writeNewFile("f.txt", "x"));
  // The file lands in the moved directory, because it is created from the held one rather than by
  // path.
  EXPECT_TRUE(fs::exists(toFsPath(joinPath(moved, "f.txt"))))
      << "the held directory is the moved one";
  // The new directory at the old path stays empty.
  EXPECT_TRUE(fs::is_empty(toFsPath(arm)));
#endif
}

TEST_F(ConfinedDirectoryTest, TheDirectoryItselfMayNotBeALink) {
  std::string link = joinPath(root.path(), "link-to-arm");
  if (!symlink(arm, link, true)) GTEST_SKIP() << "no symbolic links here";
  // open refuses a link to a directory, and it refuses a regular file because it is not a
  // directory.
  EXPECT_FALSE(ConfinedDirectory::open(link));
  EXPECT_FALSE(ConfinedDirectory::open(victim)) << "a file is not a directory";
}

}  // namespace
}  // namespace zevu
