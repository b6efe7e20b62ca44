#include "platform/real_path.h"

#include <windows.h>

#include <vector>

#include "platform/handle_win32.h"
#include "platform/system_error.h"
#include "platform/wide_text.h"

namespace zevu {

Result<std::string> realPath(const std::string& path) {
  // Opening the entry follows every link and junction on the way; the handle then names the
  // final place. Backup semantics let a directory be opened too, and asking for no access keeps
  // the open from conflicting with anyone's sharing mode.
  Handle file(CreateFileW(widen(path).c_str(), 0,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file) return fail("resolve path: " + lastSystemErrorText());
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(file.get(), buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return fail("resolve path: " + lastSystemErrorText());
    if (n < buf.size()) return narrow(std::wstring_view(buf.data(), n));
    buf.resize(n + 1);
  }
}

}  // namespace zevu
