// flood_bench: the peak memory of the service while an agent floods its output far past the
// output limit. This process plays the service: it runs one arm whose agent prints MEGABYTES
// MiB (default 600) and prints, side by side, the peak resident memory and the bound the
// service is held to (the output limit plus 150 MiB), with what the arm kept.
// Usage: flood_bench [MEGABYTES]. Linux only (it reads /proc); run it from the build
// directory, beside test-agent and resources/.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/paths.h"
#include "peak_memory.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "runs/arm.h"
#include "runs/output_patterns.h"
#include "startup/server.h"

using namespace zevu;
using bench::peakResidentKiB;

int main(int argc, char** argv) {
  const int megabytes = argc > 1 ? std::atoi(argv[1]) : 600;
  const std::string here = fromFsPath(toFsPath(executablePath().value_or("")).parent_path());
  const std::string work = joinPath(here, "flood-work");
  (void)createDirectories(work);
  compileOutputPatterns();
  auto srv =
      newServer(ResourcesView(joinPath(here, "resources")), joinPath(here, "test-agent"), work);
  if (!srv) {
    std::fprintf(stderr, "flood_bench: %s\n", srv.error().message.c_str());
    return 1;
  }
  const std::string plan = joinPath(work, "plan.txt");
  (void)writeWholeFile(plan, "exec megabytes " + std::to_string(megabytes) + "\n");
  (void)setEnv("ZEVU_TEST_AGENT_PLAN", plan);

  const long beforeKiB = peakResidentKiB();
  const std::string runFolder = joinPath(work, "run");
  (void)createDirectories(runFolder);
  auto runDir = ConfinedDirectory::open(runFolder);
  if (!runDir) {
    std::fprintf(stderr, "flood_bench: %s\n", runDir.error().message.c_str());
    return 1;
  }
  armReceipt record = runArm((*srv)->setup, Context::background(), *runDir, "A");
  const long peakKiB = peakResidentKiB();

  std::error_code ec;
  auto kept = std::filesystem::file_size(
      toFsPath(joinPath(joinPath(runFolder, "arm-A"), "codex-combined.log")), ec);
  const double boundMiB = 256 + 150;
  std::printf("agent output asked     %10d MiB\n", megabytes);
  std::printf("log kept               %10.1f MiB\n", ec ? -1.0 : kept / 1048576.0);
  std::printf("arm                    %10s  %s\n", record.Status.c_str(),
              record.Error.value_or("").c_str());
  std::printf("peak resident memory   %10.1f MiB (%.1f MiB before the arm)\n", peakKiB / 1024.0,
              beforeKiB / 1024.0);
  std::printf("bound (limit + 150)    %10.1f MiB\n", boundMiB);
  std::printf("peak / bound           %10.2f   (target at most 1.0)\n",
              peakKiB / 1024.0 / boundMiB);
  std::filesystem::remove_all(toFsPath(work), ec);
  return 0;
}
