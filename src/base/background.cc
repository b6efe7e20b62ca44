/*
 * Turns a std::system_error from starting a detached thread into a failed Status instead of a
 * throw.
 */
#include "base/background.h"

#include <system_error>
#include <thread>

namespace zevu {

Status startBackground(std::function<void()> task) {
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::system_error&) {
    return fail("start thread: resource temporarily unavailable");
  }
  return {};
}

}  // namespace zevu
