/*
 * Exercises the checkpoint store against real folders in a temporary directory, with I/O faults
 * injected at chosen calls. The fixture binds task 7 to an intact image file; a test then damages
 * the folder or the task state, runs the start-up step or one of its parts, and checks the task's
 * binding, the store's health, the files left and sometimes the saved history. Two I/O interfaces
 * are in play: the history store goes through the faulting one, while the checkpoint store gets
 * either the plain or the faulting one from each test. Later tests call the verification and
 * naming functions directly, and one logs every positional read.
 */
#include "app/stores/checkpoint_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/budget.h"
#include "app/stores/history_file_store.h"
#include "app/stores/history_sample_test.h"
#include "platform/crypto/sha256.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

using testing_support::TempDir;

// The result is used without a check because the buffer of 128 bytes holds any name: the longest
// takes 20 digits, a dash, 64 hex characters and ".ckpt", 90 bytes in all.
std::string nameOf(std::uint64_t generation, const std::uint8_t digest[32]) {
  char name[kCheckpointNameCapacity];
  return std::string(name, *checkpointFileName(generation, digest, name, sizeof name));
}

// A test that replaces or frees the binding's texts must keep to the state budget's allocation
// calls, since the teardown counts the blocks still alive.
class CheckpointStoreTest : public ::testing::Test {
 protected:
  // The history store is wired to the faulting I/O here, so a fault armed in a test strikes the
  // history's saves even when the checkpoint store itself runs on the plain interface.
  void SetUp() override {
    ASSERT_EQ(::mkdir(tmp_.file("checkpoints").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(tmp_.file("workbench").c_str(), 0700), 0);
    checkpoints_ = ::open(tmp_.file("checkpoints").c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    workbench_ = ::open(tmp_.file("workbench").c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC);
    sample_ = testing_sample::makeSampleWorkbench(allocator_.allocator());
    sample_->task7().title = sample_->keep("first task");
    ASSERT_TRUE(createKnownSecretRecord(wb()).has_value());
    history_.io = faulting_.io();
    history_.folder = workbench_;
    wb().historyFile = historyFileAccessFor(&history_);
    // 1 is the "ready" state; with another value the start-up step would skip itself and the tests
    // would see nothing happen.
    wb().historyHealth = 1;
    wb().checkpointFolder = checkpoints_;
    // Task 7 is bound to a real file with owned texts, as a loaded history leaves it.
    TaskCheckpoint& c = task().checkpoint;
    // The texts come from the budgeted allocator because an unbinding that is saved frees them.
    // Texts the sample merely keeps could not be released that way.
    c.logicalSessionId = owned("session-7");
    c.model = owned("model-large");
    const auto digest = platform::crypto::sha256(image_);
    std::memcpy(c.blobDigest, digest.data(), 32);
    c.blobByteSize = image_.size();
    // Folder 7 is the task's id, and the file name repeats the generation and digest of the
    // descriptor, so the path is derived from the same fields the store reads.
    bound_ = "7/" + nameOf(c.blobGeneration, c.blobDigest);
    put(bound_, image_);
  }
  // The two texts are freed only while the task is still bound; after a successful unbinding the
  // store has already released them, and a second release would be a double free.
  void TearDown() override {
    if (task().hasCheckpoint != 0) {
      freeBudgeted(wb(), const_cast<char*>(task().checkpoint.logicalSessionId.data), task().checkpoint.logicalSessionId.size);
      freeBudgeted(wb(), const_cast<char*>(task().checkpoint.model.data), task().checkpoint.model.size);
    }
    releaseKnownSecretRecord(wb());
    ::close(checkpoints_);
    ::close(workbench_);
    // This makes each test a leak check as well: an unbinding that forgot a text, or a refused
    // save that lost the old one, leaves a live block here.
    EXPECT_EQ(allocator_.liveBlocks(), 0u);
  }
  Workbench& wb() { return *sample_->wb; }
  TaskSlot& task() { return sample_->task7(); }
  // The block is exactly as long as the text, and the same size has to be given back to
  // freeBudgeted, as the teardown does.
  ByteText owned(std::string_view s) {
    auto block = allocWithinStateBudget(wb(), s.size());
    EXPECT_TRUE(block.has_value());
    std::memcpy(block->pointer, s.data(), s.size());
    return ByteText{block->pointer, s.size()};
  }
  // Creates at most one folder level, which is all the store uses. The result of mkdir is dropped
  // because the folder often exists already; a path without a slash lands in the store folder
  // itself.
  void put(const std::string& path, std::string_view bytes = "x") {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos) (void)::mkdir(tmp_.file("checkpoints/" + path.substr(0, slash)).c_str(), 0700);
    tmp_.write("checkpoints/" + path, bytes);
  }
  // True for folders too, which lets tests ask for "12" to see whether an emptied task folder was
  // removed.
  bool exists(const std::string& path) const {
    struct stat st{};
    return ::stat(tmp_.file("checkpoints/" + path).c_str(), &st) == 0;
  }
  std::string historyOnDisk() const { return TempDir::read(tmp_.file("workbench/workbench-history.store")); }
  // Passes the plain interface, so a fault armed before this call can hit the history's save but
  // not the checkpoint store's own calls. Tests that want the latter call recoverCheckpointStore
  // with faulting_.io().
  void recover() { recoverCheckpointStore(wb(), posixStoreIo()); }

  TempDir tmp_;
  int checkpoints_ = -1, workbench_ = -1;
  TestStateAllocator allocator_;
  FaultingIo faulting_{posixStoreIo()};
  HistoryFileStore history_;
  std::unique_ptr<testing_sample::SampleWorkbench> sample_;
  std::string image_ = std::string(5000, 'c') + "checkpoint image";
  std::string bound_;
};

// Unbound files and temporaries go, including a temporary beside the bound file, while names the
// store could not have produced stay. Folder 14 holds only such names, so it stays as well.
TEST_F(CheckpointStoreTest, AnIntactBindingStaysAndUnboundFilesGo) {
  std::uint8_t other[32];
  for (std::uint8_t i = 0; i < 32; ++i) other[i] = i;
  const std::string unbound = "12/" + nameOf(3, other);
  std::string capital = nameOf(3, other);
  // In a name of generation 3 the digest starts after "3-" and fills positions 2 to 65. Bytes 0 to
  // 31 give hex letters such as 0a and 1f, so the capitals really make another name.
  for (std::size_t i = 2; i < 66; ++i) capital[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[i])));
  put(unbound);
  put("13/.checkpoint.0123456789abcdef.tmp");
  put("14/" + capital);
  // The digits are valid and the value is still 3, but a leading zero is not how the store writes
  // a generation.
  put("14/03-" + nameOf(3, other).substr(2));
  put("7/.checkpoint.ffffffffffffffff.tmp");
  put(".checkpoint-store.lock", "");
  const std::string longest = "15/" + nameOf(UINT64_MAX, other);  // 90 bytes, the longest a name can be
  put(longest);

  recover();
  EXPECT_EQ(wb().checkpointHealth.load(), 0);
  EXPECT_EQ(task().hasCheckpoint, 1);
  EXPECT_TRUE(exists(bound_));
  EXPECT_FALSE(exists("12")) << "an unbound file goes, and its folder with it";
  EXPECT_FALSE(exists("13"));
  EXPECT_FALSE(exists("7/.checkpoint.ffffffffffffffff.tmp"));
  EXPECT_TRUE(exists("14/" + capital));
  EXPECT_TRUE(exists("14/03-" + nameOf(3, other).substr(2)));
  EXPECT_TRUE(exists(".checkpoint-store.lock"));
  EXPECT_FALSE(exists("15")) << "an unbound file of the longest name goes too";
}

// Names close to the store's own are not the store's: the sweep leaves them where they are.
TEST_F(CheckpointStoreTest, NamesThatOnlyResembleTheStoresAreIgnored) {
  std::uint8_t other[32];
  // The bytes run from a0 to af, so the digest text is sound and each ignored name fails for the
  // one deviation noted beside it.
  for (std::uint8_t i = 0; i < 32; ++i) other[i] = static_cast<std::uint8_t>(0xa0 + i % 16);
  const std::string hex = nameOf(3, other).substr(2, 64);
  const std::string ignored[] = {
      ".checkpoint.0123456789ABCDEF.tmp",   // capital hexadecimal
      ".checkpoint.0123456789abcdeg.tmp",   // not hexadecimal
      ".checkpoint.0123456789abcdef0.tmp",  // 33 bytes
      ".checkpoint.0123456789abcde.tmp",    // 31 bytes
      "-" + hex + ".ckpt",                  // no generation
      "3-" + hex.substr(1) + ".ckpt",       // 63 digest characters
      "3-" + hex + "0.ckpt",                // 65 digest characters
      "18446744073709551616-" + hex + ".ckpt",  // generation past 64 bits
      "3-" + hex + ".ckp",
  };
  for (const std::string& name : ignored) put("14/" + name);
  put("14/" + nameOf(3, other));  // unbound: the sweep does reach this folder
  recover();
  EXPECT_EQ(wb().checkpointHealth.load(), 0);
  EXPECT_FALSE(exists("14/" + nameOf(3, other)));
  for (const std::string& name : ignored) EXPECT_TRUE(exists("14/" + name)) << name;
}

// A file stays only for a bound identity equal in task, generation, size and digest.
TEST_F(CheckpointStoreTest, TheSweepKeepsAFileOnlyForAnIdentityEqualInAllFourFields) {
  // The sweep is called alone with a hand-made identity, so the outcome depends on the span passed
  // in and not on the task slot, which stays bound throughout.
  CheckpointIdentity id;
  id.taskId = 7;
  id.generation = task().checkpoint.blobGeneration;
  id.byteSize = image_.size();
  std::memcpy(id.digest.data(), task().checkpoint.blobDigest, 32);
  // Cutting "7/" off the bound path leaves the bare file name, giving task 8 a file equal in
  // generation, size and digest. Only the task id can tell the two apart.
  const std::string in8 = "8/" + bound_.substr(2);
  put(in8, image_);
  ASSERT_TRUE(sweepCheckpointFolder(posixStoreIo(), checkpoints_, *wb().allocator, {&id, 1}, {}));
  EXPECT_TRUE(exists(bound_));
  EXPECT_FALSE(exists("8")) << "the same name in another task's folder is not bound";
  // The name on disk still matches in task, generation and digest; the stated size of 5,017 bytes
  // against the real 5,016 is the only difference left, and it is enough to have the file deleted.
  id.byteSize += 1;
  ASSERT_TRUE(sweepCheckpointFolder(posixStoreIo(), checkpoints_, *wb().allocator, {&id, 1}, {}));
  EXPECT_FALSE(exists(bound_)) << "bound with another size";
}

TEST_F(CheckpointStoreTest, ADeletedFileUnbindsAsBlobMissingOnDisk) {
  ASSERT_EQ(::unlink(tmp_.file("checkpoints/" + bound_).c_str()), 0);
  recover();
  EXPECT_EQ(task().hasCheckpoint, 0);
  // Anchor 2 is the value the history writes as "blob_missing"; the intact binding has 1 and a
  // mismatch gets 3.
  EXPECT_EQ(task().checkpointAnchor, 2);
  EXPECT_EQ(task().checkpoint.model.data, nullptr);
  EXPECT_EQ(wb().checkpointHealth.load(), 0);
  const std::string history = historyOnDisk();
  EXPECT_NE(history.find(R"("checkpoint_anchor":"blob_missing")"), std::string::npos);
  // Nothing is left in the folder once its only file is gone, so phase 2 removes it in the same
  // run.
  EXPECT_FALSE(exists("7"));
}

// Shows both phases working on one file: phase 1 unbinds the task over the wrong size, and phase
// 2, which runs after it, then finds the file bound by nobody and deletes it.
TEST_F(CheckpointStoreTest, AFileOneByteShortUnbindsAsBlobMismatchAndIsDeleted) {
  ASSERT_EQ(::truncate(tmp_.file("checkpoints/" + bound_).c_str(), static_cast<off_t>(image_.size() - 1)), 0);
  recover();
  EXPECT_EQ(task().hasCheckpoint, 0);
  EXPECT_EQ(task().checkpointAnchor, 3);
  EXPECT_NE(historyOnDisk().find(R"("checkpoint_anchor":"blob_mismatch")"), std::string::npos);
  EXPECT_FALSE(exists(bound_));
}

TEST_F(CheckpointStoreTest, AFailedPersistPutsTheBindingBackAndSkipsPhaseTwo) {
  ASSERT_EQ(::unlink(tmp_.file("checkpoints/" + bound_).c_str()), 0);
  put("12/.checkpoint.0123456789abcdef.tmp");
  // Copied into a string of its own, because a view would point into the very block an unbinding
  // may free.
  const std::string sessionBefore(task().checkpoint.logicalSessionId.view());
  faulting_.arm(IoOp::openAt, 1);  // the history's temporary cannot be created
  recover();
  faulting_.disarm();
  EXPECT_EQ(task().hasCheckpoint, 1);
  EXPECT_EQ(task().checkpointAnchor, 1);
  EXPECT_EQ(task().checkpoint.logicalSessionId.view(), sessionBefore);
  // A refused history save ends the step without counting as a failure of the checkpoint store, so
  // its health stays 0. The temporary in folder 12 shows that phase 2 did not start.
  EXPECT_EQ(wb().checkpointHealth.load(), 0);
  EXPECT_TRUE(exists("12/.checkpoint.0123456789abcdef.tmp"));
}

// 65 files are one over the limit of 64 for a folder. The temporary in folder 13 must survive
// whichever folder is listed first, which holds only if the whole store is listed before the first
// deletion.
TEST_F(CheckpointStoreTest, SixtyFiveLookAlikesInOneFolderFailTheStepAndDeleteNothing) {
  put("13/.checkpoint.0123456789abcdef.tmp");
  std::uint8_t digest[32] = {};
  for (std::uint64_t g = 1; g <= 65; ++g) put("20/" + nameOf(g, digest));
  recover();
  EXPECT_EQ(wb().checkpointHealth.load(), 1);
  EXPECT_TRUE(exists("13/.checkpoint.0123456789abcdef.tmp"));
  EXPECT_TRUE(exists("20/" + nameOf(65, digest)));
  EXPECT_TRUE(exists(bound_));
}

// The allowed side of the same limit: 64 files are accepted, all are deleted and the emptied
// folder follows.
TEST_F(CheckpointStoreTest, SixtyFourUnboundFilesInOneFolderAreAllDeleted) {
  std::uint8_t digest[32] = {};
  for (std::uint64_t g = 1; g <= 64; ++g) put("20/" + nameOf(g, digest));
  recover();
  EXPECT_EQ(wb().checkpointHealth.load(), 0);
  EXPECT_FALSE(exists("20"));
  EXPECT_TRUE(exists(bound_));
}

// A bound file that cannot be verified for another reason than missing or mismatched fails the
// step: the task stays bound and nothing is swept.
TEST_F(CheckpointStoreTest, AVerificationThatFailsOtherwiseFailsTheStepAndSweepsNothing) {
  put("12/.checkpoint.0123456789abcdef.tmp");
  const struct {
    IoOp op;
    const char* name;
  } failures[] = {{IoOp::openDirectoryAt, "task folder"}, {IoOp::openAt, "open"}, {IoOp::size, "stat"},
                  {IoOp::pread, "read"}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    // An earlier round left the health at 1, and the step skips itself unless it is 0, so without
    // this reset the later rounds would test nothing.
    wb().checkpointHealth.store(0);
    // The first call of each operation belongs to phase 1's verification of the bound file, so the
    // sweep is never reached.
    faulting_.arm(f.op, 1);
    recoverCheckpointStore(wb(), faulting_.io());
    faulting_.disarm();
    EXPECT_EQ(wb().checkpointHealth.load(), 1);
    EXPECT_EQ(task().hasCheckpoint, 1);
    EXPECT_EQ(task().checkpointAnchor, 1);
    EXPECT_TRUE(exists("12/.checkpoint.0123456789abcdef.tmp"));
  }
}

// Each failure of the sweep sets the health to failed; what was deleted before it stays deleted.
TEST_F(CheckpointStoreTest, ASweepFailureFailsTheStepAndKeepsWhatItDeleted) {
  // nth counts calls of one operation within a run. The first listing is the store folder and the
  // second a task folder; deletions start after the listings, and folder removals after both
  // temporaries are gone, which is why the last row expects none left.
  const struct {
    IoOp op;
    std::uint32_t nth;
    const char* name;
    std::size_t left;  // of the two temporaries
  } failures[] = {{IoOp::listAt, 1, "store listing", 2},        {IoOp::listAt, 2, "task folder listing", 2},
                  {IoOp::deleteAt, 1, "first deletion", 2},      {IoOp::deleteAt, 2, "second deletion", 1},
                  {IoOp::removeDirectoryAt, 1, "folder removal", 0}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    // The temporaries are put back each round because earlier rounds may have deleted one or both.
    put("12/.checkpoint.0123456789abcdef.tmp");
    put("13/.checkpoint.0123456789abcdef.tmp");
    wb().checkpointHealth.store(0);
    faulting_.arm(f.op, f.nth);
    recoverCheckpointStore(wb(), faulting_.io());
    faulting_.disarm();
    EXPECT_EQ(wb().checkpointHealth.load(), 1);
    EXPECT_EQ(task().hasCheckpoint, 1);
    // The files are counted, not named: when the second deletion fails, which of the two went
    // first depends on the order the folders were listed in.
    EXPECT_EQ(static_cast<std::size_t>(exists("12/.checkpoint.0123456789abcdef.tmp")) +
                  static_cast<std::size_t>(exists("13/.checkpoint.0123456789abcdef.tmp")),
              f.left);
    EXPECT_TRUE(exists(bound_));
  }
}

// A checkpoint file found by the sweep is opened for reading and its size taken; when either
// fails the step fails before it deletes anything.
TEST_F(CheckpointStoreTest, AFoundCheckpointThatCannotBeOpenedOrSizedFailsTheSweepBeforeAnyDeletion) {
  std::uint8_t other[32];
  for (std::uint8_t i = 0; i < 32; ++i) other[i] = static_cast<std::uint8_t>(i + 1);
  const std::string unbound = "12/" + nameOf(3, other);
  // The sweep opens and sizes the bound file as well as the unbound one, so the second call may
  // fall on either, depending on listing order. In both cases nothing may have been deleted yet.
  for (const IoOp op : {IoOp::openAt, IoOp::size}) {
    SCOPED_TRACE(op == IoOp::openAt ? "open" : "size");
    put(unbound);
    put("13/.checkpoint.0123456789abcdef.tmp");
    wb().checkpointHealth.store(0);
    faulting_.arm(op, 2);  // the first is phase 1's verification of the bound file
    recoverCheckpointStore(wb(), faulting_.io());
    faulting_.disarm();
    EXPECT_EQ(wb().checkpointHealth.load(), 1);
    EXPECT_EQ(task().hasCheckpoint, 1);
    EXPECT_TRUE(exists(unbound));
    EXPECT_TRUE(exists("13/.checkpoint.0123456789abcdef.tmp"));
    EXPECT_TRUE(exists(bound_));
  }
}

// Only present tasks count: a free slot that still carries a binding is neither verified (its
// missing file unbinds nothing and saves nothing) nor kept by the sweep (its file goes).
TEST_F(CheckpointStoreTest, AFreeSlotsStaleBindingIsNeitherVerifiedNorKept) {
  // A slot counts as a task only through its present field, so everything else is filled in to
  // look like a valid binding while present stays 0.
  TaskSlot& free = wb().tasks[0];
  ASSERT_EQ(free.present, 0);
  free.id = 9;
  free.hasCheckpoint = 1;
  free.checkpointAnchor = 1;
  free.checkpoint.blobGeneration = 4;
  free.checkpoint.blobByteSize = 1;
  // The size of 1 and this digest describe the single byte "x" that put writes by default, so the
  // file added later would pass verification and match the binding if the slot were counted.
  const auto digest = platform::crypto::sha256(std::string_view("x"));
  std::memcpy(free.checkpoint.blobDigest, digest.data(), 32);
  const std::string file = "9/" + nameOf(4, free.checkpoint.blobDigest);

  put("13/.checkpoint.0123456789abcdef.tmp");
  recover();  // no file behind the free slot's binding
  EXPECT_EQ(wb().checkpointHealth.load(), 0);
  EXPECT_FALSE(exists("13")) << "the sweep ran";
  EXPECT_EQ(free.hasCheckpoint, 1);
  EXPECT_EQ(free.checkpointAnchor, 1);
  EXPECT_EQ(wb().historySaves, 0u) << "nothing was unbound, so nothing is saved";

  put(file);  // a file that would match the free slot's binding
  recover();
  EXPECT_EQ(wb().checkpointHealth.load(), 0);
  EXPECT_FALSE(exists("9")) << "a free slot binds nothing";
  EXPECT_TRUE(exists(bound_));
  // The slot is emptied again so that no half-filled binding is left in the shared sample.
  free.id = 0;
  free.hasCheckpoint = 0;
  free.checkpointAnchor = 0;
  free.checkpoint = TaskCheckpoint{};
}

// Every file and folder the step opens is closed again: on a finished step that verifies a bound
// file, unbinds a mismatched one and sweeps, and on a sweep that fails part-way.
TEST_F(CheckpointStoreTest, TheStepClosesEverythingItOpens) {
  // Counts the entries of Linux's list of this process's open descriptors. The iterator's own
  // descriptor is in every count, so it cancels out when two counts are compared.
  const auto openDescriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  std::uint8_t other[32] = {};
  // Taken after the fixture opened its two folders, which stay open for the whole test.
  const std::size_t before = openDescriptors();
  put("12/" + nameOf(3, other));
  put("13/.checkpoint.0123456789abcdef.tmp");
  recover();
  EXPECT_EQ(wb().checkpointHealth.load(), 0);
  EXPECT_EQ(task().hasCheckpoint, 1);
  EXPECT_FALSE(exists("12"));
  EXPECT_EQ(openDescriptors(), before) << "a verified binding and a finished sweep";

  put("12/" + nameOf(3, other));
  faulting_.arm(IoOp::size, 2);  // the sweep's size of the unbound file
  recoverCheckpointStore(wb(), faulting_.io());
  faulting_.disarm();
  EXPECT_EQ(wb().checkpointHealth.load(), 1);
  EXPECT_EQ(openDescriptors(), before) << "a sweep that failed";

  // The failed sweep above set the health to 1, and the step would skip itself without this reset.
  wb().checkpointHealth.store(0);
  ASSERT_EQ(::truncate(tmp_.file("checkpoints/" + bound_).c_str(), 10), 0);
  // This run unbinds and therefore also saves the history, so descriptors used by the save are
  // covered by the count too.
  recover();
  EXPECT_EQ(task().checkpointAnchor, 3);
  EXPECT_EQ(openDescriptors(), before) << "a mismatched binding";
}

TEST_F(CheckpointStoreTest, FoldersOfKeptFrameTasksStay) {
  std::uint8_t digest[32] = {};
  put("50/" + nameOf(1, digest));
  put("50/.checkpoint.0123456789abcdef.tmp");
  put("51/" + nameOf(1, digest));
  // The two frames carry ids 50 and 51 and differ in their last field: 0 marks a task's frame,
  // which protects the folder of that id, and 1 a workspace's frame, which does not.
  KeptHistoryFrame frames[] = {{50, 3, sample_->keep("{}"), 0}, {51, 4, sample_->keep("{}"), 1}};
  wb().keptFrames = {frames, 2};
  recover();
  EXPECT_EQ(wb().checkpointHealth.load(), 0);
  EXPECT_TRUE(exists("50/" + nameOf(1, digest)));
  EXPECT_TRUE(exists("50/.checkpoint.0123456789abcdef.tmp"));
  EXPECT_FALSE(exists("51")) << "a kept workspace frame protects no task folder";
  // The span points at the local array, while the Workbench lives on into the teardown, so it is
  // cleared before the array goes out of scope.
  wb().keptFrames = {};
}

// Each condition is broken alone while the other holds. The missing bound file would betray phase
// 1 by an unbinding, and the temporary would betray phase 2 by its deletion.
TEST_F(CheckpointStoreTest, TheStepSkipsItselfUnlessReadyAndHealthy) {
  put("12/.checkpoint.0123456789abcdef.tmp");
  ASSERT_EQ(::unlink(tmp_.file("checkpoints/" + bound_).c_str()), 0);
  wb().historyHealth = 2;  // degraded
  recover();
  wb().historyHealth = 1;
  wb().checkpointHealth.store(2);
  recover();
  EXPECT_EQ(task().hasCheckpoint, 1);
  EXPECT_TRUE(exists("12/.checkpoint.0123456789abcdef.tmp"));
}

TEST_F(CheckpointStoreTest, VerifyAndNames) {
  CheckpointIdentity id;
  id.taskId = 7;
  id.generation = task().checkpoint.blobGeneration;
  id.byteSize = image_.size();
  std::memcpy(id.digest.data(), task().checkpoint.blobDigest, 32);
  // On success the result is an open descriptor that belongs to the caller, hence the close after
  // the check.
  auto fd = verifyCheckpointBlob(posixStoreIo(), checkpoints_, id, nullptr);
  ASSERT_TRUE(fd.has_value());
  ::close(*fd);
  // The flag is set before the call, so the verification stops ahead of its first piece and must
  // not report the file, intact as it is, as verified.
  std::atomic<std::uint8_t> cancel{1};
  EXPECT_EQ(verifyCheckpointBlob(posixStoreIo(), checkpoints_, id, &cancel).error(), Error::Cancelled);
  // A file that cannot be opened, stated or read is the store's I/O failure.
  const struct {
    IoOp op;
    const char* name;
  } failures[] = {{IoOp::openAt, "open"}, {IoOp::size, "stat"}, {IoOp::pread, "read"}};
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    faulting_.arm(f.op, 1, PlatformError::IoFailed);
    EXPECT_EQ(verifyCheckpointBlob(faulting_.io(), checkpoints_, id, nullptr).error(), Error::WriteFailed);
    faulting_.disarm();
  }
  // A task folder that fails to open has its own error; only a folder that does not exist counts
  // as a missing blob, as the case of task 8 below shows.
  faulting_.arm(IoOp::openDirectoryAt, 1, PlatformError::IoFailed);
  EXPECT_EQ(verifyCheckpointBlob(faulting_.io(), checkpoints_, id, nullptr).error(), Error::DirectoryUnavailable);
  faulting_.disarm();
  id.byteSize += 1;
  EXPECT_EQ(verifyCheckpointBlob(posixStoreIo(), checkpoints_, id, nullptr).error(), Error::BlobMismatch);
  id.byteSize -= 1;
  // With the size equal again, only hashing the content can find the difference.
  put(bound_, std::string(image_.size(), 'z'));  // same size, other bytes
  EXPECT_EQ(verifyCheckpointBlob(posixStoreIo(), checkpoints_, id, nullptr).error(), Error::BlobMismatch);
  id.digest[0] ^= 1;  // another digest names another file
  EXPECT_EQ(verifyCheckpointBlob(posixStoreIo(), checkpoints_, id, nullptr).error(), Error::BlobMissing);
  id.taskId = 8;
  EXPECT_EQ(verifyCheckpointBlob(posixStoreIo(), checkpoints_, id, nullptr).error(), Error::BlobMissing);
  id.taskId = 0;
  EXPECT_EQ(verifyCheckpointBlob(posixStoreIo(), checkpoints_, id, nullptr).error(), Error::InvalidIdentity);

  // The 64 bytes hold a temporary's 32 and a number's 20, but not a checkpoint name of the largest
  // generation, which needs 90 and is refused below.
  char out[64];
  EXPECT_EQ(std::string_view(out, *checkpointTempName("0123456789abcdef", out, sizeof out)),
            ".checkpoint.0123456789abcdef.tmp");
  EXPECT_EQ(checkpointTempName("0123456789abcdef", out, 31).error(), Error::NoSpaceLeft);
  // The largest 64-bit value has 20 digits and fits a buffer of exactly 20, so no terminator is
  // written or counted.
  EXPECT_EQ(std::string_view(out, *formatDecimalU64(out, 20, UINT64_MAX)), "18446744073709551615");
  EXPECT_EQ(formatDecimalU64(out, 19, UINT64_MAX).error(), Error::NoSpaceLeft);
  std::uint8_t digest[32] = {};
  EXPECT_EQ(checkpointFileName(UINT64_MAX, digest, out, sizeof out).error(), Error::InvalidIdentity);
  char longest[90];  // a name of the largest generation fills exactly 90 bytes
  EXPECT_EQ(checkpointFileName(UINT64_MAX, digest, longest, 90).value_or(0), 90u);
  EXPECT_EQ(checkpointFileName(UINT64_MAX, digest, longest, 89).error(), Error::InvalidIdentity);
}

// The store's calls, with every positional read logged; a stat may cut the file short right after
// it answered, as a file truncated behind the reader's back. More than eight reads are refused, so
// a reader that would never finish stops.
struct ReadLogIo {
  // The state is static because the operation table holds plain functions and the context passed
  // to them is the real interface's own. Only one instance can therefore be in use at a time.
  static inline IoInterface inner;
  static inline std::vector<std::pair<std::uint64_t, std::size_t>> reads;  // offset, length asked
  static inline std::string cutPath;
  static inline off_t cutTo = 0;
  static PlatformError pread(void*, int fd, void* buffer, std::size_t length, std::uint64_t offset,
                             std::size_t* got) {
    // The read is logged before the limit is checked, so a ninth read still shows up in the log
    // although it is refused.
    reads.emplace_back(offset, length);
    if (reads.size() > 8) return PlatformError::IoFailed;
    return inner.operations->pread(inner.context, fd, buffer, length, offset, got);
  }
  static PlatformError size(void*, int fd, std::uint64_t* out) {
    // The size is taken before the file is cut, so the caller goes on with a length the file no
    // longer has.
    const PlatformError e = inner.operations->size(inner.context, fd, out);
    if (!cutPath.empty()) {
      EXPECT_EQ(::truncate(cutPath.c_str(), cutTo), 0);
    }
    return e;
  }
  IoOperations table;
  // Starts from a copy of the real table and replaces two entries, so every other call goes
  // straight to the real store. The lists are cleared because they outlive an instance.
  ReadLogIo() : table(*posixStoreIo().operations) {
    inner = posixStoreIo();
    reads.clear();
    cutPath.clear();
    table.pread = &ReadLogIo::pread;
    table.size = &ReadLogIo::size;
  }
  // The interface points into this object's table, so the object must outlive every use of it.
  IoInterface io() const { return {inner.context, &table}; }
};

// A stored file is hashed in positional reads of at most 256 KiB from offset 0; one whose size is
// not the recorded one is refused before anything is read; and one that ends before the size it
// was stated with is a failed read.
TEST_F(CheckpointStoreTest, AVerificationReadsPiecesOfAtMost256KiBAndNothingOfAFileOfAnotherSize) {
  // 600,000 bytes need two full pieces and a rest: 2 x 262,144 = 524,288, leaving 75,712 for the
  // third read.
  const std::string image(600'000, 'L');
  CheckpointIdentity id;
  id.taskId = 9;
  id.generation = 1;
  id.byteSize = image.size();
  const auto digest = platform::crypto::sha256(image);
  std::memcpy(id.digest.data(), digest.data(), 32);
  const std::string path = "9/" + nameOf(id.generation, id.digest.data());
  put(path, image);
  using Reads = std::vector<std::pair<std::uint64_t, std::size_t>>;
  ReadLogIo logged;

  auto fd = verifyCheckpointBlob(logged.io(), checkpoints_, id, nullptr);
  ASSERT_TRUE(fd.has_value()) << errorName(fd.error());
  ::close(*fd);
  EXPECT_EQ(ReadLogIo::reads, (Reads{{0, 262'144}, {262'144, 262'144}, {524'288, 75'712}}));

  ReadLogIo::reads.clear();
  id.byteSize += 1;  // the file is one byte shorter than recorded
  EXPECT_EQ(verifyCheckpointBlob(logged.io(), checkpoints_, id, nullptr).error(), Error::BlobMismatch);
  EXPECT_TRUE(ReadLogIo::reads.empty());
  id.byteSize -= 1;

  ReadLogIo::reads.clear();
  ReadLogIo::cutPath = tmp_.file("checkpoints/" + path);
  // The cut falls inside the second piece. That read starts at 262,144 and gets only 37,856 bytes,
  // so the next one starts at 300,000, asks for a full piece since 300,000 bytes are still
  // expected, and gets nothing. An end before the stated size is a failed read, not a mismatch.
  ReadLogIo::cutTo = 300'000;
  EXPECT_EQ(verifyCheckpointBlob(logged.io(), checkpoints_, id, nullptr).error(), Error::WriteFailed);
  EXPECT_EQ(ReadLogIo::reads, (Reads{{0, 262'144}, {262'144, 262'144}, {300'000, 262'144}}));
  ReadLogIo::cutPath.clear();
}

}  // namespace
}  // namespace app
