/*
 * Drives the settings entries, nearly always through the ABI tables as a host would, and then
 * looks straight into the Session to see what changed. Tests open a Session through the fixture,
 * compare status and text as one `EntryAnswer`, and check the policy generation, fingerprint,
 * grants, profile record or checkpoint accounting an entry may touch. Helpers build host records
 * over test-owned memory, and `nextImage` exports and decodes a whole checkpoint so that a setting
 * can be followed into its saved form.
 */
#include "engine/core/session_settings.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/admission.h"
#include "engine/core/checkpoint_feed_test.h"
#include "engine/core/checkpoint_image.h"
#include "engine/core/grants.h"
#include "engine/core/policy_records.h"
#include "engine/core/runtime.h"
#include "engine/core/session.h"
#include "engine/core/session_checkpoint.h"
#include "engine/core/session_fixture_test.h"
#include "engine/core/tool_permission.h"
#include "engine/skills/skill_catalog_registry.h"

namespace engine::core {
namespace {

namespace fs = std::filesystem;

// A grant the Session keeps, as a host's "allow_session" answer leaves it.
void addReadGrant(Session& session) {
  GrantView view{.toolName = "Read"};
  view.ruleId[0] = 7;
  view.targetDigest[0] = 9;
  // The grant is added under the store's current generation. ASSERT in a void helper ends only the
  // helper, so the calling test goes on after a failure.
  ASSERT_TRUE(addPermissionRule(session.grants, kDecisionAllowSession, view, session.grants.generation()));
}

// The Session's permission record as a checkpoint would carry it, read back.
DecodedPermissionRecord permissionRecordOf(Session& session) {
  auto record = encodePermissionRecord(session.core->permissionMode.load(), session.grants, session.policyFingerprint);
  EXPECT_TRUE(record.has_value());
  auto decoded = decodePermissionRecord(*record);
  EXPECT_TRUE(decoded.has_value());
  return decoded ? *decoded : DecodedPermissionRecord{};
}

// Owns the arrays a host rule record points at. The result of `get` points into this object, so it
// must stay in place while the record is used, and a list changed afterwards needs another `get`.
struct Rules {
  std::vector<std::string> allow, ask, deny;
  std::vector<AbiText> allowSlices, askSlices, denySlices;
  PermissionRulesV1 record{};

  const PermissionRulesV1* get() {
    auto fill = [](std::vector<std::string>& from, std::vector<AbiText>& to) {
      // Emptied first, so calling `get` twice on one set does not double its rules.
      to.clear();
      for (const std::string& s : from) to.push_back(text(s));
    };
    fill(allow, allowSlices);
    fill(ask, askSlices);
    fill(deny, denySlices);
    // Written on each `get`, which is why the short-record case sets its 80 afterwards and passes
    // `record` itself.
    record.struct_size = 88;
    record.allow = allowSlices.data();
    record.allow_count = allowSlices.size();
    record.ask = askSlices.data();
    record.ask_count = askSlices.size();
    record.deny = denySlices.data();
    record.deny_count = denySlices.size();
    return &record;
  }
};

// The host's side of an export: every write kept.
struct MemorySink {
  std::vector<std::uint8_t> bytes;
  static int write(void* user, const std::uint8_t* data, std::uint64_t length) {
    auto* self = static_cast<MemorySink*>(user);
    self->bytes.insert(self->bytes.end(), data, data + length);
    return 0;
  }
};

// Feeds stored bytes back in pieces. It borrows the vector and keeps its place in `at`, so one
// source serves one reading from the front.
struct MemorySource {
  const std::vector<std::uint8_t>* bytes = nullptr;
  std::uint64_t at = 0;
  static int read(void* user, std::uint8_t* buffer, std::uint64_t capacity, std::uint64_t* out) {
    auto* self = static_cast<MemorySource*>(user);
    // At most what is left is given: 10 bytes read with a capacity of 4 come as 4, 4, 2 and then
    // 0. `at` does not pass the size, so the subtraction cannot wrap.
    const std::uint64_t n = std::min<std::uint64_t>(capacity, self->bytes->size() - self->at);
    std::copy_n(self->bytes->data() + self->at, n, buffer);
    self->at += n;
    *out = n;
    return 0;
  }
};

void writeSkill(const std::string& root, const std::string& name) {
  fs::create_directories(root + "/" + name);
  // The stream is a temporary, closed at the end of this statement, so the file is written out
  // before a catalog is queried.
  std::ofstream(root + "/" + name + "/SKILL.md") << "---\nname: " << name << "\ndescription: " << name << ".\n---\nBody.\n";
}

class SettingsTest : public SessionSettingsFixture {
 public:
  // The Session's next checkpoint image, exported through the table and read back.
  DecodedCheckpoint nextImage(std::uint64_t* imageBytes = nullptr) {
    // `config` holds only pointers to the limits and the sink record, and that record a pointer to
    // `sink`, so all of them have to stay in this frame until the export returns.
    const CheckpointLimitsV1 limits = testing_image::imageLimits();
    MemorySink sink;
    CheckpointSinkV1 sinkRecord{};
    sinkRecord.struct_size = 56;
    sinkRecord.user_data = &sink;
    sinkRecord.write = MemorySink::write;
    CheckpointExportConfigV1 config{};
    config.struct_size = 56;
    config.limits = &limits;
    config.sink = &sinkRecord;
    CheckpointExportResultV1 result{};
    EXPECT_EQ(answerOf([&](AbiBuffer* e) { return abi->settings->exportCheckpoint(session, &config, &result, e); }),
              (EntryAnswer{0, ""}));
    if (imageBytes != nullptr) *imageBytes = result.image_bytes;
    MemorySource source{&sink.bytes};
    auto decoded = decodeCheckpointImage(CheckpointSource{MemorySource::read, &source},
                                         testing_image::decodeLimits());
    EXPECT_TRUE(decoded.has_value()) << errorName(decoded.error());
    return decoded ? std::move(*decoded) : DecodedCheckpoint{};
  }

  // These wrappers go through the function tables rather than the engine::core functions, so they
  // return what a host receives and also pass the layer that turns a thrown std::bad_alloc into
  // status 2.
  EntryAnswer setRules(const PermissionRulesV1* rules) {
    return answerOf([&](AbiBuffer* e) { return abi->settings->setPermissionRules(session, rules, e); });
  }
  EntryAnswer setMode(std::uint32_t mode) {
    return answerOf([&](AbiBuffer* e) { return abi->settings->setPermissionMode(session, mode, e); });
  }
  EntryAnswer setProfile(const PromptProfileV1* profile) {
    return answerOf([&](AbiBuffer* e) { return abi->settings->setPromptProfile(session, profile, e); });
  }
  EntryAnswer bind(DuvadAvazSkillCatalog* catalog, const SkillPolicyV1* policy) {
    return answerOf([&](AbiBuffer* e) { return abi->skill->bindSkillCatalog(session, catalog, policy, e); });
  }
};

TEST_F(SettingsTest, RuleRefusalsChangeNothing) {
  ASSERT_EQ(open().status, 0);
  // A grant is put in first so that a refusal that emptied the set would show.
  addReadGrant(*session);
  const Digest32 fingerprint = session->policyFingerprint;

  Rules tooMany;
  // Deals 1,025 rules out as 342 allow, 342 ask and 341 deny, so the case is about the count over
  // all three lists, not about one long list.
  for (int i = 0; i < 1025; ++i) (i % 3 == 0 ? tooMany.allow : i % 3 == 1 ? tooMany.ask : tooMany.deny).push_back("Read");
  Rules webFetch;
  webFetch.allow = {"WebFetch(x)"};
  Rules spaces;
  spaces.deny = {"   "};
  Rules shortRecord;
  shortRecord.get();
  shortRecord.record.struct_size = 80;
  struct Case {
    std::string_view name;
    const PermissionRulesV1* rules;
    EntryAnswer want;
  };
  const Case cases[] = {
      {"null", nullptr, {1, "permission rules are required"}},
      {"1,025 rules", tooMany.get(), {10, "resource limit: ResourceLimit"}},
      {"WebFetch without domain", webFetch.get(), {1, "invalid argument: InvalidRule"}},
      {"spaces only", spaces.get(), {1, "invalid argument: InvalidRule"}},
      {"struct_size 80", &shortRecord.record, {1, "invalid argument: InvalidArgument"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(setRules(c.rules), c.want);
    // Checked after each case and still at the starting values: generation 1, one grant, no
    // compiled rules. The next case thus begins from the same state.
    EXPECT_EQ(session->policyGeneration, 1u);
    EXPECT_EQ(session->grants.generation(), 1u);
    EXPECT_EQ(session->grants.size(), 1u);
    EXPECT_EQ(session->policyFingerprint, fingerprint);
    EXPECT_EQ(session->core->rules, nullptr);
  }
}

TEST_F(SettingsTest, EveryRuleSetStartsANewGenerationWithoutGrants) {
  ASSERT_EQ(open().status, 0);
  addReadGrant(*session);
  const Digest32 initial = session->policyFingerprint;
  Rules rules;
  rules.allow = {"Read(./src/**)"};
  rules.deny = {"Bash(rm *)"};
  // Set by hand, since no Run is here to leave an ask; the commit of the rule change has to clear
  // it.
  session->permission.pendingAsk.present = true;

  ASSERT_EQ(setRules(rules.get()), (EntryAnswer{0, ""}));
  EXPECT_FALSE(session->permission.pendingAsk.present);
  ASSERT_NE(session->core->rules, nullptr);
  EXPECT_EQ(session->core->rules->source.allow.size(), 1u);
  EXPECT_EQ(session->grants.size(), 0u);
  const Digest32 withRules = session->policyFingerprint;
  EXPECT_NE(withRules, initial);
  DecodedPermissionRecord first = permissionRecordOf(*session);
  EXPECT_EQ(first.generation, 2u);

  // The same set again still advances the generation and drops the grants made meanwhile.
  addReadGrant(*session);
  ASSERT_EQ(setRules(rules.get()), (EntryAnswer{0, ""}));
  EXPECT_EQ(session->policyGeneration, 3u);
  EXPECT_EQ(session->grants.size(), 0u);
  // The fingerprint follows the content of the policy, not its generation: equal rules give an
  // equal one though the count went from 2 to 3.
  EXPECT_EQ(session->policyFingerprint, withRules);
  EXPECT_EQ(permissionRecordOf(*session).generation, 3u);

  // Three empty lists: no rule source, and still a new generation.
  Rules none;
  ASSERT_EQ(setRules(none.get()), (EntryAnswer{0, ""}));
  EXPECT_EQ(session->core->rules, nullptr);
  EXPECT_EQ(session->policyGeneration, 4u);
  EXPECT_EQ(session->policyFingerprint, initial);
  // The mode is not this entry's.
  EXPECT_EQ(session->core->permissionMode.load(), 0);
}

TEST_F(SettingsTest, AModeChangeHasItsOwnGenerationSnapshotAndRecord) {
  ASSERT_EQ(open().status, 0);
  addReadGrant(*session);
  PolicySnapshot* before = acquirePolicySnapshot(*session->policySnapshot);  // a Run's hold
  const Digest32 fingerprint = session->policyFingerprint;

  for (std::uint32_t unknown : {0u, 6u}) {
    SCOPED_TRACE(unknown);
    EXPECT_EQ(setMode(unknown), (EntryAnswer{1, "unknown permission mode"}));
    EXPECT_EQ(session->core->permissionMode.load(), 0);
    EXPECT_EQ(session->policyGeneration, 1u);
  }
  // The live mode again: nothing changes.
  EXPECT_EQ(setMode(1), (EntryAnswer{0, ""}));
  EXPECT_EQ(session->policyGeneration, 1u);
  EXPECT_EQ(session->policySnapshot, before);
  EXPECT_EQ(session->grants.size(), 1u);

  session->permission.pendingAsk.present = true;
  ASSERT_EQ(setMode(4), (EntryAnswer{0, ""}));
  EXPECT_FALSE(session->permission.pendingAsk.present);
  EXPECT_EQ(session->core->permissionMode.load(), 4);
  EXPECT_EQ(session->policyGeneration, 2u);
  EXPECT_EQ(session->grants.size(), 0u);
  EXPECT_NE(session->policyFingerprint, fingerprint);
  const DecodedPermissionRecord record = permissionRecordOf(*session);
  EXPECT_EQ(record.modeCode, 4);
  EXPECT_EQ(record.generation, 2u);
  // The new snapshot carries the new mode and the same tools; the Run's old one is unchanged.
  ASSERT_NE(session->policySnapshot, before);
  EXPECT_EQ(session->policySnapshot->permissionMode, 4);
  EXPECT_EQ(session->policySnapshot->visibleToolNames, before->visibleToolNames);
  EXPECT_EQ(session->policySnapshot->home, before->home);
  EXPECT_EQ(before->permissionMode, 0);
  // One reference is left, the one taken at the top: the mode change gave up the Session's. It has
  // to be released after these reads, since the snapshot may be freed with it.
  EXPECT_EQ(before->references.load(), 1u);
  releasePolicySnapshot(before);

  // Back to the default mode: the fingerprint is the first one again.
  ASSERT_EQ(setMode(1), (EntryAnswer{0, ""}));
  EXPECT_EQ(session->policyFingerprint, fingerprint);
  // The generation goes on to 3 even though mode and fingerprint are those of the start.
  EXPECT_EQ(session->policyGeneration, 3u);
}

// Builds an add entry with a fixed order of 5. The ids and bodies passed in are literals, so the
// text stays valid as long as an entry is used, including the static one in `settingsCalls`.
PromptProfileEntryV1 profileEntry(std::string_view id, std::string_view body) {
  PromptProfileEntryV1 e{};
  e.struct_size = sizeof(PromptProfileEntryV1);
  e.op = PROMPT_PROFILE_OP_ADD;
  e.id = text(id);
  e.order = 5;
  e.text = text(body);
  return e;
}

TEST_F(SettingsTest, APromptProfileIsCheckedThenKeptWithItsRecord) {
  ASSERT_EQ(open().status, 0);
  // Both entries carry the same id, and the refusal names section 1, the second entry counted from
  // 0.
  PromptProfileEntryV1 entries[2]{profileEntry("host:a", "x"), profileEntry("host:a", "y")};
  PromptProfileV1 profile{};
  profile.struct_size = sizeof(PromptProfileV1);
  profile.entries = entries;
  profile.count = 2;
  EXPECT_EQ(setProfile(&profile),
            (EntryAnswer{1, "prompt profile section 1 (host:a): the id appears in more than one profile entry"}));
  // A profile record with a count of 0 is refused; a null profile, further down, is the accepted
  // way to clear the setting.
  profile.count = 0;
  EXPECT_EQ(setProfile(&profile), (EntryAnswer{1, "invalid argument: InvalidPromptProfile"}));
  EXPECT_TRUE(session->promptProfileRecord.empty());
  EXPECT_TRUE(session->core->promptProfile.entries().empty());

  profile.count = 1;
  ASSERT_EQ(setProfile(&profile), (EntryAnswer{0, ""}));
  // 47 bytes is the record of exactly this entry, id "host:a" and body "x"; the budget and image
  // tests rely on the same figure.
  EXPECT_EQ(session->promptProfileRecord.size(), 47u);
  ASSERT_EQ(session->core->promptProfile.entries().size(), 1u);
  EXPECT_EQ(session->core->promptProfile.entries()[0].id, "host:a");
  // An equal profile changes nothing; the null profile clears it.
  const std::uint8_t* kept = session->promptProfileRecord.data();
  EXPECT_EQ(setProfile(&profile), (EntryAnswer{0, ""}));
  EXPECT_EQ(session->promptProfileRecord.data(), kept);
  EXPECT_EQ(setProfile(nullptr), (EntryAnswer{0, ""}));
  EXPECT_TRUE(session->promptProfileRecord.empty());
  EXPECT_TRUE(session->core->promptProfile.entries().empty());
}

TEST_F(SettingsTest, AChangeFitsTheBudgetUpToTheRunReserveAndARefusalOnlyMarksTheSession) {
  ASSERT_EQ(open().status, 0);
  auto measured = estimateCheckpointBytes(*session);
  ASSERT_TRUE(measured.has_value());
  CheckpointBudget& budget = smallBudget();
  const std::uint64_t projected = measured->imageBytes + 47;  // a one-entry profile's record
  PromptProfileEntryV1 entry = profileEntry("host:a", "x");
  PromptProfileV1 profile{};
  profile.struct_size = sizeof(PromptProfileV1);
  profile.entries = &entry;
  profile.count = 1;

  // An accepted change must leave 1,200 bytes above the projected image, and here one byte is
  // lacking. For a measured image of 5,000 bytes the total would have to be 5,047 + 1,200 = 6,247,
  // so 6,246 is refused.
  budget.budgetTotal = projected + 1200 - 1;
  EXPECT_EQ(setProfile(&profile), (EntryAnswer{18, "checkpoint budget required: CheckpointBudgetRequired"}));
  EXPECT_TRUE(session->promptProfileRecord.empty());
  EXPECT_TRUE(session->core->promptProfile.entries().empty());
  EXPECT_EQ(session->checkpoint.state, 1);
  // The Session records the projected image size as required, without the 1,200 of reserve.
  EXPECT_EQ(session->checkpoint.requiredBudget, projected);

  budget.budgetTotal = projected + 1200;
  EXPECT_EQ(setProfile(&profile), (EntryAnswer{0, ""}));
  EXPECT_EQ(session->promptProfileRecord.size(), 47u);
  EXPECT_EQ(session->checkpoint.state, 0);
  EXPECT_EQ(session->checkpoint.requiredBudget, 0u);
  EXPECT_EQ(session->checkpoint.estimate, projected);

  // A rule change keeps the permission record's size (no grants before or after): it still fits.
  Rules rules;
  rules.allow = {"Read"};
  const std::uint64_t generation = session->policyGeneration;
  // The total is still exactly what the profile change needed, so a permission record even one
  // byte longer would be refused.
  EXPECT_EQ(setRules(rules.get()), (EntryAnswer{0, ""}));
  EXPECT_EQ(session->policyGeneration, generation + 1);
}

TEST_F(SettingsTest, TheNextImageCarriesEachAcceptedChange) {
  ASSERT_EQ(open().status, 0);
  std::uint64_t freshBytes = 0;
  const DecodedCheckpoint fresh = nextImage(&freshBytes);
  EXPECT_EQ(fresh.header.revision, 8u);
  EXPECT_EQ(fresh.header.sectionCount, 6u);
  EXPECT_EQ(fresh.permission.generation, 1u);

  // The same rule set twice: two new generations, each in the image.
  Rules rules;
  rules.allow = {"Read"};
  ASSERT_EQ(setRules(rules.get()).status, 0u);
  ASSERT_EQ(setRules(rules.get()).status, 0u);
  EXPECT_EQ(nextImage().permission.generation, 3u);

  ASSERT_EQ(setMode(4).status, 0u);
  const DecodedCheckpoint moded = nextImage();
  // The expected value goes through `permissionModeWireCode` because the image holds a mode's wire
  // code, not the host's number.
  EXPECT_EQ(moded.permission.modeCode, *permissionModeWireCode(4));
  EXPECT_EQ(moded.permission.generation, 4u);

  // A one-entry profile: 47 bytes more, and the image says it has the profile section.
  ASSERT_EQ(setRules(Rules{}.get()).status, 0u);
  ASSERT_EQ(setMode(1).status, 0u);
  std::uint64_t baseBytes = 0;
  nextImage(&baseBytes);
  EXPECT_EQ(baseBytes, freshBytes);
  PromptProfileEntryV1 entry = profileEntry("host:a", "x");
  PromptProfileV1 profile{};
  profile.struct_size = sizeof(PromptProfileV1);
  profile.entries = &entry;
  profile.count = 1;
  ASSERT_EQ(setProfile(&profile).status, 0u);
  std::uint64_t profiledBytes = 0;
  const DecodedCheckpoint profiled = nextImage(&profiledBytes);
  EXPECT_EQ(profiledBytes, baseBytes + 47);
  EXPECT_EQ(profiled.header.revision, 9u);
  EXPECT_EQ(profiled.header.sectionCount, 7u);
  ASSERT_EQ(profiled.promptEntries.size(), 1u);
}

TEST_F(SettingsTest, ASessionOpenedWithoutACatalogBindsOneLaterWithinItsBudget) {
  writeSkill(workspace + "/.agents/skills", "lint");
  DuvadAvazSkillCatalog* catalog = querySkillCatalogAt(workspace);
  ASSERT_NE(catalog, nullptr);
  ASSERT_EQ(open().status, 0);
  SkillPolicyV1 policy{};
  policy.struct_size = SKILL_POLICY_V1_SIZE;

  // The Skill record (80 + 72 bytes) does not fit a budget with room for 151 more bytes only.
  auto measured = estimateCheckpointBytes(*session);
  ASSERT_TRUE(measured.has_value());
  CheckpointBudget& budget = smallBudget();
  // Room for the 152 bytes of the record and the 1,200 reserve, less one byte; the single byte
  // added below turns the same call from refused into accepted.
  budget.budgetTotal = measured->imageBytes + 152 + 1200 - 1;
  EXPECT_EQ(bind(catalog, &policy), (EntryAnswer{18, "checkpoint budget required: CheckpointBudgetRequired"}));
  EXPECT_FALSE(session->skills.bound);
  EXPECT_EQ(session->checkpoint.state, 1);
  EXPECT_EQ(session->checkpoint.requiredBudget, measured->imageBytes + 152);

  budget.budgetTotal += 1;
  EXPECT_EQ(bind(catalog, &policy), (EntryAnswer{0, ""}));
  EXPECT_TRUE(session->skills.bound);
  // One flag for each skill of the catalog, here just "lint"; a policy that lists no ids leaves it
  // at 0.
  EXPECT_EQ(session->skills.policy.enabled, (std::vector<std::uint8_t>{0}));
  EXPECT_EQ(session->checkpoint.state, 0);
  EXPECT_EQ(session->checkpoint.estimate, measured->imageBytes + 152);
  AbiBuffer error{};
  ASSERT_EQ(abi->skill->releaseSkillCatalog(catalog, &error), 0);
}

// Every settings entry, with arguments that would change the Session.
struct SettingsCall {
  std::string_view name;
  std::function<EntryAnswer(SettingsTest&)> call;
};

// The records are static because the returned lambdas use them after this function has returned,
// and a static needs no capture. Later calls set the same values again, so the list can be asked
// for repeatedly.
std::vector<SettingsCall> settingsCalls() {
  static Rules rules;
  rules.allow = {"Read"};
  static PromptProfileEntryV1 entry = profileEntry("host:a", "x");
  static PromptProfileV1 profile{};
  profile.struct_size = sizeof(PromptProfileV1);
  profile.entries = &entry;
  profile.count = 1;
  static SkillPolicyV1 policy{};
  policy.struct_size = SKILL_POLICY_V1_SIZE;
  return {
      {"setPermissionRules", [](SettingsTest& t) { return t.setRules(rules.get()); }},
      {"setPermissionMode", [](SettingsTest& t) { return t.setMode(4); }},
      {"setPromptProfile", [](SettingsTest& t) { return t.setProfile(&profile); }},
      {"bindSkillCatalog", [](SettingsTest& t) { return t.bind(nullptr, &policy); }},
  };
}

TEST_F(SettingsTest, ASettingsCallWaitsForNoOtherFacadeCallAndNoPoison) {
  ASSERT_EQ(open().status, 0);
  for (const SettingsCall& c : settingsCalls()) {
    SCOPED_TRACE(c.name);
    {
      // Another facade call (a snapshot holder) is admitted on the Session.
      auto other = admitSessionCall(&session->admission, &runtime->catalogs.admission, kExportCheckpointAdmission);
      // `other` holds its admission until the inner block closes, which is why `callState` is 0
      // again below.
      ASSERT_TRUE(other.has_value());
      EXPECT_EQ(c.call(*this), (EntryAnswer{3, "Session has an active facade call"}));
    }
    EXPECT_EQ(session->policyGeneration, 1u);
    EXPECT_TRUE(session->promptProfileRecord.empty());
    EXPECT_EQ(session->admission.callState, 0);
  }
  EXPECT_EQ(answerOf([](AbiBuffer* e) { return setPermissionMode(nullptr, 1, e); }),
            (EntryAnswer{1, "session is required"}));

  // The core itself busy (a Run in it): the entries that swap under the core refuse with SessionBusy.
  ASSERT_TRUE(claimSessionCore(*session->core, CoreState::Run));
  for (const SettingsCall& c : settingsCalls()) {
    if (c.name == "bindSkillCatalog") continue;
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*this), (EntryAnswer{3, "busy: SessionBusy"}));
    EXPECT_EQ(session->policyGeneration, 1u);
    EXPECT_EQ(session->core->permissionMode.load(), 0);
    EXPECT_TRUE(session->promptProfileRecord.empty());
  }
  releaseSessionCore(*session->core, CoreState::Run);

  // Poisoning comes last because nothing in this test takes it back. The refusal must still return
  // the call state to 0, or the Session would look busy to the call that follows.
  markSessionPoisoned(session->admission);
  for (const SettingsCall& c : settingsCalls()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(*this), (EntryAnswer{6, "Session is poisoned by a previous admitted Run failure"}));
    EXPECT_EQ(session->admission.callState, 0);
  }
}

TEST_F(SettingsTest, ASkillBindingOutlivesTheHostsBoxAndItsPolicyCanBeReplaced) {
  // Without a catalog there is nothing to replace the policy on.
  SkillPolicyV1 policy{};
  policy.struct_size = SKILL_POLICY_V1_SIZE;
  ASSERT_EQ(open().status, 0);
  EXPECT_EQ(bind(nullptr, &policy), (EntryAnswer{6, "Skill Catalog is not bound"}));
  // With both arguments null the policy is what is missed first: status 1, not the 6 of an unbound
  // Session.
  EXPECT_EQ(bind(nullptr, nullptr), (EntryAnswer{1, "Skill policy is required"}));
  ASSERT_EQ(destroySession().status, 0);

  const std::string skills = workspace + "/.agents/skills";
  writeSkill(skills, "lint");
  writeSkill(skills, "notes");
  DuvadAvazSkillCatalog* catalog = querySkillCatalogAt(workspace);
  ASSERT_NE(catalog, nullptr);
  // This reference is still read after the host's box is released; the Session's own hold on the
  // catalog keeps it valid.
  const skills::SkillCatalog& bound = *reinterpret_cast<skills::SkillCatalogBox*>(catalog)->handle->catalog;
  ASSERT_EQ(bound.skills.size(), 2u);
  const AbiText enabled = text(bound.skills[1].skillId);
  policy.entries = &enabled;
  policy.entry_count = 1;
  host.skill_catalog = catalog;
  host.skill_policy = &policy;
  ASSERT_EQ(open(), (EntryAnswer{0, ""}));
  AbiBuffer error{};
  ASSERT_EQ(abi->skill->releaseSkillCatalog(catalog, &error), 0);

  auto record = digestSkillPolicy(session->skills);
  ASSERT_TRUE(record.has_value());
  // 80 bytes and 72 for each of the two skills, 224 in all, although only one of them is enabled.
  EXPECT_EQ(record->size(), 80u + 144u);
  auto decoded = decodeSkillPolicyRecord(*record);
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->decisions.size(), 2u);
  EXPECT_EQ(decoded->decisions[0].decision + decoded->decisions[1].decision, 1);
  for (const DecodedSkillDecision& d : decoded->decisions) {
    // Matches by id, so the test does not depend on the order in which the record lists the
    // skills.
    EXPECT_EQ(d.decision, d.skillId == bound.skills[1].skillId ? 1 : 0) << d.skillId;
  }

  // The next image carries the same record.
  const DecodedCheckpoint image = nextImage();
  ASSERT_TRUE(image.skillPolicy.has_value());
  EXPECT_EQ(image.skillPolicy->catalogRevision, bound.catalogRevision);
  ASSERT_EQ(image.skillPolicy->decisions.size(), 2u);
  EXPECT_EQ(image.skillPolicy->decisions[0].decision + image.skillPolicy->decisions[1].decision, 1);

  // A null box replaces the policy on the catalog the Session holds; a foreign id changes nothing.
  policy.entry_count = 0;
  EXPECT_EQ(bind(nullptr, &policy), (EntryAnswer{0, ""}));
  EXPECT_EQ(session->skills.policy.enabled, (std::vector<std::uint8_t>{0, 0}));
  // 64 letters that match neither skill; the refusal must leave the flags as the previous call set
  // them.
  const std::string foreign(64, 'a');
  const AbiText foreignId = text(foreign);
  policy.entries = &foreignId;
  policy.entry_count = 1;
  EXPECT_EQ(bind(nullptr, &policy), (EntryAnswer{1, "invalid argument: ForeignSkillId"}));
  EXPECT_EQ(session->skills.policy.enabled, (std::vector<std::uint8_t>{0, 0}));

  // The Runtime cannot go while a Session of it is alive: status 3 now, 0 once the Session is
  // destroyed.
  EXPECT_EQ(destroyRuntime().status, 3);
  ASSERT_EQ(destroySession().status, 0);
  EXPECT_EQ(destroyRuntime(), (EntryAnswer{0, ""}));
}

}  // namespace
}  // namespace engine::core
