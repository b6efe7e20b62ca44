#include "platform/real_path.h"

namespace zevu {

bool isWithinRealPath(std::string_view root, std::string_view inner) {
  if (!inner.starts_with(root)) return false;
  if (inner.size() == root.size()) return true;
  // A root that ends in a separator is a drive or the file system's root.
  auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
  return isSeparator(root.back()) || isSeparator(inner[root.size()]);
}

}  // namespace zevu
