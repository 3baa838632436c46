#include "engine/context/context_budget.h"

#include <algorithm>
#include <string>

namespace engine::context {
namespace {

std::uint64_t minusOrZero(std::uint64_t a, std::uint64_t b) noexcept { return a > b ? a - b : 0; }

// Windows up to this size keep fixed margins; larger ones keep the same share of the window
// that the fixed margins are of this size.
constexpr std::uint64_t kFixedMarginWindow = 200000;

}  // namespace

ContextBudget makeContextBudget(std::uint32_t rawWindow, std::uint32_t maxOutputTokens,
                                std::optional<std::uint64_t> learnedCap,
                                std::optional<std::uint64_t> autoThresholdBound,
                                std::uint64_t estimate) noexcept {
  ContextBudget b;
  b.raw_window = rawWindow;
  const std::uint64_t reserve = std::max<std::uint64_t>(maxOutputTokens, kMinimumOutputReserve);
  b.catalog_effective = minusOrZero(b.raw_window, reserve);
  b.learned_cap = learnedCap;
  b.effective_window = learnedCap ? std::min(b.catalog_effective, *learnedCap) : b.catalog_effective;
  const std::uint64_t e = b.effective_window;
  if (e <= kFixedMarginWindow) {
    b.auto_compact_threshold = minusOrZero(e, 13000);
    b.warning_threshold = minusOrZero(e, 20000);
    b.blocking_limit = minusOrZero(e, 3000);
  } else {
    // e fits far below 2^64 / 13: it is at most a u32 window.
    b.auto_compact_threshold = e - e * 13 / 200;
    b.warning_threshold = e - e / 10;
    b.blocking_limit = e - e * 3 / 200;
  }
  if (autoThresholdBound) b.auto_compact_threshold = std::min(*autoThresholdBound, b.auto_compact_threshold);
  b.current_tokens = estimate;
  return b;
}

ContextBudgetResult computeContextBudget(const providers::ProviderRecord& provider,
                                         std::optional<std::string_view> model,
                                         std::optional<std::uint64_t> autoThresholdBound,
                                         std::uint64_t estimate, ContextCapStore& caps) {
  const bool perModel = model.has_value();
  const std::uint32_t rawWindow = perModel && provider.contextWindowFor != nullptr
                                      ? provider.contextWindowFor(provider.client, *model)
                                      : provider.contextWindow(provider.client);
  const std::uint32_t maxOutput = perModel && provider.maxOutputTokensFor != nullptr
                                      ? provider.maxOutputTokensFor(provider.client, *model)
                                      : provider.maxOutputTokens(provider.client);
  // Copies: the client may change its model text; the caps lock is taken inside the lookup
  // only, after the provider's limit operations have been called.
  const std::string endpoint(providerEndpoint(provider));
  const std::string modelName(perModel ? *model : provider.modelName(provider.client));
  const std::optional<std::uint64_t> cap = learnedInputCap(endpoint, modelName, caps);
  return {makeContextBudget(rawWindow, maxOutput, cap, autoThresholdBound, estimate), maxOutput};
}

}  // namespace engine::context
