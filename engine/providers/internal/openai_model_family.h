// The model family of an OpenAI-style model id, decided by the ordered rules that both the
// dialect choice and the model traits follow (the first rule that matches wins).
#pragma once

#include <cstdint>
#include <string_view>

namespace engine::providers::internal {

enum class OpenAiModelFamily : std::uint8_t {
  Glm,        // "glm-5", "glm4", "glm-4"
  KimiK3,     // "kimi-k3", "kimi_k3"
  Kimi,       // "kimi", "k2", "moonshot"
  DeepSeek,   // "deepseek"
  Qwen,       // "qwen3", "qwen-3"
  MiniMaxM3,  // "minimax-m3", "minimax_m3"
  MiniMax,    // "minimax"
  Mistral,    // "mistral", "magistral"
  Other,
};

[[nodiscard]] OpenAiModelFamily openAiModelFamily(std::string_view model) noexcept;

}  // namespace engine::providers::internal
