/*
 * Pins the exact results of the agent helpers: definition lookup, elided lists, keyword matching,
 * model and permission-mode resolution, the max_turns reader and the Task description. The larger
 * tests are tables run in one loop, with a scoped trace naming the row that fails. The refusal
 * test instead has a disabled test run separately and checks the error output it leaves.
 */
#include "engine/tools/agents/agent_definitions.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/log_capture_test.h"
#include "engine/tools/search/tool_search.h"
#include "tests/support/matchers.h"

namespace engine::tools::agents {
namespace {

using ::testing::HasSubstr;

TEST(FindAgentDefinition, ExactNameOnly) {
  std::vector<AgentDefinition> entries(3);
  entries[0].name = "Explore";
  entries[1].name = "general-purpose";
  entries[2].name = "general-purpose";
  // Two entries share this name. The comparison is by address, so it shows that the first one wins
  // and that the result points into the caller's list.
  EXPECT_EQ(findAgentDefinition(entries, "general-purpose"), &entries[1]);
  EXPECT_EQ(findAgentDefinition(entries, "General-purpose"), nullptr);
  EXPECT_EQ(findAgentDefinition(entries, "general-purpose "), nullptr);
  EXPECT_EQ(findAgentDefinition({}, "Explore"), nullptr);
}

TEST(AppendElidedList, EndsACutList) {
  std::string text = "a, b";
  appendElidedList(text, 12);
  EXPECT_EQ(text, "a, b, \xE2\x80\xA6 (12 more)");
}

TEST(ToolQueryMatches, KeywordsAtSpacesTabsAndCommas) {
  EXPECT_TRUE(matchesAllKeywords("read,FILE", "ReadFile", ""));
  // Separators alone leave no keyword, and that counts as no match rather than as a match for
  // everything.
  EXPECT_FALSE(matchesAllKeywords(" ,\t,", "ReadFile", "reads a file"));
}

TEST(IsReadOnlyAgentType, ExploreAndPlanOnly) {
  EXPECT_TRUE(isReadOnlyAgentType("Explore"));
  EXPECT_TRUE(isReadOnlyAgentType("Plan"));
  EXPECT_FALSE(isReadOnlyAgentType("explore"));
  EXPECT_FALSE(isReadOnlyAgentType("general-purpose"));
}

TEST(ResolveSubagentModel, AliasesInheritAndTiers) {
  const ModelTierTable tiers{{{"small-model", 1}, {"mid-model", std::nullopt}, {"big-model", 4}}};
  ModelTierTable effortOnly = tiers;
  effortOnly[2] = {"", 3};
  struct Case {
    const char* name;
    const ModelTierTable* tiers;
    std::string requested;
    std::string definition;
    SubagentModel want;
  };
  // Tier aliases ignore case, while inherit counts only in lower case, so Inherit passes through
  // as a model name. A request of inherit falls back to the definition: haiku then selects slot 0
  // and gives small-model with effort 1. Without a table an alias resolves to nothing, yet another
  // name still passes through.
  const Case kCases[] = {
      {"OPUS picks tier 2", &tiers, "OPUS", "", {"big-model", 4}},
      {"High picks tier 2", &tiers, "", "High", {"big-model", 4}},
      {"alias with a suffix is a name", &tiers, "opus-4", "", {"opus-4", std::nullopt}},
      {"Inherit is a model name", &tiers, "Inherit", "haiku", {"Inherit", std::nullopt}},
      {"inherit defers to the definition", &tiers, "inherit", "haiku", {"small-model", 1}},
      {"definition inherit", &tiers, "", "inherit", {}},
      {"nothing named", &tiers, "", "", {}},
      {"haiku without a table", nullptr, "haiku", "big", {}},
      {"name without a table", nullptr, "custom", "", {"custom", std::nullopt}},
      {"tier with effort but no name", &effortOnly, "opus", "", {std::nullopt, 3}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveSubagentModel(c.tiers, c.requested, c.definition), c.want);
  }
}

TEST(ParseMaxTurns, DigitsAfterTheKey) {
  struct Case {
    const char* input;
    std::optional<std::uint64_t> want;
  };
  // A space or tab may stand before the digits, but not a line feed, and nothing may stand between
  // key and colon. Reading stops at the first non-digit, so 2.5 gives 2. The largest 64-bit value
  // is accepted, and one more gives no value instead of wrapping round. The first key in the text
  // wins, even inside a nested object, hence 4 and not 9.
  const Case kCases[] = {
      {R"({"max_turns": 12})", 12},
      {R"({"max_turns":\t7})", std::nullopt},  // a backslash and t, not a tab
      {"{\"max_turns\":\t7}", 7},
      {"{\"max_turns\":\n5}", std::nullopt},
      {R"({"max_turns" : 5})", std::nullopt},
      {R"({"max_turns":"5"})", std::nullopt},
      {R"({"max_turns":-1})", std::nullopt},
      {R"({"max_turns":null})", std::nullopt},
      {R"({"max_turns":2.5})", 2},
      {R"({"max_turns":18446744073709551615})", 18446744073709551615ull},
      {R"({"max_turns":18446744073709551616})", std::nullopt},
      {R"({"turns":3})", std::nullopt},
      {R"({"a":{"max_turns":4},"max_turns":9})", 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parseMaxTurns(c.input), c.want);
  }
}

TEST(ResolveSubagentPermissionMode, CodesAndRefusals) {
  std::vector<PermissionRuleSource> sources(2);
  // Only the second source disables auto, so the refusal row shows that one source in the list is
  // enough.
  sources[1].autoDisabled = true;
  std::vector<PermissionRuleSource> noBypass(1);
  noBypass[0].bypassDisabled = true;
  const std::span<const PermissionRuleSource> withAutoOff(sources);
  const std::span<const PermissionRuleSource> withBypassOff(noBypass);
  struct Case {
    const char* name;
    const std::span<const PermissionRuleSource>* sources;
    std::optional<std::uint8_t> code;
    SubagentPermission want;
  };
  // Codes and resulting modes are numbered differently: code 2 becomes mode 3, 3 becomes 4 and 4
  // becomes 5. A refused code falls back to mode 0 and is kept in the third value, so that a
  // notice can name it.
  const Case kCases[] = {
      {"none set", &withAutoOff, std::nullopt, {0, false, 0, false}},
      {"default", nullptr, 0, {0, true, 0, false}},
      {"acceptEdits never refused", &withAutoOff, 1, {1, true, 0, false}},
      {"auto refused", &withAutoOff, 2, {0, true, 2, true}},
      {"auto without sources", nullptr, 2, {3, true, 0, false}},
      {"auto with bypass off", &withBypassOff, 2, {3, true, 0, false}},
      {"dontAsk", &withAutoOff, 3, {4, true, 0, false}},
      {"bypass", &withAutoOff, 4, {5, true, 0, false}},
      {"bypass refused", &withBypassOff, 4, {0, true, 4, true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(resolveSubagentPermissionMode(c.sources, "x", c.code), c.want);
  }
}

// GoogleTest skips tests with the DISABLED_ prefix in a normal run; the next test starts this one
// by name to capture its warning.
TEST(PermissionModeNoticeChild, DISABLED_Scenario) {
  std::vector<PermissionRuleSource> sources(1);
  sources[0].autoDisabled = true;
  const std::span<const PermissionRuleSource> view(sources);
  (void)resolveSubagentPermissionMode(&view, "x", 2);
}

TEST(PermissionModeNotice, RefusalLogsAndWritesTheNotice) {
  const auto run = support::testing_logs::runLoggerScenario(
      "PermissionModeNoticeChild.DISABLED_Scenario", "refuse", {"QUARNIKS_LOG=warn"});
  EXPECT_THAT(run.err,
              HasSubstr(support::testing_logs::linePrefix(support::LogLevel::Warn, "agent") +
                        "subagent 'x': permissionMode auto is disabled by settings; it runs as "
                        "default\n"));
  // The object is still open here: the notice is appended as a further member and brings its own
  // leading comma.
  std::string out = "{\"a\":1";
  writePermissionModeNotice(out, 2, true);
  EXPECT_EQ(out,
            "{\"a\":1,\"permission_mode_notice\":\"permissionMode auto is disabled by settings; "
            "the subagent runs as default\"");
  std::string untouched;
  writePermissionModeNotice(untouched, 2, false);
  EXPECT_EQ(untouched, "");
  EXPECT_EQ(permissionModeNoticeText(4),
            "permissionMode bypassPermissions is disabled by settings; the subagent runs as default");
}

TEST(DescribeTaskTool, FixedTextOf816Bytes) {
  auto text = describeTaskTool({});
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->size(), 816u);
  EXPECT_TRUE(text->starts_with("Launch a new agent to handle complex"));
  EXPECT_TRUE(text->ends_with("If omitted, the general-purpose agent is used."));
  // Installs the description that the Task record is then expected to return, equal to the text
  // built directly above.
  installAgentToolDescriptions();
  const ToolRecord* task = findBuiltinTool("Task");
  ASSERT_NE(task, nullptr);
  EXPECT_THAT(task->description({}), IsOkAndHolds(*text));
}

}  // namespace
}  // namespace engine::tools::agents
