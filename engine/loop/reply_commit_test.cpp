/*
 * Checks the helpers behind a reply's commit and the console prompt without running the turn loop.
 * The reminder and the block list are compared with exact expected results. The console tests read
 * one buffer repeatedly from a pipe, which shows what carries over between prompts, and then check
 * which answers allow a call and how tools are ranked by risk.
 */
#include "engine/loop/reply_commit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/loop/console_prompt.h"

namespace engine::loop {
namespace {

TEST(RequiredFirstReminder, NamesTheArgumentOnlyWhenBothAreSet) {
  EXPECT_EQ(requiredFirstReminderText({.name = "Skill", .key = "skill", .value = "plan"}),
            "Required-first activation is still pending. Before any answer or other tool, call "
            "`Skill` exactly with {\"skill\":\"plan\"}. Do not repeat the previous answer.");
  EXPECT_EQ(requiredFirstReminderText({.name = "Skill", .key = "skill", .value = ""}),
            "Required-first activation is still pending. Before any answer or other tool, call "
            "`Skill`. Do not repeat the previous answer.");
}

TEST(ReplyBlocks, ReasoningThinkingTextThenToolUses) {
  std::vector<ReplyToolUse> calls{{"toolu_1", "Read", "{}"}, {"toolu_2", "Grep", "{\"p\":1}"}};
  const auto blocks = replyBlocks("model-x", {"{\"r\":1}"}, "thought", "answer", calls);
  // One reasoning item, the thinking, the text and two tool uses.
  ASSERT_EQ(blocks.size(), 5u);
  EXPECT_EQ(blocks[0].kind, providers::BlockKind::ReasoningItem);
  EXPECT_EQ(blocks[0].first, "model-x");
  EXPECT_EQ(blocks[0].second, "{\"r\":1}");
  EXPECT_EQ(blocks[1].kind, providers::BlockKind::Thinking);
  EXPECT_EQ(blocks[2].kind, providers::BlockKind::Text);
  EXPECT_EQ(blocks[2].first, "answer");
  EXPECT_EQ(blocks[3].first, "toolu_1");
  EXPECT_EQ(blocks[4].third, "{\"p\":1}");
  // The assignment empties calls and yields the lvalue that the non-const reference parameter
  // needs.
  EXPECT_TRUE(replyBlocks("m", {}, "", "", calls = {}).empty());
}

TEST(ConsoleAnswers, TenBytesPerPromptAndTheRestForTheNext) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Fifteen bytes: the first answer takes ten and the second the remaining five. A newline does
  // not end an answer, so "re" and "n" arrive together.
  const std::string typed = "yes and more\nn\n";
  ASSERT_EQ(::write(fds[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  ::close(fds[1]);
  ConsoleAnswerBuffer buffer;
  const std::string first = buffer.next(fds[0]);
  EXPECT_EQ(first, "yes and mo");
  EXPECT_TRUE(consoleAnswerAllows(first));
  const std::string second = buffer.next(fds[0]);
  EXPECT_EQ(second, "re\nn\n");
  EXPECT_FALSE(consoleAnswerAllows(second));
  // The write end is closed, so end of input gives an empty answer, which does not allow.
  EXPECT_EQ(buffer.next(fds[0]), "");
  ::close(fds[0]);
  for (const std::string_view answer : {"y", "Y\n", "yes"}) EXPECT_TRUE(consoleAnswerAllows(answer));
  // A leading space is not skipped, so " y" is a refusal.
  for (const std::string_view answer : {"", "n", "\n", " y"}) EXPECT_FALSE(consoleAnswerAllows(answer));
}

TEST(ConsoleRiskWord, ByTheToolsEffect) {
  EXPECT_EQ(consoleRiskWord("Bash"), "HIGH");
  EXPECT_EQ(consoleRiskWord("Write"), "MEDIUM");
  EXPECT_EQ(consoleRiskWord("Read"), "LOW");
}

}  // namespace
}  // namespace engine::loop
