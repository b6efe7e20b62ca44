/*
 * Checks byteRangeOf against a table of headers and body sizes, one case per row. The rows cover
 * inclusive bounds, open ends, suffixes, clamping past the end and empty bodies. They also cover
 * malformed or multi-range headers that fall back to the whole body, and a unit name matched
 * without regard to case.
 */
#include "api/byte_range.h"

#include <gtest/gtest.h>

namespace zevu::api {
namespace {

TEST(ByteRangeTest, SingleRangesOfABody) {
  using Kind = ByteRange::Kind;
  const struct {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first, last;
  } cases[] = {
      {"", 100, Kind::whole, 0, 0},
      {"bytes=0-9", 100, Kind::part, 0, 9},
      {"bytes=40-59", 100, Kind::part, 40, 59},
      {"bytes=90-", 100, Kind::part, 90, 99},
      {"bytes=90-500", 100, Kind::part, 90, 99},  // the end past the body is the body's end
      {"bytes=-10", 100, Kind::part, 90, 99},
      {"bytes=-500", 100, Kind::part, 0, 99},
      {"bytes=99-99", 100, Kind::part, 99, 99},
      {"bytes=100-", 100, Kind::unsatisfiable, 0, 0},
      {"bytes=100-200", 100, Kind::unsatisfiable, 0, 0},
      {"bytes=-0", 100, Kind::unsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::unsatisfiable, 0, 0},
      {"bytes=-5", 0, Kind::unsatisfiable, 0, 0},
      // Ignored: the whole body is sent.
      {"bytes=9-0", 100, Kind::whole, 0, 0},
      {"bytes=0-1,5-6", 100, Kind::whole, 0, 0},
      {"bytes= 0-1", 100, Kind::whole, 0, 0},
      {"bytes=+1-2", 100, Kind::whole, 0, 0},
      {"bytes=-", 100, Kind::whole, 0, 0},
      {"bytes=0x1-2", 100, Kind::whole, 0, 0},
      {"bytes=99999999999999999999-", 100, Kind::whole, 0, 0},
      {"items=0-1", 100, Kind::whole, 0, 0},
      {"Bytes=0-1", 100, Kind::part, 0, 1},
  };
  for (const auto& c : cases) {
    ByteRange r = byteRangeOf(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.header << " of " << c.size;
    // Only a part fills first and last; for whole and unsatisfiable they stay at their zero
    // defaults, so they are not compared.
    if (c.kind == Kind::part) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

}  // namespace
}  // namespace zevu::api
