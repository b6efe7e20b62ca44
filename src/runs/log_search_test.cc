/*
 * Tests searchLog and checkLogQuery by writing bytes to a temporary file, opening it through a
 * ConfinedDirectory and searching it in blocks small enough to split matches across block ends.
 * The cases cover case folding of ASCII letters only, non-overlapping matches, a query longer than
 * a block, NUL bytes, an empty log, the cap of kLogSearchMostMatches with its More flag, and both
 * refusals.
 */
#include "runs/log_search.h"

#include <gtest/gtest.h>

#include "agent/testing/test_agent.h"
#include "platform/files.h"

namespace zevu {
namespace {

using test_support::TempDir;

// Searches bytes, written to a file of its own, for query, read blockBytes at a time.
Result<LogMatches> searchBytes(const std::string& bytes, std::string_view query,
                               std::size_t blockBytes) {
  TempDir dir;
  // EXPECT rather than ASSERT, since gtest's ASSERT macros can only be used in functions returning
  // void.
  EXPECT_TRUE(writeWholeFile(dir.file("log"), bytes));
  auto confined = ConfinedDirectory::open(dir.path());
  if (!confined) return tl::unexpected(confined.error());
  auto file = confined->openFile("log", bytes.size() + 1);
  if (!file) return tl::unexpected(file.error());
  return searchLog(*file, query, blockBytes);
}

TEST(LogSearchTest, FindsEachMatchOnceWhereverTheBlocksEnd) {
  const struct {
    const char* name;
    std::string bytes;
    std::string query;
    std::vector<std::uint64_t> offsets;
  } cases[] = {
      {"none", "nothing to see here", "needle", {}},
      {"at both ends", "needle in a needle", "needle", {0, 12}},
      {"either case of ASCII letters", "Needle NEEDLE nEeDlE", "needle", {0, 7, 14}},
      {"other bytes only themselves", "\xCE\xBB \xCE\x9B \xCE\xBB", "\xCE\xBB", {0, 6}},
      {"without overlaps", "aaaaa", "aa", {0, 2}},
      {"a query longer than a block",
       "..0123456789abcdef..0123456789abcdef",
       "0123456789ABCDEF",
       {2, 20}},
      {"a byte of nothing", std::string("a\0b\0a\0b", 7), std::string("\0b", 2), {1, 5}},
      {"the log empty", "", "x", {}},
  };
  // Blocks of one byte, of a size that cuts most matches in two, and the size in use.
  for (std::size_t block : {std::size_t{1}, std::size_t{3}, std::size_t{7}, kLogSearchBlockBytes}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", blocks of " + std::to_string(block));
      // With blocks of 1, searchLog raises the block to the query's 16 bytes, so the long query
      // still finds 2 and 20. For "aaaaa" the search resumes after each match, giving 0 and 2, and
      // the last byte is left alone.
      auto found = searchBytes(c.bytes, c.query, block);
      ASSERT_TRUE(found) << found.error().message;
      EXPECT_EQ(found->Offsets, c.offsets);
      EXPECT_FALSE(found->More);
      EXPECT_EQ(found->LogBytes, c.bytes.size());
    }
  }
}

TEST(LogSearchTest, ReturnsTheFirstThousandMatchesAndSaysWhetherThereAreMore) {
  // Each "hit" begins 5 bytes after the one before and half of them cross a block's end.
  const auto log = [](std::size_t hits) {
    std::string bytes;
    for (std::size_t i = 0; i < hits; ++i) bytes += "hit, ";
    return bytes;
  };
  for (std::size_t hits : {kLogSearchMostMatches, kLogSearchMostMatches + 1, std::size_t{5000}}) {
    SCOPED_TRACE(hits);
    auto found = searchBytes(log(hits), "HIT", 8);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_EQ(found->Offsets.size(), kLogSearchMostMatches);
    EXPECT_EQ(found->Offsets.front(), 0u);
    // Hits are 5 bytes apart, so the 1000th starts at 5 * 999 = 4995.
    EXPECT_EQ(found->Offsets.back(), 5 * (kLogSearchMostMatches - 1));
    // With exactly 1000 hits, More stays false, because it is set only when a further match turns
    // up after the list is full.
    EXPECT_EQ(found->More, hits > kLogSearchMostMatches);
  }
}

TEST(LogSearchTest, RefusesAnEmptyOrOversizedQuery) {
  const struct {
    std::string query;
    const char* refusal;
  } cases[] = {
      {"", "empty search"},
      {std::string(kLogSearchLongestQuery + 1, 'x'), "search longer than 256 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal);
    auto checked = checkLogQuery(c.query);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message, c.refusal);
    EXPECT_EQ(checked.error().kind, ErrorKind::invalidRequest);
    // searchLog checks the query first, so it returns the same refusal whatever the file holds.
    auto found = searchBytes("xxxx", c.query, 4);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, c.refusal);
  }
  // The length limit is inclusive: exactly kLogSearchLongestQuery bytes is accepted.
  EXPECT_TRUE(checkLogQuery(std::string(kLogSearchLongestQuery, 'x')));
}

}  // namespace
}  // namespace zevu
