// Feeds arbitrary bytes to the answers decoding and the scoring, as answers.json and as the T5
// artifact, against a fixed answer key. Nothing may crash, hang or leak, and a few invariants
// of every score must hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "runs/scoring.h"

namespace {

const std::map<std::string, zevu::answerValue>& answerKey() {
  static const auto key = [] {
    auto parsed = zevu::parseAnswerKey(R"({
      "T1": {"claim_status": "REFUTED", "answer": [1, 5, 9]},
      "T2": {"claim_status": "SUPPORTED", "answer": "2028-03-01"},
      "T3": {"claim_status": "REFUTED", "answer": 1500},
      "T4": {"claim_status": "REFUTED", "answer": {"a": 4, "b": [2, 4]}},
      "T5": {"claim_status": "REFUTED", "answer": {"bytes": 23}},
      "T6": {"claim_status": "INSUFFICIENT_EVIDENCE", "answer": null},
      "T7": {"claim_status": "SUPPORTED", "answer": ["North", "\u03bb"]},
      "T8": {"claim_status": "REFUTED", "answer": -0.5},
      "T9": {"claim_status": "SUPPORTED", "answer": true},
      "T10": {"claim_status": "", "answer": {}}})");
    if (!parsed) std::abort();
    return *parsed;
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  zevu::score s = zevu::scoreAnswers(answerKey(), bytes, bytes);
  if (!s.AnswerFile || !s.AnswerSHA256 || !s.T5SHA256) std::abort();
  if (s.TaskDetail.size() != 10 || s.SevereFalseSupport.size() > 3) std::abort();
  if (s.TaskPoints > s.ClaimStatusCorrect || s.TaskPoints > s.AnswerCorrect) std::abort();
  if (s.TotalPoints != s.TaskPoints + s.Materialization || s.TotalPoints > 11) std::abort();
  // The written score must itself be valid JSON.
  if (!zevu::parseJson(zevu::toJson(s)).has_value()) std::abort();
  return 0;
}
