#include "api/compare_handlers.h"

#include <set>
#include <string>
#include <vector>

#include "api/responses.h"
#include "base/json_reader.h"
#include "runs/comparison.h"
#include "runs/history.h"
#include "runs/scoring.h"
#include "runs/verify.h"

namespace zevu::api {
namespace {

constexpr std::string_view kInvalidRequest = "invalid compare request";

enum class Format { json, csv };

std::optional<Format> formatOf(const Request& request) {
  auto format = request.queryValue("format");
  if (!format || *format == "json") return Format::json;
  if (*format == "csv") return Format::csv;
  return std::nullopt;
}

// Answers the comparison of the runs offered; name goes into the CSV download's file name.
void answerComparison(std::vector<OfferedRun> runs, Format format, const std::string& name,
                      Response& response) {
  auto selection = selectRuns(std::move(runs));
  if (!selection) return writeError(response, selection.error());
  const std::vector<std::string>& tasks = scoredTasks();
  if (format == Format::json) return writeJSON(response, 200, compareRuns(*selection, tasks));
  response.status = 200;
  response.set("Content-Type", "text/csv; charset=utf-8");
  response.set("Content-Disposition", "attachment; filename=\"ZEVU-Lab-compare-" + name + ".csv\"");
  response.body = comparisonCsv(*selection, tasks);
}

// The run IDs of a POST body: {"runs": [...]} and nothing else, each ID as the service makes
// them. The refusal is answered in response.
std::optional<std::vector<std::string>> requestedRuns(const Request& request, Response& response) {
  auto refuse = [&](std::string_view text, int status = 400) {
    writeError(response, text, status);
    return std::nullopt;
  };
  auto body = parseJson(request.body);
  if (!body || body->kind() != JsonValue::Kind::object || body->asObject().size() != 1) {
    return refuse(kInvalidRequest);
  }
  const JsonValue* runs = body->find("runs");
  if (!runs || runs->kind() != JsonValue::Kind::array) return refuse(kInvalidRequest);
  std::vector<std::string> ids;
  for (const auto& item : runs->asArray()) {
    if (item.kind() != JsonValue::Kind::string || !isRunOrStudyID(item.asString())) {
      return refuse(kInvalidRequest);
    }
    ids.push_back(item.asString());
  }
  static_assert(kCompareRunLimit == 500, "the refusal names the limit");
  if (ids.empty() || ids.size() > kCompareRunLimit) return refuse("select between 1 and 500 runs");
  std::set<std::string> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) return refuse("duplicate run " + id);
  }
  return ids;
}

}  // namespace

void handleCompareStudy(const RunSetup& setup, VerificationCache& cache, const Request& request,
                        Response& response) {
  const ContextPtr ctx = request.ctx ? request.ctx : Context::background();
  auto format = formatOf(request);
  auto studyID = request.queryValue("study");
  if (!format || !studyID) return writeError(response, kInvalidRequest, 400);
  auto folder = findStudyFolder(setup, *studyID);
  if (!folder) return writeError(response, "study not found", 404);
  // A study is compared as it was planned: the runs its record lists, whatever else lies there.
  auto offered = offerStudyRuns(cache.checkStudy(*folder, ctx));
  if (ctx->done()) return writeError(response, kRequestEnded, 503);
  answerComparison(std::move(offered), *format, *studyID, response);
}

void handleCompareRuns(const RunSetup& setup, VerificationCache& cache, const Request& request,
                       Response& response) {
  const ContextPtr ctx = request.ctx ? request.ctx : Context::background();
  auto format = formatOf(request);
  if (!format) return writeError(response, kInvalidRequest, 400);
  auto ids = requestedRuns(request, response);
  if (!ids) return;
  const auto index = runFolderIndex(setup);
  std::vector<std::string> folders;
  for (const auto& id : *ids) {
    auto found = index.find(id);
    if (found == index.end()) return writeError(response, "run not found: " + id, 404);
    folders.push_back(found->second);
  }
  std::vector<CheckedRun> checked;
  for (const auto& folder : folders) {
    if (ctx->done()) return writeError(response, kRequestEnded, 503);
    checked.push_back(cache.checkRun(folder));
  }
  answerComparison(offerRuns(std::move(checked)), *format, ids->front(), response);
}

}  // namespace zevu::api
