/*
 * Keeps image results in a transcript within a byte limit and records which tool results a request
 * delivered. The two walks meet in the delivered mark: markDeliveredImages sets or withdraws it,
 * and applyImageWireCap clears only image results that carry it. Both hold the transcript's lock
 * while they read and change messages, and both treat messages before startIndex apart from the
 * active ones.
 */
#include "engine/loop/request_images.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "engine/context/tool_result_clearing.h"
#include "engine/providers/image_result.h"
#include "engine/support/logger.h"

namespace engine::loop {
namespace {

using support::LogLevel;

// Compares b with the room left above a before adding, so the test itself cannot wrap. With a two
// below the maximum, b = 2 still adds exactly and b = 3 is held at the maximum.
std::uint64_t addSaturating(std::uint64_t a, std::uint64_t b) noexcept {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

}  // namespace

// Sums first and clears second, because how much must go is known only once all active images are
// counted. The sum may stay above the cap when what remains is not clearable, so callers should
// read imageBytes from the result.
ImageWireCapResult applyImageWireCap(providers::Transcript& transcript, std::uint64_t cap) {
  std::uint64_t sum = 0;
  std::uint64_t cleared = 0;
  std::uint64_t clearedBytes = 0;
  std::uint64_t newBytes = 0;
  {
    std::unique_lock guard(transcript.lock);
    auto& messages = transcript.messages;
    // A startIndex past the end is clamped to the size, which leaves both loops nothing to visit
    // and the sum at 0.
    const std::size_t first =
        static_cast<std::size_t>(std::min<std::uint64_t>(transcript.startIndex, messages.size()));
    for (std::size_t m = first; m < messages.size(); ++m) {
      for (const providers::ContentBlock& block : messages[m].blocks) {
        if (block.kind == providers::BlockKind::ToolResult && providers::isImageContent(block.second)) {
          sum = addSaturating(sum, block.second.size());
        } else if (block.kind == providers::BlockKind::Image) {
          sum = addSaturating(sum, block.second.size());
        }
      }
    }
    // Both loops retest the sum, so clearing stops as soon as it fits; a sum equal to the cap
    // fits.
    for (std::size_t m = first; m < messages.size() && sum > cap; ++m) {
      providers::TranscriptMessage& message = messages[m];
      if (message.assistant) continue;
      for (std::size_t b = 0; b < message.blocks.size() && sum > cap; ++b) {
        providers::ContentBlock& block = message.blocks[b];
        if (block.kind != providers::BlockKind::ToolResult || !block.delivered ||
            !providers::isImageContent(block.second)) {
          continue;
        }
        // Taken before the call below, which replaces the content this length belongs to.
        const std::uint64_t oldLength = block.second.size();
        const context::ClearOutcome outcome = context::truncateToolResultForContext(message.blocks, b);
        if (!outcome.changed) continue;
        providers::UsageAnchor& anchor = transcript.usageAnchor;
        // The anchor covers messages 0 to messageCount - 1. With a count of 1, clearing in message
        // 1 keeps it and clearing in message 0 resets it.
        if (anchor.present && m < anchor.messageCount) anchor = providers::UsageAnchor{};
        ++cleared;
        clearedBytes = addSaturating(clearedBytes, oldLength);
        newBytes = addSaturating(newBytes, outcome.newLength);
        // Takes off the whole old length, since the replacement is no longer an image. The min
        // keeps a sum that was saturated earlier from wrapping below zero.
        sum -= std::min(sum, oldLength);
      }
    }
    if (cleared != 0) ++transcript.generation;
  }
  if (cleared != 0) {
    support::logCallSite("agent", LogLevel::Info,
                         "image wire cap: cleared {} delivered image result(s) bytes={}->{} cap={}",
                         cleared, clearedBytes, newBytes, cap);
  }
  if (sum > cap) {
    support::logCallSite("agent", LogLevel::Warn,
                         "image wire cap exceeded by non-trimmable images: over_by={} cap={}",
                         sum - cap, cap);
  }
  return ImageWireCapResult{.imageBytes = sum, .cleared = cleared, .clearedBytes = clearedBytes,
                            .newBytes = newBytes};
}

void markDeliveredImages(providers::Transcript& transcript, std::span<const std::string> omitted) {
  const auto isOmitted = [omitted](std::string_view id) {
    return std::find(omitted.begin(), omitted.end(), id) != omitted.end();
  };
  std::unique_lock guard(transcript.lock);
  auto& messages = transcript.messages;
  const std::uint64_t start = transcript.startIndex;
  // The calls of the nearest assistant message: a reply holds few, so a flat list searched
  // in place costs less than a hashed set that allocates a node per call.
  std::vector<std::string_view> calls;
  // Once an id could not be stored, a missing match proves nothing. From then on every active
  // result is checked against the omitted ids, so a withheld image is not marked delivered.
  bool addFailed = false;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    providers::TranscriptMessage& message = messages[m];
    if (m < start) {
      for (providers::ContentBlock& block : message.blocks) {
        if (block.kind == providers::BlockKind::ToolResult) block.delivered = true;
      }
      message.flag = true;
      continue;
    }
    if (message.assistant) {
      // A message with no blocks or only thinking keeps the previous list, so results after it
      // still match the earlier calls. The stored views stay valid because the walk changes only
      // marks and flags under the lock.
      const bool substantive =
          std::any_of(message.blocks.begin(), message.blocks.end(), [](const auto& block) {
            return block.kind != providers::BlockKind::Thinking;
          });
      if (substantive) {
        calls.clear();
        for (const providers::ContentBlock& block : message.blocks) {
          if (block.kind != providers::BlockKind::ToolUse) continue;
          try {
            calls.push_back(block.first);
          } catch (const std::bad_alloc&) {
            addFailed = true;
          }
        }
      }
      message.flag = true;
      continue;
    }
    bool anyWithheld = false;
    for (providers::ContentBlock& block : message.blocks) {
      if (block.kind != providers::BlockKind::ToolResult) continue;
      bool withheld = false;
      const auto found = std::find(calls.begin(), calls.end(), std::string_view(block.first));
      if (found != calls.end() || addFailed) {
        // Uses up the id by moving the last one into its place: matching a in a, b, c leaves c, b.
        // Order does not matter to the search.
        if (found != calls.end()) {
          *found = calls.back();
          calls.pop_back();
        }
        withheld = providers::isImageContent(block.second) && isOmitted(block.first);
      }
      // Written either way, so a later walk with other omitted ids replaces the earlier mark.
      block.delivered = !withheld;
      anyWithheld = anyWithheld || withheld;
    }
    // Also reached by a user message with no tool results. The flag is only ever set here, not
    // cleared.
    if (!anyWithheld) message.flag = true;
  }
}

}  // namespace engine::loop
