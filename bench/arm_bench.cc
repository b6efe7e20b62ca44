// arm_bench: how long an arm takes, after the agent has exited, to become its record (digest,
// log write, the two output scans, scoring), and how much memory the runner holds for an
// agent that prints a lot. Prints, side by side in one run:
//   - the post-processing time inside runArm: runArm's total less the same agent run alone;
//   - the same steps timed one by one on the same bytes;
//   - the floor: openssl dgst -sha256 + cp + grep -c -P 'tokens\s+used' on the same bytes;
//   - the peak resident memory of this process (which plays the service) against the output.
// Usage: arm_bench [MEGABYTES]   (default 100). Linux only (it reads /proc and runs the floor
// tools); run it from the build directory, beside test-agent and resources/.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "agent/child_environment.h"
#include "base/paths.h"
#include "peak_memory.h"
#include "platform/digest.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "runs/arm.h"
#include "runs/output_patterns.h"
#include "runs/scoring.h"
#include "startup/server.h"

using namespace zevu;
using bench::peakResidentKiB;
using clock_type = std::chrono::steady_clock;

namespace {

double secondsSince(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

double timeShell(const std::string& command) {
  auto start = clock_type::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return secondsSince(start);
}

}  // namespace

int main(int argc, char** argv) {
  const int megabytes = argc > 1 ? std::atoi(argv[1]) : 100;
  const std::string here = fromFsPath(toFsPath(executablePath().value_or("")).parent_path());
  const std::string work = joinPath(here, "bench-work");
  (void)createDirectories(work);
  compileOutputPatterns();

  auto srv =
      newServer(ResourcesView(joinPath(here, "resources")), joinPath(here, "test-agent"), work);
  if (!srv) {
    std::fprintf(stderr, "arm_bench: %s\n", srv.error().message.c_str());
    return 1;
  }
  const std::string plan = joinPath(work, "plan.txt");
  (void)writeWholeFile(plan, "exec out model: bench-model\\n\nexec megabytes " +
                                 std::to_string(megabytes) +
                                 "\nexec out tokens used\\n12,345\\n\n");
  (void)setEnv("ZEVU_TEST_AGENT_PLAN", plan);

  // runArm first, in a fresh process, so that the peak below is its own.
  const long baselineKiB = peakResidentKiB();
  const std::string runFolder = joinPath(work, "run");
  (void)createDirectories(runFolder);
  auto runDir = ConfinedDirectory::open(runFolder);
  if (!runDir) {
    std::fprintf(stderr, "arm_bench: %s\n", runDir.error().message.c_str());
    return 1;
  }
  auto armStart = clock_type::now();
  armReceipt record = runArm((*srv)->setup, Context::background(), *runDir, "A");
  double armSeconds = secondsSince(armStart);
  const long peakKiB = peakResidentKiB();

  // The agent alone, as runArm launches it, to subtract its own time from runArm's.
  const std::string soloDir = joinPath(work, "solo");
  (void)createDirectories(soloDir);
  auto soloStart = clock_type::now();
  ChildOutcome solo = runChild({(*srv)->setup.codexPath,
                                {"exec", "-C", soloDir, "--output-last-message",
                                 joinPath(soloDir, "final-message.txt"), "prompt"},
                                sanitizedEnv()},
                               Context::background());
  double soloSeconds = secondsSince(soloStart);
  const std::size_t outputBytes = solo.output.size();

  // The same steps, one by one, on the same bytes.
  auto t = clock_type::now();
  std::string digest = sha256Hex(solo.output);
  double digestSeconds = secondsSince(t);
  t = clock_type::now();
  (void)writeWholeFile(joinPath(soloDir, "codex-combined.log"), solo.output);
  double writeSeconds = secondsSince(t);
  t = clock_type::now();
  auto tokens = parseTokens(solo.output);
  auto model = parseModel(solo.output);
  double scanSeconds = secondsSince(t);
  t = clock_type::now();
  score sc = scoreArm((*srv)->setup.bundle.expected, soloDir);
  double scoreSeconds = secondsSince(t);

  const std::string log = joinPath(joinPath(runFolder, "arm-A"), "codex-combined.log");
  double floorDigest = timeShell("openssl dgst -sha256 '" + log + "' >/dev/null");
  double floorCopy = timeShell("cp '" + log + "' '" + log + ".copy'");
  double floorScan = timeShell("grep -c -P 'tokens\\s+used' '" + log + "' >/dev/null");
  double floorSeconds = floorDigest + floorCopy + floorScan;

  const double mib = static_cast<double>(outputBytes) / (1 << 20);
  const double steps = digestSeconds + writeSeconds + scanSeconds + scoreSeconds;
  std::printf("agent output            %10.1f MiB (%zu bytes)\n", mib, outputBytes);
  std::printf("arm status              %10s  tokens %lld  model %s  digest ok %s\n",
              record.Status.c_str(), static_cast<long long>(record.ReportedTokens.value_or(-1)),
              record.ObservedModel.value_or("-").c_str(),
              record.CombinedLogSHA256 == digest ? "yes" : "no");
  std::printf("runArm total            %10.3f s\n", armSeconds);
  std::printf("agent alone             %10.3f s\n", soloSeconds);
  std::printf("post-processing (diff)  %10.3f s\n", armSeconds - soloSeconds);
  std::printf("  digest                %10.3f s  (%.0f MB/s)\n", digestSeconds,
              outputBytes / 1e6 / digestSeconds);
  std::printf("  log write             %10.3f s\n", writeSeconds);
  std::printf("  two pattern scans     %10.3f s  (tokens %lld, model %s)\n", scanSeconds,
              static_cast<long long>(tokens.value_or(-1)), model.value_or("-").c_str());
  std::printf("  scoring               %10.3f s  (%lld points)\n", scoreSeconds,
              static_cast<long long>(sc.TotalPoints));
  std::printf("  steps added up        %10.3f s\n", steps);
  std::printf("floor (dgst + cp + grep)%10.3f s  (%.3f + %.3f + %.3f)\n", floorSeconds, floorDigest,
              floorCopy, floorScan);
  std::printf("steps / floor           %10.2f x   (target at most 1.5x)\n", steps / floorSeconds);
  std::printf("peak resident memory    %10.1f MiB before runArm, %.1f MiB after\n",
              baselineKiB / 1024.0, peakKiB / 1024.0);
  std::printf("peak / (1.2 x output + 30 MiB) %5.2f   (target at most 1.0)\n",
              (peakKiB / 1024.0) / (1.2 * mib + 30));
  std::error_code ec;
  std::filesystem::remove_all(toFsPath(work), ec);
  return 0;
}
