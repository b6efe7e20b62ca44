/*
 * Tests contexts: cancellation reaching children but not parents, callbacks running once,
 * deadlines expiring through the timer thread, the root staying live, and wait() waking on another
 * thread's cancel.
 */
#include "base/context.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace zevu {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsAndCallbacksOnce) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  std::atomic<int> calls = 0;
  child->onDone([&] { ++calls; });
  EXPECT_FALSE(child->done());
  parent->cancel();
  // The second cancel finds the state no longer live and returns at once, so the callback count
  // stays at one.
  parent->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_EQ(child->err(), "context canceled");
  EXPECT_EQ(calls, 1);
  // A callback added after the end runs at once.
  child->onDone([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, ChildCancelLeavesParentAlone) {
  auto parent = Context::withCancel(Context::background());
  auto child = Context::withCancel(parent);
  child->cancel();
  EXPECT_FALSE(parent->done());
}

TEST(Context, DeadlineExpires) {
  auto ctx = Context::withTimeout(Context::background(), 50ms);
  EXPECT_FALSE(ctx->done());
  // A wide bound: the timer thread expires the context about 50 ms in, far sooner than five
  // seconds.
  EXPECT_TRUE(ctx->waitFor(5s));
  EXPECT_EQ(ctx->err(), "context deadline exceeded");
  // make() sees the parent already expired and finishes the new child with that same state before
  // returning it.
  auto child = Context::withCancel(ctx);
  EXPECT_TRUE(child->done()) << "a child of a done context starts done";
}

TEST(Context, BackgroundCannotBeCancelled) {
  // cancel() returns early on the root, so this leaves the one shared root live for every other
  // test.
  Context::background()->cancel();
  EXPECT_FALSE(Context::background()->done());
}

TEST(Context, WaitWakesOnCancelFromAnotherThread) {
  auto ctx = Context::withCancel(Context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  ctx->wait();
  t.join();
  EXPECT_TRUE(ctx->done());
}

}  // namespace
}  // namespace zevu
