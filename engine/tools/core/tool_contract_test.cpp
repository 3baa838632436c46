/*
 * Pins the behaviour of the built-in tool table and the functions that look tools up, list them
 * and run them. The table tests compare rows with literal lists, so a change to a row's order,
 * flags or required keys has to be repeated here. The listing tests drain one enumerator over a
 * ToolContext whose dynamic tools, tool source and execution policy decide what comes out. The
 * invocation tests pass small stub handlers through the same dispatch functions and check how
 * results and errors come back. Most state is local to a test, but the installed-handler test
 * changes a process-wide table and puts it back before it ends.
 */
#include "engine/tools/core/tool_contract.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/core/error_envelope.h"
#include "engine/tools/core/hiding_policy_test.h"
#include "engine/tools/core/tool_args.h"
#include "engine/tools/core/tool_context.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"

namespace engine::tools {
namespace {

using tool_testing::HidingPolicy;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing_support::ErrorIs;
using testing_support::IsOk;

// The 42 names in table order, which is also the order the listing tests expect. Inserting a row
// shifts later indexes, so the lookup test that expects SendMessage at index 41 must move with it.
constexpr std::string_view kTableNames[] = {
    "Read",       "Write",        "Edit",       "ApplyPatch",
    "Glob",       "Grep",         "CodeMap",    "FindSymbol",
    "Bash",       "BashOutput",   "ReadArtifact", "KillShell",
    "Monitor",    "NotebookEdit", "EnterWorktree", "ExitWorktree",
    "ListMcpResourcesTool", "ReadMcpResourceTool", "PushNotification", "CronCreate",
    "CronDelete", "CronList",     "WebFetch",   "AskUserQuestion",
    "KgRemember", "KgRecall",     "KgContext",  "FormalAuditTask",
    "TaskCreate", "TaskGet",      "TaskList",   "TaskUpdate",
    "TaskStop",   "TaskOutput",   "Task",       "TaskBatch",
    "Agent",      "ToolSearch",   "WebSearch",  "TeamCreate",
    "TeamDelete", "SendMessage"};

// Collects matching names in table order, so the ElementsAre checks built on it pin order as well
// as membership. The parameter is a plain function pointer: a lambda passed here must capture
// nothing.
std::vector<std::string> namesWhere(bool (*pred)(const ToolRecord&)) {
  std::vector<std::string> names;
  for (const ToolRecord& r : builtinTools()) {
    if (pred(r)) names.emplace_back(r.name);
  }
  return names;
}

TEST(ToolTable, RowsInTheirFixedOrder) {
  std::vector<std::string_view> names;
  for (const ToolRecord& r : builtinTools()) names.push_back(r.name);
  EXPECT_THAT(names, ElementsAreArray(kTableNames));
}

TEST(ToolTable, ClassFlagsAndCallingForms) {
  // The calling form decides which handler slot invokeToolHandler reads. These rows return a whole
  // ToolOutcome; a row of the Text form returns a string that is wrapped into one.
  EXPECT_THAT(namesWhere([](const ToolRecord& r) { return r.form == CallingForm::Outcome; }),
              ElementsAre("Glob", "Grep", "CodeMap", "FindSymbol", "Bash",
                          "ListMcpResourcesTool", "ReadMcpResourceTool", "WebFetch"));
  EXPECT_THAT(namesWhere([](const ToolRecord& r) {
                return r.flags.observation == ObservationClass::ReadOnly;
              }),
              ElementsAre("Read", "Glob", "Grep", "CodeMap", "FindSymbol", "BashOutput",
                          "ReadArtifact"));
  EXPECT_THAT(namesWhere([](const ToolRecord& r) { return r.flags.effect == 1; }),
              ElementsAre("Write", "Edit", "ApplyPatch", "NotebookEdit"));
  // The same eight names as the Outcome form above. This flag is separate from both the
  // observation class and classifyBuiltinToolEffect: Glob is ReadOnly by observation and Read by
  // that function, yet has effect 2 here.
  EXPECT_THAT(namesWhere([](const ToolRecord& r) { return r.flags.effect == 2; }),
              ElementsAre("Glob", "Grep", "CodeMap", "FindSymbol", "Bash",
                          "ListMcpResourcesTool", "ReadMcpResourceTool", "WebFetch"));
  EXPECT_THAT(namesWhere([](const ToolRecord& r) { return r.flags.deferred; }),
              ElementsAre("FormalAuditTask"));
  EXPECT_THAT(namesWhere([](const ToolRecord& r) { return r.flags.teamTool; }),
              ElementsAre("TeamCreate", "TeamDelete", "SendMessage"));
  EXPECT_THAT(namesWhere([](const ToolRecord& r) { return r.flags.needsKnowledgeGraph; }),
              ElementsAre("KgRemember", "KgRecall", "KgContext", "FormalAuditTask"));
  EXPECT_THAT(namesWhere([](const ToolRecord& r) { return r.flags.needsRipgrep; }),
              ElementsAre("Glob", "Grep"));
  EXPECT_THAT(namesWhere([](const ToolRecord& r) { return !r.title.empty(); }),
              ElementsAre("WebSearch"));
  EXPECT_EQ(findBuiltinTool("WebSearch")->title, "Web Search");
  // These five rows are the ones RowsWithoutRequiredKeysPassAnyInput feeds with arbitrary input,
  // so the two lists have to change together.
  EXPECT_THAT(namesWhere([](const ToolRecord& r) { return r.required.empty(); }),
              ElementsAre("EnterWorktree", "ListMcpResourcesTool", "CronList", "TaskList",
                          "TeamDelete"));
}

TEST(ToolTable, RequiredKeysOfEveryRow) {
  const std::pair<std::string_view, std::vector<std::string_view>> want[] = {
      {"Read", {"file_path"}},
      {"Write", {"file_path", "content"}},
      {"Edit", {"file_path", "old_string", "new_string"}},
      {"ApplyPatch", {"patch"}},
      {"CodeMap", {"path"}},
      {"FindSymbol", {"name"}},
      {"BashOutput", {"job_id"}},
      {"ReadArtifact", {"artifact_id"}},
      {"Monitor", {"command", "description"}},
      {"NotebookEdit", {"notebook_path", "new_source"}},
      {"ExitWorktree", {"action"}},
      {"ReadMcpResourceTool", {"uri"}},
      {"PushNotification", {"message"}},
      {"CronCreate", {"prompt"}},
      {"CronDelete", {"id"}},
      {"AskUserQuestion", {"questions"}},
      {"KgRemember", {"text"}},
      {"KgRecall", {"query", "lexical_plan"}},
      {"KgContext", {"node_id"}},
      {"FormalAuditTask", {"root_task_id"}},
      {"TaskCreate", {"subject", "description"}},
      {"TaskOutput", {"agent_job_id"}},
      {"TaskBatch", {"prompt_template", "items"}},
      {"Agent", {"prompt"}},
      {"WebSearch", {"query"}},
      {"TeamCreate", {"name"}},
      {"SendMessage", {"to", "message"}},
  };
  for (const auto& [name, keys] : want) {
    SCOPED_TRACE(name);
    const ToolRecord* row = findBuiltinTool(name);
    // ASSERT returns from the whole test, not just this pass of the loop, so a missing row leaves
    // the later entries unchecked. It also guards the dereference that follows.
    ASSERT_NE(row, nullptr);
    // Key order counts: Edit must list file_path, old_string, new_string in that sequence.
    EXPECT_THAT(row->required, ElementsAreArray(keys));
  }
}

// Every row's definition is valid JSON whose schema is an object whose required names are the
// row's and each name a declared property.
TEST(ToolTable, DefinitionsAreWellFormedSchemas) {
  for (const ToolRecord& row : builtinTools()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.schema.type, "object");
    EXPECT_FALSE(row.shortDescription.empty());
    std::string text;
    providers::writeToolDefinitions(row.definition(), text);
    // The writer's text may be bare members or a complete object. Wrapping handles the first, as
    // "a":1 becomes {"a":1}; a complete object becomes {{...}}, which is not valid JSON, so the
    // text is then parsed as it stands.
    auto parsed = platform::json::parse("{" + text + "}");
    if (!parsed) parsed = platform::json::parse(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    const platform::json::Value* schema = parsed->find("input_schema");
    ASSERT_NE(schema, nullptr) << text;
    const platform::json::Value* properties = schema->find("properties");
    for (std::string_view key : row.required) {
      // Checked inside the loop because a row with no required keys may have a schema without a
      // properties member.
      ASSERT_NE(properties, nullptr);
      EXPECT_NE(properties->find(key), nullptr) << key;
    }
  }
}

TEST(FindBuiltinTool, IsExactAndCaseSensitive) {
  ASSERT_NE(findBuiltinTool("Read"), nullptr);
  EXPECT_EQ(findBuiltinTool("Read")->name, "Read");
  // Compares addresses: the lookup returns the table's own row rather than a copy, here the last
  // of the 42.
  EXPECT_EQ(findBuiltinTool("SendMessage"), &builtinTools()[41]);
  EXPECT_EQ(findBuiltinTool("read"), nullptr);
  EXPECT_EQ(findBuiltinTool("Read "), nullptr);
  EXPECT_EQ(findBuiltinTool(""), nullptr);
}

// With duplicate names the earliest entry wins, so the second "lookup" is never returned. The
// result points into the caller's vector, and resizing that vector would invalidate it.
TEST(FindDynamicTool, FirstEntryOfTheExactName) {
  std::vector<DynamicToolEntry> entries(3);
  entries[0].name = "lookup";
  entries[1].name = "fetch";
  entries[2].name = "lookup";
  EXPECT_EQ(findDynamicTool(entries, "lookup"), &entries[0]);
  EXPECT_EQ(findDynamicTool(entries, "fetch"), &entries[1]);
  EXPECT_EQ(findDynamicTool(entries, "Lookup"), nullptr);
  EXPECT_EQ(findDynamicTool({}, "lookup"), nullptr);
}

// A run host's registry with a fixed list of names.
class ListedSource : public ToolSource {
 public:
  explicit ListedSource(std::vector<std::string> names) : names_(std::move(names)) {}
  // The tests that use this class only list names, so invoking merely has to satisfy the
  // interface.
  std::expected<ToolOutcome, Error> invokeTool(ToolContext&, std::string_view,
                                               std::string_view) override {
    return std::unexpected(Error::NotImplemented);
  }
  ToolDescription describeTool(std::string_view) override { return {}; }
  // An empty optional past the last index is what ends the enumeration; a source with no names
  // ends it at index 0.
  std::optional<std::string> toolNameAt(std::size_t index) override {
    if (index >= names_.size()) return std::nullopt;
    return names_[index];
  }

 private:
  std::vector<std::string> names_;
};

// Drains the enumerator into a vector and, on each use, also checks its end state, so every
// listing test covers that too.
std::vector<std::string> visible(const ToolContext& context) {
  std::vector<std::string> names;
  VisibleToolNames it(context);
  while (std::optional<std::string> name = nextVisibleToolName(it)) names.push_back(*name);
  // Once ended it stays ended.
  EXPECT_EQ(nextVisibleToolName(it), std::nullopt);
  return names;
}

TEST(NextVisibleToolName, TableThenDynamicTools) {
  ToolContext context;
  std::vector<DynamicToolEntry> dynamic(2);
  dynamic[0].name = "lookup";
  dynamic[1].name = "fetch";
  // The context holds a pointer to the vector, so the vector has to outlive the listing calls
  // below.
  context.dynamicTools = &dynamic;
  std::vector<std::string> want(std::begin(kTableNames), std::end(kTableNames));
  want.push_back("lookup");
  want.push_back("fetch");
  EXPECT_EQ(visible(context), want);
  // The prefix stops inside the fourth name: 6 characters for "Read, ", 7 for "Write, ", 6 for
  // "Edit, " and 4 for "Appl" make 23.
  EXPECT_EQ(joinVisibleToolNames(context).substr(0, 23), "Read, Write, Edit, Appl");
  EXPECT_TRUE(joinVisibleToolNames(context).ends_with("SendMessage, lookup, fetch"));
}

// A tool source replaces both the table and the dynamic tools. "Read" appears because the source
// lists it, and "lookup" disappears although dynamicTools is still set.
TEST(NextVisibleToolName, WithAToolSourceOnlyItsNames) {
  ToolContext context;
  std::vector<DynamicToolEntry> dynamic(1);
  dynamic[0].name = "lookup";
  context.dynamicTools = &dynamic;
  ListedSource source({"HostRead", "Read", "HostWrite"});
  context.toolSource = &source;
  EXPECT_THAT(visible(context), ElementsAre("HostRead", "Read", "HostWrite"));
  ListedSource empty({});
  // An empty source yields an empty list; it does not fall back to the table.
  context.toolSource = &empty;
  EXPECT_TRUE(visible(context).empty());
  EXPECT_EQ(joinVisibleToolNames(context), "");
}

TEST(NextVisibleToolName, ExecutionPolicyHidesNames) {
  ToolContext context;
  HidingPolicy policy({"Write", "Bash", "HostWrite", "lookup"});
  context.executionPolicy = &policy;
  std::vector<DynamicToolEntry> dynamic(2);
  dynamic[0].name = "lookup";
  dynamic[1].name = "fetch";
  context.dynamicTools = &dynamic;
  const std::vector<std::string> names = visible(context);
  // Write and Bash drop out of the table and lookup out of the two dynamic tools: 42 - 2 + 1 = 41.
  // HostWrite matches nothing until the source is set below.
  EXPECT_EQ(names.size(), kBuiltinToolCount - 2 + 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Write"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "Bash"), 0);
  EXPECT_EQ(names.back(), "fetch");
  // Hidden names cannot be reached by normalisation either.
  EXPECT_EQ(normalizeToolName(context, "bash"), std::nullopt);
  // Normalisation corrects the case of a name that is visible, so the nullopt for "bash" comes
  // from the policy and not from its spelling.
  EXPECT_EQ(normalizeToolName(context, "read"), "Read");

  ListedSource source({"HostRead", "HostWrite", "Read"});
  context.toolSource = &source;
  // The policy applies to a source's names as well. The hidden name sits in the middle, which
  // shows that it is skipped and does not end the listing.
  EXPECT_THAT(visible(context), ElementsAre("HostRead", "Read"));
}

// Puts the call id in the result so that a test can see that both the context and the input
// reached the handler.
std::expected<std::string, Error> echoText(ToolContext& context, std::string_view input) {
  return context.callId + ":" + std::string(input);
}
std::expected<std::string, Error> failingText(ToolContext& context, std::string_view) {
  // The detail slot is optional, so a handler tests the pointer before writing through it.
  if (context.errorDetail != nullptr) *context.errorDetail = "bad argument";
  return std::unexpected(Error::InvalidFieldType);
}
// Sets kind and host outcome to values that differ from those of a wrapped text result, so a
// dispatcher that rebuilt the outcome would be noticed.
std::expected<ToolOutcome, Error> wholeOutcome(ToolContext&, std::string_view input) {
  ToolOutcome outcome;
  outcome.outputText = std::string(input);
  outcome.kind = OutcomeKind::StructuredError;
  outcome.hostOutcome = HostOutcome::HostRejected;
  return outcome;
}
// The cast is unchecked: the entry's handlerContext must point to a live std::string.
std::expected<std::string, Error> dynamicText(ToolContext&, std::string_view input, void* ctx) {
  return *static_cast<std::string*>(ctx) + std::string(input);
}
std::expected<ToolOutcome, Error> dynamicOutcome(ToolContext&, std::string_view, void*) {
  return std::unexpected(Error::Timeout);
}

TEST(InvokeToolHandler, CallingForms) {
  ToolContext context;
  context.callId = "toolu_1";
  std::string detail;
  context.errorDetail = &detail;

  auto text = invokeToolHandler({.text = echoText}, CallingForm::Text, context, "{}");
  ASSERT_THAT(text, IsOk());
  // Call id, colon and input: "toolu_1" + ":" + "{}".
  EXPECT_EQ(text->outputText, "toolu_1:{}");
  EXPECT_EQ(text->kind, OutcomeKind::PlainText);
  EXPECT_EQ(text->hostOutcome, HostOutcome::Ok);
  EXPECT_EQ(text->captures.count, 0);
  EXPECT_FALSE(text->artifact.has_value());

  EXPECT_THAT(invokeToolHandler({.text = failingText}, CallingForm::Text, context, "{}"),
              ErrorIs(Error::InvalidFieldType));
  EXPECT_EQ(detail, "bad argument");

  auto whole = invokeToolHandler({.outcome = wholeOutcome}, CallingForm::Outcome, context, "x");
  // A host rejection is data inside a successful result; the Error side is for a handler that
  // returns no outcome.
  ASSERT_THAT(whole, IsOk());
  EXPECT_EQ(whole->outputText, "x");
  EXPECT_EQ(whole->kind, OutcomeKind::StructuredError);
  EXPECT_EQ(whole->hostOutcome, HostOutcome::HostRejected);

  // An absent handler, or one of the other form, is not implemented.
  EXPECT_THAT(invokeToolHandler({}, CallingForm::Text, context, "{}"),
              ErrorIs(Error::NotImplemented));
  // The form alone selects the slot. A text handler under the Outcome form is not used as a
  // substitute.
  EXPECT_THAT(invokeToolHandler({.text = echoText}, CallingForm::Outcome, context, "{}"),
              ErrorIs(Error::NotImplemented));
}

TEST(InvokeToolHandler, RowsWithoutCodeAnswerNotImplemented) {
  ToolContext context;
  for (const ToolRecord& row : builtinTools()) {
    SCOPED_TRACE(row.name);
    // Rows that carry code are skipped, so the loop does not run real tools with an empty object
    // as input.
    if (row.handler.present()) continue;
    EXPECT_THAT(invokeToolHandler(row.handler, row.form, context, "{}"),
                ErrorIs(Error::NotImplemented));
  }
  EXPECT_EQ(toolErrorText("Write", Error::NotImplemented),
            R"J({"error":{"code":"other","category":"system_error","detail":"Write failed with NotImplemented","recoverable":true}})J");
}

TEST(InvokeDynamicTool, PassesTheHandlerContext) {
  ToolContext context;
  std::string prefix = "ctx:";
  DynamicToolEntry text;
  text.name = "t";
  text.text = dynamicText;
  text.form = CallingForm::Text;
  text.handlerContext = &prefix;
  auto out = invokeDynamicTool(text, context, "in");
  ASSERT_THAT(out, IsOk());
  EXPECT_EQ(out->outputText, "ctx:in");
  EXPECT_EQ(out->kind, OutcomeKind::PlainText);

  DynamicToolEntry whole;
  whole.name = "w";
  whole.outcome = dynamicOutcome;
  whole.form = CallingForm::Outcome;
  EXPECT_THAT(invokeDynamicTool(whole, context, "in"), ErrorIs(Error::Timeout));
  // With neither slot filled the answer is NotImplemented, whatever form the entry defaults to.
  DynamicToolEntry absent;
  absent.name = "a";
  EXPECT_THAT(invokeDynamicTool(absent, context, "in"), ErrorIs(Error::NotImplemented));
}

// With nothing required, even empty or malformed text passes, so success here does not mean that
// the input is valid JSON.
TEST(ToolContract, RowsWithoutRequiredKeysPassAnyInput) {
  const std::string_view inputs[] = {"", "{}", "not json", R"({"x":1})"};
  for (std::string_view name :
       {"EnterWorktree", "ListMcpResourcesTool", "CronList", "TaskList", "TeamDelete"}) {
    for (std::string_view input : inputs) {
      SCOPED_TRACE(std::string(name) + " " + std::string(input));
      EXPECT_THAT(checkRequiredArgs(name, input), IsOk());
    }
  }
}

TEST(ToolContract, HostOutcomeNames) {
  EXPECT_EQ(hostOutcomeName(HostOutcome::Ok), "ok");
  EXPECT_EQ(hostOutcomeName(HostOutcome::HostFailed), "host_failed");
  EXPECT_EQ(hostOutcomeName(HostOutcome::HostRejected), "host_rejected");
  EXPECT_EQ(hostOutcomeName(HostOutcome::HostFatal), "host_fatal");
}

TEST(ToolContext, CopiesShareServicesButNotCallState) {
  ToolContext run;
  HidingPolicy policy({});
  run.executionPolicy = &policy;
  run.workingDirectory = "/work";
  // Copying duplicates the strings but only the pointer to the policy, so both contexts consult
  // the same policy object while later edits to the copy's call id and directory stay out of the
  // original.
  ToolContext call = run;
  call.callId = "toolu_2";
  call.workingDirectory = "/work/sub";
  EXPECT_EQ(call.executionPolicy, &policy);
  EXPECT_EQ(run.callId, "");
  EXPECT_EQ(run.workingDirectory, "/work");
  EXPECT_FALSE(run.projectRulesInForce());
}

}  // namespace
}  // namespace engine::tools

namespace engine::tools {
namespace {

std::expected<std::string, Error> installedCronList(ToolContext&, std::string_view input) {
  return "installed:" + std::string(input);
}

TEST(InstalledHandlers, ARowWithoutCodeRunsTheHandlerItsLibraryInstalled) {
  const ToolRecord* row = findBuiltinTool("CronList");
  ASSERT_NE(row, nullptr);
  ASSERT_FALSE(builtinHandler(*row).present());

  ASSERT_TRUE(installBuiltinHandler("CronList", ToolHandler{.text = installedCronList}));
  ToolContext context;
  // The handler is fetched again after the installation instead of being kept from before, because
  // builtinHandler reflects what is installed at the time of the call.
  auto outcome = invokeToolHandler(builtinHandler(*row), row->form, context, "{}");
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->outputText, "installed:{}");

  // Restore the table for the other tests of this binary.
  ASSERT_TRUE(installBuiltinHandler("CronList", ToolHandler{}));
  EXPECT_FALSE(builtinHandler(*row).present());
  // A name outside the table is refused with false, so installing cannot add a new tool.
  EXPECT_FALSE(installBuiltinHandler("NoSuchTool", ToolHandler{.text = installedCronList}));
}

}  // namespace
}  // namespace engine::tools
