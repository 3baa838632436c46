// "orvane.tasks.create" through the router over the real engine and history store.
#include "app/commands/create_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "app/commands/commands_road_test.h"
#include "app/models/models_coordinator.h"
#include "app/skills/skill_catalog.h"
#include "app/stores/compose.h"
#include "app/stores/workspace_registry.h"

namespace app::commands::road_test {
namespace {

using CreateRoad = CommandRoad;

std::string createPayload(std::string_view workspace, std::string_view mode = "manual",
                          std::string_view skills = R"("expectedSkillCatalogRevision":null,"expectedSkillSelectionRevision":null)") {
  return "{\"workspace\":" + std::string(workspace) + ",\"approvalMode\":\"" + std::string(mode) +
         "\",\"modelSelection\":null,\"expectedSelectionRevision\":\"1\",\"expectedExecutionGeneration\":\"1\"," +
         std::string(skills) + "}";
}
constexpr std::string_view kManual = R"({"kind":"manual","workspaceId":"1","expectedWorkspaceEpoch":"1"})";
constexpr std::string_view kAutomatic = R"({"kind":"automatic"})";

TEST_F(CreateRoad, ACreatedTaskAnswersItsIdsAndItsModeBecomesTheDefault) {
  const std::uint64_t revision = wb_->revision;
  EXPECT_EQ(router_.call(kCreateMethod, createPayload(kManual, "full_access")),
            router_.ok(R"({"accepted":true,"taskId":"1","bindingEpoch":"1","mcpAuthority":{"kind":"unavailable","selection":null},"reason":null})"));
  TaskSlot* task = findTask(*wb_, 1);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->permissionProfile, 1);
  EXPECT_EQ(wb_->defaultApprovalMode, 2);
  EXPECT_EQ(uiWakes_, 1);
  EXPECT_GT(wb_->revision, revision);  // the page's next snapshot has the task
  ASSERT_TRUE(stepUntil([&] { return !historyBytes().empty(); }, "the task in the history file"));

  EXPECT_EQ(router_.call(kCreateMethod, createPayload(kManual, "manual")),
            router_.ok(R"({"accepted":true,"taskId":"2","bindingEpoch":"1","mcpAuthority":{"kind":"unavailable","selection":null},"reason":null})"));
  EXPECT_EQ(wb_->defaultApprovalMode, 0);

  // The task runs.
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"ok"})));
  EXPECT_EQ(router_.call(kRunMethod, runPayload(1, 1, "hi")),
            router_.ok(R"({"accepted":true,"taskId":"1","runId":"1","reason":null})"));
  ASSERT_TRUE(runFolded(*task, 1));
}

TEST_F(CreateRoad, RefusalsCarryTheirWord) {
  EXPECT_EQ(router_.call(kCreateMethod, createPayload(R"({"kind":"manual","workspaceId":"1","expectedWorkspaceEpoch":"2"})")),
            router_.ok(R"({"accepted":false,"taskId":null,"bindingEpoch":null,"mcpAuthority":null,"reason":"workspace_changed"})"));
  EXPECT_EQ(router_.call(kCreateMethod, createPayload(R"({"kind":"manual","workspaceId":"9","expectedWorkspaceEpoch":"1"})")),
            router_.ok(R"({"accepted":false,"taskId":null,"bindingEpoch":null,"mcpAuthority":null,"reason":"workspace_unavailable"})"));
  const std::string stale = R"({"workspace":{"kind":"automatic"},"approvalMode":"manual","modelSelection":null,"expectedSelectionRevision":"1","expectedExecutionGeneration":"5","expectedSkillCatalogRevision":null,"expectedSkillSelectionRevision":null})";
  EXPECT_EQ(router_.call(kCreateMethod, stale),
            router_.ok(R"({"accepted":false,"taskId":null,"bindingEpoch":null,"mcpAuthority":null,"reason":"execution_changed"})"));
  EXPECT_EQ(router_.call(kCreateMethod,
                         createPayload(kAutomatic, "manual",
                                       R"("expectedSkillCatalogRevision":"r","expectedSkillSelectionRevision":"1")")),
            router_.ok(R"({"accepted":false,"taskId":null,"bindingEpoch":null,"mcpAuthority":null,"reason":"catalog_unavailable"})"));
  // Skills named for a workspace whose catalog is not loaded.
  EXPECT_EQ(router_.call(kCreateMethod,
                         createPayload(kManual, "manual",
                                       R"("expectedSkillCatalogRevision":"r","expectedSkillSelectionRevision":"1")")),
            router_.ok(R"({"accepted":false,"taskId":null,"bindingEpoch":null,"mcpAuthority":null,"reason":"catalog_unavailable"})"));
  // A named model is read after the payload's document is gone: its texts are the command's own.
  const std::string named =
      R"({"workspace":{"kind":"manual","workspaceId":"1","expectedWorkspaceEpoch":"1"},"approvalMode":"manual",)"
      R"("modelSelection":{"targetModelRef":{"sourceId":"custom_provider:elsewhere","modelId":"other-model"},)"
      R"("expectedSourceGeneration":"4","expectedCatalogGeneration":"2"},"expectedSelectionRevision":"1",)"
      R"("expectedExecutionGeneration":"1","expectedSkillCatalogRevision":null,"expectedSkillSelectionRevision":null})";
  EXPECT_EQ(router_.call(kCreateMethod, named),
            router_.ok(R"({"accepted":false,"taskId":null,"bindingEpoch":null,"mcpAuthority":null,"reason":"model_selection_changed"})"));
  // Once that model is the catalog's, the same payload creates the task bound to it.
  exec_.selectionSourceId = "custom_provider:elsewhere";
  exec_.selectionSourceGeneration = 4;
  exec_.catalog.accepts = [](void*, std::string_view sourceId, std::string_view modelId, std::uint64_t) noexcept {
    return sourceId == "custom_provider:elsewhere" && modelId == "other-model";
  };
  EXPECT_EQ(router_.call(kCreateMethod, named),
            router_.ok(R"({"accepted":true,"taskId":"1","bindingEpoch":"1","mcpAuthority":{"kind":"unavailable","selection":null},"reason":null})"));
  ASSERT_NE(findTask(*wb_, 1), nullptr);
  EXPECT_EQ(findTask(*wb_, 1)->model.view(), "other-model");
  destroyTaskSlot(runtime_, *findTask(*wb_, 1));
  exec_.catalog.accepts = nullptr;
  // Shutting down is the refusal before the pump runs: no pass of it is started for the call.
  int pumped = 0;
  context_.pump.reviewStart = {&pumped, [](void* c, TaskRuntime&) noexcept {
                                 ++*static_cast<int*>(c);
                                 return false;
                               }};
  wb_->shuttingDown = 1;
  EXPECT_EQ(router_.call(kCreateMethod, createPayload(kManual)),
            router_.ok(R"({"accepted":false,"taskId":null,"bindingEpoch":null,"mcpAuthority":null,"reason":"shutting_down"})"));
  context_.pump.reviewStart = {};
  EXPECT_EQ(pumped, 0);
  wb_->shuttingDown = 0;
  // A shutdown begun while the pump ran: an automatic task is refused before its workspace is made.
  context_.pump.reviewStart = {wb_.get(), [](void* w, TaskRuntime&) noexcept {
                                 static_cast<Workbench*>(w)->shuttingDown = 1;
                                 return false;
                               }};
  EXPECT_EQ(router_.call(kCreateMethod, createPayload(kAutomatic)),
            router_.ok(R"({"accepted":false,"taskId":null,"bindingEpoch":null,"mcpAuthority":null,"reason":"shutting_down"})"));
  context_.pump.reviewStart = {};
  wb_->shuttingDown = 0;
  EXPECT_EQ(wb_->defaultApprovalMode, 0);
  for (const TaskSlot& t : wb_->tasks) EXPECT_EQ(t.present, 0);
}

// Skills named against the workspace's catalog: while the catalog loads the task is refused with
// "catalog_loading", and once it is loaded its revision and selection revision must be the ones
// the page saw ("stale_catalog") before the task is made.
TEST_F(CreateRoad, NamedSkillsNeedTheLoadedCatalogThePageSaw) {
  skills::SkillCatalogCopy copy;
  copy.revision = "rev-2";
  WorkspaceSkillSlot& catalog = wb_->workspaceCompanions[0];
  catalog.present = 1;
  catalog.id = 1;
  catalog.epoch = 1;
  const auto named = [](std::string_view revision, std::string_view selection) {
    return createPayload(kManual, "manual",
                         R"("expectedSkillCatalogRevision":")" + std::string(revision) +
                             R"(","expectedSkillSelectionRevision":")" + std::string(selection) + "\"");
  };
  const std::string refused = R"({"accepted":false,"taskId":null,"bindingEpoch":null,"mcpAuthority":null,"reason":")";
  catalog.jobInFlight = 1;
  EXPECT_EQ(router_.call(kCreateMethod, named("rev-2", "3")), router_.ok(refused + R"(catalog_loading"})"));
  catalog.jobInFlight = 0;
  catalog.refreshDue = 1;
  EXPECT_EQ(router_.call(kCreateMethod, named("rev-2", "3")), router_.ok(refused + R"(catalog_loading"})"));
  catalog.refreshDue = 0;
  EXPECT_EQ(router_.call(kCreateMethod, named("rev-2", "3")), router_.ok(refused + R"(catalog_unavailable"})"));

  // A dropped catalog is not loaded, even while its copy is still there.
  catalog.catalogState = 1;
  catalog.skillCatalogCopy = &copy;
  catalog.skillSelectionRevision = 3;
  EXPECT_EQ(router_.call(kCreateMethod, named("rev-2", "3")), router_.ok(refused + R"(catalog_unavailable"})"));
  catalog.catalogState = 2;
  EXPECT_EQ(router_.call(kCreateMethod, named("rev-1", "3")), router_.ok(refused + R"(stale_catalog"})"));
  EXPECT_EQ(router_.call(kCreateMethod, named("rev-2", "2")), router_.ok(refused + R"(stale_catalog"})"));
  // A loaded catalog the engine never made for this workspace cannot be bound to the session.
  EXPECT_EQ(router_.call(kCreateMethod, named("rev-2", "3")), router_.ok(refused + R"(catalog_unavailable"})"));
  for (const TaskSlot& t : wb_->tasks) EXPECT_EQ(t.present, 0);
  // The engine's catalog of the workspace: the new task's session is bound to it.
  SkillCatalogQueryV1 query{};
  query.struct_size = sizeof(SkillCatalogQueryV1);
  query.workspace_root = AbiText{reinterpret_cast<const std::uint8_t*>(workspace_.data()), workspace_.size()};
  DuvadAvazSkillCatalog* engineCatalog = nullptr;
  AbiBuffer descriptor{}, error{};
  ASSERT_EQ(host_->abi->skill->querySkillCatalog(host_->runtime, &query, &engineCatalog, &descriptor, &error), 0);
  if (descriptor.length != 0) host_->abi->freeAbiBuffer(&descriptor);
  if (error.length != 0) host_->abi->freeAbiBuffer(&error);
  catalog.skillCatalog = engineCatalog;
  catalog.skillCatalogRuntime = host_->runtime;
  catalog.text = wb_->workspaces[0].canonicalRoot;
  catalog.skillCatalogBinding[0] = wb_->workspaces[0].canonicalRoot.view();
  EXPECT_EQ(router_.call(kCreateMethod, named("rev-2", "3")),
            router_.ok(R"({"accepted":true,"taskId":"1","bindingEpoch":"1","mcpAuthority":{"kind":"unavailable","selection":null},"reason":null})"));
  ASSERT_NE(findTask(*wb_, 1), nullptr);
  EXPECT_EQ(findTask(*wb_, 1)->boundSkillCatalog, engineCatalog);
  destroyTaskSlot(runtime_, *findTask(*wb_, 1));
  ASSERT_EQ(host_->abi->skill->releaseSkillCatalog(engineCatalog, &error), 0);
  if (error.length != 0) host_->abi->freeAbiBuffer(&error);
  catalog = WorkspaceSkillSlot{};
}

// A model chosen from a list built against an older catalog of its source (same source
// generation) is refused; at the catalog's current generation the same choice creates the task.
TEST_F(CreateRoad, AModelChosenFromAnOlderCatalogIsRefused) {
  models::ModelsCoordinatorState models;
  models::CustomProviderRecord provider;
  provider.id = "custom_provider:elsewhere";
  provider.catalogGeneration = 7;
  models.store.document.providers.push_back(provider);
  models.catalog.catalogGeneration = 5;
  runtime_.models = &models;
  const auto named = [](std::string_view source, std::string_view model, std::string_view catalog) {
    return R"({"workspace":{"kind":"manual","workspaceId":"1","expectedWorkspaceEpoch":"1"},"approvalMode":"manual",)"
           R"("modelSelection":{"targetModelRef":{"sourceId":")" +
           std::string(source) + R"(","modelId":")" + std::string(model) +
           R"("},"expectedSourceGeneration":"4","expectedCatalogGeneration":")" + std::string(catalog) +
           R"("},"expectedSelectionRevision":"1","expectedExecutionGeneration":"1",)"
           R"("expectedSkillCatalogRevision":null,"expectedSkillSelectionRevision":null})";
  };
  const struct {
    const char* source;
    const char* model;
    const char* catalog;
    bool accepted;
  } kCases[] = {
      {"custom_provider:elsewhere", "other-model", "6", false},
      {"custom_provider:elsewhere", "other-model", "8", false},
      {"custom_provider:elsewhere", "other-model", "7", true},
      {"sorvik", kModel.data(), "4", false},
      {"sorvik", kModel.data(), "5", true},
  };
  exec_.selectionSourceGeneration = 4;
  exec_.catalog.accepts = [](void*, std::string_view, std::string_view, std::uint64_t) noexcept { return true; };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.source) + " at catalog " + c.catalog);
    exec_.selectionSourceId = c.source;
    const std::string reply = router_.call(kCreateMethod, named(c.source, c.model, c.catalog));
    if (!c.accepted) {
      EXPECT_EQ(reply, router_.ok(R"({"accepted":false,"taskId":null,"bindingEpoch":null,"mcpAuthority":null,"reason":"model_selection_changed"})"));
      continue;
    }
    EXPECT_NE(reply.find(R"("accepted":true)"), std::string::npos) << reply;
    for (TaskSlot& t : wb_->tasks) {
      if (t.present == 0) continue;
      EXPECT_EQ(t.model.view(), c.model);
      destroyTaskSlot(runtime_, t);
    }
  }
  exec_.catalog.accepts = nullptr;
  runtime_.models = nullptr;
}

TEST_F(CreateRoad, WithEveryRowInUseCreationIsRefusedForCapacity) {
  ASSERT_NE(router_.call(kCreateMethod, createPayload(kManual)).find("\"accepted\":true"), std::string::npos);
  // The other 49 rows taken by tasks of the history (no session of their own).
  EXPECT_EQ(kTaskRows, 50u);
  for (std::size_t i = 1; i < kTaskRows; ++i) {
    wb_->tasks[i].present = 1;
    wb_->tasks[i].id = 100 + i;
  }
  EXPECT_EQ(router_.call(kCreateMethod, createPayload(kManual)),
            router_.ok(R"({"accepted":false,"taskId":null,"bindingEpoch":null,"mcpAuthority":null,"reason":"capacity_reached"})"));
  EXPECT_EQ(router_.call(kCreateMethod, createPayload(kAutomatic)),
            router_.ok(R"({"accepted":false,"taskId":null,"bindingEpoch":null,"mcpAuthority":null,"reason":"capacity_reached"})"));
  for (std::size_t i = 1; i < kTaskRows; ++i) wb_->tasks[i] = TaskSlot{};
}

// Every task row can hold a task, and with every row in use a task still runs a long prompt:
// the rows' Run and compaction tables take nothing of the byte budget its texts live in. Only
// the fifty-first task is refused.
TEST_F(CreateRoad, EveryTaskRowTakesATaskAndTheLastStillRuns) {
  for (std::size_t i = 1; i <= kTaskRows; ++i) {
    SCOPED_TRACE(i);
    const std::string created = router_.call(kCreateMethod, createPayload(kManual));
    ASSERT_NE(created.find("\"accepted\":true,\"taskId\":\"" + std::to_string(i) + "\""), std::string::npos) << created;
  }
  EXPECT_EQ(router_.call(kCreateMethod, createPayload(kManual)),
            router_.ok(R"({"accepted":false,"taskId":null,"bindingEpoch":null,"mcpAuthority":null,"reason":"capacity_reached"})"));
  // What the fifty tasks hold of the budget is their texts: less than their compaction tables.
  EXPECT_LT(wb_->budgetUsed, kTaskRows * wb_->limits.compactsPerTask * sizeof(CompactionRow));
  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"ok"})));
  const std::string prompt(16'384, 'p');
  EXPECT_EQ(router_.call(kRunMethod, runPayload(kTaskRows, 1, prompt)),
            router_.ok(R"({"accepted":true,"taskId":"50","runId":"1","reason":null})"));
  TaskSlot* task = findTask(*wb_, kTaskRows);
  ASSERT_NE(task, nullptr);
  ASSERT_TRUE(runFolded(*task, 1));
}

TEST_F(CreateRoad, PayloadFaultsPrecedeAnyChange) {
  struct Case {
    std::string name, payload, error;
  };
  // A manual task with the given model selection and the two counters the page saw.
  const auto withCounters = [](std::string_view selection, std::string_view selectionRevision,
                               std::string_view executionGeneration) {
    return R"({"workspace":)" + std::string(kManual) + R"(,"approvalMode":"manual","modelSelection":)" +
           std::string(selection) + R"(,"expectedSelectionRevision":")" + std::string(selectionRevision) +
           R"(","expectedExecutionGeneration":")" + std::string(executionGeneration) +
           R"(","expectedSkillCatalogRevision":null,"expectedSkillSelectionRevision":null})";
  };
  const auto model = [](std::string_view sourceGeneration, std::string_view catalogGeneration) {
    return R"({"targetModelRef":{"sourceId":"s","modelId":"m"},"expectedSourceGeneration":")" +
           std::string(sourceGeneration) + R"(","expectedCatalogGeneration":")" + std::string(catalogGeneration) +
           R"("})";
  };
  const Case kCases[] = {
      {"automatic with an id", createPayload(R"({"kind":"automatic","workspaceId":"5"})"), "InvalidBridgePayload"},
      {"automatic with an epoch", createPayload(R"({"kind":"automatic","expectedWorkspaceEpoch":"1"})"),
       "InvalidBridgePayload"},
      {"manual without an epoch", createPayload(R"({"kind":"manual","workspaceId":"1"})"), "InvalidBridgePayload"},
      {"manual id not canonical",
       createPayload(R"({"kind":"manual","workspaceId":"01","expectedWorkspaceEpoch":"1"})"), "InvalidBridgeId"},
      {"another kind", createPayload(R"({"kind":"remote"})"), "InvalidBridgePayload"},
      {"capital letter in the mode", createPayload(kManual, "Manual"), "InvalidBridgePayload"},
      {"one skill revision",
       createPayload(kManual, "manual", R"("expectedSkillCatalogRevision":"r","expectedSkillSelectionRevision":null)"),
       "InvalidBridgePayload"},
      {"empty catalog revision",
       createPayload(kManual, "manual", R"("expectedSkillCatalogRevision":"","expectedSkillSelectionRevision":"1")"),
       "InvalidBridgePayload"},
      {"a member missing", createPayload(kManual, "manual", R"("expectedSkillCatalogRevision":null)"),
       "InvalidBridgePayload"},
      {"a workspace id as a number", createPayload(R"({"kind":"manual","workspaceId":1,"expectedWorkspaceEpoch":"1"})"),
       "InvalidBridgePayload"},
      {"execution generation not canonical", withCounters("null", "1", "01"), "InvalidBridgeId"},
      {"selection revision not canonical", withCounters("null", "1x", "1"), "InvalidBridgeId"},
      {"a model's source generation not canonical", withCounters(model("01", "2"), "1", "1"), "InvalidBridgeId"},
      {"a model's catalog generation empty", withCounters(model("1", ""), "1", "1"), "InvalidBridgeId"},
      {"a model reference without its model",
       withCounters(R"({"targetModelRef":{"sourceId":"s"},"expectedSourceGeneration":"1","expectedCatalogGeneration":"1"})",
                    "1", "1"),
       "InvalidBridgePayload"},
      {"a model selection with a fourth member",
       withCounters(R"({"targetModelRef":{"sourceId":"s","modelId":"m"},"expectedSourceGeneration":"1",)"
                    R"("expectedCatalogGeneration":"1","x":"1"})",
                    "1", "1"),
       "InvalidBridgePayload"},
      {"skill selection revision not canonical",
       createPayload(kManual, "manual", R"("expectedSkillCatalogRevision":"r","expectedSkillSelectionRevision":"1x")"),
       "InvalidBridgeId"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(router_.call(kCreateMethod, c.payload), router_.failed(c.error));
  }
  std::string big = createPayload(kManual);
  big.insert(big.size() - 1, std::string(4097 - big.size(), ' '));
  EXPECT_EQ(router_.call(kCreateMethod, big), router_.failed("InvalidBridgePayload"));
  for (const TaskSlot& t : wb_->tasks) EXPECT_EQ(t.present, 0);
}

// A save refused for a reason that does not count as saved (the encoded history would hold the
// task's credential: the workspace is named after it) undoes the creation: no task row, no
// session, and the task id, task order and workspace order counters and the default approval
// mode as they were, so the next task takes the same id and order.
TEST_F(CreateRoad, ASaveRefusedOutrightUndoesTheCreation) {
  wb_->workspaces[0].displayName = byteText(kKey);
  const std::uint64_t nextId = wb_->nextTaskId;
  const std::uint64_t nextOrder = wb_->nextTaskRecentOrder;
  const std::uint64_t workspaceOrder = wb_->workspaces[0].recentOrder;
  const std::uint64_t nextWorkspaceOrder = wb_->nextWorkspaceRecentOrder;
  EXPECT_EQ(router_.call(kCreateMethod, createPayload(kManual, "full_access")), router_.failed("TaskStoreEncodeFailed"));
  for (const TaskSlot& t : wb_->tasks) EXPECT_EQ(t.present, 0);
  EXPECT_EQ(wb_->nextTaskId, nextId);
  EXPECT_EQ(wb_->nextTaskRecentOrder, nextOrder);
  EXPECT_EQ(wb_->workspaces[0].recentOrder, workspaceOrder);
  EXPECT_EQ(wb_->nextWorkspaceRecentOrder, nextWorkspaceOrder);
  EXPECT_EQ(wb_->defaultApprovalMode, 0);
  EXPECT_EQ(uiWakes_, 0);
}

// An automatic workspace is made only for a usable default binding the page saw, and only with
// room for it; WorkspaceCapacity has no reason word and is the handler's error.
TEST_F(CreateRoad, AnAutomaticTaskNeedsTheBindingThePageSawAndRoom) {
  const std::string refused = R"({"accepted":false,"taskId":null,"bindingEpoch":null,"mcpAuthority":null,"reason":")";
  const std::string revisionTwo =
      R"({"workspace":{"kind":"automatic"},"approvalMode":"manual","modelSelection":null,"expectedSelectionRevision":"2",)"
      R"("expectedExecutionGeneration":"1","expectedSkillCatalogRevision":null,"expectedSkillSelectionRevision":null})";
  const struct {
    const char* name;
    void (*set)(ExecutionConfigSlot&, Workbench&, bool on);
    std::string payload;
    std::string want;
  } kCases[] = {
      {"a replacement in progress", [](ExecutionConfigSlot& e, Workbench&, bool on) { e.changing = on; },
       createPayload(kAutomatic), router_.ok(refused + R"(execution_unavailable"})")},
      {"a binding not ready", [](ExecutionConfigSlot& e, Workbench&, bool on) { e.ready = !on; },
       createPayload(kAutomatic), router_.ok(refused + R"(execution_unavailable"})")},
      {"another selection revision", [](ExecutionConfigSlot&, Workbench&, bool) {}, revisionTwo,
       router_.ok(refused + R"(execution_changed"})")},
      {"no room for another automatic workspace",
       [](ExecutionConfigSlot&, Workbench& wb, bool on) { wb.automaticWorkspaceLimit = on ? 0 : 50; },
       createPayload(kAutomatic), router_.failed("WorkspaceCapacity")},
      // Every row of the registry holds a workspace: no room, whatever the automatic root says.
      {"no workspace row left",
       [](ExecutionConfigSlot&, Workbench& wb, bool on) {
         for (std::size_t i = 1; i < kWorkspaceRows; ++i) {
           wb.workspaces[i].present = on ? 1 : 0;
           wb.workspaces[i].id = on ? 100 + i : 0;
         }
       },
       createPayload(kAutomatic), router_.failed("WorkspaceCapacity")},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.set(exec_, *wb_, true);
    EXPECT_EQ(router_.call(kCreateMethod, c.payload), c.want);
    c.set(exec_, *wb_, false);
    for (const TaskSlot& t : wb_->tasks) EXPECT_EQ(t.present, 0);
    std::size_t workspaces = 0;
    for (const WorkspaceRow& w : wb_->workspaces) workspaces += w.present;
    EXPECT_EQ(workspaces, 1u);
  }
}

// A task in a fresh automatic workspace: its folder is made in the automatic root and kept, its
// row names the task as owner, and no recent order of the workspaces is reserved for it. A
// creation whose save is refused outright takes its row and its folder away again and leaves
// the default approval mode as it was.
TEST_F(CreateRoad, AnAutomaticWorkspaceIsMadeForItsTaskAndGoesWithAFailedCreation) {
  const std::string root = std::filesystem::canonical(temp_.path()).string() + "/automatic";
  std::filesystem::create_directories(root);
  auto stores = std::make_unique<ComposedStores>();
  AutomaticRootState& held = stores->automaticRoot;
  held.io = posixStoreIo();
  held.held.fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held.held.fd, 0);
  auto path = copyOwnedPath(*held.allocator, root);
  ASSERT_TRUE(path.has_value());
  held.held.path = *path;
  held.hasHeld = 1;
  held.health = kRootReady;
  wb_->stores = stores.get();
  const auto folders = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root)) ++n;
    return n;
  };
  const auto automaticRows = [&] {
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < kWorkspaceRows; ++i)
      if (wb_->workspaces[i].present != 0 && wb_->workspaces[i].automatic != 0) rows.push_back(i);
    return rows;
  };
  const std::uint64_t workspaceOrder = wb_->nextWorkspaceRecentOrder;

  EXPECT_EQ(router_.call(kCreateMethod, createPayload(kAutomatic, "full_access")),
            router_.ok(R"({"accepted":true,"taskId":"1","bindingEpoch":"1","mcpAuthority":{"kind":"unavailable","selection":null},"reason":null})"));
  ASSERT_EQ(automaticRows().size(), 1u);
  const std::size_t made = automaticRows()[0];
  EXPECT_EQ(wb_->workspaces[made].owningTask, 1u);
  EXPECT_EQ(wb_->createdFolders[made].present, 0) << "the folder is kept";
  EXPECT_EQ(folders(), 1u);
  EXPECT_EQ(wb_->nextWorkspaceRecentOrder, workspaceOrder);
  ASSERT_NE(findTask(*wb_, 1), nullptr);
  EXPECT_EQ(findTask(*wb_, 1)->workspaceId, wb_->workspaces[made].id);

  // The history would hold the credential (a workspace is named after it): the save is refused.
  wb_->workspaces[0].displayName = byteText(kKey);
  EXPECT_EQ(router_.call(kCreateMethod, createPayload(kAutomatic, "manual")), router_.failed("TaskStoreEncodeFailed"));
  wb_->workspaces[0].displayName = byteText("ws");
  EXPECT_EQ(automaticRows(), std::vector<std::size_t>{made});
  EXPECT_EQ(folders(), 1u) << "the second task's folder is gone";
  EXPECT_EQ(findTask(*wb_, 2), nullptr);
  EXPECT_EQ(wb_->defaultApprovalMode, 2);
  EXPECT_EQ(wb_->nextWorkspaceRecentOrder, workspaceOrder);

  destroyTaskSlot(runtime_, *findTask(*wb_, 1));
  (void)removeWorkspaceEntry(*wb_, wb_->workspaces[made].id, stateBudgetCallbacks(*wb_));
  releaseWorkspaceRowTexts(*wb_, wb_->workspaces[made]);
  wb_->stores = nullptr;
  ::close(held.held.fd);
  freeOwnedPath(*held.allocator, held.held.path);
}

TEST(TaskCreateReplyTest, RefusesInconsistentReplies) {
  char buffer[256];
  EXPECT_EQ(writeTaskCreateReply(buffer, sizeof buffer, true, 0, 1, 0, {}).error, errorNumber(Error::InvalidTaskCreateResult));
  EXPECT_EQ(writeTaskCreateReply(buffer, sizeof buffer, true, 1, 1, std::nullopt, {}).error,
            errorNumber(Error::InvalidTaskCreateResult));
  EXPECT_EQ(writeTaskCreateReply(buffer, sizeof buffer, false, 1, std::nullopt, std::nullopt, "x").error,
            errorNumber(Error::InvalidTaskCreateResult));
  EXPECT_EQ(writeTaskCreateReply(buffer, sizeof buffer, false, std::nullopt, std::nullopt, std::nullopt, {}).error,
            errorNumber(Error::InvalidTaskCreateResult));
  EXPECT_EQ(writeTaskCreateReply(buffer, sizeof buffer, true, 1, 0, 0, {}).error,
            errorNumber(Error::InvalidTaskCreateResult));
  EXPECT_EQ(writeTaskCreateReply(buffer, sizeof buffer, true, 1, 1, 0, "x").error,
            errorNumber(Error::InvalidTaskCreateResult));
  EXPECT_EQ(writeTaskCreateReply(buffer, sizeof buffer, false, std::nullopt, 1, std::nullopt, "x").error,
            errorNumber(Error::InvalidTaskCreateResult));
  EXPECT_EQ(writeTaskCreateReply(buffer, sizeof buffer, false, std::nullopt, std::nullopt, 0, "x").error,
            errorNumber(Error::InvalidTaskCreateResult));
  const struct {
    std::uint8_t kind;
    std::string_view authority;
  } kAuthorities[] = {{0, R"({"kind":"ready","selection":"selected"})"},
                      {1, R"({"kind":"ready","selection":"none"})"},
                      {2, R"({"kind":"unavailable","selection":null})"},
                      {3, R"({"kind":"unavailable","selection":null})"}};
  for (const auto& a : kAuthorities) {
    SCOPED_TRACE(a.kind);
    const BridgeMethodReply ok = writeTaskCreateReply(buffer, sizeof buffer, true, 3, 4, a.kind, {});
    ASSERT_EQ(ok.error, 0);
    EXPECT_EQ(std::string_view(buffer, ok.length), R"({"accepted":true,"taskId":"3","bindingEpoch":"4","mcpAuthority":)" +
                                                       std::string(a.authority) + R"(,"reason":null})");
  }
  const BridgeMethodReply refused = writeTaskCreateReply(buffer, sizeof buffer, false, std::nullopt, std::nullopt,
                                                         std::nullopt, "stale_catalog");
  ASSERT_EQ(refused.error, 0);
  EXPECT_EQ(std::string_view(buffer, refused.length),
            R"({"accepted":false,"taskId":null,"bindingEpoch":null,"mcpAuthority":null,"reason":"stale_catalog"})");
  // A reply that does not fit.
  EXPECT_EQ(writeTaskCreateReply(buffer, 40, true, 3, 4, 0, {}).error, errorNumber(Error::NoSpaceLeft));
}

}  // namespace
}  // namespace app::commands::road_test
