/*
 * Implements ResourcesView over std::filesystem. Each access turns a slash-separated relative path
 * into a platform path under root_ with below(), then asks the disk. readFile and walk turn
 * std::error_code results into messages that name only the relative path. findResources tries
 * candidate directories in a fixed order and keeps the first that holds all three marker files.
 */
#include "protocol/resources.h"

#include <algorithm>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/system_error.h"

namespace zevu {
namespace fs = std::filesystem;

namespace {

// "a/b" becomes a platform path below root, one segment at a time.
fs::path below(const std::string& root, std::string_view rel) {
  fs::path p = toFsPath(root);
  std::size_t start = 0;
  // With start <= size, the last segment is reached, and slash > start skips empty segments. For
  // example, "a//b/" gives root/a/b, and an empty rel gives root itself.
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) slash = rel.size();
    if (slash > start) p /= toFsPath(rel.substr(start, slash - start));
    start = slash + 1;
  }
  return p;
}

std::string reasonOf(const std::error_code& ec) {
  // A missing entry gets a fixed phrase, and any other error goes through errorPhrase on the
  // system message.
  if (ec == std::errc::no_such_file_or_directory) return "no such file or directory";
  return errorPhrase(ec.message());
}

}  // namespace

std::string ResourcesView::pathOf(std::string_view rel) const {
  return fromFsPath(below(root_, rel));
}

Result<std::string> ResourcesView::readFile(std::string_view rel) const {
  fs::path p = below(root_, rel);
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  // A missing entry ends as "no such file or directory" whether status reported it through ec or
  // through the returned type.
  if (ec || !fs::exists(st)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return fail("open " + std::string(rel) + ": " + reasonOf(ec));
  }
  // status follows links, so a link to a directory is refused here as well.
  if (fs::is_directory(st)) return fail("read " + std::string(rel) + ": is a directory");
  // readWholeFile opens close-on-exec (not inheritable on Windows), so an agent started
  // meanwhile never holds the file. Its error names the whole path; the view names only rel.
  std::string path = fromFsPath(p);
  auto bytes = readWholeFile(path);
  if (bytes) return bytes;
  std::string openPrefix = "open " + path + ": ";
  // An open failure from readWholeFile is recognised by its full-path prefix. The path is swapped
  // for rel, and the reason is kept in lower case.
  if (bytes.error().message.starts_with(openPrefix)) {
    return fail("open " + std::string(rel) + ": " +
                asciiLower(std::string_view(bytes.error().message).substr(openPrefix.size())));
  }
  // Any other failure from readWholeFile is reported as a general input/output error.
  return fail("read " + std::string(rel) + ": input/output error");
}

ResourcesView ResourcesView::sub(std::string_view rel) const {
  return ResourcesView(fromFsPath(below(root_, rel)));
}

Status ResourcesView::walk(std::string_view rel, const WalkFn& fn) const {
  // An explicit stack keeps a deep tree from exhausting the thread's stack.
  struct Pending {
    fs::path path;
    std::string relPath;
  };
  fs::path top = below(root_, rel);
  std::error_code ec;
  fs::file_status st = fs::status(top, ec);
  if (ec || !fs::exists(st)) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return fail("lstat " + std::string(rel) + ": " + reasonOf(ec));
  }
  // relPath "." marks the root, so the root's children get bare names and deeper entries get
  // parent/name.
  std::vector<Pending> stack{{top, "."}};
  while (!stack.empty()) {
    Pending entry = std::move(stack.back());
    stack.pop_back();
    // is_directory follows links and reports false when it fails, so such an entry is passed to fn
    // as a non-directory and not descended into.
    bool isDir = fs::is_directory(entry.path, ec);
    // fn sees each directory before it is listed, so a failing callback stops the walk before any
    // listing.
    if (auto ok = fn(entry.relPath, isDir); !ok) return ok;
    if (!isDir) continue;
    std::vector<std::pair<std::string, fs::path>> children;
    fs::directory_iterator it(entry.path, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      children.emplace_back(fromFsPath(it->path().filename()), it->path());
    }
    // A failure while listing names the directory by its relative path, or by rel when it is the
    // root.
    if (ec) {
      std::string where = entry.relPath == "." ? std::string(rel) : entry.relPath;
      return fail("open " + where + ": " + reasonOf(ec));
    }
    // Pushed in reverse so that the smallest name is visited first.
    std::sort(children.begin(), children.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    // For example, children b, a and c are sorted to c, b, a and pushed. a ends on top, so it and
    // its whole subtree are visited before b.
    for (auto& [name, path] : children) {
      std::string childRel = entry.relPath == "." ? name : entry.relPath + "/" + name;
      stack.push_back({std::move(path), std::move(childRel)});
    }
  }
  return {};
}

bool isExistingNonDirectory(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::status(toFsPath(path), ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

Result<ResourcesView> findResources(const std::string& flagText) {
  std::vector<std::string> candidates;
  // An empty flag text stays in the list and is skipped in the loop below, so it never qualifies.
  candidates.push_back(trimSpace(flagText));
  if (auto exe = executablePath()) {
    // The second candidate is the "resources" directory beside the running executable.
    candidates.push_back(joinPath(fromFsPath(toFsPath(*exe).parent_path()), "resources"));
  }
  if (auto cwd = currentDirectory()) candidates.push_back(*cwd);

  static const char* markers[] = {"web/index.html", "fixtures/TASK_PACKET.md",
                                  "upstream/apply-zevu-deep/SKILL.md"};
  for (const auto& candidate : candidates) {
    if (candidate.empty()) continue;
    ResourcesView view(candidate);
    // all_of stops at the first missing marker, and each marker must be a non-directory.
    bool qualifies = std::all_of(std::begin(markers), std::end(markers), [&](const char* m) {
      return isExistingNonDirectory(view.pathOf(m));
    });
    if (qualifies) return view;
  }
  // The message does not list the candidates tried.
  return fail(
      "ZEVU Lab resources were not found beside the executable; reinstall the complete package");
}

}  // namespace zevu
