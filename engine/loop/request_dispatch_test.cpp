/*
 * Checks the attempt limit, the request fingerprints and the prompt-cache break reasons that are
 * computed from those fingerprints. The limit and the break reasons are tested with tables of
 * inputs and expected results, and the scoped trace names the failing row. The fingerprint test
 * changes one input at a time and compares against a base value.
 */
#include "engine/loop/request_dispatch.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/loop/stream_end.h"
#include "tests/support/matchers.h"

namespace engine::loop {
namespace {

TEST(AttemptBudget, ParsesTheVariableOrFallsBackToTen) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint32_t want;
  };
  // The rows cover unset and empty text, signs, underscore placement and both sides of the 32-bit
  // limit: 4294967295 is accepted and 4294967296 falls back to 10. A zero is a real value, with or
  // without a minus sign, while "-1" and the leading space of " 5" make the text invalid.
  const Case cases[] = {
      {std::nullopt, 10}, {"", 10},  {"abc", 10}, {"-1", 10},   {"+5", 5},
      {"2_0", 20},        {"0", 0},  {"-0", 0},   {"-00", 0},   {"_5", 10},
      {"5_", 10},         {"1__0", 10}, {"4294967295", 4294967295u}, {"4294967296", 10},
      {"+", 10},          {" 5", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    EXPECT_EQ(attemptBudget(false, c.value), c.want);
  }
}

TEST(AttemptBudget, PaidRequestsGetThreeWhateverTheVariableSays) {
  EXPECT_EQ(attemptBudget(true, std::nullopt), 3u);
  // Without payment "0" would give 0, so this shows that the variable cannot lower the paid limit
  // either.
  EXPECT_EQ(attemptBudget(true, "0"), 3u);
  EXPECT_EQ(attemptBudget(true, "50"), 3u);
}

providers::ToolDefinition tool(std::string_view name, std::string_view description) {
  providers::ToolDefinition d;
  d.name = name;
  d.description = description;
  return d;
}

TEST(RequestFingerprints, EqualForEqualRequestsAndSensitiveToEachPart) {
  const std::vector<providers::ToolDefinition> tools{tool("Read", "reads"), tool("Grep", "greps")};
  const RequestFingerprints base = requestFingerprints("m", "system", tools);
  EXPECT_EQ(requestFingerprints("m", "system", tools), base);

  // Same names in the same order with one description changed, so the schema hash must move while
  // the names hash stays.
  const std::vector<providers::ToolDefinition> redescribed{tool("Read", "reads files"),
                                                           tool("Grep", "greps")};
  const RequestFingerprints changed = requestFingerprints("m", "system", redescribed);
  EXPECT_NE(changed.toolSchemaHash, base.toolSchemaHash);
  EXPECT_EQ(changed.modelHash, base.modelHash);
  EXPECT_EQ(changed.systemPromptHash, base.systemPromptHash);
  // A description is not part of the names.
  EXPECT_EQ(toolNamesHash(redescribed), toolNamesHash(tools));
  EXPECT_NE(requestFingerprints("other", "system", tools).modelHash, base.modelHash);
  EXPECT_NE(requestFingerprints("m", "other", tools).systemPromptHash, base.systemPromptHash);
}

TEST(PromptCacheBreak, DropsBelowTheThresholdsAreNoBreak) {
  const RequestFingerprints same{1, 2, 3};
  struct Case {
    std::uint64_t prev;
    std::uint64_t cur;
    bool brk;
  };
  // A break needs a drop of at least 2000 tokens and at least 5 % together. The first row loses 19
  // % but only 1900 tokens, the second loses 4000 tokens but only 4 %, and the third meets both
  // limits exactly. The last row rises, which must not be taken for a huge unsigned drop.
  const Case cases[] = {
      {10000, 8100, false},    // drop 1900
      {100000, 96000, false},  // drop 4000, 4 %
      {40000, 38000, true},    // drop 2000, 5 %
      {40000, 40000, false},
      {2000, 0, true},
      {1000, 5000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prev);
    const PromptCacheBaseline baseline{.present = true, .cacheReadTokens = c.prev, .fingerprints = same};
    EXPECT_EQ(promptCacheBreakReason(baseline, c.cur, same).has_value(), c.brk);
  }
  // A default baseline stands for no earlier request to compare with, so no reason may come back.
  EXPECT_FALSE(promptCacheBreakReason(PromptCacheBaseline{}, 0, same).has_value());
}

TEST(PromptCacheBreak, ReasonFollowsTheFirstFingerprintThatDiffers) {
  const PromptCacheBaseline baseline{.present = true, .cacheReadTokens = 50000,
                                     .fingerprints = RequestFingerprints{1, 2, 3}};
  struct Case {
    RequestFingerprints now;
    std::string_view reason;
  };
  // Rows with several differences pin the precedence: model, then system prompt, then tool
  // schemas. The read count falls from 50000 to 10000 in each, far past both thresholds, so a
  // reason is due even when the fingerprints match.
  const Case cases[] = {
      {{9, 9, 9}, "model changed"},
      {{1, 9, 9}, "system prompt changed"},
      {{1, 2, 3}, "prompt unchanged (likely TTL expiry or server-side)"},
      {{1, 2, 9}, "tool schemas changed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(promptCacheBreakReason(baseline, 10000, c.now), std::optional<std::string_view>(c.reason));
  }
}

}  // namespace
}  // namespace engine::loop
