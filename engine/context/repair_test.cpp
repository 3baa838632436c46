/*
 * Checks the transcript repair by building small transcripts, running repairTranscript on them and
 * comparing a one-line text form of the resulting list. The helpers user, assistant, use and
 * result build the input, and describe renders the output, so an expected value shows message
 * borders, block order and stubs at once. Further tests check that texts are borrowed, that the
 * input stays unchanged, and which debug lines appear. The log check needs a child process: one
 * test starts it and another supplies the scenario that runs inside it.
 */
#include "engine/context/repair.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/log_capture_test.h"
#include "tests/support/matchers.h"

namespace engine::context {
namespace {

using providers::ContentBlock;
using providers::RequestBlock;
using providers::RequestKind;
using providers::RequestMessage;
using providers::Transcript;
using providers::TranscriptMessage;
using support::LogLevel;
using support::testing_logs::linePrefix;
using support::testing_logs::loggerScenario;
using support::testing_logs::runLoggerScenario;

// The second initializer is the assistant flag, the one value in which this helper and the next
// differ.
TranscriptMessage user(std::vector<ContentBlock> blocks) { return {std::move(blocks), false, false}; }
TranscriptMessage assistant(std::vector<ContentBlock> blocks) { return {std::move(blocks), true, false}; }
ContentBlock use(const char* id) { return ContentBlock::toolUse(id, "Read", "{}"); }
// The default content differs from the stub text, so describe prints such a result as "res:" and
// not as "stub:".
ContentBlock result(const char* id, const char* content = "ok") {
  return ContentBlock::toolResult(id, content);
}

// The list in a compact form: one "U[...]" or "A[...]" per message, blocks by kind and text.
std::string describe(const std::vector<RequestMessage>& list) {
  std::string out;
  for (const RequestMessage& m : list) {
    if (!out.empty()) out += ' ';
    out += m.isAssistant() ? "A[" : "U[";
    bool first = true;
    for (const RequestBlock& b : m.blocks) {
      if (!first) out += ',';
      first = false;
      switch (b.kind) {
        case RequestKind::Text: out += "text:" + std::string(b.text()); break;
        // build leaves thinking blocks out, so this word in an output means that one slipped
        // through.
        case RequestKind::Thinking: out += "thinking"; break;
        case RequestKind::ToolUse: out += "use:" + std::string(b.id()); break;
        case RequestKind::ToolResult:
          // A stub is recognised by its content alone; the "!" for the error flag is added
          // separately, so a stub without the flag would print as "stub:a" and fail the
          // comparison.
          out += (b.content() == kMissingToolResultStub ? "stub:" : "res:") + std::string(b.toolUseId());
          if (b.isError()) out += '!';
          break;
        case RequestKind::Image: out += "image"; break;
        case RequestKind::ReasoningItem: out += "reasoning"; break;
      }
    }
    out += ']';
  }
  return out;
}

std::string repaired(const Transcript& t, std::optional<std::string_view> leading = std::nullopt,
                     std::optional<std::string_view> trailing = std::nullopt) {
  // The views in the list point into t and the two prompt texts, which outlive this call; describe
  // copies what it needs into its own string.
  auto list = repairTranscript(t, leading, trailing);
  EXPECT_TRUE(list.has_value());
  // EXPECT_TRUE does not end the function, so a failed repair still needs a value here, one that
  // no expected text equals.
  return list ? describe(list->messages) : "<error>";
}

TEST(RepairTranscript, StubsMissingResultsBeforeTheAnswerAndMergesThem) {
  Transcript t;
  // Only b is answered. Pass 2 puts one message with stubs for a and c right after the calls, and
  // pass 3 joins it with the real answer, since both hold nothing but results. The stubs therefore
  // come before b although b was called between a and c.
  t.messages = {user({ContentBlock::text("go")}), assistant({use("a"), use("b"), use("c")}),
                user({result("b")})};
  auto list = repairTranscript(t);
  ASSERT_THAT(list, IsOk());
  EXPECT_EQ(describe(list->messages), "U[text:go] A[use:a,use:b,use:c] U[stub:a!,stub:c!,res:b]");
  const RequestMessage& answers = list->messages[2];
  // Spelled out in full instead of using the constant, so a change to the stub text fails here.
  // The dash takes three bytes in UTF-8, which makes 65 characters 67 bytes.
  EXPECT_EQ(answers.blocks[0].content(),
            "[tool_use had no result \xE2\x80\x94 omitted to keep the conversation valid]");
  EXPECT_EQ(kMissingToolResultStub.size(), 67u);
  EXPECT_EQ(answers.blocks[2].content(), "ok");
  EXPECT_FALSE(answers.blocks[2].isError());
  // The texts are borrowed from the transcript, not copied.
  EXPECT_EQ(answers.blocks[2].content().data(), t.messages[2].blocks[0].second.data());
}

TEST(RepairTranscript, Cases) {
  // One row of the table: the transcript's messages, summary and active start, and the text that
  // describe must give. The name appears in the failure trace.
  struct Case {
    const char* name;
    std::vector<TranscriptMessage> messages;
    std::string summary;
    std::uint64_t start;
    const char* want;
  };
  // Each row aims at one rule, but all passes run on it. With start 2, for example, the call to a
  // lies before the start, so its result finds no open id and its message goes; what remains is
  // the summary as an assistant message and the text "new". In the row with two assistant messages
  // in a row, the stub for a lands between them and so keeps them from merging.
  const std::vector<Case> cases = {
      {"a valid conversation stays as it is",
       {user({ContentBlock::text("q")}), assistant({use("a")}), user({result("a")}),
        assistant({ContentBlock::text("done")})},
       "", 0, "U[text:q] A[use:a] U[res:a] A[text:done]"},
      {"a user message of orphans goes and its neighbours merge",
       {user({ContentBlock::text("one")}), user({result("zz")}), user({ContentBlock::text("two")})},
       "", 0, "U[text:one,text:two]"},
      {"results before the first assistant message are orphans",
       {user({result("a"), ContentBlock::text("q")}), assistant({ContentBlock::text("hi")})},
       "", 0, "U[text:q] A[text:hi]"},
      {"a second result for one call is dropped",
       {assistant({use("a")}), user({result("a", "first"), result("a", "second")})},
       "", 0, "A[use:a] U[res:a]"},
      {"a result answers only the nearest assistant message",
       {assistant({use("a")}), assistant({ContentBlock::text("x")}), user({result("a")})},
       "", 0, "A[use:a] U[stub:a!] A[text:x]"},
      {"stubs are not merged into a user message holding text",
       {assistant({use("a"), use("b")}), user({result("b"), ContentBlock::text("and")})},
       "", 0, "A[use:a,use:b] U[stub:a!] U[res:b,text:and]"},
      {"the summary merges with a leading assistant message",
       {assistant({ContentBlock::text("later")})}, "the story so far", 0,
       "A[text:the story so far,text:later]"},
      {"thinking blocks and thinking-only messages are left out",
       {user({ContentBlock::text("q")}),
        assistant({ContentBlock::thinking("hmm"), ContentBlock::reasoningItem("m", "{}")}),
        assistant({ContentBlock::thinking("more"), ContentBlock::text("a"),
                   ContentBlock::reasoningItem("m", "{}")})},
       "", 0, "U[text:q] A[text:a,reasoning]"},
      {"messages before the active start are not sent; a result whose call was left behind goes",
       {user({ContentBlock::text("old")}), assistant({use("a")}), user({result("a")}),
        user({ContentBlock::text("new")})},
       "s", 2, "A[text:s] U[text:new]"},
      {"an active start beyond the end leaves the summary only",
       {user({ContentBlock::text("old")})}, "s", 9, "A[text:s]"},
      {"an empty transcript gives an empty list", {}, "", 0, ""},
      {"an image keeps a result from merging",
       {assistant({use("a")}), user({result("a")}), user({ContentBlock::image("image/png", "AAAA")})},
       "", 0, "A[use:a] U[res:a] U[image]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new transcript for each row, so no summary or start index carries over from the row
    // before.
    Transcript t;
    t.messages = c.messages;
    t.summary = c.summary;
    t.startIndex = c.start;
    EXPECT_EQ(repaired(t), c.want);
  }
}

TEST(RepairTranscript, LeadingAndTrailingTextsFrameTheConversation) {
  Transcript t;
  t.summary = "sum";
  t.messages = {user({ContentBlock::text("q")}), assistant({use("a")})};
  // The trailing text stays a message of its own after the stub, because merging would put text
  // beside a result. The summary, an assistant message, separates the leading text from the first
  // user message.
  EXPECT_EQ(repaired(t, "before", "after"),
            "U[text:before] A[text:sum] U[text:q] A[use:a] U[stub:a!] U[text:after]");
  // Empty texts behave like absent ones and add no message.
  EXPECT_EQ(repaired(t, "", ""), "A[text:sum] U[text:q] A[use:a] U[stub:a!]");
  t.summary.clear();
  // Without a summary the leading text and the first user message become one.
  EXPECT_EQ(repaired(t, "before", std::nullopt), "U[text:before,text:q] A[use:a] U[stub:a!]");
}

TEST(RepairTranscript, LeavesTheTranscriptUnchanged) {
  Transcript t;
  // This input sets off all three repairs: the message with x is dropped, a gets a stub, and that
  // stub merges with the result for b.
  t.messages = {assistant({use("a"), use("b")}), user({result("x")}), user({result("b")})};
  const auto before = t.messages;
  ASSERT_THAT(repairTranscript(t, "l", "r"), IsOk());
  // The size checks are fatal because the loops below index both copies with the same positions.
  ASSERT_EQ(t.messages.size(), before.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    ASSERT_EQ(t.messages[i].blocks.size(), before[i].blocks.size());
    for (std::size_t j = 0; j < before[i].blocks.size(); ++j) {
      EXPECT_EQ(t.messages[i].blocks[j].first, before[i].blocks[j].first);
      EXPECT_EQ(t.messages[i].blocks[j].second, before[i].blocks[j].second);
    }
  }
}

// Runs inside a child process whose logger writes every level.
TEST(RepairTranscriptChild, DISABLED_Scenario) {
  // A null scenario name becomes an empty string, since a string_view must not be built from a
  // null pointer.
  const std::string_view scenario = loggerScenario() ? loggerScenario() : "";
  // Without the expected scenario the test does nothing and passes, as when disabled tests are run
  // by hand.
  if (scenario != "repairs") return;
  Transcript t;
  // q and r match no call and are stripped, a and c get stubs, the stubs merge with the result for
  // b, and x merges with y. That gives four log lines, the last two from the same pass in list
  // order.
  t.messages = {assistant({use("a"), use("b"), use("c")}), user({result("b"), result("q"), result("r")}),
                assistant({ContentBlock::text("x")}), assistant({ContentBlock::text("y")})};
  EXPECT_THAT(repairTranscript(t), IsOk());
}

TEST(RepairTranscript, LogsEachRepairAtDebugLevel) {
  // The name must match the disabled test above, and the scenario word must match the one it
  // compares with.
  const auto run = runLoggerScenario("RepairTranscriptChild.DISABLED_Scenario", "repairs",
                                     {"QUARNIKS_LOG=log:error,debug"});
  const std::string debug = linePrefix(LogLevel::Debug, "repair");
  // The whole error output is compared, so an additional, missing or reordered line fails the test
  // too.
  EXPECT_EQ(run.err, debug + "stripped 2 orphan tool_result block(s)\n" + debug +
                         "stubbed 2 missing tool_result(s)\n" + debug +
                         "merged consecutive user messages\n" + debug +
                         "merged consecutive assistant messages\n");
}

}  // namespace
}  // namespace engine::context
