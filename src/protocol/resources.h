// The resources directory: the web page, the benchmark fixtures and the frozen skill tree.
// A ResourcesView is a read-only, stateless view of that directory, addressed by relative
// slash-separated paths ("fixtures/CONDITIONS.json"). It reads the disk at each access and
// holds no contents, so one view is shared by every thread without a lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zevu {

class ResourcesView {
 public:
  ResourcesView() = default;
  explicit ResourcesView(std::string root) : root_(std::move(root)) {}

  // The directory the view is rooted at, exactly as it was formed (a relative one stays so).
  const std::string& root() const { return root_; }
  // The on-disk path of rel inside the view.
  std::string pathOf(std::string_view rel) const;
  // Reads the whole file rel; the error names rel and the system's reason.
  [[nodiscard]] Result<std::string> readFile(std::string_view rel) const;
  // A view of the subdirectory rel.
  ResourcesView sub(std::string_view rel) const;

  // Called for each entry of a walk with its path relative to the walk's root ("." for the
  // root itself) and whether it is a directory; a failure stops the walk and is returned.
  using WalkFn = std::function<Status(const std::string& relPath, bool isDirectory)>;
  // Walks the subtree rel depth first: rel itself first, then each directory's entries in
  // ascending byte order of their names. A root that is missing or a directory that cannot be
  // listed ends the walk with that error.
  [[nodiscard]] Status walk(std::string_view rel, const WalkFn& fn) const;

 private:
  std::string root_;
};

// Returns the first qualifying resources directory among: the trimmed -resources text, the
// executable's directory joined with "resources", and the working directory. A candidate
// qualifies when web/index.html, fixtures/TASK_PACKET.md and upstream/apply-zevu-deep/SKILL.md
// each exist and are not directories.
[[nodiscard]] Result<ResourcesView> findResources(const std::string& flagText);

// True when path names an existing entry (links followed) that is not a directory.
bool isExistingNonDirectory(const std::string& path);

}  // namespace zevu
