// The intake: events raised while a dispatch runs are staged and dispatched after it, in order,
// within the queue's limits; every way out of an outer event leaves the queue empty.
#include <cstdlib>
#include <string>

#include "ui/runtime/dispatch/dispatch_test_support.h"

namespace ui {
namespace {

// SetUp starts the runtime with the options DispatchTest prepared, so a test that needs other
// options must set them before start(), as EventIntakeAllocationTest does.
class EventIntakeTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    start();
  }
  PlatformEvent timer(std::uint64_t id) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::timer);
    e.payload.timer = TimerPayload{id, 0};
    return e;
  }
  // While the application handles the timer with that id, raise runs inside the dispatch.
  void raiseDuringTimer(std::uint64_t id, std::function<void()> raise) {
    // This replaces the handler that was there, and raise is kept by copy. Whatever raise captured
    // by reference has to live until the outer deliver returns.
    app_.onEvent = [this, id, raise](RuntimeState&, const RuntimeEvent& e) {
      if (e.eventKind() == RuntimeEventKind::timer && e.payload.timer.id == id) raise();
      return PlatformError::Success;
    };
  }
  std::vector<std::uint64_t> timerIds() const {
    std::vector<std::uint64_t> ids;
    for (const RuntimeEvent& e : app_.events)
      if (e.eventKind() == RuntimeEventKind::timer) ids.push_back(e.payload.timer.id);
    return ids;
  }
  // An idle intake has given up its item array, not just emptied it, and has put pendingError back
  // to Success, so the next outer event doesn't start with an old failure.
  void expectIdle() {
    EXPECT_FALSE(intake_.dispatching);
    EXPECT_EQ(intake_.pendingError, PlatformError::Success);
    EXPECT_EQ(intake_.queue.queued, 0u);
    EXPECT_EQ(intake_.queue.bytes, 0u);
    EXPECT_EQ(intake_.queue.items, nullptr);
  }
  std::vector<PlatformError> answers_;
};

TEST_F(EventIntakeTest, AnEventRaisedDuringADispatchRunsRightAfterItAndItsOwnRaisesAfterThat) {
  // Timer 1 stages 2 and 3. Timer 4 is raised while 2 is handled, when 3 is already waiting, so it
  // runs last: 1, 2, 3, 4.
  raiseDuringTimer(1, [this] {
    answers_.push_back(deliver(timer(2)));
    answers_.push_back(deliver(timer(3)));
    // Timer 1 is already in the list here, so an event is recorded before its handler runs. Timers
    // 2 and 3 have been accepted but not handled.
    EXPECT_EQ(timerIds(), std::vector<std::uint64_t>{1});  // nothing re-entrant
  });
  // The old handler is copied first and captured by value, because the assignment below replaces
  // app_.onEvent. A wrapper that called app_.onEvent itself would call itself without end.
  auto outer = app_.onEvent;
  app_.onEvent = [this, outer](RuntimeState& s, const RuntimeEvent& e) {
    if (e.eventKind() == RuntimeEventKind::timer && e.payload.timer.id == 2) answers_.push_back(deliver(timer(4)));
    return outer(s, e);
  };
  ASSERT_EQ(deliver(timer(1)), PlatformError::Success);
  EXPECT_EQ(timerIds(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // One answer each for timers 2, 3 and 4. Success for a staged event means it was accepted, not
  // that it has run.
  EXPECT_EQ(answers_, std::vector<PlatformError>(3, PlatformError::Success));
  expectIdle();
}

TEST_F(EventIntakeTest, ARunOfFrameRequestsIsStagedOnceAndAFrameRequestAfterAnotherEventAgain) {
  raiseDuringTimer(1, [this] {
    // Five requests in a row leave one item. Timer 2 then ends the run, so the next request is
    // staged anew: 1 + 1 + 1 = 3 items.
    for (int i = 0; i < 5; ++i) answers_.push_back(deliver(makePlatformEvent(PlatformEventKind::frame_requested)));
    EXPECT_EQ(intake_.queue.queued, 1u);
    deliver(timer(2));
    deliver(makePlatformEvent(PlatformEventKind::frame_requested));
    EXPECT_EQ(intake_.queue.queued, 3u);
  });
  ASSERT_EQ(deliver(timer(1)), PlatformError::Success);
  EXPECT_EQ(app_.count(RuntimeEventKind::lifecycle), 1u);  // one frame published, the second had nothing pending
  EXPECT_EQ(runtime_->frameCounter, 1u);
  expectIdle();
}

TEST_F(EventIntakeTest, The4097thStagedEventIsRefusedAndTheOuterEventEndsWithTheSameError) {
  raiseDuringTimer(1, [this] {
    // The ASSERT only leaves this lambda, not the test, so the expectations after the outer
    // deliver still run.
    for (std::uint64_t i = 0; i < kMaxStagedEvents; ++i) ASSERT_EQ(deliver(timer(100 + i)), PlatformError::Success);
    answers_.push_back(deliver(timer(9999)));
  });
  // The overflow is reported twice: to the handler that raised the event, and by the outer deliver
  // even though that handler returned Success.
  EXPECT_EQ(deliver(timer(1)), PlatformError::HostEventQueueFull);
  EXPECT_EQ(answers_, std::vector<PlatformError>{PlatformError::HostEventQueueFull});
  EXPECT_EQ(timerIds(), std::vector<std::uint64_t>{1});  // the queue was discarded
  expectIdle();

  // A fresh event is handled normally afterwards, so the refusal does not outlast the outer event
  // it belongs to.
  app_.onEvent = nullptr;
  EXPECT_EQ(deliver(timer(2)), PlatformError::Success);
  EXPECT_EQ(timerIds(), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(EventIntakeTest, ADropWhosePathsPassTheBudgetIsRefused) {
  // The second path alone is as long as the whole byte budget, so the 6 bytes of "/tmp/a" already
  // take the drop past it.
  const std::string big(kStagedEventByteBudget, 'x');
  const Text paths[] = {Text("/tmp/a"), Text(big)};
  raiseDuringTimer(1, [&] {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::files_dropped);
    e.payload.filesDropped = FilesDroppedPayload{1, Text(""), paths, 2, 0, 0, false};
    answers_.push_back(deliver(e));
    // The drop is refused whole: no item is queued with only some of its paths.
    EXPECT_EQ(intake_.queue.queued, 0u);
  });
  EXPECT_EQ(deliver(timer(1)), PlatformError::HostEventQueueFull);
  EXPECT_EQ(answers_, std::vector<PlatformError>{PlatformError::HostEventQueueFull});
  EXPECT_EQ(app_.count(RuntimeEventKind::files_dropped), 0u);
  expectIdle();
}

TEST_F(EventIntakeTest, AStagedEventOwnsCopiesOfItsTexts) {
  std::string name = "app.about";
  std::string first = "/tmp/one", second = "/tmp/two";
  const Text paths[] = {Text(first), Text(second)};
  // The capture is by reference because the lambda overwrites the very strings the events were
  // built from.
  raiseDuringTimer(1, [&] {
    PlatformEvent menu = makePlatformEvent(PlatformEventKind::menu_command);
    menu.payload.menuCommand = MenuCommandPayload{Text(name), 1};
    deliver(menu);
    PlatformEvent drop = makePlatformEvent(PlatformEventKind::files_dropped);
    drop.payload.filesDropped = FilesDroppedPayload{1, Text("canvas"), paths, 2, 0, 0, false};
    deliver(drop);
    // Both events count a fixed size plus their text bytes: 9 for "app.about", 6 for "canvas" and
    // 8 for each path, 31 together. The drop also pays for its copied array of two Text values.
    EXPECT_EQ(intake_.queue.bytes, 2 * kStagedEventAccountedBytes + name.size() + 6 + first.size() + second.size() +
                                       2 * sizeof(Text));
    // The host's buffers are gone before the staged events run.
    name.assign(name.size(), '#');
    // The length stays the same, so the characters are overwritten in place. An event that still
    // pointed at these strings would show '#' characters in the checks below.
    first.assign(first.size(), '#');
    second.assign(second.size(), '#');
  });
  std::vector<std::string> seenPaths;
  auto outer = app_.onEvent;
  app_.onEvent = [&](RuntimeState& s, const RuntimeEvent& e) {
    if (e.eventKind() == RuntimeEventKind::files_dropped)
      for (std::size_t i = 0; i < e.payload.filesDropped.pathCount; ++i)
        seenPaths.emplace_back(e.payload.filesDropped.paths[i].view());
    return outer(s, e);
  };
  ASSERT_EQ(deliver(timer(1)), PlatformError::Success);
  EXPECT_EQ(app_.commands, std::vector<std::string>{"app.about"});
  EXPECT_EQ(seenPaths, (std::vector<std::string>{"/tmp/one", "/tmp/two"}));
  expectIdle();
}

TEST_F(EventIntakeTest, AFullQueueIsDispatchedInOrderAcrossTheMoveToTheFront) {
  // 4,096 staged timers: near the end the last items move to the front of the array.
  raiseDuringTimer(1, [this] {
    // This fills the queue to its limit without passing it, and the 4,096 dispatches that follow
    // are just as many as one turn allows.
    for (std::uint64_t i = 0; i < kMaxStagedEvents; ++i) deliver(timer(100 + i));
  });
  ASSERT_EQ(deliver(timer(1)), PlatformError::Success);
  std::vector<std::uint64_t> want{1};
  for (std::uint64_t i = 0; i < kMaxStagedEvents; ++i) want.push_back(100 + i);
  // The whole list of 4,097 ids is compared, so an item lost, doubled or swapped in the move would
  // show.
  EXPECT_EQ(timerIds(), want);
  expectIdle();
}

TEST_F(EventIntakeTest, AFailingStagedEventEndsTheTurnAndDiscardsTheRest) {
  raiseDuringTimer(1, [this] {
    PlatformEvent bad = makePlatformEvent(PlatformEventKind::menu_command);
    bad.payload.menuCommand = MenuCommandPayload{Text(".."), 1};
    // The bad command is staged ahead of timer 2, so timer 2 is still waiting when the failure
    // ends the turn and is dropped with the queue.
    deliver(bad);
    deliver(timer(2));
  });
  EXPECT_EQ(deliver(timer(1)), PlatformError::InvalidCommand);
  EXPECT_EQ(timerIds(), std::vector<std::uint64_t>{1});
  expectIdle();
}

TEST_F(EventIntakeTest, MoreThan4096StagedDispatchesInOneTurnEndItWithTheTurnLimit) {
  // Each staged timer raises the next one, so the queue never holds more than one.
  app_.onEvent = [this](RuntimeState&, const RuntimeEvent& e) {
    if (e.eventKind() == RuntimeEventKind::timer) deliver(timer(e.payload.timer.id + 1));
    return PlatformError::Success;
  };
  EXPECT_EQ(deliver(timer(0)), PlatformError::HostEventTurnLimit);
  // The outer timer 0 is not counted against the limit. Timers 1 to 4096 are the staged
  // dispatches, which makes 4,097 handled, and the timer raised by the last of them never reaches
  // the application.
  EXPECT_EQ(timerIds().size(), 1 + kMaxStagedDispatchesPerTurn);
  expectIdle();
}

TEST_F(EventIntakeTest, TheHostFlowCallbackIsTheIntakeWithoutAHookAndRefusesWithOne) {
  const PlatformEvent five = timer(5);
  EXPECT_EQ(onHostFlowPlatformEvent(&intake_, &five), PlatformError::Success);
  EXPECT_EQ(timerIds(), std::vector<std::uint64_t>{5});
  intake_.hostFlowHook = [](const void*, std::size_t, void*, std::size_t) -> std::size_t { return 0; };
  const PlatformEvent t = timer(6);
  // With a hook set the event is refused before the application sees it, so timer 6 is missing
  // from the list below.
  EXPECT_EQ(onHostFlowPlatformEvent(&intake_, &t), PlatformError::UnsupportedService);
  EXPECT_EQ(timerIds(), std::vector<std::uint64_t>{5});
}

// An allocator over the C heap that refuses once its budget of allocations is used up.
struct LimitedHeap {
  // Counts down to 0, and only exactly 0 refuses; a negative start would not refuse.
  int allowed = 0;
  // Blocks handed out and not yet released; 0 at the end of a test means nothing was leaked.
  int live = 0;
  static void* allocate(void* c, std::size_t length, std::size_t, std::uintptr_t) {
    auto* heap = static_cast<LimitedHeap*>(c);
    if (heap->allowed == 0) return nullptr;
    --heap->allowed;
    ++heap->live;
    return std::malloc(length);
  }
  // A release does not raise allowed again, so the budget limits the total number of allocations,
  // not how many are live at once.
  static void release(void* c, void* address, std::size_t, std::size_t, std::uintptr_t) {
    --static_cast<LimitedHeap*>(c)->live;
    std::free(address);
  }
};
const AllocatorOperations kLimitedHeap{LimitedHeap::allocate, LimitedHeap::release};

class EventIntakeAllocationTest : public DispatchTest {
 protected:
  void SetUp() override {
    DispatchTest::SetUp();
    // The allocator has to be in options_ before start(). heap_.allowed is still 0 at that point,
    // so starting the runtime gets no memory from this heap.
    options_.allocator = Allocator{&heap_, &kLimitedHeap};
    start();
  }
  // Returns the outer timer's result; what the staged menu command was answered goes to answers_,
  // so a test can check both.
  PlatformError stageMenuCommandDuringATimer() {
    app_.onEvent = [this](RuntimeState&, const RuntimeEvent& e) {
      if (e.eventKind() == RuntimeEventKind::timer) {
        PlatformEvent menu = makePlatformEvent(PlatformEventKind::menu_command);
        menu.payload.menuCommand = MenuCommandPayload{Text("app.about"), 1};
        answers_.push_back(deliver(menu));
      }
      return PlatformError::Success;
    };
    PlatformEvent t = makePlatformEvent(PlatformEventKind::timer);
    return deliver(t);
  }
  LimitedHeap heap_;
  std::vector<PlatformError> answers_;
};

TEST_F(EventIntakeAllocationTest, ACopyOrAnItemArrayThatCannotBeHadIsOutOfMemoryAndLeavesNothingBehind) {
  for (int allowed : {0, 1}) {  // 0: the text block fails; 1: the block is had, the item array is not
    SCOPED_TRACE(allowed);
    heap_.allowed = allowed;
    answers_.clear();
    app_.commands.clear();
    EXPECT_EQ(stageMenuCommandDuringATimer(), PlatformError::OutOfMemory);
    EXPECT_EQ(answers_, std::vector<PlatformError>{PlatformError::OutOfMemory});
    EXPECT_TRUE(app_.commands.empty());
    // With one allocation allowed, the text block was already taken when the item array failed, so
    // this shows that the block is given back.
    EXPECT_EQ(heap_.live, 0);
    EXPECT_FALSE(intake_.dispatching);
    EXPECT_EQ(intake_.pendingError, PlatformError::Success);
  }
  // Two allocations, the text block and the item array, are enough to stage the command, and both
  // are released once it has been dispatched.
  heap_.allowed = 2;
  answers_.clear();
  EXPECT_EQ(stageMenuCommandDuringATimer(), PlatformError::Success);
  EXPECT_EQ(app_.commands, std::vector<std::string>{"app.about"});
  EXPECT_EQ(heap_.live, 0);
}

}  // namespace
}  // namespace ui
