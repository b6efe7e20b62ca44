#include "base/paths.h"
#include "base/text.h"
#include "platform/digest.h"
#include "platform/environment.h"
#include "platform/process.h"
#include "startup/bundle.h"
#include "startup/constants.h"
#include "platform/random.h"
#include "startup/server.h"

namespace zevu {

std::string findCodex() {
  std::string fromEnv = trimSpace(getEnv("ZEVU_LAB_CODEX").value_or(""));
  if (!fromEnv.empty() && isExistingNonDirectory(fromEnv)) return fromEnv;
  if (auto found = lookPath("codex")) return *found;
  std::string localAppData = getEnv("LOCALAPPDATA").value_or("");
  if (!localAppData.empty()) {
    std::string bundled =
        joinPath(localAppData,
                 joinPath("Programs", joinPath("ChatGPT", joinPath("resources", "codex.exe"))));
    if (isExistingNonDirectory(bundled)) return bundled;
  }
  return "";
}

Result<std::unique_ptr<server>> newServer(const resourcesView& resources, const std::string& codex,
                                          const std::string& output) {
  auto token = randomHex(32);
  if (!token) return wrapError("create local capability", token.error());

  auto loaded = loadBundle(resources);
  if (!loaded) return tl::unexpected(loaded.error());

  std::string codexPath = trimSpace(codex);
  if (codexPath.empty()) codexPath = findCodex();

  std::string outputBase = trimSpace(output);
  if (outputBase.empty()) outputBase = trimSpace(getEnv("ZEVU_LAB_OUTPUT_DIR").value_or(""));
  if (outputBase.empty()) {
    auto home = homeDirectory();
    if (!home) return wrapError("find home directory", home.error());
    outputBase = joinPath(*home, joinPath("Documents", "ZEVU Lab Runs"));
  }

  // An arm ends whatever the agent left running, including descendants that left its process
  // group; on Linux those can only be found once they are this process's own.
  if (Status st = adoptOrphans(); !st) return tl::unexpected(st.error());

  auto s = std::make_unique<server>();
  s->token = std::move(*token);
  s->codexPath = std::move(codexPath);
  s->outputBase = std::move(outputBase);
  s->conditions = std::move(loaded->conditions);
  s->expected = std::move(loaded->expected);
  s->taskPacket = std::move(loaded->taskPacket);
  s->answerKey = std::move(loaded->answerKey);
  s->conditionsRaw = std::move(loaded->conditionsRaw);
  s->resources = resources;
  return s;
}

zevu::protocolInfo server::protocolInfo() const {
  // A skill file that cannot be read is digested as empty input: the fingerprint then shows
  // plainly that the skill is not what was shipped.
  std::string skill = resources.readFile("upstream/apply-zevu-deep/SKILL.md").value_or("");
  zevu::protocolInfo info;
  info.BenchmarkID = std::string(benchmarkID);
  info.UpstreamCommit = std::string(upstreamCommit);
  info.TaskPacketSHA256 = sha256Hex(taskPacket);
  info.AnswerKeySHA256 = sha256Hex(answerKey);
  info.ConditionsSHA256 = sha256Hex(conditionsRaw);
  info.ZEVUSkillSHA256 = sha256Hex(skill);
  return info;
}

}  // namespace zevu
