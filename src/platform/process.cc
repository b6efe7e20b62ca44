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

std::vector<std::string> applyEnvironmentRules(const std::vector<std::string>& env,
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

bool cmdCanCarry(std::string_view arg) {
  return arg.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

namespace {

// cmd.exe expands %NAME% everywhere, inside quotes too, and no escape stops it on a command
// line; a "%" followed by the empty substring of the always-defined variable cd still comes out
// as one "%", and the name it might have started is cut in two.
void appendCmdLiteral(std::string& out, char c) {
  if (c == '%') out += "%%cd:~,";
  out += c;
}

// Letters, digits and these characters mean nothing to cmd.exe nor to argument splitting; any
// other character, and any byte of a non-ASCII character, is quoted for good measure.
bool plainForCmd(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("#$*+-./:?@\\_").find(c) != std::string_view::npos;
}

void appendBatchArgument(std::string& out, const std::string& arg) {
  // A trailing backslash is quoted too: unquoted, a batch file's "%~1" would turn it into an
  // escape of the quote that follows.
  bool quote = arg.empty() || arg.back() == '\\';
  for (char c : arg) quote = quote || !plainForCmd(c);
  if (quote) out += '"';
  // Inside quotes cmd.exe takes & | < > ( ) ^ literally, and a quote in the argument is doubled
  // so that cmd.exe's quoting is closed and reopened at once, never left open; the splitting
  // rules read the pair as one literal quote. Backslashes before a quote are doubled for them.
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      out += c;
      continue;
    }
    if (c == '"') {
      out.append(backslashes, '\\');
      out += '"';
    }
    backslashes = 0;
    appendCmdLiteral(out, c);
  }
  if (quote) {
    out.append(backslashes, '\\');
    out += '"';
  }
}

}  // namespace

Result<std::string> windowsBatchCommandLine(const std::string& script,
                                            const std::vector<std::string>& args) {
  if (script.find('"') != std::string::npos) return fail("batch file path holds a quote");
  for (const std::string& arg : args) {
    if (!cmdCanCarry(arg)) return fail("batch file argument holds a line break or NUL");
  }
  // /d skips AutoRun commands, /e:ON keeps the %cd:~,% substring working, /v:OFF keeps "!"
  // literal. After /c, cmd.exe drops the first and the last quote of the rest and runs what
  // is between, so the whole command is wrapped in one more pair.
  std::string out = "cmd.exe /d /e:ON /v:OFF /c \"\"";
  for (char c : script) appendCmdLiteral(out, c);
  out += '"';
  for (const std::string& arg : args) {
    out += ' ';
    appendBatchArgument(out, arg);
  }
  out += '"';
  return out;
}

}  // namespace zevu
