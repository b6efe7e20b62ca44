/*
 * Implements the files.h functions with POSIX calls. Each one first rejects bad path text through
 * checkPathText, creates with mode 0600 for files or 0700 for directories, and reports any failure
 * as a Status naming the operation and the path. Every write hands its descriptor to
 * writeAndClose, which owns it from then on. replaceFileAtomically writes a synced temporary
 * sibling and renames it over the target. createNewDirectory calls createDirectories only to make
 * missing parents.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/paths.h"
#include "platform/fd_posix.h"
#include "platform/random.h"
#include "platform/system_error.h"

namespace zevu {
namespace {

// Writes bytes to an open descriptor and closes it; the close is checked because on some file
// systems it is where a failed write shows up.
Status writeAndClose(UniqueFd fd, const std::string& path, std::string_view bytes, bool sync) {
  Status st = writeAll(fd.get(), bytes);
  if (!st) st = wrapError("write " + path, st.error());
  if (st && sync && ::fsync(fd.get()) != 0)
    st = fail("sync " + path + ": " + lastSystemErrorText());
  // The close always runs so the descriptor is released, but its error replaces st only when no
  // earlier step failed; the first failure is the one reported.
  if (Status closed = fd.close(); !closed && st) st = wrapError("close " + path, closed.error());
  return st;
}

}  // namespace

Result<std::string> readWholeFile(const std::string& path) {
  if (Status st = checkPathText("open", path); !st) return tl::unexpected(st.error());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("open " + path + ": " + lastSystemErrorText());
  std::string out;
  struct stat st;
  // The size only reserves capacity, so a failed fstat, or a pipe or device with no useful size,
  // just skips the reservation.
  bool known = ::fstat(fd.get(), &st) == 0;
  // A directory opens read-only without error on POSIX, so it is refused here with EISDIR instead.
  if (known && S_ISDIR(st.st_mode)) return fail("read " + path + ": " + systemErrorText(EISDIR));
  if (known && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  }
  if (Status read = readToEnd(fd.get(), out); !read) return wrapError("read " + path, read.error());
  return out;
}

Status writeWholeFile(const std::string& path, std::string_view bytes) {
  if (Status st = checkPathText("open", path); !st) return st;
  // O_TRUNC drops the old content, so a shorter write leaves no tail of a longer one.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd) return fail("open " + path + ": " + lastSystemErrorText());
  // The mode given to open applies only to a new file; one that existed keeps its own.
  if (::fchmod(fd.get(), 0600) != 0) return fail("chmod " + path + ": " + lastSystemErrorText());
  return writeAndClose(std::move(fd), path, bytes, false);
}

Status writeNewFile(const std::string& path, std::string_view bytes) {
  if (Status st = checkPathText("open", path); !st) return st;
  // O_EXCL makes the create fail when any entry stands at path, a link included, so nothing that
  // exists is ever truncated or written through.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail("open " + path + ": " + lastSystemErrorText());
  return writeAndClose(std::move(fd), path, bytes, false);
}

Status replaceFileAtomically(const std::string& path, std::string_view bytes) {
  if (Status st = checkPathText("replace", path); !st) return st;
  // The random suffix keeps concurrent replacements of one path apart, and O_EXCL fails rather
  // than reuse a name that already exists.
  auto nonce = randomHex(8);
  if (!nonce) return wrapError("replace " + path, nonce.error());
  std::string tmp = path + ".tmp-" + *nonce;
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return fail("open " + tmp + ": " + lastSystemErrorText());
  // The data must be on disk before the rename makes it the file's content.
  if (Status st = writeAndClose(std::move(fd), tmp, bytes, true); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // rename swaps the entry in one step, so a reader sees either the old content or the new; on
  // failure the temporary is removed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // The error text is taken before unlink, which could overwrite errno.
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
  // Walks the path one component at a time, so /a/b tries /a and then /a/b; the root and the empty
  // component of a trailing slash are skipped.
  for (const auto& part : whole) {
    sofar /= part;
    if (part == "/" || part.empty()) continue;
    std::string dir = fromFsPath(sofar);
    if (::mkdir(dir.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st;
    // EEXIST passes only when stat finds a directory; stat follows links, so a link to a directory
    // passes too. A file in the way is reported as ENOTDIR.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return fail("mkdir " + dir + ": " + systemErrorText(static_cast<unsigned long>(err)));
  }
  return {};
}

Status createNewDirectory(const std::string& path) {
  if (Status st = checkPathText("mkdir", path); !st) return st;
  // The first try makes path directly, and only ENOENT, a missing parent, leads on; EEXIST for
  // anything at path fails at once.
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  if (errno != ENOENT) return fail("mkdir " + path + ": " + lastSystemErrorText());
  // Only a missing parent is made first: what stands at path itself is never taken over.
  const std::filesystem::path parent = toFsPath(path).parent_path();
  // A single relative name has an empty parent, so nothing is made before the retry.
  if (!parent.empty()) {
    if (Status st = createDirectories(fromFsPath(parent)); !st) return st;
  }
  // The retry still fails if another process created path in the meantime.
  if (::mkdir(path.c_str(), 0700) != 0) return fail("mkdir " + path + ": " + lastSystemErrorText());
  return {};
}

}  // namespace zevu
