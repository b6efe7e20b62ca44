// The command line of zevu-lab: five single-dash flags, parsed the way the usage listing
// describes. A plain function of the argument list; safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace zevu {

struct CommandLine {
  std::string listen = "127.0.0.1:0";
  std::string output;
  std::string codex;
  std::string resources;
  bool noOpen = false;
};

// What parsing decided: run with the flags, or stop with an exit status after printing text.
struct FlagParse {
  CommandLine flags;
  bool stop = false;   // true: print text to the stream below and exit with exitStatus
  int exitStatus = 0;  // 0 for -h/-help, 2 for a command line that cannot be parsed
  std::string text;    // the complaint (if any) and the usage listing
  bool toStderr = false;
};

// Parses args (without the program path). program is the path as invoked, for the listing.
FlagParse parseFlags(const std::string& program, const std::vector<std::string>& args);

// The usage listing, beginning "Usage of <program>:".
std::string usageText(const std::string& program);

}  // namespace zevu
