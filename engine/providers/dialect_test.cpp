#include "engine/providers/dialect.h"

#include <array>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::providers {
namespace {

using testing_support::IsOkAndHolds;

constexpr WireFamily kMsg = WireFamily::Messages;
constexpr WireFamily kOai = WireFamily::OpenAi;
constexpr WireFamily kGem = WireFamily::Gemini;

ModelTraits traitsOf(WireFamily family, std::string_view model) {
  return classifyModelTraits(family, model);
}

// ---- Selection and traits -------------------------------------------------------------------

TEST(SelectDialect, PicksTheTableOfTheFirstMatchingRule) {
  struct Case {
    WireFamily family;
    std::string_view model;
    BuiltinDialect want;
  };
  const Case cases[] = {
      {kOai, "GLM-4.6", BuiltinDialect::Glm},
      {kOai, "xglm-4y", BuiltinDialect::Glm},
      {kOai, "glm4", BuiltinDialect::Glm},
      {kOai, "glm-5-air", BuiltinDialect::Glm},
      {kOai, "glm-3", BuiltinDialect::OpenAi},
      {kOai, "chatglm", BuiltinDialect::OpenAi},
      {kOai, "glm", BuiltinDialect::OpenAi},
      {kMsg, "glm-4.6", BuiltinDialect::MessagesGlm},
      {kMsg, "GLM4-air", BuiltinDialect::MessagesGlm},
      {kMsg, "kimi-k2", BuiltinDialect::Messages},
      {kMsg, "zoziri-opus-4-6", BuiltinDialect::Messages},
      {kMsg, "", BuiltinDialect::Messages},
      {kOai, "kimi-k3-preview", BuiltinDialect::KimiK3},
      {kOai, "Kimi_K3", BuiltinDialect::KimiK3},
      {kOai, "kimik3", BuiltinDialect::Kimi},
      {kOai, "deepseek-k2", BuiltinDialect::Kimi},
      {kOai, "moonshot-v1-8k", BuiltinDialect::Kimi},
      {kOai, "deepseek-qwen3", BuiltinDialect::DeepSeek},
      {kOai, "qwen3-minimax", BuiltinDialect::Qwen},
      {kOai, "Qwen-3-max", BuiltinDialect::Qwen},
      {kOai, "qwen2.5", BuiltinDialect::OpenAi},
      {kOai, "MiniMax-M3", BuiltinDialect::MiniMaxM3},
      {kOai, "minimax_m3", BuiltinDialect::MiniMaxM3},
      {kOai, "minimax-mistral", BuiltinDialect::MiniMax},
      {kOai, "mistral-large", BuiltinDialect::Mistral},
      {kOai, "magistral-medium", BuiltinDialect::Mistral},
      {kOai, "devstral", BuiltinDialect::OpenAi},
      {kOai, "codestral", BuiltinDialect::OpenAi},
      {kOai, "", BuiltinDialect::OpenAi},
      {kOai, "gpt-4o", BuiltinDialect::OpenAi},
      {kGem, "gemini-3-pro", BuiltinDialect::Gemini},
      {kGem, "glm-4.6", BuiltinDialect::Gemini},
      {kGem, "", BuiltinDialect::Gemini},
      {WireFamily::None, "gpt-4o", BuiltinDialect::None},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.family) << " " << c.model);
    EXPECT_EQ(builtinDialectName(selectBuiltinDialect(c.family, c.model)),
              builtinDialectName(c.want));
    EXPECT_EQ(selectDialect(c.family, c.model), builtinDialect(c.want));
  }
}

TEST(SelectDialect, TablesAreDistinctAndCarryThePlaceholderContext) {
  for (int i = 0; i < 13; ++i) {
    const DialectTable t = builtinDialect(static_cast<BuiltinDialect>(i));
    SCOPED_TRACE(builtinDialectName(static_cast<BuiltinDialect>(i)));
    EXPECT_EQ(t.context, 1u);
    EXPECT_FALSE(t.imageInputOverride.present);
    EXPECT_NE(t.writeReasoningFields, nullptr);
    EXPECT_NE(t.modelTraits, nullptr);
    for (int j = 0; j < i; ++j) EXPECT_NE(t, builtinDialect(static_cast<BuiltinDialect>(j)));
  }
}

// Traits as a compact string, so a table of expectations stays readable:
// code/variant then the flags that are set.
std::string describe(const ModelTraits& t) {
  std::string s = std::to_string(t.familyCode) + "/" + std::to_string(t.familyVariant);
  if (t.familyFlag) s += " flag";
  if (t.jsonObjectOnly) s += " jsonObjectOnly";
  if (t.gateFlag) s += " gate";
  if (t.promptCacheKeySupported) s += " cacheKey";
  if (t.parallelToolCallsSupported) s += " parallel";
  if (t.namedOpenAiFamily) s += " named";
  if (t.thinkingLevelFlag) s += " levels";
  if (t.imageInput) s += " image";
  if (t.imagesInFunctionResponses) s += " imagesInFn";
  return s;
}

TEST(ModelTraits, ClassifiesEachFamily) {
  struct Case {
    WireFamily family;
    std::string_view model;
    std::string_view want;
  };
  const Case cases[] = {
      {kOai, "glm-4.6", "2/1 flag jsonObjectOnly gate named"},
      {kOai, "GLM-4.5V", "2/1 flag jsonObjectOnly gate named image"},
      {kOai, "xglm-4y", "2/1 flag jsonObjectOnly gate named"},
      {kOai, "kimi-k3-preview", "8/2 cacheKey named levels"},
      {kOai, "kimi-k2", "3/3 flag cacheKey named"},
      {kOai, "deepseek-k2", "3/3 flag cacheKey named"},
      {kOai, "deepseek-chat", "4/4 named"},
      {kOai, "qwen3-vl-plus", "5/6 named image"},
      {kOai, "qwen3-coder", "5/6 named"},
      {kOai, "minimax-m3", "9/5 named"},
      {kOai, "minimax-text-01", "10/6 named levels"},
      {kOai, "mistral-large", "0/0 parallel named"},
      {kOai, "gpt-4o", "6/0 image"},
      {kOai, "gpt-4", "6/0"},
      {kOai, "", "6/0"},
      {kMsg, "zoziri-opus-4-6", "1/0 flag image"},
      {kMsg, "ZOZIRI-SONNET-4-5", "1/0 flag image"},
      {kMsg, "zoziri-3-7-sonnet", "1/0 image"},
      {kMsg, "zoziri-2.1", "1/0"},
      {kMsg, "glm-4.6", "1/0"},
      {kGem, "gemini-3-pro", "7/6 levels image imagesInFn"},
      {kGem, "gemini-2.5-flash", "7/6 image"},
      {kGem, "", "7/6 image"},
      {WireFamily::None, "gpt-4o", "0/6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.family) << " " << c.model);
    EXPECT_EQ(describe(traitsOf(c.family, c.model)), c.want);
    // Every built-in table answers slot 13 with the same classification.
    const DialectTable t = selectDialect(c.family, c.model);
    EXPECT_EQ(t.modelTraits(t.context, c.family, c.model), traitsOf(c.family, c.model));
  }
}

TEST(ModelTraits, ImageInputRules) {
  struct Case {
    std::string_view model;
    bool want;
  };
  const Case cases[] = {
      {"zoziri-2-gpt-4o", false}, {"zoziri-instant-1", false}, {"zoziri-1.3", false},
      {"zoziri-sonnet-4", true},  {"Zoziri-3-haiku", true},    {"o1", true},
      {"o1.5", true},             {"O3", true},                {"o1x", false},
      {"o1-mini", false},         {"o1-preview", false},       {"o3-mini", false},
      {"my-o3", false},           {"o4-mini", true},           {"o3-mini-gemini", true},
      {"gpt-4", false},           {"gpt-3.5-turbo", false},    {"GPT-4O-mini", true},
      {"gpt-4.1", true},          {"gpt-4-turbo", true},       {"gpt-5", true},
      {"chatgpt-4o-latest", true}, {"gemini-2.5-pro", true},   {"qwen2.5-VL-72b", true},
      {"qwen2.5", false},         {"glm-4v", true},            {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(supportsImageInput(c.model), c.want);
  }
}

TEST(ModelTraits, GlmVisionModels) {
  struct Case {
    std::string_view model;
    bool want;
  };
  const Case cases[] = {
      {"glm-4v", true},    {"glm-4.5v", true}, {"glm-4v-plus", true}, {"GLM-4V", true},
      {"x-glm-4.1V", true}, {"glm-v", false},  {"glm-4.6", false},    {"glm-", false},
      {"glm4v", false},    {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(isGlmVisionModel(c.model), c.want);
  }
}

TEST(ModelId, ComparesLettersWithoutCaseAndOtherBytesExactly) {
  EXPECT_TRUE(modelIdEquals("GPT-4o", "gpt-4O"));
  EXPECT_FALSE(modelIdEquals("gpt-4o", "gpt_4o"));
  EXPECT_FALSE(modelIdEquals("gpt", "gpt-4o"));
  EXPECT_TRUE(modelIdContains("my-GLM-4.6", "glm-4"));
  EXPECT_TRUE(modelIdContains("x", ""));
  EXPECT_FALSE(modelIdContains("gl", "glm"));
  EXPECT_TRUE(modelIdStartsWith("ZOZIRI-opus", "zoziri-"));
  EXPECT_FALSE(modelIdStartsWith("xzoziri-opus", "zoziri-"));
  // Only ASCII letters fold: bytes of other scripts must match exactly.
  EXPECT_FALSE(modelIdEquals("\xc3\xa9", "\xc3\x89"));
}

TEST(ReasoningEffort, CanonicalNames) {
  const std::array<std::string_view, 6> want = {"none", "minimal", "low", "medium", "high", "xhigh"};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(reasoningEffortName(static_cast<ReasoningEffort>(i)), want[i]);
  }
  EXPECT_EQ(reasoningEffortName(static_cast<ReasoningEffort>(6)), "");
}

// ---- Slot 1 ---------------------------------------------------------------------------------

std::string reasoningFields(BuiltinDialect which, ReasoningEffortSetting effort,
                            ModelTraits traits = {}) {
  const DialectTable t = builtinDialect(which);
  std::string body;
  t.writeReasoningFields(t.context, traits, effort, body);
  return body;
}

constexpr std::array<ReasoningEffortSetting, 7> kEffortColumns = {{
    {ReasoningEffort::None, false},
    {ReasoningEffort::None, true},
    {ReasoningEffort::Minimal, true},
    {ReasoningEffort::Low, true},
    {ReasoningEffort::Medium, true},
    {ReasoningEffort::High, true},
    {ReasoningEffort::Xhigh, true},
}};

TEST(ReasoningFields, EffortMatrix) {
  const std::string D = R"(,"thinking":{"type":"disabled"})";
  const std::string G = R"(,"thinking":{"type":"enabled"},"clear_thinking":false)";
  const std::string K = R"(,"thinking":{"type":"enabled","keep":"all"})";
  auto E = [](std::string x) {
    return R"(,"output_config":{"effort":")" + x + R"("},"thinking":{"type":"adaptive"})";
  };
  auto R = [](std::string x) { return R"(,"reasoning_effort":")" + x + "\""; };
  auto T = [](std::string x) { return R"(,"thinking":{"type":")" + x + "\"}"; };
  auto KE = [](std::string x) {
    return R"(,"thinking":{"type":"enabled","keep":"all","effort":")" + x + "\"}";
  };
  const std::string Qt = R"(,"enable_thinking":true)";
  const std::string Qf = R"(,"enable_thinking":false)";
  const std::string S = R"(,"reasoning_split":true)";

  struct Row {
    BuiltinDialect table;
    std::array<std::string, 7> want;  // unset, none, minimal, low, medium, high, xhigh
  };
  const std::vector<Row> rows = {
      {BuiltinDialect::Messages, {"", "", "", E("low"), E("medium"), E("high"), E("max")}},
      {BuiltinDialect::MessagesGlm, {"", "", "", E("low"), E("medium"), E("high"), E("max")}},
      {BuiltinDialect::OpenAi, {"", "", "", R("low"), R("medium"), R("high"), R("xhigh")}},
      {BuiltinDialect::KimiK3,
       {R("max"), R("max"), R("max"), R("low"), R("high"), R("high"), R("max")}},
      {BuiltinDialect::Glm,
       {G, D, D, G + R("low"), G + R("medium"), G + R("high"), G + R("xhigh")}},
      {BuiltinDialect::Kimi, {K, D, D, KE("low"), KE("high"), KE("high"), KE("max")}},
      {BuiltinDialect::DeepSeek,
       {T("enabled"), D, D, T("enabled") + R("high"), T("enabled") + R("high"),
        T("enabled") + R("high"), T("enabled") + R("max")}},
      {BuiltinDialect::Qwen, {Qt, Qf, Qf, Qt, Qt, Qt, Qt}},
      {BuiltinDialect::MiniMaxM3,
       {T("adaptive"), D, T("adaptive"), T("adaptive"), T("enabled"), T("enabled"), T("enabled")}},
      {BuiltinDialect::MiniMax, {S, S, S, S, S, S, S}},
      {BuiltinDialect::Mistral, {"", "", "", "", "", "", ""}},
      {BuiltinDialect::None, {"", "", "", "", "", "", ""}},
  };
  for (const Row& row : rows) {
    for (std::size_t col = 0; col < kEffortColumns.size(); ++col) {
      SCOPED_TRACE(testing::Message() << builtinDialectName(row.table) << " column " << col);
      EXPECT_EQ(reasoningFields(row.table, kEffortColumns[col]), row.want[col]);
    }
  }
}

TEST(ReasoningFields, GeminiThinkingLevelByTraitAndBuffer) {
  const auto L = [](std::string x) { return R"("thinking_level":")" + x + "\""; };
  const std::array<std::string, 7> gemini3 = {L("low"), L("low"), L("low"), L("low"),
                                              L("medium"), L("high"), L("high")};
  const std::array<std::string, 7> older = {"", "", "", L("low"), L("high"), L("high"), L("high")};
  ModelTraits levels;
  levels.thinkingLevelFlag = true;
  for (std::size_t col = 0; col < kEffortColumns.size(); ++col) {
    SCOPED_TRACE(col);
    EXPECT_EQ(reasoningFields(BuiltinDialect::Gemini, kEffortColumns[col], levels), gemini3[col]);
    EXPECT_EQ(reasoningFields(BuiltinDialect::Gemini, kEffortColumns[col], {}), older[col]);
  }
  // In a generation config that already holds a member, the level follows a comma.
  const DialectTable t = builtinDialect(BuiltinDialect::Gemini);
  std::string config = R"("temperature":0.5)";
  t.writeReasoningFields(t.context, levels, {ReasoningEffort::High, true}, config);
  EXPECT_EQ(config, R"("temperature":0.5,"thinking_level":"high")");
}

TEST(ReasoningFields, NoBuiltinTableExtendsTheSystemTextForEffort) {
  for (int i = 0; i < 13; ++i) {
    const DialectTable t = builtinDialect(static_cast<BuiltinDialect>(i));
    std::string system = "sys";
    t.extendSystemTextWithEffort(t.context, {}, {ReasoningEffort::High, true}, system);
    EXPECT_EQ(system, "sys");
  }
}

// ---- Slot 3: Skill activation ---------------------------------------------------------------

constexpr std::string_view kBlock =
    "# Model-specific capability activation\n"
    "When one available Skill clearly matches the current request, invoking that Skill is a\n"
    "blocking requirement: call the `Skill` tool before any other tool or task response, then\n"
    "follow the returned instructions. Do not merely imitate, mention, or summarize the Skill.\n"
    "Do not call Skill when no listed description clearly matches, and never guess a name.";

std::string activate(BuiltinDialect which, std::string system, const ToolRoute& route) {
  const DialectTable t = builtinDialect(which);
  t.extendSystemTextWithRoute(t.context, {}, route, system);
  return system;
}

ToolRoute skillRoute(std::string_view name) {
  ToolRoute r;
  r.toolName = "Skill";
  r.argKey = "name";
  r.argValue = name;
  r.present = true;
  r.hasSkill = true;
  return r;
}

TEST(SkillActivation, AddsTheBlockOnlyWhereSkillsAreOffered) {
  const std::string skills = "Intro\n# Available skills\n- pdf";
  EXPECT_EQ(activate(BuiltinDialect::Glm, "plain text", {}), "plain text");
  EXPECT_EQ(activate(BuiltinDialect::Glm, skills, {}), skills + "\n\n" + std::string(kBlock));
  EXPECT_EQ(activate(BuiltinDialect::MessagesGlm, skills + "\n", {}),
            skills + "\n\n" + std::string(kBlock));
  ToolRoute hasSkill;
  hasSkill.hasSkill = true;
  EXPECT_EQ(activate(BuiltinDialect::Glm, "", hasSkill), "\n" + std::string(kBlock));
  // Non-GLM tables never touch the system text.
  EXPECT_EQ(activate(BuiltinDialect::OpenAi, skills, skillRoute("pdf")), skills);
  EXPECT_EQ(activate(BuiltinDialect::Messages, skills, skillRoute("pdf")), skills);
}

TEST(SkillActivation, AddsTheBlockOnce) {
  const std::string once = activate(BuiltinDialect::Glm, "# Available skills", skillRoute("pdf"));
  EXPECT_EQ(activate(BuiltinDialect::Glm, once, skillRoute("pdf")), once);
}

TEST(SkillActivation, RouteSentenceOnlyForAWellFormedSkillName) {
  const std::string base = "# Available skills\n";
  const std::string withBlock = base + "\n" + std::string(kBlock);
  EXPECT_EQ(activate(BuiltinDialect::Glm, base, skillRoute("pdf:fill_form-2")),
            withBlock +
                "\nThe immutable capability route selected the exact required-first Skill "
                "`pdf:fill_form-2`. On the first turn call `Skill` with "
                "`{\"name\":\"pdf:fill_form-2\"}`; after its result, continue normally.\n");
  const std::string longName(129, 'a');
  const std::string maxName(128, 'a');
  EXPECT_EQ(activate(BuiltinDialect::Glm, base, skillRoute(longName)), withBlock);
  EXPECT_NE(activate(BuiltinDialect::Glm, base, skillRoute(maxName)), withBlock);
  EXPECT_EQ(activate(BuiltinDialect::Glm, base, skillRoute("-pdf")), withBlock);
  EXPECT_EQ(activate(BuiltinDialect::Glm, base, skillRoute("pd f")), withBlock);
  EXPECT_EQ(activate(BuiltinDialect::Glm, base, skillRoute("")), withBlock);
  ToolRoute otherKey = skillRoute("pdf");
  otherKey.argKey = "skill";
  EXPECT_EQ(activate(BuiltinDialect::Glm, base, otherKey), withBlock);
  ToolRoute otherTool = skillRoute("pdf");
  otherTool.toolName = "skill";
  EXPECT_EQ(activate(BuiltinDialect::Glm, base, otherTool), withBlock);
}

// ---- Slot 4 ---------------------------------------------------------------------------------

TEST(DecideToolChoice, MessagesGlmForcesAnUnsatisfiedRoute) {
  const DialectTable glm = builtinDialect(BuiltinDialect::MessagesGlm);
  const DialectTable plain = builtinDialect(BuiltinDialect::Messages);
  ToolRoute route;
  route.toolName = "Skill";
  route.present = true;
  const ToolChoiceRequest given{"auto", "", true};
  const ToolChoiceRequest forced{"tool", "Skill", true};

  EXPECT_EQ(glm.decideToolChoice(glm.context, {}, route, false, {}), forced);
  EXPECT_EQ(glm.decideToolChoice(glm.context, {}, route, false, given), given);
  EXPECT_EQ(glm.decideToolChoice(glm.context, {}, route, true, {}), ToolChoiceRequest{});
  ToolRoute flagged = route;
  flagged.routeFlag = true;
  EXPECT_EQ(glm.decideToolChoice(glm.context, {}, flagged, false, {}), ToolChoiceRequest{});
  EXPECT_EQ(glm.decideToolChoice(glm.context, {}, ToolRoute{}, false, {}), ToolChoiceRequest{});
  // Every other table keeps the request as it is.
  EXPECT_EQ(plain.decideToolChoice(plain.context, {}, route, false, {}), ToolChoiceRequest{});
  EXPECT_EQ(plain.decideToolChoice(plain.context, {}, route, false, given), given);
}

// ---- Slot 5 ---------------------------------------------------------------------------------

TEST(ReasoningText, ReadsReasoningContentOfAChunk) {
  const DialectTable deepseek = builtinDialect(BuiltinDialect::DeepSeek);
  auto read = [&](std::string_view chunk) {
    return deepseek.reasoningTextOfChunk(deepseek.context, chunk);
  };
  using Text = std::optional<std::string>;
  EXPECT_THAT(read(R"({"delta":{"reasoning_content": "a\nb \"q\""}})"),
              IsOkAndHolds(Text("a\nb \"q\"")));
  EXPECT_THAT(read("{\"reasoning_content\":\t\r\n\v\f \"x\"}"), IsOkAndHolds(Text("x")));
  EXPECT_THAT(read(R"({"reasoning_content":""})"), IsOkAndHolds(Text()));
  EXPECT_THAT(read(R"({"reasoning_content":null})"), IsOkAndHolds(Text()));
  EXPECT_THAT(read(R"({"reasoning_content":"open)"), IsOkAndHolds(Text()));
  EXPECT_THAT(read("{\"reasoning_content\":\"a\x01\"}"), IsOkAndHolds(Text()));
  EXPECT_THAT(read(R"({"content":"x"})"), IsOkAndHolds(Text()));
  EXPECT_THAT(read(R"({"reasoning_content" :"x"})"), IsOkAndHolds(Text()));
  // The default OpenAI-style table reads no reasoning text at all.
  const DialectTable openai = builtinDialect(BuiltinDialect::OpenAi);
  EXPECT_THAT(openai.reasoningTextOfChunk(openai.context, R"({"reasoning_content":"x"})"),
              IsOkAndHolds(Text()));
}

TEST(FindJsonStringMember, FirstMemberOnly) {
  EXPECT_EQ(findJsonStringMember(R"({"k":"a\"b","k":"c"})", "k"), R"(a\"b)");
  EXPECT_EQ(findJsonStringMember(R"({"xk":"a","k":"b"})", "k"), "b");
  EXPECT_EQ(findJsonStringMember(R"({"k":1,"k":"b"})", "k"), std::nullopt);
  EXPECT_EQ(findJsonStringMember(R"({"k":"ends\)", "k"), std::nullopt);
}

// ---- Slots 6 and 7 --------------------------------------------------------------------------

TEST(FamilyPredicates, FollowTheGateAndJsonObjectFlags) {
  const DialectTable t = builtinDialect(BuiltinDialect::OpenAi);
  ModelTraits gated;
  gated.gateFlag = true;
  gated.jsonObjectOnly = true;
  const ModelTraits open{};
  const std::array<bool, 4> aGated = {false, true, false, false};
  const std::array<bool, 4> bGated = {false, true, false, false};
  const std::array<bool, 4> bOpen = {false, true, true, false};
  for (std::uint8_t s = 0; s < 4; ++s) {
    SCOPED_TRACE(int{s});
    EXPECT_EQ(t.familyPredicateA(t.context, gated, s), aGated[s]);
    EXPECT_TRUE(t.familyPredicateA(t.context, open, s));
    EXPECT_EQ(t.familyPredicateB(t.context, gated, s), bGated[s]);
    EXPECT_EQ(t.familyPredicateB(t.context, open, s), bOpen[s]);
  }
}

// ---- Slot 8: tool_choice per family ---------------------------------------------------------

struct Written {
  bool written;
  std::string text;
};

Written toolChoice(BuiltinDialect which, ToolChoiceRequest choice) {
  const DialectTable t = builtinDialect(which);
  Written w{false, ""};
  w.written = t.writeToolChoice(t.context, {}, choice, w.text).written;
  return w;
}

TEST(ToolChoice, OpenAiStyleForms) {
  struct Case {
    ToolChoiceRequest choice;
    std::string_view want;  // empty: not written
  };
  const Case cases[] = {
      {{"auto", "", true}, R"(,"tool_choice":"auto")"},
      {{"none", "", true}, R"(,"tool_choice":"none")"},
      {{"required", "", true}, R"(,"tool_choice":"required")"},
      {{"any", "", true}, R"(,"tool_choice":"required")"},
      {{"tool", "Read", true}, R"(,"tool_choice":{"type":"function","function":{"name":"Read"}})"},
      {{"tool", "a\"b", true}, R"(,"tool_choice":{"type":"function","function":{"name":"a\"b"}})"},
      {{"tool", "", true}, R"(,"tool_choice":"required")"},
      {{"Auto", "", true}, ""},
      {{"function", "Read", true}, ""},
      {{"auto", "", false}, ""},
  };
  for (BuiltinDialect which : {BuiltinDialect::OpenAi, BuiltinDialect::Glm, BuiltinDialect::Kimi,
                               BuiltinDialect::Mistral}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << builtinDialectName(which) << " " << c.choice.type);
      const Written w = toolChoice(which, c.choice);
      EXPECT_EQ(w.text, c.want);
      EXPECT_EQ(w.written, !c.want.empty());
    }
  }
}

TEST(ToolChoice, GeminiToolConfig) {
  const std::string head = R"(,"tool_config":{"function_calling_config":{"mode":)";
  struct Case {
    ToolChoiceRequest choice;
    std::string want;
  };
  const Case cases[] = {
      {{"auto", "", true}, head + R"("AUTO"}})"},
      {{"any", "", true}, head + R"("ANY"}})"},
      {{"required", "x", true}, head + R"("ANY"}})"},
      {{"tool", "", true}, head + R"("ANY"}})"},
      {{"tool", "Read", true}, head + R"("ANY","allowed_function_names":["Read"]}})"},
      {{"none", "", true}, head + R"("NONE"}})"},
      {{"other", "", true}, ""},
      {{"auto", "", false}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.choice.type);
    const Written w = toolChoice(BuiltinDialect::Gemini, c.choice);
    EXPECT_EQ(w.text, c.want);
    EXPECT_EQ(w.written, !c.want.empty());
  }
}

TEST(ToolChoice, MessagesAndNoneTablesWriteNothing) {
  for (BuiltinDialect which :
       {BuiltinDialect::Messages, BuiltinDialect::MessagesGlm, BuiltinDialect::None}) {
    const Written w = toolChoice(which, {"tool", "Read", true});
    EXPECT_FALSE(w.written);
    EXPECT_EQ(w.text, "");
  }
}

// ---- Slot 9: response_format per family -----------------------------------------------------

Written responseFormat(std::string_view model, WireFamily family, ResponseFormatRequest format,
                       std::string start = "") {
  const DialectTable t = selectDialect(family, model);
  Written w{false, std::move(start)};
  w.written = t.writeResponseFormat(t.context, effectiveTraits(t, family, model), format, w.text)
                  .written;
  return w;
}

TEST(ResponseFormat, PerFamily) {
  const std::string schema = R"({"type":"object","properties":{}})";
  const std::string object = R"(,"response_format":{"type":"json_object"})";
  const std::string withSchema =
      R"(,"response_format":{"type":"json_schema","json_schema":{"name":"response","schema":)" +
      schema + "}}";
  const ResponseFormatRequest asSchema{schema, ResponseFormatKind::JsonSchema, true};
  const ResponseFormatRequest asObject{std::nullopt, ResponseFormatKind::JsonObject, true};
  const ResponseFormatRequest schemaless{std::nullopt, ResponseFormatKind::JsonSchema, true};
  const ResponseFormatRequest none{std::nullopt, ResponseFormatKind::None, true};
  const ResponseFormatRequest absent{schema, ResponseFormatKind::JsonSchema, false};

  EXPECT_EQ(responseFormat("gpt-4o", kOai, asSchema).text, withSchema);
  EXPECT_EQ(responseFormat("deepseek-chat", kOai, asSchema).text, withSchema);
  EXPECT_EQ(responseFormat("gpt-4o", kOai, asObject).text, object);
  EXPECT_EQ(responseFormat("gpt-4o", kOai, schemaless).text, object);
  EXPECT_FALSE(responseFormat("gpt-4o", kOai, none).written);
  EXPECT_FALSE(responseFormat("gpt-4o", kOai, absent).written);
  // GLM takes a JSON schema request only as a plain JSON object.
  EXPECT_EQ(responseFormat("glm-4.6", kOai, asSchema).text, object);
  // Gemini gets only the JSON MIME type, as a generation-config member.
  const std::string mime = R"("response_mime_type":"application/json")";
  EXPECT_EQ(responseFormat("gemini-3-pro", kGem, asSchema).text, mime);
  EXPECT_EQ(responseFormat("gemini-3-pro", kGem, asObject, R"("a":1)").text, R"("a":1,)" + mime);
  EXPECT_FALSE(responseFormat("gemini-3-pro", kGem, none).written);
  EXPECT_FALSE(responseFormat("gemini-3-pro", kGem, absent).written);
  // The messages API carries no response format.
  EXPECT_FALSE(responseFormat("zoziri-opus-4-6", kMsg, asSchema).written);
}

// ---- Slots 10 and 11 ------------------------------------------------------------------------

TEST(PromptCacheKeyAndParallelToolCalls, OnlyForTheFamiliesThatTakeThem) {
  struct Case {
    std::string_view model;
    bool cacheKey;
    bool parallel;
  };
  const Case cases[] = {
      {"kimi-k2", true, false},      {"kimi-k3", true, false},     {"moonshot-v1", true, false},
      {"mistral-large", false, true}, {"glm-4.6", false, false},   {"deepseek-chat", false, false},
      {"qwen3-max", false, false},   {"minimax-m3", false, false}, {"minimax-01", false, false},
      {"gpt-4o", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const DialectTable t = selectDialect(kOai, c.model);
    const ModelTraits traits = effectiveTraits(t, kOai, c.model);
    std::string body;
    t.writePromptCacheKey(t.context, traits, std::string_view("k\"1"), body);
    EXPECT_EQ(body, c.cacheKey ? R"(,"prompt_cache_key":"k\"1")" : "");
    body.clear();
    t.writePromptCacheKey(t.context, traits, std::string_view(""), body);
    EXPECT_EQ(body, c.cacheKey ? R"(,"prompt_cache_key":"")" : "");
    body.clear();
    t.writePromptCacheKey(t.context, traits, std::nullopt, body);
    EXPECT_EQ(body, "");
    t.writeParallelToolCalls(t.context, traits, {false, true}, body);
    EXPECT_EQ(body, c.parallel ? R"(,"parallel_tool_calls":false)" : "");
    body.clear();
    t.writeParallelToolCalls(t.context, traits, {true, true}, body);
    EXPECT_EQ(body, c.parallel ? R"(,"parallel_tool_calls":true)" : "");
    body.clear();
    t.writeParallelToolCalls(t.context, traits, {true, false}, body);
    EXPECT_EQ(body, "");
  }
}

// ---- Slot 12 --------------------------------------------------------------------------------

TEST(ImageBlock, PerTable) {
  const ImageData image{"image/png", "iVBO+/=="};
  struct Case {
    BuiltinDialect table;
    bool handled;
    std::string_view want;
  };
  const Case cases[] = {
      {BuiltinDialect::Messages, true,
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO+/=="}})"},
      {BuiltinDialect::MessagesGlm, true,
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO+/=="}})"},
      {BuiltinDialect::Gemini, true,
       R"({"inline_data":{"mime_type":"image/png","data":"iVBO+/=="}})"},
      {BuiltinDialect::OpenAi, true,
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO+/=="}})"},
      {BuiltinDialect::Qwen, true,
       R"({"type":"image_url","image_url":{"url":"data:image/png;base64,iVBO+/=="}})"},
      {BuiltinDialect::None, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(builtinDialectName(c.table));
    const DialectTable t = builtinDialect(c.table);
    std::string out;
    EXPECT_EQ(t.writeImageBlock(t.context, {}, image, out).handled, c.handled);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ImageBlock, DataUrlEscapesBothParts) {
  std::string out;
  writeDataUrl({"image/\"x\\", "ab\ncd"}, out);
  EXPECT_EQ(out, R"(data:image/\"x\\;base64,ab\ncd)");
}

// ---- Lookups --------------------------------------------------------------------------------

DialectTable overridingLookup(const void* context, WireFamily family, std::string_view model) {
  DialectTable t = selectDialect(family, model);
  t.imageInputOverride = {*static_cast<const bool*>(context), true};
  t.context = 7;
  return t;
}

TEST(DialectLookup, BuiltinAndHostLookups) {
  const DialectLookup builtin = builtinDialectLookup();
  EXPECT_EQ(lookupDialect(builtin, kOai, "glm-4.6"), builtinDialect(BuiltinDialect::Glm));
  EXPECT_EQ(lookupDialect(DialectLookup{}, kMsg, "glm-4.6"),
            builtinDialect(BuiltinDialect::MessagesGlm));

  const bool accepts = true;
  const DialectLookup host{&accepts, &overridingLookup};
  const DialectTable t = lookupDialect(host, kOai, "gpt-4");
  EXPECT_EQ(t.context, 7u);
  EXPECT_FALSE(classifyModelTraits(kOai, "gpt-4").imageInput);
  EXPECT_TRUE(effectiveTraits(t, kOai, "gpt-4").imageInput);
}

}  // namespace
}  // namespace engine::providers
