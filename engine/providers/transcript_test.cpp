/*
 * Pins what other code relies on in the transcript types: the stored numbers of the block kinds,
 * the field each factory fills, the empty starting state, and the choice latestUserText makes
 * among messages. The search cases build small conversations, using userMessage for the user's
 * side and setting the assistant flag by hand for replies.
 */
#include "engine/providers/transcript.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace engine::providers {
namespace {

TEST(TranscriptTest, BlockKindsKeepTheirStoredNumbers) {
  // The checkpoint file stores these numbers; a change would misread every saved session.
  EXPECT_EQ(static_cast<int>(BlockKind::Text), 0);
  EXPECT_EQ(static_cast<int>(BlockKind::ToolUse), 1);
  EXPECT_EQ(static_cast<int>(BlockKind::ToolResult), 2);
  EXPECT_EQ(static_cast<int>(BlockKind::Thinking), 3);
  EXPECT_EQ(static_cast<int>(BlockKind::Image), 4);
  EXPECT_EQ(static_cast<int>(BlockKind::ReasoningItem), 5);
}

TEST(TranscriptTest, FactoriesPlaceEachTextInItsField) {
  const ContentBlock use = ContentBlock::toolUse("call_1", "Read", R"({"path":"a"})");
  EXPECT_EQ(use.kind, BlockKind::ToolUse);
  EXPECT_EQ(use.first, "call_1");
  EXPECT_EQ(use.second, "Read");
  EXPECT_EQ(use.third, R"({"path":"a"})");

  // The error flag is passed as true because it defaults to false; a factory that dropped the
  // argument would otherwise pass unnoticed.
  const ContentBlock result = ContentBlock::toolResult("call_1", "out", true);
  EXPECT_EQ(result.kind, BlockKind::ToolResult);
  EXPECT_EQ(result.first, "call_1");
  EXPECT_EQ(result.second, "out");
  EXPECT_TRUE(result.isError);

  const ContentBlock image = ContentBlock::image("image/png", "AAAA");
  EXPECT_EQ(image.kind, BlockKind::Image);
  EXPECT_EQ(image.first, "image/png");
  EXPECT_EQ(image.second, "AAAA");

  const ContentBlock item = ContentBlock::reasoningItem("gpt-5", R"({"type":"reasoning"})");
  EXPECT_EQ(item.kind, BlockKind::ReasoningItem);
  EXPECT_EQ(item.first, "gpt-5");
  EXPECT_EQ(item.second, R"({"type":"reasoning"})");
}

TEST(TranscriptTest, TranscriptStartsEmptyAtGenerationZero) {
  Transcript t;
  EXPECT_TRUE(t.messages.empty());
  EXPECT_EQ(t.generation, 0u);
  EXPECT_EQ(t.startIndex, 0u);
  EXPECT_TRUE(t.summary.empty());
}

// Leaves the assistant flag at its default, false, which is what makes this a user message.
TranscriptMessage userMessage(std::vector<ContentBlock> blocks) {
  TranscriptMessage m;
  m.blocks = std::move(blocks);
  return m;
}

TEST(TranscriptTest, LatestUserTextTakesTheNewestUserWordsAndSkipsNudges) {
  std::vector<TranscriptMessage> messages;
  messages.push_back(userMessage({ContentBlock::text("first question")}));
  TranscriptMessage reply;
  reply.assistant = true;
  reply.blocks.push_back(ContentBlock::text("an answer"));
  messages.push_back(std::move(reply));
  // Each block tests one rule in turn: a tool result is not text, an empty text is passed over, a
  // nudge is skipped, and then the first text left wins over "third".
  messages.push_back(userMessage({ContentBlock::toolResult("c", "out"), ContentBlock::text(""),
                                  ContentBlock::text("[progress update]\nsay something"),
                                  ContentBlock::text("second question"),
                                  ContentBlock::text("third")}));
  EXPECT_EQ(latestUserText(messages), "second question");

  // Two newer messages made only of nudges must not hide the older request.
  messages.push_back(userMessage({ContentBlock::text("[delivery cadence]\nwrite it")}));
  messages.push_back(userMessage({ContentBlock::text("[test integrity] x")}));
  EXPECT_EQ(latestUserText(messages), "second question");

  // The text is borrowed, not copied.
  EXPECT_EQ(latestUserText(messages).data(), messages[2].blocks[3].first.data());
}

TEST(TranscriptTest, LatestUserTextIsEmptyWithoutUserText) {
  EXPECT_EQ(latestUserText({}), "");
  std::vector<TranscriptMessage> messages;
  TranscriptMessage reply;
  reply.assistant = true;
  reply.blocks.push_back(ContentBlock::text("assistant words only"));
  messages.push_back(std::move(reply));
  // An image block keeps its media type in the same field that a text block uses for its words.
  // Without the kind test, "image/png" would be returned as the user's text.
  messages.push_back(userMessage({ContentBlock::image("image/png", "AAAA")}));
  EXPECT_EQ(latestUserText(messages), "");
}

}  // namespace
}  // namespace engine::providers
