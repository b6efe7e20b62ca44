// test-agent: a stand-in for the coding agent, so that tests can run every way the real agent
// behaves (output on both streams, exit statuses, signals, files left in its directory, slow
// runs, descendants that keep the output open) without the agent or a sign-in.
//
// The plan is the file named by the environment variable ZEVU_TEST_AGENT_PLAN; without one the
// agent does nothing and exits with status 0. Each line is "<command> <action> <argument>";
// blank lines and lines starting with "#" are skipped. <command> names the invocation the line
// applies to: "version" (--version), "login" (login status), "exec" (exec ...) or "any";
// "exec~WORD" applies only to a task run whose prompt (its last argument) holds WORD, which lets
// one plan answer each condition differently. The lines of the invoked command run in file
// order. The argument is the rest of the line after
// the action and one space; where it is text, \n \r \t \\ and \xHH stand for the bytes.
//
//   log PATH            append this invocation's arguments and environment to PATH
//   stdin PATH          read standard input to its end, then append "stdin N" (bytes) to PATH
//   out TEXT            write TEXT to standard output (each write is unbuffered)
//   err TEXT            write TEXT to standard error
//   megabytes N         write N MiB of 64-byte lines to standard output
//   sleep MS            sleep MS milliseconds
//   file REL BYTES      write BYTES to REL (no spaces) inside the directory given after -C
//   mkdir REL           create the directory REL inside the -C directory
//   copy FROM TO        copy the file FROM to TO, both relative to the -C directory, if FROM
//                       exists
//   final TEXT          write TEXT to the path given after --output-last-message
//   grandchild S MARKER start a copy of this program that inherits standard output and error,
//                       sleeps S seconds and then writes the file MARKER ("-": none)
//   session S MARKER    the same as grandchild, but in a session (and so a process group) of
//                       its own
//   fill N C            write N MiB of the character C to standard output, no line feed
//   symlink REL TARGET  replace REL inside the -C directory by a symbolic link to TARGET
//   dirlink REL TARGET  the same, as a link to a directory (which Windows tells apart)
//   move FROM TO        rename FROM to TO, both relative to the -C directory ("." moves the
//                       directory itself)
//   hardlink REL TARGET replace REL inside the -C directory by a hard link to the file TARGET
//   fifo REL            replace REL inside the -C directory by a FIFO
//   sparse REL N        replace REL inside the -C directory by a sparse file of N MiB
//   dir REL             replace REL inside the -C directory by an empty directory
//   rmtree REL          remove REL inside the -C directory with all it holds ("." removes the
//                       directory itself)
//   usage-limit KIND    print on standard error what the real agent prints when its backend
//                       answers 429 and end with status 1, as it does: KIND "account" for an
//                       account's usage limit, "retries" for retries spent on 429
//   exit STATUS         end with STATUS, decimal or 0x hex (all 32 bits where the OS keeps them)
//   raise NAME          end by the signal TERM, ABRT, SEGV or KILL (where the OS has it)
//
// Without exit or raise the agent ends with status 0 after its last line. A log record is
// "begin", one "arg ESCAPED" per argument after the program, one "env ESCAPED" per environment
// entry, then "end". "test-agent --hold S MARKER" is the grandchild's own mode.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/test_agent/plan_text.h"
#include "base/paths.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/standard_streams.h"
#include "platform/testing/os_test_support.h"

namespace zevu::test_agent {
namespace {

[[noreturn]] void die(const std::string& message) {
  (void)writeStandardError("test-agent: " + message + "\n");
  std::exit(97);
}

void check(const Status& st) {
  if (!st) die(st.error().message);
}

void appendTo(const std::string& path, const std::string& text) {
  std::string old = readWholeFile(path).value_or("");
  check(writeWholeFile(path, old + text));
}

std::string valueAfter(const std::vector<std::string>& args, const std::string& flag) {
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  die("no " + flag + " argument");
}

std::string commandOf(const std::vector<std::string>& args) {
  if (args.size() == 1 && args[0] == "--version") return "version";
  if (args.size() == 2 && args[0] == "login" && args[1] == "status") return "login";
  if (!args.empty() && args[0] == "exec") return "exec";
  return "other";
}

std::uint32_t parseStatus(const std::string& text) {
  return static_cast<std::uint32_t>(std::stoul(text, nullptr, 0));
}

void sleepSeconds(double seconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long long>(seconds * 1000)));
}

void writeMegabytes(long n) {
  std::string line(63, 'x');
  line += '\n';
  std::string block;
  for (int i = 0; i < 1024; ++i) block += line;  // 64 KiB
  for (long i = 0; i < n * 16; ++i) check(writeStandardOutput(block));
}

[[noreturn]] void raiseSignal(const std::string& name) {
  if (name == "TERM") std::raise(SIGTERM);
  if (name == "ABRT") std::abort();
  if (name == "SEGV") std::raise(SIGSEGV);
#ifdef SIGKILL
  if (name == "KILL") std::raise(SIGKILL);
#endif
  die("signal " + name + " did not end the process");
}

void runAction(const std::string& action, const std::string& arg,
               const std::vector<std::string>& args) {
  auto split = [&](std::string& first, std::string& rest) {
    std::size_t sp = arg.find(' ');
    first = arg.substr(0, sp);
    rest = sp == std::string::npos ? "" : arg.substr(sp + 1);
  };
  if (action == "log") {
    std::string record = "begin\n";
    for (const auto& a : args) record += "arg " + escapeText(a) + "\n";
    for (const auto& e : processEnvironment()) record += "env " + escapeText(e) + "\n";
    appendTo(arg, record + "end\n");
  } else if (action == "stdin") {
    auto input = readStandardInput();
    if (!input) die(input.error().message);
    appendTo(arg, "stdin " + std::to_string(input->size()) + "\n");
  } else if (action == "out") {
    check(writeStandardOutput(unescapeText(arg)));
  } else if (action == "err") {
    check(writeStandardError(unescapeText(arg)));
  } else if (action == "megabytes") {
    writeMegabytes(std::stol(arg));
  } else if (action == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(arg)));
  } else if (action == "file") {
    std::string rel, bytes;
    split(rel, bytes);
    std::string path = joinPath(valueAfter(args, "-C"), rel);
    check(createDirectories(fromFsPath(toFsPath(path).parent_path())));
    check(writeWholeFile(path, unescapeText(bytes)));
  } else if (action == "copy") {
    // Keeps what the agent could see of a file outside its directory, if it was there.
    std::string from, to;
    split(from, to);
    const std::string dir = valueAfter(args, "-C");
    if (auto bytes = readWholeFile(joinPath(dir, from))) {
      check(writeWholeFile(joinPath(dir, to), *bytes));
    }
  } else if (action == "mkdir") {
    check(createDirectories(joinPath(valueAfter(args, "-C"), arg)));
  } else if (action == "rmtree") {
    std::error_code ec;
    std::filesystem::remove_all(toFsPath(joinPath(valueAfter(args, "-C"), arg)), ec);
    if (ec) die("rmtree " + arg + ": " + ec.message());
  } else if (action == "final") {
    check(writeWholeFile(valueAfter(args, "--output-last-message"), unescapeText(arg)));
  } else if (action == "grandchild") {
    std::string seconds, marker;
    split(seconds, marker);
    auto self = executablePath();
    if (!self) die("own path unknown");
    check(startDetached(*self, {"--hold", seconds, marker}, DetachedStdio::inherit));
  } else if (action == "session") {
    std::string seconds, marker;
    split(seconds, marker);
    auto self = executablePath();
    if (!self) die("own path unknown");
    check(test_support::startInNewSession(*self, {"--hold", seconds, marker}));
  } else if (action == "fill") {
    std::string count, what;
    split(count, what);
    std::string block(64 * 1024, what.empty() ? 'x' : what[0]);
    for (long i = 0; i < std::stol(count) * 16; ++i) check(writeStandardOutput(block));
  } else if (action == "move") {
    std::string from, to;
    split(from, to);
    const std::string dir = valueAfter(args, "-C");
    std::error_code ec;
    std::filesystem::rename(toFsPath(joinPath(dir, from)), toFsPath(joinPath(dir, to)), ec);
    if (ec) die("move " + arg + ": " + ec.message());
  } else if (action == "symlink" || action == "dirlink" || action == "hardlink" ||
             action == "fifo" || action == "sparse" || action == "dir") {
    std::string rel, rest;
    split(rel, rest);
    std::filesystem::path at = toFsPath(joinPath(valueAfter(args, "-C"), rel));
    std::error_code ec;
    std::filesystem::remove(at, ec);
    if (action == "symlink") {
      std::filesystem::create_symlink(toFsPath(rest), at, ec);
    } else if (action == "dirlink") {
      std::filesystem::create_directory_symlink(toFsPath(rest), at, ec);
    } else if (action == "hardlink") {
      std::filesystem::create_hard_link(toFsPath(rest), at, ec);
    } else if (action == "fifo") {
      check(test_support::makeFifo(fromFsPath(at)));
    } else if (action == "dir") {
      std::filesystem::create_directory(at, ec);
    } else {
      check(writeWholeFile(fromFsPath(at), ""));
      std::filesystem::resize_file(at, std::stoull(rest) << 20, ec);
    }
    if (ec) die(action + " " + rel + ": " + ec.message());
  } else if (action == "usage-limit") {
    // As the real agent (0.169) prints them, typographic apostrophe included.
    const std::string line =
        arg == "retries" ? "ERROR: exceeded retry limit, last status: 429 Too Many Requests\n"
                         : "ERROR: You\xE2\x80\x99"
                           "ve hit your usage limit. Upgrade to Pro "
                           "(https://chatgpt.com/explore/pro), visit "
                           "https://chatgpt.com/settings/usage to purchase more credits or try "
                           "again later.\n";
    check(writeStandardError(line + line));
    std::exit(1);
  } else if (action == "exit") {
    std::exit(static_cast<int>(parseStatus(arg)));
  } else if (action == "raise") {
    raiseSignal(arg);
  } else {
    die("unknown action " + action);
  }
}

int run(const std::vector<std::string>& args) {
  if (args.size() == 3 && args[0] == "--hold") {
    sleepSeconds(std::stod(args[1]));
    if (args[2] != "-") check(writeWholeFile(args[2], "survived\n"));
    return 0;
  }
  auto planPath = getEnv("ZEVU_TEST_AGENT_PLAN");
  if (!planPath || planPath->empty()) return 0;
  auto plan = readWholeFile(*planPath);
  if (!plan) die(plan.error().message);
  std::string command = commandOf(args);
  std::size_t start = 0;
  while (start < plan->size()) {
    std::size_t end = plan->find('\n', start);
    if (end == std::string::npos) end = plan->size();
    std::string line = plan->substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::size_t sp1 = line.find(' ');
    std::size_t sp2 = sp1 == std::string::npos ? sp1 : line.find(' ', sp1 + 1);
    std::string who = line.substr(0, sp1);
    if (auto tilde = who.find('~'); tilde != std::string::npos) {
      const std::string word = who.substr(tilde + 1);
      if (args.empty() || args.back().find(word) == std::string::npos) continue;
      who.resize(tilde);
    }
    if (who != command && who != "any") continue;
    std::string action = sp1 == std::string::npos
                             ? ""
                             : line.substr(sp1 + 1, sp2 == std::string::npos ? sp2 : sp2 - sp1 - 1);
    std::string arg = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
    runAction(action, arg, args);
  }
  return 0;
}

}  // namespace
}  // namespace zevu::test_agent

int main(int argc, char** argv) {
  std::vector<std::string> args = zevu::commandLineArguments(argc, argv);
  if (!args.empty()) args.erase(args.begin());
  return zevu::test_agent::run(args);
}
