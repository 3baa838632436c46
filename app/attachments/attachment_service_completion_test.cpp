// The add side's shared steps held on their own: the request slots, the batch checks in their
// order, and completeAttachmentAdd answering each outcome of the file work once, with the
// staged files of a request that cannot be answered given back. A parked request here is a real
// one of the router (a test method parks it); the ready files are real staged files, classified.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <limits>

#include "app/attachments/attachment_methods_test.h"

namespace app::attachments {
namespace {

constexpr std::string_view kParkMethod = "test.attachments.park";

class CompletionTest : public AttachmentMethodsTest {
 protected:
  void addMethods() override {
    policies_.push_back({kParkMethod, {}, {}});
    deferred_.push_back({kParkMethod, this, park});
  }

  // Parks the request in a slot of the services (for the batch parkBatch_), as the add methods do.
  static DeferredReply park(void* context, const ui::bridge::BridgeCall& call,
                            const ui::bridge::BridgeResponder& responder) {
    auto& self = *static_cast<CompletionTest*>(context);
    self.parked_ = takeRequestSlot(self.services_, self.parkBatch_, self.generation_, call.windowId,
                                   completionFor(call, responder));
    if (!self.parked_) return std::unexpected(std::string_view("NoSlot"));
    return {};
  }
  std::optional<std::uint64_t> parkRequest(std::string_view id, std::optional<std::uint64_t> batch = std::nullopt) {
    parkBatch_ = batch;
    parked_.reset();
    EXPECT_EQ(call(id, kParkMethod, "{}"), "");
    return parked_;
  }

  // A cancel of `batch` parked on the connection (generation 5, window 1): its own request is
  // parked after the batch's and answered through the cancel's completion.
  bool parkCancel(std::uint64_t batch) {
    services_.cancel = PendingAttachmentCancel{true, 5, 1, batch, {}};
    const auto cancelSlot = parkRequest("c");
    if (!cancelSlot) return false;
    for (auto& p : services_.pending)
      if (p.inUse && p.slotId == *cancelSlot) {
        services_.cancel.completion = p.completion;
        p = PendingAttachmentRequest{};
      }
    return true;
  }

  // Admits the files as one batch, writes their bytes and classifies them: the ready items.
  std::vector<ClassifiedItem> stageReady(const std::vector<std::pair<std::string, std::string>>& files,
                                         std::uint64_t* key = nullptr) {
    std::vector<OfferedFile> offered;
    for (const auto& [name, bytes] : files) offered.push_back({name, bytes.size()});
    auto admitted = admitTransferBatch(store_.table, offered, true, std::nullopt);
    if (!admitted) {
      ADD_FAILURE() << errorName(admitted.error());
      return {};
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::array<char, kStagedPathCapacity> buffer{};
      const auto path = formatStagedAttachmentPath(store_.table.entries[store_.table.batch.entries[i]].path, buffer);
      std::ofstream(tmp_.file("attachments/" + std::string(*path)), std::ios::binary) << files[i].second;
    }
    store_.table.batch.nextFileIndex = files.size();
    if (key != nullptr) *key = *admitted;
    auto items = classifyStagedBatch(store_, *admitted, kStagedEntries);
    if (!items) {
      ADD_FAILURE() << errorName(items.error());
      return {};
    }
    return *items;
  }
  AttachmentAddResult ready(std::vector<ClassifiedItem> items) {
    AttachmentAddResult r;
    r.status = AddStatus::ready;
    r.items = std::move(items);
    return r;
  }
  std::size_t tokensInUse() const {
    std::size_t n = 0;
    for (const auto& r : services_.tokens) n += r.inUse ? 1 : 0;
    return n;
  }
  std::size_t entriesInUse() const {
    std::size_t n = 0;
    for (const auto& e : store_.table.entries) n += e.inUse ? 1 : 0;
    return n;
  }
  static std::string bridgeError(std::string_view id, std::string_view code, std::string_view message) {
    return "{\"id\":\"" + std::string(id) + "\",\"ok\":false,\"error\":{\"code\":\"" + std::string(code) +
           "\",\"message\":\"" + std::string(message) + "\"}}";
  }
  static std::string batchRef(std::uint64_t batch) {
    return "{\"generation\":\"5\",\"batchId\":\"" + std::to_string(batch) + "\"}";
  }
  // The one add batch, as beginAdd leaves it.
  void openAddBatch(std::uint64_t batchId, std::uint64_t key) {
    services_.add = AttachmentAddRecord{batchId, key, true, true, true};
    services_.highestBatchId = std::max(services_.highestBatchId, batchId);
  }

  std::optional<std::uint64_t> parkBatch_;
  std::optional<std::uint64_t> parked_;
};

TEST_F(CompletionTest, RequestSlotsAreTakenFirstFreeFirstAndTheirIdsNeverComeBack) {
  for (std::uint64_t i = 1; i <= kPendingAttachmentRequests; ++i) {
    const auto slot = parkRequest(std::to_string(i), i == 2 ? std::optional<std::uint64_t>(7) : std::nullopt);
    EXPECT_EQ(slot, i);
  }
  const PendingAttachmentRequest& second = services_.pending[1];
  EXPECT_TRUE(second.hasBatchId);
  EXPECT_EQ(second.batchId, 7u);
  EXPECT_EQ(second.generation, 5u);
  EXPECT_EQ(second.windowId, 1u);
  EXPECT_EQ(second.completion.requestId(), "2");
  EXPECT_FALSE(services_.pending[0].hasBatchId);
  // A fifth request finds no slot.
  EXPECT_FALSE(parkRequest("5").has_value());

  completeAttachmentAdd(services_, 2, AttachmentAddResult{});
  EXPECT_EQ(replies_.back(), result("2", "{\"status\":\"accepted\"}"));
  // The freed place is taken again, under a new id.
  EXPECT_EQ(parkRequest("6"), 5u);
  EXPECT_EQ(services_.pending[1].slotId, 5u);
  completeAttachmentAdd(services_, 5, AttachmentAddResult{});
  // With the counter spent no slot is taken, though one is free.
  services_.nextRequestSlotId = std::numeric_limits<std::uint64_t>::max();
  EXPECT_FALSE(parkRequest("7").has_value());
  EXPECT_FALSE(services_.pending[1].inUse);
  for (std::uint64_t id : {1, 3, 4}) completeAttachmentAdd(services_, id, AttachmentAddResult{});
}

// Each outcome other than ready, in a batch and outside one, answered once; a rejected batch
// stays active until the page cancels it, a cancelled one is released.
TEST_F(CompletionTest, EachOutcomeIsAnsweredOnceInAndOutsideABatch) {
  using R = AttachmentRejectReason;
  struct Case {
    const char* what;
    AddStatus status;
    R reason;
    bool inBatch;
    std::string reply;  // for the request id "x"
    bool batchStaysActive;
  };
  const Case cases[] = {
      {"accepted", AddStatus::accepted, R::readFailed, true, result("x", "{\"status\":\"accepted\"}"), true},
      {"busy in a batch", AddStatus::rejected, R::inputBusy, true, rejected("x", "input_busy"), true},
      {"cleanup in a batch", AddStatus::rejected, R::cleanupFailed, true, rejected("x", "cleanup_failed"), true},
      {"changed in a batch", AddStatus::rejected, R::fileChanged, true, rejected("x", "file_changed"), true},
      {"busy outside", AddStatus::rejected, R::inputBusy, false, rejected("x", "staging_capacity"), false},
      {"cleanup outside", AddStatus::rejected, R::cleanupFailed, false,
       bridgeError("x", "internal_error", "Attachment cleanup failed"), false},
      {"too large outside", AddStatus::rejected, R::fileTooLarge, false, rejected("x", "file_too_large"), false},
      {"cancelled outside", AddStatus::cancelled, R::readFailed, false, result("x", "{\"status\":\"cancelled\"}"), false},
      {"cancelled in a batch", AddStatus::cancelled, R::readFailed, true, result("x", "{\"status\":\"cancelled\"}"),
       false},
  };
  std::uint64_t batch = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++batch;
    if (c.inBatch) {
      const auto key = reserveBatchKey(store_.table, {});
      ASSERT_TRUE(key.has_value());
      openAddBatch(batch, *key);
    }
    const auto slot = parkRequest("x", c.inBatch ? std::optional<std::uint64_t>(batch) : std::nullopt);
    ASSERT_TRUE(slot.has_value());
    AttachmentAddResult r;
    r.status = c.status;
    r.reason = c.reason;
    const std::size_t before = replies_.size();
    completeAttachmentAdd(services_, *slot, r);
    completeAttachmentAdd(services_, *slot, r);  // answered already: nothing more
    ASSERT_EQ(replies_.size(), before + 1);
    EXPECT_EQ(replies_.back(), c.reply);
    for (const auto& p : services_.pending) EXPECT_FALSE(p.inUse);
    if (c.inBatch) {
      EXPECT_EQ(services_.add.active, c.batchStaysActive);
      // A cancelled batch gave its reservation back.
      EXPECT_EQ(store_.table.reserved, c.batchStaysActive);
      if (services_.add.active) {
        EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef(batch)),
                  result("c", "{\"status\":\"cleaned\",\"released\":true}"));
      }
    }
    EXPECT_FALSE(services_.add.active);
    EXPECT_FALSE(store_.table.reserved);
  }
}

TEST_F(CompletionTest, ACancelledBatchWhoseReleaseFailsIsRejectedCleanupFailed) {
  std::vector<OfferedFile> offered{{"a.txt", 3}};
  auto key = admitTransferBatch(store_.table, offered, true, std::nullopt);
  ASSERT_TRUE(key.has_value());
  openAddBatch(3, *key);
  const auto slot = parkRequest("x", 3);
  ASSERT_TRUE(slot.has_value());
  faulting_.arm(IoOp::deleteAt, 1, PlatformError::IoFailed, 100);
  AttachmentAddResult r;
  r.status = AddStatus::cancelled;
  completeAttachmentAdd(services_, *slot, r);
  EXPECT_EQ(replies_.back(), rejected("x", "cleanup_failed"));
  // The cancel that follows reports the file still there, then, once it could go, a clean batch.
  EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef(3)), result("c", "{\"status\":\"cleanup_failed\"}"));
  faulting_.disarm();
  ASSERT_TRUE(reserveBatchKey(store_.table, {}).has_value());  // its sweep deletes the file
  store_.table.reserved = false;
  EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef(3)),
            result("c", "{\"status\":\"cleaned\",\"released\":false}"));
  EXPECT_TRUE(stagedFiles().empty());
  EXPECT_EQ(entriesInUse(), 0u);
}

// The cancel of a ready batch whose file cannot be deleted: cleanup_failed, again while the
// file stays, and once the next reservation's sweep has deleted it, cleaned with nothing left
// to release.
TEST_F(CompletionTest, ACancelOfAReadyBatchWithAStuckFileIsCleanupFailedUntilItIsGone) {
  std::uint64_t key = 0;
  auto items = stageReady({{"a.txt", "first"}, {"b.txt", "second"}}, &key);
  openAddBatch(4, key);
  const auto slot = parkRequest("r", 4);
  ASSERT_TRUE(slot.has_value());
  completeAttachmentAdd(services_, *slot, ready(items));
  ASSERT_EQ(tokensOf(replies_.back()).size(), 2u) << replies_.back();
  faulting_.arm(IoOp::deleteAt, 2, PlatformError::IoFailed, 100);  // the second file stays
  EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef(4)), result("c", "{\"status\":\"cleanup_failed\"}"));
  EXPECT_EQ(tokensInUse(), 0u);
  EXPECT_EQ(stagedFiles().size(), 1u);
  EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef(4)), result("c", "{\"status\":\"cleanup_failed\"}"));
  faulting_.disarm();
  EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef(4)), result("c", "{\"status\":\"cleanup_failed\"}"))
      << "no sweep has run yet";
  ASSERT_TRUE(reserveBatchKey(store_.table, {}).has_value());
  store_.table.reserved = false;
  EXPECT_TRUE(stagedFiles().empty());
  EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef(4)),
            result("c", "{\"status\":\"cleaned\",\"released\":false}"));
  EXPECT_EQ(entriesInUse(), 0u);
}

TEST_F(CompletionTest, AReadyResultNobodyWaitsForGivesItsFilesBack) {
  auto items = stageReady({{"a.txt", "first"}, {"b.txt", "second"}});
  ASSERT_EQ(items.size(), 2u);
  ASSERT_EQ(stagedFiles().size(), 2u);
  const std::size_t before = replies_.size();
  completeAttachmentAdd(services_, 42, ready(items));
  EXPECT_EQ(replies_.size(), before);
  EXPECT_TRUE(stagedFiles().empty());
  EXPECT_EQ(entriesInUse(), 0u);
  EXPECT_EQ(store_.table.usedBytes, 0u);
}

// A ready batch's tokens are the connection's and the batch's: the add record is cleared, and
// the batch's later cancel withdraws them and deletes the files. Outside a batch the tokens
// belong to no batch, so no cancel takes them.
TEST_F(CompletionTest, AReadyListCarriesTokensBoundToTheConnectionAndTheBatch) {
  std::uint64_t key = 0;
  auto items = stageReady({{"a.txt", "first"}, {"b.png", std::string(kPngBytes)}}, &key);
  openAddBatch(7, key);
  const auto slot = parkRequest("r", 7);
  ASSERT_TRUE(slot.has_value());
  completeAttachmentAdd(services_, *slot, ready(items));
  const auto tokens = tokensOf(replies_.back());
  ASSERT_EQ(tokens.size(), 2u) << replies_.back();
  EXPECT_EQ(replies_.back(),
            result("r", "{\"status\":\"ready\",\"attachments\":[{\"token\":\"" + tokens[0] +
                            "\",\"kind\":\"file\",\"displayName\":\"a.txt\",\"sizeBytes\":\"5\"},{\"token\":\"" +
                            tokens[1] + "\",\"kind\":\"image\",\"format\":\"png\",\"displayName\":\"b.png\","
                            "\"sizeBytes\":\"" + std::to_string(kPngBytes.size()) + "\"}]}"));
  EXPECT_FALSE(services_.add.active);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto at = findStagedAttachmentByToken(services_.tokens, tokens[i]);
    ASSERT_TRUE(at.has_value());
    const AttachmentTokenRecord& t = services_.tokens[*at];
    EXPECT_EQ(t.entryId, items[i].entryId);
    EXPECT_EQ(t.generation, 5u);
    EXPECT_EQ(t.windowId, 1u);
    EXPECT_TRUE(t.hasBatchId);
    EXPECT_EQ(t.batchId, 7u);
  }
  EXPECT_EQ(stagedFiles().size(), 2u);
  EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef(7)),
            result("c", "{\"status\":\"cleaned\",\"released\":true}"));
  EXPECT_EQ(tokensInUse(), 0u);
  EXPECT_TRUE(stagedFiles().empty());

  auto loose = stageReady({{"c.txt", "third"}});
  const auto outside = parkRequest("o");
  ASSERT_TRUE(outside.has_value());
  completeAttachmentAdd(services_, *outside, ready(loose));
  ASSERT_EQ(tokensOf(replies_.back()).size(), 1u) << replies_.back();
  EXPECT_FALSE(services_.tokens[0].hasBatchId);
  EXPECT_EQ(call("c", "orvane.attachments.cancelAdd", batchRef(8)),
            result("c", "{\"status\":\"cleaned\",\"released\":false}"));
  EXPECT_EQ(tokensInUse(), 1u);
  EXPECT_EQ(stagedFiles().size(), 1u);
}

TEST_F(CompletionTest, AReadyResultForAnotherConnectionIsCancelledAndItsFilesDeleted) {
  struct Case {
    const char* what;
    bool open;
    std::uint64_t generation, window;
  };
  const Case cases[] = {{"closed", false, 5, 1}, {"connected again", true, 6, 1}, {"another window", true, 5, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto items = stageReady({{"a.txt", "bytes"}});
    const auto slot = parkRequest("x");
    ASSERT_TRUE(slot.has_value());
    open_ = c.open;
    generation_ = c.generation;
    window_ = c.window;
    completeAttachmentAdd(services_, *slot, ready(items));
    open_ = true;
    generation_ = 5;
    window_ = 1;
    EXPECT_EQ(replies_.back(), result("x", "{\"status\":\"cancelled\"}"));
    EXPECT_EQ(tokensInUse(), 0u);
    EXPECT_TRUE(stagedFiles().empty());
    EXPECT_EQ(entriesInUse(), 0u);
  }
}

// Tokens that cannot be issued, a list that cannot be written and a reply the bridge no longer
// takes: no token survives, the files are given back and the batch ends with them, so the page's
// next add begins without a cancel.
TEST_F(CompletionTest, AReadyResultThatCannotReachThePageLeavesNoTokenAndNoFile) {
  enum class Fault { tokens, random, encoding, delivery };
  struct Case {
    const char* what;
    Fault fault;
    bool inBatch;
  };
  const Case cases[] = {
      {"no free token, in a batch", Fault::tokens, true},
      {"no free token, outside", Fault::tokens, false},
      {"no random bytes for a token, in a batch", Fault::random, true},
      {"no random bytes for a token, outside", Fault::random, false},
      {"a list that cannot be written, in a batch", Fault::encoding, true},
      {"a list that cannot be written, outside", Fault::encoding, false},
      {"a reply already given, in a batch", Fault::delivery, true},
      {"a reply already given, outside", Fault::delivery, false},
  };
  std::uint64_t batch = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++batch;
    std::uint64_t key = 0;
    auto items = stageReady({{"a.txt", "first"}, {"b.txt", "second"}}, &key);
    if (c.inBatch) openAddBatch(batch, key);
    const auto slot = parkRequest("x", c.inBatch ? std::optional<std::uint64_t>(batch) : std::nullopt);
    ASSERT_TRUE(slot.has_value());
    std::string want;
    switch (c.fault) {
      case Fault::tokens:
        for (auto& t : services_.tokens) t.inUse = true;
        want = rejected("x", "staging_capacity");
        break;
      case Fault::random:
        // The second token's draw fails: the first is withdrawn, and the page hears of a
        // shortage as for a full table, not of a failed read.
        faulting_.arm(IoOp::randomBytes, 2);
        want = rejected("x", "staging_capacity");
        break;
      case Fault::encoding:
        items[1].image = true;
        items[1].format = static_cast<AttachmentImageFormat>(7);  // no such format: the list is refused
        want = bridgeError("x", "internal_error", "Attachment result encoding failed");
        break;
      case Fault::delivery: {
        for (const auto& p : services_.pending) {
          if (p.inUse && p.slotId == *slot) {
            ASSERT_TRUE(replyJson(p.completion, "{}"));
          }
        }
        want = result("x", "{}");
        break;
      }
    }
    completeAttachmentAdd(services_, *slot, ready(items));
    faulting_.disarm();
    if (c.fault == Fault::tokens)
      for (auto& t : services_.tokens) t = AttachmentTokenRecord{};
    EXPECT_EQ(replies_.back(), want);
    EXPECT_EQ(tokensInUse(), 0u);
    EXPECT_TRUE(stagedFiles().empty());
    EXPECT_EQ(entriesInUse(), 0u);
    // A list that cannot be written leaves its batch active, as a refusal does, until the page
    // cancels it; the other faults end the batch.
    if (c.fault == Fault::encoding && c.inBatch) {
      EXPECT_TRUE(services_.add.active);
      EXPECT_EQ(services_.add.batchId, batch);
      EXPECT_TRUE(releaseAddBatch(services_, generation_, window_, batch).has_value());
    }
    EXPECT_FALSE(services_.add.active);
    EXPECT_FALSE(store_.table.batch.open);
  }
}

// A cancel parked for the batch takes the outcome, whatever it is: the request is answered
// cancelled, the batch is released and the cancel answered cleaned, or cleanup_failed when the
// outcome says a file stayed or a retry record of the batch still names one.
TEST_F(CompletionTest, AParkedCancelTakesTheOutcomeOfItsBatch) {
  using R = AttachmentRejectReason;
  struct Case {
    const char* what;
    AddStatus status;
    R reason;
    bool stuckFile;
    std::string cancelReply;
  };
  const std::string cleaned = result("c", "{\"status\":\"cleaned\",\"released\":true}");
  const std::string failed = result("c", "{\"status\":\"cleanup_failed\"}");
  const Case cases[] = {
      {"accepted", AddStatus::accepted, R::readFailed, false, cleaned},
      {"ready", AddStatus::ready, R::readFailed, false, cleaned},
      {"rejected", AddStatus::rejected, R::fileChanged, false, cleaned},
      {"rejected, a file stayed", AddStatus::rejected, R::cleanupFailed, false, failed},
      {"a retry record's file stays", AddStatus::accepted, R::readFailed, true, failed},
  };
  std::uint64_t batch = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++batch;
    std::uint64_t key = 0;
    auto items = stageReady({{"a.txt", "first"}}, &key);
    openAddBatch(batch, key);
    const auto slot = parkRequest("x", batch);
    ASSERT_TRUE(slot.has_value());
    ASSERT_TRUE(parkCancel(batch));
    if (c.stuckFile) {
      // A file of the batch that earlier could not be deleted.
      StagedAttachmentEntry& e = *findStagedEntryById(store_.table, items[0].entryId);
      e.state = EntryState::cleanupPending;
      recordCleanupRetry(services_.retries, store_.table, {5, 1, batch, 0, false, e.entryId, true, true});
    }
    AttachmentAddResult r;
    r.status = c.status;
    r.reason = c.reason;
    if (c.status == AddStatus::ready) r.items = items;
    const std::size_t before = replies_.size();
    completeAttachmentAdd(services_, *slot, r);
    ASSERT_EQ(replies_.size(), before + 2);
    EXPECT_EQ(replies_[before], result("x", "{\"status\":\"cancelled\"}"));
    EXPECT_EQ(replies_[before + 1], c.cancelReply);
    EXPECT_FALSE(services_.cancel.present);
    EXPECT_FALSE(services_.add.active);
    EXPECT_EQ(tokensInUse(), 0u);
    if (c.status == AddStatus::ready) {
      EXPECT_TRUE(stagedFiles().empty());
    }
    // What the outcome left is the connection's to release.
    for (auto& e : store_.table.entries)
      if (e.inUse && e.state == EntryState::cleanupPending) e.state = EntryState::ready;
    services_.retries = CleanupRetryTable{};
    releaseStagedEntries(store_.table, std::span<const std::uint64_t>(&items[0].entryId, 1));
    EXPECT_EQ(entriesInUse(), 0u);
  }
  // A cancel of another batch, or of this batch id from another connection or window, leaves
  // the outcome to its own request.
  const PendingAttachmentCancel others[] = {
      {true, 5, 1, 51, {}}, {true, 4, 1, 50, {}}, {true, 5, 2, 50, {}}};
  for (const PendingAttachmentCancel& other : others) {
    SCOPED_TRACE(other.generation * 100 + other.windowId * 10 + other.batchId);
    const auto slot = parkRequest("y", 50);
    ASSERT_TRUE(slot.has_value());
    services_.cancel = other;
    completeAttachmentAdd(services_, *slot, AttachmentAddResult{});
    EXPECT_EQ(replies_.back(), result("y", "{\"status\":\"accepted\"}"));
    EXPECT_TRUE(services_.cancel.present);
    services_.cancel = PendingAttachmentCancel{};
  }
}

// A parked cancel whose release fails is cleanup_failed even when no retry record could keep the
// failure: every record already names another batch's file that is still waiting to go.
TEST_F(CompletionTest, AParkedCancelWhoseReleaseFailsIsCleanupFailedWithEveryRetryRecordTaken) {
  const auto stuck = stageReady({{"old.txt", "stays"}});
  std::uint64_t key = 0;
  const auto items = stageReady({{"a.txt", "first"}}, &key);
  ASSERT_EQ(stuck.size(), 1u);
  ASSERT_EQ(items.size(), 1u);
  findStagedEntryById(store_.table, stuck[0].entryId)->state = EntryState::cleanupPending;
  for (std::uint64_t i = 0; i < services_.retries.size(); ++i)
    services_.retries[i] = {5, 1, 100 + i, 0, false, stuck[0].entryId, true, true};
  openAddBatch(40, key);
  const auto slot = parkRequest("x", 40);
  ASSERT_TRUE(slot.has_value());
  ASSERT_TRUE(parkCancel(40));
  faulting_.arm(IoOp::deleteAt, 1, PlatformError::IoFailed, 100);
  const std::size_t before = replies_.size();
  completeAttachmentAdd(services_, *slot, ready(items));
  faulting_.disarm();
  ASSERT_EQ(replies_.size(), before + 2);
  EXPECT_EQ(replies_[before], result("x", "{\"status\":\"cancelled\"}"));
  EXPECT_EQ(replies_[before + 1], result("c", "{\"status\":\"cleanup_failed\"}"));
  EXPECT_EQ(stagedFiles().size(), 2u);
  EXPECT_EQ(tokensInUse(), 0u);
  // Both files go once deleting works again.
  services_.retries = CleanupRetryTable{};
  ASSERT_TRUE(reserveBatchKey(store_.table, {}).has_value());
  store_.table.reserved = false;
  EXPECT_TRUE(stagedFiles().empty());
  EXPECT_EQ(entriesInUse(), 0u);
}

// The gate before everything: a stopping application, then a counter that cannot grow. The batch
// methods answer the error's name, choose and addDropped a rejected result; the counter is back
// where it was after every call.
TEST_F(CompletionTest, TheGateRefusesAStoppingApplicationAndAFullCounter) {
  const std::string ref = batchRef(3);
  const std::string begin = "{\"generation\":\"5\",\"batchId\":\"3\",\"source\":{\"kind\":\"picker\"}}";
  const std::string chunk = "{\"batchId\":\"3\",\"generation\":\"5\",\"fileIndex\":0,\"offset\":\"0\",\"dataBase64\":\"YWJj\"}";
  const std::pair<std::string_view, std::string> batchMethods[] = {{"orvane.attachments.beginAdd", begin},
                                                                   {"orvane.attachments.appendAdd", chunk},
                                                                   {"orvane.attachments.finishAdd", ref},
                                                                   {"orvane.attachments.cancelAdd", ref}};
  const std::pair<std::string_view, std::string> pathMethods[] = {{"orvane.attachments.choose", "{}"},
                                                                  {"orvane.attachments.addDropped", "{\"paths\":[\"/a\"]}"}};
  struct Case {
    const char* what;
    std::uint8_t running;
    std::uint64_t counter;
    std::string_view error;
  };
  const Case cases[] = {{"stopping", 2, 0, "BridgeStopping"},
                        {"stopping with a full counter", 0, std::numeric_limits<std::uint64_t>::max(), "BridgeStopping"},
                        {"a full counter", 1, std::numeric_limits<std::uint64_t>::max(), "BridgeCallbackCapacity"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    running_ = c.running;
    inFlight_ = c.counter;
    for (const auto& [method, payload] : batchMethods) {
      EXPECT_EQ(call("g", method, payload), failure("g", c.error)) << method;
      EXPECT_EQ(inFlight_, c.counter);
    }
    for (const auto& [method, payload] : pathMethods) {
      EXPECT_EQ(call("g", method, payload), rejected("g", "shutting_down")) << method;
      EXPECT_EQ(inFlight_, c.counter);
    }
    EXPECT_FALSE(services_.add.active);
  }
  running_ = 1;
  inFlight_ = 0;
}

// The picker's answer is one line per path: an answer with an empty line (leading, doubled or
// trailing) is a failed read, in a batch and outside one; a line feed inside a name is not a
// line of its own.
TEST_F(CompletionTest, ThePickersAnswerHoldsOneNonEmptyLinePerPath) {
  const std::string a = write("a.txt", "first");
  const std::string b = write("b.txt", "second");
  const std::string split = write("two\nlines.txt", "third");
  using Kind = ui::null_platform::DialogAnswer::Kind;
  struct Case {
    const char* what;
    std::vector<std::string> paths;
    std::size_t tokens;  // 0: rejected read_failed
  };
  const Case cases[] = {
      {"an empty last path", {a, ""}, 0},
      {"an empty first path", {"", a}, 0},
      {"an empty path between", {a, "", b}, 0},
      {"a name holding a line feed", {split, a}, 2},
  };
  std::uint64_t batch = 60;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool inBatch : {true, false}) {
      SCOPED_TRACE(inBatch ? "beginAdd" : "choose");
      ui::null_platform::queueDialogAnswer(*platformState_, {Kind::paths, c.paths, ui::PlatformError::Success});
      const std::string id = std::to_string(++batch);
      std::string got =
          inBatch ? call(id, "orvane.attachments.beginAdd",
                         "{\"generation\":\"5\",\"batchId\":\"" + id + "\",\"source\":{\"kind\":\"picker\"}}")
                  : call(id, "orvane.attachments.choose", "{}");
      if (got.empty()) got = awaitReplies().front();
      if (c.tokens == 0) {
        EXPECT_EQ(got, rejected(id, "read_failed"));
      } else {
        EXPECT_EQ(tokensOf(got).size(), c.tokens) << got;
      }
      if (inBatch && services_.add.active) (void)call("c", "orvane.attachments.cancelAdd", batchRef(batch));
      releaseConnectionAttachmentSlots(services_);
      EXPECT_TRUE(stagedFiles().empty());
    }
  }
  // A dialog whose count is not its number of lines.
  static std::string miscounted;
  miscounted = a;
  ui::PlatformInterface lying = *services_.platform;
  lying.slots.showOpenDialog = [](void*, const ui::OpenDialogOptions*, char* buffer, std::size_t capacity,
                                  std::size_t* count, std::size_t* bytes) {
    if (capacity < miscounted.size()) return ui::PlatformError::NoSpaceLeft;
    std::memcpy(buffer, miscounted.data(), miscounted.size());
    *bytes = miscounted.size();
    *count = 2;
    return ui::PlatformError::Success;
  };
  const ui::PlatformInterface* real = services_.platform;
  services_.platform = &lying;
  const std::uint64_t opened = faulting_.count(IoOp::open) + faulting_.count(IoOp::openAt);
  std::string got = call("m", "orvane.attachments.choose", "{}");
  if (got.empty()) got = awaitReplies().front();
  services_.platform = real;
  EXPECT_EQ(got, rejected("m", "read_failed"));
  EXPECT_EQ(faulting_.count(IoOp::open) + faulting_.count(IoOp::openAt), opened) << "refused before any file is read";
  EXPECT_TRUE(stagedFiles().empty());
}

// The batch checks go in their order: each row adds one fault to the faults of the rows below it,
// so a check that moves answers another row's error.
TEST_F(CompletionTest, TheBatchChecksAnswerInTheirOrder) {
  struct Case {
    const char* what;
    std::uint64_t requestWindow;
    bool onThread;
    std::string_view generation, batchId;
    bool open;
    std::uint64_t connectionGeneration, connectionWindow;
    Error error;
  };
  // The event window is 1 throughout.
  const Case cases[] = {
      {"request window 0", 0, false, "01", "0", false, 4, 2, Error::EventWindowMismatch},
      {"not the event window", 3, false, "01", "0", false, 4, 2, Error::EventWindowMismatch},
      {"another thread", 1, false, "01", "0", false, 4, 2, Error::InvalidBridgeThread},
      {"a generation not canonical", 1, true, "01", "7", false, 4, 2, Error::InvalidBridgeId},
      {"a batch id not canonical", 1, true, "5", "+7", false, 4, 2, Error::InvalidBridgeId},
      {"batch id 0", 1, true, "5", "0", false, 4, 2, Error::InvalidBridgeId},
      {"generation 0", 1, true, "0", "7", false, 4, 2, Error::InvalidBridgeId},
      {"no connection", 1, true, "5", "7", false, 4, 2, Error::NoConnection},
      {"another generation", 1, true, "5", "7", true, 4, 2, Error::StaleConnection},
      {"the connection's window differs", 1, true, "5", "7", true, 5, 2, Error::EventWindowMismatch},
  };
  std::thread::id elsewhere;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    open_ = c.open;
    generation_ = c.connectionGeneration;
    window_ = c.connectionWindow;
    services_.connection.threadContext = c.onThread ? &thread_ : &elsewhere;
    auto got = resolveActiveBatch(services_, c.requestWindow, c.generation, c.batchId, false);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), c.error) << errorName(got.error());
  }
  // Window 0 is no window, even where the event window and the connection's window say 0.
  open_ = true;
  generation_ = 5;
  window_ = 0;
  eventWindow_ = 0;
  services_.connection.threadContext = &thread_;
  auto none = resolveActiveBatch(services_, 0, "5", "7", false);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), Error::EventWindowMismatch) << errorName(none.error());
  eventWindow_ = 1;
  window_ = 1;
  auto good = resolveActiveBatch(services_, 1, "5", "18446744073709551615", false);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->generation, 5u);
  EXPECT_EQ(good->batchId, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace app::attachments
