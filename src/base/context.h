// Cancellable contexts: a tree of scopes, each with an optional deadline, through which a
// request or a run tells the work it started to stop. A context is done once it or any of its
// ancestors is cancelled or its deadline passes; it then stays done. Work that waits (a child
// process, a sleep) registers a callback or waits on the context.
//
// Contexts are shared through std::shared_ptr and are safe to use from any number of threads.
// cancel() never blocks on other work: it marks the context and its descendants done and runs
// their callbacks on the calling thread, without holding any lock of its own while they run.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zevu {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  using Clock = std::chrono::steady_clock;
  using CallbackId = std::uint64_t;

  // Returns the root context: never done, never cancellable.
  static ContextPtr background();
  // Returns a new context that is done when cancelled or when parent is done.
  static ContextPtr withCancel(const ContextPtr& parent);
  // Returns a new cancellable context that is also done once timeout has passed.
  static ContextPtr withTimeout(const ContextPtr& parent, Clock::duration timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Marks this context and all its descendants done with "context canceled".
  void cancel();
  // Returns true once the context is done.
  bool done() const;
  // Returns why the context is done: "context canceled", "context deadline exceeded", or empty.
  std::string err() const;
  // Blocks until the context is done or timeout has passed; returns done().
  bool waitFor(Clock::duration timeout) const;
  // Blocks until the context is done.
  void wait() const;

  // Runs fn once when the context becomes done (at once, on this thread, if it already is).
  // Returns an id for removeCallback; fn must not call back into this context's callbacks.
  CallbackId onDone(std::function<void()> fn);
  // Forgets a callback that has not run yet; one already running may still be running.
  void removeCallback(CallbackId id);

 private:
  enum class State { live, cancelled, expired };
  explicit Context(ContextPtr parent, std::optional<Clock::time_point> deadline);
  static ContextPtr make(const ContextPtr& parent, std::optional<Clock::time_point> deadline);
  void finish(State why);
  friend class DeadlineTimer;

  ContextPtr parent_;
  std::optional<Clock::time_point> deadline_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  State state_ = State::live;
  std::vector<std::weak_ptr<Context>> children_;
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks_;
  CallbackId nextId_ = 1;
};

}  // namespace zevu
