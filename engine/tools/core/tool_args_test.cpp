/*
 * Tests name folding, name lookup, the argument checks and the log lines they write. Most tests
 * walk a table of cases and use SCOPED_TRACE to tell which row failed. The lookup tests fill a
 * ToolContext with dynamic tools or a policy, and some change the tools between calls. The
 * argument tests go through bothChecks, which keeps the order of checkArgsBeforeDispatch. Log
 * output is tested by a pair of tests: one makes the calls in a child process, the other starts it
 * and reads what it wrote to stderr.
 */
#include "engine/tools/core/tool_args.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/log_capture_test.h"
#include "engine/tools/core/error_envelope.h"
#include "engine/tools/core/hiding_policy_test.h"
#include "engine/tools/core/tool_context.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using tool_testing::HidingPolicy;
using testing::HasSubstr;
using testing_support::ErrorIs;
using testing_support::IsOk;

std::string keyOf(std::string_view name) {
  const std::optional<ToolNameKey> key = toolNameKey(name);
  return key ? std::string(key->view()) : std::string("<none>");
}

TEST(ToolNameKey, FoldsCaseBlanksAndCamelCase) {
  // In "web_Fetch" the F follows an underscore, not a lower-case letter or digit, so no second
  // underscore is added. In the row with \xC3\xA9 the Z follows a non-ASCII byte, so it is lowered
  // without an underscore and both bytes pass through unchanged.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"ReadFile", "read_file"},   {"WebFetch", "web_fetch"},   {"web-fetch", "web_fetch"},
      {"Web Fetch", "web_fetch"},  {"ABCDef", "abcdef"},        {"task2Run", "task2_run"},
      {"web_Fetch", "web_fetch"},  {"-x", "_x"},                {"a\xC3\xA9Z", "a\xC3\xA9z"},
      {"BASH", "bash"},            {"Web_Fetch", "web_fetch"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(keyOf(name), want);
  }
}

TEST(ToolNameKey, HasNoKeyPast128Bytes) {
  // The limit is inclusive: a key of exactly 128 bytes fills the buffer and is still returned.
  EXPECT_EQ(keyOf(std::string(128, 'a')), std::string(128, 'a'));
  EXPECT_EQ(keyOf(std::string(129, 'a')), "<none>");
  // 65 letters that each gain an underscore grow past 128 bytes.
  std::string camel;
  for (int i = 0; i < 65; ++i) camel += "aB";
  EXPECT_EQ(camel.size(), 130U);
  // Each "aB" folds to the three bytes "a_b", since the "a" after a capital gains no underscore.
  // 84 characters are 42 pairs, hence 126 bytes; 86 characters are 43 pairs and would need 129.
  EXPECT_EQ(keyOf(camel.substr(0, 84)).size(), 126U);
  EXPECT_EQ(keyOf(camel.substr(0, 86)), "<none>");
}

TEST(StrippedToolNameKey, DropsUpToTwoToolSuffixes) {
  // "tooltool" loses one suffix and stops at "tool", because a bare "tool" is never stripped.
  // "_tool" shows that the other suffix may leave nothing.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"web_fetch_tool", "web_fetch"}, {"readtool", "read"},  {"tool", "tool"},
      {"_tool", ""},                   {"xtool_tool", "x"},   {"read_tool_tool", "read"},
      {"bash", "bash"},                {"tooltool", "tool"},
  };
  for (const auto& [key, want] : cases) {
    SCOPED_TRACE(key);
    EXPECT_EQ(strippedToolNameKey(key), want);
  }
}

std::string normalised(const ToolContext& context, std::string_view name) {
  return normalizeToolName(context, name).value_or("<none>");
}

TEST(NormalizeToolName, MapsMisspellingsToTheVisibleName) {
  ToolContext context;
  // "list_mcp_resources" matches only because the suffix is dropped from the candidate's key too,
  // not just from the given name. The last row passes an explicit length of 4, as a view built
  // from the literal alone would end at the NUL and test "Re" instead.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"bash", "Bash"},          {"BASH", "Bash"},
      {"web_fetch_tool", "WebFetch"}, {"WebFetchTool", "WebFetch"},
      {"webFetch", "WebFetch"},  {"web-fetch", "WebFetch"},
      {"READ", "Read"},          {"read_tool", "Read"},
      {"apply_patch", "ApplyPatch"}, {"kill_shell", "KillShell"},
      {"list_mcp_resources", "ListMcpResourcesTool"},
      {"tool", "<none>"},        {"", "<none>"},
      {"Reed", "<none>"},        {std::string_view("Re\0d", 4), "<none>"},
  };
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(normalised(context, name), want);
  }
}

TEST(NormalizeToolName, LongNamesNeverNormalise) {
  ToolContext context;
  EXPECT_EQ(normalised(context, std::string(129, 'a')), "<none>");
  // Ends at 100 characters, well under the limit, so only the added underscores can make it fail:
  // "Read" plus 48 times "_xy" is 4 + 144 = 148 bytes.
  std::string grown = "Read";
  while (grown.size() < 100) grown += "Xy";  // each "X" after a lower-case letter adds "_"
  EXPECT_EQ(normalised(context, grown), "<none>");
}

TEST(NormalizeToolName, TheNameToolMatchesOnlyAToolWhoseKeyIsTool) {
  ToolContext context;
  std::vector<DynamicToolEntry> dynamic(4);
  dynamic[0].name = "Toolbox";   // key toolbox
  dynamic[1].name = "MyTool";    // key my_tool, stripped my
  dynamic[2].name = "Tool";      // key tool
  dynamic[3].name = "ToolTool";  // key tool_tool, stripped tool
  // The context holds a pointer to the vector, so the removals below take effect in later lookups
  // without setting it again.
  context.dynamicTools = &dynamic;
  // "Toolbox" and "MyTool" come first in the walk but have the stripped keys toolbox and my, so
  // neither is taken for "tool".
  EXPECT_EQ(normalised(context, "tool"), "Tool");
  EXPECT_EQ(normalised(context, "TOOL"), "Tool");
  // With "Tool" gone, "ToolTool" matches by its stripped key: tool_tool loses "_tool", and the
  // remaining "tool" is kept.
  dynamic.erase(dynamic.begin() + 2);
  EXPECT_EQ(normalised(context, "tool"), "ToolTool");
  // Leaves "Toolbox" and "MyTool". A given name "tool" must not shrink to an empty key that could
  // match something by accident.
  dynamic.pop_back();
  EXPECT_EQ(normalised(context, "tool"), "<none>");
}

TEST(NormalizeToolName, DynamicToolsFollowTheTableAndTheFirstMatchWins) {
  ToolContext context;
  std::vector<DynamicToolEntry> dynamic(2);
  dynamic[0].name = "read_file";
  dynamic[1].name = "ReadFileTool";
  context.dynamicTools = &dynamic;
  // Both dynamic tools would match, "read_file" by its full key and "ReadFileTool" by its stripped
  // one; the earlier entry wins.
  EXPECT_EQ(normalised(context, "ReadFile"), "read_file");
  EXPECT_EQ(normalised(context, "read"), "Read");
}

TEST(NormalizeToolName, HiddenToolsAreNotCandidates) {
  ToolContext context;
  HidingPolicy policy({"Bash"});
  context.executionPolicy = &policy;
  EXPECT_EQ(normalised(context, "bash"), "<none>");
  EXPECT_EQ(normalised(context, "read"), "Read");
}

struct ArgCase {
  std::string_view name;
  std::string_view tool;
  std::string_view input;
  std::optional<Error> want;  // none: passes both checks
};

// Stops at the first error as checkArgsBeforeDispatch does, but calls the checks directly, so the
// failing cases below write no INVALID-ARGS lines.
std::expected<void, Error> bothChecks(std::string_view tool, std::string_view input) {
  auto required = checkRequiredArgs(tool, input);
  if (!required) return required;
  return checkCoreToolArgs(tool, input);
}

// The rows that expect a pass fix what the text scan lets through. For {"q":"pattern"} the
// required key pattern counts as present although it is a value; the kind check then finds } where
// it needs a colon and stays Undecided. For "limit":+5 the plus sign announces no kind, so that
// passes too.
TEST(ToolArgs, EdgeCases) {
  // Several rows depend on the order of the required keys, because the first missing one names the
  // error: for {} Write reports file_path rather than content, and TaskBatch reports
  // prompt_template rather than items. Keys such as lexical_plan, notebook_path and job_id have no
  // entry in kMissingKeyErrors and so give MissingRequiredField. The row with "write" in lower
  // case passes because the checks expect the canonical spelling and do not fold names themselves.
  const ArgCase cases[] = {
      {"offset as a string", "Read", R"({"file_path":"a","offset":"10"})",
       Error::InvalidFieldType},
      {"offset null", "Read", R"({"file_path":"a","offset":null})", Error::InvalidFieldType},
      {"offset fraction", "Read", R"({"file_path":"a","offset":1.5})", std::nullopt},
      {"offset negative", "Read", R"({"file_path":"a","offset":-1})", std::nullopt},
      {"file_path as a number", "Read", R"({"file_path":7})", Error::InvalidFieldType},
      {"file_path as an array", "Read", R"({"file_path":["a"]})", Error::InvalidFieldType},
      {"limit as an object", "Read", R"({"file_path":"a","limit":{}})", Error::InvalidFieldType},
      {"undecided kind passes", "Read", R"({"file_path":"a","limit":+5})", std::nullopt},
      {"key without colon passes", "Read", R"({"file_path" "a"})", std::nullopt},
      {"value cut off passes", "Read", "{\"file_path\":  ", std::nullopt},
      {"new_string inside old_string", "Edit",
       R"({"file_path":"a","old_string":"new_string"})", std::nullopt},
      {"Edit lacks new_string", "Edit", R"({"file_path":"a","old_string":"x"})",
       Error::MissingNewString},
      {"replace_all as a string", "Edit",
       R"({"file_path":"a","old_string":"x","new_string":"y","replace_all":"true"})",
       Error::InvalidFieldType},
      {"background as a string", "Bash", R"({"command":"ls","run_in_background":"true"})",
       Error::InvalidFieldType},
      {"spaces around the colon", "Bash", R"({"command" : "ls"})", std::nullopt},
      {"tab and newlines before the value", "Bash", "{\"command\"\t:\r\n\t\"ls\"}",
       std::nullopt},
      {"newline before the colon fails the colon test", "Bash", "{\"command\"\n:5}",
       std::nullopt},
      {"timeout as a boolean", "Bash", R"({"command":"ls","timeout":true})",
       Error::InvalidFieldType},
      {"first occurrence decides", "Bash", R"({"x":{"command":5},"command":"ls"})",
       Error::InvalidFieldType},
      {"Write with {}", "Write", "{}", Error::MissingFilePath},
      {"Write lacks content", "Write", R"({"file_path":"a"})", Error::MissingContent},
      {"Write content as a number", "Write", R"({"file_path":"a","content":5})",
       Error::InvalidFieldType},
      {"Grep path as a boolean", "Grep", R"({"pattern":"x","path":false})",
       Error::InvalidFieldType},
      {"Glob lacks pattern", "Glob", R"({"path":"."})", Error::MissingPattern},
      {"key as a substring of a value", "Glob", R"({"q":"pattern"})", std::nullopt},
      {"TaskOutput lacks agent_job_id", "TaskOutput", "{}", Error::MissingAgentJobId},
      {"TaskBatch lacks items", "TaskBatch", R"({"prompt_template":"p"})", Error::MissingItems},
      {"TaskUpdate lacks taskId", "TaskUpdate", "{}", Error::MissingTaskId},
      {"ReadArtifact lacks artifact_id", "ReadArtifact", "{}", Error::MissingArtifactId},
      {"WebFetch lacks url", "WebFetch", "{}", Error::MissingUrl},
      {"KgRecall lacks lexical_plan", "KgRecall", R"({"query":"q"})",
       Error::MissingRequiredField},
      {"NotebookEdit lacks notebook_path", "NotebookEdit", "{}", Error::MissingRequiredField},
      {"BashOutput lacks job_id", "BashOutput", "{}", Error::MissingRequiredField},
      {"TaskCreate lacks subject", "TaskCreate", "{}", Error::MissingSubject},
      {"Monitor lacks description", "Monitor", R"({"command":"c"})", Error::MissingDescription},
      {"TaskBatch lacks prompt_template", "TaskBatch", "{}", Error::MissingPromptTemplate},
      {"Task lacks prompt", "Task", "{}", Error::MissingPrompt},
      {"ToolSearch lacks query", "ToolSearch", "{}", Error::MissingQuery},
      {"CodeMap lacks path", "CodeMap", "{}", Error::MissingPath},
      {"Bash lacks command", "Bash", "{}", Error::MissingCommand},
      {"unknown tool passes", "NoSuchTool", "{}", std::nullopt},
      {"lookup is exact", "write", "{}", std::nullopt},
      {"empty required list", "EnterWorktree", "", std::nullopt},
      {"not JSON at all", "CronList", "garbage", std::nullopt},
  };
  for (const ArgCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.want) {
      EXPECT_THAT(bothChecks(c.tool, c.input), ErrorIs(*c.want));
    } else {
      EXPECT_THAT(bothChecks(c.tool, c.input), IsOk());
    }
  }
}

TEST(ToolArgs, MissingKeyErrorsAreArgumentErrors) {
  // Repeats the keys of kMissingKeyErrors by hand, plus "other_key" for the fallback. A key added
  // to that table is covered here only once it is added to this list as well.
  const std::string_view keys[] = {"file_path", "path", "command", "pattern", "content",
                                   "old_string", "new_string", "prompt", "prompt_template",
                                   "subject", "description", "taskId", "agent_job_id",
                                   "query", "url", "items", "artifact_id", "other_key"};
  for (std::string_view key : keys) {
    SCOPED_TRACE(key);
    const Error e = missingArgError(key);
    // Classification works on the error's name as text, so an error that missingArgError can
    // return must also be known to classifyToolError under that name.
    EXPECT_EQ(classifyToolError(errorName(e)),
              (ToolErrorClass{ToolErrorCode::InvalidArgs, ToolErrorCategory::UserError, true}));
  }
  EXPECT_EQ(missingArgError("other_key"), Error::MissingRequiredField);
  // missingArgError never returns InvalidFieldType, so the loop does not reach it and it needs its
  // own line.
  EXPECT_EQ(classifyToolError(errorName(Error::InvalidFieldType)).code, ToolErrorCode::InvalidArgs);
}

TEST(QuoteKeyForSearch, FitsAt126BytesOfKey) {
  std::array<char, kQuotedKeyCapacity> buffer;
  EXPECT_EQ(quoteKeyForSearch("file_path", buffer), "\"file_path\"");
  // 126 bytes and two quotes fill the 128-byte buffer exactly; one more byte of key would need
  // 129.
  const std::string fits(126, 'k');
  const std::string tooLong(127, 'k');
  EXPECT_EQ(quoteKeyForSearch(fits, buffer), "\"" + fits + "\"");
  EXPECT_EQ(quoteKeyForSearch(tooLong, buffer), std::nullopt);
}

// The log lines are checked in a child process, where the logger starts with the test's
// environment.
TEST(ToolArgsLogChild, DISABLED_Run) {
  const char* scenario = support::testing_logs::loggerScenario();
  // The DISABLED_ prefix keeps this test out of ordinary runs. If disabled tests are switched on
  // by hand there is no scenario, and it skips instead of logging into the test output.
  if (scenario == nullptr) GTEST_SKIP();
  EXPECT_THAT(checkArgsBeforeDispatch("Write", "Write", "{}", "req000000042", 7),
              ErrorIs(Error::MissingFilePath));
  // A passing call has to stay silent. The parent test relies on this when it counts exactly one
  // INVALID-ARGS line.
  EXPECT_THAT(checkArgsBeforeDispatch("Write", "Write", R"({"file_path":"a","content":"b"})",
                                      "req000000042", 7),
              IsOk());
  logToolNameNormalised("READ", "Read");
}

TEST(ToolArgs, WriteWithEmptyInputLogsTheInvalidArgsLine) {
  using namespace support::testing_logs;
  // The first argument has to match the suite and test name of the child above, so renaming either
  // one means changing this string too.
  const ChildRun run = runLoggerScenario("ToolArgsLogChild.DISABLED_Run", "write", {"QUARNIKS_LOG=info"});
  const auto lines = splitLines(run.err);
  // The expected text ends in a newline because it is compared with a whole line, which keeps its
  // line end after splitting.
  const std::string invalid =
      linePrefix(support::LogLevel::Warn, "agent", "req000000042") +
      "tool.exec INVALID-ARGS name=Write code=MissingFilePath duration_ms=7\n";
  // This prefix is built without a request id, since logToolNameNormalised takes none.
  const std::string renamed = linePrefix(support::LogLevel::Warn, "tool") +
                              "工具名归一化: 'READ' → 'Read'\n";
  EXPECT_THAT(lines, testing::Contains(std::string_view(invalid)));
  EXPECT_THAT(lines, testing::Contains(std::string_view(renamed)));
  // The child makes one failing and one passing call, so a count of 2 would mean that the passing
  // call logged as well or that the failure was logged twice.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](std::string_view l) { return l.find("INVALID-ARGS") != l.npos; }),
            1);
  // The executor answers such a call with this envelope.
  EXPECT_EQ(toolErrorText("Write", Error::MissingFilePath),
            R"({"error":{"code":"invalid_args","category":"user_error","detail":"Write failed with MissingFilePath","recoverable":true}})");
}

}  // namespace
}  // namespace engine::tools
