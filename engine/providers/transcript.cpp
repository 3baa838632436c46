/*
 * Builds content blocks and finds the user's latest words. Each factory moves its arguments into
 * the numbered texts of a default block and sets the kind, so unused texts stay empty and unused
 * flags false. The search returns a view into a block's first text, valid only while that message
 * and its string stay unchanged.
 */
#include "engine/providers/transcript.h"

#include <array>
#include <utility>

namespace engine::providers {

ContentBlock ContentBlock::text(std::string text) {
  ContentBlock b;
  b.first = std::move(text);
  b.kind = BlockKind::Text;
  return b;
}

ContentBlock ContentBlock::thinking(std::string text) {
  ContentBlock b;
  b.first = std::move(text);
  b.kind = BlockKind::Thinking;
  return b;
}

ContentBlock ContentBlock::toolUse(std::string id, std::string name, std::string input) {
  ContentBlock b;
  b.first = std::move(id);
  b.second = std::move(name);
  b.third = std::move(input);
  b.kind = BlockKind::ToolUse;
  return b;
}

ContentBlock ContentBlock::toolResult(std::string toolUseId, std::string content, bool isError) {
  ContentBlock b;
  b.first = std::move(toolUseId);
  b.second = std::move(content);
  b.isError = isError;
  b.kind = BlockKind::ToolResult;
  return b;
}

ContentBlock ContentBlock::image(std::string mediaType, std::string data) {
  ContentBlock b;
  b.first = std::move(mediaType);
  b.second = std::move(data);
  b.kind = BlockKind::Image;
  return b;
}

ContentBlock ContentBlock::reasoningItem(std::string modelId, std::string item) {
  ContentBlock b;
  b.first = std::move(modelId);
  b.second = std::move(item);
  b.kind = BlockKind::ReasoningItem;
  return b;
}

std::string_view latestUserText(std::span<const TranscriptMessage> messages) {
  // Nudges the loop injects as user messages; they are never the user's own request.
  static constexpr std::array<std::string_view, 3> kMarkers = {
      "[progress update]", "[delivery cadence]", "[test integrity]"};
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    // A user message holding only tool results or nudges yields nothing either, and the walk goes
    // on to an older one.
    if (m->assistant) continue;
    // Messages run newest first but blocks run in order, so "second question" followed by "third"
    // gives "second question".
    for (const ContentBlock& b : m->blocks) {
      if (b.kind != BlockKind::Text || b.first.empty()) continue;
      bool nudge = false;
      for (std::string_view marker : kMarkers) nudge = nudge || b.first.starts_with(marker);
      if (!nudge) return b.first;
    }
  }
  return {};
}

}  // namespace engine::providers
