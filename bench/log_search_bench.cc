// log_search_bench: how fast an arm's log is searched whole, and how much memory that takes, for
// a log of MEGABYTES (default 256) of 64-byte lines with a match every 4 KiB (so the search
// stops at its 1,000th match early: the query "rare" is also timed, which matches once, at the
// log's end, so the whole log is read). Prints the time and throughput of each and the peak
// resident memory of this process before the log is written and after the searches, against
// grep -c -F -i on the same file as the floor.
// Usage: log_search_bench [MEGABYTES]. Linux only (it reads /proc and runs grep).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "peak_memory.h"
#include "platform/confined_directory.h"
#include "runs/log_search.h"

using namespace zevu;
using bench::peakResidentKiB;
using clock_type = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const long megabytes = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 256;
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / "zevu-log-search-bench";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string path = (folder / "codex-combined.log").string();
  {
    std::ofstream out(path, std::ios::binary);
    std::string block;
    for (int i = 0; i < 64; ++i) {
      block += i == 0 ? "tokens used 42, model: gpt-5-codex, error: none, exit code 0......\n"
                      : std::string(63, 'x') + "\n";
    }
    for (long i = 0; i < megabytes * 256; ++i) out << block;
    out << "the rare line at the end\n";
  }
  const long before = peakResidentKiB();
  auto confined = ConfinedDirectory::open(folder.string());
  if (!confined) return std::fprintf(stderr, "%s\n", confined.error().message.c_str()), 1;
  auto file = confined->openFile("codex-combined.log", std::size_t{1} << 40);
  if (!file) return std::fprintf(stderr, "%s\n", file.error().message.c_str()), 1;
  std::printf("log: %ld MiB (%llu bytes)\n", megabytes,
              static_cast<unsigned long long>(file->size()));
  for (const char* query : {"MODEL:", "rare"}) {
    auto start = clock_type::now();
    auto found = searchLog(*file, query);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    if (!found) return std::fprintf(stderr, "%s\n", found.error().message.c_str()), 1;
    std::printf("search %-8s %5zu matches%s in %.3f s\n", query, found->Offsets.size(),
                found->More ? " (and more)" : "", seconds);
  }
  const long after = peakResidentKiB();
  std::printf("peak resident memory: %ld KiB before, %ld KiB after the searches\n", before, after);
  auto start = clock_type::now();
  const std::string grep = "grep -c -F -i rare " + path + " >/dev/null";
  if (std::system(grep.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", grep.c_str());
  std::printf("floor: grep -c -F -i rare in %.3f s\n",
              std::chrono::duration<double>(clock_type::now() - start).count());
  std::filesystem::remove_all(folder);
}
