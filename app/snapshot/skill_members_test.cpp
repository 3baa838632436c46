/*
 * Checks the JSON the skill snapshot writers produce by building a skill management state in
 * memory, rendering one value into a 64 KiB buffer and comparing the text, either whole or by the
 * fragment a case is about. SkillMembersTest holds a usable state with one personal catalog skill;
 * WorkspaceSkillTest derives from it and adds a Workbench row and a matching workspace slot, both
 * with id 7 and epoch 2. The tests change that shared state in place between renders, so their
 * loops undo a change or rebuild the fixture before the next case needs it. The fixtures own the
 * catalogs and free them in TearDown. The closing tests hand the writers a listing writer that
 * counts its calls, and cut the output at every length.
 */
#include "app/snapshot/skill_members.h"

#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/skills/skill_catalog.h"
#include "app/skills/skill_catalog_coordinator.h"
#include "app/skills/skill_test_support.h"
#include "app/snapshot/skill_listing.h"

namespace app::snapshot {
namespace {

using skills::SkillManagementState;

// One character repeated 64 times. The descriptor gives each digest field its own character ('1'
// for the skill id, 'b' for the catalog revision), so an expected text also shows that the writer
// took the right field.
std::string digest(char c) { return std::string(64, c); }

// A personal catalog as the engine describes one: "foo" from the home's agents folder (the home
// is the personal query's workspace root, so its scope is "workspace") and one issue.
std::string descriptor(std::string_view issueKey = {}) {
  // Only the issue's key varies. An empty issueKey is written as JSON null, so the issue names no
  // skill; "foo" ties it to the one skill, because provider, source scope and source instance are
  // already the same on both.
  return "{\"schema\":\"sorvik.skill-catalog/v1\",\"catalog_scope_id\":\"" + digest('a') + "\",\"catalog_revision\":\"" +
         digest('b') +
         "\",\"health\":\"degraded\",\"skills\":[{\"skill_id\":\"" + digest('1') +
         "\",\"skill_policy_key\":\"foo\",\"invocation_name\":\"foo\",\"source\":{\"provider_id\":\"agents.directory\","
         "\"source_scope\":\"workspace\",\"source_instance_id\":\"agents.workspace.default\",\"contribution_id\":\"" +
         digest('c') + "\"},\"content_revision\":\"" + digest('d') +
         "\",\"display_name\":\"foo\",\"description\":\"Does foo.\",\"argument_schema\":{\"schema\":"
         "\"sorvik.skill-arguments/v1\",\"max_values\":64,\"names\":[]}}],\"issues\":[{\"kind\":\"invalid\",\"code\":"
         "\"invalid_invocation_name\",\"reason\":null,\"skill_policy_key\":" +
         (issueKey.empty() ? std::string("null") : "\"" + std::string(issueKey) + "\"") +
         ",\"source_scope\":\"workspace\","
         "\"provider_id\":\"agents.directory\",\"source_instance_id\":\"agents.workspace.default\"}]}";
}

// Base state in which the stores are ready, the source settings are loaded and the personal slot
// holds a catalog. A test starts from here and spoils one condition at a time, so a changed output
// can be traced to that condition.
class SkillMembersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    skills::SkillStores& st = state_.stores;
    st.sourceSettingsLoaded = true;
    // Revision 3, then one switch per compatibility source in the order the management value lists
    // them: zoziri user, zoziri workspace, codex user, codex workspace. With {0, 0, 1, 0} only
    // "compat.codex.user" is on.
    st.sourceSettings = {3, {0, 0, 1, 0}};
    st.sourceSettingsHealth = skills::SourceSettingsHealth::ready;
    st.sourcesDirectory = 1;
    // The token is stored even while the settings are healthy, but is then shown as null. It
    // appears as "5" once the health calls for a recovery.
    st.sourceRecoveryToken = 5;
    st.managementHealth = skills::SkillStoreHealth::ready;
    st.management.loaded = true;
    st.enablementHealth = skills::SkillStoreHealth::ready;
    // The default document has no override, which is why "foo" is expected as enabled without any
    // further setup.
    st.enablement = skills::defaultSkillEnablementDocument({});
    state_.catalogs.home = "/home/u";
    auto c = skills::readSkillCatalogDescriptor(descriptor(), systemStateAllocator());
    // A fatal failure here skips the test body, but GoogleTest still runs TearDown, which then
    // meets a slot whose catalog was not filled.
    ASSERT_TRUE(c.has_value());
    skills::SkillCatalogSlot& slot = state_.catalogs.personal.slot;
    slot.catalog = *c;
    slot.state = 2;
    slot.selectionRevision = 1;
    // Read by position: 1 is shown as "agents.user.default", 3 as "compat.zoziri.user" and 5 as
    // "compat.codex.user". The 2 comes out as "checked" and unusableRoot(1) as "error" with the
    // reason "unsupported_entry"; what stands at position 3 does not show, because that source is
    // switched off.
    slot.statuses = {0, 2, 0, 0, 0, skills::unusableRoot(1), 0};
    slot.statusesPresent = true;
    state_.catalogs.personal.availability = skills::CatalogAvailability::degraded;
  }
  // Also runs after a test has dropped or emptied the slot, so the catalog passed here may already
  // hold no skills.
  void TearDown() override { skills::freeSkillCatalogCopy(state_.catalogs.personal.slot.catalog); }

  // Runs one writer over the fixture's state and returns just the bytes it produced: the sink
  // counts them in length, and the rest of the buffer is cut off. The inputs carry no Workbench
  // and no listing writer, so only personal elements can appear. The check is an EXPECT because a
  // fatal assertion cannot be used in a function that returns a value.
  template <typename Write>
  std::string render(Write write) {
    std::string buffer(1 << 16, '\0');
    OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    SnapshotText t{nullptr, sink};
    EXPECT_TRUE(write(SkillSnapshotInputs{&state_, nullptr, {}}, t).has_value());
    return buffer.substr(0, sink.length);
  }
  std::string catalog() {
    return render([](const SkillSnapshotInputs& in, SnapshotText& t) { return writePersonalSkillCatalog(in, t); });
  }
  std::string management() {
    return render([](const SkillSnapshotInputs& in, SnapshotText& t) { return writeSkillManagementSnapshot(in, t); });
  }

  // The writers get a pointer to this object, so a change made by a test shows at the next render
  // with no reload in between.
  SkillManagementState state_;
};

// Compares both values whole, which also fixes the order of the members. Revisions are written as
// quoted strings while "maxValues" is a bare number, and the skill whose source scope is
// "workspace" in the descriptor has to come out with a personal origin.
TEST_F(SkillMembersTest, ThePersonalCatalogAndItsManagementValue) {
  EXPECT_EQ(catalog(), "{\"availability\":\"degraded\",\"redacted\":false,\"revision\":\"" + digest('b') +
                           "\",\"selectionRevision\":\"1\",\"skills\":[{\"skillId\":\"" + digest('1') +
                           "\",\"invocationName\":\"foo\",\"displayName\":\"foo\",\"description\":\"Does foo.\","
                           "\"argumentNames\":[],\"maxValues\":64,\"enabled\":true}],\"issues\":[{\"code\":"
                           "\"invalid_invocation_name\",\"invocationName\":null}]}");
  // Three results here come from combining fields. The zoziri source is "disabled" by its switch
  // and not by its status, the recovery token is null although 5 is stored, because the settings
  // are ready, and the discovery list leaves out the workspace sources that the settings entries
  // still contain.
  EXPECT_EQ(management(),
            "{\"availability\":\"ready\",\"enablementAvailability\":\"ready\",\"sourceSettings\":{\"revision\":\"3\","
            "\"health\":\"ready\",\"entries\":["
            "{\"sourceId\":\"compat.zoziri.user\",\"enabled\":false,\"canSetEnabled\":true},"
            "{\"sourceId\":\"compat.zoziri.workspace\",\"enabled\":false,\"canSetEnabled\":true},"
            "{\"sourceId\":\"compat.codex.user\",\"enabled\":true,\"canSetEnabled\":true},"
            "{\"sourceId\":\"compat.codex.workspace\",\"enabled\":false,\"canSetEnabled\":true}],"
            "\"recovery\":{\"canReread\":false,\"canReset\":false,\"token\":null}},"
            "\"personalSourceDiscovery\":[{\"sourceId\":\"agents.user.default\",\"state\":\"checked\",\"reason\":null},"
            "{\"sourceId\":\"compat.zoziri.user\",\"state\":\"disabled\",\"reason\":null},"
            "{\"sourceId\":\"compat.codex.user\",\"state\":\"error\",\"reason\":\"unsupported_entry\"}],"
            "\"assets\":[{\"installId\":null,\"sourceKind\":\"external\",\"scope\":{\"kind\":\"personal\","
            "\"workspaceId\":null},\"origin\":{\"ecosystem\":\"agents\",\"scope\":\"personal\"},"
            "\"managementState\":\"externally_managed\",\"skillId\":\"" +
                digest('1') +
                "\",\"invocationName\":\"foo\",\"displayName\":\"foo\",\"description\":\"Does foo.\","
                "\"skillPolicyKey\":\"foo\",\"argumentNames\":[],\"maxValues\":64,\"canExport\":false,"
                "\"canReimport\":false,\"canUninstall\":false,\"canRetry\":false,\"enabled\":true,"
                "\"enablementState\":\"enabled\",\"canSetEnabled\":true,\"selectionRevision\":\"1\","
                "\"issueCodes\":[]}]}");
}

// A catalog whose shown texts were masked for a forgotten secret says so.
TEST_F(SkillMembersTest, AMaskedCatalogIsShownRedacted) {
  state_.catalogs.personal.slot.catalog.redacted = true;
  // rfind with position 0 can only match at the very start, so this is a prefix test: the flag
  // must be the second member of the value, whatever follows it.
  EXPECT_EQ(catalog().rfind("{\"availability\":\"degraded\",\"redacted\":true,", 0), 0u) << catalog();
}

// Without a catalog: one that was dropped (a forgotten secret in its keys, a changed source)
// shows that another is coming, whatever availability the old one left, unless nothing was ever
// asked; one never installed, or refused, shows the stored availability.
TEST_F(SkillMembersTest, ACatalogWithoutSkillsShowsWhetherOneIsComing) {
  using skills::CatalogAvailability;
  struct Case {
    bool dropped;
    CatalogAvailability stored;
    std::string_view shown;
    bool refreshing = false;  // a refresh job of the catalog in flight
  };
  // The first four rows and the next three differ in how the slot lost its catalog. With the same
  // stored "none", a dropped catalog shows "unavailable" and one never installed shows
  // "uninitialized". In the last three rows a job is set and the answer is "loading", even for the
  // dropped "none" that was "unavailable" above.
  const Case cases[] = {
      {true, CatalogAvailability::ready, "loading"},
      {true, CatalogAvailability::degraded, "loading"},
      {true, CatalogAvailability::unavailable, "loading"},
      {true, CatalogAvailability::none, "unavailable"},
      {false, CatalogAvailability::none, "uninitialized"},
      {false, CatalogAvailability::loading, "loading"},
      {false, CatalogAvailability::unavailable, "unavailable"},
      // A load under way is what the page is told, whatever the stored availability says.
      {false, CatalogAvailability::none, "loading", true},
      {false, CatalogAvailability::unavailable, "loading", true},
      {true, CatalogAvailability::none, "loading", true},
  };
  // Only its presence is read: a job is never touched by the writers.
  auto* inFlight = reinterpret_cast<skills::SkillCatalogJob*>(&state_);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.shown) + (c.dropped ? " dropped" : " empty") + (c.refreshing ? ", refreshing" : ""));
    skills::SkillCatalogSlot& slot = state_.catalogs.personal.slot;
    // Both calls leave the slot without a catalog, but in states the writer can tell apart. The
    // first round also releases the catalog that SetUp read.
    if (c.dropped) skills::discardSkillCatalog(state_.catalogs, slot);
    else skills::emptySkillCatalogSlot(state_.catalogs, slot);
    // Set after the slot was emptied, so that the writer sees the row's own word whatever the
    // calls above may have left there.
    state_.catalogs.personal.availability = c.stored;
    state_.catalogs.personal.job = c.refreshing ? inFlight : nullptr;
    EXPECT_EQ(catalog(), "{\"availability\":\"" + std::string(c.shown) +
                             "\",\"redacted\":false,\"revision\":null,\"selectionRevision\":null,\"skills\":[],"
                             "\"issues\":[]}");
  }
  // The pointer leads to the state itself and not to a job, so it must not stay behind for
  // anything that would treat it as one.
  state_.catalogs.personal.job = nullptr;
}

// When the settings cannot be used, what depends on them turns to null or "unavailable", although
// the old revision, switches and personal catalog are still in memory. The recovery object then
// says which way out is open.
TEST_F(SkillMembersTest, UnusableStoresShowNullsAndTheirRecovery) {
  struct Case {
    const char* name;
    skills::SourceSettingsHealth health;
    std::string_view recovery;
  };
  // A reread is offered for all five kinds. A reset is offered only for "corrupt" and "missing";
  // settings that failed to read, have an unsupported schema or are too large can be read again
  // but not reset from here.
  const Case cases[] = {
      {"corrupt", skills::SourceSettingsHealth::corrupt, "{\"canReread\":true,\"canReset\":true,\"token\":\"5\"}"},
      {"read_failed", skills::SourceSettingsHealth::readFailed, "{\"canReread\":true,\"canReset\":false,\"token\":\"5\"}"},
      {"missing", skills::SourceSettingsHealth::missing, "{\"canReread\":true,\"canReset\":true,\"token\":\"5\"}"},
      {"unsupported_schema", skills::SourceSettingsHealth::unsupportedSchema,
       "{\"canReread\":true,\"canReset\":false,\"token\":\"5\"}"},
      {"too_large", skills::SourceSettingsHealth::tooLarge, "{\"canReread\":true,\"canReset\":false,\"token\":\"5\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The loaded flag alone hides the stored values: revision 3 and the codex switch are still
    // set, yet the output must show null for both.
    state_.stores.sourceSettingsLoaded = false;
    state_.stores.sourceSettingsHealth = c.health;
    const std::string m = management();
    EXPECT_NE(m.find("\"sourceSettings\":{\"revision\":null,\"health\":\"" + std::string(c.name) + "\""), std::string::npos)
        << m;
    // An unknown switch must be null and not false, since false would tell the page that the
    // source had been turned off. The search covers the whole value, so the skill elements are
    // held to the same rule.
    EXPECT_EQ(m.find("\"enabled\":false"), std::string::npos) << m;
    EXPECT_NE(m.find("{\"sourceId\":\"compat.codex.user\",\"enabled\":null,\"canSetEnabled\":false}"), std::string::npos);
    EXPECT_NE(m.find(std::string("\"recovery\":") + std::string(c.recovery)), std::string::npos) << m;
    EXPECT_NE(m.find("\"personalSourceDiscovery\":null"), std::string::npos) << m;
    // The personal catalog follows the source settings too: its slot still holds "foo", but the
    // listing has to say "unavailable".
    EXPECT_NE(catalog().find("\"availability\":\"unavailable\""), std::string::npos);
  }
  // An exhausted recovery token allows nothing.
  state_.stores.sourceRecoveryToken = UINT64_MAX;
  // The health is still the last row's, "too_large", which offered a reread with token 5. The only
  // change is the token at its largest value, so the refusal comes from the token.
  EXPECT_NE(management().find("\"recovery\":{\"canReread\":false,\"canReset\":false,\"token\":null}"), std::string::npos);

  // Enablement corrupt: the settings loaded again, enablement unknown on every element.
  state_.stores.sourceSettingsLoaded = true;
  state_.stores.sourceRecoveryToken = 5;
  state_.stores.enablementHealth = skills::SkillStoreHealth::corrupt;
  const std::string m = management();
  EXPECT_NE(m.find("\"enablementAvailability\":\"corrupt\""), std::string::npos);
  // The slot still holds selection revision 1. It is hidden together with the enablement, so the
  // page gets no revision to base a change on while the store is corrupt.
  EXPECT_NE(m.find("\"enabled\":null,\"enablementState\":null,\"canSetEnabled\":false,\"selectionRevision\":null"),
            std::string::npos)
      << m;
}

// Enablement is shown, and may be set, only while the enablement store holds a document that can
// be trusted: ready, or ready before a write that failed; never while it is unread, unreadable,
// corrupt or of unknown outcome.
TEST_F(SkillMembersTest, EnablementIsKnownOnlyWhileItsStoreCanBeTrusted) {
  using skills::SkillStoreHealth;
  // The four members stand next to each other in an element and have to switch together. Searching
  // for the whole run catches a mixture, such as a null "enabled" beside a true "canSetEnabled",
  // since that would match neither text.
  const std::string known = "\"enabled\":true,\"enablementState\":\"enabled\",\"canSetEnabled\":true,"
                            "\"selectionRevision\":\"1\"";
  const std::string unknown = "\"enabled\":null,\"enablementState\":null,\"canSetEnabled\":false,"
                              "\"selectionRevision\":null";
  struct Case {
    SkillStoreHealth health;
    std::string_view word;
    bool known;
  };
  // "write_failed" is the row to notice: the store is not healthy, but the document in memory is
  // still the one from before the write, so it counts as known. After "outcome_unknown" nobody can
  // say which document is stored, so it does not.
  const Case cases[] = {
      {SkillStoreHealth::unavailable, "unavailable", false}, {SkillStoreHealth::ready, "ready", true},
      {SkillStoreHealth::readFailed, "read_failed", false},  {SkillStoreHealth::corrupt, "corrupt", false},
      {SkillStoreHealth::writeFailed, "write_failed", true}, {SkillStoreHealth::outcomeUnknown, "outcome_unknown", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    state_.stores.enablementHealth = c.health;
    const std::string m = management();
    EXPECT_NE(m.find("\"enablementAvailability\":\"" + std::string(c.word) + "\""), std::string::npos) << m;
    EXPECT_NE(m.find(c.known ? known : unknown), std::string::npos) << m;
  }
}

// With no catalog skill named "pdf" to draw on, the element falls back on the record: the folder
// name serves as invocation name and display name, the description is empty, and the skill id,
// policy key and enablement are null. The offers do not depend on a catalog match, so export,
// reimport and uninstall stay open.
TEST_F(SkillMembersTest, AnInstalledSkillWithoutACatalogSkill) {
  skills::SkillAssetRecord a;
  a.targetEntry = "pdf";
  // The id is 16 bytes, written in order as two hexadecimal digits each. Setting the last byte to
  // 0xab gives thirty zeros followed by "ab", which would show a reversed order or a lost leading
  // zero.
  a.installId[15] = 0xab;
  a.sourceKind = skills::SkillSourceKind::localDirectory;
  state_.stores.management.assets.push_back(a);
  const std::string m = management();
  EXPECT_NE(m.find("{\"installId\":\"000000000000000000000000000000ab\",\"sourceKind\":\"local_directory\","
                   "\"scope\":{\"kind\":\"personal\",\"workspaceId\":null},\"origin\":null,\"managementState\":\"ready\","
                   "\"skillId\":null,\"invocationName\":\"pdf\",\"displayName\":\"pdf\",\"description\":\"\","
                   "\"skillPolicyKey\":null,\"argumentNames\":[],\"maxValues\":0,\"canExport\":true,\"canReimport\":true,"
                   "\"canUninstall\":true,\"canRetry\":false,\"enabled\":null"),
            std::string::npos)
      << m;
  // The catalog skill "foo" is still listed as an external element behind it.
  EXPECT_NE(m.find("},{\"installId\":null,\"sourceKind\":\"external\""), std::string::npos);
}

// The page shows an installed skill by its folder as it is now: one whose "SKILL.md" was
// deleted, whose folder went or was replaced by a file is "missing" with the reason, and cannot
// be exported or reimported; it can still be uninstalled.
TEST_F(SkillMembersTest, AnInstalledSkillShowsItsFolderAsItIsNow) {
  skills::testing::SkillTree tree;
  tree.write("home/.agents/skills/pdf/SKILL.md", "---\nname: pdf\n---\n");
  // This test works on real files, so the state needs an io that reaches them and a home inside
  // the tree. The skill's folder is found from that home, as ".agents/skills/" and the record's
  // target entry.
  state_.io = posixStoreIo();
  state_.catalogs.home = tree.file("home");
  skills::SkillAssetRecord a;
  a.targetEntry = "pdf";
  a.installId[15] = 0xab;
  a.sourceKind = skills::SkillSourceKind::localDirectory;
  state_.stores.management.assets.push_back(a);
  // The undamaged folder is checked first, so the changes expected below can only come from the
  // damage.
  const std::string whole = management();
  EXPECT_NE(whole.find("\"managementState\":\"ready\""), std::string::npos) << whole;
  EXPECT_NE(whole.find("\"canExport\":true,\"canReimport\":true,\"canUninstall\":true"), std::string::npos) << whole;
  EXPECT_NE(whole.find("\"issueCodes\":[]"), std::string::npos) << whole;

  struct Case {
    const char* name;
    void (*damage)(const skills::testing::SkillTree&);
    std::string_view issue;
  };
  // The damages build on each other in one tree that is not restored, so the order of the rows
  // matters. The first leaves an empty folder, the second needs the name free before it can put a
  // file there, and the third removes that file, which remove_all does as readily as a folder. If
  // the folder went first, removing "SKILL.md" would find nothing and the issue would be
  // "asset_unavailable" instead.
  const Case cases[] = {
      {"SKILL.md deleted",
       [](const skills::testing::SkillTree& t) { std::filesystem::remove(t.file("home/.agents/skills/pdf/SKILL.md")); },
       "invalid_definition"},
      {"folder replaced by a file",
       [](const skills::testing::SkillTree& t) {
         std::filesystem::remove_all(t.file("home/.agents/skills/pdf"));
         t.write("home/.agents/skills/pdf", "x");
       },
       "unsupported_entry"},
      {"folder gone",
       [](const skills::testing::SkillTree& t) { std::filesystem::remove_all(t.file("home/.agents/skills/pdf")); },
       "asset_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.damage(tree);
    // Nothing in the state is updated after the damage. The new result shows that the folder is
    // looked at on each render and not remembered from the one before.
    const std::string m = management();
    EXPECT_NE(m.find("\"origin\":null,\"managementState\":\"missing\""), std::string::npos) << m;
    EXPECT_NE(m.find("\"canExport\":false,\"canReimport\":false,\"canUninstall\":true"), std::string::npos) << m;
    EXPECT_NE(m.find("\"issueCodes\":[\"" + std::string(c.issue) + "\"]"), std::string::npos) << m;
  }
}

// Discovery without stored results has two outcomes: null while no listing is under way, and a row
// per source while one is. A source that is switched off stays "disabled" in those rows and does
// not become "checking", since no answer is awaited for it.
TEST_F(SkillMembersTest, DiscoveryWhileLoadingAndWithoutResults) {
  skills::SkillCatalogSlot& slot = state_.catalogs.personal.slot;
  slot.statusesPresent = false;
  state_.catalogs.personal.availability = skills::CatalogAvailability::ready;
  EXPECT_NE(management().find("\"personalSourceDiscovery\":null"), std::string::npos);
  state_.catalogs.personal.availability = skills::CatalogAvailability::loading;
  EXPECT_NE(management().find("\"personalSourceDiscovery\":[{\"sourceId\":\"agents.user.default\",\"state\":\"checking\","
                              "\"reason\":null},{\"sourceId\":\"compat.zoziri.user\",\"state\":\"disabled\",\"reason\":null},"
                              "{\"sourceId\":\"compat.codex.user\",\"state\":\"checking\",\"reason\":null}]"),
            std::string::npos);
  // Without a known personal skill root there is nothing to discover, even while loading.
  state_.catalogs.home.reset();
  EXPECT_NE(management().find("\"personalSourceDiscovery\":null"), std::string::npos) << management();
}

// A catalog skill's origin is shown only for a skill of a directory source with an origin path
// whose origin source is one the scope knows.
TEST_F(SkillMembersTest, AnOriginIsShownOnlyForAKnownDirectorySource) {
  struct Case {
    const char* name;
    void (*set)(skills::SkillEntry&);
    std::string_view origin;
  };
  // The two compatibility rows keep the source scope "workspace", because the personal query
  // treats the home as its workspace root, and must still be shown as personal. The last three
  // rows each break one condition for an origin and leave the others intact.
  const Case cases[] = {
      {"the home's agents folder", [](skills::SkillEntry&) {}, "{\"ecosystem\":\"agents\",\"scope\":\"personal\"}"},
      {"a user compatibility row",
       [](skills::SkillEntry& e) {
         e.sourceInstanceId = "compat.codex.user";
         e.sourceScope = skills::SkillSourceScope::workspace;
       },
       "{\"ecosystem\":\"codex\",\"scope\":\"personal\"}"},
      {"the other user compatibility row",
       [](skills::SkillEntry& e) {
         e.sourceInstanceId = "compat.zoziri.user";
         e.sourceScope = skills::SkillSourceScope::workspace;
       },
       "{\"ecosystem\":\"zoziri\",\"scope\":\"personal\"}"},
      {"no origin path", [](skills::SkillEntry& e) { e.contributionId = {}; }, "null"},
      {"not a directory source", [](skills::SkillEntry& e) { e.providerId = "orvane.builtin"; }, "null"},
      {"an unknown origin source", [](skills::SkillEntry& e) { e.sourceInstanceId = "agents.elsewhere"; }, "null"},
  };
  skills::SkillEntry& entry = state_.catalogs.personal.slot.catalog.skills[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row edits the catalog's own entry, so a copy is kept and put back. Without it the
    // provider or path changed by one row would decide the result of the next.
    const skills::SkillEntry kept = entry;
    c.set(entry);
    const std::string m = management();
    // The text searched for begins at the external element and runs on to "managementState", so it
    // cannot match an installed skill, and the origin must be the complete value.
    EXPECT_NE(m.find("\"installId\":null,\"sourceKind\":\"external\",\"scope\":{\"kind\":\"personal\","
                     "\"workspaceId\":null},\"origin\":" +
                     std::string(c.origin) + ",\"managementState\""),
              std::string::npos)
        << m;
    entry = kept;
  }
}

// The personal catalog's issues concern the personal elements they name: a catalog skill by its
// key under the same sources, an installed skill without a catalog skill by its folder in the
// home's agents folder.
TEST_F(SkillMembersTest, APersonalIssueConcernsThePersonalElementItNames) {
  skills::SkillAssetRecord a;
  a.targetEntry = "pdf";
  state_.stores.management.assets.push_back(a);
  skills::SkillIssue& issue = state_.catalogs.personal.slot.catalog.issues[0];
  struct Case {
    std::string_view key;
    std::string_view assetCodes, externalCodes;
  };
  const Case cases[] = {
      {"foo", "[]", "[\"invalid_invocation_name\"]"},
      {"pdf", "[\"invalid_invocation_name\"]", "[]"},
      {"csv", "[]", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The fixture's personal issue has no key, so both the key and the flag that says it is
    // present must be set. With the flag off the key would not count.
    issue.skillPolicyKey = c.key;
    issue.hasSkillPolicyKey = true;
    const std::string m = management();
    // An installed skill has a quoted id and a catalog skill has null, so the opening quote in the
    // first search is what separates the two elements.
    const std::size_t asset = m.find("\"installId\":\"");
    const std::size_t external = m.find("\"installId\":null");
    ASSERT_NE(asset, std::string::npos) << m;
    ASSERT_NE(external, std::string::npos) << m;
    // Compares positions, not mere presence. The first "issueCodes" after the element's start must
    // be the one with the expected list. For the key "pdf" the catalog skill's empty list comes
    // later in the text, so a plain search for "[]" from the asset would succeed wrongly; here its
    // position differs and the check fails.
    EXPECT_EQ(m.find("\"issueCodes\":" + std::string(c.assetCodes), asset), m.find("\"issueCodes\":", asset)) << m;
    EXPECT_EQ(m.find("\"issueCodes\":" + std::string(c.externalCodes), external), m.find("\"issueCodes\":", external))
        << m;
  }
}

// A skill left mid-change offers a retry only while the retry command could act on its scope: no
// task of the scope in the middle of a run or a compaction, and a project's workspace still in
// the epoch its skill slot knows and usable.
TEST_F(SkillMembersTest, ARetryIsOfferedOnlyWhileItsScopeMayBeActedOn) {
  // SetUp leaves the personal catalog degraded, and that alone blocks a personal retry, as a row
  // below shows. It has to be ready before any other condition can be tested.
  state_.catalogs.personal.availability = skills::CatalogAvailability::ready;
  skills::SkillCatalogWorkspace slot;
  slot.id = 7;
  slot.epoch = 2;
  slot.catalogReady = 1;
  slot.present = true;
  state_.catalogs.workspaces.push_back(std::move(slot));
  skills::SkillAssetRecord personal;
  personal.targetEntry = "pdf";
  // An attached recovery record is what makes the asset one left mid-change. The project asset is
  // copied from this one afterwards and so gets the record too; the two then differ in scope and
  // folder name, and the name is how their elements are found in the output.
  personal.recovery = skills::SkillAssetRecovery{};
  skills::SkillAssetRecord project = personal;
  project.isProject = true;
  project.workspaceId = 7;
  project.targetEntry = "csv";

  // Writes the management member over `w` with both assets and checks each one's "canRetry".
  const auto expectRetries = [&](const Workbench& w, bool personalRetry, bool projectRetry) {
    state_.stores.management.assets = {personal, project};
    std::string buffer(1 << 16, '\0');
    OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    SnapshotText t{nullptr, sink};
    // A fatal assertion ends only this lambda, not the test, so the caller's loop goes on to the
    // next case.
    ASSERT_TRUE(writeSkillManagementSnapshot(SkillSnapshotInputs{&state_, &w, {}}, t).has_value());
    const std::string m = buffer.substr(0, sink.length);
    const std::size_t pdf = m.find("\"invocationName\":\"pdf\"");
    const std::size_t csv = m.find("\"invocationName\":\"csv\"");
    ASSERT_NE(pdf, std::string::npos) << m;
    ASSERT_NE(csv, std::string::npos) << m;
    // "canRetry" with its quotes and colon is 11 characters long, so the four characters after it
    // are "true", or "fals" for a false value. The search starts at the element's name, which is
    // written before its offers.
    auto retry = [&](std::size_t from) { return m.substr(m.find("\"canRetry\":", from) + 11, 4) == "true"; };
    EXPECT_EQ(retry(pdf), personalRetry) << m;
    EXPECT_EQ(retry(csv), projectRetry) << m;
  };

  struct Case {
    const char* name;
    std::uint64_t rowEpoch;
    std::uint8_t busyTaskWorkspace;  // 0: no busy task; 1: one outside workspace 7; 7: one in it
    std::uint8_t rowVisible;
    bool personalRetry, projectRetry;
    // A refresh of the personal or of the workspace's catalog in flight, and the personal
    // catalog's stored availability.
    bool personalRefresh = false, workspaceRefresh = false;
    skills::CatalogAvailability personalAvailability = skills::CatalogAvailability::ready;
  };
  // The two scopes are blocked by different things. A busy task blocks the personal retry wherever
  // it runs, but blocks the project retry only in workspace 7. A row epoch of 3 against the slot's
  // 2, or a hidden row, stops only the project. A refresh blocks the scope whose catalog it
  // refreshes and leaves the other alone.
  const Case cases[] = {
      {"nothing in the way", 2, 0, 1, true, true},
      {"a task elsewhere compacts", 2, 1, 1, false, true},
      {"a task of the workspace compacts", 2, 7, 1, false, false},
      {"the workspace was chosen again", 3, 0, 1, true, false},
      {"the workspace is hidden", 2, 0, 0, true, false},
      {"the personal catalog refreshes", 2, 0, 1, false, true, true, false},
      {"the workspace catalog refreshes", 2, 0, 1, true, false, false, true},
      {"the personal catalog is loading", 2, 0, 1, false, true, false, false, skills::CatalogAvailability::loading},
      {"the personal catalog is degraded", 2, 0, 1, false, true, false, false, skills::CatalogAvailability::degraded},
  };
  // Only its presence is read: a job is never touched by the writers.
  auto* inFlight = reinterpret_cast<skills::SkillCatalogJob*>(&personal);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.catalogs.personal.job = c.personalRefresh ? inFlight : nullptr;
    state_.catalogs.workspaces[0].scope.job = c.workspaceRefresh ? inFlight : nullptr;
    state_.catalogs.personal.availability = c.personalAvailability;
    // The task's list points at this row without copying it, so the row is declared before the
    // Workbench and stays alive through the check.
    CompactionRow compaction;  // a compaction under way: its row there, nothing published yet
    compaction.present = 1;
    compaction.id = 2;
    // A new Workbench for each row, so that a busy task or a changed epoch from the row before
    // cannot carry over.
    auto w = std::make_unique<Workbench>();
    WorkspaceRow& row = w->workspaces[0];
    row.present = 1;
    row.id = 7;
    row.epoch = c.rowEpoch;
    row.visible = c.rowVisible;
    if (c.busyTaskWorkspace != 0) {
      TaskSlot& task = w->tasks[0];
      task.present = 1;
      task.id = 1;
      task.workspaceId = c.busyTaskWorkspace;
      task.compacts = List<CompactionRow>{&compaction, 1};
      task.activeOperationKind = 2;
      // Names the compaction row by its id, 2. The task, its list and this id together make up the
      // compaction under way.
      task.activeOperationId = 2;
    }
    expectRetries(*w, c.personalRetry, c.projectRetry);
  }
  // The pointers lead to a local asset record, not to a job, and a job in place would also block
  // the retries that the second table expects.
  state_.catalogs.personal.job = nullptr;
  state_.catalogs.workspaces[0].scope.job = nullptr;
  state_.catalogs.personal.availability = skills::CatalogAvailability::ready;

  // Each condition of the skill state on its own, with both scopes otherwise free.
  struct StateCase {
    const char* name;
    void (*set)(SkillManagementState&);
    bool personalRetry, projectRetry;
  };
  // The first three conditions concern the skill state as a whole and close both scopes. A missing
  // home closes only the personal one, since a project skill does not live there, and the three
  // slot conditions close only the project one.
  const StateCase stateCases[] = {
      {"nothing in the way", [](SkillManagementState&) {}, true, true},
      {"the skill state closes", [](SkillManagementState& s) { s.skillStateClosing = true; }, false, false},
      {"a source operation in flight", [](SkillManagementState& s) { s.skillOperationBusy = true; }, false, false},
      {"the asset list not loaded", [](SkillManagementState& s) { s.stores.management.loaded = false; }, false, false},
      {"no personal skill root", [](SkillManagementState& s) { s.catalogs.home.reset(); }, false, true},
      {"the workspace slot not enabled", [](SkillManagementState& s) { s.catalogs.workspaces[0].catalogReady = 0; },
       true, false},
      {"the workspace slot held", [](SkillManagementState& s) { s.catalogs.workspaces[0].personalOnly = true; }, true,
       false},
      {"no workspace slot", [](SkillManagementState& s) { s.catalogs.workspaces[0].present = false; }, true, false},
  };
  // One Workbench serves all these rows, because they change the skill state alone.
  auto w = std::make_unique<Workbench>();
  WorkspaceRow& row = w->workspaces[0];
  row.present = 1;
  row.id = 7;
  row.epoch = 2;
  row.visible = 1;
  for (const StateCase& c : stateCases) {
    SCOPED_TRACE(c.name);
    c.set(state_);
    expectRetries(*w, c.personalRetry, c.projectRetry);
    // Puts back every field that some row of the table may have changed, without asking which row
    // ran. A new row that touches another field needs its own line here, or it will affect the
    // rows after it.
    state_.skillStateClosing = false;
    state_.skillOperationBusy = false;
    state_.stores.management.loaded = true;
    state_.catalogs.home = "/home/u";
    state_.catalogs.workspaces[0].catalogReady = 1;
    state_.catalogs.workspaces[0].personalOnly = false;
    state_.catalogs.workspaces[0].present = true;
  }
}

// The settings counter (the revision floor) at its largest allows no source action, as the
// exhausted recovery token does: the recovery command would refuse.
TEST_F(SkillMembersTest, AnExhaustedSettingsCounterAllowsNoSourceAction) {
  state_.stores.sourceSettingsLoaded = false;
  state_.stores.sourceSettingsHealth = skills::SourceSettingsHealth::corrupt;
  // Tests both sides of the limit: one below the largest value still allows a reread and a reset
  // with token 5, and the largest value allows neither and hides the token.
  state_.stores.sourceRevisionFloor = UINT64_MAX - 1;
  EXPECT_NE(management().find("\"recovery\":{\"canReread\":true,\"canReset\":true,\"token\":\"5\"}"), std::string::npos);
  state_.stores.sourceRevisionFloor = UINT64_MAX;
  EXPECT_NE(management().find("\"recovery\":{\"canReread\":false,\"canReset\":false,\"token\":null}"), std::string::npos)
      << management();
  state_.stores.sourceSettingsLoaded = true;
  // The same limit with the settings loaded. The codex switch is still shown as on, because its
  // value is known; only the offer to change it goes, since no higher revision is left for the new
  // document.
  state_.stores.sourceSettings.revision = UINT64_MAX;
  const std::string m = management();
  EXPECT_NE(m.find("{\"sourceId\":\"compat.codex.user\",\"enabled\":true,\"canSetEnabled\":false}"), std::string::npos)
      << m;
  // Each other condition of the actions on its own.
  state_.stores.sourceRevisionFloor = 3;
  state_.stores.sourceSettings.revision = 3;
  struct Case {
    const char* name;
    void (*set)(SkillManagementState&);
  };
  const Case cases[] = {
      {"no source folder", [](SkillManagementState& s) { s.stores.sourcesDirectory = -1; }},
      {"shutting down", [](SkillManagementState& s) { s.skillStateClosing = true; }},
      {"an operation in flight", [](SkillManagementState& s) { s.skillOperationBusy = true; }},
      {"token exhausted", [](SkillManagementState& s) { s.stores.sourceRecoveryToken = UINT64_MAX; }},
  };
  // Shows first that a source switch can be set in this state. The loop checks that such an entry
  // is absent, and would otherwise pass even if none had ever been offered.
  EXPECT_NE(management().find("\"enabled\":true,\"canSetEnabled\":true}"), std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkillManagementState& s = state_;
    // The directory and token are saved and put back as they were, so each row is judged with the
    // other conditions still met.
    const int directory = s.stores.sourcesDirectory;
    const std::uint64_t token = s.stores.sourceRecoveryToken;
    c.set(s);
    // A source entry's flag, not an element's (which ends in the selection revision).
    EXPECT_EQ(management().find("\"canSetEnabled\":true}"), std::string::npos);
    s.stores.sourcesDirectory = directory;
    s.stores.sourceRecoveryToken = token;
    s.skillStateClosing = false;
    s.skillOperationBusy = false;
  }
}

// A workspace's values: its catalog while its slot is enabled, its discovery with all six
// sources while the slot is of the same epoch, enabled and not held and the personal root is
// known, and in "skillManagement" its catalog's skills in project scope, with the workspace's
// own override as the enablement state.
class WorkspaceSkillTest : public SkillMembersTest {
 protected:
  // Adds workspace 7 on top of the personal state. The row is the second in the Workbench while
  // the slot is the first in its list, so the two belong together by id and epoch and not by
  // position.
  void SetUp() override {
    SkillMembersTest::SetUp();
    workbench_ = std::make_unique<Workbench>();
    WorkspaceRow& row = workbench_->workspaces[1];
    row.present = 1;
    row.id = 7;
    row.epoch = 2;
    row.visible = 1;
    skills::SkillCatalogWorkspace w;
    w.id = 7;
    w.epoch = 2;
    w.catalogReady = 1;
    w.present = true;
    // Read separately from the personal catalog, so each slot has its own catalog to free. Here
    // the issue names "foo", which makes it concern the one skill in this catalog.
    auto c = skills::readSkillCatalogDescriptor(descriptor("foo"), systemStateAllocator());
    ASSERT_TRUE(c.has_value());
    w.scope.slot.catalog = *c;
    w.scope.slot.state = 2;
    // Different from the personal slot's 1, so a selection revision in the output tells which of
    // the two catalogs it was taken from.
    w.scope.slot.selectionRevision = 9;
    // Positions 1 to 6 are the six sources in the order of the discovery list. At position 1 the
    // value 2 shows as "checked", at position 2 the value 1 shows as "missing", and the two
    // unusable roots show as "error", with "unreadable" for 0 and "changed" for 3.
    w.scope.slot.statuses = {0, 2, 1, 2, 2, skills::unusableRoot(0), skills::unusableRoot(3)};
    w.scope.slot.statusesPresent = true;
    w.scope.availability = skills::CatalogAvailability::ready;
    // The slot moves into the list only once it is complete; from here on it must be reached
    // through slot(), as w has been moved from.
    state_.catalogs.workspaces.push_back(std::move(w));
    // Replaces the base switches so that both codex sources are on and both zoziri sources are
    // off. The revision stays 3.
    state_.stores.sourceSettings.sources = {0, 0, 1, 1};
  }
  // Frees the workspace catalogs before the list that holds them is cleared, and then lets the
  // base free the personal one. Clearing matters because some tests call TearDown and SetUp
  // themselves: SetUp appends a slot, and slot() takes the first, which would otherwise be the old
  // one with its freed catalog.
  void TearDown() override {
    for (skills::SkillCatalogWorkspace& w : state_.catalogs.workspaces) skills::freeSkillCatalogCopy(w.scope.slot.catalog);
    state_.catalogs.workspaces.clear();
    SkillMembersTest::TearDown();
  }

 public:
  // These accessors are public because the case tables hold plain functions that take a
  // WorkspaceSkillTest&. Inside a test's own derived class, C++ does not allow protected members
  // to be reached through a reference to the base.
  skills::SkillCatalogWorkspace& slot() { return state_.catalogs.workspaces.front(); }
  SkillManagementState& skillState() { return state_; }
  Workbench& workbench() { return *workbench_; }

 protected:
  // Works like render but passes the Workbench in the inputs. The management writer needs it to
  // find the workspace rows, without which no catalog skill in project scope would be listed.
  template <typename Write>
  std::string withWorkbench(Write write) {
    std::string buffer(1 << 16, '\0');
    OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    SnapshotText t{nullptr, sink};
    EXPECT_TRUE(write(SkillSnapshotInputs{&state_, workbench_.get(), {}}, t).has_value());
    return buffer.substr(0, sink.length);
  }
  // The epoch is the one the caller believes the workspace to be in. The default, 2, agrees with
  // the slot; another value stands for a caller that has moved on.
  std::string discovery(std::uint64_t epoch = 2) {
    return withWorkbench([&](const SkillSnapshotInputs& in, SnapshotText& t) {
      return writeWorkspaceSkillSourceDiscovery(in, t, 7, epoch);
    });
  }
  std::string workspaceCatalog() {
    return withWorkbench(
        [](const SkillSnapshotInputs& in, SnapshotText& t) { return writeWorkspaceSkillCatalog(in, t, 7); });
  }
  std::string workspaceManagement() {
    return withWorkbench(
        [](const SkillSnapshotInputs& in, SnapshotText& t) { return writeSkillManagementSnapshot(in, t); });
  }

  std::unique_ptr<Workbench> workbench_;
};

TEST_F(WorkspaceSkillTest, TheWorkspaceDiscoveryAndWhenItIsShown) {
  // Both zoziri positions hold the same 2 that reads as "checked" for the first source, but they
  // must appear as "disabled": the switch is looked at before the result.
  EXPECT_EQ(discovery(),
            "[{\"sourceId\":\"agents.user.default\",\"state\":\"checked\",\"reason\":null},"
            "{\"sourceId\":\"agents.workspace.default\",\"state\":\"missing\",\"reason\":null},"
            "{\"sourceId\":\"compat.zoziri.user\",\"state\":\"disabled\",\"reason\":null},"
            "{\"sourceId\":\"compat.zoziri.workspace\",\"state\":\"disabled\",\"reason\":null},"
            "{\"sourceId\":\"compat.codex.user\",\"state\":\"error\",\"reason\":\"unreadable\"},"
            "{\"sourceId\":\"compat.codex.workspace\",\"state\":\"error\",\"reason\":\"changed\"}]");
  // Results found for epoch 2 are not shown to a caller at epoch 3. The answer is null, not the
  // older list.
  EXPECT_EQ(discovery(3), "null");
  struct Case {
    const char* name;
    void (*set)(WorkspaceSkillTest&);
  };
  const Case cases[] = {
      {"settings not loaded", [](WorkspaceSkillTest& t) { t.skillState().stores.sourceSettingsLoaded = false; }},
      {"slot not enabled", [](WorkspaceSkillTest& t) { t.slot().catalogReady = 0; }},
      {"slot held", [](WorkspaceSkillTest& t) { t.slot().personalOnly = true; }},
      {"no personal root", [](WorkspaceSkillTest& t) { t.skillState().catalogs.home.reset(); }},
      {"no slot", [](WorkspaceSkillTest& t) { t.slot().present = false; }},
      {"no results, not listing",
       [](WorkspaceSkillTest& t) {
         t.slot().scope.slot.statusesPresent = false;
         t.slot().scope.availability = skills::CatalogAvailability::degraded;
         t.slot().scope.availability = skills::CatalogAvailability::ready;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilds the fixture by hand so that each row starts from the full state. The calls must
    // stay paired, since GoogleTest runs TearDown once more at the end. SetUp does not clear the
    // asset list, so a test that adds assets cannot rely on this to remove them.
    TearDown();
    SetUp();
    c.set(*this);
    EXPECT_EQ(discovery(), "null");
  }
  // Without results while the stored availability lists (degraded): every enabled source checking.
  TearDown();
  SetUp();
  slot().scope.slot.statusesPresent = false;
  slot().scope.availability = skills::CatalogAvailability::degraded;
  EXPECT_EQ(discovery(),
            "[{\"sourceId\":\"agents.user.default\",\"state\":\"checking\",\"reason\":null},"
            "{\"sourceId\":\"agents.workspace.default\",\"state\":\"checking\",\"reason\":null},"
            "{\"sourceId\":\"compat.zoziri.user\",\"state\":\"disabled\",\"reason\":null},"
            "{\"sourceId\":\"compat.zoziri.workspace\",\"state\":\"disabled\",\"reason\":null},"
            "{\"sourceId\":\"compat.codex.user\",\"state\":\"checking\",\"reason\":null},"
            "{\"sourceId\":\"compat.codex.workspace\",\"state\":\"checking\",\"reason\":null}]");
}

// The slot's stored availability is "ready", yet the listing says "degraded": while a catalog is
// present, its own health is what shows. Once the slot is not enabled or the settings are not
// loaded, the same catalog is withheld and the value reads "unavailable".
TEST_F(WorkspaceSkillTest, TheWorkspaceCatalogWhileItsSlotIsEnabled) {
  EXPECT_EQ(workspaceCatalog().rfind("{\"availability\":\"degraded\",\"redacted\":false,\"revision\":\"" + digest('b') +
                                         "\",\"selectionRevision\":\"9\",\"skills\":[{",
                                     0),
            0u)
      << workspaceCatalog();
  slot().catalogReady = 0;
  EXPECT_EQ(workspaceCatalog(),
            "{\"availability\":\"unavailable\",\"redacted\":false,\"revision\":null,\"selectionRevision\":null,"
            "\"skills\":[],\"issues\":[]}");
  slot().catalogReady = 1;
  state_.stores.sourceSettingsLoaded = false;
  EXPECT_NE(workspaceCatalog().find("{\"availability\":\"unavailable\""), std::string::npos);
}

TEST_F(WorkspaceSkillTest, AWorkspaceCatalogsSkillsInProjectScope) {
  // The fixed text before the enablement state. The skill comes from the same descriptor as the
  // personal one, but in a workspace's catalog its scope and origin read "project", with the
  // workspace id as a quoted string.
  const std::string project = "{\"installId\":null,\"sourceKind\":\"external\",\"scope\":{\"kind\":\"project\","
                              "\"workspaceId\":\"7\"},\"origin\":{\"ecosystem\":\"agents\",\"scope\":\"project\"},"
                              "\"managementState\":\"externally_managed\",\"skillId\":\"" +
                              digest('1') +
                              "\",\"invocationName\":\"foo\",\"displayName\":\"foo\",\"description\":\"Does foo.\","
                              "\"skillPolicyKey\":\"foo\",\"argumentNames\":[],\"maxValues\":64,\"canExport\":false,"
                              "\"canReimport\":false,\"canUninstall\":false,\"canRetry\":false,\"enabled\":true,"
                              "\"enablementState\":\"";
  const std::string tail = "\",\"canSetEnabled\":true,\"selectionRevision\":\"9\","
                           "\"issueCodes\":[\"invalid_invocation_name\"]}";
  struct Case {
    const char* name;
    int kind;  // 0 no override, 1 enabling, 2 disabling
    std::string_view state;
  };
  const Case cases[] = {{"no override", 0, "inherit"}, {"enabling", 1, "enabled"}, {"disabling", 2, "disabled"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the override of the row before, so that the workspace has one entry at most. With none
    // the state is "inherit": the workspace leaves the decision to the personal setting.
    state_.stores.enablement.workspaces.clear();
    if (c.kind != 0) {
      skills::WorkspaceSkillOverrides o;
      o.workspaceId = 7;
      (c.kind == 1 ? o.enabledKeys : o.disabledKeys).push_back("foo");
      state_.stores.enablement.workspaces.push_back(o);
    }
    const std::string m = workspaceManagement();
    EXPECT_NE(m.find(project + std::string(c.state) + tail), std::string::npos) << m;
  }
  // An automatic, hidden or unavailable workspace, or one whose slot is of another epoch,
  // contributes no element.
  struct Hidden {
    const char* name;
    void (*set)(WorkspaceSkillTest&);
  };
  // Each row breaks one link between the Workbench row and the slot. The epoch row changes the
  // Workbench and leaves the slot at 2, which is what a workspace chosen again looks like until
  // its slot catches up.
  const Hidden hidden[] = {
      {"automatic", [](WorkspaceSkillTest& t) { t.workbench().workspaces[1].automatic = 1; }},
      {"not visible", [](WorkspaceSkillTest& t) { t.workbench().workspaces[1].visible = 0; }},
      {"not available", [](WorkspaceSkillTest& t) { t.workbench().workspaces[1].availability = 1; }},
      {"another epoch", [](WorkspaceSkillTest& t) { t.workbench().workspaces[1].epoch = 3; }},
      {"slot not enabled", [](WorkspaceSkillTest& t) { t.slot().catalogReady = 0; }},
      {"source settings not loaded", [](WorkspaceSkillTest& t) { t.skillState().stores.sourceSettingsLoaded = false; }},
  };
  for (const Hidden& h : hidden) {
    SCOPED_TRACE(h.name);
    TearDown();
    SetUp();
    h.set(*this);
    const std::string m = workspaceManagement();
    EXPECT_EQ(m.find("\"kind\":\"project\""), std::string::npos) << m;
    // The personal skill must still be there. This shows that the project element was left out on
    // its own and that the value was not simply empty.
    EXPECT_NE(m.find("\"kind\":\"personal\""), std::string::npos) << m;
  }
}

// A project asset takes its workspace's catalog entry and the issues that concern it; how its
// record stands decides its management state and what it offers.
TEST_F(WorkspaceSkillTest, AProjectAssetByItsRecord) {
  using skills::SkillAssetState;
  using skills::SkillRecoveryPhase;
  struct Case {
    const char* name;
    SkillAssetState state;
    int phase;  // -1: no recovery record
    std::string_view managementState;
    bool canExport, canUninstall;
  };
  // The record's state and its recovery phase are read together. Pending with phase 3 stays
  // "pending_verification" and may be uninstalled, while pending with phase 2 becomes
  // "recovery_required" with no such offers. A ready asset with a recovery record is
  // "recovery_required" even at phase 3, so that phase is excused only for a pending asset.
  const Case cases[] = {
      {"ready", SkillAssetState::ready, -1, "ready", true, true},
      {"pending", SkillAssetState::pendingVerification, -1, "pending_verification", false, true},
      {"external", SkillAssetState::externallyManaged, -1, "externally_managed", false, false},
      {"pending, reconciling", SkillAssetState::pendingVerification, 3, "pending_verification", false, true},
      {"pending, another phase", SkillAssetState::pendingVerification, 2, "recovery_required", false, false},
      {"ready with a record", SkillAssetState::ready, 3, "recovery_required", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    skills::SkillAssetRecord a;
    a.isProject = true;
    a.workspaceId = 7;
    // The folder name equals the catalog skill's key, and this is what joins the two: the element
    // gets the skill id from the catalog and the management state from the record.
    a.targetEntry = "foo";
    a.state = c.state;
    if (c.phase >= 0) {
      a.recovery = skills::SkillAssetRecovery{};
      a.recovery->phase = static_cast<SkillRecoveryPhase>(c.phase);
    }
    state_.stores.management.assets = {a};
    const std::string m = workspaceManagement();
    const std::string head = "{\"installId\":\"00000000000000000000000000000000\",\"sourceKind\":\"local_package\","
                             "\"scope\":{\"kind\":\"project\",\"workspaceId\":\"7\"},\"origin\":{\"ecosystem\":"
                             "\"agents\",\"scope\":\"project\"},\"managementState\":\"" +
                             std::string(c.managementState) + "\",\"skillId\":\"" + digest('1') + "\"";
    // Equal positions mean that the list opens with exactly this element. The installed asset
    // therefore comes before any catalog skill, the personal "foo" included.
    EXPECT_EQ(m.find("\"assets\":[" + head), m.find("\"assets\":[")) << m;
    EXPECT_NE(m.find("\"canExport\":" + std::string(c.canExport ? "true" : "false") + ",\"canReimport\":" +
                     (c.canExport ? "true" : "false") + ",\"canUninstall\":" + (c.canUninstall ? "true" : "false")),
              std::string::npos)
        << m;
    // Revision 9 belongs to the workspace's slot. A lookup in the personal catalog would have
    // given 1 and no issue code.
    EXPECT_NE(m.find("\"selectionRevision\":\"9\",\"issueCodes\":[\"invalid_invocation_name\"]}"), std::string::npos)
        << m;
    // The catalog's skill is the asset's: no external element of the workspace beside it.
    EXPECT_EQ(m.find("\"installId\":null,\"sourceKind\":\"external\",\"scope\":{\"kind\":\"project\""),
              std::string::npos)
        << m;
  }
  // Without its workspace's slot a ready asset offers nothing, and has no matched entry.
  skills::SkillAssetRecord a;
  a.isProject = true;
  a.workspaceId = 7;
  a.targetEntry = "foo";
  state_.stores.management.assets = {a};
  // The record is still ready and is still shown as such, but with no slot its scope cannot be
  // acted on. Each offer turns false and the catalog details fall back as for an unmatched asset.
  slot().present = false;
  const std::string m = workspaceManagement();
  EXPECT_NE(m.find("\"managementState\":\"ready\",\"skillId\":null,\"invocationName\":\"foo\",\"displayName\":\"foo\","
                   "\"description\":\"\",\"skillPolicyKey\":null,\"argumentNames\":[],\"maxValues\":0,"
                   "\"canExport\":false,\"canReimport\":false,\"canUninstall\":false,\"canRetry\":false,"
                   "\"enabled\":null,\"enablementState\":null,\"canSetEnabled\":false,\"selectionRevision\":null,"
                   "\"issueCodes\":[]}"),
            std::string::npos)
      << m;
}

// Only an asset of the catalog's own scope stands in for one of its skills: a personal asset or
// another workspace's asset of the same name leaves the workspace's skill listed on its own,
// and a project asset leaves the personal catalog's.
TEST_F(WorkspaceSkillTest, OnlyAnAssetOfTheSameScopeTakesACatalogSkillsPlace) {
  const std::string projectExternal =
      "\"installId\":null,\"sourceKind\":\"external\",\"scope\":{\"kind\":\"project\",\"workspaceId\":\"7\"}";
  const std::string personalExternal =
      "\"installId\":null,\"sourceKind\":\"external\",\"scope\":{\"kind\":\"personal\"";
  struct Case {
    const char* name;
    bool project;
    std::uint64_t workspaceId;
    bool personalListed, projectListed;
  };
  // "foo" is in both catalogs, so each asset could hide either one. The personal asset hides only
  // the personal skill, and the asset of workspace 7 only the project skill. Workspace 8 has no
  // catalog here, so its asset hides neither.
  const Case cases[] = {
      {"a personal asset", false, 0, false, true},
      {"another workspace's asset", true, 8, true, true},
      {"the workspace's own asset", true, 7, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    skills::SkillAssetRecord a;
    a.targetEntry = "foo";
    a.isProject = c.project;
    a.workspaceId = c.workspaceId;
    state_.stores.management.assets = {a};
    const std::string m = workspaceManagement();
    EXPECT_EQ(m.find(personalExternal) != std::string::npos, c.personalListed) << m;
    EXPECT_EQ(m.find(projectExternal) != std::string::npos, c.projectListed) << m;
  }
}

// What an asset offers needs the management store ready (and for a reimport or an uninstall the
// source settings loaded); a retry of a reconciling pending asset needs the settings loaded too.
TEST_F(WorkspaceSkillTest, OffersFollowTheStoresAndTheSettings) {
  skills::SkillAssetRecord ready;
  ready.targetEntry = "pdf";
  skills::SkillAssetRecord reconciling;
  reconciling.targetEntry = "csv";
  reconciling.state = skills::SkillAssetState::pendingVerification;
  reconciling.recovery = skills::SkillAssetRecovery{};
  reconciling.recovery->phase = skills::SkillRecoveryPhase::reconciliationPending;
  // The base state's "degraded" would block the personal retry in every row and hide the
  // conditions that are tested here.
  state_.catalogs.personal.availability = skills::CatalogAvailability::ready;
  struct Case {
    const char* name;
    skills::SkillStoreHealth health;
    bool loaded;
    std::string_view readyOffers;
    bool retry;
  };
  // An export reads the installed skill and does not need the source settings, so it is the one
  // offer left when they are not loaded. A management store that is not ready withdraws all of
  // them, the retry included.
  const Case cases[] = {
      {"ready, loaded", skills::SkillStoreHealth::ready, true,
       "\"canExport\":true,\"canReimport\":true,\"canUninstall\":true", true},
      {"write failed", skills::SkillStoreHealth::writeFailed, true,
       "\"canExport\":false,\"canReimport\":false,\"canUninstall\":false", false},
      {"outcome unknown", skills::SkillStoreHealth::outcomeUnknown, true,
       "\"canExport\":false,\"canReimport\":false,\"canUninstall\":false", false},
      {"settings not loaded", skills::SkillStoreHealth::ready, false,
       "\"canExport\":true,\"canReimport\":false,\"canUninstall\":false", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.stores.managementHealth = c.health;
    state_.stores.sourceSettingsLoaded = c.loaded;
    state_.stores.management.assets = {ready, reconciling};
    const std::string m = workspaceManagement();
    const std::size_t pdf = m.find("\"invocationName\":\"pdf\"");
    const std::size_t csv = m.find("\"invocationName\":\"csv\"");
    ASSERT_NE(pdf, std::string::npos) << m;
    ASSERT_NE(csv, std::string::npos) << m;
    // The two positions agree only if the expected offers stand at this asset's own "canExport".
    // Without that, the offers of a later element could satisfy the search.
    EXPECT_EQ(m.find(std::string(c.readyOffers), pdf), m.find("\"canExport\":", pdf)) << m;
    EXPECT_EQ(m.substr(m.find("\"canRetry\":", csv) + 11, 4) == "true", c.retry) << m;
  }
}

// An issue concerns a catalog skill only when it names the skill's key under the same source,
// origin source and origin scope.
TEST_F(WorkspaceSkillTest, AnIssueConcernsOnlyItsOwnSkill) {
  struct Case {
    const char* name;
    void (*set)(skills::SkillIssue&);
    bool concerns;
  };
  // Each row changes one part of what identifies the skill and leaves the rest matching, so a
  // comparison that skipped that part would fail its row. "no key" keeps the text "foo" and clears
  // only the flag.
  const Case cases[] = {
      {"the same", [](skills::SkillIssue&) {}, true},
      {"another key", [](skills::SkillIssue& i) { i.skillPolicyKey = "bar"; }, false},
      {"no key", [](skills::SkillIssue& i) { i.hasSkillPolicyKey = false; }, false},
      {"another source", [](skills::SkillIssue& i) { i.providerId = "orvane.builtin"; }, false},
      {"another origin source", [](skills::SkillIssue& i) { i.sourceInstanceId = "compat.codex.workspace"; }, false},
      {"another origin scope", [](skills::SkillIssue& i) { i.sourceScope = skills::SkillSourceScope::user; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    skills::SkillIssue& issue = slot().scope.slot.catalog.issues[0];
    const skills::SkillIssue kept = issue;
    c.set(issue);
    const std::string m = workspaceManagement();
    // Starts the search at the project element, so that the empty issue list of the personal "foo"
    // before it cannot count as a match.
    const std::size_t project = m.find("\"scope\":{\"kind\":\"project\"");
    ASSERT_NE(project, std::string::npos) << m;
    EXPECT_NE(m.find(c.concerns ? "\"issueCodes\":[\"invalid_invocation_name\"]}" : "\"issueCodes\":[]}", project),
              std::string::npos)
        << m;
    issue = kept;
  }
}

}  // namespace
}  // namespace app::snapshot

namespace app::snapshot {
namespace {

// A writer that counts its calls and writes the listing over the Workbench's masking set.
struct CountingWriter {
  const Workbench* masking = nullptr;
  int calls = 0;
  // The result holds a pointer to this object, which must therefore stay where it is for as long
  // as the writer is used. The lambda captures nothing, so it can serve as a plain function, and
  // gets the object back through its first argument. It returns 0 for success and the error's
  // number otherwise.
  SkillListingWriter writer() {
    return {this, [](void* c, OutputSink& sink, const SkillListingView& view) noexcept -> std::uint16_t {
              auto* self = static_cast<CountingWriter*>(c);
              ++self->calls;
              return writeSkillListing(self->masking, sink, view) ? 0 : errorNumber(Error::SnapshotTooLarge);
            }};
  }
};

TEST_F(WorkspaceSkillTest, EveryCatalogIsWrittenThroughTheWriterItIsHanded) {
  // Differs from the fixture's helpers in giving the SnapshotText the Workbench as well, so that
  // text written outside the listing writer is produced over the same Workbench.
  const auto render = [this](const SkillSnapshotInputs& in, auto write) {
    std::string buffer(1 << 16, '\0');
    OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    SnapshotText t{workbench_.get(), sink};
    EXPECT_TRUE(write(in, t).has_value());
    return buffer.substr(0, sink.length);
  };
  const auto personal = [](const SkillSnapshotInputs& in, SnapshotText& t) { return writePersonalSkillCatalog(in, t); };
  const auto workspace = [](const SkillSnapshotInputs& in, SnapshotText& t) {
    return writeWorkspaceSkillCatalog(in, t, 7);
  };
  // The context refers to the inputs without owning them. They are the caller's named objects and
  // outlive the call, as skillWorkspaceContext requires.
  const auto rows = [this](const SkillSnapshotInputs& in, SnapshotText& t) {
    return writeWorkspacesSnapshot(t, *workbench_, skillWorkspaceContext(in));
  };
  const SkillSnapshotInputs plain{&state_, workbench_.get(), {}};
  CountingWriter counting{workbench_.get()};
  const SkillSnapshotInputs handed{&state_, workbench_.get(), counting.writer()};
  // The same bytes, one call per listing.
  EXPECT_EQ(render(handed, personal), render(plain, personal));
  // Only the handed writer counts, so the plain render in the same comparison adds nothing. One
  // listing brings the count to 1, and the workspace listing below to 2.
  EXPECT_EQ(counting.calls, 1);
  EXPECT_EQ(render(handed, workspace), render(plain, workspace));
  EXPECT_EQ(counting.calls, 2);
  const std::string listed = render(handed, rows);
  EXPECT_EQ(listed, render(plain, rows));
  // The whole workspaces value adds just one call, because the Workbench has a single row present
  // and each row has one listing.
  EXPECT_EQ(counting.calls, 3);
  EXPECT_NE(listed.find("\"skillCatalog\":{\"availability\":\"degraded\""), std::string::npos) << listed;
  // Without skill management the workspace row's listing is the handed writer's too.
  WorkspaceSnapshotContext bare;
  // Sets the listing writer and nothing else, so the row has no skill state behind it. It still
  // needs a "skillCatalog" value, and the fourth call shows that this too goes through the handed
  // writer.
  bare.skillListing = counting.writer();
  std::string buffer(1 << 16, '\0');
  OutputSink sink{buffer.data(), buffer.size(), 0, nullptr, nullptr};
  SnapshotText t{workbench_.get(), sink};
  ASSERT_TRUE(writeWorkspacesSnapshot(t, *workbench_, bare).has_value());
  EXPECT_EQ(counting.calls, 4);
}

// Each skill value that does not fit the output fails with SnapshotTooLarge, wherever it is cut,
// the catalog listings included.
TEST_F(WorkspaceSkillTest, AValueCutAnywhereFailsAsTooLarge) {
  // Gives the management value an installed element beside the catalog skills, so the cuts also
  // fall inside that kind of element.
  skills::SkillAssetRecord a;
  a.targetEntry = "pdf";
  state_.stores.management.assets = {a};
  using Write = std::expected<void, Error> (*)(const SkillSnapshotInputs&, SnapshotText&);
  // The lambdas capture nothing and so convert to one function pointer type, which lets writers
  // with different arguments share a table. The workspace ones fix id 7 and epoch 2, where the
  // fixture has data to write.
  const std::pair<const char*, Write> writers[] = {
      {"personal catalog", [](const SkillSnapshotInputs& in, SnapshotText& t) { return writePersonalSkillCatalog(in, t); }},
      {"workspace catalog",
       [](const SkillSnapshotInputs& in, SnapshotText& t) { return writeWorkspaceSkillCatalog(in, t, 7); }},
      {"workspace discovery",
       [](const SkillSnapshotInputs& in, SnapshotText& t) { return writeWorkspaceSkillSourceDiscovery(in, t, 7, 2); }},
      {"skill management",
       [](const SkillSnapshotInputs& in, SnapshotText& t) { return writeSkillManagementSnapshot(in, t); }},
  };
  const SkillSnapshotInputs in{&state_, workbench_.get(), {}};
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    std::string buffer(1 << 16, '\0');
    OutputSink whole{buffer.data(), buffer.size(), 0, nullptr, nullptr};
    SnapshotText all{nullptr, whole};
    ASSERT_TRUE(write(in, all).has_value());
    // A first run with ample room measures the value. The length is the exact number of bytes
    // needed and sets the range of the cuts.
    const std::size_t length = whole.length;
    // Tries each capacity from 0 to one byte short, so every single append in the writer is at
    // some point the one that does not fit. An append whose failure went unnoticed would let one
    // of these runs report success.
    for (std::size_t cut = 0; cut < length; ++cut) {
      OutputSink sink{buffer.data(), cut, 0, nullptr, nullptr};
      SnapshotText t{nullptr, sink};
      const auto r = write(in, t);
      // Fatal, because asking a successful result for its error on the next line would be
      // undefined behaviour.
      ASSERT_FALSE(r.has_value()) << cut;
      EXPECT_EQ(r.error(), Error::SnapshotTooLarge) << cut;
    }
    // The exact length must be enough. Together with the failure at one byte less, this shows that
    // the writers need no spare byte, not even for a terminator.
    OutputSink exact{buffer.data(), length, 0, nullptr, nullptr};
    SnapshotText t{nullptr, exact};
    EXPECT_TRUE(write(in, t).has_value());
  }
}

}  // namespace
}  // namespace app::snapshot
