/*
 * Looks up a Win32 error's message with FormatMessageW, asking for US English first and then for
 * any language, and falls back to the code in hex when no text comes back.
 */
#include "platform/system_error.h"

#include <windows.h>

#include <cstdio>

#include "platform/wide_text.h"

namespace zevu {

std::string systemErrorText(unsigned long code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf),
      0, nullptr);
  if (n == 0) {
    n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  }
  std::string out;
  if (n > 0 && buf) out = errorPhrase(narrow(std::wstring_view(buf, n)));
  // FORMAT_MESSAGE_ALLOCATE_BUFFER has the system allocate buf, so it is released with LocalFree.
  if (buf) LocalFree(buf);
  if (out.empty()) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "error 0x%lx", code);
    return hex;
  }
  return out;
}

std::string lastSystemErrorText() { return systemErrorText(GetLastError()); }

}  // namespace zevu
