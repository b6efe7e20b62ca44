// The benchmark fixtures as records: the condition set of fixtures/CONDITIONS.json and the
// answer key of fixtures/ANSWER_KEY.json, with pure functions that parse their bytes. Both
// files are read leniently (see base/json_reader.h): unknown members are ignored, record member
// names match exactly or else without regard to letter case, map keys match exactly, a later
// duplicate wins, and null leaves a field empty; a syntax error or a value of the wrong JSON
// type fails the whole file.
//
// Plain values and pure functions; safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_value.h"
#include "base/result.h"

namespace zevu {

// One condition that a run may select.
struct condition {
  std::string Label;
  std::string Prompt;
};

// The content of fixtures/CONDITIONS.json.
struct conditionSet {
  std::string BenchmarkID;
  std::string UpstreamCommit;
  std::map<std::string, condition> Conditions;
};

// The expected (or submitted) claim status and answer of one task.
struct answerValue {
  std::string ClaimStatus;
  JsonValue Answer;
};

// Parses the bytes of fixtures/CONDITIONS.json; the error is the reader's message.
[[nodiscard]] Result<conditionSet> parseConditionSet(std::string_view bytes);
// Parses the bytes of fixtures/ANSWER_KEY.json; the error is the reader's message.
[[nodiscard]] Result<std::map<std::string, answerValue>> parseAnswerKey(std::string_view bytes);

// Decodes one answer entry; an entry that is not an object stays empty.
answerValue decodeAnswerValue(JsonDecoder& decoder, const JsonValue& value);
// Decodes a map of answer entries; a later entry under the same name replaced the earlier one
// whole.
std::map<std::string, answerValue> decodeAnswerMap(JsonDecoder& decoder, const JsonValue& value);

}  // namespace zevu
