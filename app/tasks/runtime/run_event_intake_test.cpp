#include "app/tasks/runtime/run_event_intake.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace app {
namespace {

class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto intake = createRunEventIntake(SessionHostLimits{}, faulting_.io(), systemStateAllocator(), 50);
    ASSERT_TRUE(intake.has_value());
    intake_ = *intake;
  }
  void TearDown() override { releaseRunEventIntake(intake_); }

  RunEventQueueItem item(std::uint64_t serial, std::string_view doc) {
    RunEventQueueItem it;
    it.slotSerial = serial;
    it.runId = 1;
    it.event = parseRunEvent(systemStateAllocator(), doc);
    EXPECT_EQ(it.event.error, 0) << doc;
    it.document = static_cast<char*>(systemStateAllocator().allocate(doc.size()));
    std::memcpy(it.document, doc.data(), doc.size());
    it.documentLength = doc.size();
    it.size = doc.size();
    it.allocator = &systemStateAllocator();
    return it;
  }
  std::uint16_t append(std::uint64_t serial, std::string_view doc) {
    RunEventQueueItem it = item(serial, doc);
    FutexGuard guard(intake_->io, intake_->lock);
    const std::uint16_t e = appendRunEvent(*intake_, it);
    guard.unlock();
    if (e != 0) releaseRunEventStorage(it);
    return e;
  }

  static constexpr std::string_view kText = "{\"text_chunk\":\"hi\"}";
  static constexpr std::string_view kState =
      "{\"run_state\":{\"run_id\":1,\"transition_seq\":1,\"phase\":\"generating\",\"turn\":1,\"tool_calls\":0,"
      "\"in_flight_tools\":[]}}";
  FaultingIo faulting_{posixStoreIo()};
  RunEventIntake* intake_ = nullptr;
};

TEST_F(IntakeTest, TheTotalsAndTheReservesBound) {
  // 448 non-essential events across four sessions leave the reserve: the 449th is refused.
  for (std::uint64_t s = 1; s <= 4; ++s) {
    for (int i = 0; i < 112; ++i) ASSERT_EQ(append(s, kText), 0);
  }
  EXPECT_EQ(append(5, kText), errorNumber(Error::GlobalCapacity));
  // A session's own share: its 113th non-essential event, while essential ones still fit.
  EXPECT_EQ(append(1, kText), errorNumber(Error::GlobalCapacity));
  for (int i = 0; i < 16; ++i) ASSERT_EQ(append(1, kState), 0);
  EXPECT_EQ(append(1, kState), errorNumber(Error::SessionCapacity));
  for (std::uint64_t s = 2; s <= 4; ++s) {
    for (int i = 0; i < 16; ++i) ASSERT_EQ(append(s, kState), 0);
  }
  // 512 in all: the 513th is refused whatever its kind.
  EXPECT_EQ(runEventIntakeCounts(*intake_).events, 512u);
  EXPECT_EQ(append(6, kState), errorNumber(Error::GlobalCapacity));
  // A refused first event of a session does not keep its row.
  EXPECT_EQ(intake_->rows[4].slotSerial, 0u);
}

// The byte reserves: non-essential events may hold 6 MiB of the 8 MiB in all and 1.5 MiB of a
// session's 2 MiB, and essential events still find room past them. The items are events cut
// before they were queued, counted at the size given.
TEST_F(IntakeTest, TheByteReservesKeepRoomForEssentialEvents) {
  constexpr std::uint64_t kLarge = 512'000;
  auto appendCut = [&](std::uint64_t serial, std::string_view doc) {
    RunEventQueueItem it;
    it.slotSerial = serial;
    it.runId = 1;
    it.event = parseRunEvent(systemStateAllocator(), doc);
    it.size = kLarge;
    it.allocator = &systemStateAllocator();
    FutexGuard guard(intake_->io, intake_->lock);
    const std::uint16_t e = appendRunEvent(*intake_, it);
    guard.unlock();
    if (e != 0) releaseRunEventStorage(it);
    return e;
  };
  // One session: three texts fit its 1.5 MiB, a fourth does not, a run state does.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(appendCut(1, kText), 0);
  EXPECT_EQ(appendCut(1, kText), errorNumber(Error::SessionCapacity));
  EXPECT_EQ(appendCut(1, kState), 0);
  // Four sessions' texts reach the 6 MiB: a fifth session's text is refused, its run state is not.
  for (std::uint64_t s = 2; s <= 4; ++s) {
    for (int i = 0; i < 3; ++i) ASSERT_EQ(appendCut(s, kText), 0);
  }
  EXPECT_EQ(appendCut(5, kText), errorNumber(Error::GlobalCapacity));
  EXPECT_EQ(appendCut(5, kState), 0);
  const RunEventIntakeCounts counts = runEventIntakeCounts(*intake_);
  EXPECT_EQ(counts.optionalBytes, 12 * kLarge);
  EXPECT_EQ(counts.bytes, 14 * kLarge);
}

// Every byte limit holds exactly its size: events of the largest size (512 KiB) fill a session's
// 1.5 MiB for non-essential events, its 2 MiB, the 6 MiB for non-essential events and the 8 MiB
// in all to the byte, and one byte more is refused by the limit it passes.
TEST_F(IntakeTest, EachByteLimitHoldsExactlyItsSize) {
  constexpr std::uint64_t kLargest = 524'288;
  struct Step {
    const char* name;
    std::uint64_t serial;
    bool essential;
    std::uint64_t size;
    int count;
    std::uint16_t refusal;  // 0: every one is queued
  };
  const Step kSteps[] = {
      {"a session's non-essential share", 1, false, kLargest, 3, 0},
      {"a byte past that share", 1, false, 1, 1, errorNumber(Error::SessionCapacity)},
      {"the session's whole share", 1, true, kLargest, 1, 0},
      {"a byte past the whole share", 1, true, 1, 1, errorNumber(Error::SessionCapacity)},
      {"the non-essential bytes in all", 2, false, kLargest, 3, 0},
      {"", 3, false, kLargest, 3, 0},
      {"", 4, false, kLargest, 3, 0},
      {"a byte past the non-essential bytes", 5, false, 1, 1, errorNumber(Error::GlobalCapacity)},
      {"the bytes in all", 2, true, kLargest, 1, 0},
      {"", 3, true, kLargest, 1, 0},
      {"", 4, true, kLargest, 1, 0},
      {"a byte past the bytes in all", 5, true, 1, 1, errorNumber(Error::GlobalCapacity)},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    for (int i = 0; i < s.count; ++i) {
      RunEventQueueItem it;
      it.slotSerial = s.serial;
      it.runId = 1;
      it.event = parseRunEvent(systemStateAllocator(), s.essential ? kState : kText);
      it.size = s.size;  // an event cut before it was queued, counted at this size
      it.allocator = &systemStateAllocator();
      FutexGuard guard(intake_->io, intake_->lock);
      const std::uint16_t e = appendRunEvent(*intake_, it);
      guard.unlock();
      if (e != 0) releaseRunEventStorage(it);
      EXPECT_EQ(e, s.refusal) << i;
    }
  }
  const RunEventIntakeCounts counts = runEventIntakeCounts(*intake_);
  EXPECT_EQ(counts.bytes, 8'388'608u);
  EXPECT_EQ(counts.optionalBytes, 6'291'456u);
}

// Which events the reserves are kept for: with a session's non-essential share full, each of the
// eleven essential kinds is still queued and each of the six others is refused for the session.
TEST_F(IntakeTest, OnlyTheEssentialKindsReachTheReserve) {
  for (int i = 0; i < 112; ++i) ASSERT_EQ(append(1, kText), 0);
  struct Case {
    RunEventKind kind;
    bool essential;
  };
  const Case kCases[] = {
      {RunEventKind::TextChunk, false},          {RunEventKind::ThinkingChunk, false},
      {RunEventKind::OutputSegmentBegin, true},  {RunEventKind::OutputSegmentEnd, true},
      {RunEventKind::ToolStart, true},           {RunEventKind::ToolProgress, false},
      {RunEventKind::Progress, true},            {RunEventKind::ToolResult, true},
      {RunEventKind::FileChanges, false},        {RunEventKind::Usage, false},
      {RunEventKind::ContextWarning, true},      {RunEventKind::AutoCompact, true},
      {RunEventKind::RetryNotice, true},         {RunEventKind::RunState, true},
      {RunEventKind::PermissionProvenance, true}, {RunEventKind::PromptManifest, false},
      {RunEventKind::StreamDone, true},
  };
  std::uint64_t essential = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    RunEventQueueItem it;
    it.slotSerial = 1;
    it.runId = 1;
    it.event.kind = c.kind;
    it.size = 64;  // an event cut before it was queued: only its kind and size are looked at
    it.allocator = &systemStateAllocator();
    FutexGuard guard(intake_->io, intake_->lock);
    const std::uint16_t e = appendRunEvent(*intake_, it);
    guard.unlock();
    if (e != 0) releaseRunEventStorage(it);
    EXPECT_EQ(e, c.essential ? 0 : errorNumber(Error::SessionCapacity));
    essential += c.essential ? 1 : 0;
  }
  const RunEventIntakeCounts counts = runEventIntakeCounts(*intake_);
  EXPECT_EQ(counts.events, 112u + essential);
  EXPECT_EQ(counts.optionalEvents, 112u);
  EXPECT_EQ(essential, 11u);
}

TEST_F(IntakeTest, FiftySessionsAndBadItems) {
  for (std::uint64_t s = 1; s <= 50; ++s) ASSERT_EQ(append(s, kState), 0);
  EXPECT_EQ(append(51, kState), errorNumber(Error::SessionSlotCapacity));
  EXPECT_EQ(append(0, kState), errorNumber(Error::InvalidIdentity));
  RunEventQueueItem wrong = item(1, kState);
  wrong.size = wrong.documentLength + 1;
  {
    FutexGuard guard(intake_->io, intake_->lock);
    EXPECT_EQ(appendRunEvent(*intake_, wrong), errorNumber(Error::EventTooLarge));
  }
  releaseRunEventStorage(wrong);
}

TEST_F(IntakeTest, TheConsumerServesSessionsInTurnAndEachInOrder) {
  ASSERT_EQ(append(1, kText), 0);
  ASSERT_EQ(append(1, kState), 0);
  ASSERT_EQ(append(2, kText), 0);
  std::vector<std::pair<std::uint64_t, RunEventKind>> seen;
  RunEventQueueItem out;
  while (takeRunEvent(*intake_, out)) {
    seen.emplace_back(out.slotSerial, out.event.kind);
    releaseRunEventStorage(out);
  }
  const std::vector<std::pair<std::uint64_t, RunEventKind>> want = {
      {1, RunEventKind::TextChunk}, {2, RunEventKind::TextChunk}, {1, RunEventKind::RunState}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(runEventIntakeCounts(*intake_).events, 0u);
  EXPECT_EQ(intake_->rows[0].slotSerial, 0u);
}

TEST_F(IntakeTest, AProducerWithoutRoomWaitsTheWholeWaitThenGivesUp) {
  for (int i = 0; i < 112; ++i) ASSERT_EQ(append(1, kText), 0);
  RunEventQueueItem it = item(1, kText);
  faulting_.resetCounts();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(enqueueRunEvent(*intake_, it, 100'000'000), errorNumber(Error::DeadlineExceeded));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
  EXPECT_EQ(faulting_.count(IoOp::threadStart), 1u);
  EXPECT_EQ(faulting_.count(IoOp::threadJoin), 1u);
  releaseRunEventStorage(it);
  // An essential event of the same session is queued at once.
  RunEventQueueItem state = item(1, kState);
  EXPECT_EQ(enqueueRunEvent(*intake_, state, 100'000'000), 0);
  EXPECT_EQ(enqueueRunEvent(*intake_, state, 0), errorNumber(Error::DeadlineExceeded));
}

TEST_F(IntakeTest, RoomThatAppearsEndsTheWaitWithTheEventQueued) {
  for (int i = 0; i < 112; ++i) ASSERT_EQ(append(1, kText), 0);
  RunEventQueueItem it = item(1, kText);
  std::thread consumer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    RunEventQueueItem out;
    ASSERT_TRUE(takeRunEvent(*intake_, out));
    releaseRunEventStorage(out);
  });
  EXPECT_EQ(enqueueRunEvent(*intake_, it, 100'000'000), 0);
  consumer.join();
  EXPECT_EQ(runEventIntakeCounts(*intake_).optionalEvents, 112u);
}

// The enqueue timer's sleep, held until the test lets it go: what a waiting producer does
// before its wait expires is seen without a clock.
std::atomic<bool> gTimerHeld{false};
PlatformError heldSleep(void* ctx, std::uint64_t ns) {
  while (gTimerHeld.load()) std::this_thread::yield();
  return posixStoreIo().operations->sleepNs(ctx, ns);
}

// The consumer wakes the producers that wait for room: a waiting event is queued as soon as one
// is taken, while the timer of its wait still sleeps.
TEST(RunEventIntakeWait, TakingAnEventLetsAWaitingProducerQueueBeforeItsWaitEnds) {
  static IoOperations held = *posixStoreIo().operations;
  held.sleepNs = &heldSleep;
  const IoInterface io{posixStoreIo().context, &held};
  auto created = createRunEventIntake(SessionHostLimits{}, io, systemStateAllocator(), 50);
  ASSERT_TRUE(created.has_value());
  RunEventIntake& intake = **created;
  constexpr std::string_view kDoc = "{\"text_chunk\":\"hi\"}";
  auto text = [&] {
    RunEventQueueItem it;
    it.slotSerial = 1;
    it.runId = 1;
    it.event = parseRunEvent(systemStateAllocator(), kDoc);
    it.size = kDoc.size();  // cut before it was queued: no copy to free
    it.allocator = &systemStateAllocator();
    return it;
  };
  for (int i = 0; i < 112; ++i) {
    RunEventQueueItem it = text();
    FutexGuard guard(intake.io, intake.lock);
    ASSERT_EQ(appendRunEvent(intake, it), 0);
  }
  gTimerHeld = true;
  std::uint16_t result = 1;
  RunEventQueueItem waiting = text();
  std::thread producer([&] { result = enqueueRunEvent(intake, waiting, 100'000'000); });
  while ((intake.producers.counts.load() & 0xFFFFu) == 0) std::this_thread::yield();
  RunEventQueueItem taken;
  ASSERT_TRUE(takeRunEvent(intake, taken));
  releaseRunEventStorage(taken);
  bool queued = false;
  for (int i = 0; i < 30000 && !queued; ++i) {
    queued = runEventIntakeCounts(intake).events == 112;
    if (!queued) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(queued) << "the waiting event was not queued while its timer slept";
  gTimerHeld = false;
  producer.join();
  EXPECT_EQ(result, 0);
  releaseRunEventIntake(&intake);
}

TEST_F(IntakeTest, WithoutATimerAProducerGivesUpAtOnce) {
  for (int i = 0; i < 112; ++i) ASSERT_EQ(append(1, kText), 0);
  RunEventQueueItem it = item(1, kText);
  faulting_.arm(IoOp::threadStart, 1);
  EXPECT_EQ(enqueueRunEvent(*intake_, it, 100'000'000), errorNumber(Error::DeadlineExceeded));
  faulting_.disarm();
  EXPECT_EQ(faulting_.count(IoOp::threadJoin), 0u);
  releaseRunEventStorage(it);
}

// A queued event's copy of the engine's document may hold the user's text or the model's reply:
// it is zeroed before its block goes back.
TEST(RunEventItem, ItsDocumentIsZeroedBeforeItIsFreed) {
  TestStateAllocator a;
  constexpr std::string_view kDoc = "{\"text_chunk\":\"the user's secret plan\"}";
  RunEventQueueItem it;
  it.document = static_cast<char*>(a.allocator().allocate(kDoc.size()));
  std::memcpy(it.document, kDoc.data(), kDoc.size());
  it.documentLength = kDoc.size();
  it.size = kDoc.size();
  it.allocator = &a.allocator();
  releaseRunEventStorage(it);
  EXPECT_EQ(a.liveBlocks(), 0u);
  EXPECT_EQ(a.freedUnzeroed(), 0u);
  EXPECT_EQ(it.document, nullptr);
}

// A table whose byte size would not fit a machine word is a limit, refused before any block is
// asked for: allocated at its wrapped-around size it would be filled past its end.
TEST(RunEventIntakeCreate, ATableTooLargeForAMachineWordIsInvalidLimits) {
  struct Case {
    const char* name;
    std::uint64_t events, rows;
  };
  const Case kCases[] = {
      {"the event table", SIZE_MAX / sizeof(RunEventIntakeEntry) + 1, 1},
      {"the session table", 1, SIZE_MAX / sizeof(RunEventIntakeRow) + 1},
  };
  FaultingIo faulting{posixStoreIo()};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestStateAllocator a;
    SessionHostLimits limits;
    limits.intakeEvents = c.events;
    auto intake = createRunEventIntake(limits, faulting.io(), a.allocator(), c.rows);
    ASSERT_FALSE(intake.has_value());
    EXPECT_EQ(intake.error(), Error::InvalidLimits) << errorName(intake.error());
    EXPECT_EQ(a.requests(), 0u);
    EXPECT_EQ(a.liveBlocks(), 0u);
  }
}

}  // namespace
}  // namespace app
