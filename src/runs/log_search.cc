#include "runs/log_search.h"

#include <algorithm>
#include <functional>
#include <string>

namespace zevu {
namespace {

char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

void appendJson(JsonWriter& w, const LogMatches& v) {
  w.beginObject();
  w.key("offsets");
  w.beginArray();
  for (std::uint64_t offset : v.Offsets) w.integer(static_cast<std::int64_t>(offset));
  w.endArray();
  w.member("more", v.More);
  w.member("log_bytes", static_cast<std::int64_t>(v.LogBytes));
  w.endObject();
}

Status checkLogQuery(std::string_view query) {
  if (query.empty()) return fail("empty search", ErrorKind::invalidRequest);
  if (query.size() > kLogSearchLongestQuery) {
    return fail("search longer than " + std::to_string(kLogSearchLongestQuery) + " bytes",
                ErrorKind::invalidRequest);
  }
  return {};
}

Result<LogMatches> searchLog(const ConfinedFile& file, std::string_view query,
                             std::size_t blockBytes) {
  if (Status checked = checkLogQuery(query); !checked) return tl::unexpected(checked.error());
  std::string needle(query);
  std::transform(needle.begin(), needle.end(), needle.begin(), foldAscii);
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  blockBytes = std::max(blockBytes, needle.size());

  LogMatches found;
  found.LogBytes = file.size();
  // The window holds the last needle.size() - 1 bytes of the block before (where a match may
  // begin that this block ends), then this block, folded to lower case.
  std::string window;
  window.reserve(needle.size() - 1 + blockBytes);
  std::uint64_t windowStart = 0;  // the offset in the log of window[0]
  std::uint64_t nextFree = 0;     // the first offset a match may start at (no overlaps)
  std::uint64_t read = 0;
  while (read < found.LogBytes) {
    const std::size_t carried = window.size();
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(blockBytes, found.LogBytes - read));
    window.resize(carried + want);
    auto n = file.readAt(read, std::span<char>(window.data() + carried, want));
    if (!n) return wrapError("search log", n.error());
    if (*n == 0) break;  // the log shrank since it was opened
    window.resize(carried + *n);
    std::transform(window.begin() + static_cast<std::ptrdiff_t>(carried), window.end(),
                   window.begin() + static_cast<std::ptrdiff_t>(carried), foldAscii);
    read += *n;

    auto from = window.begin();
    if (nextFree > windowStart) from += static_cast<std::ptrdiff_t>(nextFree - windowStart);
    while (from < window.end()) {
      auto hit = std::search(from, window.end(), searcher);
      if (hit == window.end()) break;
      if (found.Offsets.size() == kLogSearchMostMatches) {
        found.More = true;
        return found;
      }
      const std::uint64_t at = windowStart + static_cast<std::uint64_t>(hit - window.begin());
      found.Offsets.push_back(at);
      nextFree = at + needle.size();
      from = hit + static_cast<std::ptrdiff_t>(needle.size());
    }
    // Keeps the bytes where a match could begin that the next block ends.
    const std::size_t keep = std::min(window.size(), needle.size() - 1);
    windowStart += window.size() - keep;
    window.erase(0, window.size() - keep);
  }
  return found;
}

}  // namespace zevu
