/*
 * Stamps messages with local time as "YYYY/MM/DD HH:MM:SS message" plus a newline; fatal writes
 * such a line to standard error and exits with status 1.
 */
#include "startup/logger.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/standard_streams.h"

namespace zevu {

std::string logLine(const std::string& message) {
  static std::mutex mu;  // std::localtime shares one buffer
  std::time_t now = std::time(nullptr);
  // If localtime fails, the stamp stays empty and the line begins with a space.
  char stamp[32] = "";
  {
    std::lock_guard lock(mu);
    if (const std::tm* local = std::localtime(&now)) {
      std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", local);
    }
  }
  return std::string(stamp) + " " + message + "\n";
}

void fatal(const std::string& message) {
  std::string line = logLine(message);
  (void)writeStandardError(line);
  std::exit(1);
}

}  // namespace zevu
