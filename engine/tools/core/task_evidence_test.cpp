/*
 * Checks how finished tool calls become evidence for the one task that counts as in progress, and
 * which rules the evidence store applies to its entries. The fixture ties a task list, a store and
 * a context together by pointer; its tests send calls through record to recordTaskEvidence and
 * read the outcome from the store. The task number of an entry comes from the row id, so kg-42
 * gives 42. The last two suites call the store functions and path helpers directly, without a
 * list.
 */
#include "engine/tools/core/task_evidence.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/core/queued_call.h"
#include "engine/tools/core/task_list.h"
#include "engine/tools/core/tool_context.h"

namespace engine::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

QueuedToolCall done(std::string name, std::string input, std::string output = "ok") {
  QueuedToolCall c;
  c.toolName = std::move(name);
  c.input = std::move(input);
  c.outputText = std::move(output);
  return c;
}

TaskEvidence evidence(std::uint64_t task, TaskEvidenceKind kind, std::string text) {
  return TaskEvidence{task, std::move(text), kind};
}

// An in_progress (or completed) row, claimed by `by` when it is not empty.
SessionTask row(std::string id, SessionTaskStatus status, std::string by) {
  SessionTask r;
  r.id = std::move(id);
  r.status = status;
  // An empty `by` leaves claimedBy absent instead of setting it to an empty name.
  if (!by.empty()) {
    r.claimedBy = std::move(by);
    r.claimSeq = 1;
  }
  return r;
}

// Two rows are in progress, yet kg-42 alone is expected to receive evidence: local-1 lacks the kg-
// form of id and does not make the choice ambiguous, and kg-7 is already completed. Tests that
// need another situation change list.rows before they record.
struct TaskEvidenceTest : ::testing::Test {
  TaskEvidenceTest() {
    list.claimer = "main";
    list.rows.push_back(row("kg-42", SessionTaskStatus::in_progress, "main"));
    list.rows.push_back(row("local-1", SessionTaskStatus::in_progress, ""));
    list.rows.push_back(row("kg-7", SessionTaskStatus::completed, ""));
    context.taskList = &list;
    context.taskEvidence = &store;
    context.workingDirectory = "/work/proj";
  }

  void record(std::vector<QueuedToolCall>& calls) {
    recordTaskEvidence(calls.data(), calls.size(), context);
  }
  // Pushes the calls one by one so that they can be moved. The closing record(v) passes an lvalue
  // vector, for which overload resolution prefers the non-template overload; a const or temporary
  // vector would select this template again and not compile.
  template <typename... Calls>
  void record(Calls&&... calls) {
    std::vector<QueuedToolCall> v;
    (v.push_back(std::forward<Calls>(calls)), ...);
    record(v);
  }

  SessionTaskList list;
  TaskEvidenceStore store;
  ToolContext context;
};

// Read gives one touched entry, Write and NotebookEdit give touched followed by modified, CodeMap
// is stored by its tool name, and Bash leaves nothing. Paths are stored relative to the working
// directory, without a leading "./".
TEST_F(TaskEvidenceTest, RecordsToolsAndFilesOfTheOneTaskInProgress) {
  record(done("Read", R"({"file_path":"/work/proj/src/a.c"})"),
          done("Write", R"({"file_path":"./docs/b.md","content":"x"})"),
          done("CodeMap", R"({"path":"src"})"),
          done("NotebookEdit", R"({"notebook_path":"n.ipynb"})"),
          done("Bash", R"({"command":"ls"})"));
  EXPECT_THAT(store.entries,
              ElementsAre(evidence(42, TaskEvidenceKind::FileTouched, "src/a.c"),
                          evidence(42, TaskEvidenceKind::FileTouched, "docs/b.md"),
                          evidence(42, TaskEvidenceKind::FileModified, "docs/b.md"),
                          evidence(42, TaskEvidenceKind::ToolUsed, "tool:CodeMap"),
                          evidence(42, TaskEvidenceKind::FileTouched, "n.ipynb"),
                          evidence(42, TaskEvidenceKind::FileModified, "n.ipynb")));
}

// The workspace root wins over the working directory, which would not contain this file. Its
// trailing slash must not disturb the match.
TEST_F(TaskEvidenceTest, ProjectDirectoryIsTheBaseWhenSet) {
  context.workspaceRoot = "/work/proj/";
  context.workingDirectory = "/elsewhere";
  record(done("Read", R"({"file_path":"/work/proj/x/y.rs"})"));
  EXPECT_THAT(store.entries, ElementsAre(evidence(42, TaskEvidenceKind::FileTouched, "x/y.rs")));
}

// The first path decodes to single backslashes and must still match C:/Proj in spite of other
// separators and letter case. The rest leave nothing: two hold ".." segments and one lies outside
// the base.
TEST_F(TaskEvidenceTest, DrivePathsCompareWithoutCaseAndEscapesAreDecoded) {
  context.workingDirectory = "C:/Proj";
  record(done("Read", R"({"file_path":"C:\\proj\\src\\a.rs"})"),
          done("Read", R"({"file_path":"../secret"})"),
          done("Read", R"({"file_path":"/etc/passwd"})"),
          done("Read", R"({"file_path":"src/../../x"})"));
  EXPECT_THAT(store.entries, ElementsAre(evidence(42, TaskEvidenceKind::FileTouched, "src/a.rs")));
}

TEST_F(TaskEvidenceTest, FailedPendingAndEmptyCallsLeaveNoEvidence) {
  QueuedToolCall failed = done("CodeMap", "{}");
  failed.isError = true;
  QueuedToolCall waiting = done("Task", "{}");
  waiting.pending = true;
  QueuedToolCall resolved = done("Agent", "{}");
  resolved.status = QueuedCallStatus::Resolved;
  record(std::move(failed), std::move(waiting), std::move(resolved), done("WebFetch", "{}", ""));
  EXPECT_THAT(store.entries, IsEmpty());
}

TEST_F(TaskEvidenceTest, AmbiguousOrForeignTasksGetNothing) {
  // Now kg-42 and kg-43 are both candidates, so neither is chosen.
  list.rows.push_back(row("kg-43", SessionTaskStatus::in_progress, ""));
  record(done("CodeMap", "{}"));
  EXPECT_THAT(store.entries, IsEmpty());

  // A task of another agent is passed over; one without an owner counts.
  list.rows = {row("kg-5", SessionTaskStatus::in_progress, "helper"), row("kg-6", SessionTaskStatus::in_progress, "")};
  record(done("CodeMap", "{}"));
  EXPECT_THAT(store.entries, ElementsAre(evidence(6, TaskEvidenceKind::ToolUsed, "tool:CodeMap")));

  store.entries.clear();
  // A number of 0, or a rest after kg- that is not a number, names no task, even when the row is
  // the only one.
  list.rows = {row("kg-0", SessionTaskStatus::in_progress, "")};
  record(done("CodeMap", "{}"));
  list.rows = {row("kg-x1", SessionTaskStatus::in_progress, "")};
  record(done("CodeMap", "{}"));
  EXPECT_THAT(store.entries, IsEmpty());
}

TEST_F(TaskEvidenceTest, DisabledStoreOrMissingListRecordsNothing) {
  store.enabled = false;
  record(done("CodeMap", "{}"));
  // Enabled again, so that the second call tests the missing list alone.
  store.enabled = true;
  context.taskList = nullptr;
  record(done("CodeMap", "{}"));
  EXPECT_THAT(store.entries, IsEmpty());
}

TEST_F(TaskEvidenceTest, RepeatsAreStoredOnceAndThe65thFileIsDropped) {
  record(done("Read", R"({"file_path":"same.txt"})"), done("Read", R"({"file_path":"same.txt"})"));
  EXPECT_EQ(store.entries.size(), 1u);
  // same.txt already takes one of the 64 places of task 42, so f1.txt to f63.txt fit and f64.txt
  // is the one dropped.
  std::vector<QueuedToolCall> calls;
  for (int i = 1; i <= 64; ++i) calls.push_back(done("Read", fmt::format(R"({{"file_path":"f{}.txt"}})", i)));
  record(calls);
  EXPECT_EQ(store.entries.size(), 64u);
  EXPECT_EQ(droppedEvidenceCount(store, 42), 1u);
  // A broken escape counts as dropped, too.
  record(done("Read", R"({"file_path":"bad\q"})"));
  EXPECT_EQ(droppedEvidenceCount(store, 42), 2u);
}

TEST(TaskEvidenceStore, TextRulesAndLimits) {
  TaskEvidenceStore store;
  addTaskEvidence(store, 1, TaskEvidenceKind::ToolUsed, "  \ttool:X\r\n");
  addTaskEvidence(store, 1, TaskEvidenceKind::ToolUsed, "   ");
  // The literal is split because a hex escape takes in every hex digit that follows: "\x01b" would
  // be the single byte 0x1b.
  addTaskEvidence(store, 1, TaskEvidenceKind::ToolUsed, "a\x01" "b");
  addTaskEvidence(store, 1, TaskEvidenceKind::ToolUsed, "del\x7f");
  addTaskEvidence(store, 1, TaskEvidenceKind::ToolUsed, "\xff\xfe");
  addTaskEvidence(store, 1, TaskEvidenceKind::ToolUsed, std::string(513, 'a'));
  addTaskEvidence(store, 1, TaskEvidenceKind::ToolUsed, std::string(512, 'a'));
  // Kept are the trimmed tool:X and the text of exactly 512 bytes. Blank text, control bytes,
  // invalid UTF-8 and 513 bytes are refused.
  ASSERT_EQ(store.entries.size(), 2u);
  EXPECT_EQ(store.entries[0].text, "tool:X");

  // 256 entries in all: tasks 2..5 fill up to 256, the next entry of any task is dropped.
  for (std::uint64_t task = 2; store.entries.size() < 256; ++task) {
    // Task 1 holds 2 entries, tasks 2 to 4 bring the total to 194 with 64 each, and task 5 adds
    // the 62 that are left.
    for (int i = 0; i < 64 && store.entries.size() < 256; ++i) {
      addTaskEvidence(store, task, TaskEvidenceKind::FileTouched, fmt::format("f{}", i));
    }
  }
  addTaskEvidence(store, 99, TaskEvidenceKind::FileTouched, "late");
  EXPECT_EQ(store.entries.size(), 256u);
  EXPECT_EQ(droppedEvidenceCount(store, 99), 1u);

  // At most 256 tasks are counted.
  for (std::uint64_t task = 1000; task < 1300; ++task) countDroppedEvidence(store, task);
  // Task 99 already has a count, so the 300 tasks above find at most 255 places. 1299 comes last,
  // gets none and reads as 0.
  EXPECT_EQ(store.dropped.size(), 256u);
  EXPECT_EQ(droppedEvidenceCount(store, 1299), 0u);
}

TEST(PathHelpers, DotDotSegmentsAndPrefixes) {
  EXPECT_TRUE(hasDotDotSegment(".."));
  EXPECT_TRUE(hasDotDotSegment("a/../b"));
  EXPECT_TRUE(hasDotDotSegment("a/.."));
  EXPECT_FALSE(hasDotDotSegment("a/..b/c"));
  EXPECT_FALSE(hasDotDotSegment("..."));

  // The path comes first, the prefix second. A match has to end at a segment border, which is why
  // /wx is not under /w. Letter case is ignored for drive and //server paths but counts for /W/x.
  EXPECT_TRUE(isPathPrefix("/w/src", "/w"));
  EXPECT_TRUE(isPathPrefix("/w", "/w"));
  EXPECT_TRUE(isPathPrefix("/w/x", "/"));
  EXPECT_FALSE(isPathPrefix("/wx", "/w"));
  EXPECT_FALSE(isPathPrefix("/W/x", "/w"));
  EXPECT_TRUE(isPathPrefix("C:/Proj/a", "c:/proj"));
  EXPECT_TRUE(isPathPrefix("//Server/Share/a", "//server/share"));
  EXPECT_FALSE(isPathPrefix("/w", "/w/x"));
}

}  // namespace
}  // namespace engine::tools
