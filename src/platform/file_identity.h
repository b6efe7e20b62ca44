// What identifies the entry standing at a path at one moment, without reading it: the file it
// is (device and inode; volume serial and file index on Windows), its type, size, modification
// time and change time in nanoseconds. Something remembered of a file may be used again for as
// long as its identity holds: a file rewritten in place keeps its device, inode and perhaps its
// size and modification time (which anyone may put back), but its change time moves, and only
// the system sets that.
//
// Free functions of the file system; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace zevu {

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t type = 0;  // the system's type bits: a file, a directory, a link, ...
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;  // since 1970-01-01 UTC
  std::int64_t changedNs = 0;   // since 1970-01-01 UTC

  // True for a directory, never for a link to one (nor a junction).
  bool isDirectory() const;
  // True when other is the same file, whatever changed in it since.
  bool sameFile(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && type == other.type;
  }

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the entry at path itself (a link as a link, never what it leads to), or
// nothing when no entry stands there. Fails when the entry cannot be looked at.
[[nodiscard]] Result<std::optional<FileIdentity>> identifyEntry(const std::string& path);

}  // namespace zevu
