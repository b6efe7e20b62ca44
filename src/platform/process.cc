#include "platform/process.h"

#include <cstdio>
#include <string_view>
#include <unordered_map>

#include "base/text.h"

namespace zevu {
namespace {

// The name of an entry is the text before its first "="; with case folding (Windows) a leading
// "=" belongs to the name, as in the hidden per-drive entries "=C:=C:\dir", so that these do
// not all collapse into one entry with an empty name.
std::string entryName(const std::string& entry, bool foldCase) {
  std::size_t from = foldCase && !entry.empty() && entry[0] == '=' ? 1 : 0;
  std::size_t eq = entry.find('=', from);
  std::string name = entry.substr(0, eq);
  return foldCase ? toUpper(name) : name;
}

}  // namespace

std::vector<std::string> normalizeEnvironment(const std::vector<std::string>& env,
                                              const EnvironmentRules& rules) {
  std::unordered_map<std::string, std::size_t> last;
  std::vector<std::string> names;
  names.reserve(env.size());
  for (std::size_t i = 0; i < env.size(); ++i) {
    names.push_back(entryName(env[i], rules.foldCase));
    last[names.back()] = i;
  }
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  bool haveSystemRoot = false;
  for (std::size_t i = 0; i < env.size(); ++i) {
    if (last[names[i]] != i) continue;
    if (toUpper(names[i]) == "SYSTEMROOT") haveSystemRoot = true;
    out.push_back(env[i]);
  }
  if (rules.systemRoot && !haveSystemRoot) out.push_back("SYSTEMROOT=" + *rules.systemRoot);
  return out;
}

std::string exitStatusError(std::uint32_t status) {
  char buf[32];
  if (status < 65536) {
    std::snprintf(buf, sizeof buf, "exit status %u", static_cast<unsigned>(status));
  } else {
    std::snprintf(buf, sizeof buf, "exit status 0x%x", static_cast<unsigned>(status));
  }
  return buf;
}

std::string windowsCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i > 0) out += ' ';
    if (i == 0) {
      // The program name ends at the closing quote: backslashes are not escapes there, and a
      // path cannot contain a quote anyway.
      bool quote = arg.empty() || arg.find_first_of(" \t") != std::string::npos;
      if (quote) out += '"';
      out += arg;
      if (quote) out += '"';
      continue;
    }
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      out += arg;
      continue;
    }
    // Backslashes are literal except in runs that end at a quote: those runs are doubled,
    // and so is the run before the closing quote that we add.
    out += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(2 * backslashes + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
  }
  return out;
}

}  // namespace zevu
