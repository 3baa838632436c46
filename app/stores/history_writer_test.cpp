#include "app/stores/history_writer.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "app/base/io.h"
#include "app/stores/budget.h"
#include "app/stores/history_file_store.h"
#include "app/stores/history_sample_test.h"
#include "app/stores/persist.h"
#include "app/stores/store_folder_test.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using testing_support::TempDir;

// An hour: bytes nobody waits for are not written while a test runs, unless it asks.
constexpr std::uint64_t kNeverByItself = 3'600'000'000'000;

// The store over a temporary folder through a FaultingIo, which counts the replaces (renames)
// and fsyncs, and a writer thread over it.
class HistoryWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(openStoreFolder(tmp_, faulting_, folder_, store_));
  }
  void TearDown() override {
    stopHistoryWriter(writer_);
    ::close(folder_);
  }
  void start(std::uint64_t coalesceNs = kNeverByItself,
             StoreWriteOutcome (*write)(HistoryFileStore*, const char*, std::size_t) = &writeWorkbenchHistory) {
    HistoryWriterOptions options;
    options.store = &store_;
    options.write = write;
    options.wakeContext = &wakes_;
    options.wake = [](void* c) { static_cast<std::atomic<int>*>(c)->fetch_add(1); };
    options.coalesceNs = coalesceNs;
    auto w = startHistoryWriter(options);
    ASSERT_TRUE(w.has_value());
    writer_ = *w;
    store_.writer = writer_;
  }
  std::uint64_t submit(std::string_view bytes, bool urgent = false) {
    auto seq = submitHistoryBytes(*writer_, bytes.data(), bytes.size(), urgent);
    EXPECT_TRUE(seq.has_value());
    return seq.value_or(0);
  }
  std::string storeFile() const { return TempDir::read(tmp_.file(std::string(kHistoryStoreFileName))); }
  std::uint64_t replaces() const { return faulting_.count(IoOp::renameAt); }

  TempDir tmp_;
  int folder_ = -1;
  FaultingIo faulting_{posixStoreIo()};
  HistoryFileStore store_;
  HistoryWriter* writer_ = nullptr;
  std::atomic<int> wakes_{0};
};

// The saves handed over before anyone waits make one write, of the newest bytes; the waiter of
// an older save is answered by that write, and the writes come back to the UI thread in order.
TEST_F(HistoryWriterTest, SavesThatWaitTogetherMakeOneWriteOfTheNewestBytes) {
  start();
  const std::uint64_t first = submit("first state");
  (void)submit("second state");
  const std::uint64_t third = submit("third state");
  EXPECT_EQ(replaces(), 0u);
  EXPECT_TRUE(historyWriterBusy(*writer_));

  EXPECT_EQ(waitForHistoryWrite(*writer_, first), kStoreWritten);
  EXPECT_EQ(replaces(), 1u);
  EXPECT_EQ(faulting_.count(IoOp::fsync), 3u);
  EXPECT_EQ(storeFile(), "third state");
  EXPECT_EQ(historyWriterCounts(*writer_).replaced, 2u);

  // A later save is a write of its own, after the first.
  const std::uint64_t fourth = submit("fourth state", true);
  EXPECT_EQ(waitForHistoryWrite(*writer_, fourth), kStoreWritten);
  EXPECT_EQ(replaces(), 2u);
  EXPECT_EQ(storeFile(), "fourth state");
  EXPECT_FALSE(historyWriterBusy(*writer_));
  // Each write asks the UI thread to take its outcome (the wake follows the waiter's answer).
  for (int i = 0; i < 5000 && wakes_.load() < 2; ++i) ::usleep(1000);
  EXPECT_EQ(wakes_.load(), 2);

  HistoryWriteOutcome outcomes[4];
  ASSERT_EQ(takeHistoryWriteOutcomes(*writer_, outcomes, 4), 2u);
  EXPECT_EQ(outcomes[0].seq, third);
  EXPECT_EQ(outcomes[1].seq, fourth);
  EXPECT_EQ(outcomes[0].outcome, kStoreWritten);
  EXPECT_EQ(takeHistoryWriteOutcomes(*writer_, outcomes, 4), 0u);
}

// Bytes nobody waits for are written once the coalescing time has passed.
// A block handed over is written as it stands; once written or replaced by newer bytes it is
// kept as the spare (one) or freed through its own allocator with its whole size; the spare is
// given back only for its size and allocator, and the stop frees it. A refused block stays the
// caller's.
TEST_F(HistoryWriterTest, AHandedOverBlockIsWrittenThenKeptAsTheSpareOrFreedByItsOwner) {
  start();
  TestStateAllocator owner;
  TestStateAllocator other;
  const auto block = [&](std::string_view bytes) {
    char* b = static_cast<char*>(owner.allocator().allocate(64, 1));
    std::memcpy(b, bytes.data(), bytes.size());
    return b;
  };
  char* replaced = block("older state");
  auto first = submitHistoryBlock(*writer_, replaced, 64, 11, owner.allocator());
  ASSERT_TRUE(first.has_value());
  // The first, replaced, is kept as the spare; with it kept, the next block replaced is freed
  // at once.
  char* middle = block("middle state");
  ASSERT_TRUE(submitHistoryBlock(*writer_, middle, 64, 12, owner.allocator()).has_value());
  char* newest = block("newest state, longer");
  auto second = submitHistoryBlock(*writer_, newest, 64, 20, owner.allocator());
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(owner.holds(middle));

  EXPECT_EQ(waitForHistoryWrite(*writer_, *first), kStoreWritten);
  EXPECT_EQ(storeFile(), "newest state, longer");
  settleHistoryWriter(writer_);
  // The replaced block is the spare; the written one, with a spare kept already, is freed.
  EXPECT_EQ(owner.liveBlocks(), 1u);
  EXPECT_FALSE(owner.holds(newest));
  EXPECT_EQ(takeHistorySpareBlock(*writer_, 32, owner.allocator()), nullptr);
  EXPECT_EQ(takeHistorySpareBlock(*writer_, 64, other.allocator()), nullptr);
  char* spare = takeHistorySpareBlock(*writer_, 64, owner.allocator());
  EXPECT_EQ(spare, replaced);
  EXPECT_EQ(takeHistorySpareBlock(*writer_, 64, owner.allocator()), nullptr);

  EXPECT_EQ(submitHistoryBlock(*writer_, spare, 64, 0, owner.allocator()).error(), Error::InvalidArgument);
  EXPECT_EQ(submitHistoryBlock(*writer_, spare, 64, 65, owner.allocator()).error(), Error::InvalidArgument);
  EXPECT_TRUE(owner.holds(spare));
  std::memcpy(spare, "third", 5);
  auto third = submitHistoryBlock(*writer_, spare, 64, 5, owner.allocator(), true);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(waitForHistoryWrite(*writer_, *third), kStoreWritten);
  EXPECT_EQ(storeFile(), "third");
  stopHistoryWriter(writer_);
  writer_ = nullptr;
  store_.writer = nullptr;
  EXPECT_EQ(owner.liveBlocks(), 0u);
}

// A settled writer holds no block but its spare: a written block it does not keep is back with
// its owner before the write counts as finished, even when that owner's free takes a while. The
// stop writes a block still waiting and gives every block back.
TEST_F(HistoryWriterTest, ASettledWriterHasGivenBackEveryBlockButTheSpare) {
  start();
  struct SlowOwner {
    TestStateAllocator counted;
    StateAllocator allocator;
  } owner;
  owner.allocator.context = &owner;
  owner.allocator.allocateFn = [](void* c, std::size_t size, std::size_t alignment) {
    return static_cast<SlowOwner*>(c)->counted.allocator().allocate(size, alignment);
  };
  owner.allocator.remapFn = [](void*, void*, std::size_t, std::size_t, std::size_t) -> void* { return nullptr; };
  owner.allocator.freeFn = [](void* c, void* block, std::size_t size, std::size_t alignment) {
    ::usleep(20'000);
    static_cast<SlowOwner*>(c)->counted.allocator().free(block, size, alignment);
  };
  for (const char* bytes : {"kept as the spare", "freed once written"}) {
    char* b = static_cast<char*>(owner.allocator.allocate(64, 1));
    const std::size_t n = std::strlen(bytes);
    std::memcpy(b, bytes, n);
    auto seq = submitHistoryBlock(*writer_, b, 64, n, owner.allocator, true);
    ASSERT_TRUE(seq.has_value());
    EXPECT_EQ(waitForHistoryWrite(*writer_, *seq), kStoreWritten);
    settleHistoryWriter(writer_);
    EXPECT_EQ(owner.counted.liveBlocks(), 1u) << bytes;
  }
  EXPECT_EQ(storeFile(), "freed once written");
  // A block still waiting at the stop is written, then freed with the spare.
  char* last = takeHistorySpareBlock(*writer_, 64, owner.allocator);
  ASSERT_NE(last, nullptr);
  std::memcpy(last, "waiting at the stop", 19);
  ASSERT_TRUE(submitHistoryBlock(*writer_, last, 64, 19, owner.allocator).has_value());
  stopHistoryWriter(writer_);
  writer_ = nullptr;
  store_.writer = nullptr;
  EXPECT_EQ(storeFile(), "waiting at the stop");
  EXPECT_EQ(owner.counted.liveBlocks(), 0u);
}

// What the file a replace held open reads once the replace returned (the writer has not reported
// the outcome yet), and whether one was held.
struct HeldAfterReplace {
  bool held = false;
  std::string reads;
};
HeldAfterReplace gHeld;

// Whether an open file of this process is a history store file that is no longer in any folder.
bool holdsARemovedStoreFile() {
  const std::string self = "/proc/self/fd";
  for (int fd = 0; fd < 4096; ++fd) {
    char target[4096];
    const ssize_t n = ::readlink((self + "/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string_view link(target, static_cast<std::size_t>(n));
    if (link.find(kHistoryStoreFileName) != std::string_view::npos && link.ends_with(" (deleted)")) return true;
  }
  return false;
}

// A replace made by the writer thread takes the old file's name with the rename but keeps the
// file itself open (it still reads the old bytes) until the outcome is reported; a settled
// writer holds no file, and no removed store file stays open. A replace made without the writer
// holds nothing at all.
TEST_F(HistoryWriterTest, TheReplacedFileIsClosedAfterTheOutcomeNotInsideTheRename) {
  start(kNeverByItself, [](HistoryFileStore* store, const char* bytes, std::size_t length) {
    const StoreWriteOutcome outcome = writeWorkbenchHistory(store, bytes, length);
    gHeld = {};
    if (store->replacedFile >= 0) {
      gHeld.held = true;
      char buffer[64] = {};
      const ssize_t n = ::pread(store->replacedFile, buffer, sizeof buffer, 0);
      if (n > 0) gHeld.reads.assign(buffer, static_cast<std::size_t>(n));
    }
    return outcome;
  });
  const std::uint64_t first = submit("the first history", true);
  EXPECT_EQ(waitForHistoryWrite(*writer_, first), kStoreWritten);
  settleHistoryWriter(writer_);
  EXPECT_FALSE(gHeld.held);  // nothing was there to replace
  for (const char* next : {"the second history", "the third history"}) {
    const std::string before = storeFile();
    const std::uint64_t seq = submit(next, true);
    EXPECT_EQ(waitForHistoryWrite(*writer_, seq), kStoreWritten);
    settleHistoryWriter(writer_);
    EXPECT_TRUE(gHeld.held) << next;
    EXPECT_EQ(gHeld.reads, before);
    EXPECT_EQ(storeFile(), next);
    EXPECT_EQ(store_.replacedFile, -1);
    EXPECT_FALSE(holdsARemovedStoreFile());
  }
  stopHistoryWriter(writer_);
  writer_ = nullptr;
  store_.writer = nullptr;
  ASSERT_TRUE(replaceWorkbenchHistoryFile(store_, "written without the writer").has_value());
  EXPECT_EQ(store_.replacedFile, -1);
  EXPECT_FALSE(holdsARemovedStoreFile());
  EXPECT_EQ(storeFile(), "written without the writer");
}

TEST_F(HistoryWriterTest, BytesNobodyWaitsForAreWrittenInTheirOwnTime) {
  start(1'000'000);  // 1 ms
  (void)submit("on its own");
  for (int i = 0; i < 5000 && historyWriterBusy(*writer_); ++i) ::usleep(1000);
  EXPECT_FALSE(historyWriterBusy(*writer_));
  EXPECT_EQ(replaces(), 1u);
  EXPECT_EQ(storeFile(), "on its own");
}

// A failed write is reported as failed (the old file stands), an unconfirmed flush as unknown;
// neither is reported as written, to the waiter or to the UI thread.
TEST_F(HistoryWriterTest, AFailedWriteIsReportedAsFailedNotAsWritten) {
  start();
  ASSERT_EQ(waitForHistoryWrite(*writer_, submit("old")), kStoreWritten);
  struct Case {
    const char* name;
    std::uint32_t fsync;
    StoreWriteOutcome want;
    const char* file;
  };
  for (const Case& c : {Case{"temporary flush", 1, kStoreWriteFailed, "old"},
                        Case{"final flush", 2, kStoreWriteUnknown, "new"}}) {
    SCOPED_TRACE(c.name);
    faulting_.arm(IoOp::fsync, c.fsync, PlatformError::IoFailed);
    EXPECT_EQ(waitForHistoryWrite(*writer_, submit("new")), c.want);
    faulting_.disarm();
    EXPECT_EQ(storeFile(), c.file);
  }
  HistoryWriteOutcome outcomes[4];
  ASSERT_EQ(takeHistoryWriteOutcomes(*writer_, outcomes, 4), 3u);
  EXPECT_EQ(outcomes[1].outcome, kStoreWriteFailed);
  EXPECT_EQ(outcomes[2].outcome, kStoreWriteUnknown);
}

// The stop writes what still waits; every other operation of the store waits for the writer,
// so a recovery commit never runs beside a write.
TEST_F(HistoryWriterTest, TheStopAndTheStoresOtherOperationsWriteWhatWaitsFirst) {
  start();
  (void)submit("waiting at the stop");
  stopHistoryWriter(writer_);
  writer_ = nullptr;
  store_.writer = nullptr;
  EXPECT_EQ(storeFile(), "waiting at the stop");
  EXPECT_EQ(replaces(), 1u);

  start();
  (void)submit("written before the commit");
  const std::string recovered = "recovered";
  EXPECT_EQ(commitRecoveredWorkbenchHistory(&store_, recovered.data(), recovered.size()), kStoreWritten);
  EXPECT_EQ(storeFile(), "recovered");
  EXPECT_FALSE(historyWriterBusy(*writer_));
  // The commit kept the writer's file as its backup: the write came first.
  bool backup = false;
  const IoInterface posix = posixStoreIo();
  struct Seen {
    const TempDir* dir;
    bool* backup;
  } seen{&tmp_, &backup};
  (void)posix.operations->listAt(
      posix.context, folder_,
      [](void* u, Text name, EntryKind) {
        auto* s = static_cast<Seen*>(u);
        const std::string n(name.data, name.size);
        if (n.ends_with(".bak") && TempDir::read(s->dir->file(n)) == "written before the commit") *s->backup = true;
      },
      &seen);
  EXPECT_TRUE(backup);
}

// The save path with the writer installed: the saves of a turn go out as one write, made on the
// writer's thread; a durable save waits for its write and reports its failure; a failure of a
// save nobody waited for reaches the health when the UI thread takes the outcomes.
class PersistWithWriterTest : public HistoryWriterTest {
 protected:
  void SetUp() override {
    HistoryWriterTest::SetUp();
    sample_ = testing_sample::makeSampleWorkbench(systemStateAllocator());
    sample_->task7().title = sample_->keep("first task");
    wb().historyFile = historyFileAccessFor(&store_);
    wb().historyHealth = 1;
    ASSERT_TRUE(createKnownSecretRecord(wb()).has_value());
    start();
    wb().historyWriter = writer_;
  }
  void TearDown() override {
    releaseKnownSecretRecord(wb());
    wb().historyWriter = nullptr;
    HistoryWriterTest::TearDown();
  }
  Workbench& wb() { return *sample_->wb; }
  std::unique_ptr<testing_sample::SampleWorkbench> sample_;
};

TEST_F(PersistWithWriterTest, TheSavesOfATurnMakeOneWrite) {
  const std::uint64_t saves = wb().historySaves;
  // Create, run, the Run's events and its end: four saves, none waits.
  for (const char* title : {"created", "running", "a tool ran", "finished"}) {
    sample_->task7().title = sample_->keep(title);
    ASSERT_TRUE(persistWorkbench(wb()).has_value());
  }
  EXPECT_EQ(wb().historySaves, saves + 4);
  EXPECT_EQ(replaces(), 0u);
  // The checkpoint's save at the end waits for its bytes: one write carries all five.
  sample_->task7().title = sample_->keep("folded");
  ASSERT_TRUE(persistWorkbenchDurably(wb()).has_value());
  EXPECT_EQ(replaces(), 1u);
  EXPECT_EQ(faulting_.count(IoOp::fsync), 3u);
  EXPECT_NE(storeFile().find("folded"), std::string::npos);
  EXPECT_EQ(wb().historyHealth, kHistoryHealthReady);
}

TEST_F(PersistWithWriterTest, FailedWritesReachTheHealthAndADurableSaveReportsThem) {
  // A durable save whose write fails returns the failure, with health write_failed.
  faulting_.arm(IoOp::fsync, 1, PlatformError::IoFailed);
  const std::uint64_t revision = wb().revision;
  EXPECT_EQ(persistWorkbenchDurably(wb()).error(), Error::TaskPersistenceFailed);
  EXPECT_EQ(wb().historyHealth, kHistoryHealthWriteFailed);
  EXPECT_EQ(wb().revision, revision + 1);
  EXPECT_NE(::faccessat(folder_, std::string(kHistoryStoreFileName).c_str(), F_OK, 0), 0);

  // The next one succeeds: ready again.
  ASSERT_TRUE(persistWorkbenchDurably(wb()).has_value());
  EXPECT_EQ(wb().historyHealth, kHistoryHealthReady);

  // A save nobody waits for returns at once; its unconfirmed write turns up as outcome_unknown
  // once the UI thread takes the outcomes, and raises the revision.
  faulting_.arm(IoOp::fsync, 2, PlatformError::IoFailed);
  sample_->task7().title = sample_->keep("unconfirmed");
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  EXPECT_EQ(wb().historyHealth, kHistoryHealthReady);
  settleHistoryWriter(writer_);
  faulting_.disarm();
  const std::uint64_t before = wb().revision;
  absorbHistoryWriteOutcomes(wb());
  EXPECT_EQ(wb().historyHealth, kHistoryHealthOutcomeUnknown);
  EXPECT_EQ(wb().revision, before + 1);
}

// A requested save with the writer is owed, not encoded: the next save carries it; left alone,
// the writer's reminder wakes the UI thread once the coalescing time is up, and the owed save is
// made then. Several requests make one save. A flush is on disk when it returns.
TEST_F(PersistWithWriterTest, ARequestedSaveIsOwedUntilTheNextSaveOrItsReminder) {
  const std::uint64_t saves = wb().historySaves;
  requestWorkbenchSave(wb());
  requestWorkbenchSave(wb());
  EXPECT_EQ(wb().historySaves, saves);
  EXPECT_TRUE(historySaveOutstanding(wb()));
  writeOwedHistorySave(wb());  // its time has not come
  EXPECT_EQ(wb().historySaves, saves);
  // A save of another caller carries it.
  ASSERT_TRUE(persistWorkbenchDurably(wb()).has_value());
  EXPECT_EQ(wb().historySaves, saves + 1);
  EXPECT_EQ(wb().historySaveOwed, 0);
  EXPECT_EQ(replaces(), 1u);

  // With a short coalescing time, the reminder's wake comes and the owed save is made then.
  wb().historyWriter = nullptr;
  stopHistoryWriter(writer_);
  start(2'000'000);  // 2 ms
  wb().historyWriter = writer_;
  const int wakes = wakes_.load();
  sample_->task7().title = sample_->keep("owed and reminded");
  requestWorkbenchSave(wb());
  for (int i = 0; i < 5000 && wakes_.load() == wakes; ++i) ::usleep(1000);
  ASSERT_GT(wakes_.load(), wakes) << "the reminder never woke the UI thread";
  writeOwedHistorySave(wb());
  EXPECT_EQ(wb().historySaves, saves + 2);
  settleHistoryWriter(writer_);
  EXPECT_EQ(replaces(), 2u);
  EXPECT_NE(storeFile().find("owed and reminded"), std::string::npos);
  EXPECT_FALSE(historySaveOutstanding(wb()));

  sample_->task7().title = sample_->keep("flushed");
  flushWorkbenchHistory(wb());
  EXPECT_EQ(replaces(), 3u);
  EXPECT_NE(storeFile().find("flushed"), std::string::npos);
}

// The owed save keeps the time of its first request, so a stream of requests cannot put it off,
// and the shutdown's call makes it at once, before its time has come.
TEST_F(PersistWithWriterTest, AnOwedSaveKeepsItsFirstTimeAndTheShutdownMakesItAtOnce) {
  const std::uint64_t saves = wb().historySaves;
  sample_->task7().title = sample_->keep("owed at shutdown");
  requestWorkbenchSave(wb());
  const std::uint64_t owedSince = wb().historyOwedSinceNs;
  ::usleep(1000);
  requestWorkbenchSave(wb());
  EXPECT_EQ(wb().historyOwedSinceNs, owedSince);
  writeOwedHistorySave(wb());  // its time has not come
  EXPECT_EQ(wb().historySaves, saves);
  writeOwedHistorySave(wb(), true);
  EXPECT_EQ(wb().historySaves, saves + 1);
  EXPECT_FALSE(wb().historySaveOwed);
  settleHistoryWriter(writer_);
  EXPECT_NE(storeFile().find("owed at shutdown"), std::string::npos);
}

// A save refused during a durable write sets the deferred flag; only a write of a later save
// clears it, not the outcome of a write handed over before the refusal.
TEST_F(PersistWithWriterTest, TheDeferredFlagClearsOnlyWithALaterWrite) {
  ASSERT_TRUE(persistWorkbench(wb()).has_value());  // handed over, not yet written
  wb().pendingHistoryBytes = "tracked";
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskBusy);
  EXPECT_EQ(wb().historyPersistDeferred, 1);
  wb().pendingHistoryBytes = nullptr;
  settleHistoryWriter(writer_);
  absorbHistoryWriteOutcomes(wb());
  EXPECT_EQ(wb().historyPersistDeferred, 1);
  ASSERT_TRUE(persistWorkbenchDurably(wb()).has_value());
  EXPECT_EQ(wb().historyPersistDeferred, 0);
}

}  // namespace
}  // namespace app
