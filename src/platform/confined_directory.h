// A directory that an untrusted program has been writing to, held open so that the service can
// read what was left there and add files of its own without ever being led outside it.
//
// Every entry is reached from the held directory, one component at a time, and no symbolic
// link, junction or other reparse point is followed in any component. Only regular files with a
// single link are read, each up to a limit given by the caller and without reserving memory from
// a size the program chose; a FIFO or a device never blocks a read. New files are created
// exclusively, after whatever stood at their name has been removed, so that a planted link (soft
// or hard) is replaced rather than written through, and a planted directory cannot keep the
// service's own file from being written. New directories are made from the held one and held in
// turn, so that a tree can be filled without a path being resolved again.
//
// An object is used by one thread at a time; distinct objects are independent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <vector>

#include "base/result.h"
#include "platform/file_identity.h"

namespace zevu {

// A regular file of a confined directory, held open and read in pieces, so that a digest of a
// large file or a range of it costs no more memory than the pieces. Used by one thread at a
// time.
class ConfinedFile {
 public:
  // The size the file had when it was opened; it may have grown or shrunk since.
  std::uint64_t size() const { return size_; }
  // Reads at most buffer.size() bytes from offset; returns how many were read, 0 at the end.
  [[nodiscard]] Result<std::size_t> readAt(std::uint64_t offset, std::span<char> buffer) const;

  struct Impl;

 private:
  friend class ConfinedDirectory;
  struct ImplDeleter {
    void operator()(Impl* impl) const;
  };
  using ImplPtr = std::unique_ptr<Impl, ImplDeleter>;

  ConfinedFile(std::string name, std::uint64_t size, ImplPtr impl)
      : name_(std::move(name)), size_(size), impl_(std::move(impl)) {}

  std::string name_;
  std::uint64_t size_ = 0;
  ImplPtr impl_;
};

class ConfinedDirectory {
 public:
  // Opens the directory at path, which must itself be a directory and not a link to one.
  [[nodiscard]] static Result<ConfinedDirectory> open(const std::string& path);

  // Reads the regular file at rel, a relative path with "/" between its components (no "." or
  // ".." components). Fails when an entry on the way is a link, when the file is not a regular
  // file, has more than one link or holds more than maxBytes bytes.
  [[nodiscard]] Result<std::string> readFile(std::string_view rel, std::size_t maxBytes) const;

  // Opens the regular file at rel under readFile's rules, for reading in pieces.
  [[nodiscard]] Result<ConfinedFile> openFile(std::string_view rel, std::size_t maxBytes) const;

  // Hands the bytes of the file at rel, under readFile's rules, to consume in blocks of at most
  // kReadBlockBytes, holding no more than one block; a file that grows past maxBytes while it is
  // read fails as one that was too large from the start, after its first maxBytes were handed on.
  static constexpr std::size_t kReadBlockBytes = 64 * 1024;
  [[nodiscard]] Status readInBlocks(std::string_view rel, std::size_t maxBytes,
                                    const std::function<void(std::string_view)>& consume) const;

  // Removes the entry called name directly in the directory, whatever it is: a file, a link (the
  // link itself, never what it leads to) or a directory with everything in it, each entry of
  // the tree reached from the held directory with no link followed at any depth. Then creates
  // name anew, owner-only, with bytes. Fails, leaving what it could not remove, when an entry
  // of the tree cannot be removed.
  [[nodiscard]] Status writeNewFile(std::string_view name, std::string_view bytes) const;

  // Removes the entry called name as writeNewFile does, and nothing else; nothing standing there
  // is no failure.
  [[nodiscard]] Status removeEntry(std::string_view name) const;

  // Creates the directory name directly in this one, owner-only, and returns it held. Fails when
  // anything already stands at name; a link standing there is never followed.
  [[nodiscard]] Result<ConfinedDirectory> createDirectory(std::string_view name) const;

  // Writes bytes to a new file beside name, then renames it over whatever stands at name (a
  // directory there is removed first), owner-only, so that no reader sees a half-written file.
  [[nodiscard]] Status replaceFile(std::string_view name, std::string_view bytes) const;

  // The names directly in the directory, in byte order, without "." and "..".
  [[nodiscard]] Result<std::vector<std::string>> names() const;

  // The identity of the directory held, wherever it stands now (it may have been moved).
  [[nodiscard]] Result<FileIdentity> identity() const;

  // The path the directory was opened by.
  const std::string& path() const { return path_; }

  struct Impl;

 private:
  // Frees what the system holds for the directory. Defined beside Impl, so that the moves and
  // the destructor need no definition of their own.
  struct ImplDeleter {
    void operator()(Impl* impl) const;
  };
  using ImplPtr = std::unique_ptr<Impl, ImplDeleter>;

  ConfinedDirectory(std::string path, ImplPtr impl)
      : path_(std::move(path)), impl_(std::move(impl)) {}

  std::string path_;
  ImplPtr impl_;
};

}  // namespace zevu
