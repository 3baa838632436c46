/*
 * Checks the counting rules of the registry from outside: calls held by guards, references and
 * charges on shared catalogs, and the texts built for failed calls. Most tests set the public
 * counters by hand to reach an edge directly, such as a full call count, and then read them back.
 * The catalog tests build handles through chargedHandle, which does the same bookkeeping that the
 * drop later undoes. Broken invariants are checked with death tests, since they abort the process.
 */
#include "engine/skills/skill_catalog_registry.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory_resource>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/skills/counting_memory_test.h"
#include "engine/skills/skill_host_records.h"
#include "tests/support/matchers.h"

extern "C" std::uint64_t skillHostRecordSizesFromC(void);

namespace engine::skills {
namespace {

using testing_memory::CountingMemory;

TEST(SkillHostRecordsTest, TheCAndCppLayoutsAgree) {
  // The C side packs three sizes into one number: 80 * 1,000,000 + 64 * 1,000 + 56 = 80,064,056.
  // The lines below expect the same three sizes from C++.
  EXPECT_EQ(skillHostRecordSizesFromC(), 80'064'056u);
  EXPECT_EQ(sizeof(SkillCatalogQueryV1), 80u);
  EXPECT_EQ(sizeof(SkillCatalogSourceV1), 64u);
  EXPECT_EQ(sizeof(SkillPolicyV1), 56u);
}

TEST(RuntimeGuardTest, AHoldCountsOneCallUntilItEnds) {
  RuntimeAdmission admission;
  {
    auto guard = acquireRuntimeGuard(admission);
    ASSERT_THAT(guard, IsOk());
    EXPECT_EQ(admission.activeCalls, 1u);
    // The move hands the hold over without touching the count, so the emptied guard must not
    // subtract anything when the block ends.
    RuntimeGuard moved = std::move(*guard);
    EXPECT_EQ(admission.activeCalls, 1u);
    releaseRuntimeGuard(moved);
    EXPECT_EQ(admission.activeCalls, 0u);
    releaseRuntimeGuard(moved);  // a second release does nothing
    EXPECT_EQ(admission.activeCalls, 0u);
    // This hold is left for the destructor; the two guards before it are empty by then, so the
    // final 0 comes from this one alone.
    auto again = acquireRuntimeGuard(admission);
    ASSERT_THAT(again, IsOk());
  }
  EXPECT_EQ(admission.activeCalls, 0u);  // the destructor released it
}

TEST(RuntimeGuardTest, AClosingRuntimeOrAFullCountAdmitsNothing) {
  // The closing mask is 0x3, so either bit alone or both together must refuse the call, while 4 &
  // 3 is 0 and admits it.
  for (std::uint32_t bits : {1u, 2u, 3u}) {
    RuntimeAdmission admission;
    admission.stateBits = bits;
    EXPECT_THAT(acquireRuntimeGuard(admission), ErrorIs(Error::RuntimeUnavailable)) << bits;
    EXPECT_EQ(admission.activeCalls, 0u);
  }
  RuntimeAdmission other;
  other.stateBits = 4;  // not a closing bit
  EXPECT_THAT(acquireRuntimeGuard(other), IsOk());

  RuntimeAdmission full;
  // An unchanged maximum afterwards shows that the refused call did not wrap the count to 0.
  full.activeCalls = std::numeric_limits<std::uint64_t>::max();
  EXPECT_THAT(acquireRuntimeGuard(full), ErrorIs(Error::ResourceLimit));
  EXPECT_EQ(full.activeCalls, std::numeric_limits<std::uint64_t>::max());
}

// A handle with `references` references on a catalog charged as the query charges it.
SkillCatalogHandle* chargedHandle(SkillCatalogRegistry& registry, std::uint64_t references) {
  // Catalog and handle must come from the registry's own memory, because releaseSkillCatalogRef
  // returns them there.
  std::pmr::polymorphic_allocator<> memory(registry.catalogMemory);
  auto* catalog = memory.new_object<SkillCatalog>();
  catalog->document = std::string(1000, 'x');
  auto* handle = memory.new_object<SkillCatalogHandle>();
  handle->owner = &registry;
  handle->catalog = catalog;
  handle->references = references;
  // The charge is measured after the document is filled in; measured earlier, it would miss the
  // text's heap bytes.
  handle->chargedBytes = catalogByteSize(*catalog) + kCatalogHandleChargeBytes;
  registry.referenceTotal += references;
  registry.chargedBytes += handle->chargedBytes;
  return handle;
}

TEST(SkillCatalogRegistryTest, TheLastReferenceFreesTheCatalogAndReturnsItsCharge) {
  CountingMemory memory;
  SkillCatalogRegistry registry;
  registry.catalogMemory = &memory;
  SkillCatalogHandle* kept = chargedHandle(registry, 1);
  SkillCatalogHandle* shared = chargedHandle(registry, 2);
  const std::uint64_t keptCharge = kept->chargedBytes;
  EXPECT_GT(shared->chargedBytes, 1000u + kCatalogHandleChargeBytes);
  // Two handles and two catalogs make four blocks. The 1000-character documents are ordinary
  // strings that allocate elsewhere, so they do not show up here.
  EXPECT_EQ(memory.liveBlocks(), 4u);

  // The total goes from 3 to 2 and the handle from 2 to 1, so the result is false and the charge
  // stays.
  EXPECT_FALSE(dropCatalogReference(registry, *shared));
  EXPECT_EQ(shared->references, 1u);
  EXPECT_EQ(registry.referenceTotal, 2u);
  EXPECT_EQ(registry.chargedBytes, keptCharge + shared->chargedBytes);  // still charged

  // This drops the last reference, so `shared` dangles from here on and is not read again.
  releaseSkillCatalogRef(registry, shared);
  EXPECT_EQ(registry.referenceTotal, 1u);
  EXPECT_EQ(registry.chargedBytes, keptCharge);
  EXPECT_EQ(memory.liveBlocks(), 2u);

  EXPECT_TRUE(dropCatalogReference(registry, *kept));  // the last: charge gone, nothing freed yet
  EXPECT_EQ(registry.chargedBytes, 0u);
  EXPECT_EQ(memory.liveBlocks(), 2u);
  // dropCatalogReference leaves the freeing to its caller, so the test repeats the two deletes of
  // releaseSkillCatalogRef in the same order.
  std::pmr::polymorphic_allocator<> alloc(&memory);
  alloc.delete_object(const_cast<SkillCatalog*>(kept->catalog));
  alloc.delete_object(kept);
  EXPECT_EQ(registry.referenceTotal, 0u);
  EXPECT_EQ(memory.liveBlocks(), 0u);
}

TEST(SkillCatalogRegistryTest, ACatalogIsChargedForItsObjectAndTheHeapBytesItOwns) {
  SkillCatalog small;
  small.document = "abc";  // held inside the string object: nothing more
  EXPECT_EQ(catalogByteSize(small), sizeof(SkillCatalog));
  SkillCatalog large;
  large.document = std::string(1000, 'x');
  large.skills.resize(2);
  large.skills[0].files.push_back(SkillFile{"SKILL.md", std::string(5000, 'b'), false});
  // This is a lower bound because strings and vectors may reserve more than they use. 1001 and
  // 5001 are the two long texts with their terminators.
  EXPECT_GE(catalogByteSize(large), sizeof(SkillCatalog) + 1001 + 2 * sizeof(SkillEntry) + sizeof(SkillFile) + 5001);
}

TEST(SkillCatalogRegistryTest, EachRuntimeDrawsItsOwnScopeKey) {
  auto a = drawCatalogScopeKey();
  auto b = drawCatalogScopeKey();
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  // Two random 32-byte keys match by chance with odds of 1 in 2^256, so equality would mean the
  // source repeats itself.
  EXPECT_NE(*a, *b);
}

TEST(SkillCatalogRegistryDeathTest, ADropOnAnotherRuntimeOrPastZeroStopsTheEngine) {
  SkillCatalogRegistry mine;
  SkillCatalogRegistry other;
  SkillCatalogHandle handle{.owner = &other, .catalog = nullptr, .references = 1, .chargedBytes = 0};
  other.referenceTotal = 1;
  // The statement runs in a child process, so the counts here stay as they were. The owner check
  // comes before any count is looked at, and the null catalog is never touched.
  EXPECT_DEATH((void)dropCatalogReference(mine, handle), "another Runtime");
  // The total of `other` is still 1, so it is the handle's own zero that trips the check.
  handle.references = 0;
  EXPECT_DEATH((void)dropCatalogReference(other, handle), "below zero");
}

TEST(SkillCallOutcomeTest, TheErrorTextIsTheFixedTextOrTheStatusAndTheErrorName) {
  struct Case {
    SkillCallOutcome outcome;
    std::string_view want;
  };
  // Statuses 27 and 7 have no text of their own and take the general one. Status 7 keeps it even
  // with OutOfMemory behind it, because the first part follows the status and not the error.
  const Case cases[] = {
      {{0, std::nullopt, {}}, ""},
      {{1, std::nullopt, "runtime is required"}, "runtime is required"},
      {{10, Error::ResourceLimit, {}}, "resource limit: ResourceLimit"},
      {{6, Error::RuntimeUnavailable, {}}, "invalid state: RuntimeUnavailable"},
      {{11, Error::CatalogInvalid, {}}, "Skill catalog invalid: CatalogInvalid"},
      {{27, Error::CatalogIncomplete, {}}, "DuvadAvaz error: CatalogIncomplete"},
      {{7, Error::OutOfMemory, {}}, "DuvadAvaz error: OutOfMemory"},
      {{18, Error::CheckpointBudgetRequired, {}}, "checkpoint budget required: CheckpointBudgetRequired"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.outcome.errorText(), c.want);
}

}  // namespace
}  // namespace engine::skills
