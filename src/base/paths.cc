#include "base/paths.h"

#include "base/text.h"

namespace zevu {
namespace {

#ifdef _WIN32
// The standard library's own conversions throw on bytes that are not UTF-8 and on unpaired
// surrogates; a path must never end a thread, so both directions replace instead, as the
// conversions for every other call into the Windows API do.
std::wstring utf16Of(std::string_view s) {
  std::wstring out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    std::size_t n = decodeUtf8(s, i, cp);
    if (n == 0) {
      cp = U'\uFFFD';
      n = 1;
    }
    i += n;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out += static_cast<wchar_t>(0xD800 + (cp >> 10));
      out += static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out += static_cast<wchar_t>(cp);
    }
  }
  return out;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string utf8Of(std::wstring_view w) {
  std::string out;
  out.reserve(w.size());
  for (std::size_t i = 0; i < w.size(); ++i) {
    char32_t unit = static_cast<char16_t>(w[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < w.size() && w[i + 1] >= 0xDC00 &&
        w[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char16_t>(w[++i]) - 0xDC00));
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      appendUtf8(out, U'\uFFFD');
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}
#endif

}  // namespace

std::filesystem::path toFsPath(std::string_view utf8) {
#ifdef _WIN32
  return std::filesystem::path(utf16Of(utf8));
#else
  return std::filesystem::path(std::string(utf8));
#endif
}

std::string fromFsPath(const std::filesystem::path& path) {
#ifdef _WIN32
  return utf8Of(path.native());
#else
  return path.native();
#endif
}

bool isPathText(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return false;
#ifdef _WIN32
  return isValidUtf8(text);
#else
  return true;
#endif
}

Status checkPathText(std::string_view operation, std::string_view path) {
  if (!isPathText(path)) {
    return fail(std::string(operation) + " " + std::string(path) + ": invalid characters in path");
  }
  return {};
}

std::string joinPath(std::string_view base, std::string_view rest) {
  std::filesystem::path joined = toFsPath(base) / toFsPath(rest);
  joined = joined.lexically_normal();
  // lexically_normal keeps a trailing separator ("a/b/" stays so); a joined path names an
  // entry, so drop it unless the path is a root.
  if (!joined.has_filename() && joined.has_relative_path()) joined = joined.parent_path();
  std::string out = fromFsPath(joined);
  return out.empty() ? "." : out;
}

std::string lastComponent(std::string_view path) {
  // "." and "x/.." name a folder by where they stand, so the name is read from the absolute
  // path; one that cannot be made absolute is read as it is.
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(toFsPath(path), ec);
  if (ec) p = toFsPath(path);
  p = p.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();
  return fromFsPath(p.filename());
}

std::optional<std::vector<std::string>> splitRelativePath(std::string_view rel,
                                                          std::string_view refused) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = rel.find('/', from);
    std::string_view part =
        rel.substr(from, slash == std::string_view::npos ? slash : slash - from);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos ||
        part.find_first_of(refused) != std::string_view::npos) {
      return std::nullopt;
    }
    parts.emplace_back(part);
    if (slash == std::string_view::npos) return parts;
    from = slash + 1;
  }
}

}  // namespace zevu
