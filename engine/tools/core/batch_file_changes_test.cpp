/*
 * Publishes hand-built calls and checks where the effect shows: in the notice, the call itself and
 * the run's change log. The fixture points the queue's reportStatus at collect, which copies each
 * notice into seen_, so a test builds calls, publishes them and then reads seen_. Refused calls
 * come from resolvedCall and get their changes by derivation; the tests of limits and repeated
 * publishing fill the entries themselves. Tests that do not look at the log pass null for it.
 */
#include "engine/tools/core/batch_file_changes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tools/core/tool_context.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

struct SeenNotice {
  std::uint8_t kind = 0;
  std::string toolUseId;
  std::string toolName;
  std::vector<FileChange> changes;
  bool overflowed = false;
  bool lost = false;
};

// The payload is a variant: a notice that holds something else is still recorded, with its kind
// and empty fields, so a size check on the list also catches unexpected notices.
void collect(void* context, const run::RunTag&, const run::RunStatusNotice& notice) {
  auto& seen = *static_cast<std::vector<SeenNotice>*>(context);
  SeenNotice copy;
  copy.kind = notice.kind;
  if (const auto* payload = std::get_if<run::FileChangesPayload>(&notice.payload)) {
    copy.toolUseId = payload->toolUseId;
    copy.toolName = payload->toolName;
    copy.changes.assign(payload->changes.begin(), payload->changes.end());
    copy.overflowed = payload->overflowed;
    copy.lost = payload->lost;
  }
  seen.push_back(std::move(copy));
}

class BatchFileChanges : public testing::Test {
 protected:
  BatchFileChanges() {
    context_.workingDirectory = dir_.path();
    context_.homeDirectory = "/nonexistent-home";
    // The queue keeps a bare pointer to seen_, a member of the same fixture, so the list lives as
    // long as the queue needs it.
    queue_.context = &seen_;
    queue_.reportStatus = collect;
  }

  // Resolved together with an empty fileChanges is what makes the publisher derive changes; a test
  // that wants the call left as it is must alter the status.
  static QueuedToolCall resolvedCall(std::string name, std::string id, std::string input) {
    QueuedToolCall call;
    call.toolName = std::move(name);
    call.toolUseId = std::move(id);
    call.input = std::move(input);
    call.status = QueuedCallStatus::Resolved;
    call.isError = true;
    return call;
  }

  // diffComplete starts out true, so a false in the log's copy must come from the log's own
  // bounds.
  static FileChange change(std::string path, std::optional<std::string> diff = std::nullopt) {
    FileChange c;
    c.locator = {LocatorTag::WorkspacePath, std::move(path)};
    c.unifiedDiff = std::move(diff);
    c.diffComplete = true;
    return c;
  }

  testing_support::TempDir dir_;
  ToolContext context_;
  std::vector<SeenNotice> seen_;
  run::UserMessageQueue queue_;
};

TEST_F(BatchFileChanges, RefusedWriteOfAMissingFileIsCreatedAndRejected) {
  std::vector<QueuedToolCall> calls;
  // Nothing creates new.txt in the temporary directory, so the target counts as missing and the
  // kind is Created, not Modified.
  calls.push_back(resolvedCall("Write", "toolu_1", R"({"file_path":"new.txt","content":"x"})"));
  RunChangeLog log;
  publishBatchFileChanges(calls, context_, queue_, run::RunTag{7}, &log);

  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].kind, static_cast<std::uint8_t>(run::NoticeKind::FileChanges));
  EXPECT_EQ(seen_[0].toolUseId, "toolu_1");
  EXPECT_EQ(seen_[0].toolName, "Write");
  ASSERT_EQ(seen_[0].changes.size(), 1u);
  EXPECT_EQ(seen_[0].changes[0].locator.text, "new.txt");
  EXPECT_EQ(seen_[0].changes[0].kind, FileChangeKind::Created);
  EXPECT_EQ(seen_[0].changes[0].status, FileChangeStatus::Rejected);
  EXPECT_TRUE(calls[0].changesPublished);
  EXPECT_TRUE(calls[0].fileChanges.empty());
  ASSERT_EQ(log.entries.size(), 1u);
  EXPECT_FALSE(log.truncated);
}

TEST_F(BatchFileChanges, RefusedApplyPatchReportsEachOperation) {
  // The raw literals keep each \n as a JSON escape, so the argument has to be decoded before the
  // envelope has lines. Of its five operations the fourth is skipped, and b.txt after it shows
  // that a skipped path does not end the derivation.
  const std::string input =
      R"({"patch":"*** Begin Patch\n*** Add File: a.txt\n+x\n*** Delete File: gone.txt\n)"
      R"(*** Update File: src/old.c\n*** Move to: src/new.c\n@@\n-x\n+y\n)"
      R"(*** Update File: ../outside.txt\n@@\n-x\n*** Update File: b.txt\n@@\n+z\n*** End Patch"})";
  std::vector<QueuedToolCall> calls;
  calls.push_back(resolvedCall("ApplyPatch", "toolu_2", input));
  publishBatchFileChanges(calls, context_, queue_, run::RunTag{7}, nullptr);

  ASSERT_EQ(seen_.size(), 1u);
  const std::vector<FileChange>& changes = seen_[0].changes;
  // "../outside.txt" climbs above the Session directory and is skipped.
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].kind, FileChangeKind::Created);
  EXPECT_EQ(changes[0].locator.text, "a.txt");
  EXPECT_EQ(changes[1].kind, FileChangeKind::Deleted);
  EXPECT_EQ(changes[2].kind, FileChangeKind::Moved);
  EXPECT_EQ(changes[2].locator.text, "src/new.c");
  ASSERT_TRUE(changes[2].fromLocator.has_value());
  EXPECT_EQ(changes[2].fromLocator->text, "src/old.c");
  EXPECT_EQ(changes[3].kind, FileChangeKind::Modified);
  for (const FileChange& c : changes) {
    EXPECT_EQ(c.status, FileChangeStatus::Rejected);
    EXPECT_TRUE(c.diffComplete);
    EXPECT_FALSE(c.unifiedDiff.has_value());
    EXPECT_EQ(c.beforeBytes, 0u);
  }
}

TEST_F(BatchFileChanges, CallsWithoutDerivableChangesSendNothing) {
  std::vector<QueuedToolCall> calls;
  // The three refused calls yield nothing for different reasons: text that is no envelope, neither
  // "patch" nor "input", and a tool that names no file.
  calls.push_back(resolvedCall("ApplyPatch", "a", R"({"patch":"not an envelope"})"));
  calls.push_back(resolvedCall("ApplyPatch", "b", R"({"other":1})"));
  calls.push_back(resolvedCall("Bash", "c", R"({"command":"ls"})"));
  QueuedToolCall ran = resolvedCall("Write", "d", R"({"file_path":"x"})");
  ran.status = QueuedCallStatus::Pending;  // ran: its own (empty) changes stand
  calls.push_back(std::move(ran));
  publishBatchFileChanges(calls, context_, queue_, run::RunTag{7}, nullptr);
  EXPECT_TRUE(seen_.empty());
  // The flag is set even where nothing was sent, so a later pass over the batch leaves these calls
  // alone.
  for (const QueuedToolCall& call : calls) EXPECT_TRUE(call.changesPublished);
}

TEST_F(BatchFileChanges, PublishesACallOnlyOnce) {
  std::vector<QueuedToolCall> calls(1);
  calls[0].toolName = "Edit";
  calls[0].fileChanges.push_back(change("a.txt"));
  publishBatchFileChanges(calls, context_, queue_, run::RunTag{7}, nullptr);
  // The first pass freed a.txt, so b.txt is now the call's single entry. The flag alone keeps it
  // from going out in a second notice.
  calls[0].fileChanges.push_back(change("b.txt"));
  publishBatchFileChanges(calls, context_, queue_, run::RunTag{7}, nullptr);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].changes[0].locator.text, "a.txt");
}

TEST_F(BatchFileChanges, LogStopsAtItsEntryLimitButTheNoticeIsSent) {
  RunChangeLog log;
  // These 4096 entries carry no diffs, so the entry bound is the one that is hit, not the byte
  // bound.
  for (std::size_t i = 0; i < RunChangeLog::kMaxEntries; ++i) log.entries.push_back(change("x"));
  std::vector<QueuedToolCall> calls(1);
  calls[0].toolName = "Edit";
  calls[0].fileChanges.push_back(change("one-too-many.txt"));
  publishBatchFileChanges(calls, context_, queue_, run::RunTag{7}, &log);
  EXPECT_EQ(seen_.size(), 1u);
  EXPECT_EQ(log.entries.size(), RunChangeLog::kMaxEntries);
  EXPECT_TRUE(log.truncated);
}

TEST_F(BatchFileChanges, DiffsPastTheByteBudgetAreDroppedFromTheLogCopy) {
  RunChangeLog log;
  // Four bytes are left: "abcd" brings the total to exactly 8388608, which still fits, while "e"
  // would make 8388609, so its entry is kept without the diff.
  log.totalDiffBytes = RunChangeLog::kMaxDiffBytes - 4;
  std::vector<QueuedToolCall> calls(1);
  calls[0].toolName = "Edit";
  calls[0].fileChanges.push_back(change("fits.txt", "abcd"));
  calls[0].fileChanges.push_back(change("over.txt", "e"));
  publishBatchFileChanges(calls, context_, queue_, run::RunTag{7}, &log);
  ASSERT_EQ(log.entries.size(), 2u);
  EXPECT_EQ(log.entries[0].unifiedDiff, "abcd");
  EXPECT_TRUE(log.entries[0].diffComplete);
  EXPECT_FALSE(log.entries[1].unifiedDiff.has_value());
  EXPECT_FALSE(log.entries[1].diffComplete);
  EXPECT_EQ(log.totalDiffBytes, RunChangeLog::kMaxDiffBytes);
  EXPECT_TRUE(log.truncated);
  // The notice carried the diffs whole.
  EXPECT_EQ(seen_[0].changes[1].unifiedDiff, "e");
}

TEST_F(BatchFileChanges, OverflowedCallPublishesItsChangesAndMarksTheLog) {
  RunChangeLog log;
  std::vector<QueuedToolCall> calls(1);
  calls[0].toolName = "ApplyPatch";
  for (std::size_t i = 0; i < kMaxChangesPerCall; ++i) {
    calls[0].fileChanges.push_back(change("f" + std::to_string(i)));
  }
  // 64 entries are far below the log's 4096, so truncated comes from the call's own overflow here:
  // changes were already missing before the log was reached.
  calls[0].changesOverflowed = true;
  publishBatchFileChanges(calls, context_, queue_, run::RunTag{7}, &log);
  ASSERT_EQ(seen_.size(), 1u);
  EXPECT_EQ(seen_[0].changes.size(), kMaxChangesPerCall);
  EXPECT_TRUE(seen_[0].overflowed);
  EXPECT_EQ(log.entries.size(), kMaxChangesPerCall);
  EXPECT_TRUE(log.truncated);
}

}  // namespace
}  // namespace engine::tools
