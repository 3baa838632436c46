// Binding a workspace's skill catalog, made by the real engine for the task's workspace, to the
// task's session; and the refusals that keep the old binding.
#include "app/tasks/runtime/session_rebind.h"

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/skills/skill_catalog.h"
#include "app/tasks/runtime/road_fixture_test.h"
#include "app/tasks/runtime/run_input.h"

namespace app::road_test {
namespace {

AbiStatus scriptedBindStatus = 0;
int scriptedBindCalls = 0;
AbiStatus scriptedBind(Session*, DuvadAvazSkillCatalog*, const SkillPolicyV1*, AbiBuffer*) {
  ++scriptedBindCalls;
  return scriptedBindStatus;
}

// The engine's own bind, with the allow-list it was handed noted first.
std::vector<std::string> boundPolicy;
AbiStatus recordingBind(Session* session, DuvadAvazSkillCatalog* catalog, const SkillPolicyV1* policy, AbiBuffer* error) {
  boundPolicy.clear();
  for (std::uint64_t i = 0; policy != nullptr && i < policy->entry_count; ++i) {
    boundPolicy.emplace_back(reinterpret_cast<const char*>(policy->entries[i].bytes), policy->entries[i].length);
  }
  return getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION)->skill->bindSkillCatalog(session, catalog, policy, error);
}

class RebindRoad : public RoadFixture {
 protected:
  void SetUp() override {
    open(&scripted_);
    // Two skills of the workspace, as the engine finds them.
    for (const char* name : {"lint", "fmt"}) {
      std::filesystem::create_directories(workspace_ + "/.agents/skills/" + name);
      std::ofstream(workspace_ + "/.agents/skills/" + name + "/SKILL.md") << name << ".\n";
    }
    // The engine scans the workspace's own ".agents/skills" of itself.
    SkillCatalogQueryV1 query{};
    query.struct_size = sizeof(SkillCatalogQueryV1);
    query.workspace_root = AbiText{reinterpret_cast<const std::uint8_t*>(workspace_.data()), workspace_.size()};
    AbiBuffer descriptor{}, error{};
    const AbiStatus status = host_->abi->skill->querySkillCatalog(host_->runtime, &query, &catalog_, &descriptor, &error);
    auto copy = skills::readSkillCatalogDescriptor(
        std::string_view(reinterpret_cast<const char*>(descriptor.bytes), descriptor.length), systemStateAllocator());
    const std::string errorText(reinterpret_cast<const char*>(error.bytes), error.length);
    if (descriptor.length != 0) host_->abi->freeAbiBuffer(&descriptor);
    if (error.length != 0) host_->abi->freeAbiBuffer(&error);
    ASSERT_EQ(status, 0) << errorText;
    ASSERT_NE(catalog_, nullptr);
    ASSERT_TRUE(copy.has_value());
    copy_ = *copy;
    ASSERT_EQ(copy_.skillCount, 2u);
    // The selection turns fmt off.
    for (skills::SkillEntry& e : copy_.skillSpan()) e.enabled = e.invocationName != "fmt";
    WorkspaceSkillSlot& row = wb_->workspaceCompanions[0];
    row.present = 1;
    row.id = 1;
    row.epoch = 1;
    row.enabled = 1;
    row.catalogState = 2;
    row.skillCatalog = catalog_;
    row.skillCatalogRuntime = host_->runtime;
    row.skillSelectionRevision = 3;
    row.text = wb_->workspaces[0].canonicalRoot;
    row.skillCatalogBinding[0] = wb_->workspaces[0].canonicalRoot.view();  // asked without a home
  }
  // The application's copy of the catalog, offered to binds from now on (a task created while
  // it is offered is bound at once).
  void offerCopy(bool on = true) { wb_->workspaceCompanions[0].skillCatalogCopy = on ? &copy_ : nullptr; }
  void TearDown() override {
    for (TaskSlot& t : wb_->tasks)
      if (t.present != 0) releaseTaskSkillSelection(*wb_, t);
    skills::freeSkillCatalogCopy(copy_);
    if (catalog_ != nullptr) {
      AbiBuffer error{};
      EXPECT_EQ(host_->abi->skill->releaseSkillCatalog(catalog_, &error), 0);
      if (error.length != 0) host_->abi->freeAbiBuffer(&error);
    }
    RoadFixture::TearDown();
  }
  testing_support::ScriptedAbi scripted_;
  DuvadAvazSkillCatalog* catalog_ = nullptr;
  skills::SkillCatalogCopy copy_;
};

TEST_F(RebindRoad, TheWorkspaceCatalogIsBoundToTheIdleSession) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->catalogBound, 0);
  // Without the application's copy there is nothing to take the policy from.
  EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(Error::CatalogUnavailable));
  offerCopy();
  const std::uint64_t revision = wb_->revision;
  EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch + 1), errorNumber(Error::BindingEpochMismatch));
  EXPECT_EQ(task->catalogBound, 0);
  EXPECT_EQ(wb_->revision, revision);
  EXPECT_EQ(rebindTaskSession(runtime_, 99, 1), errorNumber(Error::UnknownTask));

  scripted_.skill.bindSkillCatalog = &recordingBind;
  const std::uint64_t used = wb_->budgetUsed;
  ASSERT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), 0);
  EXPECT_EQ(task->catalogBound, 1);
  EXPECT_EQ(task->boundSkillCatalog, catalog_);
  EXPECT_EQ(wb_->revision, revision + 1);
  EXPECT_EQ(sessionState(*task->session.slot), 0);

  // The engine was handed the enabled skill alone; the task keeps the selection it bound.
  std::string lintId;
  for (const skills::SkillEntry& e : copy_.skillSpan())
    if (e.invocationName == "lint") lintId = std::string(e.skillId);
  EXPECT_EQ(boundPolicy, std::vector<std::string>{lintId});
  ASSERT_NE(task->skillSelection, nullptr);
  EXPECT_EQ(task->skillSelectionRevision, 3u);
  EXPECT_EQ(task->skillSelection->revision, copy_.revision);
  ASSERT_EQ(task->skillSelection->skillCount, 2u);
  for (const skills::SkillEntry& e : task->skillSelection->skillSpan()) EXPECT_EQ(e.enabled, e.invocationName == "lint");
  EXPECT_GT(task->skillSelectionCharge, 0u);
  EXPECT_EQ(wb_->budgetUsed, used + task->skillSelectionCharge);

  // A second bind replaces the selection; its charge is not counted twice.
  ASSERT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), 0);
  EXPECT_EQ(wb_->budgetUsed, used + task->skillSelectionCharge);
  releaseTaskSkillSelection(*wb_, *task);
  EXPECT_EQ(task->skillSelection, nullptr);
  EXPECT_EQ(wb_->budgetUsed, used);
}

TEST_F(RebindRoad, RefusalsKeepTheOldBinding) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  offerCopy();
  // A catalog of another runtime.
  wb_->workspaceCompanions[0].skillCatalogRuntime = nullptr;
  EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(Error::CatalogBindingMismatch));
  wb_->workspaceCompanions[0].skillCatalogRuntime = host_->runtime;
  // A catalog asked for another binding than the session's: each of its three texts (root,
  // home, workspace epoch beside a home) must be the session's, byte for byte, before the engine
  // is asked.
  {
    scripted_.skill.bindSkillCatalog = &scriptedBind;
    scriptedBindStatus = 0;
    const std::string root(wb_->workspaces[0].canonicalRoot.view());
    const std::string otherRoot = root + "/sub";
    const std::string home = workspace_ + "/home";
    std::filesystem::create_directories(home);
    struct Binding {
      const char* name;
      std::string_view sessionHome;
      std::string_view texts[3];
      bool binds;
    };
    const Binding kBindings[] = {
        {"another root", "", {otherRoot, "", ""}, false},
        {"a root one byte shorter", "", {std::string_view(root).substr(0, root.size() - 1), "", ""}, false},
        {"a home the session lacks", "", {root, home, ""}, false},
        {"an epoch without a home", "", {root, "", "1"}, false},
        {"no home where the session has one", home, {root, "", "1"}, false},
        {"another home", home, {root, otherRoot, "1"}, false},
        {"another workspace epoch", home, {root, home, "2"}, false},
        {"no workspace epoch beside the home", home, {root, home, ""}, false},
        {"the session's own binding with a home", home, {root, home, "1"}, true},
        {"the session's own binding without a home", "", {root, "", ""}, true},
    };
    WorkspaceSkillSlot& row = wb_->workspaceCompanions[0];
    for (const Binding& b : kBindings) {
      SCOPED_TRACE(b.name);
      runtime_.stateDirectory = b.sessionHome;
      for (int i = 0; i < 3; ++i) row.skillCatalogBinding[i] = b.texts[i];
      scriptedBindCalls = 0;
      EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch),
                b.binds ? 0 : errorNumber(Error::CatalogBindingMismatch));
      EXPECT_EQ(scriptedBindCalls, b.binds ? 1 : 0);
      EXPECT_EQ(task->catalogBound, b.binds ? 1 : 0);
      if (b.binds) {
        releaseTaskSkillSelection(*wb_, *task);
        task->catalogBound = 0;
        task->boundSkillCatalog = nullptr;
      }
    }
    runtime_.stateDirectory = {};
    row.skillCatalogBinding[0] = wb_->workspaces[0].canonicalRoot.view();
    row.skillCatalogBinding[1] = row.skillCatalogBinding[2] = {};
    scripted_.skill.bindSkillCatalog = scripted_.real()->skill->bindSkillCatalog;
  }
  // A catalog not loaded: loading while the catalog service has a job of the row running or
  // waiting for room, a first load as much as a reload; else unavailable.
  struct NotLoaded {
    const char* name;
    std::uint8_t catalogState;
    std::uint32_t jobInFlight;
    std::uint8_t refreshDue;
    Error want;
  };
  const NotLoaded kNotLoaded[] = {
      {"never loaded, nothing asked", 0, 0, 0, Error::CatalogUnavailable},
      {"first load running", 0, 1, 0, Error::CatalogLoading},
      {"first load waiting for room", 0, 0, 1, Error::CatalogLoading},
      {"dropped, nothing asked", 1, 0, 0, Error::CatalogUnavailable},
      {"dropped, reload running", 1, 1, 0, Error::CatalogLoading},
  };
  for (const NotLoaded& c : kNotLoaded) {
    SCOPED_TRACE(c.name);
    WorkspaceSkillSlot& row = wb_->workspaceCompanions[0];
    row.catalogState = c.catalogState;
    row.jobInFlight = c.jobInFlight;
    row.refreshDue = c.refreshDue;
    EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(c.want));
    row.jobInFlight = 0;
    row.refreshDue = 0;
  }
  EXPECT_EQ(task->catalogBound, 0);
  // A store row of another epoch, a missing store row.
  wb_->workspaceCompanions[0].catalogState = 2;
  wb_->workspaceCompanions[0].epoch = 2;
  EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(Error::WorkspaceEpochMismatch));
  wb_->workspaceCompanions[0].present = 0;
  EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(Error::UnknownWorkspace));
  wb_->workspaceCompanions[0].present = 1;
  wb_->workspaceCompanions[0].epoch = 1;

  // A catalog the state budget cannot hold a copy of: refused before anything is copied.
  const std::uint64_t used = wb_->budgetUsed;
  wb_->budgetUsed = wb_->limits.budgetLimit - (skills::skillCatalogTextBytes(copy_) - 1);
  EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(Error::ProjectionCapacity));
  EXPECT_EQ(task->catalogBound, 0);
  EXPECT_EQ(task->skillSelection, nullptr);
  wb_->budgetUsed = used;

  // A Run prepared on the task: busy.
  RunRequest request = prepareText(*task, "busy");
  ASSERT_EQ(request.error, 0);
  EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(Error::TaskBusy));
  abandonPreparedRun(request);
  task->activeOperationKind = 0;

  // The engine finds the session busy at the bind.
  scripted_.skill.bindSkillCatalog = &scriptedBind;
  scriptedBindStatus = 3;
  EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(Error::SessionNotIdle));
  scriptedBindStatus = 26;
  EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(Error::CatalogRefreshFailed));
  EXPECT_EQ(sessionState(*task->session.slot), 7);
  EXPECT_EQ(task->catalogBound, 0);
  EXPECT_EQ(task->boundSkillCatalog, nullptr);
}

// Each check of a rebind answers its own code, before the engine is asked where it can, and
// every refusal leaves the binding the task has.
TEST_F(RebindRoad, EachRefusalAnswersItsCodeAndKeepsTheBinding) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  offerCopy();
  ASSERT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), 0);
  ASSERT_EQ(task->boundSkillCatalog, catalog_);
  const skills::SkillCatalogCopy* selection = task->skillSelection;
  TaskSessionSlot& slot = *task->session.slot;
  scripted_.skill.bindSkillCatalog = &scriptedBind;
  WorkspaceRow& row = wb_->workspaces[0];
  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
    Error want;
  };
  const std::uint64_t workspaceId = task->workspaceId;
  const auto setState = [&](std::uint8_t state) {
    return [&slot, state] {
      lockTaskSessionSlot(slot);
      slot.state = state;
      unlockTaskSessionSlot(slot);
    };
  };
  const std::vector<Case> cases = {
      {"close requested", [&] { task->closeRequested = 1; }, [&] { task->closeRequested = 0; }, Error::TaskBusy},
      {"deletion requested", [&] { task->deletionState = 1; }, [&] { task->deletionState = 0; }, Error::TaskBusy},
      {"session closing", [&] { task->sessionClosing = 1; }, [&] { task->sessionClosing = 0; }, Error::TaskBusy},
      {"a restore active", [&] { task->activeOperationKind = 3; }, [&] { task->activeOperationKind = 0; },
       Error::TaskBusy},
      {"no workspace", [&] { task->workspaceId = 0; }, [&] { task->workspaceId = workspaceId; },
       Error::WorkspaceUnavailable},
      {"workspace row gone", [&] { row.present = 0; }, [&] { row.present = 1; }, Error::WorkspaceUnavailable},
      {"configuration changing", [&] { exec_.changing = true; }, [&] { exec_.changing = false; },
       Error::RecoveryUnavailable},
      {"configuration not installed", [&] { exec_.installed = false; }, [&] { exec_.installed = true; },
       Error::RecoveryUnavailable},
      {"configuration not ready", [&] { exec_.ready = false; }, [&] { exec_.ready = true; },
       Error::RecoveryUnavailable},
      {"workspace row of another epoch", [&] { ++row.epoch; }, [&] { --row.epoch; }, Error::WorkspaceEpochMismatch},
      {"session not open", [&] { task->session.kind = 1; }, [&] { task->session.kind = 0; }, Error::TaskClosing},
      {"slot running", setState(2), setState(0), Error::SessionNotIdle},
      {"slot exporting", setState(6), setState(0), Error::SessionNotIdle},
      {"slot reserved", setState(1), setState(0), Error::SessionNotIdle},
      {"slot poisoned", setState(7), setState(0), Error::SessionPoisoned},
      {"slot closing", setState(8), setState(0), Error::SessionClosing},
      {"slot closed", setState(9), setState(0), Error::SessionClosing},
      {"engine runtime shutting down", [&] { host_->closing.store(1); }, [&] { host_->closing.store(0); },
       Error::RuntimeShuttingDown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t revision = wb_->revision;
    scriptedBindCalls = 0;
    c.spoil();
    EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(c.want));
    c.mend();
    EXPECT_EQ(scriptedBindCalls, 0);
    EXPECT_EQ(task->boundSkillCatalog, catalog_);
    EXPECT_EQ(task->skillSelection, selection);
    EXPECT_EQ(task->catalogBound, 1);
    EXPECT_EQ(wb_->revision, revision);
  }
  // The engine's answers: busy, a failure that leaves the session usable, and one that leaves it
  // in doubt (the slot is poisoned).
  struct Answer {
    AbiStatus status;
    Error want;
    std::uint8_t slotState;
  };
  for (const Answer& a : {Answer{3, Error::SessionNotIdle, 0}, Answer{1, Error::CatalogRefreshFailed, 0},
                          Answer{2, Error::CatalogRefreshFailed, 0}, Answer{10, Error::CatalogRefreshFailed, 0},
                          Answer{6, Error::SessionPoisoned, 7}, Answer{7, Error::SessionPoisoned, 7}}) {
    SCOPED_TRACE(a.status);
    scriptedBindStatus = a.status;
    scriptedBindCalls = 0;
    EXPECT_EQ(rebindTaskSession(runtime_, task->id, task->bindingEpoch), errorNumber(a.want));
    EXPECT_EQ(scriptedBindCalls, 1);
    EXPECT_EQ(sessionState(slot), a.slotState);
    EXPECT_EQ(task->boundSkillCatalog, catalog_);
    EXPECT_EQ(task->skillSelection, selection);
    setState(0)();
  }
}

// The catalog service's side of an owned workspace, as the composition gives it: each call asks
// for the catalog, which this test's store row already holds or never gets.
int catalogRequests = 0;
std::uint16_t countRequest(void*, std::uint64_t, std::uint64_t) noexcept {
  ++catalogRequests;
  return 0;
}

TEST_F(RebindRoad, TheSlotRefreshBindsAnOwnedWorkspacesCatalogOrSettlesWithoutOne) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  offerCopy();
  // Without a catalog service the owner settles at once.
  WorkspaceRow& row0 = wb_->workspaces[0];
  row0.automatic = 1;
  row0.owningTask = task->id;
  // While the application shuts down the refresh does nothing.
  wb_->shuttingDown = 1;
  EXPECT_FALSE(refreshTaskSlots(runtime_));
  EXPECT_EQ(task->catalogBindState, 0);
  wb_->shuttingDown = 0;
  EXPECT_TRUE(refreshTaskSlots(runtime_));
  EXPECT_EQ(task->catalogBindState, 2);
  EXPECT_EQ(task->catalogBound, 0);
  task->catalogBindState = 0;
  runtime_.workspaceCatalogs = {nullptr, &countRequest};
  catalogRequests = 0;
  WorkspaceRow& row = wb_->workspaces[0];
  row.automatic = 1;
  row.owningTask = task->id;
  // Loaded: the first pass makes the owner pending and its workspace visible (nothing to ask
  // for, the catalog is there), the next binds.
  EXPECT_TRUE(refreshTaskSlots(runtime_));
  EXPECT_EQ(task->catalogBindState, 1);
  EXPECT_EQ(wb_->workspaceCompanions[0].enabled, 1);
  EXPECT_EQ(catalogRequests, 0);
  EXPECT_TRUE(refreshTaskSlots(runtime_));
  EXPECT_EQ(task->catalogBindState, 2);
  EXPECT_EQ(task->catalogBound, 1);
  EXPECT_FALSE(refreshTaskSlots(runtime_));

  // Not loaded yet: the catalog is asked for, and the owner waits while it is due or loads.
  wb_->workspaceCompanions[0].catalogState = 0;
  wb_->workspaceCompanions[0].enabled = 0;
  EXPECT_EQ(taskSlotWorkspaceOk(runtime_, 1, 1), 0);
  EXPECT_EQ(catalogRequests, 0);  // not visible: nothing asked
  wb_->workspaceCompanions[0].enabled = 1;
  EXPECT_EQ(taskSlotWorkspaceOk(runtime_, 1, 1), 0);
  EXPECT_EQ(catalogRequests, 1);
  EXPECT_EQ(taskSlotWorkspaceOk(runtime_, 1, 2), errorNumber(Error::WorkspaceEpochMismatch));
  EXPECT_EQ(taskSlotWorkspaceOk(runtime_, 7, 1), errorNumber(Error::UnknownWorkspace));
  wb_->workspaceCompanions[0].catalogState = 2;

  // A second owner whose workspace store row is gone settles with no engine call.
  scripted_.skill.bindSkillCatalog = &scriptedBind;
  scriptedBindCalls = 0;
  offerCopy(false);
  TaskSlot* other = createTask();
  ASSERT_NE(other, nullptr);
  row.owningTask = other->id;
  wb_->workspaceCompanions[0].present = 0;
  EXPECT_TRUE(refreshTaskSlots(runtime_));
  EXPECT_EQ(other->catalogBindState, 2);
  EXPECT_EQ(other->catalogBound, 0);
  EXPECT_EQ(scriptedBindCalls, 0);
  row.automatic = 0;
  row.owningTask = 0;
}

// An owner that is not idle and unbound is left as it is; a pending one waits while its
// catalog loads or its request waits for room, over as many passes as it takes, then binds; one
// whose catalog neither is loaded nor comes settles without an engine call.
TEST_F(RebindRoad, TheSlotRefreshWaitsForALoadingCatalogAndLeavesABusyOwner) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  offerCopy();
  runtime_.workspaceCatalogs = {nullptr, &countRequest};
  catalogRequests = 0;
  WorkspaceRow& row = wb_->workspaces[0];
  row.automatic = 1;
  row.owningTask = task->id;
  WorkspaceSkillSlot& store = wb_->workspaceCompanions[0];
  struct Busy {
    const char* name;
    std::uint8_t* field;
    std::uint8_t value;
  };
  const Busy kBusy[] = {
      {"noninteractive", &task->permissionInteraction, 1}, {"archived", &task->archived, 1},
      {"deletion requested", &task->deletionState, 1},     {"deletion failed", &task->deletionState, 2},
      {"close requested", &task->closeRequested, 1},       {"a restore active", &task->activeOperationKind, 3},
      {"already settled", &task->catalogBindState, 2},  {"session not open", &task->session.kind, 1},
  };
  for (const Busy& b : kBusy) {
    SCOPED_TRACE(b.name);
    const std::uint8_t old = *b.field;
    *b.field = b.value;
    EXPECT_FALSE(refreshTaskSlots(runtime_));
    EXPECT_EQ(task->catalogBound, 0);
    *b.field = old;
  }
  EXPECT_EQ(task->catalogBindState, 0);

  // Loading: the first pass makes the owner pending and asks for the catalog.
  store.catalogState = 0;
  EXPECT_TRUE(refreshTaskSlots(runtime_));
  EXPECT_EQ(task->catalogBindState, 1);
  EXPECT_EQ(catalogRequests, 1);
  store.jobInFlight = 1;
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_FALSE(refreshTaskSlots(runtime_));
    EXPECT_EQ(task->catalogBindState, 1);
  }
  store.jobInFlight = 0;
  store.refreshDue = 1;  // asked again, waiting for room on the queue
  EXPECT_FALSE(refreshTaskSlots(runtime_));
  EXPECT_EQ(task->catalogBindState, 1);
  EXPECT_EQ(task->catalogBound, 0);
  store.refreshDue = 0;
  store.catalogState = 2;
  EXPECT_TRUE(refreshTaskSlots(runtime_));
  EXPECT_EQ(task->catalogBindState, 2);
  EXPECT_EQ(task->catalogBound, 1);
  EXPECT_EQ(task->boundSkillCatalog, catalog_);

  // A second owner whose catalog was dropped and is not coming: settled, no engine call.
  offerCopy(false);
  TaskSlot* other = createTask();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(other->catalogBound, 0);
  offerCopy();
  scripted_.skill.bindSkillCatalog = &scriptedBind;
  scriptedBindCalls = 0;
  row.owningTask = other->id;
  other->catalogBindState = 1;
  store.catalogState = 1;
  EXPECT_TRUE(refreshTaskSlots(runtime_));
  EXPECT_EQ(other->catalogBindState, 2);
  EXPECT_EQ(other->catalogBound, 0);
  EXPECT_EQ(scriptedBindCalls, 0);
  store.catalogState = 2;
  // A pending owner whose workspace store row went away meanwhile: settled, no engine call.
  other->catalogBindState = 1;
  store.present = 0;
  EXPECT_TRUE(refreshTaskSlots(runtime_));
  EXPECT_EQ(other->catalogBindState, 2);
  EXPECT_EQ(other->catalogBound, 0);
  EXPECT_EQ(scriptedBindCalls, 0);
  store.present = 1;
  // A store row of another epoch is not the workspace's, even while a load of it runs: settled,
  // no engine call.
  other->catalogBindState = 1;
  store.epoch = 2;
  store.catalogState = 0;
  store.jobInFlight = 1;
  EXPECT_TRUE(refreshTaskSlots(runtime_));
  EXPECT_EQ(other->catalogBindState, 2);
  EXPECT_EQ(other->catalogBound, 0);
  EXPECT_EQ(scriptedBindCalls, 0);
  store.epoch = 1;
  store.catalogState = 2;
  store.jobInFlight = 0;
  // A workspace row waiting for its removal: the owner settles without its workspace shown.
  other->catalogBindState = 0;
  other->catalogBound = 0;
  store.enabled = 0;
  row.pendingRemoval = 1;
  EXPECT_TRUE(refreshTaskSlots(runtime_));
  EXPECT_EQ(other->catalogBindState, 2);
  EXPECT_EQ(store.enabled, 0);
  row.pendingRemoval = 0;
  row.automatic = 0;
  row.owningTask = 0;
}

// A pending owner whose loaded catalog the rebind refuses, before the engine or by the engine,
// settles in that pass unbound, and later passes leave it alone: it is not asked again each time.
TEST_F(RebindRoad, ARefusedBindSettlesThePendingOwnerForGood) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  offerCopy();
  runtime_.workspaceCatalogs = {nullptr, &countRequest};
  WorkspaceRow& row = wb_->workspaces[0];
  row.automatic = 1;
  row.owningTask = task->id;
  WorkspaceSkillSlot& store = wb_->workspaceCompanions[0];
  scripted_.skill.bindSkillCatalog = &scriptedBind;
  struct Case {
    const char* name;
    std::string_view askedRoot;
    AbiStatus status;
    int engineCalls;
  };
  const std::string otherRoot = workspace_ + "/sub";
  const Case kCases[] = {
      {"a catalog of another root", otherRoot, 0, 0},
      {"the engine refuses", store.skillCatalogBinding[0], 10, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string_view root = store.skillCatalogBinding[0];
    store.skillCatalogBinding[0] = c.askedRoot;
    scriptedBindStatus = c.status;
    scriptedBindCalls = 0;
    task->catalogBindState = 1;
    EXPECT_TRUE(refreshTaskSlots(runtime_));
    EXPECT_EQ(task->catalogBindState, 2);
    EXPECT_EQ(task->catalogBound, 0);
    EXPECT_EQ(scriptedBindCalls, c.engineCalls);
    for (int pass = 0; pass < 2; ++pass) EXPECT_FALSE(refreshTaskSlots(runtime_));
    EXPECT_EQ(scriptedBindCalls, c.engineCalls);
    store.skillCatalogBinding[0] = root;
  }
  scriptedBindStatus = 0;
  row.automatic = 0;
  row.owningTask = 0;
}

// An idle owner's first pass shows its workspace, so that the workspace's catalog can be asked
// for; a workspace that cannot be shown settles the owner at once, with nothing asked.
TEST_F(RebindRoad, TheSlotRefreshShowsTheOwnedWorkspaceOrSettlesWhenItCannot) {
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  runtime_.workspaceCatalogs = {nullptr, &countRequest};
  catalogRequests = 0;
  WorkspaceRow& row = wb_->workspaces[0];
  row.automatic = 1;
  row.owningTask = task->id;
  WorkspaceSkillSlot& store = wb_->workspaceCompanions[0];
  store.enabled = 0;
  EXPECT_TRUE(refreshTaskSlots(runtime_));
  EXPECT_EQ(task->catalogBindState, 1);
  EXPECT_EQ(store.enabled, 1);
  EXPECT_EQ(catalogRequests, 1);

  // The store row is of another epoch than the workspace row: showing it fails.
  TaskSlot* other = createTask();
  ASSERT_NE(other, nullptr);
  row.owningTask = other->id;
  store.enabled = 0;
  store.epoch = 2;
  EXPECT_TRUE(refreshTaskSlots(runtime_));
  EXPECT_EQ(other->catalogBindState, 2);
  EXPECT_EQ(store.enabled, 0);
  EXPECT_EQ(catalogRequests, 1);
  store.epoch = 1;
  row.automatic = 0;
  row.owningTask = 0;
}

TEST_F(RebindRoad, ATaskCreatedWhileTheCatalogIsLoadedIsBoundAtOnce) {
  offerCopy();
  scripted_.skill.bindSkillCatalog = &recordingBind;
  boundPolicy.clear();
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->catalogBound, 1);
  ASSERT_NE(task->skillSelection, nullptr);
  EXPECT_EQ(task->skillSelectionRevision, 3u);
  EXPECT_EQ(boundPolicy.size(), 1u);
}

// A loaded catalog that the new session cannot be bound to fails the creation with the bind's
// error, and the task, its session, its counters and its budget are all given back.
TEST_F(RebindRoad, ATaskWhoseLoadedCatalogCannotBeBoundIsNotCreated) {
  // What a task without a catalog takes of the budget: a budget of exactly that much more
  // leaves nothing for the selection's copy.
  const std::uint64_t before = wb_->budgetUsed;
  TaskSlot* plain = createTask();
  ASSERT_NE(plain, nullptr);
  const std::uint64_t taskBytes = wb_->budgetUsed - before;
  destroyTaskSlot(runtime_, *plain);
  ASSERT_EQ(wb_->budgetUsed, before);
  offerCopy();
  WorkspaceSkillSlot& row = wb_->workspaceCompanions[0];
  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
    Error want;
  };
  const std::vector<Case> cases = {
      {"a catalog of another engine runtime", [&] { row.skillCatalogRuntime = nullptr; },
       [&] { row.skillCatalogRuntime = host_->runtime; }, Error::CatalogBindingMismatch},
      {"the engine refuses the bind",
       [&] {
         scripted_.skill.bindSkillCatalog = &scriptedBind;
         scriptedBindStatus = 10;
       },
       [&] {
         scripted_.skill.bindSkillCatalog = &recordingBind;
         scriptedBindStatus = 0;
       },
       Error::CatalogRefreshFailed},
      {"a budget that cannot hold the copy", [&] { wb_->limits.budgetLimit = wb_->budgetUsed + taskBytes; },
       [&] { wb_->limits.budgetLimit = WorkbenchLimits{}.budgetLimit; }, Error::ProjectionCapacity},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t nextId = wb_->nextTaskId;
    const std::uint64_t order = wb_->nextWorkspaceRecentOrder;
    const std::uint64_t used = wb_->budgetUsed;
    CreateTaskRequest request;
    request.workspaceId = 1;
    request.workspaceEpoch = 1;
    request.executionId = 1;
    request.executionRevision = 1;
    c.spoil();
    auto created = createTaskSession(runtime_, request);
    c.mend();
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), c.want) << errorName(created.error());
    EXPECT_EQ(wb_->nextTaskId, nextId);
    EXPECT_EQ(wb_->nextWorkspaceRecentOrder, order);
    EXPECT_EQ(wb_->budgetUsed, used);
    for (const TaskSlot& t : wb_->tasks) EXPECT_EQ(t.present, 0);
    for (std::uint64_t i = 0; i < host_->slotCount; ++i) EXPECT_EQ(host_->slots[i], nullptr);
  }
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->catalogBound, 1);
}


// Before each Run the task's binding is compared with its workspace's: the same catalog under
// the same selection revision binds nothing; a selection the user changed, or a catalog the
// engine made anew, is bound before the Run starts.
TEST_F(RebindRoad, TheNextRunRebindsWhenTheSelectionOrTheCatalogChanged) {
  offerCopy();
  scripted_.skill.bindSkillCatalog = &recordingBind;
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->catalogBound, 1);
  ASSERT_EQ(task->skillSelectionRevision, 3u);
  std::string lintId, fmtId;
  for (const skills::SkillEntry& e : copy_.skillSpan()) (e.invocationName == "lint" ? lintId : fmtId) = e.skillId;
  WorkspaceSkillSlot& row = wb_->workspaceCompanions[0];
  const std::vector<std::string> untouched{"no bind"};

  // Nothing changed: no bind.
  boundPolicy = untouched;
  rebindChangedSkillCatalog(runtime_, task->id);
  EXPECT_EQ(boundPolicy, untouched);

  // The user turns lint off and fmt on: the selection's revision moves on and the session is
  // bound with fmt alone, so lint is no longer offered to the model.
  for (skills::SkillEntry& e : copy_.skillSpan()) e.enabled = e.invocationName == "fmt";
  row.skillSelectionRevision = 4;
  boundPolicy = untouched;
  rebindChangedSkillCatalog(runtime_, task->id);
  EXPECT_EQ(boundPolicy, std::vector<std::string>{fmtId});
  EXPECT_EQ(task->skillSelectionRevision, 4u);
  ASSERT_NE(task->skillSelection, nullptr);
  for (const skills::SkillEntry& e : task->skillSelection->skillSpan()) EXPECT_EQ(e.enabled, e.invocationName == "fmt");
  boundPolicy = untouched;
  rebindChangedSkillCatalog(runtime_, task->id);
  EXPECT_EQ(boundPolicy, untouched);

  // The engine makes the workspace's catalog anew (same selection revision): the next Run binds it.
  SkillCatalogQueryV1 query{};
  query.struct_size = sizeof(SkillCatalogQueryV1);
  query.workspace_root = AbiText{reinterpret_cast<const std::uint8_t*>(workspace_.data()), workspace_.size()};
  DuvadAvazSkillCatalog* fresh = nullptr;
  AbiBuffer descriptor{}, error{};
  ASSERT_EQ(host_->abi->skill->querySkillCatalog(host_->runtime, &query, &fresh, &descriptor, &error), 0);
  if (descriptor.length != 0) host_->abi->freeAbiBuffer(&descriptor);
  if (error.length != 0) host_->abi->freeAbiBuffer(&error);
  ASSERT_NE(fresh, nullptr);
  row.skillCatalog = fresh;
  boundPolicy = untouched;
  rebindChangedSkillCatalog(runtime_, task->id);
  EXPECT_EQ(boundPolicy, std::vector<std::string>{fmtId});
  EXPECT_EQ(task->boundSkillCatalog, fresh);
  // Back to the fixture's catalog, so the one made here can go.
  row.skillCatalog = catalog_;
  rebindChangedSkillCatalog(runtime_, task->id);
  EXPECT_EQ(task->boundSkillCatalog, catalog_);
  EXPECT_EQ(host_->abi->skill->releaseSkillCatalog(fresh, &error), 0);
  if (error.length != 0) host_->abi->freeAbiBuffer(&error);
}


// A skill invocation is checked against the selection the session was bound with and reaches
// the engine, which expands the skill for the model; the Run keeps the entry's names.
TEST_F(RebindRoad, ASkillOfTheBoundSelectionRunsAndTheChecksRefuseInOrder) {
  std::string lintId, fmtId;
  for (const skills::SkillEntry& e : copy_.skillSpan()) (e.invocationName == "lint" ? lintId : fmtId) = e.skillId;
  const std::string revision(copy_.revision);
  auto skill = [&](std::string_view id, std::string_view rev, std::uint64_t selection,
                   std::span<const std::string_view> values) {
    LoadedRunInput input;
    input.kind = 1;
    input.skillId = id;
    input.catalogRevision = rev;
    input.selectionRevision = selection;
    input.arguments = values;
    return input;
  };
  const std::vector<std::string_view> none;
  const std::vector<std::string_view> sixtyFive(65, "v");
  const std::string large(40'000, 'x');
  const std::vector<std::string_view> tooLarge = {large, large};
  const std::vector<std::string_view> notUtf8 = {std::string_view("\xff", 1)};
  const std::string otherRevision(64, '0'), unknownId(64, 'a');

  // Before any bind the task has no selection to check against.
  TaskSlot* unbound = createTask();
  ASSERT_NE(unbound, nullptr);
  EXPECT_EQ(prepare(*unbound, skill(lintId, revision, 3, none)).error, errorNumber(Error::CatalogUnavailable));

  offerCopy();
  TaskSlot* task = createTask();
  ASSERT_NE(task, nullptr);
  ASSERT_EQ(task->catalogBound, 1);
  TaskSessionSlot& slot = *task->session.slot;
  struct Case {
    const char* name;
    LoadedRunInput input;
    Error want;
  };
  const Case kCases[] = {
      {"another catalog revision", skill(lintId, otherRevision, 3, none), Error::StaleCatalog},
      {"another selection revision", skill(lintId, revision, 2, none), Error::StaleCatalog},
      {"an id the catalog lacks", skill(unknownId, revision, 3, none), Error::SkillNotFound},
      {"a skill the selection turned off", skill(fmtId, revision, 3, none), Error::SkillUnavailable},
      {"65 values", skill(lintId, revision, 3, sixtyFive), Error::InvalidSkillArguments},
      {"values over 65,536 bytes", skill(lintId, revision, 3, tooLarge), Error::ProjectionCapacity},
      {"a value that is not UTF-8", skill(lintId, revision, 3, notUtf8), Error::InvalidSkillArguments},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunRequest r = prepare(*task, c.input);
    EXPECT_EQ(r.error, errorNumber(c.want));
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(sessionState(slot), 0);
    EXPECT_EQ(task->leaseCounter, 0u);
    EXPECT_EQ(host_->runInputInUse.load(), 0u);
  }

  provider_.enqueue("/v1/messages", testing_support::sseResponse(reply({"Linted."})));
  const std::vector<std::string_view> values = {"src", "say \"hi\""};
  const std::uint64_t used = wb_->budgetUsed;
  RunRequest request = prepare(*task, skill(lintId, revision, 3, values));
  ASSERT_EQ(request.error, 0) << errorName(static_cast<Error>(request.error));
  // The parked input: the id and the revision, the values encoded once for the engine.
  ASSERT_EQ(slot.prepared.kind, 2);
  EXPECT_EQ(std::string_view(slot.prepared.data, slot.prepared.skillIdLength), lintId);
  EXPECT_EQ(std::string_view(slot.prepared.data + slot.prepared.skillIdLength, slot.prepared.catalogLength), revision);
  EXPECT_EQ(std::string_view(slot.prepared.arguments, slot.prepared.argumentsLength),
            R"({"values":["src","say \"hi\""]})");
  EXPECT_GT(host_->runInputInUse.load(), 0u);
  // The Run keeps the entry's names, and its first Run names the task after the skill.
  RunSlot& run = task->runs[request.runIndex];
  EXPECT_EQ(run.input.kind, 1);
  EXPECT_EQ(run.input.skillId.view(), lintId);
  EXPECT_EQ(run.input.catalogRevision.view(), revision);
  EXPECT_EQ(run.input.invocationName.view(), "lint");
  EXPECT_EQ(run.input.displayName.view(), "lint");
  ASSERT_EQ(run.input.argumentValues.count, 2u);
  EXPECT_EQ(run.input.argumentValues[1].view(), "say \"hi\"");
  EXPECT_EQ(task->title.view(), "lint");
  EXPECT_GT(wb_->budgetUsed, used);

  ASSERT_TRUE(startLeasedRun(runtime_, request).has_value());
  ASSERT_TRUE(waitSettled(*task, run));
  EXPECT_EQ(run.completion.outcome, 0);
  EXPECT_EQ(host_->runInputInUse.load(), 0u);
  // The model saw the engine's invocation record and the skill's instructions with the values.
  const std::string bodies = providerBodies();
  EXPECT_NE(bodies.find("sorvik.skill-invocation/v1"), std::string::npos) << bodies;
  EXPECT_NE(bodies.find("# Skill: lint"), std::string::npos) << bodies;
  EXPECT_NE(bodies.find("ARGUMENTS: src say"), std::string::npos) << bodies;
}

}  // namespace
}  // namespace app::road_test
