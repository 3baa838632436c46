/*
 * Tests the policy copy against catalogs scanned from real folders, and the entry allocation on
 * its own. The fixture writes and scans the skills, HostPolicy builds the host record and can bend
 * one field of it, and copySkillPolicy gets both with a fresh or shared arena. The cases cover the
 * translation of ids, the order of the checks and the limits at their exact edges.
 */
#include "engine/skills/skill_policy.h"

#include <limits>
#include <memory_resource>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/skills/skill_binding_fixture_test.h"
#include "tests/support/matchers.h"

namespace engine::skills {
namespace {

using testing_binding::HostPolicy;

class SkillPolicyTest : public testing_binding::SkillBindingFixture {};

TEST_F(SkillPolicyTest, EachListedSkillIdBecomesItsPolicyKeyDigest) {
  const SkillCatalog catalog = scanWorkspace(workspaceA(), {"fmt", "lint"});
  ASSERT_EQ(catalog.skills.size(), 2u);
  const SkillEntry& fmt = catalog.skills[0];
  const SkillEntry& lint = catalog.skills[1];
  ASSERT_NE(fmt.skillId, fmt.skillPolicyKeyDigest);  // the copy must translate, not pass through

  std::pmr::monotonic_buffer_resource arena;
  // Listed against catalog order and with one repeat, so a copy that sorted the entries, followed
  // the catalog or dropped duplicates would fail the checks below.
  HostPolicy policy({lint.skillId, fmt.skillId, lint.skillId});
  auto copied = copySkillPolicy(&arena, policy.record(), catalog);
  ASSERT_THAT(copied, IsOk());
  EXPECT_EQ(copied->defaultEnabled, 0);
  ASSERT_EQ(copied->entries.size(), 3u);  // a skill named twice is left to the resolution
  EXPECT_EQ(copied->entries[0].skillPolicyKeyDigest, lint.skillPolicyKeyDigest);
  EXPECT_EQ(copied->entries[1].skillPolicyKeyDigest, fmt.skillPolicyKeyDigest);
  EXPECT_EQ(copied->entries[2].skillPolicyKeyDigest, lint.skillPolicyKeyDigest);
  for (const CopiedSkillPolicyEntry& e : copied->entries) EXPECT_EQ(e.enabled, 1);
  // The copy points into the catalog, not into the host's texts.
  EXPECT_EQ(copied->entries[0].skillPolicyKeyDigest.data(), lint.skillPolicyKeyDigest.data());
}

TEST_F(SkillPolicyTest, TheRecordAndItsEntriesAreCheckedInOrder) {
  const SkillCatalog catalog = scanWorkspace(workspaceA(), {"lint"});
  ASSERT_EQ(catalog.skills.size(), 1u);
  const std::string id = catalog.skills[0].skillId;
  // 63 letters and one byte that UTF-8 does not allow make 64 bytes, so the length check passes
  // and the UTF-8 check is the one that refuses it.
  const std::string invalidUtf8 = std::string(63, 'a') + "\xff";
  struct Case {
    const char* name;
    HostPolicy policy;
    std::expected<std::size_t, Error> want;  // the number of copied entries
  };
  std::vector<Case> cases;
  cases.push_back({"0 entries, null pointer", HostPolicy::empty(), 0u});
  // The pointer is good and the text is valid, yet the count of 0 decides: nothing is read through
  // the pointer.
  cases.push_back({"0 entries, a pointer", HostPolicy({id}).withCount(0), 0u});
  // One id repeated 1,024 times shows that repeats are copied as they stand and that the limit
  // itself is still allowed.
  cases.push_back({"1,024 entries", HostPolicy(std::vector<std::string>(1024, id)), 1024u});
  cases.push_back({"1,025 entries", HostPolicy(std::vector<std::string>(1025, id)),
                   std::unexpected(Error::ResourceLimit)});
  // Two faults at once: the expected ResourceLimit shows that the count is judged before the
  // pointer.
  cases.push_back({"1,025 entries, null pointer", HostPolicy::empty().withCount(1025),
                   std::unexpected(Error::ResourceLimit)});
  cases.push_back({"size 55", HostPolicy({id}).withSize(55), std::unexpected(Error::InvalidArgument)});
  cases.push_back({"size 57", HostPolicy({id}).withSize(57), std::unexpected(Error::InvalidArgument)});
  cases.push_back({"word at 4", HostPolicy({id}).withReserved0(1), std::unexpected(Error::InvalidArgument)});
  // Word index 3 is the last of the reserved words: it starts at byte 48 and ends at 56, the end
  // of the record. A check that stopped one word early would miss it.
  cases.push_back({"reserved word at 48", HostPolicy({id}).withReserved1(3, 1),
                   std::unexpected(Error::InvalidArgument)});
  cases.push_back({"entries null", HostPolicy::empty().withCount(1), std::unexpected(Error::InvalidArgument)});
  cases.push_back({"63 bytes", HostPolicy({id.substr(0, 63)}), std::unexpected(Error::InvalidArgument)});
  cases.push_back({"65 bytes", HostPolicy({id + "0"}), std::unexpected(Error::InvalidArgument)});
  cases.push_back({"64 bytes at a null pointer", HostPolicy({id}).withNullEntry(0),
                   std::unexpected(Error::InvalidArgument)});
  cases.push_back({"64 bytes not UTF-8", HostPolicy({invalidUtf8}), std::unexpected(Error::InvalidUtf8)});
  cases.push_back({"64 unknown bytes", HostPolicy({std::string(64, 'a')}), std::unexpected(Error::ForeignSkillId)});
  // The digest passes the length and UTF-8 checks, so this shows that the lookup compares ids and
  // does not accept the copy's own output as input.
  cases.push_back({"the policy key digest is no skill_id", HostPolicy({catalog.skills[0].skillPolicyKeyDigest}),
                   std::unexpected(Error::ForeignSkillId)});
  // Dropping the first character leaves 63 bytes. The good entry before it has already been copied
  // by then, and the call must still return the error.
  cases.push_back({"a good entry, then a bad one", HostPolicy({id, id.substr(1)}),
                   std::unexpected(Error::InvalidArgument)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::pmr::monotonic_buffer_resource arena;
    auto copied = copySkillPolicy(&arena, c.policy.record(), catalog);
    if (c.want) {
      ASSERT_THAT(copied, IsOk());
      EXPECT_EQ(copied->entries.size(), *c.want);
    } else {
      EXPECT_THAT(copied, ErrorIs(c.want.error()));
    }
  }
}

TEST_F(SkillPolicyTest, AnEmptyCatalogKnowsNoSkillId) {
  const SkillCatalog catalog = scanWorkspace(workspaceA(), {});
  std::pmr::monotonic_buffer_resource arena;
  EXPECT_THAT(copySkillPolicy(&arena, HostPolicy({std::string(64, 'a')}).record(), catalog),
              ErrorIs(Error::ForeignSkillId));
  // With no skills to look up, an empty policy is still valid, because the count of 0 returns
  // before any search.
  EXPECT_THAT(copySkillPolicy(&arena, HostPolicy::empty().record(), catalog), IsOk());
}

TEST(AllocPolicyEntriesTest, RoomForTheCountOrOutOfMemory) {
  std::pmr::monotonic_buffer_resource arena;
  auto none = allocPolicyEntries(&arena, 0);
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
  auto some = allocPolicyEntries(&arena, 1024);
  ASSERT_THAT(some, IsOk());
  EXPECT_GE(some->capacity(), 1024u);
  // A count beyond the vector's max_size makes reserve throw length_error without asking the arena
  // for memory.
  EXPECT_THAT(allocPolicyEntries(&arena, std::numeric_limits<std::size_t>::max()), ErrorIs(Error::OutOfMemory));
  // This resource throws bad_alloc on any request, which takes the other catch branch to the same
  // error.
  EXPECT_THAT(allocPolicyEntries(std::pmr::null_memory_resource(), 1), ErrorIs(Error::OutOfMemory));
}

}  // namespace
}  // namespace engine::skills
