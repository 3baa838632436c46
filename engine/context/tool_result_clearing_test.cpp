/*
 * Runs the clearing over small transcripts built in memory and compares the resulting blocks,
 * stats, generation and usage anchor. The helpers build logs of a chosen size, wrap them as tool
 * results and spell out the expected cleared form. That expected form is written from literal text
 * and a fresh digest, without the constants of the code under test, so a change of its wording
 * fails here.
 */
#include "engine/context/tool_result_clearing.h"

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/context/context_trim.h"
#include "engine/support/digest.h"

namespace engine::context {
namespace {

using engine::providers::ContentBlock;
using engine::providers::Transcript;
using engine::providers::TranscriptMessage;

// Cycles through 20 consecutive characters from first: 'a' gives a to t, 'e' gives e to x. A
// different first character gives a different text, and so a different digest, at the same length.
std::string asciiLog(std::size_t n, char first = 'a') {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(first + static_cast<char>(i % 20));
  return s;
}

// Takes the full original output, even when the block under test holds a truncated version of it,
// because the commitment describes what the tool produced.
std::string clearedFormOf(std::string_view content) {
  return fmt::format("[tool result cleared to save context]\n[tool-result-commitment original_bytes={} sha256={}]",
                     content.size(), engine::support::sha256Hex(content));
}

// Call ids restart at call-0 in each message, so blocks are told apart by position and not by id.
TranscriptMessage results(std::vector<std::string> contents) {
  TranscriptMessage m;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    m.blocks.push_back(ContentBlock::toolResult(fmt::format("call-{}", i), std::move(contents[i])));
  }
  return m;
}

TranscriptMessage assistantCall() {
  TranscriptMessage m;
  m.assistant = true;
  m.blocks.push_back(ContentBlock::toolUse("call-0", "Read", R"({"path":"a"})"));
  return m;
}

TEST(ToolResultClearing, KeepsTheNewestResultsCountingClearedOnes) {
  // Five results, oldest first: r0, r1 (message 1), r2 (message 3), r3, r4 (message 5); r4, the
  // newest, is cleared already and still counts among the two kept.
  const std::vector<std::string> original = {asciiLog(5000, 'a'), asciiLog(6000, 'b'), asciiLog(7000, 'c'),
                                             asciiLog(8000, 'd'), clearedFormOf(asciiLog(9000, 'e'))};
  Transcript t;
  t.messages.push_back(assistantCall());
  t.messages.push_back(results({original[0], original[1]}));
  t.messages.push_back(assistantCall());
  t.messages.push_back(results({original[2]}));
  t.messages.push_back(assistantCall());
  t.messages.push_back(results({original[3], original[4]}));
  // Set before the walk to show that clearing keeps the error flag but resets the text-only flag.
  t.messages[1].blocks[0].isError = true;
  t.messages[1].blocks[0].textOnly = true;

  const TrimStats stats = clearOldToolResults(t, 2);

  EXPECT_EQ(t.messages[1].blocks[0].second, clearedFormOf(original[0]));
  EXPECT_EQ(t.messages[1].blocks[1].second, clearedFormOf(original[1]));
  EXPECT_EQ(t.messages[3].blocks[0].second, clearedFormOf(original[2]));
  EXPECT_EQ(t.messages[5].blocks[0].second, original[3]);
  EXPECT_EQ(t.messages[5].blocks[1].second, original[4]);
  const ContentBlock& first = t.messages[1].blocks[0];
  EXPECT_EQ(first.first, "call-0");
  EXPECT_TRUE(first.isError);
  EXPECT_FALSE(first.textOnly);
  EXPECT_EQ(t.messages[0].blocks[0].third, R"({"path":"a"})");
  EXPECT_EQ(stats.resultsCleared, 3u);
  EXPECT_EQ(stats.resultsTrimmed, 0u);
  // 5000 + 6000 + 7000: the three oldest results, each counted at its length before clearing.
  EXPECT_EQ(stats.bytesBefore, 18000u);
  // The three originals all have four-digit sizes, so their cleared forms are equally long, 154
  // bytes each, and one of them can stand for all.
  EXPECT_EQ(stats.bytesAfter, 3 * clearedFormOf(original[0]).size());
  EXPECT_EQ(t.generation, 1u);

  // Keep 0 now clears the rest; a third walk finds nothing left to do.
  EXPECT_EQ(clearOldToolResults(t, 0).resultsCleared, 1u);
  EXPECT_EQ(t.messages[5].blocks[0].second, clearedFormOf(original[3]));
  EXPECT_EQ(clearOldToolResults(t, 0), TrimStats{});
  // The walk with keep 2 and the first walk with keep 0 each advance the generation by one; the
  // last walk changes nothing and so leaves it at 2.
  EXPECT_EQ(t.generation, 2u);
}

// Probes both sides of the limit. Sizes 153 and 154 have three digits, so both cleared forms take
// 153 bytes: the first would gain nothing and stays, the second saves one byte and is cleared.
TEST(ToolResultClearing, ClearsOnlyWhenTheClearedFormIsShorter) {
  struct Case {
    std::size_t size;
    bool cleared;
  };
  // The cleared form of a 120-byte result would take 153 bytes.
  for (const Case c : {Case{120, false}, Case{153, false}, Case{154, true}, Case{50000, true}}) {
    SCOPED_TRACE(c.size);
    const std::string content = asciiLog(c.size);
    Transcript t;
    t.messages.push_back(results({content}));
    const TrimStats stats = clearOldToolResults(t, 0);
    EXPECT_EQ(stats.resultsCleared, c.cleared ? 1u : 0u);
    EXPECT_EQ(t.messages[0].blocks[0].second, c.cleared ? clearedFormOf(content) : content);
    EXPECT_EQ(t.generation, c.cleared ? 1u : 0u);
  }
  // Ties the sizes in the table to the real format: 38 bytes for the first line with its newline,
  // then 115 for the commitment line, of which 3 are the size digits and 64 the hex digest. A
  // change of either line moves the limit and shows up here.
  EXPECT_EQ(clearedFormOf(asciiLog(120)).size(), 153u);
}

TEST(ToolResultClearing, FiftyThousandBytesOnceAndNoMore) {
  const std::string content = asciiLog(50000);
  Transcript t;
  t.messages.push_back(results({content}));
  ASSERT_EQ(clearOldToolResults(t, 0).resultsCleared, 1u);
  const std::string cleared = t.messages[0].blocks[0].second;
  EXPECT_EQ(cleared, "[tool result cleared to save context]\n[tool-result-commitment original_bytes=50000 sha256=" +
                         engine::support::sha256Hex(content) + "]");
  EXPECT_TRUE(isClearedForm(cleared));
  EXPECT_EQ(clearOldToolResults(t, 0), TrimStats{});
  // The per-turn trim must leave a cleared result alone as well; shortening it again would lose
  // the commitment.
  EXPECT_EQ(trimContextForTurn(t, 100), TrimStats{});
  EXPECT_EQ(t.messages[0].blocks[0].second, cleared);
  EXPECT_EQ(t.generation, 1u);
}

TEST(ToolResultClearing, TruncatedTextKeepsItsCommitmentLine) {
  const std::string content = asciiLog(300000);
  Transcript t;
  t.messages.push_back(results({content}));
  ASSERT_EQ(trimContextForTurn(t, 25000).resultsTrimmed, 1u);
  // Copied before the clearing replaces the block's text, so the length and the commitment line
  // can still be compared afterwards.
  const std::string truncated = t.messages[0].blocks[0].second;
  const auto line = parseCommitmentLine(truncated, 0);
  ASSERT_TRUE(line.has_value());
  EXPECT_THAT(std::string(*line), ::testing::StartsWith("[tool-result-commitment original_bytes=300000 sha256="));

  const TrimStats stats = clearOldToolResults(t, 0);
  EXPECT_EQ(stats.resultsCleared, 1u);
  // The saving is measured from the truncated text the block held, not from the 300000 bytes the
  // tool produced.
  EXPECT_EQ(stats.bytesBefore, truncated.size());
  EXPECT_EQ(t.messages[0].blocks[0].second, "[tool result cleared to save context]\n" + std::string(*line));
  // Truncating and then clearing ends in the same text as clearing the full output directly: size
  // and digest are those of the original 300000 bytes.
  EXPECT_EQ(t.messages[0].blocks[0].second, clearedFormOf(content));
}

// The first two contents name an artifact, the next two are images and the last is the bare
// cleared text. The first four run to thousands of bytes, so it is their kind and not their length
// that spares them.
TEST(ToolResultClearing, LeavesRecoverableImageAndClearedResults) {
  const std::string id = "sha256:" + std::string(64, 'f');
  const std::string projection = std::string(kProjectionHeader) + ",\"artifact_id\":\"" + id +
                                 "\",\"preview_head\":\"" + asciiLog(5000) + "\"}";
  const std::string bash = R"({"schema_version":"quarniks.bash-result.v2","stdout":")" + asciiLog(5000) +
                           R"(","stdout_artifact_id":")" + id + R"(","stdout_recoverable":true})";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + asciiLog(5000);
  const std::string imageJson = R"({"type":"image","media_type":"image/gif","data":")" + std::string(4000, 'A') + "\"}";
  const std::string bare = std::string(kClearedText);
  Transcript t;
  t.messages.push_back(results({projection, bash, png, imageJson, bare}));
  EXPECT_EQ(clearOldToolResults(t, 0), TrimStats{});
  EXPECT_EQ(t.messages[0].blocks[0].second, projection);
  EXPECT_EQ(t.messages[0].blocks[1].second, bash);
  EXPECT_EQ(t.messages[0].blocks[2].second, png);
  EXPECT_EQ(t.messages[0].blocks[3].second, imageJson);
  EXPECT_EQ(t.messages[0].blocks[4].second, bare);
  EXPECT_EQ(t.generation, 0u);

  // A result known to be text skips the image test and is cleared like any other text.
  t.messages[0].blocks[2].textOnly = true;
  EXPECT_EQ(clearOldToolResults(t, 0).resultsCleared, 1u);
  EXPECT_EQ(t.messages[0].blocks[2].second, clearedFormOf(png));
}

TEST(ToolResultClearing, UsageAnchorClearedOnlyBelowItsCount) {
  struct Case {
    std::string name;
    std::size_t resultMessage;
    bool anchorKept;
  };
  const std::vector<Case> cases = {
      {"message 3 below 10", 3, false},
      {"message 9 below 10", 9, false},
      {"message 10 at the count", 10, true},
      {"message 11 past it", 11, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transcript t;
    // Twelve plain text messages make every index in the table exist. One is then replaced by the
    // single tool result, so exactly one clearing takes place in each case.
    for (std::size_t i = 0; i < 12; ++i) {
      TranscriptMessage m;
      m.blocks.push_back(ContentBlock::text("note"));
      t.messages.push_back(std::move(m));
    }
    t.messages[c.resultMessage] = results({asciiLog(4000)});
    t.usageAnchor = {.tokens = 999, .messageCount = 10, .present = true};
    // Puts messages 3, 9 and 10 before the active start; their results must be cleared all the
    // same.
    t.startIndex = 11;
    EXPECT_EQ(clearOldToolResults(t, 0).resultsCleared, 1u);
    EXPECT_EQ(t.usageAnchor.present, c.anchorKept);
  }
}

TEST(ToolResultClearing, TruncateOneBlock) {
  std::vector<ContentBlock> blocks = {ContentBlock::text(asciiLog(5000)), ContentBlock::toolResult("id", asciiLog(5000))};
  EXPECT_FALSE(truncateToolResultForContext(blocks, 0).changed);  // not a tool result
  EXPECT_FALSE(truncateToolResultForContext(blocks, 2).changed);  // no such block
  const ClearOutcome outcome = truncateToolResultForContext(blocks, 1);
  EXPECT_TRUE(outcome.changed);
  EXPECT_EQ(outcome.newLength, blocks[1].second.size());
  EXPECT_EQ(blocks[1].second, clearedFormOf(asciiLog(5000)));
  // The second call recognises the cleared form and returns the default outcome, so newLength is 0
  // and not the current length.
  const ClearOutcome again = truncateToolResultForContext(blocks, 1);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.newLength, 0u);
  // A text block keeps its text in first, while a tool result keeps its id there and its content
  // in second.
  EXPECT_EQ(blocks[0].first, asciiLog(5000));
}

}  // namespace
}  // namespace engine::context
