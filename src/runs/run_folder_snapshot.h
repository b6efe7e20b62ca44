// What of a run folder an arm's agent must leave as it found it: everything outside its own arm
// folder. A snapshot holds the names directly in the run folder and the identity of the run
// folder's own entry, of every other entry in it and, in each other folder, of what an arm is
// checked and scored from (its log, final message, answers, artifacts folder and T5 file).
// Taken before the agent starts and again after it and its leftovers have ended, two snapshots
// that differ show that the agent reached outside its folder: a name added or removed, an
// earlier arm's folder or scored file moved, replaced or changed, the run folder itself moved.
//
// Plain values and a function of the file system; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/confined_directory.h"
#include "platform/file_identity.h"

namespace zevu {

struct RunFolderSnapshot {
  std::vector<std::string> names;  // in byte order, the arm's own included
  // By path: the run folder and what lies outside the arm's own folder.
  std::vector<std::pair<std::string, std::optional<FileIdentity>>> entries;

  friend bool operator==(const RunFolderSnapshot&, const RunFolderSnapshot&) = default;
};

// Takes the snapshot of runFolder (held) for the arm whose folder is called ownName in it.
[[nodiscard]] Result<RunFolderSnapshot> snapshotOutsideArm(const ConfinedDirectory& runFolder,
                                                           std::string_view ownName);

}  // namespace zevu
