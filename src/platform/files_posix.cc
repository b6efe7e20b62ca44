#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/paths.h"
#include "platform/random.h"
#include "platform/system_error.h"

namespace zevu {
namespace {

Status writeAll(int fd, const std::string& path, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write " + path + ": " + lastSystemErrorText());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes bytes to an open descriptor and closes it; the close is checked because on some file
// systems it is where a failed write shows up.
Status writeAndClose(int fd, const std::string& path, std::string_view bytes, bool sync) {
  Status st = writeAll(fd, path, bytes);
  if (st && sync && ::fsync(fd) != 0) st = fail("sync " + path + ": " + lastSystemErrorText());
  if (::close(fd) != 0 && st) st = fail("close " + path + ": " + lastSystemErrorText());
  return st;
}

// A NUL byte would cut the path short: the system would be handed another name.
Status checkPathText(const std::string& operation, const std::string& path) {
  if (!isPathText(path)) return fail(operation + " " + path + ": invalid characters in path");
  return {};
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  if (Status st = checkPathText("open", path); !st) return tl::unexpected(st.error());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("open " + path + ": " + lastSystemErrorText());
  std::string out;
  struct stat st;
  bool known = ::fstat(fd, &st) == 0;
  if (known && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return fail("read " + path + ": " + systemErrorText(EISDIR));
  }
  if (known && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::string cause = lastSystemErrorText();
      ::close(fd);
      return fail("read " + path + ": " + cause);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status writeWholeFile(const std::string& path, std::string_view bytes) {
  if (Status st = checkPathText("open", path); !st) return st;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open " + path + ": " + lastSystemErrorText());
  // The mode given to open applies only to a new file; one that existed keeps its own.
  if (::fchmod(fd, 0600) != 0) {
    std::string cause = lastSystemErrorText();
    ::close(fd);
    return fail("chmod " + path + ": " + cause);
  }
  return writeAndClose(fd, path, bytes, false);
}

Status writeNewFile(const std::string& path, std::string_view bytes) {
  if (Status st = checkPathText("open", path); !st) return st;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open " + path + ": " + lastSystemErrorText());
  return writeAndClose(fd, path, bytes, false);
}

Status replaceFileAtomically(const std::string& path, std::string_view bytes) {
  if (Status st = checkPathText("replace", path); !st) return st;
  unsigned char nonce[8];
  if (auto st = readRandom(nonce, sizeof nonce); !st)
    return wrapError("replace " + path, st.error());
  std::string tmp = path + ".tmp-";
  for (unsigned char b : nonce) {
    tmp += "0123456789abcdef"[b >> 4];
    tmp += "0123456789abcdef"[b & 15];
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open " + tmp + ": " + lastSystemErrorText());
  // The data must be on disk before the rename makes it the file's content.
  if (Status st = writeAndClose(fd, tmp, bytes, true); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string cause = lastSystemErrorText();
    ::unlink(tmp.c_str());
    return fail("rename " + tmp + " " + path + ": " + cause);
  }
  return {};
}

Status createDirectories(const std::string& path) {
  if (Status st = checkPathText("mkdir", path); !st) return st;
  std::filesystem::path whole = toFsPath(path);
  std::filesystem::path sofar;
  for (const auto& part : whole) {
    sofar /= part;
    if (part == "/" || part.empty()) continue;
    std::string dir = fromFsPath(sofar);
    if (::mkdir(dir.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return fail("mkdir " + dir + ": " + systemErrorText(static_cast<unsigned long>(err)));
  }
  return {};
}

}  // namespace zevu
