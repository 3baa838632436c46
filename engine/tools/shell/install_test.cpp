/*
 * Checks the built-in tool table after the shell, search and file handlers have been installed
 * into it. The fixture installs them once for the suite and gives the executor context an abort
 * flag. The tests then go two ways: some run calls through the executor and look at the result
 * text, others look up a row, write its definition as JSON, parse that back and compare names,
 * order, types and texts. The last test works on the description builders directly, without the
 * fixture, and puts back the row it changes.
 */
#include "engine/tools/shell/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "engine/providers/tool_schema.h"
#include "engine/support/abort_flag.h"
#include "engine/tools/core/executor_fixture_test.h"
#include "engine/tools/file_tools/install.h"
#include "engine/tools/file_tools/read_tool.h"
#include "engine/tools/file_tools/write_tool.h"
#include "engine/tools/search/tool_search.h"
#include "engine/tools/shell/bash_tool.h"
#include "engine/tools/shell/kill_shell.h"
#include "engine/tools/shell/monitor.h"
#include "platform/json/parse.h"

namespace engine::tools {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using tool_testing::keysOf;
using tool_testing::stringsOf;

// Adds an abort flag and the installed handlers to the executor fixture, whose run() takes a tool
// name and its JSON input.
class ShellInstallTest : public tool_testing::ExecutorTest {
 protected:
  // Runs once, before the first test of the suite, which is enough because the handlers stay
  // installed between tests. The search and file handlers are needed too: tests below look at
  // ToolSearch's handler and compare Read's and Write's descriptions with their own describe
  // functions.
  static void SetUpTestSuite() {
    installShellToolHandlers();
    installToolSearchHandler();
    installFileToolHandlers();
  }

  void SetUp() override {
    ExecutorTest::SetUp();
    // Set after the base SetUp, so nothing done there can overwrite it. The flag is a member of
    // the fixture, so the pointer stays valid for the whole test body.
    context_.abortFlag = &abort_;
  }

  support::AbortFlag abort_{0};
};

TEST_F(ShellInstallTest, EveryShellRowAndToolSearchHasItsHandler) {
  for (std::string_view name :
       {"Bash", "BashOutput", "KillShell", "Monitor", "ReadArtifact", "ToolSearch"}) {
    const ToolRecord* row = findBuiltinTool(name);
    // The loop covers six rows, so a failure prints the name of the row; the assertion also guards
    // the dereference on the next line.
    ASSERT_NE(row, nullptr) << name;
    const ToolHandler handler = builtinHandler(*row);
    EXPECT_TRUE(handler.present()) << name;
    // The handler is of the form the row names, so invokeToolHandler reaches it.
    if (row->form == CallingForm::Outcome) {
      EXPECT_NE(handler.outcome, nullptr) << name;
    } else {
      EXPECT_NE(handler.text, nullptr) << name;
    }
  }
}

TEST_F(ShellInstallTest, BashRunsARealShellThroughTheExecutor) {
  const CompletedCall call = run("Bash", R"({"command":"echo hi"})");
  // A full round trip: the handler starts a shell, and its captured output comes back as a JSON
  // document in outputText.
  EXPECT_FALSE(call.isError) << call.outputText;
  auto doc = platform::json::parse(call.outputText);
  // Stops here with the raw text in the message when the output is not JSON, since the checks
  // below dereference the document.
  ASSERT_TRUE(doc.has_value()) << call.outputText;
  ASSERT_NE(doc->find("schema_version"), nullptr);
  EXPECT_EQ(doc->find("schema_version")->asString(), kBashResultSchema);
  ASSERT_NE(doc->find("stdout"), nullptr);
  // The newline that echo writes is part of the expected text: stdout is passed on as captured,
  // not trimmed.
  EXPECT_EQ(doc->find("stdout")->asString(), "hi\n");
  EXPECT_EQ(doc->find("exit_code")->asNumber()->asInt64(), 0);
}

// Without a job table or an artifact store each handler stops at its own argument or
// availability check (the executor has already checked the required keys); the envelope names
// that check, not a missing handler.
TEST_F(ShellInstallTest, ShellToolsReachTheirHandlersThroughTheExecutor) {
  struct Case {
    std::string_view name;
    std::string_view input;
    std::string_view inEnvelope;
  };
  // The pairs fix the order of the checks. BashOutput with a valid id reports the absent job
  // table, but with wait_ms -1 it reports the argument, so arguments are checked first. Monitor
  // likewise reports an empty command before the absent table. ReadArtifact reports the absent
  // root even when the id is the number 7.
  const Case cases[] = {
      {"BashOutput", R"({"job_id":"abc"})", "JobsNotAvailable"},
      {"BashOutput", R"({"job_id":"abc","wait_ms":-1})", "wait_ms must be an integer"},
      {"KillShell", R"({"job_id":"abc"})", "JobsNotAvailable"},
      {"Monitor", R"({"command":"","description":"d"})", "EmptyCommand"},
      {"Monitor", R"({"command":"true","description":"d"})", "JobsUnavailable"},
      {"ReadArtifact", R"({"artifact_id":7})", "ArtifactRootUnavailable"},
  };
  for (const Case& c : cases) {
    const CompletedCall call = run(c.name, c.input);
    EXPECT_TRUE(call.isError) << c.name << " " << c.input;
    // Looks for a fragment only, so the rest of the envelope may change without breaking these
    // cases.
    EXPECT_THAT(call.outputText, HasSubstr(c.inEnvelope)) << c.name << " " << c.input;
    EXPECT_THAT(call.outputText, Not(HasSubstr("NotImplemented"))) << c.name;
  }
}

// The expected shape of one row. Both lists are written in the order the schema must have, and the
// views point at string literals, so nothing here owns text.
struct RowSchema {
  std::string_view name;
  std::vector<std::string_view> properties;
  std::vector<std::string_view> required;
};

// Order matters as well as content: swapping two properties in a row's schema fails this test even
// though the JSON would mean the same.
TEST_F(ShellInstallTest, RowSchemasListTheirPropertiesInOrder) {
  const RowSchema rows[] = {
      {"Read", {"file_path", "offset", "limit", "outline"}, {"file_path"}},
      {"Write", {"file_path", "content"}, {"file_path", "content"}},
      {"Bash", {"command", "description", "timeout", "run_in_background"}, {"command"}},
      {"BashOutput",
       {"job_id", "stdout", "stderr", "stdout_since_byte", "stderr_since_byte", "wait_ms",
        "until", "quiet_ms", "pattern", "max_bytes"},
       {"job_id"}},
      {"ReadArtifact", {"artifact_id", "offset", "limit"}, {"artifact_id"}},
      {"KillShell", {"job_id"}, {"job_id"}},
      {"Monitor", {"command", "description", "persistent"}, {"command", "description"}},
  };
  for (const RowSchema& expected : rows) {
    const ToolRecord* row = findBuiltinTool(expected.name);
    ASSERT_NE(row, nullptr) << expected.name;
    // The description is built first and handed to definition(), so that the text found in the
    // JSON can be compared with exactly this one, including any escaping undone by the parser.
    auto description = row->description(ToolSetOptions{});
    ASSERT_TRUE(description.has_value()) << expected.name;
    std::string text;
    providers::writeToolDefinitions(row->definition(*description), text);
    auto doc = platform::json::parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_EQ(doc->find("description")->asString(), *description) << expected.name;
    const auto* schema = doc->find("input_schema");
    ASSERT_NE(schema, nullptr) << text;
    ASSERT_NE(schema->find("properties"), nullptr) << text;
    // ElementsAreArray compares position by position, and an extra or a lacking key fails too. For
    // Write the keys must be file_path, then content.
    EXPECT_THAT(keysOf(*schema->find("properties")), ElementsAreArray(expected.properties))
        << expected.name;
    EXPECT_THAT(stringsOf(schema->find("required")), ElementsAreArray(expected.required))
        << expected.name;
  }
}

// Samples single properties and compares their type and full description text, so a changed
// wording has to be changed here as well. Property order is left to the schema test above.
TEST_F(ShellInstallTest, PropertyTextsAndTypesFollowTheTools) {
  struct Property {
    std::string_view tool;
    std::string_view name;
    std::string_view type;
    std::string_view description;
  };
  const Property properties[] = {
      {"Read", "file_path", "string", "The absolute path to the file to read"},
      {"Read", "outline", "boolean",
       "Return a symbol outline (functions/types with line numbers) instead of file contents. "
       "Requires an installed language server for the file's language; falls back to normal "
       "reading otherwise, naming the reason when the language server is unavailable."},
      {"Write", "content", "string", "The content to write to the file"},
      {"Bash", "timeout", "integer", "Optional timeout in milliseconds (max 600000)"},
      {"BashOutput", "stdout_since_byte", "integer", "Read stdout starting at this byte offset"},
      {"ReadArtifact", "offset", "integer", "Zero-based byte offset (default 0)"},
      {"KillShell", "job_id", "string", "The id of the backgrounded Bash job to terminate"},
      {"Monitor", "persistent", "boolean",
       "If true, run with no timeout for the session lifetime"},
  };
  for (const Property& expected : properties) {
    std::string text;
    // definition() is called without a description here, because only the input schema is looked
    // at.
    providers::writeToolDefinitions(findBuiltinTool(expected.tool)->definition(), text);
    auto doc = platform::json::parse(text);
    ASSERT_TRUE(doc.has_value()) << text;
    const auto* property = doc->find("input_schema")->find("properties")->find(expected.name);
    ASSERT_NE(property, nullptr) << expected.tool << "." << expected.name;
    EXPECT_EQ(property->find("type")->asString(), expected.type) << expected.name;
    EXPECT_EQ(property->find("description")->asString(), expected.description) << expected.name;
  }

  std::string text;
  providers::writeToolDefinitions(findBuiltinTool("BashOutput")->definition(), text);
  auto doc = platform::json::parse(text);
  ASSERT_TRUE(doc.has_value());
  // The one property checked for a closed set of values: its enum must list the four wait
  // conditions in this order.
  const auto* until = doc->find("input_schema")->find("properties")->find("until");
  ASSERT_NE(until, nullptr);
  EXPECT_EQ(until->find("type")->asString(), "string");
  EXPECT_THAT(stringsOf(until->find("enum")),
              ElementsAreArray(std::vector<std::string_view>{"exit", "output", "quiet", "pattern"}));
}

TEST_F(ShellInstallTest, DescriptionsComeFromTheToolsAndTheirBuilders) {
  // Default options stand for a list that wants the git section: the expected Bash text below is
  // built with includeGitSection true and no agent type set.
  const ToolSetOptions options;
  const ToolRecord& bash = *findBuiltinTool("Bash");
  EXPECT_EQ(bash.shortDescription, "Execute a bash command");
  // Compares the function pointer itself, which shows that the installed builder is this one and
  // not another that happens to give the same text.
  EXPECT_EQ(builtinDescriptionBuilder(bash), &describeBashRow);
  EXPECT_EQ(bash.description(options).value_or(""),
            describeBashTool(BashDescriptionContext{.includeGitSection = true}));
  EXPECT_THAT(bash.description(options).value_or(""), HasSubstr("/bin/bash"));

  // The two fallbacks differ on purpose: if both sides failed, "" would be compared with "?" and
  // the test would still fail instead of passing on two errors.
  EXPECT_EQ(findBuiltinTool("Read")->description(options).value_or(""),
            describeReadTool(options).value_or("?"));
  EXPECT_EQ(findBuiltinTool("Write")->description(options).value_or(""),
            describeWriteTool(options).value_or("?"));

  // Rows without a builder show their short description, which is the tool's own text.
  const ToolRecord& kill = *findBuiltinTool("KillShell");
  EXPECT_EQ(builtinDescriptionBuilder(kill), nullptr);
  EXPECT_EQ(kill.description(options).value_or(""), kKillShellDescription);
  EXPECT_EQ(findBuiltinTool("Monitor")->description(options).value_or(""),
            kMonitorToolDescription);

  const std::string bashOutput = findBuiltinTool("BashOutput")->description(options).value_or("");
  // Long texts are checked by their opening and a few phrases. The fragments contain quotes and an
  // em dash, so they also show that such characters reach the description unchanged.
  EXPECT_THAT(bashOutput, ::testing::StartsWith("A backgrounded job's exit is announced"));
  EXPECT_THAT(bashOutput, HasSubstr("(returned_on \"backlog\": page on with the cursors). "
                                    "until=\"output\" returns on the first unread byte"));
  EXPECT_THAT(bashOutput, HasSubstr("stderr_since_byte \u2014 those are the resume cursors"));
  EXPECT_THAT(findBuiltinTool("ReadArtifact")->description(options).value_or(""),
              ::testing::StartsWith("Read a bounded byte range from a recoverable tool-result "
                                    "artifact. Use this whenever"));
}

// A builder that fails every time; its error value is what the test below expects to get back from
// the row.
std::expected<std::string, Error> failingBuilder(const ToolSetOptions&) {
  return std::unexpected(Error::OutOfMemory);
}

// Follows one row through install, failure and removal. The table outlives the test, so a builder
// left behind would make the row's description fail for later code in the same process.
TEST(BuiltinDescriptionBuilder, InstallsOnlyIntoRowsAndPassesErrorsOn) {
  EXPECT_FALSE(installBuiltinDescriptionBuilder("NoSuchTool", &failingBuilder));
  // A row of this binary that no library here gives a builder.
  ASSERT_TRUE(installBuiltinDescriptionBuilder("CronList", &failingBuilder));
  const ToolRecord& row = *findBuiltinTool("CronList");
  // The builder's error comes out of description() as it is; the row does not hide it behind its
  // short description.
  EXPECT_EQ(row.description(ToolSetOptions{}).error(), Error::OutOfMemory);
  // Installing a null pointer removes the builder and counts as a success. The same row reference
  // then gives its short description again, so the builder is looked up when description() is
  // called, not kept from an earlier call.
  ASSERT_TRUE(installBuiltinDescriptionBuilder("CronList", nullptr));
  EXPECT_EQ(row.description(ToolSetOptions{}).value_or(""), row.shortDescription);
  // A record that is not a row of the table has no installed builder.
  const ToolRecord copy = row;
  EXPECT_EQ(builtinDescriptionBuilder(copy), nullptr);
}

}  // namespace
}  // namespace engine::tools
