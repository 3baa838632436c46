/*
 * Runs the save path against a real store file in a temporary folder, with an IO layer between
 * that counts operations and fails chosen ones. The tests change the sample Workbench, save it,
 * and compare the returned error, the health, the revision and the bytes on disk. They install no
 * history writer, so a write runs on the calling thread and persistWorkbench returns its outcome
 * directly. The last tests load what was saved and save it again, to show that the bytes settle.
 */
#include "app/stores/persist.h"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/app_log.h"
#include "app/base/io.h"
#include "app/stores/budget.h"
#include "app/stores/history_file_store.h"
#include "app/stores/history_discard.h"
#include "app/stores/history_frames.h"
#include "app/stores/history_load.h"
#include "app/stores/history_sample_test.h"
#include "app/stores/history_vocabulary.h"
#include "app/stores/store_folder_test.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using testing_support::TempDir;

// Holds one sample Workbench whose history access points at store_. sample_ is declared last and
// therefore destroyed first, while the store it refers to still exists.
class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper leaves just the helper; the macro makes SetUp stop as
    // well.
    ASSERT_NO_FATAL_FAILURE(openStoreFolder(tmp_, faulting_, folder_, store_));
    sample_ = testing_sample::makeSampleWorkbench(systemStateAllocator());
    // The sample's title is not UTF-8, which the history refuses to write.
    sample_->task7().title = sample_->keep("first task");
    wb().historyFile = historyFileAccessFor(&store_);
    // Health 0 would refuse the save, so the sample starts as ready.
    wb().historyHealth = 1;
    // TearDown releases this record. The secrets test writes straight into knownSecrets.primary,
    // so it has to exist before a test body runs.
    ASSERT_TRUE(createKnownSecretRecord(wb()).has_value());
  }
  // gtest calls this before the fixture is destroyed, so the Workbench behind wb() is still alive
  // for the release.
  void TearDown() override {
    releaseKnownSecretRecord(wb());
    ::close(folder_);
  }

  Workbench& wb() { return *sample_->wb; }
  // Reads the file by its path and not through the store, so comparisons see what is on disk and
  // add nothing to the operation counts.
  std::string storeFile() const { return TempDir::read(tmp_.file(std::string(kHistoryStoreFileName))); }
  bool storeExists() const { return ::faccessat(folder_, std::string(kHistoryStoreFileName).c_str(), F_OK, 0) == 0; }
  // Lists the folder through plain POSIX IO: going through faulting_ would add to its counts and
  // could use up an armed fault.
  std::size_t entries() const {
    std::size_t n = 0;
    const IoInterface posix = posixStoreIo();
    (void)posix.operations->listAt(posix.context, folder_, [](void* u, Text, EntryKind) { ++*static_cast<std::size_t*>(u); }, &n);
    return n;
  }

  TempDir tmp_;
  int folder_ = -1;
  // arm(op, n) makes the nth call of that operation after the arming fail; the other calls go
  // through to the POSIX layer.
  FaultingIo faulting_{posixStoreIo()};
  HistoryFileStore store_;
  std::unique_ptr<testing_sample::SampleWorkbench> sample_;
};

TEST_F(PersistTest, AGoodSaveWritesFramesTheScanAccepts) {
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  const std::string bytes = storeFile();
  ASSERT_FALSE(bytes.empty());
  // Counts intact frames and answers a damaged payload with an error, so damage cannot pass as a
  // lower count.
  struct Count : HistoryFrameVisitor {
    int frames = 0;
    std::expected<void, Error> onFrame(HistoryFrameKind, std::uint64_t, std::uint64_t, std::string_view) noexcept override {
      ++frames;
      return {};
    }
    std::expected<void, Error> onDamagedPayload(std::uint8_t, std::uint64_t, std::uint64_t) noexcept override {
      return std::unexpected(Error::Invalid);
    }
  } count;
  auto scanned = scanHistoryFrames(bytes, count);
  ASSERT_TRUE(scanned.has_value());
  EXPECT_FALSE(scanned->damaged);
  EXPECT_EQ(count.frames, 1 + 2 + 2);  // header, two workspaces, two tasks
  EXPECT_EQ(wb().historyHealth, 1);
  // The health was ready before the save and stays so; setHealth returns early on an equal value
  // and raises no revision.
  EXPECT_EQ(wb().revision, 0u);
  // The same Workbench saves to the same bytes.
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  EXPECT_EQ(storeFile(), bytes);
}

// A save that would put back the bytes the last one made durable touches no file and counts as
// made; the next change is written with all its flushes.
TEST_F(PersistTest, ASaveOfAnUnchangedWorkbenchWritesNothing) {
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  const std::string bytes = storeFile();
  const std::uint64_t saves = wb().historySaves;
  const std::uint64_t revision = wb().revision;
  // Leaves out the first save's operations, so the zeros below speak for the second save alone.
  faulting_.resetCounts();
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  for (IoOp op : {IoOp::openAt, IoOp::pwrite, IoOp::fsync, IoOp::renameAt}) {
    EXPECT_EQ(faulting_.count(op), 0u) << static_cast<int>(op);
  }
  EXPECT_EQ(storeFile(), bytes);
  // saveWorkbench counts a save by the outcome the store reports, not by whether a file was
  // written.
  EXPECT_EQ(wb().historySaves, saves + 1);
  EXPECT_EQ(wb().historyHealth, 1);
  EXPECT_EQ(wb().revision, revision);
  sample_->task7().title = sample_->keep("renamed");
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  // The counts still run from the reset above, but the unchanged save added nothing to them, so
  // these are the operations of this one save.
  EXPECT_EQ(faulting_.count(IoOp::renameAt), 1u);
  EXPECT_EQ(faulting_.count(IoOp::fsync), 3u);
  EXPECT_NE(storeFile().find("renamed"), std::string::npos);
}

TEST_F(PersistTest, WriteFaultsAfterAGoodSave) {
  // One fault and its effect: nth counts from 1, and newBytes says whether the file holds the new
  // content afterwards. The final flush comes after the rename, so there the new bytes are already
  // in place and only their durability is in doubt: the outcome is unknown and the health 6, not
  // 5.
  struct Case {
    const char* name;
    IoOp op;
    std::uint32_t nth;
    Error want;
    std::uint8_t health;
    bool newBytes;
  };
  const Case kCases[] = {
      {"create", IoOp::openAt, 1, Error::TaskPersistenceFailed, 5, false},
      {"write", IoOp::pwrite, 1, Error::TaskPersistenceFailed, 5, false},
      {"temporary flush", IoOp::fsync, 1, Error::TaskPersistenceFailed, 5, false},
      {"rename", IoOp::renameAt, 1, Error::TaskPersistenceFailed, 5, false},
      {"final flush", IoOp::fsync, 2, Error::TaskPersistenceOutcomeUnknown, 6, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    sample_->task7().title = sample_->keep("first task");
    // Gives the round a good file to compare with and brings the health back to 1. It can run
    // after a failed round because healths 5 and 6 both allow a save.
    ASSERT_TRUE(persistWorkbench(wb()).has_value());
    EXPECT_EQ(wb().historyHealth, 1);
    const std::string old = storeFile();
    // The title has to change: a save of unchanged content touches no file, so the armed fault
    // would never be reached.
    sample_->task7().title = sample_->keep(std::string("renamed by ") + c.name);
    const std::uint64_t revision = wb().revision;
    faulting_.arm(c.op, c.nth);
    auto r = persistWorkbench(wb());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(wb().historyHealth, c.health);
    // One raise for each failed save: a failed write raises it through the change from 1 to 5, an
    // unknown outcome raises it directly.
    EXPECT_EQ(wb().revision, revision + 1);
    const std::string now = storeFile();
    if (c.newBytes) {
      EXPECT_NE(now, old);
      EXPECT_NE(now.find(std::string("renamed by ") + c.name), std::string::npos);
    } else {
      EXPECT_EQ(now, old);
    }
    // The one entry is the store file itself.
    EXPECT_EQ(entries(), 1u);  // no temporary left
  }
  // Two unknown outcomes in a row raise the revision twice; the next good save gives ready.
  const std::uint64_t revision = wb().revision;
  // The title is still the one from the last round, yet this save writes again: bytes whose final
  // flush failed do not count as durable, so the unchanged-content shortcut does not apply.
  faulting_.arm(IoOp::fsync, 2);
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskPersistenceOutcomeUnknown);
  // A fault fires once and is armed anew for the second save; the third save below then goes
  // through.
  faulting_.arm(IoOp::fsync, 2);
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskPersistenceOutcomeUnknown);
  EXPECT_EQ(wb().historyHealth, 6);
  EXPECT_EQ(wb().revision, revision + 2);
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  EXPECT_EQ(wb().historyHealth, 1);
  // Two raises for the unknown outcomes, though the health stayed at 6, and one for the change
  // from 6 back to 1.
  EXPECT_EQ(wb().revision, revision + 3);
}

TEST_F(PersistTest, BusyAndUnavailableRefusalsChangeNothing) {
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  const std::string old = storeFile();
  sample_->task7().title = sample_->keep("changed");
  // Starts the count that must still be zero after all the refusals below.
  faulting_.resetCounts();

  // A removal on any present task blocks the save of the whole Workbench, not just of that task.
  sample_->task8().removal = 1;
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskBusy);
  EXPECT_EQ(wb().historyPersistDeferred, 1);
  sample_->task8().removal = 0;

  // Only the pointer being non-null matters to the save; the byte behind it is not looked at.
  const char pending[] = "x";
  wb().pendingHistoryBytes = pending;
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskBusy);
  wb().pendingHistoryBytes = nullptr;

  // State 1 is a running job. In the shared slots the check is (state & 3) == 1, so the 2 set
  // further down no longer counts there.
  DurableJobRecord job{1};
  wb().durableWrites[3] = {&job, 7};
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskBusy);
  EXPECT_TRUE(hasDurableWriteInFlight(wb()));
  job.state = 2;  // finished: no longer in flight
  EXPECT_FALSE(hasDurableWriteInFlight(wb()));
  // The same finished job counts as in flight when it hangs on a task: there a state other than 0
  // in the low three bits is enough, until the job is idle or detached.
  sample_->task7().durableJob = &job;
  EXPECT_TRUE(hasDurableWriteInFlight(wb()));
  sample_->task7().durableJob = nullptr;
  sample_->task7().removal = 1;
  // Stage 6 is the durable phase of a removal; it counts only together with a nonzero removal on a
  // present task.
  sample_->task7().removalStage = 6;
  EXPECT_TRUE(hasDurableWriteInFlight(wb()));
  sample_->task7().removal = 0;
  sample_->task7().removalStage = 0;
  // The slot points at a job on this test's stack, so it is emptied before the saves that follow.
  wb().durableWrites[3] = {};

  for (std::uint8_t health : std::initializer_list<std::uint8_t>{0, 3, 4}) {
    SCOPED_TRACE(int(health));
    wb().historyHealth = health;
    // Taken in each round to show that the refusal returns before setHealth could raise it.
    const std::uint64_t revision = wb().revision;
    EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskPersistenceUnavailable);
    EXPECT_EQ(wb().historyHealth, health);
    EXPECT_EQ(wb().revision, revision);
  }
  // Damaged frames the start-up could not copy aside exist only in the file on disk: a save
  // would write over them, so it is refused in a health that otherwise saves.
  wb().historyHealth = 1;
  wb().historyDamage.setAside = 2;
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskPersistenceUnavailable);
  wb().historyDamage.setAside = 0;
  // No refused save got as far as the store, not even to open a file.
  EXPECT_EQ(faulting_.totalCount(), 0u);
  EXPECT_EQ(storeFile(), old);

  // A failed earlier write does not block the next save; health 5 is one of the four that allow
  // it.
  wb().historyHealth = 5;
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  // The busy refusals above left this flag set, and a good write clears it.
  EXPECT_EQ(wb().historyPersistDeferred, 0);
  EXPECT_EQ(wb().historyHealth, 1);
}

// The flush saves wherever a history store exists, even one the start-up could not read, and
// leaves the health alone on a refusal (busy, unavailable): the health already says why.
TEST_F(PersistTest, AFlushSavesWhereAStoreExistsAndKeepsTheHealthOnARefusal) {
  // A row sets up the three fields that decide whether a flush is wanted; one of them being
  // nonzero is enough.
  struct Case {
    const char* name;
    std::uint8_t health, available, startupReadFailed;
    bool asked;  // the flush asks for a save (which the removal under way refuses)
  };
  const Case kCases[] = {
      {"a ready store", 1, 1, 0, true},
      {"a degraded store", 2, 1, 0, true},
      {"a store the start-up could not read", 0, 0, 1, true},
      {"an available store of health 0", 0, 1, 0, true},
      {"no store at all", 0, 0, 0, false},
  };
  // With a removal under way an attempted save ends in TaskBusy and sets historyPersistDeferred,
  // so the flag shows whether the flush asked. The busy check precedes the health check, which is
  // why this also works in the rows with health 0.
  sample_->task8().removal = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    wb().historyHealth = c.health;
    wb().historyFile.available = c.available;
    wb().historyFile.startupReadFailed = c.startupReadFailed;
    // Cleared for each row, or the flag of an earlier row would pass for this one's.
    wb().historyPersistDeferred = 0;
    const std::uint64_t revision = wb().revision;
    flushWorkbenchHistory(wb());
    EXPECT_EQ(wb().historyPersistDeferred, c.asked ? 1 : 0);
    EXPECT_EQ(wb().historyHealth, c.health);
    EXPECT_EQ(wb().revision, revision);
  }
  sample_->task8().removal = 0;
  // The loop ended with an access marked unavailable; a fresh one is needed for the saves below.
  wb().historyFile = historyFileAccessFor(&store_);
  // Frames the start-up could not copy aside refuse the save as unavailable; the health stays.
  wb().historyHealth = 1;
  // No longer busy, so the refusal now comes from setAside. flushNow returns on
  // TaskPersistenceUnavailable without marking the health as write_failed.
  wb().historyDamage.setAside = 2;
  flushWorkbenchHistory(wb());
  EXPECT_EQ(wb().historyHealth, 1);
  EXPECT_FALSE(storeExists());
  wb().historyDamage.setAside = 0;
  // The same flush, with the obstacle gone, creates the file, so the missing file above was due to
  // the refusal.
  flushWorkbenchHistory(wb());
  EXPECT_EQ(wb().historyHealth, 1);
  EXPECT_TRUE(storeExists());
}

TEST_F(PersistTest, SecretsNeverReachTheDisk) {
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  const std::string old = storeFile();
  // The primary secret in a title.
  const std::string primary = "sk-primary-0123456789";
  std::memcpy(wb().knownSecrets.primary, primary.data(), primary.size());
  wb().knownSecrets.primaryLength = primary.size();
  sample_->task7().title = sample_->keep("title " + primary);
  // The encode itself succeeds; the search over the finished bytes finds the secret and reports
  // the same error as a failed encode.
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskStoreEncodeFailed);
  EXPECT_EQ(wb().historyHealth, 5);
  EXPECT_EQ(storeFile(), old);
  // A length of 0 takes the secret out of the check, though its bytes stay in the buffer.
  wb().knownSecrets.primaryLength = 0;
  sample_->task7().title = sample_->keep("first task");

  // A bound task's credential inside a kept frame.
  sample_->task8().bindingState = 2;
  sample_->task8().bindingSecret = sample_->keep("cred-of-task-8");
  // A kept frame carries its payload as ready text and belongs to no task field. The secret is
  // caught because the search covers the whole encoded output and not single fields.
  KeptHistoryFrame kept{40, 3, sample_->keep("{\"note\":\"cred-of-task-8\"}"), 0};
  wb().keptFrames = {&kept, 1};
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskStoreEncodeFailed);
  EXPECT_EQ(storeFile(), old);
  wb().keptFrames = {};
  // Task 8 still holds its credential here. The save passing shows that a binding secret does not
  // get into the history by itself.
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  EXPECT_EQ(wb().historyHealth, 1);
}

TEST_F(PersistTest, NoStoreAndInvariantRejection) {
  // Without a store the outcome keeps its initial value, write failed, so the caller gets an error
  // and not a silent success.
  wb().historyFile = historyFileAccessFor(nullptr);
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskPersistenceFailed);
  EXPECT_EQ(wb().historyHealth, 5);
  EXPECT_FALSE(storeExists());
  // A store that is not available is not written, though its callbacks are in place.
  wb().historyFile = historyFileAccessFor(&store_);
  // Neither the writer branch nor the direct write runs when available is 0, even with a write
  // callback set.
  wb().historyFile.available = 0;
  wb().historyHealth = 1;
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskPersistenceFailed);
  EXPECT_EQ(wb().historyHealth, 5);
  EXPECT_FALSE(storeExists());

  wb().historyFile = historyFileAccessFor(&store_);
  wb().historyHealth = 1;
  // A next task id of 0 breaks an invariant of the image, which the encode checks before it writes
  // any bytes.
  wb().nextTaskId = 0;
  AppLogCapture log;
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskStoreEncodeFailed);
  EXPECT_EQ(wb().historyHealth, 5);
  const auto lines = log.lines();
  // Exactly one line: the rejection is logged once on its way out.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "error: Task history invariant rejected scope=state entity_id=0 code=invalid_workbench_state\n");
  EXPECT_FALSE(storeExists());
}

// The system allocator, refusing only the save's 16 MiB buffer.
StateAllocator withoutSaveBuffer() {
  StateAllocator a = systemStateAllocator();
  // The lambdas capture nothing, so they reach the real allocator through the context pointer. The
  // context is not const, hence the cast here; the lambdas cast it back to const.
  a.context = const_cast<StateAllocator*>(&systemStateAllocator());
  a.allocateFn = [](void* context, std::size_t size, std::size_t alignment) -> void* {
    // The save buffer is recognised by its size alone; requests of other sizes are passed on.
    if (size == kHistorySaveBufferBytes) return nullptr;
    return static_cast<const StateAllocator*>(context)->allocate(size, alignment);
  };
  a.remapFn = [](void* context, void* block, std::size_t oldSize, std::size_t alignment,
                 std::size_t newSize) -> void* {
    return static_cast<const StateAllocator*>(context)->remap(block, oldSize, alignment, newSize);
  };
  a.freeFn = [](void* context, void* block, std::size_t size, std::size_t alignment) {
    static_cast<const StateAllocator*>(context)->free(block, size, alignment);
  };
  return a;
}

// A save the invariants refuse is refused as such, and logged, also when its buffer cannot be
// had; a sound one then fails for the memory.
TEST_F(PersistTest, AnInvariantRefusalStandsWhenTheBufferIsRefused) {
  // The Workbench keeps a pointer to this local, so it has to live until the allocator is set back
  // below.
  const StateAllocator refusing = withoutSaveBuffer();
  wb().allocator = &refusing;
  // The image is built and passes the invariant check, so what remains to report is the missing
  // buffer.
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::OutOfMemory);
  EXPECT_EQ(wb().historyHealth, 5);
  // Set back to ready, so that the 5 expected below must come from the second save.
  wb().historyHealth = 1;
  const std::uint64_t nextTaskId = wb().nextTaskId;
  wb().nextTaskId = 0;
  {
    AppLogCapture log;
    EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskStoreEncodeFailed);
    EXPECT_EQ(wb().historyHealth, 5);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "error: Task history invariant rejected scope=state entity_id=0 code=invalid_workbench_state\n");
  }
  wb().nextTaskId = nextTaskId;
  // Done before the local allocator goes out of scope, since TearDown still works on this
  // Workbench.
  wb().allocator = &systemStateAllocator();
  EXPECT_FALSE(storeExists());
}

TEST_F(PersistTest, OneSixteenMebibyteBufferPerSaveAndNothingLeftAllocated) {
  TestStateAllocator counting;
  wb().allocator = &counting.allocator();
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  // The image and the buffer are freed by their guards when saveWorkbench returns, so a good save
  // leaves no block behind.
  EXPECT_EQ(counting.liveBlocks(), 0u);
  // Refusing each request in turn: every one fails the save cleanly, with health 5.
  const std::uint64_t requests = counting.requests();
  ASSERT_GT(requests, 0u);
  // The good save above told how many requests there are; refusing the first, then the second and
  // so on takes the save through its allocation failures one at a time.
  for (std::uint64_t n = 1; n <= requests; ++n) {
    SCOPED_TRACE(n);
    wb().historyHealth = 1;
    // Restarts the numbering, so n means the nth request of the coming save.
    counting.resetCounts();
    counting.refuseRequest(n);
    auto r = persistWorkbench(wb());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::OutOfMemory);
    EXPECT_EQ(wb().historyHealth, 5);
    EXPECT_EQ(counting.liveBlocks(), 0u);
  }
  // Requests are numbered from 1, so 0 matches none and ends the refusals.
  counting.refuseRequest(0);
  wb().allocator = &systemStateAllocator();
}

// The sample grown to two manual workspaces and an automatic one, and three tasks: task 7 with a
// running Run (a running and a completed tool row on it) beside a completed and a failed one and
// its UI history; task 8 alone on the automatic workspace; task 9 on the hidden manual workspace
// with a compaction in progress after Runs that stopped, were cancelled, were interrupted and
// completed, and no completion_seen_run_id.
struct RoundTripWorkbench {
  // The task slots get only pointers into these arrays, so this object must stay alive while a
  // save reads them.
  std::unique_ptr<RunSlot[]> runs = std::make_unique<RunSlot[]>(4);
  std::unique_ptr<CompactionRow[]> compacts = std::make_unique<CompactionRow[]>(1);
  std::vector<ToolRow> tools;

  void build(testing_sample::SampleWorkbench& s) {
    Workbench& wb = *s.wb;
    // One past the id of task 9 and, on the next line, one past its recentOrder of 12.
    wb.nextTaskId = 10;
    wb.nextTaskRecentOrder = 13;
    // Task 9 below repeats this row's id, epoch and root.
    WorkspaceRow& hidden = wb.workspaces[2];
    hidden.present = 1;
    hidden.id = 2;
    hidden.epoch = 1;
    hidden.canonicalRoot = s.keep("/home/user/other");
    hidden.displayName = s.keep("other");
    hidden.recentOrder = 2;

    // Task 7's running Run: a tool still running and one that completed.
    ToolRow running;
    running.present = 1;
    running.id = s.keep("tool-running");
    running.order = 4;
    running.name = s.keep("Bash");
    running.input = s.keep("sleep 100");
    running.progress = s.keep("");
    running.content = s.keep("");
    running.state = 0;
    // Copies the running row, so the fields not set again below, such as progress, are the same in
    // both.
    ToolRow done = running;
    done.id = s.keep("tool-done");
    done.order = 5;
    done.name = s.keep("Read");
    done.input = s.keep("{}");
    done.content = s.keep("text");
    done.state = 1;
    tools = {running, done};
    // The third Run of task 7, the one with id 13 that the loaded copy is checked for.
    RunSlot& r13 = s.run(2);
    r13.tools = {tools.data(), tools.size()};
    // One past the order 5 of the last tool row.
    r13.nextActivityOrder = 6;

    TaskSlot& t = wb.tasks[9];
    t.present = 1;
    t.id = 9;
    t.recentOrder = 12;
    t.workspaceId = 2;
    t.workspaceEpoch = 1;
    t.workspaceRoot = s.keep("/home/user/other");
    t.title = s.keep("third");
    t.approvalRevision = 1;
    t.bindingEpoch = 1;
    t.executionGeneration = 1;
    t.protocol = 1;
    t.model = s.keep("model-small");
    // The four Runs below take the generations 1 to 4.
    t.nextRunGeneration = 5;
    // Names the compaction built at the end, whose id is 1, as the operation in progress.
    t.activeOperationKind = 2;
    t.activeOperationId = 1;
    struct Finished { std::uint8_t phase, outcome, cause; bool causePresent; };
    // In order: stopped, cancelled, interrupted, completed, as the test reads them back. The
    // completed Run alone has no cause.
    const Finished finished[4] = {{5, 1, 0, true}, {6, 2, 0, true}, {7, 3, 3, true}, {4, 0, 0, false}};
    for (std::uint64_t i = 0; i < 4; ++i) {
      RunSlot& r = runs[i];
      r.present = 1;
      r.id = i + 1;
      r.generation = i + 1;
      r.executionGeneration = 1;
      r.executionProtocol = 1;
      r.executionModel = s.keep("model-small");
      r.coverage = 1;
      r.input.text = s.keep("step " + std::to_string(i + 1));
      r.diagnostic = s.keep("");
      r.nextActivityOrder = 1;
      testing_sample::publish(r, finished[i].phase, finished[i].outcome, finished[i].cause, finished[i].causePresent);
    }
    t.runs = {runs.get(), 4};
    CompactionRow& k = compacts[0];
    k.present = 1;
    k.id = 1;
    k.coverage = 0;  // pending
    k.afterRunId = 4;
    k.workerState.store(2);  // compacting, no result yet
    k.diagnostic = s.keep("");
    t.compacts = {compacts.get(), 1};
  }
};

// Looks a task up by id, so the checks do not depend on the slot the load chose for it.
const TaskSlot* findTask(const Workbench& wb, std::uint64_t id) {
  for (const TaskSlot& t : wb.tasks)
    if (t.present != 0 && t.id == id) return &t;
  return nullptr;
}

TEST_F(PersistTest, ARoundTripSettlesUnfinishedWorkAndKeepsEverythingElse) {
  RoundTripWorkbench extra;
  extra.build(*sample_);
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  auto file = readWorkbenchHistoryBytes(store_);
  ASSERT_TRUE(file.has_value());
  auto loaded = std::make_unique<Workbench>();
  ASSERT_TRUE(readWorkbenchHistory(*loaded, file->view()).has_value());
  EXPECT_EQ(loaded->nextTaskId, 10u);
  EXPECT_TRUE(loaded->keptFrames.empty());
  std::size_t workspaces = 0;
  for (const WorkspaceRow& r : loaded->workspaces) workspaces += r.present;
  // The sample's two workspaces and the added hidden one.
  EXPECT_EQ(workspaces, 3u);

  // The running Run: interrupted without a cause, its completion published and taken in.
  const TaskSlot* t7 = findTask(*loaded, 7);
  ASSERT_NE(t7, nullptr);
  EXPECT_EQ(t7->activeOperationKind, 0);
  EXPECT_EQ(t7->activeOperationId, 0u);
  // The load gives the task sixteen Run slots whatever the number stored; the three saved Runs
  // fill the first ones and the rest must be absent.
  ASSERT_EQ(t7->runs.count, 16u);
  for (std::uint64_t i = 0; i < 16; ++i) EXPECT_EQ(t7->runs[i].present, i < 3 ? 1 : 0) << i;
  const RunSlot& r13 = t7->runs[2];
  EXPECT_EQ(r13.id, 13u);
  EXPECT_EQ(r13.completion.phase, *parseRunPhase("interrupted"));
  EXPECT_EQ(r13.completion.outcome, *parseRunOutcome("interrupted"));
  EXPECT_EQ(r13.completion.causePresent, 0);
  EXPECT_EQ(r13.completionLatch.load(), 2);
  EXPECT_EQ(r13.completionAbsorbed, 1);
  EXPECT_EQ(r13.completionFolded, 1);
  // The tool that was still running is dropped with the interruption; the completed one stays and
  // keeps its order 5.
  ASSERT_EQ(r13.tools.count, 1u);
  EXPECT_EQ(r13.tools[0].order, 5u);
  EXPECT_EQ(r13.tools[0].id.view(), "tool-done");
  EXPECT_EQ(t7->runs[0].completion.phase, *parseRunPhase("completed"));
  EXPECT_EQ(t7->runs[1].completion.phase, *parseRunPhase("failed"));
  EXPECT_EQ(t7->uiHistory.count, 8u);
  EXPECT_EQ(t7->completionSeenRunId.value, 11u);

  // The compaction in progress: interrupted and excluded, no cause; every finished Run as it was.
  const TaskSlot* t9 = findTask(*loaded, 9);
  ASSERT_NE(t9, nullptr);
  EXPECT_EQ(t9->activeOperationKind, 0);
  ASSERT_EQ(t9->compacts.count, 16u);
  EXPECT_EQ(t9->compacts[0].present, 1);
  EXPECT_EQ(t9->compacts[0].result.phase, *parseWord(vocab::kCompactPhase, "interrupted"));
  EXPECT_EQ(t9->compacts[0].result.causePresent, 0);
  // The coverage was 0, pending, when saved.
  EXPECT_EQ(t9->compacts[0].coverage, 2);
  EXPECT_EQ(t9->compacts[0].resultLatch.load(), 2);
  const char* phases[4] = {"stopped", "cancelled", "interrupted", "completed"};
  for (std::uint64_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(phases[i]);
    EXPECT_EQ(t9->runs[i].completion.phase, *parseRunPhase(phases[i]));
    // The first three Runs keep their stored cause; the completed one must not gain one.
    EXPECT_EQ(t9->runs[i].completion.causePresent, i < 3 ? 1 : 0);
  }
  EXPECT_EQ(t9->runs[2].completion.cause, 3);
  // No completion_seen_run_id stored: the newest finished Run completed, so it counts as seen.
  EXPECT_EQ(t9->completionSeenRunId.present, 1);
  EXPECT_EQ(t9->completionSeenRunId.value, 4u);

  // Saved, loaded and saved again: the same bytes.
  loaded->historyFile = historyFileAccessFor(&store_);
  // The health is set by hand here, since a save is refused at 0.
  loaded->historyHealth = 1;
  ASSERT_TRUE(persistWorkbench(*loaded).has_value());
  // The comparison starts from this file and not from the first one: the first still described
  // unfinished work, which the load settled, so its bytes may differ. From here on loading and
  // saving must change nothing.
  const std::string once = storeFile();
  auto again = std::make_unique<Workbench>();
  ASSERT_TRUE(readWorkbenchHistory(*again, once).has_value());
  again->historyFile = historyFileAccessFor(&store_);
  again->historyHealth = 1;
  ASSERT_TRUE(persistWorkbench(*again).has_value());
  EXPECT_EQ(storeFile(), once);
  discardLoadedWorkbench(*loaded);
  freeRemovedTasks(*loaded);
  discardLoadedWorkbench(*again);
  freeRemovedTasks(*again);
  // Both steps above together give back what the load had charged to the budget.
  EXPECT_EQ(loaded->budgetUsed, 0u);
  EXPECT_EQ(again->budgetUsed, 0u);
}

// The same check on the plain sample, without the extra tasks and rows, so a failure here points
// at the basic round trip.
TEST_F(PersistTest, ALoadedWorkbenchSavesTheSameBytesTwice) {
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  auto first = readWorkbenchHistoryBytes(store_);
  ASSERT_TRUE(first.has_value());
  auto loaded = std::make_unique<Workbench>();
  ASSERT_TRUE(readWorkbenchHistory(*loaded, first->view()).has_value());
  loaded->historyFile = historyFileAccessFor(&store_);
  loaded->historyHealth = 1;
  ASSERT_TRUE(persistWorkbench(*loaded).has_value());
  const std::string once = storeFile();
  auto again = std::make_unique<Workbench>();
  ASSERT_TRUE(readWorkbenchHistory(*again, once).has_value());
  again->historyFile = historyFileAccessFor(&store_);
  again->historyHealth = 1;
  ASSERT_TRUE(persistWorkbench(*again).has_value());
  EXPECT_EQ(storeFile(), once);
  // The running run came back interrupted, the stored operation is gone.
  EXPECT_EQ(once.find("\"active_operation\":{"), std::string::npos);
  discardLoadedWorkbench(*loaded);
  freeRemovedTasks(*loaded);
  discardLoadedWorkbench(*again);
  freeRemovedTasks(*again);
  EXPECT_EQ(loaded->budgetUsed, 0u);
  EXPECT_EQ(again->budgetUsed, 0u);
}

}  // namespace
}  // namespace app
