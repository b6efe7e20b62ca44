/*
 * Fills a buffer from getrandom, looping because one call may return fewer bytes than asked, and
 * retrying when a signal interrupts it.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/system_error.h"

namespace zevu {

Status readRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail("read random source: " + lastSystemErrorText());
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

}  // namespace zevu
