// The small operations on a Task Session slot, on a bare slot and host: the slot's lock under
// contention, the wake of every waiter when the last reference goes, the owner's wake retried
// while busy, and the engine's answer to a Run's abort recorded only for the slot's own Run.
// The host's I/O counts the futex wakes and records the sleeps without sleeping.
#include "app/tasks/runtime/session_slot.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace app {
namespace {

class RecordingIo {
 public:
  RecordingIo() {
    ops_ = *inner_.operations;
    ops_.sleepNs = &sleep;
    ops_.futexWake = &wake;
    ops_.futexWait = &wait;
  }
  IoInterface io() noexcept { return {this, &ops_}; }

  // Wakes of `word` (calls, and the waiters they asked for).
  std::uint64_t wakeCalls(const void* word) {
    std::lock_guard<std::mutex> g(m_);
    std::uint64_t n = 0;
    for (const auto& w : wakes_) n += w.first == word ? 1 : 0;
    return n;
  }
  std::vector<std::uint32_t> wakeCounts(const void* word) {
    std::lock_guard<std::mutex> g(m_);
    std::vector<std::uint32_t> out;
    for (const auto& w : wakes_)
      if (w.first == word) out.push_back(w.second);
    return out;
  }
  std::vector<std::uint64_t> sleeps() {
    std::lock_guard<std::mutex> g(m_);
    return sleeps_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    wakes_.clear();
    sleeps_.clear();
  }
  // The sleep with this number (from 1) fails; 0 none.
  void failSleep(int n) {
    std::lock_guard<std::mutex> g(m_);
    failSleep_ = n;
  }
  std::atomic<int> waits{0};

 private:
  static PlatformError sleep(void* ctx, std::uint64_t ns) {
    auto* self = static_cast<RecordingIo*>(ctx);
    std::lock_guard<std::mutex> g(self->m_);
    self->sleeps_.push_back(ns);
    return static_cast<int>(self->sleeps_.size()) == self->failSleep_ ? PlatformError::IoFailed : PlatformError::Success;
  }
  static PlatformError wake(void* ctx, const std::atomic<std::uint32_t>* word, std::uint32_t count) {
    auto* self = static_cast<RecordingIo*>(ctx);
    {
      std::lock_guard<std::mutex> g(self->m_);
      self->wakes_.emplace_back(word, count);
    }
    return self->inner_.operations->futexWake(self->inner_.context, word, count);
  }
  static PlatformError wait(void* ctx, const std::atomic<std::uint32_t>* word, std::uint32_t expected,
                            std::int64_t timeoutNs, std::uint8_t* timedOut) {
    auto* self = static_cast<RecordingIo*>(ctx);
    self->waits.fetch_add(1);
    return self->inner_.operations->futexWait(self->inner_.context, word, expected, timeoutNs, timedOut);
  }

  IoInterface inner_ = posixStoreIo();
  IoOperations ops_{};
  std::mutex m_;
  std::vector<std::pair<const void*, std::uint32_t>> wakes_;
  std::vector<std::uint64_t> sleeps_;
  int failSleep_ = 0;
};

// The engine's abortRun as a script: the answer to give, and what it was asked.
struct AbortScript {
  AbiStatus status = 0;
  bool fillError = false;
  int calls = 0;
  std::uint64_t runId = 0;
  std::uint32_t reason = 0;
  int errorsFreed = 0;
};
AbortScript* gScript = nullptr;
std::uint8_t gErrorByte = 'e';

AbiStatus scriptedAbortRun(Session*, std::uint64_t runId, std::uint32_t reason, AbiBuffer* error) {
  ++gScript->calls;
  gScript->runId = runId;
  gScript->reason = reason;
  if (gScript->fillError) *error = AbiBuffer{&gErrorByte, 1};
  return gScript->status;
}
void scriptedFree(AbiBuffer* buffer) {
  if (buffer->bytes != nullptr) ++gScript->errorsFreed;
  *buffer = AbiBuffer{};
}

class SessionSlotOps : public ::testing::Test {
 protected:
  void SetUp() override {
    gScript = &script_;
    group_.size = sizeof group_;
    group_.abortRun = &scriptedAbortRun;
    abi_.size = sizeof abi_;
    abi_.version = 1;
    abi_.freeAbiBuffer = &scriptedFree;
    abi_.session = &group_;
    host_.io = io_.io();
    host_.abi = &abi_;
    slot_.host = &host_;
  }
  void TearDown() override { gScript = nullptr; }

  // Spins until `done` holds (each try gives the other threads a turn).
  template <typename F>
  static void until(F done) {
    while (!done()) std::this_thread::yield();
  }

  RecordingIo io_;
  AbortScript script_;
  DuvadAvazSessionGroup group_{};
  DuvadAvazAbi abi_{};
  SessionHost host_;
  TaskSessionSlot slot_;
};

TEST_F(SessionSlotOps, AContendedLockIsHandedOnByTheUnlocksWakeAndAnUncontendedOneWakesNobody) {
  lockTaskSessionSlot(slot_);
  EXPECT_EQ(slot_.lock.load(), 1u);
  unlockTaskSessionSlot(slot_);
  EXPECT_EQ(slot_.lock.load(), 0u);
  EXPECT_EQ(io_.wakeCalls(&slot_.lock), 0u);

  lockTaskSessionSlot(slot_);
  std::atomic<bool> taken{false};
  std::thread second([&] {
    lockTaskSessionSlot(slot_);
    taken = true;
    unlockTaskSessionSlot(slot_);
  });
  // The second thread marks the word "held with waiters" before it sleeps on it.
  until([&] { return slot_.lock.load() == 2 && io_.waits.load() != 0; });
  EXPECT_FALSE(taken.load());
  unlockTaskSessionSlot(slot_);
  second.join();
  EXPECT_TRUE(taken.load());
  EXPECT_EQ(slot_.lock.load(), 0u);
  const std::vector<std::uint32_t> counts = io_.wakeCounts(&slot_.lock);
  ASSERT_FALSE(counts.empty());
  EXPECT_EQ(counts[0], 1u) << "an unlock wakes one waiter";
}

TEST_F(SessionSlotOps, TheLastReferenceWakesEveryWaiterAndAnEarlierOneNobody) {
  constexpr int kWaiters = 3;
  slot_.references = 2;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      lockTaskSessionSlot(slot_);
      while (slot_.references != 0) waitTaskSessionSlot(slot_);
      unlockTaskSessionSlot(slot_);
      woken.fetch_add(1);
    });
  }
  until([&] { return (slot_.condition.counts.load() & 0xFFFFu) == kWaiters; });
  releaseTaskSessionSlot(slot_);
  EXPECT_EQ(slot_.references, 1u);
  EXPECT_EQ(io_.wakeCalls(&slot_.condition.sequence), 0u);
  EXPECT_EQ(woken.load(), 0);
  releaseTaskSessionSlot(slot_);
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken.load(), kWaiters);
  EXPECT_EQ(slot_.references, 0u);
  const std::vector<std::uint32_t> counts = io_.wakeCounts(&slot_.condition.sequence);
  ASSERT_EQ(counts.size(), 1u);
  EXPECT_EQ(counts[0], std::uint32_t{kWaiters});
  // With every waiter served, a further wake has no one to wake and makes no call.
  lockTaskSessionSlot(slot_);
  notifyTaskSessionWaiters(slot_);
  unlockTaskSessionSlot(slot_);
  EXPECT_EQ(io_.wakeCalls(&slot_.condition.sequence), 1u);
}

// A broadcast wakes only the waiters that no earlier broadcast signalled: those still holding an
// untaken signal are not woken again. Waiters sit in the low half of the word, signals in the
// high half; the broadcast signals every waiter and moves the sequence word once.
TEST_F(SessionSlotOps, ABroadcastWakesOnlyTheWaitersNotYetSignalled) {
  struct Case {
    const char* name;
    std::uint32_t waiters, signalled;
    std::vector<std::uint32_t> wakes;  // the futex wakes asked for (none: no call)
  };
  const Case cases[] = {
      {"nobody waits", 0, 0, {}},
      {"every waiter already signalled", 4, 4, {}},
      {"two of five signalled", 5, 2, {3}},
      {"none of three signalled", 3, 0, {3}},
      {"the largest count", 0xFFFF, 0xFFFE, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_.clear();
    slot_.condition.counts.store((c.signalled << 16) | c.waiters);
    const std::uint32_t sequence = slot_.condition.sequence.load();
    lockTaskSessionSlot(slot_);
    notifyTaskSessionWaiters(slot_);
    unlockTaskSessionSlot(slot_);
    EXPECT_EQ(io_.wakeCounts(&slot_.condition.sequence), c.wakes);
    EXPECT_EQ(slot_.condition.counts.load(), (std::max(c.waiters, c.signalled) << 16) | c.waiters);
    EXPECT_EQ(slot_.condition.sequence.load(), sequence + (c.wakes.empty() ? 0 : 1));
  }
  slot_.condition.counts.store(0);
}

// The owner's wake answers as scripted: busy (2) the first `busy` times (-1: always), then
// `then`.
struct WakeScript {
  int busy = 0;
  std::uint8_t then = 0;
  int calls = 0;
  static std::uint8_t wake(void* self) noexcept {
    auto* s = static_cast<WakeScript*>(self);
    ++s->calls;
    if (s->busy < 0 || s->calls <= s->busy) return 2;
    return s->then;
  }
};

TEST_F(SessionSlotOps, TheOwnersWakeIsRetriedWhileBusyWithinItsTotalTime) {
  host_.durations.wakeRetryStepNs = 5;
  host_.durations.wakeRetryBudgetNs = 12;
  struct Case {
    const char* name;
    bool hasWake;
    WakeScript script;
    int failSleep;
    std::uint8_t answer;
    int calls;
    std::vector<std::uint64_t> sleeps;
  };
  const Case cases[] = {
      {"no wake function", false, {}, 0, 0, 0, {}},
      {"woken at once", true, {0, 0}, 0, 0, 1, {}},
      {"failed at once", true, {0, 1}, 0, 1, 1, {}},
      {"busy twice, then woken", true, {2, 0}, 0, 0, 3, {5, 5}},
      {"busy three times, then woken after the short last sleep", true, {3, 0}, 0, 0, 4, {5, 5, 2}},
      {"busy once, then failed", true, {1, 1}, 0, 1, 2, {5}},
      {"always busy: the last sleep is what is left", true, {-1, 0}, 0, 2, 4, {5, 5, 2}},
      {"a failed sleep", true, {-1, 0}, 2, 2, 2, {5, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    io_.clear();
    io_.failSleep(c.failSleep);
    WakeScript script = c.script;
    host_.wakeFn = c.hasWake ? &WakeScript::wake : nullptr;
    host_.wakeContext = &script;
    EXPECT_EQ(requestOwnerWake(host_), c.answer);
    EXPECT_EQ(script.calls, c.calls);
    EXPECT_EQ(io_.sleeps(), c.sleeps);
  }
}

// The reason code: 2 for a timeout (source 0 with detail 1 in its low two bits), else 1.
TEST_F(SessionSlotOps, AnAbortAsksTheEngineWithTheReasonsCodeAndFreesItsErrorText) {
  struct Case {
    EndCause cause;
    std::uint32_t code;
  };
  const Case cases[] = {{{0, 1}, 2}, {{0, 5}, 2}, {{0, 0}, 1}, {{0, 2}, 1}, {{0, 3}, 1}, {{1, 1}, 1}, {{3, 4}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.cause.kind) << "," << int(c.cause.reason));
    script_ = AbortScript{};
    script_.fillError = true;
    slot_.currentRunId = 5;
    slot_.abortsInFlight = 1;
    requestRunAbort(slot_, 5, c.cause);
    EXPECT_EQ(script_.calls, 1);
    EXPECT_EQ(script_.runId, 5u);
    EXPECT_EQ(script_.reason, c.code);
    EXPECT_EQ(script_.errorsFreed, 1);
  }
  script_ = AbortScript{};
  slot_.abortsInFlight = 1;
  requestRunAbort(slot_, 5, {0, 0});
  EXPECT_EQ(script_.errorsFreed, 0) << "an empty error text is not given back";
}

// Every status the engine may answer: recorded with its decoded form while the Run is the
// slot's, and marked unexpected when it cannot be decoded or is none abortRun gives.
TEST_F(SessionSlotOps, TheAbortsAnswerIsRecordedAndJudgedForTheSlotsOwnRun) {
  const auto unexpected = [](std::uint32_t s) {
    return s == 8 || (s >= 11 && s <= 15) || s >= 17;  // 26 and above 28 are unknown
  };
  for (std::uint32_t status = 0; status <= 31; ++status) {
    SCOPED_TRACE(status);
    TaskSessionSlot slot;
    slot.host = &host_;
    slot.currentRunId = 9;
    slot.abortsInFlight = 2;
    script_ = AbortScript{};
    script_.status = status;
    requestRunAbort(slot, 9, {0, 0});
    EXPECT_TRUE(slot.runAbortAnswered);
    EXPECT_EQ(slot.runAbortStatus, status);
    const bool known = status <= 25 || status == 27 || status == 28;
    EXPECT_EQ(slot.runAbortDecoded, known);
    EXPECT_EQ(slot.runAbortError, known ? 0 : errorNumber(Error::UnknownStatus));
    EXPECT_EQ(slot.abortStatusUnexpected, unexpected(status));
    EXPECT_EQ(slot.abortsInFlight, 1u);
  }
}

TEST_F(SessionSlotOps, AnAnswerForAnotherRunOnlyCountsTheAbortOutAndWakesTheWaiters) {
  slot_.currentRunId = 2;
  slot_.abortsInFlight = 1;
  slot_.runAbortStatus = 4;
  slot_.runAbortAnswered = true;
  slot_.runAbortDecoded = true;
  std::atomic<bool> done{false};
  std::thread closer([&] {
    lockTaskSessionSlot(slot_);
    while (slot_.abortsInFlight != 0) waitTaskSessionSlot(slot_);
    unlockTaskSessionSlot(slot_);
    done = true;
  });
  until([&] { return (slot_.condition.counts.load() & 0xFFFFu) == 1; });
  script_.status = 27;
  requestRunAbort(slot_, 1, {0, 0});
  closer.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(script_.calls, 1);
  EXPECT_EQ(slot_.abortsInFlight, 0u);
  EXPECT_EQ(slot_.runAbortStatus, 4u);
  EXPECT_TRUE(slot_.runAbortDecoded);
  EXPECT_FALSE(slot_.abortStatusUnexpected);
  EXPECT_FALSE(slot_.poisoned);
}

}  // namespace
}  // namespace app
