// A receive's finish with each of its allocations refused in turn: a program of its own, since it
// replaces the global operator new. A refusal is answered (the router turns the exception into
// OutOfMemory), and it leaves either the batch as it was, so that a second finish takes it, or
// nothing staged: never files that nothing names any more.
#include <new>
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

}  // namespace
}  // namespace app::attachments
