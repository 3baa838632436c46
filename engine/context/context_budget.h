// The context budget of one request: the model's window, the input cap learned for the
// endpoint and model, and the thresholds at which the context warning is raised, automatic
// compaction starts and the request counts as blocked.
//
//   reserve            = max(maximum output tokens, 20,000)
//   catalog_effective  = raw_window - reserve (0 when the reserve is larger)
//   effective_window   = min(catalog_effective, learned cap) (no cap: catalog_effective)
//   E <= 200,000: auto = E - 13,000, warning = E - 20,000, blocking = E - 3,000
//   E >  200,000: auto = E - E*13/200, warning = E - E/10, blocking = E - E*3/200
// Every subtraction stops at 0; the caller's bound, when given, caps the automatic threshold.
//
// The field names are also the keys of the "context_warning" run event.
//
// Threads: computeContextBudget takes the process-wide caps lock (inside learnedInputCap) for
// the lookup only and never while it calls the provider's limit operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/context/context_caps.h"
#include "engine/providers/provider_client.h"

namespace engine::context {

inline constexpr std::uint64_t kMinimumOutputReserve = 20000;

struct ContextBudget {
  std::uint64_t raw_window = 0;
  std::uint64_t catalog_effective = 0;
  std::optional<std::uint64_t> learned_cap{};
  std::uint64_t effective_window = 0;
  std::uint64_t auto_compact_threshold = 0;
  std::uint64_t warning_threshold = 0;
  std::uint64_t blocking_limit = 0;
  std::uint64_t current_tokens = 0;
  friend bool operator==(const ContextBudget&, const ContextBudget&) = default;
};

struct ContextBudgetResult {
  ContextBudget budget{};
  std::uint32_t maxOutputTokens = 0;
};

// The budget from limits already read: pure.
[[nodiscard]] ContextBudget makeContextBudget(std::uint32_t rawWindow, std::uint32_t maxOutputTokens,
                                              std::optional<std::uint64_t> learnedCap,
                                              std::optional<std::uint64_t> autoThresholdBound,
                                              std::uint64_t estimate) noexcept;

// The budget of a request to `model` (absent: the provider's model) through the provider:
// its window and output limit, the learned cap for (endpoint, model), and `estimate` copied to
// current_tokens. Returns the budget and the model's maximum output tokens. The cap is looked
// up in `caps` (the process-wide store unless a test passes its own).
[[nodiscard]] ContextBudgetResult computeContextBudget(
    const providers::ProviderRecord& provider, std::optional<std::string_view> model,
    std::optional<std::uint64_t> autoThresholdBound, std::uint64_t estimate,
    ContextCapStore& caps = processContextCaps());

}  // namespace engine::context
