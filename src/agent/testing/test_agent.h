// Helpers for tests that run the stand-in agent (src/agent/test_agent): where it is, how to
// give it a plan, and how to read its log back. For tests only; each helper is safe from any
// thread, but setTestAgentPlan changes the process environment.
#pragma once

#include <string>
#include <vector>

namespace zevu::test_support {

// The path of the test agent built beside the running test binary.
std::string testAgentPath();

// One invocation as the agent logged it.
struct AgentLogRecord {
  std::vector<std::string> args;  // the arguments after the program
  std::vector<std::string> env;   // the environment entries, in the child's order
};

// Returns the records of the agent log at path, oldest first; none when it does not exist.
std::vector<AgentLogRecord> readAgentLog(const std::string& path);

// Returns "ZEVU_TEST_AGENT_PLAN=" + planPath plus what the child needs to run under the
// sanitizers of a test build.
std::vector<std::string> testAgentEnvironment(const std::string& planPath);

// A private directory under the system's temporary folder, removed with everything in it when
// the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // The directory's path.
  const std::string& path() const { return path_; }
  // Returns the path of name inside the directory.
  std::string file(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace zevu::test_support
