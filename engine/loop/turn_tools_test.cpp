// The per-turn tool set and required-first state, alone and through real runs against the
// loopback fake provider (whose request log shows the tools and the system prompt each turn
// sent).
#include "engine/loop/turn_tools.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/loop/loop_fixture_test.h"
#include "engine/loop/turn_prompt.h"
#include "engine/support/log_capture_test.h"
#include "engine/tools/core/hiding_policy_test.h"
#include "engine/tools/file_tools/install.h"
#include "platform/json/parse.h"

namespace engine::loop {
namespace {

using tools::tool_testing::HidingPolicy;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using providers::ToolDefinition;
using support::testing_logs::loggerScenario;
using support::testing_logs::runLoggerScenario;
using testing_loop::LoopRun;
using testing_loop::Reply;

// The definitions differ in name alone; the other fields keep their defaults, so a case sets just
// the flags it is about.
std::vector<ToolDefinition> toolsNamed(std::initializer_list<std::string_view> names) {
  std::vector<ToolDefinition> out;
  for (std::string_view n : names) out.push_back(ToolDefinition{.name = n});
  return out;
}

// Keeps the list's order, so the matchers that compare the result check the order of the tools as
// well as which ones remain.
std::vector<std::string> namesOf(std::span<const ToolDefinition> tools) {
  std::vector<std::string> out;
  for (const ToolDefinition& t : tools) out.emplace_back(t.name);
  return out;
}

// Answers without looking at the client pointer, so a ProviderRecord needs nothing but this
// function for the WebSearch step.
bool searchesTheWeb(providers::ProviderClient*, providers::Capability c) {
  return c == providers::kCapabilityWebSearch;
}
// Models a provider that is there but cannot search, as opposed to the null provider of the "no
// provider" case; both must lose WebSearch.
bool searchesNothing(providers::ProviderClient*, providers::Capability) { return false; }

TEST(TurnTools, EachStepNarrowsTheListInOrder) {
  // One list serves the whole table: Bash is there for the filter, Skill for the rule walk, and
  // ToolSearch, WebSearch and Lazy for the later steps. Nothing in it is deferred, so ToolSearch
  // drops out of every case that uses it.
  auto run = toolsNamed({"Read", "Bash", "Skill", "ToolSearch", "WebSearch", "Lazy"});
  HidingPolicy hideBash({"Bash"});
  // Leaves out Bash and Skill. Bash goes because its name is not allowed; Skill is decided by the
  // rules instead, so under openLayer it stays although the list does not name it.
  const std::vector<std::string> allowed = {"Read", "ToolSearch", "WebSearch", "Lazy"};
  const std::vector<run::ToolRuleView> skillDenied = {{.tool = "Skill", .specifier = "", .kind = 0}};
  const run::ToolRuleLayer openLayer{.allowedToolNames = allowed, .rules = {}};
  // Shares its allowed names with openLayer, so the loss of Skill in the third case comes from the
  // rule alone.
  const run::ToolRuleLayer closedLayer{.allowedToolNames = allowed, .rules = skillDenied};
  // A layer that is present but empty allows no name, which differs from a null layer, where this
  // step removes nothing.
  const run::ToolRuleLayer emptyLayer{};
  providers::ProviderRecord web;
  web.supportsCapability = &searchesTheWeb;
  providers::ProviderRecord noWeb;
  noWeb.supportsCapability = &searchesNothing;
  // Marked on a copy, so the cases that view `run` still see a list without deferred tools.
  auto withDeferred = run;
  withDeferred[5].deferred = true;
  // An empty set is not the same as a null one: with the empty set Lazy is taken out as not yet
  // fetched, with null it stays in the list.
  const std::vector<std::string> loadedNone;
  const std::vector<std::string> loadedLazy = {"Lazy"};

  struct Case {
    std::string_view name;
    std::span<const ToolDefinition> tools;
    TurnToolInputs inputs;
    std::vector<std::string> want;
    // Differs from `want` by what the last two steps remove. An unfetched Lazy and a WebSearch the
    // provider cannot serve both still stand in the reference list.
    std::vector<std::string> wantReference;
  };
  // The first case traced: the filter drops Bash, ToolSearch goes because nothing is deferred, and
  // the provider can search, so four of the six names are left. The cases set no runTools; the
  // loop fills it in from `tools`.
  const std::vector<Case> cases = {
      {"the filter", run, {.executionPolicy = &hideBash, .provider = &web},
       {"Read", "Skill", "WebSearch", "Lazy"}, {"Read", "Skill", "WebSearch", "Lazy"}},
      {"the allowed names, Skill by the rule walk", run, {.toolPolicy = &openLayer, .provider = &web},
       {"Read", "Skill", "WebSearch", "Lazy"}, {"Read", "Skill", "WebSearch", "Lazy"}},
      {"a rule naming Skill", run, {.toolPolicy = &closedLayer, .provider = &web},
       {"Read", "WebSearch", "Lazy"}, {"Read", "WebSearch", "Lazy"}},
      {"an empty allowed list keeps only Skill", run, {.toolPolicy = &emptyLayer, .provider = &web},
       {"Skill"}, {"Skill"}},
      {"ToolSearch stays with a deferred tool", withDeferred, {.provider = &web},
       {"Read", "Bash", "Skill", "ToolSearch", "WebSearch", "Lazy"},
       {"Read", "Bash", "Skill", "ToolSearch", "WebSearch", "Lazy"}},
      {"an unfetched deferred tool", withDeferred, {.loadedDeferredTools = &loadedNone, .provider = &web},
       {"Read", "Bash", "Skill", "ToolSearch", "WebSearch"},
       {"Read", "Bash", "Skill", "ToolSearch", "WebSearch", "Lazy"}},
      {"a fetched deferred tool", withDeferred, {.loadedDeferredTools = &loadedLazy, .provider = &web},
       {"Read", "Bash", "Skill", "ToolSearch", "WebSearch", "Lazy"},
       {"Read", "Bash", "Skill", "ToolSearch", "WebSearch", "Lazy"}},
      {"a provider that cannot search", run, {.provider = &noWeb},
       {"Read", "Bash", "Skill", "Lazy"}, {"Read", "Bash", "Skill", "WebSearch", "Lazy"}},
      {"no provider", run, {}, {"Read", "Bash", "Skill", "Lazy"},
       {"Read", "Bash", "Skill", "WebSearch", "Lazy"}},
  };
  // Taken by value because runTools is written into the inputs.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    c.inputs.runTools = c.tools;
    // Fresh for each case and declared before the set, because the set may view these lists until
    // the last check.
    TurnToolStorage storage;
    const TurnToolSet set = deriveTurnTools(c.inputs, storage);
    EXPECT_THAT(namesOf(set.tools), ElementsAreArray(c.want));
    EXPECT_THAT(namesOf(set.deferredReferenceTools), ElementsAreArray(c.wantReference));
  }
}

TEST(TurnTools, ATurnThatNarrowsNothingOffersTheRunsOwnList) {
  auto run = toolsNamed({"Read", "ToolSearch", "Lazy"});
  // The mark has two effects here: a deferred tool keeps ToolSearch in the list, and Lazy itself
  // stays only because `loaded` names it. The list has no WebSearch, so the null provider removes
  // nothing either.
  run[2].deferred = true;
  HidingPolicy hideNothing({});
  const std::vector<std::string> loaded = {"Lazy"};
  TurnToolStorage storage;
  const TurnToolSet set = deriveTurnTools(
      {.runTools = run, .executionPolicy = &hideNothing, .loadedDeferredTools = &loaded}, storage);
  // Addresses are compared because a copy with equal entries would pass a check by name.
  EXPECT_EQ(set.tools.data(), run.data());
  EXPECT_EQ(set.tools.size(), run.size());
  EXPECT_EQ(set.deferredReferenceTools.data(), run.data());
  // Capacity rather than size: a list that was filled and then cleared would have size zero but
  // would still have allocated.
  EXPECT_EQ(storage.narrowed.capacity(), 0u);
  EXPECT_EQ(storage.offered.capacity(), 0u);
}

TEST(RequiredFirstSpecOf, OnlyOneMarkedToolMakesASpec) {
  auto tools = toolsNamed({"Skill", "Read"});
  EXPECT_EQ(findRequiredFirstSpec(tools), std::nullopt);
  // The same list passes through three states: no mark gives no spec, one mark gives the marked
  // tool's name, key and value, and a second mark withdraws the spec again.
  tools[0].routeRequired = true;
  tools[0].routeArgKey = "name";
  tools[0].routeArgValue = "deploy";
  const auto activation = findRequiredFirstSpec(tools);
  ASSERT_TRUE(activation.has_value());
  EXPECT_EQ(activation->name, "Skill");
  EXPECT_EQ(activation->key, "name");
  EXPECT_EQ(activation->value, "deploy");
  // The second mark makes the route ambiguous, so the first tool's key and value no longer count
  // although they are unchanged.
  tools[1].routeRequired = true;
  EXPECT_EQ(findRequiredFirstSpec(tools), std::nullopt);
}

// The input is the raw JSON text of the arguments, so a case can choose exactly what the route's
// key and value are compared with.
providers::TranscriptMessage callOf(std::string id, std::string name, std::string input) {
  return {.blocks = {providers::ContentBlock::toolUse(std::move(id), std::move(name), std::move(input))},
          .assistant = true};
}
// Leaves the assistant flag at its default, and carries the id that ties the result to its call.
providers::TranscriptMessage resultOf(std::string id, bool isError) {
  return {.blocks = {providers::ContentBlock::toolResult(std::move(id), "out", isError)}};
}

TEST(RequiredFirstSatisfied, NeedsAMatchingCallAnsweredLaterWithoutError) {
  const providers::ToolRoute deploy{.toolName = "Skill", .argKey = "name", .argValue = "deploy",
                                    .present = true};
  // With key and value both empty the route asks for no argument, so a call with "{}" satisfies
  // it.
  const providers::ToolRoute bare{.toolName = "Skill", .present = true};
  const providers::ToolRoute keyOnly{.toolName = "Skill", .argKey = "name", .present = true};
  const auto call = callOf("t1", "Skill", R"({"name":"deploy"})");
  // Call and result share one message here. The id matches and the error flag is clear, so the
  // case isolates the rule that the answer must come in a later message.
  providers::TranscriptMessage callAndResult = call;
  callAndResult.blocks.push_back(providers::ContentBlock::toolResult("t1", "out", false));
  struct Case {
    std::string_view name;
    providers::ToolRoute route;
    std::vector<providers::TranscriptMessage> messages;
    bool want;
  };
  // An error result does not use up the call: with t1 answered first by an error and then by a
  // success, the activation counts. Tool names are compared with case, so "skill" is another tool.
  // In the last case the input's empty string equals the route's empty value, and still a key
  // without a value must not match.
  const std::vector<Case> cases = {
      {"empty transcript", deploy, {}, false},
      {"call and result", deploy, {call, resultOf("t1", false)}, true},
      {"an error result", deploy, {call, resultOf("t1", true)}, false},
      {"an error, then a success for the same id", deploy,
       {call, resultOf("t1", true), resultOf("t1", false)}, true},
      {"a result of another call", deploy, {call, resultOf("t2", false)}, false},
      {"a result in the same message", deploy, {callAndResult}, false},
      {"another value", deploy, {callOf("t1", "Skill", R"({"name":"plan"})"), resultOf("t1", false)},
       false},
      {"another tool", deploy, {callOf("t1", "skill", R"({"name":"deploy"})"), resultOf("t1", false)},
       false},
      {"a bare route takes any input", bare, {callOf("t1", "Skill", "{}"), resultOf("t1", false)}, true},
      {"a key without a value never matches", keyOnly,
       {callOf("t1", "Skill", R"({"name":""})"), resultOf("t1", false)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(requiredFirstSatisfied(c.messages, c.route), c.want);
  }
}

TEST(MarkActivationSatisfied, CopiesOnlyWhenAToolNeedsTheMark) {
  auto tools = toolsNamed({"Read", "Skill"});
  tools[1].routeRequired = true;
  const providers::ToolRoute route{.toolName = "Skill", .present = true};
  std::vector<ToolDefinition> storage;
  const auto marked = markActivationSatisfied(tools, route, storage);
  ASSERT_EQ(marked.size(), 2u);
  // The mark goes onto a copy in the storage, where Read keeps its flag clear.
  EXPECT_EQ(marked.data(), storage.data());
  EXPECT_FALSE(marked[0].routeFlag);
  EXPECT_TRUE(marked[1].routeFlag);
  // The input list stays unmarked, since it may be the run's own list, from which later turns
  // derive theirs.
  EXPECT_FALSE(tools[1].routeFlag);
  // Marked already: the same list comes back.
  const auto again = markActivationSatisfied(marked, route, storage);
  // `marked` already views the storage that is passed in again, so the call has to find that
  // nothing needs changing before it writes there.
  EXPECT_EQ(again.data(), marked.data());
}

TEST(DeriveTurn, RequiredFirstStateOfTheTurnsTools) {
  auto tools = toolsNamed({"Skill", "Read"});
  tools[0].routeRequired = true;
  tools[0].routeArgKey = "name";
  tools[0].routeArgValue = "deploy";
  const std::vector<providers::TranscriptMessage> done = {
      callOf("t1", "Skill", R"({"name":"deploy"})"), resultOf("t1", false)};
  const std::string prompt = "Base prompt.";
  TurnToolStorage storage;
  std::string promptStorage;

  // No messages are given, so the activation is pending. A pending turn needs no mark and
  // therefore still views the run's list.
  TurnDerivation pending = deriveTurn({.tools = {.runTools = tools}, .basePrompt = prompt},
                                      storage, promptStorage);
  EXPECT_TRUE(pending.route.present);
  EXPECT_TRUE(pending.requiredFirstPending);
  EXPECT_EQ(pending.tools.data(), tools.data());
  ASSERT_TRUE(pending.systemPrompt.has_value());
  // The same address shows that the base prompt is viewed and not rebuilt; it holds none of the
  // sections that depend on the tools.
  EXPECT_EQ(pending.systemPrompt->data(), prompt.data());

  // The storage can be reused because `pending` views the run's list and prompt. A result that
  // viewed the storage would be stale after this call.
  TurnDerivation satisfied = deriveTurn(
      {.tools = {.runTools = tools}, .messages = done, .basePrompt = prompt}, storage, promptStorage);
  EXPECT_FALSE(satisfied.requiredFirstPending);
  ASSERT_EQ(satisfied.tools.size(), 2u);
  EXPECT_TRUE(satisfied.tools[0].routeFlag);
  EXPECT_FALSE(tools[0].routeFlag);

  // With two marked tools there is no route at all, so nothing is pending even though no
  // activation has happened.
  tools[1].routeRequired = true;
  TurnDerivation twoMarked = deriveTurn({.tools = {.runTools = tools}}, storage, promptStorage);
  EXPECT_FALSE(twoMarked.route.present);
  EXPECT_FALSE(twoMarked.requiredFirstPending);
  // The inputs name no base prompt, and that yields no prompt rather than an empty one.
  EXPECT_EQ(twoMarked.systemPrompt, std::nullopt);
}

// ---- Through real runs ----

class TurnToolsRun : public LoopRun {
 protected:
  // Real handlers are needed because the outcome of an actual Read call decides whether an
  // activation succeeded.
  static void SetUpTestSuite() { tools::installFileToolHandlers(); }

  // Takes the permission mode out of play, so a refusal in these tests comes from the
  // required-first rule.
  void bypassPermissions() { permissions_.mode = &bypass_; }

  // A fresh conversation for the next run of a case table.
  void restart() {
    // Old calls and results would otherwise be read by the next case's required-first check. The
    // provider's request log is not reset here, which is why the case tables count from a `before`
    // value.
    transcript_.messages.clear();
    transcript_.messages.push_back(providers::TranscriptMessage{
        .blocks = {providers::ContentBlock::text("read the notes please")}, .assistant = false});
  }

  // The system text and tool names of each request the provider received.
  std::vector<std::string> systems() const {
    std::vector<std::string> out;
    for (const std::string& body : bodies()) {
      auto doc = platform::json::parse(body);
      EXPECT_TRUE(doc.has_value());
      const auto* system = doc ? doc->find("system") : nullptr;
      out.emplace_back(system != nullptr ? system->asString().value_or("?") : "<none>");
    }
    return out;
  }

  // Replaces the fixture's tool list. Skill must be called with name "deploy"; Read is the other
  // tool, which has to wait for it.
  void markSkillRequired() {
    tools_ = toolsNamed({"Skill", "Read"});
    tools_[0].routeRequired = true;
    tools_[0].routeArgKey = "name";
    tools_[0].routeArgValue = "deploy";
  }

  // The permissions hold the address of this member, so it has to live as long as the run that
  // reads it.
  std::atomic<std::uint8_t> bypass_{static_cast<std::uint8_t>(tools::PermissionMode::BypassPermissions)};
};

// The expected text in full, with the route's tool, key and value filled in. The check below
// compares whole lines, so a change of the loop's wording has to be made here too.
constexpr std::string_view kReminder =
    "Required-first activation is still pending. Before any answer or other tool, call `Skill` "
    "exactly with {\"name\":\"deploy\"}. Do not repeat the previous answer.";

// Four requests are traced: the Read call is refused, the first and second text answers each draw
// a reminder, and the third text answer ends the run with ToolLoop.
TEST_F(TurnToolsRun, APendingActivationRefusesOtherToolsAndRemindsUntilTheLoopEnds) {
  markSkillRequired();
  bypassPermissions();
  enqueue(Reply().tool("toolu_r", "Read", R"({"file_path":"notes.txt"})"));
  enqueue(Reply().text("here is my answer"));
  enqueue(Reply().text("my answer again"));
  enqueue(Reply().text("still answering"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::ToolLoop);
  EXPECT_EQ(bodies().size(), 4u);

  ASSERT_GE(transcript_.messages.size(), 3u);
  // The refused call still gets a tool_result under its own id, marked as an error, so the
  // conversation can go on with the call answered.
  EXPECT_THAT(testing_loop::blockLines(transcript_.messages[2]),
              ElementsAre(
                  "tool_result toolu_r error {\"error\":{\"code\":\"required_first_pending\","
                  "\"category\":\"user_error\",\"detail\":\"tool 'Read' cannot run before the "
                  "exact required-first 'Skill' activation succeeds\",\"recoverable\":true}}"));
  // One entry for the refused Read; the three text answers call no tool and add none.
  const auto decisions = queue_.ofKind(36);
  ASSERT_EQ(decisions.size(), 1u);
  EXPECT_EQ(decisions[0].text, "deny");
  EXPECT_EQ(decisions[0].extra, "model_activation_required_first");
  std::size_t reminders = 0;
  for (const auto& m : transcript_.messages) {
    for (const std::string& line : testing_loop::blockLines(m)) {
      // Compares the whole line, so a reminder with another tool or argument is not counted.
      if (line == "text: " + std::string(kReminder)) ++reminders;
    }
  }
  EXPECT_EQ(reminders, 2u);
}

// Makes Read the required tool, so that the result of a real file access settles the activation:
// an existing file satisfies it, a missing one does not.
TEST_F(TurnToolsRun, ASuccessfulActivationEndsThePendingState) {
  const std::string notes = work_.write("notes.txt", "line one\n");
  struct Case {
    std::string_view name;
    std::string value;  // the activation's required file_path
    run::StopReason want;
    std::size_t requests;
  };
  // Success takes two requests, the call and then the answer. Failure takes four: the failed call,
  // two answers that each draw a reminder, and a third that ends the run.
  const std::vector<Case> cases = {
      {"the call succeeds", notes, run::StopReason::EndTurn, 2},
      {"the call fails", work_.path() + "/missing.txt", run::StopReason::ToolLoop, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    tools_ = toolsNamed({"Read"});
    tools_[0].routeRequired = true;
    tools_[0].routeArgKey = "file_path";
    tools_[0].routeArgValue = c.value;
    bypassPermissions();
    const std::size_t before = bodies().size();
    // The argument repeats the route's value in both cases, so the call matches either way and
    // only its result differs.
    enqueue(Reply().tool("toolu_a", "Read", "{\"file_path\":\"" + c.value + "\"}"));
    // The call above is the first reply; the loop queues one text answer for each request that is
    // left.
    for (std::size_t i = 1; i < c.requests; ++i) enqueue(Reply().text("the answer"));
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
    EXPECT_EQ(outcome->stopReason, c.want);
    EXPECT_EQ(bodies().size() - before, c.requests);
  }
}

// The five tool-dependent sections between two fixed ones.
std::string basePrompt() {
  // The changeable sections carry old wording such as "Older words" and "old text", so the
  // expected prompts show whether a section was rewritten, removed or left as it was. The first
  // and last sections are fixed and must come through unchanged.
  return "You are a careful agent.\n\n"
         "# Using your tools\n - Use only tools present in the current API tool list. Older "
         "words.\n\n" +
         std::string(kDeferredToolsHeader) +
         "- Lazy — loads later\n\n"
         "# Available skills\n\nYou have access to the following skills.\n- deploy\n\n"
         "# Available subagents\n\nYou can delegate side tasks to subagents using the `Task` tool."
         "\n- helper\n\n"
         "# Knowledge Graph\nA persistent store of old text.\n\n"
         "# Environment\nLinux.";
}

TEST_F(TurnToolsRun, TheRequestCarriesTheTurnsPrompt) {
  struct Case {
    std::string_view name;
    std::vector<ToolDefinition> tools;
    std::string want;
  };
  // The start of the rewritten tools section, shared by the cases that offer a tool.
  const std::string intro =
      "# Using your tools\n - Use only tools present in the current API tool list. Tool "
      "availability is scoped to this Run and may differ between Sessions.";
  // Without tools all five sections go and the two fixed ones close up with a single blank line
  // between them. Read with Bash brings back the tools section with a hint for each and the advice
  // on parallel calls; KgRemember alone gets the section without these, plus a rewritten Knowledge
  // Graph section.
  const std::vector<Case> cases = {
      {"no tools", {}, "You are a careful agent.\n\n# Environment\nLinux."},
      {"Read and Bash", toolsNamed({"Read", "Bash"}),
       "You are a careful agent.\n\n" + intro +
           "\n  - To read files use Read instead of cat, head, tail, or sed"
           "\n  - Reserve Bash for system commands and terminal operations that do not have a "
           "relevant dedicated tool."
           "\n - You can call multiple tools in one response. Run independent calls in parallel; "
           "keep dependent calls sequential.\n\n# Environment\nLinux."},
      {"KgRemember alone", toolsNamed({"KgRemember"}),
       "You are a careful agent.\n\n" + intro +
           "\n\n# Knowledge Graph\nA persistent Vexlin store exposes only the durable-memory and "
           "task operations present in the current API tool list.\n"
           "\n\nUse KgRemember only for short atomic confirmed decisions, user corrections, "
           "preferences, or non-obvious project facts. Never store transient task chatter or "
           "duplicate a long-form memory markdown file.\n\n# Environment\nLinux."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restart();
    tools_ = c.tools;
    options_.systemPrompt = basePrompt();
    const std::size_t before = bodies().size();
    enqueue(Reply().text("done"));
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
    const auto seen = systems();
    // The log also holds the earlier cases' requests, so this case must add exactly one and its
    // prompt is the last.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back(), c.want);
  }
}

TEST_F(TurnToolsRun, HiddenToolsAreNotOffered) {
  HidingPolicy hideBash({"Bash"});
  options_.toolContext.executionPolicy = &hideBash;
  // Bash goes through the policy and ToolSearch because nothing is deferred, which leaves Read
  // alone.
  tools_ = toolsNamed({"Read", "Bash", "ToolSearch"});
  enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  ASSERT_EQ(bodies().size(), 1u);
  // Reads the names from the body the provider received, so the check covers what was sent and not
  // just what was derived.
  auto doc = platform::json::parse(bodies()[0]);
  ASSERT_TRUE(doc.has_value());
  const auto* tools = doc->find("tools");
  ASSERT_NE(tools, nullptr);
  std::vector<std::string> names;
  ASSERT_NE(tools->asArray(), nullptr);
  for (const auto& t : *tools->asArray()) names.emplace_back(t.find("name")->asString().value_or(""));
  EXPECT_THAT(names, ElementsAre("Read"));
}

// ---- Proven by log lines ----

class TurnToolsChild : public TurnToolsRun {};

// The DISABLED_ prefix keeps this out of an ordinary test run; the log test below starts it by
// name in a child process.
TEST_F(TurnToolsChild, DISABLED_Run) {
  // Fails at once when the test is started without a scenario, that is, not by the log test.
  ASSERT_NE(loggerScenario(), nullptr);
  markSkillRequired();
  bypassPermissions();
  // Three text answers and no tool call: the first two are each followed by a repair, the third
  // ends the run.
  enqueue(Reply().text("here is my answer"));
  enqueue(Reply().text("my answer again"));
  enqueue(Reply().text("still answering"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::ToolLoop);
}

TEST(TurnToolsLogs, IgnoredActivationsAreRepairedTwice) {
  // The text has to match the suite and test name above. The child gets its own log level through
  // the environment, and its error output is what the checks read.
  const auto child = runLoggerScenario("TurnToolsChild.DISABLED_Run", "required", {"QUARNIKS_LOG=info"});
  EXPECT_THAT(child.err, HasSubstr("required-first route ignored; repair 1/2 tool=Skill"));
  EXPECT_THAT(child.err, HasSubstr("required-first route ignored; repair 2/2 tool=Skill"));
  // The limit is two repairs, so the third ignored answer must end the run without another repair
  // line.
  EXPECT_THAT(child.err, Not(HasSubstr("repair 3/2")));
}

}  // namespace
}  // namespace engine::loop
