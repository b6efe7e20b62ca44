/*
 * Raises the soft open-descriptor limit to the hard limit through getrlimit and setrlimit, failing
 * with the system's text if either call fails.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>

#include "platform/system_error.h"

namespace zevu {

Status raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail("read descriptor limit: " + lastSystemErrorText());
  }
  // Already at the hard limit, so there is nothing to set.
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return fail("raise descriptor limit: " + lastSystemErrorText());
  }
  return {};
}

}  // namespace zevu
