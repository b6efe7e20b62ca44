#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/paths.h"
#include "platform/fd_posix.h"
#include "platform/file_lock.h"
#include "platform/system_error.h"

namespace zevu {

// Open file description locks rather than flock or classic record locks: they conflict between
// two opens within one process too, a classic lock would be dropped by the close of any other
// descriptor of the file, and unlike flock they can be tested without being taken.
struct FileLock::Impl {
  UniqueFd fd;
  std::string path;
};

void FileLock::ImplDeleter::operator()(Impl* impl) const { delete impl; }

namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for a peer; O_NOCTTY keeps a terminal from
// becoming ours. Neither matters for the regular file that is all a lock is taken on.
constexpr int kLockFileFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// The whole file, however long it may grow.
struct flock wholeFile(short type) {
  struct flock region {};
  region.l_type = type;
  region.l_whence = SEEK_SET;
  return region;
}

Status checkRegular(int fd, const std::string& path, struct stat& st) {
  if (::fstat(fd, &st) != 0) return fail("stat " + path + ": " + lastSystemErrorText());
  if (!S_ISREG(st.st_mode)) return fail("lock " + path + ": not a regular file");
  return {};
}

}  // namespace

Result<std::optional<FileLock>> FileLock::tryLock(const std::string& path) {
  if (Status st = checkPathText("lock", path); !st) return tl::unexpected(st.error());
  // A file unlinked or replaced between the open and the lock is no longer the lock file:
  // whoever locks the one at path would not find it held. The one standing there now is
  // locked instead.
  for (int attempt = 0; attempt < 3; ++attempt) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | kLockFileFlags, 0600));
    if (!fd) return fail("open " + path + ": " + lastSystemErrorText());
    struct stat held;
    if (Status st = checkRegular(fd.get(), path, held); !st) return tl::unexpected(st.error());
    struct flock region = wholeFile(F_WRLCK);
    if (::fcntl(fd.get(), F_OFD_SETLK, &region) != 0) {
      if (errno == EAGAIN || errno == EACCES) return std::optional<FileLock>();
      return fail("lock " + path + ": " + lastSystemErrorText());
    }
    struct stat standing;
    if (::lstat(path.c_str(), &standing) == 0 && standing.st_dev == held.st_dev &&
        standing.st_ino == held.st_ino) {
      return std::optional<FileLock>(FileLock(ImplPtr(new Impl{std::move(fd), path})));
    }
  }
  return fail("lock " + path + ": the lock file keeps being replaced");
}

Result<bool> FileLock::inPlace() const {
  if (!impl_) return false;
  struct stat held, standing;
  if (::fstat(impl_->fd.get(), &held) != 0) {
    return fail("stat " + impl_->path + ": " + lastSystemErrorText());
  }
  if (::lstat(impl_->path.c_str(), &standing) != 0) {
    if (errno == ENOENT) return false;
    return fail("stat " + impl_->path + ": " + lastSystemErrorText());
  }
  return standing.st_dev == held.st_dev && standing.st_ino == held.st_ino;
}

Result<bool> FileLock::heldElsewhere(const std::string& path) {
  if (Status st = checkPathText("lock", path); !st) return tl::unexpected(st.error());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | kLockFileFlags));
  if (!fd && errno == ENOENT) return false;
  if (!fd) return fail("open " + path + ": " + lastSystemErrorText());
  struct stat st;
  if (Status regular = checkRegular(fd.get(), path, st); !regular) {
    return tl::unexpected(regular.error());
  }
  struct flock region = wholeFile(F_WRLCK);
  if (::fcntl(fd.get(), F_OFD_GETLK, &region) != 0) {
    return fail("lock " + path + ": " + lastSystemErrorText());
  }
  return region.l_type != F_UNLCK;
}

}  // namespace zevu
