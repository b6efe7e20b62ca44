/*
 * Decodes the two fixture files into records through a JsonDecoder that keeps the first error.
 * Decode calls record failure in the decoder instead of returning it. So each public parser runs
 * parseJson, decodes the whole tree and only then checks decoder.ok(). Record members reach the
 * callbacks as indexes into the name list given to decodeRecord, and map entries arrive by key
 * from decodeMap.
 */
#include "protocol/fixtures.h"

namespace zevu {
namespace {

condition decodeCondition(JsonDecoder& decoder, const JsonValue& value) {
  condition out;
  decoder.decodeRecord(value, "condition", {"label", "prompt"},
                       [&](std::size_t field, const JsonValue& v) {
                         // field is the position in {"label", "prompt"}. The decoder has already
                         // matched the member name, so a member such as "PROMPT" arrives here as
                         // index 1.
                         if (field == 0) decoder.decodeText(v, "label", out.Label);
                         if (field == 1) decoder.decodeText(v, "prompt", out.Prompt);
                       });
  return out;
}

}  // namespace

answerValue decodeAnswerValue(JsonDecoder& decoder, const JsonValue& value) {
  answerValue out;
  decoder.decodeRecord(value, "answerValue", {"claim_status", "answer"},
                       [&](std::size_t field, const JsonValue& v) {
                         if (field == 0) decoder.decodeText(v, "claim_status", out.ClaimStatus);
                         // decodeAny keeps any JSON value as the answer, while claim_status must
                         // be text.
                         if (field == 1) decoder.decodeAny(v, "answer", out.Answer);
                       });
  return out;
}

std::map<std::string, answerValue> decodeAnswerMap(JsonDecoder& decoder, const JsonValue& value) {
  std::map<std::string, answerValue> out;
  decoder.decodeMap(value, "answerValue", [&](const std::string& name, const JsonValue& v) {
    // Assigning a freshly decoded value means a repeated name replaces the earlier entry whole
    // instead of merging its fields.
    out[name] = decodeAnswerValue(decoder, v);
  });
  return out;
}

Result<conditionSet> parseConditionSet(std::string_view bytes) {
  auto doc = parseJson(bytes);
  if (!doc) return tl::unexpected(doc.error());
  JsonDecoder decoder;
  conditionSet out;
  decoder.decodeRecord(*doc, "conditionSet", {"benchmark_id", "upstream_commit", "conditions"},
                       [&](std::size_t field, const JsonValue& v) {
                         if (field == 0) decoder.decodeText(v, "benchmark_id", out.BenchmarkID);
                         if (field == 1)
                           decoder.decodeText(v, "upstream_commit", out.UpstreamCommit);
                         if (field == 2) {
                           // A null map leaves the field empty; a repeated "conditions" member
                           // replaces it.
                           if (v.isNull()) return;
                           out.Conditions.clear();
                           decoder.decodeMap(v, "condition",
                                             [&](const std::string& key, const JsonValue& c) {
                                               out.Conditions[key] = decodeCondition(decoder, c);
                                             });
                         }
                       });
  // Errors from nested decoding appear only here. A syntax failure was already returned with
  // parseJson's message unchanged.
  if (!decoder.ok()) return fail(decoder.message());
  return out;
}

Result<std::map<std::string, answerValue>> parseAnswerKey(std::string_view bytes) {
  auto doc = parseJson(bytes);
  if (!doc) return tl::unexpected(doc.error());
  JsonDecoder decoder;
  // The top level goes straight to decodeAnswerMap, so a top-level array fails there as "cannot
  // decode array into map of answerValue".
  auto out = decodeAnswerMap(decoder, *doc);
  if (!decoder.ok()) return fail(decoder.message());
  return out;
}

}  // namespace zevu
