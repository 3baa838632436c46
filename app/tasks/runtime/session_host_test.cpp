#include "app/tasks/runtime/session_host.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/mcp/mcp_runtime.h"
#include "app/tasks/runtime/run_event_intake.h"
#include "app/tasks/runtime/session_slot.h"
#include "app/tasks/runtime/task_session.h"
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
      // The last entry of each group: a check that counts one entry short would miss it.
      {"a null entry", [](testing_support::ScriptedAbi& s) { s.mcp.setMcpSelection = nullptr; }},
      {"no runtime destroy", [](testing_support::ScriptedAbi& s) { s.runtime.destroyRuntime = nullptr; }},
      {"no run abort", [](testing_support::ScriptedAbi& s) { s.session.abortRun = nullptr; }},
      {"no permission mode", [](testing_support::ScriptedAbi& s) { s.settings.setPermissionMode = nullptr; }},
      {"no skill catalog binding", [](testing_support::ScriptedAbi& s) { s.skill.bindSkillCatalog = nullptr; }},
      {"a 32-byte runtime group", [](testing_support::ScriptedAbi& s) { s.runtime.size = 32; }},
      {"a 40-byte skill group", [](testing_support::ScriptedAbi& s) { s.skill.size = 40; }},
      {"a 48-byte MCP group", [](testing_support::ScriptedAbi& s) { s.mcp.size = 48; }},
      {"a 72-byte settings group", [](testing_support::ScriptedAbi& s) { s.settings.size = 72; }},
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
  // A table that is not 8-byte aligned is refused before a field of it is read.
  testing_support::ScriptedAbi scripted;
  alignas(8) unsigned char bytes[sizeof(DuvadAvazAbi) + 8];
  std::memcpy(bytes + 4, &scripted.abi, sizeof(DuvadAvazAbi));
  EXPECT_FALSE(duvadAvazAbiAcceptable(reinterpret_cast<const DuvadAvazAbi*>(bytes + 4)));
  std::memcpy(bytes, &scripted.abi, sizeof(DuvadAvazAbi));
  EXPECT_TRUE(duvadAvazAbiAcceptable(reinterpret_cast<const DuvadAvazAbi*>(bytes)));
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
      {"the intake's events times the document bound overflow",
       [](RuntimeOpenConfig& c) { c.limits.intakeEvents = UINT64_MAX / c.limits.runEventDocumentBytes + 1; }},
      {"a zero limit", [](RuntimeOpenConfig& c) { c.limits.answerCapacity = 0; }},
      {"a zero duration", [](RuntimeOpenConfig& c) { c.durations.enqueueWaitNs = 0; }},
      {"a retry budget below its step", [](RuntimeOpenConfig& c) { c.durations.wakeRetryBudgetNs = 1; }},
      {"a retry budget one below its step",
       [](RuntimeOpenConfig& c) { c.durations.wakeRetryBudgetNs = c.durations.wakeRetryStepNs - 1; }},
      {"a zero retry step", [](RuntimeOpenConfig& c) { c.durations.wakeRetryStepNs = 0; }},
      {"a negative enqueue wait", [](RuntimeOpenConfig& c) { c.durations.enqueueWaitNs = -1; }},
      {"a zero slot count", [](RuntimeOpenConfig& c) { c.slotCount = 0; }},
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

std::vector<std::uint64_t> limitValues(const SessionHostLimits& l) {
  return {l.runInputCeiling,     l.runInputBudget,        l.intakeEvents,
          l.intakeBytes,         l.sessionEvents,         l.sessionBytes,
          l.reserveEvents,       l.reserveBytes,          l.sessionReserveEvents,
          l.sessionReserveBytes, l.runEventDocumentBytes, l.hostRequestDocumentBytes,
          l.answerCapacity,      l.diagnosticCapacity};
}

// The configuration the application opens its runtime with (the composition sets only the I/O,
// the wake and the home folder): its seven limit pairs, three durations and 50 slots, which the
// host keeps, with the ordinal it took. A retry budget equal to its step is still accepted.
TEST(SessionHostOpen, TheApplicationsConfigurationIsTheOneTheHostKeeps) {
  const RuntimeOpenConfig defaults;
  const std::vector<std::uint64_t> kLimits = {1'048'576, 67'108'864, 512,     8'388'608, 128,     2'097'152, 64,
                                              2'097'152, 16,         524'288, 524'288,   262'144, 262'144,   512};
  EXPECT_EQ(limitValues(defaults.limits), kLimits);
  EXPECT_EQ(defaults.durations.enqueueWaitNs, 100'000'000);
  EXPECT_EQ(defaults.durations.wakeRetryStepNs, 5'000'000);
  EXPECT_EQ(defaults.durations.wakeRetryBudgetNs, 50'000'000);
  EXPECT_EQ(defaults.slotCount, 50u);
  EXPECT_EQ(defaults.localTime.context, nullptr);
  EXPECT_EQ(defaults.localTime.read, &localTimeContext);
  EXPECT_TRUE(defaults.enabled);
  EXPECT_TRUE(defaults.ownerWakeEnabled);

  testing_support::ScriptedAbi scripted;
  TestStateAllocator allocator;
  auto host = openDuvadAvazRuntime(scriptedConfig(allocator.allocator()));
  ASSERT_TRUE(host.has_value()) << errorName(host.error());
  EXPECT_EQ(limitValues((*host)->limits), kLimits);
  EXPECT_EQ((*host)->durations.enqueueWaitNs, 100'000'000);
  EXPECT_EQ((*host)->durations.wakeRetryStepNs, 5'000'000);
  EXPECT_EQ((*host)->durations.wakeRetryBudgetNs, 50'000'000);
  EXPECT_EQ((*host)->slotCount, 50u);
  EXPECT_EQ((*host)->localTime.read, &localTimeContext);
  EXPECT_EQ((*host)->runtimeOrdinal, currentRuntimeOrdinalForTesting());
  EXPECT_NE((*host)->runtimeOrdinal, 0u);
  EXPECT_EQ(drainSessionHost(**host), 0);
  destroySessionHost(*host);

  RuntimeOpenConfig even = scriptedConfig(allocator.allocator());
  even.durations.wakeRetryBudgetNs = even.durations.wakeRetryStepNs;
  EXPECT_TRUE(runtimeOpenConfigValid(even));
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

// A table whose byte size would not fit a machine word is refused as a limit, not allocated at
// the wrapped-around size: the ordinal is taken, nothing stays allocated and the engine is not
// asked.
TEST(SessionHostOpen, ATableWhoseByteSizeWouldOverflowIsInvalidLimits) {
  testing_support::ScriptedAbi scripted;
  TestStateAllocator allocator;
  RuntimeOpenConfig config = scriptedConfig(allocator.allocator());
  // Every relation holds: the intake's events times one byte of document each do not overflow.
  config.limits.runEventDocumentBytes = 1;
  config.limits.intakeEvents = SIZE_MAX / sizeof(RunEventIntakeEntry) + 2;
  ASSERT_TRUE(runtimeOpenConfigValid(config));
  const std::uint64_t ordinal = currentRuntimeOrdinalForTesting();
  auto host = openDuvadAvazRuntime(config);
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error(), Error::InvalidLimits) << errorName(host.error());
  EXPECT_EQ(currentRuntimeOrdinalForTesting(), ordinal + 1);
  EXPECT_EQ(allocator.liveBlocks(), 0u);
  EXPECT_EQ(scripted.createRuntimeCalls.load(), 0);
}

// What the open hands createRuntime, and what it does with the error text the engine returns:
// a table whose createRuntime records its record and answers as the test chose, and whose
// buffer release counts the texts given back.
struct CreateRuntimeProbe {
  static inline const DuvadAvazAbi* real = nullptr;
  static inline std::uint32_t structSize = 0;
  static inline std::vector<std::string> tools;
  static inline bool hostToolsOrServers = false;
  static inline AbiStatus answer = 0;  // 0: the real engine's runtime
  static inline bool withText = false;
  static inline std::uint8_t text[8] = {'r', 'e', 'f', 'u', 's', 'e', 'd', 0};
  static inline int textsReleased = 0;

  static AbiStatus create(const RuntimeConfigV1* config, const RuntimeExtensionsV1* extensions, Runtime** out,
                          AbiBuffer* error) {
    structSize = config->struct_size;
    tools.clear();
    for (std::uint64_t i = 0; i < config->builtin_tool_count; ++i)
      tools.emplace_back(reinterpret_cast<const char*>(config->builtin_tools[i].bytes), config->builtin_tools[i].length);
    hostToolsOrServers = config->host_tool_count != 0 || config->mcp_server_count != 0;
    if (answer == 0 && !withText) return real->runtime->createRuntime(config, extensions, out, error);
    *out = nullptr;
    if (withText) *error = AbiBuffer{text, 7};
    return answer;
  }
  static void release(AbiBuffer* buffer) {
    if (buffer->bytes == text) {
      ++textsReleased;
      *buffer = AbiBuffer{};
      return;
    }
    real->freeAbiBuffer(buffer);
  }
};

TEST(SessionHostOpen, TheRuntimeOffersTheTenBuiltInToolsAndAnEngineTextIsGivenBack) {
  testing_support::ScriptedAbi scripted;
  CreateRuntimeProbe::real = scripted.real();
  scripted.runtime.createRuntime = &CreateRuntimeProbe::create;
  scripted.abi.freeAbiBuffer = &CreateRuntimeProbe::release;
  const std::vector<std::string> tenTools = {"Read", "Write",      "Edit",      "Glob",      "Grep",
                                             "Bash", "BashOutput", "KillShell", "WebSearch", "WebFetch"};
  TestStateAllocator allocator;
  CreateRuntimeProbe::answer = 0;
  CreateRuntimeProbe::withText = false;
  auto host = openDuvadAvazRuntime(scriptedConfig(allocator.allocator()));
  ASSERT_TRUE(host.has_value()) << errorName(host.error());
  EXPECT_EQ(CreateRuntimeProbe::structSize, 96u);
  EXPECT_EQ(CreateRuntimeProbe::tools, tenTools);
  EXPECT_FALSE(CreateRuntimeProbe::hostToolsOrServers);
  EXPECT_NE((*host)->runtime, nullptr);
  EXPECT_EQ(drainSessionHost(**host), 0);
  destroySessionHost(*host);

  // A refusal with a text, and a success that brings a text but no runtime: each is
  // CoreCallFailed, the text goes back to the engine once, and nothing stays allocated.
  for (const AbiStatus answer : {AbiStatus{7}, AbiStatus{0}}) {
    SCOPED_TRACE(answer);
    CreateRuntimeProbe::answer = answer;
    CreateRuntimeProbe::withText = true;
    CreateRuntimeProbe::textsReleased = 0;
    auto refused = openDuvadAvazRuntime(scriptedConfig(allocator.allocator()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), Error::CoreCallFailed);
    EXPECT_EQ(CreateRuntimeProbe::textsReleased, 1);
    EXPECT_EQ(allocator.liveBlocks(), 0u);
  }
  CreateRuntimeProbe::withText = false;
  CreateRuntimeProbe::answer = 0;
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

// Each of the three in-flight counters holds the drain: it waits on the drain condition with
// the runtime still there until that work counts itself out.
TEST_F(OpenHost, EachInFlightCounterHoldsTheDrainUntilItsWorkEnds) {
  for (int counter = 0; counter < 3; ++counter) {
    SCOPED_TRACE(counter);
    RuntimeOpenConfig config;
    config.io = faulting_.io();
    auto opened = openDuvadAvazRuntime(config);
    ASSERT_TRUE(opened.has_value()) << errorName(opened.error());
    SessionHost* host = *opened;
    ASSERT_TRUE(enterHostWork(*host, counter));
    std::atomic<bool> done{false};
    std::uint16_t result = 99;
    std::thread drainer([&] {
      result = drainSessionHost(*host);
      done.store(true);
    });
    // The drainer either waits on the condition or, wrongly, finishes without waiting.
    while ((host->drainCondition.counts.load() & 0xFFFFu) == 0 && !done.load()) std::this_thread::yield();
    EXPECT_FALSE(done.load()) << "the drain did not wait for the work in flight";
    EXPECT_NE(host->runtime, nullptr);
    leaveHostWork(*host, counter);
    drainer.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(host->runtime, nullptr);
    destroySessionHost(host);
  }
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


// A host over the scripted engine, for the engine's refusals a real one cannot be made to give.
class ScriptedHost : public ::testing::Test {
 protected:
  void SetUp() override {
    RuntimeOpenConfig config = scriptedConfig(allocator_.allocator());
    config.slotCount = 4;
    auto host = openDuvadAvazRuntime(config);
    ASSERT_TRUE(host.has_value()) << errorName(host.error());
    host_ = *host;
  }
  void TearDown() override {
    if (host_ != nullptr) {
      EXPECT_EQ(drainSessionHost(*host_), 0);
      destroySessionHost(host_);
    }
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
  }
  TaskSessionSlot* addSlot(std::uint64_t index, Session* session) {
    TaskSessionSlot* slot = allocateTaskSessionSlot(*host_);
    if (slot == nullptr) return nullptr;
    slot->sessionHandle = session;
    slot->slotIndex = index;
    host_->slots[index] = slot;
    return slot;
  }
  std::uint8_t stateOf(TaskSessionSlot& slot) {
    lockTaskSessionSlot(slot);
    const std::uint8_t state = slot.state;
    unlockTaskSessionSlot(slot);
    return state;
  }
  testing_support::ScriptedAbi scripted_;
  TestStateAllocator allocator_;
  SessionHost* host_ = nullptr;
};

// Slots 1 and 3 of four hold sessions; the engine refuses to destroy the one in slot 1 (a status
// that leaves it retryable). The empty entries are skipped, slot 3 is drained still, the runtime
// stays and the host stays closing; once the session can go, the next drain finishes the work.
TEST_F(ScriptedHost, ASlotThatFailsToDrainKeepsTheRuntimeWhileTheOtherSlotsAreDrained) {
  // The refused session is never handed to the real engine (the override answers first).
  auto* engineSession = reinterpret_cast<Session*>(std::uintptr_t{0x10});
  scripted_.destroySessionStatus = [] { return AbiStatus{1}; };
  TaskSessionSlot* refused = addSlot(1, engineSession);
  TaskSessionSlot* plain = addSlot(3, nullptr);
  ASSERT_NE(refused, nullptr);
  ASSERT_NE(plain, nullptr);

  EXPECT_EQ(drainSessionHost(*host_), errorNumber(Error::SessionDestroyFailed));
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 1);
  EXPECT_EQ(stateOf(*refused), 8);
  EXPECT_EQ(stateOf(*plain), 9) << "a slot after the failed one is drained still";
  EXPECT_NE(host_->runtime, nullptr);
  EXPECT_FALSE(host_->drained);
  EXPECT_FALSE(host_->draining);
  EXPECT_EQ(host_->drainResult, errorNumber(Error::SessionDestroyFailed));
  EXPECT_EQ(host_->closing.load(), 1);
  const bool entered = enterHostWork(*host_, 0);
  EXPECT_FALSE(entered) << "a closing host takes no new work";
  if (entered) leaveHostWork(*host_, 0);

  // The engine let the session go: the next drain retries its destroy and ends the runtime.
  lockTaskSessionSlot(*refused);
  refused->sessionHandle = nullptr;
  unlockTaskSessionSlot(*refused);
  EXPECT_EQ(drainSessionHost(*host_), 0);
  EXPECT_EQ(stateOf(*refused), 9);
  EXPECT_EQ(host_->runtime, nullptr);
  EXPECT_TRUE(host_->drained);
}

// After a failed drain the destroy still closes each listed slot's session, once more, before
// the slot's record goes: the engine is asked again for the session it refused to let go.
TEST_F(ScriptedHost, DestroyAfterAFailedDrainAsksForTheSessionAgainBeforeFreeingItsSlot) {
  auto* engineSession = reinterpret_cast<Session*>(std::uintptr_t{0x10});
  scripted_.destroySessionStatus = [] { return AbiStatus{1}; };
  ASSERT_NE(addSlot(2, engineSession), nullptr);
  ASSERT_EQ(drainSessionHost(*host_), errorNumber(Error::SessionDestroyFailed));
  ASSERT_EQ(scripted_.destroySessionCalls.load(), 1);
  // The runtime (which holds no real session) goes by hand, so nothing of the engine outlives
  // the test.
  AbiBuffer error{};
  ASSERT_EQ(scripted_.real()->runtime->destroyRuntime(host_->runtime, &error), 0);
  if (error.bytes != nullptr || error.length != 0) scripted_.real()->freeAbiBuffer(&error);
  host_->runtime = nullptr;
  mcp::detachMcpRuntimeEngine(*host_->mcpRuntime);

  destroySessionHost(host_);
  host_ = nullptr;
  EXPECT_EQ(scripted_.destroySessionCalls.load(), 2);
}

std::atomic<int> gDestroyRuntimeCalls{0};
std::atomic<int> gDestroyRuntimeRefusals{0};
const DuvadAvazAbi* gRealAbi = nullptr;
// The text a refused destroy hands back, and how often it was given back to the engine.
std::uint8_t gRefusalText[] = {'b', 'u', 's', 'y'};
std::atomic<int> gRefusalTextsReleased{0};

AbiStatus destroyRuntimeScripted(Runtime* runtime, AbiBuffer* error) {
  ++gDestroyRuntimeCalls;
  if (gDestroyRuntimeRefusals.load() > 0) {
    --gDestroyRuntimeRefusals;
    if (error != nullptr) *error = AbiBuffer{gRefusalText, sizeof gRefusalText};
    return DUVADAVAZ_BUSY;
  }
  return gRealAbi->runtime->destroyRuntime(runtime, error);
}

void releaseScriptedText(AbiBuffer* buffer) {
  if (buffer->bytes == gRefusalText) {
    ++gRefusalTextsReleased;
    *buffer = AbiBuffer{};
    return;
  }
  gRealAbi->freeAbiBuffer(buffer);
}

TEST_F(ScriptedHost, ARefusedRuntimeDestroyKeepsTheHandleAndTheNextDrainTriesAgain) {
  gRealAbi = scripted_.real();
  gDestroyRuntimeCalls = 0;
  gDestroyRuntimeRefusals = 1;
  gRefusalTextsReleased = 0;
  scripted_.runtime.destroyRuntime = &destroyRuntimeScripted;
  scripted_.abi.freeAbiBuffer = &releaseScriptedText;
  Runtime* runtime = host_->runtime;

  EXPECT_EQ(drainSessionHost(*host_), errorNumber(Error::RuntimeDestroyFailed));
  EXPECT_EQ(gDestroyRuntimeCalls.load(), 1);
  EXPECT_EQ(gRefusalTextsReleased.load(), 1) << "the refusal's text goes back to the engine";
  EXPECT_EQ(host_->runtime, runtime);
  EXPECT_FALSE(host_->drained);
  EXPECT_FALSE(host_->draining);
  EXPECT_EQ(host_->closing.load(), 1);

  EXPECT_EQ(drainSessionHost(*host_), 0);
  EXPECT_EQ(gDestroyRuntimeCalls.load(), 2);
  EXPECT_EQ(host_->runtime, nullptr);
  EXPECT_TRUE(host_->drained);
  // A drained host answers at once.
  EXPECT_EQ(drainSessionHost(*host_), 0);
  EXPECT_EQ(gDestroyRuntimeCalls.load(), 2);
}

// Once drained, a drain answers 0 at once: it looks at no slot and no lease count again.
TEST_F(ScriptedHost, ADrainedHostAnswersAtOnceWithoutTouchingItsSlots) {
  ASSERT_EQ(drainSessionHost(*host_), 0);
  ASSERT_TRUE(host_->drained);
  TaskSessionSlot* late = addSlot(2, nullptr);
  ASSERT_NE(late, nullptr);
  host_->catalogLeases = 1;
  EXPECT_EQ(drainSessionHost(*host_), 0);
  EXPECT_EQ(stateOf(*late), 0) << "the slot was not drained";
  EXPECT_TRUE(host_->drained);
  EXPECT_FALSE(host_->draining);
  host_->catalogLeases = 0;
}

// A second caller that finds the first one's drain under way waits for it and takes its
// result, a failure included; the drain after it starts anew.
TEST_F(ScriptedHost, ACallerThatFindsADrainUnderWayTakesItsFailure) {
  ASSERT_TRUE(enterHostWork(*host_, 2));
  std::uint16_t first = 99, second = 99;
  std::thread a([&] { first = drainSessionHost(*host_); });
  while (host_->closing.load() == 0) std::this_thread::yield();
  std::thread b([&] { second = drainSessionHost(*host_); });
  // Both wait on the drain condition: the first for the work in flight, the second for the first.
  while ((host_->drainCondition.counts.load() & 0xFFFFu) < 2) std::this_thread::yield();
  lockFutexWord(host_->io, host_->lock);
  host_->catalogLeases = 1;
  unlockFutexWord(host_->io, host_->lock);
  leaveHostWork(*host_, 2);
  a.join();
  b.join();
  EXPECT_EQ(first, errorNumber(Error::CatalogLeasesOutstanding));
  EXPECT_EQ(second, errorNumber(Error::CatalogLeasesOutstanding));
  EXPECT_NE(host_->runtime, nullptr);
  host_->catalogLeases = 0;
  EXPECT_EQ(drainSessionHost(*host_), 0);
  EXPECT_EQ(host_->runtime, nullptr);
}

// Records the order in which blocks are given back, over another allocator.
struct FreeOrder {
  const StateAllocator* inner = nullptr;
  std::vector<void*> freed;
  StateAllocator allocator() {
    StateAllocator a;
    a.context = this;
    a.allocateFn = [](void* self, std::size_t size, std::size_t alignment) {
      return static_cast<FreeOrder*>(self)->inner->allocate(size, alignment);
    };
    a.remapFn = [](void* self, void* block, std::size_t oldSize, std::size_t alignment, std::size_t newSize) {
      return static_cast<FreeOrder*>(self)->inner->remap(block, oldSize, alignment, newSize);
    };
    a.freeFn = [](void* self, void* block, std::size_t size, std::size_t alignment) {
      auto* me = static_cast<FreeOrder*>(self);
      me->freed.push_back(block);
      me->inner->free(block, size, alignment);
    };
    return a;
  }
  [[nodiscard]] std::ptrdiff_t at(const void* block) const {
    const auto it = std::find(freed.begin(), freed.end(), block);
    return it == freed.end() ? -1 : it - freed.begin();
  }
};

TEST(SessionHostDestroy, FreesTheSlotsTheIntakeTheByteTableTheSlotArrayAndTheRecordInThatOrder) {
  testing_support::ScriptedAbi scripted;
  TestStateAllocator counted;
  FreeOrder order;
  order.inner = &counted.allocator();
  RuntimeOpenConfig config = scriptedConfig(order.allocator());
  config.slotCount = 3;
  auto host = openDuvadAvazRuntime(config);
  ASSERT_TRUE(host.has_value()) << errorName(host.error());
  SessionHost* h = *host;
  TaskSessionSlot* slot = allocateTaskSessionSlot(*h);
  ASSERT_NE(slot, nullptr);
  h->slots[1] = slot;
  ASSERT_EQ(drainSessionHost(*h), 0);
  const void* intake = h->intake;
  const void* bytes = h->reserved;
  const void* array = h->slots;
  order.freed.clear();
  destroySessionHost(h);
  const std::ptrdiff_t slotAt = order.at(slot), intakeAt = order.at(intake), bytesAt = order.at(bytes),
                       arrayAt = order.at(array), hostAt = order.at(h);
  ASSERT_GE(slotAt, 0);
  EXPECT_LT(slotAt, intakeAt);
  EXPECT_LT(intakeAt, bytesAt);
  EXPECT_LT(bytesAt, arrayAt);
  EXPECT_LT(arrayAt, hostAt);
  EXPECT_EQ(hostAt, static_cast<std::ptrdiff_t>(order.freed.size()) - 1);
  EXPECT_EQ(counted.liveBlocks(), 0u);
}

}  // namespace
}  // namespace app
