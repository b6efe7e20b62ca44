#include "base/paths.h"
#include "platform/file_lock.h"
#include "platform/handle_win32.h"
#include "platform/system_error.h"
#include "platform/wide_text.h"

namespace zevu {

struct FileLock::Impl {
  Handle file;
};

namespace {

// The first byte alone: a lock may lie past a file's end, and a lock file holds nothing.
constexpr DWORD kLockedBytes = 1;

// How often a refused lock is tried again, and how long apart: another's test of the lock holds
// it for an instant, which is not to be taken for a holder.
constexpr int kLockAttempts = 5;
constexpr DWORD kLockRetryMs = 10;

// Shared for reading and writing, so that another can open the file to try its lock, and never
// for deletion, so that nobody removes or replaces it while it is open. A reparse point is
// opened as itself, never followed. A new file takes the owner-only access its folder passes on.
Handle openLockFile(const std::string& path, DWORD access, DWORD disposition) {
  return Handle(CreateFileW(widen(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, disposition,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

Status checkRegular(HANDLE h, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) {
    return fail("stat " + path + ": " + lastSystemErrorText());
  }
  constexpr DWORD kNotRegular =
      FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE;
  if ((info.dwFileAttributes & kNotRegular) != 0 || GetFileType(h) != FILE_TYPE_DISK) {
    return fail("lock " + path + ": not a regular file");
  }
  return {};
}

}  // namespace

// The system would release the lock with the handle, but only "in time"; unlocked first, it is
// free for the next taker at once.
void FileLock::ImplDeleter::operator()(Impl* impl) const {
  OVERLAPPED at{};
  UnlockFileEx(impl->file.get(), 0, kLockedBytes, 0, &at);
  delete impl;
}

Result<std::optional<FileLock>> FileLock::tryLock(const std::string& path) {
  if (Status st = checkPathText("lock", path); !st) return tl::unexpected(st.error());
  Handle h = openLockFile(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!h) return fail("open " + path + ": " + lastSystemErrorText());
  if (Status st = checkRegular(h.get(), path); !st) return tl::unexpected(st.error());
  for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
    if (attempt > 0) Sleep(kLockRetryMs);
    OVERLAPPED at{};
    if (LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kLockedBytes, 0,
                   &at)) {
      return std::optional<FileLock>(FileLock(ImplPtr(new Impl{std::move(h)})));
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION) {
      return fail("lock " + path + ": " + lastSystemErrorText());
    }
  }
  return std::optional<FileLock>();
}

// Opened without sharing deletion, the file can be neither removed nor renamed while held.
Result<bool> FileLock::inPlace() const { return impl_ != nullptr; }

Result<bool> FileLock::heldElsewhere(const std::string& path) {
  if (Status st = checkPathText("lock", path); !st) return tl::unexpected(st.error());
  Handle h = openLockFile(path, GENERIC_READ, OPEN_EXISTING);
  if (!h) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return false;
    return fail("open " + path + ": " + systemErrorText(err));
  }
  if (Status st = checkRegular(h.get(), path); !st) return tl::unexpected(st.error());
  OVERLAPPED at{};
  if (LockFileEx(h.get(), LOCKFILE_FAIL_IMMEDIATELY, 0, kLockedBytes, 0, &at)) {
    UnlockFileEx(h.get(), 0, kLockedBytes, 0, &at);
    return false;
  }
  if (GetLastError() == ERROR_LOCK_VIOLATION) return true;
  return fail("lock " + path + ": " + lastSystemErrorText());
}

}  // namespace zevu
