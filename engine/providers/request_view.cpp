/*
 * Packs the texts and flags of a transcript block into the five fields that request writers read,
 * and unpacks the tool input again. requestBlockOf chooses a factory by the transcript kind, and
 * input() reverses what toolUse stored in the two words.
 */
#include "engine/providers/request_view.h"

namespace engine::providers {

RequestBlock RequestBlock::text(std::string_view text) noexcept {
  return RequestBlock{text, {}, 0, 0, RequestKind::Text};
}

RequestBlock RequestBlock::thinking(std::string_view text) noexcept {
  return RequestBlock{text, {}, 0, 0, RequestKind::Thinking};
}

RequestBlock RequestBlock::toolUse(std::string_view id, std::string_view name,
                                   std::string_view input) noexcept {
  // The input travels in the two words so that the block keeps its fixed five-field layout.
  return RequestBlock{id, name, reinterpret_cast<std::uintptr_t>(input.data()), input.size(),
                      RequestKind::ToolUse};
}

RequestBlock RequestBlock::toolResult(std::string_view toolUseId, std::string_view content,
                                      bool isError) noexcept {
  // The flag is kept in bit 0, where isError() looks for it: true gives 1, false gives 0.
  return RequestBlock{toolUseId, content, isError ? 1u : 0u, 0, RequestKind::ToolResult};
}

RequestBlock RequestBlock::image(std::string_view mediaType, std::string_view data) noexcept {
  return RequestBlock{mediaType, data, 0, 0, RequestKind::Image};
}

RequestBlock RequestBlock::reasoningItem(std::string_view modelId, std::string_view item) noexcept {
  return RequestBlock{modelId, item, 0, 0, RequestKind::ReasoningItem};
}

std::string_view RequestBlock::input() const noexcept {
  // The words hold a pointer and a length only for a tool_use. A failed tool_result has 1 in the
  // first word, which must not be turned into an address.
  if (kind != RequestKind::ToolUse) return {};
  return std::string_view(reinterpret_cast<const char*>(firstWord), secondWord);
}

RequestBlock requestBlockOf(const ContentBlock& block) noexcept {
  switch (block.kind) {
    case BlockKind::Text:
      return RequestBlock::text(block.first);
    case BlockKind::Thinking:
      return RequestBlock::thinking(block.first);
    case BlockKind::ToolUse:
      return RequestBlock::toolUse(block.first, block.second, block.third);
    case BlockKind::ToolResult:
      return RequestBlock::toolResult(block.first, block.second, block.isError);
    case BlockKind::Image:
      return RequestBlock::image(block.first, block.second);
    case BlockKind::ReasoningItem:
      return RequestBlock::reasoningItem(block.first, block.second);
  }
  // Reached only when the kind holds a value outside the listed enumerators; the block is then
  // passed on as plain text.
  return RequestBlock::text(block.first);
}

}  // namespace engine::providers
