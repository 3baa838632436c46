/*
 * Fills a Workbench with hand-set codes and flags, builds the whole snapshot document, parses it
 * back and compares the task members with expected JSON. Most tests follow one path: the fixture
 * owns one task slot and its Run rows, a test edits them in place, and the next taskJson() builds
 * and parses again. Texts, lists, clocks and runtimes are lent to the state as pointers or spans,
 * so the test's own storage must outlive the builds that read it. The edited state is shared by
 * the steps of a test, which is why steps undo their edits before the next check. A derived
 * fixture adds a session slot holding a permission request, and a few tests call the workspace
 * counters or the link resolver directly.
 */
#include "app/snapshot/task_member.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/state_allocator.h"
#include "app/models/models_coordinator.h"
#include "app/skills/skill_catalog.h"
#include "app/snapshot/snapshot_document.h"
#include "app/tasks/runtime/session_host.h"
#include "app/tasks/runtime/session_slot.h"
#include "platform/json/parse.h"
#include "tests/support/temp_dir.h"

namespace app::snapshot {
namespace {

using platform::json::Value;

// A parse failure is recorded against the text and an empty Value is returned, so one bad document
// fails the test without ending it here. Expected literals go through the same function, so a
// typing error in one is reported too.
Value parsed(std::string_view text) {
  auto v = platform::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value{};
}

// One task with runs, compactions and history, written through the whole document.
class TaskMemberTest : public ::testing::Test {
 protected:
  // Sets only what a listed, usable task needs: a present slot, an id, a workspace, a binding
  // epoch other than 0 and binding state 2, which the snapshot words as available. Other fields
  // keep their initial values. PendingRequestTest calls this again for each case; the new
  // Workbench drops every earlier edit, and state_ has to be pointed at it because it holds a raw
  // pointer.
  void SetUp() override {
    workbench_ = std::make_unique<Workbench>();
    state_.workbench = workbench_.get();
    TaskSlot& t = task();
    t.present = 1;
    t.id = 7;
    t.recentOrder = 3;
    t.workspaceId = 1;
    t.bindingEpoch = 1;
    t.bindingState = 2;
    t.model = byteText(std::string_view("m-1"));
  }
  // Slot 4 leaves four absent slots before the task, so each build also checks that absent slots
  // are passed over. taskJson() takes the first listed task, so a test that makes a lower slot
  // present no longer gets this one from it.
  TaskSlot& task() { return workbench_->tasks[4]; }
  // The rows the task lists: made once per test, in place.
  void setRuns(std::size_t count) {
    // The fixture owns the rows and the task only gets a span over them. A second call frees the
    // earlier rows, so a RunSlot reference taken before it must not be used afterwards. New rows
    // start absent; a test sets present on the ones it wants listed.
    rows_ = std::make_unique<RunSlot[]>(count);
    task().runs = {rows_.get(), count};
  }
  RunSlot& run(std::size_t i) { return rows_[i]; }
  // Brings a Run to the state its worker and the task leave together: the completion record
  // filled, the latch at 2 for published, and the completion taken in by the task. The record is
  // filled before the latch is set, the order a reader of the latch relies on. Example: phase 4
  // with outcome 0 reads completed, phase 8 with outcome 4 reads failed. A test of a completion
  // not yet taken in clears completionAbsorbed afterwards.
  static void publish(RunSlot& run, std::uint8_t phase, std::uint8_t outcome) {
    run.completion.present = 1;
    run.completion.phase = phase;
    run.completion.outcome = outcome;
    run.completionLatch.store(2);
    run.completionAbsorbed = 1;
    run.worker.finished = 1;
  }
  // Works in two modes. Without an error pointer a failed build is a test failure and its error
  // name is printed. With one, the build is expected to fail: the error is handed out, and a build
  // that succeeds hands out Unexpected, which matches none of the errors the callers compare with.
  std::string build(Error* error = nullptr) {
    std::vector<char> buffer(1u << 20);
    auto text = buildWorkbenchSnapshot(state_, buffer.data(), buffer.size());
    if (error != nullptr) {
      *error = text ? Error::Unexpected : text.error();
      return {};
    }
    EXPECT_TRUE(text.has_value()) << (text ? "" : errorName(text.error()));
    // The built text lies in the local buffer, so it is copied into a string before the buffer
    // goes away.
    return text ? std::string(*text) : std::string();
  }
  // Builds and parses again on each call, so edits made since the last call show up. Only the
  // first task of the array is returned. Callers use a pointer from find() within the expression
  // the temporary lives in, or keep the Value in a variable first.
  Value taskJson() {
    const Value doc = parsed(build());
    const Value* tasks = doc.find("tasks");
    if (tasks == nullptr || tasks->asArray() == nullptr || tasks->asArray()->empty()) return {};
    return (*tasks->asArray())[0];
  }
  // The Workbench gets a pointer to the fixture's buffer with its capacity and the secret's length
  // apart, so the zero padding is not part of the secret. The whole buffer is rewritten on each
  // call, and nothing of a longer earlier secret stays behind. It has to be called after SetUp(),
  // which makes a Workbench without secrets.
  void setSecret(std::string_view secret) {
    primary_.assign(kPrimarySecretBytes, '\0');
    primary_.replace(0, secret.size(), secret);
    workbench_->knownSecrets.primary = primary_.data();
    workbench_->knownSecrets.primaryCapacity = primary_.size();
    workbench_->knownSecrets.primaryLength = secret.size();
  }

  std::unique_ptr<Workbench> workbench_;
  // One state serves the builds of a test, so what it keeps of a rendered task meets the edits
  // made before the next build. A stale copy would show up as a wrong member in the following
  // check.
  SnapshotState state_;
  std::unique_ptr<RunSlot[]> rows_;
  std::string primary_;
};

// Walks one task through its states and puts each field back before the next, because the checks
// after it assume an open, bound task. The expected values name a whole member where it is an
// object, so an extra or missing field inside it fails as well.
TEST_F(TaskMemberTest, IdentityBindingAndLifecycleWords) {
  Value t = taskJson();
  // Ids and counters are written as quoted decimals. A reader that holds JSON numbers as doubles
  // would lose exactness above 2^53; a string does not.
  EXPECT_EQ(*t.find("id"), Value("7"));
  EXPECT_EQ(*t.find("recentOrder"), Value("3"));
  // No runtime is set in state_.tasks here, so no switch can be decided and only the mode in force
  // is offered.
  EXPECT_EQ(*t.find("availableApprovalModes"), parsed(R"(["manual"])"));
  EXPECT_EQ(*t.find("approvalMode"), Value("manual"));
  EXPECT_EQ(*t.find("binding"), parsed(R"({"epoch":"1","availability":"available","protocol":"openai_responses",)"
                                       R"("model":"m-1","executionGeneration":"0","unavailableReason":null})"));
  EXPECT_EQ(*t.find("lifecycle"), Value("open"));
  EXPECT_EQ(*t.find("continuationAvailable"), Value(true));
  EXPECT_TRUE(t.find("continuationUnavailableReason")->isNull());
  EXPECT_TRUE(t.find("activeOperation")->isNull());
  EXPECT_TRUE(t.find("restorePermission")->isNull());
  // Without a current Run the id is the string 0, not null; other members without a value, such as
  // activeOperation, are null.
  EXPECT_EQ(*t.find("currentRunId"), Value("0"));
  EXPECT_EQ(*t.find("context"), parsed(R"({"pressure":null,"lastAutoCompact":null})"));

  // The operation in flight, by its kind; a compaction or restore is no current Run.
  struct Operation {
    std::uint8_t kind;
    const char* json;
  };
  for (const Operation o : {Operation{2, R"({"kind":"compact","id":"9"})"},
                            Operation{3, R"({"kind":"restore","id":"9"})"}}) {
    SCOPED_TRACE(o.json);
    task().activeOperationKind = o.kind;
    // Id 9 is given to the operation in both cases, and currentRunId has to stay 0: only operation
    // kind 1 makes the id a Run's id.
    task().activeOperationId = 9;
    t = taskJson();
    EXPECT_EQ(*t.find("activeOperation"), parsed(o.json));
    EXPECT_EQ(*t.find("currentRunId"), Value("0"));
  }
  task().activeOperationKind = 0;
  task().activeOperationId = 0;

  // A session a restore opened: the rules it kept and dropped.
  task().restorePermission.present = 1;
  task().restorePermission.restoredRules = 3;
  // The largest 32-bit value shows that the count is neither narrowed nor printed as signed, which
  // would give -1.
  task().restorePermission.invalidatedRules = 4294967295u;
  EXPECT_EQ(*taskJson().find("restorePermission"), parsed(R"({"restoredRules":"3","invalidatedRules":"4294967295"})"));
  task().restorePermission = {};

  // Full access by profile, whatever the delegation.
  task().permissionProfile = 1;
  task().permissionReviewDelegated = 0;
  // Profile 1 decides the mode by itself. With profile 0 the delegation flag chooses between
  // auto_review when set and manual when clear, which is what the step after this one checks.
  t = taskJson();
  EXPECT_EQ(*t.find("permissionProfile"), Value("full_access"));
  EXPECT_EQ(*t.find("approvalMode"), Value("full_access"));
  EXPECT_EQ(*t.find("permissionReviewState"), Value("idle"));
  task().permissionProfile = 0;
  task().permissionReviewDelegated = 1;
  EXPECT_EQ(*taskJson().find("approvalMode"), Value("auto_review"));

  // No binding: detached, no continuation.
  task().bindingState = 0;
  // One field drives several members here. The model selection reads runtime_detached although no
  // models coordinator is set either, so the missing binding is tested before the missing catalog;
  // a bound task without a runtime reads catalog_unavailable.
  t = taskJson();
  EXPECT_EQ(*t.find("binding")->find("availability"), Value("unavailable"));
  EXPECT_EQ(*t.find("binding")->find("unavailableReason"), Value("runtime_detached"));
  EXPECT_EQ(*t.find("modelSelectionAvailability"), Value("runtime_detached"));
  EXPECT_EQ(*t.find("continuationAvailable"), Value(false));
  EXPECT_EQ(*t.find("continuationUnavailableReason"), Value("runtime_unavailable"));
  task().bindingState = 2;

  // Shutting down: no modes, no continuation.
  workbench_->shuttingDown = 1;
  t = taskJson();
  EXPECT_EQ(*t.find("availableApprovalModes"), parsed("[]"));
  EXPECT_EQ(*t.find("continuationAvailable"), Value(false));
  workbench_->shuttingDown = 0;
  // Deleting (as the delete command marks it): closing, no continuation, and no reason word
  // either; a failed deletion reads failed and the task is open again.
  task().deletionState = 1;
  t = taskJson();
  EXPECT_EQ(*t.find("lifecycle"), Value("closing"));
  EXPECT_EQ(*t.find("deletionStatus"), Value("deleting"));
  EXPECT_EQ(*t.find("continuationAvailable"), Value(false));
  EXPECT_TRUE(t.find("continuationUnavailableReason")->isNull());
  task().deletionState = 2;
  t = taskJson();
  EXPECT_EQ(*t.find("deletionStatus"), Value("failed"));
  EXPECT_EQ(*t.find("lifecycle"), Value("open"));
  task().deletionState = 0;
  // A close asked for: closing, no continuation, nothing being deleted.
  task().closeRequested = 1;
  t = taskJson();
  EXPECT_EQ(*t.find("lifecycle"), Value("closing"));
  EXPECT_EQ(*t.find("deletionStatus"), Value("idle"));
  EXPECT_EQ(*t.find("continuationAvailable"), Value(false));
  task().closeRequested = 0;
  task().archived = 1;
  EXPECT_EQ(*taskJson().find("continuationUnavailableReason"), Value("task_archived"));
  task().archived = 0;

  // Filled by position: the source Run, the current tokens, then the warning, automatic and
  // blocking limits, the severity and the present flag. The five numbers all differ, so two
  // swapped fields would show in the expected JSON.
  task().contextWarning = {9, 100, 80, 90, 120, 1, 1};
  EXPECT_EQ(*taskJson().find("context"),
            parsed(R"({"pressure":{"sourceRunId":"9","currentTokens":"100","warningThreshold":"80",)"
                   R"("autoCompactThreshold":"90","blockingLimit":"120","severity":"critical"},"lastAutoCompact":null})"));
  // The last automatic compaction without a pressure: every count in its own member.
  task().contextWarning = {};
  task().lastAutoCompact.runId = 8;
  task().lastAutoCompact.beforeTokens = 5000;
  task().lastAutoCompact.afterTokens = 1200;
  task().lastAutoCompact.dropped = 40;
  task().lastAutoCompact.kept = 4294967295u;
  task().lastAutoCompact.present = 1;
  EXPECT_EQ(*taskJson().find("context"),
            parsed(R"({"pressure":null,"lastAutoCompact":{"sourceRunId":"8","dropped":"40","kept":"4294967295",)"
                   R"("beforeTokens":"5000","afterTokens":"1200"}})"));
  task().lastAutoCompact = {};
  // Each protocol by its word.
  constexpr std::string_view kProtocols[] = {"openai_responses", "anthropic_messages", "openai_chat_completions",
                                             "gemini_native"};
  for (std::uint8_t protocol = 0; protocol < 4; ++protocol) {
    SCOPED_TRACE(static_cast<int>(protocol));
    // The stored code indexes the words in this order, and task code 0 is the one the first
    // binding check of this test relied on.
    task().protocol = protocol;
    EXPECT_EQ(*taskJson().find("binding")->find("protocol"), Value(kProtocols[protocol]));
  }
  task().protocol = 0;
  // A slot not present is skipped without a comma.
  workbench_->tasks[1].present = 1;
  // Slot 1 is listed and slots 2 and 3 lie absent between it and slot 4. A separator written for
  // an absent slot would make the document unparsable. This step stands last and reads the
  // document itself, because taskJson() would now return the task of slot 1.
  workbench_->tasks[1].id = 2;
  const Value doc = parsed(build());
  ASSERT_EQ(doc.find("tasks")->asArray()->size(), 2u);
}

// The modes offered are exactly those the approval-mode command would accept now.
TEST_F(TaskMemberTest, AvailableApprovalModesAreTheSwitchesTheCommandAccepts) {
  // Needs a runtime, a writable history store and the present row of workspace 1; without one of
  // them the switches are refused for a reason the case under test does not mean. Each case then
  // changes a single condition from this base.
  TaskRuntime runtime;
  runtime.workbench = workbench_.get();
  workbench_->historyHealth = 1;
  workbench_->workspaces[0].present = 1;  // the task's workspace
  workbench_->workspaces[0].id = 1;
  struct Case {
    const char* name;
    std::function<void(TaskSlot&, Workbench&, TaskRuntime&)> set;
    bool withRuntime;
    const char* want;
  };
  // Three answers occur. All modes are listed when a switch would be taken, the one in force
  // included. Only the mode in force is listed when a switch is refused but the task itself still
  // takes the command. The list is empty when the task, the runtime or the program is closing
  // down, archived, unbound or already changing its mode.
  const Case cases[] = {
      {"no runtime: only the mode in force", [](TaskSlot&, Workbench&, TaskRuntime&) {}, false, R"(["manual"])"},
      {"an idle task may switch to any mode", [](TaskSlot&, Workbench&, TaskRuntime&) {}, true,
       R"(["manual","auto_review","full_access"])"},
      {"full access in force", [](TaskSlot& t, Workbench&, TaskRuntime&) { t.permissionProfile = 1; }, true,
       R"(["manual","auto_review","full_access"])"},
      {"the history store cannot take the change", [](TaskSlot&, Workbench& w, TaskRuntime&) { w.historyHealth = 0; },
       true, R"(["manual"])"},
      {"a compaction runs", [](TaskSlot& t, Workbench&, TaskRuntime&) { t.activeOperationKind = 2; }, true,
       R"(["manual"])"},
      {"the worker pool stopped", [](TaskSlot&, Workbench&, TaskRuntime& r) { r.workerPoolStopped = true; }, true,
       R"(["manual"])"},
      {"its workspace is being removed", [](TaskSlot&, Workbench& w, TaskRuntime&) { w.workspaces[0].removalState = 1; },
       true, R"(["manual"])"},
      {"a change is pending", [](TaskSlot& t, Workbench&, TaskRuntime&) { t.approvalChange.present = 1; }, true, "[]"},
      {"deleting", [](TaskSlot& t, Workbench&, TaskRuntime&) { t.deletionState = 1; }, true, "[]"},
      {"archived", [](TaskSlot& t, Workbench&, TaskRuntime&) { t.archived = 1; }, true, "[]"},
      {"no binding epoch", [](TaskSlot& t, Workbench&, TaskRuntime&) { t.bindingEpoch = 0; }, true, "[]"},
      {"the runtime stops", [](TaskSlot&, Workbench&, TaskRuntime& r) { r.stopping = true; }, true, "[]"},
      {"shutting down", [](TaskSlot&, Workbench& w, TaskRuntime&) { w.shuttingDown = 1; }, true, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The task is saved and put back whole, but the Workbench fields a case may touch are put back
    // one by one below. A new case that edits another Workbench field needs its own line there, or
    // it changes the cases after it.
    TaskSlot saved = task();
    const std::uint8_t health = workbench_->historyHealth;
    c.set(task(), *workbench_, runtime);
    state_.tasks = c.withRuntime ? &runtime : nullptr;
    EXPECT_EQ(*taskJson().find("availableApprovalModes"), parsed(c.want));
    task() = saved;
    workbench_->historyHealth = health;
    workbench_->shuttingDown = 0;
    workbench_->workspaces[0].removalState = 0;
    runtime = TaskRuntime{};
    // The fresh TaskRuntime has lost its Workbench pointer, so it is set again before the next
    // case.
    runtime.workbench = workbench_.get();
  }
  // The runtime is a local of this test and state_ outlives it, so the pointer is taken back.
  state_.tasks = nullptr;
}

// The task's skill listing: the selection its session was bound with, else how far the binding got.
TEST_F(TaskMemberTest, TheSkillListingIsTheBoundSelection) {
  // Without a selection the listing's word comes from the bind state: 0 is uninitialized, 1
  // loading and 2 unavailable.
  EXPECT_EQ(*taskJson().find("skillCatalog")->find("availability"), Value("uninitialized"));
  task().catalogBindState = 1;
  EXPECT_EQ(*taskJson().find("skillCatalog")->find("availability"), Value("loading"));
  task().catalogBindState = 2;
  EXPECT_EQ(*taskJson().find("skillCatalog")->find("availability"), Value("unavailable"));

  const std::string id(64, 'a');
  skills::SkillEntry entries[2];
  entries[0].skillId = id;
  entries[0].invocationName = "lint";
  entries[0].displayName = "lint";
  entries[0].description = "Lints.";
  // The second entry is a copy, so the two rows differ only in invocation name and enabled flag,
  // the fields checked below.
  entries[1] = entries[0];
  entries[1].invocationName = "fmt";
  entries[1].enabled = false;
  skills::SkillCatalogCopy selection;
  selection.revision = "rev-1";
  selection.skills = entries;
  selection.skillCount = 2;
  // The task points at a local copy whose entries are local too. The pointer is cleared at the end
  // of the test, before they go.
  task().skillSelection = &selection;
  // The listing carries two revisions from two places: revision is the text of the catalog copy,
  // selectionRevision this counter of the task.
  task().skillSelectionRevision = 4;
  Value listing = *taskJson().find("skillCatalog");
  EXPECT_EQ(*listing.find("availability"), Value("ready"));
  EXPECT_EQ(*listing.find("revision"), Value("rev-1"));
  EXPECT_EQ(*listing.find("selectionRevision"), Value("4"));
  const auto* skills = listing.find("skills")->asArray();
  ASSERT_NE(skills, nullptr);
  ASSERT_EQ(skills->size(), 2u);
  EXPECT_EQ(*(*skills)[0].find("invocationName"), Value("lint"));
  EXPECT_EQ(*(*skills)[0].find("enabled"), Value(true));
  EXPECT_EQ(*(*skills)[1].find("enabled"), Value(false));
  selection.degraded = true;
  EXPECT_EQ(*taskJson().find("skillCatalog")->find("availability"), Value("degraded"));
  // Without a binding the selection is not shown.
  task().bindingState = 0;
  // The selection is still attached and still degraded at this point, so the word can only come
  // from the missing binding, which is therefore looked at first.
  EXPECT_EQ(*taskJson().find("skillCatalog")->find("availability"), Value("unavailable"));
  task().bindingState = 2;
  task().skillSelection = nullptr;
}

TEST_F(TaskMemberTest, ApprovalChangeResultReviewAndMcpMembers) {
  Value t = taskJson();
  EXPECT_TRUE(t.find("approvalChange")->isNull());
  EXPECT_TRUE(t.find("approvalResult")->isNull());
  // The initial slot reads unavailable, while mode 0 further down reads ready with a selection.
  // The initial mode is therefore not 0, and code that clears a slot to zeros would give it MCP
  // authority words it did not have.
  EXPECT_EQ(*t.find("mcpAuthority"), parsed(R"({"kind":"unavailable","selection":null})"));

  struct ChangeCase {
    std::uint8_t state;
    std::string_view word;
  };
  for (const ChangeCase& c : {ChangeCase{0, "pending"}, ChangeCase{4, "pending"}, ChangeCase{5, "recovering"},
                              ChangeCase{6, "outcome_unknown"}, ChangeCase{7, "pending"}}) {
    SCOPED_TRACE(c.word);
    // Starting from a new record keeps one case from leaning on the last. State 7 has no word of
    // its own and reads pending, as 0 and 4 do; only 5 and 6 differ.
    task().approvalChange = ApprovalChangeRecord{};
    task().approvalChange.present = 1;
    task().approvalChange.identity = 2;
    task().approvalChange.targetMode = 2;
    task().approvalChange.state = c.state;
    EXPECT_EQ(*taskJson().find("approvalChange"),
              parsed(std::string(R"({"revision":"2","targetMode":"full_access","state":")") + std::string(c.word) +
                     "\"}"));
  }
  // Every 2-bit target mode has its word; 3 is full access as 2 is.
  for (const ChangeCase& c : {ChangeCase{0, "manual"}, ChangeCase{1, "auto_review"}, ChangeCase{2, "full_access"},
                              ChangeCase{3, "full_access"}}) {
    SCOPED_TRACE(c.word);
    task().approvalChange = ApprovalChangeRecord{};
    task().approvalChange.present = 1;
    task().approvalChange.identity = 2;
    // The case struct is shared with the loop above, so its field named state holds the target
    // mode here. The record's own state stays 0, which is why each expected object reads pending.
    task().approvalChange.targetMode = c.state;
    EXPECT_EQ(*taskJson().find("approvalChange"),
              parsed(std::string(R"({"revision":"2","targetMode":")") + std::string(c.word) + R"(","state":"pending"})"));
  }
  // A committed change leaves its result; an ended one its reason.
  task().approvalChange = ApprovalChangeRecord{};
  // The result stands on its own flag: present is clear, so approvalChange is null, yet
  // approvalResult is written. Its revision comes from resultApprovalRevision, 3, and not from the
  // identity of the change.
  task().approvalChange.resultPresent = 1;
  task().approvalChange.resultApprovalRevision = 3;
  t = taskJson();
  EXPECT_TRUE(t.find("approvalChange")->isNull());
  EXPECT_EQ(*t.find("approvalResult"), parsed(R"({"revision":"3","outcome":"completed","reason":null})"));
  task().approvalChange = ApprovalChangeRecord{};
  struct EndCase {
    std::uint8_t code;
    std::string_view word;
  };
  for (const EndCase& c : {EndCase{0, "cancelled"}, EndCase{5, "persistence_failed"}, EndCase{7, "recovery_failed"},
                           EndCase{8, "dependency_contract"}, EndCase{15, "dependency_contract"}}) {
    SCOPED_TRACE(c.word);
    // A present flag, revision 4 and the reason code are what the check sees. Codes 8 and 15 give
    // the same word, so a code beyond the ones with words still yields a reason instead of failing
    // the document. The committed result was cleared before this loop, leaving the ended change as
    // the one source of approvalResult.
    task().endedApprovalChange = EndedApprovalChange{1, 4, c.code, {1, 1, 1}};
    EXPECT_EQ(*taskJson().find("approvalResult"),
              parsed(std::string(R"({"revision":"4","outcome":"failed","reason":")") + std::string(c.word) + "\"}"));
  }
  task().endedApprovalChange = EndedApprovalChange{};

  struct McpCase {
    std::uint8_t mode;
    std::string_view json;
  };
  for (const McpCase& c : {McpCase{0, R"({"kind":"ready","selection":"selected"})"},
                           McpCase{1, R"({"kind":"ready","selection":"none"})"},
                           McpCase{2, R"({"kind":"unavailable","selection":null})"},
                           McpCase{3, R"({"kind":"unavailable","selection":null})"}}) {
    // Modes 2 and 3 both read unavailable with a null selection; only 0 and 1 are ready, and they
    // differ in whether servers were selected.
    task().mcpMode = c.mode;
    EXPECT_EQ(*taskJson().find("mcpAuthority"), parsed(c.json)) << int(c.mode);
  }

  // The reviewer's state for the request the current Run waits for.
  setRuns(1);
  run(0).present = 1;
  run(0).id = 5;
  task().activeOperationKind = 1;
  task().activeOperationId = 5;
  task().permissionReviewDelegated = 1;
  task().pendingRequestId = 9;
  // Three entries of the identity are compared: index 1 with the current Run's id, index 7 with
  // the pending request and index 9 with the review's current generation. Here they are 5, 9 and 3
  // and all match. The reference stays good across the restores below, since the slot is assigned
  // in place.
  TaskReviewBinding& r = task().review;
  r.generation = 3;
  r.identity[1] = 5;
  r.identity[7] = 9;
  r.identity[9] = 3;
  r.active = 1;
  r.state = 1;
  struct ReviewCase {
    std::string_view name;
    void (*edit)(TaskSlot&);
    std::string_view want;
  };
  // The starting state reads reviewing, and each edit breaks one condition, so an idle answer
  // names the condition that did it. States 1 and 3 count as a review at work. State 2 is a
  // finished one: it reads needs_user only when the request it last dealt with is the pending one
  // and a Run is the active operation.
  const ReviewCase cases[] = {
      {"under review", [](TaskSlot&) {}, "reviewing"},
      {"under review, state 3", [](TaskSlot& x) { x.review.state = 3; }, "reviewing"},
      {"a review no longer active", [](TaskSlot& x) { x.review.active = 0; }, "idle"},
      {"a review of another Run", [](TaskSlot& x) { x.review.identity[1] = 4; }, "idle"},
      {"a stale generation", [](TaskSlot& x) { x.review.generation = 4; }, "idle"},
      {"another request", [](TaskSlot& x) { x.review.identity[7] = 8; }, "idle"},
      {"a stop requested", [](TaskSlot& x) { x.stopRequested = 1; }, "idle"},
      {"manual", [](TaskSlot& x) { x.permissionReviewDelegated = 0; }, "idle"},
      {"full access", [](TaskSlot& x) { x.permissionProfile = 1; }, "idle"},
      {"given up on this request",
       [](TaskSlot& x) {
         x.review.state = 2;
         // Request 9 is the pending one, so the finished review is about the question now open and
         // the user has to answer it. With 8, two cases further down, the same state belongs to an
         // earlier question and reads idle.
         x.review.lastReviewedRequest = 9;
       },
       "needs_user"},
      {"given up on an earlier request",
       [](TaskSlot& x) {
         x.review.state = 2;
         x.review.lastReviewedRequest = 8;
       },
       "idle"},
      {"no pending request", [](TaskSlot& x) { x.pendingRequestId = 0; }, "idle"},
      {"given up on this request, no current Run",
       [](TaskSlot& x) {
         x.review.state = 2;
         x.review.lastReviewedRequest = 9;
         // Both operation fields are cleared, so there is no Run for the review to belong to, and
         // the finished review of the right request no longer asks for the user.
         x.activeOperationKind = 0;
         x.activeOperationId = 0;
       },
       "idle"},
  };
  for (const ReviewCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TaskSlot saved = task();
    c.edit(task());
    EXPECT_EQ(*taskJson().find("permissionReviewState"), Value(std::string(c.want)));
    task() = saved;
  }
  // The current Run has ended but the task has not taken its end in yet: the reviewer's state is
  // still read for the task's current Run id and its pending request.
  publish(run(0), 4, 0);
  EXPECT_TRUE(taskJson().find("currentRunPhase")->isNull());
  EXPECT_EQ(*taskJson().find("permissionReviewState"), Value("reviewing"));
  // Also with the Run already over, a finished review of the pending request turns the word from
  // reviewing to needs_user.
  r.state = 2;
  r.lastReviewedRequest = 9;
  EXPECT_EQ(*taskJson().find("permissionReviewState"), Value("needs_user"));
  r = TaskReviewBinding{};
  task().pendingRequestId = 0;
  task().permissionReviewDelegated = 0;
  task().activeOperationKind = 0;
  task().activeOperationId = 0;
}

TEST_F(TaskMemberTest, UnreadCompletionAndWorkspaceSignals) {
  // Run 1 completed and Run 2, the newer, failed. The tests below republish Run 2 with other
  // endings, so what is shown depends on the newest finished Run and not on the newest completed
  // one.
  setRuns(2);
  run(0).present = 1;
  run(0).id = 1;
  publish(run(0), 4, 0);
  run(1).present = 1;
  run(1).id = 2;
  publish(run(1), 8, 4);
  // The newest finished Run failed: nothing unread, and the workspace counts a failure.
  EXPECT_TRUE(taskJson().find("unreadCompletionRunId")->isNull());
  // The counters are read straight from the Workbench for workspace 1, the workspace SetUp() gave
  // the task; no JSON is involved.
  WorkspaceTaskSignals s = workspaceTaskSignals(*workbench_, 1);
  EXPECT_EQ(s.failedOrInterrupted, 1u);
  EXPECT_EQ(s.running + s.attention, 0u);
  // A newest Run that ended any other way hides the older completed one too.
  struct Ended {
    const char* name;
    std::uint8_t phase, outcome;
  };
  // Phase and outcome are set as matching pairs, such as 5 with 1 for stopped. Only the pair 4
  // with 0 makes a completion that can be unread.
  for (const Ended e : {Ended{"stopped", 5, 1}, Ended{"cancelled", 6, 2}, Ended{"interrupted", 7, 3},
                        Ended{"dependency contract", 8, 5}}) {
    SCOPED_TRACE(e.name);
    publish(run(1), e.phase, e.outcome);
    EXPECT_TRUE(taskJson().find("unreadCompletionRunId")->isNull());
  }
  // Newest completed: unread until seen.
  publish(run(1), 4, 0);
  run(1).completion.outcome = 0;
  EXPECT_EQ(*taskJson().find("unreadCompletionRunId"), Value("2"));
  EXPECT_EQ(workspaceTaskSignals(*workbench_, 1).failedOrInterrupted, 0u);
  // The pair is a Run id and a present flag. Seeing Run 2, the newest completed one, empties the
  // member; clearing the pair brings it back for the next step.
  task().completionSeenRunId = {2, 1};
  EXPECT_TRUE(taskJson().find("unreadCompletionRunId")->isNull());
  task().completionSeenRunId = {};
  task().archived = 1;
  EXPECT_TRUE(taskJson().find("unreadCompletionRunId")->isNull());
  task().archived = 0;

  // A live current Run: waiting for the user counts as attention, another live phase running.
  RunSlot& live = run(1);
  // Turns the published Run live again. The completion record stays filled and its present flag
  // stays 1; clearing the latch and the taken-in flag is enough for the Run to count as live, so
  // the latch decides whether the record is read.
  live.completionLatch.store(0);
  live.completionAbsorbed = 0;
  live.phase = 2;
  task().activeOperationKind = 1;
  task().activeOperationId = 2;
  s = workspaceTaskSignals(*workbench_, 1);
  EXPECT_EQ(s.attention, 1u);
  // Under auto_review, while the reviewer works on exactly the request the Run waits for, the
  // task counts as running; a review of another request, Run or generation leaves it attention.
  task().permissionReviewDelegated = 1;
  task().pendingRequestId = 11;
  // The columns run, request and generation are compared with Run 2, request 11 and generation 4.
  // A row with one of them off, or with the review inactive or finished, has to leave the task
  // with the user.
  struct Review {
    const char* name;
    std::uint8_t state, active;
    std::uint64_t run, request, generation;
    bool running;
  };
  const Review reviews[] = {
      {"reviewing this request", 1, 1, 2, 11, 4, true},
      {"reviewing, state 3", 3, 1, 2, 11, 4, true},
      {"finished: the user decides", 2, 1, 2, 11, 4, false},
      {"not active", 1, 0, 2, 11, 4, false},
      {"another Run", 1, 1, 1, 11, 4, false},
      {"another request", 1, 1, 2, 12, 4, false},
      {"an older generation", 1, 1, 2, 11, 3, false},
  };
  for (const Review& r : reviews) {
    SCOPED_TRACE(r.name);
    task().review = TaskReviewBinding{};
    task().review.state = r.state;
    task().review.active = r.active;
    task().review.identity[1] = r.run;
    task().review.identity[7] = r.request;
    // The generation the review was started under is fixed at 4 while the slot's current one comes
    // from the case. Rows with 4 match; the row with 3 does not and counts as attention.
    task().review.identity[9] = 4;
    task().review.generation = r.generation;
    s = workspaceTaskSignals(*workbench_, 1);
    // The two counters exclude each other: a waiting task is counted once, under running while the
    // reviewer holds the request and under attention otherwise.
    EXPECT_EQ(s.running, r.running ? 1u : 0u);
    EXPECT_EQ(s.attention, r.running ? 0u : 1u);
  }
  task().permissionReviewDelegated = 0;
  EXPECT_EQ(workspaceTaskSignals(*workbench_, 1).attention, 1u);  // manual: the user answers
  task().review = TaskReviewBinding{};
  task().pendingRequestId = 0;
  // Phase 1 is running, so with the delegation already off the task moves from attention to
  // running without any reviewer.
  live.phase = 1;
  s = workspaceTaskSignals(*workbench_, 1);
  EXPECT_EQ(s.running, 1u);
  const Value t = taskJson();
  EXPECT_EQ(*t.find("currentRunId"), Value("2"));
  EXPECT_EQ(*t.find("currentRunPhase"), Value("running"));
  EXPECT_EQ(*t.find("activeOperation"), parsed(R"({"kind":"run","id":"2"})"));
  // A Run does not hold the mode in force back (the command answers it with the revision).
  EXPECT_EQ(*t.find("availableApprovalModes"), parsed(R"(["manual"])"));
  // Archived: never counted; another workspace: not counted.
  task().archived = 1;
  s = workspaceTaskSignals(*workbench_, 1);
  EXPECT_EQ(s.running + s.attention + s.failedOrInterrupted, 0u);
  task().archived = 0;
  EXPECT_EQ(workspaceTaskSignals(*workbench_, 2).running, 0u);
  // A compaction in flight counts as running.
  task().activeOperationKind = 2;
  // Kind 2 makes the operation a compaction, although the id left in the slot is still that of Run
  // 2. The kind alone is enough for the count.
  EXPECT_EQ(workspaceTaskSignals(*workbench_, 1).running, 1u);
}

// The finish time is shown only once the status says the Run finished: a live Run with one
// stored (a Run taken up again) shows null, a finished one shows it, one without it null.
// The current Run shows only while it is live: an active Run operation that names a finished
// Run, or no Run of the task, gives "currentRunId" "0", no phase and no pending request.
TEST_F(TaskMemberTest, ACurrentRunThatFinishedOrIsNotListedIsNotShown) {
  setRuns(1);
  RunSlot& r = run(0);
  r.present = 1;
  r.id = 5;
  r.phase = 2;
  task().activeOperationKind = 1;
  task().activeOperationId = 5;
  // Each live phase shows the Run with its word.
  constexpr std::string_view kLive[] = {"queued", "running", "waiting_ui", "stopping"};
  // Codes 0 to 3 are the live phases in the order of the words above; from 4 on a Run is finished.
  for (std::uint8_t phase = 0; phase < 4; ++phase) {
    SCOPED_TRACE(static_cast<int>(phase));
    r.phase = phase;
    const Value shown = taskJson();
    EXPECT_EQ(*shown.find("currentRunId"), Value("5"));
    EXPECT_EQ(*shown.find("currentRunPhase"), Value(kLive[phase]));
  }
  r.phase = 2;
  // Run 5 is still waiting in the list, but the operation names Run 6. The match is made by id, so
  // a live Run that is not the named one is not shown in its place.
  task().activeOperationId = 6;  // no Run of the task
  Value t = taskJson();
  EXPECT_EQ(*t.find("currentRunId"), Value("0"));
  EXPECT_TRUE(t.find("currentRunPhase")->isNull());
  EXPECT_TRUE(t.find("pendingUi")->isNull());
  task().activeOperationId = 5;
  publish(r, 4, 0);
  t = taskJson();
  EXPECT_EQ(*t.find("currentRunId"), Value("0"));
  EXPECT_TRUE(t.find("currentRunPhase")->isNull());
  EXPECT_TRUE(t.find("pendingUi")->isNull());
  // The Run leaves the current-Run members yet stays in the list with its final phase, so the two
  // views have to be read separately.
  EXPECT_EQ(*(*t.find("runs")->asArray())[0].find("phase"), Value("completed"));
}

TEST_F(TaskMemberTest, TheFinishTimeOfALiveRunIsNull) {
  setRuns(1);
  RunSlot& r = run(0);
  r.present = 1;
  r.id = 5;
  r.submittedAtUnixMs = {1700000000000, 1};
  struct Case {
    std::uint8_t phase;
    std::uint8_t finishPresent;
    const char* finished;  // null: the member is null
  };
  // The live phases come first on purpose of order: publish() sets the latch to 2 and nothing here
  // undoes it, so after the first finished case the field phase would no longer decide. A new live
  // case belongs before the ones with phase 4 or more. The last case is finished without a stored
  // time and has to give null.
  for (const Case c : {Case{0, 1, nullptr}, Case{1, 1, nullptr}, Case{2, 1, nullptr}, Case{3, 1, nullptr},
                       Case{4, 1, "1700000000900"}, Case{8, 1, "1700000000900"}, Case{4, 0, nullptr}}) {
    SCOPED_TRACE(static_cast<int>(c.phase));
    if (c.phase >= 4)
      publish(r, c.phase, c.phase == 4 ? 0 : 4);
    else
      r.phase = c.phase;
    // The time is stored in the live cases too, so a null there can only come from the Run's phase
    // and not from a missing value.
    r.finishedAtUnixMs = {1700000000900, c.finishPresent};
    const Value shown = (*taskJson().find("runs")->asArray())[0];
    EXPECT_EQ(*shown.find("submittedAtUnixMs"), Value("1700000000000"));
    // Only a finished Run has an outcome, a stopping one included.
    EXPECT_EQ(shown.find("terminal")->isNull(), c.phase < 4);
    if (c.finished == nullptr)
      EXPECT_TRUE(shown.find("finishedAtUnixMs")->isNull());
    else
      EXPECT_EQ(*shown.find("finishedAtUnixMs"), Value(c.finished));
  }
}

TEST_F(TaskMemberTest, RunOutputActivityAndTimes) {
  setRuns(1);
  RunSlot& r = run(0);
  r.present = 1;
  r.id = 5;
  std::string text = "aaaaabbbbbbbccccccc!";  // 20 bytes
  // The ends are offsets into the 20-byte text. Ends 5 and 12 cut it into bytes 0 to 4, bytes 5 to
  // 11 and, from the response start at 12, the last 8 bytes. The last end and the response start
  // must agree.
  std::vector<std::uint64_t> ends = {5, 12};
  r.assistant = {text.data(), text.size(), text.size()};
  r.commentaryEnds = {ends.data(), ends.size()};
  r.assistantOutputStart = {12, 1};
  r.hasAssistantOutputKind = 1;
  r.assistantOutputKind = 1;
  r.activity.kindWord = 6;
  // Slot 1 of the activity data is the attempt. Slot 3 holds in its low byte which numbers are
  // known: with 2 the attempt is shown, while max and delayMs are null instead of 0.
  r.activity.data[1] = 2;
  r.activity.data[3] = 2;  // only the attempt is known
  r.phase = 1;
  r.worker.startedMonotonicMs = {1000, 1};
  task().activeOperationKind = 1;
  task().activeOperationId = 5;
  std::uint64_t now = 1500;
  // The clock reads the local variable through this pointer, so assigning to now sets the time of
  // the next build. With a start at 1000, the first reading of 1500 gives an elapsed time of 500.
  state_.clockContext = &now;
  state_.clock = [](void* c) noexcept { return ClockReading{*static_cast<std::uint64_t*>(c), true}; };

  // From here on the local value hides the fixture's run() accessor, so the slot is reached
  // through r.
  Value run = (*taskJson().find("runs")->asArray())[0];
  EXPECT_EQ(*run.find("output"), parsed(R"({"commentary":["aaaaa","bbbbbbb"],"response":"ccccccc!",)"
                                        R"("commentaryOrders":null,)"
                                        R"("responseKind":"partial","provisional":"","redacted":false,)"
                                        R"("provisionalRedacted":false})"));
  // With a place among the tool calls for every piece, the places are shown; with one for only
  // some, none is.
  std::vector<std::uint64_t> orders = {1, 3};
  r.commentaryOrders = {orders.data(), orders.size()};
  EXPECT_EQ(*(*taskJson().find("runs")->asArray())[0].find("output")->find("commentaryOrders"), parsed(R"(["1","3"])"));
  // The span now covers one place for two commentary pieces. A place cannot be matched to each
  // piece, so the whole list is dropped and no partial one is written.
  r.commentaryOrders = {orders.data(), 1};
  EXPECT_TRUE((*taskJson().find("runs")->asArray())[0].find("output")->find("commentaryOrders")->isNull());
  r.commentaryOrders = {};
  EXPECT_EQ(*run.find("activity"), parsed(R"({"kind":"retrying_provider","attempt":"2","max":null,"delayMs":null})"));
  // With the reason of the failed attempt (bits 8-15) and its number (bits 16-47).
  r.activity.data[3] = 2 | (2u << 8) | (std::uint64_t{120} << 16);
  EXPECT_EQ(*(*taskJson().find("runs")->asArray())[0].find("activity"),
            parsed(R"({"kind":"retrying_provider","attempt":"2","max":null,"delayMs":null,"reason":"no_answer","reasonValue":"120"})"));
  r.activity.data[3] = 2;
  EXPECT_EQ(*run.find("phase"), Value("running"));
  EXPECT_EQ(*run.find("elapsedMs"), Value("500"));
  EXPECT_TRUE(run.find("terminal")->isNull());
  EXPECT_TRUE(run.find("finishedAtUnixMs")->isNull());
  EXPECT_TRUE(run.find("fileChanges")->isNull());
  EXPECT_EQ(*run.find("tools"), parsed("[]"));
  // The unsigned difference 900 - 1000 would wrap to 18446744073709551516, so a reading before the
  // start has to be caught before subtracting.
  now = 900;  // before the start: unknown
  EXPECT_TRUE((*taskJson().find("runs")->asArray())[0].find("elapsedMs")->isNull());
  now = 1000;  // the start itself: no time has passed yet
  EXPECT_EQ(*(*taskJson().find("runs")->asArray())[0].find("elapsedMs"), Value("0"));
  // A reading the clock says is not valid is no reading, whatever its value.
  now = 1500;
  // The time is 1500 again, which gave 500 above, so the null comes from the validity flag alone.
  state_.clock = [](void* c) noexcept { return ClockReading{*static_cast<std::uint64_t*>(c), false}; };
  EXPECT_TRUE((*taskJson().find("runs")->asArray())[0].find("elapsedMs")->isNull());
  state_.clock = [](void* c) noexcept { return ClockReading{*static_cast<std::uint64_t*>(c), true}; };

  // A boundary list that does not end where the response starts, runs backwards or past the
  // text fails the whole snapshot.
  for (const std::vector<std::uint64_t>& broken : {std::vector<std::uint64_t>{5, 11}, {13, 12}}) {
    // The first list ends at 11 while the response starts at 12; the second ends at 12 as it
    // should but goes back from 13. The vector is reassigned, so the span is taken from it again.
    ends = broken;
    r.commentaryEnds = {ends.data(), ends.size()};
    Error e = Error::Unexpected;
    build(&e);
    EXPECT_EQ(e, Error::SnapshotTooLarge);
  }
  // Here the last end and the response start agree at 25 and the list runs forward. Only the
  // length of the text, 20 bytes, is exceeded, which keeps this check apart from the two above.
  ends = {5, 25};
  r.commentaryEnds = {ends.data(), ends.size()};
  r.assistantOutputStart = {25, 1};
  Error past = Error::Unexpected;
  build(&past);
  EXPECT_EQ(past, Error::SnapshotTooLarge);
  ends = {5, 12};
  r.commentaryEnds = {ends.data(), ends.size()};
  r.assistantOutputStart = {12, 1};

  // Finished: the stored elapsed time, the outcome and its cause.
  publish(r, 5, 1);
  // Cause 7 has a word and its present flag set. Further down 25 lies past the table and gives
  // null, so an unknown cause loses its word but does not fail the snapshot.
  r.completion.cause = 7;
  r.completion.causePresent = 1;
  // A finished Run shows this stored 42. The clock still stands at 1500, so a value taken from it
  // would read 500.
  r.elapsedMs = {42, 1};
  r.finishedAtUnixMs = {1700000000000, 1};
  r.hasFileChangeObservation = 1;
  r.fileChangeObservation = 2;
  run = (*taskJson().find("runs")->asArray())[0];
  EXPECT_EQ(*run.find("phase"), Value("stopped"));
  EXPECT_EQ(*run.find("terminal"),
            parsed(R"({"outcome":"stopped","cause":"permission_required","diagnosticDisposition":"absent"})"));
  EXPECT_EQ(*run.find("elapsedMs"), Value("42"));
  EXPECT_EQ(*run.find("finishedAtUnixMs"), Value("1700000000000"));
  EXPECT_EQ(*run.find("fileChanges"), parsed(R"({"observation":"incomplete","changes":[]})"));
  r.completion.cause = 25;  // past the word table
  EXPECT_TRUE((*taskJson().find("runs")->asArray())[0].find("terminal")->find("cause")->isNull());

  // A stored diagnostic is shown: the words of the failure, in the member "diagnostic".
  r.completion.cause = 9;
  const std::string words = "The provider answered 500: Internal server error";
  // The text borrows the bytes of words. The disposition follows from two fields: a stored text
  // gives shown, no text with the redacted flag gives withheld, and neither gives absent, as in
  // the check before. The diagnostic member was missing altogether there.
  r.diagnostic = ByteText{words.data(), words.size()};
  EXPECT_EQ(*(*taskJson().find("runs")->asArray())[0].find("terminal"),
            parsed(R"({"outcome":"stopped","cause":"provider_failure","diagnosticDisposition":"shown",)"
                   R"("diagnostic":"The provider answered 500: Internal server error"})"));
  r.diagnostic = ByteText{};
  r.diagnosticRedacted = 1;
  EXPECT_EQ(*(*taskJson().find("runs")->asArray())[0].find("terminal")->find("diagnosticDisposition"), Value("withheld"));
  r.diagnosticRedacted = 0;
}

// The runs, their tool calls and their file changes are written in list order, the absent
// entries skipped; each object carries its words and flags as stored.
TEST_F(TaskMemberTest, RunsToolCallsAndFileChangesInListOrder) {
  // Row 0 stays absent, as do the middle tool row and the middle file change, so a wrong separator
  // or a wrong index would show in all three lists.
  setRuns(3);
  RunSlot& finished = run(1);
  finished.present = 1;
  finished.id = 8;
  finished.coverage = 2;
  finished.permissionProfile = 1;
  finished.permissionInteraction = 1;
  // Phase 9 is read as failed, like phase 8 elsewhere in these tests.
  publish(finished, 9, 4);
  finished.usage.inputTokens = 11;
  finished.usage.outputTokens = 12;
  finished.usage.cacheReadInputTokens = 13;
  finished.usage.cacheCreationInputTokens = 14;
  std::vector<ToolRow> tools(3);
  tools[0].present = 1;
  tools[0].id = byteText(std::string_view("tool-0000000000000001"));
  tools[0].order = 4;
  tools[0].name = byteText(std::string_view("Glob"));
  // The input is not JSON. It is still shown as plain text, and the derived members for the tool
  // stay null.
  tools[0].input = byteText(std::string_view("not json"));
  tools[0].progress = byteText(std::string_view("p"));
  tools[0].content = byteText(std::string_view("c"));
  tools[0].state = 3;
  tools[0].isError = 1;
  tools[0].elapsedMs = 12;
  tools[0].progressTruncated = 1;
  tools[0].redacted = 1;
  std::vector<FileRef> refs(2);
  refs[0].id = byteText(std::string_view("r1"));
  refs[0].title = byteText(std::string_view("a.txt"));
  refs[0].displayPath = byteText(std::string_view("src/a.txt"));
  refs[1].id = byteText(std::string_view("r2"));
  refs[1].title = byteText(std::string_view("b"));
  refs[1].displayPath = byteText(std::string_view("b"));
  tools[0].fileRefs = {refs.data(), refs.size()};
  tools[2].present = 1;
  tools[2].id = byteText(std::string_view("tool-0000000000000002"));
  tools[2].order = 5;
  tools[2].name = byteText(std::string_view("Other"));
  tools[2].state = 0;
  // The lists are spans over local vectors. Those are sized once and only edited in place, because
  // growing one would move the rows the spans point to.
  finished.tools = {tools.data(), tools.size()};
  std::vector<FileChange> changes(3);
  changes[0].present = 1;
  changes[0].id = byteText(std::string_view("file-0000000000000001"));
  changes[0].order = 6;
  // Kind 3 is moved and 0 created; status 1 is partial and 0 applied. The second change has no
  // earlier path, and an empty one is written as null instead of an empty string.
  changes[0].kind = 3;
  changes[0].status = 1;
  changes[0].displayPath = byteText(std::string_view("new.txt"));
  changes[0].fromDisplayPath = byteText(std::string_view("old.txt"));
  changes[0].beforeBytes = 10;
  changes[0].afterBytes = 11;
  // The flag for a stored artifact becomes diffAvailable, and diffComplete is a flag of its own.
  // The two changes set them in opposite ways so that a mix-up shows.
  changes[0].hasArtifact = 1;
  changes[0].redacted = 1;
  changes[2].present = 1;
  changes[2].id = byteText(std::string_view("file-0000000000000002"));
  changes[2].order = 7;
  changes[2].kind = 0;
  changes[2].displayPath = byteText(std::string_view("made.txt"));
  changes[2].afterBytes = 3;
  changes[2].diffComplete = 1;
  finished.fileChanges = {changes.data(), changes.size()};
  finished.hasFileChangeObservation = 1;
  finished.fileChangeObservation = 1;
  // The live Run is the task's current one, executing two tools.
  RunSlot& live = run(2);
  live.present = 1;
  live.id = 9;
  live.phase = 1;
  live.activity.kindWord = 5;
  // For executing_tools slot 0 is the count and slot 1 says whether it is known. Clearing slot 1
  // at the end of the test gives null although the 2 is still stored.
  live.activity.data[0] = 2;
  live.activity.data[1] = 1;
  task().activeOperationKind = 1;
  task().activeOperationId = 9;

  const Value runs = *taskJson().find("runs");
  ASSERT_NE(runs.asArray(), nullptr);
  ASSERT_EQ(runs.asArray()->size(), 2u);
  const Value& f = (*runs.asArray())[0];
  EXPECT_EQ(*f.find("id"), Value("8"));
  EXPECT_EQ(*f.find("conversationCoverage"), Value("excluded"));
  EXPECT_EQ(*f.find("phase"), Value("failed"));
  EXPECT_EQ(*f.find("permissionProfile"), Value("full_access"));
  EXPECT_EQ(*f.find("permissionInteraction"), Value("noninteractive"));
  EXPECT_TRUE(f.find("elapsedMs")->isNull()) << "a finished Run without a stored elapsed time";
  EXPECT_TRUE(f.find("activity")->isNull());
  EXPECT_EQ(*f.find("usage"), parsed(R"({"input":"11","output":"12","cacheRead":"13","cacheCreation":"14"})"));
  EXPECT_EQ(*f.find("terminal"), parsed(R"({"outcome":"failed","cause":null,"diagnosticDisposition":"absent"})"));
  EXPECT_EQ(*f.find("tools"),
            parsed(R"([{"id":"tool-0000000000000001","order":"4","name":"Glob","mcpTool":null,"bash":null,)"
                   R"("presentation":null,"errorDetail":null,"input":"not json","progress":"p","content":"c",)"
                   R"("state":"failed","isError":true,"elapsedMs":"12","inputTruncated":false,)"
                   R"("progressTruncated":true,"contentTruncated":false,"redacted":true,)"
                   R"("fileRefs":[{"id":"r1","title":"a.txt","displayPath":"src/a.txt"},)"
                   R"({"id":"r2","title":"b","displayPath":"b"}]},)"
                   R"({"id":"tool-0000000000000002","order":"5","name":"Other","mcpTool":null,"bash":null,)"
                   R"("presentation":null,"errorDetail":null,"input":"","progress":"","content":"",)"
                   R"("state":"running","isError":false,"elapsedMs":"0","inputTruncated":false,)"
                   R"("progressTruncated":false,"contentTruncated":false,"redacted":false,"fileRefs":[]}])"));
  EXPECT_EQ(*f.find("fileChanges"),
            parsed(R"({"observation":"complete","changes":[)"
                   R"({"id":"file-0000000000000001","order":"6","kind":"moved","status":"partial",)"
                   R"("displayPath":"new.txt","fromDisplayPath":"old.txt","beforeBytes":"10","afterBytes":"11",)"
                   R"("diffAvailable":true,"diffComplete":false,"redacted":true},)"
                   R"({"id":"file-0000000000000002","order":"7","kind":"created","status":"applied",)"
                   R"("displayPath":"made.txt","fromDisplayPath":null,"beforeBytes":"0","afterBytes":"3",)"
                   R"("diffAvailable":false,"diffComplete":true,"redacted":false}]})"));
  const Value& l = (*runs.asArray())[1];
  EXPECT_EQ(*l.find("phase"), Value("running"));
  EXPECT_EQ(*l.find("activity"), parsed(R"({"kind":"executing_tools","inFlight":"2"})"));
  EXPECT_TRUE(l.find("terminal")->isNull());
  live.activity.data[1] = 0;  // the count not known
  EXPECT_EQ(*(*taskJson().find("runs")->asArray())[1].find("activity"),
            parsed(R"({"kind":"executing_tools","inFlight":null})"));
}

// A Run's input is shown in the form of a queued input without its selection revision: each
// kind closes with whether masking changed one of its texts, and an attachment names its format
// when it has one.
TEST_F(TaskMemberTest, TheRunsInputIsShownAsAQueuedInputWithItsRedactedFlag) {
  setRuns(1);
  RunSlot& r = run(0);
  r.present = 1;
  r.id = 5;
  publish(r, 4, 0);
  std::vector<ByteText> arguments = {byteText(std::string_view("src"))};
  // The image entries carry a format, 1 for jpeg and 2 for webp, with its flag. The file entry has
  // no format, so the member is left out instead of being null, and its redacted flag is its own,
  // apart from the input's.
  std::vector<RunAttachment> attachments(3);
  attachments[0].kind = 0;
  attachments[0].format = 1;
  attachments[0].hasFormat = 1;
  attachments[0].displayName = byteText(std::string_view("shot.jpg"));
  attachments[0].sizeBytes = 2048;
  attachments[1].kind = 1;
  attachments[1].displayName = byteText(std::string_view("notes.txt"));
  attachments[1].sizeBytes = 12;
  attachments[1].redacted = 1;
  attachments[2].kind = 0;
  attachments[2].format = 2;
  attachments[2].hasFormat = 1;
  attachments[2].displayName = byteText(std::string_view("s.webp"));
  attachments[2].sizeBytes = 1;
  struct Case {
    const char* name;
    std::function<void(RunInput&)> fill;
    const char* shown;
  };
  const Case cases[] = {
      {"text", [](RunInput& in) { in.text = byteText(std::string_view("hi")); },
       R"({"kind":"text","text":"hi","redacted":false})"},
      {"masked text",
       [](RunInput& in) {
         in.text = byteText(std::string_view("use ***"));
         in.redacted = 1;
       },
       R"({"kind":"text","text":"use ***","redacted":true})"},
      {"skill",
       [&](RunInput& in) {
         // Kind 0 is text, 1 a skill and 2 text with attachments. The selection revision that a
         // queued skill shows is missing from the expected object here.
         in.kind = 1;
         in.skillId = byteText(std::string_view("lint"));
         in.catalogRevision = byteText(std::string_view("c-3"));
         in.invocationName = byteText(std::string_view("lint"));
         in.displayName = byteText(std::string_view("Lint"));
         in.argumentValues = {arguments.data(), arguments.size()};
         in.redacted = 1;
       },
       R"({"kind":"skill","skillId":"lint","catalogRevision":"c-3","invocationName":"lint","displayName":"Lint",)"
       R"("argumentValues":["src"],"redacted":true})"},
      {"multimodal",
       [&](RunInput& in) {
         in.kind = 2;
         in.text = byteText(std::string_view("Compare"));
         in.attachments = {attachments.data(), attachments.size()};
       },
       R"({"kind":"multimodal","text":"Compare","attachments":[)"
       R"({"kind":"image","format":"jpeg","displayName":"shot.jpg","sizeBytes":"2048","redacted":false},)"
       R"({"kind":"file","displayName":"notes.txt","sizeBytes":"12","redacted":true},)"
       R"({"kind":"image","format":"webp","displayName":"s.webp","sizeBytes":"1","redacted":false}],"redacted":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new input for each case keeps members of the last kind from lingering. The lists it
    // borrows are locals declared outside the loop, so they outlive each build.
    r.input = RunInput{};
    c.fill(r.input);
    EXPECT_EQ(*(*taskJson().find("runs")->asArray())[0].find("input"), parsed(c.shown));
  }
}

TEST_F(TaskMemberTest, TheQueuedInputAndTheLastQueueOutcome) {
  Value t = taskJson();
  EXPECT_TRUE(t.find("queuedInput")->isNull());
  EXPECT_TRUE(t.find("queuedInputResult")->isNull());

  // A held text input, its secret masked, then a waiting one without a queue time.
  setSecret("sk-live-123");
  // The member shows *** in place of the secret. The stored redacted flag is set as well, so this
  // case checks the masked text and the shown flag but not which of the two raised the flag.
  std::string text = "then sk-live-123";
  QueuedInput& q = task().queuedInput;
  q.present = 1;
  q.revision = 5;
  q.runId = 9;
  q.text = byteText(text);
  q.redacted = 1;
  q.held = 1;
  // Code 15 is workspace_unavailable, the word at index 15 of the table in the next test. The
  // reason is shown only under its own present flag.
  q.heldReason = 15;
  q.heldReasonPresent = 1;
  q.queuedAtUnixMs = OptionalU64{1700000000000, 1};
  EXPECT_EQ(*taskJson().find("queuedInput"),
            parsed(R"({"revision":"5","runId":"9","input":{"kind":"text","text":"then ***","redacted":true},)"
                   R"("state":"held","heldReason":"workspace_unavailable","queuedAtUnixMs":"1700000000000"})"));
  q.held = 0;
  q.heldReasonPresent = 0;
  q.queuedAtUnixMs = OptionalU64{};
  t = taskJson();
  EXPECT_EQ(*t.find("queuedInput")->find("state"), Value("waiting"));
  EXPECT_TRUE(t.find("queuedInput")->find("heldReason")->isNull());
  EXPECT_TRUE(t.find("queuedInput")->find("queuedAtUnixMs")->isNull());
  // The state follows the held flag alone, the reason its own present flag.
  q.held = 1;
  EXPECT_EQ(*taskJson().find("queuedInput")->find("state"), Value("held"));
  EXPECT_TRUE(taskJson().find("queuedInput")->find("heldReason")->isNull());
  // A time whose present flag is clear is not shown, whatever the field holds.
  q.queuedAtUnixMs = OptionalU64{1700000000000, 0};
  EXPECT_TRUE(taskJson().find("queuedInput")->find("queuedAtUnixMs")->isNull());
  q.queuedAtUnixMs = OptionalU64{};
  q.held = 0;
  q.heldReasonPresent = 1;
  // The reverse of the check before: the reason's flag is set while held is clear. The state reads
  // waiting and the reason is still written, so a reader must not take a reason as proof of a held
  // input.
  EXPECT_EQ(*taskJson().find("queuedInput")->find("state"), Value("waiting"));
  EXPECT_EQ(*taskJson().find("queuedInput")->find("heldReason"), Value("workspace_unavailable"));
  q.heldReasonPresent = 0;

  // The outcomes: a queue accepted, a queue refused with its reason, a withdraw carrying the skill
  // input it took back with its selection revision.
  q = QueuedInput{};
  QueuedInputResult& r = task().queuedInputResult;
  r.present = 1;
  // The id is a fixed byte array with a separate length. No terminator is copied, so the length
  // has to be set with it.
  std::memcpy(r.operationId, "op-1", 4);
  r.operationIdLength = 4;
  r.revision = OptionalU64{5, 1};
  EXPECT_EQ(*taskJson().find("queuedInputResult"),
            parsed(R"({"operationId":"op-1","kind":"queue","outcome":"queued","revision":"5","reason":null,)"
                   R"("input":null})"));
  // Outcome 0 is queued, 1 withdrawn, 2 rejected. Code 3 is read as rejected too, which the check
  // after the next one covers.
  r.outcome = 2;
  r.revision = OptionalU64{};
  r.reason = 7;
  r.reasonPresent = 1;
  EXPECT_EQ(*taskJson().find("queuedInputResult"),
            parsed(R"({"operationId":"op-1","kind":"queue","outcome":"rejected","revision":null,)"
                   R"("reason":"queue_occupied","input":null})"));
  r.outcome = 3;
  EXPECT_EQ(*taskJson().find("queuedInputResult")->find("outcome"), Value("rejected"));
  // The value 5 is left in place with its flag clear, so the null shows that the flag and not the
  // number is looked at.
  r.revision = OptionalU64{5, 0};
  EXPECT_TRUE(taskJson().find("queuedInputResult")->find("revision")->isNull());
  r.revision = OptionalU64{};
  std::string skill = "lint";
  std::string catalog = "c-3";
  std::string value = "src";
  ByteText arguments[1] = {byteText(value)};
  r.kind = 1;
  r.outcome = 1;
  r.revision = OptionalU64{5, 1};
  r.reasonPresent = 0;
  r.withdrawnInput.kind = 1;
  // For a skill the field text carries the skill's id, and the snapshot writes it as skillId. The
  // arguments are a pointer with a count, both of which must be set.
  r.withdrawnInput.text = byteText(skill);
  r.withdrawnInput.catalogRevision = byteText(catalog);
  r.withdrawnInput.selectionRevision = 2;
  r.withdrawnInput.invocationName = byteText(skill);
  r.withdrawnInput.displayName = byteText(std::string_view("Lint"));
  r.withdrawnInput.arguments = arguments;
  r.withdrawnInput.argumentCount = 1;
  r.hasWithdrawnInput = 1;
  // The selection revision of the returned input depends on this flag of the result, not on the
  // number in the record: with the flag clear the member is left out while the 2 stays stored.
  r.writeSelectionRevision = 1;
  EXPECT_EQ(*taskJson().find("queuedInputResult"),
            parsed(R"({"operationId":"op-1","kind":"withdraw","outcome":"withdrawn","revision":"5","reason":null,)"
                   R"("input":{"kind":"skill","skillId":"lint","catalogRevision":"c-3","selectionRevision":"2",)"
                   R"("invocationName":"lint","displayName":"Lint","argumentValues":["src"],"redacted":false}})"));
  // The selection revision follows the result's own flag; an input the result does not carry is
  // null, whatever its record still holds.
  r.writeSelectionRevision = 0;
  EXPECT_EQ(*taskJson().find("queuedInputResult")->find("input"),
            parsed(R"({"kind":"skill","skillId":"lint","catalogRevision":"c-3","invocationName":"lint",)"
                   R"("displayName":"Lint","argumentValues":["src"],"redacted":false})"));
  r.hasWithdrawnInput = 0;
  EXPECT_TRUE(taskJson().find("queuedInputResult")->find("input")->isNull());
  r.hasWithdrawnInput = 1;
  r.writeSelectionRevision = 1;
  // The operation id is the page's text, escaped like any other.
  const std::string_view quoted = "op \"2\" \\ end";
  std::memcpy(r.operationId, quoted.data(), quoted.size());
  r.operationIdLength = static_cast<std::uint8_t>(quoted.size());
  // Looks at the raw document, because the parser takes the escapes away. The parsed value is
  // compared afterwards, which shows that the 12 bytes come back unchanged.
  EXPECT_NE(build().find(R"("operationId":"op \"2\" \\ end")"), std::string::npos);
  const Value withQuotes = taskJson();
  const Value* result = withQuotes.find("queuedInputResult");
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(*result->find("operationId"), Value(std::string(quoted)));
  // The record's texts belong to the test.
  r.withdrawnInput = QueuedInput{};
  r.hasWithdrawnInput = 0;
}

// A queued skill input shows the selection revision it was queued with, and each stored reason
// code its own word.
TEST_F(TaskMemberTest, AQueuedSkillShowsItsSelectionRevisionAndEachReasonCodeItsWord) {
  std::string skill = "lint";
  std::string catalog = "c-3";
  QueuedInput& q = task().queuedInput;
  q.present = 1;
  q.revision = 6;
  q.runId = 9;
  q.kind = 1;
  q.text = byteText(skill);
  q.catalogRevision = byteText(catalog);
  // Unlike the withdrawn input, the waiting input shows its selection revision without a separate
  // flag. No arguments are set, and they are written as an empty array instead of null.
  q.selectionRevision = 4;
  q.invocationName = byteText(skill);
  q.displayName = byteText(std::string_view("Lint"));
  EXPECT_EQ(*taskJson().find("queuedInput"),
            parsed(R"({"revision":"6","runId":"9","input":{"kind":"skill","skillId":"lint","catalogRevision":"c-3",)"
                   R"("selectionRevision":"4","invocationName":"lint","displayName":"Lint","argumentValues":[],)"
                   R"("redacted":false},"state":"waiting","heldReason":null,"queuedAtUnixMs":null})"));

  // The position in this table is the stored code. The held reason and the result's reason share
  // it, so inserting a word in the middle would change the meaning of every later code in both.
  constexpr std::string_view kWords[27] = {
      "stopped_by_user",     "approval_mode_changed",  "run_not_completed",   "schedule_completion_unconfirmed",
      "task_idle",           "run_changed",            "run_stopping",        "queue_occupied",
      "queued_input_changed", "unsupported_input",     "binding_changed",     "binding_unavailable",
      "task_unavailable",    "task_busy",              "shutting_down",       "workspace_unavailable",
      "workspace_changed",   "workspace_removing",     "catalog_loading",     "catalog_unavailable",
      "stale_catalog",       "skill_not_found",        "skill_unavailable",   "invalid_skill_arguments",
      "missing_instruction", "capacity_reached",       "admission_failed"};
  QueuedInputResult& r = task().queuedInputResult;
  r.present = 1;
  r.outcome = 2;
  r.reasonPresent = 1;
  q.held = 1;
  q.heldReasonPresent = 1;
  for (std::uint8_t code = 0; code < 27; ++code) {
    SCOPED_TRACE(static_cast<int>(code));
    // Both records get the same code in each round, so one build checks both places where the word
    // is written.
    q.heldReason = code;
    r.reason = code;
    const Value t = taskJson();
    EXPECT_EQ(*t.find("queuedInput")->find("heldReason"), Value(std::string(kWords[code])));
    EXPECT_EQ(*t.find("queuedInputResult")->find("reason"), Value(std::string(kWords[code])));
  }
  // The record's texts belong to the test.
  q = QueuedInput{};
  r = QueuedInputResult{};
}

// The approval and queued-input members stand right after the title, in their fixed order; the
// approval revision is the task's own, as a quoted decimal.
TEST_F(TaskMemberTest, TheApprovalAndQueueMembersFollowTheTitleInOrder) {
  task().approvalRevision = 12;
  const Value t = taskJson();
  EXPECT_EQ(*t.find("approvalRevision"), Value("12"));
  const auto* members = t.asObject();
  ASSERT_NE(members, nullptr);
  // The keys are gathered in the order the document has them, since looking members up by name
  // says nothing about their place.
  std::vector<std::string> keys;
  for (const auto& m : *members) keys.emplace_back(m.key);
  const std::vector<std::string> want = {"title",          "approvalRevision", "availableApprovalModes",
                                         "approvalChange", "approvalResult",   "queuedInput",
                                         "queuedInputResult"};
  auto at = std::find(keys.begin(), keys.end(), "title");
  ASSERT_NE(at, keys.end());
  // Makes sure that enough keys follow the title before the range is formed, as the end of the
  // copied range would otherwise lie past the vector.
  ASSERT_GE(static_cast<std::size_t>(keys.end() - at), want.size());
  EXPECT_EQ(std::vector<std::string>(at, at + static_cast<std::ptrdiff_t>(want.size())), want);
}

TEST_F(TaskMemberTest, SecretsInTitlesAndToolCalls) {
  setSecret("sk-live-123");
  std::string title = "fix sk-live-123 now";
  task().title = byteText(title);
  setRuns(1);
  RunSlot& r = run(0);
  r.present = 1;
  r.id = 1;
  std::vector<ToolRow> tools(1);
  tools[0].present = 1;
  tools[0].name = byteText(std::string_view("Bash"));
  std::string input = R"({"command":"export K=sk-live-123"})";
  tools[0].input = byteText(input);
  tools[0].progress = byteText(std::string_view("sk-live-123 running"));
  tools[0].content = byteText(std::string_view("output"));
  r.tools = {tools.data(), tools.size()};
  std::string output = "use sk-live-123 then done";
  // The end lies at byte 16, after the secret and the space behind it: 4 + 11 + 1. The offsets
  // count stored bytes, while the masked piece is only 8 characters long, so the text has to be
  // cut by the stored offsets and not by positions in the masked result.
  std::vector<std::uint64_t> ends = {16};
  r.assistant = {output.data(), output.size(), output.size()};
  r.commentaryEnds = {ends.data(), ends.size()};
  r.assistantOutputStart = {16, 1};
  const Value t = taskJson();
  EXPECT_EQ(*(*t.find("runs")->asArray())[0].find("output"),
            parsed(R"({"commentary":["use *** "],"response":"then done","commentaryOrders":null,"responseKind":null,"provisional":"",)"
                   R"("redacted":true,"provisionalRedacted":false})"));
  EXPECT_EQ(*t.find("title"), Value("fix *** now"));
  const Value& tool = (*(*t.find("runs")->asArray())[0].find("tools")->asArray())[0];
  // The tool's texts are treated differently. A secret inside the input replaces the whole input,
  // and the content is replaced too although it holds no secret of its own. The progress text and
  // the command drawn from the input are masked only where the secret stands.
  EXPECT_EQ(*tool.find("input"), Value("***"));
  EXPECT_EQ(*tool.find("content"), Value("***"));
  EXPECT_EQ(*tool.find("progress"), Value("*** running"));
  EXPECT_EQ(*tool.find("redacted"), Value(true));
  EXPECT_EQ(*tool.find("bash")->find("command"), Value("export K=***"));
}

TEST_F(TaskMemberTest, CompactionsAndTheHistoryRing) {
  std::vector<CompactionRow> compacts(4);
  for (std::size_t i = 0; i < compacts.size(); ++i) {
    compacts[i].present = 1;
    compacts[i].id = i + 1;
  }
  compacts[1].stopRequested = 1;
  // The three values are phase, cause and a flag for the cause. Code 5 is degraded with no cause.
  // Row 3 has phase 9, which reads failed, and cause 2, app_shutdown.
  compacts[2].result = {5, 0, 0};
  compacts[2].resultLatch.store(2);
  compacts[2].beforeContextTokens = 900;
  compacts[3].result = {9, 2, 1};
  compacts[3].resultLatch.store(2);
  task().compacts = {compacts.data(), compacts.size()};
  // A full ring of eight whose oldest entry sits at index 2.
  UiHistoryRing& ring = task().uiHistory;
  ring.count = kUiHistoryRing;
  // With the ring full, the head is the index of the oldest entry. Entry i has id 100 + i, so the
  // output starts at 102, runs to 107 and goes on with 100 and 101.
  ring.head = 2;
  for (std::size_t i = 0; i < kUiHistoryRing; ++i) ring.entries[i].requestId = 100 + i;
  ring.entries[2].hasPermission = 1;
  ring.entries[2].permission.source = 12;  // past the word table
  ring.entries[3].hasAnsweredBy = 1;
  ring.entries[3].answeredBy = 1;

  const Value t = taskJson();
  const auto& c = *t.find("compacts")->asArray();
  ASSERT_EQ(c.size(), 4u);
  EXPECT_EQ(c[0], parsed(R"({"operationId":"1","afterRunId":"0","conversationCoverage":"included","phase":"queued",)"
                         R"("cause":null,"beforeContextTokens":"0","afterContextTokens":"0",)"
                         R"("usage":{"input":"0","output":"0","cacheRead":"0","cacheCreation":"0"}})"));
  EXPECT_EQ(*c[1].find("phase"), Value("stopping"));
  EXPECT_EQ(*c[2].find("phase"), Value("degraded"));
  EXPECT_EQ(*c[2].find("beforeContextTokens"), Value("900"));
  EXPECT_EQ(*c[3].find("phase"), Value("failed"));
  EXPECT_EQ(*c[3].find("cause"), Value("app_shutdown"));

  const auto& h = *t.find("uiHistory")->asArray();
  ASSERT_EQ(h.size(), kUiHistoryRing);
  // The entry with the unknown source is at index 2 and so comes out first; the one answered by
  // the reviewer is at index 3 and comes out second.
  for (std::size_t i = 0; i < h.size(); ++i)
    EXPECT_EQ(*h[i].find("requestId"), Value(std::to_string(100 + (2 + i) % kUiHistoryRing)));
  EXPECT_TRUE(h[0].find("permission")->find("source")->isNull());
  EXPECT_TRUE(h[0].find("permission")->find("callbackOutcome")->isNull());
  EXPECT_TRUE(h[1].find("permission")->isNull());
  EXPECT_EQ(*h[1].find("answeredBy"), Value("reviewer"));
  EXPECT_TRUE(h[2].find("answeredBy")->isNull());
  EXPECT_TRUE(h[2].find("reviewReason")->isNull());
  // A ring not yet full starts at index 0.
  ring.count = 3;
  // The head is left at 2 while only three entries count. The list begins with id 100, so the head
  // is used only once the ring is full.
  const Value shorter = taskJson();
  const auto& partial = *shorter.find("uiHistory")->asArray();
  ASSERT_EQ(partial.size(), 3u);
  EXPECT_EQ(*partial[0].find("requestId"), Value("100"));
}

// A compaction without a result reads its phase from its worker: queued until the worker runs
// it (state 2), compacting from then on, stopping once a stop was asked for.
TEST_F(TaskMemberTest, ACompactionWithoutAResultIsQueuedUntilItsWorkerRunsIt) {
  struct Case {
    std::uint8_t workerState, stopRequested;
    std::string_view phase;
  };
  // States 0 and 1 are still queued, 2 and 3 compacting. A stop request wins over both, also
  // before the worker has begun, as the last row shows.
  const Case cases[] = {{0, 0, "queued"},     {1, 0, "queued"},     {2, 0, "compacting"},
                        {3, 0, "compacting"}, {2, 1, "stopping"},   {0, 1, "stopping"}};
  std::vector<CompactionRow> compacts(std::size(cases));
  for (std::size_t i = 0; i < compacts.size(); ++i) {
    compacts[i].present = 1;
    compacts[i].id = i + 1;
    compacts[i].workerState.store(cases[i].workerState);
    compacts[i].stopRequested = cases[i].stopRequested;
    // Counts and a cause the row holds without a published result are not its result.
    compacts[i].result = {3, 1, 1};
    compacts[i].beforeContextTokens = 11;
    compacts[i].afterContextTokens = 12;
    compacts[i].usage.inputTokens = 13;
    compacts[i].usage.outputTokens = 14;
    compacts[i].usage.cacheReadInputTokens = 15;
    compacts[i].usage.cacheCreationInputTokens = 16;
  }
  task().compacts = {compacts.data(), compacts.size()};
  const Value t = taskJson();
  const auto& c = *t.find("compacts")->asArray();
  ASSERT_EQ(c.size(), std::size(cases));
  for (std::size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(*c[i].find("phase"), Value(cases[i].phase)) << i;
    EXPECT_TRUE(c[i].find("cause")->isNull()) << i;
    // The row holds 11 to 16 in its counts, but its latch is still 0. Zeros instead of those
    // numbers show that nothing of the row's result is read before it is published.
    EXPECT_EQ(*c[i].find("beforeContextTokens"), Value("0")) << i;
    EXPECT_EQ(*c[i].find("afterContextTokens"), Value("0")) << i;
    EXPECT_EQ(*c[i].find("usage"), parsed(R"({"input":"0","output":"0","cacheRead":"0","cacheCreation":"0"})")) << i;
  }
}

// A result being written (latch 1) is waited for: the snapshot shows it as published, never as
// the compaction still running.
TEST_F(TaskMemberTest, AResultBeingWrittenIsWaitedFor) {
  std::vector<CompactionRow> compacts(1);
  CompactionRow& row = compacts[0];
  row.present = 1;
  row.id = 1;
  row.workerState.store(3);
  // Latch 1 means that the worker is in the middle of writing. Reading the row as unpublished
  // would show compacting with zero counts for a compaction that has in fact ended.
  row.resultLatch.store(1);
  task().compacts = {compacts.data(), compacts.size()};
  std::thread writer([&row] {
    // The pause gives the build on this thread time to meet the latch at 1. A build that came
    // later would pass as well, since the expected output is the published result in both cases.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    row.result = {3, 0, 0};
    row.beforeContextTokens = 700;
    row.afterContextTokens = 300;
    // The release store comes after the plain writes, so a reader that sees 2 with acquire order
    // also sees the result and the counts. Setting the latch first would let the snapshot read
    // them while they are being written.
    row.resultLatch.store(2, std::memory_order_release);
  });
  const Value t = taskJson();
  writer.join();
  const auto& c = *t.find("compacts")->asArray();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(*c[0].find("phase"), Value("compacted"));
  EXPECT_EQ(*c[0].find("beforeContextTokens"), Value("700"));
  EXPECT_EQ(*c[0].find("afterContextTokens"), Value("300"));
}

// A published result gives every count its own member; the phase and cause words follow
// their codes, and only coverage 2 excludes the conversation.
TEST_F(TaskMemberTest, APublishedCompactionShowsItsResult) {
  std::vector<CompactionRow> compacts(4);
  for (std::size_t i = 0; i < compacts.size(); ++i) {
    compacts[i].present = 1;
    // The ids begin at 40 so that an id can be told from an index: the third listed row must read
    // 42.
    compacts[i].id = 40 + i;
  }
  CompactionRow& done = compacts[0];
  done.afterRunId = 9;
  done.coverage = 2;
  done.stopRequested = 1;  // a published result wins over the stop
  done.result = {3, 1, 1};
  done.beforeContextTokens = 1001;
  done.afterContextTokens = 1002;
  done.usage.inputTokens = 1003;
  done.usage.outputTokens = 1004;
  done.usage.cacheReadInputTokens = 1005;
  done.usage.cacheCreationInputTokens = 1006;
  done.resultLatch.store(2);
  compacts[1].coverage = 1;
  compacts[2].coverage = 3;
  compacts[3].present = 0;  // not listed
  task().compacts = {compacts.data(), compacts.size()};
  const Value t = taskJson();
  const auto& c = *t.find("compacts")->asArray();
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], parsed(R"({"operationId":"40","afterRunId":"9","conversationCoverage":"excluded",)"
                         R"("phase":"compacted","cause":"session_close","beforeContextTokens":"1001",)"
                         R"("afterContextTokens":"1002","usage":{"input":"1003","output":"1004",)"
                         R"("cacheRead":"1005","cacheCreation":"1006"}})"));
  EXPECT_EQ(*c[1].find("conversationCoverage"), Value("included"));
  EXPECT_EQ(*c[2].find("conversationCoverage"), Value("included"));
  EXPECT_EQ(*c[2].find("operationId"), Value("42"));

  struct Case {
    std::uint8_t phase, cause, causePresent;
    std::string_view phaseWord, causeWord;  // empty: null
  };
  // Cause codes 5, 6 and 7 share one word. Code 0 is a real cause, user_cancel, so the flag is
  // needed to tell it from no cause, as the row with phase 7 shows. Phases 8 and 255 both read
  // failed, so a code past the table still gets a word.
  const Case cases[] = {{0, 0, 1, "queued", "user_cancel"},
                        {1, 2, 1, "compacting", "app_shutdown"},
                        {2, 3, 1, "stopping", "resource_limit"},
                        {4, 4, 1, "no_change", "agent_failure"},
                        {5, 5, 1, "degraded", "dependency_contract_failure"},
                        {6, 7, 1, "aborted", "dependency_contract_failure"},
                        {7, 0, 0, "interrupted", ""},
                        {8, 6, 1, "failed", "dependency_contract_failure"},
                        {255, 4, 0, "failed", ""}};
  std::vector<CompactionRow> rows(std::size(cases));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].present = 1;
    // The cause code is stored even where its flag is clear: the last row holds 4 and must still
    // give null.
    rows[i].result = {cases[i].phase, cases[i].cause, cases[i].causePresent};
    rows[i].resultLatch.store(2);
  }
  task().compacts = {rows.data(), rows.size()};
  const Value words = taskJson();
  const auto& w = *words.find("compacts")->asArray();
  ASSERT_EQ(w.size(), std::size(cases));
  for (std::size_t i = 0; i < w.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(*w[i].find("phase"), Value(cases[i].phaseWord));
    if (cases[i].causeWord.empty()) {
      EXPECT_TRUE(w[i].find("cause")->isNull());
    } else {
      EXPECT_EQ(*w[i].find("cause"), Value(cases[i].causeWord));
    }
  }
}

// One answered request with its audit, member by member; the words of every code, with the
// audit's source past its table written as null.
TEST_F(TaskMemberTest, AnAnsweredRequestShowsItsAudit) {
  UiHistoryRing& ring = task().uiHistory;
  ring.count = 1;
  UiHistoryEntry& e = ring.entries[0];
  e.requestId = 21;
  e.runId = 5;
  e.order = 6;
  e.state = 3;
  e.detail = byteText(std::string_view("Edit a.txt"));
  e.hasAnsweredBy = 1;
  e.answeredBy = 0;
  e.reviewReason = byteText(std::string_view("looks safe"));
  // The count is above 65535, so a 16-bit step on the way would show. It is written as a bare
  // number, while the ids and the policy generation are quoted.
  e.itemCount = 70000;
  e.detailTruncated = 1;
  e.redacted = 0;
  e.agentRequestId = byteText(std::string_view("req-1"));
  e.hasPermission = 1;
  PermissionBlock& p = e.permission;
  p.requestId = byteText(std::string_view("r-21"));
  p.matchedRuleId = byteText(std::string_view("rule-1"));
  p.toolNamespace = 1;
  p.toolName = byteText(std::string_view("Edit"));
  p.toolBinding = byteText(std::string_view("bind"));
  p.canonicalArgumentsDigest = byteText(std::string_view("dig"));
  // Decision 1 is ask, while the source says an explicit allow. The two are separate codes, and
  // the writer reports both as stored without making them agree.
  p.decision = 1;
  p.source = 5;
  p.policyGeneration = 12;
  p.usedSessionRule = 1;
  p.hasCallbackOutcome = 1;
  p.callbackOutcome = 2;
  EXPECT_EQ((*taskJson().find("uiHistory")->asArray())[0],
            parsed(R"({"requestId":"21","runId":"5","order":"6","kind":"permission","state":"denied_session",)"
                   R"("detail":"Edit a.txt","answeredBy":"user","reviewReason":"looks safe","itemCount":70000,)"
                   R"("detailTruncated":true,"redacted":false,"agentRequestId":"req-1","permission":)"
                   R"({"requestId":"r-21","matchedRuleId":"rule-1","toolNamespace":"host","toolName":"Edit",)"
                   R"("toolBinding":"bind","canonicalArgumentsDigest":"dig","decision":"ask",)"
                   R"("source":"explicit_allow","policyGeneration":"12","usedSessionRule":true,)"
                   R"("callbackOutcome":"unavailable"}})"));

  // The audit's texts go through the standard JSON writer, which writes bytes that are not
  // UTF-8 as an array of their values.
  p.matchedRuleId = byteText(std::string_view("\xff\x01"));
  // The byte 0xff occurs in no valid UTF-8 text. The document must still parse, and the member
  // becomes the array of the two byte values, 255 and 1.
  const Value bytes = taskJson();
  ASSERT_NE(bytes.find("uiHistory"), nullptr) << "the snapshot is JSON";
  EXPECT_EQ(*(*bytes.find("uiHistory")->asArray())[0].find("permission")->find("matchedRuleId"), parsed("[255,1]"));

  // An entry with empty texts still writes them as strings.
  e.detail = {};
  e.agentRequestId = {};
  e.reviewReason = {};
  const Value empty = (*taskJson().find("uiHistory")->asArray())[0];
  EXPECT_EQ(*empty.find("detail"), Value(""));
  EXPECT_EQ(*empty.find("agentRequestId"), Value(""));
  EXPECT_TRUE(empty.find("reviewReason")->isNull());

  struct Case {
    std::uint8_t code;
    std::string_view state, toolNamespace, decision, source, callback;
  };
  // One code is put into five fields at once, each with its own word table. An empty word means
  // that the field is left alone in that row, because its table ends earlier. For source an empty
  // word means null, which code 10 gives. For the state, codes 4, 6 and 7 all read cancelled.
  const Case cases[] = {{0, "allowed_once", "builtin", "deny", "core_safety", "answered"},
                        {1, "allowed_always", "host", "ask", "active_skill", "user_cancelled"},
                        {2, "denied", "mcp", "allow", "explicit_deny", "unavailable"},
                        {3, "denied_session", "mcp", "allow", "session_deny", "contract_failure"},
                        {4, "cancelled", "", "", "explicit_ask", ""},
                        {6, "cancelled", "", "", "session_allow", ""},
                        {7, "cancelled", "", "", "builtin_classification", ""},
                        {8, "", "", "", "mode_fallback", ""},
                        {9, "", "", "", "callback", ""},
                        {10, "", "", "", "", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    if (!c.state.empty()) e.state = c.code;
    if (!c.toolNamespace.empty()) p.toolNamespace = c.code;
    if (!c.decision.empty()) p.decision = c.code;
    // The source is set in each row without a condition, so unlike the other fields it is also
    // tested with the code past its table.
    p.source = c.code;
    if (!c.callback.empty()) p.callbackOutcome = c.code;
    const Value row = (*taskJson().find("uiHistory")->asArray())[0];
    const Value& audit = *row.find("permission");
    if (!c.state.empty()) {
      EXPECT_EQ(*row.find("state"), Value(c.state));
    }
    if (!c.toolNamespace.empty()) {
      EXPECT_EQ(*audit.find("toolNamespace"), Value(c.toolNamespace));
    }
    if (!c.decision.empty()) {
      EXPECT_EQ(*audit.find("decision"), Value(c.decision));
    }
    if (!c.source.empty()) {
      EXPECT_EQ(*audit.find("source"), Value(c.source));
    } else {
      EXPECT_TRUE(audit.find("source")->isNull());
    }
    if (!c.callback.empty()) {
      EXPECT_EQ(*audit.find("callbackOutcome"), Value(c.callback));
    }
  }
}

// A task whose Run 5 waits on request 11 of its session, order 4: the session slot holds the
// engine's request document as the session callbacks keep it.
class PendingRequestTest : public TaskMemberTest {
 protected:
  // Runs again before each case of the tables below. The host and the slot are members and are not
  // made anew, so each slot field a case changes has to be set back here; one left out would carry
  // over into the next case.
  void SetUp() override {
    TaskMemberTest::SetUp();
    setRuns(1);
    RunSlot& r = run(0);
    r.present = 1;
    r.id = 5;
    r.phase = 2;
    TaskSlot& t = task();
    t.activeOperationKind = 1;
    t.activeOperationId = 5;
    t.pendingRequestId = 11;
    t.pendingRequestOrder = 4;
    // The task and the session agree on the Run, 5, and on the request, 11. The snapshot shows the
    // request only while both sides name the same one, and several cases below move just one side.
    t.session.slot = &slot_;
    t.session.present = 1;
    host_.io = posixStoreIo();
    slot_.host = &host_;
    slot_.state = 0;
    slot_.references = 0;
    slot_.currentRunId = 5;
    slot_.requestSequence = 11;
    slot_.requestPending = true;
    setDocument(permission("null"));
  }
  // Produces the request document with a replaceable type and candidate. The offered responses
  // follow the candidate: with null there are two, and with a rule the two session choices are
  // added, so the document stays consistent in itself. The candidate is inserted as raw JSON and
  // must be valid unless the test wants a malformed request.
  static std::string permission(std::string_view candidate, std::string_view type = "permission") {
    return std::string("{\"type\":\"") + std::string(type) + "\",\"request_id\":\"" + std::string(64, 'a') +
           "\",\"session_id\":\"" + std::string(24, 'b') +
           "\",\"run_id\":5,\"tool_call_id\":\"toolu_01\",\"tool\":{\"namespace\":\"builtin\",\"name\":\"Edit\","
           "\"binding\":\"" + std::string(64, '0') + "\"},\"canonical_arguments_digest\":\"" + std::string(64, 'c') +
           "\",\"policy_generation\":\"3\",\"arguments_json\":\"{\\\"file_path\\\":\\\"a.txt\\\"}\","
           "\"responses\":" + std::string(candidate == "null" ? R"(["deny_once","allow_once"])"
                                                             : R"(["deny_once","deny_session","allow_once","allow_session"])") +
           ",\"candidate\":" +
           std::string(candidate) + "}";
  }
  // The string is stored first and its address taken afterwards, because the assignment may move
  // the bytes the slot points at.
  void setDocument(std::string document) {
    document_ = std::move(document);
    slot_.requestDocument = document_.data();
    slot_.requestDocumentLength = document_.size();
  }
  Value pending() {
    const Value t = taskJson();
    const Value* p = t.find("pendingUi");
    // A missing member returns a text instead of null, so that neither a check for null nor one
    // for an object can pass by accident when the member is not written at all.
    return p != nullptr ? *p : Value("no pendingUi");
  }

  SessionHost host_;
  TaskSessionSlot slot_;
  std::string document_;
};

TEST_F(PendingRequestTest, TheRequestShowsWithTheTasksOrderAndOnlyTheChoicesItsCandidateAllows) {
  Value p = pending();
  EXPECT_EQ(*p.find("requestId"), Value("11"));
  EXPECT_EQ(*p.find("runId"), Value("5"));
  // The order is the task's pendingRequestOrder, while the request and Run ids are compared with
  // those of the session.
  EXPECT_EQ(*p.find("order"), Value("4"));
  EXPECT_EQ(*p.find("redacted"), Value(false));
  EXPECT_EQ(*p.find("kind"), Value("permission"));
  EXPECT_EQ(*p.find("toolNamespace"), Value("builtin"));
  EXPECT_EQ(*p.find("tool"), Value("Edit"));
  EXPECT_EQ(*p.find("args"), Value("{\"file_path\":\"a.txt\"}"));
  EXPECT_EQ(*p.find("policyGeneration"), Value("3"));
  EXPECT_EQ(*p.find("canonicalArgumentsDigest"), Value(std::string(64, 'c')));
  EXPECT_EQ(*p.find("availableChoices"), parsed(R"(["deny_once","allow_once"])"));
  EXPECT_TRUE(p.find("candidate")->isNull());
  // The build takes a reference on the session slot while it copies the request. The count has to
  // be 0 again afterwards, or the slot would look in use.
  EXPECT_EQ(slot_.references, 0u);

  const std::string rule(64, 'd');
  setDocument(permission(R"({"rule_id":")" + rule + R"(","scope":"exact_arguments","target":null})"));
  p = pending();
  EXPECT_EQ(*p.find("availableChoices"), parsed(R"(["deny_once","deny_session","allow_once","allow_session"])"));
  // A candidate without a target leaves the target member out instead of writing null, and rule_id
  // of the request becomes ruleId.
  EXPECT_EQ(*p.find("candidate"), parsed(R"({"ruleId":")" + rule + R"(","scope":"exact_arguments"})"));
  setDocument(permission(R"({"rule_id":")" + rule + R"(","scope":"file_target","target":"/w/a.txt"})"));
  EXPECT_EQ(*pending().find("candidate"),
            parsed(R"({"ruleId":")" + rule + R"(","scope":"file_target","target":"/w/a.txt"})"));
  // The target (and so the arguments) hold a known secret: the candidate is dropped and with it
  // the session choices a rule would need; the texts are masked and the request marked redacted.
  setSecret("a.txt");
  p = pending();
  EXPECT_EQ(*p.find("redacted"), Value(true));
  EXPECT_EQ(p.find("args")->asString()->find("a.txt"), std::string::npos);
  EXPECT_TRUE(p.find("candidate")->isNull());
  EXPECT_EQ(*p.find("availableChoices"), parsed(R"(["deny_once","allow_once"])"));
  // The secret in the arguments alone: masked and redacted, the candidate without a target kept.
  setDocument(permission(R"({"rule_id":")" + rule + R"(","scope":"exact_arguments","target":null})"));
  p = pending();
  EXPECT_EQ(*p.find("redacted"), Value(true));
  EXPECT_EQ(p.find("args")->asString()->find("a.txt"), std::string::npos);
  EXPECT_TRUE(p.find("candidate")->isObject());
  EXPECT_EQ(*p.find("availableChoices"), parsed(R"(["deny_once","deny_session","allow_once","allow_session"])"));
  // The secret in the tool's name alone marks the request redacted as well.
  setSecret("Edit");
  // Neither the arguments nor the candidate holds this secret, so the candidate stays. The flag
  // covers the request as a whole, whichever of its texts was masked.
  p = pending();
  EXPECT_EQ(*p.find("redacted"), Value(true));
  EXPECT_NE(*p.find("tool"), Value("Edit"));
  EXPECT_TRUE(p.find("candidate")->isObject());
  EXPECT_EQ(slot_.references, 0u);
}

// Every check before the request is shown gives null when it fails, and the session's
// reference is given back.
TEST_F(PendingRequestTest, ARequestNotToBeShownIsNull) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // Each case breaks one agreement between the Run, the task, the session and the history. In
  // these cases the snapshot still builds and only pendingUi is null, unlike the cases of the next
  // test, which fail the build.
  const Case cases[] = {
      {"the Run runs", [this] { run(0).phase = 1; }},
      {"no pending request", [this] { task().pendingRequestId = 0; }},
      {"no binding", [this] { task().bindingState = 0; }},
      {"the session closes", [this] { slot_.state = 8; }},
      {"the session holds no request", [this] { slot_.requestDocument = nullptr; }},
      {"the request was answered", [this] { slot_.requestPending = false; }},
      {"another request", [this] { slot_.requestSequence = 12; }},
      {"no order yet", [this] { task().pendingRequestOrder = 0; }},
      {"already in the history",
       [this] {
         UiHistoryRing& ring = task().uiHistory;
         ring.count = 2;
         ring.entries[0].requestId = 10;
         // The last of two counted entries has the pending id 11. The answer is already listed
         // there, and showing the request as well would offer it a second time.
         ring.entries[1].requestId = 11;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Checks that the unchanged request is shown, so that the null after the change comes from the
    // change and not from a broken setup.
    EXPECT_TRUE(pending().isObject());
    c.change();
    EXPECT_TRUE(pending().isNull());
    EXPECT_EQ(slot_.references, 0u);
  }
}

// A request the writer cannot show fails the whole snapshot: another kind of request, a
// malformed one, or one of no Run of the task; a copy or a read that finds no memory is
// OutOfMemory. Every road gives the session's reference and every block back.
TEST_F(PendingRequestTest, ARequestThatCannotBeShownFailsTheSnapshot) {
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  // The four rows pass the agreement checks on the task's side and then fail on the request
  // itself. Run 6 is a wrong session field while the task still waits on Run 5, so it counts as an
  // error and not as a request that has gone.
  const Case cases[] = {
      {"a question", [this] { setDocument(permission("null", "ask_question")); }},
      {"malformed", [this] { setDocument("{\"type\":\"permission\""); }},
      {"no Run", [this] { slot_.currentRunId = 0; }},
      {"a Run of no task", [this] { slot_.currentRunId = 6; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.change();
    Error error = Error::Unexpected;
    (void)build(&error);
    EXPECT_EQ(error, Error::InvalidUiResponse);
    EXPECT_EQ(slot_.references, 0u);
  }

  SetUp();
  TestStateAllocator memory;
  workbench_->allocator = &memory.allocator();
  std::uint64_t refused = 0;
  // Refuses the first allocation, then the second, and so on until a build needs fewer than n and
  // succeeds. If a build made three requests, n = 1 to 3 would fail, n = 4 would end the loop and
  // refused would be 3. Each round checks that the reference and the blocks are given back at that
  // very point of failure.
  for (std::uint64_t n = 1; n < 200; ++n) {
    memory.resetCounts();
    memory.refuseRequest(n);
    std::vector<char> buffer(1u << 20);
    auto text = buildWorkbenchSnapshot(state_, buffer.data(), buffer.size());
    EXPECT_EQ(slot_.references, 0u) << n;
    EXPECT_EQ(memory.liveBlocks(), 0u) << n;
    if (text) break;
    EXPECT_EQ(text.error(), Error::OutOfMemory) << n;
    ++refused;
  }
  memory.refuseRequest(0);
  EXPECT_GE(refused, 2u);  // the copy, then the read of the request
  // The allocator with the counts is a local, and the Workbench lives on in the fixture, so the
  // system allocator is put back before the local one goes.
  workbench_->allocator = &systemStateAllocator();
}

// The continuation members are the commands' availability: a task without an engine session
// says whether a restore can bring it back, and the recovery flag goes with it.
TEST_F(TaskMemberTest, TheContinuationIsTheCommandsAvailabilityWithItsRecoveryFlag) {
  TaskRuntime runtime;
  runtime.workbench = workbench_.get();
  // Recovery is offered only with a writable history store and a present workspace row, so both
  // are set up first and each case takes away one of them or puts something in its way.
  workbench_->historyHealth = 1;
  WorkspaceRow& row = workbench_->workspaces[0];
  row.present = 1;
  row.id = 1;
  state_.tasks = &runtime;
  struct Case {
    const char* name;
    void (*set)(TaskSlot&, Workbench&);
    bool available;
    const char* reason;  // null: none
    bool recovery;
  };
  static int slot = 0;
  // The recovery flag is true in the first two rows only, where the session is missing but nothing
  // stands in the way of a restore, a failed earlier attempt included. With a session the task is
  // available, unless a restart is due; that blocks it and offers no recovery either.
  const Case cases[] = {
      {"without a session, recoverable", [](TaskSlot&, Workbench&) {}, false, "session_recovery_required", true},
      {"an earlier recovery failed", [](TaskSlot& t, Workbench&) { t.recoveryFailed = 1; }, false,
       "session_recovery_failed", true},
      {"a restore running", [](TaskSlot& t, Workbench&) { t.activeOperationKind = 3; }, false,
       "session_recovery_in_progress", false},
      {"its workspace removed", [](TaskSlot&, Workbench& w) { w.workspaces[0].removalState = 1; }, false,
       "workspace_unavailable", false},
      {"the history store not writable", [](TaskSlot&, Workbench& w) { w.historyHealth = 3; }, false,
       "persistence_unavailable", false},
      {"a compaction running", [](TaskSlot& t, Workbench&) { t.activeOperationKind = 2; }, false,
       "authority_unavailable", false},
      {"its deletion requested", [](TaskSlot& t, Workbench&) { t.deletionState = 1; }, false, "closing", false},
      {"an open session",
       [](TaskSlot& t, Workbench&) {
         t.session.present = 1;
         t.session.slot = reinterpret_cast<TaskSessionSlot*>(&slot);
       },
       true, nullptr, false},
      {"an open session to be restarted",
       [](TaskSlot& t, Workbench&) {
         t.session.present = 1;
         t.session.slot = reinterpret_cast<TaskSessionSlot*>(&slot);
         t.restartSession = 1;
       },
       false, "session_poisoned", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskSlot saved = task();
    c.set(task(), *workbench_);
    const Value t = taskJson();
    EXPECT_EQ(*t.find("continuationAvailable"), Value(c.available));
    if (c.reason == nullptr)
      EXPECT_TRUE(t.find("continuationUnavailableReason")->isNull());
    else
      EXPECT_EQ(*t.find("continuationUnavailableReason"), Value(c.reason));
    EXPECT_EQ(*t.find("continuationRecoveryAvailable"), Value(c.recovery));
    task() = saved;
    // Only the task is restored as a whole. The removal state and the history health are not part
    // of it and are reset by hand.
    row.removalState = 0;
    workbench_->historyHealth = 1;
  }
  state_.tasks = nullptr;
}

// Whether the task's model can be switched: each word from the state that calls for it, in the
// order the view checks them.
TEST_F(TaskMemberTest, TheModelSelectionWordFollowsTheConfigurationAndTheCatalog) {
  struct Fixture {
    ExecutionConfigSlot exec;
    models::ModelsCoordinatorState models;
    TaskRuntime runtime;
  };
  // Builds the one state that reads available. The configuration's revision and the task's
  // generation are both 9, both protocols are 1, the source is the built-in one, and the catalog
  // is ready and holds a model. The cases break one of these at a time.
  auto ready = [&](Fixture& f) {
    f.exec.installed = true;
    f.exec.ready = true;
    f.exec.revision = 9;
    f.exec.protocol = static_cast<ExecutionProtocol>(1);
    f.exec.selectionSourceId = "sorvik";
    f.models.catalog.sourceState = models::kCatalogReady;
    f.models.catalog.models.push_back({"m-1", models::ProviderProtocol::anthropic_messages});
    f.runtime.workbench = workbench_.get();
    f.runtime.execution = &f.exec;
    f.runtime.models = &f.models;
    task().executionGeneration = 9;
    task().protocol = 1;
  };
  struct Case {
    const char* name;
    std::function<void(Fixture&)> set;
    bool withRuntime;
    const char* word;
  };
  // Binding problems are told apart from catalog problems. A generation of 8 against revision 9,
  // another protocol or no installed configuration all read authority_changed. Two separate flags
  // mean a replacement in progress. A catalog counts as loading while it is fetched even if its
  // state is ready, and an empty or failed one, or one with a reason, is unavailable.
  const Case cases[] = {
      {"a bound task over the built-in catalog", [](Fixture&) {}, true, "available"},
      {"no models coordinator", [](Fixture&) {}, false, "catalog_unavailable"},
      {"detached", [this](Fixture&) { task().bindingState = 0; }, true, "runtime_detached"},
      {"the configuration being replaced", [](Fixture& f) { f.exec.replacing = 1; }, true, "execution_replacing"},
      {"the configuration changing", [](Fixture& f) { f.exec.changing = true; }, true, "execution_replacing"},
      {"bound under an older configuration", [this](Fixture&) { task().executionGeneration = 8; }, true,
       "authority_changed"},
      {"another protocol installed", [this](Fixture&) { task().protocol = 0; }, true, "authority_changed"},
      {"nothing installed", [](Fixture& f) { f.exec.installed = false; }, true, "authority_changed"},
      {"a custom provider's configuration", [](Fixture& f) { f.exec.selectionSourceId = "custom-provider-x"; }, true,
       "unsupported_source"},
      {"the catalog fetched", [](Fixture& f) { f.models.catalog.fetchInFlight = true; }, true, "catalog_loading"},
      {"the catalog loading", [](Fixture& f) { f.models.catalog.sourceState = 1; }, true, "catalog_loading"},
      {"the catalog failed", [](Fixture& f) { f.models.catalog.sourceState = 4; }, true, "catalog_unavailable"},
      {"the catalog with a reason", [](Fixture& f) { f.models.catalog.reason = 3; }, true, "catalog_unavailable"},
      {"an empty catalog", [](Fixture& f) { f.models.catalog.models.clear(); }, true, "catalog_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = std::make_unique<Fixture>();
    // Taken before ready(), which also edits the task, so the restore removes both the base values
    // and the case's change.
    const TaskSlot saved = task();
    ready(*f);
    c.set(*f);
    state_.tasks = c.withRuntime ? &f->runtime : nullptr;
    EXPECT_EQ(*taskJson().find("modelSelectionAvailability"), Value(c.word));
    // The fixture is freed at the end of this round, so the state must let go of its runtime
    // first.
    state_.tasks = nullptr;
    task() = saved;
  }
}

// The recovery flag is the continuation's answer as it stands, closing or not.
TEST_F(TaskMemberTest, TheRecoveryFlagIsShownWhileTheTaskCloses) {
  TaskRuntime runtime;
  runtime.workbench = workbench_.get();
  workbench_->historyHealth = 1;
  WorkspaceRow& row = workbench_->workspaces[0];
  row.present = 1;
  row.id = 1;
  state_.tasks = &runtime;
  // Closing makes the continuation unavailable, but the task still lacks a session and could be
  // restored. The two flags answer different questions, and a reader should not derive one from
  // the other.
  task().closeRequested = 1;
  const Value t = taskJson();
  EXPECT_EQ(*t.find("lifecycle"), Value("closing"));
  EXPECT_EQ(*t.find("continuationAvailable"), Value(false));
  EXPECT_EQ(*t.find("continuationRecoveryAvailable"), Value(true));
  task().closeRequested = 0;
  state_.tasks = nullptr;
  row = WorkspaceRow{};
}

// A document that fits is built whole through the store of kept tasks, also where the room left
// after the task's start is too small for what the task is rendered from (its empty texts and
// Runs render longer than they write): that task is then written without the store.
TEST_F(TaskMemberTest, ADocumentThatFitsIsBuiltWhereATasksRenderingDoesNot) {
  setRuns(3);
  for (std::size_t i = 0; i < 3; ++i) {
    run(i).present = 1;
    run(i).id = i + 1;
    publish(run(i), 4, 0);
  }
  std::vector<char> big(1u << 20);
  // Tries each buffer size from an exact fit to 255 bytes of slack. The region where the document
  // fits but the task's longer rendering does not is crossed somewhere in between, without the
  // test having to know where.
  for (std::size_t extra = 0; extra < 256; ++extra) {
    SCOPED_TRACE(extra);
    ++task().recentOrder;  // a task the store does not hold yet
    // The expected text comes from a state that keeps no task and from a large buffer, so it does
    // not depend on the path being tested. It is made anew each round because the changed order
    // can alter the document's length.
    SnapshotState fresh = state_;  // a copy keeps nothing
    auto whole = buildWorkbenchSnapshot(fresh, big.data(), big.size());
    ASSERT_TRUE(whole.has_value());
    const std::string expected(*whole);
    // With extra at 0 there is not one byte to spare, so the build may not ask for room beyond the
    // document itself.
    std::vector<char> room(expected.size() + extra);
    auto text = buildWorkbenchSnapshot(state_, room.data(), room.size());
    ASSERT_TRUE(text.has_value()) << errorName(text.error());
    EXPECT_EQ(std::string(*text), expected);
  }
}

TEST(PendingLinkTarget, AFileToolsPathThatNamesALinkShowsWhereItLeads) {
  testing_support::TempDir temp;
  std::filesystem::create_directories(temp.file("ws/sub"));
  std::filesystem::create_directories(temp.file("outside"));
  // The resolved targets have no links left in them. The temporary folder may itself be reached
  // through a link, so the expected paths are made canonical as well or they would not compare
  // equal.
  const std::string root = std::filesystem::canonical(temp.file("ws")).string();
  const std::string outside = std::filesystem::canonical(temp.file("outside")).string();
  temp.write("outside/secret.txt", "never read\n");
  temp.write("ws/sub/inner.txt", "x\n");
  temp.write("ws/plain.txt", "x\n");
  ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (root + "/out-link").c_str()), 0);
  ASSERT_EQ(::symlink("sub/inner.txt", (root + "/in-link").c_str()), 0);
  // This link leads nowhere, so there is no resolved path to compare. Its own text is reported,
  // and since it climbs out of the root, it counts as outside.
  ASSERT_EQ(::symlink("../gone.txt", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/out-dir").c_str()), 0);
  // A FIFO behind a link: resolving it must not open it (an open would block the UI thread).
  ASSERT_EQ(::mkfifo((outside + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((outside + "/fifo").c_str(), (root + "/fifo-link").c_str()), 0);
  struct Case {
    const char* name;
    std::string tool;
    std::string args;
    std::optional<std::string> target;
    bool outside;
  };
  // An empty target means that no link is to be reported. The path with a closing slash matters:
  // on POSIX systems lstat on such a path follows the link, so the slash has to be dropped for the
  // link itself to be seen. The row with the tool Bash has a file_path that names a link, which
  // shows that the tool's name is checked and not just the argument.
  const Case cases[] = {
      {"an absolute path to a link leading out", "Read", R"({"file_path":")" + root + R"(/out-link"})",
       outside + "/secret.txt", true},
      {"a relative path, from the workspace root", "Read", R"({"file_path":"out-link"})", outside + "/secret.txt", true},
      {"a link that stays inside", "Edit", R"({"file_path":"in-link","old_string":"a","new_string":"b"})",
       root + "/sub/inner.txt", false},
      {"a link to nothing: its own text", "Write", R"({"file_path":"dangling","content":"x"})", "../gone.txt", true},
      {"Grep's path to a linked folder", "Grep", R"({"pattern":"x","path":"out-dir/"})", outside, true},
      {"a FIFO behind a link", "Read", R"({"file_path":"fifo-link"})", outside + "/fifo", true},
      {"a plain file", "Read", R"({"file_path":"plain.txt"})", std::nullopt, false},
      {"a missing file", "Read", R"({"file_path":"missing.txt"})", std::nullopt, false},
      {"another tool", "Bash", R"({"command":"cat out-link","file_path":"out-link"})", std::nullopt, false},
      {"no path", "Read", R"({"offset":1})", std::nullopt, false},
      {"arguments that are not JSON", "Read", R"({"file_path":)", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto link = pendingLinkTarget(root, c.tool, c.args);
    // Stops the test when only one side has a value, since the lines below read through both.
    ASSERT_EQ(link.has_value(), c.target.has_value());
    if (!link) continue;
    EXPECT_EQ(link->target, *c.target);
    EXPECT_EQ(link->outside, c.outside);
  }
  // A workspace root that is a prefix of the target's folder name is not its parent.
  ASSERT_EQ(::symlink((root + "-other/x").c_str(), (root + "/sibling").c_str()), 0);
  // If the root were /t/ws, the target would be /t/ws-other/x, which begins with the same
  // characters. A comparison by text alone would call it inside; the match has to end at a path
  // separator.
  const auto sibling = pendingLinkTarget(root, "Read", R"({"file_path":"sibling"})");
  ASSERT_TRUE(sibling.has_value());
  EXPECT_TRUE(sibling->outside);
}

}  // namespace
}  // namespace app::snapshot

namespace app::snapshot {
namespace {

// The unread completion is chosen among the Runs whose completion the task took in: a newer
// Run published by its worker but not yet taken in leaves the older completed Run unread.
TEST_F(TaskMemberTest, AnOutcomeNotYetTakenInDoesNotHideTheUnreadCompletion) {
  setRuns(2);
  run(0).present = 1;
  run(0).id = 1;
  publish(run(0), 4, 0);
  run(1).present = 1;
  run(1).id = 2;
  publish(run(1), 8, 4);
  // publish() marks the completion as taken in, so the flag is cleared afterwards. The latch stays
  // at 2, and only this flag separates the two halves of the test.
  run(1).completionAbsorbed = 0;
  EXPECT_EQ(*taskJson().find("unreadCompletionRunId"), Value("1"));
  // Taken in, the newer failure is the newest finished Run: nothing unread.
  run(1).completionAbsorbed = 1;
  EXPECT_TRUE(taskJson().find("unreadCompletionRunId")->isNull());
}

// The output's two redaction flags: "redacted" for the commentary and response (the stored flag,
// or a secret masked in them), "provisionalRedacted" for the provisional text (either stored
// piece's flag, or a secret masked in it); each leaves the other alone.
TEST_F(TaskMemberTest, TheOutputsRedactionFlagsFollowTheirOwnTexts) {
  setRuns(1);
  RunSlot& r = run(0);
  r.present = 1;
  r.id = 1;
  // The strings live outside the loop because the Run keeps pointers into them; each round fills
  // them again and renews the pointers.
  std::string text, segment, carry;
  struct Case {
    const char* name;
    std::string_view text, segment, carry;
    std::uint8_t assistantRedacted, segmentRedacted, carryRedacted;
    bool redacted, provisionalRedacted;
  };
  const Case cases[] = {
      {"nothing", "answer", "typed", " on", 0, 0, 0, false, false},
      {"the answer was stored masked", "answer", "typed", " on", 1, 0, 0, true, false},
      {"the first piece was stored masked", "answer", "typed", " on", 0, 1, 0, false, true},
      {"the second piece was stored masked", "answer", "typed", " on", 0, 0, 1, false, true},
      {"a secret in the answer", "answer sk-live-123", "typed", " on", 0, 0, 0, true, false},
      {"a secret in the provisional text", "answer", "typed sk-live-123", " on", 0, 0, 0, false, true},
      {"a secret across the two pieces", "answer", "typed sk-li", "ve-123 on", 0, 0, 0, false, true},
  };
  setSecret("sk-live-123");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    text = c.text;
    segment = c.segment;
    carry = c.carry;
    r.assistant = {text.data(), text.size(), text.size()};
    r.commentaryEnds = {};
    // The response starts at 0 and there is no commentary, so the whole stored text is the
    // response.
    r.assistantOutputStart = {0, 1};
    r.assistantRedacted = c.assistantRedacted;
    r.projection.segmentText.buffer = {segment.data(), segment.size(), segment.size()};
    r.projection.carryText.buffer = {carry.data(), carry.size(), carry.size()};
    r.projection.segmentRedacted = c.segmentRedacted;
    r.projection.carryRedacted = c.carryRedacted;
    const Value output = *(*taskJson().find("runs")->asArray())[0].find("output");
    EXPECT_EQ(*output.find("redacted"), Value(c.redacted));
    EXPECT_EQ(*output.find("provisionalRedacted"), Value(c.provisionalRedacted));
    // In the last row the secret is split after its fifth character, and neither piece holds it
    // whole. Masking the pieces one at a time would find nothing, so the joined text has to be
    // searched; the first five characters must not be left in the output.
    EXPECT_EQ(output.find("provisional")->asString()->find("sk-li"), std::string_view::npos);
  }
  // The buffers borrow from the local strings, which go out of scope before the fixture's rows do.
  r.projection.segmentText.buffer = {};
  r.projection.carryText.buffer = {};
}

// A task without a usable skill selection shows how far its session's skill load got; a load
// state past the known ones reads as not started.
TEST_F(TaskMemberTest, WithoutASelectionTheListingFollowsTheSkillLoadState) {
  // The position is the load state. State 3 is the one without a meaning of its own and repeats
  // the word of state 0.
  const std::string_view words[] = {"uninitialized", "loading", "unavailable", "uninitialized"};
  for (std::uint8_t state = 0; state < 4; ++state) {
    SCOPED_TRACE(int(state));
    task().catalogBindState = state;
    EXPECT_EQ(*taskJson().find("skillCatalog")->find("availability"), Value(std::string(words[state])));
  }
}

}  // namespace
}  // namespace app::snapshot
