// Windows has no open relative to a directory handle in its documented API, so each component
// is opened by its full path without following reparse points (symbolic links and junctions),
// and the file finally opened must have the path the held directory's own path predicts: a
// component swapped for a link between two opens shows there.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/paths.h"
#include "platform/confined_directory.h"
#include "platform/files.h"
#include "platform/handle_win32.h"
#include "platform/random.h"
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

// The cause in an error worded "<operation> <path>: <cause>": the path is the long form the
// caller did not choose, and the caller names the entry itself.
std::string causeAfter(const std::string& message) {
  auto at = message.rfind(": ");
  return at == std::string::npos ? message : message.substr(at + 2);
}

bool samePath(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// The deepest a removal descends below the name it removes; the paths of Windows itself end
// long before most trees this deep.
constexpr int kMaxRemoveDepth = 256;

Status removeEntry(const std::wstring& path, const std::wstring& expected, const std::string& name,
                   int depth);

// Removes everything in the directory held as dir, listed through that handle, so that the
// entries removed are the ones of the directory already checked.
Status removeContents(HANDLE dir, const std::wstring& path, const std::wstring& expected,
                      const std::string& name, int depth) {
  // The records hold 64-bit fields: the buffer is aligned for them.
  std::vector<std::uint64_t> buffer(2 * 1024);
  FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(dir, request, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof buffer[0]))) {
      DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_FILES) return {};
      return fail("remove " + name + ": " + systemErrorText(err));
    }
    request = FileIdBothDirectoryInfo;
    const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      std::wstring child(entry->FileName, entry->FileNameLength / sizeof(WCHAR));
      if (child != L"." && child != L"..") {
        Status removed =
            removeEntry(path + L'\\' + child, expected + L'\\' + child, name, depth + 1);
        if (!removed) return removed;
      }
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
}

// Removes what stands at path, which must resolve to expected: a file, or a symbolic link or
// junction as itself, or a directory once everything in it is gone. Each entry is opened
// without following a reparse point and deleted through its own handle; one whose final path
// is not the one predicted was reached through a link swapped in on the way, and is left alone.
// name is the entry removed at the top, for the error text.
Status removeEntry(const std::wstring& path, const std::wstring& expected, const std::string& name,
                   int depth) {
  auto failed = [&](DWORD err) { return fail("remove " + name + ": " + systemErrorText(err)); };
  // Listing a directory needs read access, which a file left behind may deny its owner;
  // deleting the file does not.
  Handle h = openNoReparse(
      path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES | FILE_LIST_DIRECTORY, true);
  if (!h && GetLastError() == ERROR_ACCESS_DENIED) {
    h = openNoReparse(path, DELETE | FILE_READ_ATTRIBUTES, true);
  }
  if (!h) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return {};
    return failed(err);
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h.get(), &info)) return failed(GetLastError());
  if (!samePath(finalPathOf(h.get()), expected)) {
    return fail("remove " + name + ": is reached through a link");
  }
  const DWORD attributes = info.dwFileAttributes;
  const bool directory =
      (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  if (directory && depth >= kMaxRemoveDepth) {
    return fail("remove " + name + ": too deeply nested");
  }
  // A read-only entry refuses deletion. The mark is cleared only where it belongs to this name
  // alone: a file with another link elsewhere would lose it there too.
  if ((attributes & FILE_ATTRIBUTE_READONLY) && (directory || info.nNumberOfLinks == 1)) {
    FILE_BASIC_INFO basic{};
    basic.FileAttributes =
        attributes & (FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                      FILE_ATTRIBUTE_NOT_CONTENT_INDEXED | FILE_ATTRIBUTE_TEMPORARY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    (void)SetFileInformationByHandle(h.get(), FileBasicInfo, &basic, sizeof basic);
  }
  // The entry goes when h is closed, on the way out.
  auto markDeleted = [&] {
    FILE_DISPOSITION_INFO disposition{TRUE};
    return SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
  };
  if (directory) {
    // An entry that appeared behind the listing leaves the directory not empty: list it again,
    // once.
    for (int pass = 0;; ++pass) {
      if (Status emptied = removeContents(h.get(), path, expected, name, depth); !emptied) {
        return emptied;
      }
      if (markDeleted()) return {};
      DWORD err = GetLastError();
      if (err != ERROR_DIR_NOT_EMPTY || pass == 1) return failed(err);
    }
  }
  if (!markDeleted()) return failed(GetLastError());
  return {};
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

namespace {

// Opens the regular file at rel under readFile's rules, in the directory opened by dirPath whose
// final path is finalPath; size is its size then.
Result<Handle> openRegular(const std::string& dirPath, const std::wstring& finalPath,
                           std::string_view rel, std::size_t maxBytes, std::uint64_t& size) {
  std::string name(rel);
  auto parts = splitRelativePath(rel, kRefusedInNames);
  if (!parts) return fail("open " + name + ": invalid relative path");

  std::wstring path = widen(dirPath);
  std::wstring expected = finalPath;
  // The directories on the way stay open until the file is open and its path checked, so none
  // can be renamed away meanwhile.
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
    size = (std::uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > maxBytes) return fail("read " + name + ": file too large");
    if (!samePath(finalPathOf(h.get()), expected)) {
      return fail("open " + name + ": is reached through a link");
    }
    return h;
  }
  return fail("open " + name + ": invalid relative path");
}

}  // namespace

struct ConfinedFile::Impl {
  Handle file;
};

void ConfinedFile::ImplDeleter::operator()(Impl* impl) const { delete impl; }

Result<std::size_t> ConfinedFile::readAt(std::uint64_t offset, std::span<char> buffer) const {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD want =
      buffer.size() > 0x10000000 ? DWORD{0x10000000} : static_cast<DWORD>(buffer.size());
  DWORD n = 0;
  if (!ReadFile(impl_->file.get(), buffer.data(), want, &n, &at)) {
    DWORD err = GetLastError();
    if (err == ERROR_HANDLE_EOF) return std::size_t{0};
    return fail("read " + name_ + ": " + systemErrorText(err));
  }
  return std::size_t{n};
}

Result<std::string> ConfinedDirectory::readFile(std::string_view rel, std::size_t maxBytes) const {
  std::uint64_t size = 0;
  auto file = openRegular(path_, impl_->finalPath, rel, maxBytes, size);
  if (!file) return tl::unexpected(file.error());
  // The size may still change while we read; the read stops just past the limit.
  std::string out;
  if (Status read = readToEnd(file->get(), out, maxBytes); !read) {
    return wrapError("read " + std::string(rel), read.error());
  }
  return out;
}

Result<ConfinedFile> ConfinedDirectory::openFile(std::string_view rel, std::size_t maxBytes) const {
  std::uint64_t size = 0;
  auto file = openRegular(path_, impl_->finalPath, rel, maxBytes, size);
  if (!file) return tl::unexpected(file.error());
  return ConfinedFile(std::string(rel), size,
                      ConfinedFile::ImplPtr(new ConfinedFile::Impl{std::move(*file)}));
}

namespace {

// The single component name, or a failure worded for operation.
Result<std::string> singleName(std::string_view operation, std::string_view nameView) {
  std::string name(nameView);
  auto parts = splitRelativePath(name, kRefusedInNames);
  if (!parts || parts->size() != 1 || name == "." || name == "..") {
    return fail(std::string(operation) + " " + name + ": invalid file name");
  }
  return name;
}

// Where the directory held as dir stands now: the base for what is made in it, so that nothing
// is made through a link that took the place of a component of the path it was opened by.
Result<std::wstring> currentPath(HANDLE dir, const std::string& path) {
  std::wstring here = finalPathOf(dir);
  if (here.empty()) return fail("open " + path + ": " + lastSystemErrorText());
  return here;
}

// Removes the file just created at path when its final path shows that it was reached through a
// link, which no creation here may be.
Status checkCreated(HANDLE h, const std::wstring& path, const std::string& name) {
  if (samePath(finalPathOf(h), path)) return {};
  FILE_DISPOSITION_INFO disposition{TRUE};
  (void)SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
  return fail("create " + name + ": is reached through a link");
}

}  // namespace

Status ConfinedDirectory::removeEntry(std::string_view nameView) const {
  auto name = singleName("remove", nameView);
  if (!name) return tl::unexpected(name.error());
  auto here = currentPath(impl_->dir.get(), path_);
  if (!here) return tl::unexpected(here.error());
  // Deleting through the entry's own handle removes a link itself, and a hard link only by this
  // name.
  const std::wstring path = *here + L'\\' + widen(*name);
  return zevu::removeEntry(path, path, *name, 0);
}

Status ConfinedDirectory::writeNewFile(std::string_view nameView, std::string_view bytes) const {
  auto name = singleName("create", nameView);
  if (!name) return tl::unexpected(name.error());
  if (Status removed = removeEntry(*name); !removed) return removed;
  auto here = currentPath(impl_->dir.get(), path_);
  if (!here) return tl::unexpected(here.error());
  const std::wstring path = *here + L'\\' + widen(*name);
  // Created anew, with nothing followed at its name, then checked for where it landed before a
  // byte is written.
  if (Status made = zevu::writeNewFile(narrow(path), ""); !made) {
    return fail("create " + *name + ": " + causeAfter(made.error().message));
  }
  Handle h = openNoReparse(path, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, false);
  if (!h) return fail("create " + *name + ": " + lastSystemErrorText());
  if (Status where = checkCreated(h.get(), path, *name); !where) return where;
  if (Status st = writeAll(h.get(), bytes); !st) return wrapError("write " + *name, st.error());
  if (Status st = h.close(); !st) return wrapError("close " + *name, st.error());
  return {};
}

Result<ConfinedDirectory> ConfinedDirectory::createDirectory(std::string_view nameView) const {
  auto name = singleName("mkdir", nameView);
  if (!name) return tl::unexpected(name.error());
  auto here = currentPath(impl_->dir.get(), path_);
  if (!here) return tl::unexpected(here.error());
  const std::wstring path = *here + L'\\' + widen(*name);
  if (Status made = createNewDirectory(narrow(path)); !made) {
    return fail("mkdir " + *name + ": " + causeAfter(made.error().message));
  }
  ImplPtr impl(new Impl);
  impl->dir = openNoReparse(path, FILE_READ_ATTRIBUTES | DELETE, true);
  if (!impl->dir) return fail("open " + *name + ": " + lastSystemErrorText());
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(impl->dir.get(), &info)) {
    return fail("open " + *name + ": " + lastSystemErrorText());
  }
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return fail("open " + *name + ": not a directory");
  }
  if (Status where = checkCreated(impl->dir.get(), path, *name); !where) {
    return tl::unexpected(where.error());
  }
  impl->finalPath = path;
  return ConfinedDirectory(joinPath(path_, *name), std::move(impl));
}

Status ConfinedDirectory::replaceFile(std::string_view nameView, std::string_view bytes) const {
  auto name = singleName("replace", nameView);
  if (!name) return tl::unexpected(name.error());
  auto nonce = randomHex(8);
  if (!nonce) return wrapError("replace " + *name, nonce.error());
  const std::string tmp = *name + ".tmp-" + *nonce;
  auto here = currentPath(impl_->dir.get(), path_);
  if (!here) return tl::unexpected(here.error());
  const std::wstring tmpPath = *here + L'\\' + widen(tmp);
  const std::wstring path = *here + L'\\' + widen(*name);
  if (Status made = zevu::writeNewFile(narrow(tmpPath), ""); !made) {
    return fail("create " + tmp + ": " + causeAfter(made.error().message));
  }
  Handle h = openNoReparse(tmpPath, GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES, false);
  if (!h) return fail("create " + tmp + ": " + lastSystemErrorText());
  Status st = checkCreated(h.get(), tmpPath, tmp);
  if (st) {
    st = writeAll(h.get(), bytes);
    if (!st) st = wrapError("write " + tmp, st.error());
  }
  // The data must be on disk before the rename makes it the file's content.
  if (st && !FlushFileBuffers(h.get())) st = fail("sync " + tmp + ": " + lastSystemErrorText());
  // Renamed through its own handle, so that the file renamed is the one just written.
  auto rename = [&] {
    const std::wstring target = path;
    std::vector<std::uint64_t> buffer(
        (sizeof(FILE_RENAME_INFO) + (target.size() + 1) * sizeof(WCHAR)) / sizeof(std::uint64_t) +
        1);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = TRUE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(target.size() * sizeof(WCHAR));
    std::copy(target.begin(), target.end(), info->FileName);
    info->FileName[target.size()] = L'\0';
    return SetFileInformationByHandle(h.get(), FileRenameInfo, info,
                                      static_cast<DWORD>(buffer.size() * sizeof buffer[0])) != 0;
  };
  if (st && !rename()) {
    // A directory at the name takes no file in its place: it goes, and the rename is tried again.
    st = fail("rename " + tmp + " " + *name + ": " + lastSystemErrorText());
    if (removeEntry(*name) && rename()) st = {};
  }
  if (!st) {
    FILE_DISPOSITION_INFO disposition{TRUE};
    (void)SetFileInformationByHandle(h.get(), FileDispositionInfo, &disposition,
                                     sizeof disposition);
  }
  if (Status closed = h.close(); !closed && st) st = wrapError("close " + *name, closed.error());
  return st;
}

Result<std::vector<std::string>> ConfinedDirectory::names() const {
  auto here = currentPath(impl_->dir.get(), path_);
  if (!here) return tl::unexpected(here.error());
  // The held handle may not list; one that can is opened where it stands and must be the same
  // directory.
  Handle list = openNoReparse(*here, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES, true);
  if (!list) return fail("list " + path_ + ": " + lastSystemErrorText());
  auto held = identifyOpenFile(impl_->dir.get());
  auto opened = identifyOpenFile(list.get());
  if (!held || !opened || held->device != opened->device || held->inode != opened->inode) {
    return fail("list " + path_ + ": moved while it was listed");
  }
  std::vector<std::string> out;
  std::vector<std::uint64_t> buffer(2 * 1024);
  FILE_INFO_BY_HANDLE_CLASS request = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(list.get(), request, buffer.data(),
                                      static_cast<DWORD>(buffer.size() * sizeof buffer[0]))) {
      DWORD err = GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      return fail("list " + path_ + ": " + systemErrorText(err));
    }
    request = FileIdBothDirectoryInfo;
    const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      std::wstring child(entry->FileName, entry->FileNameLength / sizeof(WCHAR));
      if (child != L"." && child != L"..") out.push_back(narrow(child));
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<FileIdentity> ConfinedDirectory::identity() const {
  auto id = identifyOpenFile(impl_->dir.get());
  if (!id) return wrapError("stat " + path_, id.error());
  return id;
}

}  // namespace zevu
