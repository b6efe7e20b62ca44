#include "base/paths.h"

namespace zevu {

std::filesystem::path toFsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string fromFsPath(const std::filesystem::path& path) {
  std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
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

}  // namespace zevu
