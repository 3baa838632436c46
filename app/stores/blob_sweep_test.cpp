/*
 * Runs the start-up sweep over real folders and checks which files are left. The fixture joins a
 * sample Workbench to a store in a temporary directory; tests lay out files with put, call
 * sweepFileChangeBlobs and look with exists. Since the sweep reports nothing, failures are seen
 * only by what stayed on disk. The last two tests call the helpers for the folder id list and for
 * canonical names directly.
 */
#include "app/stores/blob_sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/stores/blob_jobs.h"
#include "app/stores/history_sample_test.h"
#include "app/stores/history_vocabulary.h"
#include "app/stores/internal/content_sweep.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using testing_support::TempDir;

// The digits have no terminator, so the length is given.
std::string hexOf(const std::uint8_t digest[32]) {
  char hex[64];
  hexEncodeDigest(hex, digest);
  return std::string(hex, 64);
}

// The cast to unsigned char is needed because toupper is undefined for negative values.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Starts each test in the state in which the sweep runs: health 1 and a store with an open folder.
// Tests then take one of these conditions away or swap store_.io.
class BlobSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ::open(tmp_.path().c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(folder_, 0);
    store_.io = posixStoreIo();
    store_.allocator = allocator_.allocator();
    store_.folder = folder_;
    sample_ = testing_sample::makeSampleWorkbench(systemStateAllocator());
    wb().fileChangeBlobs = &store_;
    wb().historyHealth = 1;
    // The bytes 0x10 to 0x2f contain the digits a to f, so the capital-letter spelling of this
    // digest really differs from the lowercase one.
    for (std::uint8_t i = 0; i < 32; ++i) digest_[i] = static_cast<std::uint8_t>(0x10 + i);
    // Task 7's referenced diff: the sample's change 3 of Run 11, 77 bytes.
    const FileChange& change = sample_->task7().runs[0].fileChanges[0];
    // Spelled out by hand instead of with fileChangeBlobName, so the test also pins the format of
    // the name.
    referenced_ = "7/9007199254740993-3-" + hexOf(change.artifact.digest) + ".diff";
  }
  void TearDown() override {
    ::close(folder_);
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
  }
  Workbench& wb() { return *sample_->wb; }
  // Makes one folder level at most. The mkdir result is dropped because several files may share a
  // folder.
  void put(const std::string& path, std::string_view bytes = "x") {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) (void)::mkdir(tmp_.file(path.substr(0, slash)).c_str(), 0700);
    tmp_.write(path, bytes);
  }
  bool exists(const std::string& path) const {
    struct stat st{};
    return ::stat(tmp_.file(path).c_str(), &st) == 0;
  }

  TempDir tmp_;
  int folder_ = -1;
  TestStateAllocator allocator_;
  FileChangeBlobStore store_;
  std::unique_ptr<testing_sample::SampleWorkbench> sample_;
  std::uint8_t digest_[32];
  std::string referenced_;
};

TEST_F(BlobSweepTest, DeletesLeftoversAndUnreferencedBlobsAndLeavesEverythingElse) {
  const std::string hex = hexOf(digest_);
  put(".file-change-store.lock", "");
  put("42/7-3-" + hex + ".diff");
  put("43/.file-change.0123456789abcdef.tmp");
  // 77 bytes is the size the sample records; any other size would make this blob unreferenced.
  put(referenced_, std::string(77, 'r'));
  // Look-alikes that are not the store's names.
  const std::string stays[] = {
      "44/07-3-" + hex + ".diff",
      "44/7-03-" + hex + ".diff",
      "44/7-3-" + upper(hex) + ".diff",
      "44/7-3-" + hex + ".DIFF",
      "44/0-3-" + hex + ".diff",
      "44/.file-change.0123456789ABCDEF.tmp",
      "44/.file-change.0123456789abcde.tmp",
      "44/notes.txt",
      "042/7-3-" + hex + ".diff",
      "0/7-3-" + hex + ".diff",
      "x1/7-3-" + hex + ".diff",
  };
  for (const std::string& s : stays) put(s);
  // Store names whose size no blob can have: empty, and one byte above the diff limit.
  const std::string badSizes[] = {"45/7-3-" + hex + ".diff", "46/7-3-" + hex + ".diff"};
  // Both sizes fail `accept`, so the files stay although no change refers to them.
  put(badSizes[0], "");
  put(badSizes[1], std::string(262'145, 'x'));
  // A task kept only as an unrestored frame keeps its folder.
  put("50/7-3-" + hex + ".diff");
  // Entity 50 is not a workspace, so the sweep puts it on its list of folders to leave alone.
  // Without the frame, the blob in that folder would be deleted as unreferenced.
  KeptHistoryFrame frames[] = {{50, 9, sample_->keep("{}"), 0}};
  wb().keptFrames = {frames, 1};

  sweepFileChangeBlobs(wb());

  EXPECT_FALSE(exists("42")) << "the unreferenced blob went, and its folder with it";
  EXPECT_FALSE(exists("43"));
  EXPECT_TRUE(exists(referenced_));
  for (const std::string& s : stays) EXPECT_TRUE(exists(s)) << s;
  for (const std::string& s : badSizes) EXPECT_TRUE(exists(s)) << s;
  EXPECT_TRUE(exists("50/7-3-" + hex + ".diff"));
  EXPECT_TRUE(exists(".file-change-store.lock"));
}

TEST_F(BlobSweepTest, AReferencedNameWithAnotherSizeIsDeleted) {
  // One byte less than the recorded 77: the name matches, but the five-field comparison does not.
  put(referenced_, std::string(76, 'r'));
  // A foreign file that must survive; it also keeps folder 7 from becoming empty.
  put("7/keep.txt");
  sweepFileChangeBlobs(wb());
  EXPECT_FALSE(exists(referenced_));
  EXPECT_TRUE(exists("7/keep.txt"));
}

TEST_F(BlobSweepTest, NothingIsTouchedUnlessTheHistoryIsReady) {
  const std::string blob = "42/7-3-" + hexOf(digest_) + ".diff";
  put(blob);
  put("43/.file-change.0123456789abcdef.tmp");
  // None of these values has 1 in its low three bits.
  for (const int health : {0, 2, 3, 4}) {
    wb().historyHealth = static_cast<std::uint8_t>(health);
    sweepFileChangeBlobs(wb());
    EXPECT_TRUE(exists(blob)) << int(health);
    EXPECT_TRUE(exists("43/.file-change.0123456789abcdef.tmp"));
  }
  // Health is set back to 1 so that the missing store is the only thing that stops the sweep.
  wb().historyHealth = 1;
  wb().fileChangeBlobs = nullptr;
  sweepFileChangeBlobs(wb());
  EXPECT_TRUE(exists(blob));
}

TEST_F(BlobSweepTest, AFailureStopsTheSweepSilently) {
  const std::string hex = hexOf(digest_);
  put("42/7-3-" + hex + ".diff");
  FaultingIo faulting(posixStoreIo());
  store_.io = faulting.io();
  // One blob serves all rounds. It is still there for the next one only because each fault ends
  // the sweep before the deletion.
  for (const IoOp op : {IoOp::listAt, IoOp::openDirectoryAt, IoOp::openAt, IoOp::size}) {
    SCOPED_TRACE(static_cast<int>(op));
    faulting.arm(op, 1);
    sweepFileChangeBlobs(wb());
    faulting.disarm();
    EXPECT_TRUE(exists("42/7-3-" + hex + ".diff"));
  }
  // A refused allocation of the task-id list stops it too.
  allocator_.resetCounts();
  // After resetCounts the numbering starts again, so 1 is the sweep's first request; 0 below lifts
  // the refusal.
  allocator_.refuseRequest(1);
  sweepFileChangeBlobs(wb());
  allocator_.refuseRequest(0);
  EXPECT_TRUE(exists("42/7-3-" + hex + ".diff"));
  // With no fault left the same blob goes, which shows that it was deletable all along.
  sweepFileChangeBlobs(wb());
  EXPECT_FALSE(exists("42"));
}

// A file named like a blob is opened and sized before its spelling is judged: when that open
// fails the sweep ends there, even for a name it would then leave alone, and the leftover
// temporary beside it is not deleted.
TEST_F(BlobSweepTest, ABlobLikeNameThatCannotBeOpenedStopsTheSweepWhateverItsSpelling) {
  const std::string hex = hexOf(digest_);
  const std::string temporary = "42/.file-change.0123456789abcdef.tmp";
  // One name has a leading zero, the other a capital-letter digest; both have the shape of a blob
  // but not the store's spelling.
  for (const std::string& name : {"42/07-3-" + hex + ".diff", "42/7-3-" + upper(hex) + ".diff"}) {
    SCOPED_TRACE(name);
    put(name);
    // Put back in each round, because the undisturbed sweep at the end of the round before deleted
    // it.
    put(temporary);
    FaultingIo faulting(posixStoreIo());
    store_.io = faulting.io();
    faulting.arm(IoOp::openAt, 1);
    sweepFileChangeBlobs(wb());
    faulting.disarm();
    EXPECT_TRUE(exists(temporary));
    store_.io = posixStoreIo();
    // The same files without the fault: now the temporary goes and the odd name is left alone.
    sweepFileChangeBlobs(wb());
    EXPECT_FALSE(exists(temporary));
    EXPECT_TRUE(exists(name));
    // Cleared away so that the next round's first openAt can only meet that round's own name.
    ASSERT_EQ(std::remove(tmp_.file(name).c_str()), 0);
  }
}

// Every content file the sweep opens to take its size is closed again, on a finished sweep and
// on one whose size query fails.
TEST_F(BlobSweepTest, TheSweepClosesEveryFileItOpens) {
  // The iterator's own descriptor may be in the count, but equally in each call, so the
  // differences still hold.
  const auto openDescriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const std::string hex = hexOf(digest_);
  put(referenced_, std::string(77, 'd'));
  for (int order = 1; order <= 3; ++order) put("42/7-" + std::to_string(order) + "-" + hex + ".diff");
  FaultingIo faulting(posixStoreIo());
  store_.io = faulting.io();
  const std::size_t before = openDescriptors();
  // The second size query fails, so one file has been through open and size before the failure and
  // another is open when it happens.
  faulting.arm(IoOp::size, 2);
  sweepFileChangeBlobs(wb());
  faulting.disarm();
  EXPECT_EQ(openDescriptors(), before) << "size failure";
  // Still there after the failure, although three unreferenced blobs were waiting: no deletion
  // starts while files are still being sized.
  EXPECT_TRUE(exists("42/7-1-" + hex + ".diff"));
  sweepFileChangeBlobs(wb());
  EXPECT_EQ(openDescriptors(), before) << "finished sweep";
  EXPECT_FALSE(exists("42"));
  EXPECT_TRUE(exists(referenced_));
}

// The bound of one task folder: 16,384 found entries are swept whole; one more stops the sweep
// before it deletes anything.
TEST_F(BlobSweepTest, AFolderOf16384LeftoversIsSweptAndOneMoreStopsTheSweep) {
  const auto temporaries = [this](int count) {
    // The folder must not exist yet, so the second call relies on the first sweep having removed
    // it.
    ASSERT_EQ(::mkdir(tmp_.file("42").c_str(), 0700), 0);
    const int dir = ::open(tmp_.file("42").c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    char name[40];
    for (int i = 0; i < count; ++i) {
      // %016x pads to 16 lowercase digits, the exact form of a temporary's name; 33 characters and
      // the terminator fit in 40.
      std::snprintf(name, sizeof name, ".file-change.%016x.tmp", static_cast<unsigned>(i));
      const int fd = ::openat(dir, name, O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    ::close(dir);
  };
  temporaries(16'384);
  sweepFileChangeBlobs(wb());
  EXPECT_FALSE(exists("42")) << "16,384 leftovers in one folder are all deleted";
  temporaries(16'385);
  sweepFileChangeBlobs(wb());
  EXPECT_TRUE(exists("42/.file-change.0000000000000000.tmp")) << "one more stops the sweep";
  // 0x4000 is 16,384, the index of the last file made; with index 0 above, both ends of the range
  // are still there.
  EXPECT_TRUE(exists("42/.file-change.0000000000004000.tmp"));
}

// The bound of the walk: a 4,097th task folder stops the sweep before it removes anything;
// 4,096 are swept whole.
TEST_F(BlobSweepTest, A4097thTaskFolderStopsTheSweepAnd4096AreSwept) {
  // The ids run from 1000 to 5096, which makes 4,097 folders.
  for (int id = 1'000; id < 1'000 + 4'097; ++id)
    ASSERT_EQ(::mkdir(tmp_.file(std::to_string(id)).c_str(), 0700), 0);
  sweepFileChangeBlobs(wb());
  EXPECT_TRUE(exists("1000"));
  EXPECT_TRUE(exists("5096"));
  // Taking one folder away leaves exactly 4,096, the largest number that is still swept.
  ASSERT_EQ(::rmdir(tmp_.file("5096").c_str()), 0);
  sweepFileChangeBlobs(wb());
  EXPECT_FALSE(exists("1000"));
  EXPECT_FALSE(exists("5095")) << "4,096 empty task folders are all removed";
}

TEST(ScannedFolderIds, GrowByHalfPlusSixteenAndRefuseCleanly) {
  TestStateAllocator allocator;
  ScannedFolderIds list;
  std::vector<std::uint64_t> capacities;
  for (std::uint64_t id = 1; id <= 100; ++id) {
    ASSERT_TRUE(appendScannedFolderId(list, allocator.allocator(), id).has_value());
    // Notes a capacity only when it changes, so the vector holds one entry for each growth.
    if (capacities.empty() || capacities.back() != list.capacity) capacities.push_back(list.capacity);
  }
  // m + m/2 + 16 with m the length after the append: 1 -> 17, 18 -> 43, 44 -> 82, 83 -> 140.
  EXPECT_EQ(capacities, (std::vector<std::uint64_t>{17, 43, 82, 140}));
  for (std::uint64_t i = 0; i < 100; ++i) EXPECT_EQ(list.data[i], i + 1);
  allocator.resetCounts();
  allocator.refuseAllFrom(1);
  // A shallow copy that shares the block of `list`. 100 ids leave room in a capacity of 140, so
  // the count is raised to make the next append grow.
  ScannedFolderIds full = list;
  full.count = full.capacity;
  EXPECT_EQ(appendScannedFolderId(full, allocator.allocator(), 1).error(), Error::OutOfMemory);
  EXPECT_EQ(full.data, list.data) << "a refused growth keeps the list";
  allocator.refuseRequest(0);
  // Frees the shared block once, through `list`; `full` must not be freed as well.
  freeScannedFolderIds(list, allocator.allocator());
  EXPECT_EQ(allocator.liveBlocks(), 0u);
}

TEST(CanonicalNames, DecimalsAndDigests) {
  std::uint64_t v = 0;
  EXPECT_TRUE(parseCanonicalDecimal("42", v));
  EXPECT_EQ(v, 42u);
  // The largest 64-bit value is accepted; the number one above it, in the list below, would
  // overflow and is refused.
  EXPECT_TRUE(parseCanonicalDecimal("18446744073709551615", v));
  // "0" is refused as well as "042", so a folder with either name is not taken for a task's.
  for (const char* bad : {"0", "042", "", "18446744073709551616", "4a", "-1", "+1"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(parseCanonicalDecimal(bad, v));
  }
  std::array<std::uint8_t, 32> d{};
  // Capital digits decode too, which is why classify has to compare the spelling of the name
  // separately.
  EXPECT_TRUE(decodeHexDigest(std::string(64, 'A'), d));
  EXPECT_EQ(d[0], 0xAA);
  EXPECT_FALSE(decodeHexDigest(std::string(63, 'a'), d));
  EXPECT_FALSE(decodeHexDigest(std::string(63, 'a') + "g", d));
}

}  // namespace
}  // namespace app
