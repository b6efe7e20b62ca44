/*
 * Resolves a path with realpath, which allocates its result; the unique_ptr frees it with
 * std::free on every return.
 */
#include "platform/real_path.h"

#include <cstdlib>
#include <memory>

#include "platform/system_error.h"

namespace zevu {

Result<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return fail("resolve path: " + lastSystemErrorText());
  return std::string(resolved.get());
}

}  // namespace zevu
