#include "platform/standard_streams.h"

#include <windows.h>

#include "platform/system_error.h"

namespace zevu {
namespace {

// WriteFile on the raw handle: the C runtime's text mode would turn "\n" into "\r\n".
Status writeAll(DWORD which, std::string_view bytes) {
  HANDLE h = GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
      return fail("write: " + lastSystemErrorText());
    }
    bytes.remove_prefix(written);
  }
  return {};
}

}  // namespace

Status writeStandardOutput(std::string_view bytes) { return writeAll(STD_OUTPUT_HANDLE, bytes); }

Status writeStandardError(std::string_view bytes) { return writeAll(STD_ERROR_HANDLE, bytes); }

Result<std::string> readStandardInput() {
  HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return out;
      return fail("read standard input: " + systemErrorText(err));
    }
    if (n == 0) return out;
    out.append(buf, n);
  }
}

}  // namespace zevu
