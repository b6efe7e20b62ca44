/*
 * Builds the agent's environment from the service's own. withheld judges each entry by its name,
 * agentEnvironmentFrom keeps the rest in their order, and "TERM=dumb" and "NO_COLOR=1" are always
 * appended last.
 */
#include "agent/child_environment.h"

#include <string_view>

#include "base/text.h"
#include "platform/environment.h"

namespace zevu {
namespace {

constexpr std::string_view kCredentialNames[] = {
    "OPENAI_API_KEY",    "CODEX_API_KEY",  "AZURE_OPENAI_API_KEY",
    "ANTHROPIC_API_KEY", "GOOGLE_API_KEY", "GEMINI_API_KEY",
};

bool withheld(const std::string& entry) {
  // An entry without '=' has find return npos, so its whole text is the name. A bare "TERM" is
  // therefore withheld.
  std::string name = entry.substr(0, entry.find('='));
  // The terminal names match only in exact case, while credential names are compared after
  // upper-casing.
  if (name == "TERM" || name == "NO_COLOR") return true;
  std::string upper = toUpper(name);
  for (std::string_view credential : kCredentialNames) {
    if (upper == credential) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> agentEnvironmentFrom(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  // The extra two slots are for the appended entries.
  out.reserve(env.size() + 2);
  for (const std::string& entry : env) {
    if (!withheld(entry)) out.push_back(entry);
  }
  out.push_back("TERM=dumb");
  out.push_back("NO_COLOR=1");
  return out;
}

std::vector<std::string> sanitizedEnv() { return agentEnvironmentFrom(processEnvironment()); }

}  // namespace zevu
