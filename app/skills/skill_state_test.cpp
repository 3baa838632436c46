/*
 * Drives the skill stores through start-up and the two source commands against real files in a
 * temporary folder, with chosen I/O calls made to fail. The fixture reads the files, composes the
 * stores into one state, then sends JSON payloads to the command handlers and compares reply text,
 * file bytes, healths and counters. Its tests build on each other's effects: a revision, floor or
 * recovery token left by one call is what the next call must name. Later tests call the loader and
 * the reply writer directly, without the fixture, to reach inputs that start-up would filter out.
 * One test runs another in a child process to see the real standard error.
 */
#include "app/skills/skill_state.h"

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/base/app_log.h"
#include "app/base/child_stderr_test.h"
#include "app/skills/skill_source_commands.h"
#include "app/skills/skill_test_support.h"
#include "tests/support/matchers.h"

namespace app::skills {
namespace {

using testing::SkillTree;
using testing_support::ErrorIs;
using testing_support::IsOk;

// Tests patch this text by byte offset, so its layout must not shift. Offset 10 is the schema
// digit, 23 the revision digit, and 57 to 61 the word false of the first row: replace(23, 1, "5")
// gives the same file at revision 5.
constexpr std::string_view kFreshSources =
    "{\"schema\":1,\"revision\":1,\"sources\":{\"compat.zoziri.user\":false,\"compat.zoziri.workspace\":false,"
    "\"compat.codex.user\":false,\"compat.codex.workspace\":false}}\n";

// Lists the plain entry names of a folder, folders and dot files included, so a leftover temporary
// or recovery copy shows up in an exact comparison.
std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder)) out.push_back(e.path().filename());
  // Directory iteration has no defined order; sorting lets the callers compare against a fixed
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// A state root with its "workbench" folder, started as the application starts: the files read,
// the stores composed, the commands called as the dispatcher calls them.
class SkillStartupTest : public ::testing::Test {
 protected:
  // Creates the folder but does not start anything, so that a test can plant files or arm a fault
  // before it calls start().
  void SetUp() override { tree_.mkdir("workbench"); }
  // The descriptor opened at start-up belongs to the caller, here the fixture. A test that never
  // called start() still has -1 and closes nothing.
  void TearDown() override {
    if (files_.storeDirectory >= 0) ::close(files_.storeDirectory);
  }

  // Runs the two start-up steps in their order with the same I/O object. Faults armed before the
  // call therefore hit the reads and writes of start-up itself.
  std::expected<void, Error> start() {
    // This overwrites the old descriptor without closing it, so a test that starts twice must call
    // TearDown() in between.
    files_ = readSkillStartupFiles(faulting_.io(), tree_.file("workbench"));
    state_.commands.context = this;
    // The hooks are plain function pointers, so the lambdas capture nothing and reach the counters
    // through the context set above.
    state_.commands.runPump = [](void* self) { ++static_cast<SkillStartupTest*>(self)->pumps_; };
    state_.commands.scheduleWake = [](void* self) { ++static_cast<SkillStartupTest*>(self)->wakes_; };
    state_.commands.workbenchRevision = &revision_;
    return composeSkillStores(state_, files_.sources, files_.load, faulting_.io());
  }

  // Sends one payload to a handler and flattens the result into a string: the reply text, or
  // "error:" and the error's name. A refusal by the settings is still a reply with
  // "applied":false; the error form means that the payload itself was turned down.
  std::string call(std::string_view method, std::string_view payload) {
    ui::bridge::BridgeCall c{"1", method, payload, "orbel://app", 1, "main"};
    // Any method other than the source switch goes to the recovery handler; a third command would
    // need its own branch here.
    auto handler = method == kSetSourceEnabledMethod ? handleSetSourceEnabled : handleRecoverSourceSettings;
    auto r = handler(&state_, c, buffer_, sizeof buffer_);
    // The reply is copied out because buffer_ is reused by the next call, while tests compare
    // several replies in one body.
    return r ? std::string(*r) : "error:" + std::string(r.error());
  }
  // The expected revision is passed as text and sent as a JSON string, which lets a test name
  // UINT64_MAX without loss.
  std::string setZoziri(bool on, std::string_view expected) {
    return call(kSetSourceEnabledMethod, std::string("{\"sourceId\":\"zoziri\",\"enabled\":") + (on ? "true" : "false") +
                                             ",\"expectedRevision\":\"" + std::string(expected) + "\"}");
  }
  // The token is a number here, so this helper can send only plain decimal text; malformed tokens
  // need call() with a payload written by hand.
  std::string recover(std::uint64_t token, std::string_view action) {
    return call(kRecoverSourceSettingsMethod, "{\"expectedRecoveryToken\":\"" + std::to_string(token) +
                                                  "\",\"action\":\"" + std::string(action) + "\"}");
  }
  std::string sources() { return tree_.read("workbench/skill-sources.json"); }

  SkillTree tree_;
  // Passes calls on to the real file system, counts them by operation, and fails the one chosen
  // with arm(operation, n), counted from the moment of arming.
  FaultingIo faulting_{posixStoreIo()};
  SkillStartupFiles files_;
  SkillManagementState state_;
  // The state holds a pointer to this counter, so a test can set it directly, for example to its
  // largest value, and the next command sees it.
  std::uint64_t revision_ = 0;
  int pumps_ = 0;
  int wakes_ = 0;
  char buffer_[4096];
};

// Store files that do not exist are no fault: both healths are ready with empty documents in
// memory, and neither file is created. The sources file differs, because it is written at once at
// revision 1.
TEST_F(SkillStartupTest, FirstStartWritesTheSourcesFileOnly) {
  // Temporaries of interrupted writes go; look-alikes stay.
  tree_.write("workbench/.skill-management.0123456789abcdef.tmp", "x");
  tree_.write("workbench/.skill-sources.fedcba9876543210.tmp", "x");
  // The sixteen digits are in upper case here, which is enough to make the name a look-alike and
  // keep the file.
  tree_.write("workbench/.skill-enablement.0123456789ABCDEF.tmp", "x");
  // The digits are well formed but the stem belongs to none of the three files, so start-up must
  // not claim it.
  tree_.write("workbench/.skill-other.0123456789abcdef.tmp", "x");
  ASSERT_THAT(start(), IsOk());
  EXPECT_TRUE(tree_.exists("workbench/.skill-enablement.0123456789ABCDEF.tmp"));
  EXPECT_TRUE(tree_.exists("workbench/.skill-other.0123456789abcdef.tmp"));
  // Both survivors are removed by hand so that the folder listing below can be exact.
  std::filesystem::remove(tree_.file("workbench/.skill-enablement.0123456789ABCDEF.tmp"));
  std::filesystem::remove(tree_.file("workbench/.skill-other.0123456789abcdef.tmp"));
  EXPECT_EQ(sources(), kFreshSources);
  // The exact list also proves that the two matching temporaries are gone and that writing the
  // sources file left no temporary of its own.
  EXPECT_THAT(names(tree_.file("workbench")), ::testing::ElementsAre("skill-sources.json"));
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);
  EXPECT_EQ(state_.stores.enablementHealth, SkillStoreHealth::ready);
  EXPECT_EQ(state_.stores.sourceSettingsHealth, SourceSettingsHealth::ready);
  // Holds because the tree's path is already fully resolved; under a path with a symbolic link the
  // two strings would differ.
  EXPECT_EQ(state_.stores.storeDirectoryRealPath, tree_.file("workbench"));
  EXPECT_TRUE(state_.stores.management.loaded);
}

// Follows the revision handshake: the caller names the revision it last saw, a real change takes
// the next one, and a request that changes nothing keeps it.
TEST_F(SkillStartupTest, SetSourceEnabledUnderItsRevision) {
  ASSERT_THAT(start(), IsOk());
  // One switch sets both the user and the workspace row of the source, under a single new
  // revision: 1 becomes 2.
  EXPECT_EQ(setZoziri(true, "1"), R"({"applied":true,"revision":"2","reason":null})");
  EXPECT_EQ(sources(), "{\"schema\":1,\"revision\":2,\"sources\":{\"compat.zoziri.user\":true,\"compat.zoziri."
                       "workspace\":true,\"compat.codex.user\":false,\"compat.codex.workspace\":false}}\n");
  // This is the Workbench revision, a separate counter from the revision in the file. It went from
  // 0 to 1 while the settings went from 1 to 2.
  EXPECT_EQ(revision_, 1u);
  EXPECT_EQ(wakes_, 1);
  // A store file lands by a rename, so an unchanged rename count stands for "nothing was written".
  const std::uint64_t writes = faulting_.count(IoOp::renameAt);
  // The rows are already on, so the request counts as applied but keeps revision 2, writes no file
  // and wakes nobody.
  EXPECT_EQ(setZoziri(true, "2"), R"({"applied":true,"revision":"2","reason":null})");
  EXPECT_EQ(faulting_.count(IoOp::renameAt), writes);  // nothing written
  EXPECT_EQ(wakes_, 1);
  // The requested value is already in force, yet the old revision is refused: the revision is
  // compared before the check for an unchanged value.
  EXPECT_EQ(setZoziri(true, "1"), R"({"applied":false,"revision":null,"reason":"stale_revision"})");
  // Three calls, three pumps: the unchanged request and the stale one were pumped as well.
  EXPECT_EQ(pumps_, 3);
  struct Bad {
    std::string_view payload, error;
  };
  // Two kinds of refusal. A string that is not a plain decimal from 1 to UINT64_MAX is
  // InvalidBridgeId: "01" has a leading zero, and 18446744073709551616 is UINT64_MAX + 1. A wrong
  // type, an unknown source, or a missing, extra or repeated member is InvalidBridgePayload.
  const Bad bad[] = {
      {R"({"sourceId":"zoziri","enabled":true,"expectedRevision":"01"})", "InvalidBridgeId"},
      {R"({"sourceId":"zoziri","enabled":true,"expectedRevision":"0"})", "InvalidBridgeId"},
      {R"({"sourceId":"zoziri","enabled":true,"expectedRevision":"18446744073709551616"})", "InvalidBridgeId"},
      {R"({"sourceId":"zoziri","enabled":true,"expectedRevision":2})", "InvalidBridgePayload"},
      {R"({"sourceId":"agents","enabled":true,"expectedRevision":"2"})", "InvalidBridgePayload"},
      {R"({"sourceId":"zoziri","enabled":1,"expectedRevision":"2"})", "InvalidBridgePayload"},
      {R"({"sourceId":"zoziri","enabled":true})", "InvalidBridgePayload"},
      {R"({"sourceId":"zoziri","enabled":true,"expectedRevision":"2","x":1})", "InvalidBridgePayload"},
      {R"({"sourceId":"zoziri","sourceId":"zoziri","enabled":true,"expectedRevision":"2"})", "InvalidBridgePayload"},
      {"[]", "InvalidBridgePayload"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.payload);
    EXPECT_EQ(call(kSetSourceEnabledMethod, b.payload), "error:" + std::string(b.error));
  }
  std::string big = R"({"sourceId":"zoziri","enabled":true,"expectedRevision":"2"})";
  // The spaces go in right after the opening brace, where JSON allows them, so the payload is
  // still well formed. At 4096 + 59 = 4155 bytes only its length can be the reason for the
  // refusal.
  big.insert(1, std::string(4096, ' '));
  EXPECT_EQ(call(kSetSourceEnabledMethod, big), "error:InvalidBridgePayload");
  EXPECT_EQ(pumps_, 3);  // refused payloads never reach the pump
}

// Once the rename may have happened, nobody can say which revision is on disk. The settings are
// therefore withdrawn under a new token instead of being kept, and a reread has to settle the
// matter.
TEST_F(SkillStartupTest, UnknownOutcomeWithdrawsTheSettingsUntilAReread) {
  ASSERT_THAT(start(), IsOk());
  ASSERT_EQ(setZoziri(true, "1"), R"({"applied":true,"revision":"2","reason":null})");
  // Taken after the applied change, because that change raised the token as well.
  const std::uint64_t token = state_.stores.sourceRecoveryToken;
  faulting_.arm(IoOp::openAt, 2);  // the reopen after the rename
  // The reply must not be write_failed, which would promise that the old file is still in place.
  EXPECT_EQ(setZoziri(false, "2"), R"({"applied":false,"revision":null,"reason":"persistence_outcome_unknown"})");
  EXPECT_EQ(state_.stores.sourceSettingsHealth, SourceSettingsHealth::outcomeUnknown);
  EXPECT_EQ(state_.stores.sourceRecoveryToken, token + 1);
  EXPECT_FALSE(state_.stores.sourceSettingsLoaded);
  // Naming revision 3, the one just attempted, does not help: with no settings loaded the command
  // refuses before any revision could match.
  EXPECT_EQ(setZoziri(false, "3"), R"({"applied":false,"revision":null,"reason":"source_settings_unavailable"})");
  // The withdrawal raised the token, so a page that still holds the earlier one cannot recover a
  // state it has not seen.
  EXPECT_EQ(recover(token, "reread"), R"({"applied":false,"revision":null,"reason":"stale_recovery_token"})");
  // Reset is for a corrupt or missing file only.
  EXPECT_EQ(recover(token + 1, "reset"), R"({"applied":false,"revision":null,"reason":"recovery_not_allowed"})");
  // Even when the disk kept the older file, the new revision stays above the attempted one.
  tree_.write("workbench/skill-sources.json", std::string(kFreshSources).replace(23, 1, "2"));
  // The next revision is one above the larger of floor and file. The attempted write had raised
  // the floor to 3 and the file says 2, so the result is max(3, 2) + 1 = 4.
  EXPECT_EQ(recover(token + 1, "reread"), R"({"applied":true,"revision":"4","reason":null})");
  EXPECT_EQ(state_.stores.sourceSettingsHealth, SourceSettingsHealth::ready);
  EXPECT_NE(sources().find("\"revision\":4,"), std::string::npos);
  EXPECT_NE(sources().find("\"compat.zoziri.user\":false"), std::string::npos);  // the file's own sources
  // The withdrawal and the recovery each added one, so token + 2 is the current token. The refusal
  // is about the health: ready settings have nothing to recover.
  EXPECT_EQ(recover(token + 2, "reread"), R"({"applied":false,"revision":null,"reason":"recovery_not_allowed"})");
}

// Walks the settings through readFailed, corrupt and missing. Each applied recovery takes the next
// revision (10, 11, 12), so the steps depend on their order.
TEST_F(SkillStartupTest, RereadWritesAboveTheFloorAndResetOnlyWhenCorruptOrMissing) {
  ASSERT_THAT(start(), IsOk());
  // Put above anything on disk, so that the reread below has to follow the floor and not the file.
  state_.stores.sourceRevisionFloor = 9;
  markSourceSettingsUnavailable(state_, SourceSettingsHealth::readFailed);
  // After a failed read the file may be perfectly good, so a reset, which would replace its
  // contents, is refused.
  EXPECT_EQ(recover(state_.stores.sourceRecoveryToken, "reset"),
            R"({"applied":false,"revision":null,"reason":"recovery_not_allowed"})");
  tree_.write("workbench/skill-sources.json", std::string(kFreshSources).replace(23, 1, "5"));
  // The file holds 5 and the floor is 9: max(9, 5) + 1 = 10.
  EXPECT_EQ(recover(state_.stores.sourceRecoveryToken, "reread"), R"({"applied":true,"revision":"10","reason":null})");

  // A corrupt file: reread keeps it unavailable, reset writes every source off.
  tree_.write("workbench/skill-sources.json", "{");
  markSourceSettingsUnavailable(state_, SourceSettingsHealth::readFailed);
  // The reread is needed before the reset. The health was readFailed, for which a reset is
  // refused; reading "{" turns it into corrupt, for which it is allowed.
  EXPECT_EQ(recover(state_.stores.sourceRecoveryToken, "reread"),
            R"({"applied":false,"revision":null,"reason":"source_settings_unavailable"})");
  EXPECT_EQ(state_.stores.sourceSettingsHealth, SourceSettingsHealth::corrupt);
  // The damaged file has no revision to offer, so the floor of 10 alone decides: 11.
  EXPECT_EQ(recover(state_.stores.sourceRecoveryToken, "reset"), R"({"applied":true,"revision":"11","reason":null})");
  // The reset kept the damaged file aside under the recovery name before writing.
  std::vector<std::string> kept;
  // The middle part of a recovery name varies, so the copy is found by its stem and ending.
  for (const std::string& n : names(tree_.file("workbench")))
    if (n.starts_with(".skill-sources.recovery.") && n.ends_with(".bak")) kept.push_back(n);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(tree_.read("workbench/" + kept[0]), "{");
  // The copy goes so that the exact listing further down holds, and the settings file goes so that
  // the next reread finds it missing.
  std::filesystem::remove(tree_.file("workbench/" + kept[0]));
  std::filesystem::remove(tree_.file("workbench/skill-sources.json"));
  markSourceSettingsUnavailable(state_, SourceSettingsHealth::readFailed);
  EXPECT_EQ(recover(state_.stores.sourceRecoveryToken, "reread"),
            R"({"applied":false,"revision":null,"reason":"source_settings_unavailable"})");
  EXPECT_EQ(state_.stores.sourceSettingsHealth, SourceSettingsHealth::missing);
  // Nothing exists to copy aside this time, so the reset writes straight away at 11 + 1 = 12.
  EXPECT_EQ(recover(state_.stores.sourceRecoveryToken, "reset"), R"({"applied":true,"revision":"12","reason":null})");

  // A failed write keeps the settings in force.
  faulting_.arm(IoOp::fsync, 1);
  EXPECT_EQ(setZoziri(true, "12"), R"({"applied":false,"revision":null,"reason":"write_failed"})");
  EXPECT_EQ(state_.stores.sourceSettingsHealth, SourceSettingsHealth::writeFailed);
  // Unlike an unknown outcome, a failed write leaves the settings loaded. They still stand at
  // revision 12, which the retry below names again.
  EXPECT_TRUE(state_.stores.sourceSettingsLoaded);
  // Covers two steps at once: the reset of a missing file made no recovery copy, and the failed
  // write removed its temporary.
  EXPECT_THAT(names(tree_.file("workbench")), ::testing::ElementsAre("skill-sources.json"));
  EXPECT_EQ(setZoziri(true, "12"), R"({"applied":true,"revision":"13","reason":null})");
  state_.skillOperationBusy = true;
  EXPECT_EQ(setZoziri(false, "13"), R"({"applied":false,"revision":null,"reason":"busy"})");
  // The busy flag is still set from the step above, so this also shows that closing is reported
  // ahead of busy.
  state_.skillStateClosing = true;
  EXPECT_EQ(setZoziri(false, "13"), R"({"applied":false,"revision":null,"reason":"shutting_down"})");
}

// A reset whose copy of the damaged file cannot be made writes nothing and changes nothing: the
// settings stay withdrawn under the same token, the page is not told of a change, and the same
// reset succeeds once the copy can be made.
TEST_F(SkillStartupTest, AResetWhoseCopyAsideFailsChangesNothing) {
  // Planted before start(), so the settings are corrupt from the outset and a reset is permitted
  // without a reread.
  tree_.write("workbench/skill-sources.json", "{");
  ASSERT_THAT(start(), IsOk());
  ASSERT_EQ(state_.stores.sourceSettingsHealth, SourceSettingsHealth::corrupt);
  // The three values are taken after start-up, so the comparisons below measure the refused reset
  // alone.
  const std::uint64_t token = state_.stores.sourceRecoveryToken;
  const std::uint64_t revision = revision_;
  const int wakes = wakes_;
  faulting_.arm(IoOp::renameAt, 1);  // the copy's rename into its recovery name
  EXPECT_EQ(recover(token, "reset"), R"({"applied":false,"revision":null,"reason":"read_failed"})");
  EXPECT_EQ(state_.stores.sourceSettingsHealth, SourceSettingsHealth::corrupt);
  EXPECT_EQ(state_.stores.sourceRecoveryToken, token);
  EXPECT_EQ(revision_, revision);
  EXPECT_EQ(wakes_, wakes);
  // The copy comes first for this reason: had the new file been written before it, the damaged
  // bytes would be lost by now.
  EXPECT_EQ(sources(), "{");
  EXPECT_THAT(names(tree_.file("workbench")), ::testing::ElementsAre("skill-sources.json"));
  // The token was not used up by the refusal, and the armed fault applied to one rename, so an
  // identical request goes through.
  EXPECT_EQ(recover(token, "reset"), R"({"applied":true,"revision":"2","reason":null})");
  EXPECT_EQ(revision_, revision + 1);
}

// Loading must not rewrite a good file. Both files are compared byte for byte afterwards, which
// would catch even a change of formatting.
TEST_F(SkillStartupTest, ValidStoreFilesLoadUntouched) {
  const std::string management =
      R"({"schema_version":1,"assets":[{"install_id":"000102030405060708090a0b0c0d0e0f","source_kind":"external",)"
      R"("scope":{"kind":"project","workspace_id":4},"target_entry":"tool","content_hash":")" +
      std::string(64, '0') +
      R"(","installed_at_unix_seconds":5,"reimported_at_unix_seconds":null,"state":"externally_managed","recovery":null}]})";
  const std::string enablement =
      R"({"schema":1,"last_revision":2,"user":{"policy_revision":2,"disabled_skill_policy_keys":["x"]},"workspaces":[]})";
  tree_.write("workbench/skill-management.json", management);
  tree_.write("workbench/skill-enablement.json", enablement);
  // Capture starts before start(), because the loader's warnings are written during it.
  AppLogCapture log;
  ASSERT_THAT(start(), IsOk());
  EXPECT_TRUE(log.lines().empty());
  ASSERT_EQ(state_.stores.management.assets.size(), 1u);
  EXPECT_EQ(state_.stores.management.assets[0].workspaceId, 4u);
  // A dirty document straight after loading would mean that reading counts as an edit.
  EXPECT_FALSE(state_.stores.management.dirty);
  EXPECT_EQ(state_.stores.enablement.userDisabledKeys, std::vector<std::string>{"x"});
  EXPECT_EQ(tree_.read("workbench/skill-management.json"), management);
  EXPECT_EQ(tree_.read("workbench/skill-enablement.json"), enablement);
}

// Records what the catalog hooks are told. The flag passed along says whether a user row changed,
// which decides whether the personal catalog is affected.
TEST_F(SkillStartupTest, CatalogHooksSeeWhichScopesChanged) {
  // The file has the user row of zoziri on already: switching zoziri on changes workspace rows only.
  tree_.write("workbench/skill-sources.json", std::string(kFreshSources).replace(57, 5, "true"));
  ASSERT_THAT(start(), IsOk());
  ASSERT_TRUE(state_.stores.sourceSettingsLoaded);
  // The first flag is the user row of zoziri, the one patched to true in the file; the workspace
  // row beside it is still off.
  ASSERT_EQ(state_.stores.sourceSettings.sources, (CompatSourceFlags{1, 0, 0, 0}));
  struct Calls {
    std::vector<bool> emptied;
    int withdrawn = 0, rebuilt = 0;
    bool allowAdvance = true;
    bool exhausted = false;
  } calls;
  // The context is a local object, so no command may run on this state after the test body ends.
  // The hooks are set after start(), which keeps start-up out of the counts.
  state_.catalog.context = &calls;
  state_.catalog.emptyForSourceChange = [](void* c, bool user) { static_cast<Calls*>(c)->emptied.push_back(user); };
  state_.catalog.withdrawCatalogs = [](void* c) { ++static_cast<Calls*>(c)->withdrawn; };
  state_.catalog.rebuild = [](void* c) { ++static_cast<Calls*>(c)->rebuilt; };
  state_.catalog.canAdvanceRevisions = [](void* c, bool) { return static_cast<Calls*>(c)->allowAdvance; };
  state_.catalog.requestCountersExhausted = [](void* c) { return static_cast<Calls*>(c)->exhausted; };

  // The user row is on already, so only the workspace row moves and the hook gets false.
  EXPECT_EQ(setZoziri(true, "1"), R"({"applied":true,"revision":"2","reason":null})");
  // Both rows were on and both go off, so the user scope changes too and the hook gets true.
  EXPECT_EQ(setZoziri(false, "2"), R"({"applied":true,"revision":"3","reason":null})");
  EXPECT_THAT(calls.emptied, ::testing::ElementsAre(false, true));
  EXPECT_EQ(calls.rebuilt, 2);
  calls.allowAdvance = false;
  // The hook's refusal comes before the write, so the settings stay at revision 3, the number that
  // the next request can still name.
  EXPECT_EQ(setZoziri(true, "3"), R"({"applied":false,"revision":null,"reason":"revision_exhausted"})");
  EXPECT_EQ(calls.rebuilt, 2);  // a refusal rebuilds nothing
  calls.allowAdvance = true;
  // The second open is the reopen after the rename, so the outcome of the write is unknown.
  faulting_.arm(IoOp::openAt, 2);
  EXPECT_EQ(setZoziri(true, "3"), R"({"applied":false,"revision":null,"reason":"persistence_outcome_unknown"})");
  EXPECT_EQ(calls.withdrawn, 1);
  // An unknown outcome is a change of state, so the catalogs are rebuilt although the reply says
  // "applied":false.
  EXPECT_EQ(calls.rebuilt, 3);
  // Recovery asks a different question from the switch: allowAdvance is still true here, and
  // requestCountersExhausted alone refuses it.
  calls.exhausted = true;
  EXPECT_EQ(recover(state_.stores.sourceRecoveryToken, "reread"),
            R"({"applied":false,"revision":null,"reason":"revision_exhausted"})");
}

// The bounds of the two source commands: the largest revision, a repeated write failure, the
// largest recovery token and floor, and the reread outcomes that leave the settings withdrawn.
TEST_F(SkillStartupTest, SourceCommandsAtTheirBoundsAndEveryRereadOutcome) {
  ASSERT_THAT(start(), IsOk());
  struct Calls {
    int emptied = 0, withdrawn = 0, rebuilt = 0;
  } calls;
  state_.catalog.context = &calls;
  state_.catalog.emptyForSourceChange = [](void* c, bool) { ++static_cast<Calls*>(c)->emptied; };
  state_.catalog.withdrawCatalogs = [](void* c) { ++static_cast<Calls*>(c)->withdrawn; };
  state_.catalog.rebuild = [](void* c) { ++static_cast<Calls*>(c)->rebuilt; };
  const std::string max = std::to_string(UINT64_MAX);
  // Counts renames instead of comparing files, so that rewriting a file with identical bytes would
  // be noticed as well.
  const auto renames = [&] { return faulting_.count(IoOp::renameAt); };

  // At the largest revision nothing can follow; an unchanged value is still applied.
  state_.stores.sourceSettings.revision = UINT64_MAX;
  std::uint64_t written = renames();
  // The value differs, so a new revision would be needed, and UINT64_MAX + 1 would wrap to 0.
  EXPECT_EQ(setZoziri(true, max), R"({"applied":false,"revision":null,"reason":"revision_exhausted"})");
  // The source is off already, so no new revision is needed and the largest one is simply reported
  // back.
  EXPECT_EQ(setZoziri(false, max), R"({"applied":true,"revision":")" + max + R"(","reason":null})");
  EXPECT_EQ(renames(), written);
  EXPECT_EQ(calls.rebuilt, 0);
  EXPECT_EQ(revision_, 0u);
  // Back to the revision on disk, so that the write failures below start from an ordinary state.
  state_.stores.sourceSettings.revision = 1;

  // A failed write is a change once: the second one in a row changes nothing the page sees.
  faulting_.arm(IoOp::fsync, 1);
  EXPECT_EQ(setZoziri(true, "1"), R"({"applied":false,"revision":null,"reason":"write_failed"})");
  // The first failure turns the health from ready to write_failed, which the page shows; hence one
  // rebuild, one new Workbench revision and one wake.
  EXPECT_EQ(calls.rebuilt, 1);
  EXPECT_EQ(revision_, 1u);
  EXPECT_EQ(wakes_, 1);
  faulting_.arm(IoOp::fsync, 1);
  EXPECT_EQ(setZoziri(true, "1"), R"({"applied":false,"revision":null,"reason":"write_failed"})");
  // The health was write_failed already, so every counter stays where the first failure left it.
  EXPECT_EQ(calls.rebuilt, 1);
  EXPECT_EQ(revision_, 1u);
  EXPECT_EQ(wakes_, 1);
  EXPECT_EQ(calls.emptied, 0);  // no catalog touched by a failed write
  // The failed fsync stops the write ahead of the rename, so the file still has its first
  // contents.
  EXPECT_EQ(tree_.read("workbench/skill-sources.json"), kFreshSources);

  // A recovery token at its largest value stops every change and every recovery.
  state_.stores.sourceRecoveryToken = UINT64_MAX;
  // Taking in new settings raises the token by one. At UINT64_MAX it cannot, so the change is
  // refused before anything is written.
  EXPECT_EQ(setZoziri(true, "1"), R"({"applied":false,"revision":null,"reason":"revision_exhausted"})");
  markSourceSettingsUnavailable(state_, SourceSettingsHealth::missing);
  // The token stays at its largest value instead of wrapping; a wrapped token could equal one that
  // was handed out long ago.
  EXPECT_EQ(state_.stores.sourceRecoveryToken, UINT64_MAX);
  // The token matches and the health would allow a reread. It is the size of the token that rules
  // the recovery out.
  EXPECT_EQ(recover(UINT64_MAX, "reread"), R"({"applied":false,"revision":null,"reason":"recovery_not_allowed"})");
  state_.stores.sourceRecoveryToken = 7;
  // With an ordinary token again, the floor is now the sole obstacle: no revision above UINT64_MAX
  // exists for a recovery to write.
  state_.stores.sourceRevisionFloor = UINT64_MAX;
  EXPECT_EQ(recover(7, "reread"), R"({"applied":false,"revision":null,"reason":"recovery_not_allowed"})");
  EXPECT_EQ(recover(7, "reset"), R"({"applied":false,"revision":null,"reason":"recovery_not_allowed"})");

  // A file at the largest revision raises the floor to it: nothing above it can be written, but
  // the page is told.
  state_.stores.sourceRevisionFloor = 3;
  // The single digit at offset 23 is replaced by the twenty digits of UINT64_MAX, so the file is
  // longer but still valid.
  tree_.write("workbench/skill-sources.json", std::string(kFreshSources).replace(23, 1, max));
  const std::uint64_t pageRevision = revision_;
  written = renames();
  // The floor of 3 allows the attempt, which then reads the file and finds max(3, UINT64_MAX) with
  // nothing above it. This is why the reason differs from the recovery_not_allowed seen before the
  // read.
  EXPECT_EQ(recover(7, "reread"), R"({"applied":false,"revision":null,"reason":"revision_exhausted"})");
  EXPECT_EQ(state_.stores.sourceRevisionFloor, UINT64_MAX);
  EXPECT_EQ(renames(), written);
  EXPECT_EQ(revision_, pageRevision + 1);

  // Each unreadable outcome withdraws the settings under its health and a fresh token.
  struct Reread {
    std::string_view name;
    std::function<void()> prepare;
    std::string_view reason;
    SourceSettingsHealth health;
  };
  // The reason separates two situations: read_failed when the file could not be read at all,
  // source_settings_unavailable when it was read or measured and turned down. The health tells the
  // cases of the second kind apart.
  const Reread rereads[] = {
      {"schema 2", [&] { tree_.write("workbench/skill-sources.json", std::string(kFreshSources).replace(10, 1, "2")); },
       "source_settings_unavailable", SourceSettingsHealth::unsupportedSchema},
      {"4097 bytes", [&] { tree_.write("workbench/skill-sources.json", std::string(4097, ' ')); },
       "source_settings_unavailable", SourceSettingsHealth::tooLarge},
      {"an open that fails",
       [&] {
         // The file is valid here, so the failing open is the one possible cause of the refusal.
         tree_.write("workbench/skill-sources.json", kFreshSources);
         faulting_.arm(IoOp::openAt, 1);
       },
       "read_failed", SourceSettingsHealth::readFailed},
      {"a malformed file", [&] { tree_.write("workbench/skill-sources.json", "{}"); }, "source_settings_unavailable",
       SourceSettingsHealth::corrupt},
  };
  for (const Reread& r : rereads) {
    SCOPED_TRACE(r.name);
    // Set anew in each round because the step before the loop left it at UINT64_MAX, where a
    // recovery is refused before the file is read.
    state_.stores.sourceRevisionFloor = 3;
    r.prepare();
    const std::uint64_t token = state_.stores.sourceRecoveryToken;
    const int withdrawn = calls.withdrawn;
    const std::uint64_t before = revision_;
    EXPECT_EQ(recover(token, "reread"),
              R"({"applied":false,"revision":null,"reason":")" + std::string(r.reason) + R"("})");
    EXPECT_EQ(state_.stores.sourceSettingsHealth, r.health);
    EXPECT_EQ(state_.stores.sourceRecoveryToken, token + 1);
    // The settings were withdrawn already, yet each failed reread withdraws the catalogs again and
    // issues another token, since the health may be a new one.
    EXPECT_EQ(calls.withdrawn, withdrawn + 1);
    EXPECT_EQ(revision_, before + 1);
    EXPECT_FALSE(state_.stores.sourceSettingsLoaded);
  }
  // Too large and unsupported are not for a reset either.
  state_.stores.sourceSettingsHealth = SourceSettingsHealth::tooLarge;
  // Resetting would discard a file that may be intact, such as one in a newer schema, so these two
  // healths are kept out of it.
  EXPECT_EQ(recover(state_.stores.sourceRecoveryToken, "reset"),
            R"({"applied":false,"revision":null,"reason":"recovery_not_allowed"})");
  state_.skillStateClosing = true;
  EXPECT_EQ(recover(state_.stores.sourceRecoveryToken, "reread"),
            R"({"applied":false,"revision":null,"reason":"shutting_down"})");
}

// The coordinator's counters: a change is refused when a request counter it would raise is at
// its largest value, and only then.
TEST_F(SkillStartupTest, CatalogCountersAtTheirLargestStopOnlyTheChangesThatWouldRaiseThem) {
  tree_.write("workbench/skill-sources.json", std::string(kFreshSources).replace(57, 5, "true"));
  ASSERT_THAT(start(), IsOk());
  // Connects the hooks to the coordinator inside the same state, so the counters set below are the
  // ones the commands consult.
  installSkillCatalogHooks(state_);
  SkillCatalogCoordinator& c = state_.catalogs;
  const std::string exhausted = R"({"applied":false,"revision":null,"reason":"revision_exhausted"})";
  c.personal.generation = UINT64_MAX;
  // The file has the user row on and the workspace row off, so switching off changes the user row
  // alone.
  EXPECT_EQ(setZoziri(false, "1"), exhausted);  // the user row changes: the personal catalog would
  EXPECT_EQ(setZoziri(true, "1"), R"({"applied":true,"revision":"2","reason":null})");  // workspace rows only
  c.personal.generation = 0;

  // The two workspaces differ in their last argument. The results below show its effect: workspace
  // 9, with true, reacts to the user rows only, while workspace 10, with false, reacts to the
  // workspace rows too.
  ASSERT_TRUE(syncSkillCatalogWorkspace(state_, 9, 1, "/automatic", true, true).has_value());
  ASSERT_TRUE(syncSkillCatalogWorkspace(state_, 10, 1, "/manual", true, false).has_value());
  // Looked up after both: a second record may move the first.
  SkillCatalogWorkspace* const automatic[] = {findSkillCatalogWorkspace(state_, 9)};
  // Both names are arrays of one pointer, so *manual is the record pointer and (*manual)-> reaches
  // a field of the record.
  SkillCatalogWorkspace* const manual[] = {findSkillCatalogWorkspace(state_, 10)};
  ASSERT_NE(*automatic, nullptr);
  ASSERT_NE(*manual, nullptr);
  (*automatic)->scope.generation = UINT64_MAX;
  // A personal-only workspace follows the user rows only.
  EXPECT_EQ(setZoziri(false, "2"), exhausted);
  // Sets the rows in memory to user on, workspace off. Switching zoziri on then changes the
  // workspace row alone, whatever the step before left behind; the revision and the file are not
  // touched.
  state_.stores.sourceSettings.sources = {1, 0, 0, 0};
  // Workspace 9 is still at its largest counter, but a change of workspace rows does not reach it,
  // so nothing stands in the way.
  EXPECT_EQ(setZoziri(true, "2"), R"({"applied":true,"revision":"3","reason":null})");
  (*automatic)->scope.generation = 0;
  (*manual)->scope.generation = UINT64_MAX;
  state_.stores.sourceSettings.sources = {1, 0, 0, 0};
  // The same change of workspace rows is refused now, because workspace 10 does read them and its
  // counter cannot rise.
  EXPECT_EQ(setZoziri(true, "3"), exhausted);
  (*manual)->catalogReady = 0;  // a workspace that may not load is not counted
  EXPECT_EQ(setZoziri(true, "3"), R"({"applied":true,"revision":"4","reason":null})");
  // What an applied change empties: workspace rows only reach the workspaces that read them.
  (*manual)->catalogReady = 1;
  (*automatic)->scope.generation = 5;
  (*manual)->scope.generation = 5;
  // All three counters start at 5, so each number below shows directly how often that catalog was
  // emptied.
  c.personal.generation = 5;
  state_.stores.sourceSettings.sources = {1, 0, 0, 0};
  EXPECT_EQ(setZoziri(true, "4"), R"({"applied":true,"revision":"5","reason":null})");
  // A change of workspace rows: personal and workspace 9 keep 5, workspace 10 goes to 6.
  EXPECT_EQ(c.personal.generation, 5u);
  EXPECT_EQ((*automatic)->scope.generation, 5u);
  EXPECT_EQ((*manual)->scope.generation, 6u);
  EXPECT_EQ(setZoziri(false, "5"), R"({"applied":true,"revision":"6","reason":null})");
  // Now the user row changes too, so all three rise: 5 to 6, 5 to 6 and 6 to 7.
  EXPECT_EQ(c.personal.generation, 6u);
  EXPECT_EQ((*automatic)->scope.generation, 6u);
  EXPECT_EQ((*manual)->scope.generation, 7u);

  // A recovery is refused when the personal or an active workspace counter is at its largest.
  markSourceSettingsUnavailable(state_, SourceSettingsHealth::readFailed);
  (*manual)->scope.generation = UINT64_MAX;
  // The withdrawal left the settings recoverable and the token is current, so the full counter of
  // workspace 10 is what refuses this.
  EXPECT_EQ(recover(state_.stores.sourceRecoveryToken, "reread"), exhausted);
  (*manual)->scope.generation = 0;
  c.personal.generation = UINT64_MAX;
  EXPECT_EQ(recover(state_.stores.sourceRecoveryToken, "reread"), exhausted);
  c.personal.generation = 0;
  // With every counter free again the reread succeeds. The file holds revision 6, so the new one
  // is 7; the refused attempts used up none.
  EXPECT_EQ(recover(state_.stores.sourceRecoveryToken, "reread"), R"({"applied":true,"revision":"7","reason":null})");
}

// Settings taken in from the unloaded state bring the personal catalog back even when their
// user rows equal what the withdrawn settings held (every source off): the withdrawal left it
// without leave to load, and only this change gives it back.
TEST_F(SkillStartupTest, ARecoveryLetsThePersonalCatalogLoadAgainWhateverItsUserRows) {
  ASSERT_THAT(start(), IsOk());
  // The settings on disk have every source off, the same rows that the withdrawn settings had, so
  // a comparison of user rows alone would find no change.
  ASSERT_EQ(sources(), kFreshSources);
  installSkillCatalogHooks(state_);
  SkillCatalogScope& personal = state_.catalogs.personal;
  // Both actions run on one state in turn. In the second round the file exists and is valid, but
  // the recorded health is missing; a reset is judged by that health and not by looking at the
  // folder.
  for (std::string_view action : {"reread", "reset"}) {
    SCOPED_TRACE(action);
    markSourceSettingsUnavailable(state_, SourceSettingsHealth::missing);
    ASSERT_FALSE(personal.refreshDue);
    ASSERT_EQ(personal.availability, CatalogAvailability::unavailable);
    // Read after the withdrawal, so that the rise by one checked below belongs to the recovery
    // alone.
    const std::uint64_t generation = personal.generation;
    // The revision in the reply differs from round to round, so only the applied part is looked
    // for.
    const std::string reply = recover(state_.stores.sourceRecoveryToken, action);
    EXPECT_NE(reply.find("\"applied\":true"), std::string::npos) << reply;
    EXPECT_TRUE(personal.refreshDue);
    EXPECT_EQ(personal.availability, CatalogAvailability::loading);
    EXPECT_EQ(personal.generation, generation + 1);
  }
}

// The recovery request is read as strictly as the source switch: every malformed payload is a
// bridge error that reaches neither the pump nor the settings.
TEST_F(SkillStartupTest, RecoveryPayloadsAreCheckedBeforeAnythingIsRead) {
  ASSERT_THAT(start(), IsOk());
  // Puts the settings where a well-formed request could succeed. A malformed one that slipped
  // through would show as a changed token or health.
  markSourceSettingsUnavailable(state_, SourceSettingsHealth::missing);
  const std::uint64_t token = state_.stores.sourceRecoveryToken;
  struct Bad {
    std::string_view payload, error;
  };
  // The same split as for the source switch: a string that is no plain decimal from 1 upwards, the
  // empty one included, is InvalidBridgeId, and everything else is InvalidBridgePayload. The
  // action is matched by exact case, so "Reset" is no action.
  const Bad bad[] = {
      {R"({"expectedRecoveryToken":"0","action":"reread"})", "InvalidBridgeId"},
      {R"({"expectedRecoveryToken":"02","action":"reread"})", "InvalidBridgeId"},
      {R"({"expectedRecoveryToken":"","action":"reread"})", "InvalidBridgeId"},
      {R"({"expectedRecoveryToken":"18446744073709551616","action":"reread"})", "InvalidBridgeId"},
      {R"({"expectedRecoveryToken":2,"action":"reread"})", "InvalidBridgePayload"},
      {R"({"expectedRecoveryToken":"2","action":true})", "InvalidBridgePayload"},
      {R"({"expectedRecoveryToken":"2","action":"Reset"})", "InvalidBridgePayload"},
      {R"({"expectedRecoveryToken":"2"})", "InvalidBridgePayload"},
      {R"({"expectedRecoveryToken":"2","action":"reread","x":null})", "InvalidBridgePayload"},
      {R"({"action":"reread","action":"reread","expectedRecoveryToken":"2"})", "InvalidBridgePayload"},
      {R"("reread")", "InvalidBridgePayload"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.payload);
    EXPECT_EQ(call(kRecoverSourceSettingsMethod, b.payload), "error:" + std::string(b.error));
  }
  // One check after all cases is enough: a single payload reaching the pump would make the count
  // differ from 0.
  EXPECT_EQ(pumps_, 0);
  EXPECT_EQ(state_.stores.sourceRecoveryToken, token);
  EXPECT_EQ(state_.stores.sourceSettingsHealth, SourceSettingsHealth::missing);
}

// The refusals of a recovery come in their order: closing before a stale token, a stale token
// before a running asset operation; none of them changes anything the page sees.
TEST_F(SkillStartupTest, RecoveryRefusalsComeInTheirOrder) {
  ASSERT_THAT(start(), IsOk());
  markSourceSettingsUnavailable(state_, SourceSettingsHealth::missing);
  // Stays valid for the whole test because refusals do not raise it; the last call uses this same
  // value.
  const std::uint64_t token = state_.stores.sourceRecoveryToken;
  const std::string written = sources();
  struct Case {
    std::string_view name;
    bool closing, busy;
    std::uint64_t token;
    std::string_view reason;
  };
  // Each case drops the reason that won in the one before it. The first has all three at once and
  // reports shutting_down; token + 1 counts as stale although it is larger than the current token,
  // since only an equal one is accepted.
  const Case cases[] = {
      {"closing and stale", true, true, token + 1, "shutting_down"},
      {"stale and busy", false, true, token + 1, "stale_recovery_token"},
      {"busy", false, true, token, "busy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state_.skillStateClosing = c.closing;
    state_.skillOperationBusy = c.busy;
    EXPECT_EQ(recover(c.token, "reread"),
              R"({"applied":false,"revision":null,"reason":")" + std::string(c.reason) + R"("})");
    EXPECT_EQ(state_.stores.sourceRecoveryToken, token);
    EXPECT_FALSE(state_.stores.sourceSettingsLoaded);
    // Still at its starting value: neither start-up nor markSourceSettingsUnavailable itself
    // advances the Workbench revision, and the refusals must not either.
    EXPECT_EQ(revision_, 0u);
    EXPECT_EQ(wakes_, 0);
  }
  EXPECT_EQ(sources(), written);
  state_.skillStateClosing = false;
  state_.skillOperationBusy = false;
  // With both flags cleared the original token still works, so the refusals left nothing behind
  // that needs a new attempt to clear.
  EXPECT_EQ(recover(token, "reread"), R"({"applied":true,"revision":"2","reason":null})");
}

// Both commands run the application pump once before they read the skill state: an asset
// operation the pump sees finish no longer holds the command back.
TEST_F(SkillStartupTest, ThePumpRunsBeforeTheStateIsRead) {
  ASSERT_THAT(start(), IsOk());
  // Statics let a lambda without captures, the kind that fits a plain function pointer, reach the
  // state of the running test.
  static SkillManagementState* pumped = nullptr;
  static int pumps = 0;
  // Assigned on each run and not just in the declaration, because statics outlive the fixture when
  // the test is repeated in one process.
  pumped = &state_;
  pumps = 0;
  // Replaces the fixture's own pump, so pumps_ does not move in this test; the local counter takes
  // its place.
  state_.commands.runPump = [](void*) {
    ++pumps;
    pumped->skillOperationBusy = false;
  };
  // Busy when the command arrives. Had the flag been read before the pump ran, the reply would be
  // "busy".
  state_.skillOperationBusy = true;
  EXPECT_EQ(setZoziri(true, "1"), R"({"applied":true,"revision":"2","reason":null})");
  EXPECT_EQ(pumps, 1);
  markSourceSettingsUnavailable(state_, SourceSettingsHealth::missing);
  // The first pump cleared the flag, so it must be set again for the recovery to prove the same
  // order.
  state_.skillOperationBusy = true;
  EXPECT_EQ(recover(state_.stores.sourceRecoveryToken, "reread"), R"({"applied":true,"revision":"3","reason":null})");
  EXPECT_EQ(pumps, 2);
}

// "codex" switches the two codex rows and nothing else; loaded settings at revision 0 can take no
// next revision; a change at the largest Workbench revision leaves it there and still wakes the page.
TEST_F(SkillStartupTest, TheCodexRowsARevisionOfZeroAndTheLargestWorkbenchRevision) {
  ASSERT_THAT(start(), IsOk());
  // The zoziri rows must keep their values in the file, which shows that a switch is limited to
  // the two rows of its own source.
  EXPECT_EQ(call(kSetSourceEnabledMethod, R"({"sourceId":"codex","enabled":true,"expectedRevision":"1"})"),
            R"({"applied":true,"revision":"2","reason":null})");
  EXPECT_EQ(sources(), "{\"schema\":1,\"revision\":2,\"sources\":{\"compat.zoziri.user\":false,\"compat.zoziri."
                       "workspace\":false,\"compat.codex.user\":true,\"compat.codex.workspace\":true}}\n");
  EXPECT_EQ(revision_, 1u);

  state_.stores.sourceSettings.revision = 0;
  const std::uint64_t renames = faulting_.count(IoOp::renameAt);
  // The reply is revision_exhausted and not stale_revision, although 1 is not the live revision: a
  // live revision of 0 is refused before the two are compared. A request cannot name 0 at all.
  EXPECT_EQ(setZoziri(true, "1"), R"({"applied":false,"revision":null,"reason":"revision_exhausted"})");
  EXPECT_EQ(faulting_.count(IoOp::renameAt), renames);
  // Matches the file again, which the first step had written at revision 2.
  state_.stores.sourceSettings.revision = 2;

  revision_ = UINT64_MAX;
  const int wakes = wakes_;
  EXPECT_EQ(setZoziri(true, "2"), R"({"applied":true,"revision":"3","reason":null})");
  // The counter stops at its largest value instead of wrapping to 0, which a page would take for
  // an old state. The wake is still sent, since the settings did change.
  EXPECT_EQ(revision_, UINT64_MAX);
  EXPECT_EQ(wakes_, wakes + 1);
}

TEST_F(SkillStartupTest, UndecodableStoreFilesAreReplaced) {
  tree_.write("workbench/skill-management.json", R"({"schema_version":1,"schema_version":1,"assets":[]})");
  tree_.write("workbench/skill-enablement.json",
              R"({"schema":1.0,"last_revision":1,"user":{"policy_revision":1,"disabled_skill_policy_keys":[]},"workspaces":[]})");
  AppLogCapture log;
  ASSERT_THAT(start(), IsOk());
  EXPECT_EQ(tree_.read("workbench/skill-management.json"), R"({"schema_version":1,"assets":[]})");
  EXPECT_EQ(tree_.read("workbench/skill-enablement.json"),
            R"({"schema":1,"last_revision":1,"user":{"policy_revision":1,"disabled_skill_policy_keys":[]},"workspaces":[]})");
  // The order of the lines is part of the check: the management store is dealt with before the
  // enablement document.
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre(
                  "warning: abandoning undecodable Skill store file=skill-management.json error=StoreCorrupt\n",
                  "warning: abandoning undecodable Skill store file=skill-enablement.json error=StoreCorrupt\n"));
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::ready);
  EXPECT_EQ(state_.stores.enablementHealth, SkillStoreHealth::ready);
}

// A store whose replacement did not happen must say so through its health, because the empty
// document in memory no longer matches the file.
TEST_F(SkillStartupTest, AFailedReplacementLeavesTheFileAndMarksTheStoreCorrupt) {
  const std::string bad = R"({"schema_version":1,"schema_version":1,"assets":[]})";
  tree_.write("workbench/skill-management.json", bad);
  AppLogCapture log;
  // The first rename belongs to the copy set aside. As that one fails, the replacement is not even
  // attempted.
  faulting_.arm(IoOp::renameAt, 1);
  ASSERT_THAT(start(), IsOk());
  EXPECT_EQ(tree_.read("workbench/skill-management.json"), bad);
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::corrupt);
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre(
                  "warning: abandoning undecodable Skill store file=skill-management.json error=StoreCorrupt\n",
                  "warning: failed to replace abandoned Skill store file=skill-management.json error=WriteFailed\n"));
}

// A file given up at start-up is first copied aside, whole, under its recovery name; only then
// is it replaced, and when the copy cannot be made it is not replaced at all.
TEST_F(SkillStartupTest, AnAbandonedFileIsKeptAsideBeforeItIsReplaced) {
  // The enablement document holds a user key, "mine", which the fresh document lacks. Without the
  // copy, replacing the file would lose it for good.
  const std::string damaged[] = {R"({"schema_version":1,"schema_version":1,"assets":[]})",
                                 R"({"schema":1,"last_revision":0,"user":{"policy_revision":1,)"
                                 R"("disabled_skill_policy_keys":["mine"]},"workspaces":[]})"};
  // What an empty document looks like once encoded. The enablement one begins at revision 1, not
  // 0.
  const std::string fresh[] = {R"({"schema_version":1,"assets":[]})",
                               R"({"schema":1,"last_revision":1,"user":{"policy_revision":1,)"
                               R"("disabled_skill_policy_keys":[]},"workspaces":[]})"};
  // These arrays are indexed by the same number as the two above: 0 is the management store, 1 the
  // enablement document.
  const std::string_view file[] = {"skill-management.json", "skill-enablement.json"};
  const std::string_view stem[] = {".skill-management.recovery.", ".skill-enablement.recovery."};
  struct Case {
    std::string_view name;
    std::uint32_t failingRename;  // 0: none; 1: the copy's; 2: the replacement's
    bool replaced, kept;
  };
  // The third case is the one in between: the copy exists under its recovery name and the original
  // still stands, so the damaged bytes are there twice and no new document is in place.
  const Case cases[] = {{"both written", 0, true, true},
                        {"the copy fails", 1, false, false},
                        {"the replacement fails", 2, false, true}};
  for (int which = 0; which < 2; ++which) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(file[which]) + ": " + std::string(c.name));
      // Closes the descriptor of the previous round before its folder is deleted. In the first
      // round it is -1 and nothing happens.
      TearDown();
      // Back to -1, so that the closed descriptor cannot be closed a second time should this round
      // end early.
      files_ = {};
      state_ = SkillManagementState{};
      std::filesystem::remove_all(tree_.file("workbench"));
      tree_.mkdir("workbench");
      tree_.write("workbench/" + std::string(file[which]), damaged[which]);
      // Renames 1 and 2 are those of the damaged store file, because the stores are loaded before
      // the missing sources file is written with a rename of its own.
      if (c.failingRename != 0) faulting_.arm(IoOp::renameAt, c.failingRename);
      AppLogCapture log;
      ASSERT_THAT(start(), IsOk());
      const SkillStoreHealth health = which == 0 ? state_.stores.managementHealth : state_.stores.enablementHealth;
      EXPECT_EQ(health, c.replaced ? SkillStoreHealth::ready : SkillStoreHealth::corrupt);
      EXPECT_EQ(tree_.read("workbench/" + std::string(file[which])), c.replaced ? fresh[which] : damaged[which]);
      std::vector<std::string> backups, temporaries;
      for (const std::string& n : names(tree_.file("workbench"))) {
        // A recovery name is the stem, sixteen more characters and the four of ".bak". The length
        // check keeps a name with a shorter or longer middle part from passing.
        if (n.starts_with(stem[which]) && n.ends_with(".bak") && n.size() == stem[which].size() + 16 + 4) {
          backups.push_back(n);
        }
        if (n.ends_with(".tmp")) temporaries.push_back(n);
      }
      EXPECT_TRUE(temporaries.empty());
      // Exactly one copy, or none: an ASSERT, because the next lines read backups[0].
      ASSERT_EQ(backups.size(), c.kept ? 1u : 0u);
      if (c.kept) {
        EXPECT_EQ(tree_.read("workbench/" + backups[0]), damaged[which]);
      }
      std::vector<std::string> lines = {"warning: abandoning undecodable Skill store file=" + std::string(file[which]) +
                                        " error=StoreCorrupt\n"};
      // Both failures give the same second warning with WriteFailed, so the log alone does not
      // tell whether a copy was kept.
      if (!c.replaced) {
        lines.push_back("warning: failed to replace abandoned Skill store file=" + std::string(file[which]) +
                        " error=WriteFailed\n");
      }
      EXPECT_EQ(log.lines(), lines);
    }
  }
  // An empty file has nothing to keep: it is replaced without a copy.
  SkillStoreLoadInput input = files_.load;
  // Reuses the folder of the last round, whose descriptor is still open until TearDown(). Its
  // input still carries the damaged enablement bytes.
  input.managementBytes = "";
  input.managementReadFailed = false;
  ASSERT_THAT(loadSkillStores(input, faulting_.io(), {}), IsOk());
  // Checks the management stem alone, since recovery copies of the enablement document may well be
  // in this folder.
  for (const std::string& n : names(tree_.file("workbench"))) EXPECT_FALSE(n.starts_with(stem[0])) << n;
}

// Disabled so that an ordinary run skips it. The test below starts it in a child process, where
// its warning goes to the real standard error and not into a capture.
TEST(SkillStartupChild, DISABLED_AbandonsARepeatedMember) {
  SkillTree tree;
  tree.write("workbench/skill-management.json", R"({"schema_version":1,"schema_version":1,"assets":[]})");
  tree.write("workbench/skill-enablement.json",
             R"({"schema":1,"last_revision":1,"user":{"policy_revision":1,"disabled_skill_policy_keys":[]},"workspaces":[]})");
  // The enablement and sources files are valid, which leaves the management store as the one
  // source of a warning.
  tree.write("workbench/skill-sources.json", kFreshSources);
  SkillStartupFiles files = readSkillStartupFiles(posixStoreIo(), tree.file("workbench"));
  SkillManagementState state;
  ASSERT_THAT(composeSkillStores(state, files.sources, files.load, posixStoreIo()), IsOk());
  ::close(files.storeDirectory);
}

TEST(SkillStartupStderr, StandardErrorHoldsExactlyTheWarning) {
  // The string must spell the suite and test name exactly, prefix included; a renamed child test
  // has to be changed here as well.
  auto child = testing_child::runChildTest("SkillStartupChild.DISABLED_AbandonsARepeatedMember");
  EXPECT_EQ(child.exitCode, 0);
  // Compared for equality, so any extra line on standard error would fail, not just a wrong
  // warning.
  EXPECT_EQ(child.err, "warning: abandoning undecodable Skill store file=skill-management.json error=StoreCorrupt\n");
}

// What start-up could not read is left alone, while bytes handed to the loader are judged by the
// loader and may be replaced. The same kinds of size problem thus end in different healths.
TEST_F(SkillStartupTest, ReadFailuresAndSizesAtStartUp) {
  tree_.write("workbench/skill-management.json", "");  // 0 bytes: not read at start-up
  // A folder of that name exists but cannot be read as a file, which counts as a failed read and
  // not as an absent file.
  tree_.mkdir("workbench/skill-enablement.json");      // not a file
  tree_.write("workbench/skill-sources.json", std::string(kFreshSources).replace(10, 1, "2"));
  ASSERT_THAT(start(), IsOk());
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::readFailed);
  EXPECT_EQ(state_.stores.enablementHealth, SkillStoreHealth::readFailed);
  EXPECT_EQ(state_.stores.sourceSettingsHealth, SourceSettingsHealth::unsupportedSchema);
  EXPECT_EQ(tree_.read("workbench/skill-management.json"), "");
  // With the management store not read, its folder is not resolved either, so the path stays
  // empty.
  EXPECT_TRUE(state_.stores.storeDirectoryRealPath.empty());

  // Handed to the loader directly, the sizes are the loader's own refusals.
  SkillStoreLoadInput input = files_.load;
  // Start-up had flagged the empty file. Without clearing this the loader would stop at the flag
  // and not look at the bytes.
  input.managementReadFailed = false;
  // One byte above the largest accepted size of 524,288.
  input.managementBytes = std::string(524'289, ' ');
  AppLogCapture log;
  auto stores = loadSkillStores(input, posixStoreIo(), {});
  ASSERT_TRUE(stores.has_value());
  // Ready, because the oversized content was set aside and replaced; the trouble shows in the
  // warning. The enablement side is still flagged as read-failed, so it adds no line.
  EXPECT_EQ(stores->managementHealth, SkillStoreHealth::ready);
  EXPECT_THAT(log.lines(), ::testing::ElementsAre("warning: abandoning undecodable Skill store "
                                                  "file=skill-management.json error=StoreTooLarge\n"));
  // Each of the three enablement limits at zero ends the load.
  for (const SkillStoreLimits limits : {SkillStoreLimits{256, 0, 128, 1}, SkillStoreLimits{256, 16, 0, 262'144},
                                        SkillStoreLimits{256, 16, 128, 0}}) {
    // Limits that can hold nothing are the caller's mistake and not the file's, so they come back
    // as an error instead of a health value.
    EXPECT_THAT(loadSkillStores(input, posixStoreIo(), limits), ErrorIs(Error::InvalidLimits));
  }
  // No bytes are given, which would normally mean an empty and ready store; the path alone makes
  // it a failed read.
  input.storeDirectoryPath = "relative";
  input.managementBytes.reset();
  EXPECT_EQ(loadSkillStores(input, posixStoreIo(), {})->managementHealth, SkillStoreHealth::readFailed);
}

// Tests both sides of the upper bound through start-up: 524,289 bytes are not read, and 524,288
// bytes are read and decoded.
TEST_F(SkillStartupTest, StoreFilesAreReadOnlyFromOneTo524288Bytes) {
  const std::string tooLarge(524'289, ' ');
  std::string largest =
      R"({"schema":1,"last_revision":2,"user":{"policy_revision":2,"disabled_skill_policy_keys":["x"]},"workspaces":[]})";
  // Pads a valid document with trailing spaces, which JSON allows, to exactly the largest size.
  largest.resize(524'288, ' ');
  tree_.write("workbench/skill-management.json", tooLarge);
  tree_.write("workbench/skill-enablement.json", largest);
  AppLogCapture log;
  ASSERT_THAT(start(), IsOk());
  // An oversized file at start-up is a failed read, so it is neither reported as abandoned nor
  // replaced.
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(state_.stores.managementHealth, SkillStoreHealth::readFailed);
  EXPECT_EQ(tree_.read("workbench/skill-management.json"), tooLarge);  // left alone
  EXPECT_EQ(state_.stores.enablementHealth, SkillStoreHealth::ready);
  EXPECT_EQ(state_.stores.enablement.userDisabledKeys, std::vector<std::string>{"x"});
}

// The loader on its own, each input handed over as start-up would: the healths it gives, the
// warnings it writes, what it leaves in the store folder and in memory.
TEST(SkillStoreLoader, HealthsWarningsAndFilesByInput) {
  const std::string asset =
      R"({"install_id":"000102030405060708090a0b0c0d0e0f","source_kind":"external",)"
      R"("scope":{"kind":"project","workspace_id":4},"target_entry":"tool","content_hash":")" +
      std::string(64, '0') +
      R"(","installed_at_unix_seconds":5,"reimported_at_unix_seconds":null,"state":"externally_managed","recovery":null})";
  const std::string valid = R"({"schema_version":1,"assets":[)" + asset + "]}";
  std::string exactlyFull = valid;
  // At 524,288 bytes this is the largest input that still loads.
  exactlyFull.resize(524'288, ' ');  // white space after the object is allowed
  const std::string kEmpty = R"({"schema_version":1,"assets":[]})";
  const std::string kDefault =
      R"({"schema":1,"last_revision":1,"user":{"policy_revision":1,"disabled_skill_policy_keys":[]},"workspaces":[]})";
  // Deliberately different from any bytes handed over. The loader works from its input, so a file
  // that still reads "on disk" afterwards shows that the loader did not write it.
  const std::string kOnDisk = "on disk";
  const std::string kAbandoned = "warning: abandoning undecodable Skill store file=";
  const std::string kNotReplaced = "warning: failed to replace abandoned Skill store file=";
  // The JSON is well formed, but the key "k" is both enabled and disabled for one workspace, a
  // contradiction that makes the document corrupt.
  const std::string kEnablementSharedKey =
      R"({"schema":1,"last_revision":1,"user":{"policy_revision":1,"disabled_skill_policy_keys":[]},"workspaces":[)"
      R"({"workspace_id":2,"policy_revision":1,"enabled_override_skill_policy_keys":["k"],)"
      R"("disabled_override_skill_policy_keys":["k"]}]})";

  using H = SkillStoreHealth;
  // The input function changes a complete, healthy input and may arm a fault, so a case states
  // only what differs from the normal start.
  struct Case {
    std::string_view name;
    std::function<void(SkillStoreLoadInput&, FaultingIo&)> input;
    H management, enablement;
    std::size_t assets;
    bool realPath;
    std::string managementFile, enablementFile;  // after the load
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"no management folder", [](SkillStoreLoadInput& in, FaultingIo&) { in.managementDirectory = -1; },
       H::unavailable, H::ready, 0, false, kOnDisk, kOnDisk, {}},
      {"no store path", [](SkillStoreLoadInput& in, FaultingIo&) { in.storeDirectoryPath.reset(); },
       H::unavailable, H::ready, 0, false, kOnDisk, kOnDisk, {}},
      // Bytes handed over without a place to keep the store are not decoded, whether or not
      // they could be: nothing is loaded, abandoned or written.
      {"bytes without a management folder",
       [&](SkillStoreLoadInput& in, FaultingIo&) {
         in.managementDirectory = -1;
         // These bytes are valid and would give one asset; the expected count of 0 shows that they
         // were not decoded.
         in.managementBytes = valid;
       },
       H::unavailable, H::ready, 0, false, kOnDisk, kOnDisk, {}},
      {"bytes without a store path",
       [&](SkillStoreLoadInput& in, FaultingIo&) {
         in.storeDirectoryPath.reset();
         // These bytes are damaged and would give a warning if they were looked at; the expected
         // log is empty.
         in.managementBytes = "{";
       },
       H::unavailable, H::ready, 0, false, kOnDisk, kOnDisk, {}},
      {"bytes without an enablement folder",
       [&](SkillStoreLoadInput& in, FaultingIo&) {
         in.enablementDirectory = -1;
         in.enablementBytes = kEnablementSharedKey;
       },
       H::ready, H::unavailable, 0, true, kOnDisk, kOnDisk, {}},
      {"no enablement folder", [](SkillStoreLoadInput& in, FaultingIo&) { in.enablementDirectory = -1; },
       H::ready, H::unavailable, 0, true, kOnDisk, kOnDisk, {}},
      {"read failures flagged",
       [](SkillStoreLoadInput& in, FaultingIo&) {
         // The flag outranks the bytes: "{" is not decoded, so there is no warning and no
         // replacement.
         in.managementReadFailed = true;
         in.managementBytes = "{";
         in.enablementReadFailed = true;
         in.enablementBytes = "{";
       },
       H::readFailed, H::readFailed, 0, false, kOnDisk, kOnDisk, {}},
      {"empty bytes",
       [](SkillStoreLoadInput& in, FaultingIo&) {
         // Present but empty is not the same as absent. Absent bytes mean a ready store and an
         // untouched file; empty ones are abandoned with StoreEmpty and a fresh document is
         // written.
         in.managementBytes = "";
         in.enablementBytes = "";
       },
       H::ready, H::ready, 0, true, kEmpty, kDefault,
       {kAbandoned + "skill-management.json error=StoreEmpty\n",
        kAbandoned + "skill-enablement.json error=StoreEmpty\n"}},
      {"exactly the largest file", [&](SkillStoreLoadInput& in, FaultingIo&) { in.managementBytes = exactlyFull; },
       H::ready, H::ready, 1, true, kOnDisk, kOnDisk, {}},
      {"one invalid asset drops them all",
       [&](SkillStoreLoadInput& in, FaultingIo&) {
         // The same asset twice. Each copy is valid alone, but the pair is refused, and the loader
         // does not keep the first one.
         in.managementBytes = R"({"schema_version":1,"assets":[)" + asset + "," + asset + "]}";
       },
       H::ready, H::ready, 0, true, kEmpty, kOnDisk, {kAbandoned + "skill-management.json error=StoreCorrupt\n"}},
      {"relative store path",
       [&](SkillStoreLoadInput& in, FaultingIo&) {
         in.managementBytes = valid;
         // The bytes decode, so the asset is in memory, but the folder cannot be confirmed. That
         // is why the health is readFailed with an asset count of 1.
         in.storeDirectoryPath = "store";
       },
       H::readFailed, H::ready, 1, false, kOnDisk, kOnDisk, {}},
      // Paths that would open a folder if they were let through: each is refused before the open.
      {"relative store path that resolves",
       [&](SkillStoreLoadInput& in, FaultingIo&) {
         in.managementBytes = valid;
         in.storeDirectoryPath = ".";
       },
       H::readFailed, H::ready, 1, false, kOnDisk, kOnDisk, {}},
      {"store path not UTF-8",
       [&](SkillStoreLoadInput& in, FaultingIo&) {
         in.managementBytes = valid;
         *in.storeDirectoryPath += "/\xff";
         // The folder is really created, so an open would succeed and the refusal must come from
         // checking the text of the path.
         std::filesystem::create_directory(*in.storeDirectoryPath);
       },
       H::readFailed, H::ready, 1, false, kOnDisk, kOnDisk, {}},
      {"store path with a NUL byte",
       [&](SkillStoreLoadInput& in, FaultingIo&) {
         in.managementBytes = valid;
         // The length is given because the text starts with a NUL byte. A C call would stop at
         // that byte and open the store folder itself, so the whole string has to be checked
         // first.
         in.storeDirectoryPath->append(std::string_view("\0/x", 3));
       },
       H::readFailed, H::ready, 1, false, kOnDisk, kOnDisk, {}},
      {"unresolvable store path",
       [&](SkillStoreLoadInput& in, FaultingIo& io) {
         in.managementBytes = valid;
         io.arm(IoOp::realPath, 1);
       },
       H::readFailed, H::ready, 1, false, kOnDisk, kOnDisk, {}},
      {"enablement replacement fails",
       [&](SkillStoreLoadInput& in, FaultingIo& io) {
         in.enablementBytes = kEnablementSharedKey;
         // The management bytes are absent and cause no rename, so the first rename is the one
         // that sets the enablement copy aside.
         io.arm(IoOp::renameAt, 1);
       },
       H::ready, H::corrupt, 0, true, kOnDisk, kOnDisk,
       {kAbandoned + "skill-enablement.json error=StoreCorrupt\n",
        kNotReplaced + "skill-enablement.json error=WriteFailed\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkillTree tree;
    // Both files get the marker text, and the loader is told about other content or none at all
    // through its input.
    tree.write("store/skill-management.json", kOnDisk);
    tree.write("store/skill-enablement.json", kOnDisk);
    testing::ScopedFd dir(tree.open("store"));
    // New for each case, so a fault that one case armed and did not reach cannot strike in the
    // next.
    FaultingIo io(posixStoreIo());
    SkillStoreLoadInput in;
    in.managementDirectory = dir.fd;
    in.storeDirectoryPath = tree.file("store");
    in.enablementDirectory = dir.fd;
    in.sourcesDirectory = dir.fd;
    c.input(in, io);
    AppLogCapture log;
    auto stores = loadSkillStores(in, io.io(), {});
    ASSERT_THAT(stores, IsOk());
    EXPECT_EQ(stores->managementHealth, c.management);
    EXPECT_EQ(stores->enablementHealth, c.enablement);
    EXPECT_EQ(stores->management.assets.size(), c.assets);
    // Being bound depends on the folder descriptor alone: a missing store path gives health
    // unavailable and still counts as bound.
    EXPECT_EQ(stores->managementBound, in.managementDirectory >= 0);
    EXPECT_EQ(stores->storeDirectoryRealPath, c.realPath ? tree.file("store") : std::string());
    EXPECT_EQ(tree.read("store/skill-management.json"), c.managementFile);
    EXPECT_EQ(tree.read("store/skill-enablement.json"), c.enablementFile);
    EXPECT_EQ(log.lines(), c.log);
    // Whatever the files said, the in-memory enablement is the default one but for a valid file,
    // and the source settings wait, not loaded, for the composition.
    EXPECT_EQ(stores->enablement.lastRevision, 1u);
    EXPECT_TRUE(stores->enablement.workspaces.empty());
    // The default limits arrive in the document even where it was abandoned or never read.
    EXPECT_EQ(stores->enablement.limits.maxWorkspaces, 16u);
    EXPECT_EQ(stores->enablementDirectory, in.enablementDirectory);
    EXPECT_EQ(stores->sourcesDirectory, dir.fd);
    EXPECT_FALSE(stores->sourceSettingsLoaded);
    EXPECT_EQ(stores->sourceSettings, SkillSourceSettings{});
    EXPECT_EQ(stores->sourceRevisionFloor, 0u);
    EXPECT_EQ(stores->sourceRecoveryToken, 1u);
    EXPECT_EQ(stores->sourceSettingsHealth, SourceSettingsHealth::unavailable);
  }
}

// The stores keep the limits the loader is given, not built-in ones: the management document is
// decoded under the asset limit, the enablement document read under its three limits, and the
// document in memory (read or fresh) carries those limits for every later edit.
TEST(SkillStoreLoader, TheStoresKeepTheLimitsTheLoaderIsGiven) {
  // Builds one asset whose install id ends in the given hex digit, so that two of them differ in
  // id and entry and do not count as duplicates.
  const auto asset = [](char last, std::string_view entry) {
    return R"({"install_id":"000102030405060708090a0b0c0d0e0)" + std::string(1, last) +
           R"(","source_kind":"external","scope":{"kind":"project","workspace_id":4},"target_entry":")" +
           std::string(entry) + R"(","content_hash":")" + std::string(64, '0') +
           R"(","installed_at_unix_seconds":5,"reimported_at_unix_seconds":null,"state":"externally_managed",)"
           R"("recovery":null})";
  };
  const std::string twoAssets = R"({"schema_version":1,"assets":[)" + asset('e', "one") + "," + asset('f', "two") + "]}";
  const std::string threeByteKey =
      R"({"schema":1,"last_revision":1,"user":{"policy_revision":1,"disabled_skill_policy_keys":["abc"]},"workspaces":[]})";
  const std::string kAbandoned = "warning: abandoning undecodable Skill store file=";
  struct Case {
    std::string_view name;
    SkillStoreLimits limits;
    std::size_t assets;
    std::vector<std::string> keys;
    std::vector<std::string> log;
  };
  // The limits are, in order, assets, workspaces, keys per list and bytes per key. Two assets
  // under a limit of 1 give 0 and not 1, because the document is abandoned as a whole. The key
  // "abc" has 3 bytes, so a limit of 2 refuses it and a limit of 3 takes it.
  const Case cases[] = {
      {"the defaults take both files", {}, 2, {"abc"}, {}},
      {"one asset at most", {1, 16, 128, 262'144}, 0, {"abc"}, {kAbandoned + "skill-management.json error=StoreCorrupt\n"}},
      {"two assets at most", {2, 16, 128, 262'144}, 2, {"abc"}, {}},
      {"keys of two bytes at most", {256, 1, 2, 2}, 2, {}, {kAbandoned + "skill-enablement.json error=StoreCorrupt\n"}},
      {"keys of three bytes at most", {256, 1, 2, 3}, 2, {"abc"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkillTree tree;
    tree.mkdir("store");
    testing::ScopedFd dir(tree.open("store"));
    SkillStoreLoadInput in;
    in.managementDirectory = dir.fd;
    in.storeDirectoryPath = tree.file("store");
    in.managementBytes = twoAssets;
    in.enablementDirectory = dir.fd;
    in.enablementBytes = threeByteKey;
    AppLogCapture log;
    auto stores = loadSkillStores(in, posixStoreIo(), c.limits);
    ASSERT_THAT(stores, IsOk());
    EXPECT_EQ(stores->management.assets.size(), c.assets);
    // Holds for abandoned documents too: the empty store that takes their place must apply the
    // same limit to later additions.
    EXPECT_EQ(stores->management.maxAssets, c.limits.maxAssets);
    EXPECT_EQ(stores->enablement.userDisabledKeys, c.keys);
    EXPECT_EQ(stores->enablement.limits.maxWorkspaces, c.limits.maxWorkspaces);
    EXPECT_EQ(stores->enablement.limits.maxKeysPerList, c.limits.maxKeysPerList);
    EXPECT_EQ(stores->enablement.limits.maxKeyBytes, c.limits.maxKeyBytes);
    EXPECT_EQ(log.lines(), c.log);
  }
}

// The settings reply: each reason code's word (10 to 15 read as busy), the revision as a decimal
// string, and a buffer one byte short of the text refused with NoSpaceLeft.
TEST(SourceSettingsReply, EveryWordAndTheBufferItMustFit) {
  // Indexed by the numeric code. The enum names the codes 0 to 9, and the rest check that an
  // unnamed value still yields a word.
  const std::string_view words[16] = {"stale_revision", "busy", "source_settings_unavailable", "write_failed",
                                      "persistence_outcome_unknown", "stale_recovery_token", "recovery_not_allowed",
                                      "read_failed", "revision_exhausted", "shutting_down", "busy", "busy",
                                      "busy", "busy", "busy", "busy"};
  std::vector<std::pair<SourceSettingsOutcome, std::string>> cases;
  for (std::uint8_t code = 0; code < 16; ++code) {
    SourceSettingsOutcome o;
    // The enum has a fixed underlying type, so values without a name, such as 12, can be held and
    // passed on without undefined behaviour.
    o.reason = static_cast<SourceSettingsReason>(code);
    // The outcome has revision 0 and is not applied, which the reply writes as null and not as
    // "0".
    cases.emplace_back(o, R"({"applied":false,"revision":null,"reason":")" + std::string(words[code]) + R"("})");
  }
  SourceSettingsOutcome applied;
  applied.applied = true;
  // The largest revision gives the longest number. It is sent as a string, because many JSON
  // readers cannot hold it exactly as a number.
  applied.revision = UINT64_MAX;
  cases.emplace_back(applied, R"({"applied":true,"revision":"18446744073709551615","reason":null})");
  for (const auto& [outcome, text] : cases) {
    SCOPED_TRACE(text);
    // Exactly as long as the text, so a writer that also needed room for a terminating NUL would
    // fail here.
    std::string buffer(text.size(), '\0');
    EXPECT_THAT(writeSourceSettingsReply(buffer.data(), buffer.size(), outcome), ::testing::Optional(std::string_view(text)));
    // One byte less must be refused as a whole, not cut short: a truncated reply would not be
    // valid JSON.
    EXPECT_THAT(writeSourceSettingsReply(buffer.data(), buffer.size() - 1, outcome), ErrorIs(Error::NoSpaceLeft));
  }
}

// Without a state root the application still starts: composing succeeds, and what is missing shows
// in the healths.
TEST(SkillStartupWithoutRoot, EverythingIsUnavailable) {
  SkillStartupFiles files = readSkillStartupFiles(posixStoreIo(), std::nullopt);
  SkillManagementState state;
  ASSERT_THAT(composeSkillStores(state, files.sources, files.load, posixStoreIo()), IsOk());
  EXPECT_EQ(state.stores.sourceSettingsHealth, SourceSettingsHealth::unavailable);
  // Read-failed and not unavailable, although there is no folder either: reading without a path
  // sets the read-failure flag, and the loader puts that flag ahead of the missing descriptor.
  EXPECT_EQ(state.stores.managementHealth, SkillStoreHealth::readFailed);
  EXPECT_FALSE(state.stores.managementBound);
}

}  // namespace
}  // namespace app::skills
