// Owner-only on Windows: every file and directory this service creates gets a protected DACL
// (inheritance from the parent blocked) with a single entry granting full access to the user
// the process runs as. Nobody else, not even SYSTEM or Administrators, is granted anything;
// administrators can still take ownership. Directories pass the entry on to what is created
// in them.
#include "platform/files.h"

#include <windows.h>

#include <sddl.h>

#include <filesystem>
#include <memory>

#include "base/paths.h"
#include "platform/handle_win32.h"
#include "platform/random.h"
#include "platform/system_error.h"
#include "platform/wide_text.h"

namespace zevu {
namespace {

struct OwnerOnly {
  PSECURITY_DESCRIPTOR file = nullptr;
  PSECURITY_DESCRIPTOR directory = nullptr;
};

std::wstring currentUserSid() {
  HANDLE opened = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return {};
  Handle token(opened);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[size ? size : 1]);
  std::wstring out;
  if (size && GetTokenInformation(token.get(), TokenUser, buf.get(), size, &size)) {
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    }
  }
  return out;
}

// Built once: the user of a process does not change.
const OwnerOnly& ownerOnly() {
  static OwnerOnly descriptors = [] {
    OwnerOnly d;
    std::wstring sid = currentUserSid();
    if (sid.empty()) return d;
    std::wstring file = L"D:P(A;;FA;;;" + sid + L")";
    std::wstring dir = L"D:P(A;OICI;FA;;;" + sid + L")";
    ConvertStringSecurityDescriptorToSecurityDescriptorW(file.c_str(), SDDL_REVISION_1, &d.file,
                                                         nullptr);
    ConvertStringSecurityDescriptorToSecurityDescriptorW(dir.c_str(), SDDL_REVISION_1, &d.directory,
                                                         nullptr);
    return d;
  }();
  return descriptors;
}

Status descriptorsReady(const std::string& context) {
  if (!ownerOnly().file || !ownerOnly().directory) {
    return fail(context + ": cannot build an owner-only security descriptor");
  }
  return {};
}

// Writes bytes to an open handle and closes it; the close is checked because it can be where a
// failed write shows up.
Status writeAndClose(Handle h, const std::string& path, std::string_view bytes, bool sync) {
  Status st = writeAll(h.get(), bytes);
  if (!st) st = wrapError("write " + path, st.error());
  if (st && sync && !FlushFileBuffers(h.get())) {
    st = fail("sync " + path + ": " + lastSystemErrorText());
  }
  if (Status closed = h.close(); !closed && st) st = wrapError("close " + path, closed.error());
  return st;
}

Handle createOwnerOnly(const std::string& path, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, ownerOnly().file, FALSE};
  // A new file must not be created through a link standing at its name (a dangling one would
  // otherwise be followed): the link itself counts as the existing file.
  DWORD flags =
      FILE_ATTRIBUTE_NORMAL | (disposition == CREATE_NEW ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  return Handle(CreateFileW(widen(path).c_str(), GENERIC_WRITE | WRITE_DAC, FILE_SHARE_READ, &sa,
                            disposition, flags, nullptr));
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  if (Status st = checkPathText("open", path); !st) return tl::unexpected(st.error());
  Handle h(CreateFileW(widen(path).c_str(), GENERIC_READ,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail("open " + path + ": " + lastSystemErrorText());
  std::string out;
  LARGE_INTEGER size;
  if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) {
    out.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  if (Status read = readToEnd(h.get(), out); !read) return wrapError("read " + path, read.error());
  return out;
}

Status writeWholeFile(const std::string& path, std::string_view bytes) {
  if (Status st = checkPathText("open", path); !st) return st;
  if (Status st = descriptorsReady("open " + path); !st) return st;
  Handle h = createOwnerOnly(path, CREATE_ALWAYS);
  if (!h) return fail("open " + path + ": " + lastSystemErrorText());
  // The security attributes apply only to a new file; one that existed keeps its own DACL.
  if (GetLastError() == ERROR_ALREADY_EXISTS &&
      !SetKernelObjectSecurity(h.get(), DACL_SECURITY_INFORMATION, ownerOnly().file)) {
    return fail("set owner-only access " + path + ": " + lastSystemErrorText());
  }
  return writeAndClose(std::move(h), path, bytes, false);
}

Status writeNewFile(const std::string& path, std::string_view bytes) {
  if (Status st = checkPathText("open", path); !st) return st;
  if (Status st = descriptorsReady("open " + path); !st) return st;
  Handle h = createOwnerOnly(path, CREATE_NEW);
  if (!h) return fail("open " + path + ": " + lastSystemErrorText());
  return writeAndClose(std::move(h), path, bytes, false);
}

Status replaceFileAtomically(const std::string& path, std::string_view bytes) {
  if (Status st = checkPathText("replace", path); !st) return st;
  if (Status st = descriptorsReady("replace " + path); !st) return st;
  auto nonce = randomHex(8);
  if (!nonce) return wrapError("replace " + path, nonce.error());
  std::string tmp = path + ".tmp-" + *nonce;
  Handle h = createOwnerOnly(tmp, CREATE_NEW);
  if (!h) return fail("open " + tmp + ": " + lastSystemErrorText());
  // The data must be on disk before the rename makes it the file's content.
  Status st = writeAndClose(std::move(h), tmp, bytes, true);
  if (st && !MoveFileExW(widen(tmp).c_str(), widen(path).c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    st = fail("rename " + tmp + " " + path + ": " + lastSystemErrorText());
  }
  if (!st) DeleteFileW(widen(tmp).c_str());
  return st;
}

Status createDirectories(const std::string& path) {
  if (Status st = checkPathText("mkdir", path); !st) return st;
  if (Status st = descriptorsReady("mkdir " + path); !st) return st;
  std::filesystem::path whole = toFsPath(path);
  std::filesystem::path sofar = whole.root_path();
  for (const auto& part : whole.relative_path()) {
    sofar /= part;
    if (part.empty()) continue;
    std::string dir = fromFsPath(sofar);
    SECURITY_ATTRIBUTES sa{sizeof sa, ownerOnly().directory, FALSE};
    if (CreateDirectoryW(sofar.c_str(), &sa)) continue;
    DWORD err = GetLastError();
    DWORD attrs = GetFileAttributesW(sofar.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (err == ERROR_ALREADY_EXISTS) err = ERROR_DIRECTORY;
    return fail("mkdir " + dir + ": " + systemErrorText(err));
  }
  return {};
}

Status createNewDirectory(const std::string& path) {
  if (Status st = checkPathText("mkdir", path); !st) return st;
  if (Status st = descriptorsReady("mkdir " + path); !st) return st;
  // CreateDirectoryW makes nothing where any entry, a reparse point included, has the name. The
  // path may be a final path ("\\?\" and all), as a held directory names itself; only when its
  // parent is missing are the parents made first.
  SECURITY_ATTRIBUTES sa{sizeof sa, ownerOnly().directory, FALSE};
  const std::wstring wide = widen(path);
  if (CreateDirectoryW(wide.c_str(), &sa)) return {};
  if (GetLastError() != ERROR_PATH_NOT_FOUND) {
    return fail("mkdir " + path + ": " + lastSystemErrorText());
  }
  const std::filesystem::path whole = toFsPath(path);
  if (whole.has_parent_path() && whole.parent_path() != whole.root_path()) {
    if (Status st = createDirectories(fromFsPath(whole.parent_path())); !st) return st;
  }
  if (!CreateDirectoryW(wide.c_str(), &sa)) {
    return fail("mkdir " + path + ": " + lastSystemErrorText());
  }
  return {};
}

}  // namespace zevu
