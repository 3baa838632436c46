// The task tools in graph mode, over the fake side tool's real command line and store.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_fake_cli_test.h"
#include "engine/kg/kg_node_read.h"
#include "engine/kg/kg_nodes.h"
#include "engine/kg/kg_runner.h"
#include "engine/kg/kg_scope.h"
#include "engine/kg/kg_tasks.h"
#include "engine/tools/core/task_evidence.h"
#include "engine/tools/core/task_list.h"
#include "engine/tools/tasks/closure_projection.h"
#include "engine/tools/tasks/task_reply.h"
#include "engine/tools/tasks/task_tools.h"
#include "platform/json/parse.h"
#include "platform/json/value.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

namespace json = platform::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
using testing_support::TempDir;

// Copied into a fixed array by contextFor with no bounds check, so a test identity must not be
// longer than that array.
constexpr std::string_view kIdentity = "SESSIONIDENTITY000000001";

// Runs the tools against one fake command line, one store and one session list. Contexts made by
// contextFor share all of these and differ only in claim identity, which is how a test plays two
// sessions at once.
class TaskGraphTest : public FakeVexlinCliTest {
 protected:
  TaskGraphTest() {
    std::filesystem::create_directory(taskDir());
    context_ = contextFor(kIdentity);
  }
  std::string taskDir() const { return dir_.file("team"); }
  // The error detail is shared as well, so a refusal met through a second context is read from the
  // same detail_.
  ToolContext contextFor(std::string_view identity) {
    ToolContext c;
    c.taskList = &list_;
    c.kgTransport = &transport_;
    c.taskDirectory = taskDir();
    c.errorDetail = &detail_;
    // An empty identity copies nothing and leaves claimIdentity as it was built, which the owner
    // key test depends on.
    std::copy(identity.begin(), identity.end(), c.claimIdentity.begin());
    return c;
  }
  // Fills the store with nodes until the next one gets the id.
  void skipTo(std::uint64_t id) {
    // Adds at least one filler and counts on ids being handed out one after another: skipTo(7)
    // stops once a filler gets 6. Callers confirm the id of the next node, because a store already
    // past the target can't go back.
    while (addNode("concept", "filler") + 1 < id) {
    }
  }
  json::Value store() {
    auto parsed = json::parse(TempDir::read(*transport_.storePath));
    // A store that doesn't parse fails the test but still gives a value, so the caller isn't left
    // with an error to dereference.
    EXPECT_TRUE(parsed.has_value());
    return parsed ? std::move(*parsed) : json::Value();
  }
  std::string kgGetNodeText(std::uint64_t node) {
    auto text = kgGetNode(transport_, node);
    return text ? *text : std::string("<unreadable>");
  }
  // The log of the command lines the fake received, used to check the exact arguments and their
  // order.
  std::string argv() { return TempDir::read(dir_.file("argv.log")); }
  std::uint64_t createGraphTask(std::string_view subject, std::string_view description = "") {
    // Both texts are put into the JSON as they are, so they must hold nothing that needs escaping.
    auto reply = runTaskCreate(context_, fmt::format(R"({{"subject":"{}","description":"{}"}})",
                                                     subject, description));
    EXPECT_THAT(reply, IsOk());
    if (!reply) return 0;
    // The id comes before the subject in the reply, so the first "kg-" belongs to it. stoull stops
    // at the closing quote after the digits.
    const std::size_t at = reply->find("kg-");
    return std::stoull(reply->substr(at + 3));
  }

  // context_ points to the two members above it. Being declared last, it is destroyed before them.
  SessionTaskList list_;
  std::string detail_;
  ToolContext context_;
};

TEST_F(TaskGraphTest, CreateMakesTheSessionInboxOnceAndAPersistedTaskWithItsMirrorRow) {
  auto reply = runTaskCreate(context_, R"({"subject":"Deploy","description":"Run the script"})");
  ASSERT_THAT(reply, IsOk());
  const auto inbox = readNodeIdFile(taskDir(), kKgInboxFile);
  ASSERT_TRUE(inbox.has_value());
  EXPECT_TRUE(readNodeIdFile(taskDir(), kKgTaskAnchorFile).has_value());
  // One row only: the inbox and the anchor are nodes in the graph but get no mirror row.
  ASSERT_EQ(list_.rows.size(), 1u);
  const std::string id = list_.rows[0].id;
  EXPECT_EQ(*reply, fmt::format(R"({{"task":{{"id":"{}","subject":"Deploy","persisted":true}}}})", id));
  EXPECT_EQ(list_.rows[0].status, SessionTaskStatus::pending);
  // Takes the node number from the row's id, so the text check also proves that the row names the
  // node that was made.
  const std::uint64_t node = std::stoull(id.substr(3));
  EXPECT_EQ(kgGetNodeText(node), "Deploy\nRun the script");

  ASSERT_THAT(runTaskCreate(context_, R"({"subject":"Second","description":""})"), IsOk());
  // The second task finds the inbox through its file, so the id in it must not have changed.
  EXPECT_EQ(readNodeIdFile(taskDir(), kKgInboxFile), inbox);

  // An inbox file that names a node which is no longer a task node is replaced.
  writeNodeIdFile(taskDir(), kKgInboxFile, addNode("concept", "not a task"));
  ASSERT_THAT(runTaskCreate(context_, R"({"subject":"Third","description":""})"), IsOk());
  const auto replaced = readNodeIdFile(taskDir(), kKgInboxFile);
  ASSERT_TRUE(replaced.has_value());
  EXPECT_NE(replaced, inbox);
  EXPECT_EQ(kgGetNodeText(*replaced), std::string(kSessionInboxTitle));
}

TEST_F(TaskGraphTest, GraphFailuresFallBackToInSessionTasks) {
  // With the store not ready, the task goes straight to the session list, and the reply has no
  // persisted member.
  transport_.storeReady = false;
  EXPECT_THAT(runTaskCreate(context_, R"({"subject":"a","description":""})"),
              IsOkAndHolds(R"({"task":{"id":"1","subject":"a"}})"));
  transport_.storeReady = true;
  // The fake now prints no node id for add-node. The inbox is the first node to be made, so the
  // call fails there, which is why the message speaks of createTask and not createChildTask. The
  // newline is trimmed from the quoted output.
  dir_.write("script.json", R"({"add-node":{"exit":0,"stdout":"nonsense\n"}})");
  // The id is 2 because both fall-backs number their rows from the same list.
  EXPECT_THAT(runTaskCreate(context_, R"({"subject":"b","description":""})"),
              IsOkAndHolds(R"({"task":{"id":"2","subject":"b"}})"));
  EXPECT_EQ(transport_.lastError(), "createTask 输出不可解析: nonsense");
}

// Follows one lease through its life: taken, refused to a second session, not releasable by that
// session, given back by its holder, then taken by the other. The order matters, since each step
// relies on the lease state left by the one before.
TEST_F(TaskGraphTest, ClaimTakesTheLeaseTurnsTheMirrorRowAndRefusesASecondClaimant) {
  const std::uint64_t node = createGraphTask("Deploy");
  auto claimed = runTaskUpdate(context_, fmt::format(R"({{"taskId":"kg-{}","status":"in_progress"}})", node));
  ASSERT_THAT(claimed, IsOk());
  EXPECT_THAT(*claimed, StartsWith(fmt::format(
                            R"({{"ok":true,"claimed":true,"claimed_by":"{}","task_packet":{{"schema_version":)",
                            kIdentity)));
  EXPECT_THAT(*claimed, EndsWith(R"(,"note":"已认领；先按 task_packet 恢复父目标、依赖和证据，再开始工作；完成后 status=completed 闭合"})"));
  // Still one row: the claim changes the row that the create made and adds none.
  ASSERT_EQ(list_.rows.size(), 1u);
  EXPECT_EQ(list_.rows[0].status, SessionTaskStatus::in_progress);

  // The same list and transport under another identity, so the refusal can come only from the
  // lease.
  ToolContext other = contextFor("OTHERSESSION000000000002");
  EXPECT_THAT(runTaskUpdate(other, fmt::format(R"({{"taskId":"kg-{}","status":"in_progress"}})", node)),
              ErrorIs(Error::KgClaimHeld));
  EXPECT_EQ(detail_, fmt::format("任务 {} 已被其他 session 认领(租约未过期): vexlin: error: "
                                 "ClaimHeld。请用 TaskList 选择其他 ready 任务,或等租约过期。",
                                 node));
  // Setting a task to pending gives back a lease, which a session that doesn't hold it can't do.
  // The first session's lease is still there for the release further down.
  EXPECT_THAT(runTaskUpdate(other, fmt::format(R"({{"taskId":"kg-{}","status":"pending"}})", node)),
              ErrorIs(Error::KgReleaseFailed));
  EXPECT_THAT(detail_, StartsWith(fmt::format("释放任务 {} 租约失败(Data): ", node)));

  EXPECT_THAT(runTaskUpdate(context_, fmt::format(R"({{"taskId":"kg-{}","status":"pending"}})", node)),
              IsOkAndHolds(R"j({"ok":true,"note":"已放回任务池(租约已释放)"})j"));
  EXPECT_EQ(list_.rows[0].status, SessionTaskStatus::pending);

  // A claim of a task without a mirror row adds one from the node's text.
  list_.rows.clear();
  // Also shows that the release took effect, as this claimant was refused earlier.
  ASSERT_THAT(runTaskUpdate(other, fmt::format(R"({{"taskId":"kg-{}","status":"in_progress"}})", node)), IsOk());
  ASSERT_EQ(list_.rows.size(), 1u);
  EXPECT_EQ(list_.rows[0].subject, "Deploy");
  EXPECT_EQ(list_.rows[0].status, SessionTaskStatus::in_progress);
}

TEST_F(TaskGraphTest, ARunWithoutAClaimIdentityClaimsUnderItsOwnerKey) {
  const std::uint64_t node = createGraphTask("Deploy");
  // An empty identity leaves only the owner key to claim under.
  ToolContext child = contextFor("");
  const std::string_view owner = "OWNERKEY0000000000000003";
  std::copy(owner.begin(), owner.end(), child.ownerKey.begin());
  auto claimed = runTaskUpdate(child, fmt::format(R"({{"taskId":"kg-{}","status":"in_progress"}})", node));
  ASSERT_THAT(claimed, IsOk());
  EXPECT_THAT(*claimed, HasSubstr(R"("claimed_by":"OWNERKEY0000000000000003")"));
  // A claimant name takes precedence over the owner key, which is still set at this point.
  child.claimantName = "worker-1";
  EXPECT_EQ(claimantOf(child), "worker-1");
}

TEST_F(TaskGraphTest, AClaimWhosePacketFailsIsReleased) {
  const std::uint64_t node = createGraphTask("Deploy");
  // "[1]" is valid JSON but no object, so the claim itself succeeds and only the packet step after
  // it fails. That is the one case in which the tool has to undo a lease it has just taken.
  dir_.write("script.json", R"({"task-packet":{"exit":0,"stdout":"[1]"}})");
  EXPECT_THAT(runTaskUpdate(context_, fmt::format(R"({{"taskId":"kg-{}","status":"in_progress"}})", node)),
              ErrorIs(Error::KgTaskPacketUnavailable));
  EXPECT_EQ(detail_, fmt::format("任务 {0} 的 task packet 获取失败，刚取得的租约已自动释放；请稍后重试。"
                                 "task-packet meta {0} 非 JSON object: [1]",
                                 node));
  // Clears the scripted answer, so the claim below gets a real packet again.
  dir_.write("script.json", "{}");
  // Released: another claimant may take it.
  ToolContext other = contextFor("OTHERSESSION000000000002");
  EXPECT_THAT(runTaskUpdate(other, fmt::format(R"({{"taskId":"kg-{}","status":"in_progress"}})", node)), IsOk());
}

TEST_F(TaskGraphTest, GetAnswersWithTheCallersIdTheTextAndThePacket) {
  // Fixes the node id at 7, so the test can ask for it with leading zeros and write out the
  // expected reply.
  skipTo(7);
  ASSERT_EQ(addNode("task", "Deploy\nRun it"), 7u);
  auto got = runTaskGet(context_, R"({"taskId":"kg-007"})");
  ASSERT_THAT(got, IsOk());
  // The id keeps the caller's zeros, and the description repeats the subject line because it is
  // the node's whole text.
  EXPECT_THAT(*got, StartsWith(R"({"id":"kg-007","subject":"Deploy","description":"Deploy\nRun it","status":"pending","kg_status":"open","persisted":true,"task_packet":{)"));
  // Reading a graph task must not add a mirror row.
  EXPECT_TRUE(list_.rows.empty());
  // Has the prefix of a graph id but no number after it, so it fails when the number is parsed.
  EXPECT_THAT(runTaskGet(context_, R"({"taskId":"kg-abc"})"), ErrorIs(Error::TaskNotFound));
  // "done" is none of the status words the graph uses, so a well-formed line is still refused.
  dir_.write("script.json", R"({"task-packet":{"exit":0,"stdout":"task_packet\t7\tstatus=done\n"}})");
  EXPECT_THAT(runTaskGet(context_, R"({"taskId":"kg-7"})"), ErrorIs(Error::TaskNotFound));
  EXPECT_EQ(transport_.lastError(), "task-packet 7 缺失/包含非法 status: task_packet\t7\tstatus=done");
}

TEST_F(TaskGraphTest, CompletingAClaimedTaskProjectsItsConceptsAndAnswersTheNextFrontier) {
  const std::uint64_t node = createGraphTask("Deploy");
  const std::uint64_t next = createGraphTask("Verify");
  ASSERT_THAT(runTaskUpdate(context_, fmt::format(R"({{"taskId":"kg-{}","status":"in_progress"}})", node)), IsOk());
  // Recorded before the close, which turns it into the one observed concept; "src/a.c" in the
  // request is the explicit one. Together they make the two projected in the reply.
  addTaskEvidence(transport_.taskEvidence, node, TaskEvidenceKind::ToolUsed, "tool:CodeMap");
  auto closed = runTaskUpdate(
      context_, fmt::format(R"({{"taskId":"kg-{}","status":"completed","conclusion":"done","acts_on":["src/a.c"]}})", node));
  ASSERT_THAT(closed, IsOk());
  // The closed task is gone from the frontier, so "Verify" is the only entry.
  EXPECT_THAT(*closed, StartsWith(fmt::format(R"({{"ok":true,"closed":true,"next":[{{"id":"kg-{}","subject":"Verify","status":"pending","kg_status":"open","plan_step":true,"readiness":"ready"}}])",
                                              next)));
  EXPECT_THAT(*closed, EndsWith(R"(,"knowledge_projection":{"explicit":1,"observed":1,"projected":2,"failed":0,"dropped":0,"retained":0,"partial":false,"retryable":false}})"));
  // The conclusion "done" becomes the evidence text. The "--" after it ends the options.
  EXPECT_THAT(argv(), HasSubstr(fmt::format(R"("--evidence-text","task {} completion evidence: done","--",)", node)));
  // Closing drops the task's mirror row and leaves the other task's row in place.
  EXPECT_TRUE(list_.rows.size() == 1 && list_.rows[0].id == formatGraphTaskId(next));
  // The evidence is used up by the close, so nothing is left to be projected again.
  EXPECT_TRUE(transport_.taskEvidence.entries.empty());

  // The store holds the task's edges to its concepts, tentative.
  json::Value data = store();
  int tentative = 0;
  for (const json::Value& e : *data.find("edges")->asArray()) {
    // Looks only at edges that start at the task; the one from the inbox to the task points the
    // other way.
    if (e.find("from")->asUint64() != node) continue;
    const json::Value* props = e.find("props");
    // An edge may have no properties or no state, so both are tested before the value is read.
    if (props != nullptr && props->find("state") != nullptr &&
        props->find("state")->asString() == "tentative") {
      ++tentative;
      EXPECT_TRUE(e.find("rel")->asString() == "acts_on" || e.find("rel")->asString() == "uses");
    }
  }
  // Must equal the projected count in the reply, which ties the reported number to what the store
  // really holds.
  EXPECT_EQ(tentative, 2);
}

TEST_F(TaskGraphTest, DeletedClosesAsFailedWithTheFallbackEvidence) {
  // The node is added straight to the store, so it has neither a claim nor a mirror row. A fixed
  // id allows the whole command line to be spelled out below.
  skipTo(12);
  ASSERT_EQ(addNode("task", "Twelve"), 12u);
  auto failed = runTaskUpdate(context_, R"({"taskId":"kg-12","status":"deleted"})");
  ASSERT_THAT(failed, IsOk());
  EXPECT_THAT(*failed, StartsWith(R"({"ok":true,"failed":true,"kg_status":"failed","preserved":true,"knowledge_projection":{"explicit":0,)"));
  // Without a conclusion the evidence falls back to "failed/cancelled". The id and the new state
  // come after "--" as plain arguments.
  EXPECT_THAT(argv(), HasSubstr(fmt::format(
                          R"(["task-close","{}","--by","{}","--evidence-text","task 12 failure evidence: failed/cancelled","--","12","failed"])",
                          *transport_.storePath, kIdentity)));
  // The task is already closed, so the side tool refuses the second change and its message is
  // passed on in the detail.
  EXPECT_THAT(runTaskUpdate(context_, R"({"taskId":"kg-12","status":"failed"})"), ErrorIs(Error::KgCloseFailed));
  EXPECT_EQ(detail_, "标记任务失败(Data): vexlin: error: InvalidTaskTransition");
  // A graph task needs a status; with none given, the detail lists the accepted words.
  EXPECT_THAT(runTaskUpdate(context_, R"({"taskId":"kg-12"})"), ErrorIs(Error::InvalidStatus));
  EXPECT_EQ(detail_, "KG 计划步骤只支持 status=pending|in_progress|completed|failed|deleted");
  // An id without a number is InvalidStatus here, while TaskGet and TaskStop answer TaskNotFound
  // for one.
  EXPECT_THAT(runTaskUpdate(context_, R"({"taskId":"kg-x","status":"pending"})"), ErrorIs(Error::InvalidStatus));
  EXPECT_THAT(runTaskUpdate(context_, R"({"taskId":"kg-12","status":"done"})"), ErrorIs(Error::InvalidStatus));
}

TEST_F(TaskGraphTest, StopClosesAGraphTaskAsCompleted) {
  const std::uint64_t node = createGraphTask("Deploy");
  // No claim comes first: stopping works on an open task too. With no evidence and no concepts
  // given, every count in the reply is zero.
  auto stopped = runTaskStop(context_, fmt::format(R"({{"taskId":"kg-{}"}})", node));
  EXPECT_THAT(stopped, IsOkAndHolds(R"({"ok":true,"status":"completed","knowledge_projection":{"explicit":0,"observed":0,"projected":0,"failed":0,"dropped":0,"retained":0,"partial":false,"retryable":false}})"));
  EXPECT_THAT(argv(), HasSubstr(fmt::format(R"("--evidence-text","task {} completion evidence: completed","--",)", node)));
  EXPECT_TRUE(list_.rows.empty());
  // The second stop finds the task closed. Its detail names only the kind of error, without the
  // side tool's message that TaskUpdate adds.
  EXPECT_THAT(runTaskStop(context_, fmt::format(R"({{"taskId":"kg-{}"}})", node)), ErrorIs(Error::KgCloseFailed));
  EXPECT_EQ(detail_, "闭合任务失败(Data)");
  EXPECT_THAT(runTaskStop(context_, R"({"taskId":"kg-abc"})"), ErrorIs(Error::TaskNotFound));
}

TEST_F(TaskGraphTest, ListShowsTheFrontierWithTheParallelHint) {
  createGraphTask("A");
  // One ready task leaves nothing to run in parallel, so no hint is given.
  auto one = runTaskList(context_, "{}");
  ASSERT_THAT(one, IsOk());
  EXPECT_THAT(*one, Not(HasSubstr("parallel_hint")));
  const std::uint64_t b = createGraphTask("B");
  // Switched off for one call to get a session row among the graph tasks, then on again for the
  // listing.
  transport_.storeReady = false;
  ASSERT_THAT(runTaskCreate(context_, R"({"subject":"local","description":""})"), IsOk());
  transport_.storeReady = true;
  auto listed = runTaskList(context_, "{}");
  ASSERT_THAT(listed, IsOk());
  // The session row comes first although it was created last.
  EXPECT_THAT(*listed, StartsWith(R"([{"id":"1","subject":"local","status":"pending","blockedBy":[]},{"id":"kg-)"));
  EXPECT_THAT(*listed, HasSubstr(fmt::format(R"({{"id":"kg-{}","subject":"B","status":"pending","kg_status":"open","plan_step":true,"readiness":"ready"}})", b)));
  // The hint counts 2, the graph tasks A and B; the pending session row isn't part of it.
  EXPECT_THAT(*listed, EndsWith(R"(,{"parallel_hint":"2 个 ready 任务相互无依赖,可并行:可用 Task 工具起后台 subagent 分别处理;每个 subagent 开工前先 TaskUpdate(status=in_progress)认领(租约防撞车),完成后 status=completed 闭合。"}])"));

  // An unreachable side tool: the in-session rows, then the mirror rows, no hint.
  transport_.executablePath = dir_.file("missing-vexlin");
  auto fallback = runTaskList(context_, "{}");
  ASSERT_THAT(fallback, IsOk());
  EXPECT_THAT(*fallback, StartsWith(R"([{"id":"1","subject":"local","status":"pending","blockedBy":[]},{"id":"kg-)"));
  EXPECT_THAT(*fallback, Not(HasSubstr("parallel_hint")));
}

TEST_F(TaskGraphTest, AStaleAnchorIsDeletedAndTheRootAndInboxAreListedInTheSameCall) {
  const std::uint64_t root = addNode("task", "Root");
  const std::uint64_t step = addNode("task", "Step");
  ASSERT_THAT(kgAddEdge(transport_, "contain", root, step), IsOk());
  const std::uint64_t inbox = addNode("task", std::string(kSessionInboxTitle));
  const std::uint64_t todo = addNode("task", "Todo");
  ASSERT_THAT(kgAddEdge(transport_, "contain", inbox, todo), IsOk());
  // The step is reachable from the inbox too; it is listed once, as a plan step.
  ASSERT_THAT(kgAddEdge(transport_, "contain", inbox, step), IsOk());
  // No node has the id 999 in this small store, so the anchor file points at nothing.
  writeNodeIdFile(taskDir(), kKgTaskAnchorFile, 999);
  // Root and inbox are both set, to show that dropping the stale anchor doesn't cut the listing
  // short.
  writeNodeIdFile(taskDir(), kKgRootFile, root);
  writeNodeIdFile(taskDir(), kKgInboxFile, inbox);
  auto listed = runTaskList(context_, "{}");
  ASSERT_THAT(listed, IsOk());
  EXPECT_FALSE(std::filesystem::exists(taskDir() + "/kg_task_anchor"));
  // The step under the root comes first, marked as a plan step, and the inbox's task follows,
  // marked as persisted. The hint's count of 2 confirms that the step reachable by both ways is
  // counted once.
  EXPECT_THAT(*listed, StartsWith(fmt::format(
                           R"([{{"id":"kg-{}","subject":"Step","status":"pending","kg_status":"open","plan_step":true,"readiness":"ready"}},{{"id":"kg-{}","subject":"Todo","status":"pending","kg_status":"open","persisted":true,"readiness":"ready"}},{{"parallel_hint":"2 )",
                           step, todo)));
}

// Feeds one closure with concepts of every kind to check the counts against each other. Two edges
// are prepared beforehand: one confirmed, which counts as projected, and one in a state that the
// projection refuses to overwrite.
TEST_F(TaskGraphTest, ProjectionCountsEveryConcept) {
  const std::uint64_t task = addNode("task", "T");
  const std::uint64_t confirmed = addNode("concept", "kept.c");
  ASSERT_THAT(kgAddEdge(transport_, "acts_on", task, confirmed), IsOk());
  // The fake numbers edges from the same counter as nodes: the edge is the node id after it.
  const std::uint64_t edge = confirmed + 1;
  // Sets the state through the side tool's own command, so the projection meets it the way it
  // would be stored.
  ASSERT_TRUE(runKgCommand(transport_, std::vector<std::string>{"set-edge-property", *transport_.storePath,
                                                                 std::to_string(edge), "state", "confirmed"}, false)
                  .has_value());
  const std::uint64_t bad = addNode("concept", "bad.c");
  ASSERT_THAT(kgAddEdge(transport_, "acts_on", task, bad), IsOk());
  // "verified" is the state the projection rejects; the last error checked below names this very
  // edge.
  ASSERT_TRUE(runKgCommand(transport_, std::vector<std::string>{"set-edge-property", *transport_.storePath,
                                                                 std::to_string(bad + 1), "state", "verified"}, false)
                  .has_value());
  // The repeated, overlong and blank items and the one with a tab inside add nothing to the
  // explicit count, while 42 counts although it isn't a string. The line break inside the array
  // makes "produces" malformed as a whole.
  const std::string input = fmt::format(
      R"({{"acts_on":["kept.c","kept.c","bad.c"," trimmed\t","{}","   ","a\tb",42],"uses":["kept.c"],"produces":[)"
      "\n"
      R"("x"]}})",
      std::string(513, 'x'));
  const ClosureProjectionStats s = projectTaskClosure(context_, transport_, task, input);
  // kept.c (confirmed), bad.c (invalid state), trimmed, 42; uses kept.c; produces malformed.
  EXPECT_EQ(s.explicitCount, 5u);
  // Of the 5 explicit concepts, 4 are projected and bad.c fails. The second failure is the
  // malformed array, which adds nothing to the explicit count.
  EXPECT_EQ(s.projected, 4u);
  EXPECT_EQ(s.failed, 2u);
  EXPECT_EQ(s.dropped, 3u);
  EXPECT_EQ(transport_.lastError(), fmt::format("edge {} 存在非法 state，拒绝覆盖", bad + 1));
  // A task enters this set even if some of its concepts failed, as long as others were projected.
  EXPECT_TRUE(transport_.taskEvidence.projectedTasks.contains(task));
  // A closure that projects nothing leaves its task out of the projected set.
  const std::uint64_t idle = addNode("task", "Idle");
  EXPECT_EQ(projectTaskClosure(context_, transport_, idle, "{}").projected, 0u);
  EXPECT_FALSE(transport_.taskEvidence.projectedTasks.contains(idle));
  std::string member;
  // The values stand in the order of the members in the output below. One dropped concept is
  // enough to make the result partial, but not to make it retryable.
  appendProjectionStats(member, ClosureProjectionStats{2, 0, 2, 0, 1, 0});
  EXPECT_EQ(member, R"(,"knowledge_projection":{"explicit":2,"observed":0,"projected":2,"failed":0,"dropped":1,"retained":0,"partial":true,"retryable":false})");
}

TEST(StringArrays, ItemsOfTheRawInput) {
  // Escapes are resolved, bare values such as 42 and true come back as their text, and the spaces
  // around them are dropped.
  EXPECT_THAT(readStringArrayArg(R"({"a":["x\"y", 42 ,true]})", "a"),
              IsOkAndHolds(std::vector<std::string>{"x\"y", "42", "true"}));
  // A member that isn't an array gives an empty list and no error, the same as a missing member in
  // the next check.
  EXPECT_THAT(readStringArrayArg(R"({"a":"x"})", "a"), IsOkAndHolds(std::vector<std::string>{}));
  EXPECT_THAT(readStringArrayArg(R"({"b":[]})", "a"), IsOkAndHolds(std::vector<std::string>{}));
  // An ordinary string literal, so the \n is a real line break between the items; that alone makes
  // the array malformed.
  EXPECT_THAT(readStringArrayArg("{\"a\":[\"x\",\n\"y\"]}", "a"), ErrorIs(Error::MalformedArray));
  // The input ends inside an item, which is an error and not a shorter list.
  EXPECT_THAT(readStringArrayArg(R"({"a":["x)", "a"), ErrorIs(Error::MalformedArray));
}

}  // namespace
}  // namespace engine::tools
