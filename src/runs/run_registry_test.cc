#include "runs/run_registry.h"

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace zevu {
namespace {

TEST(RunRegistry, AdmitsOneActiveRunAtATime) {
  RunRegistry registry;
  auto first = registry.admit();
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(first->runID, std::regex("[0-9a-f]{24}")));
  EXPECT_EQ(registry.activeRun(), first->runID);
  EXPECT_EQ(registry.find(first->runID)->Status, "queued");
  EXPECT_FALSE(registry.find(first->runID)->cancel) << "readers never get the run's context";

  auto second = registry.admit();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::conflict);
  EXPECT_EQ(second.error().message, "another run is already active");

  // Only the run that holds the slot frees it.
  registry.release("someone-else");
  EXPECT_EQ(registry.activeRun(), first->runID);
  registry.release(first->runID);
  EXPECT_EQ(registry.activeRun(), "");
  EXPECT_TRUE(registry.admit());
  EXPECT_EQ(registry.all().size(), 2u);
}

TEST(RunRegistry, ConcurrentAdmissionsLetExactlyOneIn) {
  RunRegistry registry;
  std::atomic<int> admitted = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      if (registry.admit()) ++admitted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(registry.all().size(), 1u);
}

// A resumption holds the slot from before it reads the study's folder: nothing starts
// meanwhile, and the slot is either handed to the study or freed.
TEST(RunRegistry, SlotTakenForAResumptionIsHeldUntilTheStudyStartsOrItIsDropped) {
  RunRegistry registry;
  const std::string id(24, 'a');
  {
    auto slot = registry.takeSlotFor(id);
    ASSERT_TRUE(slot);
    EXPECT_TRUE(registry.slotTaken());
    EXPECT_TRUE(registry.studyGoing(id)) << "the study being resumed read as interrupted";
    EXPECT_FALSE(registry.studyGoing(std::string(24, 'b')));
    EXPECT_FALSE(registry.admit());
    EXPECT_FALSE(registry.admitStudy(2));
    auto second = registry.takeSlotFor(id);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "another run is already active");
  }
  EXPECT_FALSE(registry.slotTaken()) << "a dropped slot was kept";
  EXPECT_FALSE(registry.studyGoing(id));

  // Given to the study it was taken for, the slot is the study's until the study frees it.
  StudyState resumed;
  resumed.ID = id;
  resumed.Repeats = 3;
  auto other = registry.takeSlotFor(id);
  ASSERT_TRUE(other);
  StudyState wrong = resumed;
  wrong.ID = std::string(24, 'b');
  auto refused =
      registry.resumeStudy(std::move(*other), wrong, [](const ContextPtr&, const std::string&) {});
  EXPECT_FALSE(refused) << "a slot taken for one study started another";
  EXPECT_FALSE(registry.slotTaken());

  auto slot = registry.takeSlotFor(id);
  ASSERT_TRUE(slot);
  std::promise<std::string> ran;
  auto started = registry.resumeStudy(
      std::move(*slot), resumed,
      [&](const ContextPtr&, const std::string& studyID) { ran.set_value(studyID); });
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_EQ(ran.get_future().get(), id);
  EXPECT_TRUE(registry.slotTaken());
  EXPECT_EQ(registry.findStudy(id)->Repeats, 3);
  registry.releaseStudy(id);
  EXPECT_FALSE(registry.slotTaken());
}

TEST(RunRegistry, RunWhoseTaskCannotStartIsFailedAndFreesTheSlot) {
  RunRegistry registry;
  registry.startTask = [](std::function<void()>) -> Status { return fail("no thread"); };
  bool ran = false;
  auto started = registry.start([&](const ContextPtr&, const std::string&) { ran = true; });
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "could not start run");
  EXPECT_FALSE(ran);
  EXPECT_EQ(registry.activeRun(), "");
  auto runs = registry.all();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Status, "failed");
  EXPECT_EQ(runs[0].Error, "could not start run");
}

TEST(RunRegistry, StartHandsTheBodyItsRunAndContext) {
  RunRegistry registry;
  std::function<void()> task;
  registry.startTask = [&](std::function<void()> t) -> Status {
    task = std::move(t);
    return {};
  };
  std::string seenID;
  ContextPtr seenCtx;
  auto started = registry.start([&](const ContextPtr& ctx, const std::string& id) {
    seenCtx = ctx;
    seenID = id;
  });
  ASSERT_TRUE(started);
  ASSERT_TRUE(task);
  task();
  EXPECT_EQ(seenID, *started);
  ASSERT_TRUE(seenCtx);
  EXPECT_TRUE(registry.cancel(*started));
  EXPECT_TRUE(seenCtx->done()) << "the cancel reaches the run's own context";
}

TEST(RunRegistry, CancelMarksOnlyRunsThatAreStillGoing) {
  struct Case {
    std::string_view status, after;
  } cases[] = {
      {"queued", "cancelling"}, {"running", "cancelling"}, {"cancelling", "cancelling"},
      {"complete", "complete"}, {"failed", "failed"},      {"cancelled", "cancelled"},
  };
  for (const auto& c : cases) {
    RunRegistry registry;
    auto run = registry.admit();
    ASSERT_TRUE(run);
    ASSERT_TRUE(registry.update(run->runID, [&](runState& s) { s.Status = c.status; }));
    EXPECT_TRUE(registry.cancel(run->runID));
    EXPECT_EQ(registry.find(run->runID)->Status, c.after) << c.status;
    EXPECT_EQ(run->ctx->done(), c.after == "cancelling" && c.status != "cancelling") << c.status;
  }
  RunRegistry empty;
  EXPECT_FALSE(empty.cancel("nope"));
  EXPECT_FALSE(empty.update("nope", [](runState&) {}));
  EXPECT_FALSE(empty.find("nope"));
  EXPECT_FALSE(empty.receiptOf("nope"));
}

// A context's callbacks run on the thread that cancels it, and one may take a while (ending a
// child's process group); none may run under the registry's lock, which every reader takes. A
// callback here reads the run from another thread: it must get an answer while the callback is
// still running, and find the run already marked. A cancel that held the lock would leave the
// reader waiting past the generous bound.
TEST(RunRegistry, CancelRunsNoCallbackUnderTheLock) {
  for (bool byStudy : {false, true}) {
    RunRegistry registry;
    std::string studyID;
    if (byStudy) {
      auto study = registry.admitStudy(2);
      ASSERT_TRUE(study);
      studyID = study->runID;
    }
    auto admitted = registry.admit(studyID);
    ASSERT_TRUE(admitted);
    const std::string runID = admitted->runID;
    if (byStudy) {
      ASSERT_TRUE(registry.updateStudy(studyID, [&](StudyState& s) {
        s.Status = runStatus::kRunning;
        s.CurrentRun = runID;
      }));
    }
    // Kept outside the callback: destroying it there would wait for the read to end.
    std::future<std::optional<runState>> reader;
    std::optional<std::string> seen;
    admitted->ctx->onDone([&] {
      reader = std::async(std::launch::async, [&] { return registry.find(runID); });
      if (reader.wait_for(std::chrono::seconds(10)) == std::future_status::ready) {
        seen = reader.get()->Status;
      }
    });
    EXPECT_TRUE(byStudy ? registry.cancelStudy(studyID) : registry.cancel(runID));
    EXPECT_EQ(seen, std::optional<std::string>("cancelling")) << "byStudy " << byStudy;
    EXPECT_TRUE(admitted->ctx->done());
    if (byStudy) EXPECT_EQ(registry.findStudy(studyID)->Status, "cancelling");
  }
}

}  // namespace
}  // namespace zevu
