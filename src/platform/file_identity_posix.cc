/*
 * Fills FileIdentity from stat results, using lstat for a path so that a link describes itself,
 * and fstat for an open descriptor.
 */
#include <sys/stat.h>

#include <cerrno>

#include "platform/fd_posix.h"
#include "platform/file_identity.h"
#include "platform/system_error.h"

namespace zevu {
namespace {

FileIdentity identityOf(const struct stat& st) {
  auto ns = [](const timespec& t) {
    // Seconds and nanoseconds are joined into one count: 2 s and 5 ns give 2000000005.
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  };
  FileIdentity id;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  // Only the file-type bits are kept, so isDirectory compares with S_IFDIR exactly and a link to a
  // directory reads as a link.
  id.type = static_cast<std::uint32_t>(st.st_mode & S_IFMT);
  id.size = static_cast<std::uint64_t>(st.st_size);
  id.modifiedNs = ns(st.st_mtim);
  id.changedNs = ns(st.st_ctim);
  return id;
}

}  // namespace

bool FileIdentity::isDirectory() const { return type == S_IFDIR; }

Result<std::optional<FileIdentity>> identifyEntry(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR arises when some component of the path is not a directory; like ENOENT, it means no
    // entry stands there.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<FileIdentity>();
    return fail("stat " + path + ": " + lastSystemErrorText());
  }
  return std::optional<FileIdentity>(identityOf(st));
}

Result<FileIdentity> identifyOpenFile(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(lastSystemErrorText());
  return identityOf(st);
}

}  // namespace zevu
