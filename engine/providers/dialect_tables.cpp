// The slot functions of the built-in dialects and the thirteen constant tables.
//
// Divisions: shared no-op slots; slot 1 (reasoning fields); slot 3 (Skill activation); slot 4;
// slot 5; slots 6 and 7; slots 8 to 12; the tables.
#include <array>

#include "engine/providers/dialect.h"
#include "engine/support/json_escape.h"

namespace engine::providers {

namespace {

using support::appendJsonString;

// ---- Shared no-op slots -------------------------------------------------------------------

void writeNothingForEffort(DialectContext, const ModelTraits&, ReasoningEffortSetting,
                           std::string&) {}
// Route information is ignored here, so the system text stays as the caller built it. The two GLM
// tables are the ones that use appendSkillActivation instead.
void extendNothingForRoute(DialectContext, const ModelTraits&, const ToolRoute&, std::string&) {}
ToolChoiceRequest keepToolChoice(DialectContext, const ModelTraits&, const ToolRoute&, bool,
                                 ToolChoiceRequest request) {
  return request;
}
// Returns a successful result holding no text, which is different from an error: the caller sees a
// chunk without reasoning.
std::expected<std::optional<std::string>, Error> noReasoningText(DialectContext, std::string_view) {
  return std::optional<std::string>{};
}
FieldWritten toolChoiceNotWritten(DialectContext, const ModelTraits&, const ToolChoiceRequest&,
                                  std::string&) {
  return {};
}
FieldWritten responseFormatNotWritten(DialectContext, const ModelTraits&,
                                      const ResponseFormatRequest&, std::string&) {
  return {};
}
void writeNoPromptCacheKey(DialectContext, const ModelTraits&, std::optional<std::string_view>,
                           std::string&) {}
void writeNoParallelToolCalls(DialectContext, const ModelTraits&, ParallelToolCallsSetting,
                              std::string&) {}
// Besides refusing the image, this function's address serves as a marker: withImageInput compares
// writeImageBlock with it to find a table that has no image writer. Replacing it in a table with
// another no-op would stop that upgrade.
ImageHandled imageNotHandled(DialectContext, const ModelTraits&, const ImageData&, std::string&) {
  return {};
}
ModelTraits builtinModelTraits(DialectContext, WireFamily family, std::string_view model) {
  return classifyModelTraits(family, model);
}

// ---- Slot 1: reasoning fields ---------------------------------------------------------------

constexpr std::string_view kDisabled = R"(,"thinking":{"type":"disabled"})";

// The level is inserted without escaping, so pass only plain words such as the literals used by
// the callers here.
void appendReasoningEffort(std::string& body, std::string_view level) {
  body += R"(,"reasoning_effort":")";
  body += level;
  body += '"';
}

void appendThinkingType(std::string& body, std::string_view type) {
  body += R"(,"thinking":{"type":")";
  body += type;
  body += "\"}";
}

// An unset setting matches no level, not even None, although its effort field defaults to None.
// The writers below depend on this to tell "not configured" from "switched off".
bool effortIs(ReasoningEffortSetting e, ReasoningEffort level) { return e.set && e.effort == level; }
bool offOrMinimal(ReasoningEffortSetting e) {
  return e.set && (e.effort == ReasoningEffort::None || e.effort == ReasoningEffort::Minimal);
}

void writeMessagesEffort(DialectContext, const ModelTraits&, ReasoningEffortSetting e,
                         std::string& body) {
  if (!e.set) return;
  std::string_view level;
  // The level is settled before anything is appended, so the early return for none and minimal
  // leaves the body untouched. High appends
  // ,"output_config":{"effort":"high"},"thinking":{"type":"adaptive"}, and xhigh is sent as "max".
  switch (e.effort) {
    case ReasoningEffort::Low: level = "low"; break;
    case ReasoningEffort::Medium: level = "medium"; break;
    case ReasoningEffort::High: level = "high"; break;
    case ReasoningEffort::Xhigh: level = "max"; break;
    default: return;  // none and minimal send no reasoning fields at all
  }
  body += R"(,"output_config":{"effort":")";
  body += level;
  body += R"("},"thinking":{"type":"adaptive"})";
}

// The OpenAI-style level name for low to xhigh; empty for unset, none and minimal.
std::string_view gradedLevel(ReasoningEffortSetting e) {
  if (!e.set) return {};
  switch (e.effort) {
    case ReasoningEffort::Low: return "low";
    case ReasoningEffort::Medium: return "medium";
    case ReasoningEffort::High: return "high";
    case ReasoningEffort::Xhigh: return "xhigh";
    default: return {};
  }
}

void writeReasoningEffortField(DialectContext, const ModelTraits&, ReasoningEffortSetting e,
                               std::string& body) {
  const std::string_view level = gradedLevel(e);
  if (!level.empty()) appendReasoningEffort(body, level);
}

// This writer appends a level for every setting. Only low, medium and high move it away from
// "max", so unset, none, minimal and xhigh all send "max", and medium is raised to "high".
void writeKimiK3Effort(DialectContext, const ModelTraits&, ReasoningEffortSetting e,
                       std::string& body) {
  std::string_view level = "max";
  if (effortIs(e, ReasoningEffort::Low)) level = "low";
  if (effortIs(e, ReasoningEffort::Medium) || effortIs(e, ReasoningEffort::High)) level = "high";
  appendReasoningEffort(body, level);
}

void writeGlmThinking(DialectContext, const ModelTraits&, ReasoningEffortSetting e,
                      std::string& body) {
  if (offOrMinimal(e)) {
    body += kDisabled;
    return;
  }
  // Reached for an unset effort as well, which sends thinking enabled with no reasoning_effort.
  // Low to xhigh add their own name after it, so medium appends "reasoning_effort":"medium" as a
  // second field.
  body += R"(,"thinking":{"type":"enabled"},"clear_thinking":false)";
  const std::string_view level = gradedLevel(e);
  if (!level.empty()) appendReasoningEffort(body, level);
}

void writeKimiThinking(DialectContext, const ModelTraits&, ReasoningEffortSetting e,
                       std::string& body) {
  if (offOrMinimal(e)) {
    body += kDisabled;
    return;
  }
  // Unset must be handled before the level is chosen below. Otherwise it would fall through to the
  // "high" default and send an effort that nobody configured.
  if (!e.set) {
    body += R"(,"thinking":{"type":"enabled","keep":"all"})";
    return;
  }
  // Past the two returns the effort is low or higher. Medium and high share the default "high",
  // low stays "low", and xhigh becomes "max".
  std::string_view level = "high";
  if (e.effort == ReasoningEffort::Low) level = "low";
  if (e.effort == ReasoningEffort::Xhigh) level = "max";
  body += R"(,"thinking":{"type":"enabled","keep":"all","effort":")";
  body += level;
  body += "\"}";
}

void writeDeepSeekThinking(DialectContext, const ModelTraits&, ReasoningEffortSetting e,
                           std::string& body) {
  if (offOrMinimal(e)) {
    body += kDisabled;
    return;
  }
  appendThinkingType(body, "enabled");
  if (!e.set) return;
  // Two grades are sent: low, medium and high all become "high", and xhigh becomes "max". An unset
  // effort has already returned with thinking enabled and no grade.
  appendReasoningEffort(body, e.effort == ReasoningEffort::Xhigh ? "max" : "high");
}

void writeEnableThinking(DialectContext, const ModelTraits&, ReasoningEffortSetting e,
                         std::string& body) {
  // The field is written in every case. An unset effort counts as on, because offOrMinimal is true
  // only for a setting that was actually made.
  body += offOrMinimal(e) ? R"(,"enable_thinking":false)" : R"(,"enable_thinking":true)";
}

void writeMiniMaxM3Thinking(DialectContext, const ModelTraits&, ReasoningEffortSetting e,
                            std::string& body) {
  if (effortIs(e, ReasoningEffort::None)) {
    body += kDisabled;
    return;
  }
  // Only an explicit none has switched thinking off above, so minimal is still a thinking level
  // for this dialect. Unset, minimal and low let the model adapt, while medium, high and xhigh
  // send "enabled".
  const bool adaptive = !e.set || e.effort == ReasoningEffort::Minimal ||
                        e.effort == ReasoningEffort::Low;
  appendThinkingType(body, adaptive ? "adaptive" : "enabled");
}

// The effort is ignored: the same field goes out whether the setting is unset, none or xhigh.
void writeReasoningSplit(DialectContext, const ModelTraits&, ReasoningEffortSetting,
                         std::string& body) {
  body += R"(,"reasoning_split":true)";
}

// Writes into the Gemini generation-config buffer, so the comma is only a separator.
void writeGeminiThinkingLevel(DialectContext, const ModelTraits& traits, ReasoningEffortSetting e,
                              std::string& generationConfig) {
  // Unset is folded into None, so both give the same output from here on.
  const ReasoningEffort level = e.set ? e.effort : ReasoningEffort::None;
  std::string_view word;
  // With the flag a level is always written, and unset, none and minimal come out as "low".
  // Without it those three write nothing, low stays "low", and medium already becomes "high".
  // Medium is thus "medium" with the flag and "high" without it.
  if (traits.thinkingLevelFlag) {
    word = level == ReasoningEffort::Medium                                     ? "medium"
           : (level == ReasoningEffort::High || level == ReasoningEffort::Xhigh) ? "high"
                                                                                 : "low";
  } else {
    if (level == ReasoningEffort::Low) word = "low";
    if (level == ReasoningEffort::Medium || level == ReasoningEffort::High ||
        level == ReasoningEffort::Xhigh) {
      word = "high";
    }
    if (word.empty()) return;
  }
  // The buffer holds only the members of the config object, so a comma before the first one would
  // be invalid JSON. An empty buffer becomes "thinking_level":"low", and a filled one gets
  // ,"thinking_level":"low".
  if (!generationConfig.empty()) generationConfig += ',';
  generationConfig += R"("thinking_level":")";
  generationConfig += word;
  generationConfig += '"';
}

// ---- Slot 3: Skill activation (GLM tables) --------------------------------------------------

constexpr std::string_view kActivationHeading = "# Model-specific capability activation";
constexpr std::string_view kActivationBlock =
    "# Model-specific capability activation\n"
    "When one available Skill clearly matches the current request, invoking that Skill is a\n"
    "blocking requirement: call the `Skill` tool before any other tool or task response, then\n"
    "follow the returned instructions. Do not merely imitate, mention, or summarize the Skill.\n"
    "Do not call Skill when no listed description clearly matches, and never guess a name.";

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The route's skill name when the route names the Skill tool by a well-formed name.
std::string_view routeSkillName(const ToolRoute& route) {
  // An empty result stands for every way the route can fail to qualify, so appendSkillActivation
  // has a single case to test. The returned name borrows from the route's argValue.
  if (!route.present || route.toolName != "Skill" || route.argKey != "name") return {};
  const std::string_view name = route.argValue;
  if (name.empty() || name.size() > 128) return {};
  // The accepted characters are ASCII letters, digits and '_', plus '-' and ':' after the first
  // position. None of them needs JSON escaping or can close a backtick span, which matters because
  // the name is pasted unescaped into the system text.
  if (!isAsciiAlnum(name[0]) && name[0] != '_') return {};
  for (char c : name.substr(1)) {
    if (!isAsciiAlnum(c) && c != '-' && c != ':' && c != '_') return {};
  }
  return name;
}

void appendSkillActivation(DialectContext, const ModelTraits&, const ToolRoute& route,
                           std::string& systemText) {
  const std::string_view skill = routeSkillName(route);
  // This view points into systemText, and the appends below may reallocate its storage. Both
  // searches therefore have to stay ahead of the first append.
  const std::string_view text = systemText;
  // The block is added only when skills are in play, shown either by the Skill tool among the
  // request's tools or by a skills heading already in the text.
  if (!route.hasSkill && text.find("# Available skills") == std::string_view::npos) return;
  // Makes a repeated call harmless: text that already has the heading is left alone. This works
  // only while kActivationHeading stays identical to the first line of kActivationBlock.
  if (text.find(kActivationHeading) != std::string_view::npos) return;
  // Ends an unfinished last line first, so that the next newline yields exactly one blank line.
  // Both "abc" and "abc\n" continue as "abc\n\n# Model-specific"; empty text gets just one newline
  // in front.
  if (!systemText.empty() && systemText.back() != '\n') systemText += '\n';
  systemText += '\n';
  systemText += kActivationBlock;
  // The general block has no final newline, so the route sentence below starts with one. Without a
  // qualifying skill name the text ends with the block.
  if (skill.empty()) return;
  systemText += "\nThe immutable capability route selected the exact required-first Skill `";
  systemText += skill;
  systemText += "`. On the first turn call `Skill` with `{\"name\":\"";
  systemText += skill;
  systemText += "\"}`; after its result, continue normally.\n";
}

// ---- Slot 4 ---------------------------------------------------------------------------------

ToolChoiceRequest forceRouteToolChoice(DialectContext, const ModelTraits&, const ToolRoute& route,
                                       bool routeSatisfied, ToolChoiceRequest request) {
  // A choice made by the caller always wins, and a satisfied route no longer forces anything. Only
  // when neither holds may the route impose its tool.
  if (request.present || routeSatisfied) return request;
  // The made-up choice borrows toolName from the route, so whatever the route's texts point to
  // must outlive the returned request. A route that is absent or has routeFlag set yields a choice
  // with present false.
  if (route.present && !route.routeFlag) return {"tool", route.toolName, true};
  return {};
}

// ---- Slot 5 ---------------------------------------------------------------------------------

std::expected<std::optional<std::string>, Error> reasoningContentOfChunk(DialectContext,
                                                                         std::string_view chunk) {
  const auto raw = findJsonStringMember(chunk, "reasoning_content");
  // A missing member and one whose value is not a string, such as null, both end here as a chunk
  // without reasoning. This function reports neither as an error.
  if (!raw) return std::optional<std::string>{};
  std::string text = support::unescapeJsonString(*raw);
  // An empty string is turned into none, so a caller that receives a value can count on it having
  // at least one byte.
  if (text.empty()) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(text)};
}

// ---- Slots 6 and 7 --------------------------------------------------------------------------

bool familyPredicateA(DialectContext, const ModelTraits& traits, std::uint8_t selector) {
  // Only the low two bits count, so 5 acts like 1. Selector 1 is true for all traits; the others
  // are true only while gateFlag is clear, and among the built-in traits only GLM on the
  // OpenAI-style family sets it.
  const unsigned s = selector & 3u;
  return s == 1 || !traits.gateFlag;
}

// Selector values 0 and 3 are false for all traits and 1 is true for all. Only 2 depends on the
// model: it is true unless the model is limited to plain JSON objects.
bool familyPredicateB(DialectContext, const ModelTraits& traits, std::uint8_t selector) {
  const unsigned s = selector & 3u;
  return traits.jsonObjectOnly ? s == 1 : (s == 1 || s == 2);
}

// ---- Slots 8 to 12 --------------------------------------------------------------------------

FieldWritten writeToolChoiceField(DialectContext, const ModelTraits&,
                                  const ToolChoiceRequest& choice, std::string& body) {
  if (!choice.present) return {};
  const std::string_view type = choice.type;
  if (type == "auto") {
    body += R"(,"tool_choice":"auto")";
  } else if (type == "none") {
    // A "tool" choice without a name cannot name a function, so it is weakened to "required",
    // which still demands some tool call. The empty-name test must come before the plain "tool"
    // branch, or an empty function name would be sent.
    body += R"(,"tool_choice":"none")";
  } else if (type == "required" || type == "any" || (type == "tool" && choice.name.empty())) {
    body += R"(,"tool_choice":"required")";
  } else if (type == "tool") {
    body += R"(,"tool_choice":{"type":"function","function":{"name":)";
    appendJsonString(body, choice.name);
    body += "}}";
  } else {
    // An unknown type appends nothing and reports written as false, so the result still tells the
    // caller truthfully whether the body changed.
    return {};
  }
  return {true};
}

FieldWritten writeGeminiToolConfig(DialectContext, const ModelTraits&,
                                   const ToolChoiceRequest& choice, std::string& body) {
  if (!choice.present) return {};
  const std::string_view type = choice.type;
  std::string_view mode;
  if (type == "auto") mode = "AUTO";
  if (type == "any" || type == "required" || type == "tool") mode = "ANY";
  if (type == "none") mode = "NONE";
  // The mode is worked out before the first append so that an unknown type leaves the body
  // unchanged.
  if (mode.empty()) return {};
  body += R"(,"tool_config":{"function_calling_config":{"mode":)";
  appendJsonString(body, mode);
  // Gemini has no mode for one particular tool, so a named choice is expressed as ANY narrowed to
  // a single allowed name. For "search" the config reads
  // "mode":"ANY","allowed_function_names":["search"]. An unnamed "tool" choice stays a plain ANY.
  if (type == "tool" && !choice.name.empty()) {
    body += R"(,"allowed_function_names":[)";
    appendJsonString(body, choice.name);
    body += ']';
  }
  body += "}}";
  return {true};
}

FieldWritten writeResponseFormatField(DialectContext, const ModelTraits& traits,
                                      const ResponseFormatRequest& format, std::string& body) {
  if (!format.present || format.kind == ResponseFormatKind::None) return {};
  // Sending the schema takes three things: the schema kind, an actual schema and a model that
  // accepts one. If any is missing, the request falls back to a plain JSON object instead of
  // dropping the field.
  if (format.kind == ResponseFormatKind::JsonSchema && format.responseSchema &&
      !traits.jsonObjectOnly) {
    body += R"(,"response_format":{"type":"json_schema","json_schema":{"name":"response","schema":)";
    // The schema is inserted as raw JSON, neither quoted nor checked, so a malformed one would
    // break the whole body.
    body += *format.responseSchema;
    body += "}}";
  } else {
    body += R"(,"response_format":{"type":"json_object"})";
  }
  return {true};
}

// Both format kinds give the same MIME type, and the schema is not read here. As in
// writeGeminiThinkingLevel, the comma is only a separator, so these two writers can fill the same
// buffer in either order.
FieldWritten writeGeminiResponseMime(DialectContext, const ModelTraits&,
                                     const ResponseFormatRequest& format,
                                     std::string& generationConfig) {
  if (!format.present || format.kind == ResponseFormatKind::None) return {};
  if (!generationConfig.empty()) generationConfig += ',';
  generationConfig += R"("response_mime_type":"application/json")";
  return {true};
}

void writePromptCacheKeyField(DialectContext, const ModelTraits& traits,
                              std::optional<std::string_view> key, std::string& body) {
  // The test is whether a key was given, not whether it has text: an empty key that is present is
  // still written as "".
  if (!traits.promptCacheKeySupported || !key) return;
  body += R"(,"prompt_cache_key":)";
  appendJsonString(body, *key);
}

void writeParallelToolCallsField(DialectContext, const ModelTraits& traits,
                                 ParallelToolCallsSetting setting, std::string& body) {
  // The model must support the field and the caller must have set it. An explicit false is written
  // out, unlike an unset value, which leaves the choice to the service.
  if (!traits.parallelToolCallsSupported || !setting.present) return;
  body += setting.value ? R"(,"parallel_tool_calls":true)" : R"(,"parallel_tool_calls":false)";
}

// The block has no leading comma, since it is an element of a content list and not a member of the
// body. The caller has to separate it from its neighbours.
ImageHandled writeMessagesImage(DialectContext, const ModelTraits&, const ImageData& image,
                                std::string& buffer) {
  buffer += R"({"type":"image","source":{"type":"base64","media_type":)";
  appendJsonString(buffer, image.mediaType);
  buffer += R"(,"data":)";
  appendJsonString(buffer, image.data);
  buffer += "}}";
  return {true};
}

ImageHandled writeGeminiInlineImage(DialectContext, const ModelTraits&, const ImageData& image,
                                    std::string& buffer) {
  buffer += R"({"inline_data":{"mime_type":)";
  appendJsonString(buffer, image.mediaType);
  buffer += R"(,"data":)";
  appendJsonString(buffer, image.data);
  buffer += "}}";
  return {true};
}

ImageHandled writeImageUrlBlock(DialectContext, const ModelTraits&, const ImageData& image,
                                std::string& buffer) {
  // The literal opens the quote of the url string and the last append closes it, because
  // writeDataUrl adds only escaped contents. PNG data AAAA gives
  // "url":"data:image/png;base64,AAAA".
  buffer += R"({"type":"image_url","image_url":{"url":")";
  writeDataUrl(image, buffer);
  buffer += "\"}}";
  return {true};
}

// ---- The tables -----------------------------------------------------------------------------

constexpr DialectTable makeTable(WriteReasoningFieldsFn slot1, ExtendSystemTextWithRouteFn slot3,
                                 DecideToolChoiceFn slot4, ReasoningTextOfChunkFn slot5,
                                 WriteToolChoiceFn slot8, WriteResponseFormatFn slot9,
                                 WritePromptCacheKeyFn slot10, WriteParallelToolCallsFn slot11,
                                 WriteImageBlockFn slot12) {
  // Slots 2, 6, 7 and 13 are the same for all built-in tables and are fixed here, so they are not
  // parameters. Designated initializers must follow the member order of DialectTable.
  return DialectTable{
      .context = 1,
      .writeReasoningFields = slot1,
      .extendSystemTextWithEffort = &writeNothingForEffort,
      .extendSystemTextWithRoute = slot3,
      .decideToolChoice = slot4,
      .reasoningTextOfChunk = slot5,
      .familyPredicateA = &familyPredicateA,
      .familyPredicateB = &familyPredicateB,
      .writeToolChoice = slot8,
      .writeResponseFormat = slot9,
      .writePromptCacheKey = slot10,
      .writeParallelToolCalls = slot11,
      .writeImageBlock = slot12,
      .modelTraits = &builtinModelTraits,
      .imageInputOverride = {},
  };
}

// An OpenAI-style table: the family's shared slots 8 to 12 around its own slots 1, 3 and 5.
constexpr DialectTable openAiStyleTable(WriteReasoningFieldsFn slot1,
                                        ExtendSystemTextWithRouteFn slot3,
                                        ReasoningTextOfChunkFn slot5) {
  // The shared writers for the prompt cache key and parallel tool calls check the traits
  // themselves, so a family gains or loses those fields through openAiTraits and not through its
  // table.
  return makeTable(slot1, slot3, &keepToolChoice, slot5, &writeToolChoiceField,
                   &writeResponseFormatField, &writePromptCacheKeyField,
                   &writeParallelToolCallsField, &writeImageUrlBlock);
}

// Indexed by BuiltinDialect.
constexpr std::array<DialectTable, 13> kTables = {
    // None
    makeTable(&writeNothingForEffort, &extendNothingForRoute, &keepToolChoice, &noReasoningText,
              &toolChoiceNotWritten, &responseFormatNotWritten, &writeNoPromptCacheKey,
              &writeNoParallelToolCalls, &imageNotHandled),
    // Gemini
    makeTable(&writeGeminiThinkingLevel, &extendNothingForRoute, &keepToolChoice, &noReasoningText,
              &writeGeminiToolConfig, &writeGeminiResponseMime, &writeNoPromptCacheKey,
              &writeNoParallelToolCalls, &writeGeminiInlineImage),
    // MessagesGlm
    makeTable(&writeMessagesEffort, &appendSkillActivation, &forceRouteToolChoice, &noReasoningText,
              &toolChoiceNotWritten, &responseFormatNotWritten, &writeNoPromptCacheKey,
              &writeNoParallelToolCalls, &writeMessagesImage),
    // Messages
    makeTable(&writeMessagesEffort, &extendNothingForRoute, &keepToolChoice, &noReasoningText,
              &toolChoiceNotWritten, &responseFormatNotWritten, &writeNoPromptCacheKey,
              &writeNoParallelToolCalls, &writeMessagesImage),
    // Glm
    openAiStyleTable(&writeGlmThinking, &appendSkillActivation, &reasoningContentOfChunk),
    // KimiK3
    openAiStyleTable(&writeKimiK3Effort, &extendNothingForRoute, &reasoningContentOfChunk),
    // Kimi
    openAiStyleTable(&writeKimiThinking, &extendNothingForRoute, &reasoningContentOfChunk),
    // DeepSeek
    openAiStyleTable(&writeDeepSeekThinking, &extendNothingForRoute, &reasoningContentOfChunk),
    // Qwen
    openAiStyleTable(&writeEnableThinking, &extendNothingForRoute, &reasoningContentOfChunk),
    // MiniMaxM3
    openAiStyleTable(&writeMiniMaxM3Thinking, &extendNothingForRoute, &reasoningContentOfChunk),
    // MiniMax
    openAiStyleTable(&writeReasoningSplit, &extendNothingForRoute, &reasoningContentOfChunk),
    // Mistral
    openAiStyleTable(&writeNothingForEffort, &extendNothingForRoute, &reasoningContentOfChunk),
    // OpenAi
    openAiStyleTable(&writeReasoningEffortField, &extendNothingForRoute, &noReasoningText),
};

// Indexed by BuiltinDialect just like kTables, so a new enumerator needs an entry at the same
// position in both arrays.
constexpr std::array<std::string_view, 13> kNames = {
    "noneDialect",     "geminiDialect",   "messagesGlmDialect", "messagesDialect", "glmDialect",
    "kimiK3Dialect",   "kimiDialect",     "deepseekDialect",    "qwenDialect",
    "minimaxM3Dialect", "minimaxDialect", "mistralDialect",     "openAiDialect",
};

}  // namespace

DialectTable builtinDialect(BuiltinDialect which) noexcept {
  const auto index = static_cast<std::size_t>(which);
  // A value outside the enum gets the None table, whose writers append nothing, so the caller
  // still receives a table with every slot filled.
  return index < kTables.size() ? kTables[index] : kTables[0];
}

DialectTable withImageInput(DialectTable table, WireFamily family, bool takesImages) noexcept {
  // The override is recorded for false as well, so effectiveTraits reports no image input even
  // where the model id rules would accept images. In that case the image writer is left in place.
  table.imageInputOverride = {takesImages, true};
  // Only a table still carrying the no-op gets a new writer, so a writer supplied by a host is
  // kept. Among the built-in tables only None carries it, and with WireFamily::None even that one
  // stays without an image writer.
  if (takesImages && table.writeImageBlock == &imageNotHandled) {
    switch (family) {
      case WireFamily::Messages: table.writeImageBlock = &writeMessagesImage; break;
      case WireFamily::OpenAi: table.writeImageBlock = &writeImageUrlBlock; break;
      case WireFamily::Gemini: table.writeImageBlock = &writeGeminiInlineImage; break;
      case WireFamily::None: break;
    }
  }
  return table;
}

std::string_view builtinDialectName(BuiltinDialect which) noexcept {
  const auto index = static_cast<std::size_t>(which);
  return index < kNames.size() ? kNames[index] : std::string_view{};
}

}  // namespace engine::providers
