// Feeds arbitrary bytes to the start request's decoding and to the validation of the
// conditions it names, against the four bundled condition keys. Nothing may crash, throw, hang
// or leak; a refused body is refused with the one fixed message; what follows the first value is
// never read; and every error meant for the visitor is printable text, whatever bytes it quotes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/run_request.h"
#include "base/json_writer.h"
#include "base/text.h"

namespace {

const std::map<std::string, int> kConditions = {{"A", 0}, {"B", 0}, {"C", 0}, {"D", 0}};

// True when s is valid UTF-8 without control characters.
bool printable(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    std::size_t n = zevu::decodeUtf8(s, i, c);
    if (n == 0 || c < 0x20 || c == 0x7F) return false;
    i += n;
  }
  return true;
}

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c = 0;
    std::size_t n = zevu::decodeUtf8(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool sameRequest(const zevu::Result<zevu::runRequest>& a, const zevu::Result<zevu::runRequest>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->Arms == b->Arms && a->Acknowledge == b->Acknowledge);
}

void checkQuoteText(std::string_view s) {
  std::string q = zevu::quoteText(s);
  if (q.size() < 2 || q.front() != '"' || q.back() != '"' || !printable(q)) std::abort();
  // Plain ASCII is shown as it is.
  bool plain = std::all_of(s.begin(), s.end(),
                           [](char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; });
  if (plain && q != "\"" + std::string(s) + "\"") std::abort();
}

void checkArms(const std::vector<std::string>& requested) {
  auto keys = zevu::validateArms(requested, kConditions);
  if (!keys) {
    const auto& m = keys.error().message;
    if (keys.error().kind != zevu::ErrorKind::invalidRequest || !printable(m)) std::abort();
    bool countWrong = requested.empty() || requested.size() > kConditions.size();
    if ((m == "select between one and four conditions") != countWrong) std::abort();
    if (!countWrong && m.rfind("unknown condition \"", 0) != 0 &&
        m.rfind("duplicate condition \"", 0) != 0) {
      std::abort();
    }
    return;
  }
  // Accepted: one known key per request entry, distinct, in ascending byte order.
  if (keys->size() != requested.size()) std::abort();
  if (!std::is_sorted(keys->begin(), keys->end()) ||
      std::adjacent_find(keys->begin(), keys->end()) != keys->end()) {
    std::abort();
  }
  for (const auto& k : *keys) {
    if (kConditions.count(k) == 0) std::abort();
  }
  for (const auto& entry : requested) {
    if (!std::binary_search(keys->begin(), keys->end(), zevu::toUpper(zevu::trimSpace(entry)))) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  auto request = zevu::decodeRunRequest(body);
  checkQuoteText(body);
  if (!request) {
    if (request.error().message != "invalid run request" ||
        request.error().kind != zevu::ErrorKind::invalidRequest) {
      std::abort();
    }
    return 0;
  }

  // Whatever follows an accepted value is never read.
  if (!sameRequest(request, zevu::decodeRunRequest(body + "]}\"\\ {\"x\":"))) std::abort();

  // The request as a page would send it reads back the same.
  if (std::all_of(request->Arms.begin(), request->Arms.end(), validUtf8)) {
    zevu::JsonWriter w;
    w.beginObject();
    w.key("arms");
    w.stringList(request->Arms);
    w.key("acknowledge_usage");
    w.boolean(request->Acknowledge);
    w.endObject();
    // The emitter escapes more than a sender must, so the rewritten body can outgrow the limit.
    if (w.text().size() <= zevu::kRunRequestLimit &&
        !sameRequest(request, zevu::decodeRunRequest(w.text())))
      std::abort();
  }

  checkArms(request->Arms);
  for (const auto& arm : request->Arms) checkQuoteText(arm);
  return 0;
}
