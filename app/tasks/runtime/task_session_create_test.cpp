// Task creation at the ends of its counters and limits: every refusal gives back what it took
// (the session slot, the workspace's recent order, the budget), and the engine session of a
// task that cannot be filled in is closed again.
#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/task_session.h"

namespace app::road_test {
namespace {

// Counts the engine's createSession calls, forwarding each to the real engine; a status set in
// answerStatus replaces a successful answer, the session the engine made being handed out as well.
std::atomic<int> createSessionCalls{0};
AbiStatus answerStatus = 0;
AbiStatus countingCreateSession(Runtime* runtime, const SessionConfig* config, const SessionCallbacks* callbacks,
                                Session** session, AbiBuffer* error) {
  ++createSessionCalls;
  const AbiStatus status =
      getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION)->session->createSession(runtime, config, callbacks, session, error);
  return status == 0 && answerStatus != 0 ? answerStatus : status;
}

class TaskCreationLimits : public RoadFixture {
 protected:
  void SetUp() override {
    scripted_.session.createSession = &countingCreateSession;
    createSessionCalls = 0;
    answerStatus = 0;
    open(&scripted_);
  }
  static CreateTaskRequest request() {
    CreateTaskRequest r;
    r.workspaceId = 1;
    r.workspaceEpoch = 1;
    r.executionId = 1;
    r.executionRevision = 1;
    return r;
  }
  void expectNothingTaken(const char* label) {
    EXPECT_EQ(host_->slots[0], nullptr) << label;
    EXPECT_EQ(wb_->nextWorkspaceRecentOrder, 2u) << label;
    EXPECT_EQ(wb_->budgetUsed, 0u) << label;
    for (const TaskSlot& t : wb_->tasks) EXPECT_EQ(t.present, 0) << label;
  }
  testing_support::ScriptedAbi scripted_;
};

TEST_F(TaskCreationLimits, ExhaustedCountersRefuseAndGiveEverythingBack) {
  const std::uint64_t sessionIds = host_->nextSessionId;
  host_->nextSessionId = std::numeric_limits<std::uint64_t>::max();
  auto created = createTaskSession(runtime_, request());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), Error::SessionIdExhausted);
  expectNothingTaken("session ids");
  host_->nextSessionId = sessionIds;

  const std::uint64_t taskIds = wb_->nextTaskId;
  for (const std::uint64_t exhausted : {std::uint64_t{0}, std::numeric_limits<std::uint64_t>::max()}) {
    wb_->nextTaskId = exhausted;
    created = createTaskSession(runtime_, request());
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), Error::TaskIdentityExhausted) << exhausted;
    expectNothingTaken("task ids");
    EXPECT_EQ(wb_->nextTaskId, exhausted);
  }
  wb_->nextTaskId = taskIds;

  // The counters back in range, a task is made.
  created = createTaskSession(runtime_, request());
  ASSERT_TRUE(created.has_value()) << errorName(created.error());
  EXPECT_EQ(created->task->id, taskIds);
}

// From the first step of the shutdown on, the Workbench's mark alone refuses a new task, before
// anything is taken.
TEST_F(TaskCreationLimits, TheShutdownMarkRefusesANewTask) {
  wb_->shuttingDown = 1;
  auto created = createTaskSession(runtime_, request());
  wb_->shuttingDown = 0;
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), Error::ExecutorShuttingDown);
  EXPECT_EQ(createSessionCalls.load(), 0);
  expectNothingTaken("shutting down");
}

// The base URL may hold 2,048 bytes; one byte more is refused before the engine is asked.
TEST_F(TaskCreationLimits, TheBaseUrlHoldsAtMost2048Bytes) {
  const std::string prefix = "https://example.com/";
  const std::string longest = prefix + std::string(2048 - prefix.size(), 'p');
  const std::string tooLong = longest + "p";
  exec_.baseUrl = tooLong;
  auto created = createTaskSession(runtime_, request());
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), Error::CoreCallFailed);
  expectNothingTaken("2,049 bytes");
  EXPECT_EQ(createSessionCalls.load(), 0);
  exec_.baseUrl = longest;
  created = createTaskSession(runtime_, request());
  EXPECT_TRUE(created.has_value()) << errorName(created.error());
  EXPECT_EQ(createSessionCalls.load(), 1);
  exec_.baseUrl = endpoint_;
}

// An engine that answers a failure yet hands out a session: the session is destroyed, not left
// to no task, and the creation fails as a failed engine call (the MCP code is for a failure
// without a session only).
TEST_F(TaskCreationLimits, AFailureThatStillHandsOutASessionDestroysIt) {
  for (const AbiStatus status : {AbiStatus{DUVADAVAZ_MCP_CATALOG_NOT_REFRESHED}, AbiStatus{5}}) {
    answerStatus = status;
    const int destroyed = scripted_.destroySessionCalls.load();
    auto created = createTaskSession(runtime_, request());
    ASSERT_FALSE(created.has_value()) << status;
    EXPECT_EQ(created.error(), Error::CoreCallFailed) << status;
    EXPECT_EQ(scripted_.destroySessionCalls.load(), destroyed + 1) << status;
    expectNothingTaken("failed with a session");
  }
  answerStatus = 0;
  auto created = createTaskSession(runtime_, request());
  EXPECT_TRUE(created.has_value()) << errorName(created.error());
}

// With every session index of the host taken, the task is refused for the task capacity, not
// the session host's, before the engine is asked and with nothing taken.
TEST_F(TaskCreationLimits, WithEverySessionIndexTakenTheTaskIsRefusedForCapacity) {
  for (std::uint64_t i = 0; i < host_->slotCount; ++i) host_->reserved[i] = 1;
  auto created = createTaskSession(runtime_, request());
  for (std::uint64_t i = 0; i < host_->slotCount; ++i) host_->reserved[i] = 0;
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), Error::TaskCapacity) << errorName(created.error());
  EXPECT_EQ(createSessionCalls.load(), 0);
  expectNothingTaken("every index taken");
  created = createTaskSession(runtime_, request());
  EXPECT_TRUE(created.has_value()) << errorName(created.error());
}

// The session's texts are checked before the engine is asked: a missing or oversized key, model
// or provider, a base URL that is neither HTTPS nor plain HTTP on a loopback address, and a state
// directory that is not a clean absolute directory.
TEST_F(TaskCreationLimits, ASessionRequestWithABadTextNeverReachesTheEngine) {
  const std::string longKey(4097, 'k');
  const std::string longModel(257, 'm');
  struct Case {
    const char* name;
    void (*spoil)(SessionRequest&, const std::string& longKey, const std::string& longModel);
    Error want;
  };
  const Case kCases[] = {
      {"an empty key", [](SessionRequest& r, const std::string&, const std::string&) { r.credential = {}; },
       Error::CoreCallFailed},
      {"a key of 4,097 bytes", [](SessionRequest& r, const std::string& k, const std::string&) { r.credential = k; },
       Error::CoreCallFailed},
      {"a model of 257 bytes", [](SessionRequest& r, const std::string&, const std::string& m) { r.modelId = m; },
       Error::CoreCallFailed},
      {"a model not UTF-8", [](SessionRequest& r, const std::string&, const std::string&) { r.modelId = "m\xff"; },
       Error::CoreCallFailed},
      {"no provider", [](SessionRequest& r, const std::string&, const std::string&) { r.providerId = {}; },
       Error::CoreCallFailed},
      {"plain HTTP elsewhere",
       [](SessionRequest& r, const std::string&, const std::string&) { r.baseUrl = "http://example.com/v1"; },
       Error::CoreCallFailed},
      {"a relative state directory",
       [](SessionRequest& r, const std::string&, const std::string&) { r.stateDirectory = "state/dir"; },
       Error::InvalidCatalogQuery},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SessionRequest r;
    r.providerId = exec_.providerId;
    r.baseUrl = exec_.baseUrl;
    r.credential = exec_.credential;
    r.protocol = exec_.protocol;
    r.modelId = exec_.modelId;
    r.workspaceRoot = workspace_;
    c.spoil(r, longKey, longModel);
    auto opened = openSessionSlot(*host_, r);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error(), c.want) << errorName(opened.error());
    EXPECT_EQ(createSessionCalls.load(), 0);
    EXPECT_EQ(host_->slots[0], nullptr);
  }
}

// A task in a manual workspace reserves the workspace's next recent order (its discarded
// creation gives it back); a task in an automatic workspace reserves none.
TEST_F(TaskCreationLimits, OnlyAManualWorkspaceReservesARecentOrder) {
  auto manual = createTaskSession(runtime_, request());
  ASSERT_TRUE(manual.has_value()) << errorName(manual.error());
  EXPECT_TRUE(manual->savedOrder.reserved);
  EXPECT_EQ(wb_->nextWorkspaceRecentOrder, 3u);
  discardCreatedTask(runtime_, *manual);
  expectNothingTaken("manual, discarded");

  wb_->workspaces[0].automatic = 1;
  auto automatic = createTaskSession(runtime_, request());
  wb_->workspaces[0].automatic = 0;
  ASSERT_TRUE(automatic.has_value()) << errorName(automatic.error());
  EXPECT_FALSE(automatic->savedOrder.reserved);
  EXPECT_EQ(wb_->nextWorkspaceRecentOrder, 2u);
}

}  // namespace
}  // namespace app::road_test
