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
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using testing_support::TempDir;

class PersistTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const IoInterface posix = posixStoreIo();
    ASSERT_EQ(posix.operations->openDirectoryAt(posix.context, kIoCurrentDirectory, Text(tmp_.path()), &folder_),
              PlatformError::Success);
    store_.io = faulting_.io();
    store_.folder = folder_;
    sample_ = testing_sample::makeSampleWorkbench(systemStateAllocator());
    // The sample's title is not UTF-8, which the history refuses to write.
    sample_->task7().title = sample_->keep("first task");
    wb().historyFile = historyFileAccessFor(&store_);
    wb().historyHealth = 1;
    ASSERT_TRUE(createKnownSecretRecord(wb()).has_value());
  }
  void TearDown() override {
    releaseKnownSecretRecord(wb());
    ::close(folder_);
  }

  Workbench& wb() { return *sample_->wb; }
  std::string storeFile() const { return TempDir::read(tmp_.file(std::string(kHistoryStoreFileName))); }
  bool storeExists() const { return ::faccessat(folder_, std::string(kHistoryStoreFileName).c_str(), F_OK, 0) == 0; }
  std::size_t entries() const {
    std::size_t n = 0;
    const IoInterface posix = posixStoreIo();
    (void)posix.operations->listAt(posix.context, folder_, [](void* u, Text, EntryKind) { ++*static_cast<std::size_t*>(u); }, &n);
    return n;
  }

  TempDir tmp_;
  int folder_ = -1;
  FaultingIo faulting_{posixStoreIo()};
  HistoryFileStore store_;
  std::unique_ptr<testing_sample::SampleWorkbench> sample_;
};

TEST_F(PersistTest, AGoodSaveWritesFramesTheScanAccepts) {
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  const std::string bytes = storeFile();
  ASSERT_FALSE(bytes.empty());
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
  EXPECT_EQ(wb().revision, 0u);
  // The same Workbench saves to the same bytes.
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  EXPECT_EQ(storeFile(), bytes);
}

TEST_F(PersistTest, WriteFaultsAfterAGoodSave) {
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
    ASSERT_TRUE(persistWorkbench(wb()).has_value());
    EXPECT_EQ(wb().historyHealth, 1);
    const std::string old = storeFile();
    sample_->task7().title = sample_->keep(std::string("renamed by ") + c.name);
    const std::uint64_t revision = wb().revision;
    faulting_.arm(c.op, c.nth);
    auto r = persistWorkbench(wb());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.want);
    EXPECT_EQ(wb().historyHealth, c.health);
    EXPECT_EQ(wb().revision, revision + 1);
    const std::string now = storeFile();
    if (c.newBytes) {
      EXPECT_NE(now, old);
      EXPECT_NE(now.find(std::string("renamed by ") + c.name), std::string::npos);
    } else {
      EXPECT_EQ(now, old);
    }
    EXPECT_EQ(entries(), 1u);  // no temporary left
  }
  // Two unknown outcomes in a row raise the revision twice; the next good save gives ready.
  const std::uint64_t revision = wb().revision;
  faulting_.arm(IoOp::fsync, 2);
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskPersistenceOutcomeUnknown);
  faulting_.arm(IoOp::fsync, 2);
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskPersistenceOutcomeUnknown);
  EXPECT_EQ(wb().historyHealth, 6);
  EXPECT_EQ(wb().revision, revision + 2);
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  EXPECT_EQ(wb().historyHealth, 1);
  EXPECT_EQ(wb().revision, revision + 3);
}

TEST_F(PersistTest, BusyAndUnavailableRefusalsChangeNothing) {
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  const std::string old = storeFile();
  sample_->task7().title = sample_->keep("changed");
  faulting_.resetCounts();

  sample_->task8().removal = 1;
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskBusy);
  EXPECT_EQ(wb().historyPersistDeferred, 1);
  sample_->task8().removal = 0;

  const char pending[] = "x";
  wb().pendingHistoryBytes = pending;
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskBusy);
  wb().pendingHistoryBytes = nullptr;

  DurableJobRecord job{1};
  wb().durableWrites[3] = {&job, 7};
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskBusy);
  EXPECT_TRUE(hasDurableWriteInFlight(wb()));
  job.state = 2;  // finished: no longer in flight
  EXPECT_FALSE(hasDurableWriteInFlight(wb()));
  sample_->task7().durableJob = &job;
  EXPECT_TRUE(hasDurableWriteInFlight(wb()));
  sample_->task7().durableJob = nullptr;
  sample_->task7().removal = 1;
  sample_->task7().removalStage = 6;
  EXPECT_TRUE(hasDurableWriteInFlight(wb()));
  sample_->task7().removal = 0;
  sample_->task7().removalStage = 0;
  wb().durableWrites[3] = {};

  for (std::uint8_t health : std::initializer_list<std::uint8_t>{0, 3, 4}) {
    SCOPED_TRACE(int(health));
    wb().historyHealth = health;
    const std::uint64_t revision = wb().revision;
    EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskPersistenceUnavailable);
    EXPECT_EQ(wb().historyHealth, health);
    EXPECT_EQ(wb().revision, revision);
  }
  EXPECT_EQ(faulting_.totalCount(), 0u);
  EXPECT_EQ(storeFile(), old);

  wb().historyHealth = 5;
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  EXPECT_EQ(wb().historyPersistDeferred, 0);
  EXPECT_EQ(wb().historyHealth, 1);
}

TEST_F(PersistTest, SecretsNeverReachTheDisk) {
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  const std::string old = storeFile();
  // The primary secret in a title.
  const std::string primary = "sk-primary-0123456789";
  std::memcpy(wb().knownSecrets.primary, primary.data(), primary.size());
  wb().knownSecrets.primaryLength = primary.size();
  sample_->task7().title = sample_->keep("title " + primary);
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskStoreEncodeFailed);
  EXPECT_EQ(wb().historyHealth, 5);
  EXPECT_EQ(storeFile(), old);
  wb().knownSecrets.primaryLength = 0;
  sample_->task7().title = sample_->keep("first task");

  // A bound task's credential inside a kept frame.
  sample_->task8().bindingState = 2;
  sample_->task8().bindingSecret = sample_->keep("cred-of-task-8");
  KeptHistoryFrame kept{40, 3, sample_->keep("{\"note\":\"cred-of-task-8\"}"), 0};
  wb().keptFrames = {&kept, 1};
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskStoreEncodeFailed);
  EXPECT_EQ(storeFile(), old);
  wb().keptFrames = {};
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  EXPECT_EQ(wb().historyHealth, 1);
}

TEST_F(PersistTest, NoStoreAndInvariantRejection) {
  wb().historyFile = historyFileAccessFor(nullptr);
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskPersistenceFailed);
  EXPECT_EQ(wb().historyHealth, 5);
  EXPECT_FALSE(storeExists());

  wb().historyFile = historyFileAccessFor(&store_);
  wb().historyHealth = 1;
  wb().nextTaskId = 0;
  AppLogCapture log;
  EXPECT_EQ(persistWorkbench(wb()).error(), Error::TaskStoreEncodeFailed);
  EXPECT_EQ(wb().historyHealth, 5);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "error: Task history invariant rejected scope=state entity_id=0 code=invalid_workbench_state\n");
  EXPECT_FALSE(storeExists());
}

TEST_F(PersistTest, OneSixteenMebibyteBufferPerSaveAndNothingLeftAllocated) {
  TestStateAllocator counting;
  wb().allocator = &counting.allocator();
  ASSERT_TRUE(persistWorkbench(wb()).has_value());
  EXPECT_EQ(counting.liveBlocks(), 0u);
  // Refusing each request in turn: every one fails the save cleanly, with health 5.
  const std::uint64_t requests = counting.requests();
  ASSERT_GT(requests, 0u);
  for (std::uint64_t n = 1; n <= requests; ++n) {
    SCOPED_TRACE(n);
    wb().historyHealth = 1;
    counting.resetCounts();
    counting.refuseRequest(n);
    auto r = persistWorkbench(wb());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), Error::OutOfMemory);
    EXPECT_EQ(wb().historyHealth, 5);
    EXPECT_EQ(counting.liveBlocks(), 0u);
  }
  counting.refuseRequest(0);
  wb().allocator = &systemStateAllocator();
}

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
