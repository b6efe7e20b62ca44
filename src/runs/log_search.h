// A search of an arm's whole log for a piece of text, as the log viewer asks for it: the byte
// offsets of the first matches, found by reading the log in blocks of a fixed size, each joined
// to the end of the one before so that a match across two blocks is found once. Memory is one
// block and the query, whatever the log's size; a log of hundreds of megabytes is read once.
//
// The log is the agent's output (hostile bytes): it is only compared, never decoded. Letters of
// ASCII match in either case, every other byte only itself, and matches do not overlap (each is
// looked for after the end of the one before), as the page marks them. Plain functions: safe
// from any thread on files of their own.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "platform/confined_directory.h"

namespace zevu {

// The most matches a search returns, the longest query it takes (in bytes) and the size of the
// blocks it reads.
inline constexpr std::size_t kLogSearchMostMatches = 1000;
inline constexpr std::size_t kLogSearchLongestQuery = 256;
inline constexpr std::size_t kLogSearchBlockBytes = 256 * 1024;

struct LogMatches {
  std::vector<std::uint64_t> Offsets;  // where each of the first matches starts, ascending
  bool More = false;                   // whether the log holds a match past the last returned
  std::uint64_t LogBytes = 0;          // the bytes searched: the log's size when it was opened
};

void appendJson(JsonWriter& writer, const LogMatches& value);

// Whether query may be searched for; the refusal as a fixed phrase otherwise.
[[nodiscard]] Status checkLogQuery(std::string_view query);

// The first kLogSearchMostMatches matches of query in file, read blockBytes at a time (at
// least the query's length; the default outside tests). Fails when the query is refused or the
// file cannot be read.
[[nodiscard]] Result<LogMatches> searchLog(const ConfinedFile& file, std::string_view query,
                                           std::size_t blockBytes = kLogSearchBlockBytes);

}  // namespace zevu
