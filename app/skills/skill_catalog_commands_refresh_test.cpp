// The two catalog refreshes of the page over a skill state with a real personal skills folder and
// a queue that keeps the load jobs it is given: "orvane.skills.refreshCatalog" through its
// handler, and the skill side of "orvane.workspaces.refreshSkillCatalog", with the pump, the
// shutdown question, the Workbench revision and the UI wake of the shell counted.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/skills/skill_catalog_commands.h"
#include "app/skills/skill_catalog_coordinator.h"
#include "app/skills/skill_state.h"
#include "app/skills/skill_test_support.h"

namespace app::skills {
namespace {

using testing::SkillTree;

constexpr Error kOk = static_cast<Error>(0);

// A queue that keeps the jobs it takes, or refuses each with a set code.
struct HeldQueue {
  std::vector<std::pair<void*, void (*)(void*)>> jobs;
  std::uint16_t refusal = 0;
  // The run callback is dropped, so a job taken here stays in its queued state until cancelAll.
  // Zero means taken; any other value goes back to the caller as an Error code, and the
  // coordinator then frees the job itself, which is why a refused job must not be stored.
  static std::uint16_t submit(void* self, void* job, void (*)(void*), void (*cancel)(void*)) noexcept {
    auto& q = *static_cast<HeldQueue*>(self);
    if (q.refusal != 0) return q.refusal;
    q.jobs.emplace_back(job, cancel);
    return 0;
  }
  // Cancelling moves a queued job to its cancelled state but does not free it; the pump does that
  // later. Clearing the list only drops the pointers.
  void cancelAll() {
    for (auto& [job, cancel] : jobs) cancel(job);
    jobs.clear();
  }
};

// What the shell gives the commands, counted.
struct Shell {
  int pumps = 0;
  int wakes = 0;
  bool stopping = false;
  // Starts at 10, so an accepted refresh shows as 11 and a refused one as 10.
  std::uint64_t revision = 10;
};

class SkillCatalogRefreshCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.mkdir("home");
    tree_.mkdir("ws");
    SkillCatalogCoordinator& c = state_.catalogs;
    // A request needs this flag, a home and the loaded source settings together; without one of
    // them it ends in CatalogUnavailable before a job is made.
    c.catalogAvailable = true;
    c.home = tree_.file("home");
    c.queue.context = &queue_;
    c.queue.submit = &HeldQueue::submit;
    state_.stores.sourceSettingsLoaded = true;
    SkillCommandHooks& h = state_.commands;
    h.context = &shell_;
    // Counts the call without pumping the catalogs, so a job in flight is still in flight when the
    // checks run.
    h.runPump = [](void* s) { ++static_cast<Shell*>(s)->pumps; };
    h.scheduleWake = [](void* s) { ++static_cast<Shell*>(s)->wakes; };
    h.shuttingDown = [](void* s) { return static_cast<Shell*>(s)->stopping; };
    // Points into shell_ itself. Tests may assign a fresh Shell to it, since that keeps the
    // address.
    h.workbenchRevision = &shell_.revision;
    // The one active slot: id 7, epoch 2, generation 11. The refusal table misses it on purpose
    // with id 8 or epoch 3.
    SkillCatalogWorkspace w;
    w.id = 7;
    w.epoch = 2;
    w.catalogReady = 1;
    w.present = true;
    w.root = tree_.file("ws");
    w.scope.generation = 11;
    c.workspaces.push_back(w);
  }
  void TearDown() override {
    // Must come before the pump, which takes in a scope's job only once it is done or cancelled. A
    // job still queued would be left unfreed, since closing and finishing do not free it either.
    queue_.cancelAll();
    (void)pumpSkillCatalogs(state_, state_.catalogs.budget, {}, {});
    closeSkillCatalogs(state_);
    finishSkillCatalogs(state_);
  }

  // The personal refresh's reply, or "error:<name>".
  std::string refresh(std::string_view payload = "{}") {
    char buffer[256];
    const ui::bridge::BridgeCall call{"1", kRefreshSkillCatalogMethod, payload, "orbel://app", 1, "main"};
    auto r = handleRefreshSkillCatalog(&state_, call, buffer, sizeof buffer);
    if (!r) return "error:" + std::string(r.error());
    return std::string(*r);
  }
  SkillCatalogWorkspace& workspace() { return state_.catalogs.workspaces.back(); }

  SkillTree tree_;
  SkillManagementState state_;
  HeldQueue queue_;
  Shell shell_;
};

TEST_F(SkillCatalogRefreshCommand, APersonalRefreshStartsTheNextLoadAndAnswersAtOnce) {
  // The request takes the generation after this one, so 4 becomes 5 once the queue has accepted
  // the job.
  state_.catalogs.personal.generation = 4;
  EXPECT_EQ(refresh(), R"({"accepted":true,"reason":null})");
  EXPECT_EQ(queue_.jobs.size(), 1u);
  EXPECT_EQ(state_.catalogs.personal.generation, 5u);
  EXPECT_NE(state_.catalogs.personal.job, nullptr);
  EXPECT_EQ(shell_.pumps, 1);
  EXPECT_EQ(shell_.revision, 11u);
  EXPECT_EQ(shell_.wakes, 1);

  // A second refresh while the load runs is refused, and a refusal neither counts nor wakes.
  EXPECT_EQ(refresh(), R"({"accepted":false,"reason":"catalog_loading"})");
  EXPECT_EQ(queue_.jobs.size(), 1u);
  EXPECT_EQ(state_.catalogs.personal.generation, 5u);
  EXPECT_EQ(shell_.revision, 11u);
  EXPECT_EQ(shell_.wakes, 1);
  // The pump runs ahead of the loading check, so the refused call counts as well.
  EXPECT_EQ(shell_.pumps, 2);
}

// Each row also sets conditions that later checks would refuse, so the reply shows which check
// comes first. The first two rows give the same reply and differ only in the pump count: the
// application's shutdown is answered before the pump, the closing skill state after it.
TEST_F(SkillCatalogRefreshCommand, APersonalRefreshIsRefusedInTheOrderOfItsChecks) {
  struct Case {
    const char* name;
    bool stopping, closing, loaded, loading, exhausted;
    std::uint16_t queueRefusal;
    std::string_view reply;
    int pumps;
  };
  const Case cases[] = {
      {"the application shuts down", true, true, false, true, true, 0,
       R"({"accepted":false,"reason":"shutting_down"})", 0},
      {"the skill state closes", false, true, false, true, true, 0, R"({"accepted":false,"reason":"shutting_down"})", 1},
      {"source settings not loaded", false, false, false, true, true, 0,
       R"({"accepted":false,"reason":"catalog_unavailable"})", 1},
      {"a load in flight", false, false, true, true, true, 0, R"({"accepted":false,"reason":"catalog_loading"})", 1},
      {"the request counter at its maximum", false, false, true, false, true, 0,
       R"({"accepted":false,"reason":"capacity_reached"})", 1},
      {"the queue full", false, false, true, false, false, errorNumber(Error::QueueFull),
       R"({"accepted":false,"reason":"capacity_reached"})", 1},
      {"the executor stopping", false, false, true, false, false, errorNumber(Error::ExecutorShuttingDown),
       R"({"accepted":false,"reason":"shutting_down"})", 1},
      {"a failure without a word", false, false, true, false, false, errorNumber(Error::WriteFailed), "error:WriteFailed",
       1},
  };
  SkillCatalogJob* const busy = reinterpret_cast<SkillCatalogJob*>(&state_);  // only compared with null
  for (const Case& c : cases) {
    // Resets the counters and puts the revision back to 10, so that each row is judged alone.
    shell_ = Shell{};
    shell_.stopping = c.stopping;
    state_.skillStateClosing = c.closing;
    state_.stores.sourceSettingsLoaded = c.loaded;
    state_.catalogs.personal.job = c.loading ? busy : nullptr;
    // At UINT64_MAX there is no next generation: adding one would wrap to 0. The row expects a
    // refusal with the counter unchanged.
    state_.catalogs.personal.generation = c.exhausted ? UINT64_MAX : 4;
    queue_.refusal = c.queueRefusal;
    EXPECT_EQ(refresh(), c.reply) << c.name;
    EXPECT_EQ(shell_.pumps, c.pumps) << c.name;
    EXPECT_EQ(shell_.revision, 10u) << c.name;
    EXPECT_EQ(shell_.wakes, 0) << c.name;
    // In the queue rows a job was built and then turned down; the generation moves only after the
    // queue accepts, so it is still 4.
    EXPECT_EQ(state_.catalogs.personal.generation, c.exhausted ? UINT64_MAX : 4u) << c.name;
    EXPECT_TRUE(queue_.jobs.empty()) << c.name;
  }
  // TearDown's pump reads the state of a job pointer that is not null, and `busy` points at no
  // job. The pointer must not outlive the loop, whatever the last row sets.
  state_.catalogs.personal.job = nullptr;
  state_.skillStateClosing = false;
}

TEST_F(SkillCatalogRefreshCommand, APersonalRefreshTakesOnlyTheEmptyObject) {
  for (std::string_view payload : {R"({"x":1})", "null", "[]", ""}) {
    EXPECT_EQ(refresh(payload), "error:InvalidBridgePayload") << payload;
  }
  // No pump ran, so the payload is checked before the pump.
  EXPECT_EQ(shell_.pumps, 0);
  EXPECT_TRUE(queue_.jobs.empty());
  char buffer[256];
  // Built by hand because refresh() passes the fixture's state. The payload is the valid one,
  // leaving the null state as the cause of the failure.
  const ui::bridge::BridgeCall call{"1", kRefreshSkillCatalogMethod, "{}", "orbel://app", 1, "main"};
  auto r = handleRefreshSkillCatalog(nullptr, call, buffer, sizeof buffer);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "RuntimeUnavailable");
}

// The revision stays at its maximum instead of wrapping to 0, and the wake is still sent, for both
// kinds of refresh.
TEST_F(SkillCatalogRefreshCommand, AnAcceptedRefreshLeavesARevisionAtItsMaximumThere) {
  shell_.revision = UINT64_MAX;
  EXPECT_EQ(refresh(), R"({"accepted":true,"reason":null})");
  EXPECT_EQ(shell_.revision, UINT64_MAX);
  EXPECT_EQ(shell_.wakes, 1);
  shell_.wakes = 0;
  // The personal load started above is still in flight. It does not refuse this one, as each scope
  // holds its own job.
  EXPECT_EQ(refreshWorkspaceSkillCatalog(state_, 7, 2), kOk);
  EXPECT_EQ(shell_.revision, UINT64_MAX);
  EXPECT_EQ(shell_.wakes, 1);
}

// The slot goes from generation 11 to 12. The second call finds the job still held and returns the
// bare error code, where the personal handler answers with a word.
TEST_F(SkillCatalogRefreshCommand, AWorkspaceRefreshStartsTheSlotsNextLoad) {
  EXPECT_EQ(refreshWorkspaceSkillCatalog(state_, 7, 2), kOk);
  EXPECT_EQ(queue_.jobs.size(), 1u);
  EXPECT_EQ(workspace().scope.generation, 12u);
  EXPECT_NE(workspace().scope.job, nullptr);
  EXPECT_EQ(shell_.revision, 11u);
  EXPECT_EQ(shell_.wakes, 1);
  EXPECT_EQ(refreshWorkspaceSkillCatalog(state_, 7, 2), Error::CatalogLoading);
  EXPECT_EQ(workspace().scope.generation, 12u);
  EXPECT_EQ(shell_.revision, 11u);
  EXPECT_EQ(shell_.wakes, 1);
}

// Rows pile up failures as in the personal table. CatalogUnavailable appears twice: with id 8 it
// must come from the unloaded settings, since a slot lookup would give UnknownWorkspace; with id 7
// and epoch 2 it comes from the inactive slot.
TEST_F(SkillCatalogRefreshCommand, AWorkspaceRefreshIsRefusedInTheOrderOfItsChecks) {
  struct Case {
    const char* name;
    bool closing, loaded;
    std::uint64_t id, epoch;
    bool active, loading, exhausted;
    std::uint16_t queueRefusal;
    Error want;
  };
  const Case cases[] = {
      {"the skill state closes", true, false, 8, 3, false, true, true, 0, Error::ExecutorShuttingDown},
      {"source settings not loaded", false, false, 8, 3, false, true, true, 0, Error::CatalogUnavailable},
      {"no slot for the workspace", false, true, 8, 3, false, true, true, 0, Error::UnknownWorkspace},
      {"the slot's epoch differs", false, true, 7, 3, false, true, true, 0, Error::WorkspaceEpochMismatch},
      {"the slot not active", false, true, 7, 2, false, true, true, 0, Error::CatalogUnavailable},
      {"a load in flight", false, true, 7, 2, true, true, true, 0, Error::CatalogLoading},
      {"the request counter at its maximum", false, true, 7, 2, true, false, true, 0,
       Error::CatalogRequestGenerationExhausted},
      {"the queue full", false, true, 7, 2, true, false, false, errorNumber(Error::QueueFull), Error::QueueFull},
  };
  SkillCatalogJob* const busy = reinterpret_cast<SkillCatalogJob*>(&state_);  // only compared with null
  for (const Case& c : cases) {
    shell_ = Shell{};
    state_.skillStateClosing = c.closing;
    state_.stores.sourceSettingsLoaded = c.loaded;
    workspace().catalogReady = c.active ? 1 : 0;
    workspace().scope.job = c.loading ? busy : nullptr;
    workspace().scope.generation = c.exhausted ? UINT64_MAX : 11;
    queue_.refusal = c.queueRefusal;
    EXPECT_EQ(refreshWorkspaceSkillCatalog(state_, c.id, c.epoch), c.want) << c.name;
    EXPECT_EQ(shell_.revision, 10u) << c.name;
    EXPECT_EQ(shell_.wakes, 0) << c.name;
    EXPECT_EQ(workspace().scope.generation, c.exhausted ? UINT64_MAX : 11u) << c.name;
    EXPECT_TRUE(queue_.jobs.empty()) << c.name;
  }
  // Cleared for the same reason as the personal job: the pump in TearDown looks at the workspace
  // scopes too.
  workspace().scope.job = nullptr;
  state_.skillStateClosing = false;
}

// Every failure code the checks and the loader give has its word; any other has none, and the
// call then fails with the code.
TEST(SkillCatalogRefreshReasons, EachFailureCodeHasItsWord) {
  const std::pair<Error, std::string_view> words[] = {
      {Error::ExecutorShuttingDown, "shutting_down"},
      {Error::QueueFull, "capacity_reached"},
      {Error::ProjectionCapacity, "capacity_reached"},
      {Error::CatalogRequestGenerationExhausted, "capacity_reached"},
      {Error::UnknownTask, "task_unavailable"},
      {Error::TaskClosing, "task_unavailable"},
      {Error::BindingEpochMismatch, "binding_changed"},
      {Error::TaskBusy, "task_busy"},
      {Error::CatalogUnavailable, "catalog_unavailable"},
      {Error::CatalogLoading, "catalog_loading"},
      {Error::UnknownWorkspace, "workspace_unavailable"},
      {Error::WorkspaceIdentityUntrusted, "workspace_unavailable"},
      {Error::WorkspaceUnavailable, "workspace_unavailable"},
      {Error::WorkspaceEpochMismatch, "workspace_changed"},
      {Error::WorkspaceRemovalInProgress, "workspace_removing"},
  };
  for (const auto& [error, word] : words) {
    const auto reason = catalogRefreshReason(error);
    // Stops the test here, because the next line reads the optional's value.
    ASSERT_TRUE(reason.has_value()) << errorName(error);
    EXPECT_EQ(*reason, word) << errorName(error);
  }
  for (Error other : {Error::OutOfMemory, Error::WriteFailed, Error::InvalidBridgePayload, Error::StaleCatalog}) {
    EXPECT_FALSE(catalogRefreshReason(other).has_value()) << errorName(other);
  }
}

TEST(SkillCatalogRefreshReasons, TheReplyIsTwoMembersWithoutSpacesAndFailsWhenItDoesNotFit) {
  char buffer[64];
  auto accepted = writeRefreshReply(buffer, sizeof buffer, true, std::nullopt);
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(*accepted, R"({"accepted":true,"reason":null})");
  auto refused = writeRefreshReply(buffer, sizeof buffer, false, "catalog_loading");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, R"({"accepted":false,"reason":"catalog_loading"})");
  const std::size_t whole = refused->size();
  // The refusal is 45 characters long, so 44 bytes must fail and exactly 45 must do: no room is
  // needed for a terminating zero.
  auto cut = writeRefreshReply(buffer, whole - 1, false, "catalog_loading");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), Error::NoSpaceLeft);
  EXPECT_TRUE(writeRefreshReply(buffer, whole, false, "catalog_loading").has_value());
}

}  // namespace
}  // namespace app::skills
