// The prompt-cache check at the end of a successful stream: the provider's cached prompt is
// taken to have broken when a request reads clearly fewer cached tokens than the run's last
// successful one, and the request fingerprints tell the likely reason.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/loop/request_dispatch.h"

namespace engine::loop {

// The last successful request with a non-zero usage; absent at the start of a run.
struct PromptCacheBaseline {
  bool present = false;
  std::uint64_t cacheReadTokens = 0;
  RequestFingerprints fingerprints{};
};

// A drop of at least 2000 tokens that is at least 5 % of the baseline's cached tokens.
inline constexpr std::uint64_t kCacheBreakMinimumDrop = 2000;
inline constexpr std::uint64_t kCacheBreakMinimumPercent = 5;

// The break's reason, or none: "model changed", else "system prompt changed", else "prompt
// unchanged (likely TTL expiry or server-side)" when the tool schemas are equal, else "tool
// schemas changed". Never a break without a baseline.
[[nodiscard]] std::optional<std::string_view> promptCacheBreakReason(
    const PromptCacheBaseline& baseline, std::uint64_t cacheReadTokens,
    const RequestFingerprints& current) noexcept;

}  // namespace engine::loop
