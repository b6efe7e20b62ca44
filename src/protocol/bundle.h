// The benchmark bundle as the service holds it: the resources directory, the fixtures loaded
// from it at start (CONDITIONS.json checked against the compiled constants, ANSWER_KEY.json and
// TASK_PACKET.md), and the protocol fingerprint that binds a run to all of these.
//
// A Bundle is loaded once, before serving, and never changes afterwards, so any thread reads
// it without a lock; fingerprint() reads the skill file from disk each time it is called.
#pragma once

#include <map>
#include <string>

#include "base/result.h"
#include "protocol/fixtures.h"
#include "protocol/resources.h"

namespace zevu {

// The protocol fingerprint: the benchmark constants and the digests of the fixtures in use.
struct protocolInfo {
  std::string BenchmarkID;
  std::string UpstreamCommit;
  std::string TaskPacketSHA256;
  std::string AnswerKeySHA256;
  std::string ConditionsSHA256;
  std::string ZEVUSkillSHA256;

  friend bool operator==(const protocolInfo&, const protocolInfo&) = default;
};

struct Bundle {
  ResourcesView resources;
  conditionSet conditions;
  std::map<std::string, answerValue> expected;
  std::string taskPacket;     // bytes of fixtures/TASK_PACKET.md
  std::string answerKey;      // bytes of fixtures/ANSWER_KEY.json
  std::string conditionsRaw;  // bytes of fixtures/CONDITIONS.json

  // The constants, the digests of the three fixtures in use and of SKILL.md as it is on disk
  // now.
  protocolInfo fingerprint() const;
};

// Reads, parses and checks the three fixtures of resources; the first failure is returned.
[[nodiscard]] Result<Bundle> loadBundle(const ResourcesView& resources);

}  // namespace zevu
