#include "api/arm_handlers.h"

#include "api/responses.h"
#include "platform/confined_directory.h"
#include "runs/arm_view.h"
#include "runs/history.h"
#include "runs/records.h"

namespace zevu::api {
namespace {

constexpr std::string_view kNotFound = "404 page not found";

// The receipt of the run the request names and its folder; the refusal is answered in response.
std::optional<std::pair<std::string, receipt>> requestedRun(const RunSetup& setup,
                                                            const Request& request,
                                                            Response& response) {
  auto folder = findRunFolder(setup, std::string(request.pathValue("id")));
  if (!folder) {
    writeError(response, kNotFound, 404);
    return std::nullopt;
  }
  auto dir = ConfinedDirectory::open(*folder);
  auto bytes = dir ? dir->readFile("RECEIPT.json", kReceiptFileLimit)
                   : Result<std::string>(tl::unexpected(dir.error()));
  auto parsed = bytes ? parseReceiptFile(*bytes) : Result<receipt>(tl::unexpected(bytes.error()));
  if (!parsed) {
    writeError(response, "receipt not ready", 404);
    return std::nullopt;
  }
  return std::make_pair(std::move(*folder), std::move(*parsed));
}

}  // namespace

void handleArmView(const RunSetup& setup, const Request& request, Response& response) {
  auto run = requestedRun(setup, request, response);
  if (!run) return;
  auto view = viewArm(run->first, run->second, std::string(request.pathValue("key")), setup.bundle);
  if (!view) return writeError(response, kNotFound, 404);
  writeJSON(response, 200, *view);
}

}  // namespace zevu::api
