// Dialect selection, model traits, the image-input rules and the small text helpers the slots
// share. The slot functions and the thirteen tables live in dialect_tables.cpp.
#include "engine/providers/dialect.h"

#include <array>
#include <initializer_list>

#include "engine/providers/internal/openai_model_family.h"
#include "engine/support/json_escape.h"

namespace engine::providers {

namespace {

// Done by hand instead of with std::tolower, so the result does not depend on the locale and bytes
// outside A to Z, including those above 127, pass through unchanged. 'G' is 71, and 71 - 65 + 97
// gives 103, 'g'.
constexpr char asciiLower(char c) noexcept {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Precondition: at + text.size() must not exceed model.size(), because model[at + i] is not bounds
// checked. The three callers compare the sizes first. An empty text matches at once.
bool equalAt(std::string_view model, std::size_t at, std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (asciiLower(model[at + i]) != asciiLower(text[i])) return false;
  }
  return true;
}

// Index of the first occurrence of text in model (letters compared without case), or npos.
std::size_t findIgnoreCase(std::string_view model, std::string_view text) noexcept {
  if (text.size() > model.size()) return std::string_view::npos;
  // Adding on the left avoids the wraparound that model.size() - text.size() could give with
  // unsigned sizes. An empty text is found at index 0, even in an empty model id.
  for (std::size_t at = 0; at + text.size() <= model.size(); ++at) {
    if (equalAt(model, at, text)) return at;
  }
  return std::string_view::npos;
}

bool containsAny(std::string_view model, std::initializer_list<std::string_view> texts) noexcept {
  for (std::string_view t : texts) {
    if (modelIdContains(model, t)) return true;
  }
  return false;
}

// Starts from the ModelTraits defaults, so each case lists only what differs from them. Kimi,
// DeepSeek, MiniMax and Mistral ids therefore report no image input unless a table's override says
// otherwise.
ModelTraits openAiTraits(std::string_view model) noexcept {
  ModelTraits t;
  // Set for the whole switch and cleared again only by the Other case, so a newly added named
  // family gets it without a line of its own.
  t.namedOpenAiFamily = true;
  switch (internal::openAiModelFamily(model)) {
    case internal::OpenAiModelFamily::Glm:
      t.familyCode = 2;
      t.familyFlag = true;
      t.familyVariant = 1;
      t.jsonObjectOnly = true;
      t.gateFlag = true;
      t.imageInput = isGlmVisionModel(model);
      break;
    case internal::OpenAiModelFamily::KimiK3:
      t.familyCode = 8;
      t.familyVariant = 2;
      t.promptCacheKeySupported = true;
      t.thinkingLevelFlag = true;
      break;
    case internal::OpenAiModelFamily::Kimi:
      t.familyCode = 3;
      t.familyFlag = true;
      t.familyVariant = 3;
      t.promptCacheKeySupported = true;
      break;
    case internal::OpenAiModelFamily::DeepSeek:
      t.familyCode = 4;
      t.familyVariant = 4;
      break;
    case internal::OpenAiModelFamily::Qwen:
      t.familyCode = 5;
      t.familyVariant = 6;
      t.imageInput = modelIdContains(model, "vl");
      break;
    case internal::OpenAiModelFamily::MiniMaxM3:
      t.familyCode = 9;
      t.familyVariant = 5;
      break;
    case internal::OpenAiModelFamily::MiniMax:
      t.familyCode = 10;
      t.familyVariant = 6;
      t.thinkingLevelFlag = true;
      break;
    case internal::OpenAiModelFamily::Mistral:
      t.familyCode = 0;
      t.familyVariant = 0;
      t.parallelToolCallsSupported = true;
      break;
    case internal::OpenAiModelFamily::Other:
      t.familyCode = 6;
      t.familyVariant = 0;
      t.namedOpenAiFamily = false;
      // Ids without a named family still go through the general image rules. For example,
      // "qwen2.5-vl" lacks "qwen3", so it lands here, and supportsImageInput accepts it for
      // holding both "qwen" and "vl".
      t.imageInput = supportsImageInput(model);
      break;
  }
  return t;
}

// The o-series rule: the id starts with "o1", "o3" or "o4" and that prefix is the whole id or
// is followed by "-" or ".".
bool isOSeriesModel(std::string_view model) noexcept {
  for (std::string_view prefix : {"o1", "o3", "o4"}) {
    if (!modelIdStartsWith(model, prefix)) continue;
    if (model.size() == prefix.size()) return true;
    // This index is in range: the prefix matched and the equal-length case has already returned,
    // so at least one more byte follows. "o3-pro" passes on its '-', while "o1x" is refused.
    const char next = model[prefix.size()];
    if (next == '-' || next == '.') return true;
  }
  return false;
}

}  // namespace

namespace internal {

// The order of the tests is part of the result. The K3 and M3 patterns must come before the plain
// "kimi" and "minimax" ones, which also occur in those ids and would otherwise claim them.
// "magistral" needs its own entry because it does not contain "mistral".
OpenAiModelFamily openAiModelFamily(std::string_view model) noexcept {
  if (containsAny(model, {"glm-5", "glm4", "glm-4"})) return OpenAiModelFamily::Glm;
  if (containsAny(model, {"kimi-k3", "kimi_k3"})) return OpenAiModelFamily::KimiK3;
  if (containsAny(model, {"kimi", "k2", "moonshot"})) return OpenAiModelFamily::Kimi;
  if (modelIdContains(model, "deepseek")) return OpenAiModelFamily::DeepSeek;
  if (containsAny(model, {"qwen3", "qwen-3"})) return OpenAiModelFamily::Qwen;
  if (containsAny(model, {"minimax-m3", "minimax_m3"})) return OpenAiModelFamily::MiniMaxM3;
  if (modelIdContains(model, "minimax")) return OpenAiModelFamily::MiniMax;
  if (containsAny(model, {"mistral", "magistral"})) return OpenAiModelFamily::Mistral;
  return OpenAiModelFamily::Other;
}

}  // namespace internal

bool modelIdEquals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && equalAt(a, 0, b);
}

bool modelIdContains(std::string_view model, std::string_view text) noexcept {
  return findIgnoreCase(model, text) != std::string_view::npos;
}

bool modelIdStartsWith(std::string_view model, std::string_view prefix) noexcept {
  return prefix.size() <= model.size() && equalAt(model, 0, prefix);
}

std::string_view reasoningEffortName(ReasoningEffort effort) noexcept {
  static constexpr std::array<std::string_view, 6> kNames = {"none", "minimal", "low",
                                                             "medium", "high", "xhigh"};
  // The enum value is used directly as the index, so kNames must keep the order of
  // ReasoningEffort.
  const auto index = static_cast<std::size_t>(effort);
  return index < kNames.size() ? kNames[index] : std::string_view{};
}

BuiltinDialect selectBuiltinDialect(WireFamily family, std::string_view model) noexcept {
  switch (family) {
    case WireFamily::Gemini:
      return BuiltinDialect::Gemini;
    case WireFamily::None:
      return BuiltinDialect::None;
    case WireFamily::Messages:
      // The messages family tests for GLM itself because openAiModelFamily is consulted only for
      // OpenAI-style requests. The list repeats the GLM patterns there, so a new GLM pattern has
      // to be added in both places to reach both families.
      return containsAny(model, {"glm-5", "glm4", "glm-4"}) ? BuiltinDialect::MessagesGlm
                                                            : BuiltinDialect::Messages;
    case WireFamily::OpenAi:
      break;
  }
  // These cases mirror the switch in openAiTraits: one picks the table and the other the traits
  // from the same classification. A family added to one needs a case in the other, or its table
  // and traits will disagree.
  switch (internal::openAiModelFamily(model)) {
    case internal::OpenAiModelFamily::Glm: return BuiltinDialect::Glm;
    case internal::OpenAiModelFamily::KimiK3: return BuiltinDialect::KimiK3;
    case internal::OpenAiModelFamily::Kimi: return BuiltinDialect::Kimi;
    case internal::OpenAiModelFamily::DeepSeek: return BuiltinDialect::DeepSeek;
    case internal::OpenAiModelFamily::Qwen: return BuiltinDialect::Qwen;
    case internal::OpenAiModelFamily::MiniMaxM3: return BuiltinDialect::MiniMaxM3;
    case internal::OpenAiModelFamily::MiniMax: return BuiltinDialect::MiniMax;
    case internal::OpenAiModelFamily::Mistral: return BuiltinDialect::Mistral;
    case internal::OpenAiModelFamily::Other: break;
  }
  return BuiltinDialect::OpenAi;
}

DialectTable selectDialect(WireFamily family, std::string_view model) noexcept {
  return builtinDialect(selectBuiltinDialect(family, model));
}

// A table without slot 13 falls back to the built-in classification. The override is applied last
// and touches imageInput alone, so it wins over both sources and leaves the other traits as they
// were.
ModelTraits effectiveTraits(const DialectTable& table, WireFamily family, std::string_view model) {
  ModelTraits traits = table.modelTraits != nullptr ? table.modelTraits(table.context, family, model)
                                                    : classifyModelTraits(family, model);
  if (table.imageInputOverride.present) traits.imageInput = table.imageInputOverride.value;
  return traits;
}

DialectTable lookupBuiltinDialect(const void* /*context*/, WireFamily family,
                                  std::string_view model) noexcept {
  return selectDialect(family, model);
}

DialectTable lookupDialect(const DialectLookup& lookup, WireFamily family, std::string_view model) {
  if (lookup.function == nullptr) return selectDialect(family, model);
  return lookup.function(lookup.context, family, model);
}

ModelTraits classifyModelTraits(WireFamily family, std::string_view model) noexcept {
  ModelTraits t;
  switch (family) {
    case WireFamily::None:
      t.familyVariant = 6;
      return t;
    case WireFamily::Gemini:
      t.familyCode = 7;
      t.familyVariant = 6;
      t.imageInput = true;
      // Both Gemini extras hang on this one substring. "gemini-3-pro" gets graded thinking levels
      // and images in function responses, while "gemini-2.5-pro" keeps only image input.
      if (modelIdContains(model, "gemini-3")) {
        t.thinkingLevelFlag = true;
        t.imagesInFunctionResponses = true;
      }
      return t;
    case WireFamily::Messages:
      t.familyCode = 1;
      t.familyFlag = containsAny(model, {"zoziri-opus-4", "zoziri-sonnet-4", "zoziri-haiku-4"});
      t.imageInput = supportsImageInput(model);
      return t;
    case WireFamily::OpenAi:
      break;
  }
  return openAiTraits(model);
}

bool supportsImageInput(std::string_view model) noexcept {
  // This branch decides for every id containing "zoziri": it returns either way, so the later
  // rules are not consulted for such ids.
  if (modelIdContains(model, "zoziri")) {
    return !containsAny(model, {"zoziri-instant", "zoziri-1", "zoziri-2"});
  }
  if (containsAny(model, {"gpt-4o", "gpt-4.1", "gpt-4.5", "gpt-4-turbo", "gpt-4-vision", "gpt-5",
                          "chatgpt"})) {
    return true;
  }
  // The small o-series models take no images, but a later rule may still accept the id.
  if (!containsAny(model, {"o1-mini", "o1-preview", "o3-mini"}) && isOSeriesModel(model)) {
    return true;
  }
  if (modelIdContains(model, "gemini")) return true;
  if (modelIdContains(model, "qwen") && modelIdContains(model, "vl")) return true;
  return isGlmVisionModel(model);
}

bool isGlmVisionModel(std::string_view model) noexcept {
  const std::size_t at = findIgnoreCase(model, "glm-");
  if (at == std::string_view::npos) return false;
  // Skips the four bytes of "glm-". For "glm-4.5v-flash" the rest is "4.5v-flash", the cut at '-'
  // leaves "4.5v", and its last byte makes it a vision model. Without a further '-', find returns
  // npos and substr keeps the whole rest.
  std::string_view piece = model.substr(at + 4);
  piece = piece.substr(0, piece.find('-'));
  return piece.size() >= 2 && (piece.back() == 'v' || piece.back() == 'V');
}

// Writes no quotes, so a caller such as writeImageUrlBlock must open and close the JSON string
// around it.
void writeDataUrl(const ImageData& image, std::string& buffer) {
  buffer += "data:";
  support::appendJsonEscaped(buffer, image.mediaType);
  buffer += ";base64,";
  support::appendJsonEscaped(buffer, image.data);
}

std::optional<std::string_view> findJsonStringMember(std::string_view json,
                                                     std::string_view key) noexcept {
  // Find `"key":` as exact bytes, without building the needle on the heap.
  std::size_t at = 0;
  for (;; ++at) {
    at = json.find(key, at);
    if (at == std::string_view::npos) return std::nullopt;
    // The bytes on both sides are checked so that key text inside a longer name or a value is
    // passed over. With {"reasoning_content":"hi"} the key is found at 2, the value's quote is at
    // 2 + 17 + 2 = 21, and the contents are the two bytes from 22.
    if (at >= 1 && json[at - 1] == '"' && json.substr(at + key.size(), 2) == "\":") {
      break;
    }
  }
  std::size_t i = at + key.size() + 2;
  while (i < json.size() && (json[i] == '\t' || json[i] == '\n' || json[i] == '\v' ||
                             json[i] == '\f' || json[i] == '\r' || json[i] == ' ')) {
    ++i;
  }
  // A value of another type, such as null or a number, ends the search with none; later
  // occurrences of the key are not tried.
  if (i >= json.size() || json[i] != '"') return std::nullopt;
  const std::size_t start = ++i;
  for (; i < json.size(); ++i) {
    const auto c = static_cast<unsigned char>(json[i]);
    if (c < 32) return std::nullopt;
    if (c == '\\') {
      ++i;  // the escaped byte never ends the string
      if (i < json.size() && static_cast<unsigned char>(json[i]) < 32) return std::nullopt;
      continue;
    }
    // The returned contents are still escaped, so a caller that needs the real text has to
    // unescape them, as reasoningContentOfChunk does.
    if (c == '"') return json.substr(start, i - start);
  }
  return std::nullopt;
}

}  // namespace engine::providers
