// The intake: events raised while a dispatch runs are staged and dispatched after it, in order,
// within the queue's limits; every way out of an outer event leaves the queue empty.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ui/dispatch/dispatch_test_support.h"
#include "ui/runtime/host_flow.h"

namespace ui {
namespace {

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
  raiseDuringTimer(1, [this] {
    answers_.push_back(deliver(timer(2)));
    answers_.push_back(deliver(timer(3)));
    EXPECT_EQ(timerIds(), std::vector<std::uint64_t>{1});  // nothing re-entrant
  });
  auto outer = app_.onEvent;
  app_.onEvent = [this, outer](RuntimeState& s, const RuntimeEvent& e) {
    if (e.eventKind() == RuntimeEventKind::timer && e.payload.timer.id == 2) answers_.push_back(deliver(timer(4)));
    return outer(s, e);
  };
  ASSERT_EQ(deliver(timer(1)), PlatformError::Success);
  EXPECT_EQ(timerIds(), (std::vector<std::uint64_t>{1, 2, 3, 4}));
  EXPECT_EQ(answers_, std::vector<PlatformError>(3, PlatformError::Success));
  expectIdle();
}

TEST_F(EventIntakeTest, ARunOfFrameRequestsIsStagedOnceAndAFrameRequestAfterAnotherEventAgain) {
  raiseDuringTimer(1, [this] {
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
    for (std::uint64_t i = 0; i < kMaxStagedEvents; ++i) ASSERT_EQ(deliver(timer(100 + i)), PlatformError::Success);
    answers_.push_back(deliver(timer(9999)));
  });
  EXPECT_EQ(deliver(timer(1)), PlatformError::HostEventQueueFull);
  EXPECT_EQ(answers_, std::vector<PlatformError>{PlatformError::HostEventQueueFull});
  EXPECT_EQ(timerIds(), std::vector<std::uint64_t>{1});  // the queue was discarded
  expectIdle();

  app_.onEvent = nullptr;
  EXPECT_EQ(deliver(timer(2)), PlatformError::Success);
  EXPECT_EQ(timerIds(), (std::vector<std::uint64_t>{1, 2}));
}

TEST_F(EventIntakeTest, ADropWhosePathsPassTheBudgetIsRefused) {
  const std::string big(kStagedEventByteBudget, 'x');
  const Text paths[] = {Text("/tmp/a"), Text(big)};
  raiseDuringTimer(1, [&] {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::files_dropped);
    e.payload.filesDropped = FilesDroppedPayload{1, Text(""), paths, 2, 0, 0, false};
    answers_.push_back(deliver(e));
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
  raiseDuringTimer(1, [&] {
    PlatformEvent menu = makePlatformEvent(PlatformEventKind::menu_command);
    menu.payload.menuCommand = MenuCommandPayload{Text(name), 1};
    deliver(menu);
    PlatformEvent drop = makePlatformEvent(PlatformEventKind::files_dropped);
    drop.payload.filesDropped = FilesDroppedPayload{1, Text("canvas"), paths, 2, 0, 0, false};
    deliver(drop);
    EXPECT_EQ(intake_.queue.bytes, 2 * kStagedEventAccountedBytes + name.size() + 6 + first.size() + second.size() +
                                       2 * sizeof(Text));
    // The host's buffers are gone before the staged events run.
    name.assign(name.size(), '#');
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
    for (std::uint64_t i = 0; i < kMaxStagedEvents; ++i) deliver(timer(100 + i));
  });
  ASSERT_EQ(deliver(timer(1)), PlatformError::Success);
  std::vector<std::uint64_t> want{1};
  for (std::uint64_t i = 0; i < kMaxStagedEvents; ++i) want.push_back(100 + i);
  EXPECT_EQ(timerIds(), want);
  expectIdle();
}

TEST_F(EventIntakeTest, AFailingStagedEventEndsTheTurnAndDiscardsTheRest) {
  raiseDuringTimer(1, [this] {
    PlatformEvent bad = makePlatformEvent(PlatformEventKind::menu_command);
    bad.payload.menuCommand = MenuCommandPayload{Text(".."), 1};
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
  EXPECT_EQ(timerIds().size(), 1 + kMaxStagedDispatchesPerTurn);
  expectIdle();
}

TEST_F(EventIntakeTest, TheHostFlowCallbackIsTheIntakeWithoutAHook) {
  const PlatformEvent five = timer(5);
  EXPECT_EQ(onHostFlowPlatformEvent(&intake_, &five), PlatformError::Success);
  EXPECT_EQ(timerIds(), std::vector<std::uint64_t>{5});
}

// A test extension answering the intake's decisions; by default the built-in rules, each
// overridable by a fixed decision.
struct IntakeHook {
  static inline int staging = -1, drain = -1;
  static inline std::vector<std::uint32_t> asked;
  static std::size_t hook(const void* request, std::size_t, void* answer, std::size_t capacity) {
    const auto* r = static_cast<const std::uint8_t*>(request);
    auto* out = static_cast<std::uint8_t*>(answer);
    std::memset(out, 0, capacity);
    std::uint32_t v[2];
    std::memcpy(v, r + kHostFlowValuesAt, sizeof v);
    const std::uint8_t flag = r[kHostFlowFlagAt];
    asked.push_back(r[kHostFlowKindAt]);
    switch (static_cast<HostFlowKind>(r[kHostFlowKindAt])) {
      case HostFlowKind::intakeDecision: out[0] = flag; break;
      case HostFlowKind::stagingDecision: {
        const std::uint32_t limit = kStagedEventByteBudget - kStagedEventAccountedBytes;
        out[0] = flag != 0 ? 1 : (v[0] >= kMaxStagedEvents || v[1] > limit) ? 2 : 0;
        if (staging >= 0) out[0] = static_cast<std::uint8_t>(staging);
        const std::uint32_t budget = limit - v[1];
        std::memcpy(out + kHostFlowBudgetAt, &budget, sizeof budget);
        break;
      }
      case HostFlowKind::afterDispatchDecision: out[0] = flag != 0 ? 1 : v[0] != 0 ? 2 : 0; break;
      case HostFlowKind::drainDecision:
        out[0] = v[0] == 0 ? 0 : v[1] == kMaxStagedDispatchesPerTurn ? 2 : 1;
        if (drain >= 0) out[0] = static_cast<std::uint8_t>(drain);
        break;
      default: break;
    }
    return 64;
  }
};

class HostFlowIntakeTest : public EventIntakeTest {
 protected:
  void SetUp() override {
    EventIntakeTest::SetUp();
    IntakeHook::staging = IntakeHook::drain = -1;
    IntakeHook::asked.clear();
    intake_.hostFlowHook = IntakeHook::hook;
  }
  PlatformError deliverByHook(const PlatformEvent& event) { return onHostFlowPlatformEvent(&intake_, &event); }
};

TEST_F(HostFlowIntakeTest, BuiltinAnswersStageRaisedEventsAndDrainThemInOrder) {
  raiseDuringTimer(1, [this] {
    answers_.push_back(deliverByHook(timer(2)));
    answers_.push_back(deliverByHook(makePlatformEvent(PlatformEventKind::frame_requested)));
    answers_.push_back(deliverByHook(makePlatformEvent(PlatformEventKind::frame_requested)));  // joins
    answers_.push_back(deliverByHook(timer(3)));
    EXPECT_EQ(intake_.queue.queued, 3u);
  });
  ASSERT_EQ(deliverByHook(timer(1)), PlatformError::Success);
  EXPECT_EQ(timerIds(), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(answers_, std::vector<PlatformError>(4, PlatformError::Success));
  // Intake, the four raises (intake and staging each), then after-dispatch and drain steps.
  EXPECT_EQ(IntakeHook::asked, (std::vector<std::uint32_t>{2, 2, 0, 2, 0, 2, 0, 2, 0, 4, 3, 4, 3, 4, 3, 4, 3}));
  expectIdle();
}

TEST_F(HostFlowIntakeTest, StagingAndDrainDecisionsAreObeyed) {
  struct Case {
    const char* what;
    int staging, drain;
    PlatformError outer, raised;
    std::vector<std::uint64_t> ids;
  };
  const Case cases[] = {
      {"dropped", 1, -1, PlatformError::Success, PlatformError::Success, {1}},
      {"queue full", 2, -1, PlatformError::HostEventQueueFull, PlatformError::HostEventQueueFull, {1}},
      {"turn limit", -1, 2, PlatformError::HostEventTurnLimit, PlatformError::Success, {1}},
      {"turn ended", -1, 0, PlatformError::Success, PlatformError::Success, {1}},
      {"staged", 0, -1, PlatformError::Success, PlatformError::Success, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app_.events.clear();
    answers_.clear();
    IntakeHook::staging = c.staging;
    IntakeHook::drain = c.drain;
    raiseDuringTimer(1, [this] { answers_.push_back(deliverByHook(timer(2))); });
    EXPECT_EQ(deliverByHook(timer(1)), c.outer);
    EXPECT_EQ(answers_, std::vector<PlatformError>{c.raised});
    EXPECT_EQ(timerIds(), c.ids);
    expectIdle();
  }
}

TEST_F(HostFlowIntakeTest, ABudgetOverTheStagingLimitEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  intake_.hostFlowHook = [](const void* request, std::size_t, void* answer, std::size_t capacity) -> std::size_t {
    std::memset(answer, 0, capacity);
    const auto* r = static_cast<const std::uint8_t*>(request);
    if (r[kHostFlowKindAt] == 2) static_cast<std::uint8_t*>(answer)[0] = 1;  // stage it
    const std::uint32_t budget = kHostFlowMaxStagingBudget + 1;
    if (r[kHostFlowKindAt] == 0) std::memcpy(static_cast<std::uint8_t*>(answer) + kHostFlowBudgetAt, &budget, 4);
    return 64;
  };
  EXPECT_DEATH((void)deliverByHook(timer(1)), "invalid compiled host flow result");
}

// An allocator over the C heap that refuses once its budget of allocations is used up.
struct LimitedHeap {
  int allowed = 0;
  int live = 0;
  static void* allocate(void* c, std::size_t length, std::size_t, std::uintptr_t) {
    auto* heap = static_cast<LimitedHeap*>(c);
    if (heap->allowed == 0) return nullptr;
    --heap->allowed;
    ++heap->live;
    return std::malloc(length);
  }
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
    options_.allocator = Allocator{&heap_, &kLimitedHeap};
    start();
  }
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
    EXPECT_EQ(heap_.live, 0);
    EXPECT_FALSE(intake_.dispatching);
    EXPECT_EQ(intake_.pendingError, PlatformError::Success);
  }
  heap_.allowed = 2;
  answers_.clear();
  EXPECT_EQ(stageMenuCommandDuringATimer(), PlatformError::Success);
  EXPECT_EQ(app_.commands, std::vector<std::string>{"app.about"});
  EXPECT_EQ(heap_.live, 0);
}

}  // namespace
}  // namespace ui
