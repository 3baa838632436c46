// Model limits and capabilities: how many output tokens a request may ask for, how large a
// model's context window is, and whether a model supports a numbered capability, answered
// without the network.
//
// The answers come from the caller's model list and override tables (held by the provider
// client) and, where those are silent, from built-in rules keyed on the model id. Model ids are
// compared case-insensitively over ASCII letters; every other byte must be equal.
//
// Everything here is a pure function of its arguments, except the catalog warning, which is
// logged at most once per CatalogWarningOnce (one per client; claimed by compare-and-swap, so
// two threads never both log it). Nothing takes a lock.
//
//   ModelLimitsView view{.family = WireFamily::Messages, .modelList = entries, ...};
//   std::uint32_t limit = maxOutputTokensFor(view, "zoziri-opus-4-6");
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/dialect.h"

namespace engine::providers {

// One model known to the caller. Absent values fall through to the next rule.
struct ModelListEntry {
  std::string id{};
  std::optional<std::uint32_t> maxOutputTokens{};
  std::optional<std::uint32_t> contextWindow{};
  std::optional<bool> imageInput{};
  // Two further flag bytes the client copies and never reads.
  std::array<std::uint8_t, 2> extraFlags{};
};

// A context-window override: the model ids it applies to are chosen by its key (exact match
// first, else the longest key contained in the id).
struct ContextWindowOverride {
  std::string key{};
  std::uint32_t tokens = 0;
};

// Capabilities are numbered 0 to 6 (7 never occurs). 0 is server-side web search; 6 is image
// input. 1 to 5 carry no further meaning here: their answers are fixed by the built-in rules.
using Capability = std::uint8_t;
inline constexpr Capability kCapabilityWebSearch = 0;
inline constexpr Capability kCapabilityImageInput = 6;

// The fixed limits of the OpenAI-style and Gemini clients.
inline constexpr std::uint32_t kOpenAiMaxOutputTokens = 4096;
inline constexpr std::uint32_t kOpenAiContextWindow = 128000;
inline constexpr std::uint32_t kGeminiMaxOutputTokens = 8192;
inline constexpr std::uint32_t kGeminiContextWindow = 1048576;
inline constexpr std::uint32_t kMessagesDefaultContextWindow = 200000;

// The once-flag of a client's catalog warning; clear when the client is made.
class CatalogWarningOnce {
 public:
  // True for the first caller only.
  [[nodiscard]] bool claim() noexcept;
  [[nodiscard]] bool claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> claimed_{false};
};

// What a client holds for these answers. Borrowed; the client keeps it all alive.
struct ModelLimitsView {
  WireFamily family = WireFamily::Messages;
  // The copied model list (messages API only; empty for the other families).
  std::span<const ModelListEntry> modelList{};
  // The caller's override table, kept by reference (every family; null when absent).
  const std::vector<ContextWindowOverride>* contextWindowOverrides = nullptr;
  // The caller's fixed max_tokens (messages API only).
  std::optional<std::uint32_t> maxTokensOverride{};
  // Asked for the image-input traits of messages-API models (capability 6).
  DialectLookup dialectLookup = builtinDialectLookup();
  // The client's catalog-warning flag; null logs no warning.
  CatalogWarningOnce* catalogWarning = nullptr;
};

// Output-token limit for a model: the fixed value for OpenAI-style and Gemini, the catalog
// rules for the messages API.
[[nodiscard]] std::uint32_t maxOutputTokensFor(const ModelLimitsView& view, std::string_view model);

// Context window for a model: an override when one matches, else the model-list entry
// (messages API), else the family's default.
[[nodiscard]] std::uint32_t contextWindowFor(const ModelLimitsView& view, std::string_view model);

// Whether a model supports a capability (0 to 6). Capability 6 asks the dialect lookup (on the
// messages API once per question, also when the model list decides).
[[nodiscard]] bool supportsCapabilityFor(const ModelLimitsView& view, Capability capability,
                                         std::string_view model);

// The ids of the model-list entries whose imageInput is set and true, in list order. The views
// borrow from the list.
[[nodiscard]] std::vector<std::string_view> listImageModels(std::span<const ModelListEntry> modelList);

// The messages-API output limit. With an override: the override, and the WARN line (module
// "catalog") once per `warning` when the list's value for the model is more than twice it.
// Without: the first matching entry's value, else the built-in rules by id prefix.
[[nodiscard]] std::uint32_t catalogMaxOutputTokens(std::span<const ModelListEntry> modelList,
                                                   std::string_view model,
                                                   std::optional<std::uint32_t> maxTokensOverride,
                                                   CatalogWarningOnce* warning);

// The built-in output limit of a messages-API model id.
[[nodiscard]] std::uint32_t builtinMaxOutputTokens(std::string_view model) noexcept;

struct ContextWindowLookup {
  std::uint32_t tokens = 0;
  bool found = false;
  friend bool operator==(const ContextWindowLookup&, const ContextWindowLookup&) = default;
};

// The first entry whose key equals the id; else the longest non-empty key contained in the id
// (the earlier of equally long keys).
[[nodiscard]] ContextWindowLookup lookupContextWindowOverride(
    std::span<const ContextWindowOverride> table, std::string_view model) noexcept;

// The first entry whose id equals the model; null when none does.
[[nodiscard]] const ModelListEntry* findModelListEntry(std::span<const ModelListEntry> modelList,
                                                       std::string_view model) noexcept;

// The built-in answers for capabilities 0 to 5.
[[nodiscard]] bool capabilityAnswer(WireFamily family, std::string_view model,
                                    Capability capability) noexcept;

}  // namespace engine::providers
