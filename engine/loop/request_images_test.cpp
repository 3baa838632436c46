/*
 * Builds small transcripts by hand and checks what the cap walk clears and what the delivery walk
 * marks. The helpers make image content of an exact size, so the expected byte sums can be worked
 * out from the numbers in each test. The tests then look at the transcript itself as well as the
 * returned counts, since both walks change it in place.
 */
#include "engine/loop/request_images.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace engine::loop {
namespace {

using providers::ContentBlock;
using providers::Transcript;
using providers::TranscriptMessage;

// Starts with the eight-byte PNG signature, by which the content is recognised as an image, and
// pads to the exact size. A size below 8 would cut the signature short.
std::string png(std::size_t bytes) {
  std::string data = "\x89PNG\r\n\x1a\n";
  data.resize(bytes, 'p');
  return data;
}

ContentBlock deliveredImageResult(std::string id, std::size_t bytes) {
  ContentBlock b = ContentBlock::toolResult(std::move(id), png(bytes));
  b.delivered = true;
  return b;
}

TranscriptMessage user(std::vector<ContentBlock> blocks) { return {.blocks = std::move(blocks), .assistant = false}; }
TranscriptMessage assistant(std::vector<ContentBlock> blocks) { return {.blocks = std::move(blocks), .assistant = true}; }

TEST(ImageWireCap, ZeroCapClearsEveryDeliveredImageResultOfUserMessages) {
  Transcript t;
  t.messages.push_back(assistant({ContentBlock::toolUse("a", "Read", "{}"), ContentBlock::toolUse("b", "Read", "{}")}));
  t.messages.push_back(user({deliveredImageResult("a", 4000), deliveredImageResult("b", 4000)}));
  t.messages.push_back(user({ContentBlock::image("image/png", png(3000))}));
  // The sum starts at 4000 + 4000 + 3000 = 11000; the two results go and the image block's 3000
  // remain above the cap of 0.
  const auto r = applyImageWireCap(t, 0);
  EXPECT_EQ(r.cleared, 2u);
  EXPECT_EQ(r.clearedBytes, 8000u);
  // The image block counts but is never cleared.
  EXPECT_EQ(r.imageBytes, 3000u);
  // Two results were cleared, but the generation advances once per call.
  EXPECT_EQ(t.generation, 1u);
  EXPECT_TRUE(t.messages[1].blocks[0].second.starts_with("[tool result cleared to save context]"));
}

TEST(ImageWireCap, OnlyWhatItTakesOldestFirstAndNeverUndeliveredOrAssistantImages) {
  Transcript t;
  ContentBlock undelivered = ContentBlock::toolResult("u", png(4000));
  t.messages.push_back(assistant({ContentBlock::image("image/png", png(5000))}));
  t.messages.push_back(user({undelivered, deliveredImageResult("a", 4000)}));
  t.messages.push_back(user({deliveredImageResult("b", 4000)}));
  const auto r = applyImageWireCap(t, 9000);
  // 17000 bytes: clearing "a" (the first delivered one) brings the sum to 13000 > 9000, then "b".
  EXPECT_EQ(r.cleared, 2u);
  // What is left is the assistant's 5000 and the undelivered 4000, neither of which may be
  // cleared. It equals the cap, so it is not an excess.
  EXPECT_EQ(r.imageBytes, 9000u);
  EXPECT_EQ(t.messages[1].blocks[0].second.size(), 4000u);
  EXPECT_EQ(t.messages[0].blocks[0].second.size(), 5000u);
}

TEST(ImageWireCap, UnderTheCapNothingChanges) {
  Transcript t;
  t.messages.push_back(user({deliveredImageResult("a", 4000)}));
  // The cap equals the sum exactly, which pins the comparison as strictly greater.
  const auto r = applyImageWireCap(t, 4000);
  EXPECT_EQ(r.cleared, 0u);
  EXPECT_EQ(t.generation, 0u);
}

TEST(ImageWireCap, ActiveStartPastTheEndSumsNothing) {
  Transcript t;
  t.messages.push_back(user({deliveredImageResult("a", 4000)}));
  // One message and a start of 5: the index is clamped to 1, so the delivered image is not counted
  // even with a cap of 0.
  t.startIndex = 5;
  EXPECT_EQ(applyImageWireCap(t, 0).imageBytes, 0u);
}

TEST(ImageWireCap, ClearingBelowTheAnchorsMessageCountInvalidatesIt) {
  Transcript t;
  t.messages.push_back(user({deliveredImageResult("a", 4000)}));
  t.messages.push_back(user({deliveredImageResult("b", 4000)}));
  t.usageAnchor = providers::UsageAnchor{.tokens = 500, .messageCount = 1, .present = true};
  // Only message 1 (at the anchor's count) must go: the anchor stays.
  ContentBlock plain = ContentBlock::toolResult("a", "text");
  t.messages[0].blocks[0] = plain;
  (void)applyImageWireCap(t, 0);
  EXPECT_TRUE(t.usageAnchor.present);
  // Puts an image back below the anchor's count. Message 1 already holds the replacement text from
  // the first call, so this time message 0 is the one cleared, and index 0 < 1 resets the anchor.
  t.messages[0].blocks[0] = deliveredImageResult("a", 4000);
  (void)applyImageWireCap(t, 0);
  EXPECT_FALSE(t.usageAnchor.present);
}

TEST(DeliveredMarks, OmittedImageResultsOfTheLastCallsAreWithheld) {
  Transcript t;
  t.messages.push_back(user({ContentBlock::toolResult("old", png(400))}));
  t.messages.push_back(assistant({ContentBlock::toolUse("a", "Read", "{}"), ContentBlock::toolUse("b", "Read", "{}")}));
  t.messages.push_back(user({ContentBlock::toolResult("a", png(400)), ContentBlock::toolResult("b", "text")}));
  t.messages.push_back(assistant({ContentBlock::toolUse("c", "Read", "{}")}));
  t.messages.push_back(user({ContentBlock::toolResult("c", png(400))}));
  // Message 0 now lies before the active start, so its result is delivered without any matching
  // call.
  t.startIndex = 1;
  // Each id belongs to a different assistant message, so the list of calls must be rebuilt at
  // message 3 for "c" to be matched.
  const std::vector<std::string> omitted{"a", "c"};
  markDeliveredImages(t, omitted);
  EXPECT_TRUE(t.messages[0].blocks[0].delivered);
  EXPECT_TRUE(t.messages[0].flag);
  EXPECT_FALSE(t.messages[2].blocks[0].delivered);
  EXPECT_TRUE(t.messages[2].blocks[1].delivered);  // not an image
  // One withheld result is enough to keep the flag unset, although "b" in the same message was
  // delivered.
  EXPECT_FALSE(t.messages[2].flag);
  EXPECT_FALSE(t.messages[4].blocks[0].delivered);
  EXPECT_TRUE(t.messages[1].flag);

  // A second walk with nothing omitted must turn the withheld mark into a delivered one and set
  // the flag that was held back.
  markDeliveredImages(t, {});
  EXPECT_TRUE(t.messages[2].blocks[0].delivered);
  EXPECT_TRUE(t.messages[2].flag);
}

}  // namespace
}  // namespace engine::loop
