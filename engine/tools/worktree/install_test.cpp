/*
 * Checks the two worktree rows as a model provider and the executor see them. The suite installs
 * the handlers once, before its first test. One test writes each row's tool definition as JSON,
 * parses it back and compares it with a table; the other sends calls through the executor with
 * inputs that stop at chosen checks, so the error name in the envelope shows how far the call got.
 */
#include "engine/tools/worktree/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/tool_schema.h"
#include "engine/tools/core/executor_fixture_test.h"
#include "platform/json/parse.h"

namespace engine::tools {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using tool_testing::keysOf;
using tool_testing::stringsOf;

class WorktreeInstallTest : public tool_testing::ExecutorTest {
 protected:
  static void SetUpTestSuite() { installWorktreeToolHandlers(); }
};

TEST_F(WorktreeInstallTest, RowSchemasAndDescriptions) {
  struct Property {
    std::string_view name;
    std::string_view type;
    std::string_view description;
    // The allowed values of the property; an empty list expects the schema to offer none.
    std::vector<std::string_view> choices;
  };
  struct Row {
    std::string_view name;
    std::string_view description;
    std::vector<Property> properties;
    // Empty for EnterWorktree, which can run with no arguments because the handler generates a
    // name when neither a path nor a name is given.
    std::vector<std::string_view> required;
  };
  const Row rows[] = {
      {"EnterWorktree",
       "Enter an isolated git worktree. Pass `path` to switch into an existing worktree, OR "
       "pass `name` (and optional `base` branch) to create a new worktree under "
       ".quarniks/worktrees/<name>/. Changes the session's working directory. Returns "
       "{worktree, branch, entered, created}.",
       {{"name", "string", "Name for a new worktree to create", {}},
        {"path", "string", "Path of an existing worktree to switch into", {}},
        {"base", "string", "Base branch for a newly created worktree", {}}},
       {}},
      {"ExitWorktree",
       "Exit the current worktree and return to the original directory. Args: action='keep' "
       "(leaves worktree and branch intact) or 'remove' (also deletes the worktree). Optional "
       "discard_changes=true to force-remove even with uncommitted changes.",
       {{"action", "string", "keep leaves worktree intact; remove deletes it", {"keep", "remove"}},
        {"discard_changes", "boolean", "Force-remove even with uncommitted changes", {}}},
       {"action"}},
  };
  for (const Row& expected : rows) {
    const ToolRecord* row = findBuiltinTool(expected.name);
    ASSERT_NE(row, nullptr) << expected.name;
    EXPECT_EQ(builtinDescriptionBuilder(*row), nullptr) << expected.name;
    auto description = row->description(ToolSetOptions{});
    ASSERT_TRUE(description.has_value()) << expected.name;
    EXPECT_EQ(*description, expected.description);

    std::string text;
    // The definition goes through real JSON text and back, so the checks below also cover the
    // escaping of the descriptions.
    providers::writeToolDefinitions(row->definition(*description), text);
    auto doc = platform::json::parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_EQ(doc->find("description")->asString(), expected.description);
    const auto* schema = doc->find("input_schema");
    ASSERT_NE(schema, nullptr) << text;
    const auto* properties = schema->find("properties");
    ASSERT_NE(properties, nullptr) << text;
    std::vector<std::string_view> names;
    for (const Property& property : expected.properties) names.push_back(property.name);
    // The comparison is ordered: the properties must be written in the order of the table, not
    // merely be present.
    EXPECT_THAT(keysOf(*properties), ElementsAreArray(names)) << expected.name;
    EXPECT_THAT(stringsOf(schema->find("required")), ElementsAreArray(expected.required))
        << expected.name;
    for (const Property& property : expected.properties) {
      const auto* written = properties->find(property.name);
      ASSERT_NE(written, nullptr) << property.name;
      EXPECT_EQ(written->find("type")->asString(), property.type) << property.name;
      EXPECT_EQ(written->find("description")->asString(), property.description)
          << property.name;
      // Most properties have no "enum" member, and for those the list read here must come out
      // empty.
      EXPECT_THAT(stringsOf(written->find("enum")), ElementsAreArray(property.choices))
          << property.name;
    }
  }
}

// Without the session host's worktree state both tools stop at their own checks; the
// envelope names those checks, not a missing handler.
TEST_F(WorktreeInstallTest, BothToolsReachTheirHandlersThroughTheExecutor) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string_view inEnvelope;
  };
  // The inputs come in pairs around one check. An absent directory fails the path check, while an
  // existing one passes it and stops at the missing host state. "Keep" is refused because the
  // action is case-sensitive, while "keep" gets past it to the same state check.
  const Case cases[] = {
      {"EnterWorktree", R"({"path":")" + work_.path() + R"(/absent"})", "WorktreePathNotFound"},
      {"EnterWorktree", R"({"path":")" + work_.path() + R"("})", "WorktreeStateUnavailable"},
      {"ExitWorktree", R"({"action":"Keep"})", "InvalidAction"},
      {"ExitWorktree", R"({"action":"keep","discard_changes":true})",
       "WorktreeStateUnavailable"},
  };
  for (const Case& c : cases) {
    const CompletedCall call = run(c.name, c.input);
    EXPECT_TRUE(call.isError) << c.name << " " << c.input;
    // The error name is only part of the envelope, so a substring match is used.
    EXPECT_THAT(call.outputText, HasSubstr(c.inEnvelope)) << c.name << " " << c.input;
    EXPECT_THAT(call.outputText, Not(HasSubstr("NotImplemented"))) << c.name;
  }
}

}  // namespace
}  // namespace engine::tools
