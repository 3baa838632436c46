// Output limits, context windows and capability answers.
#include "engine/providers/model_limits.h"

#include <initializer_list>

#include "engine/support/logger.h"

namespace engine::providers {

namespace {

bool containsAny(std::string_view model, std::initializer_list<std::string_view> texts) noexcept {
  for (std::string_view t : texts) {
    if (modelIdContains(model, t)) return true;
  }
  return false;
}

// Matches the family name anywhere in the id, so text before or after it does not matter, but the
// word order does: an id containing "zoziri-4-opus" does not count.
bool isZoziri4(std::string_view model) noexcept {
  return containsAny(model, {"zoziri-opus-4", "zoziri-sonnet-4", "zoziri-haiku-4"});
}

// Capabilities 1 and 3 differ only for ids containing "zoziri-3-7", which get 1 but not 3. Numbers
// outside 0 to 4 answer false.
bool messagesCapability(std::string_view model, Capability capability) noexcept {
  switch (capability) {
    case 0: return true;
    case 1: return isZoziri4(model) || modelIdContains(model, "zoziri-3-7");
    case 2: return true;
    case 3: return isZoziri4(model);
    case 4: return true;
    default: return false;
  }
}

bool openAiCapability(std::string_view model, Capability capability) noexcept {
  switch (capability) {
    case 2: return containsAny(model, {"kimi", "k2", "moonshot"});
    // Unlike its neighbours this is an exclusion list, so an id nobody has listed answers true
    // here and false for 2 and 5.
    case 3: return !containsAny(model, {"glm-5", "glm-4"});
    case 5:
      return containsAny(model, {"glm-", "kimi", "k2", "moonshot", "deepseek", "qwen3", "qwen-3",
                                 "mistral", "magistral"});
    default: return false;
  }
}

bool geminiCapability(Capability capability) noexcept {
  return capability == 2 || capability == 3;
}

// Turns an absent table into an empty span, so the lookup needs no null check. The span points
// into the caller's vector and must not outlive it or a reallocation of it.
std::span<const ContextWindowOverride> overridesOf(const ModelLimitsView& view) noexcept {
  if (view.contextWindowOverrides == nullptr) return {};
  return *view.contextWindowOverrides;
}

}  // namespace

bool CatalogWarningOnce::claim() noexcept {
  bool expected = false;
  // The exchange succeeds only while the flag is still false, so among racing threads exactly one
  // gets true. The strong form matters because a spurious failure would lose the only warning.
  return claimed_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

// Returns a pointer into the caller's list, valid only as long as that storage. With duplicate ids
// the first entry wins, even if it lacks a value that a later one has.
const ModelListEntry* findModelListEntry(std::span<const ModelListEntry> modelList,
                                         std::string_view model) noexcept {
  for (const ModelListEntry& entry : modelList) {
    if (modelIdEquals(entry.id, model)) return &entry;
  }
  return nullptr;
}

// These are prefix tests, not the substring tests used for capabilities: an id with text in front
// of "zoziri-3-opus" gets 32000 rather than 4096.
std::uint32_t builtinMaxOutputTokens(std::string_view model) noexcept {
  if (modelIdStartsWith(model, "zoziri-opus-4-6")) return 64000;
  if (modelIdStartsWith(model, "zoziri-3-5-sonnet") || modelIdStartsWith(model, "zoziri-3-5-haiku")) {
    return 8192;
  }
  if (modelIdStartsWith(model, "zoziri-3-opus") || modelIdStartsWith(model, "zoziri-3-sonnet") ||
      modelIdStartsWith(model, "zoziri-3-haiku")) {
    return 4096;
  }
  return 32000;
}

std::uint32_t catalogMaxOutputTokens(std::span<const ModelListEntry> modelList,
                                     std::string_view model,
                                     std::optional<std::uint32_t> maxTokensOverride,
                                     CatalogWarningOnce* warning) {
  const ModelListEntry* entry = findModelListEntry(modelList, model);
  if (maxTokensOverride) {
    // Widened before doubling, since an override above 2147483647 would wrap in 32 bits and could
    // look smaller than the catalog value.
    const std::uint64_t doubled = std::uint64_t{*maxTokensOverride} * 2;
    // claim() must stay last: it uses up the flag, so calling it before the comparison would
    // silence a later real warning. With a catalog value of 8192, an override of 4000 doubles to
    // 8000 and warns, while 4096 doubles to exactly 8192 and does not.
    if (entry != nullptr && entry->maxOutputTokens && doubled < *entry->maxOutputTokens &&
        warning != nullptr && warning->claim()) {
      support::logCallSite("catalog", support::LogLevel::Warn,
                           "max_tokens override {} is materially below catalog value {} for model {}",
                           *maxTokensOverride, *entry->maxOutputTokens, model);
    }
    // The override is returned unchanged, with no clamping to the catalog value, even when it is
    // zero or larger.
    return *maxTokensOverride;
  }
  if (entry != nullptr && entry->maxOutputTokens) return *entry->maxOutputTokens;
  return builtinMaxOutputTokens(model);
}

ContextWindowLookup lookupContextWindowOverride(std::span<const ContextWindowOverride> table,
                                                std::string_view model) noexcept {
  for (const ContextWindowOverride& entry : table) {
    if (modelIdEquals(entry.key, model)) return {entry.tokens, true};
  }
  const ContextWindowOverride* best = nullptr;
  for (const ContextWindowOverride& entry : table) {
    // An empty string is part of every id, so without this skip an empty key would act as a
    // catch-all.
    if (entry.key.empty() || !modelIdContains(model, entry.key)) continue;
    // The strict comparison keeps the earlier of two equally long keys. For "zoziri-opus-4-6", the
    // key "zoziri-opus" (11 characters) beats "zoziri" (6) wherever each stands in the table.
    if (best == nullptr || entry.key.size() > best->key.size()) best = &entry;
  }
  if (best == nullptr) return {};
  return {best->tokens, true};
}

bool capabilityAnswer(WireFamily family, std::string_view model, Capability capability) noexcept {
  // Image input (6) is rejected here because it depends on the model list and dialect lookup,
  // which this function does not receive; supportsCapabilityFor handles it.
  if (capability > 5) return false;
  switch (family) {
    case WireFamily::Messages: return messagesCapability(model, capability);
    case WireFamily::OpenAi: return openAiCapability(model, capability);
    case WireFamily::Gemini: return geminiCapability(capability);
    case WireFamily::None: break;
  }
  return false;
}

std::uint32_t maxOutputTokensFor(const ModelLimitsView& view, std::string_view model) {
  switch (view.family) {
    case WireFamily::OpenAi: return kOpenAiMaxOutputTokens;
    case WireFamily::Gemini: return kGeminiMaxOutputTokens;
    case WireFamily::Messages:
    case WireFamily::None: break;
  }
  // Only this path reads the max_tokens override; the fixed families have returned before it.
  return catalogMaxOutputTokens(view.modelList, model, view.maxTokensOverride, view.catalogWarning);
}

std::uint32_t contextWindowFor(const ModelLimitsView& view, std::string_view model) {
  const ContextWindowLookup found = lookupContextWindowOverride(overridesOf(view), model);
  // Checked before the family switch, so an override also replaces the fixed OpenAI and Gemini
  // windows. Testing the found flag rather than the count lets an override of 0 tokens stand.
  if (found.found) return found.tokens;
  switch (view.family) {
    case WireFamily::OpenAi: return kOpenAiContextWindow;
    case WireFamily::Gemini: return kGeminiContextWindow;
    case WireFamily::Messages:
    case WireFamily::None: break;
  }
  const ModelListEntry* entry = findModelListEntry(view.modelList, model);
  if (entry != nullptr && entry->contextWindow) return *entry->contextWindow;
  return kMessagesDefaultContextWindow;
}

bool supportsCapabilityFor(const ModelLimitsView& view, Capability capability,
                           std::string_view model) {
  if (capability != kCapabilityImageInput) return capabilityAnswer(view.family, model, capability);
  switch (view.family) {
    case WireFamily::Messages: {
      // The lookup is asked on every question so that the answer is the one the messages body
      // makes for the same model, whichever source decides it.
      const DialectTable table = lookupDialect(view.dialectLookup, WireFamily::Messages, model);
      const ModelListEntry* entry = findModelListEntry(view.modelList, model);
      // Tests whether the value is present, not whether it is true: an explicit false in the list
      // is a final answer and does not fall through to the traits.
      if (entry != nullptr && entry->imageInput) return *entry->imageInput;
      return effectiveTraits(table, WireFamily::Messages, model).imageInput;
    }
    case WireFamily::OpenAi: {
      // Through the lookup, as the chat and Responses bodies take it: a host that says its model
      // takes images (or takes none) overrides the built-in traits there, and the answer here
      // must not refuse an image the body would send.
      const DialectTable table = lookupDialect(view.dialectLookup, WireFamily::OpenAi, model);
      return effectiveTraits(table, WireFamily::OpenAi, model).imageInput;
    }
    case WireFamily::Gemini:
      return true;
    case WireFamily::None:
      break;
  }
  return false;
}

std::vector<std::string_view> listImageModels(std::span<const ModelListEntry> modelList) {
  std::vector<std::string_view> ids;
  for (const ModelListEntry& entry : modelList) {
    // An entry with no imageInput value counts as false, although supportsCapabilityFor may still
    // answer true for it from the traits. The loop variable must stay a reference, or the stored
    // views would point into a destroyed copy.
    if (entry.imageInput.value_or(false)) ids.emplace_back(entry.id);
  }
  return ids;
}

}  // namespace engine::providers
