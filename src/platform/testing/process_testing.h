// A seam for tests of what happens while a child's process group is slow to end. Once runChild
// has killed what is left of an exited child's group, it waits, for up to a few seconds, until
// every process of the group has ended. A process that is slow to end after SIGKILL (one in
// uninterruptible sleep on a slow file system, say) cannot be made on demand, so a test
// lengthens that wait instead: the hook runs on runChild's thread at the start of the wait,
// holding exactly the locks the wait holds, and for as long as it does not return the group
// counts as still ending. GroupEndHold is that hook in the form tests use.
//
// Linux only: on Windows ending a child's Job Object does not wait, so there is nothing to
// lengthen, and the seam is not defined there. Safe from any thread; a hook set while a
// runChild is already past the point of calling it is not called by that runChild.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/process.h"

namespace zevu::test_support {

// Sets the hook that runChild calls with the child it started at the start of the end-of-group
// wait (see above); an empty function removes it.
void setGroupEndingHookForTesting(std::function<void(const ChildSpec&)> hook);

// While it lives, holds every child whose first argument is firstArg in its end-of-group wait
// until release(); the destructor releases them and removes the hook.
class GroupEndHold {
 public:
  explicit GroupEndHold(std::string firstArg) {
    setGroupEndingHookForTesting(
        [state = state_, firstArg = std::move(firstArg)](const ChildSpec& child) {
          if (child.args.empty() || child.args.front() != firstArg) return;
          std::unique_lock lock(state->mu);
          state->reached = true;
          state->cv.notify_all();
          state->cv.wait(lock, [&] { return state->released; });
        });
  }
  ~GroupEndHold() {
    release();
    setGroupEndingHookForTesting(nullptr);
  }
  GroupEndHold(const GroupEndHold&) = delete;
  GroupEndHold& operator=(const GroupEndHold&) = delete;

  // Waits at most timeout for a child to be held; true once one is.
  bool waitReached(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, timeout, [&] { return state_->reached; });
  }
  // Lets every held child, and every later one, go on.
  void release() {
    std::lock_guard lock(state_->mu);
    state_->released = true;
    state_->cv.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool reached = false;
    bool released = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace zevu::test_support
