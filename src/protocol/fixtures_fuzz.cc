// Feeds arbitrary bytes to both fixture readers, as CONDITIONS.json and as ANSWER_KEY.json.
// Nothing may crash, hang or leak, and each reader must agree with the syntax layer: bytes that
// parseJson refuses fail with its message, and a file that is read must come back unchanged
// when written out by the system's own emitter and read again, so that what the service
// digests and shows is exactly what it scores with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/json_writer.h"
#include "protocol/fixtures.h"

namespace {

std::string writeConditionSet(const zevu::conditionSet& set) {
  zevu::JsonWriter w;
  w.beginObject();
  w.key("benchmark_id");
  w.string(set.BenchmarkID);
  w.key("upstream_commit");
  w.string(set.UpstreamCommit);
  w.key("conditions");
  w.beginObject();
  for (const auto& [key, c] : set.Conditions) {
    w.key(key);
    w.beginObject();
    w.key("label");
    w.string(c.Label);
    w.key("prompt");
    w.string(c.Prompt);
    w.endObject();
  }
  w.endObject();
  w.endObject();
  return w.take();
}

std::string writeAnswerKey(const std::map<std::string, zevu::answerValue>& key) {
  zevu::JsonWriter w;
  w.beginObject();
  for (const auto& [name, v] : key) {
    w.key(name);
    w.beginObject();
    w.key("claim_status");
    w.string(v.ClaimStatus);
    w.key("answer");
    zevu::appendJson(w, v.Answer);
    w.endObject();
  }
  w.endObject();
  return w.take();
}

bool sameConditions(const zevu::conditionSet& a, const zevu::conditionSet& b) {
  if (a.BenchmarkID != b.BenchmarkID || a.UpstreamCommit != b.UpstreamCommit) return false;
  if (a.Conditions.size() != b.Conditions.size()) return false;
  for (auto i = a.Conditions.begin(), j = b.Conditions.begin(); i != a.Conditions.end(); ++i, ++j) {
    if (i->first != j->first || i->second.Label != j->second.Label ||
        i->second.Prompt != j->second.Prompt) {
      return false;
    }
  }
  return true;
}

bool sameAnswerKey(const std::map<std::string, zevu::answerValue>& a,
                   const std::map<std::string, zevu::answerValue>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.ClaimStatus != j->second.ClaimStatus ||
        !(i->second.Answer == j->second.Answer)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto syntax = zevu::parseJson(bytes);
  auto conditions = zevu::parseConditionSet(bytes);
  auto key = zevu::parseAnswerKey(bytes);

  if (!syntax) {
    // A syntax error is the reader's own message, unchanged, for either file.
    if (conditions || key) std::abort();
    if (conditions.error().message != syntax.error().message) std::abort();
    if (key.error().message != syntax.error().message) std::abort();
    return 0;
  }
  if (!conditions && conditions.error().message.empty()) std::abort();
  if (!key && key.error().message.empty()) std::abort();

  if (conditions) {
    auto again = zevu::parseConditionSet(writeConditionSet(*conditions));
    if (!again || !sameConditions(*conditions, *again)) std::abort();
  }
  if (key) {
    auto again = zevu::parseAnswerKey(writeAnswerKey(*key));
    if (!again || !sameAnswerKey(*key, *again)) std::abort();
  }
  return 0;
}
