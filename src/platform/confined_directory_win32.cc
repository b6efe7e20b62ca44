// Windows has no open relative to a directory handle in its documented API, so each component
// is opened by its full path without following reparse points (symbolic links and junctions),
// and the file finally opened must have the path the held directory's own path predicts: a
// component swapped for a link between two opens shows there.
#include <cstdint>
#include <vector>

#include "base/paths.h"
#include "platform/confined_directory.h"
#include "platform/files.h"
#include "platform/handle_win32.h"
#include "platform/system_error.h"
#include "platform/wide_text.h"

namespace zevu {

struct ConfinedDirectory::Impl {
  Handle dir;
  std::wstring finalPath;
};

void ConfinedDirectory::ImplDeleter::operator()(Impl* impl) const { delete impl; }

namespace {

// Characters that Windows refuses in a name, or reads as a separator or a drive.
constexpr std::string_view kRefusedInNames = "\\:*?\"<>|";

// Opens path itself, never what a reparse point at it would lead to.
Handle openNoReparse(const std::wstring& path, DWORD access, bool directory) {
  DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (directory ? FILE_FLAG_BACKUP_SEMANTICS : 0);
  return Handle(CreateFileW(path.c_str(), access,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, flags, nullptr));
}

std::wstring finalPathOf(HANDLE h) {
  std::wstring buf(512, L'\0');
  for (;;) {
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return {};
    if (n < buf.size()) {
      buf.resize(n);
      return buf;
    }
    buf.resize(n + 1);
  }
}

bool samePath(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

Result<ConfinedDirectory> ConfinedDirectory::open(const std::string& path) {
  ImplPtr impl(new Impl);
  impl->dir = openNoReparse(widen(path), FILE_READ_ATTRIBUTES, true);
  if (!impl->dir) return fail("open " + path + ": " + lastSystemErrorText());
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(impl->dir.get(), &info)) {
    return fail("open " + path + ": " + lastSystemErrorText());
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return fail("open " + path + ": not a directory");
  }
  impl->finalPath = finalPathOf(impl->dir.get());
  if (impl->finalPath.empty()) return fail("open " + path + ": " + lastSystemErrorText());
  return ConfinedDirectory(path, std::move(impl));
}

Result<std::string> ConfinedDirectory::readFile(std::string_view rel, std::size_t maxBytes) const {
  std::string name(rel);
  auto parts = splitRelativePath(rel, kRefusedInNames);
  if (!parts) return fail("open " + name + ": invalid relative path");

  std::wstring path = widen(path_);
  std::wstring expected = impl_->finalPath;
  // The directories on the way stay open until the file is read, so none can be renamed away.
  std::vector<Handle> held;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    bool last = i + 1 == parts->size();
    path += L'\\';
    path += widen((*parts)[i]);
    expected += L'\\';
    expected += widen((*parts)[i]);
    Handle h = openNoReparse(path, last ? GENERIC_READ : FILE_READ_ATTRIBUTES, !last);
    if (!h) return fail("open " + name + ": " + lastSystemErrorText());
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h.get(), &info)) {
      return fail("open " + name + ": " + lastSystemErrorText());
    }
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      return fail("open " + name + ": is a link");
    }
    bool isDirectory = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    if (!last) {
      if (!isDirectory) return fail("open " + name + ": not a directory");
      held.push_back(std::move(h));
      continue;
    }
    if (isDirectory || GetFileType(h.get()) != FILE_TYPE_DISK) {
      return fail("open " + name + ": not a regular file");
    }
    if (info.nNumberOfLinks != 1) return fail("open " + name + ": has more than one link");
    std::uint64_t size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > maxBytes) return fail("read " + name + ": file too large");
    if (!samePath(finalPathOf(h.get()), expected)) {
      return fail("open " + name + ": is reached through a link");
    }
    // The size may still change while we read; the read stops just past the limit.
    std::string out;
    if (Status read = readToEnd(h.get(), out, maxBytes); !read) {
      return wrapError("read " + name, read.error());
    }
    return out;
  }
  return fail("open " + name + ": invalid relative path");
}

Status ConfinedDirectory::writeNewFile(std::string_view nameView, std::string_view bytes) const {
  std::string name(nameView);
  auto parts = splitRelativePath(name, kRefusedInNames);
  if (!parts || parts->size() != 1) return fail("create " + name + ": invalid file name");
  std::wstring path = widen(path_) + L'\\' + widen(name);
  // DeleteFileW removes a symbolic link itself, and a hard link only by this name.
  if (!DeleteFileW(path.c_str())) {
    DWORD err = GetLastError();
    if (err != ERROR_FILE_NOT_FOUND) return fail("remove " + name + ": " + systemErrorText(err));
  }
  return zevu::writeNewFile(path_ + "\\" + name, bytes);
}

}  // namespace zevu
