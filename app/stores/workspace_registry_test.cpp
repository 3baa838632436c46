/*
 * These tests drive the catalog slot calls and the row masking against a whole Workbench whose
 * allocator counts live blocks. The fixture registers workspaces through `touch`, plays the skill
 * service by writing slot fields directly, and checks revision, catalog state, budget and live
 * blocks after each step. Ownership is checked at the end of each test as well: the remaining
 * slots are removed and no block may be left. Table-driven tests reuse one workspace id and remove
 * its slot after each case, so every case starts from a fresh slot.
 */
#include "app/stores/workspace_registry.h"

#include <memory>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/stores/budget.h"
#include "app/stores/compose.h"

namespace app {
namespace {

// Members are destroyed in reverse order of declaration, so the allocator, declared first,
// outlives the Workbench that points to it.
class WorkspaceRegistryTest : public ::testing::Test {
 public:
  void SetUp() override {
    wb_->allocator = &alloc_.allocator();
    callbacks_ = stateBudgetCallbacks(*wb_);
  }
  void TearDown() override {
    for (WorkspaceSkillSlot& slot : wb_->workspaceCompanions) {
      // `removeWorkspaceEntry` refuses a slot with a job in flight, so a test that ended with the
      // flag set would otherwise leave its root allocated and fail the block count below.
      slot.jobInFlight = 0;
      if (slot.present != 0) {
        EXPECT_EQ(removeWorkspaceEntry(*wb_, slot.id, callbacks_), 1);
      }
    }
    EXPECT_EQ(alloc_.liveBlocks(), 0u);
  }

  void touch(std::uint64_t id, std::uint64_t epoch, std::string_view root, std::uint8_t enabled, std::uint8_t hold = 0) {
    auto copy = copyWorkspaceRoot(alloc_.allocator(), root);
    // A fatal assertion returns from this helper only, not from the test that called it.
    ASSERT_TRUE(copy.has_value());
    touchWorkspace(*wb_, WorkspaceTouch{id, epoch, *copy, &alloc_.allocator(), enabled, hold}, callbacks_);
  }
  WorkspaceSkillSlot& slot(std::uint64_t id) {
    const WorkspaceSkillSlot* s = findWorkspaceEntry(*wb_, id);
    EXPECT_NE(s, nullptr);
    // The lookup gives a const slot. The cast lets tests write what the calls under test expect
    // others to set, such as `jobInFlight` or the catalog pointers; the Workbench itself is not
    // const, so writing is allowed.
    return const_cast<WorkspaceSkillSlot&>(*s);
  }
  // A catalog the skill service loaded: its bytes are charged to the budget.
  void loadCatalog(WorkspaceSkillSlot& s, std::uint64_t bytes) {
    s.catalogState = 2;
    // The slot's own figure and the Workbench's total must rise by the same amount. A drop gives
    // back `catalogCharged`, so after a load of 300 bytes `budgetUsed` goes from 300 to 0 only if
    // both were set.
    s.catalogCharged = bytes;
    chargeStateBudget(*wb_, bytes);
  }

  TestStateAllocator alloc_;
  std::unique_ptr<Workbench> wb_ = std::make_unique<Workbench>();
  StateBudgetCallbacks callbacks_;
};

TEST_F(WorkspaceRegistryTest, ANewWorkspaceTakesTheFirstFreeSlotWithItsRoot) {
  touch(4, 1, "/home/user/a", 1);
  touch(9, 2, "/home/user/.auto/t1", 0, 1);
  // Position follows the order of registration, not the id: 4 came first and sits at index 0, 9 at
  // index 1.
  EXPECT_EQ(&slot(4), &wb_->workspaceCompanions[0]);
  EXPECT_EQ(&slot(9), &wb_->workspaceCompanions[1]);
  const WorkspaceSkillSlot& automatic = slot(9);
  EXPECT_EQ(automatic.kind, 1);
  EXPECT_EQ(automatic.epoch, 2u);
  EXPECT_EQ(automatic.enabled, 0);
  EXPECT_EQ(automatic.hold, 1);
  // Filling a free slot is not a change of a known workspace, so the revision starts at 0 and is
  // not raised.
  EXPECT_EQ(automatic.revision, 0u);
  EXPECT_EQ(automatic.catalogState, 0);
  EXPECT_EQ(automatic.text.view(), "/home/user/.auto/t1");
  // Reading one past the text is within the block, which was allocated with a byte for the
  // terminator.
  EXPECT_EQ(automatic.text.data[automatic.text.size], '\0');
  // One block per root: the slot takes over the copy it is passed and makes none of its own.
  EXPECT_EQ(alloc_.liveBlocks(), 2u);
}

TEST_F(WorkspaceRegistryTest, TheSameWorkspaceAgainOnlyFollowsItsEnabledFlag) {
  touch(4, 1, "/home/user/a", 1);
  // Kept to show later that the slot holds on to its first root and that the newly passed copy is
  // the one freed.
  const char* const root = slot(4).text.data;
  loadCatalog(slot(4), 300);

  // The same value: the passed copy is freed and nothing else changes.
  touch(4, 1, "/home/user/a", 1);
  EXPECT_EQ(alloc_.liveBlocks(), 1u);
  EXPECT_EQ(slot(4).text.data, root);
  EXPECT_EQ(slot(4).revision, 0u);
  EXPECT_EQ(slot(4).catalogState, 2);
  EXPECT_EQ(wb_->budgetUsed, 300u);

  // Disabled: the catalog is dropped and its bytes given back.
  touch(4, 1, "/home/user/a", 0);
  EXPECT_EQ(alloc_.liveBlocks(), 1u);
  EXPECT_EQ(slot(4).text.data, root);
  EXPECT_EQ(slot(4).enabled, 0);
  // The first real change, from 1 to 0, makes the revision 1; the repeated touch before it left 0.
  EXPECT_EQ(slot(4).revision, 1u);
  EXPECT_EQ(slot(4).catalogState, 1);
  EXPECT_EQ(wb_->budgetUsed, 0u);

  // Enabled again: the catalog may be loaded once more.
  touch(4, 1, "/home/user/a", 1);
  EXPECT_EQ(slot(4).enabled, 1);
  EXPECT_EQ(slot(4).revision, 2u);
  // State 0 (not loaded) rather than the 1 (dropped) that disabling left behind.
  EXPECT_EQ(slot(4).catalogState, 0);
}

TEST_F(WorkspaceRegistryTest, SetWorkspaceVisibleChecksIdAndEpochAndFollowsTheFlag) {
  touch(4, 3, "/home/user/a", 1);
  loadCatalog(slot(4), 120);
  // Refusals change nothing.
  EXPECT_EQ(setWorkspaceVisible(*wb_, 5, 3, false, callbacks_).error(), Error::UnknownWorkspace);
  // The id matches here, but the slot has epoch 3 and the call names 2, so the second check
  // refuses it.
  EXPECT_EQ(setWorkspaceVisible(*wb_, 4, 2, false, callbacks_).error(), Error::WorkspaceEpochMismatch);
  EXPECT_EQ(slot(4).enabled, 1);
  EXPECT_EQ(slot(4).catalogState, 2);
  // The value it has: no change, the revision stays.
  EXPECT_TRUE(setWorkspaceVisible(*wb_, 4, 3, true, callbacks_).has_value());
  EXPECT_EQ(slot(4).revision, 0u);
  // The 120 bytes are still charged, which shows that the early return came before the drop.
  EXPECT_EQ(wb_->budgetUsed, 120u);
  // Hidden: dropped, its bytes given back; shown again: not loaded.
  EXPECT_TRUE(setWorkspaceVisible(*wb_, 4, 3, false, callbacks_).has_value());
  EXPECT_EQ(slot(4).enabled, 0);
  EXPECT_EQ(slot(4).catalogState, 1);
  EXPECT_EQ(slot(4).revision, 1u);
  EXPECT_EQ(wb_->budgetUsed, 0u);
  EXPECT_TRUE(setWorkspaceVisible(*wb_, 4, 3, true, callbacks_).has_value());
  EXPECT_EQ(slot(4).catalogState, 0);
  // Hiding and showing are two changes, so the count is 2, although the flag is back where it
  // began.
  EXPECT_EQ(slot(4).revision, 2u);
}

TEST_F(WorkspaceRegistryTest, ANewEpochOrRootReplacesTheSlotsRoot) {
  struct Case {
    const char* name;
    std::uint64_t epoch;
    std::string_view root;
  };
  // Each case differs from the registered workspace in one thing only, epoch or root. Roots are
  // compared byte by byte, with no folding of case and no trimming of a trailing slash, so
  // "/home/user/A" and "/home/user/a/" both count as new roots.
  const Case cases[] = {{"new epoch", 2, "/home/user/a"},
                        {"root in another letter case", 1, "/home/user/A"},
                        {"longer root", 1, "/home/user/a/"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    touch(4, 1, "/home/user/a", 1);
    loadCatalog(slot(4), 120);
    touch(4, c.epoch, c.root, 1, 0);
    // Two copies were made and one is left: the old root was freed when the slot took the new one.
    EXPECT_EQ(alloc_.liveBlocks(), 1u);
    EXPECT_EQ(slot(4).epoch, c.epoch);
    EXPECT_EQ(slot(4).text.view(), c.root);
    // A replacement raises the revision once, although root and epoch are written together and the
    // catalog is dropped too.
    EXPECT_EQ(slot(4).revision, 1u);
    EXPECT_EQ(slot(4).catalogState, 0);
    EXPECT_EQ(wb_->budgetUsed, 0u);
    // Clears the slot, so the next case registers anew with revision 0 rather than updating this
    // one.
    EXPECT_EQ(removeWorkspaceEntry(*wb_, 4, callbacks_), 1);
  }
}

// A slot that changes to enabled wants its catalog loaded while the composed skill service can
// load catalogs at all; a new slot, a disabled one or one without that service wants none.
TEST_F(WorkspaceRegistryTest, AnEnabledChangeWantsALoadWhileTheCatalogServiceIsAvailable) {
  auto stores = std::make_unique<ComposedStores>();
  skills::SkillManagementState& service = stores->skills;
  // Restores all four conditions before each case, so that what one case spoiled does not carry
  // over and `spoil` breaks exactly one.
  auto available = [&] {
    service.catalogs.catalogAvailable = true;
    service.catalogs.closing = false;
    service.catalogs.home = "/home/user";
    service.stores.sourceSettingsLoaded = true;
  };
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*spoil)(skills::SkillManagementState&);
    bool composed;
    std::uint8_t due;
  };
  const Case cases[] = {
      {"available", [](skills::SkillManagementState&) {}, true, 1},
      {"no composed stores", [](skills::SkillManagementState&) {}, false, 0},
      {"no queue or lease provider", [](skills::SkillManagementState& s) { s.catalogs.catalogAvailable = false; }, true, 0},
      {"closing", [](skills::SkillManagementState& s) { s.catalogs.closing = true; }, true, 0},
      {"source settings not loaded", [](skills::SkillManagementState& s) { s.stores.sourceSettingsLoaded = false; }, true, 0},
      {"no home", [](skills::SkillManagementState& s) { s.catalogs.home.reset(); }, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    available();
    c.spoil(service);
    wb_->stores = c.composed ? stores.get() : nullptr;
    // `due` doubles as the expected availability: a load is wanted after enabling exactly when the
    // service is available.
    EXPECT_EQ(workspaceCatalogServiceAvailable(*wb_), c.due != 0);

    touch(4, 1, "/home/user/a", 1);
    EXPECT_EQ(slot(4).refreshDue, 0);  // a new slot: no load wanted yet
    ASSERT_TRUE(setWorkspaceVisible(*wb_, 4, 1, false, callbacks_).has_value());
    EXPECT_EQ(slot(4).refreshDue, 0);
    ASSERT_TRUE(setWorkspaceVisible(*wb_, 4, 1, true, callbacks_).has_value());
    // Disabled and then enabled, so `setEnabled` sees a real change and asks for a load if the
    // service is there.
    EXPECT_EQ(slot(4).refreshDue, c.due);
    touch(4, 1, "/home/user/a", 0);  // the same workspace, disabled
    EXPECT_EQ(slot(4).refreshDue, 0);
    touch(4, 1, "/home/user/a", 1);  // and enabled again
    EXPECT_EQ(slot(4).refreshDue, c.due);
    // From here the touches take the replacement path, which works out `refreshDue` itself instead
    // of going through `setEnabled`.
    touch(4, 2, "/home/user/a", 0);  // a new epoch, disabled
    EXPECT_EQ(slot(4).refreshDue, 0);
    touch(4, 3, "/home/user/a", 1);  // a new epoch, enabled
    EXPECT_EQ(slot(4).refreshDue, c.due);
    // Availability decides only whether a load is wanted; the state is 0 in every case.
    EXPECT_EQ(slot(4).catalogState, 0);
    EXPECT_EQ(removeWorkspaceEntry(*wb_, 4, callbacks_), 1);
  }
  // The stores are local to this test, while the Workbench lives on into TearDown and must not
  // keep a pointer to them.
  wb_->stores = nullptr;
}

// Whichever change drops a loaded catalog, the slot stops showing the service's catalog at once.
TEST_F(WorkspaceRegistryTest, ADroppedCatalogIsNoLongerShown) {
  struct Case {
    const char* name;
    void (*drop)(WorkspaceRegistryTest& t);
  };
  // The first two cases drop the catalog through `setEnabled`, the last two through the
  // replacement path of `touchWorkspace`.
  const Case cases[] = {
      {"hidden", [](WorkspaceRegistryTest& t) { EXPECT_TRUE(setWorkspaceVisible(*t.wb_, 4, 1, false, t.callbacks_)); }},
      {"touched disabled", [](WorkspaceRegistryTest& t) { t.touch(4, 1, "/home/user/a", 0); }},
      {"new epoch", [](WorkspaceRegistryTest& t) { t.touch(4, 2, "/home/user/a", 1); }},
      {"new root", [](WorkspaceRegistryTest& t) { t.touch(4, 1, "/home/user/b", 1); }},
  };
  // Only the addresses matter: a drop sets the slot's pointers to null without reading or freeing
  // what they point to, so two ints can stand for the service's objects.
  static int engineCatalog, engineRuntime;
  static const skills::SkillCatalogCopy* const copy = reinterpret_cast<const skills::SkillCatalogCopy*>(&engineCatalog);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    touch(4, 1, "/home/user/a", 1);
    loadCatalog(slot(4), 50);
    slot(4).skillCatalog = &engineCatalog;
    slot(4).skillCatalogRuntime = &engineRuntime;
    slot(4).skillCatalogCopy = copy;
    slot(4).skillSelectionRevision = 7;
    // Filled first so that the check for empty views after the drop proves they were cleared, not
    // just never set.
    for (std::string_view& text : slot(4).skillCatalogBinding) text = "/home/user/a";
    c.drop(*this);
    // Not compared with one value, because the outcome differs by path: the two disabling cases
    // end in state 1, the new epoch and the new root in state 0.
    EXPECT_NE(slot(4).catalogState, 2);
    EXPECT_EQ(slot(4).skillCatalog, nullptr);
    EXPECT_EQ(slot(4).skillCatalogRuntime, nullptr);
    EXPECT_EQ(slot(4).skillCatalogCopy, nullptr);
    for (std::string_view text : slot(4).skillCatalogBinding) EXPECT_TRUE(text.empty());
    EXPECT_EQ(slot(4).skillSelectionRevision, 0u);
    EXPECT_EQ(wb_->budgetUsed, 0u);
    EXPECT_EQ(removeWorkspaceEntry(*wb_, 4, callbacks_), 1);
  }
}

TEST_F(WorkspaceRegistryTest, TheRevisionSaturates) {
  touch(4, 1, "/a", 1);
  slot(4).revision = UINT64_MAX;
  // Changing from 1 to 0 is a real change that would raise the revision; at the maximum it stays
  // put.
  touch(4, 1, "/a", 0);
  EXPECT_EQ(slot(4).revision, UINT64_MAX);
}

TEST_F(WorkspaceRegistryTest, RemovingAnEntry) {
  EXPECT_EQ(removeWorkspaceEntry(*wb_, 4, callbacks_), 1);  // no slot with the id

  touch(4, 1, "/home/user/a", 1);
  touch(5, 1, "/home/user/b", 1);
  loadCatalog(slot(4), 64);
  slot(4).jobInFlight = 1;
  // A shallow copy of the slot: it shares the root pointer, which is all that is compared below,
  // and owns nothing.
  const WorkspaceSkillSlot before = slot(4);
  // The 0 must come with nothing half done: same root block, catalog still loaded, and its 64
  // bytes still charged.
  EXPECT_EQ(removeWorkspaceEntry(*wb_, 4, callbacks_), 0);
  EXPECT_EQ(slot(4).text.data, before.text.data);
  EXPECT_EQ(slot(4).catalogState, 2);
  EXPECT_EQ(wb_->budgetUsed, 64u);

  slot(4).jobInFlight = 0;
  EXPECT_EQ(removeWorkspaceEntry(*wb_, 4, callbacks_), 1);
  EXPECT_EQ(findWorkspaceEntry(*wb_, 4), nullptr);
  EXPECT_EQ(wb_->workspaceCompanions[0].present, 0);
  EXPECT_EQ(wb_->workspaceCompanions[0].text.data, nullptr);
  EXPECT_EQ(wb_->budgetUsed, 0u);
  // The block left is the root of workspace 5; removing 4 freed its own root only.
  EXPECT_EQ(alloc_.liveBlocks(), 1u);
  EXPECT_NE(findWorkspaceEntry(*wb_, 5), nullptr);

  // The freed slot is the first free one again.
  touch(6, 1, "/home/user/c", 0);
  EXPECT_EQ(&slot(6), &wb_->workspaceCompanions[0]);
}

TEST_F(WorkspaceRegistryTest, AFullTableFreesTheCopy) {
  // Ids start at 1 and each takes a slot of its own, so the loop fills the table exactly.
  for (std::uint64_t i = 1; i <= kWorkspaceRows; ++i) touch(i, 1, "/w" + std::to_string(i), 0);
  touch(kWorkspaceRows + 1, 1, "/extra", 0);
  EXPECT_EQ(findWorkspaceEntry(*wb_, kWorkspaceRows + 1), nullptr);
  // The extra root was allocated by `touch` before the table turned out to be full, so a copy not
  // freed would show here as one block too many.
  EXPECT_EQ(alloc_.liveBlocks(), kWorkspaceRows);
}

TEST_F(WorkspaceRegistryTest, ARefusedCopyIsOutOfMemory) {
  alloc_.resetCounts();
  // The copy makes a single allocation, so refusing the first request after the reset makes it
  // fail.
  alloc_.refuseRequest(1);
  auto copy = copyWorkspaceRoot(alloc_.allocator(), "/a");
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error(), Error::OutOfMemory);
}

// A row's shown root and display name shrink within the blocks they were allocated in: nothing is
// allocated, the charge stays, the bytes past the shorter text no longer hold the secret, and
// freeing the row later gives back exactly what its texts were charged (the test allocator
// aborts on a free by any other size). The root the row is found by is never masked.
TEST_F(WorkspaceRegistryTest, MaskingShrinksARowsShownTextsWithinTheirBlocks) {
  struct Case {
    const char* name;
    std::string shown, displayName, secret, wantShown, wantName;
    bool redacted;
  };
  // In the first case "/w/SECRET-42/x" goes from 14 bytes to 8, leaving 6 to clear, while the name
  // "x" is shorter than the secret and is skipped. In the widened case the secret starts inside a
  // two-byte character: the match grows to take in the lead byte \xc3, so three bytes become "***"
  // and the text stays 8 bytes long. The second such character is not part of a match and
  // survives.
  const Case cases[] = {
      {"in the root", "/w/SECRET-42/x", "x", "SECRET-42", "/w/***/x", "x", true},
      {"in the name only", "/w/x", "ws SECRET-42", "SECRET-42", "/w/x", "ws ***", true},
      {"twice in each", "/SECRET/SECRET", "SECRETSECRET", "SECRET", "/***/***", "******", true},
      {"two bytes: one '*' each, the length stays", "/w/ab", "ab", "ab", "/w/**", "**", true},
      {"a character widened", "/w/\xc3\xa9t\xc3\xa9", "n", "\xa9t", "/w/***\xc3\xa9", "n", true},
      {"nowhere", "/w/plain", "plain", "SECRET-42", "/w/plain", "plain", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto budgeted = [&](std::string_view text) {
      auto block = dupeBudgetedString(*wb_, text, text.size());
      EXPECT_TRUE(block.has_value());
      return block ? ByteText{block->pointer, block->length} : ByteText{};
    };
    WorkspaceRow& row = wb_->workspaces[3];
    row.present = 1;
    // Given the same text as the shown root but a block of its own, so masking the wrong one would
    // be seen.
    row.canonicalRoot = budgeted(c.shown);
    row.displayRoot = budgeted(c.shown);
    row.displayName = budgeted(c.displayName);
    const std::uint64_t charged = wb_->budgetUsed;
    alloc_.resetCounts();
    // The second pass finds no secret left and must return false, while `redacted` stays 1 and the
    // capacity noted by the first pass is kept.
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      EXPECT_EQ(maskWorkspaceRowShrinking(row, c.secret), c.redacted && pass == 0);
      EXPECT_EQ(row.displayRoot.view(), c.wantShown);
      EXPECT_EQ(row.displayName.view(), c.wantName);
      EXPECT_EQ(row.canonicalRoot.view(), c.shown);
      EXPECT_EQ(row.redacted, c.redacted ? 1 : 0);
      EXPECT_EQ(alloc_.requests(), 0u);
      EXPECT_EQ(wb_->budgetUsed, charged);
    }
    // What the shorter texts left of their blocks is cleared.
    for (auto [text, capacity, original] : {std::tuple{row.displayRoot, row.displayRootCapacity, c.shown},
                                            std::tuple{row.displayName, row.displayNameCapacity, c.displayName}}) {
      // Capacity 0 means this text was never masked, so its whole block is still in use.
      if (capacity == 0) continue;
      EXPECT_EQ(capacity, original.size());
      EXPECT_EQ(std::string_view(text.data + text.size, capacity - text.size),
                std::string(capacity - text.size, '\0'));
    }
    releaseWorkspaceRowTexts(*wb_, row);
    // All three texts were charged, so 0 shows that the masked ones were given back at their full
    // block size rather than at their shorter length.
    EXPECT_EQ(wb_->budgetUsed, 0u);
    EXPECT_EQ(alloc_.liveBlocks(), 0u);
  }
}

}  // namespace
}  // namespace app
