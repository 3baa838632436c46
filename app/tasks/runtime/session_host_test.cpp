#include "app/tasks/runtime/session_host.h"

#include <thread>

#include <gtest/gtest.h>

#include "app/mcp/mcp_runtime.h"
#include "app/tasks/runtime/session_slot.h"
#include "tests/support/scripted_abi.h"

namespace app {
namespace {

bool wakeOk(void*) noexcept { return true; }

RuntimeOpenConfig scriptedConfig(const StateAllocator& allocator) {
  RuntimeOpenConfig c;
  c.io = posixStoreIo();
  c.allocator = allocator;
  c.ownerWake = MainLoopWake{nullptr, &wakeOk};
  c.getAbi = &testing_support::ScriptedAbi::get;
  return c;
}

TEST(SessionHostOpen, ADescriptorItWasNotBuiltAgainstIsRefusedBeforeAnyAllocation) {
  struct Case {
    const char* name;
    void (*breakIt)(testing_support::ScriptedAbi&);
  };
  const Case kCases[] = {
      {"revision 18", [](testing_support::ScriptedAbi& s) { s.abi.revision = 18; }},
      {"revision 20", [](testing_support::ScriptedAbi& s) { s.abi.revision = 20; }},
      {"version 2", [](testing_support::ScriptedAbi& s) { s.abi.version = 2; }},
      {"size 56", [](testing_support::ScriptedAbi& s) { s.abi.size = 56; }},
      {"no buffer release", [](testing_support::ScriptedAbi& s) { s.abi.freeAbiBuffer = nullptr; }},
      {"a 48-byte session group", [](testing_support::ScriptedAbi& s) { s.session.size = 48; }},
      {"a non-zero group word", [](testing_support::ScriptedAbi& s) { s.settings.reserved = 1; }},
      {"a null entry", [](testing_support::ScriptedAbi& s) { s.mcp.setMcpSelection = nullptr; }},
      {"a missing group", [](testing_support::ScriptedAbi& s) { s.abi.skill = nullptr; }},
      {"no table", [](testing_support::ScriptedAbi& s) { s.nullTable = true; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing_support::ScriptedAbi scripted;
    c.breakIt(scripted);
    TestStateAllocator allocator;
    const std::uint64_t ordinal = currentRuntimeOrdinalForTesting();
    auto host = openDuvadAvazRuntime(scriptedConfig(allocator.allocator()));
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(host.error(), Error::UnsupportedAbi);
    EXPECT_EQ(allocator.requests(), 0u);
    EXPECT_EQ(scripted.createRuntimeCalls.load(), 0);
    EXPECT_EQ(currentRuntimeOrdinalForTesting(), ordinal);
  }
}

TEST(SessionHostOpen, LimitsThatBreakTheirRelationsAreRefused) {
  struct Case {
    const char* name;
    void (*breakIt)(RuntimeOpenConfig&);
  };
  const Case kCases[] = {
      {"event reserve equals its total", [](RuntimeOpenConfig& c) { c.limits.reserveEvents = c.limits.intakeEvents; }},
      {"byte reserve above its total", [](RuntimeOpenConfig& c) { c.limits.reserveBytes = c.limits.intakeBytes + 1; }},
      {"session reserve equals its share",
       [](RuntimeOpenConfig& c) { c.limits.sessionReserveEvents = c.limits.sessionEvents; }},
      {"session bytes reserve equals its share",
       [](RuntimeOpenConfig& c) { c.limits.sessionReserveBytes = c.limits.sessionBytes; }},
      {"a session share above the whole", [](RuntimeOpenConfig& c) { c.limits.sessionEvents = 513; }},
      {"a zero limit", [](RuntimeOpenConfig& c) { c.limits.answerCapacity = 0; }},
      {"a zero duration", [](RuntimeOpenConfig& c) { c.durations.enqueueWaitNs = 0; }},
      {"a retry budget below its step", [](RuntimeOpenConfig& c) { c.durations.wakeRetryBudgetNs = 1; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing_support::ScriptedAbi scripted;
    TestStateAllocator allocator;
    RuntimeOpenConfig config = scriptedConfig(allocator.allocator());
    c.breakIt(config);
    auto host = openDuvadAvazRuntime(config);
    ASSERT_FALSE(host.has_value());
    EXPECT_EQ(host.error(), Error::InvalidLimits);
    EXPECT_EQ(allocator.requests(), 0u);
  }
}

TEST(SessionHostOpen, AFailingCreateRuntimeLeavesNothingButTheOrdinalAdvanced) {
  testing_support::ScriptedAbi scripted;
  scripted.createRuntimeStatus = [] { return AbiStatus{7}; };
  TestStateAllocator allocator;
  const std::uint64_t ordinal = currentRuntimeOrdinalForTesting();
  auto host = openDuvadAvazRuntime(scriptedConfig(allocator.allocator()));
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error(), Error::CoreCallFailed);
  EXPECT_EQ(scripted.createRuntimeCalls.load(), 1);
  EXPECT_EQ(currentRuntimeOrdinalForTesting(), ordinal + 1);
  EXPECT_EQ(allocator.liveBlocks(), 0u);

  setRuntimeOrdinalForTesting(UINT64_MAX);
  scripted.createRuntimeStatus = nullptr;
  auto exhausted = openDuvadAvazRuntime(scriptedConfig(allocator.allocator()));
  EXPECT_EQ(exhausted.error(), Error::McpRuntimeIdentityExhausted);
  setRuntimeOrdinalForTesting(ordinal + 1);
}

TEST(SessionHostOpen, EveryAllocationFailureFreesWhatWasTaken) {
  testing_support::ScriptedAbi scripted;
  TestStateAllocator allocator;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    allocator.resetCounts();
    allocator.refuseRequest(n);
    auto host = openDuvadAvazRuntime(scriptedConfig(allocator.allocator()));
    if (host) {
      EXPECT_GT(n, 3u);  // the record, its two tables, the intake and its tables were each refused
      // The MCP catalog's records of this runtime are made in the host's memory.
      ASSERT_NE((*host)->mcpRuntime, nullptr);
      EXPECT_EQ((*host)->mcpRuntime->allocator.context, allocator.allocator().context);
      allocator.refuseRequest(0);
      EXPECT_EQ(drainSessionHost(**host), 0);
      destroySessionHost(*host);
      EXPECT_EQ(allocator.liveBlocks(), 0u);
      break;
    }
    EXPECT_EQ(host.error(), Error::OutOfMemory);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
  }
}

struct WakeScript {
  int busyAnswers = 0;
  int calls = 0;
  static std::uint8_t wake(void* self) noexcept {
    auto* s = static_cast<WakeScript*>(self);
    ++s->calls;
    if (s->busyAnswers < 0 || s->calls <= s->busyAnswers) return 2;
    return 0;
  }
};

class OpenHost : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeOpenConfig config;
    config.io = faulting_.io();
    config.ownerWake = MainLoopWake{this, &wake};
    auto host = openDuvadAvazRuntime(config);
    ASSERT_TRUE(host.has_value()) << errorName(host.error());
    host_ = *host;
  }
  void TearDown() override {
    if (host_ != nullptr) {
      EXPECT_EQ(drainSessionHost(*host_), 0);
      destroySessionHost(host_);
    }
  }
  static bool wake(void* self) noexcept {
    auto* me = static_cast<OpenHost*>(self);
    ++me->platformWakes_;
    return me->platformWakeWorks_;
  }
  FaultingIo faulting_{posixStoreIo()};
  SessionHost* host_ = nullptr;
  int platformWakes_ = 0;
  bool platformWakeWorks_ = true;
};

TEST_F(OpenHost, PostOwnerWakeCoalescesUntilTheMainLoopTakesIt) {
  EXPECT_EQ(postOwnerWake(host_), 0);
  EXPECT_EQ(postOwnerWake(host_), 1);
  EXPECT_EQ(platformWakes_, 1);
  clearOwnerWakePending(*host_);
  platformWakeWorks_ = false;
  EXPECT_EQ(postOwnerWake(host_), 2);
  // A failed post leaves no latch behind.
  platformWakeWorks_ = true;
  EXPECT_EQ(postOwnerWake(host_), 0);
  EXPECT_EQ(postOwnerWake(nullptr), 2);
  host_->ownerWake = MainLoopWake{};
  clearOwnerWakePending(*host_);
  EXPECT_EQ(postOwnerWake(host_), 2);
}

TEST_F(OpenHost, RequestOwnerWakeRetriesABusyWakeWithinItsBudget) {
  WakeScript busyThrice{3};
  host_->wakeFn = &WakeScript::wake;
  host_->wakeContext = &busyThrice;
  faulting_.resetCounts();
  EXPECT_EQ(requestOwnerWake(*host_), 0);
  EXPECT_EQ(busyThrice.calls, 4);
  EXPECT_EQ(faulting_.count(IoOp::sleepNs), 3u);

  WakeScript alwaysBusy{-1};
  host_->wakeContext = &alwaysBusy;
  faulting_.resetCounts();
  EXPECT_EQ(requestOwnerWake(*host_), 2);
  // 50 ms in 5 ms steps.
  EXPECT_EQ(faulting_.count(IoOp::sleepNs), 10u);

  WakeScript failingSleep{-1};
  host_->wakeContext = &failingSleep;
  faulting_.arm(IoOp::sleepNs, 1);
  EXPECT_EQ(requestOwnerWake(*host_), 2);
  EXPECT_EQ(failingSleep.calls, 1);
  faulting_.disarm();
}

TEST_F(OpenHost, DrainingTwiceFromTwoThreadsAnswersZeroForBoth) {
  std::uint16_t a = 99, b = 99;
  std::thread first([&] { a = drainSessionHost(*host_); });
  std::thread second([&] { b = drainSessionHost(*host_); });
  first.join();
  second.join();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(host_->runtime, nullptr);
  EXPECT_TRUE(host_->drained);
  EXPECT_EQ(drainSessionHost(*host_), 0);
}

TEST_F(OpenHost, ADrainWaitsForWorkInFlightAndRefusesNewWork) {
  ASSERT_TRUE(enterHostWork(*host_, 1));
  std::uint16_t result = 99;
  std::thread drainer([&] { result = drainSessionHost(*host_); });
  while (host_->closing.load() == 0) std::this_thread::yield();
  EXPECT_FALSE(enterHostWork(*host_, 0));
  EXPECT_NE(host_->runtime, nullptr);
  leaveHostWork(*host_, 1);
  drainer.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(host_->runtime, nullptr);
}

TEST_F(OpenHost, CatalogLeasesKeepTheRuntimeUntilTheyAreReturned) {
  host_->catalogLeases = 1;
  EXPECT_EQ(drainSessionHost(*host_), errorNumber(Error::CatalogLeasesOutstanding));
  EXPECT_NE(host_->runtime, nullptr);
  EXPECT_FALSE(host_->drained);
  host_->catalogLeases = 0;
  EXPECT_EQ(drainSessionHost(*host_), 0);
  EXPECT_EQ(host_->runtime, nullptr);
}

TEST_F(OpenHost, TheMcpRuntimeStartsWithNoServersAndIsDrainedWithTheHost) {
  mcp::McpRuntimeState* mcpRuntime = host_->mcpRuntime;
  ASSERT_NE(mcpRuntime, nullptr);
  EXPECT_EQ(mcpRuntime->runtimeIdentity, host_->runtimeOrdinal);
  EXPECT_EQ(mcpRuntime->runtime, host_->runtime);
  ASSERT_NE(mcpRuntime->activeAdapter, nullptr);
  EXPECT_TRUE(mcpRuntime->activeAdapter->serverEntries.empty());
  EXPECT_EQ(mcpRuntime->configurationGeneration, 0u);
  EXPECT_EQ(drainSessionHost(*host_), 0);
  EXPECT_TRUE(mcpRuntime->shuttingDown);
  EXPECT_EQ(mcpRuntime->runtime, nullptr);  // DuvadAvaz let go: destroy releases the adapters
}

}  // namespace
}  // namespace app
