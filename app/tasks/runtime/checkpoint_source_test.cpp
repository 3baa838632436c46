// The engine's read function over a verified checkpoint file, and the tables that turn engine
// statuses and description failures into restore outcomes and errors.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/io.h"
#include "app/tasks/runtime/run_checkpoint.h"
#include "app/tasks/runtime/session_restore.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

class CheckpointSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_.resize(600'000);
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<char>(i * 7 + 3);
    const std::string path = temp_.write("image.ckpt", content_);
    ASSERT_EQ(io_.operations->openAt(io_.context, kIoCurrentDirectory, Text(path), ui::kIoRead, &file_.fd),
              PlatformError::Success);
    file_.io = io_;
    file_.size = content_.size();
    file_.cancel = &cancel_;
    source_.file = &file_;
    source_.budget = 64ull << 20;
  }
  void TearDown() override {
    if (file_.fd >= 0) ::close(file_.fd);
  }

  testing_support::TempDir temp_;
  IoInterface io_ = posixStoreIo();
  std::string content_;
  std::atomic<std::uint8_t> cancel_{0};
  VerifiedCheckpoint file_;
  CheckpointSource source_;
};

TEST_F(CheckpointSourceTest, TheWholeFileComesInPiecesThenTheEndThenAReadAfterItBreaksTheSource) {
  std::vector<std::uint8_t> buffer(1 << 20);
  std::string got;
  std::uint64_t count = 0;
  for (;;) {
    ASSERT_EQ(checkpointSourceRead(&source_, buffer.data(), buffer.size(), &count), 0);
    if (count == 0) break;
    EXPECT_LE(count, 262'144u);  // never more than one 256 KiB piece
    got.append(reinterpret_cast<const char*>(buffer.data()), count);
  }
  EXPECT_EQ(got, content_);
  EXPECT_EQ(source_.delivered, content_.size());
  EXPECT_TRUE(source_.end);
  EXPECT_EQ(source_.state, 0);
  EXPECT_EQ(checkpointSourceRead(&source_, buffer.data(), buffer.size(), &count), 2);
  EXPECT_EQ(source_.state, 3);
}

TEST_F(CheckpointSourceTest, CallsOutsideTheContractBreakTheSource) {
  std::uint8_t byte = 0;
  std::uint64_t count = 0;
  struct Case {
    const char* what;
    std::uint8_t* buffer;
    std::uint64_t capacity;
    std::uint64_t* count;
  };
  const Case cases[] = {
      {"capacity 0", &byte, 0, &count},
      {"no buffer", nullptr, 1, &count},
      {"capacity above the budget", &byte, (64ull << 20) + 1, &count},
      {"no count", &byte, 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CheckpointSource source = source_;
    EXPECT_EQ(checkpointSourceRead(&source, c.buffer, c.capacity, c.count), 2);
    EXPECT_EQ(source.state, 3);
    EXPECT_EQ(source.delivered, 0u);
    // A broken source stays broken.
    EXPECT_EQ(checkpointSourceRead(&source, &byte, 1, &count), 2);
  }
  EXPECT_EQ(checkpointSourceRead(nullptr, &byte, 1, &count), 2);
  // The call at the budget's size is within it.
  std::vector<std::uint8_t> large(1 << 20);
  CheckpointSource exact = source_;
  exact.budget = large.size();
  EXPECT_EQ(checkpointSourceRead(&exact, large.data(), large.size(), &count), 0);
  EXPECT_EQ(count, 262'144u);
}

TEST_F(CheckpointSourceTest, ACancelledOrFailingFileFailsTheSourceWithItsState) {
  std::uint8_t buffer[16];
  std::uint64_t count = 7;
  cancel_.store(1);
  CheckpointSource cancelled = source_;
  EXPECT_EQ(checkpointSourceRead(&cancelled, buffer, sizeof buffer, &count), 1);
  EXPECT_EQ(cancelled.state, 1);
  EXPECT_EQ(count, 0u);
  cancel_.store(0);

  // The file shorter than its record: the read fails, an I/O failure.
  VerifiedCheckpoint longer = file_;
  longer.size = content_.size() + 10;
  longer.position = content_.size();
  CheckpointSource failing = source_;
  failing.file = &longer;
  EXPECT_EQ(checkpointSourceRead(&failing, buffer, sizeof buffer, &count), 1);
  EXPECT_EQ(failing.state, 2);

  // More bytes than the budget allows: the source is broken, nothing more delivered.
  CheckpointSource small = source_;
  small.budget = 100;
  EXPECT_EQ(checkpointSourceRead(&small, buffer, sizeof buffer, &count), 0);
  EXPECT_EQ(count, 16u);
  std::vector<std::uint8_t> rest(100);
  EXPECT_EQ(checkpointSourceRead(&small, rest.data(), rest.size(), &count), 2);
  EXPECT_EQ(small.state, 3);
  EXPECT_EQ(small.delivered, 16u);

  // No file at all.
  CheckpointSource none;
  none.budget = 100;
  EXPECT_EQ(checkpointSourceRead(&none, buffer, sizeof buffer, &count), 2);
  EXPECT_EQ(none.state, 3);
}

TEST(RestoreTables, StatusesDescriptionsAndOutcomes) {
  struct StatusCase {
    std::uint32_t status;
    std::uint8_t source;
    std::uint8_t outcome;
  };
  const StatusCase statuses[] = {{1, 0, 0},   {2, 0, 1},   {3, 0, 3},   {6, 0, 5},   {7, 0, 4},   {10, 0, 2},
                                 {19, 0, 6},  {20, 0, 7},  {21, 0, 8},  {22, 1, 11}, {22, 2, 12}, {22, 0, 14},
                                 {22, 3, 14}, {23, 0, 9},  {24, 0, 10}, {4, 0, 14},  {26, 0, 14}, {99, 0, 14}};
  for (const StatusCase& c : statuses) {
    SCOPED_TRACE(testing::Message() << c.status << "/" << int(c.source));
    EXPECT_EQ(restoreStatusOutcome(c.status, c.source), c.outcome);
  }
  const std::uint8_t described[16] = {0, 1, 2, 3, 4, 5, 14, 14, 13, 14, 0, 0, 0, 0, 0, 0};
  for (std::uint8_t code = 0; code < 16; ++code) EXPECT_EQ(describeFailureOutcome(code), described[code]) << int(code);
  const Error errors[15] = {Error::RestoreInvalid,         Error::RestoreFailed,         Error::RestoreFailed,
                            Error::RestoreBusy,            Error::RestoreFailed,         Error::RestoreFailed,
                            Error::CheckpointCorrupt,      Error::CheckpointUnsupported, Error::CheckpointIncompatible,
                            Error::LogicalSessionConflict, Error::McpNotRefreshed,       Error::RestoreCancelled,
                            Error::RestoreIoFailed,        Error::RestoreFailed,         Error::RestoreContractFailed};
  for (std::uint8_t outcome = 0; outcome < 15; ++outcome) EXPECT_EQ(restoreOutcomeError(outcome), errors[outcome]);
  // Errors as the codes a failed job leaves.
  const std::pair<Error, std::uint8_t> codes[] = {
      {Error::McpCatalogBindingMismatch, 5}, {Error::InvalidMcpSelection, 5}, {Error::StaleMcpSelection, 5},
      {Error::McpNotRefreshed, 5},           {Error::McpRefreshInProgress, 4}, {Error::RuntimeShuttingDown, 6},
      {Error::SessionCapacity, 7},           {Error::SessionIdExhausted, 8},  {Error::RestoreContractFailed, 8},
      {Error::OutOfMemory, 8}};
  for (const auto& [error, code] : codes) EXPECT_EQ(restoreErrorCode(errorNumber(error)), code) << errorName(error);
}

// The last published Run is the highest id among the Runs in use that need checkpoint coverage,
// were taken in by the task and published their completion: each Run failing one of these, with
// a higher id than the one that passes them all, leaves the answer at that one.
TEST(LastPublishedRun, OnlyAFinalizedPublishedRunInUseThatNeedsCoverageCounts) {
  struct Case {
    const char* name;
    std::uint8_t present, coverage, absorbed, latch;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"a pending Run like the first", 1, 0, 1, 2, 9},
      {"a covered Run", 1, 1, 1, 2, 9},
      {"a Run not in use", 0, 1, 1, 2, 4},
      {"a Run that needs no coverage", 1, 2, 1, 2, 4},
      {"a Run not taken in yet", 1, 1, 0, 2, 4},
      {"a Run that published nothing", 1, 1, 1, 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RunSlot[]> runs(new RunSlot[2]);
    runs[0].present = 1;
    runs[0].id = 4;
    runs[0].completionAbsorbed = 1;
    runs[0].completionLatch.store(2);
    runs[1].present = c.present;
    runs[1].id = 9;
    runs[1].coverage = c.coverage;
    runs[1].completionAbsorbed = c.absorbed;
    runs[1].completionLatch.store(c.latch);
    TaskSlot task;
    task.runs.data = runs.get();
    task.runs.count = 2;
    const LastPublishedRun last = lastPublishedRunId(task);
    EXPECT_TRUE(last.present);
    EXPECT_EQ(last.id, c.want);
    task.runs.data = nullptr;
    task.runs.count = 0;
  }
  // None at all: absent.
  std::unique_ptr<RunSlot[]> runs(new RunSlot[1]);
  runs[0].present = 1;
  runs[0].id = 3;
  runs[0].coverage = 2;
  runs[0].completionAbsorbed = 1;
  runs[0].completionLatch.store(2);
  TaskSlot task;
  task.runs.data = runs.get();
  task.runs.count = 1;
  EXPECT_FALSE(lastPublishedRunId(task).present);
  task.runs.data = nullptr;
  task.runs.count = 0;
}

// Releasing a restore job gives the task's lease back exactly once; a job whose lease is gone
// already ends the process with the broken invariant's text.
RestoreJob* newRestoreJob(std::uint64_t* lease) {
  const StateAllocator& a = systemStateAllocator();
  auto* job = new (a.allocate(sizeof(RestoreJob), alignof(RestoreJob))) RestoreJob();
  job->allocator = a;
  job->lease = lease;
  return job;
}

TEST(RestoreJobRelease, TheLeaseGoesBackOnceAndASecondReleaseEndsTheProcess) {
  std::uint64_t lease = 2;
  releaseRestoreJob(newRestoreJob(&lease));
  EXPECT_EQ(lease, 1u);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(releaseRestoreJob(newRestoreJob(nullptr)), "WorkerLease released more than once");
}

// The follow-up reference a checkpoint export takes over from its lease must still be the
// lease's: one already given back ends the process with its text, before anything is exported.
TEST(CheckpointLeaseTakeOver, AFollowUpReferenceAlreadyGoneEndsTheProcess) {
  std::atomic<std::uint8_t> outcome{0};
  CheckpointParameters parameters;
  parameters.io = posixStoreIo();
  testing_support::TempDir store;
  const int root = ::open(store.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  parameters.root = root;
  parameters.outcome = &outcome;
  parameters.key = 1;
  TaskSessionSlot slot;
  RunFollowUp record;
  std::uint64_t counter = 1;
  std::uint64_t* reference = &counter;
  bool held = false;
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(takeWorkerLease(parameters, slot, record, CheckpointFacts{}, FollowUpReference{&reference, &held},
                               systemStateAllocator()),
               "WorkerLease taken after release");
  reference = nullptr;
  held = true;
  EXPECT_DEATH(takeWorkerLease(parameters, slot, record, CheckpointFacts{}, FollowUpReference{&reference, &held},
                               systemStateAllocator()),
               "WorkerLease taken after release");
  ::close(root);
}

}  // namespace
}  // namespace app
