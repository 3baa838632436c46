// Task creation at the ends of its counters and limits: every refusal gives back what it took
// (the session slot, the workspace's recent order, the budget), and the engine session of a
// task that cannot be filled in is closed again.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/task_session.h"

namespace app::road_test {
namespace {

// Counts the engine's createSession calls, forwarding each to the real engine; a status set in
// answerStatus replaces a successful answer, the session the engine made being handed out as well.
std::atomic<int> createSessionCalls{0};
AbiStatus answerStatus = 0;

// What the last createSession call was handed, copied out while the call lasts.
struct SeenSession {
  std::uint32_t configSize = 0, hostSize = 0, provider = 0, permissionMode = 0, shellPolicy = 0, journalMode = 0,
                responses = 0, callbacksSize = 0;
  std::string model, key, endpoint, workspaceRoot, stateDirectory;
  const std::uint8_t* keyBytes = nullptr;
  std::vector<std::string> tools;
  const PromptProfileV1* promptProfile = nullptr;
  bool skillCatalog = false, mcpSelection = false;
  void* userData = nullptr;
  bool eventFn = false, hostRequestFn = false, releaseFn = false;
};
SeenSession seen;
std::string textOf(AbiText t) { return t.bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(t.bytes), t.length); }

AbiStatus countingCreateSession(Runtime* runtime, const SessionConfig* config, const SessionCallbacks* callbacks,
                                Session** session, AbiBuffer* error) {
  ++createSessionCalls;
  seen = SeenSession{};
  seen.configSize = config->struct_size;
  seen.model = textOf(config->model);
  seen.promptProfile = config->prompt_profile;
  if (const SessionHostConfig* h = config->host; h != nullptr) {
    seen.hostSize = h->struct_size;
    seen.provider = h->provider;
    seen.permissionMode = h->permission_mode;
    seen.shellPolicy = h->shell_policy;
    seen.key = textOf(h->api_key);
    seen.keyBytes = h->api_key.bytes;
    seen.endpoint = textOf(h->endpoint);
    seen.workspaceRoot = textOf(h->workspace_root);
    seen.stateDirectory = textOf(h->workspace_home);
    for (std::uint64_t i = 0; i < h->tool_name_count; ++i) seen.tools.push_back(textOf(h->tool_names[i]));
    seen.skillCatalog = h->skill_catalog != nullptr || h->skill_policy != nullptr;
    seen.mcpSelection = h->mcp_selection != nullptr;
    seen.journalMode = h->run_journal_mode;
    seen.responses = h->protocol;
  }
  seen.callbacksSize = callbacks->struct_size;
  seen.userData = callbacks->user_data;
  seen.eventFn = callbacks->on_event != nullptr;
  seen.hostRequestFn = callbacks->hostRequest != nullptr;
  seen.releaseFn = callbacks->releaseHostResponse != nullptr;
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

// The engine is handed the task's session as the application makes it: the installed
// configuration's texts, the ten built-in tools in their order, a private copy of the key, the
// mode of the approval mode, the product's prompt profile, and callbacks whose user data is the
// new slot; no skill catalog or MCP selection when none is there.
TEST_F(TaskCreationLimits, TheEngineIsHandedTheTasksSessionRecords) {
  const std::string state = temp_.path() + "/state";
  std::filesystem::create_directories(state);
  const std::string stateDirectory = std::filesystem::canonical(state).string();
  runtime_.stateDirectory = stateDirectory;
  CreateTaskRequest full = request();
  full.approvalMode = 2;
  auto created = createTaskSession(runtime_, full);
  runtime_.stateDirectory = {};
  ASSERT_TRUE(created.has_value()) << errorName(created.error());
  ASSERT_EQ(createSessionCalls.load(), 1);
  EXPECT_EQ(seen.configSize, 64u);
  EXPECT_EQ(seen.model, kModel);
  EXPECT_EQ(seen.promptProfile, &taskSessionPromptProfile());
  EXPECT_EQ(seen.hostSize, 168u);
  EXPECT_EQ(seen.provider, 1u);
  EXPECT_EQ(seen.permissionMode, 5u);
  EXPECT_EQ(seen.shellPolicy, 3u);
  EXPECT_EQ(seen.key, kKey);
  EXPECT_NE(static_cast<const void*>(seen.keyBytes), static_cast<const void*>(exec_.credential.data()))
      << "the engine must get the session's own copy of the key";
  EXPECT_EQ(seen.endpoint, endpoint_);
  EXPECT_EQ(seen.workspaceRoot, workspace_);
  EXPECT_EQ(seen.stateDirectory, stateDirectory);
  const std::vector<std::string> tools = {"Read", "Write", "Edit", "Glob", "Grep",
                                          "Bash", "BashOutput", "KillShell", "WebSearch", "WebFetch"};
  EXPECT_EQ(seen.tools, tools);
  EXPECT_FALSE(seen.skillCatalog);
  EXPECT_FALSE(seen.mcpSelection);
  EXPECT_EQ(seen.journalMode, 0u);
  EXPECT_EQ(seen.responses, 0u);
  EXPECT_EQ(seen.callbacksSize, 72u);
  EXPECT_EQ(seen.userData, static_cast<void*>(created->task->session.slot));
  EXPECT_TRUE(seen.eventFn && seen.hostRequestFn && seen.releaseFn);
  EXPECT_EQ(created->task->session.sessionId, host_->nextSessionId);
  EXPECT_EQ(created->task->permissionProfile, 1);
}

// A configuration being changed, and a session host that is closing, refuse the task before the
// engine is asked, with nothing taken.
TEST_F(TaskCreationLimits, AChangingConfigurationOrAClosingHostRefusesTheTask) {
  exec_.changing = true;
  auto created = createTaskSession(runtime_, request());
  exec_.changing = false;
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), Error::ExecutionInUse) << errorName(created.error());
  expectNothingTaken("configuration changing");

  host_->closing.store(1);
  created = createTaskSession(runtime_, request());
  host_->closing.store(0);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), Error::RuntimeShuttingDown) << errorName(created.error());
  expectNothingTaken("host closing");
  EXPECT_EQ(createSessionCalls.load(), 0);
  created = createTaskSession(runtime_, request());
  EXPECT_TRUE(created.has_value()) << errorName(created.error());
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

// A model of another source is resolved through the model catalog, but only a binding of the
// right shape is asked about: a source of 1 to 144 bytes and a model of 1 to 256, both UTF-8,
// with a source generation and a selection revision. Any other binding is a changed selection
// before the catalog is asked or anything is taken; a well-formed one reaches the catalog.
TEST_F(TaskCreationLimits, OnlyAWellFormedModelOfAnotherSourceIsResolved) {
  struct Resolver {
    std::vector<std::string> asked;
    static std::expected<std::optional<models::ProviderEndpoint>, Error> endpoint(void* self, std::string_view source,
                                                                                  std::string_view model,
                                                                                  std::uint64_t) noexcept {
      static_cast<Resolver*>(self)->asked.push_back(std::string(source) + "/" + std::string(model));
      return std::optional<models::ProviderEndpoint>();
    }
  } resolver;
  exec_.catalog = ModelCatalogAcceptor{&resolver, nullptr, &Resolver::endpoint};
  const std::string longSource(145, 's'), longModel(257, 'm');
  struct Case {
    const char* name;
    ExplicitModelBinding binding;
  };
  const Case kBad[] = {
      {"no source", {"", "zoziri-haiku-4", 4, 9}},
      {"no model", {"prov-2", "", 4, 9}},
      {"a source over 144 bytes", {longSource, "zoziri-haiku-4", 4, 9}},
      {"a model over 256 bytes", {"prov-2", longModel, 4, 9}},
      {"a source that is not UTF-8", {"prov-\xff", "zoziri-haiku-4", 4, 9}},
      {"a model that is not UTF-8", {"prov-2", "zoziri-\xc3", 4, 9}},
      {"no source generation", {"prov-2", "zoziri-haiku-4", 0, 9}},
      {"no selection revision", {"prov-2", "zoziri-haiku-4", 4, 0}},
  };
  for (const Case& c : kBad) {
    SCOPED_TRACE(c.name);
    resolver.asked.clear();
    CreateTaskRequest r = request();
    r.model = c.binding;
    auto created = createTaskSession(runtime_, r);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), Error::ModelSelectionChanged) << errorName(created.error());
    EXPECT_TRUE(resolver.asked.empty()) << "the catalog was asked about " << resolver.asked.front();
    expectNothingTaken(c.name);
  }
  CreateTaskRequest r = request();
  r.model = ExplicitModelBinding{"prov-2", "zoziri-haiku-4", 4, 9};
  auto created = createTaskSession(runtime_, r);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error(), Error::ModelSelectionChanged);
  EXPECT_EQ(resolver.asked, std::vector<std::string>{"prov-2/zoziri-haiku-4"});
  EXPECT_EQ(createSessionCalls.load(), 0);
  expectNothingTaken("a model the catalog does not know");
  exec_.catalog = ModelCatalogAcceptor{};
}

}  // namespace
}  // namespace app::road_test
