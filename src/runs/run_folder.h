// The run folder's name and the receipt file: pieces of the run driver that stand alone.
// Free functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"
#include "runs/records.h"

namespace zevu {

// "YYYYMMDDTHHMMSSZ_<runID>": the start instant in UTC, the fraction of a second dropped.
std::string runFolderName(std::chrono::system_clock::time_point start, const std::string& runID);

// Writes value to path as indented JSON with one final line feed, owner-only, atomically.
[[nodiscard]] Status writeJSONFile(const std::string& path, const receipt& value);

}  // namespace zevu
