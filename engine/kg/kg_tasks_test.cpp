/*
 * Tests the graph task commands and the parsers that read their text replies. Parser and rendering
 * tests work on fixed strings, while the fixture's tests run commands through a transport into a
 * fake command-line program, usually after adding nodes and edges to its store. Where a test needs
 * a particular or malformed reply, it scripts the program's output instead of relying on stored
 * data. Failures are checked in two places, the returned Error class and the text left in the
 * transport's lastError.
 */
#include "engine/kg/kg_tasks.h"

#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_fake_cli_test.h"
#include "engine/kg/kg_node_read.h"
#include "engine/kg/kg_runner.h"
#include "engine/kg/kg_scope.h"
#include "engine/kg/kg_store.h"
#include "engine/kg/kg_task_packet.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
using testing_support::TempDir;

// A ready command-line transport on a fresh store of the fake side tool.
class KgTasksTest : public FakeVexlinCliTest {
 protected:
  // A failed ASSERT returns from this helper, not from the test that called it, so the test goes
  // on with the edge missing and may report further failures.
  void contain(std::uint64_t from, std::uint64_t to) {
    ASSERT_THAT(kgAddEdge(transport_, "contain", from, to), IsOk());
  }
};

// Readiness is set by hand here, so the evidence flag can end up false only through the recorded
// reason and not because the store was never ready.
TEST(TaskEvidenceFlag, FollowsTheStoreReadiness) {
  KgTransport transport;
  transport.storeReady = true;
  recordKgUnavailable(transport, KgUnavailableReason::cli_bin_missing, "no program");
  EXPECT_FALSE(transport.taskEvidence.enabled.load());
}

// Malformed escapes are kept as written rather than rejected or dropped. In the raw strings a
// backslash is a real character of the field: \x41 is four characters that become the one
// character A, while \x4 lacks its second digit and stays three characters.
TEST(UnescapeNodeField, EscapesOfThePlainGetLine) {
  struct Case { std::string_view name, field, want; };
  const Case cases[] = {
      {"line feed", R"(line one\nline two)", "line one\nline two"},
      {"cr tab backslash comma colon", R"(a\rb\tc\\d\,e\:f)", "a\rb\tc\\d,e:f"},
      {"hex", R"(\x41\x7a)", "Az"},
      {"unknown escape kept", R"(\q)", R"(\q)"},
      {"short hex at the end kept", R"(\x4)", R"(\x4)"},
      {"non-hex kept, rest read normally", R"(\xZZ\n)", "\\xZZ\n"},
      {"trailing backslash kept", "end\\", "end\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(unescapeNodeField(c.field), c.want);
  }
}

// Recording a reason clears the flag, and a later successful ensureKgStoreReady has to raise it
// together with storeReady. Otherwise one early failure would leave evidence switched off on a
// working store.
TEST_F(KgTasksTest, TheEvidenceFlagIsSetAgainWhenTheStoreIsMadeReady) {
  recordKgUnavailable(transport_, KgUnavailableReason::cli_store_failed, "broken");
  ASSERT_FALSE(transport_.taskEvidence.enabled.load());
  ensureKgStoreReady(transport_);
  ASSERT_TRUE(transport_.storeReady.load());
  EXPECT_TRUE(transport_.taskEvidence.enabled.load());
}

TEST_F(KgTasksTest, GetNodeReadsTheTextFieldOfTheFirstLine) {
  // The line feed and the final backslash are the characters a line-based reply could damage, so
  // both must come back unchanged.
  const std::uint64_t id = addNode("concept", "line one\nline two\\");
  EXPECT_THAT(kgGetNode(transport_, id), IsOkAndHolds("line one\nline two\\"));

  // From here the reply is fixed. The \t and \n are JSON escapes, so the program prints a real tab
  // and line feed. Two fields (id and kind) without a text count as an empty text; a reply with
  // the id alone is a data error, and lastError names the missing kind.
  script(R"({"get":{"exit":0,"stdout":"12\tconcept\n"}})");
  EXPECT_THAT(kgGetNode(transport_, 12), IsOkAndHolds(""));
  script(R"({"get":{"exit":0,"stdout":"12\n"}})");
  EXPECT_THAT(kgGetNode(transport_, 12), ErrorIs(Error::Data));
  EXPECT_EQ(transport_.lastError(), "get 12 输出缺 kind");
}

// A packet is handed on as text, so the command has to refuse output that is not a single object.
// The real reply is checked by its opening members, the scripted ones by their shape.
TEST_F(KgTasksTest, TaskPacketMustBeOneJsonObject) {
  const std::uint64_t task = addNode("task", "Deploy");
  auto packet = kgTaskPacket(transport_, task, 12);
  ASSERT_THAT(packet, IsOk());
  EXPECT_THAT(*packet, StartsWith(R"({"schema_version":"vexlin-agent-retrieval-v1","mode":"task-packet")"));

  // Blanks and line ends around the object are stripped: two spaces, {} and a line feed give
  // exactly {}.
  script(R"({"task-packet":{"exit":0,"stdout":"  {}\n"}})");
  EXPECT_THAT(kgTaskPacket(transport_, 42, 12), IsOkAndHolds("{}"));
  // The three shapes are an unclosed brace, an opening brace without the closing one, and valid
  // JSON that is an array. None holds a quote or backslash, so they can be pasted into the
  // script's JSON string unescaped. The check after the loop sees the message of the last one.
  for (std::string_view bad : {"{", "{ab", "[1]"}) {
    script(fmt::format(R"({{"task-packet":{{"exit":0,"stdout":"{}"}}}})", bad));
    EXPECT_THAT(kgTaskPacket(transport_, 42, 12), ErrorIs(Error::Data));
  }
  EXPECT_EQ(transport_.lastError(), "task-packet meta 42 非 JSON object: [1]");
  // The message quotes at most 200 characters of bad output, so 500 characters of x leave 200 of
  // them in lastError.
  script(fmt::format(R"({{"task-packet":{{"exit":0,"stdout":"{}"}}}})", std::string(500, 'x')));
  EXPECT_THAT(kgTaskPacket(transport_, 42, 12), ErrorIs(Error::Data));
  EXPECT_EQ(transport_.lastError(), "task-packet meta 42 非 JSON object: " + std::string(200, 'x'));
}

// Of eight lines four survive, in input order: ids 42, 9, 10 and 13. The lines with the
// non-numeric id x7, the relation other_task, the status done (id 11) and the missing path and
// title (id 12) are skipped without failing the rest.
TEST(FrontierLines, FieldsOfATaskFrontierLine) {
  const auto tasks = parseFrontierLines(
      "child_task\ta\tb\t42\tstatus=open\treadiness=ready\tdepth=1\tclaimed_by=-\tpath=-\tWrite docs\n"
      "child_task\ta\tb\tx7\tstatus=open\treadiness=ready\n"
      "other_task\ta\tb\t8\tstatus=open\treadiness=ready\n"
      "related_task\ta\tb\t9\tblocked\tTitle\twith tab\n"
      "failed_task\ta\tb\t10\treadiness=soon\tdepth=3\tclaimed_by=bob\tpath=p/q\tT\\x41\n"
      "child_task\ta\tb\t11\tstatus=done\treadiness=ready\tT\n"
      "child_task\ta\tb\t12\tstatus=open\treadiness=ready\tdepth=2\tclaimed_by=-\n"
      "child_task\ta\tb\t13\tstatus=open\treadiness=ready\tdepth=x\tclaimed_by=carol\tpath=\t\n");
  ASSERT_EQ(tasks.size(), 4u);
  // The last line shows the fallbacks: depth=x becomes 1, an empty path counts as no path, and an
  // empty title is accepted. The explicit status=open holds even though carol is named as
  // claimant.
  EXPECT_EQ(tasks[3].status, GraphTaskStatus::open);
  EXPECT_EQ(tasks[3].claimedBy, std::optional<std::string>("carol"));
  EXPECT_EQ(tasks[3].depth, 1u);
  EXPECT_FALSE(tasks[3].path.has_value());
  EXPECT_EQ(tasks[3].title, "");
  EXPECT_EQ(tasks[0].id, 42u);
  EXPECT_EQ(tasks[0].status, GraphTaskStatus::open);
  EXPECT_EQ(tasks[0].readiness, GraphTaskReadiness::ready);
  EXPECT_EQ(tasks[0].depth, 1u);
  // A dash in claimed_by or path means no value, not a one-character name.
  EXPECT_FALSE(tasks[0].claimedBy.has_value());
  EXPECT_FALSE(tasks[0].path.has_value());
  EXPECT_EQ(tasks[0].title, "Write docs");
  EXPECT_EQ(tasks[1].id, 9u);
  EXPECT_EQ(tasks[1].relation, FrontierRelation::related_task);
  // A related_task line carries a bare word, here blocked, instead of key=value fields. Depth
  // falls back to 1, and what follows the word is the title, including its tab.
  EXPECT_EQ(tasks[1].readiness, GraphTaskReadiness::blocked);
  EXPECT_EQ(tasks[1].depth, 1u);
  EXPECT_EQ(tasks[1].title, "Title\twith tab");
  EXPECT_EQ(tasks[2].id, 10u);
  EXPECT_EQ(tasks[2].relation, FrontierRelation::failed_task);
  // The unknown word soon is read as missing_dependencies, so a task is not taken for ready by
  // mistake.
  EXPECT_EQ(tasks[2].readiness, GraphTaskReadiness::missing_dependencies);
  EXPECT_EQ(tasks[2].depth, 3u);
  EXPECT_EQ(tasks[2].claimedBy, std::optional<std::string>("bob"));
  // This line has no status field and names bob as claimant, and its status comes out as claimed.
  // Its title is also unescaped: T\x41 gives TA.
  EXPECT_EQ(tasks[2].status, GraphTaskStatus::claimed);
  EXPECT_EQ(tasks[2].path, std::optional<std::string>("p/q"));
  EXPECT_EQ(tasks[2].title, "TA");
}

// The kg-7 in the opening tag and in the TaskUpdate instruction must be the same id, because the
// reader of the block closes the task with it. The title stands between the instructions and the
// packet.
TEST(AssignedTask, BlockNamesTheTaskTheOwnerAndThePacket) {
  const std::string block = renderAssignedTask(7, "worker-1", "Write docs", "{}");
  EXPECT_THAT(block, StartsWith("<assigned-task id=\"kg-7\">You have claimed this task from the "
                                "team's shared task list as worker-1. Read the bounded"));
  EXPECT_THAT(block, HasSubstr("TaskUpdate(taskId: \"kg-7\", status: \"completed\""));
  EXPECT_THAT(block, testing::EndsWith(
                         "Never delete a persistent KG task.\n\nWrite docs\n<task-packet>{}"
                         "</task-packet>\n</assigned-task>"));
}

// Follows ownership through the store: while lead holds the claim, another name can neither claim
// nor release the task, and after lead releases it the other name can claim it.
TEST_F(KgTasksTest, ClaimReleaseCloseAndTheFrontierOnTheSideTool) {
  const std::uint64_t root = addNode("task", "root");
  const std::uint64_t a = addNode("task", "A");
  const std::uint64_t b = addNode("task", "B\tb");
  contain(root, a);
  contain(root, b);

  ASSERT_THAT(kgTaskClaim(transport_, a, "lead"), IsOk());
  EXPECT_THAT(kgTaskClaim(transport_, a, "other"), ErrorIs(Error::Data));
  EXPECT_EQ(transport_.lastError(), "vexlin: error: ClaimHeld");
  EXPECT_THAT(kgTaskRelease(transport_, a, "other"), ErrorIs(Error::Data));
  ASSERT_THAT(kgTaskRelease(transport_, a, "lead"), IsOk());
  ASSERT_THAT(kgTaskClaim(transport_, a, "other"), IsOk());

  // Claimed tasks stay in the frontier with their claimant. The tab in B's title must survive the
  // tab-separated reply without being split into another field.
  auto frontier = kgTaskFrontier(transport_, root);
  ASSERT_THAT(frontier, IsOk());
  ASSERT_EQ(frontier->size(), 2u);
  EXPECT_EQ((*frontier)[0].id, a);
  EXPECT_EQ((*frontier)[0].status, GraphTaskStatus::claimed);
  EXPECT_EQ((*frontier)[0].claimedBy, std::optional<std::string>("other"));
  EXPECT_EQ((*frontier)[1].title, "B\tb");

  ASSERT_THAT(kgTaskClose(transport_, b, TaskCloseOutcome::failed, "no way", "lead"), IsOk());
  // The evidence text gains a prefix naming the task and the outcome before it is passed on. The
  // -- ends the options, so the id and the outcome after it are read as plain arguments.
  auto argv = dir_.read(dir_.file("argv.log"));
  EXPECT_THAT(argv, HasSubstr(fmt::format(
                        R"(["task-close","{}","--by","lead","--evidence-text","task {} failure evidence: no way","--","{}","failed"])",
                        *transport_.storePath, b, b)));
  frontier = kgTaskFrontier(transport_, root);
  ASSERT_THAT(frontier, IsOk());
  // A failed task is still listed, now under the failed_task relation. A frontier request for root
  // 999 is an error, not an empty list.
  EXPECT_EQ((*frontier)[1].relation, FrontierRelation::failed_task);
  EXPECT_THAT(kgTaskFrontier(transport_, 999), ErrorIs(Error::Data));
}

// A neighbours reply of the retrieval schema with `edges` concept edges from node 1.
std::string neighbours(int edges, std::string_view extraNode = "") {
  std::string e, n(extraNode);
  // Edge i has id 100 + i and points at node 10 + i, so neighbours(5) gives edges 100 to 104 and
  // nodes 10 to 14.
  for (int i = 0; i < edges; ++i) {
    if (i != 0) e += ',';
    fmt::format_to(std::back_inserter(e),
                   R"({{"id":{0},"rel":"acts_on","src":1,"dst":{1},"direction":"outgoing","props":{{"state":"tentative"}}}})",
                   100 + i, 10 + i);
    // The comma depends on the node list being empty, not on i, since extraNode may already stand
    // in front of the first generated node.
    if (!n.empty()) n += ',';
    fmt::format_to(std::back_inserter(n),
                   R"({{"id":{},"kind":"concept","text":"c","status":{{"current_generation":true,"deprecated_by":null}}}})",
                   10 + i);
  }
  return fmt::format(
      R"({{"schema_version":"vexlin-agent-retrieval-v1","mode":"neighbors","query":{{"root_id":1}},"summary":{{"truncated":false}},"root":{{"id":1,"kind":"task","status":{{"current_generation":true,"deprecated_by":null}}}},"edges":[{}],"nodes":[{}]}})",
      e, n);
}

TEST_F(KgTasksTest, AssociationsStopAtFourAndFetchFourLabels) {
  // One scripted reply serves the label reads. Its text has blanks on both sides, which the label
  // must lose: it becomes src/a.c.
  script(R"({"get":{"exit":0,"stdout":"10\tconcept\t  src/a.c \n"}})");
  RetrievalMetrics metrics;
  auto read = kgReadAssociations(transport_, neighbours(5), 1, metrics);
  ASSERT_THAT(read, IsOk());
  // Cutting five edges down to four is not reported as truncated; that status follows the reply's
  // own summary flag, as the next block shows. The fourth association is therefore node 13, and
  // node 14 is left out without a label read.
  EXPECT_EQ(read->status, AssociationStatus::ok);
  ASSERT_EQ(read->associations.size(), 4u);
  EXPECT_EQ(read->associations[3].targetNodeId, 13u);
  EXPECT_EQ(read->associations[0].label, "src/a.c");
  EXPECT_EQ(metrics.subprocessCallsLowerBound, 4u);
  EXPECT_THAT(verbs(), ElementsAre("init", "get", "get", "get", "get"));

  std::string truncated = neighbours(1);
  // The counts 17 here and 16 below are the exact lengths of the replaced texts. If a text changes
  // without its count, the reply stops being valid JSON and the status comes out for the wrong
  // reason.
  truncated.replace(truncated.find(R"("truncated":false)"), 17, R"("truncated":true)");
  EXPECT_EQ(kgReadAssociations(transport_, truncated, 1, metrics)->status, AssociationStatus::truncated);
  EXPECT_EQ(kgReadAssociations(transport_, "{", 1, metrics)->status, AssociationStatus::invalid);
  std::string noRel = neighbours(1);
  noRel.replace(noRel.find(R"("rel":"acts_on",)"), 16, "");
  EXPECT_EQ(kgReadAssociations(transport_, noRel, 1, metrics)->status, AssociationStatus::invalid);
}

TEST_F(KgTasksTest, VerifiedEvidenceReadsTheFirstTwoIdsOnly) {
  const std::uint64_t v = addNode("verification", "  tests pass  ");
  const std::uint64_t c = addNode("concept", "not a verification");
  RetrievalMetrics metrics;
  // The third id would be readable evidence, so a result of one entry proves that reading stops
  // after two ids. The concept node costs a call and counts as an excerpt failure, but does not
  // fail the whole read.
  const std::uint64_t ids[] = {v, c, v};
  auto read = kgReadVerifiedEvidence(transport_, ids, metrics);
  ASSERT_THAT(read, IsOk());
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].text, "tests pass");
  EXPECT_EQ(metrics.subprocessCallsLowerBound, 2u);
  EXPECT_EQ(metrics.evidenceExcerptFailures, 1u);
}

}  // namespace
}  // namespace engine::tools
