#include "api/compare_handlers.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "api/responses.h"
#include "base/json_reader.h"
#include "runs/comparison.h"
#include "runs/history.h"
#include "runs/scoring.h"
#include "runs/study_plan.h"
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
void answerComparison(OfferedRuns runs, Format format, const std::string& name,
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

// The run IDs of a POST body: {"runs": [...]} and any of the members extras names, and nothing
// else; each ID as the service makes them. The refusal is answered in response.
std::optional<std::vector<std::string>> requestedRuns(
    const Result<JsonValue>& body, Response& response,
    std::initializer_list<std::string_view> extras = {}) {
  auto refuse = [&](std::string_view text, int status = 400) {
    writeError(response, text, status);
    return std::nullopt;
  };
  if (!body || body->kind() != JsonValue::Kind::object) return refuse(kInvalidRequest);
  std::size_t allowed = 1;
  for (std::string_view extra : extras) allowed += body->find(extra) ? 1 : 0;
  if (body->asObject().size() != allowed) return refuse(kInvalidRequest);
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

// The runs of a study, checked through the cache; nothing when refused (answered in response).
std::optional<OfferedRuns> offeredStudy(const RunSetup& setup, VerificationCache& cache,
                                        const std::string& studyID, const ContextPtr& ctx,
                                        Response& response) {
  auto folder = findStudyFolder(setup, studyID);
  if (!folder) {
    writeError(response, "study not found", 404);
    return std::nullopt;
  }
  // A study is compared as it was planned: the runs its record lists, whatever else lies there.
  auto offered = offerStudyRuns(cache.checkStudy(*folder, ctx));
  if (ctx->done()) {
    writeError(response, kRequestEnded, 503);
    return std::nullopt;
  }
  return offered;
}

// The runs named by ID, checked through the cache; nothing when refused (answered in response).
std::optional<OfferedRuns> offeredRuns(const RunSetup& setup, VerificationCache& cache,
                                       const std::vector<std::string>& ids, const ContextPtr& ctx,
                                       Response& response) {
  const auto index = runFolderIndex(setup);
  std::vector<std::string> folders;
  for (const auto& id : ids) {
    auto found = index.find(id);
    if (found == index.end()) {
      writeError(response, "run not found: " + id, 404);
      return std::nullopt;
    }
    folders.push_back(found->second);
  }
  std::vector<CheckedRun> checked;
  for (const auto& folder : folders) {
    if (ctx->done()) {
      writeError(response, kRequestEnded, 503);
      return std::nullopt;
    }
    checked.push_back(cache.checkRun(folder));
  }
  return offerRuns(std::move(checked));
}

static_assert(kMaxPlanDifference == 11, "the refusal names the range");
constexpr std::string_view kBadDifference = "difference must be between 0 and 11";

// The difference of a plan request as given in the query: a decimal number, nothing around it.
std::optional<double> differenceFromText(const std::string& text) {
  if (text.empty() || text.size() > 32 ||
      text.find_first_not_of("0123456789.eE+-") != std::string::npos) {
    return std::nullopt;
  }
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size() || !isPlanDifference(value)) return std::nullopt;
  return value;
}

// What a plan is for, from its x and y (one pair, both or neither) and its baseline (not with a
// pair); nothing when they do not fit together. Which conditions they name is checked against
// the runs.
std::optional<PlanScope> planScope(std::optional<std::string> x, std::optional<std::string> y,
                                   std::optional<std::string> baseline) {
  PlanScope scope;
  if (x.has_value() != y.has_value() || (x && baseline)) return std::nullopt;
  if (x) scope.pair = {std::move(*x), std::move(*y)};
  scope.baseline = std::move(baseline);
  return scope;
}

void answerPlan(OfferedRuns runs, double difference, const PlanScope& scope,
                Response& response) {
  auto selection = selectRuns(std::move(runs));
  if (!selection) return writeError(response, selection.error());
  auto plan = planFollowUp(compareRuns(*selection, scoredTasks()), difference, scope);
  if (!plan) return writeError(response, plan.error());
  writeJSON(response, 200, *plan);
}

}  // namespace

void handleCompareStudy(const RunSetup& setup, VerificationCache& cache, const Request& request,
                        Response& response) {
  const ContextPtr ctx = request.ctx ? request.ctx : Context::background();
  auto format = formatOf(request);
  auto studyID = request.queryValue("study");
  if (!format || !studyID) return writeError(response, kInvalidRequest, 400);
  auto offered = offeredStudy(setup, cache, *studyID, ctx, response);
  if (!offered) return;
  answerComparison(std::move(*offered), *format, *studyID, response);
}

void handleCompareRuns(const RunSetup& setup, VerificationCache& cache, const Request& request,
                       Response& response) {
  const ContextPtr ctx = request.ctx ? request.ctx : Context::background();
  auto format = formatOf(request);
  if (!format) return writeError(response, kInvalidRequest, 400);
  auto ids = requestedRuns(parseJson(request.body), response);
  if (!ids) return;
  auto offered = offeredRuns(setup, cache, *ids, ctx, response);
  if (!offered) return;
  answerComparison(std::move(*offered), *format, ids->front(), response);
}

void handlePlanStudy(const RunSetup& setup, VerificationCache& cache, const Request& request,
                     Response& response) {
  const ContextPtr ctx = request.ctx ? request.ctx : Context::background();
  auto studyID = request.queryValue("study");
  if (!studyID) return writeError(response, kInvalidRequest, 400);
  auto text = request.queryValue("difference");
  auto difference = text ? differenceFromText(*text) : std::nullopt;
  if (!difference) return writeError(response, kBadDifference, 400);
  auto scope =
      planScope(request.queryValue("x"), request.queryValue("y"), request.queryValue("baseline"));
  if (!scope) return writeError(response, kInvalidRequest, 400);
  auto offered = offeredStudy(setup, cache, *studyID, ctx, response);
  if (!offered) return;
  answerPlan(std::move(*offered), *difference, *scope, response);
}

void handlePlanRuns(const RunSetup& setup, VerificationCache& cache, const Request& request,
                    Response& response) {
  const ContextPtr ctx = request.ctx ? request.ctx : Context::background();
  auto body = parseJson(request.body);
  auto ids = requestedRuns(body, response, {"difference", "x", "y", "baseline"});
  if (!ids) return;
  const JsonValue* given = body->find("difference");
  if (!given || given->kind() != JsonValue::Kind::number || !isPlanDifference(given->asNumber())) {
    return writeError(response, kBadDifference, 400);
  }
  // A condition is named by a string; any other member type is not a request this reads.
  bool readable = true;
  const auto key = [&](std::string_view name) -> std::optional<std::string> {
    const JsonValue* member = body->find(name);
    if (!member) return std::nullopt;
    if (member->kind() != JsonValue::Kind::string) {
      readable = false;
      return std::nullopt;
    }
    return member->asString();
  };
  auto scope = planScope(key("x"), key("y"), key("baseline"));
  if (!readable || !scope) return writeError(response, kInvalidRequest, 400);
  auto offered = offeredRuns(setup, cache, *ids, ctx, response);
  if (!offered) return;
  answerPlan(std::move(*offered), given->asNumber(), *scope, response);
}

}  // namespace zevu::api
