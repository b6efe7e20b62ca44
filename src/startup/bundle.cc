/*
 * Reads the bundled condition set, answer key and task packet through the resources view and
 * parses the two JSON fixtures. It refuses a condition set whose benchmark ID or upstream commit
 * differs from the compiled constants.
 */
#include "startup/bundle.h"

#include "startup/constants.h"

namespace zevu {

Result<bundle> loadBundle(const resourcesView& resources) {
  bundle b;
  auto conditionsRaw = resources.readFile("fixtures/CONDITIONS.json");
  // A read failure is passed on unchanged, while the parse failures below get a prefix naming the
  // step.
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

  // Fields are filled only after every read and check has passed, and the raw bytes are kept
  // alongside the parsed forms.
  b.conditions = std::move(*conditions);
  b.expected = std::move(*expected);
  b.taskPacket = std::move(*taskPacket);
  b.answerKey = std::move(*answerKey);
  b.conditionsRaw = std::move(*conditionsRaw);
  return b;
}

}  // namespace zevu
