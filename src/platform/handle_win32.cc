#include "platform/handle_win32.h"

#include "platform/system_error.h"

namespace zevu {

Status writeAll(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count; 256 MiB pieces stay well inside it.
    DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) return fail(lastSystemErrorText());
    bytes.remove_prefix(written);
  }
  return {};
}

Status readToEnd(HANDLE h, std::string& out, std::size_t maxBytes) {
  char buf[65536];
  for (;;) {
    // The size may change while we read: no more than one byte past the limit is asked for,
    // which is enough to tell that there is more.
    std::size_t room = out.size() <= maxBytes ? maxBytes - out.size() : 0;
    DWORD want = room < sizeof buf ? static_cast<DWORD>(room + 1) : DWORD{sizeof buf};
    DWORD n = 0;
    if (!ReadFile(h, buf, want, &n, nullptr)) {
      DWORD err = GetLastError();
      // A pipe whose writer has gone, or a handle read past its end, has simply ended.
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return {};
      return fail(systemErrorText(err));
    }
    if (n == 0) return {};
    out.append(buf, n);
    if (out.size() > maxBytes) return fail("file too large");
  }
}

}  // namespace zevu
