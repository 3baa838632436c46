#include <algorithm>
#include <memory_resource>
#include <thread>

#include <gtest/gtest.h>

#include "app/attachments/attachment_methods_test.h"
#include "platform/codec/base64.h"

namespace app::attachments {
namespace {

std::string begin(std::string_view batch, std::string_view files, std::string_view generation = "5") {
  return "{\"generation\":\"" + std::string(generation) + "\",\"batchId\":\"" + std::string(batch) +
         "\",\"files\":[" + std::string(files) + "]}";
}
std::string file(std::string_view name, std::size_t size) {
  return "{\"name\":\"" + std::string(name) + "\",\"sizeBytes\":\"" + std::to_string(size) + "\"}";
}
std::string chunk(std::string_view batch, int index, std::string_view offset, std::string_view bytes) {
  return "{\"batchId\":\"" + std::string(batch) + "\",\"generation\":\"5\",\"fileIndex\":" + std::to_string(index) +
         ",\"offset\":\"" + std::string(offset) + "\",\"dataBase64\":\"" + platform::codec::encodeBase64(bytes) + "\"}";
}
std::string rawChunk(std::string_view batch, int index, std::string_view offset, std::string_view base64) {
  return "{\"batchId\":\"" + std::string(batch) + "\",\"generation\":\"5\",\"fileIndex\":" + std::to_string(index) +
         ",\"offset\":\"" + std::string(offset) + "\",\"dataBase64\":\"" + std::string(base64) + "\"}";
}
std::string batchRef(std::string_view batch) { return "{\"generation\":\"5\",\"batchId\":\"" + std::string(batch) + "\"}"; }
std::string releaseOf(std::string_view token) { return "{\"token\":\"" + std::string(token) + "\"}"; }
std::string upper(std::string text) {
  for (char& ch : text)
    if (ch >= 'a' && ch <= 'f') ch = static_cast<char>(ch - 'a' + 'A');
  return text;
}

constexpr std::string_view kAccepted = "{\"status\":\"accepted\"}";

using ReceiveTest = AttachmentMethodsTest;

// A release answers only the token's own window and generation; it forgets the token and the
// entry it named, and a file that cannot be deleted is CleanupFailed with the token gone and the
// entry left for a later sweep.
TEST_F(ReceiveTest, AReleaseForgetsItsTokenAndItsEntry) {
  EXPECT_EQ(call("1", "orvane.attachments.beginReceive",
                 begin("1", file("a.txt", 1) + "," + file("b.txt", 1) + "," + file("c.txt", 1))),
            result("1", kAccepted));
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(call("a", "orvane.attachments.appendReceive", chunk("1", i, "0", "x")), result("a", kAccepted));
  const auto tokens = tokensOf(call("f", "orvane.attachments.finishReceive", batchRef("1")));
  ASSERT_EQ(tokens.size(), 3u);
  const auto entriesInUse = [&] {
    return std::count_if(store_.table.entries.begin(), store_.table.entries.end(),
                         [](const StagedAttachmentEntry& e) { return e.inUse; });
  };

  // A token handed to another window of this connection, or to an earlier connection, is not
  // this page's to release: it stays, with its file, for its owner.
  const auto first = findStagedAttachmentByToken(services_.tokens, tokens[0]);
  ASSERT_TRUE(first.has_value());
  const struct {
    std::uint64_t window, generation;
  } owners[] = {{2, generation_}, {1, generation_ - 1}};
  for (const auto& owner : owners) {
    services_.tokens[*first].windowId = owner.window;
    services_.tokens[*first].generation = owner.generation;
    EXPECT_EQ(call("2", "orvane.attachments.release", releaseOf(tokens[0])), result("2", "{\"released\":false}"))
        << owner.window << " " << owner.generation;
    EXPECT_TRUE(services_.tokens[*first].inUse);
  }
  services_.tokens[*first].windowId = 1;
  services_.tokens[*first].generation = generation_;
  EXPECT_EQ(stagedFiles().size(), 3u);

  EXPECT_EQ(call("3", "orvane.attachments.release", releaseOf(tokens[0])), result("3", "{\"released\":true}"));
  EXPECT_EQ(call("3", "orvane.attachments.release", releaseOf(tokens[0])), result("3", "{\"released\":false}"));
  EXPECT_FALSE(findStagedAttachmentByToken(services_.tokens, tokens[0]).has_value());
  EXPECT_EQ(entriesInUse(), 2);
  EXPECT_EQ(stagedFiles().size(), 2u);

  faulting_.arm(IoOp::deleteAt, 1);
  EXPECT_EQ(call("4", "orvane.attachments.release", releaseOf(tokens[1])), failure("4", "CleanupFailed"));
  faulting_.disarm();
  EXPECT_FALSE(findStagedAttachmentByToken(services_.tokens, tokens[1]).has_value());
  EXPECT_EQ(entriesInUse(), 2);
  EXPECT_EQ(stagedFiles().size(), 2u);
  std::size_t pending = 0;
  for (const auto& e : store_.table.entries)
    if (e.inUse && e.state == EntryState::cleanupPending) ++pending;
  EXPECT_EQ(pending, 1u);
  EXPECT_EQ(call("5", "orvane.attachments.release", releaseOf(tokens[1])), result("5", "{\"released\":false}"));
}

// An add that holds the staging reservation with no file operation running (a picker whose
// dialog is still open) gives the reservation up when the page connects again, so the new page
// can stage at once.
TEST_F(ReceiveTest, AReconnectGivesUpTheReservationOfAnIdleAdd) {
  const auto key = reserveBatchKey(store_.table, ReservationGate{});
  ASSERT_TRUE(key.has_value());
  services_.add = AttachmentAddRecord{1, *key, true, true, false};
  services_.highestBatchId = 1;
  releaseConnectionAttachmentSlots(services_);
  ++generation_;
  EXPECT_FALSE(services_.add.active);
  EXPECT_FALSE(store_.table.reserved);
  EXPECT_EQ(call("1", "orvane.attachments.beginReceive", begin("1", file("a.txt", 1), "6")), result("1", kAccepted));
}

// A release is checked in order: the gate, the connection, the requesting window, the argument
// (at most 4096 bytes, exactly one string "token" of 48 lowercase hexadecimal characters), and
// only then the token; without a store the token is forgotten and the answer RuntimeUnavailable.
TEST_F(ReceiveTest, AReleaseIsCheckedInOrderBeforeItsTokenIsRead) {
  ASSERT_EQ(call("1", "orvane.attachments.beginReceive", begin("1", file("a.txt", 1))), result("1", kAccepted));
  ASSERT_EQ(call("2", "orvane.attachments.appendReceive", chunk("1", 0, "0", "x")), result("2", kAccepted));
  const auto tokens = tokensOf(call("3", "orvane.attachments.finishReceive", batchRef("1")));
  ASSERT_EQ(tokens.size(), 1u);
  const std::string own = releaseOf(tokens[0]);
  const auto padded = [&](std::size_t size) { return "{\"token\":\"" + tokens[0] + "\"" + std::string(size - 60, ' ') + "}"; };
  ASSERT_EQ(padded(4097).size(), 4097u);
  struct Case {
    const char* what;
    std::string payload;
    std::string reply;
    bool open = true;
    std::uint64_t generation = 5, window = 1, requestWindow = 1;
    std::uint8_t running = 1;
  };
  const Case cases[] = {
      {"stopping", own, "BridgeStopping", true, 5, 1, 1, 0},
      {"no connection", own, "NoConnection", false},
      {"generation 0", own, "StaleConnection", true, 0},
      {"connection without a window", own, "EventWindowMismatch", true, 5, 0, 0},
      {"request from window 0", own, "EventWindowMismatch", true, 5, 1, 0},
      {"request from another window", own, "EventWindowMismatch", true, 5, 1, 2},
      {"no connection before a bad argument", "[]", "NoConnection", false},
      {"past 4096 bytes", padded(4097), "InvalidBridgePayload"},
      {"another member", "{\"token\":\"" + tokens[0] + "\",\"x\":1}", "InvalidBridgePayload"},
      {"token twice", "{\"token\":\"" + tokens[0] + "\",\"token\":\"" + tokens[0] + "\"}", "InvalidBridgePayload"},
      {"no token", "{}", "InvalidBridgePayload"},
      {"a number", "{\"token\":1}", "InvalidBridgePayload"},
      {"47 characters", releaseOf(tokens[0].substr(1)), "InvalidBridgePayload"},
      {"49 characters", releaseOf(tokens[0] + "a"), "InvalidBridgePayload"},
      {"not hexadecimal", releaseOf("g" + tokens[0].substr(1)), "InvalidBridgePayload"},
      {"the token in capitals", releaseOf(upper(tokens[0])), "InvalidBridgePayload"},
  };
  for (const auto& c : cases) {
    open_ = c.open;
    generation_ = c.generation;
    window_ = c.window;
    running_ = c.running;
    EXPECT_EQ(call("r", "orvane.attachments.release", c.payload, c.requestWindow), failure("r", c.reply)) << c.what;
  }
  open_ = true;
  generation_ = 5;
  window_ = 1;
  running_ = 1;
  EXPECT_EQ(inFlight_, 0u);
  ASSERT_TRUE(findStagedAttachmentByToken(services_.tokens, tokens[0]).has_value());
  EXPECT_EQ(stagedFiles().size(), 1u);

  // At exactly 4096 bytes the argument is read; a well-formed token nobody holds is not released.
  EXPECT_EQ(call("4", "orvane.attachments.release", releaseOf(std::string(48, 'a'))), result("4", "{\"released\":false}"));
  services_.store = nullptr;
  EXPECT_EQ(call("5", "orvane.attachments.release", padded(4096)), failure("5", "RuntimeUnavailable"));
  services_.store = &store_;
  EXPECT_FALSE(findStagedAttachmentByToken(services_.tokens, tokens[0]).has_value());
  EXPECT_EQ(call("6", "orvane.attachments.release", own), result("6", "{\"released\":false}"));
}

TEST_F(ReceiveTest, ReceivesClassifiesAndReleasesABatch) {
  const std::string text = "notes about the run\n";
  EXPECT_EQ(call("1", "orvane.attachments.beginReceive",
                 begin("1", file("shot.jpeg", kJpegBytes.size()) + "," + file("notes.txt", text.size()))),
            result("1", kAccepted));
  EXPECT_EQ(stagedFiles().size(), 2u);  // created empty at once
  EXPECT_EQ(call("2", "orvane.attachments.appendReceive", chunk("1", 0, "0", kJpegBytes.substr(0, 10))),
            result("2", kAccepted));
  EXPECT_EQ(call("3", "orvane.attachments.appendReceive", chunk("1", 0, "10", kJpegBytes.substr(10))),
            result("3", kAccepted));
  EXPECT_EQ(call("4", "orvane.attachments.appendReceive", chunk("1", 1, "0", text)), result("4", kAccepted));
  const std::string ready = call("5", "orvane.attachments.finishReceive", batchRef("1"));
  const auto tokens = tokensOf(ready);
  ASSERT_EQ(tokens.size(), 2u) << ready;
  EXPECT_EQ(ready, result("5", "{\"status\":\"ready\",\"attachments\":[{\"token\":\"" + tokens[0] +
                                   "\",\"kind\":\"image\",\"format\":\"jpeg\",\"displayName\":\"shot.jpeg\","
                                   "\"sizeBytes\":\"" + std::to_string(kJpegBytes.size()) + "\"},{\"token\":\"" +
                                   tokens[1] + "\",\"kind\":\"file\",\"displayName\":\"notes.txt\",\"sizeBytes\":\"" +
                                   std::to_string(text.size()) + "\"}]}"));
  for (const auto& t : tokens) EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The JPEG moved to its format's extension, its bytes prepared by the image operation.
  auto files = stagedFiles();
  std::sort(files.begin(), files.end());
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].ends_with(".jpg") || files[1].ends_with(".jpg"));
  EXPECT_TRUE(files[0].ends_with(".txt") || files[1].ends_with(".txt"));
  const StagedAttachmentEntry* image = nullptr;
  for (const auto& e : store_.table.entries)
    if (e.inUse && e.image) image = &e;
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(std::string(image->imageBytes.begin(), image->imageBytes.end()), kJpegBytes);

  EXPECT_EQ(call("6", "orvane.attachments.release", releaseOf(tokens[0]), 2), failure("6", "EventWindowMismatch"));
  std::string upper = tokens[0];
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(call("7", "orvane.attachments.release", releaseOf(upper)), failure("7", "InvalidBridgePayload"));
  EXPECT_EQ(call("8", "orvane.attachments.release", releaseOf(tokens[0])), result("8", "{\"released\":true}"));
  EXPECT_EQ(call("9", "orvane.attachments.release", releaseOf(tokens[0])), result("9", "{\"released\":false}"));
  EXPECT_EQ(stagedFiles().size(), 1u);

  // A reconnect withdraws the rest, deletes its file and lets batch ids start again.
  releaseConnectionAttachmentSlots(services_);
  ++generation_;
  EXPECT_TRUE(stagedFiles().empty());
  EXPECT_EQ(call("10", "orvane.attachments.release", releaseOf(tokens[1])), result("10", "{\"released\":false}"));
  EXPECT_EQ(call("11", "orvane.attachments.beginReceive", begin("1", file("a.txt", 1), "6")), result("11", kAccepted));
}

TEST_F(ReceiveTest, RefusalsLeaveTheBatchAsItWas) {
  ASSERT_EQ(call("1", "orvane.attachments.beginReceive", begin("3", file("a.txt", 4) + "," + file("b.txt", 2))),
            result("1", kAccepted));
  struct Case {
    std::string method, payload, reply;
    std::uint64_t window = 1;
  };
  const Case cases[] = {
      {"orvane.attachments.beginReceive", begin("3", file("c.txt", 1)), rejected("x", "stale_transfer")},
      {"orvane.attachments.beginReceive", begin("4", file("c.txt", 1)), rejected("x", "staging_capacity")},
      {"orvane.attachments.appendReceive", chunk("3", 1, "0", "xy"), rejected("x", "invalid_transfer")},
      {"orvane.attachments.appendReceive", chunk("3", 0, "1", "ab"), rejected("x", "invalid_transfer")},
      {"orvane.attachments.appendReceive", rawChunk("3", 0, "0", "YWJjZA"), rejected("x", "invalid_transfer")},
      {"orvane.attachments.appendReceive", rawChunk("3", 0, "0", "YR=="), rejected("x", "invalid_transfer")},
      {"orvane.attachments.appendReceive", chunk("3", 0, "01", "ab"), rejected("x", "invalid_transfer")},
      {"orvane.attachments.appendReceive", chunk("3", 0, "0", "abcde"), rejected("x", "invalid_transfer")},
      {"orvane.attachments.appendReceive", chunk("2", 0, "0", "ab"), rejected("x", "stale_transfer")},
      {"orvane.attachments.appendReceive", chunk("3", 0, "0", "ab"), failure("x", "EventWindowMismatch"), 2},
      {"orvane.attachments.appendReceive", "{\"batchId\":\"3\"}", failure("x", "InvalidBridgePayload")},
      {"orvane.attachments.cancelReceive", "{\"generation\":\"4\",\"batchId\":\"3\"}", failure("x", "StaleConnection")},
      {"orvane.attachments.cancelReceive", "{\"generation\":\"5\",\"batchId\":\"0\"}", failure("x", "InvalidBridgeId")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("x", c.method, c.payload, c.window), c.reply) << c.method << " " << c.payload;
    EXPECT_EQ(store_.table.batch.nextFileIndex, 0u);
    EXPECT_EQ(store_.table.batch.nextOffset, 0u);
  }
  // The batch goes on where it was.
  EXPECT_EQ(call("2", "orvane.attachments.appendReceive", chunk("3", 0, "0", "abcd")), result("2", kAccepted));
  EXPECT_EQ(store_.table.batch.nextFileIndex, 1u);
  // Finishing before the last byte fails and releases the batch.
  EXPECT_EQ(call("3", "orvane.attachments.finishReceive", batchRef("3")), rejected("3", "invalid_transfer"));
  EXPECT_TRUE(stagedFiles().empty());
  EXPECT_FALSE(services_.add.active);
}

TEST_F(ReceiveTest, BeginRefusalsTable) {
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += (i ? "," : "") + file("f" + std::to_string(i) + ".txt", 1);
  struct Case {
    std::string batch, files, reply;
  };
  const Case cases[] = {
      {"1", nine, rejected("x", "too_many_files")},
      {"2", "", rejected("x", "too_many_files")},
      {"3", "{\"name\":\"a.txt\",\"sizeBytes\":\"007\"}", rejected("x", "invalid_transfer")},
      {"4", file("a.txt", 100'000'001), rejected("x", "file_too_large")},
      {"5", file("a/b", 1), rejected("x", "read_failed")},
      {"6", file("empty.txt", 0), rejected("x", "read_failed")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call("x", "orvane.attachments.beginReceive", begin(c.batch, c.files)), c.reply) << c.files;
  EXPECT_TRUE(stagedFiles().empty());
  EXPECT_EQ(call("x", "orvane.attachments.beginReceive", "{\"generation\":\"5\",\"batchId\":\"9\",\"files\":[],\"x\":1}"),
            failure("x", "InvalidBridgePayload"));
  inputMode_ = static_cast<std::uint8_t>(AttachmentInputMode::nativePaths);
  EXPECT_EQ(call("x", "orvane.attachments.beginReceive", begin("9", file("a.txt", 1))), failure("x", "InvalidBridgePayload"));
  inputMode_ = static_cast<std::uint8_t>(AttachmentInputMode::fileBytes);
  open_ = false;
  EXPECT_EQ(call("x", "orvane.attachments.beginReceive", begin("9", file("a.txt", 1))), failure("x", "NoConnection"));
  open_ = true;
  running_ = 0;
  EXPECT_EQ(call("x", "orvane.attachments.beginReceive", begin("9", file("a.txt", 1))), failure("x", "BridgeStopping"));
  running_ = 1;
  EXPECT_EQ(inFlight_, 0u);
}

// Whatever the list reader finds wrong with "files", the page learns only that the request was
// malformed, before the batch id is looked at: a later begin with the same id is accepted.
TEST_F(ReceiveTest, AMalformedFileListIsInvalidBridgePayload) {
  const char* lists[] = {
      R"("a.txt")",
      R"(["a.txt"])",
      R"([{"name":"a.txt"}])",
      R"([{"name":"a.txt","sizeBytes":"1","kind":"text"}])",
      R"([{"name":"a.txt","sizeBytes":1}])",
      R"([{"name":"a.txt","sizeBytes":"1"},null])",
  };
  for (const char* list : lists) {
    EXPECT_EQ(call("x", "orvane.attachments.beginReceive",
                   std::string("{\"generation\":\"5\",\"batchId\":\"1\",\"files\":") + list + "}"),
              failure("x", "InvalidBridgePayload"))
        << list;
  }
  EXPECT_FALSE(services_.add.active);
  EXPECT_EQ(call("1", "orvane.attachments.beginReceive", begin("1", file("a.txt", 1))), result("1", kAccepted));
}

// The list is taken from the default memory; when that memory refuses it, the page hears of a
// shortage (staging_capacity), not of a malformed request, and nothing is begun.
TEST_F(ReceiveTest, AFileListTheMemoryRefusesIsAShortage) {
  std::pmr::memory_resource* const previous = std::pmr::set_default_resource(std::pmr::null_memory_resource());
  const std::string answer = call("x", "orvane.attachments.beginReceive", begin("1", file("a.txt", 1)));
  std::pmr::set_default_resource(previous);
  EXPECT_EQ(answer, rejected("x", "staging_capacity"));
  EXPECT_FALSE(services_.add.active);
  EXPECT_EQ(call("1", "orvane.attachments.beginReceive", begin("1", file("a.txt", 1))), result("1", kAccepted));
}

TEST_F(ReceiveTest, CancelOfAnUnknownBatchRaisesTheHighestId) {
  EXPECT_EQ(call("1", "orvane.attachments.cancelReceive", batchRef("7")), result("1", "{\"released\":false}"));
  EXPECT_EQ(call("2", "orvane.attachments.beginReceive", begin("7", file("a.txt", 1))), rejected("2", "stale_transfer"));
  EXPECT_EQ(call("3", "orvane.attachments.beginReceive", begin("8", file("a.txt", 1))), result("3", kAccepted));
  EXPECT_EQ(call("4", "orvane.attachments.cancelReceive", batchRef("8")), result("4", "{\"released\":true}"));
  EXPECT_TRUE(stagedFiles().empty());
}

TEST_F(ReceiveTest, ImagesTheOperationRefusesFailTheWholeBatch) {
  ASSERT_EQ(call("1", "orvane.attachments.beginReceive",
                 begin("1", file("a.txt", 3) + "," + file("p.png", kPngBytes.size()))),
            result("1", kAccepted));
  ASSERT_EQ(call("2", "orvane.attachments.appendReceive", chunk("1", 0, "0", "abc")), result("2", kAccepted));
  ASSERT_EQ(call("3", "orvane.attachments.appendReceive", chunk("1", 1, "0", kPngBytes)), result("3", kAccepted));
  imageLimit_ = 0;  // an empty result is refused
  EXPECT_EQ(call("4", "orvane.attachments.finishReceive", batchRef("1")), rejected("4", "unsupported_type"));
  EXPECT_TRUE(stagedFiles().empty());
  for (const auto& e : store_.table.entries) EXPECT_FALSE(e.inUse);
}

// The decoded bytes of a chunk do not outlive its request, whether it was written or refused.
TEST_F(ReceiveTest, TheChunkScratchIsZeroedAfterEveryAppend) {
  const auto zeroed = [&] {
    return std::all_of(services_.scratch.begin(), services_.scratch.end(), [](std::uint8_t b) { return b == 0; });
  };
  ASSERT_EQ(call("1", "orvane.attachments.beginReceive", begin("1", file("a.txt", 4))), result("1", kAccepted));
  EXPECT_EQ(call("2", "orvane.attachments.appendReceive", chunk("1", 0, "0", "ab")), result("2", kAccepted));
  EXPECT_TRUE(zeroed());
  EXPECT_EQ(call("3", "orvane.attachments.appendReceive", chunk("1", 0, "0", "cd")), rejected("3", "invalid_transfer"));
  EXPECT_TRUE(zeroed());
  EXPECT_EQ(call("4", "orvane.attachments.appendReceive", chunk("1", 0, "2", "cde")), rejected("4", "invalid_transfer"));
  EXPECT_TRUE(zeroed());
}

// Any batch on the record, even an add batch that has not staged anything yet, keeps a receive
// batch from beginning.
TEST_F(ReceiveTest, AnActiveAddBatchRefusesABegin) {
  services_.add = AttachmentAddRecord{1, 0, true, true, false};
  EXPECT_EQ(call("1", "orvane.attachments.beginReceive", begin("2", file("a.txt", 1))),
            rejected("1", "staging_capacity"));
  EXPECT_TRUE(stagedFiles().empty());
  EXPECT_EQ(services_.add.batchId, 1u);
  services_.add = AttachmentAddRecord{};
}

// A finish that names no receive batch of the record is refused and leaves the batch as it was:
// none begun, another batch id, or an add batch.
TEST_F(ReceiveTest, AFinishOfAnotherBatchLeavesItAlone) {
  EXPECT_EQ(call("1", "orvane.attachments.finishReceive", batchRef("1")), rejected("1", "stale_transfer"));
  ASSERT_EQ(call("2", "orvane.attachments.beginReceive", begin("1", file("a.txt", 2))), result("2", kAccepted));
  ASSERT_EQ(call("3", "orvane.attachments.appendReceive", chunk("1", 0, "0", "ab")), result("3", kAccepted));
  EXPECT_EQ(call("4", "orvane.attachments.finishReceive", batchRef("2")), rejected("4", "stale_transfer"));
  EXPECT_TRUE(services_.add.active);
  EXPECT_EQ(stagedFiles().size(), 1u);
  services_.add.addBatch = true;
  EXPECT_EQ(call("5", "orvane.attachments.finishReceive", batchRef("1")), rejected("5", "invalid_transfer"));
  EXPECT_EQ(call("6", "orvane.attachments.appendReceive", chunk("1", 0, "0", "ab")), rejected("6", "invalid_transfer"));
  services_.add.addBatch = false;
  EXPECT_EQ(stagedFiles().size(), 1u);
  EXPECT_TRUE(tokensOf(call("7", "orvane.attachments.finishReceive", batchRef("1"))).size() == 1u);
}

// A finish while the store shuts down gives the batch's staged files back and clears the record.
TEST_F(ReceiveTest, AFinishWhileShuttingDownReleasesTheBatch) {
  ASSERT_EQ(call("1", "orvane.attachments.beginReceive", begin("1", file("a.txt", 2))), result("1", kAccepted));
  ASSERT_EQ(call("2", "orvane.attachments.appendReceive", chunk("1", 0, "0", "ab")), result("2", kAccepted));
  ASSERT_EQ(stagedFiles().size(), 1u);
  store_.shuttingDown = true;
  EXPECT_EQ(call("3", "orvane.attachments.finishReceive", batchRef("1")), rejected("3", "shutting_down"));
  store_.shuttingDown = false;
  EXPECT_TRUE(stagedFiles().empty());
  EXPECT_FALSE(services_.add.active);
  EXPECT_FALSE(store_.table.batch.open);
}

// A finish that can issue no token and cannot delete one of its classified files fails with
// CleanupFailed; a cancel of that batch keeps answering CleanupFailed while the file stays, and
// once a later admission has swept the file it answers that nothing was left to release.
TEST_F(ReceiveTest, AFinishThatLeavesAStuckFileIsCleanupFailedUntilTheFileIsGone) {
  ASSERT_EQ(call("1", "orvane.attachments.beginReceive", begin("1", file("a.txt", 2))), result("1", kAccepted));
  ASSERT_EQ(call("2", "orvane.attachments.appendReceive", chunk("1", 0, "0", "ab")), result("2", kAccepted));
  for (auto& r : services_.tokens) r.inUse = true;  // no token can be issued
  faulting_.arm(IoOp::deleteAt, 1, PlatformError::AccessDenied, 2);
  EXPECT_EQ(call("3", "orvane.attachments.finishReceive", batchRef("1")), failure("3", "CleanupFailed"));
  for (auto& r : services_.tokens) r = AttachmentTokenRecord{};
  EXPECT_FALSE(services_.add.active);
  EXPECT_EQ(stagedFiles().size(), 1u);
  EXPECT_EQ(call("4", "orvane.attachments.cancelReceive", batchRef("1")), failure("4", "CleanupFailed"));
  faulting_.disarm();
  // The next admission sweeps the stuck file away.
  EXPECT_EQ(call("5", "orvane.attachments.beginReceive", begin("2", file("b.txt", 1))), result("5", kAccepted));
  EXPECT_EQ(call("6", "orvane.attachments.cancelReceive", batchRef("1")), result("6", "{\"released\":false}"));
  EXPECT_EQ(call("7", "orvane.attachments.cancelReceive", batchRef("2")), result("7", "{\"released\":true}"));
  EXPECT_TRUE(stagedFiles().empty());
}

// A chunk whose write fails is "read_failed" and leaves the batch where it was, so the page can
// send the same chunk again.
TEST_F(ReceiveTest, AChunkThatFailsToWriteCanBeSentAgain) {
  ASSERT_EQ(call("1", "orvane.attachments.beginReceive", begin("1", file("a.txt", 2))), result("1", kAccepted));
  faulting_.arm(IoOp::openAt, 1, PlatformError::NoSpaceLeft);
  EXPECT_EQ(call("2", "orvane.attachments.appendReceive", chunk("1", 0, "0", "ab")), rejected("2", "read_failed"));
  faulting_.disarm();
  EXPECT_EQ(store_.table.batch.nextFileIndex, 0u);
  EXPECT_EQ(store_.table.batch.nextOffset, 0u);
  EXPECT_EQ(call("3", "orvane.attachments.appendReceive", chunk("1", 0, "0", "ab")), result("3", kAccepted));
  EXPECT_EQ(tokensOf(call("4", "orvane.attachments.finishReceive", batchRef("1"))).size(), 1u);
}

// A begin while the store shuts down stages nothing, but its batch id counts as seen; a cancel
// naming the add batch on the record is InvalidTransfer and leaves that batch alone.
TEST_F(ReceiveTest, ABeginWhileShuttingDownAndACancelOfAnAddBatchLeaveTheStateAlone) {
  store_.shuttingDown = true;
  EXPECT_EQ(call("1", "orvane.attachments.beginReceive", begin("1", file("a.txt", 1))), rejected("1", "shutting_down"));
  store_.shuttingDown = false;
  EXPECT_TRUE(stagedFiles().empty());
  EXPECT_FALSE(services_.add.active);
  EXPECT_EQ(call("2", "orvane.attachments.beginReceive", begin("1", file("a.txt", 1))), rejected("2", "stale_transfer"));

  services_.add = AttachmentAddRecord{3, 0, true, true, false};
  EXPECT_EQ(call("3", "orvane.attachments.cancelReceive", batchRef("3")), failure("3", "InvalidTransfer"));
  EXPECT_TRUE(services_.add.active);
  EXPECT_EQ(services_.add.batchId, 3u);
  services_.add = AttachmentAddRecord{};
}

// Every receive method checks its request against the connection in one order. Each row adds
// one fault to the faults of the rows below it, so a check that moves answers another row's
// error. Unlike the add side, generation 0 is no malformed id here: it is a stale connection.
TEST_F(ReceiveTest, TheReceiveChecksAnswerInTheirOrder) {
  struct Case {
    const char* what;
    std::uint64_t requestWindow;
    bool onThread;
    AttachmentInputMode mode;
    std::string generation, batchId;
    bool open;
    std::uint64_t connectionGeneration, connectionWindow;
    const char* error;
  };
  constexpr auto kPaths = AttachmentInputMode::nativePaths;
  constexpr auto kBytes = AttachmentInputMode::fileBytes;
  // The event window is 1 throughout.
  const Case cases[] = {
      {"request window 0", 0, false, kPaths, "01", "0", false, 4, 2, "EventWindowMismatch"},
      {"not the event window", 3, false, kPaths, "01", "0", false, 4, 2, "EventWindowMismatch"},
      {"another thread", 1, false, kPaths, "01", "0", false, 4, 2, "InvalidBridgeThread"},
      {"a page that sends paths", 1, true, kPaths, "01", "0", false, 4, 2, "InvalidBridgePayload"},
      {"a generation not canonical", 1, true, kBytes, "01", "0", false, 4, 2, "InvalidBridgeId"},
      {"a batch id not canonical", 1, true, kBytes, "0", "+7", false, 4, 2, "InvalidBridgeId"},
      {"batch id 0", 1, true, kBytes, "0", "0", false, 4, 2, "InvalidBridgeId"},
      {"no connection", 1, true, kBytes, "0", "7", false, 4, 2, "NoConnection"},
      {"generation 0", 1, true, kBytes, "0", "7", true, 4, 2, "StaleConnection"},
      {"another generation", 1, true, kBytes, "5", "7", true, 4, 2, "StaleConnection"},
      {"the connection's window differs", 1, true, kBytes, "5", "7", true, 5, 2, "EventWindowMismatch"},
  };
  std::thread::id elsewhere;
  for (const Case& c : cases) {
    const std::string ref = "{\"generation\":\"" + c.generation + "\",\"batchId\":\"" + c.batchId + "\"";
    const struct {
      const char* method;
      std::string payload;
    } calls[] = {
        {"orvane.attachments.beginReceive", ref + ",\"files\":[" + file("a.txt", 1) + "]}"},
        {"orvane.attachments.appendReceive", ref + ",\"fileIndex\":0,\"offset\":\"0\",\"dataBase64\":\"eA==\"}"},
        {"orvane.attachments.finishReceive", ref + "}"},
        {"orvane.attachments.cancelReceive", ref + "}"},
    };
    for (const auto& m : calls) {
      SCOPED_TRACE(std::string(c.what) + " " + m.method);
      open_ = c.open;
      generation_ = c.connectionGeneration;
      window_ = c.connectionWindow;
      inputMode_ = static_cast<std::uint8_t>(c.mode);
      services_.connection.threadContext = c.onThread ? &thread_ : &elsewhere;
      const std::string reply = call("x", m.method, m.payload, c.requestWindow);
      services_.connection.threadContext = &thread_;
      EXPECT_EQ(reply, failure("x", c.error));
    }
  }
  open_ = true;
  generation_ = 5;
  window_ = 1;
  inputMode_ = static_cast<std::uint8_t>(AttachmentInputMode::fileBytes);
  EXPECT_EQ(services_.highestBatchId, 0u) << "no refused request counts its batch id as seen";
  EXPECT_TRUE(stagedFiles().empty());
  EXPECT_EQ(inFlight_, 0u);
  EXPECT_EQ(call("1", "orvane.attachments.beginReceive", begin("7", file("a.txt", 1))), result("1", kAccepted));
}

// The bounds of a begin: eight files are a batch, nine are not; an argument of 32,768 bytes is
// read, one byte more is a malformed request whose batch id is not taken.
TEST_F(ReceiveTest, ABeginTakesEightFilesAndAnArgumentOf32768Bytes) {
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += (i ? "," : "") + file("f" + std::to_string(i) + ".txt", 1);
  EXPECT_EQ(call("1", "orvane.attachments.beginReceive", begin("1", eight)), result("1", kAccepted));
  EXPECT_EQ(stagedFiles().size(), 8u);
  EXPECT_EQ(call("2", "orvane.attachments.cancelReceive", batchRef("1")), result("2", "{\"released\":true}"));
  EXPECT_TRUE(stagedFiles().empty());

  const auto padded = [&](std::size_t size) {
    std::string text = begin("2", file("a.txt", 1));
    text.insert(text.size() - 1, size - text.size(), ' ');
    return text;
  };
  ASSERT_EQ(padded(kReceiveArgumentLimit + 1).size(), 32'769u);
  EXPECT_EQ(call("3", "orvane.attachments.beginReceive", padded(kReceiveArgumentLimit + 1)),
            failure("3", "InvalidBridgePayload"));
  EXPECT_FALSE(services_.add.active);
  EXPECT_EQ(call("4", "orvane.attachments.beginReceive", padded(kReceiveArgumentLimit)), result("4", kAccepted));
  EXPECT_EQ(stagedFiles().size(), 1u);
}

// A ready list that does not fit the reply is undone: the tokens withdrawn, the files deleted,
// the entries given back, and the page told of the writer's error; the batch is gone.
TEST_F(ReceiveTest, AReadyListThatDoesNotFitTheReplyIsUndone) {
  ASSERT_EQ(call("1", "orvane.attachments.beginReceive", begin("1", file("a.txt", 2) + "," + file("b.txt", 1))),
            result("1", kAccepted));
  ASSERT_EQ(call("2", "orvane.attachments.appendReceive", chunk("1", 0, "0", "ab")), result("2", kAccepted));
  ASSERT_EQ(call("3", "orvane.attachments.appendReceive", chunk("1", 1, "0", "c")), result("3", kAccepted));
  const std::string payload = batchRef("1");
  const ui::bridge::BridgeCall finish{"f", "orvane.attachments.finishReceive", payload, "orbel://app", 1, "main"};
  char small[64];
  const SyncReply reply = finishReceive(&services_, finish, small, sizeof small);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), "BufferTooSmall");
  EXPECT_TRUE(stagedFiles().empty());
  for (const auto& r : services_.tokens) EXPECT_FALSE(r.inUse);
  for (const auto& e : store_.table.entries) EXPECT_FALSE(e.inUse);
  EXPECT_FALSE(services_.add.active);
  EXPECT_EQ(inFlight_, 0u);
  EXPECT_EQ(call("4", "orvane.attachments.cancelReceive", batchRef("1")), result("4", "{\"released\":false}"));
}

TEST(AttachmentImages, SignaturesAndChunkDecoding) {
  const auto bytes = [](std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  EXPECT_EQ(recogniseImage(bytes(kPngBytes)), AttachmentImageFormat::png);
  EXPECT_EQ(recogniseImage(bytes(kJpegBytes)), AttachmentImageFormat::jpeg);
  EXPECT_EQ(recogniseImage(bytes("RIFF1234WEBPVP8 ")), AttachmentImageFormat::webp);
  EXPECT_EQ(recogniseImage(bytes("RIFF1234WAVE....")), std::nullopt);
  EXPECT_EQ(recogniseImage(bytes("RIFF1234WEB")), std::nullopt);  // 11 bytes
  EXPECT_EQ(recogniseImage(bytes("\x89PNG\r\n\x1a")), std::nullopt);

  std::array<std::uint8_t, kChunkScratchBytes> scratch{};
  EXPECT_EQ(decodeChunk("YWJj", scratch).value(), 3u);
  EXPECT_EQ(decodeChunk("YWI=", scratch).value(), 2u);
  EXPECT_EQ(decodeChunk("YQ==", scratch).value(), 1u);
  EXPECT_EQ(std::string(scratch.begin(), scratch.begin() + 1), "a");
  for (std::string_view bad : {"", "YWJ", "YWJjZA", "YR==", "YWI", "Y=Jj", "YW=j", "====", "YW\nj"})
    EXPECT_FALSE(decodeChunk(bad, scratch)) << bad;
  const std::string full = platform::codec::encodeBase64(std::string(kChunkScratchBytes, 'z'));
  EXPECT_EQ(decodeChunk(full, scratch).value(), kChunkScratchBytes);
  const std::string over = platform::codec::encodeBase64(std::string(kChunkScratchBytes + 1, 'z'));
  EXPECT_EQ(over.size(), 174'764u);
  EXPECT_FALSE(decodeChunk(over, scratch));
}

}  // namespace
}  // namespace app::attachments
