/*
 * Builds the workbench snapshot as JSON text from a state the test controls, cuts one top-level
 * member out of it, and compares that text with what the state should give. The fixture holds the
 * workbench and the snapshot state that points at it; a test changes fields there, or hangs its
 * own input structs on the state by pointer, and builds again. Two tests compose real file stores
 * in a temporary folder and point the state at that workbench instead. Others bypass the document
 * and call the signal counting or the admission check directly, and the last parts cover buffers
 * that are too small and a replaceable skill listing writer. Because inputs are held by pointer, a
 * change to one shows in the next build without setting it again.
 */
#include "app/snapshot/snapshot_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/compose.h"
#include "app/stores/history_file_store.h"
#include "app/stores/store_release.h"
#include "platform/json/parse.h"
#include "tests/support/temp_dir.h"

namespace app::snapshot {
namespace {

// The document built from a state, and one member's text cut out of it.
class DocumentTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so counters, health codes and slots
  // changed by one test do not reach the next. The state holds a plain pointer; the fixture keeps
  // the ownership.
  void SetUp() override {
    workbench_ = std::make_unique<Workbench>();
    state_.workbench = workbench_.get();
  }
  // Returns the whole document as its own string, or an empty one when the build fails. The
  // failure is recorded with EXPECT because the ASSERT macros return without a value and cannot be
  // used in a function that returns a string. Valid JSON is checked here, so tests that compare
  // fragments still notice broken syntax elsewhere in the document.
  std::string build() {
    // 4u << 20 is 4194304 bytes, allocated on the heap rather than the stack.
    std::vector<char> buffer(4u << 20);
    auto text = buildWorkbenchSnapshot(state_, buffer.data(), buffer.size());
    EXPECT_TRUE(text.has_value()) << (text ? "" : errorName(text.error()));
    if (!text) return {};
    EXPECT_TRUE(platform::json::parse(*text).has_value()) << *text;
    // The copy is needed because the text lies in the local buffer, which is freed on return.
    return std::string(*text);
  }
  // The text of member `key` of the top level (its value up to the next member's key).
  std::string member(std::string_view key) {
    // A call builds the complete document again, so two calls in one test see two builds, with any
    // state changes and side effects between them.
    const std::string doc = build();
    // Each member's key is found after the one before it, so that a nested member of the same
    // name ("scheduledTasks" among the capabilities) is never taken for it.
    std::vector<std::size_t> starts;
    // The search position moves forward past one key at a time, so this relies on kSnapshotMembers
    // listing the keys in the order the document writes them.
    std::size_t at = 0;
    for (const SnapshotMember& m : kSnapshotMembers) {
      // The first key follows the opening brace and the later ones follow a comma; the closing
      // quote and colon in the pattern keep a key from matching a longer one that starts the same
      // way.
      at = doc.find((starts.empty() ? "{\"" : ",\"") + std::string(m.key) + "\":", at);
      // One missing key makes the result empty even when another member was asked for, because the
      // end of a value is found from the key after it.
      if (at == std::string::npos) return {};
      starts.push_back(at);
      // The 4 covers the brace or comma, the two quotes and the colon: for tasks the pattern is 5
      // + 4 = 9 characters long, so the search resumes at the first character of the value.
      at += m.key.size() + 4;
    }
    for (std::size_t i = 0; i < kSnapshotMembers.size(); ++i) {
      if (kSnapshotMembers[i].key != key) continue;
      const std::size_t from = starts[i] + key.size() + 4;
      // A value ends at the comma before the next key. The last member has no next key, so it ends
      // one character before the end of the document, leaving out the closing brace.
      const std::size_t to = i + 1 < starts.size() ? starts[i + 1] : doc.size() - 1;
      return doc.substr(from, to - from);
    }
    // A key that is not in the table gives an empty string, which fails an exact comparison with a
    // real value.
    return {};
  }

  std::unique_ptr<Workbench> workbench_;
  SnapshotState state_;
};

// The complete capabilities value when nothing is composed, kept as one constant because an empty
// workbench and no workbench at all must give the same text. Counts and byte sizes are JSON
// strings here, except mcpSecretMaxBytes, which is a plain number. Adding, renaming or reordering
// a capability means changing this text too.
constexpr std::string_view kBareCapabilities =
    R"({"taskHistoryPersistence":false,"taskHistoryPersistenceHealth":"unavailable",)"
    R"("taskHistoryRecoveryAvailable":false,"retainedTaskHistoryCount":"0","taskHistorySetAside":null,)"
    R"("taskHistoryRecoveryRefusal":null,"taskHistoryFull":false,"taskCapacity":"50","runsPerTask":"16",)"
    R"("taskHistoryBytesUsed":"0","taskHistoryBytesLimit":"1572864","conversationRecovery":true,)"
    R"("executionRebind":false,"structuredPlan":false,"typedOutputs":false,"typedFileChanges":true,)"
    R"("persistentWorkspacePermissions":false,"permissionProfiles":true,"automaticWorkspaces":false,)"
    R"("scheduledTasks":false,"scheduledTaskPersistence":false,"scheduledTaskPersistenceHealth":"unavailable",)"
    R"("scheduledTaskRecoveryAvailable":false,"scheduledTaskRecoveryRefusal":null,"backgroundScheduleWake":false,"localSkillManagement":false,)"
    R"("skillManagementHealth":"unavailable","customProviderManagement":false,"customProviderSecretCapture":false,)"
    R"("customModelTest":false,"mcpManagement":false,"mcpConnectionApproval":false,"mcpSecretCapture":false,)"
    R"("mcpSecretMaxBytes":0,"mcpOAuth":false,"attachments":{"enabled":false,"imageFormats":[],"maxFiles":"0",)"
    R"("maxFileBytes":"0","maxStagedBytes":"0"}})";

// The first check uses a workbench without stores; all the others run with a null workbench, so a
// member writer must cope with having none and still write a complete value.
TEST_F(DocumentTest, WithNoStoresComposed) {
  EXPECT_EQ(member("capabilities"), kBareCapabilities);
  state_.workbench = nullptr;
  EXPECT_EQ(member("capabilities"), kBareCapabilities);
  EXPECT_EQ(member("revision"), "\"0\"");
  EXPECT_EQ(member("tasks"), "[]");
  // The 66 characters compared end just after the opening quote and first letter of the third key,
  // so the rest of the models member is left unchecked here.
  EXPECT_EQ(member("models").substr(0, 66), R"({"availability":"unavailable","persistenceHealth":"unavailable","p)");
  EXPECT_EQ(member("automaticWorkspaceRoot"),
            R"({"generation":"0","mode":null,"canonicalRoot":null,"health":"persistence_unavailable",)"
            R"("redacted":false,"canChoose":false,"canReset":false,"canRetry":false})");
  EXPECT_EQ(member("skillCatalog"),
            R"({"availability":"unavailable","redacted":false,"revision":null,"selectionRevision":null,)"
            R"("skills":[],"issues":[]})");
  EXPECT_EQ(member("skillManagement"), "null");
  EXPECT_EQ(member("mcp"),
            R"({"availability":"unavailable","managementHealth":"unavailable","operation":"idle",)"
            R"("configurationApply":"idle","authorizationOperation":{"kind":"idle"},"desiredGeneration":null,)"
            R"("runtimeAlignment":"unknown","redacted":false,"servers":[]})");
  EXPECT_EQ(member("workspaces"), "[]");
  EXPECT_EQ(member("scheduledTasks"), "[]");
  EXPECT_EQ(member("newTaskAdmission"),
            R"({"available":false,"reason":"none","activeModelRef":null,"activeGeneration":"0",)"
            R"("activeSelectionRevision":"0","state":"unavailable"})");
}

// The retained task history: the task frames the last read kept unrestored; removed-task records
// and kept workspace frames are not counted.
TEST_F(DocumentTest, TheRetainedHistoryCountsTheKeptTaskFrames) {
  // Both removed records are present while the count is taken, so a count that included them would
  // give 4 instead of 2. Of the three kept frames, the two whose last value is 0 are counted and
  // the one with 1 is not.
  RemovedTaskRecord removed[2] = {{5, 1, {}}, {6, 2, {}}};
  workbench_->removedTasks = {removed, 2};
  KeptHistoryFrame kept[3] = {{7, 3, {}, 0}, {2, 4, {}, 1}, {8, 5, {}, 0}};
  workbench_->keptFrames = {kept, 3};
  EXPECT_NE(member("capabilities").find(R"("retainedTaskHistoryCount":"2")"), std::string::npos);
  // The view now covers the middle frame alone, the one with 1, so the count falls to 0 although a
  // frame is still kept.
  workbench_->keptFrames = {kept + 1, 1};
  EXPECT_NE(member("capabilities").find(R"("retainedTaskHistoryCount":"0")"), std::string::npos);
  // The views point into arrays local to this test, while the workbench lives until the fixture is
  // destroyed, so they are emptied before the arrays go.
  workbench_->keptFrames = {};
  workbench_->removedTasks = {};
}

TEST_F(DocumentTest, CapabilitiesFollowTheirStates) {
  // A degraded history still counts as persistent: the flag stays true and the health word carries
  // the difference.
  workbench_->historyHealth = 2;
  std::string caps = member("capabilities");
  EXPECT_NE(caps.find(R"("taskHistoryPersistence":true,"taskHistoryPersistenceHealth":"degraded")"), std::string::npos);
  // A corrupt history alone offers no recovery; the offer appears once the history file is marked
  // available as well.
  workbench_->historyHealth = 4;
  EXPECT_NE(member("capabilities").find(R"("taskHistoryRecoveryAvailable":false)"), std::string::npos);
  workbench_->historyFile.available = 1;
  caps = member("capabilities");
  EXPECT_NE(caps.find(R"("taskHistoryPersistenceHealth":"corrupt","taskHistoryRecoveryAvailable":true)"),
            std::string::npos);

  // The task history is full once the budget left no longer holds a whole answer.
  workbench_->budgetUsed = workbench_->limits.budgetLimit - workbench_->limits.assistantBytes;
  // The boundary itself is not full: the bytes left equal exactly one whole answer. With the limit
  // of 1572864, the used count is 1310720 here, which leaves 262144.
  EXPECT_NE(member("capabilities").find(R"("taskHistoryFull":false)"), std::string::npos);
  // One more byte leaves 262143, less than an answer, and the flag turns. This is also the 1310721
  // that the next check expects as the used bytes.
  workbench_->budgetUsed += 1;
  EXPECT_NE(member("capabilities").find(R"("taskHistoryFull":true)"), std::string::npos);
  // The page counts the bytes held against the budget.
  EXPECT_NE(member("capabilities").find(R"("taskHistoryBytesUsed":"1310721","taskHistoryBytesLimit":"1572864")"),
            std::string::npos);
  // Puts the budget back so that the later checks in this test start from an unused history.
  workbench_->budgetUsed = 0;

  // MCP management is up only when composed, enabled and loaded.
  McpSnapshotInputs mcp{true, true, false, true, true, true};
  // The state keeps a pointer, so setting registryLoaded below changes the next build without
  // assigning the input again.
  state_.mcp = &mcp;
  // The three runtime flags are already true in the input, yet all read false, and the secret size
  // reads 0, as long as the registry is not loaded.
  EXPECT_NE(member("capabilities").find(R"("mcpManagement":false,"mcpConnectionApproval":false,)"
                                        R"("mcpSecretCapture":false,"mcpSecretMaxBytes":0,"mcpOAuth":false)"),
            std::string::npos);
  mcp.registryLoaded = true;
  EXPECT_NE(member("capabilities").find(R"("mcpManagement":true,"mcpConnectionApproval":true,)"
                                        R"("mcpSecretCapture":true,"mcpSecretMaxBytes":16384,"mcpOAuth":true)"),
            std::string::npos);
  // Each of the runtime's flags shows under its own key only.
  struct McpFlagCase {
    // A pointer to member lets one loop body set a different flag per row, so swapped keys show up
    // as the wrong one of the three reading true.
    bool McpSnapshotInputs::* flag;
    std::string_view want;
  };
  for (const McpFlagCase& c :
       {McpFlagCase{&McpSnapshotInputs::connectionApproval, R"("mcpConnectionApproval":true,"mcpSecretCapture":false,)"
                                                            R"("mcpSecretMaxBytes":16384,"mcpOAuth":false)"},
        McpFlagCase{&McpSnapshotInputs::secretCapture, R"("mcpConnectionApproval":false,"mcpSecretCapture":true,)"
                                                       R"("mcpSecretMaxBytes":16384,"mcpOAuth":false)"},
        McpFlagCase{&McpSnapshotInputs::oauth, R"("mcpConnectionApproval":false,"mcpSecretCapture":false,)"
                                               R"("mcpSecretMaxBytes":16384,"mcpOAuth":true)"}}) {
    SCOPED_TRACE(c.want);
    // The first three values bring management up and the last three start false, so the flag set
    // next is the one difference between the rows. The secret size stays 16384 in all three rows,
    // even where secret capture is off: it follows management, not capture.
    McpSnapshotInputs one{true, true, true, false, false, false};
    one.*c.flag = true;
    state_.mcp = &one;
    EXPECT_NE(member("capabilities").find(c.want), std::string::npos);
  }
  // The struct of the last loop pass no longer exists, so the pointer must be cleared before
  // another build reads it.
  state_.mcp = nullptr;

  // The three flags the store composition recorded, each under its own key.
  struct CompositionCase {
    // These flags sit in the snapshot state itself, not in an input struct, so no pointer has to
    // be set for them.
    bool SnapshotState::* flag;
    std::string_view want;
  };
  for (const CompositionCase& c :
       {CompositionCase{&SnapshotState::customProviderManagement,
                        R"("customProviderManagement":true,"customProviderSecretCapture":false,"customModelTest":false)"},
        CompositionCase{&SnapshotState::customProviderSecretCapture,
                        R"("customProviderManagement":false,"customProviderSecretCapture":true,"customModelTest":false)"},
        CompositionCase{&SnapshotState::customModelTest,
                        R"("customProviderManagement":false,"customProviderSecretCapture":false,"customModelTest":true)"}}) {
    SCOPED_TRACE(c.want);
    state_.*c.flag = true;
    EXPECT_NE(member("capabilities").find(c.want), std::string::npos);
    // Clearing the flag lets the next row expect false for the other two keys.
    state_.*c.flag = false;
  }

  AttachmentSnapshotInputs attachments{true, 8, 100000000, 800000000};
  state_.attachments = &attachments;
  EXPECT_NE(member("capabilities")
                .find(R"("attachments":{"enabled":true,"imageFormats":["png","jpeg","webp"],"maxFiles":"8",)"
                      R"("maxFileBytes":"100000000","maxStagedBytes":"800000000"})"),
            std::string::npos);
  // Without ready staging the feature is off and the list of formats is empty, but the configured
  // limit is still written, so a reader must go by enabled and not by a non-zero maxFiles.
  attachments.stagingReady = false;
  EXPECT_NE(member("capabilities").find(R"("enabled":false,"imageFormats":[],"maxFiles":"8")"), std::string::npos);
}

// Composes the real stores over an empty folder and checks that a first start reports them ready.
// The sequence is: open the folder, wire both file stores to it, compose, point the state at the
// result, and take it down in reverse.
TEST_F(DocumentTest, AfterCompositionOnAnEmptyStateRoot) {
  testing_support::TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.file("workbench").c_str(), 0700), 0);
  // One descriptor serves the history store, the scheduled-task store and the composition, so it
  // has to stay open until the stores are torn down.
  const int folder = ::open(tmp.file("workbench").c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  HistoryFileStore history;
  history.io = posixStoreIo();
  history.folder = folder;
  ScheduledTasksFileStore scheduled;
  scheduled.io = posixStoreIo();
  scheduled.folder = folder;
  // Nothing in the test creates this path, so the realpath check further down also shows that
  // composing the stores did.
  const std::string systemDefault = tmp.file("state/workspaces");
  DurableStoreInputs in;
  in.stateDirectory = folder;
  in.systemDefaultRoot = systemDefault;
  in.history = historyFileAccessFor(&history);
  in.scheduledTasks = scheduledTasksFileAccessFor(&scheduled, nullptr, false);
  // From here the state points at the composed workbench and the fixture's own one is out of use;
  // the composed one is released through tearDownStores and not by the fixture.
  auto wb = composeDurableStores(posixStoreIo(), nullptr, in);
  ASSERT_TRUE(wb.has_value()) << errorName(wb.error());
  state_.workbench = *wb;
  EXPECT_EQ(member("permissions"),
            R"({"availableProfiles":["approval_required","full_access"],"defaultProfile":"approval_required",)"
            R"("availableModes":["manual","auto_review","full_access"],"defaultMode":"auto_review"})");
  const std::string caps = member("capabilities");
  EXPECT_NE(caps.find(R"("taskHistoryPersistence":true,"taskHistoryPersistenceHealth":"ready")"), std::string::npos);
  EXPECT_NE(caps.find(R"("scheduledTaskPersistence":true,"scheduledTaskPersistenceHealth":"ready")"),
            std::string::npos);
  // The system default root was made and is in use; with no custom root there is nothing to reset.
  char resolved[PATH_MAX];
  // The document reports the canonical path, which differs from the one passed in when the
  // temporary directory is reached through a symbolic link, so the expected text is built from the
  // resolved form.
  ASSERT_NE(::realpath(systemDefault.c_str(), resolved), nullptr);
  EXPECT_EQ(member("automaticWorkspaceRoot"),
            R"({"generation":"1","mode":"system_default","canonicalRoot":")" + std::string(resolved) +
                R"(","health":"ready","redacted":false,"canChoose":true,"canReset":false,"canRetry":false})");
  EXPECT_EQ(member("workspaces"), "[]");
  (*wb)->shuttingDown = 1;
  // Shutting down withdraws canChoose, which was true a moment ago; the other two were already
  // false.
  EXPECT_NE(member("automaticWorkspaceRoot").find(R"("canChoose":false,"canReset":false,"canRetry":false})"),
            std::string::npos);
  (*wb)->shuttingDown = 0;
  (*wb)->defaultApprovalMode = 2;
  // The one approval mode decides both words: 2 gives full_access as the default profile and as
  // the default mode, where the composed default gave approval_required and auto_review.
  EXPECT_NE(member("permissions").find(R"("defaultProfile":"full_access")"), std::string::npos);
  EXPECT_NE(member("permissions").find(R"("defaultMode":"full_access")"), std::string::npos);
  // The state lets go of the workbench before it is destroyed, and the folder is closed last
  // because the stores were given its descriptor.
  state_.workbench = nullptr;
  tearDownStores(*wb);
  ::close(folder);
}

// The scheduled-task capabilities over each health code of the composed store: the recovery is
// offered for read_failed, corrupt, write_failed and outcome_unknown (codes 2 to 5) while the
// store can write a recovered document, and the schedule runs only from a ready store with its
// timer and background wake. Each of these is the store's own flag.
TEST_F(DocumentTest, ScheduledTaskCapabilitiesFollowTheStoresHealth) {
  testing_support::TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.file("workbench").c_str(), 0700), 0);
  const int folder = ::open(tmp.file("workbench").c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  HistoryFileStore history;
  history.io = posixStoreIo();
  history.folder = folder;
  ScheduledTasksFileStore scheduled;
  scheduled.io = posixStoreIo();
  scheduled.folder = folder;
  DurableStoreInputs in;
  in.stateDirectory = folder;
  in.history = historyFileAccessFor(&history);
  in.scheduledTasks = scheduledTasksFileAccessFor(&scheduled, nullptr, false);
  auto wb = composeDurableStores(posixStoreIo(), nullptr, in);
  ASSERT_TRUE(wb.has_value()) << errorName(wb.error());
  state_.workbench = *wb;
  // A reference into the composed stores: writing a field here changes what the next build reads,
  // so health codes can be tried without damaging real files.
  ScheduledTaskStore& store = (*wb)->stores->scheduledTasks;
  // Composed without its timer: nothing is scheduled, though the store is ready.
  EXPECT_NE(member("capabilities").find(R"("scheduledTasks":false,"scheduledTaskPersistence":true)"),
            std::string::npos);
  // Timer and background wake are both on for the whole loop, which leaves the health code as the
  // one thing that decides whether scheduling runs.
  store.timerOps.present = 1;
  store.backgroundWake = 1;
  struct Case {
    std::uint8_t health;
    const char* word;
    bool recovery;
  };
  // Codes 5, 6 and 7 share the word outcome_unknown, but 5 alone of them offers recovery. The
  // offer therefore has to follow the code, not the word shown to the page.
  for (const Case c : {Case{0, "unavailable", false}, Case{1, "ready", false}, Case{2, "read_failed", true},
                       Case{3, "corrupt", true}, Case{4, "write_failed", true}, Case{5, "outcome_unknown", true},
                       Case{6, "outcome_unknown", false}, Case{7, "outcome_unknown", false}}) {
    SCOPED_TRACE(c.word + std::to_string(c.health));
    store.health = c.health;
    const std::string ready = c.health == 1 ? "true" : "false";
    // The four keys are matched as one run of text, which also fixes their order. For code 3 this
    // is false, false, corrupt, true; for code 1 it is true, true, ready, false.
    const std::string expected = R"("scheduledTasks":)" + ready + R"(,"scheduledTaskPersistence":)" + ready +
                                 R"(,"scheduledTaskPersistenceHealth":")" + c.word +
                                 R"(","scheduledTaskRecoveryAvailable":)" + (c.recovery ? "true" : "false");
    EXPECT_NE(member("capabilities").find(expected), std::string::npos) << member("capabilities");
    // A store with no file to write a recovered document into offers no recovery.
    store.file.available = 0;
    EXPECT_NE(member("capabilities").find(R"("scheduledTaskRecoveryAvailable":false)"), std::string::npos);
    store.file.available = 1;
    // The function is saved so that it can be put back after the check, otherwise the following
    // rows would expect a recovery that could no longer be offered.
    auto* const commit = store.file.commitRecovered;
    store.file.commitRecovered = nullptr;
    // The file is available again at this point, so the missing commit function withholds the
    // recovery by itself.
    EXPECT_NE(member("capabilities").find(R"("scheduledTaskRecoveryAvailable":false)"), std::string::npos);
    store.file.commitRecovered = commit;
  }
  // Ready, without its timer or its background wake, the schedule does not run.
  store.health = 1;
  struct Partial {
    std::uint8_t timer, wake;
  };
  // One row lacks the timer and the other the wake. Persistence stays true in both, since the
  // store is still healthy, and backgroundScheduleWake follows the wake alone: it is true in the
  // first row although nothing is scheduled.
  for (const Partial p : {Partial{0, 1}, Partial{1, 0}}) {
    store.timerOps.present = p.timer;
    store.backgroundWake = p.wake;
    const std::string caps = member("capabilities");
    EXPECT_NE(caps.find(R"("scheduledTasks":false,"scheduledTaskPersistence":true)"), std::string::npos) << caps;
    EXPECT_NE(caps.find(std::string(R"("backgroundScheduleWake":)") + (p.wake != 0 ? "true" : "false")),
              std::string::npos);
  }
  // The same order as in the test above: drop the pointer, tear down the stores, then close the
  // descriptor they use.
  state_.workbench = nullptr;
  tearDownStores(*wb);
  ::close(folder);
}

TEST_F(DocumentTest, TheAccountMember) {
  // With no account record set, the member still has its full shape: values that are not known are
  // null, and the wallet, usage and history parts say unavailable.
  EXPECT_EQ(member("account"),
            R"({"state":"signed_out","canCancel":false,"accountId":"","displayName":"","emailHint":"",)"
            R"("phoneHint":"","concurrencyLimit":null,"errorCode":"none","safeDiagnostic":"",)"
            R"("summary":{"operation":"idle","usageEligibility":"unknown","wallet":{"availability":"unavailable",)"
            R"("balanceU":null,"syncedAt":null,"errorCode":"none","safeDiagnostic":""},)"
            R"("usage":{"availability":"unavailable","today":null,"total":null,"syncedAt":null,"errorCode":"none",)"
            R"("safeDiagnostic":""},"history":{"availability":"unavailable","startDate":null,"endDate":null,)"
            R"("days":[],"syncedAt":null,"errorCode":"none","safeDiagnostic":""}}})");

  // A known secret in a text is masked; counts stay texts; a limit of 0 is written.
  std::string primary(kPrimarySecretBytes, '\0');
  // Replacing nine characters with nine keeps the buffer at its full capacity. The separate length
  // of 9 set below tells how much of it is the secret; the rest is zero bytes.
  primary.replace(0, 9, "sk-SECRET");
  workbench_->knownSecrets.primary = primary.data();
  workbench_->knownSecrets.primaryCapacity = primary.size();
  workbench_->knownSecrets.primaryLength = 9;
  const AccountUsageDay days[] = {{"2026-12-01", "1", "2", "3", "4", "10", "0.5"},
                                  {"2026-12-02", "", "", "", "", "", ""},
                                  {"2026-12-03", "7", "7", "7", "7", "28", "1"}};
  AccountSnapshotRecord record;
  record.signInState = 3;
  record.displayName = "Ann sk-SECRET";
  record.hasConcurrencyLimit = true;
  record.concurrencyLimit = 0;
  record.accountError = 24;
  record.walletError = 13;
  // Turns today and total from null into objects, as the check on the usage part shows.
  record.usageSummaryPresent = true;
  record.todayInputTokens = "";
  record.todayTotalTokens = "12";
  record.totalTokens = "99";
  record.walletBalance = "3.20";
  record.historyStartDate = "2026-12-01";
  // The record refers to the local array and carries its length apart, so dayCount has to match
  // the rows.
  record.days = days;
  record.dayCount = 3;
  state_.account = &record;
  const std::string account = member("account");
  EXPECT_NE(account.find(R"("state":"authenticated")"), std::string::npos);
  // The secret sits at the end of a longer name, so this shows that the matched part is replaced
  // and the text around it is kept.
  EXPECT_NE(account.find(R"("displayName":"Ann ***")"), std::string::npos) << account;
  // The limit is an unquoted 0 and not null: hasConcurrencyLimit tells a limit of zero from no
  // limit. Code 24 gives the general failure word.
  EXPECT_NE(account.find(R"("concurrencyLimit":0,"errorCode":"account_operation_failed")"), std::string::npos);
  EXPECT_NE(account.find(R"("balanceU":"3.20","syncedAt":null,"errorCode":"sorvik_rate_limited")"), std::string::npos);
  EXPECT_NE(account.find(R"("today":{"inputTokens":"","outputTokens":"","cacheCreationTokens":"",)"
                         R"("cacheReadTokens":"","totalTokens":"12","actualCostU":""},)"
                         R"("total":{"totalTokens":"99","actualCostU":""})"),
            std::string::npos)
      << account;
  // A start date without an end date gives text for one and null for the other; the two are
  // written independently.
  EXPECT_NE(account.find(R"("startDate":"2026-12-01","endDate":null,"days":[{"date":"2026-12-01","inputTokens":"1")"),
            std::string::npos);
  EXPECT_NE(account.find(R"("actualCostU":"0.5"},{"date":"2026-12-02")"), std::string::npos);
  EXPECT_NE(account.find(R"("actualCostU":""},{"date":"2026-12-03")"), std::string::npos);
  // The direct calls cover the no-error code, one specific code and 31, which gives the same
  // general word as 24 did above.
  EXPECT_EQ(accountErrorCodeWord(0), "none");
  EXPECT_EQ(accountErrorCodeWord(12), "sorvik_unauthorized");
  EXPECT_EQ(accountErrorCodeWord(31), "account_operation_failed");
}

TEST_F(DocumentTest, NewTaskAdmissionFromTheExecutionSlot) {
  // Starts from a slot that admits tasks and then spoils one condition at a time, restoring it
  // before the next, so each refusal has a single cause.
  ExecutionConfigSlot slot;
  slot.installed = true;
  slot.id = 7;
  slot.revision = 3;
  slot.providerId = "sorvik";
  slot.modelId = "m-1";
  slot.credential = "tok";
  state_.execution = &slot;
  EXPECT_EQ(member("newTaskAdmission"),
            R"({"available":true,"reason":"none","activeModelRef":{"sourceId":"sorvik","modelId":"m-1"},)"
            R"("activeGeneration":"7","activeSelectionRevision":"3","state":"ready"})");
  // While a replacement is under way no task is admitted, but the model in force is still named.
  slot.changing = true;
  EXPECT_EQ(member("newTaskAdmission"),
            R"({"available":false,"reason":"none","activeModelRef":{"sourceId":"sorvik","modelId":"m-1"},)"
            R"("activeGeneration":"7","activeSelectionRevision":"3","state":"replacing"})");
  slot.changing = false;
  // Shutdown is read from the workbench and not from the slot, so available turns false while the
  // state word stays ready.
  workbench_->shuttingDown = 1;
  EXPECT_NE(member("newTaskAdmission").find(R"("available":false)"), std::string::npos);
  EXPECT_NE(member("newTaskAdmission").find(R"("state":"ready")"), std::string::npos);
  workbench_->shuttingDown = 0;
  // A revision of 0 refuses new tasks even though the slot is installed and has a generation.
  slot.revision = 0;
  EXPECT_NE(member("newTaskAdmission").find(R"("available":false)"), std::string::npos);
  slot.revision = 3;
  // A recorded reason names why no new task is admitted, while the active configuration stands.
  slot.admissionReason = 6;
  EXPECT_EQ(member("newTaskAdmission"),
            R"({"available":false,"reason":"schedule_persistence_failed","activeModelRef":{"sourceId":"sorvik",)"
            R"("modelId":"m-1"},"activeGeneration":"7","activeSelectionRevision":"3","state":"ready"})");
  // The direct check must agree with the available flag in the document for the same state.
  EXPECT_FALSE(newTaskAdmissible(state_));
  // Each reason a publication records, under its own word.
  constexpr std::string_view kWords[] = {"none",
                                         "custom_provider_persistence_unavailable",
                                         "credential_unavailable",
                                         "invalid_candidate",
                                         "resource_exhausted",
                                         "schedule_persistence_unavailable",
                                         "schedule_persistence_failed",
                                         "schedule_persistence_outcome_unknown"};
  // The position in the table is the reason code, so the order of the words is part of the test:
  // code 6 must give schedule_persistence_failed, as in the check above.
  for (std::uint8_t reason = 0; reason < std::size(kWords); ++reason) {
    slot.admissionReason = reason;
    EXPECT_NE(member("newTaskAdmission").find(R"("reason":")" + std::string(kWords[reason]) + "\""),
              std::string::npos)
        << int(reason);
  }
  slot.admissionReason = 0;
  EXPECT_TRUE(newTaskAdmissible(state_));
  slot.credential = "";
  // In the unavailable state the model reference is null, while the generation and the revision
  // are still written from the slot.
  EXPECT_EQ(member("newTaskAdmission"),
            R"({"available":false,"reason":"none","activeModelRef":null,"activeGeneration":"7",)"
            R"("activeSelectionRevision":"3","state":"unavailable"})");
}

// The skill stores are usable while both are unavailable, ready or write_failed; any other health
// of either takes the automatic workspaces and new tasks away. A configuration without an active
// generation admits none either.
TEST_F(DocumentTest, SkillStoreHealthGatesAutomaticWorkspacesAndNewTasks) {
  auto stores = std::make_unique<ComposedStores>();
  // A generation together with a present record makes the automatic root count as loaded, so in
  // the loop the two skill health codes alone decide the result.
  stores->automaticRoot.generation = 1;
  stores->automaticRoot.recordPresent = 1;
  workbench_->stores = stores.get();
  ExecutionConfigSlot slot;
  slot.installed = true;
  slot.id = 7;
  slot.revision = 3;
  slot.providerId = "sorvik";
  slot.modelId = "m-1";
  slot.credential = "tok";
  state_.execution = &slot;
  using H = skills::SkillStoreHealth;
  // The word is the expected management health; the enablement health never appears in it, and
  // shows through usable alone.
  struct Case {
    H management;
    H enablement;
    const char* word;
    bool usable;
  };
  // Usable and manageable are different things. With both stores at write_failed, workspaces and
  // tasks stay available while localSkillManagement is false; with management ready and enablement
  // corrupt it is the other way round.
  for (const Case c : {Case{H::unavailable, H::ready, "unavailable", true}, Case{H::ready, H::ready, "ready", true},
                       Case{H::writeFailed, H::writeFailed, "write_failed", true},
                       Case{H::corrupt, H::ready, "corrupt", false}, Case{H::readFailed, H::ready, "read_failed", false},
                       Case{H::ready, H::corrupt, "ready", false}, Case{H::ready, H::readFailed, "ready", false},
                       Case{H::ready, static_cast<H>(5), "ready", false},
                       Case{static_cast<H>(6), H::ready, "outcome_unknown", false}}) {
    SCOPED_TRACE(std::string(c.word) + " " + std::to_string(static_cast<int>(c.enablement)));
    stores->skills.stores.managementHealth = c.management;
    stores->skills.stores.enablementHealth = c.enablement;
    const std::string caps = member("capabilities");
    const std::string usable = c.usable ? "true" : "false";
    EXPECT_NE(caps.find(R"("automaticWorkspaces":)" + usable), std::string::npos) << caps;
    EXPECT_NE(caps.find(std::string(R"("localSkillManagement":)") + (c.management == H::ready ? "true" : "false") +
                        R"(,"skillManagementHealth":")" + c.word + "\""),
              std::string::npos)
        << caps;
    // A refusal because of skill health leaves the reason at none, since the reason comes from the
    // slot and nothing was recorded there.
    EXPECT_NE(member("newTaskAdmission").find(R"({"available":)" + usable + R"(,"reason":"none")"), std::string::npos);
  }
  // Both stores are put back to ready because the last row left management in an unusable state,
  // which would hide the effect of the missing record.
  stores->skills.stores.managementHealth = H::ready;
  stores->skills.stores.enablementHealth = H::ready;
  // A store that loaded no record (damaged, or not written) is not loaded, whatever the generation.
  stores->automaticRoot.recordPresent = 0;
  EXPECT_NE(member("capabilities").find(R"("automaticWorkspaces":false)"), std::string::npos);
  // Installed without an active generation: nothing is active.
  slot.id = 0;
  // The source, model and credential are still set, so the generation of 0 alone makes the model
  // reference null and the state unavailable.
  EXPECT_EQ(member("newTaskAdmission"),
            R"({"available":false,"reason":"none","activeModelRef":null,"activeGeneration":"0",)"
            R"("activeSelectionRevision":"3","state":"unavailable"})");
  // The stores and the slot are local and are destroyed before the fixture, so the pointers to
  // them are cleared first.
  workbench_->stores = nullptr;
  state_.execution = nullptr;
}

// A workspace counts a task whose latest Run ended interrupted or failed (outcome classes 3 to 5),
// no other outcome; a task of another workspace or an archived one is not counted, and a task
// compacting counts as running whatever its latest Run.
TEST_F(DocumentTest, WorkspaceSignalsCountTheFailedAndInterruptedOutcomes) {
  auto rows = std::make_unique<RunSlot[]>(1);
  RunSlot& run = rows[0];
  // These fields together make the Run an ended one, so it counts neither as running nor as asking
  // for attention and its outcome alone decides the signals.
  run.present = 1;
  run.id = 1;
  run.completion.present = 1;
  run.completion.phase = 8;
  run.completionLatch.store(2);
  run.completionAbsorbed = 1;
  run.worker.finished = 1;
  // Slot 3 holds task 9 of workspace 1; the position, the task id and the workspace id differ so
  // that mixing them up would change the counts.
  TaskSlot& task = workbench_->tasks[3];
  task.present = 1;
  task.id = 9;
  task.workspaceId = 1;
  task.runs = {rows.get(), 1};
  for (std::uint8_t outcome = 0; outcome < 8; ++outcome) {
    SCOPED_TRACE(static_cast<int>(outcome));
    run.completion.outcome = outcome;
    const WorkspaceTaskSignals s = workspaceTaskSignals(*workbench_, 1);
    EXPECT_EQ(s.failedOrInterrupted, outcome >= 3 && outcome <= 5 ? 1u : 0u);
    // Both counts are unsigned, so a sum of 0 means that both are 0.
    EXPECT_EQ(s.running + s.attention, 0u);
  }
  // Outcome 5 is one that counts, so the zeros below come from the other workspace and from the
  // archived flag, not from the outcome.
  run.completion.outcome = 5;
  EXPECT_EQ(workspaceTaskSignals(*workbench_, 2).failedOrInterrupted, 0u);
  task.archived = 1;
  EXPECT_EQ(workspaceTaskSignals(*workbench_, 1).failedOrInterrupted, 0u);
  task.archived = 0;
  task.activeOperationKind = 2;
  task.activeOperationId = 4;
  const WorkspaceTaskSignals compacting = workspaceTaskSignals(*workbench_, 1);
  EXPECT_EQ(compacting.running, 1u);
  // The outcome is still 5 here, so the task has moved from one count to the other and is not
  // counted in both.
  EXPECT_EQ(compacting.failedOrInterrupted, 0u);
  // The slot refers to the local Run rows, which are freed at the end of the test before the
  // workbench is, so it is emptied first.
  task = TaskSlot{};
}

// A task whose current Run is live counts as running in each live phase but waiting_ui, which
// asks for attention while no reviewer works on the request it waits for.
TEST_F(DocumentTest, WorkspaceSignalsCountACurrentLiveRunAsRunning) {
  auto rows = std::make_unique<RunSlot[]>(1);
  RunSlot& run = rows[0];
  run.present = 1;
  run.id = 3;
  TaskSlot& task = workbench_->tasks[1];
  task.present = 1;
  task.id = 4;
  task.workspaceId = 1;
  task.runs = {rows.get(), 1};
  // The active operation names Run 3, the id given to the row above; this link is what makes it
  // the task's current Run.
  task.activeOperationKind = 1;
  task.activeOperationId = 3;
  struct Case {
    std::uint8_t phase;
    std::uint32_t running, attention;
  };
  // Phase 2 moves the task from running to attention, so it is counted once in either case. No
  // reviewer is set up here, so the case of one at work is not covered.
  for (const Case c : {Case{0, 1, 0}, Case{1, 1, 0}, Case{2, 0, 1}, Case{3, 1, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    run.phase = c.phase;
    const WorkspaceTaskSignals s = workspaceTaskSignals(*workbench_, 1);
    EXPECT_EQ(s.running, c.running);
    EXPECT_EQ(s.attention, c.attention);
    EXPECT_EQ(s.failedOrInterrupted, 0u);
  }
  task = TaskSlot{};
}

TEST_F(DocumentTest, ARevisionAfterThePumpAndAFailedMemberFailsTheWhole) {
  workbench_->revision = 41;
  // The pump raises the revision from 41 to 42, and the document shows 42: it ran once in that
  // build, and before the revision was read.
  workbench_->applicationPump = {[](void*, Workbench& w) { ++w.revision; }, nullptr};
  EXPECT_EQ(member("revision"), "\"42\"");
  // Every size short of the whole document fails, whatever member it ends in.
  std::vector<char> buffer(1u << 20);
  auto whole = buildWorkbenchSnapshot(state_, buffer.data(), buffer.size());
  ASSERT_TRUE(whole.has_value());
  // The length is taken now because the builds below write into the same buffer.
  const std::size_t length = whole->size();
  // Steps of 97 bytes, starting from a capacity of 0, let the cut fall inside many different
  // members without building once per byte. The exact edge is checked after the loop.
  for (std::size_t capacity = 0; capacity < length; capacity += 97) {
    auto cut = buildWorkbenchSnapshot(state_, buffer.data(), capacity);
    ASSERT_FALSE(cut.has_value()) << capacity;
    EXPECT_EQ(cut.error(), Error::SnapshotTooLarge);
  }
  // A buffer of exactly the document's length is enough, so no byte is needed for a terminator;
  // one byte less fails.
  EXPECT_TRUE(buildWorkbenchSnapshot(state_, buffer.data(), length).has_value());
  EXPECT_FALSE(buildWorkbenchSnapshot(state_, buffer.data(), length - 1).has_value());
}

}  // namespace
}  // namespace app::snapshot

namespace app::snapshot {
namespace {

// A skill listing writer that counts its calls and writes a mark of its own, so that a member
// writing a listing any other way is seen; a refusing one answers SnapshotTooLarge.
struct CountingListing {
  int calls = 0;
  bool refuse = false;
  // The writer carries a pointer to this object next to a lambda without captures, so the object
  // must stay where it is and outlive any build that uses the writer.
  SkillListingWriter writer() {
    return {this, [](void* c, OutputSink& sink, const SkillListingView& view) noexcept -> std::uint16_t {
              auto* self = static_cast<CountingListing*>(c);
              // Counted before the refusal is checked, so refused calls are included.
              ++self->calls;
              if (self->refuse) return errorNumber(Error::SnapshotTooLarge);
              const std::string mark = "{\"counted\":" + std::to_string(view.availability) + "}";
              // A result of 0 means success. A sink that has no room left is reported with the
              // same error as a refusal.
              return sink.write(mark) ? 0 : errorNumber(Error::SnapshotTooLarge);
            }};
  }
};

TEST_F(DocumentTest, EverySkillListingIsWrittenThroughTheWriterTheStateHandsOn) {
  // The task and the visible workspace are needed because each brings a skill listing of its own;
  // the task belongs to workspace 1, the id given to the row below.
  TaskSlot& task = workbench_->tasks[2];
  task.present = 1;
  task.id = 5;
  task.workspaceId = 1;
  WorkspaceRow& row = workbench_->workspaces[0];
  row.present = 1;
  row.visible = 1;
  row.id = 1;
  // Without one, each member writes the listing itself.
  const std::string before = build();
  CountingListing counting;
  state_.skillListing = counting.writer();
  // The personal catalog, the task's and the workspace's: three listings, each the writer's.
  EXPECT_EQ(member("skillCatalog"), R"({"counted":4})");
  // The member check just before built a whole document and raised the counter, so it is reset to
  // measure one build.
  counting.calls = 0;
  const std::string doc = build();
  EXPECT_EQ(counting.calls, 3);
  const auto count = [](const std::string& text, std::string_view needle) {
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  // Finding three listings in the default form first shows that the three in the writer's form
  // replace all of them and that none was left out.
  EXPECT_EQ(count(before, R"("skillCatalog":{"availability":)"), 3) << before;
  EXPECT_EQ(count(doc, R"("skillCatalog":{"counted":)"), 3) << doc;
  EXPECT_EQ(count(doc, R"("skillCatalog":{"availability":)"), 0) << doc;
  // A writer's failure is the document's.
  counting.refuse = true;
  // Calls the builder directly, since the fixture's helper would record the expected failure as a
  // test failure.
  std::vector<char> buffer(4u << 20);
  const auto refused = buildWorkbenchSnapshot(state_, buffer.data(), buffer.size());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::SnapshotTooLarge);
}

}  // namespace
}  // namespace app::snapshot
