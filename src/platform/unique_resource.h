// The one owner of a system resource for the platform's system-specific files: a descriptor on
// POSIX (UniqueFd, platform/fd_posix.h), a handle on Windows (Handle, platform/handle_win32.h).
// It closes what it holds when destroyed, so that no error path needs a close of its own. The
// traits say which value holds nothing and how a value is closed.
//
// An owner is used by one thread at a time.
#pragma once

#include <utility>

#include "base/result.h"
#include "platform/system_error.h"

namespace zevu {

// Traits: Native (the value type), none() (the value that holds nothing), normalize(v) (v, or
// none() for another spelling of nothing) and close(v) (true on success; the system's last error
// says why not).
template <class Traits>
class UniqueResource {
 public:
  using Native = typename Traits::Native;

  UniqueResource() = default;
  explicit UniqueResource(Native value) : value_(Traits::normalize(value)) {}
  ~UniqueResource() { reset(); }
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;

  Native get() const { return value_; }
  explicit operator bool() const { return value_ != Traits::none(); }
  // Gives the value up without closing it.
  Native release() { return std::exchange(value_, Traits::none()); }
  // Closes the held value, if any, and holds value instead.
  void reset(Native value = Traits::none()) {
    if (*this) Traits::close(value_);
    value_ = Traits::normalize(value);
  }
  // Closes the held value now and reports the close's own failure, which is where some file
  // systems first show a failed write.
  [[nodiscard]] Status close() {
    if (*this && !Traits::close(release())) return fail(lastSystemErrorText());
    return {};
  }

 private:
  Native value_ = Traits::none();
};

}  // namespace zevu
