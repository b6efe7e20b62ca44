#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/paths.h"
#include "platform/confined_directory.h"
#include "platform/fd_posix.h"
#include "platform/system_error.h"

#if defined(__linux__)
#include <linux/openat2.h>
#endif

namespace zevu {

struct ConfinedDirectory::Impl {
  UniqueFd fd;
};

void ConfinedDirectory::ImplDeleter::operator()(Impl* impl) const { delete impl; }

namespace {

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; O_NOCTTY keeps a terminal
// from becoming ours. Neither matters for the regular files that are all we go on to read.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;

// Opens rel beneath dirfd with no link followed anywhere, or returns -1 with errno set.
int openBeneath(int dirfd, const std::vector<std::string>& parts, const std::string& rel) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  open_how how{};
  how.flags = kReadFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd;
  do {
    fd = static_cast<int>(::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how));
  } while (fd < 0 && errno == EAGAIN);
  // Kernels before 5.6 lack the call, and some sandboxes refuse it: walk by hand then.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return fd;
#endif
  UniqueFd current(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (!current) return -1;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next =
        ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    current.reset(next);
  }
  return ::openat(current.get(), parts.back().c_str(), kReadFlags);
}

}  // namespace

Result<ConfinedDirectory> ConfinedDirectory::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail("open " + path + ": " + lastSystemErrorText());
  return ConfinedDirectory(path, ImplPtr(new Impl{std::move(fd)}));
}

Result<std::string> ConfinedDirectory::readFile(std::string_view rel, std::size_t maxBytes) const {
  std::string name(rel);
  auto parts = splitRelativePath(rel);
  if (!parts) return fail("open " + name + ": invalid relative path");
  UniqueFd fd(openBeneath(impl_->fd.get(), *parts, name));
  if (!fd) {
    // ELOOP and EXDEV are how a refused link shows; say so plainly.
    if (errno == ELOOP || errno == EXDEV) return fail("open " + name + ": is a link");
    return fail("open " + name + ": " + lastSystemErrorText());
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail("stat " + name + ": " + lastSystemErrorText());
  if (!S_ISREG(st.st_mode)) return fail("open " + name + ": not a regular file");
  if (st.st_nlink != 1) return fail("open " + name + ": has more than one link");
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    return fail("read " + name + ": file too large");
  }
  // The size may still change while we read; the read stops just past the limit.
  std::string out;
  if (Status read = readToEnd(fd.get(), out, maxBytes); !read) {
    return wrapError("read " + name, read.error());
  }
  return out;
}

Status ConfinedDirectory::writeNewFile(std::string_view nameView, std::string_view bytes) const {
  std::string name(nameView);
  auto parts = splitRelativePath(name);
  if (!parts || parts->size() != 1) return fail("create " + name + ": invalid file name");
  if (::unlinkat(impl_->fd.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail("remove " + name + ": " + lastSystemErrorText());
  }
  UniqueFd fd(::openat(impl_->fd.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("create " + name + ": " + lastSystemErrorText());
  if (Status st = writeAll(fd.get(), bytes); !st) return wrapError("write " + name, st.error());
  if (Status st = fd.close(); !st) return wrapError("close " + name, st.error());
  return {};
}

}  // namespace zevu
