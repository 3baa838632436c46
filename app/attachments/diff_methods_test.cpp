#include "app/attachments/diff_methods.h"

#include <gtest/gtest.h>

#include "app/attachments/attachment_methods_test.h"
#include "app/stores/blob_jobs.h"
#include "app/stores/blob_writer.h"

namespace app::attachments {
namespace {

// Task 3's run 9 (generation 2) with file change "fc1" whose diff the blob store holds, and
// "fc2" recorded without a blob.
class FileDiffMethods : public AttachmentMethodsTest {
 protected:
  void addMethods() override {
    policies_.push_back({"orvane.files.diff", {}, {}});
    deferred_.push_back(fileDiffEntry(diffs_));
  }
  void SetUp() override {
    AttachmentMethodsTest::SetUp();
    std::filesystem::create_directories(tmp_.file("blobs"));
    blobFolder_ = ::open(tmp_.file("blobs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    auto queue = createJobQueue(io_, systemStateAllocator(), 1, 16);
    ASSERT_TRUE(queue);
    queue_ = *queue;
    blobs_.io = io_;
    blobs_.allocator = systemStateAllocator();
    blobs_.folder = blobFolder_;
    blobs_.wakeContext = this;
    blobs_.wake = &AttachmentMethodsTest::wake;
    blobs_.submitContext = queue_;
    blobs_.open = true;

    const auto stored = storeFileChangeBlob(io_, blobFolder_, systemStateAllocator(), 3, 2, 1,
                                            reinterpret_cast<const std::uint8_t*>(diff_.data()), diff_.size(), 262'144);
    ASSERT_TRUE(stored.stored);
    identity_ = stored.identity;

    Workbench& w = *wb_;
    w.fileChangeBlobs = &blobs_;
    TaskSlot& t = w.tasks[0];
    t.present = 1;
    t.id = 3;
    t.bindingState = 2;
    t.bindingSecret = byteText(secret_);
    run_ = std::make_unique<RunSlot[]>(1);
    run_[0].present = 1;
    run_[0].id = 9;
    run_[0].generation = 2;
    t.runs = {run_.get(), 1};
    changes_[0].present = 1;
    changes_[0].id = byteText("fc1");
    changes_[0].hasArtifact = 1;
    changes_[0].diffComplete = 1;
    changes_[0].artifact = {2, 1, {}, identity_.byteSize};
    std::memcpy(changes_[0].artifact.digest, identity_.digest.data(), 32);
    changes_[1].present = 1;
    changes_[1].id = byteText("fc2");
    run_[0].fileChanges = {changes_, 2};

    diffs_.connection = services_.connection;
    diffs_.workbench = &w;
    diffs_.store = &store_;
    attachFileDiffReplies(diffs_);
  }
  void TearDown() override {
    shutDownFileChangeBlobStore(*wb_, queue_);
    destroyJobQueue(queue_);
    ::close(blobFolder_);
    AttachmentMethodsTest::TearDown();
  }
  std::string diff(std::string_view id, std::string_view change, std::string_view extra = "") {
    return call(id, "orvane.files.diff",
                "{\"taskId\":\"3\",\"runId\":\"9\",\"fileChangeId\":\"" + std::string(change) + "\"" +
                    std::string(extra) + "}");
  }
  std::string awaitDiff() {
    const std::size_t before = replies_.size();
    while (replies_.size() == before) {
      {
        std::unique_lock hold(wakeLock_);
        woken_.wait(hold, [&] { return wakes_ > drained_; });
        drained_ = wakes_;
      }
      (void)drainFileChangeBlobJobs(*wb_);
    }
    return replies_.back();
  }
  std::string blobPath() {
    char name[kBlobNameCapacity];
    return tmp_.file("blobs/3/" + std::string(name, *fileChangeBlobName(identity_, name, sizeof name)));
  }
  static std::string unavailable(std::string_view id, std::string_view reason) {
    return result(id, "{\"status\":\"unavailable\",\"reason\":\"" + std::string(reason) + "\",\"content\":\"\"}");
  }

  std::string secret_ = "sk-diff-secret";
  std::string diff_ = "--- a/x\n+++ b/x\n-old\n+key sk-diff-secret\n";
  std::unique_ptr<Workbench> wb_ = std::make_unique<Workbench>();
  std::unique_ptr<RunSlot[]> run_;
  FileChange changes_[2];
  FileChangeBlobStore blobs_;
  FileChangeBlobIdentity identity_;
  JobQueue* queue_ = nullptr;
  int blobFolder_ = -1;
  FileDiffServices diffs_;
};

TEST_F(FileDiffMethods, ReadsTheRecordedDiffAndNamesWhatIsMissing) {
  EXPECT_EQ(diff("1", "fc1"), "");
  EXPECT_EQ(awaitDiff(), result("1", "{\"status\":\"ready\",\"content\":\"--- a/x\\n+++ b/x\\n-old\\n+key "
                                     "**************\\n\",\"complete\":true,\"redacted\":true}"));
  EXPECT_EQ(diff("2", "fc2"), unavailable("2", "not_recorded"));
  EXPECT_EQ(diff("3", "fc9"), unavailable("3", "not_recorded"));
  EXPECT_EQ(diff("4", "fc1", ",\"expectedRevision\":\"1\""), unavailable("4", "not_recorded"));
  // The change's id names it only in its own task's Run.
  EXPECT_EQ(call("8", "orvane.files.diff", "{\"taskId\":\"3\",\"runId\":\"8\",\"fileChangeId\":\"fc1\"}"),
            unavailable("8", "not_recorded"));
  EXPECT_EQ(call("9", "orvane.files.diff", "{\"taskId\":\"4\",\"runId\":\"9\",\"fileChangeId\":\"fc1\"}"),
            unavailable("9", "not_recorded"));
  EXPECT_EQ(call("5", "orvane.files.diff", "{\"taskId\":\"3\",\"runId\":\"9\",\"fileChangeId\":\"fc1\"}", 2),
            unavailable("5", "not_recorded"));

  // A changed byte, then the file gone.
  std::string bytes = testing_support::TempDir::read(blobPath());
  bytes[3] = 'X';
  write("blobs/3/" + std::filesystem::path(blobPath()).filename().string(), bytes);
  EXPECT_EQ(diff("6", "fc1"), "");
  EXPECT_EQ(awaitDiff(), unavailable("6", "corrupt"));
  std::filesystem::remove(blobPath());
  EXPECT_EQ(diff("7", "fc1"), "");
  EXPECT_EQ(awaitDiff(), unavailable("7", "missing"));
  EXPECT_EQ(inFlight_, 0u);
}

// A read asked for while the application is stopping, or with the active-handler counter at its
// largest, answers capacity at once and counts nothing.
TEST_F(FileDiffMethods, AReadWhileTheGateIsClosedOrTheCounterIsFullAnswersCapacity) {
  running_ = 0;
  EXPECT_EQ(diff("1", "fc1"), unavailable("1", "capacity"));
  EXPECT_EQ(inFlight_, 0u);
  running_ = 1;
  inFlight_ = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(diff("2", "fc1"), unavailable("2", "capacity"));
  EXPECT_EQ(inFlight_, std::numeric_limits<std::uint64_t>::max());
  inFlight_ = 0;
  EXPECT_EQ(diff("3", "fc1"), "");
  EXPECT_NE(awaitDiff().find("\"status\":\"ready\""), std::string::npos);
  EXPECT_EQ(inFlight_, 0u);
}

// While the attachment store shuts down, a diff answers capacity at once, without a job, even
// though the blob store still takes reads.
TEST_F(FileDiffMethods, ADiffWhileTheAttachmentStoreShutsDownIsCapacityAtOnce) {
  store_.shuttingDown = true;
  EXPECT_EQ(diff("1", "fc1"), unavailable("1", "capacity"));
  EXPECT_EQ(blobs_.usedSlots, 0u);
  store_.shuttingDown = false;
  EXPECT_EQ(diff("2", "fc1"), "");
  EXPECT_NE(awaitDiff().find("\"status\":\"ready\""), std::string::npos);
}

TEST_F(FileDiffMethods, ANinthPendingDiffIsCapacityAndShutdownAnswersQueuedReads) {
  for (auto& place : diffs_.places) place = PendingFileRequest{diffs_.nextRequestSlotId++, {}, true};
  EXPECT_EQ(diff("1", "fc1"), unavailable("1", "capacity"));
  for (auto& place : diffs_.places) place = PendingFileRequest{};
  EXPECT_EQ(diff("2", "fc1"), "");
  shutDownFileChangeBlobStore(*wb_, queue_);
  ASSERT_FALSE(replies_.empty());
  EXPECT_NE(replies_.back().find("\"id\":\"2\""), std::string::npos);
  EXPECT_EQ(diff("3", "fc1"), unavailable("3", "capacity"));
}

// The read comes back to a file change that must still be recorded with the same blob, else
// nothing recorded is named.
TEST_F(FileDiffMethods, AReadWhoseChangeLostItsBlobMeanwhileIsNotRecorded) {
  EXPECT_EQ(diff("1", "fc1"), "");
  changes_[0].hasArtifact = 0;
  EXPECT_EQ(awaitDiff(), unavailable("1", "not_recorded"));
  changes_[0].hasArtifact = 1;
  EXPECT_EQ(diff("2", "fc1"), "");
  changes_[0].artifact.digest[0] ^= 1;
  EXPECT_EQ(awaitDiff(), unavailable("2", "not_recorded"));
  changes_[0].artifact.digest[0] ^= 1;
  // The same digest recorded with another size is another blob.
  EXPECT_EQ(diff("3", "fc1"), "");
  changes_[0].artifact.byteSize += 1;
  EXPECT_EQ(awaitDiff(), unavailable("3", "not_recorded"));
  changes_[0].artifact.byteSize -= 1;
  EXPECT_EQ(diff("4", "fc1"), "");
  EXPECT_NE(awaitDiff().find("\"status\":\"ready\""), std::string::npos);
}

// A read job that cannot be made, or that the blob store's queue refuses, answers "capacity" at
// once and gives back the slot it reserved and every block it took.
TEST_F(FileDiffMethods, AReadJobNotMadeOrNotQueuedIsCapacityAndGivesItsSlotBack) {
  TestStateAllocator jobs;
  blobs_.allocator = jobs.allocator();
  jobs.refuseRequest(1);
  EXPECT_EQ(diff("1", "fc1"), unavailable("1", "capacity"));
  EXPECT_EQ(blobs_.usedSlots, 0u);
  jobs.refuseRequest(0);
  blobs_.submit = [](void*, const WorkItem*) -> std::uint16_t { return errorNumber(Error::QueueFull); };
  EXPECT_EQ(diff("2", "fc1"), unavailable("2", "capacity"));
  EXPECT_EQ(blobs_.usedSlots, 0u);
  EXPECT_EQ(jobs.liveBlocks(), 0u);
  for (const auto& place : diffs_.places) EXPECT_FALSE(place.inUse);
  blobs_.submit = submitStoreJob;
  blobs_.allocator = systemStateAllocator();
  EXPECT_EQ(diff("3", "fc1"), "");
  EXPECT_NE(awaitDiff().find("\"status\":\"ready\""), std::string::npos);
}

// A secret the application learned after the diff was recorded (a key put in later) is masked
// when the diff is read, with as many '*' as it has characters.
TEST_F(FileDiffMethods, TheApplicationsSecretIsMaskedAtTheRead) {
  const std::string text = "-token=none\n+token=app-key-0042\n";
  const auto stored = storeFileChangeBlob(io_, blobFolder_, systemStateAllocator(), 3, 2, 1,
                                          reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 262'144);
  ASSERT_TRUE(stored.stored);
  changes_[0].artifact.byteSize = stored.identity.byteSize;
  std::memcpy(changes_[0].artifact.digest, stored.identity.digest.data(), 32);
  std::string primary(64, '\0');
  primary.replace(0, 12, "app-key-0042");
  struct Unset {
    Workbench& w;
    ~Unset() { w.knownSecrets = KnownSecretRecord{}; }
  } unset{*wb_};
  wb_->knownSecrets.primary = primary.data();
  wb_->knownSecrets.primaryCapacity = primary.size();
  wb_->knownSecrets.primaryLength = 12;
  EXPECT_EQ(diff("1", "fc1"), "");
  EXPECT_EQ(awaitDiff(), result("1", "{\"status\":\"ready\",\"content\":\"-token=none\\n+token=************\\n\","
                                     "\"complete\":true,\"redacted\":true}"));
}

// "complete" is the file change's, and "redacted" is set by the change's own mark even when the
// text holds no secret the application knows.
TEST_F(FileDiffMethods, TheChangesCompleteAndRedactedMarksReachTheReply) {
  wb_->tasks[0].bindingState = 0;  // the secret in the diff is no longer one the application holds
  changes_[0].diffComplete = 0;
  changes_[0].redacted = 1;
  EXPECT_EQ(diff("1", "fc1"), "");
  EXPECT_EQ(awaitDiff(), result("1", "{\"status\":\"ready\",\"content\":\"--- a/x\\n+++ b/x\\n-old\\n+key "
                                     "sk-diff-secret\\n\",\"complete\":false,\"redacted\":true}"));
}

// A read that never ran (cancelled at shutdown, or refused by the blob store) comes back with
// status 3 and answers "capacity"; the finished job drained after it finds no request.
TEST_F(FileDiffMethods, AReadThatNeverRanAnswersCapacity) {
  EXPECT_EQ(diff("1", "fc1"), "");
  std::uint64_t slotId = 0;
  for (const auto& place : diffs_.places)
    if (place.inUse) slotId = place.requestSlotId;
  ASSERT_NE(slotId, 0u);
  const std::size_t before = replies_.size();
  wb_->diffReply.fn(wb_->diffReply.context, reinterpret_cast<void*>(static_cast<std::uintptr_t>(slotId)), 3, {}, 1, 0);
  ASSERT_EQ(replies_.size(), before + 1);
  EXPECT_EQ(replies_.back(), unavailable("1", "capacity"));
  shutDownFileChangeBlobStore(*wb_, queue_);
  (void)drainFileChangeBlobJobs(*wb_);
  EXPECT_EQ(replies_.size(), before + 1);
}

// A diff of the largest size whose escaped text does not fit the 1 MiB reply is the encoding
// failure; one that fits after escaping is sent whole.
TEST_F(FileDiffMethods, ADiffWhoseEscapedTextOverflowsTheReplyIsAnEncodingFailure) {
  const auto record = [&](const std::string& text) {
    const auto stored = storeFileChangeBlob(io_, blobFolder_, systemStateAllocator(), 3, 2, 1,
                                            reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 262'144);
    ASSERT_TRUE(stored.stored);
    changes_[0].artifact.byteSize = stored.identity.byteSize;
    std::memcpy(changes_[0].artifact.digest, stored.identity.digest.data(), 32);
  };
  // Each control byte is written as six ("\u0001"): 262,144 of them need 1.5 MiB.
  record(std::string(262'144, '\x01'));
  EXPECT_EQ(diff("1", "fc1"), "");
  EXPECT_EQ(awaitDiff(), R"({"id":"1","ok":false,"error":{"code":"internal_error","message":"File change diff encoding failed"}})");
  // A quote is written as two: 262,144 of them fit.
  record(std::string(262'144, '"'));
  EXPECT_EQ(diff("2", "fc1"), "");
  std::string escaped;
  for (std::size_t i = 0; i < 262'144; ++i) escaped += "\\\"";
  EXPECT_EQ(awaitDiff(),
            result("2", "{\"status\":\"ready\",\"content\":\"" + escaped + "\",\"complete\":true,\"redacted\":false}"));
  EXPECT_EQ(inFlight_, 0u);
}

// Hands out blocks of a test allocator filled with zeros, so that a block freed with a byte that
// is not zero held something the code wrote and did not wipe.
struct ZeroedBlocks {
  TestStateAllocator inner;
  StateAllocator allocator{this, &allocate, &remap, &release};
  static void* allocate(void* self, std::size_t size, std::size_t alignment) {
    void* block = static_cast<ZeroedBlocks*>(self)->inner.allocator().allocate(size, alignment);
    if (block != nullptr) std::memset(block, 0, size);
    return block;
  }
  static void* remap(void* self, void* block, std::size_t oldSize, std::size_t alignment, std::size_t newSize) {
    return static_cast<ZeroedBlocks*>(self)->inner.allocator().remap(block, oldSize, alignment, newSize);
  }
  static void release(void* self, void* block, std::size_t size, std::size_t alignment) {
    static_cast<ZeroedBlocks*>(self)->inner.allocator().free(block, size, alignment);
  }
};

// The diff is masked in the read's own buffer, so only the reply it is written into and the
// bridge reply made of that are taken for it: each holds the file's text and is wiped before it
// is freed, also when the text did not fit the reply. Each of them refused answers "capacity".
TEST_F(FileDiffMethods, EveryBufferThatHeldTheDiffIsWipedAndEachShortageIsCapacity) {
  ZeroedBlocks blocks;
  diffs_.allocator = blocks.allocator;
  const auto record = [&](const std::string& text) {
    const auto stored = storeFileChangeBlob(io_, blobFolder_, systemStateAllocator(), 3, 2, 1,
                                            reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), 262'144);
    ASSERT_TRUE(stored.stored);
    changes_[0].artifact.byteSize = stored.identity.byteSize;
    std::memcpy(changes_[0].artifact.digest, stored.identity.digest.data(), 32);
  };
  // Longer than the bridge reply's stack buffer, so that the bridge reply is a block too.
  const std::string text = "+" + std::string(4000, 'd') + "\n";
  record(text);
  EXPECT_EQ(diff("1", "fc1"), "");
  EXPECT_EQ(awaitDiff(), result("1", "{\"status\":\"ready\",\"content\":\"+" + std::string(4000, 'd') +
                                         "\\n\",\"complete\":true,\"redacted\":false}"));
  EXPECT_EQ(blocks.inner.requests(), 2u) << "the reply and the bridge reply, and no copy of the diff";
  EXPECT_EQ(blocks.inner.freedUnzeroed(), 0u);
  EXPECT_EQ(blocks.inner.liveBlocks(), 0u);

  for (std::uint64_t refused = 1; refused <= 2; ++refused) {
    SCOPED_TRACE(refused);
    blocks.inner.resetCounts();
    blocks.inner.refuseRequest(refused);
    EXPECT_EQ(diff("r", "fc1"), "");
    EXPECT_EQ(awaitDiff(), unavailable("r", "capacity"));
    EXPECT_EQ(blocks.inner.freedUnzeroed(), 0u);
    EXPECT_EQ(blocks.inner.liveBlocks(), 0u);
  }
  blocks.inner.refuseRequest(0);

  // Control bytes are written six to one: the reply fills up with as much of the text as fitted.
  record(std::string(262'144, '\x01'));
  EXPECT_EQ(diff("2", "fc1"), "");
  EXPECT_EQ(awaitDiff(), R"({"id":"2","ok":false,"error":{"code":"internal_error","message":"File change diff encoding failed"}})");
  EXPECT_EQ(blocks.inner.freedUnzeroed(), 0u);
  EXPECT_EQ(blocks.inner.liveBlocks(), 0u);
  EXPECT_EQ(inFlight_, 0u);
}

// An argument of 4,096 bytes is read; one byte more is refused as malformed.
TEST_F(FileDiffMethods, AnArgumentOverFourKibibytesIsNotRecorded) {
  const std::string core = "{\"taskId\":\"3\",\"runId\":\"9\",\"fileChangeId\":\"fc1\"";
  const auto padded = [&](std::size_t size) { return core + std::string(size - core.size() - 1, ' ') + "}"; };
  ASSERT_EQ(padded(4096).size(), 4096u);
  EXPECT_EQ(call("1", "orvane.files.diff", padded(4096)), "");
  EXPECT_NE(awaitDiff().find("\"status\":\"ready\""), std::string::npos);
  EXPECT_EQ(call("2", "orvane.files.diff", padded(4097)), unavailable("2", "not_recorded"));
}

// The shutdown's sweep answers a parked diff once; the read the blob worker still finishes
// finds no request and sends nothing more.
TEST_F(FileDiffMethods, AtShutdownAParkedDiffIsAnsweredOnceAndItsLateReadIsDropped) {
  EXPECT_EQ(diff("4", "fc1"), "");
  const std::size_t before = replies_.size();
  answerWaitingFileDiffs(diffs_);
  ASSERT_EQ(replies_.size(), before + 1);
  EXPECT_EQ(replies_.back(), unavailable("4", "capacity"));
  for (const auto& place : diffs_.places) EXPECT_FALSE(place.inUse);
  shutDownFileChangeBlobStore(*wb_, queue_);
  (void)drainFileChangeBlobJobs(*wb_);
  EXPECT_EQ(replies_.size(), before + 1);
}

}  // namespace
}  // namespace app::attachments
