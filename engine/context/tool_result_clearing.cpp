/*
 * Walks a transcript from its newest block back to its oldest and swaps tool results past the kept
 * count for a short cleared form. clearOldToolResults holds the lock, counts and filters the
 * results, then hands each candidate to truncateToolResultForContext, which builds the new text
 * and puts it in place. The outcome flows back into the stats and decides whether the usage anchor
 * is dropped and the generation moves on.
 */
#include "engine/context/tool_result_clearing.h"

#include <limits>
#include <mutex>
#include <new>
#include <string>

#include "engine/providers/image_result.h"

namespace engine::context {
namespace {

using engine::providers::BlockKind;
using engine::providers::ContentBlock;

// kMax - a cannot wrap, so the overflow is detected before the addition is made; the sum then
// sticks at the maximum.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return b > kMax - a ? kMax : a + b;
}

using providers::isImageContent;

// Results the walk passes over before building anything.
bool skipForClearing(const ContentBlock& block) {
  // The text comparisons come first, and a set textOnly flag spares the content the image test
  // altogether.
  const std::string_view content = block.second;
  if (content == kClearedText || isClearedForm(content)) return true;
  return !block.textOnly && isImageContent(content);
}

// The cleared form of a content: a truncated text keeps its own commitment line, which
// describes the full output; anything else gets the line of its own bytes.
std::string clearedFormOf(std::string_view content) {
  std::string out(kClearedPrefix);
  if (isTruncatedText(content)) {
    // The unchecked dereference relies on isTruncatedText accepting only texts whose commitment
    // line parses at offset 0.
    out += *parseCommitmentLine(content, 0);
  } else {
    out += commitmentLine(content);
  }
  return out;
}

}  // namespace

ClearOutcome truncateToolResultForContext(std::span<ContentBlock> blocks, std::size_t index) {
  if (index >= blocks.size() || blocks[index].kind != BlockKind::ToolResult) return {};
  ContentBlock& block = blocks[index];
  try {
    // A cleared form rebuilt would describe the cleared text, not the tool's output.
    if (isClearedForm(block.second) || isRecoverableToolResult(block.second)) return {};
    std::string cleared = clearedFormOf(block.second);
    // Equal length counts as no gain: a 153-byte result with a 153-byte cleared form stays as it
    // is.
    if (cleared.size() >= block.second.size()) return {};
    // Whatever can run out of memory has happened by now, so a bad_alloc leaves the old content
    // whole.
    block.second = std::move(cleared);
    block.textOnly = false;
    return {block.second.size(), true};
  } catch (const std::bad_alloc&) {
    return {};
  }
}

TrimStats clearOldToolResults(engine::providers::Transcript& transcript, std::size_t keep) {
  TrimStats stats;
  std::unique_lock lock(transcript.lock);
  std::size_t seen = 0;
  for (std::size_t m = transcript.messages.size(); m-- > 0;) {
    auto& blocks = transcript.messages[m].blocks;
    for (std::size_t b = blocks.size(); b-- > 0;) {
      if (blocks[b].kind != BlockKind::ToolResult) continue;
      // Counted before the skip test, so images and recoverable results use up kept places too.
      // With keep 2, the two newest results see 0 and 1 and stay.
      if (seen++ < keep) continue;
      bool skip = false;
      try {
        skip = skipForClearing(blocks[b]);
      } catch (const std::bad_alloc&) {
        skip = true;
      }
      if (skip) continue;
      const std::uint64_t before = blocks[b].second.size();
      const ClearOutcome outcome = truncateToolResultForContext(blocks, b);
      if (!outcome.changed) continue;
      // The anchor covers messages 0 to messageCount - 1: with a count of 10, a change in message
      // 9 drops it and one in message 10 does not.
      if (transcript.usageAnchor.present && m < transcript.usageAnchor.messageCount) transcript.usageAnchor = {};
      stats.resultsCleared = saturatingAdd(stats.resultsCleared, 1);
      stats.bytesBefore = saturatingAdd(stats.bytesBefore, before);
      stats.bytesAfter = saturatingAdd(stats.bytesAfter, outcome.newLength);
    }
  }
  if (stats.resultsCleared > 0) ++transcript.generation;
  return stats;
}

}  // namespace engine::context
