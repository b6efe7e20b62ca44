/*
 * Serves a directory tree as static web content. The handler from staticFiles checks the decoded
 * request path and splits it into segments that isSafeSegment vets. It joins them onto the root,
 * then redirects, answers 404, or hands a regular file to serveFile. serveFile reads the whole
 * file, takes Last-Modified from its write time and answers If-Modified-Since with 304. It picks a
 * content type by extension or by sniffing, and applies one byte Range through parseRange. Links
 * are resolved with realPath at every request, and httpDate and parseHttpDate share kDays, kMonths
 * and one fixed 29-character layout.
 */
#include "api/static_files.h"

#include <array>
#include <cstdio>
#include <system_error>
#include <vector>

#include "api/responses.h"
#include "base/paths.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/real_path.h"

namespace zevu::api {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

constexpr std::string_view kNotFound = "404 page not found";

// Indexed by weekday::c_encoding(), where 0 is Sunday, so the table must start with Sun.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// httpDate indexes this by month minus one; parseHttpDate searches it in order, so a position plus
// one is the month number.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Windows opens these names as devices in every directory, whatever extension follows.
bool isDeviceName(std::string_view segment) {
  // Everything from the first dot on is dropped, so "aux.tar.gz" is judged as "aux"; without a
  // dot, find gives npos and substr keeps the whole segment.
  std::string_view base = segment.substr(0, segment.find('.'));
  while (!base.empty() && (base.back() == ' ' || base.back() == '.')) base.remove_suffix(1);
  // Trailing spaces and dots are already stripped, so "Prn .x" becomes "prn"; the comparison
  // ignores case.
  std::string name = asciiLower(base);
  if (name == "con" || name == "prn" || name == "aux" || name == "nul" || name == "conin$" ||
      name == "conout$") {
    return true;
  }
  // Only names of four bytes or more can be com or lpt plus a suffix.
  if (name.size() >= 4 && (name.starts_with("com") || name.starts_with("lpt"))) {
    // rest must be one ASCII digit 0 to 9 (so "com0" counts and "com10" does not) or one of the
    // two-byte forms below.
    std::string_view rest = std::string_view(name).substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    // Superscript digits one to three are device names too.
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
  }
  return false;
}

// A link inside the web directory may lead anywhere; what it leads to is served only when that
// lies inside the directory too. The root is resolved at each request, as its files are read.
bool leadsInside(const fs::path& root, const fs::path& entry) {
  // If either path fails to resolve, as with a dangling link, the entry is refused.
  auto realRoot = realPath(fromFsPath(root));
  auto real = realPath(fromFsPath(entry));
  return realRoot && real && isWithinRealPath(*realRoot, *real);
}

std::string lastSegment(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // With no slash, rfind gives npos and npos plus one wraps to zero, so the whole path is
  // returned; "/a/sub/" gives "sub".
  return std::string(path.substr(path.rfind('/') + 1));
}

void localRedirect(const Request& request, Response& response, std::string location) {
  // The query is carried over, so "/sub/index.html?a=1" redirects to "./?a=1".
  if (!request.rawQuery.empty()) location += "?" + request.rawQuery;
  response.set("Location", location);
  response.status = 301;
}

struct ByteRange {
  std::uint64_t start;
  std::uint64_t length;
};

enum class RangeVerdict { whole, partial, malformed, unsatisfiable };

// At most 18 digits keeps the value below 10^18, so out * 10 + digit cannot overflow 64 bits;
// longer numbers count as malformed, not clamped.
bool parseNumber(std::string_view s, std::uint64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// With size 10: "2-4" gives start 2 and length 3, "7-" and "-3" give 7 and 3, "8-100" is clamped
// to 8 and 2, "10-" and "-0" are unsatisfiable, and "5-2" is malformed.
RangeVerdict parseRange(std::string_view header, std::uint64_t size, ByteRange& range) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeVerdict::malformed;
  std::string_view rangeSet = trimSpaces(header.substr(kUnit.size()));
  // Several ranges would need a multipart answer; the whole file answers them as well.
  if (rangeSet.find(',') != std::string_view::npos) return RangeVerdict::whole;
  std::size_t dash = rangeSet.find('-');
  if (dash == std::string_view::npos) return RangeVerdict::malformed;
  std::string_view first = trimSpaces(rangeSet.substr(0, dash));
  std::string_view last = trimSpaces(rangeSet.substr(dash + 1));
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  // Suffix form selects the last b bytes; a suffix longer than the file covers all of it, so
  // "-100" on 10 bytes gives 0 and 10.
  if (first.empty()) {
    if (!parseNumber(last, b)) return RangeVerdict::malformed;
    if (b == 0 || size == 0) return RangeVerdict::unsatisfiable;
    if (b > size) b = size;
    range = {size - b, b};
    return RangeVerdict::partial;
  }
  if (!parseNumber(first, a)) return RangeVerdict::malformed;
  if (last.empty()) {
    // For an empty file b becomes 0, but the check below rejects every start because a >= 0 =
    // size.
    b = size == 0 ? 0 : size - 1;
  } else if (!parseNumber(last, b) || b < a) {
    return RangeVerdict::malformed;
  }
  // The start must lie inside the file; only the end is clamped.
  if (a >= size) return RangeVerdict::unsatisfiable;
  if (b >= size) b = size - 1;
  // The end is inclusive, so 2 to 4 is three bytes.
  range = {a, b - a + 1};
  return RangeVerdict::partial;
}

// name supplies the extension for the content type and may differ from the file on disk, as when a
// directory is served by its index.html.
void serveFile(const Request& request, Response& response, const fs::path& file,
               std::string_view name) {
  // readWholeFile opens the file close-on-exec (not inheritable on Windows), so an agent
  // started meanwhile never holds it.
  auto read = readWholeFile(fromFsPath(file));
  // The path was found already, so a failed read is a 500, not a 404.
  if (!read) {
    writeError(response, "500 Internal Server Error", 500);
    return;
  }
  std::string content = std::move(*read);

  std::error_code ec;
  // Without a write time the file is still served, only without Last-Modified and without a 304.
  auto written = fs::last_write_time(file, ec);
  std::optional<sys_seconds> modified;
  if (!ec) {
    // Truncated to whole seconds because HTTP dates carry none; a client echoing the date back
    // would otherwise look older than the file.
    auto when = floor<seconds>(file_clock::to_sys(written));
    if (when > sys_seconds{}) modified = when;  // a zero or pre-1970 time means "unknown"
  }
  std::string lastModified = modified ? httpDate(*modified) : std::string();

  // No entity tag is ever produced, so a request carrying If-None-Match is never answered with
  // 304.
  if (modified && !request.hasHeader("If-None-Match")) {
    // A missing or unparseable date yields nullopt and falls through to the full answer.
    if (auto since = parseHttpDate(request.header("If-Modified-Since"))) {
      if (*modified <= *since) {
        // A 304 carries no body, so type and length headers already on the response are dropped.
        response.remove("Content-Type");
        response.remove("Content-Length");
        response.set("Last-Modified", lastModified);
        response.status = 304;
        response.body.clear();
        return;
      }
    }
  }

  std::string_view type = contentTypeByExtension(name);
  // substr clamps for files shorter than 512 bytes.
  if (type.empty()) type = sniffContentType(std::string_view(content).substr(0, 512));
  response.set("Content-Type", type);
  if (modified) response.set("Last-Modified", lastModified);
  response.set("Accept-Ranges", "bytes");

  std::string_view rangeHeader = request.header("Range");
  std::string_view ifRange = request.header("If-Range");
  // If-Range counts only as an exact match with this Last-Modified text; any other value, or a
  // file with no known time, makes the whole file the answer.
  bool rangeApplies = !rangeHeader.empty() && (ifRange.empty() || ifRange == lastModified);
  if (rangeApplies) {
    ByteRange range{};
    std::uint64_t size = content.size();
    switch (parseRange(rangeHeader, size, range)) {
      case RangeVerdict::whole:
        break;
      case RangeVerdict::malformed:
        writeError(response, "invalid range", 416);
        return;
      case RangeVerdict::unsatisfiable:
        // The 416 states the real size so the client can retry with a valid range.
        response.set("Content-Range", "bytes */" + std::to_string(size));
        writeError(response, "invalid range: failed to overlap", 416);
        return;
      case RangeVerdict::partial:
        response.set("Content-Range", "bytes " + std::to_string(range.start) + "-" +
                                          std::to_string(range.start + range.length - 1) + "/" +
                                          std::to_string(size));
        response.status = 206;
        // The range lies within content because parseRange clamped its end to size minus one.
        response.body = content.substr(range.start, range.length);
        return;
    }
  }
  // A multi-range request that parseRange answered with whole also ends here.
  response.status = 200;
  response.body = std::move(content);
}

}  // namespace

// Only the text after the last dot counts, in any case: "a.tar.gz" is judged by "gz", and a name
// without a dot has no type.
std::string_view contentTypeByExtension(std::string_view name) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = asciiLower(name.substr(dot + 1));
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/markdown; charset=utf-8"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return {};
}

// Signatures are checked first, then HTML by its opening tag after leading whitespace, then
// control bytes, so a binary signature is matched before its bytes could count as control data.
std::string_view sniffContentType(std::string_view head) {
  if (head.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  if (head.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (head.starts_with("%PDF-")) return "application/pdf";
  std::string_view text = head;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r' || text.front() == '\f')) {
    text.remove_prefix(1);
  }
  // Fourteen is the length of "<!doctype html", the longer of the two prefixes.
  std::string start = asciiLower(text.substr(0, 14));
  if (start.starts_with("<!doctype html") || start.starts_with("<html")) {
    return "text/html; charset=utf-8";
  }
  // Any control byte below 0x20 other than tab, newline, carriage return, form feed and escape
  // marks binary data; bytes from 0x80 up pass, so UTF-8 text stays text, and empty input is plain
  // text.
  for (char c : head) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\t' && b != '\n' && b != '\r' && b != '\f' && b != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

bool isSafeSegment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  // The explicit length 3 keeps the NUL in the set; backslash and colon are refused on every
  // platform, so the tree behaves the same everywhere.
  if (segment.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  return !isDeviceName(segment);
}

std::string httpDate(sys_seconds time) {
  auto day = floor<days>(time);
  year_month_day ymd(day);
  hh_mm_ss<seconds> clock(time - day);
  weekday wd(day);
  char buf[40];
  // The buffer of 40 leaves room for the 29 characters of the fixed format.
  std::snprintf(
      buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", kDays[wd.c_encoding()].data(),
      static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1].data(),
      static_cast<int>(ymd.year()), static_cast<int>(clock.hours().count()),
      static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  return buf;
}

// The weekday name is never checked, and any other date layout is refused.
std::optional<sys_seconds> parseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": every field has a fixed place.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  // Reads exactly n decimal digits starting at at; a sign or a space fails.
  auto number = [&](std::size_t at, std::size_t n, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0;
  if (!number(5, 2, d) || text[7] != ' ' || text[11] != ' ' || !number(12, 4, y) ||
      text[16] != ' ' || !number(17, 2, hh) || text[19] != ':' || !number(20, 2, mm) ||
      text[22] != ':' || !number(23, 2, ss)) {
    return std::nullopt;
  }
  unsigned m = 0;
  while (m < kMonths.size() && kMonths[m] != text.substr(8, 3)) ++m;
  // Seconds up to 60 admit a leap second; impossible days are left to ymd.ok().
  if (m == kMonths.size() || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  year_month_day ymd{year(y), month(m + 1), day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(hh) + minutes(mm) + seconds(ss);
}

Handler staticFiles(fs::path root) {
  // The root is captured by value and never changed, so the handler keeps nothing between
  // requests.
  return [root = std::move(root)](const Request& request, Response& response) {
    const std::string& path = request.path;
    // No file here has a name that is not UTF-8, and on Windows such a name could not even be
    // converted to a path.
    if (!isValidUtf8(path)) {
      writeError(response, kNotFound, 404);
      return;
    }
    // Checked before the disk is touched, so "/index.html" redirects even where no such file
    // exists.
    if (path.ends_with("/index.html")) {
      localRedirect(request, response, "./");
      return;
    }
    if (path.empty() || path.front() != '/') {
      writeError(response, kNotFound, 404);
      return;
    }
    // A lone "/" leaves rest empty, so the target is the root itself and is served through its
    // index.
    bool trailingSlash = path.size() > 1 && path.back() == '/';
    std::string_view rest = std::string_view(path).substr(1);
    if (trailingSlash) rest.remove_suffix(1);

    fs::path target = root;
    while (!rest.empty()) {
      std::size_t slash = rest.find('/');
      std::string_view segment = rest.substr(0, slash);
      // Each segment is vetted before it is appended, so no "..", colon or device name reaches the
      // filesystem path.
      if (!isSafeSegment(segment)) {
        writeError(response, kNotFound, 404);
        return;
      }
      target /= toFsPath(segment);
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      // A double slash, or a trailing one left after removing the final slash, ends rest empty
      // here; without this check the loop would stop and accept it.
      if (slash != std::string_view::npos && rest.empty()) {
        writeError(response, kNotFound, 404);  // an encoded slash left an empty segment
        return;
      }
    }

    std::error_code ec;
    // status follows links, so a link is judged by what it leads to.
    fs::file_status status = fs::status(target, ec);
    if (ec || !fs::exists(status) || !leadsInside(root, target)) {
      writeError(response, kNotFound, 404);
      return;
    }
    // Redirect names come from the raw, still-encoded path, so Location keeps the client's
    // percent-encoding.
    std::string name = lastSegment(request.rawPath);
    if (fs::is_directory(status)) {
      if (path.back() != '/') {
        localRedirect(request, response, name + "/");
        return;
      }
      // The index is checked on its own, since it may be a link out of the root even when the
      // directory lies inside.
      fs::path index = target / "index.html";
      if (!fs::is_regular_file(index, ec) || !leadsInside(root, index)) {
        writeError(response, kNotFound, 404);
        return;
      }
      serveFile(request, response, index, "index.html");
      return;
    }
    // Sockets, pipes and devices are never opened: reading one could block or have effects.
    if (!fs::is_regular_file(status)) {
      writeError(response, kNotFound, 404);
      return;
    }
    if (trailingSlash) {
      // The client treats "/notes.txt/" as a directory, so "../notes.txt" climbs back to the file.
      localRedirect(request, response, "../" + name);
      return;
    }
    // The decoded last segment picks the content type here; redirects above use the raw one.
    serveFile(request, response, target, lastSegment(path));
  };
}

}  // namespace zevu::api
