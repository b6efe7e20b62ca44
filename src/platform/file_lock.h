// An exclusive lock on a lock file: how one process claims a folder that another process on the
// same files could otherwise write at the same time. The lock is the system's own (an open file
// description lock, fcntl F_OFD_SETLK, on Linux; LockFileEx on Windows): it is held for as long
// as the FileLock lives and the system releases it when the process ends in any way, a crash or
// a kill included, so that no lock outlives its process. Locks belong to an open file, not to a
// process: a second FileLock on the same file within one process is refused as another
// process's is, which lets a test stand for a second process.
//
// The lock file is opened, or created owner-only when nothing stands at its name, without
// following a link: a link, a directory, a FIFO or anything else but a regular file standing
// there is an error, never a lock. A lock file is never removed, so that nobody locks a file
// that another has just unlinked; it holds no bytes and is never read. Its descriptor (handle)
// is not inherited by children, so no child keeps a lock after its parent has ended. On Windows
// the file cannot be removed or renamed while it is held.
//
// A FileLock is used by one thread at a time; the static functions are safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/result.h"

namespace zevu {

class FileLock {
 public:
  // Takes the exclusive lock of the lock file at path without waiting, creating the file when
  // nothing stands there. The lock held, or nothing when another open file holds it; fails
  // when the file cannot be created, opened or locked for any other reason.
  [[nodiscard]] static Result<std::optional<FileLock>> tryLock(const std::string& path);

  // Whether another open file holds the lock of the lock file at path now; false when nothing
  // stands at path (nothing is created). On Linux the lock is only tested; on Windows, which
  // cannot test a lock, it is taken shared and released at once, and a tryLock elsewhere within
  // that instant is refused.
  [[nodiscard]] static Result<bool> heldElsewhere(const std::string& path);

  // Whether the file locked still stands at the path it was locked by, rather than removed or
  // replaced there (by anyone; the lock file is never removed otherwise), in which case the
  // lock no longer keeps anyone out who locks that path. Always so on Windows, where the file
  // cannot be removed or renamed while it is held.
  [[nodiscard]] Result<bool> inPlace() const;

  // Releases the lock now rather than when the object is destroyed; nothing when none is held.
  void unlock() { impl_.reset(); }
  // True while the lock is held.
  explicit operator bool() const { return impl_ != nullptr; }

  struct Impl;

 private:
  struct ImplDeleter {
    void operator()(Impl* impl) const;
  };
  using ImplPtr = std::unique_ptr<Impl, ImplDeleter>;

  explicit FileLock(ImplPtr impl) : impl_(std::move(impl)) {}

  ImplPtr impl_;
};

}  // namespace zevu
