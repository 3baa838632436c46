/*
 * Tests the life of policy snapshots: what they copy, who keeps them alive and what is left when
 * creation fails. Most tests pass in a counting memory resource and end by expecting zero live
 * blocks, so a lost reference or a leaked arena buffer shows up as a failure. Two tests repeat a
 * creation while a different allocation fails each time, to walk through the out-of-memory paths.
 * Some tests set the reference count directly to reach states that normal calls would not reach in
 * reasonable time.
 */
#include "engine/core/policy_snapshot.h"

#include <limits>
#include <memory_resource>
#include <new>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/skills/counting_memory_test.h"
#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using skills::testing_memory::CountingMemory;
using testing::ElementsAre;
using testing_support::ErrorIs;
using testing_support::IsOk;

// Counts like CountingMemory, and refuses the allocation numbered `failAt` (0 is the first).
class FailingMemory : public std::pmr::memory_resource {
 public:
  explicit FailingMemory(std::size_t failAt) : failAt_(failAt) {}
  std::size_t liveBlocks() const { return counted_.liveBlocks(); }
  bool failed() const { return failed_; }

 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    // The refused call is counted too, so exactly one allocation fails and later ones go through.
    // A failAt beyond the last allocation never fires, and failed() stays false.
    if (count_++ == failAt_) {
      failed_ = true;
      throw std::bad_alloc();
    }
    return counted_.allocate(bytes, align);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override { counted_.deallocate(p, bytes, align); }
  // Equality is identity: a block must go back to the very resource that counted it.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
  CountingMemory counted_;
  std::size_t failAt_;
  std::size_t count_ = 0;
  bool failed_ = false;
};

const std::vector<std::string_view> kNames{"Read", "Bash", "Skill"};
const std::vector<std::string_view> kAdditional{"/work/extra", "/work/more"};
// additionalDirectories is a span over kAdditional, which therefore has to be defined above this
// line so that it is initialized first.
const PolicyContext kContext{.projectRoot = "/work/repo",
                             .workingDirectory = "/work/repo",
                             .home = "/home/dev",
                             .additionalDirectories = kAdditional};

TEST(PolicySnapshotTest, EmptyOrRepeatedToolNamesAreInvalidPolicy) {
  struct Case {
    std::string_view name;
    std::vector<std::string_view> names;
  };
  const Case cases[] = {
      {"repeated", {"Read", "Bash", "Read"}},
      {"empty", {"Read", ""}},
      {"empty first", {"", "Read"}},
  };
  CountingMemory memory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(createPolicySnapshot(c.names, 0, 0, &kContext, &memory), ErrorIs(Error::InvalidPolicy));
    // Names are checked before the snapshot is allocated, so a refusal has nothing to free.
    EXPECT_EQ(memory.liveBlocks(), 0u);
  }
}

TEST(PolicySnapshotTest, ASnapshotCopiesItsNamesModesAndContext) {
  CountingMemory memory;
  std::string root = "/work/repo";
  std::vector<std::string> names{"Read", "Bash"};
  // These views point into the strings above, which lets the test change the bytes under them
  // later.
  const std::vector<std::string_view> views{names[0], names[1]};
  const PolicyContext context{.projectRoot = root, .workingDirectory = root, .home = "/home/dev",
                              .additionalDirectories = kAdditional};
  auto snapshot = createPolicySnapshot(views, 0xFF, 4, &context, &memory);
  ASSERT_THAT(snapshot, IsOk());
  // Both new values are as long as the old ones, 4 and 10 bytes, so the strings are overwritten
  // where they stand. A snapshot that had kept the views would now read "Gone" and "/elsewhere".
  names[0] = "Gone";  // the snapshot holds copies
  root = "/elsewhere";
  PolicySnapshot& s = **snapshot;
  EXPECT_THAT(s.visibleToolNames, ElementsAre("Read", "Bash"));
  EXPECT_EQ(s.layoutMode, 3);  // two bits kept
  EXPECT_EQ(s.permissionMode, 4);
  EXPECT_TRUE(s.contextPresent);
  EXPECT_EQ(s.projectRoot, "/work/repo");
  EXPECT_EQ(s.workingDirectory, "/work/repo");
  EXPECT_EQ(s.home, "/home/dev");
  EXPECT_THAT(s.additionalDirectories, ElementsAre("/work/extra", "/work/more"));
  EXPECT_TRUE(s.allowRuleTexts.empty());
  EXPECT_TRUE(s.denyRules.empty());
  EXPECT_EQ(s.parent, nullptr);
  EXPECT_EQ(s.references.load(), 1u);
  releasePolicySnapshot(*snapshot);
  EXPECT_EQ(memory.liveBlocks(), 0u);
}

TEST(PolicySnapshotTest, AHolderKeepsTheSnapshotUntilItLetsGo) {
  CountingMemory memory;
  auto snapshot = createPolicySnapshot(kNames, 0, 1, &kContext, &memory);
  ASSERT_THAT(snapshot, IsOk());
  PolicySnapshot* forRun = acquirePolicySnapshot(**snapshot);
  releasePolicySnapshot(*snapshot);  // the Session swapped in a new one
  EXPECT_EQ(forRun->permissionMode, 1);
  EXPECT_THAT(forRun->visibleToolNames, ElementsAre("Read", "Bash", "Skill"));
  // The count went from 2 to 1, so the blocks must still be there.
  EXPECT_NE(memory.liveBlocks(), 0u);
  releasePolicySnapshot(forRun);
  EXPECT_EQ(memory.liveBlocks(), 0u);
}

TEST(PolicySnapshotTest, ReleasingAChildReleasesTheParentItHeld) {
  CountingMemory memory;
  auto parent = createPolicySnapshot(kNames, 2, 3, &kContext, &memory);
  ASSERT_THAT(parent, IsOk());
  const std::vector<std::string_view> allowTexts{"Bash(git status:*)"};
  const std::vector<tools::PermissionRule> allowRules{
      {.tool = "Bash", .specifier = "git status:*", .flags = 0, .kind = tools::PermissionRuleKind::BashPattern}};
  const std::vector<std::string_view> denyTexts{"Write"};
  const std::vector<tools::PermissionRule> denyRules{
      {.tool = "Write", .specifier = "", .flags = 0, .kind = tools::PermissionRuleKind::All}};
  const std::vector<std::string_view> skillNames{"Bash"};
  auto child = createChildPolicySnapshot(
      **parent, skillNames,
      {.allowTexts = allowTexts, .allowRules = allowRules, .denyTexts = denyTexts, .denyRules = denyRules}, &memory);
  ASSERT_THAT(child, IsOk());
  PolicySnapshot& c = **child;
  EXPECT_EQ(c.parent, *parent);
  // One reference from creation and one from the child.
  EXPECT_EQ((*parent)->references.load(), 2u);
  EXPECT_EQ(c.layoutMode, 2);
  EXPECT_EQ(c.permissionMode, 3);
  EXPECT_EQ(c.projectRoot, "/work/repo");
  EXPECT_THAT(c.additionalDirectories, ElementsAre("/work/extra", "/work/more"));
  EXPECT_THAT(c.visibleToolNames, ElementsAre("Bash"));
  EXPECT_THAT(c.allowRuleTexts, ElementsAre("Bash(git status:*)"));
  ASSERT_EQ(c.allowRules.size(), 1u);
  EXPECT_EQ(c.allowRules[0].specifier, "git status:*");
  EXPECT_THAT(c.denyRuleTexts, ElementsAre("Write"));

  releasePolicySnapshot(*parent);  // the Session lets go first; the child still holds it
  // The child is still alive, so its parent pointer may be read. The count has dropped from 2 to
  // 1, and the remaining reference is the child's.
  EXPECT_EQ(c.parent->references.load(), 1u);
  EXPECT_THAT(c.parent->visibleToolNames, ElementsAre("Read", "Bash", "Skill"));
  // Frees the child, then takes the parent from 1 to 0 and frees it as well, so no block of either
  // may remain.
  releasePolicySnapshot(*child);
  EXPECT_EQ(memory.liveBlocks(), 0u);
}

TEST(PolicySnapshotTest, AParentHeldElsewhereSurvivesItsChild) {
  CountingMemory memory;
  auto parent = createPolicySnapshot(kNames, 0, 0, &kContext, &memory);
  ASSERT_THAT(parent, IsOk());
  // The empty rules pass the length check, as all four lists have size 0.
  auto child = createChildPolicySnapshot(**parent, kNames, {}, &memory);
  ASSERT_THAT(child, IsOk());
  releasePolicySnapshot(*child);
  EXPECT_EQ((*parent)->references.load(), 1u);
  EXPECT_THAT((*parent)->visibleToolNames, ElementsAre("Read", "Bash", "Skill"));
  releasePolicySnapshot(*parent);
  EXPECT_EQ(memory.liveBlocks(), 0u);
}

TEST(PolicySnapshotTest, ALongChainIsReleasedByItsLastChild) {
  CountingMemory memory;
  auto root = createPolicySnapshot(kNames, 0, 0, nullptr, &memory);
  ASSERT_THAT(root, IsOk());
  PolicySnapshot* leaf = *root;
  // A release that recursed would need one stack frame per link, and 100,000 of them could exhaust
  // the stack.
  for (int i = 0; i < 100000; ++i) {
    // The child has to exist before the leaf is released. In the other order the leaf's count
    // would fall to 0 and it would be freed before it could become a parent. An empty tool list is
    // valid.
    auto next = createChildPolicySnapshot(*leaf, {}, {}, &memory);
    ASSERT_THAT(next, IsOk());
    releasePolicySnapshot(leaf);  // only the child holds it now
    leaf = *next;
  }
  releasePolicySnapshot(leaf);
  EXPECT_EQ(memory.liveBlocks(), 0u);
}

TEST(PolicySnapshotTest, AChildIsRefusedWithoutHoldingAnything) {
  CountingMemory memory;
  auto parent = createPolicySnapshot(kNames, 0, 0, &kContext, &memory);
  ASSERT_THAT(parent, IsOk());
  const std::vector<std::string_view> repeated{"Bash", "Bash"};
  EXPECT_THAT(createChildPolicySnapshot(**parent, repeated, {}, &memory), ErrorIs(Error::InvalidPolicy));
  const std::vector<std::string_view> texts{"Bash"};
  const PolicyOverlayRules textsWithoutRules{.allowTexts = texts, .allowRules = {}, .denyTexts = {}, .denyRules = {}};
  // One allow text against no allow rules: the lengths 1 and 0 differ, so the overlay is refused
  // before anything is allocated.
  EXPECT_THAT(createChildPolicySnapshot(**parent, {}, textsWithoutRules, &memory), ErrorIs(Error::InvalidPolicy));
  (*parent)->references.store(std::numeric_limits<std::uint64_t>::max());
  EXPECT_THAT(createChildPolicySnapshot(**parent, {}, {}, &memory), ErrorIs(Error::ResourceLimit));
  // The refused child must neither wrap the count to 0 nor lower it.
  EXPECT_EQ((*parent)->references.load(), std::numeric_limits<std::uint64_t>::max());
  (*parent)->references.store(1);
  // The count is back at 1, the one reference this test really holds. From the maximum, a release
  // would subtract one and leave the blocks live.
  releasePolicySnapshot(*parent);
  EXPECT_EQ(memory.liveBlocks(), 0u);
}

TEST(PolicySnapshotTest, EveryFailedAllocationIsOutOfMemoryWithNothingLeftBehind) {
  // Long texts, so the arena needs more than its first buffer.
  const std::string longName(5000, 'n');
  const std::vector<std::string_view> names{"Read", longName};
  bool succeeded = false;
  // Fails allocation 0, then 1, and so on, until a run finishes without reaching the failing one.
  // Allocation 0 is the snapshot itself, and the later ones are buffers of its arena. The bound of
  // 64 merely stops a runaway loop.
  for (std::size_t failAt = 0; failAt < 64 && !succeeded; ++failAt) {
    SCOPED_TRACE(failAt);
    FailingMemory memory(failAt);
    auto snapshot = createPolicySnapshot(names, 0, 0, &kContext, &memory);
    if (memory.failed()) {
      EXPECT_THAT(snapshot, ErrorIs(Error::OutOfMemory));
    } else {
      ASSERT_THAT(snapshot, IsOk());
      succeeded = true;
      releasePolicySnapshot(*snapshot);
    }
    EXPECT_EQ(memory.liveBlocks(), 0u);
  }
  // Without this check, a loop that used up its 64 rounds would pass without having tried a full
  // creation.
  EXPECT_TRUE(succeeded);
}

TEST(PolicySnapshotTest, AChildWhoseAllocationFailsHoldsNoParentReference) {
  // The parent has a memory of its own, so the failing one numbers and counts the child's blocks
  // alone.
  CountingMemory parentMemory;
  auto parent = createPolicySnapshot(kNames, 0, 0, &kContext, &parentMemory);
  ASSERT_THAT(parent, IsOk());
  bool succeeded = false;
  for (std::size_t failAt = 0; failAt < 64 && !succeeded; ++failAt) {
    SCOPED_TRACE(failAt);
    FailingMemory memory(failAt);
    auto child = createChildPolicySnapshot(**parent, kNames, {}, &memory);
    if (memory.failed()) {
      EXPECT_THAT(child, ErrorIs(Error::OutOfMemory));
      // The parent's reference is taken after the copies, so a failed copy must leave the count at
      // 1.
      EXPECT_EQ((*parent)->references.load(), 1u);
    } else {
      ASSERT_THAT(child, IsOk());
      succeeded = true;
      // Gives back the parent reference too, so the release after the loop is the parent's last.
      releasePolicySnapshot(*child);
    }
    EXPECT_EQ(memory.liveBlocks(), 0u);
  }
  EXPECT_TRUE(succeeded);
  releasePolicySnapshot(*parent);
  EXPECT_EQ(parentMemory.liveBlocks(), 0u);
}

TEST(PolicySnapshotTest, ASnapshotWithoutContextHasNone) {
  // Leaves out the memory argument, so the default resource is used here. No tool names and a null
  // context are both accepted.
  auto snapshot = createPolicySnapshot({}, 1, 0, nullptr);
  ASSERT_THAT(snapshot, IsOk());
  EXPECT_FALSE((*snapshot)->contextPresent);
  EXPECT_TRUE((*snapshot)->visibleToolNames.empty());
  releasePolicySnapshot(*snapshot);
}

TEST(PolicySnapshotTest, ReleasingMoreOftenThanHeldEndsTheProcess) {
  // The statement runs in a separate process, so the forced count does not disturb this one. With
  // 0 stored, fetch_sub returns 0 and the release takes the broken-invariant path; the pattern is
  // matched against the dying process's error output.
  EXPECT_DEATH(
      {
        auto snapshot = createPolicySnapshot(kNames, 0, 0, nullptr);
        (*snapshot)->references.store(0);
        releasePolicySnapshot(*snapshot);
      },
      "broken invariant");
}

}  // namespace
}  // namespace engine::core
