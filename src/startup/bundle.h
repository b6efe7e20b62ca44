// Loading the benchmark fixtures from the resources directory at start: CONDITIONS.json
// checked against the compiled constants, ANSWER_KEY.json and TASK_PACKET.md. Runs once,
// before serving; the result never changes afterwards.
#pragma once

#include <map>
#include <string>

#include "base/result.h"
#include "startup/fixtures.h"
#include "startup/resources.h"

namespace zevu {

struct bundle {
  conditionSet conditions;
  std::map<std::string, answerValue> expected;
  std::string taskPacket;     // bytes of fixtures/TASK_PACKET.md
  std::string answerKey;      // bytes of fixtures/ANSWER_KEY.json
  std::string conditionsRaw;  // bytes of fixtures/CONDITIONS.json
};

// Reads, parses and checks the three fixtures; the first failure is returned.
[[nodiscard]] Result<bundle> loadBundle(const resourcesView& resources);

}  // namespace zevu
