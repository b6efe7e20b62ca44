#include "agent/agent_launch.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

#include "agent/child_environment.h"
#include "agent/npm_shim.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace zevu {
namespace {

// npm's shims are well under a kilobyte; a larger batch file is no shim, and is not read whole.
constexpr std::uintmax_t kShimSizeLimit = 64 * 1024;

bool isBatchFile(const std::string& path) {
  std::size_t dot = path.find_last_of(".\\/");
  if (dot == std::string::npos || path[dot] != '.') return false;
  std::string ext = asciiLower(path.substr(dot));
  return ext == ".bat" || ext == ".cmd";
}

bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(toFsPath(path), ec);
}

std::optional<std::string> shimScript(const std::string& path) {
  std::error_code ec;
  std::uintmax_t size = std::filesystem::file_size(toFsPath(path), ec);
  if (ec || size > kShimSizeLimit) return std::nullopt;
  auto text = readWholeFile(path);
  if (!text) return std::nullopt;
  return npmShimScript(*text);
}

// The folder of a Windows path, whichever system this is.
std::string folderOf(const std::string& path) {
  std::size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

Result<ChildSpec> agentChild(const std::string& codexPath, const std::vector<std::string>& args,
                             bool batchFilesNeedCmd) {
  ChildSpec child{codexPath, args, sanitizedEnv()};
  if (!batchFilesNeedCmd) return child;
  // The same file that runChild would start: the decision is about what would run. What
  // cannot be found is left to runChild to report.
  auto lookedUp = lookPath(codexPath);
  if (!lookedUp || !isBatchFile(*lookedUp)) return child;
  const std::string& found = *lookedUp;

  if (auto script = shimScript(found)) {
    std::string folder = folderOf(found);
    std::string besideShim = joinPath(folder, "node.exe");
    // The shim falls back on "node" with .JS taken out of PATHEXT, which finds node.exe (or a
    // node.com or another batch file, neither of which node ships as); only node.exe is taken.
    child.program = isRegularFile(besideShim) ? besideShim : "node.exe";
    child.args.insert(child.args.begin(), joinPath(folder, *script));
    return child;
  }
  for (const std::string& arg : args) {
    if (!cmdCanCarry(arg)) return fail(std::string(kBatchAgentError));
  }
  child.program = found;
  child.batchFile = true;
  return child;
}

}  // namespace zevu
