#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/confined_directory.h"
#include "platform/system_error.h"

#if defined(__linux__)
#include <linux/openat2.h>
#endif

namespace zevu {

struct ConfinedDirectory::Impl {
  int fd = -1;
  std::string path;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {

// Owns one descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Splits rel at "/"; empty, "." and ".." components make it invalid.
bool splitRelative(std::string_view rel, std::vector<std::string>& parts) {
  std::size_t from = 0;
  for (;;) {
    std::size_t slash = rel.find('/', from);
    std::string_view part =
        rel.substr(from, slash == std::string_view::npos ? slash : slash - from);
    if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
      return false;
    }
    parts.emplace_back(part);
    if (slash == std::string_view::npos) return true;
    from = slash + 1;
  }
}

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
  Fd current(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
  if (current.get() < 0) return -1;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    int next =
        ::openat(current.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    current.reset(next);
  }
  return ::openat(current.get(), parts.back().c_str(), kReadFlags);
}

}  // namespace

ConfinedDirectory::ConfinedDirectory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConfinedDirectory::ConfinedDirectory(ConfinedDirectory&&) noexcept = default;
ConfinedDirectory& ConfinedDirectory::operator=(ConfinedDirectory&&) noexcept = default;
ConfinedDirectory::~ConfinedDirectory() = default;

const std::string& ConfinedDirectory::path() const { return impl_->path; }

Result<ConfinedDirectory> ConfinedDirectory::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (impl->fd < 0) return fail("open " + path + ": " + lastSystemErrorText());
  return ConfinedDirectory(std::move(impl));
}

Result<std::string> ConfinedDirectory::readFile(std::string_view rel, std::size_t maxBytes) const {
  std::string name(rel);
  std::vector<std::string> parts;
  if (!splitRelative(rel, parts)) return fail("open " + name + ": invalid relative path");
  Fd fd(openBeneath(impl_->fd, parts, name));
  if (fd.get() < 0) {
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
  // The size may change while we read: read no more than the limit plus one byte, which is
  // enough to tell that the file has grown past it.
  std::string out;
  char buf[65536];
  for (;;) {
    std::size_t want = std::min(sizeof buf, maxBytes + 1 - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read " + name + ": " + lastSystemErrorText());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > maxBytes) return fail("read " + name + ": file too large");
  }
  return out;
}

Status ConfinedDirectory::writeNewFile(std::string_view nameView, std::string_view bytes) const {
  std::string name(nameView);
  std::vector<std::string> parts;
  if (!splitRelative(name, parts) || parts.size() != 1) {
    return fail("create " + name + ": invalid file name");
  }
  if (::unlinkat(impl_->fd, name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail("remove " + name + ": " + lastSystemErrorText());
  }
  Fd fd(::openat(impl_->fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 0600));
  if (fd.get() < 0) return fail("create " + name + ": " + lastSystemErrorText());
  while (!bytes.empty()) {
    ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + name + ": " + lastSystemErrorText());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failed write can first show at close on some file systems.
  if (::close(fd.release()) != 0) return fail("close " + name + ": " + lastSystemErrorText());
  return {};
}

}  // namespace zevu
