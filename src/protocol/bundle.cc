#include "protocol/bundle.h"

#include "platform/digest.h"
#include "protocol/constants.h"

namespace zevu {

Result<Bundle> loadBundle(const ResourcesView& resources) {
  Bundle b;
  b.resources = resources;
  auto conditionsRaw = resources.readFile("fixtures/CONDITIONS.json");
  if (!conditionsRaw) return tl::unexpected(conditionsRaw.error());
  auto conditions = parseConditionSet(*conditionsRaw);
  if (!conditions) return wrapError("parse conditions", conditions.error());
  // Byte for byte: a difference in letter case or a stray space is a different benchmark.
  if (conditions->BenchmarkID != benchmarkID || conditions->UpstreamCommit != upstreamCommit) {
    return fail("bundled condition metadata does not match runner constants");
  }
  auto answerKey = resources.readFile("fixtures/ANSWER_KEY.json");
  if (!answerKey) return tl::unexpected(answerKey.error());
  auto expected = parseAnswerKey(*answerKey);
  if (!expected) return wrapError("parse answer key", expected.error());
  auto taskPacket = resources.readFile("fixtures/TASK_PACKET.md");
  if (!taskPacket) return tl::unexpected(taskPacket.error());

  b.conditions = std::move(*conditions);
  b.expected = std::move(*expected);
  b.taskPacket = std::move(*taskPacket);
  b.answerKey = std::move(*answerKey);
  b.conditionsRaw = std::move(*conditionsRaw);
  return b;
}

protocolInfo Bundle::fingerprint() const {
  // A skill file that cannot be read is digested as empty input: the fingerprint then shows
  // plainly that the skill is not what was shipped.
  std::string skill = resources.readFile("upstream/apply-zevu-deep/SKILL.md").value_or("");
  protocolInfo info;
  info.BenchmarkID = std::string(benchmarkID);
  info.UpstreamCommit = std::string(upstreamCommit);
  info.TaskPacketSHA256 = sha256Hex(taskPacket);
  info.AnswerKeySHA256 = sha256Hex(answerKey);
  info.ConditionsSHA256 = sha256Hex(conditionsRaw);
  info.ZEVUSkillSHA256 = sha256Hex(skill);
  return info;
}

}  // namespace zevu
