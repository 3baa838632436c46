// Which hidden workspace may make room for a new one: each thing that still needs the workspace
// keeps it.
#include <memory>

#include <gtest/gtest.h>

#include "app/snapshot/workspace_methods.h"
#include "app/stores/compose.h"
#include "app/stores/workbench.h"

namespace app::snapshot {
namespace {

using skills::SkillStoreHealth;

// Holds the baseline each check starts from: workspace 4 has a catalog slot with no job in flight,
// both skill stores are ready, and the test adds no task or asset. A case then changes one thing,
// so a different answer from canEvictWorkspace comes from that change.
struct Eviction {
  std::unique_ptr<Workbench> wb = std::make_unique<Workbench>();
  std::unique_ptr<ComposedStores> stores = std::make_unique<ComposedStores>();

  Eviction() {
    // The workbench gets a plain pointer, while this struct keeps ownership of the stores, so both
    // must stay alive together during a check.
    wb->stores = stores.get();
    stores->skills.stores.managementHealth = SkillStoreHealth::ready;
    stores->skills.stores.enablementHealth = SkillStoreHealth::ready;
    WorkspaceSkillSlot& slot = wb->workspaceCompanions[0];
    slot.present = 1;
    // Must equal the 4 passed to canEvictWorkspace below, or the slot cases would no longer
    // concern the workspace being asked about.
    slot.id = 4;
    slot.epoch = 1;
  }
};

TEST(WorkspaceEviction, OnlyAnIdleWorkspaceWithHealthySkillStoresAndNoAssetsIsEvicted) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture and reach the state
    // through their argument alone.
    void (*spoil)(Eviction&);
    bool evictable;
  };
  const Case cases[] = {
      {"idle", [](Eviction&) {}, true},
      {"no composed stores", [](Eviction& e) { e.wb->stores = nullptr; }, true},
      {"a task of another workspace",
       [](Eviction& e) {
         e.wb->tasks[0].present = 1;
         e.wb->tasks[0].workspaceId = 5;
       },
       true},
      {"a task of this workspace",
       [](Eviction& e) {
         // Uses the second task element, so a search that looked at tasks[0] alone would miss it.
         e.wb->tasks[1].present = 1;
         e.wb->tasks[1].workspaceId = 4;
       },
       false},
      {"a catalog job of its slot", [](Eviction& e) { e.wb->workspaceCompanions[0].jobInFlight = 1; }, false},
      {"a catalog job of another slot",
       [](Eviction& e) {
         // Renaming the slot to 5 leaves workspace 4 without a slot, and the running job then
         // counts for 5.
         e.wb->workspaceCompanions[0].id = 5;
         e.wb->workspaceCompanions[0].jobInFlight = 1;
       },
       true},
      {"no slot at all", [](Eviction& e) { e.wb->workspaceCompanions[0] = WorkspaceSkillSlot{}; }, true},
      {"management store unavailable",
       [](Eviction& e) { e.stores->skills.stores.managementHealth = SkillStoreHealth::unavailable; }, true},
      {"an asset in another workspace",
       [](Eviction& e) {
         skills::SkillAssetRecord asset;
         asset.workspaceId = 5;
         asset.isProject = true;
         e.stores->skills.stores.management.assets.push_back(asset);
       },
       true},
      {"an asset in this workspace",
       [](Eviction& e) {
         skills::SkillAssetRecord asset;
         asset.workspaceId = 4;
         asset.isProject = true;
         e.stores->skills.stores.management.assets.push_back(asset);
       },
       false},
      {"a personal asset carrying this workspace's id",
       [](Eviction& e) {
         skills::SkillAssetRecord asset;
         asset.workspaceId = 4;
         // The id matches, yet the asset does not block eviction: both isProject and workspaceId 4
         // are needed.
         asset.isProject = false;
         e.stores->skills.stores.management.assets.push_back(asset);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's change cannot reach the next.
    Eviction e;
    c.spoil(e);
    EXPECT_EQ(canEvictWorkspace(*e.wb, 4), c.evictable);
  }
  // A damaged or uncertain store of either kind keeps every workspace.
  for (const SkillStoreHealth h : {SkillStoreHealth::readFailed, SkillStoreHealth::corrupt,
                                   SkillStoreHealth::writeFailed, SkillStoreHealth::outcomeUnknown}) {
    SCOPED_TRACE(static_cast<int>(h));
    Eviction management;
    management.stores->skills.stores.managementHealth = h;
    EXPECT_FALSE(canEvictWorkspace(*management.wb, 4));
    // A second fixture keeps the management store ready here, so the refusal can come from the
    // enablement store alone.
    Eviction enablement;
    enablement.stores->skills.stores.enablementHealth = h;
    EXPECT_FALSE(canEvictWorkspace(*enablement.wb, 4));
  }
}

}  // namespace
}  // namespace app::snapshot
