#include "app/stores/blob_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/budget.h"
#include "app/stores/history_file_store.h"
#include "app/stores/history_sample_test.h"
#include "app/stores/history_vocabulary.h"
#include "platform/crypto/sha256.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using testing_sample::makeSampleWorkbench;

constexpr std::uint64_t kTask = 7;
constexpr std::uint64_t kGeneration = 9007199254740993ULL;  // the sample's Run 11
constexpr std::uint64_t kMovedOrder = 4;                    // its change without an artifact

struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool running = false, open = false;
};

void holdWorker(void* ctx) {
  auto* g = static_cast<Gate*>(ctx);
  std::unique_lock lock(g->mutex);
  g->running = true;
  g->changed.notify_all();
  g->changed.wait(lock, [&] { return g->open; });
}

std::vector<std::string> listNames(const std::string& path) {
  std::vector<std::string> out;
  const IoInterface posix = posixStoreIo();
  int fd = -1;
  if (failed(posix.operations->openDirectoryAt(posix.context, kIoCurrentDirectory, Text(path), &fd))) return out;
  (void)posix.operations->listAt(
      posix.context, fd,
      [](void* user, Text name, EntryKind) { static_cast<std::vector<std::string>*>(user)->emplace_back(name.view()); },
      &out);
  ::close(fd);
  return out;
}

// Forwards to another allocator and looks into each block of one size as it is freed: how many
// were freed, and how many still held a byte other than zero.
struct WipeWatch {
  const StateAllocator* inner = nullptr;
  std::size_t watched = 0;
  int freed = 0, dirty = 0;
  StateAllocator allocator() {
    StateAllocator a;
    a.context = this;
    a.allocateFn = [](void* c, std::size_t size, std::size_t alignment) {
      return static_cast<WipeWatch*>(c)->inner->allocate(size, alignment);
    };
    a.remapFn = [](void* c, void* block, std::size_t oldSize, std::size_t alignment, std::size_t newSize) {
      return static_cast<WipeWatch*>(c)->inner->remap(block, oldSize, alignment, newSize);
    };
    a.freeFn = [](void* c, void* block, std::size_t size, std::size_t alignment) {
      auto& w = *static_cast<WipeWatch*>(c);
      if (size == w.watched) {
        ++w.freed;
        const auto* bytes = static_cast<const unsigned char*>(block);
        if (std::any_of(bytes, bytes + size, [](unsigned char b) { return b != 0; })) ++w.dirty;
      }
      w.inner->free(block, size, alignment);
    };
    return a;
  }
};

class BlobWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp_.file("blobs").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp_.file("workbench").c_str(), 0700), 0);
    blobFolder_ = ::open(tmp_.file("blobs").c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    historyFolder_ = ::open(tmp_.file("workbench").c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(blobFolder_, 0);
    ASSERT_GE(historyFolder_, 0);
    auto q = createJobQueue(posixStoreIo(), systemStateAllocator(), 1, 16);
    ASSERT_TRUE(q.has_value());
    queue_ = *q;
    store_.io = posixStoreIo();
    store_.allocator = allocator_.allocator();
    store_.folder = blobFolder_;
    store_.wakeContext = &wakes_;
    store_.wake = [](void* ctx) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); };
    store_.submitContext = queue_;
    store_.open = true;

    sample_ = makeSampleWorkbench(systemStateAllocator());
    // The sample's title is not UTF-8, which the history refuses to write.
    sample_->task7().title = sample_->keep("first task");
    ASSERT_TRUE(createKnownSecretRecord(wb()).has_value());
    wb().fileChangeBlobs = &store_;
    history_.io = posixStoreIo();
    history_.folder = historyFolder_;
    wb().historyFile = historyFileAccessFor(&history_);
    wb().historyHealth = 1;
  }
  void TearDown() override {
    shutDownFileChangeBlobStore(wb(), queue_);
    destroyJobQueue(queue_);
    releaseKnownSecretRecord(wb());
    ::close(blobFolder_);
    ::close(historyFolder_);
    EXPECT_EQ(store_.usedSlots, 0u);
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
  }
  Workbench& wb() { return *sample_->wb; }
  RunSlot& run() { return sample_->task7().runs[0]; }
  FileChange& moved() { return run().fileChanges[1]; }
  BlobWriteDecision write(std::string_view text, std::uint64_t order = kMovedOrder) {
    return writeFileChangeBlob(wb(), kTask, kGeneration, order, text.data(), text.size());
  }
  bool waitWakes(int n) {
    for (int i = 0; i < 20000 && wakes_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return wakes_.load() >= n;
  }
  std::vector<std::string> taskFiles() const { return listNames(tmp_.file("blobs/7")); }
  void holdTheWorker(Gate& gate) {
    ASSERT_TRUE(enqueueWorkItem(queue_, {0, &gate, holdWorker, nullptr}).has_value());
    std::unique_lock lock(gate.mutex);
    ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(60), [&] { return gate.running; }));
  }
  static void release(Gate& gate) {
    std::lock_guard lock(gate.mutex);
    gate.open = true;
    gate.changed.notify_all();
  }

  testing_support::TempDir tmp_;
  int blobFolder_ = -1, historyFolder_ = -1;
  TestStateAllocator allocator_;
  JobQueue* queue_ = nullptr;
  FileChangeBlobStore store_;
  HistoryFileStore history_;
  std::unique_ptr<testing_sample::SampleWorkbench> sample_;
  std::atomic<int> wakes_{0};
};

TEST_F(BlobWriterTest, AKnownSecretIsStoredMaskedAndTheDrainRecordsTheArtifact) {
  const std::string secret = "sk-test-0123456789abcdefghijklmnopqrstuv";
  ASSERT_EQ(secret.size(), 40u);
  std::memcpy(wb().knownSecrets.primary, secret.data(), secret.size());
  wb().knownSecrets.primaryLength = secret.size();
  run().fileChangeObservation = 0;  // collecting
  run().fileChangeDiffsPending = 1;

  const BlobWriteDecision d = write("--- a\n+++ b\n-key=" + secret + "\n+key=env\n");
  ASSERT_FALSE(d.refused);
  EXPECT_TRUE(d.redacted);
  ASSERT_TRUE(waitWakes(1));
  const std::uint64_t revision = wb().revision;
  const std::uint64_t stamp = wb().nextTaskRecentOrder;
  EXPECT_EQ(drainFileChangeBlobJobs(wb()), 1u);
  EXPECT_EQ(wb().revision, revision + 1) << "the page learns of the recorded diff";
  EXPECT_EQ(sample_->task7().recentOrder, stamp) << "the task changed: it takes the next change stamp";
  EXPECT_EQ(wb().nextTaskRecentOrder, stamp + 1);

  const std::string stored = "--- a\n+++ b\n-key=***\n+key=env\n";
  const auto digest = platform::crypto::sha256(stored);
  ASSERT_EQ(moved().hasArtifact, 1);
  EXPECT_EQ(moved().artifact.byteSize, stored.size());
  EXPECT_EQ(0, std::memcmp(moved().artifact.digest, digest.data(), 32));
  EXPECT_EQ(moved().redacted, 1);
  EXPECT_EQ(run().fileChangeDiffsPending, 0u);
  EXPECT_EQ(run().fileChangeObservation, 1) << "the ended Run's observation settles as complete";

  const auto files = taskFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(testing_support::TempDir::read(tmp_.file("blobs/7/" + files[0])), stored);
  // The drain persisted: the history on disk names the blob's digest.
  char hex[64];
  hexEncodeDigest(hex, digest.data());
  const std::string history = testing_support::TempDir::read(tmp_.file("workbench/workbench-history.store"));
  EXPECT_NE(history.find(std::string(hex, 64)), std::string::npos);
  EXPECT_EQ(history.find(secret), std::string::npos);
}

// Each diff a Run counted raises the revision, also when several land in one drain; the drain
// saves the Workbench once for them.
TEST_F(BlobWriterTest, EachRecordedDiffRaisesTheRevision) {
  run().fileChangeObservation = 0;
  run().fileChangeDiffsPending = 2;
  ASSERT_FALSE(write("+first\n").refused);
  ASSERT_FALSE(write("+second\n").refused);
  ASSERT_TRUE(waitWakes(2));
  const std::uint64_t revision = wb().revision;
  EXPECT_EQ(drainFileChangeBlobJobs(wb()), 2u);
  EXPECT_EQ(run().fileChangeDiffsPending, 0u);
  EXPECT_EQ(wb().revision, revision + 2);
  // At its largest the revision stays there.
  run().fileChangeDiffsPending = 1;
  ASSERT_FALSE(write("+third\n").refused);
  ASSERT_TRUE(waitWakes(3));
  wb().revision = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(drainFileChangeBlobJobs(wb()), 1u);
  EXPECT_EQ(wb().revision, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(BlobWriterTest, ABlobNoRunWaitsForIsDeletedAtTheDrain) {
  // Where the write was meant to land: the task, its Run, and whether the Run still counts it.
  struct Case {
    const char* name;
    std::uint64_t task, generation;
    std::uint32_t pending;
    std::size_t size = 0;  // the diff's size when not its own short text
  };
  const Case cases[] = {
      {"task gone", 99, kGeneration, 1},
      {"run gone", kTask, 5, 1},
      {"no write pending", kTask, kGeneration, 0},
      {"task gone, a diff of the largest size", 98, kGeneration, 1, wb().limits.artifactMaxBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run().fileChangeObservation = 0;
    run().fileChangeDiffsPending = c.pending;
    const int seen = wakes_.load();
    const std::string diff = c.size != 0 ? std::string(c.size, 'z') : std::string("+") + c.name + "\n";
    ASSERT_FALSE(writeFileChangeBlob(wb(), c.task, c.generation, kMovedOrder, diff.data(), diff.size()).refused);
    ASSERT_TRUE(waitWakes(seen + 1));
    const std::string folder = tmp_.file("blobs/" + std::to_string(c.task));
    ASSERT_EQ(listNames(folder).size(), 1u) << "the worker stored the blob";
    const std::uint64_t revision = wb().revision;
    EXPECT_EQ(drainFileChangeBlobJobs(wb()), 1u);
    EXPECT_TRUE(listNames(folder).empty()) << "the stored blob is gone";
    EXPECT_EQ(moved().hasArtifact, 0);
    EXPECT_EQ(run().fileChangeDiffsPending, c.pending);
    EXPECT_EQ(run().fileChangeObservation, 0);
    EXPECT_EQ(wb().revision, revision);
  }
}

// The last diff of a Run settles its observation only once the Run's completion is published,
// and as complete only when no change of the Run was lost; a diff with another still out leaves
// it collecting.
TEST_F(BlobWriterTest, TheLastDiffSettlesOnlyAPublishedRunAndOnlyWithoutALoss) {
  struct Case {
    const char* name;
    std::uint32_t latch;
    std::uint8_t lost;
    std::uint8_t want;
    std::uint8_t forced = 0;  // the Run's event projection failed
    std::uint32_t pending = 1;
  };
  const Case cases[] = {
      {"published, nothing lost", 2, 0, 1},
      {"published, a change lost", 2, 1, 2},
      {"still running", 0, 0, 0},
      {"published completed, its event projection failed", 2, 0, 2, 1},
      {"published, another diff still out", 2, 0, 0, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run().forcedCompletion = ForcedCompletion{0, c.forced};
    run().fileChangeObservation = 0;
    run().hasFileChangeObservation = 1;
    run().fileChangeLost = c.lost;
    run().fileChangeDiffsPending = c.pending;
    run().completionLatch.store(static_cast<std::uint8_t>(c.latch), std::memory_order_release);
    const int seen = wakes_.load();
    const std::string diff = std::string("+") + c.name + "\n";
    ASSERT_FALSE(write(diff).refused);
    ASSERT_TRUE(waitWakes(seen + 1));
    EXPECT_EQ(drainFileChangeBlobJobs(wb()), 1u);
    EXPECT_EQ(moved().hasArtifact, 1);
    EXPECT_EQ(run().fileChangeDiffsPending, c.pending - 1);
    EXPECT_EQ(run().fileChangeObservation, c.want);
  }
}

TEST_F(BlobWriterTest, TheSameIdentityTwiceStoresOneFileAndBothReportStored) {
  const std::string diff = "+one line\n";
  ASSERT_FALSE(write(diff).refused);
  ASSERT_FALSE(write(diff).refused);
  ASSERT_TRUE(waitWakes(2));
  int stored = 0;
  while (FileChangeBlobJob* job = popFinishedBlobJob(&store_)) {
    stored += job->writeResult.stored ? 1 : 0;
    releaseFileChangeBlobJob(job);
  }
  EXPECT_EQ(stored, 2);
  const auto files = taskFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].starts_with("9007199254740993-4-"));
  EXPECT_TRUE(files[0].ends_with(".diff"));
  EXPECT_EQ(files[0].size(), std::string("9007199254740993-4-").size() + 64 + 5);
}

TEST_F(BlobWriterTest, RefusalsComeBeforeAnyCopy) {
  const std::uint64_t limit = wb().limits.artifactMaxBytes;
  struct Case {
    const char* name;
    std::string text;
  };
  const Case kCases[] = {
      {"empty", ""},
      {"one byte over the limit", std::string(limit + 1, 'x')},
      {"not UTF-8", "ok \xC3\x28 broken"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    allocator_.resetCounts();
    EXPECT_TRUE(write(c.text).refused);
    EXPECT_EQ(allocator_.requests(), 0u);
  }
  // The flags and a missing store, in that order, refuse as well.
  wb().blobStoreClosed = 1;
  EXPECT_TRUE(write("x").refused);
  wb().blobStoreClosed = 0;
  wb().shuttingDown = 1;
  EXPECT_TRUE(write("x").refused);
  wb().shuttingDown = 0;
  wb().fileChangeBlobs = nullptr;
  EXPECT_TRUE(write("x").refused);
  wb().fileChangeBlobs = &store_;

  // Exactly the limit is stored.
  run().fileChangeDiffsPending = 1;  // as the Run counts a write it submits
  ASSERT_FALSE(write(std::string(limit, 'y')).refused);
  ASSERT_TRUE(waitWakes(1));
  ASSERT_EQ(drainFileChangeBlobJobs(wb()), 1u);
  EXPECT_EQ(moved().hasArtifact, 1);
  EXPECT_EQ(moved().artifact.byteSize, limit);
}

TEST_F(BlobWriterTest, AllocationFailuresRefuseAndLeaveNothing) {
  const std::string secret = "0123456789012345678901234567890123456789";
  std::memcpy(wb().knownSecrets.primary, secret.data(), secret.size());
  wb().knownSecrets.primaryLength = secret.size();
  const std::string diff = "a" + secret + "b";
  // Requests: 1 the copy, 2 the shrink, 3 the job. A refused shrink falls back to a fresh block
  // (then 3 is that block and 4 the job); with the fallback refused too the write is refused.
  struct Case {
    const char* name;
    std::uint64_t refuse;
    bool onward;
    bool refused;
  };
  const Case kCases[] = {
      {"copy", 1, false, true},
      {"shrink, fallback taken", 2, false, false},
      {"job", 3, false, true},
      {"shrink and fallback", 2, true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    allocator_.resetCounts();
    if (c.onward) allocator_.refuseAllFrom(c.refuse);
    else allocator_.refuseRequest(c.refuse);
    const BlobWriteDecision d = write(diff);
    allocator_.refuseRequest(0);
    EXPECT_EQ(d.refused, c.refused);
    EXPECT_EQ(allocator_.liveBlocks(), c.refused ? 0u : 2u);  // the copy and the job
    if (!c.refused) {
      ASSERT_TRUE(waitWakes(1));
      EXPECT_EQ(drainFileChangeBlobJobs(wb()), 1u);
    }
  }
}

// A masked secret makes the copy shorter; when the shrink in place is refused the copy moves to
// a fresh block or the write is refused, and either way the first block, which held the diff
// with the secret already masked, is wiped before it is freed.
TEST_F(BlobWriterTest, TheBlockLeftByARefusedShrinkIsWiped) {
  const std::string secret = "0123456789012345678901234567890123456789";
  std::memcpy(wb().knownSecrets.primary, secret.data(), secret.size());
  wb().knownSecrets.primaryLength = secret.size();
  const std::string diff = "+a line before " + secret + " and after\n";
  WipeWatch watch;
  watch.inner = &allocator_.allocator();
  watch.watched = diff.size();
  store_.allocator = watch.allocator();
  // Requests: 1 the copy, 2 the shrink, 3 the fresh block, 4 the job.
  for (const bool fallbackRefused : {false, true}) {
    SCOPED_TRACE(fallbackRefused ? "fresh block refused" : "fresh block taken");
    allocator_.resetCounts();
    if (fallbackRefused) allocator_.refuseAllFrom(2);
    else allocator_.refuseRequest(2);
    const BlobWriteDecision d = write(diff);
    allocator_.refuseRequest(0);
    EXPECT_EQ(d.refused, fallbackRefused);
    if (!d.refused) {
      ASSERT_TRUE(waitWakes(1));
      EXPECT_EQ(drainFileChangeBlobJobs(wb()), 1u);
    }
  }
  EXPECT_EQ(watch.freed, 2);
  EXPECT_EQ(watch.dirty, 0);
  store_.allocator = allocator_.allocator();
}

TEST_F(BlobWriterTest, SeventeenthPendingWriteIsRefusedUntilADrain) {
  Gate gate;
  holdTheWorker(gate);
  for (int i = 1; i <= 16; ++i) ASSERT_FALSE(write("diff " + std::to_string(i), 100 + i).refused) << i;
  EXPECT_TRUE(write("seventeenth", 200).refused);
  release(gate);
  ASSERT_TRUE(waitWakes(16));
  EXPECT_EQ(drainFileChangeBlobJobs(wb()), 16u);
  EXPECT_FALSE(write("next", 201).refused);
  ASSERT_TRUE(waitWakes(17));
  EXPECT_EQ(drainFileChangeBlobJobs(wb()), 1u);
}

TEST_F(BlobWriterTest, ShutdownLandsQueuedWritesNotStoredAndMarksTheRunIncomplete) {
  Gate gate;
  holdTheWorker(gate);
  run().fileChangeObservation = 0;
  run().fileChangeDiffsPending = 1;
  ASSERT_FALSE(write("+queued\n").refused);
  std::thread closer([&] { shutDownFileChangeBlobStore(wb(), queue_); });
  // The close cancels the queued write before it waits for the held worker.
  ASSERT_TRUE(waitWakes(1));
  release(gate);
  closer.join();
  EXPECT_EQ(wb().blobStoreClosed, 1);
  EXPECT_EQ(moved().hasArtifact, 0);
  EXPECT_EQ(run().fileChangeObservation, 2);
  EXPECT_EQ(run().fileChangeDiffsPending, 0u);
  EXPECT_TRUE(write("+late\n").refused);
}

// A diff that could not be stored makes the Run's observation incomplete at once, while the Run
// is still running: the change keeps no artifact.
TEST_F(BlobWriterTest, ADiffNotStoredMakesARunningRunIncompleteAtOnce) {
  // A plain file where the task folder belongs: the job cannot open or create the folder.
  const int blocker = ::open(tmp_.file("blobs/7").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(blocker, 0);
  ::close(blocker);
  run().completionLatch.store(0, std::memory_order_release);
  run().hasFileChangeObservation = 1;
  run().fileChangeObservation = 0;
  run().fileChangeLost = 0;
  run().fileChangeDiffsPending = 1;
  ASSERT_FALSE(write("+not stored\n").refused);
  ASSERT_TRUE(waitWakes(1));
  EXPECT_EQ(drainFileChangeBlobJobs(wb()), 1u);
  EXPECT_EQ(moved().hasArtifact, 0);
  EXPECT_EQ(run().fileChangeDiffsPending, 0u);
  EXPECT_EQ(run().fileChangeLost, 1);
  EXPECT_EQ(run().fileChangeObservation, 2);
}

// A diff stored for a change its Run no longer holds: the Run stops waiting for it and counts the
// change as lost, and the blob nothing names is deleted.
TEST_F(BlobWriterTest, ADiffWhoseChangeIsGoneIsALossAndItsBlobIsDeleted) {
  run().completionLatch.store(0, std::memory_order_release);
  run().hasFileChangeObservation = 1;
  run().fileChangeObservation = 0;
  run().fileChangeLost = 0;
  run().fileChangeDiffsPending = 1;
  ASSERT_FALSE(write("+a change that left\n", 99).refused);
  ASSERT_TRUE(waitWakes(1));
  ASSERT_EQ(taskFiles().size(), 1u) << "the worker stored the blob";
  const std::uint64_t revision = wb().revision;
  EXPECT_EQ(drainFileChangeBlobJobs(wb()), 1u);
  EXPECT_TRUE(taskFiles().empty());
  EXPECT_EQ(moved().hasArtifact, 0);
  EXPECT_EQ(run().fileChangeDiffsPending, 0u);
  EXPECT_EQ(run().fileChangeLost, 1);
  EXPECT_EQ(run().fileChangeObservation, 2);
  EXPECT_GT(wb().revision, revision) << "the page learns of the lost change";
}

TEST_F(BlobWriterTest, ReadAnswersGoToTheReplySlot) {
  run().fileChangeDiffsPending = 1;
  ASSERT_FALSE(write("+read me\n").refused);
  ASSERT_TRUE(waitWakes(1));
  ASSERT_EQ(drainFileChangeBlobJobs(wb()), 1u);
  struct Answer {
    int calls = 0;
    std::uint8_t state = 9;
    std::string text;
    void* reply = nullptr;
  } answer;
  wb().diffReply.context = &answer;
  wb().diffReply.fn = [](void* ctx, void* reply, std::uint8_t state, std::span<char> text, std::uint8_t, std::uint8_t) {
    auto& a = *static_cast<Answer*>(ctx);
    ++a.calls;
    a.state = state;
    a.text = std::string(text.data(), text.size());
    a.reply = reply;
  };
  const auto slot = reserveBlobJobSlot(&store_, kTask);
  ASSERT_TRUE(slot.has_value());
  auto* job = new (allocator_.allocator().allocate(sizeof(FileChangeBlobJob), alignof(FileChangeBlobJob)))
      FileChangeBlobJob{};
  job->store = &store_;
  job->slot = *slot;
  job->mode = BlobJobMode::read;
  job->replyContext = &answer;
  job->readIdentity.taskId = kTask;
  job->readIdentity.runGeneration = moved().artifact.runGeneration;
  job->readIdentity.changeOrder = moved().artifact.changeOrder;
  job->readIdentity.byteSize = moved().artifact.byteSize;
  std::memcpy(job->readIdentity.digest.data(), moved().artifact.digest, 32);
  job->limit = wb().limits.artifactMaxBytes;
  ASSERT_TRUE(enqueueWorkItem(queue_, {kTask, job, runFileChangeBlobJob, finishFileChangeBlobJob}).has_value());
  ASSERT_TRUE(waitWakes(2));
  EXPECT_EQ(drainFileChangeBlobJobs(wb()), 1u);
  EXPECT_EQ(answer.calls, 1);
  EXPECT_EQ(answer.state, 0);
  EXPECT_EQ(answer.text, "+read me\n");
  EXPECT_EQ(answer.reply, &answer);
}

// A diff's copy and a read's text are overwritten with zeros before they are freed: at the drain
// of a write and of a read, and when a write is refused after its copy was made.
TEST_F(BlobWriterTest, EveryDiffCopyIsWipedBeforeItIsFreed) {
  const std::string diff = "+the line a wipe must not leave behind\n";
  WipeWatch watch;
  watch.inner = &allocator_.allocator();
  watch.watched = diff.size();
  store_.allocator = watch.allocator();
  run().fileChangeDiffsPending = 1;
  ASSERT_FALSE(write(diff).refused);
  ASSERT_TRUE(waitWakes(1));
  ASSERT_EQ(drainFileChangeBlobJobs(wb()), 1u);
  ASSERT_EQ(moved().hasArtifact, 1);
  EXPECT_EQ(watch.freed, 1);

  const auto slot = reserveBlobJobSlot(&store_, kTask);
  ASSERT_TRUE(slot.has_value());
  auto* job = new (store_.allocator.allocate(sizeof(FileChangeBlobJob), alignof(FileChangeBlobJob)))
      FileChangeBlobJob{};
  job->store = &store_;
  job->slot = *slot;
  job->mode = BlobJobMode::read;
  job->readIdentity.taskId = kTask;
  job->readIdentity.runGeneration = moved().artifact.runGeneration;
  job->readIdentity.changeOrder = moved().artifact.changeOrder;
  job->readIdentity.byteSize = moved().artifact.byteSize;
  std::memcpy(job->readIdentity.digest.data(), moved().artifact.digest, 32);
  job->limit = wb().limits.artifactMaxBytes;
  ASSERT_TRUE(enqueueWorkItem(queue_, {kTask, job, runFileChangeBlobJob, finishFileChangeBlobJob}).has_value());
  ASSERT_TRUE(waitWakes(2));
  ASSERT_EQ(drainFileChangeBlobJobs(wb()), 1u);
  EXPECT_EQ(watch.freed, 2);

  closeRunnerIntake(&store_);
  EXPECT_TRUE(write(diff).refused);
  EXPECT_EQ(watch.freed, 3);
  EXPECT_EQ(watch.dirty, 0);
  store_.allocator = allocator_.allocator();
}

}  // namespace
}  // namespace app
