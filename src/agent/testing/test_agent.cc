/*
 * Locates the test agent built beside the running test binary, reads back the records it appends
 * to its log, builds the environment a test hands to it, and supplies a temporary directory that
 * removes itself. readAgentLog undoes the agent's escaping, so each argument and environment entry
 * reads as the child received it.
 */
#include "agent/testing/test_agent.h"

#include <filesystem>
#include <system_error>

#include "agent/test_agent/plan_text.h"
#include "base/paths.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/random.h"

namespace zevu::test_support {

std::string testAgentPath() {
  // With no known executable path the parent path is empty, and the result is the bare file name.
  std::string dir = fromFsPath(toFsPath(executablePath().value_or("")).parent_path());
#ifdef _WIN32
  return joinPath(dir, "test-agent.exe");
#else
  return joinPath(dir, "test-agent");
#endif
}

std::vector<AgentLogRecord> readAgentLog(const std::string& path) {
  std::vector<AgentLogRecord> records;
  std::string text = readWholeFile(path).value_or("");
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    // Each "begin" opens the next record, so "end" lines need no handling; arg and env lines
    // before any "begin" are dropped.
    if (line == "begin") {
      records.emplace_back();
    } else if (!records.empty() && line.rfind("arg ", 0) == 0) {
      records.back().args.push_back(test_agent::unescapeText(line.substr(4)));
    } else if (!records.empty() && line.rfind("env ", 0) == 0) {
      records.back().env.push_back(test_agent::unescapeText(line.substr(4)));
    }
  }
  return records;
}

std::vector<std::string> testAgentEnvironment(const std::string& planPath) {
  // A sanitizer would report the agent's deliberate crash or its exit-time allocations as
  // faults of its own and change the exit status that the test looks at.
  return {"ZEVU_TEST_AGENT_PLAN=" + planPath,
          "ASAN_OPTIONS=detect_leaks=0:handle_segv=0:handle_abort=0", "TSAN_OPTIONS=handle_segv=0"};
}

TempDir::TempDir() {
  std::string name = "zevu-test-" + randomHex(6).value_or("");
  path_ = joinPath(fromFsPath(std::filesystem::temp_directory_path()), name);
  (void)createDirectories(path_);
}

// The error_code overload of remove_all reports failure instead of throwing, so a leftover file
// cannot make the destructor throw.
TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(toFsPath(path_), ignored);
}

std::string TempDir::file(const std::string& name) const { return joinPath(path_, name); }

}  // namespace zevu::test_support
