/*
 * Runs the Task handler end to end against a scripted provider. A test shapes the fixture's
 * context_ and services_, queues the child's replies with enqueue, passes raw JSON to the handler,
 * then checks the answer text, the events collected in events_ and the request bodies the provider
 * received. A tool call costs the child one more request, so its reply must be followed by another
 * one. bodies() keeps growing through a test, so tests with several calls index from an earlier
 * count or look at the last body.
 */
#include "engine/tools/agents/task_tool.h"

#include <filesystem>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_transport.h"
#include "engine/support/git_run_test.h"
#include "engine/tools/agents/agent_memory.h"
#include "engine/tools/agents/agent_tools_fixture_test.h"
#include "engine/tools/file_tools/install.h"
#include "platform/json/parse.h"
#include "engine/tools/core/tool_contract.h"
#include "tests/support/matchers.h"

namespace engine::tools::agents {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing_agents::AgentToolsTest;
using testing_agents::Reply;

class TaskToolTest : public AgentToolsTest {};

// The usage of 10 and 5 becomes 15 tokens, both in the answer and in the ended event, whose last
// three figures are tokens, turns and tool calls. The elapsed time differs from run to run, so the
// answer is matched by pattern.
TEST_F(TaskToolTest, ForegroundAnswersTheRunsFiguresAndReportsStartAndEnd) {
  enqueue(Reply().text("done").usage(10, 5));
  auto answer = taskToolHandler(context_, R"({"prompt":"say done","description":"greet"})");
  ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
  EXPECT_THAT(*answer, MatchesRegex(R"(\{"subagent_type":"general-purpose","final_text":"done",)"
                                    R"("stop_reason":"end_turn","turns":1,"tool_calls":0,"tokens":15,)"
                                    R"("elapsed_ms":[0-9]+\})"));
  ASSERT_EQ(events_.size(), 2u);
  // "started " takes 8 characters and the id 16: "agent_" (6) plus 10 hex digits. A change of
  // either length breaks this cut.
  const std::string id = events_[0].substr(8, 16);
  EXPECT_THAT(id, MatchesRegex("agent_[0-9a-f]{10}"));
  EXPECT_THAT(events_, ElementsAre("started " + id + " general-purpose greet 1",
                                   "ended " + id + " end_turn 15 1 0"));
  // The foreground record is gone once the call returned.
  EXPECT_EQ(registry_->acquireAgentJob(id, {}, context_.ownerKey), nullptr);
}

// Without a registry there is no job id, so the events carry an empty one and show two spaces in a
// row. Tokens and elapsed time stay 0 although the reply reports 15 tokens, while turns are still
// counted. The input has no description, so the started event repeats the agent type in its place.
TEST_F(TaskToolTest, WithoutARegistryTheChildSharesTheParentAndReportsNoFigures) {
  services_.registry = nullptr;
  installAgentToolHandlers();
  // The handlers must be installed before this lookup. The loop then runs the same input through
  // the Task function and the Agent row's function, which must answer alike.
  const ToolHandler agent = builtinHandler(*findBuiltinTool("Agent"));
  ASSERT_NE(agent.text, nullptr);
  for (const auto handler : {&taskToolHandler, agent.text}) {
    // Cleared for each handler, since the exact match below would otherwise see the first
    // handler's events too.
    events_.clear();
    enqueue(Reply().text("done").usage(10, 5));
    auto answer = handler(context_, R"({"prompt":"say done"})");
    ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
    EXPECT_EQ(*answer, R"({"subagent_type":"general-purpose","final_text":"done","stop_reason":"end_turn",)"
                       R"("turns":1,"tool_calls":0,"tokens":0,"elapsed_ms":0})");
    EXPECT_THAT(events_, ElementsAre("started  general-purpose general-purpose 1", "ended  end_turn 0 1 0"));
  }
}

// Shows the order of the checks by giving a call more than one reason to fail: the error returned
// tells which check came first. The background case also lacks a prompt, yet it fails on the
// project rules, and the depth case has input that is not even JSON. A prompt of the wrong type,
// here the number 7, counts as missing.
TEST_F(TaskToolTest, ChecksComeInOrder) {
  struct Case {
    std::string_view name;
    std::uint8_t depth;
    bool projectRules;
    bool provider;
    std::string_view input;
    Error want;
  };
  const Case cases[] = {
      {"depth 3 before the input is read", 3, false, true, "not json", Error::AgentDepthExceeded},
      {"background under project rules before the prompt", 0, true, true,
       R"({"run_in_background": true})", Error::ProjectRulesRequireSynchronousAgent},
      {"a teammate name under project rules", 0, true, true, R"({"name":"bo"})",
       Error::ProjectRulesRequireSynchronousAgent},
      {"no provider", 0, false, false, R"({"prompt":"x"})", Error::AgentUnavailable},
      {"no prompt", 0, false, true, R"({"prompt":7})", Error::MissingPrompt},
      {"a teammate without a team", 0, false, true, R"({"prompt":"x","name":"bo"})",
       Error::SwarmUnavailable},
  };
  // A non-null gate pointer is what puts a case under the project rules; the methods exist only to
  // make the struct concrete.
  struct Gate final : ProjectFormalGate {
    GateDecision decide(const GateRequest&) override { return {}; }
    bool finish(const ObservationRecord&) override { return true; }
    bool cancelPreState(const GateRequest&) override { return true; }
  } gate;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so a depth, gate or missing provider does not carry over
    // into the next case.
    ToolContext context = context_;
    context.agentDepth = c.depth;
    context.projectFormalGate = c.projectRules ? &gate : nullptr;
    context.runProvider = c.provider ? &record_ : nullptr;
    EXPECT_THAT(taskToolHandler(context, c.input), ErrorIs(c.want));
  }
  // Every case must be refused before a child run starts, so the provider has seen no request at
  // all.
  EXPECT_TRUE(provider_.requests().empty());
}

// The input asks for nothing in the background; the flag sits in the definition and is known only
// once the type has been looked up. That is why the project rules are checked a second time there.
TEST_F(TaskToolTest, ABackgroundDefinitionUnderProjectRulesFailsAfterTheLookup) {
  struct Gate final : ProjectFormalGate {
    GateDecision decide(const GateRequest&) override { return {}; }
    bool finish(const ObservationRecord&) override { return true; }
    bool cancelPreState(const GateRequest&) override { return true; }
  } gate;
  AgentDefinition background;
  background.name = "bg";
  background.background = true;
  services_.agentDefinitions->push_back(background);
  context_.projectFormalGate = &gate;
  EXPECT_THAT(taskToolHandler(context_, R"({"prompt":"x","subagent_type":"bg"})"),
              ErrorIs(Error::ProjectRulesRequireSynchronousAgent));
  // The prompt is read before the definition: without one the call fails on the prompt.
  EXPECT_THAT(taskToolHandler(context_, R"({"subagent_type":"bg"})"), ErrorIs(Error::MissingPrompt));
}

// Depth 2 is the deepest run that may still start a child. The outer call therefore succeeds, and
// the refusal reaches the child as the result of its own Task call.
TEST_F(TaskToolTest, DepthTwoStartsAChildAtDepthThree) {
  context_.agentDepth = 2;
  services_.registry = nullptr;
  // The child calls Task itself; at depth 3 that call is refused inside the child run.
  RunToolEntry task;
  // The child's tools come from the parent's list, so Task has to be in it for the child to call
  // it.
  task.name = "Task";
  task.builtinRow = findBuiltinTool("Task");
  services_.parentTools->push_back(task);
  // A child of the general-purpose definition is not offered Task, as the next test shows.
  // Dropping the definitions keeps the tool in the child's list, so that the nested call gets as
  // far as the depth check.
  services_.agentDefinitions.reset();
  installAgentToolHandlers();
  enqueue(Reply().tool("toolu_1", "Task", R"({"prompt":"deeper"})"));
  enqueue(Reply().text("stopped"));
  auto answer = taskToolHandler(context_, R"({"prompt":"go"})");
  ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  // The second request carries the result of the tool call made in the first reply, so the nested
  // error shows up there.
  EXPECT_THAT(sent[1], HasSubstr("AgentDepthExceeded"));
}

// Covers both fallbacks for a type that matches nothing: with the built-in definitions the child
// becomes general-purpose and loses Task and Agent; with an empty definition list it gets the
// plain prompt and keeps Task.
TEST_F(TaskToolTest, UnknownTypeUsesGeneralPurposeAndNoDefinitionsUseThePlainPrompt) {
  for (const std::string_view name : {"Task", "Agent", "Read"}) {
    RunToolEntry entry;
    entry.name = std::string(name);
    entry.builtinRow = findBuiltinTool(name);
    services_.parentTools->push_back(entry);
  }
  enqueue(Reply().text("ok"));
  auto answer = taskToolHandler(context_, R"({"prompt":"p","subagent_type":"nope"})");
  ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
  EXPECT_THAT(*answer, HasSubstr(R"("subagent_type":"general-purpose")"));
  auto sent = bodies();
  ASSERT_EQ(sent.size(), 1u);
  // In a raw string \n is a backslash and an n, which is how the line break stands in the JSON
  // body.
  EXPECT_THAT(sent[0], HasSubstr(R"(- You are running as a subagent (agent type: general-purpose).\n)"));
  EXPECT_THAT(sent[0], HasSubstr(R"("name":"Read")"));
  EXPECT_THAT(sent[0], Not(HasSubstr(R"("name":"Task")")));
  EXPECT_THAT(sent[0], Not(HasSubstr(R"("name":"Agent")")));

  services_.agentDefinitions = std::vector<AgentDefinition>{};
  enqueue(Reply().text("ok"));
  answer = taskToolHandler(context_, R"({"prompt":"p","subagent_type":"nope"})");
  ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
  sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  // The quotes are part of the match: they prove that the plain prompt is a complete JSON string
  // with nothing added before or after it.
  EXPECT_THAT(sent[1], HasSubstr(R"("You are a subagent. Complete the task and return a concise summary.\n")"));
  EXPECT_THAT(sent[1], HasSubstr(R"("name":"Task")"));
  EXPECT_EQ(kPlainSubagentPrompt.size(), 68u);
}

// A definition that names its tool sources gives the child only the MCP tools of the parent's
// sources it names; built-in tools stay, and a definition naming no source keeps every one.
TEST_F(TaskToolTest, ADefinitionsAllowedSourcesNarrowTheChildsMcpTools) {
  RunToolEntry read;
  read.name = "Read";
  read.builtinRow = findBuiltinTool("Read");
  services_.parentTools->push_back(read);
  for (const std::string_view server : {"alpha", "beta", "gamma"}) {
    RunToolEntry tool;
    tool.name = fmt::format("mcp__{}__lookup", server);
    tool.description = fmt::format("{} lookup", server);
    tool.mcpServer = std::string(server);
    services_.parentTools->push_back(tool);
  }
  // The allowed names of a definition are looked up in this list, while the tools point to their
  // source through mcpServer. A source has to be in both places for its tool to survive the
  // narrowing.
  services_.toolSources = std::vector<ToolSourceRecord>{{"alpha"}, {"beta"}, {"gamma"}};
  struct Case {
    std::string_view name;
    std::vector<std::string> allowed;
    bool withParentSources;
    std::vector<std::string_view> kept;
  };
  const Case cases[] = {
      {"every source", {}, true, {"alpha", "beta", "gamma"}},
      {"named ones in the parent's order, unknown names ignored", {"gamma", "nosuch", "alpha", "alpha"}, true,
       {"alpha", "gamma"}},
      {"only unknown names", {"nosuch"}, true, {}},
      {"no parent source list", {"alpha"}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The list is not restored afterwards, so the case without parent sources has to stay last.
    if (!c.withParentSources) services_.toolSources.reset();
    AgentDefinition scoped;
    scoped.name = "scoped";
    scoped.allowedSources = c.allowed;
    services_.agentDefinitions = std::vector<AgentDefinition>{scoped};
    // The provider keeps the requests of earlier cases; the count taken here proves that this case
    // added exactly one.
    const std::size_t before = provider_.requests().size();
    enqueue(Reply().text("ok"));
    auto answer = taskToolHandler(context_, R"({"prompt":"p","subagent_type":"scoped"})");
    ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
    const auto sent = bodies();
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_THAT(sent.back(), HasSubstr(R"("name":"Read")"));
    for (const std::string_view server : {"alpha", "beta", "gamma"}) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), server) != c.kept.end();
      // Searching for the quoted name member finds the tool's own entry in the request and not a
      // mention of it in some text. The result must equal the expectation both ways, so a tool
      // that wrongly stays fails as well as one that wrongly goes.
      EXPECT_EQ(sent.back().find(fmt::format(R"("name":"mcp__{}__lookup")", server)) != std::string::npos, kept)
          << server;
    }
  }
}

// A child's task tools take their graph form exactly when the calling run has a knowledge-graph
// transport: only the graph form of TaskUpdate takes the closing evidence ("acts_on").
TEST_F(TaskToolTest, TheChildsTaskToolsTakeTheGraphFormOnlyUnderAKnowledgeGraphTransport) {
  // The same call runs twice, first without and then with a transport, so the only difference
  // between the two request bodies under test is the form of TaskUpdate.
  RunToolEntry update;
  update.name = "TaskUpdate";
  update.builtinRow = findBuiltinTool("TaskUpdate");
  services_.parentTools->push_back(update);

  enqueue(Reply().text("ok"));
  auto answer = taskToolHandler(context_, R"({"prompt":"p"})");
  ASSERT_TRUE(answer.has_value()) << errorName(answer.error());

  KgTransport transport;
  context_.kgTransport = &transport;
  enqueue(Reply().text("ok"));
  answer = taskToolHandler(context_, R"({"prompt":"p"})");
  // The transport is a local of this test while context_ belongs to the fixture and outlives it,
  // so the pointer is cleared before it can dangle.
  context_.kgTransport = nullptr;
  ASSERT_TRUE(answer.has_value()) << errorName(answer.error());

  const auto sent = bodies();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0], HasSubstr(R"("name":"TaskUpdate")"));
  EXPECT_THAT(sent[0], Not(HasSubstr(R"("acts_on")")));
  EXPECT_THAT(sent[1], HasSubstr(R"("acts_on")"));
}

TEST_F(TaskToolTest, ARefusedPermissionModeAddsItsNoticeAfterTheFigures) {
  AgentDefinition bypass;
  bypass.name = "bypasser";
  // Mode 4 is bypassPermissions, as the notice expected below spells out.
  bypass.permissionMode = 4;
  services_.agentDefinitions->push_back(bypass);
  PermissionRuleSource source;
  // One settings source that disables the bypass is enough: the call still succeeds, but the child
  // runs in the default mode and the answer says so.
  source.bypassDisabled = true;
  services_.childSettings->settingsSources.push_back(source);
  enqueue(Reply().text("ok"));
  auto answer = taskToolHandler(context_, R"({"prompt":"p","subagent_type":"bypasser"})");
  ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
  EXPECT_THAT(*answer, MatchesRegex(R"(.*"elapsed_ms":[0-9]+,"permission_mode_notice":"permissionMode )"
                                    R"(bypassPermissions is disabled by settings; the subagent runs as )"
                                    R"(default"\})"));
}

// Runs the isolated definition twice in one repository. The child that writes leaves its worktree
// behind, the one that only answers has it removed, and in both cases the caller's own checkout
// stays untouched.
TEST_F(TaskToolTest, AnIsolatedChildWorksInAWorktreeKeptOnlyWhenItWrites) {
  const testing_support::TempDir repo;
  support::git_testing::initRepository(repo.path());
  repo.write("a.txt", "a\n");
  support::git_testing::runGit(repo.path(), {"add", "a.txt"});
  // A worktree is checked out from a commit, so the repository needs at least one before the
  // handler is called.
  support::git_testing::runGit(repo.path(), {"commit", "-q", "-m", "first"});
  context_.workingDirectory = repo.path();
  installFileToolHandlers();
  RunToolEntry write;
  write.name = "Write";
  write.builtinRow = findBuiltinTool("Write");
  services_.parentTools->push_back(write);
  AgentDefinition isolated;
  isolated.name = "isolated";
  isolated.isolation = true;
  isolated.permissionMode = 4;  // the child may write without asking
  services_.agentDefinitions->push_back(isolated);

  struct Case {
    std::string_view name;
    bool writes;
  };
  for (const Case c : {Case{"a child that writes keeps its worktree", true},
                       Case{"a child that only answers leaves none", false}}) {
    SCOPED_TRACE(c.name);
    // A writing child needs two replies, the tool call and the closing text; the other child needs
    // only the text. The relative path resolves against the child's working directory, which is
    // the worktree.
    if (c.writes) enqueue(Reply().tool("toolu_w", "Write", R"({"file_path":"made.txt","content":"x\n"})"));
    enqueue(Reply().text("finished"));
    auto answer = taskToolHandler(context_, R"({"prompt":"work","subagent_type":"isolated"})");
    ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
    auto parsed = platform::json::parse(*answer);
    ASSERT_TRUE(parsed.has_value()) << *answer;
    ASSERT_NE(parsed->find("worktree_path"), nullptr) << *answer;
    const std::string path(*parsed->find("worktree_path")->asString());
    EXPECT_EQ(*parsed->find("worktree_kept")->asBool(), c.writes) << *answer;
    // True for a kept worktree as well: here the key reports that cleanup had no failure, not that
    // the directory is gone.
    EXPECT_THAT(*answer, HasSubstr(R"("worktree_cleanup_complete":true})"));
    EXPECT_EQ(std::filesystem::exists(path), c.writes);
    if (c.writes) {
      EXPECT_TRUE(std::filesystem::exists(path + "/made.txt"));
      const auto sent = bodies();
      // The last request carries the result of Write, so an error there would mean that the child
      // was refused or failed.
      EXPECT_THAT(sent.back(), Not(HasSubstr("is_error"))) << sent.back();
    }
    EXPECT_FALSE(std::filesystem::exists(repo.path() + "/made.txt"));
  }
  // Without isolation there are no worktree keys at all.
  enqueue(Reply().text("plain"));
  auto plain = taskToolHandler(context_, R"({"prompt":"work"})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_THAT(*plain, Not(HasSubstr("worktree")));
}

// A child that keeps a memory outside the working directory is told of it, may write there
// without asking (the directory joins its additional directories) and asks its provider for its
// definition's effort, in the foreground as in the background. Outside the memory it still asks,
// and nobody can answer.
TEST_F(TaskToolTest, AChildWithAMemoryWritesThereAndRunsAtItsDefinitionsEffort) {
  const testing_support::TempDir userState;
  services_.stateRoot = userState.path();
  // Sets the permission check's working directory apart from the state root, so the memory
  // directory counts as inside only because the handler adds it.
  services_.childSettings->permissions.matchContext.workingDirectory = work_.path();
  installFileToolHandlers();
  RunToolEntry write;
  write.name = "Write";
  write.builtinRow = findBuiltinTool("Write");
  services_.parentTools->push_back(write);
  AgentDefinition scribe;
  scribe.name = "scribe";
  scribe.memoryScope = MemoryScope::User;
  scribe.permissionMode = 1;  // acceptEdits: edits inside the working directories only
  scribe.effort = static_cast<std::uint8_t>(providers::ReasoningEffort::High);
  services_.agentDefinitions->push_back(scribe);
  // The expected path is the state root, then agent-memory, then the directory name derived from
  // the agent's name.
  const std::string memory = userState.path() + "/agent-memory/" + agentMemoryDirectoryName("scribe");
  const std::string outside = userState.path() + "/outside.md";

  struct Case {
    std::string_view name;
    std::string_view extra;
  };
  for (const Case c : {Case{"foreground", ""}, Case{"background", R"(,"run_in_background":true)"}}) {
    SCOPED_TRACE(c.name);
    // Removes what the foreground case wrote; otherwise its MEMORY.md would satisfy the check of
    // the background case.
    std::filesystem::remove_all(memory);
    const std::size_t before = bodies().size();
    // Doubled braces are fmt's escape for a single one, so the text sent is plain JSON with the
    // path filled in.
    enqueue(Reply().tool("toolu_m", "Write", fmt::format(R"({{"file_path":"{}/MEMORY.md","content":"note\n"}})", memory)));
    enqueue(Reply().tool("toolu_o", "Write", fmt::format(R"({{"file_path":"{}","content":"x\n"}})", outside)));
    enqueue(Reply().text("noted"));
    auto answer = taskToolHandler(context_, fmt::format(R"({{"prompt":"remember","subagent_type":"scribe"{}}})", c.extra));
    ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
    // A background call answers while its child may still be running. The third request goes out
    // only after both Write calls have returned their results, so from then on the files can be
    // checked.
    ASSERT_TRUE(provider_.waitForRequests(before + 3, std::chrono::seconds(60)));
    const auto sent = bodies();
    EXPECT_THAT(sent[before], HasSubstr(memory));
    // The high effort of the definition shows in the request as a thinking member.
    EXPECT_THAT(sent[before], HasSubstr(R"("thinking")")) << sent[before];
    EXPECT_TRUE(std::filesystem::exists(memory + "/MEMORY.md"));
    EXPECT_FALSE(std::filesystem::exists(outside));
  }
}

// The flag is raised before the call, so the child stops before its first request and the queued
// reply is never used. The abort shows up as a stop reason and not as an error.
TEST_F(TaskToolTest, AnAbortedParentEndsTheForegroundChildAsASuccess) {
  abort_.store(1);
  enqueue(Reply().text("never asked"));
  auto answer = taskToolHandler(context_, R"({"prompt":"p"})");
  ASSERT_TRUE(answer.has_value()) << errorName(answer.error());
  EXPECT_THAT(*answer, HasSubstr(R"("stop_reason":"aborted")"));
  EXPECT_TRUE(provider_.requests().empty());
}

}  // namespace
}  // namespace engine::tools::agents
