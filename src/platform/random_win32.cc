/*
 * Fills a buffer from the system-preferred BCryptGenRandom source, one call per chunk because the
 * call takes a ULONG count.
 */
#include "platform/random.h"

#include <windows.h>

#include <bcrypt.h>

#include <cstdio>

namespace zevu {

Status readRandom(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // Caps each call at 0x40000000 bytes (1 GiB), so a 2.5 GiB request takes calls of 1, 1 and 0.5
    // GiB.
    ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    NTSTATUS st = BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (st < 0) {
      char text[64];
      std::snprintf(text, sizeof text, "read random source: status 0x%lx",
                    static_cast<unsigned long>(st));
      return fail(text);
    }
    p += chunk;
    n -= chunk;
  }
  return {};
}

}  // namespace zevu
