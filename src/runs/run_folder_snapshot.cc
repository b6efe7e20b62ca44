#include "runs/run_folder_snapshot.h"

#include "base/paths.h"
#include "runs/arm.h"
#include "runs/scoring.h"

namespace zevu {

Result<RunFolderSnapshot> snapshotOutsideArm(const ConfinedDirectory& runFolder,
                                             std::string_view ownName) {
  RunFolderSnapshot out;
  auto names = runFolder.names();
  if (!names) return tl::unexpected(names.error());
  out.names = std::move(*names);
  auto look = [&](const std::string& path) -> Result<std::optional<FileIdentity>> {
    auto id = identifyEntry(path);
    if (!id) return tl::unexpected(id.error());
    out.entries.emplace_back(path, *id);
    return *id;
  };
  // The run folder's own entry: moved away and stood in for (by a link to it, say), it would
  // leave every name below unchanged.
  if (auto self = look(runFolder.path()); !self) return tl::unexpected(self.error());
  for (const auto& name : out.names) {
    if (name == ownName) continue;
    const std::string path = joinPath(runFolder.path(), name);
    auto id = look(path);
    if (!id) return tl::unexpected(id.error());
    if (!*id || !(*id)->isDirectory()) continue;
    // The few files of an arm that its record and its score stand on; anything else in an arm
    // folder is the agent's own and changes nothing that is checked.
    for (std::string_view rel : {kCombinedLogFile, kFinalMessageFile, kAnswersFile,
                                 std::string_view("artifacts"), kT5ArtifactFile}) {
      if (auto file = look(joinPath(path, std::string(rel))); !file) {
        return tl::unexpected(file.error());
      }
    }
  }
  return out;
}

}  // namespace zevu
