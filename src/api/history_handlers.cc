/*
 * Answers the two history endpoints from what lies under the output base: handleHistory lists runs
 * and studies through listHistory, marking any study the registry reports as going, and
 * handleHistoryReceipt serves one run's stored RECEIPT.json as a download. Both answer 503 with
 * kRequestEnded once the request's context has ended.
 */
#include "api/history_handlers.h"

#include "api/responses.h"
#include "platform/confined_directory.h"
#include "runs/history.h"
#include "runs/records.h"

namespace zevu::api {

void handleHistory(const RunSetup& setup, VerificationCache& cache, const RunRegistry& registry,
                   const Request& request, Response& response) {
  // A request built without a context, as in direct calls, falls back to the background context.
  const ContextPtr ctx = request.ctx ? request.ctx : Context::background();
  History history = listHistory(setup, cache, ctx, [&registry](const std::string& studyID) {
    return registry.studyGoing(studyID);
  });
  // The peer has gone: what was listed by then is not the history.
  if (ctx->done()) return writeError(response, kRequestEnded, 503);
  writeJSON(response, 200, history);
}

void handleHistoryReceipt(const RunSetup& setup, const Request& request, Response& response) {
  if (request.ctx && request.ctx->done()) return writeError(response, kRequestEnded, 503);
  const std::string runID(request.pathValue("id"));
  auto folder = findRunFolder(setup, runID);
  if (!folder) return writeError(response, "404 page not found", 404);
  auto dir = ConfinedDirectory::open(*folder);
  // A found folder that cannot be opened, or a receipt not read, answers "receipt not ready", so
  // its body differs from that of an unknown run.
  if (!dir) return writeError(response, "receipt not ready", 404);
  auto bytes = dir->readFile("RECEIPT.json", kReceiptFileLimit);
  if (!bytes) return writeError(response, "receipt not ready", 404);
  response.set("Content-Type", "application/json; charset=utf-8");
  response.set("Content-Disposition",
               "attachment; filename=\"ZEVU-Lab-" + runID + "-receipt.json\"");
  response.status = 200;
  response.body = std::move(*bytes);
}

}  // namespace zevu::api
