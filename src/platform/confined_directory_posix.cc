#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/paths.h"
#include "platform/confined_directory.h"
#include "platform/fd_posix.h"
#include "platform/random.h"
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

// The most directories one removal holds open at once. A deeper tree costs no more descriptors:
// what lies below this depth is moved up to the top of the tree first.
constexpr std::size_t kMaxHeldDirectories = 64;

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// The result of removing one entry without descending into it.
enum class Removal { done, notEmpty, failed };

// Removes name in dirfd if it is anything but a directory (a link as itself) or an empty
// directory; reports a directory that still holds entries, and otherwise leaves errno set.
Removal removeOne(int dirfd, const char* name) {
  if (::unlinkat(dirfd, name, 0) == 0 || errno == ENOENT) return Removal::done;
  int unlinkError = errno;
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) return Removal::done;
  if (errno == ENOTEMPTY || errno == EEXIST) return Removal::notEmpty;
  // Not a directory after all: why the unlink failed is the cause to report.
  if (errno == ENOTDIR) errno = unlinkError;
  return Removal::failed;
}

// Opens the directory name in dirfd for listing and for removing what it holds, never through a
// link. The tree is about to go, and whoever left it may have taken away the owner's permission
// to list or change it, so the owner's permissions are given back first where needed.
DirPtr openToEmpty(int dirfd, const char* name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(dirfd, name, kFlags);
  if (fd < 0 && errno == EACCES) {
    (void)::fchmodat(dirfd, name, 0700, AT_SYMLINK_NOFOLLOW);
    fd = ::openat(dirfd, name, kFlags);
  }
  if (fd < 0) return nullptr;
  (void)::fchmod(fd, 0700);
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    int err = errno;
    ::close(fd);
    errno = err;
  }
  return DirPtr(dir);
}

// Removes the directory name in top with everything it holds. Each level is reached from the
// one above it by descriptor and no link is followed, so nothing outside the tree is touched;
// a link inside it is removed as a link.
Status removeTree(int top, const std::string& name) {
  auto failed = [&] { return fail("remove " + name + ": " + lastSystemErrorText()); };
  struct Level {
    DirPtr dir;
    std::string name;        // its name in the level above, or in top
    std::uint64_t scanFrom;  // the count of removals when its current scan began
  };
  std::vector<Level> levels;
  std::uint64_t removals = 0;
  std::uint64_t movedUp = 0;
  DirPtr first = openToEmpty(top, name.c_str());
  if (!first) return failed();
  levels.push_back({std::move(first), name, 0});
  while (!levels.empty()) {
    DIR* dir = levels.back().dir.get();
    const int here = ::dirfd(dir);
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      if (errno != 0) return failed();
      // Scanned to its end, the level should now be empty.
      const int parent = levels.size() == 1 ? top : ::dirfd(levels[levels.size() - 2].dir.get());
      if (::unlinkat(parent, levels.back().name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) {
        ++removals;
        levels.pop_back();
        continue;
      }
      if (errno != ENOTEMPTY && errno != EEXIST) return failed();
      // Directories moved up, or entries the scan missed: scan again, as long as the last
      // scan got somewhere.
      if (removals == levels.back().scanFrom) return failed();
      ::rewinddir(dir);
      levels.back().scanFrom = removals;
      continue;
    }
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    Removal removal = removeOne(here, child.c_str());
    if (removal == Removal::failed) return failed();
    if (removal == Removal::done) {
      ++removals;
      continue;
    }
    if (levels.size() < kMaxHeldDirectories) {
      DirPtr sub = openToEmpty(here, child.c_str());
      if (!sub) return failed();
      levels.push_back({std::move(sub), child, removals});
      continue;
    }
    // Too deep to hold every directory on the way open: move this one to the top of the tree,
    // where a later scan of the top finds it. A name already taken there by a directory that
    // is not empty, or by a file, is passed over; an empty one is replaced, which removes it.
    const int topLevel = ::dirfd(levels.front().dir.get());
    bool moved = false;
    for (int attempt = 0; attempt < 100 && !moved; ++attempt) {
      std::string to = ".moved-up-" + std::to_string(movedUp++);
      if (::renameat(here, child.c_str(), topLevel, to.c_str()) == 0) {
        moved = true;
      } else if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR) {
        return failed();
      }
    }
    if (!moved) return failed();
    ++removals;
  }
  return {};
}

}  // namespace

Result<ConfinedDirectory> ConfinedDirectory::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail("open " + path + ": " + lastSystemErrorText());
  return ConfinedDirectory(path, ImplPtr(new Impl{std::move(fd)}));
}

namespace {

// Opens the regular file at rel beneath dirfd under readFile's rules; size is its size then.
Result<UniqueFd> openRegular(int dirfd, std::string_view rel, std::size_t maxBytes,
                             std::uint64_t& size) {
  std::string name(rel);
  auto parts = splitRelativePath(rel);
  if (!parts) return fail("open " + name + ": invalid relative path");
  UniqueFd fd(openBeneath(dirfd, *parts, name));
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
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

}  // namespace

struct ConfinedFile::Impl {
  UniqueFd fd;
};

void ConfinedFile::ImplDeleter::operator()(Impl* impl) const { delete impl; }

Result<std::size_t> ConfinedFile::readAt(std::uint64_t offset, std::span<char> buffer) const {
  ssize_t n;
  do {
    n = ::pread(impl_->fd.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail("read " + name_ + ": " + lastSystemErrorText());
  return static_cast<std::size_t>(n);
}

Result<std::string> ConfinedDirectory::readFile(std::string_view rel, std::size_t maxBytes) const {
  std::uint64_t size = 0;
  auto fd = openRegular(impl_->fd.get(), rel, maxBytes, size);
  if (!fd) return tl::unexpected(fd.error());
  // The size may still change while we read; the read stops just past the limit.
  std::string out;
  if (Status read = readToEnd(fd->get(), out, maxBytes); !read) {
    return wrapError("read " + std::string(rel), read.error());
  }
  return out;
}

Result<ConfinedFile> ConfinedDirectory::openFile(std::string_view rel, std::size_t maxBytes) const {
  std::uint64_t size = 0;
  auto fd = openRegular(impl_->fd.get(), rel, maxBytes, size);
  if (!fd) return tl::unexpected(fd.error());
  return ConfinedFile(std::string(rel), size,
                      ConfinedFile::ImplPtr(new ConfinedFile::Impl{std::move(*fd)}));
}

namespace {

// The single component name, or a failure worded for operation.
Result<std::string> singleName(std::string_view operation, std::string_view nameView) {
  std::string name(nameView);
  auto parts = splitRelativePath(name);
  if (!parts || parts->size() != 1 || name == "." || name == "..") {
    return fail(std::string(operation) + " " + name + ": invalid file name");
  }
  return name;
}

}  // namespace

Status ConfinedDirectory::removeEntry(std::string_view nameView) const {
  auto name = singleName("remove", nameView);
  if (!name) return tl::unexpected(name.error());
  Removal removal = removeOne(impl_->fd.get(), name->c_str());
  if (removal == Removal::failed) return fail("remove " + *name + ": " + lastSystemErrorText());
  if (removal == Removal::notEmpty) return removeTree(impl_->fd.get(), *name);
  return {};
}

Status ConfinedDirectory::writeNewFile(std::string_view nameView, std::string_view bytes) const {
  auto name = singleName("create", nameView);
  if (!name) return tl::unexpected(name.error());
  if (Status removed = removeEntry(*name); !removed) return removed;
  UniqueFd fd(::openat(impl_->fd.get(), name->c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("create " + *name + ": " + lastSystemErrorText());
  if (Status st = writeAll(fd.get(), bytes); !st) return wrapError("write " + *name, st.error());
  if (Status st = fd.close(); !st) return wrapError("close " + *name, st.error());
  return {};
}

Result<ConfinedDirectory> ConfinedDirectory::createDirectory(std::string_view nameView) const {
  auto name = singleName("mkdir", nameView);
  if (!name) return tl::unexpected(name.error());
  if (::mkdirat(impl_->fd.get(), name->c_str(), 0700) != 0) {
    return fail("mkdir " + *name + ": " + lastSystemErrorText());
  }
  UniqueFd fd(
      ::openat(impl_->fd.get(), name->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail("open " + *name + ": " + lastSystemErrorText());
  return ConfinedDirectory(joinPath(path_, *name), ImplPtr(new Impl{std::move(fd)}));
}

Status ConfinedDirectory::replaceFile(std::string_view nameView, std::string_view bytes) const {
  auto name = singleName("replace", nameView);
  if (!name) return tl::unexpected(name.error());
  auto nonce = randomHex(8);
  if (!nonce) return wrapError("replace " + *name, nonce.error());
  const std::string tmp = *name + ".tmp-" + *nonce;
  const int dir = impl_->fd.get();
  UniqueFd fd(
      ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("create " + tmp + ": " + lastSystemErrorText());
  // The data must be on disk before the rename makes it the file's content.
  Status st = writeAll(fd.get(), bytes);
  if (!st) st = wrapError("write " + tmp, st.error());
  if (st && ::fsync(fd.get()) != 0) st = fail("sync " + tmp + ": " + lastSystemErrorText());
  if (Status closed = fd.close(); !closed && st) st = wrapError("close " + tmp, closed.error());
  if (st && ::renameat(dir, tmp.c_str(), dir, name->c_str()) != 0) {
    // A directory at the name takes no file in its place: it goes, and the rename is tried again.
    const bool directory = errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST;
    st = fail("rename " + tmp + " " + *name + ": " + lastSystemErrorText());
    if (directory && removeEntry(*name) && ::renameat(dir, tmp.c_str(), dir, name->c_str()) == 0) {
      st = {};
    }
  }
  if (!st) ::unlinkat(dir, tmp.c_str(), 0);
  return st;
}

Result<std::vector<std::string>> ConfinedDirectory::names() const {
  // A listing of its own, from the start, so that the held descriptor's position is not shared.
  UniqueFd fd(::openat(impl_->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail("list " + path_ + ": " + lastSystemErrorText());
  DirPtr dir(::fdopendir(fd.get()));
  if (!dir) return fail("list " + path_ + ": " + lastSystemErrorText());
  (void)fd.release();
  std::vector<std::string> out;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) break;
    std::string name = entry->d_name;
    if (name != "." && name != "..") out.push_back(std::move(name));
  }
  if (errno != 0) return fail("list " + path_ + ": " + lastSystemErrorText());
  std::sort(out.begin(), out.end());
  return out;
}

Result<FileIdentity> ConfinedDirectory::identity() const {
  auto id = identifyOpenFile(impl_->fd.get());
  if (!id) return wrapError("stat " + path_, id.error());
  return id;
}

}  // namespace zevu
