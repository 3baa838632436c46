#include "engine/loop/run_agent.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/kg/kg_transport.h"
#include "engine/loop/loop_fixture_test.h"
#include "engine/tools/core/tool_contract.h"
#include "engine/tools/shell/shell_launcher.h"
#include "tests/support/matchers.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace engine::loop {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_loop::Reply;
using testing_loop::tagOf;
using testing_support::TempDir;

constexpr std::string_view kOwnerText = "a1b2c3d4e5f60718293a4b5c";
constexpr std::string_view kRunIdText = "00000190000000000000abcd";

std::uint64_t addressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// ---- The options table ----

struct Slot {
  std::string_view name;
  std::uint64_t got;
  std::uint64_t want;
};

void expectSlots(const std::vector<Slot>& slots) {
  for (const Slot& s : slots) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.got, s.want);
  }
}

// Loop settings in which every slot the run entry fills holds a value it must replace.
RunOptions busySettings() {
  static const EventSinkOps ops{};
  static const std::atomic<std::uint8_t> background{1};
  static tools::SessionTaskList foreignList;
  RunOptions s;
  s.eventSinkContext = &foreignList;
  s.eventSinkOps = &ops;
  s.hasEventSink = true;
  s.backgroundSignal = &background;
  s.costBudgetDollars = 2.5;
  s.hasCostBudget = true;
  s.toolContext.kgTransport = reinterpret_cast<tools::KgTransport*>(&foreignList);
  s.toolContext.taskList = &foreignList;
  s.runTag = tagOf("ffffffffffffffffffffffff");
  s.alternateIdentity = tagOf("eeeeeeeeeeeeeeeeeeeeeeee");
  s.useAlternateIdentity = false;
  s.toolContext.ownerKey = tagOf("dddddddddddddddddddddddd");
  s.jobWaitTimeoutMs = 5;
  s.jobWaitTimeoutSet = true;
  s.jobWaitPollMs = 7;
  s.jobWaitMaxWakeups = 3;
  s.imageWireCapBytes = 1;
  s.compactionKeep = 2;
  s.progressMinSilentMs = 1;
  s.progressSilentRoundsThreshold = 1;
  s.progressUpdatesEnforce = true;
  s.progressUpdatesObserve = true;
  s.deliveryCadenceFirstThreshold = 1;
  s.deliveryCadenceSecondThreshold = 2;
  s.deliveryCadenceEnforce = true;
  s.deliveryCadenceObserve = true;
  s.stallRepeatRoundsThreshold = 1;
  s.stallRepeatCallsThreshold = 1;
  s.stallStaleRoundsThreshold = 1;
  s.hostCheck = context::HostCheckConfig{
      .command = "make check", .timeoutMs = 9, .recordOnly = true, .maxContinuations = 2, .present = true};
  s.verificationCheckpoint = true;
  s.verificationFinalGateEnforce = true;
  s.verificationFinalGateObserve = 1;
  s.requirementLedgerEnforce = 2;
  s.requirementLedgerObserve = true;
  s.stallGateObserveOnly = true;
  s.stallGateEnabled = true;
  s.testIntegrityObserveOnly = true;
  s.testIntegrityEnabled = true;
  return s;
}

class RunAgentOptionsTable : public ::testing::Test {
 protected:
  RunOptions filled() const {
    return agentRunOptions(settings_, AgentRunSlots{.abortSignal = &abort_,
                                                    .taskList = &taskList_,
                                                    .runId = tagOf(kRunIdText),
                                                    .ownerKey = tagOf(kOwnerText)});
  }
  RunOptions settings_ = busySettings();
  run::AbortSignal abort_;
  mutable tools::SessionTaskList taskList_;
};

TEST_F(RunAgentOptionsTable, SignalsServicesAndIdentities) {
  const RunOptions o = filled();
  const auto same = [](const run::RunTag& a, std::string_view b) {
    return std::uint64_t{a == tagOf(b)};
  };
  expectSlots({
      {"event sink context", addressOf(o.eventSinkContext), 0},
      {"event sink ops", addressOf(o.eventSinkOps), 0},
      {"event sink present", o.hasEventSink, 0},
      {"abort signal", addressOf(o.abortSignal), addressOf(&abort_)},
      {"background signal", addressOf(o.backgroundSignal), 0},
      {"cost budget", static_cast<std::uint64_t>(o.costBudgetDollars * 100), 0},
      {"cost budget present", o.hasCostBudget, 0},
      {"knowledge-graph client", addressOf(o.toolContext.kgTransport), 0},
      {"task list", addressOf(o.toolContext.taskList), addressOf(&taskList_)},
      {"run tag is the run id", same(o.runTag, kRunIdText), 1},
      {"actor identity is the owner key", same(o.alternateIdentity, kOwnerText), 1},
      {"actor identity switch", o.useAlternateIdentity, 1},
      {"jobs' owner key", same(o.toolContext.ownerKey, kOwnerText), 1},
  });
}

TEST_F(RunAgentOptionsTable, WaitsAndBudgets) {
  const RunOptions o = filled();
  expectSlots({
      {"job wait time limit", o.jobWaitTimeoutMs, 0},
      {"job wait time limit set", o.jobWaitTimeoutSet, 0},
      {"job wait poll", o.jobWaitPollMs, 200},
      {"job wait wake-ups", o.jobWaitMaxWakeups, 20},
      {"image wire cap", o.imageWireCapBytes, 16777216},
      {"compaction keep", o.compactionKeep, 10},
  });
}

TEST_F(RunAgentOptionsTable, NudgesAndStallThresholds) {
  const RunOptions o = filled();
  expectSlots({
      {"progress silence ms", o.progressMinSilentMs, 10000},
      {"progress silent rounds", o.progressSilentRoundsThreshold, 3},
      {"progress enforce", o.progressUpdatesEnforce, 0},
      {"progress observe", o.progressUpdatesObserve, 0},
      {"cadence first", o.deliveryCadenceFirstThreshold, 40},
      {"cadence second", o.deliveryCadenceSecondThreshold, 80},
      {"cadence enforce", o.deliveryCadenceEnforce, 0},
      {"cadence observe", o.deliveryCadenceObserve, 0},
      {"stall repeat rounds", o.stallRepeatRoundsThreshold, 4},
      {"stall repeat calls", o.stallRepeatCallsThreshold, 4},
      {"stall stale rounds", o.stallStaleRoundsThreshold, 8},
  });
}

TEST_F(RunAgentOptionsTable, GatesOffButTheTwoByteSettings) {
  const RunOptions o = filled();
  expectSlots({
      {"host check present", o.hostCheck.present, 0},
      {"host check command", o.hostCheck.command.size(), 0},
      {"host check record-only", o.hostCheck.recordOnly, 0},
      {"host check continuations", o.hostCheck.maxContinuations, 0},
      {"verification checkpoint", o.verificationCheckpoint, 0},
      {"verification final gate enforce", o.verificationFinalGateEnforce, 0},
      {"requirement ledger observe", o.requirementLedgerObserve, 0},
      {"stall gate observe-only", o.stallGateObserveOnly, 0},
      {"stall gate", o.stallGateEnabled, 0},
      {"test integrity observe-only", o.testIntegrityObserveOnly, 0},
      {"test integrity", o.testIntegrityEnabled, 0},
      {"verification final gate observe (copied)", o.verificationFinalGateObserve, 1},
      {"requirement ledger enforce (copied)", o.requirementLedgerEnforce, 2},
  });
}

TEST_F(RunAgentOptionsTable, EveryOtherSettingIsCopied) {
  run::TestIntegrityReport report;
  settings_.workingDirectory = "/work/here";
  settings_.systemPrompt = "be brief";
  settings_.maxTurns = 17;
  settings_.childRun = true;
  settings_.sameTurnRetryLimit = 3;
  settings_.toolNoticeMode = 2;
  settings_.testIntegrityReport = &report;
  settings_.modelOverride = "zoziri-haiku-4-5";
  const RunOptions o = filled();
  expectSlots({
      {"working directory", o.workingDirectory == "/work/here", 1},
      {"system prompt", o.systemPrompt == "be brief", 1},
      {"turn limit", o.maxTurns, 17},
      {"child run", o.childRun, 1},
      {"same-turn retries", o.sameTurnRetryLimit, 3},
      {"tool notice mode", o.toolNoticeMode, 2},
      {"test-integrity report", addressOf(o.testIntegrityReport), addressOf(&report)},
      {"model override", o.modelOverride == "zoziri-haiku-4-5", 1},
  });
}

// ---- The tool list ----

TEST(RunToolDefinitions, EntriesBecomeDefinitionsWithTheirRoute) {
  const tools::ToolRecord* read = tools::findBuiltinTool("Read");
  ASSERT_NE(read, nullptr);
  std::vector<tools::RunToolEntry> entries(2);
  entries[0].name = "Read";
  entries[0].description = "Reads a file.";
  entries[0].builtinRow = read;
  entries[0].deferred = true;
  entries[1].name = "Skill";
  entries[1].description = "Runs a skill.";
  entries[1].properties = {{"name", providers::SchemaObject{{"type", "string"}}}};
  entries[1].required = {"name"};
  entries[1].requiredFirst = true;
  entries[1].requiredFirstKey = "name";
  entries[1].requiredFirstValue = "deploy";
  entries[1].activationSatisfied = true;

  auto made = runToolDefinitions(entries);
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(made->definitions.size(), 2u);
  const providers::ToolDefinition& r = made->definitions[0];
  EXPECT_EQ(r.name, "Read");
  EXPECT_EQ(r.description, "Reads a file.");
  EXPECT_TRUE(r.inputSchema.staticProperties.has_value());
  EXPECT_TRUE(r.deferred);
  EXPECT_FALSE(r.routeRequired);
  EXPECT_FALSE(r.routeFlag);

  const providers::ToolDefinition& s = made->definitions[1];
  EXPECT_EQ(s.name, "Skill");
  EXPECT_EQ(s.inputSchema.dynamicProperties, &entries[1].properties);
  std::string body;
  providers::writeToolDefinitions(s, body);
  EXPECT_EQ(body,
            R"({"name":"Skill","description":"Runs a skill.","input_schema":{"type":"object",)"
            R"("properties":{"name":{"type":"string"}},"required":["name"]}})");
  EXPECT_TRUE(s.routeRequired);
  EXPECT_EQ(s.routeArgKey, "name");
  EXPECT_EQ(s.routeArgValue, "deploy");
  EXPECT_TRUE(s.routeFlag);
  EXPECT_FALSE(s.deferred);
}

// ---- The sampling overrides ----

std::string describe(const providers::SamplingOptions& o) {
  return fmt::format(
      "choice {}:{}:{} format {}:{}:{} key {} t {} p {} effort {}:{} parallel {}:{}", o.toolChoiceType,
      o.toolChoiceName, o.toolChoicePresent, static_cast<int>(o.responseFormatKind),
      o.responseSchema.value_or("-"), o.responseFormatPresent, o.promptCacheKey.value_or("-"),
      o.temperature ? fmt::format("{}", *o.temperature) : "-", o.topP ? fmt::format("{}", *o.topP) : "-",
      static_cast<int>(o.reasoningEffort.effort), o.reasoningEffort.set, o.parallelToolCalls.value,
      o.parallelToolCalls.present);
}

TEST(MergeSamplingOverrides, EachSettingWithItsFlagReplacesTheProvidersOwn) {
  providers::SamplingOptions held;
  held.toolChoiceType = "auto";
  held.toolChoicePresent = true;
  held.responseFormatKind = providers::ResponseFormatKind::JsonObject;
  held.responseFormatPresent = true;
  held.promptCacheKey = "held-key";
  held.temperature = 0.5f;
  held.topP = 0.75f;
  held.reasoningEffort = {providers::ReasoningEffort::Low, true};
  held.parallelToolCalls = {true, true};

  struct Case {
    std::string_view name;
    void (*want)(providers::SamplingOptions&);
    void (*expect)(providers::SamplingOptions&);
  };
  const Case cases[] = {
      {"nothing asked", [](providers::SamplingOptions&) {}, [](providers::SamplingOptions&) {}},
      {"tool choice",
       [](providers::SamplingOptions& w) {
         w.toolChoiceType = "tool";
         w.toolChoiceName = "Read";
         w.toolChoicePresent = true;
       },
       [](providers::SamplingOptions& e) {
         e.toolChoiceType = "tool";
         e.toolChoiceName = "Read";
       }},
      {"tool choice without its flag", [](providers::SamplingOptions& w) { w.toolChoiceType = "none"; },
       [](providers::SamplingOptions&) {}},
      {"response format",
       [](providers::SamplingOptions& w) {
         w.responseFormatKind = providers::ResponseFormatKind::JsonSchema;
         w.responseSchema = R"({"type":"object"})";
         w.responseFormatPresent = true;
       },
       [](providers::SamplingOptions& e) {
         e.responseFormatKind = providers::ResponseFormatKind::JsonSchema;
         e.responseSchema = R"({"type":"object"})";
       }},
      {"an empty prompt-cache key is a key", [](providers::SamplingOptions& w) { w.promptCacheKey = ""; },
       [](providers::SamplingOptions& e) { e.promptCacheKey = ""; }},
      {"temperature", [](providers::SamplingOptions& w) { w.temperature = 0.25f; },
       [](providers::SamplingOptions& e) { e.temperature = 0.25f; }},
      {"top-p", [](providers::SamplingOptions& w) { w.topP = 0.125f; },
       [](providers::SamplingOptions& e) { e.topP = 0.125f; }},
      {"effort", [](providers::SamplingOptions& w) { w.reasoningEffort = {providers::ReasoningEffort::High, true}; },
       [](providers::SamplingOptions& e) { e.reasoningEffort = {providers::ReasoningEffort::High, true}; }},
      {"effort without its flag",
       [](providers::SamplingOptions& w) { w.reasoningEffort.effort = providers::ReasoningEffort::High; },
       [](providers::SamplingOptions&) {}},
      {"parallel tool calls", [](providers::SamplingOptions& w) { w.parallelToolCalls = {false, true}; },
       [](providers::SamplingOptions& e) { e.parallelToolCalls = {false, true}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    providers::SamplingOptions wanted;
    c.want(wanted);
    providers::SamplingOptions expected = held;
    c.expect(expected);
    EXPECT_EQ(describe(mergeSamplingOverrides(held, wanted)), describe(expected));
  }
}

// ---- Real runs against the fake provider ----

// Records the run tag of every notice and, at each report, the provider client's effort
// setting, so a test sees what the run installed while it ran.
struct ObservingQueue {
  run::UserMessageQueue queue() {
    return run::UserMessageQueue{.context = this, .reportStatus = &ObservingQueue::report};
  }
  static void report(void* context, const run::RunTag& tag, const run::RunStatusNotice&) {
    auto* self = static_cast<ObservingQueue*>(context);
    std::lock_guard guard(self->mutex);
    self->tags.push_back(tag);
    if (self->client != nullptr) self->efforts.push_back(self->client->reasoningEffort());
  }
  std::mutex mutex;
  providers::ProviderClient* client = nullptr;
  std::vector<run::RunTag> tags;
  std::vector<providers::ReasoningEffortSetting> efforts;
};

class RunAgentRun : public testing_loop::ToolLoopRun {
 protected:
  void SetUp() override {
    ToolLoopRun::SetUp();
    // Nobody can be asked: a call that needs a yes is refused in the caller's default mode.
    permissions_.nonInteractive = true;
    settings_.maxTurns = 8;
    settings_.workingDirectory = work_.path();
    settings_.toolContext.workingDirectory = work_.path();
  }

  AgentRunRequest request() {
    return AgentRunRequest{.ownerKey = tagOf(kOwnerText), .loopSettings = settings_};
  }
  std::expected<AgentRunResult, Error> runEntry(AgentRunRequest request, std::string_view prompt,
                                                const providers::ProviderRecord& provider) {
    return runAgent(provider, defaultTools_, permissions_, &abort_, prompt, std::move(request),
                    queue_.queue());
  }

  RunOptions settings_;
  std::vector<tools::RunToolEntry> defaultTools_;
  run::AbortSignal abort_;
};

TEST_F(RunAgentRun, FinalTextJoinsEveryAssistantTextBlockAcrossTurnsAndTools) {
  const std::string notes = work_.write("notes.txt", "alpha\n");
  const std::string made = work_.file("made.txt");
  struct Case {
    std::string_view name;
    std::optional<tools::PermissionMode> mode;
    bool bashRan;
  };
  const Case cases[] = {
      {"the request's mode lets the write run", tools::PermissionMode::BypassPermissions, true},
      {"the caller's mode refuses it", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(made);
    const std::size_t before = provider_.requests().size();
    enqueue(Reply().text("Looking. ").tool("toolu_r", "Read", R"({"file_path":")" + notes + "\"}")
                .usage(1000));
    enqueue(Reply().text("Ran ").text("it. ").tool("toolu_b", "Bash",
                                                   R"({"command":"echo hi > made.txt"})").usage(1000));
    enqueue(Reply().text("Done.").usage(1000));
    AgentRunRequest r = request();
    r.permissionMode = c.mode;
    auto result = runEntry(std::move(r), "read the notes please", record_);
    ASSERT_TRUE(result.has_value()) << errorName(result.error());
    EXPECT_EQ(result->finalText, "Looking. Ran it. Done.");
    EXPECT_EQ(result->stopReason, run::StopReason::EndTurn);
    EXPECT_DOUBLE_EQ(result->costUsd, 3 * 1000 * 3.0 / 1e6);
    EXPECT_EQ(result->taskCount, 0u);
    EXPECT_EQ(std::filesystem::exists(made), c.bashRan);
    const auto requests = provider_.requests();
    ASSERT_EQ(requests.size(), before + 3);
    EXPECT_THAT(requests[before].body, HasSubstr("read the notes please"));
    EXPECT_THAT(requests[before + 1].body, HasSubstr("alpha"));
  }
  // The caller's permission context was only copied.
  EXPECT_EQ(permissions_.mode, nullptr);
}

TEST_F(RunAgentRun, ContinuedTranscriptKeepsEveryEarlierTextBlockAndGetsNoPrompt) {
  auto earlier = std::make_unique<providers::Transcript>();
  earlier->messages.push_back(providers::TranscriptMessage{
      .blocks = {providers::ContentBlock::text("first question")}, .assistant = false});
  // Several text blocks in one message, with a block of another kind between them.
  earlier->messages.push_back(providers::TranscriptMessage{
      .blocks = {providers::ContentBlock::text("Earlier "), providers::ContentBlock::thinking("hmm"),
                 providers::ContentBlock::text("answer. ")},
      .assistant = true});
  earlier->messages.push_back(providers::TranscriptMessage{
      .blocks = {providers::ContentBlock::text("go on")}, .assistant = false});
  enqueue(Reply().text("More."));
  AgentRunRequest r = request();
  r.transcript = std::move(earlier);
  auto result = runEntry(std::move(r), "a prompt nobody sends", record_);
  ASSERT_TRUE(result.has_value()) << errorName(result.error());
  EXPECT_EQ(result->finalText, "Earlier answer. More.");
  ASSERT_EQ(provider_.requests().size(), 1u);
  EXPECT_THAT(provider_.requests()[0].body, HasSubstr("go on"));
  EXPECT_THAT(provider_.requests()[0].body, Not(HasSubstr("a prompt nobody sends")));
}

TEST_F(RunAgentRun, EffortOverrideOnGeminiIsRefusedAndLeavesTheProviderAlone) {
  auto gemini = providers::makeProvider(2, "test-key", "gemini-2.5-pro", std::string_view(url_), false,
                                        providers::builtinDialectLookup(), {});
  ASSERT_TRUE(gemini.has_value());
  providers::SamplingOptions held;
  held.temperature = 0.5f;
  gemini->client->setSamplingOptions(held);
  const providers::ReasoningEffortSetting heldEffort = gemini->client->reasoningEffort();

  AgentRunRequest r = request();
  r.reasoningEffort = providers::ReasoningEffort::High;
  providers::SamplingOptions wanted;
  wanted.temperature = 0.25f;
  r.sampling = wanted;
  auto result = runEntry(std::move(r), "hello", gemini->record());
  EXPECT_THAT(result, ErrorIs(Error::AgentEffortUnsupportedProvider));
  EXPECT_EQ(gemini->client->reasoningEffort(), heldEffort);
  EXPECT_EQ(gemini->client->samplingOptions().temperature, std::optional<float>(0.5f));
  EXPECT_TRUE(provider_.requests().empty());
}

TEST_F(RunAgentRun, EffortHoldsForTheRunAndSamplingIsSkippedOnTheMessagesApi) {
  handle_.client->setReasoningEffort({providers::ReasoningEffort::Low, true});
  ObservingQueue observed;
  observed.client = handle_.client.get();
  enqueue(Reply().text("ok"));
  AgentRunRequest r = request();
  r.reasoningEffort = static_cast<providers::ReasoningEffort>(
      static_cast<std::uint8_t>(providers::ReasoningEffort::High) | 8u);  // masked to 3 bits
  providers::SamplingOptions wanted;
  wanted.temperature = 0.25f;
  r.sampling = wanted;
  r.runId = tagOf(kRunIdText);
  auto result = runAgent(record_, defaultTools_, permissions_, &abort_, "hello", std::move(r),
                         observed.queue());
  ASSERT_TRUE(result.has_value()) << errorName(result.error());
  EXPECT_EQ(result->finalText, "ok");
  ASSERT_FALSE(observed.efforts.empty());
  for (const providers::ReasoningEffortSetting& e : observed.efforts) {
    EXPECT_EQ(e, (providers::ReasoningEffortSetting{providers::ReasoningEffort::High, true}));
  }
  for (const run::RunTag& tag : observed.tags) EXPECT_EQ(tag, tagOf(kRunIdText));
  EXPECT_EQ(handle_.client->reasoningEffort(),
            (providers::ReasoningEffortSetting{providers::ReasoningEffort::Low, true}));
  EXPECT_FALSE(handle_.client->samplingOptions().temperature.has_value());
}

TEST_F(RunAgentRun, WithoutARunIdTheRunGetsATimeOrderedOne) {
  ObservingQueue observed;
  enqueue(Reply().text("ok"));
  auto result = runAgent(record_, defaultTools_, permissions_, &abort_, "hello", request(),
                         observed.queue());
  ASSERT_TRUE(result.has_value()) << errorName(result.error());
  ASSERT_FALSE(observed.tags.empty());
  const std::string id(observed.tags.front().begin(), observed.tags.front().end());
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  EXPECT_NE(observed.tags.front(), run::RunTag{});
}

// The OpenAI-style family sets both: the request carries the overrides and the provider's
// other settings, and afterwards the provider holds its own values again.
TEST(RunAgentOpenAi, OverridesReachTheRequestAndAreRestored) {
  testing_support::FakeProvider fake;
  fake.enqueue("/v1/chat/completions",
               testing_support::sseResponse(
                   "data: {\"id\":\"c1\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":"
                   "\"gpt-5-mini\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\","
                   "\"content\":\"Hi\"},\"finish_reason\":\"stop\"}]}\n\ndata: [DONE]\n\n"));
  auto handle = providers::makeProvider(1, "sk-test", "gpt-5-mini",
                                        std::string_view(fake.url("/v1/chat/completions")), false,
                                        providers::builtinDialectLookup(), {});
  ASSERT_TRUE(handle.has_value());
  const providers::ReasoningEffortSetting heldEffort{providers::ReasoningEffort::Low, true};
  handle->client->setReasoningEffort(heldEffort);
  providers::SamplingOptions held;
  held.temperature = 0.5f;
  held.topP = 0.75f;
  handle->client->setSamplingOptions(held);

  TempDir work;
  AgentRunRequest r{.ownerKey = tagOf(kOwnerText)};
  r.loopSettings.maxTurns = 2;
  r.loopSettings.workingDirectory = work.path();
  r.reasoningEffort = providers::ReasoningEffort::High;
  providers::SamplingOptions wanted;
  wanted.temperature = 0.25f;
  r.sampling = wanted;
  tools::PermissionContext permissions;
  run::AbortSignal abort;
  auto result = runAgent(handle->record(), {}, permissions, &abort, "hello", std::move(r),
                         run::UserMessageQueue{});
  ASSERT_TRUE(result.has_value()) << errorName(result.error());
  EXPECT_EQ(result->finalText, "Hi");
  ASSERT_EQ(fake.requests().size(), 1u);
  const std::string body = fake.requests()[0].body;
  EXPECT_THAT(body, HasSubstr(R"("temperature":0.25)"));
  EXPECT_THAT(body, HasSubstr(R"("top_p":0.75)"));
  EXPECT_THAT(body, HasSubstr(R"("reasoning_effort":"high")"));
  EXPECT_EQ(handle->client->reasoningEffort(), heldEffort);
  EXPECT_EQ(handle->client->samplingOptions().temperature, std::optional<float>(0.5f));
  EXPECT_EQ(handle->client->samplingOptions().topP, std::optional<float>(0.75f));
}

// A registered tool that adds the task named by its input to the run's in-session list.
std::expected<std::string, Error> noteTask(tools::ToolContext& context, std::string_view input,
                                           void*) {
  if (context.taskList == nullptr) return std::unexpected(Error::InvalidRequest);
  std::lock_guard guard(context.taskList->mutex);
  tools::SessionTask entry;
  entry.id = std::string(input);
  context.taskList->rows.push_back(std::move(entry));
  return std::string("noted");
}

// The request's tool list replaces the default one, and the task count is that of the run's
// own list, not of the list the loop settings carried.
TEST_F(RunAgentRun, RequestToolsAreOfferedAndTheRunsTasksAreCounted) {
  std::vector<tools::DynamicToolEntry> registered(1);
  registered[0].name = "NoteTask";
  registered[0].text = &noteTask;
  settings_.toolContext.dynamicTools = &registered;
  tools::SessionTaskList callersList;
  settings_.toolContext.taskList = &callersList;
  tools::RunToolEntry read;
  read.name = "Read";
  read.description = "Reads a file.";
  read.builtinRow = tools::findBuiltinTool("Read");
  defaultTools_ = {read};
  std::vector<tools::RunToolEntry> offered(1);
  offered[0].name = "NoteTask";
  offered[0].description = "Notes a task.";
  offered[0].properties = {{"id", providers::SchemaObject{{"type", "string"}}}};
  offered[0].text = &noteTask;

  enqueue(Reply().tool("toolu_1", "NoteTask", R"({"id":"t1"})").tool("toolu_2", "NoteTask", R"({"id":"t2"})"));
  enqueue(Reply().text("noted both"));
  AgentRunRequest r = request();
  r.tools = std::span<const tools::RunToolEntry>(offered);
  r.permissionMode = tools::PermissionMode::BypassPermissions;
  auto result = runEntry(std::move(r), "note two tasks", record_);
  ASSERT_TRUE(result.has_value()) << errorName(result.error());
  EXPECT_EQ(result->taskCount, 2u);
  EXPECT_TRUE(callersList.rows.empty());
  const std::string first = provider_.requests().at(0).body;
  EXPECT_THAT(first, HasSubstr(R"("name":"NoteTask","description":"Notes a task.")"));
  EXPECT_THAT(first, Not(HasSubstr(R"("name":"Read")")));
}

// A registered tool that describes the knowledge-graph transport its call was given.
std::expected<std::string, Error> describeKg(tools::ToolContext& context, std::string_view, void*) {
  if (context.kgTransport == nullptr) return std::string("kg=none");
  const tools::KgTransport& kg = *context.kgTransport;
  return fmt::format("kg ready={} store={} evidence={}", kg.storeReady.load() ? 1 : 0,
                     kg.storePath.value_or("-"), context.taskEvidence == &kg.taskEvidence ? 1 : 0);
}

// A request naming a parent transport gives the run its own, resolved under the state
// directory and made ready before the first request; the tools see it.
TEST_F(RunAgentRun, AParentTransportGivesTheRunItsOwnReadyTransport) {
  TempDir state;
  testing_support::ScopedEnv log("FAKE_VEXLIN_ARGV_LOG", state.file("argv.log").c_str());
  testing_support::ScopedEnv script("FAKE_VEXLIN_SCRIPT", nullptr);
  tools::KgTransport parent;
  parent.kind = tools::KgTransportKind::exclusive_cli;
  parent.storePath = "";
  parent.executablePath = ORVANE_FAKE_VEXLIN_PROGRAM;
  parent.domain = "orbit";
  std::vector<tools::DynamicToolEntry> registered(1);
  registered[0].name = "DescribeKg";
  registered[0].text = &describeKg;
  settings_.toolContext.dynamicTools = &registered;
  std::vector<tools::RunToolEntry> offered(1);
  offered[0].name = "DescribeKg";
  offered[0].description = "Describes the knowledge graph.";
  offered[0].text = &describeKg;

  const struct {
    const char* name;
    const tools::KgTransport* parent;
    std::string stateDirectory;
    std::string seen;
  } cases[] = {
      {"no parent", nullptr, state.path(), "kg=none"},
      {"a parent", &parent, state.path(),
       "kg ready=1 store=" + state.path() + "/kg/store.kg evidence=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = provider_.requests().size();
    enqueue(Reply().tool("toolu_k", "DescribeKg", "{}"));
    enqueue(Reply().text("seen"));
    settings_.stateDirectory = c.stateDirectory;
    AgentRunRequest r = request();
    r.tools = std::span<const tools::RunToolEntry>(offered);
    r.permissionMode = tools::PermissionMode::BypassPermissions;
    r.parentKgTransport = c.parent;
    auto result = runEntry(std::move(r), "look", record_);
    ASSERT_TRUE(result.has_value()) << errorName(result.error());
    ASSERT_EQ(provider_.requests().size(), before + 2);
    EXPECT_THAT(provider_.requests()[before + 1].body, HasSubstr(c.seen));
  }
  // The store was made ready before the run's first request, once.
  const std::string argv = TempDir::read(state.file("argv.log"));
  EXPECT_THAT(argv, HasSubstr(R"(["init",")" + state.path() + R"(/kg/store.kg","--"])"));
  EXPECT_THAT(argv, HasSubstr(R"("list-recent")"));
  EXPECT_FALSE(parent.storeReady.load());  // the parent is only read
}

TEST_F(RunAgentRun, AResolutionErrorEndsTheStartBeforeAnyRequest) {
  tools::KgTransport parent;
  parent.kind = tools::KgTransportKind::exclusive_cli;
  parent.storePath = "";
  settings_.stateDirectory = "relative/state";
  AgentRunRequest r = request();
  r.parentKgTransport = &parent;
  const std::size_t before = provider_.requests().size();
  EXPECT_THAT(runEntry(std::move(r), "look", record_),
              testing_support::ErrorIs(Error::RelativeStorePath));
  EXPECT_EQ(provider_.requests().size(), before);
}

// A background job the run starts carries the request's owner key, and the run's next turn
// announces its end: the run's jobs and its notices share that key.
TEST_F(RunAgentRun, BackgroundJobsCarryTheOwnerKeyAndAreAnnounced) {
  TempDir jobs;
  auto table = tools::JobTable::createInForTesting(jobs.path());
  ASSERT_TRUE(table.has_value());
  settings_.toolContext.jobTable = table->get();
  settings_.toolContext.ownerKey = tagOf("dddddddddddddddddddddddd");
  // The pattern is split so the waiting shell's own command line does not match it.
  const std::string waitForEnd =
      "while for f in $(grep -l -a 'echo h''i' /proc/[0-9]*/cmdline 2>/dev/null); do "
      "s=$(cut -d' ' -f3 ${f%/cmdline}/stat 2>/dev/null); "
      "[ -n \"$s\" ] && [ \"$s\" != Z ] && echo running; done | grep -q running; "
      "do sleep 0.01; done";
  enqueue(Reply()
              .tool("toolu_bg", "Bash", R"({"command":"echo hi","run_in_background":true})")
              .tool("toolu_wait", "Bash", "{\"command\":" + Reply::quoted(waitForEnd) + "}"));
  enqueue(Reply().text("done"));
  AgentRunRequest r = request();
  r.permissionMode = tools::PermissionMode::BypassPermissions;
  auto result = runEntry(std::move(r), "start it", record_);
  ASSERT_TRUE(result.has_value()) << errorName(result.error());
  EXPECT_EQ(result->stopReason, run::StopReason::EndTurn);

  std::string id;
  {
    std::lock_guard lock((*table)->mutex());
    for (const tools::JobRecord& job : (*table)->jobsLocked()) {
      if (job.command == "echo hi") {
        id = job.id;
        EXPECT_EQ(job.ownerKey, tagOf(kOwnerText));
      }
    }
  }
  ASSERT_FALSE(id.empty());
  const auto requests = provider_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_THAT(requests[1].body, HasSubstr("<task-notification>\\n<task-id>" + id + "</task-id>"));
}

}  // namespace
}  // namespace engine::loop
