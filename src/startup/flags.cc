/*
 * Parses the command line against a fixed table in which each flag names its CommandLine member
 * through a member pointer, and builds the usage listing from the same table. parseFlags walks the
 * arguments once, accepting one or two dashes and a value given either after "=" or as the next
 * argument. It returns either the filled flags or a stop request that carries an exit status and
 * text. Help and every refusal end parsing at once, and a repeated flag keeps its last value.
 */
#include "startup/flags.h"

#include <algorithm>
#include <optional>

namespace zevu {
namespace {

struct FlagInfo {
  const char* name;
  bool isSwitch;
  const char* help;
  const char* defaultValue;  // shown in the listing when not empty
  // The member that receives the flag's value; it is nullptr for the switch, which parseFlags
  // handles separately by writing noOpen.
  std::string CommandLine::*text;
};

// Registered in this order; the listing sorts them by name.
const FlagInfo kFlags[] = {
    {"listen", false, "loopback listen address", "127.0.0.1:0", &CommandLine::listen},
    {"output", false, "base directory for local receipts", "", &CommandLine::output},
    {"codex", false, "explicit Codex executable", "", &CommandLine::codex},
    {"resources", false, "directory containing web, fixtures and upstream", "",
     &CommandLine::resources},
    {"no-open", true, "do not open the local browser", "", nullptr},
};

const FlagInfo* findFlag(const std::string& name) {
  for (const auto& f : kFlags) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// Only these twelve exact spellings count, so anything else, such as "yes" or an empty value,
// yields nullopt and a complaint.
std::optional<bool> parseTruth(const std::string& s) {
  static const char* yes[] = {"1", "t", "T", "true", "TRUE", "True"};
  static const char* no[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (const char* y : yes) {
    if (s == y) return true;
  }
  for (const char* n : no) {
    if (s == n) return false;
  }
  return std::nullopt;
}

}  // namespace

std::string usageText(const std::string& program) {
  std::vector<const FlagInfo*> sorted;
  for (const auto& f : kFlags) sorted.push_back(&f);
  // Sorting by name gives codex, listen, no-open, output, resources, whatever order kFlags holds.
  std::sort(sorted.begin(), sorted.end(), [](const FlagInfo* a, const FlagInfo* b) {
    return std::string_view(a->name) < std::string_view(b->name);
  });
  std::string out = "Usage of " + program + ":\n";
  for (const FlagInfo* f : sorted) {
    out += "  -";
    out += f->name;
    if (!f->isSwitch) out += " string";
    out += "\n    \t";
    out += f->help;
    if (*f->defaultValue) {
      out += " (default \"";
      out += f->defaultValue;
      out += "\")";
    }
    out += "\n";
  }
  return out;
}

FlagParse parseFlags(const std::string& program, const std::vector<std::string>& args) {
  FlagParse result;
  // Every refusal asks for exit status 2 and text made of the complaint followed by the full
  // listing.
  auto complain = [&](const std::string& complaint) {
    result.stop = true;
    result.exitStatus = 2;
    result.toStderr = true;
    result.text = complaint + "\n" + usageText(program);
    return result;
  };

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The first argument that is not a flag ends the flags; it and the rest are ignored.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string name = arg.substr(dashes);
    // "---listen" leaves "-listen" and "-=x" leaves "=x", and both are refused here before any
    // lookup.
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return complain("bad flag syntax: " + arg);

    std::optional<std::string> value;
    // Splits at the first '=', so "--listen=localhost:9" becomes name "listen" with value
    // "localhost:9", and "-listen=" gives an empty value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }

    const FlagInfo* flag = findFlag(name);
    if (!flag) {
      if (name == "h" || name == "help") {
        result.stop = true;
        result.exitStatus = 0;
        result.toStderr = true;
        result.text = usageText(program);
        return result;
      }
      return complain("flag provided but not defined: -" + name);
    }

    // A switch never consumes the next argument, so in "-no-open false" the word "false" is a
    // non-flag and ends parsing.
    if (flag->isSwitch) {
      bool on = true;
      if (value) {
        auto truth = parseTruth(*value);
        if (!truth) {
          return complain("invalid boolean value \"" + *value + "\" for -" + name +
                          ": parse error");
        }
        on = *truth;
      }
      result.flags.noOpen = on;
      continue;
    }

    if (!value) {
      if (i + 1 >= args.size()) return complain("flag needs an argument: -" + name);
      // The next argument is taken even when it looks like a flag, so "-codex -x" sets codex to
      // "-x".
      value = args[++i];
    }
    result.flags.*(flag->text) = *value;
  }
  return result;
}

}  // namespace zevu
