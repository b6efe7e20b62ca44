/*
 * Tests the shuffle against a scripted source with fixed bytes. They check the draw order and
 * sizes, where each swap lands, how the nonce is encoded and what happens when the source fails.
 * One test also checks the system source for a permutation and distinct nonces.
 */
#include "runs/shuffle.h"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

namespace zevu {
namespace {

// Hands out a fixed byte sequence and records the size of each draw.
struct ScriptedSource {
  std::string bytes;
  std::size_t at = 0;
  std::vector<std::size_t> draws;
  RandomSource fn() {
    return [this](void* buf, std::size_t n) -> Status {
      // The source fails rather than hand out partial bytes, which lets a test run it dry at a
      // chosen draw.
      if (at + n > bytes.size()) return fail("source exhausted");
      std::memcpy(buf, bytes.data() + at, n);
      at += n;
      draws.push_back(n);
      return {};
    };
  }
};

std::string be64(std::uint64_t v) {
  std::string s(8, '\0');
  // v's lowest byte is written last, so the shuffle's big-endian read gets v back.
  for (int k = 7; k >= 0; --k, v >>= 8) s[k] = static_cast<char>(v & 0xFF);
  return s;
}

TEST(Shuffle, DrawsNonceFirstThenOneBigEndianDrawPerSwap) {
  ScriptedSource src;
  src.bytes = std::string(32, '\xAB');
  // i = 3: 0x0100000000000002 mod 4 = 2; i = 2: 7 mod 3 = 1; i = 1: 4 mod 2 = 0.
  src.bytes += be64(0x0100000000000002ULL) + be64(7) + be64(4);
  auto got = shuffledWith({"A", "B", "C", "D"}, src.fn());
  ASSERT_TRUE(got);
  // ABCD -> swap(3,2) ABDC -> swap(2,1) ADBC -> swap(1,0) DABC
  EXPECT_EQ(got->order, (std::vector<std::string>{"D", "A", "B", "C"}));
  std::string abs;
  for (int i = 0; i < 32; ++i) abs += "ab";
  // Each 0xAB nonce byte becomes "ab", 32 times over.
  EXPECT_EQ(got->nonce, abs);
  EXPECT_EQ(src.draws, (std::vector<std::size_t>{32, 8, 8, 8}));
}

TEST(Shuffle, SingleElementTakesNoSwapDraw) {
  ScriptedSource src;
  src.bytes = std::string(32, '\x01');
  auto got = shuffledWith({"B"}, src.fn());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->order, std::vector<std::string>{"B"});
  EXPECT_EQ(got->nonce.size(), 64u);
  EXPECT_EQ(src.draws, std::vector<std::size_t>{32});
}

TEST(Shuffle, FailingSourceFails) {
  ScriptedSource src;
  src.bytes = std::string(32 + 8, '\0');  // one swap draw short for three elements
  EXPECT_FALSE(shuffledWith({"A", "B", "C"}, src.fn()));
  ScriptedSource empty;
  // With no bytes even the nonce draw fails, so a single element fails although it needs no swap.
  EXPECT_FALSE(shuffledWith({"A"}, empty.fn()));
}

TEST(Shuffle, SystemSourceGivesAPermutationAndFreshNonces) {
  std::vector<std::string> keys{"A", "B", "C", "D"};
  auto a = shuffled(keys), b = shuffled(keys);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(std::is_permutation(a->order.begin(), a->order.end(), keys.begin()));
  // Two fresh 32-byte nonces are expected to differ.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_EQ(keys, (std::vector<std::string>{"A", "B", "C", "D"})) << "the input is not changed";
}

}  // namespace
}  // namespace zevu
