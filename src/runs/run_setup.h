// What every run of this service is bound to: the agent, where run folders go, and the
// benchmark bundle. Built once at start, before serving; the run driver, each arm and the
// handlers read it as const from any thread without a lock.
#pragma once

#include <optional>
#include <string>

#include "protocol/bundle.h"

namespace zevu {

struct RunSetup {
  std::string codexPath;   // the agent executable; empty when none was found
  std::string outputBase;  // where run folders are created
  Bundle bundle;
  // For the runs of a study that stops when decided: the digest of its design, which each
  // receipt records.
  std::optional<std::string> studyDesignSHA256;
};

}  // namespace zevu
