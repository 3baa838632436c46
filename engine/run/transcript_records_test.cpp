/*
 * Checks the block-kind helpers, the early release of transcript texts, and the join of worker
 * threads. The worker cases use real threads and real files in a temporary directory: a body fills
 * its own RunWorker, joinRunWorkers waits for it, and only then does the test read the record or
 * look for the file on disk. A case tells a full release from a mere clear by expecting a vector
 * capacity of 0. References returned by startRunWorker are used after the join, which works
 * because the set still owns the workers.
 */
#include "engine/run/transcript_records.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace engine::run {
namespace {

using testing_support::TempDir;

// The label gives first some content, so a test can see that it is released together with the
// path.
WorkerSpool fileSpool(std::string path) {
  WorkerSpool spool;
  spool.present = true;
  spool.kind = WorkerSpoolKind::File;
  spool.path = std::move(path);
  spool.first = "label";
  return spool;
}

// Any failure of stat counts as absent.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

TEST(ContentBlockKindName, WordsOfTheSixKinds) {
  struct Case {
    BlockKind kind;
    std::string_view word;
  };
  const Case cases[] = {{BlockKind::Text, "text"},         {BlockKind::ToolUse, "tool_use"},
                        {BlockKind::ToolResult, "tool_result"}, {BlockKind::Thinking, "thinking"},
                        {BlockKind::Image, "image"},       {BlockKind::ReasoningItem, "reasoning_item"}};
  for (const Case& c : cases) EXPECT_EQ(contentBlockKindName(c.kind), c.word);
  // The six kinds have the values 0 to 5, so 6 is the first one without a word.
  EXPECT_EQ(contentBlockKindName(static_cast<BlockKind>(6)), "invalid");
}

TEST(RequireBlockKind, MatchingKindPassesThrough) {
  ContentBlock block = ContentBlock::toolUse("toolu_1", "Read", "{}");
  // Comparing addresses shows that the caller gets its own block back and not a copy. The block is
  // not const, so this goes through the mutable overload as well as the const one it calls.
  EXPECT_EQ(&requireBlockKind(block, BlockKind::ToolUse), &block);
}

TEST(RequireBlockKindDeathTest, MismatchEndsTheProcessNamingBothKinds) {
  // In this style the child process runs the test binary again from the start instead of
  // continuing from a bare fork, which is the sounder choice when a process may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const ContentBlock block = ContentBlock::text("hello");
  // The text is matched against the child's standard error, where brokenInvariant prints before it
  // aborts.
  EXPECT_DEATH((void)requireBlockKind(block, BlockKind::ToolResult),
               "content block kind mismatch: expected tool_result, found text");
}

TEST(FreeMessageList, ReleasesEveryBlockAndTheSummary) {
  Transcript transcript;
  transcript.messages.push_back(TranscriptMessage{
      .blocks = {ContentBlock::text("question"), ContentBlock::image("image/png", "AAAA")}, .assistant = false});
  transcript.messages.push_back(TranscriptMessage{
      .blocks = {ContentBlock::toolUse("toolu_1", "Read", R"({"file_path":"/x"})")}, .assistant = true});
  transcript.summary = "earlier turns";
  transcript.generation = 7;

  freeMessageList(transcript);
  EXPECT_TRUE(transcript.messages.empty());
  // An emptied vector may keep its storage; 0 shows that the memory was given back.
  EXPECT_EQ(transcript.messages.capacity(), 0U);
  EXPECT_TRUE(transcript.summary.empty());
  EXPECT_EQ(transcript.generation, 7U);  // bookkeeping is not a text to release
}

TEST(FreeMessageList, EmptyListReleasesOnlyItsSummary) {
  Transcript transcript;
  // Despite its wording this text is released: the summary goes even when there are no messages to
  // walk.
  transcript.summary = "kept text";
  freeMessageList(transcript);
  EXPECT_TRUE(transcript.messages.empty());
  EXPECT_TRUE(transcript.summary.empty());
}

TEST(FreeMessageBlocks, ReleasesTheTextsOfEachKind) {
  std::vector<ContentBlock> blocks = {ContentBlock::toolUse("id", "Bash", R"({"command":"ls"})"),
                                      ContentBlock::toolResult("id", "out", true)};
  // Works on a copy, so the list still has all its texts when it is released as a whole below. A
  // ToolUse block is taken because it is the kind whose third text is released too.
  ContentBlock single = blocks[0];
  freeContentBlock(single);
  EXPECT_TRUE(single.first.empty() && single.second.empty() && single.third.empty());
  EXPECT_EQ(single.kind, BlockKind::ToolUse);

  freeMessageBlocks(blocks);
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(blocks.capacity(), 0U);
}

// A worker body that leaves results and one spool file behind, as an early tool call would.
void fillWorker(RunWorker& worker, const std::string& spoolPath, std::atomic<int>& ran) {
  // The pause makes it likely that the join starts while the bodies are still running, so a join
  // that did not wait would be noticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  worker.resultBuffer = "result bytes";
  worker.results.push_back({"a", "b", "c"});
  worker.records.push_back("record");
  worker.spools[0] = fileSpool(spoolPath);
  worker.spools[1].present = true;
  worker.spools[1].first = "in memory";
  // Puts both slots in range for the release; the file spool is in slot 0 and the memory spool in
  // slot 1.
  worker.spoolCount = 2;
  ran.fetch_add(1);
}

TEST(JoinRunWorkers, WaitsForEveryWorkerAndReleasesWhatWasNotHandedOver) {
  TempDir dir;
  const std::string kept = dir.write("kept.out", "loop owns this");
  const std::string dropped = dir.write("dropped.out", "worker leftovers");
  std::atomic<int> ran{0};

  RunWorkerSet set;
  // This reference survives the second start, although that one may grow the vector, because the
  // vector holds pointers to the workers.
  RunWorker& handed = startRunWorker(set, [&](RunWorker& w) { fillWorker(w, kept, ran); });
  RunWorker& notHanded = startRunWorker(set, [&](RunWorker& w) { fillWorker(w, dropped, ran); });
  ASSERT_TRUE(handed.started);
  ASSERT_TRUE(notHanded.started);
  // Set by the starting thread, possibly while the body runs; the body does not touch this flag,
  // and the join reads it on this same thread.
  handed.handedOver = true;

  joinRunWorkers(set);
  EXPECT_EQ(ran.load(), 2);  // the join waited for both bodies
  for (const auto& worker : set.workers) {
    EXPECT_FALSE(worker->thread.joinable());
    EXPECT_EQ(worker->completion.load(), WorkerCompletion::Finished);
  }

  // Handed over: only joined; its texts and its spool file stay with the loop.
  EXPECT_EQ(handed.resultBuffer, "result bytes");
  EXPECT_EQ(handed.results.size(), 1U);
  EXPECT_TRUE(exists(kept));

  // Not handed over: texts released, the file spool deleted, the memory spool's texts cleared.
  EXPECT_TRUE(notHanded.resultBuffer.empty());
  EXPECT_TRUE(notHanded.results.empty());
  EXPECT_TRUE(notHanded.records.empty());
  EXPECT_FALSE(exists(dropped));
  EXPECT_TRUE(notHanded.spools[0].path.empty());
  EXPECT_TRUE(notHanded.spools[0].first.empty());
  EXPECT_FALSE(notHanded.spools[0].present);
  EXPECT_EQ(notHanded.spools[1].first, "in memory");  // a memory spool holds no file to delete
}

TEST(JoinRunWorkers, SpoolFileAlreadyGoneDoesNotStopTheRelease) {
  TempDir dir;
  const std::string second = dir.write("second.err", "still here");
  RunWorkerSet set;
  RunWorker& worker = startRunWorker(set, [&](RunWorker& w) {
    // Nothing here writes gone.out, so its unlink fails. The existing file sits in slot 1, after
    // the failure, to show that the loop goes on.
    w.spools[0] = fileSpool(dir.file("gone.out"));
    w.spools[1] = fileSpool(second);
    w.spoolCount = 2;
  });
  ASSERT_TRUE(worker.started);
  joinRunWorkers(set);
  EXPECT_FALSE(exists(second));
  EXPECT_FALSE(worker.spools[0].present);
  EXPECT_FALSE(worker.spools[1].present);
}

TEST(JoinRunWorkers, OnlyTheCountedSpoolsAreReleased) {
  TempDir dir;
  const std::string uncounted = dir.write("uncounted.out", "x");
  RunWorkerSet set;
  startRunWorker(set, [&](RunWorker& w) {
    // Slot 1 is a complete file spool and would be deleted if visited, but a count of 1 ends the
    // loop after the empty slot 0.
    w.spools[1] = fileSpool(uncounted);
    w.spoolCount = 1;  // only the first slot is in use
  });
  joinRunWorkers(set);
  EXPECT_TRUE(exists(uncounted));
}

TEST(JoinRunWorkers, EmptySetAndSecondJoinAreHarmless) {
  RunWorkerSet set;
  joinRunWorkers(set);
  std::atomic<int> ran{0};
  startRunWorker(set, [&](RunWorker&) { ran.fetch_add(1); });
  joinRunWorkers(set);
  // The first join cleared started, so this one does not wait on a thread again and only repeats
  // the release on an already empty record.
  joinRunWorkers(set);
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
}  // namespace engine::run
