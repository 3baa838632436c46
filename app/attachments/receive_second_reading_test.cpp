// A receive's finish that cannot issue its tokens: the batch's classified files are deleted and
// their staging entries given back, the record is cleared, and the page is told the staging is
// full, so that a later batch finds every slot free again.
#include <gtest/gtest.h>

#include "app/attachments/attachment_methods_test.h"
#include "platform/codec/base64.h"

namespace app::attachments {
namespace {

using ReceiveTokenShortageTest = AttachmentMethodsTest;

TEST_F(ReceiveTokenShortageTest, AFinishWithNoFreeTokenDropsTheBatchsFilesAndEntries) {
  const std::string text = "notes about the run\n";
  const std::string gen = std::to_string(generation_);
  const auto receive = [&](std::string_view batch) {
    ASSERT_EQ(call("b", "orvane.attachments.beginReceive",
                   "{\"generation\":\"" + gen + "\",\"batchId\":\"" + std::string(batch) +
                       "\",\"files\":[{\"name\":\"a.txt\",\"sizeBytes\":\"" + std::to_string(text.size()) +
                       "\"},{\"name\":\"b.txt\",\"sizeBytes\":\"" + std::to_string(text.size()) + "\"}]}"),
              result("b", "{\"status\":\"accepted\"}"));
    for (int index = 0; index < 2; ++index)
      ASSERT_EQ(call("a", "orvane.attachments.appendReceive",
                     "{\"batchId\":\"" + std::string(batch) + "\",\"generation\":\"" + gen +
                         "\",\"fileIndex\":" + std::to_string(index) + ",\"offset\":\"0\",\"dataBase64\":\"" +
                         platform::codec::encodeBase64(text) + "\"}"),
                result("a", "{\"status\":\"accepted\"}"));
  };
  const auto finish = [&](std::string_view batch) {
    return call("f", "orvane.attachments.finishReceive",
                "{\"generation\":\"" + gen + "\",\"batchId\":\"" + std::string(batch) + "\"}");
  };
  const auto entriesInUse = [&] {
    std::size_t n = 0;
    for (const auto& e : store_.table.entries) n += e.inUse ? 1 : 0;
    return n;
  };

  receive("1");
  ASSERT_EQ(stagedFiles().size(), 2u);
  // Every token record taken (by attachments of other batches, say).
  for (auto& r : services_.tokens) r.inUse = true;
  EXPECT_EQ(finish("1"), rejected("f", "staging_capacity"));
  EXPECT_TRUE(stagedFiles().empty()) << "the classified files are deleted";
  EXPECT_EQ(entriesInUse(), 0u) << "their entries are given back";
  EXPECT_FALSE(services_.add.active);
  EXPECT_EQ(finish("1"), rejected("f", "stale_transfer")) << "the batch is gone";

  // The records free again: a new batch takes the slots and is made ready.
  for (auto& r : services_.tokens) r = AttachmentTokenRecord{};
  receive("2");
  const std::string ready = finish("2");
  EXPECT_NE(ready.find("\"status\":\"ready\""), std::string::npos) << ready;
  EXPECT_EQ(stagedFiles().size(), 2u);
  releaseConnectionAttachmentSlots(services_);
}

}  // namespace
}  // namespace app::attachments
