/*
 * Checks list allocation, the rule tests and the Stop hook path, with a small pattern test and a
 * recording host in place of the real ones. The rule cases run as tables, each traced by name or
 * rule so that a failure points to its row. The host logs each hook call, so an empty log proves
 * that the hooks were not reached.
 */
#include "engine/run/run_filters.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace engine::run {
namespace {

using testing_support::ErrorIs;

// Stands in for the permission library's MCP pattern test: an exact "mcp__" + name pattern.
bool exactMcpPattern(std::string_view pattern, std::string_view toolName) noexcept {
  // The 5 is the length of "mcp__": for "Read" the pattern must have 9 characters.
  return pattern.size() == toolName.size() + 5 && pattern.starts_with("mcp__") &&
         pattern.substr(5) == toolName;
}

TEST(ToolDefinitions, AllocAndFree) {
  auto none = allocToolDefinitions(0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->capacity(), 0u);
  auto three = allocToolDefinitions(3);
  ASSERT_TRUE(three.has_value());
  EXPECT_EQ(three->size(), 3u);
  // Half of size_t's range is more definitions than can ever be held, so the refusal does not
  // depend on the machine's free memory.
  EXPECT_THAT(allocToolDefinitions(std::numeric_limits<std::size_t>::max() / 2),
              ErrorIs(Error::OutOfMemory));

  ToolDefinitionLists lists;
  // Fills the first and last lists and leaves the others empty, so the release meets both sorts
  // and must reach the end of the array.
  lists.lists[0] = std::move(*three);
  lists.lists[4].resize(2);
  freeToolDefinitionLists(lists);
  for (const ToolDefinitionList& list : lists.lists) {
    EXPECT_TRUE(list.empty());
    // Zero capacity shows that the storage was returned and not merely cleared.
    EXPECT_EQ(list.capacity(), 0u);
  }
}

TEST(ToolFilter, RuleNameMatches) {
  struct Case {
    ToolRuleView rule;
    std::string_view tool;
    bool want;
  };
  // The row with "Explore" and kind 6 still matches Task, because an Agent rule is tested by tool
  // name alone. Names are compared with case, so "read" misses.
  const Case cases[] = {
      {{"Read", "", 0}, "Read", true},
      {{"Read", "", 0}, "read", false},
      {{"Agent", "Explore", 6}, "Task", true},
      {{"Agent", "", 0}, "Agent", true},
      {{"Agent", "", 0}, "Bash", false},
      {{"mcp", "mcp__srv__read", 7}, "srv__read", true},
      {{"mcp", "mcp__srv__read", 7}, "srv__write", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rule.tool) + " " + std::string(c.tool));
    EXPECT_EQ(toolRuleNameMatches(c.rule, c.tool, &exactMcpPattern), c.want);
  }
  // This pattern would match "Read" through exactMcpPattern; with a null test it matches nothing.
  EXPECT_FALSE(toolRuleNameMatches({"mcp", "mcp__Read", 7}, "Read", nullptr));
}

TEST(ToolFilter, NameListed) {
  const std::vector<std::string> names = {"Read", "Grep"};
  EXPECT_TRUE(isToolNameListed(names, "Grep"));
  EXPECT_FALSE(isToolNameListed(names, "grep"));
  EXPECT_FALSE(isToolNameListed({}, "Read"));
}

TEST(SkillToolOffered, RulesOfEveryLayerCount) {
  struct Case {
    const char* name;
    std::vector<ToolRuleView> inner, outer;
    bool want;
  };
  // Kinds 0 and 7 remove the tool and kind 5 does not. The outer layer is tried with an inner rule
  // for another tool, so the search must follow parent to find the Skill rule.
  const std::vector<Case> cases = {
      {"no rules", {}, {}, true},
      {"Skill rule of kind all removes it", {{"Skill", "", 0}}, {}, false},
      {"Skill rule of another kind keeps it", {{"Skill", "review", 5}}, {}, true},
      {"Skill rule of kind 7 removes it", {{"Skill", "", 7}}, {}, false},
      {"Agent rule never counts", {{"Agent", "", 0}, {"Agent", "", 7}}, {}, true},
      {"an outer layer counts too", {{"Read", "", 0}}, {{"Skill", "", 0}}, false},
      {"mcp rule covering Skill", {{"mcp", "mcp__Skill", 7}}, {}, false},
      {"mcp rule not covering Skill", {{"mcp", "mcp__srv", 7}}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before inner, which keeps a pointer to it and not a copy.
    ToolRuleLayer outer{.rules = c.outer, .mcpPatternTest = &exactMcpPattern};
    ToolRuleLayer inner{.rules = c.inner, .mcpPatternTest = &exactMcpPattern, .parent = &outer};
    EXPECT_EQ(isSkillToolOffered(inner), c.want);
  }
}

// A run host whose Stop hook asks to block; it records what it was given.
class BlockingStopHost : public StopHookHost {
 public:
  bool hasHooks() const override { return hooks; }
  std::expected<std::string, Error> stopHookPayload(
      std::span<const providers::TranscriptMessage> messages, std::string_view reason) override {
    if (failPayload) return std::unexpected(Error::OutOfMemory);
    return R"({"hook_event_name":"Stop","stop_reason":")" + std::string(reason) +
           R"(","num_messages":)" + std::to_string(messages.size()) + "}";
  }
  std::optional<std::string> runLifecycleHooks(std::string_view event,
                                               std::string_view payload) override {
    events.emplace_back(event);
    payloads.emplace_back(payload);
    return R"({"decision":"block","reason":"keep going"})";
  }
  bool hooks = true;
  bool failPayload = false;
  std::vector<std::string> events;
  std::vector<std::string> payloads;
};

TEST(AdvisoryStopHooks, RunOnceAndTheirAnswerIsIgnored) {
  std::vector<providers::TranscriptMessage> messages(3);
  BlockingStopHost host;
  runAdvisoryStopHooks(&host, messages, "stalled", false);
  ASSERT_EQ(host.events.size(), 1u);
  EXPECT_EQ(host.events[0], "Stop");
  EXPECT_EQ(host.payloads[0], R"({"hook_event_name":"Stop","stop_reason":"stalled","num_messages":3})");
  EXPECT_EQ(messages.size(), 3u);  // nothing was appended: the run ends as it was going to
}

TEST(AdvisoryStopHooks, SkippedWhenOffOrEmptyOrPayloadFails) {
  BlockingStopHost off;
  // Hooks are present and the payload would succeed, so the switch alone stops the call.
  runAdvisoryStopHooks(&off, {}, "tool_loop", true);
  EXPECT_TRUE(off.events.empty());
  BlockingStopHost empty;
  empty.hooks = false;
  runAdvisoryStopHooks(&empty, {}, "tool_loop", false);
  EXPECT_TRUE(empty.events.empty());
  BlockingStopHost failing;
  // The host still reports hooks, so the call gets as far as the payload and stops at its error.
  failing.failPayload = true;
  runAdvisoryStopHooks(&failing, {}, "tool_loop", false);
  EXPECT_TRUE(failing.events.empty());
  runAdvisoryStopHooks(nullptr, {}, "tool_loop", false);
}

}  // namespace
}  // namespace engine::run
