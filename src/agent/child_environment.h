// The environment every agent child receives: the service's own, without the API credentials
// that would let the agent bill a key instead of the user's sign-in, and with a plain terminal
// and no colours. Reads the process environment afresh on each call; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace zevu {

// Returns env without the credential variables (any letter case) and without the entries
// named exactly TERM or NO_COLOR, followed by "TERM=dumb" and "NO_COLOR=1".
std::vector<std::string> agentEnvironmentFrom(const std::vector<std::string>& env);

// Returns agentEnvironmentFrom of the service's current process environment.
std::vector<std::string> sanitizedEnv();

}  // namespace zevu
