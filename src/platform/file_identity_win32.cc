#include "platform/file_identity.h"
#include "platform/handle_win32.h"
#include "platform/system_error.h"
#include "platform/wide_text.h"

namespace zevu {

bool FileIdentity::isDirectory() const { return type == FILE_ATTRIBUTE_DIRECTORY; }

Result<std::optional<FileIdentity>> identifyEntry(const std::string& path) {
  // Only the attributes are asked for, with every sharing mode, so that looking never stands in
  // the way of whoever is using the file; a reparse point is opened as itself.
  Handle h(CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                       nullptr));
  if (!h) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) {
      return std::optional<FileIdentity>();
    }
    return fail("stat " + path + ": " + systemErrorText(err));
  }
  auto id = identifyOpenFile(h.get());
  if (!id) return wrapError("stat " + path, id.error());
  return std::optional<FileIdentity>(*id);
}

Result<FileIdentity> identifyOpenFile(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic{};
  if (!GetFileInformationByHandle(h, &info) ||
      !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return fail(lastSystemErrorText());
  }
  // Windows counts time in 100 ns steps from 1601.
  constexpr std::int64_t kFrom1601To1970 = 116444736000000000;
  auto ns = [](LARGE_INTEGER t) {
    return (static_cast<std::int64_t>(t.QuadPart) - kFrom1601To1970) * 100;
  };
  FileIdentity id;
  id.device = info.dwVolumeSerialNumber;
  id.inode = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  id.type = info.dwFileAttributes &
            (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE);
  id.size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  id.modifiedNs = ns(basic.LastWriteTime);
  id.changedNs = ns(basic.ChangeTime);
  return id;
}

}  // namespace zevu
