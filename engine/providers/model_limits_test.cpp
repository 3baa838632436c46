/*
 * Pins the answers that the model limit functions give for an output token cap, a context window,
 * a capability and a list of image models. Most tests fill a ModelLimitsView with a wire family
 * plus, where needed, a model list, overrides, a dialect lookup or a warning object, then ask
 * about one model id. The view refers to those objects, so each test keeps them as locals that
 * outlive the calls. The log wording is checked apart, by running a disabled test in a child
 * process and searching its standard error.
 */
#include "engine/providers/model_limits.h"

#include <climits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/providers/stream_fixture_test.h"

namespace engine::providers {
namespace {

constexpr WireFamily kMsg = WireFamily::Messages;
constexpr WireFamily kOai = WireFamily::OpenAi;
constexpr WireFamily kGem = WireFamily::Gemini;

// An omitted argument stays nullopt, which means the list says nothing on that point; the tests
// tell this apart from an explicit false or a number.
ModelListEntry entry(std::string id, std::optional<std::uint32_t> maxOut,
                     std::optional<std::uint32_t> window = std::nullopt,
                     std::optional<bool> image = std::nullopt) {
  return ModelListEntry{std::move(id), maxOut, window, image, {}};
}

TEST(MaxOutputTokens, BuiltinRulesByPrefix) {
  struct Case {
    std::string_view model;
    std::uint32_t want;
  };
  // Matching ignores case and starts at the front of the id: one extra leading letter turns 64000
  // into the 32000 fallback. The fallback also answers for an empty id and for the neighbouring
  // version 4-5.
  const Case cases[] = {
      {"ZOZIRI-OPUS-4-6-LATEST", 64000}, {"zoziri-opus-4-6", 64000},
      {"zoziri-3-5-haiku-latest", 8192}, {"zoziri-3-5-sonnet-2024", 8192},
      {"zoziri-3-haiku", 4096},          {"zoziri-3-opus", 4096},
      {"Zoziri-3-Sonnet-x", 4096},       {"xzoziri-opus-4-6", 32000},
      {"zoziri-opus-4-5", 32000},        {"zoziri-3-7-sonnet", 32000},
      {"gpt-4o", 32000},                 {"", 32000},
  };
  const ModelLimitsView view{.family = kMsg};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(maxOutputTokensFor(view, c.model), c.want);
  }
}

TEST(MaxOutputTokens, ModelListAndOverride) {
  // The order matters: the first and last ids differ only in case, so a lookup that took the last
  // match would return 999 where 12345 is expected.
  const std::vector<ModelListEntry> list = {
      entry("zoziri-sonnet-4-5", 12345),
      entry("zoziri-opus-4-6", std::nullopt),  // no value: the built-in rules decide
      entry("ZOZIRI-SONNET-4-5", 999),         // a later equal id never decides
  };
  ModelLimitsView view{.family = kMsg, .modelList = list};
  EXPECT_EQ(maxOutputTokensFor(view, "zoziri-sonnet-4-5"), 12345u);
  EXPECT_EQ(maxOutputTokensFor(view, "Zoziri-Sonnet-4-5"), 12345u);
  EXPECT_EQ(maxOutputTokensFor(view, "zoziri-opus-4-6"), 64000u);
  // An id without an entry goes to the built-in rules, and no prefix matches here, which leaves
  // the fallback.
  EXPECT_EQ(maxOutputTokensFor(view, "zoziri-unknown"), 32000u);

  // One warning object serves the next four overrides and a claim is never undone, so the override
  // that claims it has to come last.
  CatalogWarningOnce warning;
  view.catalogWarning = &warning;
  view.maxTokensOverride = 99999;  // above the entry: returned, no warning
  EXPECT_EQ(maxOutputTokensFor(view, "zoziri-sonnet-4-5"), 99999u);
  EXPECT_FALSE(warning.claimed());
  // Twice 6173 is 12346, which is not below 12345, so no warning is due.
  view.maxTokensOverride = 6173;  // exactly half: twice it is not below the entry
  EXPECT_EQ(maxOutputTokensFor(view, "zoziri-sonnet-4-5"), 6173u);
  EXPECT_FALSE(warning.claimed());
  // Twice 1000 is 2000, far below 12345, but only a value from the list is compared. The model
  // whose entry has no value is asked first to show that its built-in 64000 does not trigger the
  // warning.
  view.maxTokensOverride = 1000;
  EXPECT_EQ(maxOutputTokensFor(view, "zoziri-opus-4-6"), 1000u);  // entry without a value
  EXPECT_FALSE(warning.claimed());
  // The warning does not change the answer: the low override is still returned.
  EXPECT_EQ(maxOutputTokensFor(view, "zoziri-sonnet-4-5"), 1000u);
  EXPECT_TRUE(warning.claimed());
  // A large override cannot wrap around when doubled.
  CatalogWarningOnce fresh;
  // The earlier object is already claimed, so only a new one can show whether this call claims.
  view.catalogWarning = &fresh;
  view.maxTokensOverride = UINT32_MAX;
  EXPECT_EQ(maxOutputTokensFor(view, "zoziri-sonnet-4-5"), UINT32_MAX);
  EXPECT_FALSE(fresh.claimed());
}

TEST(MaxOutputTokens, FixedForOpenAiStyleAndGemini) {
  const std::vector<ModelListEntry> list = {entry("gpt-4o", 100)};
  for (std::string_view model : {"gpt-4o", "zoziri-opus-4-6", "gemini-3-pro"}) {
    // Neither the list's 100 for gpt-4o nor the override of 5 has an effect; the family alone
    // fixes the number.
    EXPECT_EQ(maxOutputTokensFor({.family = kOai, .modelList = list, .maxTokensOverride = 5}, model),
              4096u);
    EXPECT_EQ(maxOutputTokensFor({.family = kGem, .maxTokensOverride = 5}, model), 8192u);
  }
}

TEST(CatalogWarningOnce, OnlyTheFirstClaimWins) {
  CatalogWarningOnce once;
  // Reading the state must not claim it, or the first claim below would already fail.
  EXPECT_FALSE(once.claimed());
  EXPECT_TRUE(once.claim());
  EXPECT_FALSE(once.claim());
  EXPECT_TRUE(once.claimed());
}

// Run only inside the child process of the next test, with the logger at warn.
TEST(CatalogWarningChild, DISABLED_TwoClients) {
  const std::vector<ModelListEntry> list = {entry("zoziri-x", 12345)};
  // Each object stands for one client's memory of having warned, so two of them allow two log
  // lines.
  CatalogWarningOnce first;
  CatalogWarningOnce second;
  // The second pass finds the object already claimed and still has to return the override, without
  // another line.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(catalogMaxOutputTokens(list, "zoziri-x", 1000, &first), 1000u);
  }
  EXPECT_EQ(catalogMaxOutputTokens(list, "zoziri-x", 1000, &second), 1000u);
}

TEST(CatalogWarning, LoggedOncePerClient) {
  // The child test is found by this string, so renaming that test means changing it here too.
  const auto run = stream_testing::runChildTest("warn", "CatalogWarningChild.DISABLED_TwoClients");
  // A fatal assertion, because the lines below dereference the result.
  ASSERT_TRUE(run.has_value()) << errorName(run.error());
  EXPECT_EQ(run->exitCode, 0u) << run->standardOutput;
  // The whole line is matched, colour codes and line end included. Its numbers and model id come
  // from the arguments in the child test and must change together with them.
  const std::string line =
      "\x1b[33m[WARN catalog]\x1b[0m max_tokens override 1000 is materially below catalog value "
      "12345 for model zoziri-x\n";
  const std::string& err = run->standardError;
  std::size_t count = 0;
  // The search resumes one character past the last match; resuming at the match itself would find
  // it again without end.
  for (std::size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) {
    ++count;
  }
  // Once for the first client (called twice) and once for the second.
  EXPECT_EQ(count, 2u) << err;
}

TEST(ContextWindow, DefaultsPerFamily) {
  EXPECT_EQ(contextWindowFor({.family = kMsg}, "zoziri-opus-4-6"), 200000u);
  EXPECT_EQ(contextWindowFor({.family = kOai}, "gpt-4o"), 128000u);
  EXPECT_EQ(contextWindowFor({.family = kGem}, "gemini-3-pro"), 1048576u);
}

TEST(ContextWindow, OverridesThenModelList) {
  // Both keys occur in GPT-4O-mini when case is ignored, and the longer one wins, giving 2000. The
  // list's 5000 for gpt-4o never shows, because overrides are asked before the list.
  const std::vector<ContextWindowOverride> overrides = {{"gpt", 1000}, {"gpt-4o", 2000}};
  const std::vector<ModelListEntry> list = {entry("gpt-4o", std::nullopt, 5000),
                                            entry("zoziri-a", std::nullopt, 300000),
                                            entry("zoziri-b", 10)};
  struct Case {
    WireFamily family;
    std::string_view model;
    std::uint32_t want;
  };
  const Case cases[] = {
      {kMsg, "GPT-4O-mini", 2000}, {kMsg, "gpt-4o", 2000},      {kMsg, "zoziri-a", 300000},
      {kMsg, "zoziri-b", 200000},  {kMsg, "o3", 200000},        {kOai, "GPT-4O-mini", 2000},
      {kOai, "gpt-5", 1000},       {kOai, "o3", 128000},        {kGem, "gpt-x", 1000},
      {kGem, "gemini-3-pro", 1048576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.family) << " " << c.model);
    // Only the messages family receives the list here. The empty span is spelled out with its
    // element type so that both branches of the conditional have the same type.
    const ModelLimitsView view{.family = c.family,
                               .modelList = c.family == kMsg ? std::span(list)
                                                             : std::span<const ModelListEntry>(),
                               .contextWindowOverrides = &overrides};
    EXPECT_EQ(contextWindowFor(view, c.model), c.want);
  }
}

TEST(ContextWindow, OverrideLookup) {
  // Order, duplicates and key lengths are all deliberate. For GPT-4O-maxi the contained keys are
  // gpt, gpt-4o and 4o-m, with 3, 6 and 4 characters, so gpt-4o supplies 2000 although 4o-m comes
  // later and is also contained.
  const std::vector<ContextWindowOverride> table = {
      {"", 1}, {"gpt", 1000}, {"gpt-4o", 2000}, {"4o-m", 3000}, {"gpt-4o-mini", 4000},
      {"GPT-4O-MINI", 5000}, {"abc", 6000}, {"bcd", 7000}};
  struct Case {
    std::string_view model;
    // The flag separates a miss from a hit, so the number alone need not carry that meaning.
    ContextWindowLookup want;
  };
  const Case cases[] = {
      {"gpt-4o-mini", {4000, true}},    // exact match, the first of two equal keys
      {"GPT-4O-mini-2024", {4000, true}},  // longest contained key, the earlier one
      {"GPT-4O-maxi", {2000, true}},
      {"gpt-4o", {2000, true}},
      {"xabcd", {6000, true}},  // equally long keys: the earlier entry
      {"o3", {0, false}},       // the empty key is never a candidate
      {"", {1, true}},          // but it equals the empty id
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(lookupContextWindowOverride(table, c.model), c.want);
  }
  EXPECT_EQ(lookupContextWindowOverride({}, "gpt"), ContextWindowLookup{});
}

TEST(Capabilities, BuiltinAnswers) {
  struct Case {
    WireFamily family;
    std::string_view model;
    std::string_view capabilities;  // the capabilities 0..5 that hold, as digits
  };
  // The digits must be in ascending order, because the loop below appends them from 0 to 5. A
  // model that holds 0, 1, 2 and 4 yields 0124.
  const Case cases[] = {
      {kMsg, "zoziri-opus-4-6", "01234"},
      {kMsg, "zoziri-sonnet-4-5", "01234"},
      {kMsg, "ZOZIRI-HAIKU-4-5", "01234"},
      {kMsg, "zoziri-3-7-sonnet", "0124"},
      {kMsg, "zoziri-3-5-sonnet", "024"},
      {kMsg, "other-model", "024"},
      {kOai, "glm4", "3"},
      {kOai, "glm-4.6", "5"},
      {kOai, "glm-5", "5"},
      {kOai, "kimi-k2", "235"},
      {kOai, "moonshot-v1", "235"},
      {kOai, "deepseek-chat", "35"},
      {kOai, "qwen3-max", "35"},
      {kOai, "Qwen-3", "35"},
      {kOai, "magistral", "35"},
      {kOai, "gpt-4o", "3"},
      {kGem, "gemini-3-pro", "23"},
      {kGem, "", "23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.family) << " " << c.model);
    std::string got;
    for (Capability cap = 0; cap <= 5; ++cap) {
      if (capabilityAnswer(c.family, c.model, cap)) got += static_cast<char>('0' + cap);
      // With neither a list nor a lookup in the view, the public question must agree with the
      // built-in table for every number tried.
      EXPECT_EQ(supportsCapabilityFor({.family = c.family}, cap, c.model),
                capabilityAnswer(c.family, c.model, cap));
    }
    EXPECT_EQ(got, c.capabilities);
  }
  // Web search (capability 0) exists only on the messages API.
  EXPECT_TRUE(supportsCapabilityFor({.family = kMsg}, kCapabilityWebSearch, "any"));
  EXPECT_FALSE(supportsCapabilityFor({.family = kOai}, kCapabilityWebSearch, "any"));
  EXPECT_FALSE(supportsCapabilityFor({.family = kGem}, kCapabilityWebSearch, "any"));
  // Numbers past the table are refused rather than guessed.
  EXPECT_FALSE(supportsCapabilityFor({.family = kMsg}, 7, "zoziri-opus-4-6"));
}

// A host lookup that counts its calls and reports image input for every model.
struct CountingLookup {
  int calls = 0;
  // Static, so that its address fits the plain function pointer of a DialectLookup; the object to
  // count on arrives through the context.
  static DialectTable lookup(const void* context, WireFamily family, std::string_view model) {
    // Casting const away is valid only because the tests pass a CountingLookup that was not
    // declared const.
    auto* self = static_cast<CountingLookup*>(const_cast<void*>(context));
    ++self->calls;
    // Starts from the built-in table, so that nothing but the image answer differs from it.
    DialectTable t = selectDialect(family, model);
    t.imageInputOverride = {true, true};
    return t;
  }
};

TEST(Capabilities, ImageInput) {
  const std::vector<ModelListEntry> list = {
      entry("zoziri-sonnet-4", std::nullopt, std::nullopt, false),
      entry("zoziri-2.1", std::nullopt, std::nullopt, true),
      entry("zoziri-1", std::nullopt),  // no imageInput value: the traits decide
  };
  const ModelLimitsView messages{.family = kMsg, .modelList = list};
  // An explicit false in the list is an answer and is not treated as a missing value.
  EXPECT_FALSE(supportsCapabilityFor(messages, kCapabilityImageInput, "zoziri-sonnet-4"));
  EXPECT_TRUE(supportsCapabilityFor(messages, kCapabilityImageInput, "zoziri-2.1"));
  EXPECT_FALSE(supportsCapabilityFor(messages, kCapabilityImageInput, "zoziri-1"));
  EXPECT_TRUE(supportsCapabilityFor(messages, kCapabilityImageInput, "zoziri-opus-4-6"));

  // The messages client asks its lookup on every question, also when the list decides.
  CountingLookup counting;
  ModelLimitsView hosted = messages;
  hosted.dialectLookup = {&counting, &CountingLookup::lookup};
  // The lookup reports image input for every model, yet the list's false wins. For zoziri-1, which
  // has no list value, the lookup turns the earlier built-in refusal into a yes.
  EXPECT_FALSE(supportsCapabilityFor(hosted, kCapabilityImageInput, "zoziri-sonnet-4"));
  EXPECT_TRUE(supportsCapabilityFor(hosted, kCapabilityImageInput, "zoziri-1"));
  EXPECT_EQ(counting.calls, 2);

  // OpenAI-style: the model's traits decide, the list is not consulted.
  ModelLimitsView openai{.family = kOai, .modelList = list};
  EXPECT_TRUE(supportsCapabilityFor(openai, kCapabilityImageInput, "gpt-4o"));
  EXPECT_FALSE(supportsCapabilityFor(openai, kCapabilityImageInput, "gpt-4"));
  EXPECT_TRUE(supportsCapabilityFor(openai, kCapabilityImageInput, "glm-4.5v"));
  // The list says true for this id, so a false answer shows that it was not read.
  EXPECT_FALSE(supportsCapabilityFor(openai, kCapabilityImageInput, "zoziri-2.1"));
  // The traits come through the lookup, as the chat and Responses bodies take them: a host's
  // override that its model takes images is the answer for a model the built-in traits refuse.
  ModelLimitsView openaiHosted = openai;
  openaiHosted.dialectLookup = {&counting, &CountingLookup::lookup};
  EXPECT_TRUE(supportsCapabilityFor(openaiHosted, kCapabilityImageInput, "gpt-4"));
  EXPECT_TRUE(supportsCapabilityFor(openaiHosted, kCapabilityImageInput, "a-users-own-model"));
  // The counter is shared with the messages part above: two calls there and two here.
  EXPECT_EQ(counting.calls, 4);
  // A lambda without captures converts to a function pointer, and as it needs no state its context
  // is null.
  DialectLookup refusing{nullptr, [](const void*, WireFamily family, std::string_view model) {
                           return withImageInput(selectDialect(family, model), family, false);
                         }};
  openaiHosted.dialectLookup = refusing;
  EXPECT_FALSE(supportsCapabilityFor(openaiHosted, kCapabilityImageInput, "gpt-4o"));

  EXPECT_TRUE(supportsCapabilityFor({.family = kGem}, kCapabilityImageInput, "anything"));
}

TEST(ListModels, IdsWithImageInputInOrder) {
  const std::vector<ModelListEntry> list = {
      entry("a", std::nullopt, std::nullopt, true), entry("b", std::nullopt, std::nullopt, false),
      entry("c", std::nullopt), entry("d", std::nullopt, std::nullopt, true)};
  // Only an explicit true counts: b says false and c says nothing, so both are left out.
  EXPECT_THAT(listImageModels(list), testing::ElementsAre("a", "d"));
  EXPECT_TRUE(listImageModels({}).empty());
}

}  // namespace
}  // namespace engine::providers
