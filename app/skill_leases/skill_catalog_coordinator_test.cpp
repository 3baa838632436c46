// The catalog coordinator over the real engine: jobs on a real job queue, leases through the
// session host, real skill folders.
#include "app/skills/skill_catalog_coordinator.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/skill_leases/skill_catalog_leases.h"
#include "app/skill_leases/skill_group_script_test.h"
#include "app/skills/skill_management_store.h"
#include "app/skills/skill_scan.h"
#include "app/skills/skill_state.h"
#include "app/stores/job_queue.h"
#include "tests/support/scripted_abi.h"
#include "tests/support/temp_dir.h"

namespace app::skills {
namespace {

namespace fs = std::filesystem;
using testing::SkillGroupScript;

void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << bytes;
}

bool wakeOk(void*) noexcept { return true; }

// The UI thread's wake as a counter a test can wait on.
struct Wakes {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  static void wake(void* self) noexcept {
    auto* w = static_cast<Wakes*>(self);
    std::lock_guard lock(w->m);
    ++w->count;
    w->cv.notify_all();
  }
  // Waits until `n` wakes have come in all, or fails after ten seconds.
  bool waitFor(int n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return count >= n; });
  }
};

// The Workbench budget as a used count under a cap.
struct Budget {
  std::uint64_t cap = 1 << 24;
  std::uint64_t used = 0;
  static std::uint64_t remaining(void* self, std::uint64_t oldCharge) noexcept {
    auto* b = static_cast<Budget*>(self);
    return b->cap - (b->used - oldCharge);
  }
  static void adjust(void* self, std::uint64_t oldCharge, std::uint64_t newCharge) noexcept {
    auto* b = static_cast<Budget*>(self);
    b->used = b->used - oldCharge + newCharge;
  }
};

std::uint16_t submitToQueue(void* queue, void* job, void (*run)(void*), void (*cancel)(void*)) noexcept {
  const WorkItem item{0, job, run, cancel};
  return submitStoreJob(queue, &item);
}
std::uint16_t refuseFull(void*, void*, void (*)(void*), void (*)(void*)) noexcept { return errorNumber(Error::QueueFull); }
std::uint16_t refuseShuttingDown(void*, void*, void (*)(void*), void (*)(void*)) noexcept {
  return errorNumber(Error::ExecutorShuttingDown);
}

// A queue that keeps what it accepts without running it, and takes `room` more jobs before it is
// full; the test ends each kept job through its cancel.
struct HeldQueue {
  int room = 0;
  std::vector<std::pair<void*, void (*)(void*)>> held;
  static std::uint16_t submit(void* self, void* job, void (*)(void*), void (*cancel)(void*)) noexcept {
    auto* q = static_cast<HeldQueue*>(self);
    if (q->room == 0) return errorNumber(Error::QueueFull);
    --q->room;
    q->held.emplace_back(job, cancel);
    return 0;
  }
  void cancelAll() {
    for (auto& [job, cancel] : held) cancel(job);
    held.clear();
  }
};

// A queue that keeps what it accepts until the test runs it, one job at a time, on the test's
// own thread.
struct ManualQueue {
  struct Held {
    void* job;
    void (*run)(void*);
    void (*cancel)(void*);
  };
  std::vector<Held> held;
  static std::uint16_t submit(void* self, void* job, void (*run)(void*), void (*cancel)(void*)) noexcept {
    static_cast<ManualQueue*>(self)->held.push_back({job, run, cancel});
    return 0;
  }
  // Runs the job held at `at` (in submission order).
  void runAt(std::size_t at) {
    const Held h = held[at];
    held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
    h.run(h.job);
  }
  void cancelAll() {
    for (const Held& h : held) h.cancel(h.job);
    held.clear();
  }
};

class SkillCatalogCoordinatorRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    SkillGroupScript::current() = &script_;
    scripted_.skill.querySkillCatalog = &SkillGroupScript::query;
    scripted_.skill.releaseSkillCatalog = &SkillGroupScript::release;
    const std::string base = fs::canonical(tmp_.path()).string();
    home_ = base + "/home";
    workspace_ = base + "/ws";
    writeFile(home_ + "/.agents/skills/foo/SKILL.md", "Foo.\n");
    writeFile(workspace_ + "/.agents/skills/lint/SKILL.md", "Lint.\n");
    RuntimeOpenConfig config;
    config.io = posixStoreIo();
    config.ownerWake = MainLoopWake{nullptr, &wakeOk};
    config.getAbi = &testing_support::ScriptedAbi::get;
    auto host = openDuvadAvazRuntime(config);
    ASSERT_TRUE(host.has_value());
    host_ = *host;
    auto queue = createJobQueue(posixStoreIo(), systemStateAllocator(), 2, 8);
    ASSERT_TRUE(queue.has_value());
    queue_ = *queue;

    state_.io = posixStoreIo();
    state_.stores.sourceSettingsLoaded = true;
    state_.stores.sourceSettings.revision = 1;
    state_.stores.enablementHealth = SkillStoreHealth::ready;
    state_.stores.enablement = defaultSkillEnablementDocument({});
    SkillCatalogCoordinator& c = state_.catalogs;
    c.io = posixStoreIo();
    c.queue = {queue_, &submitToQueue};
    c.leases = sessionHostLeaseProvider(*host_);
    c.wake = {&wakes_, &Wakes::wake};
    c.budget = {&budget_, &Budget::remaining, &Budget::adjust};
    c.home = home_;
    c.catalogAvailable = true;
    installSkillCatalogHooks(state_);
  }
  void TearDown() override {
    if (queue_ != nullptr) {
      closeSkillCatalogs(state_);
      closeJobQueue(queue_);
      finishSkillCatalogs(state_);
      destroyJobQueue(queue_);
    }
    if (host_ != nullptr) {
      EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
      EXPECT_EQ(drainSessionHost(*host_), 0);
      destroySessionHost(host_);
    }
    EXPECT_EQ(budget_.used, 0u);
    SkillGroupScript::current() = nullptr;
  }
  // The management store in a folder of the test, loaded and ready; answers its folder.
  int openManagementStore() {
    const std::string store = fs::canonical(tmp_.path()).string() + "/store";
    fs::create_directories(store);
    const int storeFd = ::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(storeFd, 0);
    SkillManagementStore& m = state_.stores.management;
    m.io = posixStoreIo();
    m.directory = storeFd;
    m.loaded = true;
    state_.stores.managementHealth = SkillStoreHealth::ready;
    return storeFd;
  }
  // The skill folder `entry` below `base` recorded as an install waiting for its verdict, of
  // workspace `workspaceId` (0: personal).
  void addPendingInstall(const InstallId& id, const std::string& base, const std::string& entry,
                         std::uint64_t workspaceId = 0) {
    const int folder = ::open((base + "/.agents/skills/" + entry).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    auto scan = scanSkillDirectory(posixStoreIo(), folder);
    ::close(folder);
    ASSERT_TRUE(scan.has_value());
    SkillAssetRecord asset;
    asset.installId = id;
    asset.workspaceId = workspaceId;
    asset.isProject = workspaceId != 0;
    asset.targetEntry = entry;
    asset.installedAt = 1'700'000'000;
    asset.state = SkillAssetState::pendingVerification;
    SkillAssetRecovery recovery;
    recovery.operation = SkillOperationKind::install;
    recovery.phase = SkillRecoveryPhase::reconciliationPending;
    recovery.candidateHash = scan->contentHash;
    recovery.candidateEntry = stagingEntryName(id).candidate;
    asset.recovery = recovery;
    state_.stores.management.assets.push_back(asset);
  }
  // Pumps once the next wake has come.
  bool pumpAfterWake() {
    const bool woke = wakes_.waitFor(++expectedWakes_);
    EXPECT_TRUE(woke) << "no wake from the catalog job";
    return pump();
  }
  // The pump as the application runs it: the budget, the limits and the clock it hands.
  bool pump() { return pumpSkillCatalogs(state_, state_.catalogs.budget, limits_, now_); }
  std::vector<std::string> keys(const SkillCatalogSlot& slot) {
    std::vector<std::string> out;
    for (const SkillEntry& e : slot.catalog.skillSpan()) out.emplace_back(e.skillPolicyKey);
    return out;
  }

  testing_support::TempDir tmp_;
  testing_support::ScriptedAbi scripted_;
  SkillGroupScript script_;
  std::string home_, workspace_;
  SessionHost* host_ = nullptr;
  JobQueue* queue_ = nullptr;
  Wakes wakes_;
  int expectedWakes_ = 0;
  Budget budget_;
  SkillCatalogLimits limits_;
  SkillCatalogTime now_{1'800'000'000, true};
  SkillManagementState state_;
};

TEST_F(SkillCatalogCoordinatorRoad, ThePersonalCatalogIsHarvestedMarkedAndCharged) {
  state_.stores.enablement.userDisabledKeys = {"bar"};
  writeFile(home_ + "/.agents/skills/bar/SKILL.md", "Bar.\n");
  requestPersonalSkillCatalogNow(state_);
  EXPECT_EQ(state_.catalogs.personal.generation, 1u);
  EXPECT_TRUE(skillCatalogJobRunning(state_.catalogs.personal));
  EXPECT_TRUE(pumpAfterWake());
  const SkillCatalogScope& p = state_.catalogs.personal;
  ASSERT_TRUE(p.slot.ready());
  EXPECT_THAT(keys(p.slot), ::testing::ElementsAre("bar", "foo"));
  EXPECT_FALSE(p.slot.catalog.skills[0].enabled);
  EXPECT_TRUE(p.slot.catalog.skills[1].enabled);
  EXPECT_EQ(p.slot.selectionRevision, 1u);
  EXPECT_EQ(p.availability, CatalogAvailability::ready);
  EXPECT_EQ(budget_.used, p.slot.charge);
  EXPECT_EQ(p.slot.charge, skillCatalogTextBytes(p.slot.catalog));
  EXPECT_EQ(outstandingCatalogLeases(*host_), 1u);
  ASSERT_TRUE(p.slot.statusesPresent);
  EXPECT_EQ(p.slot.statuses[1], kRootPresent);
  // The query ran on a queue worker, asked for the home as its own workspace.
  ASSERT_EQ(script_.seen.size(), 1u);
  EXPECT_NE(script_.seen[0].thread, std::this_thread::get_id());
  EXPECT_EQ(script_.seen[0].workspaceRoot, home_);

  // A refresh replaces the catalog and its lease; the lease count stays one.
  requestPersonalSkillCatalogNow(state_);
  EXPECT_TRUE(pumpAfterWake());
  EXPECT_EQ(outstandingCatalogLeases(*host_), 1u);
  EXPECT_EQ(script_.releases, 1);
  EXPECT_EQ(budget_.used, state_.catalogs.personal.slot.charge);

  // Nothing left to do: a quiet pump. An in-memory edit of the management store is a change the
  // pump reports once, clearing the flag every edit sets.
  EXPECT_FALSE(pump());
  state_.stores.management.dirty = true;
  EXPECT_TRUE(pump());
  EXPECT_FALSE(state_.stores.management.dirty);
  EXPECT_FALSE(pump());
}

TEST_F(SkillCatalogCoordinatorRoad, ASourceChangeWhileAQueryRunsDiscardsItsResult) {
  fs::create_directories(home_ + "/.zoziri/skills/bar");
  writeFile(home_ + "/.zoziri/skills/bar/SKILL.md", "Bar.\n");
  std::mutex hold;
  hold.lock();
  script_.during = [&] { std::lock_guard wait(hold); };
  requestPersonalSkillCatalogNow(state_);
  // The zoziri source goes on while the query waits: the scope is emptied, raised and due.
  state_.stores.sourceSettings.sources = {1, 0, 0, 0};
  emptySkillCatalogsForSourceChange(state_, true);
  EXPECT_EQ(state_.catalogs.personal.generation, 2u);
  hold.unlock();
  EXPECT_TRUE(pumpAfterWake());
  // Discarded on harvest, its lease given back; the pump asked again with the new flags.
  EXPECT_FALSE(state_.catalogs.personal.slot.ready());
  EXPECT_EQ(script_.releases, 1);
  EXPECT_TRUE(skillCatalogJobRunning(state_.catalogs.personal));
  script_.during = nullptr;
  EXPECT_TRUE(pumpAfterWake());
  ASSERT_TRUE(state_.catalogs.personal.slot.ready());
  EXPECT_THAT(keys(state_.catalogs.personal.slot), ::testing::ElementsAre("bar", "foo"));
  EXPECT_EQ(state_.catalogs.personal.slot.statuses[3], kRootPresent);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 1u);

  // Flags that changed under the same generation discard the result all the same.
  const std::string revision(state_.catalogs.personal.slot.catalog.revision);
  hold.lock();
  script_.during = [&] { std::lock_guard wait(hold); };
  state_.stores.sourceSettings.sources = {0, 0, 0, 0};
  ASSERT_EQ(requestPersonalSkillCatalog(state_, 3), static_cast<Error>(0));
  state_.stores.sourceSettings.sources = {1, 0, 0, 0};
  hold.unlock();
  pumpAfterWake();
  EXPECT_EQ(state_.catalogs.personal.slot.catalog.revision, revision);
  EXPECT_THAT(keys(state_.catalogs.personal.slot), ::testing::ElementsAre("bar", "foo"));
  EXPECT_EQ(script_.releases, 2);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 1u);
}

TEST_F(SkillCatalogCoordinatorRoad, AnUnusableRootKeepsThePreviousCatalogAndAsksNothing) {
  requestPersonalSkillCatalogNow(state_);
  EXPECT_TRUE(pumpAfterWake());
  ASSERT_TRUE(state_.catalogs.personal.slot.ready());
  const std::string revision(state_.catalogs.personal.slot.catalog.revision);
  // ".codex" as a file with codex on.
  writeFile(home_ + "/.codex", "a file");
  state_.stores.sourceSettings.sources = {0, 0, 1, 0};
  requestPersonalSkillCatalogNow(state_);
  EXPECT_TRUE(pumpAfterWake());
  const SkillCatalogSlot& slot = state_.catalogs.personal.slot;
  ASSERT_TRUE(slot.ready());
  EXPECT_EQ(slot.catalog.revision, revision);
  EXPECT_EQ(slot.statuses[5], unusableRoot(1));
  EXPECT_EQ(script_.seen.size(), 1u);
  // A built-in root that fails its check does the same and says so.
  state_.stores.sourceSettings.sources = {};
  state_.catalogs.builtinRoot = home_ + "/.codex";
  requestPersonalSkillCatalogNow(state_);
  EXPECT_TRUE(pumpAfterWake());
  EXPECT_EQ(state_.catalogs.personal.slot.statuses[0], kRootUnusable);
  EXPECT_EQ(script_.seen.size(), 1u);
}

TEST_F(SkillCatalogCoordinatorRoad, TheBudgetIsCheckedToTheByte) {
  // Learn the catalog's size, then give exactly that much room, then one byte less.
  requestPersonalSkillCatalogNow(state_);
  EXPECT_TRUE(pumpAfterWake());
  const std::uint64_t size = state_.catalogs.personal.slot.charge;
  emptySkillCatalogSlot(state_.catalogs, state_.catalogs.personal.slot);
  budget_.cap = size;
  requestPersonalSkillCatalogNow(state_);
  EXPECT_TRUE(pumpAfterWake());
  EXPECT_TRUE(state_.catalogs.personal.slot.ready());
  emptySkillCatalogSlot(state_.catalogs, state_.catalogs.personal.slot);
  budget_.cap = size - 1;
  requestPersonalSkillCatalogNow(state_);
  EXPECT_TRUE(pumpAfterWake());
  EXPECT_FALSE(state_.catalogs.personal.slot.ready());
  EXPECT_EQ(state_.catalogs.personal.availability, CatalogAvailability::unavailable);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
}

TEST_F(SkillCatalogCoordinatorRoad, WorkspaceCatalogsFollowTheirRecords) {
  state_.stores.enablement.userDisabledKeys = {};
  auto w = syncSkillCatalogWorkspace(state_, 7, 3, workspace_, true, false);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE((*w)->scope.refreshDue);
  EXPECT_TRUE(pump());  // starts the due request
  EXPECT_TRUE(pumpAfterWake());
  SkillCatalogWorkspace* ws = findSkillCatalogWorkspace(state_, 7);
  ASSERT_TRUE(ws->scope.slot.ready());
  EXPECT_THAT(keys(ws->scope.slot), ::testing::UnorderedElementsAre("foo", "lint"));
  EXPECT_EQ(script_.seen.back().token, "3");
  EXPECT_EQ(script_.seen.back().workspaceRoot, workspace_);

  // Personal-only (an automatic workspace): the workspace's own skills are marked disabled.
  ASSERT_TRUE(syncSkillCatalogWorkspace(state_, 7, 3, workspace_, true, true).has_value());
  EXPECT_FALSE(ws->scope.slot.ready());
  EXPECT_TRUE(pump());
  EXPECT_TRUE(pumpAfterWake());
  ASSERT_TRUE(ws->scope.slot.ready());
  for (const SkillEntry& e : ws->scope.slot.catalog.skillSpan()) {
    SCOPED_TRACE(e.skillPolicyKey);
    EXPECT_EQ(e.enabled, e.skillPolicyKey == "foo");
  }
  // A new epoch empties the record; removing it gives its lease back.
  ASSERT_TRUE(syncSkillCatalogWorkspace(state_, 7, 4, workspace_, true, true).has_value());
  EXPECT_FALSE(ws->scope.slot.ready());
  EXPECT_EQ(ws->scope.slot.state, 3);  // dropped: the page is told a new one is coming
  EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
  removeSkillCatalogWorkspace(state_, 7);
  EXPECT_EQ(findSkillCatalogWorkspace(state_, 7), nullptr);
}

// A workspace's catalog holds the personal sources: a new personal catalog (a personal skill
// installed, enabled or disabled) has each loaded workspace catalog read again.
TEST_F(SkillCatalogCoordinatorRoad, APersonalCatalogHasTheLoadedWorkspaceCatalogsReadAgain) {
  state_.stores.enablement.userDisabledKeys = {};
  ASSERT_TRUE(syncSkillCatalogWorkspace(state_, 7, 3, workspace_, true, false).has_value());
  EXPECT_TRUE(pump());
  EXPECT_TRUE(pumpAfterWake());
  SkillCatalogWorkspace* ws = findSkillCatalogWorkspace(state_, 7);
  ASSERT_TRUE(ws->scope.slot.ready());
  const std::uint64_t generation = ws->scope.generation;
  const std::size_t queries = script_.seen.size();
  requestPersonalSkillCatalogNow(state_);
  EXPECT_TRUE(pumpAfterWake());  // the personal harvest asks for the workspace again
  EXPECT_EQ(ws->scope.generation, generation + 1);
  EXPECT_TRUE(pumpAfterWake());
  ASSERT_EQ(script_.seen.size(), queries + 2);
  EXPECT_EQ(script_.seen.back().workspaceRoot, workspace_);
  EXPECT_TRUE(ws->scope.slot.ready());
  EXPECT_FALSE(ws->scope.refreshDue);
}

TEST_F(SkillCatalogCoordinatorRoad, AFullQueueLeavesTheRequestDueForTheNextPump) {
  state_.catalogs.queue.submit = &refuseFull;
  requestPersonalSkillCatalogNow(state_);
  EXPECT_TRUE(state_.catalogs.personal.refreshDue);
  EXPECT_EQ(state_.catalogs.personal.availability, CatalogAvailability::loading);
  // The refused request leaves the generation as it was; the pump asks under it.
  EXPECT_EQ(state_.catalogs.personal.generation, 0u);
  EXPECT_FALSE(pump());  // still full: nothing started, nothing changed
  state_.catalogs.queue.submit = &submitToQueue;
  EXPECT_TRUE(pump());
  EXPECT_FALSE(state_.catalogs.personal.refreshDue);
  EXPECT_TRUE(pumpAfterWake());
  EXPECT_TRUE(state_.catalogs.personal.slot.ready());
  EXPECT_EQ(state_.catalogs.personal.generation, 0u);
}

// The automatic personal request asks nothing while the scope's job has not been taken in
// (running, or ended and waiting for the pump), while a refresh is already due, or once the
// catalogs are closing: the job's generation stands, so its catalog is installed.
TEST_F(SkillCatalogCoordinatorRoad, TheAutomaticRequestWaitsForTheScopesOwnRequest) {
  SkillCatalogScope& p = state_.catalogs.personal;
  requestPersonalSkillCatalogNow(state_);
  ASSERT_TRUE(wakes_.waitFor(++expectedWakes_));  // ended, not taken in
  requestPersonalSkillCatalogNow(state_);
  EXPECT_EQ(p.generation, 1u);
  EXPECT_TRUE(pump());
  EXPECT_TRUE(p.slot.ready());
  EXPECT_EQ(script_.seen.size(), 1u);

  // A refresh already due is the pump's to start.
  HeldQueue held;
  held.room = 1;
  state_.catalogs.queue = {&held, &HeldQueue::submit};
  p.refreshDue = true;
  requestPersonalSkillCatalogNow(state_);
  EXPECT_EQ(p.generation, 1u);
  EXPECT_TRUE(held.held.empty());
  p.refreshDue = false;

  // Closing: nothing new starts.
  state_.catalogs.closing = true;
  requestPersonalSkillCatalogNow(state_);
  EXPECT_EQ(p.generation, 1u);
  EXPECT_TRUE(held.held.empty());
  EXPECT_FALSE(skillCatalogJobRunning(p));
  state_.catalogs.closing = false;
  held.cancelAll();
  (void)pump();
  state_.catalogs.queue = {queue_, &submitToQueue};
}

TEST_F(SkillCatalogCoordinatorRoad, AtShutdownFinishedJobsAreDiscardedAndEveryLeaseReturns) {
  requestPersonalSkillCatalogNow(state_);
  EXPECT_TRUE(pumpAfterWake());
  ASSERT_TRUE(syncSkillCatalogWorkspace(state_, 7, 3, workspace_, true, false).has_value());
  EXPECT_TRUE(pump());
  ASSERT_TRUE(wakes_.waitFor(++expectedWakes_));
  // The workspace job has finished but is not harvested: the closing pump discards it. A source
  // change just before left the workspace due; the closing pump asks for nothing.
  emptySkillCatalogsForSourceChange(state_, false);
  ASSERT_TRUE(findSkillCatalogWorkspace(state_, 7)->scope.refreshDue);
  closeSkillCatalogs(state_);
  EXPECT_FALSE(findSkillCatalogWorkspace(state_, 7)->scope.slot.ready());
  EXPECT_FALSE(skillCatalogJobRunning(findSkillCatalogWorkspace(state_, 7)->scope));
  EXPECT_EQ(script_.seen.size(), 2u);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 1u);  // the installed personal catalog
  closeJobQueue(queue_);
  finishSkillCatalogs(state_);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
  EXPECT_EQ(drainSessionHost(*host_), 0);
}

// A harvest without a catalog into a slot that a source change dropped: the slot is empty (the
// page is told nothing is coming), not left dropped, and shows the statuses of the request.
TEST_F(SkillCatalogCoordinatorRoad, AHarvestWithoutACatalogEmptiesADroppedSlot) {
  requestPersonalSkillCatalogNow(state_);
  EXPECT_TRUE(pumpAfterWake());
  ASSERT_TRUE(state_.catalogs.personal.slot.ready());
  writeFile(home_ + "/.codex", "a file");
  state_.stores.sourceSettings.sources = {0, 0, 1, 0};
  emptySkillCatalogsForSourceChange(state_, true);
  const SkillCatalogSlot& slot = state_.catalogs.personal.slot;
  EXPECT_EQ(slot.state, 3);
  EXPECT_TRUE(pump());  // the due request
  EXPECT_TRUE(pumpAfterWake());
  EXPECT_EQ(slot.state, 1);
  EXPECT_EQ(state_.catalogs.personal.availability, CatalogAvailability::unavailable);
  ASSERT_TRUE(slot.statusesPresent);
  EXPECT_EQ(slot.statuses[5], unusableRoot(1));
  EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
}

// Only the low bit of a source flag counts when a finished job's flags are compared with the
// current ones.
TEST_F(SkillCatalogCoordinatorRoad, AFinishedJobsFlagsCompareByTheirLowBits) {
  fs::create_directories(home_ + "/.zoziri/skills");
  struct Case {
    std::uint8_t later;
    bool installed;
  };
  for (const Case& c : {Case{3, true}, Case{2, false}, Case{1, true}}) {
    SCOPED_TRACE(static_cast<int>(c.later));
    emptySkillCatalogSlot(state_.catalogs, state_.catalogs.personal.slot);
    state_.stores.sourceSettings.sources = {1, 0, 0, 0};
    requestPersonalSkillCatalogNow(state_);
    state_.stores.sourceSettings.sources = {c.later, 0, 0, 0};
    pumpAfterWake();
    EXPECT_EQ(state_.catalogs.personal.slot.ready(), c.installed);
  }
}

// The harvest's checks, each at its bound: the enablement health, the policy revision, the
// counts, the argument names and the bytes. A refused result leaves the slot empty and its lease
// given back.
TEST_F(SkillCatalogCoordinatorRoad, AResultIsInstalledOnlyWithinEveryHarvestCheck) {
  writeFile(home_ + "/.agents/skills/alpha/SKILL.md", "---\nname: alpha\narguments: [path, mode]\n---\nAlpha.\n");
  writeFile(home_ + "/.agents/skills/my.skill/SKILL.md", "Not a valid name.\n");
  requestPersonalSkillCatalogNow(state_);
  EXPECT_TRUE(pumpAfterWake());
  const SkillCatalogSlot& slot = state_.catalogs.personal.slot;
  ASSERT_TRUE(slot.ready());
  ASSERT_EQ(slot.catalog.skillCount, 2u);
  ASSERT_EQ(slot.catalog.issueCount, 1u);
  const std::uint64_t bytes = slot.charge;
  const SkillCatalogLimits limits = limits_;
  struct Case {
    std::string name;
    std::function<void()> set;
    bool installed;
  };
  auto health = [&](SkillStoreHealth h) { return [&, h] { state_.stores.enablementHealth = h; }; };
  const Case cases[] = {
      {"health unavailable", health(SkillStoreHealth::unavailable), false},
      {"health read failed", health(SkillStoreHealth::readFailed), false},
      {"health corrupt", health(SkillStoreHealth::corrupt), false},
      {"health write failed", health(SkillStoreHealth::writeFailed), true},
      {"health outcome unknown", health(SkillStoreHealth::outcomeUnknown), false},
      {"policy revision 0", [&] { state_.stores.enablement.userPolicyRevision = 0; }, false},
      {"skills at the limit", [&] { limits_.maxSkills = 2; }, true},
      {"skills past the limit", [&] { limits_.maxSkills = 1; }, false},
      {"issues at the limit", [&] { limits_.maxIssues = 1; }, true},
      {"issues past the limit", [&] { limits_.maxIssues = 0; }, false},
      {"argument names at the limit", [&] { limits_.maxArgumentNames = 2; }, true},
      {"argument names past the limit", [&] { limits_.maxArgumentNames = 1; }, false},
      {"bytes at the limit", [&] { limits_.maxBytes = bytes; }, true},
      {"bytes past the limit", [&] { limits_.maxBytes = bytes - 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emptySkillCatalogSlot(state_.catalogs, state_.catalogs.personal.slot);
    state_.stores.enablementHealth = SkillStoreHealth::ready;
    state_.stores.enablement.userPolicyRevision = 1;
    limits_ = limits;
    c.set();
    requestPersonalSkillCatalogNow(state_);
    EXPECT_TRUE(pumpAfterWake());
    EXPECT_EQ(slot.ready(), c.installed);
    EXPECT_EQ(outstandingCatalogLeases(*host_), c.installed ? 1u : 0u);
    EXPECT_EQ(budget_.used, c.installed ? bytes : 0u);
  }
  state_.stores.enablementHealth = SkillStoreHealth::ready;
  state_.stores.enablement.userPolicyRevision = 1;
}

// A due request that fails with anything but a full queue empties its scope (lease and charge
// given back) and stops refreshing it until the next explicit request.
// Only a job of the scope's current generation is installed: a request under generation 2 made
// after the first job ended (before the pump took it in) makes that job's result stale, so it is
// discarded (its lease given back, nothing charged) and the newer request brings the catalog.
TEST_F(SkillCatalogCoordinatorRoad, AJobOfAnEarlierGenerationIsDiscarded) {
  requestPersonalSkillCatalogNow(state_);
  ASSERT_TRUE(wakes_.waitFor(++expectedWakes_));
  ManualQueue manual;
  state_.catalogs.queue = {&manual, &ManualQueue::submit};
  ASSERT_EQ(requestPersonalSkillCatalog(state_, 2), static_cast<Error>(0));
  EXPECT_EQ(state_.catalogs.personal.generation, 2u);
  EXPECT_TRUE(pump());  // the first job discarded; the second not run yet
  EXPECT_FALSE(state_.catalogs.personal.slot.ready());
  EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
  EXPECT_EQ(budget_.used, 0u);
  manual.runAt(0);
  EXPECT_TRUE(pumpAfterWake());
  EXPECT_TRUE(state_.catalogs.personal.slot.ready());
  EXPECT_EQ(state_.catalogs.personal.generation, 2u);
  EXPECT_EQ(script_.seen.size(), 2u);
  state_.catalogs.queue = {queue_, &submitToQueue};
}

TEST_F(SkillCatalogCoordinatorRoad, ADueRequestRefusedForGoodEmptiesItsScope) {
  requestPersonalSkillCatalogNow(state_);
  EXPECT_TRUE(pumpAfterWake());
  ASSERT_TRUE(state_.catalogs.personal.slot.ready());
  ASSERT_NE(budget_.used, 0u);
  state_.catalogs.personal.refreshDue = true;
  state_.catalogs.queue.submit = &refuseShuttingDown;
  EXPECT_TRUE(pump());
  EXPECT_FALSE(state_.catalogs.personal.slot.ready());
  EXPECT_FALSE(state_.catalogs.personal.refreshDue);
  EXPECT_EQ(state_.catalogs.personal.availability, CatalogAvailability::unavailable);
  EXPECT_EQ(budget_.used, 0u);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
  EXPECT_FALSE(pump());  // not asked again
  state_.catalogs.queue.submit = &submitToQueue;
}

// Without a home path a request of either scope is refused with CatalogUnavailable and empties
// the scope's slot: its catalog freed, its lease and its charge given back.
TEST_F(SkillCatalogCoordinatorRoad, WithoutAHomeARequestEmptiesItsScope) {
  ASSERT_TRUE(syncSkillCatalogWorkspace(state_, 7, 3, workspace_, true, false).has_value());
  requestPersonalSkillCatalogNow(state_);
  EXPECT_TRUE(pumpAfterWake());  // the personal catalog, and the workspace's request started
  EXPECT_TRUE(pumpAfterWake());
  SkillCatalogWorkspace* ws = findSkillCatalogWorkspace(state_, 7);
  ASSERT_TRUE(state_.catalogs.personal.slot.ready());
  ASSERT_TRUE(ws->scope.slot.ready());
  ASSERT_EQ(outstandingCatalogLeases(*host_), 2u);
  const std::optional<std::string> home = state_.catalogs.home;
  state_.catalogs.home.reset();
  EXPECT_EQ(requestWorkspaceSkillCatalog(state_, *ws, ws->scope.generation + 1), Error::CatalogUnavailable);
  EXPECT_FALSE(ws->scope.slot.ready());
  EXPECT_EQ(outstandingCatalogLeases(*host_), 1u);
  EXPECT_EQ(budget_.used, state_.catalogs.personal.slot.charge);
  EXPECT_EQ(requestPersonalSkillCatalog(state_, state_.catalogs.personal.generation + 1), Error::CatalogUnavailable);
  EXPECT_FALSE(state_.catalogs.personal.slot.ready());
  EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
  EXPECT_EQ(budget_.used, 0u);
  state_.catalogs.home = home;
}

// A full queue ends the pump's round where it is; the next pump goes on from the position after
// the refused one, so the scopes visited last are not starved.
TEST_F(SkillCatalogCoordinatorRoad, TheNextPumpGoesOnFromTheCursor) {
  HeldQueue held;
  state_.catalogs.queue = {&held, &HeldQueue::submit};
  state_.catalogs.personal.refreshDue = true;
  ASSERT_TRUE(syncSkillCatalogWorkspace(state_, 7, 1, workspace_, true, false).has_value());
  ASSERT_TRUE(syncSkillCatalogWorkspace(state_, 8, 1, workspace_, true, false).has_value());
  SkillCatalogWorkspace* seven = findSkillCatalogWorkspace(state_, 7);
  SkillCatalogWorkspace* eight = findSkillCatalogWorkspace(state_, 8);
  held.room = 1;
  EXPECT_TRUE(pump());  // the personal scope, then workspace 7 finds it full
  EXPECT_TRUE(skillCatalogJobRunning(state_.catalogs.personal));
  EXPECT_FALSE(skillCatalogJobRunning(seven->scope));
  EXPECT_TRUE(seven->scope.refreshDue);
  held.room = 1;
  EXPECT_TRUE(pump());  // starts at workspace 8
  EXPECT_TRUE(skillCatalogJobRunning(eight->scope));
  EXPECT_FALSE(skillCatalogJobRunning(seven->scope));
  held.room = 1;
  EXPECT_TRUE(pump());
  EXPECT_TRUE(skillCatalogJobRunning(seven->scope));
  EXPECT_EQ(held.held.size(), 3u);
  held.room = 0;
  held.cancelAll();
  (void)pump();
  EXPECT_FALSE(skillCatalogJobRunning(state_.catalogs.personal));
  state_.catalogs.queue = {queue_, &submitToQueue};
}

// A workspace's own overrides and policy revision mark its catalog; a personal-only workspace
// follows the user's settings alone, and its workspace-scoped skills stay disabled.
TEST_F(SkillCatalogCoordinatorRoad, APersonalOnlyWorkspaceFollowsOnlyTheUsersSettings) {
  state_.stores.enablement.userDisabledKeys = {"foo"};
  state_.stores.enablement.userPolicyRevision = 2;
  WorkspaceSkillOverrides overrides;
  overrides.workspaceId = 7;
  overrides.policyRevision = 5;
  overrides.enabledKeys = {"foo", "lint"};
  state_.stores.enablement.workspaces = {overrides};
  // The workspace's own skill folders are looked at only for a workspace that is not
  // personal-only.
  struct Case {
    bool personalOnly;
    bool fooEnabled, lintEnabled;
    std::uint64_t revision;
    SkillRootStatus workspaceAgents;
  };
  for (const Case& c : {Case{false, true, true, 5, kRootPresent}, Case{true, false, false, 2, kRootNotExamined}}) {
    SCOPED_TRACE(c.personalOnly ? "personal-only" : "project");
    ASSERT_TRUE(syncSkillCatalogWorkspace(state_, 7, 3, workspace_, true, c.personalOnly).has_value());
    EXPECT_TRUE(pump());
    EXPECT_TRUE(pumpAfterWake());
    const SkillCatalogWorkspace* ws = findSkillCatalogWorkspace(state_, 7);
    ASSERT_TRUE(ws->scope.slot.ready());
    EXPECT_EQ(ws->scope.slot.selectionRevision, c.revision);
    ASSERT_TRUE(ws->scope.slot.statusesPresent);
    EXPECT_EQ(ws->scope.slot.statuses[2], c.workspaceAgents);
    for (const SkillEntry& e : ws->scope.slot.catalog.skillSpan()) {
      SCOPED_TRACE(e.skillPolicyKey);
      EXPECT_EQ(e.enabled, e.skillPolicyKey == "foo" ? c.fooEnabled : c.lintEnabled);
    }
  }
}

// The built-in root joins every query once it passes its check, with its own source id.
TEST_F(SkillCatalogCoordinatorRoad, ABuiltInRootJoinsEveryQuery) {
  writeFile(fs::canonical(tmp_.path()).string() + "/builtin/core/SKILL.md", "Core.\n");
  state_.catalogs.builtinRoot = fs::canonical(tmp_.path()).string() + "/builtin";
  auto sourceIds = [&] {
    std::vector<std::string> ids;
    for (const auto& [kind, id] : script_.seen.back().sources) ids.push_back(id);
    return ids;
  };
  requestPersonalSkillCatalogNow(state_);
  EXPECT_TRUE(pumpAfterWake());
  const SkillCatalogSlot& personal = state_.catalogs.personal.slot;
  ASSERT_TRUE(personal.ready());
  EXPECT_THAT(keys(personal), ::testing::ElementsAre("core", "foo"));
  EXPECT_EQ(personal.statuses[0], kRootPresent);
  EXPECT_THAT(sourceIds(), ::testing::ElementsAre("orvane.builtin"));
  ASSERT_TRUE(syncSkillCatalogWorkspace(state_, 7, 3, workspace_, true, false).has_value());
  EXPECT_TRUE(pump());
  EXPECT_TRUE(pumpAfterWake());
  const SkillCatalogWorkspace* ws = findSkillCatalogWorkspace(state_, 7);
  ASSERT_TRUE(ws->scope.slot.ready());
  EXPECT_THAT(keys(ws->scope.slot), ::testing::UnorderedElementsAre("core", "foo", "lint"));
  EXPECT_THAT(sourceIds(), ::testing::ElementsAre("orvane.builtin"));
}

// A request made while the scope's job still runs supersedes it: the older job's result is
// discarded when it ends, its lease given back, and only the newer catalog is installed.
TEST_F(SkillCatalogCoordinatorRoad, ARequestWhileAJobRunsSupersedesIt) {
  std::mutex hold;
  hold.lock();
  std::atomic<int> entered{0};
  script_.during = [&] {
    ++entered;
    std::lock_guard wait(hold);
  };
  requestPersonalSkillCatalogNow(state_);
  // The second query starts once the first is inside the engine, so that the two never record
  // themselves at once.
  while (entered.load() == 0) std::this_thread::yield();
  ASSERT_EQ(requestPersonalSkillCatalog(state_, 2), static_cast<Error>(0));
  EXPECT_EQ(state_.catalogs.personal.generation, 2u);
  hold.unlock();
  expectedWakes_ += 2;
  ASSERT_TRUE(wakes_.waitFor(expectedWakes_));
  EXPECT_TRUE(pump());
  EXPECT_TRUE(state_.catalogs.personal.slot.ready());
  EXPECT_EQ(script_.seen.size(), 2u);
  EXPECT_EQ(script_.releases, 1);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 1u);
  script_.during = nullptr;
}

// The pump works with what it is handed: its harvest books the charge against the budget given
// to that pump, not the one the coordinator keeps for slots emptied elsewhere, and the personal
// install the harvest confirms is committed only under a valid time, stamped with that time.
TEST_F(SkillCatalogCoordinatorRoad, TheHarvestUsesTheBudgetAndTheTimeThePumpIsHanded) {
  const int storeFd = openManagementStore();
  ASSERT_GE(storeFd, 0);
  SkillManagementStore& m = state_.stores.management;
  const InstallId id = {0xc1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  // "foo" (in the home's agents folder since set-up) as an install waiting for its verdict.
  addPendingInstall(id, home_, "foo");
  auto verifyWith = [&](SkillCatalogTime now) {
    SCOPED_TRACE(now.valid ? "with a time" : "without a time");
    PendingSkillVerification& p = state_.catalogs.pendingVerification;
    p = PendingSkillVerification{};
    p.installId = id;
    p.operation = SkillOperationKind::install;
    p.targetLength = 3;
    std::copy_n("foo", 3, p.targetEntry.begin());
    p.generation = state_.catalogs.personal.generation + 1;
    p.generationPresent = true;
    p.present = true;
    const PendingSkillVerification request = p;
    ASSERT_EQ(requestPersonalSkillCatalog(state_, p.generation, &request), static_cast<Error>(0));
    ASSERT_TRUE(wakes_.waitFor(++expectedWakes_));
    EXPECT_TRUE(pumpSkillCatalogs(state_, {&budget_, &Budget::remaining, &Budget::adjust}, limits_, now));
    EXPECT_FALSE(state_.catalogs.pendingVerification.present);
  };
  Budget kept;
  state_.catalogs.budget = {&kept, &Budget::remaining, &Budget::adjust};

  verifyWith(SkillCatalogTime{});
  const SkillCatalogSlot& slot = state_.catalogs.personal.slot;
  ASSERT_TRUE(slot.ready());
  EXPECT_EQ(budget_.used, slot.charge);
  EXPECT_EQ(kept.used, 0u);
  SkillAssetRecord* waiting = findSkillAsset(m, id);
  ASSERT_NE(waiting, nullptr);
  EXPECT_TRUE(waiting->recovery.has_value());
  EXPECT_EQ(waiting->state, SkillAssetState::pendingVerification);

  verifyWith(SkillCatalogTime{1'800'000'123, true});
  EXPECT_EQ(budget_.used, slot.charge);
  EXPECT_EQ(kept.used, 0u);
  SkillAssetRecord* done = findSkillAsset(m, id);
  ASSERT_NE(done, nullptr);
  EXPECT_FALSE(done->recovery.has_value());
  EXPECT_EQ(done->state, SkillAssetState::ready);
  EXPECT_EQ(done->reimportedAt, std::optional<std::uint64_t>(1'800'000'123));
  EXPECT_TRUE(fs::exists(fs::canonical(tmp_.path()).string() + "/store/skill-management.json"));

  state_.catalogs.budget = {&budget_, &Budget::remaining, &Budget::adjust};
  ::close(storeFd);
  m.directory = -1;
}


// An uninstall or a replace waits for its verdict with the old folder beside the target under
// its hidden backup name, which the verifying catalog reads as a folder of its own (an invalid
// name: a degraded catalog). Once the verdict removes the backup the scope is read again, and
// that catalog is whole; a plain install, which leaves nothing beside its target, asks for none.
TEST_F(SkillCatalogCoordinatorRoad, AVerdictThatRemovesABackupHasTheScopeReadAgain) {
  const int storeFd = openManagementStore();
  ASSERT_GE(storeFd, 0);
  SkillManagementStore& m = state_.stores.management;
  const std::string skills = home_ + "/.agents/skills/";
  struct Case {
    const char* name;
    SkillOperationKind operation;
    bool readAgain;
  };
  const Case cases[] = {
      {"uninstall", SkillOperationKind::uninstall, true},
      {"replace", SkillOperationKind::replace, true},
      {"install", SkillOperationKind::install, false},
  };
  std::uint8_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InstallId id = {0xe5, ++n, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::string backup = stagingEntryName(id).backup;
    // The target: "bar" gone for the uninstall, "foo" (since set-up) as the new copy otherwise.
    const std::string target = c.operation == SkillOperationKind::uninstall ? "bar" : "foo";
    if (c.operation == SkillOperationKind::install) {
      addPendingInstall(id, home_, target);
    } else {
      writeFile(skills + backup + "/SKILL.md", "The old copy.\n");
      if (c.operation == SkillOperationKind::replace) {
        addPendingInstall(id, home_, target);
        m.assets.back().recovery->operation = SkillOperationKind::replace;
      } else {
        SkillAssetRecord asset;
        asset.installId = id;
        asset.targetEntry = target;
        asset.installedAt = 1'700'000'000;
        asset.state = SkillAssetState::pendingVerification;
        SkillAssetRecovery recovery;
        recovery.operation = SkillOperationKind::uninstall;
        recovery.phase = SkillRecoveryPhase::reconciliationPending;
        asset.recovery = recovery;
        m.assets.push_back(asset);
      }
      m.assets.back().recovery->backupEntry = backup;
    }
    PendingSkillVerification& p = state_.catalogs.pendingVerification;
    p = PendingSkillVerification{};
    p.installId = id;
    p.operation = c.operation;
    p.targetLength = target.size();
    std::copy(target.begin(), target.end(), p.targetEntry.begin());
    p.generation = state_.catalogs.personal.generation + 1;
    p.generationPresent = true;
    p.present = true;
    const PendingSkillVerification request = p;
    ASSERT_EQ(requestPersonalSkillCatalog(state_, p.generation, &request), static_cast<Error>(0));
    EXPECT_TRUE(pumpAfterWake());
    // The verdict: committed, the backup gone.
    const SkillAssetRecord* a = findSkillAsset(m, id);
    if (c.operation == SkillOperationKind::uninstall) {
      EXPECT_EQ(a, nullptr);
    } else {
      ASSERT_NE(a, nullptr);
      EXPECT_FALSE(a->recovery.has_value());
    }
    EXPECT_FALSE(fs::exists(skills + backup));
    EXPECT_EQ(state_.catalogs.personal.slot.catalog.degraded, c.readAgain);
    EXPECT_EQ(skillCatalogJobRunning(state_.catalogs.personal), c.readAgain);
    if (!c.readAgain) continue;
    EXPECT_TRUE(pumpAfterWake());
    const SkillCatalogSlot& slot = state_.catalogs.personal.slot;
    ASSERT_TRUE(slot.ready());
    EXPECT_FALSE(slot.catalog.degraded);
    EXPECT_TRUE(slot.catalog.issueSpan().empty());
    EXPECT_EQ(state_.catalogs.personal.availability, CatalogAvailability::ready);
    EXPECT_THAT(keys(slot), ::testing::ElementsAre("foo"));
  }
  ::close(storeFd);
  m.directory = -1;
}

// A personal catalog harvested while a workspace job that carries an asset operation's verdict
// still runs has the workspace read again after that job, not in its place: the job is
// installed, the install it confirms is committed, and the refresh follows.
TEST_F(SkillCatalogCoordinatorRoad, APersonalHarvestLeavesAWorkspaceVerdictToItsJob) {
  const int storeFd = openManagementStore();
  ASSERT_GE(storeFd, 0);
  SkillManagementStore& m = state_.stores.management;
  ASSERT_TRUE(syncSkillCatalogWorkspace(state_, 7, 3, workspace_, true, false).has_value());
  EXPECT_TRUE(pump());
  EXPECT_TRUE(pumpAfterWake());
  SkillCatalogWorkspace* ws = findSkillCatalogWorkspace(state_, 7);
  ASSERT_TRUE(ws->scope.slot.ready());

  // "lint" (in the workspace's agents folder since set-up) as a workspace install waiting for
  // its verdict.
  const InstallId id = {0xd4, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  addPendingInstall(id, workspace_, "lint", 7);

  ManualQueue manual;
  state_.catalogs.queue = {&manual, &ManualQueue::submit};
  PendingSkillVerification& p = state_.catalogs.pendingVerification;
  p = PendingSkillVerification{};
  p.workspaceId = 7;
  p.workspaceEpoch = 3;
  p.isWorkspace = true;
  p.installId = id;
  p.operation = SkillOperationKind::install;
  p.targetLength = 4;
  std::copy_n("lint", 4, p.targetEntry.begin());
  p.generation = ws->scope.generation + 1;
  p.generationPresent = true;
  p.present = true;
  const PendingSkillVerification request = p;
  ASSERT_EQ(requestWorkspaceSkillCatalog(state_, *ws, p.generation, &request), static_cast<Error>(0));
  ASSERT_EQ(requestPersonalSkillCatalog(state_, state_.catalogs.personal.generation + 1), static_cast<Error>(0));
  ASSERT_EQ(manual.held.size(), 2u);

  manual.runAt(1);  // the personal job ends first
  EXPECT_TRUE(pumpAfterWake());
  ASSERT_TRUE(state_.catalogs.personal.slot.ready());
  EXPECT_TRUE(ws->scope.refreshDue);
  EXPECT_TRUE(skillCatalogJobRunning(ws->scope));
  manual.runAt(0);
  EXPECT_TRUE(pumpAfterWake());
  EXPECT_FALSE(state_.catalogs.pendingVerification.present);
  SkillAssetRecord* done = findSkillAsset(m, id);
  ASSERT_NE(done, nullptr);
  EXPECT_FALSE(done->recovery.has_value());
  EXPECT_EQ(done->state, SkillAssetState::ready);
  // The workspace read again after the verdict.
  ASSERT_EQ(manual.held.size(), 1u);
  EXPECT_FALSE(ws->scope.refreshDue);
  manual.runAt(0);
  EXPECT_TRUE(pumpAfterWake());
  EXPECT_TRUE(ws->scope.slot.ready());
  EXPECT_EQ(outstandingCatalogLeases(*host_), 2u);

  manual.cancelAll();
  state_.catalogs.queue = {queue_, &submitToQueue};
  ::close(storeFd);
  m.directory = -1;
}


// A newer request of the scope made before the verifying one finished makes the older result
// stale: its discard takes the pending verification with it, the newer catalog (which carries
// none) is installed, and the asset stays waiting for its verdict.
TEST_F(SkillCatalogCoordinatorRoad, ASupersededVerifyingRequestTakesThePendingVerificationWithIt) {
  const int storeFd = openManagementStore();
  ASSERT_GE(storeFd, 0);
  SkillManagementStore& m = state_.stores.management;
  const InstallId id = {0xe5, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  addPendingInstall(id, home_, "foo");

  ManualQueue manual;
  state_.catalogs.queue = {&manual, &ManualQueue::submit};
  PendingSkillVerification& p = state_.catalogs.pendingVerification;
  p = PendingSkillVerification{};
  p.installId = id;
  p.operation = SkillOperationKind::install;
  p.targetLength = 3;
  std::copy_n("foo", 3, p.targetEntry.begin());
  p.generation = state_.catalogs.personal.generation + 1;
  p.generationPresent = true;
  p.present = true;
  const PendingSkillVerification request = p;
  ASSERT_EQ(requestPersonalSkillCatalog(state_, p.generation, &request), static_cast<Error>(0));
  ASSERT_EQ(requestPersonalSkillCatalog(state_, p.generation + 1), static_cast<Error>(0));
  manual.runAt(0);
  manual.runAt(0);
  expectedWakes_ += 2;
  ASSERT_TRUE(wakes_.waitFor(expectedWakes_));
  EXPECT_TRUE(pump());
  EXPECT_TRUE(state_.catalogs.personal.slot.ready());
  EXPECT_FALSE(state_.catalogs.pendingVerification.present);
  const SkillAssetRecord* waiting = findSkillAsset(m, id);
  ASSERT_NE(waiting, nullptr);
  ASSERT_TRUE(waiting->recovery.has_value());
  EXPECT_EQ(waiting->recovery->phase, SkillRecoveryPhase::reconciliationPending);
  EXPECT_EQ(waiting->state, SkillAssetState::pendingVerification);
  EXPECT_EQ(outstandingCatalogLeases(*host_), 1u);

  state_.catalogs.queue = {queue_, &submitToQueue};
  ::close(storeFd);
  m.directory = -1;
}


// The flags a job is compared with are masked as the job's were: a workspace source switched on
// while the job of a personal-only workspace runs changes nothing that workspace reads, and its
// catalog is installed; the personal scope, masked the same way, likewise.
TEST_F(SkillCatalogCoordinatorRoad, AWorkspaceSourceSwitchedLeavesMaskedJobsStanding) {
  ASSERT_TRUE(syncSkillCatalogWorkspace(state_, 7, 3, workspace_, true, true).has_value());
  SkillCatalogWorkspace* ws = findSkillCatalogWorkspace(state_, 7);
  ManualQueue manual;
  state_.catalogs.queue = {&manual, &ManualQueue::submit};
  EXPECT_TRUE(pump());  // the workspace's due request
  ASSERT_EQ(requestPersonalSkillCatalog(state_, state_.catalogs.personal.generation + 1), static_cast<Error>(0));
  ASSERT_EQ(manual.held.size(), 2u);
  // The zoziri and codex workspace rows go on.
  state_.stores.sourceSettings.sources = {0, 1, 0, 1};
  emptySkillCatalogsForSourceChange(state_, false);
  manual.runAt(0);
  manual.runAt(0);
  expectedWakes_ += 2;
  ASSERT_TRUE(wakes_.waitFor(expectedWakes_));
  EXPECT_TRUE(pump());
  EXPECT_TRUE(ws->scope.slot.ready());
  EXPECT_TRUE(state_.catalogs.personal.slot.ready());
  EXPECT_EQ(outstandingCatalogLeases(*host_), 2u);
  manual.cancelAll();
  state_.catalogs.queue = {queue_, &submitToQueue};
}


// A job whose sources cannot be resolved (a home that is not a folder) still ends and wakes the
// UI thread, without asking the engine: a ready catalog stays, with no statuses of the failed
// request; a slot without one is left empty and the scope unavailable. A request clears the
// statuses of the one before until its own job is taken in.
TEST_F(SkillCatalogCoordinatorRoad, AJobWhoseSourcesCannotBeResolvedEndsWithoutACatalog) {
  SkillCatalogScope& p = state_.catalogs.personal;
  requestPersonalSkillCatalogNow(state_);
  EXPECT_TRUE(pumpAfterWake());
  ASSERT_TRUE(p.slot.ready());
  ASSERT_TRUE(p.slot.statusesPresent);
  const std::string revision(p.slot.catalog.revision);
  const std::optional<std::string> home = state_.catalogs.home;
  state_.catalogs.home = home_ + "/missing";
  for (const bool ready : {true, false}) {
    SCOPED_TRACE(ready ? "a ready catalog" : "an empty slot");
    if (!ready) emptySkillCatalogSlot(state_.catalogs, p.slot);
    ASSERT_EQ(requestPersonalSkillCatalog(state_, p.generation + 1), static_cast<Error>(0));
    EXPECT_FALSE(p.slot.statusesPresent);
    EXPECT_TRUE(pumpAfterWake());
    EXPECT_FALSE(skillCatalogJobRunning(p));
    EXPECT_FALSE(p.slot.statusesPresent);
    EXPECT_EQ(p.slot.ready(), ready);
    if (ready) {
      EXPECT_EQ(p.slot.catalog.revision, revision);
      EXPECT_EQ(outstandingCatalogLeases(*host_), 1u);
    } else {
      EXPECT_EQ(p.slot.state, 1);
      EXPECT_EQ(p.availability, CatalogAvailability::unavailable);
      EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
    }
  }
  EXPECT_EQ(script_.seen.size(), 1u);
  state_.catalogs.home = home;
}

// A job the queue cancels instead of running it (the queue closing) wakes the UI thread; its
// harvest keeps a ready catalog and leaves a slot without one empty.
TEST_F(SkillCatalogCoordinatorRoad, ACancelledJobWakesTheUiThreadAndKeepsAReadyCatalog) {
  SkillCatalogScope& p = state_.catalogs.personal;
  requestPersonalSkillCatalogNow(state_);
  EXPECT_TRUE(pumpAfterWake());
  ASSERT_TRUE(p.slot.ready());
  const std::string revision(p.slot.catalog.revision);
  HeldQueue held;
  held.room = 2;
  state_.catalogs.queue = {&held, &HeldQueue::submit};
  for (const bool ready : {true, false}) {
    SCOPED_TRACE(ready ? "a ready catalog" : "an empty slot");
    if (!ready) emptySkillCatalogSlot(state_.catalogs, p.slot);
    ASSERT_EQ(requestPersonalSkillCatalog(state_, p.generation + 1), static_cast<Error>(0));
    held.cancelAll();
    EXPECT_TRUE(pumpAfterWake());
    EXPECT_FALSE(skillCatalogJobRunning(p));
    EXPECT_EQ(p.slot.ready(), ready);
    if (ready) {
      EXPECT_EQ(p.slot.catalog.revision, revision);
      EXPECT_EQ(outstandingCatalogLeases(*host_), 1u);
    } else {
      EXPECT_EQ(p.availability, CatalogAvailability::unavailable);
      EXPECT_EQ(outstandingCatalogLeases(*host_), 0u);
    }
  }
  EXPECT_EQ(script_.seen.size(), 1u);
  state_.catalogs.queue = {queue_, &submitToQueue};
}

// A scope whose generation is raised while its job runs (here a workspace source going on, which
// leaves the personal scope's masked flags as they were) waits for that job: the pump starts no
// second request meanwhile, discards the job's result once it ends, and then asks again.
TEST_F(SkillCatalogCoordinatorRoad, ARaisedGenerationDiscardsTheRunningJobsResultAlone) {
  SkillCatalogScope& p = state_.catalogs.personal;
  std::mutex hold;
  hold.lock();
  std::atomic<int> entered{0};
  script_.during = [&] {
    ++entered;
    std::lock_guard wait(hold);
  };
  requestPersonalSkillCatalogNow(state_);
  while (entered.load() == 0) std::this_thread::yield();
  const SkillCatalogJob* running = p.job;
  state_.stores.sourceSettings.sources = {0, 1, 0, 0};
  emptySkillCatalogsForSourceChange(state_, true);
  EXPECT_EQ(p.generation, 2u);
  EXPECT_TRUE(p.refreshDue);
  (void)pump();
  EXPECT_EQ(p.job, running);
  EXPECT_EQ(entered.load(), 1);
  hold.unlock();
  EXPECT_TRUE(pumpAfterWake());
  EXPECT_FALSE(p.slot.ready());
  EXPECT_EQ(script_.releases, 1);
  EXPECT_EQ(budget_.used, 0u);
  EXPECT_TRUE(skillCatalogJobRunning(p));
  EXPECT_TRUE(pumpAfterWake());
  EXPECT_TRUE(p.slot.ready());
  EXPECT_EQ(p.generation, 2u);
  EXPECT_EQ(script_.seen.size(), 2u);
  // The lease count is read once the second job has ended (while it runs its own lease counts):
  // the installed catalog's lease alone is out, the discarded one went back.
  EXPECT_EQ(outstandingCatalogLeases(*host_), 1u);
  script_.during = nullptr;
}

}  // namespace
}  // namespace app::skills
