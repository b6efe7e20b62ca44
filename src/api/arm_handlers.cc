/*
 * Answers the arm endpoints by turning a request into a run, an arm and then a file, step by step.
 * requestedRun finds the run folder from the path's id and reads and parses its RECEIPT.json
 * through a confined directory. requestedLog builds on it: it accepts the key only if the receipt
 * lists that arm, then opens the arm's combined log. Each helper writes its own refusal into the
 * response and returns an empty optional, so a handler only has to return. The log handler streams
 * the whole file or one byte range through FileRange, and the search handler checks its query
 * before anything is opened.
 */
#include "api/arm_handlers.h"

#include <algorithm>

#include "api/byte_range.h"
#include "api/responses.h"
#include "base/paths.h"
#include "platform/confined_directory.h"
#include "runs/arm.h"
#include "runs/arm_view.h"
#include "runs/history.h"
#include "runs/log_search.h"
#include "runs/records.h"

namespace zevu::api {
namespace {

// The same text answers an unknown run folder, a key the receipt does not list and a view that
// cannot be built, so none of these can be told apart from outside.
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
  // Each step hands on the first error as unexpected, so the single check below covers a failed
  // open, read or parse alike, and all of them answer 404 "receipt not ready".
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

// The bytes of an open file from first, as many as a body of size bytes.
class FileRange : public BodySource {
 public:
  // The file is moved in and held here, so it stays open while the response is streamed after the
  // handler has returned. Read offsets count from the start of the body: for
  // bytes=1000000-1999999, first is 1000000 and size is 1000000, so read(10, …) reads file byte
  // 1000010.
  FileRange(ConfinedFile file, std::uint64_t first, std::uint64_t size)
      : file_(std::move(file)), first_(first), size_(size) {}
  std::uint64_t size() const override { return size_; }
  Result<std::size_t> read(std::uint64_t offset, std::span<char> buffer) override {
    return file_.readAt(first_ + offset, buffer);
  }

 private:
  ConfinedFile file_;
  std::uint64_t first_;
  std::uint64_t size_;
};

// The log of the arm the request names, open; the refusal is answered in response.
std::optional<ConfinedFile> requestedLog(const RunSetup& setup, const Request& request,
                                         Response& response) {
  auto run = requestedRun(setup, request, response);
  if (!run) return std::nullopt;
  const std::string key(request.pathValue("key"));
  const auto& arms = run->second.Arms;
  // Only a key the receipt lists reaches openArmFolder; any other key gets the same 404 as an
  // unknown run.
  if (std::none_of(arms.begin(), arms.end(), [&](const armReceipt& a) { return a.Arm == key; })) {
    writeError(response, kNotFound, 404);
    return std::nullopt;
  }
  auto dir = openArmFolder(run->first, key);
  auto file = dir ? dir->openFile(kCombinedLogFile, kAgentOutputLimit)
                  : Result<ConfinedFile>(tl::unexpected(dir.error()));
  if (!file) {
    writeError(response, "log not found", 404);
    return std::nullopt;
  }
  return std::move(*file);
}

}  // namespace

void handleArmLog(const RunSetup& setup, const Request& request, Response& response) {
  auto file = requestedLog(setup, request, response);
  if (!file) return;

  // The size is read once and used for the range, the Content-Range total and the body length, so
  // the three agree.
  const std::uint64_t size = file->size();
  const ByteRange range = byteRangeOf(request.header("Range"), size);
  response.set("Accept-Ranges", "bytes");
  if (range.kind == ByteRange::Kind::unsatisfiable) {
    response.set("Content-Range", "bytes */" + std::to_string(size));
    return writeError(response, "range not satisfiable", 416);
  }
  std::uint64_t first = 0;
  std::uint64_t length = size;
  response.status = 200;
  if (range.kind == ByteRange::Kind::part) {
    first = range.first;
    // last is inclusive, so bytes=0-9 gives length 10. For a part, byteRangeOf keeps last below
    // size, so first plus length never passes the size read above.
    length = range.last - range.first + 1;
    response.status = 206;
    response.set("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                      std::to_string(range.last) + "/" + std::to_string(size));
  }
  response.set("Content-Type", "text/plain; charset=utf-8");
  // No byte is read here; the response pulls the body from FileRange in pieces.
  response.stream = std::make_shared<FileRange>(std::move(*file), first, length);
}

void handleArmLogSearch(const RunSetup& setup, const Request& request, Response& response) {
  // The query is checked before any file is opened, so that a refusal reads nothing.
  const std::string query = request.queryValue("q").value_or("");
  // The error from checkLogQuery carries its own status; the test expects 400 for an empty query
  // or one over 256 bytes.
  if (Status checked = checkLogQuery(query); !checked) return writeError(response, checked.error());
  auto file = requestedLog(setup, request, response);
  if (!file) return;
  auto found = searchLog(*file, query);
  // A log that opened but could not be read is answered 500, unlike the 404 refusals.
  if (!found) return writeError(response, "log not readable", 500);
  writeJSON(response, 200, *found);
}

void handleArmView(const RunSetup& setup, const Request& request, Response& response) {
  auto run = requestedRun(setup, request, response);
  if (!run) return;
  // The key is not checked against the receipt here; viewArm decides, and an empty result is
  // answered 404.
  auto view = viewArm(run->first, run->second, std::string(request.pathValue("key")), setup.bundle);
  if (!view) return writeError(response, kNotFound, 404);
  writeJSON(response, 200, *view);
}

}  // namespace zevu::api
