// zevu-lab-verify: the console checker of run folders and study folders. It loads the bundle
// as the service finds it, verifies each folder given (a study folder when it holds STUDY.json,
// else a run folder) and prints one line per run:
//   <folder>: verified
//   <folder>: <verdict>: <finding>; <finding>...
// a study's own line first and then one per run it lists. The exit status is 0 when every
// line says verified, 1 when any does not (or the bundle cannot be loaded), 2 for a command
// line that cannot be used, with the usage on standard error.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.h"
#include "base/paths.h"
#include "platform/environment.h"
#include "platform/standard_streams.h"
#include "protocol/bundle.h"
#include "protocol/resources.h"
#include "runs/verify.h"

using namespace zevu;

namespace {

constexpr const char* kUsage =
    "Usage: zevu-lab-verify [-resources DIR] FOLDER...\n"
    "Checks run folders and study folders against their RECEIPT.json and STUDY.json.\n"
    "  -resources DIR  the directory holding web, fixtures and upstream (default: the one\n"
    "                  beside the executable, else the working directory)\n"
    "Exit status: 0 when every run is verified, 1 when any is not, 2 for a usage error.\n";

// What the command line asks for. Flags come before the folders, as the service takes them.
struct VerifyCommandLine {
  std::string resources;
  std::vector<std::string> folders;
};

// What parsing decided: verify, or stop at once with an exit status after printing text.
struct VerifyParse {
  VerifyCommandLine line;
  bool stop = false;
  int exitStatus = 0;
  std::string text;  // for standard error
};

VerifyParse parseArguments(const std::vector<std::string>& args) {
  VerifyParse out;
  auto complain = [&](const std::string& complaint) {
    out.stop = true;
    out.exitStatus = 2;
    out.text = complaint + "\n" + kUsage;
    return out;
  };
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      out.stop = true;
      out.text = kUsage;
      return out;
    }
    if (name != "resources") return complain("flag provided but not defined: -" + name);
    if (!value) {
      if (i + 1 == args.size()) return complain("flag needs an argument: -" + name);
      value = args[++i];
    }
    out.line.resources = *value;
  }
  out.line.folders.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (out.line.folders.empty()) return complain("no folder given");
  return out;
}

// One line per verification; the folder as the user wrote it. Findings quote what the files
// hold, and a line break or another control byte there could forge a line of its own (say, one
// that ends in "verified"), so each is written as \xHH.
bool printLine(const std::string& folder, const Verification& v) {
  std::string text = folder + ": " + v.verdict;
  for (std::size_t i = 0; i < v.findings.size(); ++i) {
    text += i == 0 ? ": " : "; ";
    text += v.findings[i];
  }
  std::string line;
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      line += "\\x" + hexLower(std::string_view(&c, 1));
    } else {
      line += c;
    }
  }
  (void)writeStandardOutput(line + "\n");
  return v.verdict == verdicts::kVerified;
}

}  // namespace

int main(int argc, char** argv) {
  // On Windows argv is in the ANSI code page, which cannot hold every path; the arguments are
  // read as UTF-16 and become UTF-8 here, once.
  std::vector<std::string> args = commandLineArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  VerifyParse parsed = parseArguments(args);
  if (parsed.stop) {
    (void)writeStandardError(parsed.text);
    return parsed.exitStatus;
  }

  auto resources = findResources(parsed.line.resources);
  if (!resources) {
    (void)writeStandardError("zevu-lab-verify: " + resources.error().message + "\n");
    return 1;
  }
  auto bundle = loadBundle(*resources);
  if (!bundle) {
    (void)writeStandardError("zevu-lab-verify: " + bundle.error().message + "\n");
    return 1;
  }

  bool allVerified = true;
  for (const auto& folder : parsed.line.folders) {
    if (!isStudyFolder(folder)) {
      allVerified = printLine(folder, verifyRunFolder(folder, *bundle)) && allVerified;
      continue;
    }
    StudyVerification study = verifyStudyFolder(folder, *bundle);
    allVerified = printLine(folder, study.study) && allVerified;
    for (const auto& run : study.runs) {
      allVerified = printLine(joinPath(folder, run.folder), run.result) && allVerified;
    }
  }
  return allVerified ? 0 : 1;
}
