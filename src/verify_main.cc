// zevu-lab-verify: the console checker of run folders and study folders. It loads the bundle
// as the service finds it, verifies each folder given (a study folder when it holds STUDY.json,
// else a run folder) and prints one line per run:
//   <folder>: verified
//   <folder>: <verdict>: <finding>; <finding>...
// a study's own line first and then one per run it lists. With -compare it then compares the
// conditions across the runs given (a study's being the runs it lists) and prints the
// table of runs/comparison_table.h; with -json as well it prints only the comparison, as the
// same JSON document the service answers for the same runs. A study is compared as it was
// planned, and a folder given twice, or with its study, counts once. The exit status is 0 when
// every run is verified, 1 when any is not (or the bundle cannot be loaded, or the runs cannot
// be compared), 2 for a command line that cannot be used (with the usage on standard error) or
// when standard output could not take what was printed.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "platform/environment.h"
#include "platform/standard_streams.h"
#include "protocol/bundle.h"
#include "protocol/resources.h"
#include "runs/comparison.h"
#include "runs/comparison_table.h"
#include "runs/history.h"
#include "runs/scoring.h"
#include "runs/verify.h"

using namespace zevu;

namespace {

constexpr const char* kUsage =
    "Usage: zevu-lab-verify [-resources DIR] [-compare [-json]] FOLDER...\n"
    "Checks run folders and study folders against their RECEIPT.json and STUDY.json.\n"
    "  -resources DIR  the directory holding web, fixtures and upstream (default: the one\n"
    "                  beside the executable, else the working directory)\n"
    "  -compare        then compare the conditions across the verified runs\n"
    "  -json           print only the comparison, as JSON\n"
    "Exit status: 0 when every run is verified, 1 when any is not, 2 for a usage error.\n";

// What the command line asks for. Flags come before the folders, as the service takes them.
struct VerifyCommandLine {
  std::string resources;
  bool compare = false;
  bool json = false;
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
    if ((name == "compare" || name == "json") && !value) {
      (name == "compare" ? out.line.compare : out.line.json) = true;
      continue;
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
  if (out.line.json && !out.line.compare) return complain("-json needs -compare");
  return out;
}

// Where the verifier's text goes: standard output, remembering whether any of it could not be
// written, since a verdict that never reached its reader must not end in success.
class Printer {
 public:
  void print(std::string_view text) {
    if (!writeStandardOutput(text)) failed_ = true;
  }
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
};

// One line per verification; the folder as the user wrote it. Findings quote what the files
// hold, and a line break or another control byte there could forge a line of its own (say, one
// that ends in "verified"), so each is written as \xHH.
void printLine(Printer& out, const std::string& folder, const Verification& v) {
  std::string text = folder + ": " + v.verdict;
  for (std::size_t i = 0; i < v.findings.size(); ++i) {
    text += i == 0 ? ": " : "; ";
    text += v.findings[i];
  }
  out.print(escapeControlBytes(text) + "\n");
}

// What verifying the folders found: whether every run is verified and, when asked for, the runs
// to compare, each checked once.
struct FolderChecks {
  bool allVerified = true;
  OfferedRuns runs;
};

// A folder as one place on the disk, however it was written.
std::string placeOf(const std::string& folder) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(toFsPath(folder), ec);
  std::string place = fromFsPath((ec ? toFsPath(folder) : absolute).lexically_normal());
  while (place.size() > 1 && (place.back() == '/' || place.back() == '\\')) place.pop_back();
  return place;
}

// Verifies each folder, printing its lines when printer is given. With collect, also gathers
// the runs to compare: a run folder itself, and for a study the runs it was planned with, as
// the service takes them. A folder given twice, or a run given beside a study that lists it,
// is checked, printed and offered once. A copy of a run in another folder is still checked and
// printed on its own: passing over it could hide a copy that was changed; the comparison names
// it as a duplicate.
FolderChecks checkFolders(const std::vector<std::string>& folders, const Bundle& bundle,
                          Printer* printer, bool collect) {
  FolderChecks out;
  std::set<std::string> seen;
  std::set<std::string> offered;
  auto offer = [&](OfferedRun run) {
    if (offered.insert(placeOf(run.checked.folder)).second) out.runs.runs.push_back(std::move(run));
  };
  auto report = [&](const std::string& name, const Verification& v) {
    if (printer) printLine(*printer, name, v);
    out.allVerified = out.allVerified && v.verdict == verdicts::kVerified;
  };
  for (const auto& folder : folders) {
    if (!seen.insert(placeOf(folder)).second) continue;
    if (!isStudyFolder(folder)) {
      CheckedRun run = checkRunFolder(folder, bundle);
      report(folder, run.result);
      if (collect) offer({std::move(run), std::nullopt});
      continue;
    }
    StudyVerification study = verifyStudyFolder(folder, bundle);
    report(folder, study.study);
    for (const auto& run : study.runs) {
      const std::string path = joinPath(folder, run.folder);
      if (seen.insert(placeOf(path)).second) report(path, run.result);
    }
    if (!collect) continue;
    OfferedRuns ofStudy = offerStudyRuns(std::move(study));
    out.runs.unnamed += ofStudy.unnamed;
    for (auto& run : ofStudy.runs) {
      run.checked.folder = joinPath(folder, run.checked.folder);
      offer(std::move(run));
    }
  }
  return out;
}

// Compares the runs and prints the comparison; false when they cannot be compared.
bool printComparison(Printer& printer, OfferedRuns runs, bool json) {
  auto selection = selectRuns(std::move(runs));
  if (!selection) {
    (void)writeStandardError("zevu-lab-verify: " + selection.error().message + "\n");
    return false;
  }
  const Comparison comparison = compareRuns(*selection, scoredTasks());
  if (json) {
    printer.print(toJson(comparison) + "\n");
  } else {
    printer.print("\n" + comparisonTable(comparison));
  }
  return true;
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

  const auto& line = parsed.line;
  Printer printer;
  FolderChecks checked =
      checkFolders(line.folders, *bundle, line.json ? nullptr : &printer, line.compare);
  bool ok = checked.allVerified;
  if (line.compare) ok = printComparison(printer, std::move(checked.runs), line.json) && ok;
  if (printer.failed()) {
    (void)writeStandardError("zevu-lab-verify: could not write to standard output\n");
    return 2;
  }
  return ok ? 0 : 1;
}
