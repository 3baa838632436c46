/*
 * Drives a Session's Skill binding through bind, rebind, refusal and release, checking its handle
 * and enabled flags against the Runtime's reference and byte counts. Catalogs come from queries
 * over folders written into a temporary workspace. A bind takes a reference of its own beside the
 * box's, so a test releases its boxes and TearDown releases the binding. Flags follow catalog
 * order, which puts "fmt" at 0 and "lint" at 1 in workspace A. The last tests call key resolution,
 * reference acquisition and the error-to-status mapping directly.
 */
#include "engine/skills/skill_binding.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory_resource>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/skills/counting_memory_test.h"
#include "engine/skills/skill_binding_fixture_test.h"
#include "engine/skills/skill_catalog_query.h"
#include "tests/support/matchers.h"

namespace engine::skills {
namespace {

using testing_memory::CountingMemory;
using testing_binding::HostPolicy;
using ::testing::ElementsAre;

// Neither the box nor its handle is checked for null, so tests assert the box first. The result
// refers to the shared catalog and lasts only while some reference keeps that alive.
const SkillCatalog& catalogOf(const SkillCatalogBox* box) { return *box->handle->catalog; }
// Returns a copy, so the id stays usable in a policy after the box is released.
std::string idOf(const SkillCatalogBox* box, std::size_t skill) { return catalogOf(box).skills[skill].skillId; }

// A missing error is not the same as success: a null policy gives status 1 and a text but no
// Error, while success gives status 0 and an empty text.
void expectOutcome(const SkillCallOutcome& got, std::uint32_t status, std::optional<Error> error,
                   std::string_view text) {
  EXPECT_EQ(got.status, status);
  EXPECT_EQ(got.error, error);
  EXPECT_EQ(got.errorText(), text);
}

// Two workspaces on one Runtime, and a second Runtime; A holds "fmt" and "lint", B "lint".
class SkillBindingTest : public testing_binding::SkillBindingFixture {
 protected:
  // The scans run for the folders they write; their catalogs are dropped, and query() scans again.
  // The registry's scope key is set before the Session's scope id is computed from that registry.
  void SetUp() override {
    registry_.scopeKey.fill(0x11);
    registry_.catalogMemory = &memory_;
    other_.scopeKey.fill(0x22);
    // Both Runtimes draw on the same memory, so the single live-block check in TearDown covers
    // catalogs of either one.
    other_.catalogMemory = &memory_;
    (void)scanWorkspace(workspaceA(), {"fmt", "lint"});
    (void)scanWorkspace(workspaceB(), {"lint"});
    binding_.catalogScopeId = sessionScopeId(registry_, workspaceA());
  }
  // The binding goes first because it may hold the last reference. After that, a box or reference
  // that a test forgot to release shows up here as a nonzero count.
  void TearDown() override {
    releaseSkillBinding(binding_, registry_);
    EXPECT_EQ(registry_.referenceTotal, 0u);
    EXPECT_EQ(registry_.chargedBytes, 0u);
    EXPECT_EQ(memory_.liveBlocks(), 0u);
  }

  // Declared before the registries that point to it, so it is destroyed after them.
  CountingMemory memory_;
  SkillCatalogRegistry registry_;
  SkillCatalogRegistry other_;
  // Starts unbound. SetUp fills in just the scope id, which a catalog's own scope id must match to
  // be bound.
  SkillBinding binding_;
};

TEST_F(SkillBindingTest, AnEmptyPolicyBindsTheCatalogWithEverySkillDisabled) {
  SkillCatalogBox* box = query(registry_, workspaceA());
  ASSERT_NE(box, nullptr);
  // A null record is refused even with a good box. Enabling nothing has to be said with a record
  // of zero entries.
  expectOutcome(bindSkillCatalog(binding_, registry_, box, nullptr), 1, std::nullopt, "Skill policy is required");
  EXPECT_FALSE(binding_.bound);

  // The record normally points into its HostPolicy, and this one is a temporary that dies with the
  // statement. That works here because the entries pointer is null and the count is 0; a policy
  // with ids needs a named object.
  const SkillPolicyV1 none = HostPolicy::empty().record();
  expectOutcome(bindSkillCatalog(binding_, registry_, box, &none), 0, std::nullopt, "");
  EXPECT_TRUE(binding_.bound);
  EXPECT_EQ(binding_.handle, box->handle);
  EXPECT_EQ(binding_.policy.catalog, &catalogOf(box));
  // One flag per catalog skill, zero when the policy does not name it.
  EXPECT_THAT(binding_.policy.enabled, ElementsAre(0, 0));
  EXPECT_EQ(box->handle->references, 2u);  // the host's box and the binding
  EXPECT_EQ(registry_.referenceTotal, 2u);
  // Takes the count from 2 to 1; the binding's own reference remains for TearDown.
  EXPECT_TRUE(releaseSkillCatalog(box).ok());
}

TEST_F(SkillBindingTest, NoCatalogGivenAndNoneBoundIsAnInvalidState) {
  const SkillPolicyV1 none = HostPolicy::empty().record();
  // A null box means "keep the bound catalog and change the policy", which has no meaning before a
  // first bind. The outcome carries no Error here, while the inner call below reports
  // SkillCatalogNotBound.
  expectOutcome(bindSkillCatalog(binding_, registry_, nullptr, &none), 6, std::nullopt, "Skill Catalog is not bound");
  std::pmr::monotonic_buffer_resource arena;
  const CopiedSkillPolicy empty{std::pmr::vector<CopiedSkillPolicyEntry>(&arena), 0};
  EXPECT_THAT(bindCatalogToSession(binding_, registry_, nullptr, empty), ErrorIs(Error::SkillCatalogNotBound));
  EXPECT_FALSE(binding_.bound);
  EXPECT_EQ(registry_.referenceTotal, 0u);
}

// Every refusal leaves the binding in force: the same catalog reference, the same flags, the
// same reference counts on both Runtimes.
TEST_F(SkillBindingTest, AFailedBindLeavesTheOldBinding) {
  // Each query returns a box holding one reference: three on registry_ and one on other_. The
  // second catalog of workspace A has its own handle, so a handle swapped by mistake would be
  // noticed.
  SkillCatalogBox* bound = query(registry_, workspaceA());
  SkillCatalogBox* again = query(registry_, workspaceA());  // another catalog of the same workspace
  SkillCatalogBox* elsewhere = query(registry_, workspaceB());
  SkillCatalogBox* foreign = query(other_, workspaceA());
  ASSERT_TRUE(bound && again && elsewhere && foreign);
  ASSERT_EQ(catalogOf(again).skills.size(), 2u);
  // Kept as a named object because the record on the next line points into its texts.
  const HostPolicy lint({idOf(bound, 1)});
  const SkillPolicyV1 lintRecord = lint.record();
  ASSERT_TRUE(bindSkillCatalog(binding_, registry_, bound, &lintRecord).ok());
  ASSERT_THAT(binding_.policy.enabled, ElementsAre(0, 1));
  const std::uint64_t total = registry_.referenceTotal;
  const std::uint64_t charged = registry_.chargedBytes;
  // Three boxes of this Runtime plus the binding; the foreign box is counted on other_.
  ASSERT_EQ(total, 4u);

  const std::string fmtId = idOf(again, 0);
  struct Case {
    const char* name;
    SkillCatalogBox* box;
    // No value here makes the loop pass a null record pointer.
    std::optional<HostPolicy> policy;
    std::uint32_t status;
    std::optional<Error> error;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back({"no policy", again, std::nullopt, 1, std::nullopt, "Skill policy is required"});
  // These entries also repeat one id, yet the expected error is ResourceLimit: the count is
  // checked before duplicates are looked for.
  cases.push_back({"1,025 entries", again, HostPolicy(std::vector<std::string>(1025, fmtId)), 10,
                   Error::ResourceLimit, "resource limit: ResourceLimit"});
  // 1,024 entries can be accepted for a large enough catalog, as the next test shows, but this
  // catalog has two skills and a policy may not have more entries than that.
  cases.push_back({"1,024 entries over two skills", again, HostPolicy(std::vector<std::string>(1024, fmtId)), 10,
                   Error::ResourceLimit, "resource limit: ResourceLimit"});
  // An id is 64 bytes long. One byte less or more is malformed, while the right length with
  // unknown content is a foreign id.
  cases.push_back({"63 bytes", again, HostPolicy({fmtId.substr(1)}), 1, Error::InvalidArgument,
                   "invalid argument: InvalidArgument"});
  cases.push_back({"65 bytes", again, HostPolicy({fmtId + "0"}), 1, Error::InvalidArgument,
                   "invalid argument: InvalidArgument"});
  cases.push_back({"64 unknown bytes", again, HostPolicy({std::string(64, '0')}), 1, Error::ForeignSkillId,
                   "invalid argument: ForeignSkillId"});
  // Two entries for two skills pass the count check, so the repeated id is what gets refused.
  cases.push_back({"one id twice", again, HostPolicy({fmtId, fmtId}), 1, Error::DuplicateSkillId,
                   "invalid argument: DuplicateSkillId"});
  // The id is valid in the catalog it comes with, which leaves the workspace as the one mismatch.
  // The next case does the same for the Runtime, with a catalog of the right workspace.
  cases.push_back({"a catalog of another workspace", elsewhere, HostPolicy({idOf(elsewhere, 0)}), 1,
                   Error::WrongWorkspace, "invalid argument: WrongWorkspace"});
  cases.push_back({"a catalog of another Runtime", foreign, HostPolicy({idOf(foreign, 0)}), 1, Error::WrongRuntime,
                   "invalid argument: WrongRuntime"});
  // With a null box the ids are resolved against the catalog already bound, so these refusals must
  // leave that catalog's flags alone too.
  cases.push_back({"the policy alone, one id twice", nullptr, HostPolicy({idOf(bound, 0), idOf(bound, 0)}), 1,
                   Error::DuplicateSkillId, "invalid argument: DuplicateSkillId"});
  cases.push_back({"the policy alone, a foreign id", nullptr, HostPolicy({std::string(64, 'f')}), 1,
                   Error::ForeignSkillId, "invalid argument: ForeignSkillId"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built only now, when the vector has stopped growing and moving its cases, because the record
    // points into the HostPolicy stored in the case.
    const std::optional<SkillPolicyV1> record =
        c.policy ? std::optional<SkillPolicyV1>(c.policy->record()) : std::nullopt;
    expectOutcome(bindSkillCatalog(binding_, registry_, c.box, record ? &*record : nullptr), c.status, c.error,
                  c.text);
    EXPECT_TRUE(binding_.bound);
    EXPECT_EQ(binding_.handle, bound->handle);
    EXPECT_EQ(binding_.policy.catalog, &catalogOf(bound));
    EXPECT_THAT(binding_.policy.enabled, ElementsAre(0, 1));
    EXPECT_EQ(registry_.referenceTotal, total);
    EXPECT_EQ(registry_.chargedBytes, charged);
    // Two references are the box and the binding. The other boxes stay at one, so a refused bind
    // may not keep a reference to the catalog it was offered.
    EXPECT_EQ(bound->handle->references, 2u);
    EXPECT_EQ(again->handle->references, 1u);
    EXPECT_EQ(elsewhere->handle->references, 1u);
    EXPECT_EQ(foreign->handle->references, 1u);
    EXPECT_EQ(other_.referenceTotal, 1u);
  }
  for (SkillCatalogBox* box : {bound, again, elsewhere, foreign}) EXPECT_TRUE(releaseSkillCatalog(box).ok());
}

TEST_F(SkillBindingTest, APolicyMayEnableAllOf1024Skills) {
  const std::string workspace = temp_.file("many");
  std::vector<std::string> names;
  // Zero padding gives s0000 to s1023, so the order by name is also the order by number.
  for (int i = 0; i < 1024; ++i) names.push_back(fmt::format("s{:04}", i));
  (void)scanWorkspace(workspace, names);
  SkillCatalogBox* box = query(registry_, workspace);
  ASSERT_NE(box, nullptr);
  ASSERT_EQ(catalogOf(box).skills.size(), 1024u);
  // SetUp computed the scope id for workspace A. Without this line the bind would be refused with
  // WrongWorkspace.
  binding_.catalogScopeId = sessionScopeId(registry_, workspace);
  std::vector<std::string> ids;
  for (const SkillEntry& skill : catalogOf(box).skills) ids.push_back(skill.skillId);
  const HostPolicy all(ids);
  const SkillPolicyV1 allRecord = all.record();
  expectOutcome(bindSkillCatalog(binding_, registry_, box, &allRecord), 0, std::nullopt, "");
  EXPECT_EQ(binding_.policy.enabled, std::vector<std::uint8_t>(1024, 1));

  // Makes 1,025 entries, one past the limit. The added id is a duplicate as well, but the count is
  // refused first.
  ids.push_back(ids.front());
  const HostPolicy tooMany(ids);
  const SkillPolicyV1 tooManyRecord = tooMany.record();
  expectOutcome(bindSkillCatalog(binding_, registry_, nullptr, &tooManyRecord), 10, Error::ResourceLimit,
                "resource limit: ResourceLimit");
  // The refused policy left the 1,024 flags of the earlier bind in place.
  EXPECT_EQ(binding_.policy.enabled, std::vector<std::uint8_t>(1024, 1));
  EXPECT_TRUE(releaseSkillCatalog(box).ok());
}

TEST_F(SkillBindingTest, TheBindingKeepsTheCatalogAliveAfterTheHostReleasesItsBox) {
  SkillCatalogBox* box = query(registry_, workspaceA());
  ASSERT_NE(box, nullptr);
  // Handle and charge are saved now because the box is not touched again once it is released.
  SkillCatalogHandle* handle = box->handle;
  const std::uint64_t charge = handle->chargedBytes;
  const HostPolicy lint({idOf(box, 1)});
  const SkillPolicyV1 lintRecord = lint.record();
  ASSERT_TRUE(bindSkillCatalog(binding_, registry_, box, &lintRecord).ok());
  ASSERT_TRUE(releaseSkillCatalog(box).ok());

  // The one reference left is the binding's, and the catalog's bytes stay charged for as long as
  // it is held.
  EXPECT_EQ(registry_.referenceTotal, 1u);
  EXPECT_EQ(registry_.chargedBytes, charge);
  EXPECT_EQ(handle->references, 1u);
  EXPECT_EQ(binding_.handle, handle);
  EXPECT_EQ(binding_.policy.catalog->skills[1].skillPolicyKey, "lint");

  // The policy alone can still change on the catalog the Session holds.
  const HostPolicy fmt({binding_.policy.catalog->skills[0].skillId});
  const SkillPolicyV1 fmtRecord = fmt.record();
  expectOutcome(bindSkillCatalog(binding_, registry_, nullptr, &fmtRecord), 0, std::nullopt, "");
  EXPECT_EQ(binding_.handle, handle);
  EXPECT_THAT(binding_.policy.enabled, ElementsAre(1, 0));
  // Changing the policy alone neither takes nor drops a catalog reference.
  EXPECT_EQ(registry_.referenceTotal, 1u);

  // This drops the last reference, so the catalog is freed and its charge returned. TearDown
  // releases the same binding again, which relies on a release of an unbound binding doing
  // nothing.
  releaseSkillBinding(binding_, registry_);
  EXPECT_FALSE(binding_.bound);
  EXPECT_EQ(binding_.handle, nullptr);
  EXPECT_TRUE(binding_.policy.enabled.empty());
  EXPECT_EQ(registry_.referenceTotal, 0u);
  EXPECT_EQ(registry_.chargedBytes, 0u);
  EXPECT_EQ(memory_.liveBlocks(), 0u);
  releaseSkillBinding(binding_, registry_);  // unbound: nothing to do
  EXPECT_EQ(registry_.referenceTotal, 0u);
}

TEST_F(SkillBindingTest, ARebindDropsTheOldReferenceOnceTheNewOneIsInstalled) {
  SkillCatalogBox* first = query(registry_, workspaceA());
  SkillCatalogBox* second = query(registry_, workspaceA());
  ASSERT_TRUE(first && second);
  const SkillPolicyV1 none = HostPolicy::empty().record();
  ASSERT_TRUE(bindSkillCatalog(binding_, registry_, first, &none).ok());
  ASSERT_TRUE(releaseSkillCatalog(first).ok());  // the binding now holds the first catalog's last reference
  // Taken while both catalogs are alive, as the base for the difference checked after the rebind.
  const std::size_t live = memory_.liveBlocks();
  const std::uint64_t secondCharge = second->handle->chargedBytes;

  // The ids are given in reverse catalog order. Flags are set by catalog position, so the order of
  // a policy's entries does not matter.
  const HostPolicy both({idOf(second, 1), idOf(second, 0)});
  const SkillPolicyV1 bothRecord = both.record();
  ASSERT_TRUE(bindSkillCatalog(binding_, registry_, second, &bothRecord).ok());
  EXPECT_EQ(binding_.handle, second->handle);
  EXPECT_EQ(binding_.policy.catalog, &catalogOf(second));
  EXPECT_THAT(binding_.policy.enabled, ElementsAre(1, 1));
  EXPECT_EQ(memory_.liveBlocks(), live - 2);  // the first catalog and its handle are gone
  // The second box and the binding. The first catalog's charge has gone with its last reference.
  EXPECT_EQ(registry_.referenceTotal, 2u);
  EXPECT_EQ(registry_.chargedBytes, secondCharge);

  // Binding the catalog that is already bound takes the new reference before dropping the old.
  ASSERT_TRUE(bindSkillCatalog(binding_, registry_, second, &none).ok());
  // The count goes from 2 to 3 and back to 2. The new policy replaces the old flags and is not
  // merged with them, so both skills end up disabled.
  EXPECT_EQ(second->handle->references, 2u);
  EXPECT_THAT(binding_.policy.enabled, ElementsAre(0, 0));
  EXPECT_TRUE(releaseSkillCatalog(second).ok());
}

// A Session that measures its checkpoint: the Skill record's size grows with the enabled flags,
// and the payload may not pass a limit.
struct CheckpointBudget {
  // Must be set before a measured bind, because a refusal writes its marks through it.
  SkillBinding* binding = nullptr;
  std::uint64_t payload = 1000;  // everything but the Skill record
  std::uint64_t limit = 1130;
  // The old and new record sizes of each check, in call order, refused ones included.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> asked;

  // Returns a sizing callback and a budget check. The check captures this object, so the budget
  // must outlive the returned measure and stay where it is. A record takes 100 bytes plus 40 per
  // enabled skill: 100, 140 or 180 for none, one or two.
  SkillBindingMeasure measure() {
    return {[](const SkillCatalog* catalog, const ResolvedSkillPolicy* policy) -> std::expected<std::uint64_t, Error> {
              // No catalog means no record. Returning here also keeps the policy from being read,
              // so it may be null in that case.
              if (catalog == nullptr) return 0;
              std::uint64_t enabled = 0;
              for (std::uint8_t f : policy->enabled) enabled += f;
              return 100 + 40 * enabled;
            },
            [this](std::uint64_t oldBytes, std::uint64_t newBytes) -> std::expected<std::uint64_t, Error> {
              asked.emplace_back(oldBytes, newBytes);
              // The payload already contains the old record, so the unsigned subtraction cannot
              // wrap. Going from one skill to two gives 1140 - 140 + 180 = 1180.
              const std::uint64_t next = payload - oldBytes + newBytes;
              if (next > limit) {
                // A refusal notes the size that was wanted but leaves the payload as it was, so a
                // later check starts from the size still in force.
                binding->pendingCheckpointPayload = next;
                binding->checkpointBudgetRequired = true;
                return std::unexpected(Error::CheckpointBudgetRequired);
              }
              payload = next;
              return next;
            }};
  }
};

TEST_F(SkillBindingTest, AMeasuredBindMustFitTheCheckpointBudget) {
  SkillCatalogBox* box = query(registry_, workspaceA());
  SkillCatalogBox* next = query(registry_, workspaceA());
  ASSERT_TRUE(box && next);
  // The limit lies between the two sizes under test: 1,140 with one skill enabled fits, 1,180 with
  // two does not.
  CheckpointBudget budget{.binding = &binding_, .payload = 1000, .limit = 1150, .asked = {}};
  const SkillBindingMeasure measure = budget.measure();
  using Asked = std::pair<std::uint64_t, std::uint64_t>;

  const HostPolicy lint({idOf(box, 1)});
  const SkillPolicyV1 lintRecord = lint.record();
  // A leftover value, so that the zero expected below proves a successful bind clears it.
  binding_.pendingCheckpointPayload = 7;
  ASSERT_TRUE(bindSkillCatalog(binding_, registry_, box, &lintRecord, &measure).ok());
  EXPECT_THAT(budget.asked, ElementsAre(Asked{0, 140}));  // nothing was bound: an empty old record
  EXPECT_EQ(binding_.checkpointPayloadEstimate, 1140u);
  EXPECT_EQ(binding_.pendingCheckpointPayload, 0u);

  // Both skills make the record 180 bytes: 1,180 passes the limit, with or without a new catalog.
  const HostPolicy both({idOf(box, 0), idOf(box, 1)});
  const SkillPolicyV1 bothRecord = both.record();
  const std::uint64_t total = registry_.referenceTotal;
  // Both ways to reach the larger record are tried: new flags on the bound catalog, and a
  // different catalog whose reference must not be kept after the refusal.
  for (SkillCatalogBox* target : {static_cast<SkillCatalogBox*>(nullptr), next}) {
    SCOPED_TRACE(target == nullptr ? "the policy alone" : "another catalog");
    // Reset on each pass, or the second pass could succeed on the mark left by the first.
    binding_.checkpointBudgetRequired = false;
    expectOutcome(bindSkillCatalog(binding_, registry_, target, &bothRecord, &measure), 18,
                  Error::CheckpointBudgetRequired, "checkpoint budget required: CheckpointBudgetRequired");
    EXPECT_EQ(budget.asked.back(), (Asked{140, 180}));
    EXPECT_TRUE(binding_.checkpointBudgetRequired);  // marked by the check
    EXPECT_EQ(binding_.pendingCheckpointPayload, 1180u);
    // The estimate still describes the binding in force; the refused size appears only as the
    // pending payload.
    EXPECT_EQ(binding_.checkpointPayloadEstimate, 1140u);
    EXPECT_EQ(binding_.handle, box->handle);
    EXPECT_THAT(binding_.policy.enabled, ElementsAre(0, 1));
    EXPECT_EQ(registry_.referenceTotal, total);
  }

  // A bind that fits clears the mark and records the new payload.
  const SkillPolicyV1 none = HostPolicy::empty().record();
  ASSERT_TRUE(bindSkillCatalog(binding_, registry_, next, &none, &measure).ok());
  // With no skill enabled the record still takes 100 bytes because a catalog is bound, so the
  // payload becomes 1140 - 140 + 100 = 1100.
  EXPECT_EQ(budget.asked.back(), (Asked{140, 100}));
  EXPECT_EQ(binding_.handle, next->handle);
  EXPECT_EQ(binding_.checkpointPayloadEstimate, 1100u);
  EXPECT_EQ(binding_.pendingCheckpointPayload, 0u);
  EXPECT_FALSE(binding_.checkpointBudgetRequired);
  EXPECT_TRUE(releaseSkillCatalog(box).ok());
  EXPECT_TRUE(releaseSkillCatalog(next).ok());
}

TEST_F(SkillBindingTest, ResolvingAPolicyChecksEachKeyAgainstTheCatalog) {
  SkillCatalogBox* box = query(registry_, workspaceA());
  ASSERT_NE(box, nullptr);
  const SkillCatalog& catalog = catalogOf(box);
  // Resolution matches policy key digests, not the skill ids a host's record carries. A skill id
  // has the right form here but matches no digest, hence the ForeignSkillId case below.
  const std::string fmt = catalog.skills[0].skillPolicyKeyDigest;
  const std::string lint = catalog.skills[1].skillPolicyKeyDigest;
  std::string upper = lint;
  for (char& ch : upper)
    if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
  // A digest without letters would be unchanged by upper-casing, and the upper-case case would
  // then test nothing.
  ASSERT_NE(upper, lint);
  struct Case {
    const char* name;
    std::vector<std::string> keys;
    // Holds either the flags in catalog order or the error. Three keys for two skills expect
    // ResourceLimit although one repeats, since the count is checked first.
    std::expected<std::vector<std::uint8_t>, Error> want;
  };
  const std::vector<Case> cases = {
      {"none", {}, std::vector<std::uint8_t>{0, 0}},
      {"lint", {lint}, std::vector<std::uint8_t>{0, 1}},
      {"both, in any order", {lint, fmt}, std::vector<std::uint8_t>{1, 1}},
      {"more keys than skills", {fmt, lint, fmt}, std::unexpected(Error::ResourceLimit)},
      {"upper-case hex", {upper}, std::unexpected(Error::InvalidSkillId)},
      {"63 characters", {lint.substr(1)}, std::unexpected(Error::InvalidSkillId)},
      {"not hex", {std::string(64, 'g')}, std::unexpected(Error::InvalidSkillId)},
      {"a skill_id is no policy key", {catalog.skills[0].skillId}, std::unexpected(Error::ForeignSkillId)},
      {"one skill twice", {lint, lint}, std::unexpected(Error::DuplicateSkillId)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the policy so that it outlives the entries allocated from it.
    std::pmr::monotonic_buffer_resource arena;
    CopiedSkillPolicy policy{std::pmr::vector<CopiedSkillPolicyEntry>(&arena), 0};
    for (const std::string& key : c.keys) policy.entries.push_back({key, 1});
    auto resolved = resolveSkillPolicyEntries(catalog, policy);
    if (c.want) {
      ASSERT_THAT(resolved, IsOk());
      // The resolved policy points to the catalog rather than holding a copy, so the box is
      // released only after the loop.
      EXPECT_EQ(resolved->catalog, &catalog);
      EXPECT_EQ(resolved->enabled, *c.want);
    } else {
      EXPECT_THAT(resolved, ErrorIs(c.want.error()));
    }
  }
  EXPECT_TRUE(releaseSkillCatalog(box).ok());
}

TEST_F(SkillBindingTest, AcquiringForASessionCountsUnderTheRuntimeLock) {
  SkillCatalogBox* box = query(registry_, workspaceA());
  ASSERT_NE(box, nullptr);
  SkillCatalogHandle& handle = *box->handle;
  const std::string& scope = binding_.catalogScopeId;
  EXPECT_EQ(catalogOf(box).catalogScopeId, scope);
  // The box belongs to this Runtime and only the scope id differs. The next call turns that
  // around, with the right scope on the other registry.
  EXPECT_THAT(acquireCatalogForSession(registry_, *box, sessionScopeId(registry_, workspaceB())),
              ErrorIs(Error::WrongWorkspace));
  EXPECT_THAT(acquireCatalogForSession(other_, *box, scope), ErrorIs(Error::WrongRuntime));
  // A box without a handle belongs to no Runtime and gets the same error as a foreign one.
  const SkillCatalogBox empty{};
  EXPECT_THAT(acquireCatalogForSession(registry_, empty, scope), ErrorIs(Error::WrongRuntime));

  // While this state bit is set, no new reference is given out. It is cleared again so that the
  // checks below get past admission.
  registry_.admission.stateBits = 0x2;
  EXPECT_THAT(acquireCatalogForSession(registry_, *box, scope), ErrorIs(Error::RuntimeUnavailable));
  registry_.admission.stateBits = 0;

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // One more reference would wrap the counter to 0 and make a held catalog look unused. The
  // handle's count and the Runtime's total are filled up one at a time, then set back to 1, the
  // box's real reference, so that the later releases balance.
  handle.references = kMax;
  EXPECT_THAT(acquireCatalogForSession(registry_, *box, scope), ErrorIs(Error::ResourceLimit));
  handle.references = 1;
  registry_.referenceTotal = kMax;
  EXPECT_THAT(acquireCatalogForSession(registry_, *box, scope), ErrorIs(Error::ResourceLimit));
  registry_.referenceTotal = 1;
  EXPECT_EQ(handle.references, 1u);

  EXPECT_THAT(acquireCatalogForSession(registry_, *box, scope), IsOkAndHolds(&handle));
  EXPECT_EQ(handle.references, 2u);
  EXPECT_EQ(registry_.referenceTotal, 2u);
  // This reference was never stored in the binding, so TearDown would not drop it; the test has
  // to.
  releaseSkillCatalogRef(registry_, &handle);
  EXPECT_TRUE(releaseSkillCatalog(box).ok());
}

TEST(SessionSettingsStatusTest, EachErrorHasItsStatus) {
  struct Case {
    Error error;
    std::uint32_t status;
  };
  // Many errors share a status: three state errors give 6, both busy errors 3, and the argument
  // errors 1. The status alone cannot tell them apart, so a failure also prints the error's name.
  for (const Case& c : std::vector<Case>{{Error::OutOfMemory, 2},
                                         {Error::ResourceLimit, 10},
                                         {Error::RuntimeUnavailable, 6},
                                         {Error::InvalidSessionState, 6},
                                         {Error::SkillCatalogNotBound, 6},
                                         {Error::RuntimeBusy, 3},
                                         {Error::SessionBusy, 3},
                                         {Error::InvalidWorkspace, 1},
                                         {Error::WrongRuntime, 1},
                                         {Error::WrongWorkspace, 1},
                                         {Error::ForeignSkillId, 1},
                                         {Error::InvalidSkillId, 1},
                                         {Error::DuplicateSkillId, 1},
                                         {Error::PermissionModeDisabled, 1},
                                         {Error::InvalidModel, 1},
                                         {Error::InvalidRule, 1},
                                         {Error::InvalidPromptProfile, 1},
                                         {Error::CheckpointBudgetRequired, 18},
                                         {Error::InvalidUtf8, 7},
                                         {Error::CatalogInvalid, 7}}) {
    EXPECT_EQ(mapSessionSettingsErrorToAbiStatus(c.error), c.status) << errorName(c.error);
  }
}

}  // namespace
}  // namespace engine::skills
