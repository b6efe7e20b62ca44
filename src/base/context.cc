#include "base/context.h"

#include <map>
#include <thread>

namespace zevu {

// One thread serves every deadline of the process: contexts with a time limit are few and
// short-lived, so a sorted map and one condition variable are enough.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives as long as the process
    return *timer;
  }

  void add(Context::Clock::time_point when, const std::weak_ptr<Context>& ctx) {
    std::lock_guard lock(mu_);
    due_.emplace(when, ctx);
    cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = due_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      std::weak_ptr<Context> weak = first->second;
      due_.erase(first);
      lock.unlock();
      if (auto ctx = weak.lock()) ctx->finish(Context::State::expired);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context>> due_;
};

Context::Context(ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {}

Context::~Context() = default;

ContextPtr Context::background() {
  static ContextPtr root(new Context(nullptr, std::nullopt));
  return root;
}

ContextPtr Context::make(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  ContextPtr ctx(new Context(parent, deadline));
  // The root is never done, so its children need no place in its list, which every request of
  // the HTTP server would otherwise take the one lock of to join.
  if (parent && parent.get() != background().get()) {
    std::unique_lock lock(parent->mu_);
    if (parent->state_ != State::live) {
      State why = parent->state_;
      lock.unlock();
      ctx->finish(why);
      return ctx;
    }
    // Forget children that are gone, so a long-lived parent does not grow without bound.
    std::erase_if(parent->children_, [](const std::weak_ptr<Context>& c) { return c.expired(); });
    parent->children_.push_back(ctx);
  }
  if (deadline) DeadlineTimer::instance().add(*deadline, ctx);
  return ctx;
}

ContextPtr Context::withCancel(const ContextPtr& parent) { return make(parent, std::nullopt); }

ContextPtr Context::withTimeout(const ContextPtr& parent, Clock::duration timeout) {
  return make(parent, Clock::now() + timeout);
}

void Context::cancel() {
  if (this == background().get()) return;
  finish(State::cancelled);
}

void Context::finish(State why) {
  std::vector<std::weak_ptr<Context>> children;
  std::vector<std::pair<CallbackId, std::function<void()>>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (state_ != State::live) return;
    state_ = why;
    children.swap(children_);
    callbacks.swap(callbacks_);
    cv_.notify_all();
  }
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->finish(why);
  }
  for (auto& [id, fn] : callbacks) fn();
}

bool Context::done() const {
  std::lock_guard lock(mu_);
  return state_ != State::live;
}

std::string Context::err() const {
  std::lock_guard lock(mu_);
  switch (state_) {
    case State::live:
      return "";
    case State::cancelled:
      return "context canceled";
    case State::expired:
      return "context deadline exceeded";
  }
  return "";
}

bool Context::waitFor(Clock::duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return state_ != State::live; });
}

void Context::wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return state_ != State::live; });
}

Context::CallbackId Context::onDone(std::function<void()> fn) {
  std::unique_lock lock(mu_);
  CallbackId id = nextId_++;
  if (state_ != State::live) {
    lock.unlock();
    fn();
    return id;
  }
  callbacks_.emplace_back(id, std::move(fn));
  return id;
}

void Context::removeCallback(CallbackId id) {
  std::lock_guard lock(mu_);
  std::erase_if(callbacks_, [id](const auto& entry) { return entry.first == id; });
}

}  // namespace zevu
