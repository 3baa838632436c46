// A receive's finish with each of its allocations refused in turn: a program of its own, since it
// replaces the global operator new. A refusal is answered (the router turns the exception into
// OutOfMemory), and it leaves either the batch as it was, so that a second finish takes it, or
// nothing staged: never files that nothing names any more.
#include <expected>
#include <new>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/attachments/attachment_methods_test.h"
#include "platform/codec/base64.h"
#include "tests/support/thread_refusal.h"

namespace app::attachments {
namespace {

using ReceiveAllocationTest = AttachmentMethodsTest;

TEST_F(ReceiveAllocationTest, AFinishShortOfMemoryLeavesTheBatchOrNothing) {
  const std::string text = "notes about the run\n";
  bool completed = false;
  for (long n = 0; n < 2000 && !completed; ++n) {
    SCOPED_TRACE(n);
    const std::string batch = "1";
    const std::string gen = std::to_string(generation_);
    ASSERT_EQ(call("b", "orvane.attachments.beginReceive",
                   "{\"generation\":\"" + gen + "\",\"batchId\":\"" + batch + "\",\"files\":[{\"name\":\"notes.txt\",\"sizeBytes\":\"" +
                       std::to_string(text.size()) + "\"}]}"),
              result("b", "{\"status\":\"accepted\"}"));
    ASSERT_EQ(call("a", "orvane.attachments.appendReceive",
                   "{\"batchId\":\"" + batch + "\",\"generation\":\"" + gen + "\",\"fileIndex\":0,\"offset\":\"0\",\"dataBase64\":\"" +
                       platform::codec::encodeBase64(text) + "\"}"),
              result("a", "{\"status\":\"accepted\"}"));
    const std::string payload = "{\"generation\":\"" + gen + "\",\"batchId\":\"" + batch + "\"}";
    const ui::bridge::BridgeCall finish{"f", "orvane.attachments.finishReceive", payload, "orbel://app", 1, "main"};
    char buffer[8192];
    bool threw = false;
    std::string_view answered;
    const bool refused = testing_support::refusingAllocationNumber(n, [&] {
      try {
        auto reply = finishReceive(&services_, finish, buffer, sizeof buffer);
        answered = reply ? *reply : reply.error();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    });
    const std::string answer(answered);
    if (!refused) {
      completed = true;
    } else if (answer.find("\"status\":\"ready\"") != std::string::npos) {
      // A block it could do without: the batch is taken, its files named by their tokens.
    } else if (services_.add.active) {
      // The batch is still open: a second finish takes it.
      auto again = finishReceive(&services_, finish, buffer, sizeof buffer);
      ASSERT_TRUE(again.has_value());
      EXPECT_NE(again->find("\"status\":\"ready\""), std::string_view::npos) << *again;
    } else {
      EXPECT_TRUE(stagedFiles().empty()) << (threw ? std::string("threw") : "answered " + answer) << ": the batch is gone, its files stay";
      // A shortage before the tokens is the page's one word for a batch it cannot have.
      EXPECT_EQ(answer, R"({"status":"rejected","reason":"staging_capacity"})");
    }
    // Whatever was made ready goes back, and batch ids start again, before the next round.
    releaseConnectionAttachmentSlots(services_);
    ++generation_;
  }
  EXPECT_TRUE(completed);
}

// An admission short of memory is OutOfMemory and leaves the table as it was: no entry taken, no
// name left behind in a free record, no bytes counted and no key used.
TEST(AdmissionAllocationTest, AnAdmissionShortOfMemoryLeavesTheTableAsItWas) {
  testing_support::TempDir folder;
  const int directory = ::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  StagingTable table;
  table.io = posixStoreIo();
  table.directory = directory;
  // Names too long to live inside the string object, each a block of its own.
  const std::string first(100, 'a'), second(100, 'b');
  const OfferedFile files[] = {{first, 3}, {second, 4}};
  bool completed = false;
  for (long n = 0; n < 100 && !completed; ++n) {
    SCOPED_TRACE(n);
    std::optional<std::expected<std::uint64_t, Error>> admitted;
    const bool refused = testing_support::refusingAllocationNumber(
        n, [&] { admitted.emplace(admitTransferBatch(table, files, false, std::nullopt)); });
    ASSERT_TRUE(admitted.has_value());
    if (!refused) {
      ASSERT_TRUE(admitted->has_value());
      completed = true;
      continue;
    }
    ASSERT_FALSE(admitted->has_value());
    EXPECT_EQ(admitted->error(), Error::OutOfMemory);
    for (const auto& e : table.entries) {
      EXPECT_FALSE(e.inUse);
      EXPECT_TRUE(e.displayName.empty());
    }
    EXPECT_EQ(table.usedBytes, 0u);
    EXPECT_FALSE(table.batch.open);
    EXPECT_EQ(table.nextBatchKey, 1u);
  }
  EXPECT_TRUE(completed);
  ::close(directory);
}

// The connection's reset runs where nothing may fail (a new page binding, a dropped connection,
// the shutdown): with every allocation refused it still forgets every token and deletes their
// files, instead of throwing out of its callers.
TEST_F(ReceiveAllocationTest, TheConnectionsReleaseAllocatesNothing) {
  const std::string gen = std::to_string(generation_);
  ASSERT_EQ(call("b", "orvane.attachments.beginReceive",
                 "{\"generation\":\"" + gen + "\",\"batchId\":\"1\",\"files\":[{\"name\":\"a.txt\",\"sizeBytes\":\"1\"},"
                 "{\"name\":\"b.txt\",\"sizeBytes\":\"1\"}]}"),
            result("b", "{\"status\":\"accepted\"}"));
  for (const char* index : {"0", "1"})
    ASSERT_EQ(call("a", "orvane.attachments.appendReceive",
                   "{\"batchId\":\"1\",\"generation\":\"" + gen + "\",\"fileIndex\":" + index +
                       ",\"offset\":\"0\",\"dataBase64\":\"eA==\"}"),
              result("a", "{\"status\":\"accepted\"}"));
  const std::string ready =
      call("f", "orvane.attachments.finishReceive", "{\"generation\":\"" + gen + "\",\"batchId\":\"1\"}");
  ASSERT_EQ(tokensOf(ready).size(), 2u) << ready;
  ASSERT_EQ(stagedFiles().size(), 2u);
  bool threw = false;
  const bool refused = testing_support::refusingAllocationNumber(testing_support::kRefuseEvery, [&] {
    try {
      releaseConnectionAttachmentSlots(services_);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  });
  EXPECT_FALSE(threw);
  EXPECT_FALSE(refused);
  for (const auto& r : services_.tokens) EXPECT_FALSE(r.inUse);
  EXPECT_TRUE(stagedFiles().empty());
  EXPECT_EQ(services_.highestBatchId, 0u);
}

}  // namespace
}  // namespace app::attachments
