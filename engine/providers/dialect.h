// Model-family dialects: the per-model-family fragments of a request body.
//
// Within one wire family the accepted request fields still differ by model family (how
// reasoning is switched on and graded, whether a prompt cache key or parallel_tool_calls may be
// sent, the shape of tool_choice, response_format and image blocks, where streamed reasoning
// text is found). A body writer never tests model ids itself: it asks the thirteen slots of the
// DialectTable that selectDialect (or a client's DialectLookup) chose for the request.
//
// Guarantees:
// - The thirteen built-in tables are constant data; every slot is a pure function of its
//   arguments apart from appending to the caller's buffer, so any thread may use any table.
// - Appending slots only ever append; an optional member they write brings its own leading
//   comma (Gemini's generation-config members excepted: they add a comma only when the
//   buffer already holds something). Every JSON string goes through appendJsonString.
// - Model ids are compared case-insensitively over ASCII letters; every other byte must be
//   equal. Rules are substring tests unless a prefix test is named, the first match winning.
//
//   DialectTable d = selectDialect(WireFamily::OpenAi, "glm-4.6");
//   ModelTraits traits = effectiveTraits(d, WireFamily::OpenAi, "glm-4.6");
//   d.writeReasoningFields(d.context, traits, effort, body);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"

namespace engine::providers {

// The wire family: the low two bits of a family byte everywhere in the engine.
enum class WireFamily : std::uint8_t { Messages = 0, OpenAi = 1, Gemini = 2, None = 3 };

constexpr WireFamily wireFamilyOf(std::uint8_t familyByte) noexcept {
  return static_cast<WireFamily>(familyByte & 3u);
}

// Reasoning effort levels; values 6 and 7 never occur.
enum class ReasoningEffort : std::uint8_t {
  None = 0,
  Minimal = 1,
  Low = 2,
  Medium = 3,
  High = 4,
  Xhigh = 5,
};

// "none", "minimal", "low", "medium", "high", "xhigh"; "" for a value outside the levels.
[[nodiscard]] std::string_view reasoningEffortName(ReasoningEffort effort) noexcept;

// A client's reasoning-effort setting, the effort pair the reasoning slots receive.
struct ReasoningEffortSetting {
  ReasoningEffort effort = ReasoningEffort::None;
  bool set = false;
  friend bool operator==(const ReasoningEffortSetting&, const ReasoningEffortSetting&) = default;
};

// The classification of one model, produced by slot 13 and handed to every other slot.
struct ModelTraits {
  // 0 Mistral, 1 messages-API model, 2 GLM, 3 Kimi, 4 DeepSeek, 5 Qwen, 6 other OpenAI-style
  // model, 7 Gemini, 8 Kimi K3, 9 MiniMax M3, 10 MiniMax.
  std::uint8_t familyCode = 0;
  // Zoziri 4 models on the messages API; GLM and Kimi (not Kimi K3) on the OpenAI-style family.
  bool familyFlag = false;
  // 0 default, 1 GLM, 2 Kimi K3, 3 Kimi, 4 DeepSeek, 5 MiniMax M3, 6 Qwen, MiniMax, Gemini and
  // the none family.
  std::uint8_t familyVariant = 0;
  // A JSON-schema response format is sent as a plain JSON object (slot 9; also slot 7).
  bool jsonObjectOnly = false;
  // Read by slot 6.
  bool gateFlag = false;
  // Slot 10 writes the key only when set.
  bool promptCacheKeySupported = false;
  // Slot 11 writes the field only when set.
  bool parallelToolCallsSupported = false;
  // Every OpenAI-style model family except the default one.
  bool namedOpenAiFamily = false;
  // Gemini: graded thinking levels (Gemini 3); also Kimi K3 and MiniMax.
  bool thinkingLevelFlag = false;
  // The model accepts image input.
  bool imageInput = false;
  // Gemini: images may travel inside a function response.
  bool imagesInFunctionResponses = false;

  friend bool operator==(const ModelTraits&, const ModelTraits&) = default;
};

// The one route-required tool of a request (computed by the body writers from the tool
// definitions). The texts borrow from the definitions.
struct ToolRoute {
  std::string_view toolName{};
  std::string_view argKey{};
  std::string_view argValue{};
  bool routeFlag = false;
  bool present = false;
  // A tool named "Skill" is among the request's tools.
  bool hasSkill = false;
};

// A tool-choice request: what tool_choice to send. An empty name means no name. The texts
// borrow from the caller (or, for a choice slot 4 made up, from the ToolRoute).
struct ToolChoiceRequest {
  std::string_view type{};
  std::string_view name{};
  bool present = false;
  friend bool operator==(const ToolChoiceRequest&, const ToolChoiceRequest&) = default;
};

enum class ResponseFormatKind : std::uint8_t { None = 0, JsonObject = 1, JsonSchema = 2 };

// The requested response format. The schema, when given, is a complete JSON value copied into
// the body unchanged.
struct ResponseFormatRequest {
  std::optional<std::string_view> responseSchema{};
  ResponseFormatKind kind = ResponseFormatKind::None;
  bool present = false;
};

struct ParallelToolCallsSetting {
  bool value = false;
  bool present = false;
};

// One image: its media type and its data in base64.
struct ImageData {
  std::string_view mediaType{};
  std::string_view data{};
};

// Result of slots 8 and 9: whether anything was appended.
struct FieldWritten {
  bool written = false;
};

// Result of slot 12: false means the dialect cannot carry the image (nothing was appended).
struct ImageHandled {
  bool handled = false;
};

// The context word every slot receives first; the built-in tables carry 1 and ignore it.
using DialectContext = std::uintptr_t;

// Slot signatures. Every slot but 5 and 13 gets the context and the (override-adjusted)
// traits first. Buffers are appended to, never truncated.
using WriteReasoningFieldsFn = void (*)(DialectContext, const ModelTraits&, ReasoningEffortSetting,
                                        std::string& body);
using ExtendSystemTextWithEffortFn = void (*)(DialectContext, const ModelTraits&,
                                              ReasoningEffortSetting, std::string& systemText);
using ExtendSystemTextWithRouteFn = void (*)(DialectContext, const ModelTraits&, const ToolRoute&,
                                             std::string& systemText);
using DecideToolChoiceFn = ToolChoiceRequest (*)(DialectContext, const ModelTraits&,
                                                 const ToolRoute&, bool routeSatisfied,
                                                 ToolChoiceRequest request);
// The reasoning text a streamed chunk carries (none when it carries none or an empty one).
using ReasoningTextOfChunkFn = std::expected<std::optional<std::string>, Error> (*)(
    DialectContext, std::string_view chunk);
using FamilyPredicateFn = bool (*)(DialectContext, const ModelTraits&, std::uint8_t selector);
using WriteToolChoiceFn = FieldWritten (*)(DialectContext, const ModelTraits&,
                                           const ToolChoiceRequest&, std::string& body);
using WriteResponseFormatFn = FieldWritten (*)(DialectContext, const ModelTraits&,
                                               const ResponseFormatRequest&, std::string& body);
using WritePromptCacheKeyFn = void (*)(DialectContext, const ModelTraits&,
                                       std::optional<std::string_view> key, std::string& body);
using WriteParallelToolCallsFn = void (*)(DialectContext, const ModelTraits&,
                                          ParallelToolCallsSetting, std::string& body);
using WriteImageBlockFn = ImageHandled (*)(DialectContext, const ModelTraits&, const ImageData&,
                                           std::string& buffer);
using ModelTraitsFn = ModelTraits (*)(DialectContext, WireFamily, std::string_view model);

struct ImageInputOverride {
  bool value = false;
  bool present = false;
  friend bool operator==(const ImageInputOverride&, const ImageInputOverride&) = default;
};

// One dialect: a context word, thirteen slots and an image-input override. Passed and copied
// by value; hosts may register tables of their own that honour the same slot contracts.
struct DialectTable {
  DialectContext context = 1;
  WriteReasoningFieldsFn writeReasoningFields = nullptr;              // slot 1
  ExtendSystemTextWithEffortFn extendSystemTextWithEffort = nullptr;  // slot 2
  ExtendSystemTextWithRouteFn extendSystemTextWithRoute = nullptr;    // slot 3
  DecideToolChoiceFn decideToolChoice = nullptr;                      // slot 4
  ReasoningTextOfChunkFn reasoningTextOfChunk = nullptr;              // slot 5
  FamilyPredicateFn familyPredicateA = nullptr;                       // slot 6
  FamilyPredicateFn familyPredicateB = nullptr;                       // slot 7
  WriteToolChoiceFn writeToolChoice = nullptr;                        // slot 8
  WriteResponseFormatFn writeResponseFormat = nullptr;                // slot 9
  WritePromptCacheKeyFn writePromptCacheKey = nullptr;                // slot 10
  WriteParallelToolCallsFn writeParallelToolCalls = nullptr;          // slot 11
  WriteImageBlockFn writeImageBlock = nullptr;                        // slot 12
  ModelTraitsFn modelTraits = nullptr;                                // slot 13
  // When present, replaces the imageInput of the traits slot 13 returns.
  ImageInputOverride imageInputOverride{};

  friend bool operator==(const DialectTable&, const DialectTable&) = default;
};

// The thirteen built-in tables.
enum class BuiltinDialect : std::uint8_t {
  None,
  Gemini,
  MessagesGlm,
  Messages,
  Glm,
  KimiK3,
  Kimi,
  DeepSeek,
  Qwen,
  MiniMaxM3,
  MiniMax,
  Mistral,
  OpenAi,
};

// The built-in table itself.
[[nodiscard]] DialectTable builtinDialect(BuiltinDialect which) noexcept;
// The table with its image-input override set: when the model is said to take images and the
// table writes no image block (a model id no rule knows), it takes the family's own image block.
[[nodiscard]] DialectTable withImageInput(DialectTable table, WireFamily family, bool takesImages) noexcept;
// "noneDialect", "geminiDialect", "messagesGlmDialect", ... (for logs and tests).
[[nodiscard]] std::string_view builtinDialectName(BuiltinDialect which) noexcept;

// Which built-in table serves a family and model id. Never fails: an id that matches no rule,
// or an empty one, gets the family's default table.
[[nodiscard]] BuiltinDialect selectBuiltinDialect(WireFamily family, std::string_view model) noexcept;
// builtinDialect(selectBuiltinDialect(family, model)).
[[nodiscard]] DialectTable selectDialect(WireFamily family, std::string_view model) noexcept;

// Slot 13's traits with the table's image-input override applied: what the writers hand to
// every other slot.
[[nodiscard]] ModelTraits effectiveTraits(const DialectTable& table, WireFamily family,
                                          std::string_view model);

// A client's dialect lookup: returns the table for (context, family, model id) by value.
struct DialectLookup {
  const void* context = nullptr;
  DialectTable (*function)(const void* context, WireFamily family, std::string_view model) = nullptr;
};

// The engine's built-in lookup: ignores its context and returns selectDialect(family, model).
[[nodiscard]] DialectTable lookupBuiltinDialect(const void* context, WireFamily family,
                                                std::string_view model) noexcept;
constexpr DialectLookup builtinDialectLookup() noexcept { return {nullptr, &lookupBuiltinDialect}; }

// Calls the lookup; a lookup without a function falls back to the built-in one.
[[nodiscard]] DialectTable lookupDialect(const DialectLookup& lookup, WireFamily family,
                                         std::string_view model);

// The body of slot 13 in every built-in table.
[[nodiscard]] ModelTraits classifyModelTraits(WireFamily family, std::string_view model) noexcept;
// Whether a model id names a model that accepts images (the rules of the traits).
[[nodiscard]] bool supportsImageInput(std::string_view model) noexcept;
// GLM vision models: the piece after the first "glm-" up to the next "-" has at least two
// bytes and ends in "v" or "V" (glm-4v, glm-4.5v; not glm-v, glm-4.6).
[[nodiscard]] bool isGlmVisionModel(std::string_view model) noexcept;

// Appends "data:" + media type + ";base64," + data, both escaped as the body of a JSON string
// (no quotes).
void writeDataUrl(const ImageData& image, std::string& buffer);

// The raw contents of the string member `"key":` (exact bytes) of a JSON text: after the colon
// tab, line feed, vertical tab, form feed, carriage return and space are skipped and a quote is
// required; the contents run to the next quote not escaped by a backslash. A control byte below
// 32 inside them, or no closing quote, means none. Borrows from the text.
[[nodiscard]] std::optional<std::string_view> findJsonStringMember(std::string_view json,
                                                                   std::string_view key) noexcept;

// Model-id comparisons: ASCII letters case-insensitively, every other byte exactly.
[[nodiscard]] bool modelIdEquals(std::string_view a, std::string_view b) noexcept;
[[nodiscard]] bool modelIdContains(std::string_view model, std::string_view text) noexcept;
[[nodiscard]] bool modelIdStartsWith(std::string_view model, std::string_view prefix) noexcept;

}  // namespace engine::providers
