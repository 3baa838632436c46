#include "app/skills/skill_enablement.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/skills/skill_state.h"
#include "app/skills/skill_store_file.h"
#include "app/skills/skill_test_support.h"
#include "tests/support/matchers.h"

namespace app::skills {
namespace {

using testing::ScopedFd;
using testing::SkillTree;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;

std::string encode(const SkillEnablementDocument& d) {
  std::unique_ptr<char[]> buffer(new char[kSkillStoreDocumentBytes]);
  auto text = writeSkillEnablementDocument(buffer.get(), kSkillStoreDocumentBytes, d);
  EXPECT_TRUE(text.has_value());
  return text ? std::string(*text) : std::string();
}

// A state whose enablement file lives in a temp folder, as composed at start-up.
class SkillEnablementSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tree_.open();
    state_.io = faulting_.io();
    state_.stores.enablement = defaultSkillEnablementDocument({});
    state_.stores.enablementDirectory = dir_;
    state_.stores.enablementHealth = SkillStoreHealth::ready;
  }
  void TearDown() override { ::close(dir_); }

  // One edit through a copy and the save, as the enablement command does it.
  template <typename Edit>
  std::expected<std::uint64_t, Error> edit(Edit&& apply) {
    auto copy = editSkillEnablement(state_.stores.enablement);
    if (!copy) return std::unexpected(copy.error());
    auto revision = apply(*copy);
    if (!revision) return revision;
    auto saved = saveSkillEnablement(state_, std::move(*copy));
    if (!saved) {
      applySkillEnablementSaveFailure(state_, saved.error());
      return std::unexpected(saved.error());
    }
    return revision;
  }

  SkillTree tree_;
  int dir_ = -1;
  FaultingIo faulting_{posixStoreIo()};
  SkillManagementState state_;
};

TEST_F(SkillEnablementSaveTest, UserAndWorkspaceEditsWriteTheExactFile) {
  EXPECT_THAT(edit([](auto& d) { return applyUserSkillEnablement(d, {"foo", 1, false}); }), IsOkAndHolds(2u));
  EXPECT_THAT(edit([](auto& d) { return applyWorkspaceSkillOverride(d, {7, 1, "foo", 2, SkillOverride::enabled}); }),
              IsOkAndHolds(3u));
  EXPECT_EQ(tree_.read("skill-enablement.json"),
            R"({"schema":1,"last_revision":3,"user":{"policy_revision":2,"disabled_skill_policy_keys":["foo"]},)"
            R"("workspaces":[{"workspace_id":7,"policy_revision":3,"enabled_override_skill_policy_keys":["foo"],)"
            R"("disabled_override_skill_policy_keys":[]}]})");
  const SkillEnablementDocument& live = state_.stores.enablement;
  EXPECT_FALSE(isSkillEnabled(live, SkillScopeKey{}, "foo"));
  EXPECT_TRUE(isSkillEnabled(live, {7, 1, true}, "foo"));
  EXPECT_FALSE(isSkillEnabled(live, {8, 1, true}, "foo"));
  EXPECT_EQ(skillPolicyRevision(live, 8, true), 2u);

  // Back to inherit keeps the entry with two empty lists.
  EXPECT_THAT(edit([](auto& d) { return applyWorkspaceSkillOverride(d, {7, 1, "foo", 3, SkillOverride::inherit}); }),
              IsOkAndHolds(4u));
  EXPECT_NE(tree_.read("skill-enablement.json")
                .find(R"({"workspace_id":7,"policy_revision":4,"enabled_override_skill_policy_keys":[],)"
                      R"("disabled_override_skill_policy_keys":[]})"),
            std::string::npos);
  // A user edit raises every workspace entry; an unchanged request answers the current revision.
  EXPECT_THAT(edit([](auto& d) { return applyUserSkillEnablement(d, {"foo", 2, true}); }), IsOkAndHolds(5u));
  EXPECT_EQ(state_.stores.enablement.workspaces[0].policyRevision, 5u);
  EXPECT_THAT(edit([](auto& d) { return applyUserSkillEnablement(d, {"foo", 5, true}); }), IsOkAndHolds(5u));
  EXPECT_THAT(edit([](auto& d) { return applyUserSkillEnablement(d, {"bar", 1, false}); }),
              ErrorIs(Error::RevisionMismatch));
  EXPECT_THAT(edit([](auto& d) { return applyUserSkillEnablement(d, {"", 5, false}); }),
              ErrorIs(Error::InvalidPolicyKey));
  EXPECT_THAT(edit([](auto& d) { return applyWorkspaceSkillOverride(d, {0, 1, "k", 5, SkillOverride::enabled}); }),
              ErrorIs(Error::InvalidWorkspace));
}

TEST_F(SkillEnablementSaveTest, CapacitiesOfKeysAndWorkspaces) {
  std::uint64_t revision = 1;
  for (int i = 0; i < 128; ++i) {
    auto r = edit([&](auto& d) { return applyUserSkillEnablement(d, {"k" + std::to_string(i), revision, false}); });
    ASSERT_TRUE(r.has_value());
    revision = *r;
  }
  EXPECT_THAT(edit([&](auto& d) { return applyUserSkillEnablement(d, {"k128", revision, false}); }),
              ErrorIs(Error::SkillCapacity));
  for (std::uint64_t w = 1; w <= 16; ++w) {
    auto r = edit([&](auto& d) {
      return applyWorkspaceSkillOverride(d, {w, 1, "x", skillPolicyRevision(d, w, true), SkillOverride::disabled});
    });
    ASSERT_TRUE(r.has_value()) << w;
  }
  EXPECT_THAT(edit([&](auto& d) {
                return applyWorkspaceSkillOverride(d, {17, 1, "x", skillPolicyRevision(d, 17, true),
                                                       SkillOverride::disabled});
              }),
              ErrorIs(Error::WorkspaceCapacity));
  SkillEnablementDocument exhausted = state_.stores.enablement;
  exhausted.lastRevision = UINT64_MAX;
  EXPECT_THAT(applyUserSkillEnablement(exhausted, {"new", exhausted.userPolicyRevision, false}),
              ErrorIs(Error::RevisionExhausted));
}

TEST_F(SkillEnablementSaveTest, SaveFailuresSetTheHealth) {
  faulting_.arm(IoOp::renameAt, 1);
  EXPECT_THAT(edit([](auto& d) { return applyUserSkillEnablement(d, {"a", 1, false}); }), ErrorIs(Error::WriteFailed));
  EXPECT_EQ(state_.stores.enablementHealth, SkillStoreHealth::writeFailed);
  EXPECT_TRUE(state_.stores.enablement.userDisabledKeys.empty());  // the live document is untouched
  int unloads = 0;
  state_.catalog.context = &unloads;
  state_.catalog.unloadCatalogs = [](void* c) { ++*static_cast<int*>(c); };
  faulting_.arm(IoOp::openAt, 2);
  EXPECT_THAT(edit([](auto& d) { return applyUserSkillEnablement(d, {"a", 1, false}); }),
              ErrorIs(Error::PersistenceOutcomeUnknown));
  EXPECT_EQ(state_.stores.enablementHealth, SkillStoreHealth::outcomeUnknown);
  EXPECT_EQ(unloads, 1);
  state_.stores.enablementDirectory = -1;
  EXPECT_THAT(saveSkillEnablement(state_, defaultSkillEnablementDocument({})), ErrorIs(Error::WriteFailed));
}

// The save's text buffer is the state's memory: refused, the save fails with OutOfMemory before
// anything is written, the live document and the health stay, and the buffer of a save that
// went through is given back.
TEST_F(SkillEnablementSaveTest, TheSaveBufferComesFromTheStatesAllocator) {
  TestStateAllocator a;
  state_.catalogs.allocator = a.allocator();
  a.refuseRequest(1);
  EXPECT_THAT(edit([](auto& d) { return applyUserSkillEnablement(d, {"a", 1, false}); }), ErrorIs(Error::OutOfMemory));
  EXPECT_EQ(state_.stores.enablementHealth, SkillStoreHealth::ready);
  EXPECT_TRUE(state_.stores.enablement.userDisabledKeys.empty());
  EXPECT_FALSE(tree_.exists("skill-enablement.json"));
  a.refuseRequest(0);
  EXPECT_THAT(edit([](auto& d) { return applyUserSkillEnablement(d, {"a", 1, false}); }), IsOkAndHolds(2u));
  EXPECT_EQ(a.liveBlocks(), 0u);
  EXPECT_NE(tree_.read("skill-enablement.json").find(R"(["a"])"), std::string::npos);
  state_.catalogs.allocator = systemStateAllocator();
}

// The edits' refusals and bounds on a working copy: the key rules, the epoch, a workspace edit
// that raises only its own entry, the per-list capacity, an exhausted revision, zero limits.
TEST(SkillEnablementEdit, RefusalsAndBoundsOfBothEdits) {
  using O = SkillOverride;
  SkillEnablementDocument d = defaultSkillEnablementDocument({});
  const std::string longest(262'144, 'k');
  const std::string tooLong(262'145, 'k');
  for (const std::string& bad : {std::string("\xff"), std::string("a\xc3"), tooLong}) {
    EXPECT_THAT(applyUserSkillEnablement(d, {bad, 1, false}), ErrorIs(Error::InvalidPolicyKey));
    EXPECT_THAT(applyWorkspaceSkillOverride(d, {1, 1, bad, 1, O::disabled}), ErrorIs(Error::InvalidPolicyKey));
  }
  EXPECT_THAT(applyWorkspaceSkillOverride(d, {1, 0, "k", 1, O::disabled}), ErrorIs(Error::InvalidWorkspace));
  EXPECT_THAT(applyWorkspaceSkillOverride(d, {1, 1, "k", 2, O::disabled}), ErrorIs(Error::RevisionMismatch));
  EXPECT_TRUE(d.workspaces.empty());

  EXPECT_THAT(applyWorkspaceSkillOverride(d, {1, 1, longest, 1, O::disabled}), IsOkAndHolds(2u));
  EXPECT_THAT(applyWorkspaceSkillOverride(d, {2, 1, "a", 1, O::enabled}), IsOkAndHolds(3u));
  EXPECT_EQ(d.workspaces[0].policyRevision, 2u) << "another workspace's edit leaves this entry";
  EXPECT_EQ(d.workspaces[1].policyRevision, 3u);
  EXPECT_EQ(d.userPolicyRevision, 1u);
  // A key moves from one list to the other.
  EXPECT_THAT(applyWorkspaceSkillOverride(d, {2, 1, "a", 3, O::disabled}), IsOkAndHolds(4u));
  EXPECT_TRUE(d.workspaces[1].enabledKeys.empty());
  EXPECT_THAT(d.workspaces[1].disabledKeys, ::testing::ElementsAre("a"));
  // An unchanged override answers the expected revision and raises nothing.
  EXPECT_THAT(applyWorkspaceSkillOverride(d, {2, 1, "a", 4, O::disabled}), IsOkAndHolds(4u));
  // Behind the last revision, an unchanged override or user choice answers its own scope's
  // revision, not the last one handed out.
  EXPECT_THAT(applyWorkspaceSkillOverride(d, {1, 1, longest, 2, O::disabled}), IsOkAndHolds(2u));
  EXPECT_THAT(applyUserSkillEnablement(d, {"a", 1, true}), IsOkAndHolds(1u));
  EXPECT_EQ(d.lastRevision, 4u);

  SkillEnablementDocument exhausted = d;
  exhausted.lastRevision = UINT64_MAX;
  EXPECT_THAT(applyWorkspaceSkillOverride(exhausted, {2, 1, "b", 4, O::enabled}), ErrorIs(Error::RevisionExhausted));

  // 128 keys in one list of a workspace; the 129th is refused, the other list still takes keys.
  std::uint64_t revision = 4;
  for (int i = 0; i < 128; ++i) {
    auto r = applyWorkspaceSkillOverride(d, {2, 1, "e" + std::to_string(i), revision, O::enabled});
    ASSERT_TRUE(r.has_value()) << i;
    revision = *r;
  }
  EXPECT_THAT(applyWorkspaceSkillOverride(d, {2, 1, "e128", revision, O::enabled}), ErrorIs(Error::SkillCapacity));
  EXPECT_THAT(applyWorkspaceSkillOverride(d, {2, 1, "d1", revision, O::disabled}), IsOkAndHolds(revision + 1));
  // Back to inherit from a disabling override: the key leaves the disabled list, the entry stays.
  EXPECT_THAT(applyWorkspaceSkillOverride(d, {2, 1, "d1", revision + 1, O::inherit}), IsOkAndHolds(revision + 2));
  EXPECT_THAT(d.workspaces[1].disabledKeys, ::testing::ElementsAre("a"));
  EXPECT_EQ(lookupWorkspaceSkillOverride(d.workspaces, 2, "d1"), kWorkspaceOverrideNone);
  EXPECT_EQ(d.workspaces.size(), 2u);

  for (int zero = 0; zero < 3; ++zero) {
    SkillEnablementDocument limited = defaultSkillEnablementDocument({});
    (zero == 0 ? limited.limits.maxWorkspaces : zero == 1 ? limited.limits.maxKeysPerList : limited.limits.maxKeyBytes) = 0;
    EXPECT_THAT(editSkillEnablement(limited), ErrorIs(Error::InvalidLimits)) << zero;
  }
  auto copy = editSkillEnablement(d);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(encode(*copy), encode(d));
}

// Keys go into their lists in byte order whatever order the edits come in, the file lists the
// workspaces in the order they were created, with the standard escapes in its keys, and the text
// written reads back as the same document. The personal scope's revision is the user's even where
// the workspace has an entry of its own.
TEST(SkillEnablementEdit, ListsStaySortedAndTheWrittenFileReadsBack) {
  using O = SkillOverride;
  SkillEnablementDocument d = defaultSkillEnablementDocument({});
  std::uint64_t revision = 1;
  for (std::string_view key : {"x\"\n", "b", "ab", "a"}) {
    auto r = applyUserSkillEnablement(d, {key, revision, false});
    ASSERT_TRUE(r.has_value()) << key;
    revision = *r;
  }
  struct Step {
    std::uint64_t workspace;
    std::string_view key;
    O value;
  };
  for (const Step& s : {Step{9, "z", O::disabled}, Step{9, "y", O::disabled}, Step{3, "d", O::enabled},
                        Step{3, "c", O::enabled}}) {
    auto r = applyWorkspaceSkillOverride(d, {s.workspace, 1, s.key, skillPolicyRevision(d, s.workspace, true), s.value});
    ASSERT_TRUE(r.has_value()) << s.key;
  }
  const std::string text = encode(d);
  EXPECT_EQ(text,
            R"({"schema":1,"last_revision":9,"user":{"policy_revision":5,)"
            R"("disabled_skill_policy_keys":["a","ab","b","x\"\n"]},"workspaces":[)"
            R"({"workspace_id":9,"policy_revision":7,"enabled_override_skill_policy_keys":[],)"
            R"("disabled_override_skill_policy_keys":["y","z"]},)"
            R"({"workspace_id":3,"policy_revision":9,"enabled_override_skill_policy_keys":["c","d"],)"
            R"("disabled_override_skill_policy_keys":[]}]})");
  auto read = readSkillEnablementDocument(text, d.limits);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(encode(*read), text);
  EXPECT_EQ(read->userDisabledKeys.back(), "x\"\n");
  EXPECT_EQ(skillPolicyRevision(d, 9, true), 7u);
  EXPECT_EQ(skillPolicyRevision(d, 9, false), 5u);
  EXPECT_EQ(skillPolicyRevision(d, 4, true), 5u);
}

// The override lookup answers 1 for an enabling override, -2 for a disabling one and 0 for
// none: a key the record lists in neither, a workspace without a record, and the first record of
// a workspace deciding over a later one. The enablement of a workspace skill follows it.
TEST(SkillEnablementLookup, TheWorkspaceOverrideIsOneMinusTwoOrZero) {
  SkillEnablementDocument d = defaultSkillEnablementDocument({});
  d.userDisabledKeys = {"gone", "off"};
  d.workspaces.push_back({7, 2, {"off", "on"}, {"mute"}});
  d.workspaces.push_back({7, 3, {"mute"}, {"on"}});
  d.workspaces.push_back({9, 4, {}, {"on"}});
  struct Case {
    const char* name;
    std::uint64_t workspace;
    std::string_view key;
    std::int32_t override;
    bool enabled;
  };
  const Case cases[] = {
      {"enabled over the user's list", 7, "off", 1, true},
      {"enabled", 7, "on", 1, true},
      {"disabled, first record decides", 7, "mute", -2, false},
      {"disabled in another workspace", 9, "on", -2, false},
      {"no override: the user's list", 7, "gone", 0, false},
      {"no override, not listed", 7, "free", 0, true},
      {"no record", 8, "on", 0, true},
      {"no record, the user's list", 8, "off", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<std::int32_t>(lookupWorkspaceSkillOverride(d.workspaces, c.workspace, c.key)), c.override);
    EXPECT_EQ(isSkillEnabled(d, {c.workspace, 1, true}, c.key), c.enabled);
    EXPECT_EQ(isSkillEnabledForScope(d, {c.workspace, 5, true}, c.key), c.enabled);
    // The personal scope reads no workspace record, whatever id it carries.
    const bool personal = !containsPolicyKey(c.key, d.userDisabledKeys);
    EXPECT_EQ(isSkillEnabled(d, {c.workspace, 1, false}, c.key), personal);
    EXPECT_EQ(isSkillEnabledForScope(d, {c.workspace, 1, false}, c.key), personal);
  }
  EXPECT_EQ(workspaceOverrideAnswer(SkillOverride::enabled), 1);
  EXPECT_EQ(workspaceOverrideAnswer(SkillOverride::disabled), -2);
  EXPECT_EQ(workspaceOverrideAnswer(SkillOverride::inherit), 0);
}

// The writer's two limits: the buffer, and the file's 524,288 bytes whatever the buffer holds.
// Keys match by their exact bytes: no prefix, no other case, and bytes above 0x7f after ASCII
// as the sorted lists keep them. Enabling a key again removes that key and no other.
TEST(SkillEnablementLookup, PolicyKeysMatchByExactBytes) {
  const std::vector<std::string> list = {"Skill", "skill", "skill-a", "skill\x7f", "skill\xc3\xa9"};
  ASSERT_TRUE(std::is_sorted(list.begin(), list.end()));
  struct Case {
    std::string_view key;
    std::optional<std::size_t> index;
  };
  const Case cases[] = {
      {"Skill", 0},  {"skill", 1}, {"skill-a", 2},      {"skill\x7f", 3}, {"skill\xc3\xa9", 4},
      {"SKILL", {}}, {"skil", {}}, {"skill-", {}},      {"skill-ab", {}},  {"skill\xc3", {}},
      {"", {}},      {"a", {}},    {"zzz", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key));
    EXPECT_EQ(findPolicyKeyIndex(list, c.key), c.index);
    EXPECT_EQ(containsPolicyKey(c.key, list), c.index.has_value());
  }
  EXPECT_EQ(findPolicyKeyIndex({}, "skill"), std::nullopt);

  SkillEnablementDocument d = defaultSkillEnablementDocument({});
  d.userDisabledKeys = list;
  auto copy = editSkillEnablement(d);
  ASSERT_TRUE(copy.has_value());
  EXPECT_THAT(applyUserSkillEnablement(*copy, {"skill-a", 1, true}), IsOkAndHolds(2u));
  EXPECT_EQ(copy->userDisabledKeys, (std::vector<std::string>{"Skill", "skill", "skill\x7f", "skill\xc3\xa9"}));
  EXPECT_THAT(applyUserSkillEnablement(*copy, {"skill-", 2, true}), IsOkAndHolds(2u));
  EXPECT_EQ(copy->userDisabledKeys.size(), 4u);
}

TEST(SkillEnablementWrite, ABufferTooSmallOrATextTooLargeIsRefused) {
  SkillEnablementDocument d = defaultSkillEnablementDocument({});
  for (char c : {'a', 'b', 'c'}) d.userDisabledKeys.push_back(std::string(200'000, c));
  std::vector<char> buffer(1 << 20);
  EXPECT_THAT(writeSkillEnablementDocument(buffer.data(), buffer.size(), d), ErrorIs(Error::StoreTooLarge));
  d.userDisabledKeys.pop_back();
  auto text = writeSkillEnablementDocument(buffer.data(), buffer.size(), d);
  ASSERT_TRUE(text.has_value());
  // The fresh text, two quoted keys and the comma between them.
  EXPECT_EQ(text->size(), encode(defaultSkillEnablementDocument({})).size() + 2 * 200'002u + 1u);
  EXPECT_THAT(writeSkillEnablementDocument(buffer.data(), text->size() - 1, d), ErrorIs(Error::StoreEncodeFailed));
  EXPECT_THAT(writeSkillEnablementDocument(buffer.data(), 0, d), ErrorIs(Error::StoreEncodeFailed));

  // The file's limit is inclusive: a text of exactly 524,288 bytes is written, one more is not.
  d.userDisabledKeys[1].resize(d.userDisabledKeys[1].size() + (kSkillStoreDocumentBytes - text->size()), 'b');
  auto largest = writeSkillEnablementDocument(buffer.data(), buffer.size(), d);
  ASSERT_TRUE(largest.has_value());
  EXPECT_EQ(largest->size(), kSkillStoreDocumentBytes);
  d.userDisabledKeys[1].push_back('b');
  EXPECT_THAT(writeSkillEnablementDocument(buffer.data(), buffer.size(), d), ErrorIs(Error::StoreTooLarge));
}

// A write killed just before its rename leaves the old file as it was and one temporary beside
// it, named for the enablement file (the start-up sweep deletes exactly these names) and holding
// the whole new text.
TEST(SkillEnablementWrite, TheTemporaryIsNamedForTheEnablementFileAndHoldsTheWholeText) {
  SkillTree tree;
  const std::string old = encode(defaultSkillEnablementDocument({}));
  tree.write("skill-enablement.json", old);
  SkillEnablementDocument d = defaultSkillEnablementDocument({});
  ASSERT_TRUE(applyUserSkillEnablement(d, {"x", 1, false}).has_value());
  const std::string text = encode(d);
  const pid_t pid = ::fork();
  if (pid == 0) {
    FaultingIo faulting(posixStoreIo());
    faulting.armKill(IoOp::renameAt, 1);
    (void)writeSkillEnablementFile(faulting.io(), tree.open(), text);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  std::vector<std::string> temporaries;
  for (const auto& e : std::filesystem::directory_iterator(tree.path())) {
    if (e.path().filename() != "skill-enablement.json") temporaries.push_back(e.path().filename());
  }
  ASSERT_EQ(temporaries.size(), 1u);
  EXPECT_THAT(temporaries[0], ::testing::MatchesRegex("\\.skill-enablement\\.[0-9a-f]{16}\\.tmp"));
  EXPECT_TRUE(isSkillStoreTemporaryName(temporaries[0]));
  EXPECT_EQ(tree.read(temporaries[0]), text);
  EXPECT_EQ(tree.read("skill-enablement.json"), old);
}

TEST(SkillEnablementRead, StrictRulesAndSortedKeys) {
  const SkillEnablementLimits limits;
  auto read = readSkillEnablementDocument(
      R"({"schema":1,"last_revision":4,"user":{"policy_revision":2,"disabled_skill_policy_keys":["b","a","ab"]},)"
      R"("workspaces":[{"workspace_id":3,"policy_revision":4,"enabled_override_skill_policy_keys":["a"],)"
      R"("disabled_override_skill_policy_keys":["b"]}]})",
      limits);
  ASSERT_TRUE(read.has_value());
  EXPECT_THAT(read->userDisabledKeys, ::testing::ElementsAre("a", "ab", "b"));
  EXPECT_EQ(encode(defaultSkillEnablementDocument(limits)),
            R"({"schema":1,"last_revision":1,"user":{"policy_revision":1,"disabled_skill_policy_keys":[]},"workspaces":[]})");
  const std::string ws = R"({"workspace_id":1,"policy_revision":1,"enabled_override_skill_policy_keys":[],)"
                         R"("disabled_override_skill_policy_keys":[]})";
  auto doc = [](std::string_view schema, std::string_view last, std::string_view userRev, std::string_view keys,
                std::string_view workspaces) {
    return std::string(R"({"schema":)") + std::string(schema) + R"(,"last_revision":)" + std::string(last) +
           R"(,"user":{"policy_revision":)" + std::string(userRev) + R"(,"disabled_skill_policy_keys":[)" +
           std::string(keys) + R"(]},"workspaces":[)" + std::string(workspaces) + "]}";
  };
  std::string seventeen;
  for (int i = 1; i <= 17; ++i) {
    seventeen += (i > 1 ? "," : "") + std::string(R"({"workspace_id":)") + std::to_string(i) +
                 R"(,"policy_revision":1,"enabled_override_skill_policy_keys":[],"disabled_override_skill_policy_keys":[]})";
  }
  std::string keys129;
  for (int i = 0; i < 129; ++i) keys129 += (i ? ",\"k" : "\"k") + std::to_string(i) + "\"";
  const std::string corrupt[] = {
      doc("1.0", "1", "1", "", ""),
      doc("2", "1", "1", "", ""),
      doc("1", "0", "1", "", ""),
      doc("1", "1", "2", "", ""),
      doc("1", "1", "1", R"("a","a")", ""),
      doc("1", "1", "1", R"("")", ""),
      doc("1", "1", "1", keys129, ""),
      doc("1", "1", "1", "", seventeen),
      doc("1", "1", "1", "", ws + "," + ws),
      doc("1", "1", "1", "", R"({"workspace_id":0,"policy_revision":1,"enabled_override_skill_policy_keys":[],"disabled_override_skill_policy_keys":[]})"),
      doc("1", "1", "1", "", R"({"workspace_id":2,"policy_revision":2,"enabled_override_skill_policy_keys":[],"disabled_override_skill_policy_keys":[]})"),
      doc("1", "1", "1", "", R"({"workspace_id":2,"policy_revision":1,"enabled_override_skill_policy_keys":["k"],"disabled_override_skill_policy_keys":["k"]})"),
      R"({"schema":1,"last_revision":1,"user":{"policy_revision":1,"disabled_skill_policy_keys":[]},"workspaces":[],"x":0})",
      "[]",
  };
  for (const std::string& text : corrupt) {
    SCOPED_TRACE(text.substr(0, 160));
    EXPECT_THAT(readSkillEnablementDocument(text, limits), ErrorIs(Error::StoreCorrupt));
  }
  EXPECT_THAT(readSkillEnablementDocument("", limits), ErrorIs(Error::StoreEmpty));
  EXPECT_THAT(readSkillEnablementDocument(std::string(524'289, ' '), limits), ErrorIs(Error::StoreTooLarge));
  // A key disabled for the user may also be a workspace override.
  EXPECT_TRUE(readSkillEnablementDocument(doc("1", "1", "1", R"("k")", R"({"workspace_id":2,"policy_revision":1,"enabled_override_skill_policy_keys":["k"],"disabled_override_skill_policy_keys":[]})"), limits).has_value());
}

TEST(SkillEnablementRead, TheLimitsOfTheDocumentAreInclusive) {
  const SkillEnablementLimits limits{2, 2, 3};
  const std::string ws = R"({"workspace_id":%,"policy_revision":1,"enabled_override_skill_policy_keys":[],)"
                         R"("disabled_override_skill_policy_keys":[]})";
  auto workspaces = [&](int n) {
    std::string out;
    for (int i = 1; i <= n; ++i) {
      std::string one = ws;
      one.replace(one.find('%'), 1, std::to_string(i));
      out += (i > 1 ? "," : "") + one;
    }
    return out;
  };
  auto doc = [](std::string_view keys, std::string_view list) {
    return std::string(R"({"schema":1,"last_revision":1,"user":{"policy_revision":1,"disabled_skill_policy_keys":[)") +
           std::string(keys) + R"(]},"workspaces":[)" + std::string(list) + "]}";
  };
  const std::string override3 = R"({"workspace_id":1,"policy_revision":1,"enabled_override_skill_policy_keys":["a","b","c"],)"
                                R"("disabled_override_skill_policy_keys":[]})";
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {doc(R"("abc","\u20ac")", ""), true},  // three bytes each, two keys
      {doc(R"("abcd")", ""), false},
      {doc(R"("a","b","c")", ""), false},
      {doc("", workspaces(2)), true},
      {doc("", workspaces(3)), false},
      {doc("", override3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = readSkillEnablementDocument(c.text, limits);
    if (c.accepted) {
      EXPECT_TRUE(read.has_value());
    } else {
      EXPECT_THAT(read, ErrorIs(Error::StoreCorrupt));
    }
  }
}

}  // namespace
}  // namespace app::skills
