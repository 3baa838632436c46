/*
 * Runs scripted conversations to show how a Skill call changes a Run: its instructions come back,
 * later tools are narrowed, a fork runs as a child, and bad calls turn into tool errors. Skills
 * are written before openWithSkills, and replies are queued before startText, which uses them up
 * in order. The request answered by reply i is bodies()[i], so the result of a tool call in reply
 * i is looked for in bodies()[i + 1]. The last three tests need no Run and call the description,
 * required-first and header functions directly.
 */
#include "engine/core/skill_tool.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/core/skill_run_fixture_test.h"
#include "tests/support/matchers.h"

namespace engine::core {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_run::Reply;
using testing_run::SkillRunFixture;

class SkillToolTest : public SkillRunFixture {
 public:
  // The name is pasted in without JSON escaping, so it must hold no quote or backslash: reader
  // gives {"name":"reader"}.
  static std::string skillCall(std::string_view name) { return R"({"name":")" + std::string(name) + R"("})"; }
  // Also false when no event of that kind was logged, so a negative check means little without a
  // positive one on the same kind.
  bool eventsOfKindMention(std::string_view kind, std::string_view text) const {
    for (const std::string& e : log.ofKind(kind)) {
      if (e.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(SkillToolTest, AnInlineSkillNarrowsTheRunsLaterCalls) {
  writeSkill("reader", "allowed-tools: Read\n", "Only read files.\n");
  // A fatal assertion inside a helper returns only from that helper; the macro is what stops the
  // test here.
  ASSERT_NO_FATAL_FAILURE(openWithSkills());
  const std::string target = workspace + "/out.txt";
  enqueue(Reply().tool("call_skill", "Skill", skillCall("reader")));
  enqueue(Reply().tool("call_write", "Write", R"({"file_path":")" + target + R"(","content":"x"})"));
  enqueue(Reply().text("done"));

  const testing_run::RunAnswer a = startText(1, "use the reader");
  ASSERT_EQ(a.status, 0u) << a.error;
  // Fatal, because the checks below index bodies() up to 2.
  ASSERT_EQ(bodies().size(), 3u);
  // The first request offers Skill with its listing; the Skill's instructions come back.
  EXPECT_THAT(bodies()[0], HasSubstr(R"("name":"Skill")"));
  // Bodies are raw JSON, where a line feed is a backslash followed by n; hence the doubled
  // backslash in the literal.
  EXPECT_THAT(bodies()[0], HasSubstr("- reader: Runs reader.\\n"));
  EXPECT_THAT(bodies()[1], HasSubstr("# Skill: reader\\n\\nOnly read files."));
  // The later Write is refused by the Skill's scope and writes nothing.
  EXPECT_THAT(bodies()[2], HasSubstr("Tool 'Write' is outside the current execution policy"));
  EXPECT_FALSE(std::filesystem::exists(target));
  // The inline activation lived until the Run ended.
  EXPECT_TRUE(activationDirectories().empty());
}

// The control for the test above: the same Skill is installed and the same Write is made, but
// nothing activates the Skill. It shows that the refusal there comes from the call and not from
// the Skill merely being in the catalog.
TEST_F(SkillToolTest, WithoutASkillCallWriteRuns) {
  writeSkill("reader", "allowed-tools: Read\n", "Only read files.\n");
  ASSERT_NO_FATAL_FAILURE(openWithSkills());
  const std::string target = workspace + "/out.txt";
  enqueue(Reply().tool("call_write", "Write", R"({"file_path":")" + target + R"(","content":"x"})"));
  enqueue(Reply().text("done"));
  ASSERT_EQ(startText(1, "write it").status, 0u);
  EXPECT_TRUE(std::filesystem::exists(target));
}

// Parent and child draw from one reply queue: reply 0 is the parent's Skill call, replies 1 and 2
// belong to the child, and reply 3 ends the parent. So bodies()[1] and [2] are the child's
// requests, and bodies()[3] is the parent's, with the fork's result.
TEST_F(SkillToolTest, AForkedSkillAnswersWithItsChildsLastTextAndFiltersItsNotices) {
  writeSkill("forker", "context: fork\n", "Fork body.\n");
  std::ofstream(workspace + "/seen.txt") << "seen\n";
  ASSERT_NO_FATAL_FAILURE(openWithSkills());
  enqueue(Reply().tool("call_skill", "Skill", skillCall("forker")));
  enqueue(Reply().text("looking").tool("child_read", "Read", R"({"file_path":")" + workspace + R"(/seen.txt"})"));
  enqueue(Reply().text("child says done"));
  enqueue(Reply().text("parent done"));

  const testing_run::RunAnswer a = startText(1, "fork it");
  ASSERT_EQ(a.status, 0u) << a.error;
  ASSERT_EQ(bodies().size(), 4u);
  EXPECT_THAT(bodies()[1], HasSubstr("Fork body."));
  // The child starts from the Skill's body and does not see the parent's user message.
  EXPECT_THAT(bodies()[1], Not(HasSubstr("fork it")));
  // Only the text after the child's last tool call is its answer.
  EXPECT_THAT(bodies()[3], HasSubstr("# Skill: forker (forked)\\n\\nchild says done"));
  EXPECT_THAT(bodies()[3], Not(HasSubstr("(forked)\\n\\nlooking")));
  // The child's text reached the host, its tool calls did not.
  EXPECT_TRUE(eventsOfKindMention("text_chunk", "child says done"));
  EXPECT_FALSE(eventsOfKindMention("tool_start", "child_read"));
  EXPECT_FALSE(eventsOfKindMention("tool_result", "child_read"));
  // The parent's own call is reported, so the missing child_read above is filtering and not a lack
  // of tool_start events.
  EXPECT_TRUE(eventsOfKindMention("tool_start", "call_skill"));
  EXPECT_TRUE(activationDirectories().empty());
}

// The replies unwind like a stack. Child 3's call is refused, so bodies()[4] is child 3 again, now
// holding the error; "bottom" ends it and reaches child 2 in bodies()[5], "level two" reaches
// child 1 in bodies()[6], and "level one" reaches the Run in bodies()[7].
TEST_F(SkillToolTest, ForkedSkillsCallingSkillStopAtTheFourthLevel) {
  writeSkill("deep", "context: fork\n", "Go deeper.\n");
  ASSERT_NO_FATAL_FAILURE(openWithSkills());
  enqueue(Reply().tool("top", "Skill", skillCall("deep")));   // the Run, depth 0
  enqueue(Reply().tool("one", "Skill", skillCall("deep")));   // child 1
  enqueue(Reply().tool("two", "Skill", skillCall("deep")));   // child 2
  enqueue(Reply().tool("three", "Skill", skillCall("deep"))); // child 3: refused
  enqueue(Reply().text("bottom"));
  enqueue(Reply().text("level two"));
  enqueue(Reply().text("level one"));
  enqueue(Reply().text("all done"));

  const testing_run::RunAnswer a = startText(1, "go");
  ASSERT_EQ(a.status, 0u) << a.error;
  ASSERT_EQ(bodies().size(), 8u);
  EXPECT_THAT(bodies()[4], HasSubstr("AgentDepthExceeded"));
  // The first three calls must fork without the error, which pins the limit to the fourth call
  // exactly.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_THAT(bodies()[i], Not(HasSubstr("AgentDepthExceeded"))) << i;
  EXPECT_THAT(bodies()[5], HasSubstr("# Skill: deep (forked)\\n\\nbottom"));
  EXPECT_THAT(bodies()[7], HasSubstr("# Skill: deep (forked)\\n\\nlevel one"));
  EXPECT_TRUE(activationDirectories().empty());
}

TEST_F(SkillToolTest, BadCallsAreToolErrors) {
  writeSkill("greet", "", "Greet.\n");
  writeSkill("hidden", "disable-model-invocation: true\n", "Hidden.\n");
  ASSERT_NO_FATAL_FAILURE(openWithSkills());
  struct Case {
    std::string_view input;
    std::string_view error;
  };
  // The last three inputs leave out name, add a key called other, and give values as a string
  // instead of an array.
  const Case cases[] = {
      {R"({"name":"nobody"})", "SkillNotFound"},
      {R"({"name":"hidden"})", "PolicyViolation"},
      {R"({"values":["a"]})", "InvalidArguments"},
      {R"({"name":"greet","other":1})", "InvalidArguments"},
      {R"({"name":"greet","values":"a"})", "InvalidArguments"},
  };
  for (const Case& c : cases) enqueue(Reply().tool("bad", "Skill", std::string(c.input)));
  enqueue(Reply().text("done"));
  // Status 0 after five failed calls: a tool error goes back to the model and does not end the
  // Run.
  ASSERT_EQ(startText(1, "try").status, 0u);
  ASSERT_EQ(bodies().size(), std::size(cases) + 1);
  // The hidden Skill is not listed.
  EXPECT_THAT(bodies()[0], HasSubstr("- greet: "));
  EXPECT_THAT(bodies()[0], Not(HasSubstr("- hidden: ")));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].input);
    EXPECT_THAT(bodies()[i + 1], HasSubstr(cases[i].error));
  }
}

TEST(SkillToolDescriptionTest, SummariesAreFoldedAndLongOnesCut) {
  skills::SkillCatalog catalog;
  // Each reference is used only until the next emplace_back, so it does not matter if growing the
  // container moves the entries.
  skills::SkillEntry& a = catalog.skills.emplace_back();
  a.skillPolicyKey = "alpha";
  a.definition.description = "  Checks\tthe\n\nbuild. ";
  a.definition.whenToUse = "When it breaks.";
  skills::SkillEntry& b = catalog.skills.emplace_back();
  b.skillPolicyKey = "beta";
  b.definition.description = std::string(2000, 'd');
  skills::SkillEntry& c = catalog.skills.emplace_back();
  c.skillPolicyKey = "gamma";
  c.definition.disableModelInvocation = true;
  const std::string text = buildSkillToolDescription(catalog, nullptr, false);
  EXPECT_TRUE(text.starts_with("Execute one Skill from the bound immutable catalog."));
  EXPECT_THAT(text, HasSubstr(" Available:\n- alpha: Checks the build. When it breaks.\n- beta: "));
  // 8 is the length of "- beta: ". If beta's line is the last one, find gives npos and substr
  // simply runs to the end of the text.
  const std::size_t start = text.find("- beta: ") + 8;
  const std::string beta = text.substr(start, text.find('\n', start) - start);
  // The cut text is 1533 bytes plus the three-byte UTF-8 ellipsis, 1536 bytes in all.
  EXPECT_EQ(beta, std::string(1533, 'd') + "\xE2\x80\xA6");
  EXPECT_THAT(text, Not(HasSubstr("gamma")));

  // With decisions applying, a policy of another catalog lists nothing.
  skills::ResolvedSkillPolicy foreign{.catalog = nullptr, .enabled = {1, 1, 1}};
  // foreign enables all three positions, so only its catalog pointer, which is not &catalog, can
  // be what hides alpha.
  EXPECT_THAT(buildSkillToolDescription(catalog, &foreign, true), Not(HasSubstr("- alpha")));
  skills::ResolvedSkillPolicy own{.catalog = &catalog, .enabled = {0, 1, 1}};
  // enabled runs parallel to catalog.skills: the 0 at position 0 drops alpha, and the 1 at
  // position 1 keeps beta.
  EXPECT_THAT(buildSkillToolDescription(catalog, &own, true), Not(HasSubstr("- alpha")));
  EXPECT_THAT(buildSkillToolDescription(catalog, &own, true), HasSubstr("- beta"));
}

TEST(SkillToolDescriptionTest, OneRequiredFirstSkillNamesTheRoute) {
  skills::SkillCatalog catalog;
  for (std::string_view name : {"a", "b"}) catalog.skills.emplace_back().skillPolicyKey = std::string(name);
  EXPECT_EQ(requiredFirstSkill(catalog, nullptr, false), std::nullopt);
  catalog.skills[1].definition.requiredFirst = true;
  EXPECT_EQ(requiredFirstSkill(catalog, nullptr, false), std::optional<std::string_view>("b"));
  catalog.skills[0].definition.requiredFirst = true;
  // Two required Skills leave no single route, so the answer is empty again, as with none.
  EXPECT_EQ(requiredFirstSkill(catalog, nullptr, false), std::nullopt);
}

TEST(SkillHeaderTest, InlineAndForked) {
  // Real line feeds here; the Run tests above look for this same header in its JSON-escaped form.
  EXPECT_EQ(formatSkillHeader("Lint", "body", false), "# Skill: Lint\n\nbody");
  EXPECT_EQ(formatSkillHeader("Lint", "answer", true), "# Skill: Lint (forked)\n\nanswer");
}

}  // namespace
}  // namespace engine::core
