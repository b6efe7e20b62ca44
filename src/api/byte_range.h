// The one form of the Range header the service answers (RFC 9110, section 14): a single range
// of bytes, "bytes=first-last", "bytes=first-" or "bytes=-suffix". Several ranges, other units
// and malformed values are ignored, as the standard allows, and the whole body is sent.
// A pure function; safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace zevu::api {

struct ByteRange {
  enum class Kind {
    whole,          // no range asked for, or one that is ignored: 200 with every byte
    part,           // 206 with bytes first to last, both included
    unsatisfiable,  // 416: the range starts past the end
  };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// The range that header (the Range header's value, "" when none came) asks of a body of size
// bytes.
ByteRange byteRangeOf(std::string_view header, std::uint64_t size);

}  // namespace zevu::api
