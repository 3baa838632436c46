/*
 * Pins down the request view: its kind numbers, the borrowing of transcript texts, the guard on
 * input() and the role bit. The borrowing test converts one transcript block of each kind and
 * compares addresses with the source strings.
 */
#include "engine/providers/request_view.h"

#include <gtest/gtest.h>

namespace engine::providers {
namespace {

// The numbers are spelled out so that an enumerator inserted or moved in the middle fails here.
TEST(RequestViewTest, KindsAreNumberedTheViewsOwnWay) {
  EXPECT_EQ(static_cast<int>(RequestKind::Text), 0);
  EXPECT_EQ(static_cast<int>(RequestKind::Thinking), 1);
  EXPECT_EQ(static_cast<int>(RequestKind::ToolUse), 2);
  EXPECT_EQ(static_cast<int>(RequestKind::ToolResult), 3);
  EXPECT_EQ(static_cast<int>(RequestKind::Image), 4);
  EXPECT_EQ(static_cast<int>(RequestKind::ReasoningItem), 5);
}

TEST(RequestViewTest, BlocksBorrowTheTranscriptTexts) {
  const ContentBlock blocks[] = {
      ContentBlock::text("hello"),
      ContentBlock::thinking("hmm"),
      ContentBlock::toolUse("call_1", "Read", R"({"file_path":"/a"})"),
      ContentBlock::toolResult("call_1", "contents", true),
      ContentBlock::toolResult("call_2", "fine", false),
      ContentBlock::image("image/gif", "R0lG"),
      ContentBlock::reasoningItem("gpt-5", R"({"type":"reasoning","id":"rs_1"})"),
  };
  // What a converted block must point at. A null second means that the block's second text has to
  // be empty.
  struct Want {
    RequestKind kind;
    const std::string* first;
    const std::string* second;
  };
  const Want wants[] = {
      {RequestKind::Text, &blocks[0].first, nullptr},
      {RequestKind::Thinking, &blocks[1].first, nullptr},
      {RequestKind::ToolUse, &blocks[2].first, &blocks[2].second},
      {RequestKind::ToolResult, &blocks[3].first, &blocks[3].second},
      {RequestKind::ToolResult, &blocks[4].first, &blocks[4].second},
      {RequestKind::Image, &blocks[5].first, &blocks[5].second},
      {RequestKind::ReasoningItem, &blocks[6].first, &blocks[6].second},
  };
  for (std::size_t i = 0; i < std::size(blocks); ++i) {
    SCOPED_TRACE(i);
    const RequestBlock b = requestBlockOf(blocks[i]);
    EXPECT_EQ(b.kind, wants[i].kind);
    // Addresses are compared, not characters: a block holding an equal copy of the text would
    // fail.
    EXPECT_EQ(b.first.data(), wants[i].first->data());
    EXPECT_EQ(b.first.size(), wants[i].first->size());
    if (wants[i].second != nullptr) {
      EXPECT_EQ(b.second.data(), wants[i].second->data());
      EXPECT_EQ(b.second.size(), wants[i].second->size());
    } else {
      EXPECT_TRUE(b.second.empty());
    }
  }
  // The tool input has no column in the table above, because it travels in the two words and is
  // read back through input().
  const RequestBlock use = requestBlockOf(blocks[2]);
  EXPECT_EQ(use.input().data(), blocks[2].third.data());
  EXPECT_EQ(use.input(), R"({"file_path":"/a"})");
  EXPECT_EQ(use.id(), "call_1");
  EXPECT_EQ(use.name(), "Read");
  EXPECT_TRUE(requestBlockOf(blocks[3]).isError());
  EXPECT_FALSE(requestBlockOf(blocks[4]).isError());
  EXPECT_EQ(requestBlockOf(blocks[5]).mediaType(), "image/gif");
  EXPECT_EQ(requestBlockOf(blocks[6]).modelId(), "gpt-5");
}

// The failed tool_result is the telling case: its first word is 1, so input() is empty only
// because the kind is checked first.
TEST(RequestViewTest, OnlyToolUseBlocksHaveAnInput) {
  EXPECT_TRUE(RequestBlock::text("x").input().empty());
  EXPECT_TRUE(RequestBlock::toolResult("a", "b", true).input().empty());
}

TEST(RequestViewTest, RoleBitSetMeansAssistant) {
  RequestMessage m;
  // A message whose role was never set counts as a user message.
  EXPECT_FALSE(m.isAssistant());
  m.role = 1;
  EXPECT_TRUE(m.isAssistant());
}

}  // namespace
}  // namespace engine::providers
