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
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<unsigned char[]> buf(new unsigned char[size ? size : 1]);
  std::wstring out;
  if (size && GetTokenInformation(token, TokenUser, buf.get(), size, &size)) {
    wchar_t* text = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &text)) {
      out = text;
      LocalFree(text);
    }
  }
  CloseHandle(token);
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

Status writeAll(HANDLE h, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr)) {
      return fail("write " + path + ": " + lastSystemErrorText());
    }
    bytes.remove_prefix(written);
  }
  return {};
}

HANDLE createOwnerOnly(const std::string& path, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, ownerOnly().file, FALSE};
  // A new file must not be created through a link standing at its name (a dangling one would
  // otherwise be followed): the link itself counts as the existing file.
  DWORD flags =
      FILE_ATTRIBUTE_NORMAL | (disposition == CREATE_NEW ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  return CreateFileW(widen(path).c_str(), GENERIC_WRITE | WRITE_DAC, FILE_SHARE_READ, &sa,
                     disposition, flags, nullptr);
}

// A NUL byte would cut the path short and bytes that are not UTF-8 would become U+FFFD: either
// way the system would be handed another name.
Status checkPathText(const std::string& operation, const std::string& path) {
  if (!isPathText(path)) return fail(operation + " " + path + ": invalid characters in path");
  return {};
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  if (Status st = checkPathText("open", path); !st) return tl::unexpected(st.error());
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail("open " + path + ": " + lastSystemErrorText());
  std::string out;
  LARGE_INTEGER size;
  if (GetFileSizeEx(h, &size) && size.QuadPart > 0) {
    out.reserve(static_cast<std::size_t>(size.QuadPart));
  }
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      std::string cause = lastSystemErrorText();
      CloseHandle(h);
      return fail("read " + path + ": " + cause);
    }
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

Status writeWholeFile(const std::string& path, std::string_view bytes) {
  if (Status st = checkPathText("open", path); !st) return st;
  if (Status st = descriptorsReady("open " + path); !st) return st;
  HANDLE h = createOwnerOnly(path, CREATE_ALWAYS);
  if (h == INVALID_HANDLE_VALUE) return fail("open " + path + ": " + lastSystemErrorText());
  // The security attributes apply only to a new file; one that existed keeps its own DACL.
  if (GetLastError() == ERROR_ALREADY_EXISTS &&
      !SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION, ownerOnly().file)) {
    std::string cause = lastSystemErrorText();
    CloseHandle(h);
    return fail("set owner-only access " + path + ": " + cause);
  }
  Status st = writeAll(h, path, bytes);
  if (!CloseHandle(h) && st) st = fail("close " + path + ": " + lastSystemErrorText());
  return st;
}

Status writeNewFile(const std::string& path, std::string_view bytes) {
  if (Status st = checkPathText("open", path); !st) return st;
  if (Status st = descriptorsReady("open " + path); !st) return st;
  HANDLE h = createOwnerOnly(path, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) return fail("open " + path + ": " + lastSystemErrorText());
  Status st = writeAll(h, path, bytes);
  if (!CloseHandle(h) && st) st = fail("close " + path + ": " + lastSystemErrorText());
  return st;
}

Status replaceFileAtomically(const std::string& path, std::string_view bytes) {
  if (Status st = checkPathText("replace", path); !st) return st;
  if (Status st = descriptorsReady("replace " + path); !st) return st;
  unsigned char nonce[8];
  if (auto st = readRandom(nonce, sizeof nonce); !st)
    return wrapError("replace " + path, st.error());
  std::string tmp = path + ".tmp-";
  for (unsigned char b : nonce) {
    tmp += "0123456789abcdef"[b >> 4];
    tmp += "0123456789abcdef"[b & 15];
  }
  HANDLE h = createOwnerOnly(tmp, CREATE_NEW);
  if (h == INVALID_HANDLE_VALUE) return fail("open " + tmp + ": " + lastSystemErrorText());
  // The data must be on disk before the rename makes it the file's content.
  Status st = writeAll(h, tmp, bytes);
  if (st && !FlushFileBuffers(h)) st = fail("sync " + tmp + ": " + lastSystemErrorText());
  if (!CloseHandle(h) && st) st = fail("close " + tmp + ": " + lastSystemErrorText());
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

}  // namespace zevu
