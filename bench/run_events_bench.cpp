// Run events and Runs: a 4 KiB text_chunk serialised and delivered to a host callback that only looks at
// it, against appendJsonString of the same text into a reused buffer; and a Run's prompt
// assembled with its manifest and sent as a prompt_manifest event, against the SHA-256 of the
// assembled prompt text; and a text-only Run through startRun against runTurnLoop on the same
// transcript and loopback provider. Each case reports the heap allocations of one iteration.
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/allocation_counter.h"
#include "engine/core/run_events.h"
#include "engine/core/run_prompt.h"
#include "engine/core/session.h"
#include "engine/loop/run_options.h"
#include "engine/loop/turn_loop.h"
#include "engine/providers/provider_client.h"
#include "engine/support/json_escape.h"
#include "engine/tools/core/tool_contract.h"
#include "engine/tools/permissions/permission_decision.h"
#include "tests/support/fake_provider.h"
#include "tests/support/temp_dir.h"
#include "platform/crypto/sha256.h"

namespace {

// Model text: words, punctuation, a quote and a line feed now and then, as a stream carries it.
std::string chunkText() {
  std::string text;
  const std::string_view words[] = {"the ", "value ", "\"quoted\" ", "of ", "x\n", "is ", "42, ", "and "};
  // One round of the eight words is 35 bytes, so 117 rounds give 4,095 and one more "the " gives
  // 4,099. The resize below then cuts the text to exactly 4,096, the figure the throughput of both
  // text benchmarks is computed from.
  for (std::size_t i = 0; text.size() < 4096; ++i) text += words[i % 8];
  text.resize(4096);
  return text;
}

// Adds the length and the first byte to the caller's sum, so the payload is really looked at while
// the callback costs next to nothing. A null payload adds only its length.
std::uint8_t acceptEvent(void* sum, const RunEventHeaderV1*, const std::uint8_t* json, std::uint64_t length) {
  *static_cast<std::uint64_t*>(sum) += length + (json != nullptr ? json[0] : 0);
  return 1;
}

// A Session object with only its event callback and a bare core.
std::unique_ptr<::Session> eventSession(std::uint64_t& sum) {
  // Put together by hand instead of through createSession, so no runtime, host configuration or
  // provider is needed to deliver an event.
  auto session = std::make_unique<::Session>();
  session->core = std::make_unique<engine::core::SessionCore>();
  session->callbacks.struct_size = SESSION_CALLBACKS_SIZE;
  // The session keeps the address of the caller's sum, so sum must outlive it. The benchmarks
  // declare sum first, which means it is destroyed last.
  session->callbacks.user_data = &sum;
  session->callbacks.on_event = acceptEvent;
  return session;
}

constexpr std::string_view kSessionId = "0123456789abcdef01234567";

// To be called after the loop, with before read just ahead of it. The result is an average: 3,000
// allocations over 1,000 iterations are reported as 3, and one-off growth in the first iteration
// fades as the iterations rise.
void reportAllocations(benchmark::State& state, std::size_t before) {
  state.counters["allocs_per_iter"] = benchmark::Counter(
      static_cast<double>(bench_support::allocationCount() - before) / static_cast<double>(state.iterations()));
}

void BM_TextChunkDelivered(benchmark::State& state) {
  const std::string text = chunkText();
  std::uint64_t sum = 0;
  auto session = eventSession(sum);
  // Read only after the text and the session exist, so their allocations are not charged to the
  // iterations.
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    const bool ok = engine::core::deliverRunEvent(*session, kSessionId, 1, engine::core::TextChunkEvent{text});
    benchmark::DoNotOptimize(ok);
  }
  reportAllocations(state, before);
  benchmark::DoNotOptimize(sum);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_TextChunkDelivered);

void BM_AppendJsonString(benchmark::State& state) {
  const std::string text = chunkText();
  // Kept outside the loop because clear() leaves the capacity in place: the string grows during
  // the first iteration and later ones write into the same storage.
  std::string out;
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    out.clear();
    engine::support::appendJsonString(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  reportAllocations(state, before);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_AppendJsonString);

// The tools of a typical Session.
const std::string_view kTools[] = {"Read", "Write", "Edit", "Bash", "BashOutput", "KillShell", "ReadArtifact"};

void BM_PromptAssembledWithManifest(benchmark::State& state) {
  std::uint64_t sum = 0;
  auto session = eventSession(sum);
  // Must stay equal to the input of BM_PromptAssembledOnly and BM_PromptSha256. The difference
  // between the timings means something only while all of them assemble the same prompt.
  const engine::core::RunPromptInput input{.toolNames = kTools, .model = "zoziri-sonnet-4-5",
                                           .workspaceRoot = "/work/project"};
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    auto prompt = engine::core::assembleRunPrompt(input);
    if (!prompt) {
      state.SkipWithError("assembleRunPrompt failed");
      return;
    }
    // The digest and the manifest are taken from the prompt assembled just above, which lives
    // until the end of this iteration and so through the call.
    const bool ok = engine::core::emitPromptManifestEvent(*session, kSessionId, 1, (*prompt)->digest,
                                                          (*prompt)->manifest);
    benchmark::DoNotOptimize(ok);
  }
  reportAllocations(state, before);
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_PromptAssembledWithManifest);

// The assembly alone, to tell its share from the manifest event's.
void BM_PromptAssembledOnly(benchmark::State& state) {
  const engine::core::RunPromptInput input{.toolNames = kTools, .model = "zoziri-sonnet-4-5",
                                           .workspaceRoot = "/work/project"};
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    auto prompt = engine::core::assembleRunPrompt(input);
    benchmark::DoNotOptimize(prompt);
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_PromptAssembledOnly);

void BM_PromptSha256(benchmark::State& state) {
  const engine::core::RunPromptInput input{.toolNames = kTools, .model = "zoziri-sonnet-4-5",
                                           .workspaceRoot = "/work/project"};
  // Assembled once, ahead of the loop, so that only the hashing is timed.
  auto prompt = engine::core::assembleRunPrompt(input);
  if (!prompt) {
    state.SkipWithError("assembleRunPrompt failed");
    return;
  }
  const std::string text = (*prompt)->text;
  for (auto _ : state) {
    // A new hash object per iteration, since one carried over would go on from the text it had
    // already taken in.
    platform::crypto::Sha256 hash;
    hash.update(text);
    benchmark::DoNotOptimize(hash.digest());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["prompt_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_PromptSha256);

// ---- A text-only Run: startRun through the entry table against runTurnLoop alone ----

// One messages-API reply of a short text, as the loopback provider answers every request.
std::string textReplyStream() {
  // The events follow the order of a streamed reply: message start, one text block opened, filled
  // and closed, then the stop reason and the message stop. A blank line ends each event. The stop
  // reason is end_turn and no tool is called, so a run is over after this single reply; both run
  // benchmarks treat any other ending as a failure.
  return "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_01\",\"type\":"
         "\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"zoziri-sonnet-4-5\",\"stop_reason\":null,"
         "\"stop_sequence\":null,\"usage\":{\"input_tokens\":12,\"output_tokens\":0}}}\n\n"
         "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
         "{\"type\":\"text\",\"text\":\"\"}}\n\n"
         "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
         "\"text_delta\",\"text\":\"The notes say hello.\"}}\n\n"
         "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
         "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\","
         "\"stop_sequence\":null},\"usage\":{\"output_tokens\":5}}\n\n"
         "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";
}

testing_support::FakeScenario repeatingTextScenario() {
  testing_support::FakeScenario scenario;
  testing_support::FakeRoute route;
  route.path = "/v1/messages";
  route.responses.push_back(testing_support::sseResponse(textReplyStream(), "req_bench"));
  // The route holds a single reply, and this flag has it answer the request of each iteration.
  route.repeatLast = true;
  scenario.routes.push_back(std::move(route));
  return scenario;
}

constexpr std::string_view kRunPrompt = "What do the notes say?";

// Takes only the pointer and the length, so the characters must outlive the use of the result.
// This is why the endpoint, key and root below are named strings and not temporaries.
AbiText abiText(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::uint8_t countEvent(void* count, const RunEventHeaderV1*, const std::uint8_t*, std::uint64_t) {
  ++*static_cast<std::uint64_t*>(count);
  return 1;
}

// Each iteration is one Run of one user message on a Session whose transcript is emptied before
// it (outside the timing), so both cases send the same request.
void BM_TextRunThroughStartRun(benchmark::State& state) {
  testing_support::TempDir temp;
  testing_support::FakeProvider provider(repeatingTextScenario());
  const DuvadAvazAbi* abi = getDuvadAvazAbi(DUVADAVAZ_ABI_VERSION);
  RuntimeConfigV1 config{};
  config.struct_size = RUNTIME_CONFIG_V1_SIZE;
  Runtime* runtime = nullptr;
  AbiBuffer error{};
  // The entry points used here return 0 on success, and anything else ends the benchmark with an
  // error.
  if (abi->runtime->createRuntime(&config, nullptr, &runtime, &error) != 0) {
    state.SkipWithError("createRuntime failed");
    return;
  }
  const std::string endpoint = provider.url("/v1/messages");
  const std::string key = "sk-bench";
  const std::string root = temp.path();
  SessionHostConfig host{};
  host.struct_size = SESSION_HOST_CONFIG_SIZE;
  host.provider = 1;
  host.permission_mode = 5;
  host.shell_policy = 3;
  host.api_key = abiText(key);
  host.endpoint = abiText(endpoint);
  host.workspace_root = abiText(root);
  SessionConfig sessionConfig{};
  sessionConfig.struct_size = SESSION_CONFIG_SIZE;
  // The session configuration refers to host by address, so host has to be filled in and still
  // alive when createSession is called.
  sessionConfig.host = &host;
  sessionConfig.model = abiText("zoziri-sonnet-4-5");
  std::uint64_t events = 0;
  SessionCallbacks callbacks{};
  callbacks.struct_size = SESSION_CALLBACKS_SIZE;
  // The callback counts through this pointer, so events must live until the session has been
  // destroyed.
  callbacks.user_data = &events;
  callbacks.on_event = countEvent;
  Session* session = nullptr;
  if (abi->session->createSession(runtime, &sessionConfig, &callbacks, &session, &error) != 0) {
    state.SkipWithError("createSession failed");
    return;
  }
  RunInputV1 input{};
  input.struct_size = RUN_INPUT_V1_SIZE;
  input.kind = RUN_INPUT_TEXT;
  input.prompt = reinterpret_cast<const std::uint8_t*>(kRunPrompt.data());
  input.prompt_length = kRunPrompt.size();
  RunOptionsV1 options{};
  options.struct_size = RUN_OPTIONS_V1_SIZE;
  options.max_turns = 8;
  std::uint64_t runId = 0;
  // PauseTiming stops the clock but not this count, so whatever the paused part of an iteration
  // allocates is included in allocs_per_iter.
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    state.PauseTiming();
    {
      // Taken exclusively because the messages are changed. The inner braces release the lock
      // before startRun is called, so the run does not begin with this thread still holding it.
      std::unique_lock guard(session->core->transcript.lock);
      // Without this the transcript would grow from run to run, and later iterations would send
      // longer requests than the first.
      session->core->transcript.messages.clear();
      // Raised together with the change to the messages, so that a reader comparing generations
      // can tell that the transcript is no longer the same.
      ++session->core->transcript.generation;
    }
    state.ResumeTiming();
    // Zeroed for each run, so the stop reason checked below cannot be one left by the run before.
    RunResultV1 result{};
    // The id is raised before use, so runs are numbered 1, 2, 3 and none repeats within the
    // session. The stop reason is looked at only when startRun has returned 0.
    if (abi->session->startRun(session, ++runId, &input, &options, &result, &error) != 0 ||
        result.stop_reason != RUN_STOP_END_TURN) {
      state.SkipWithError("startRun failed");
      break;
    }
  }
  reportAllocations(state, before);
  // events adds up over all runs of the loop, hence the division.
  state.counters["events_per_run"] = static_cast<double>(events) / static_cast<double>(state.iterations());
  (void)abi->session->destroySession(session, &error);
  (void)abi->runtime->destroyRuntime(runtime, &error);
}
BENCHMARK(BM_TextRunThroughStartRun)->Unit(benchmark::kMicrosecond);

// The same Run as the turn loop sees it: the same provider, system prompt and tool list, the
// transcript holding the user message, no events, gates, journal or budget.
void BM_TextRunThroughRunTurnLoop(benchmark::State& state) {
  testing_support::FakeProvider provider(repeatingTextScenario());
  const std::string endpoint = provider.url("/v1/messages");
  auto handle = engine::providers::makeProvider(0, "sk-bench", "zoziri-sonnet-4-5", std::string_view(endpoint), false,
                                                engine::providers::builtinDialectLookup(), {});
  if (!handle) {
    state.SkipWithError("makeProvider failed");
    return;
  }
  // handle stays in scope to the end of the function, so it outlives the uses of this record in
  // the loop.
  const engine::providers::ProviderRecord record = handle->record();
  const std::string_view names[] = {"ReadArtifact"};
  auto prompt = engine::core::assembleRunPrompt({.toolNames = names, .model = "zoziri-sonnet-4-5",
                                                 .workspaceRoot = "/work/project"});
  const engine::tools::ToolRecord* row = engine::tools::findBuiltinTool("ReadArtifact");
  auto description = row->description({});
  // Both results are checked here because the tool definition and the options below dereference
  // them unconditionally.
  if (!prompt || !description) {
    state.SkipWithError("set-up failed");
    return;
  }
  // The tool list is built once, before the loop, so describing the tool is not part of the
  // measured run.
  const engine::providers::ToolDefinition tools[] = {row->definition(*description)};
  engine::loop::RunOptions options;
  options.maxTurns = 8;
  options.systemPrompt = (*prompt)->text;
  options.workingDirectory = "/work/project";
  const engine::tools::PermissionContext permissions;
  const engine::run::UserMessageQueue queue{};
  const std::size_t before = bench_support::allocationCount();
  for (auto _ : state) {
    state.PauseTiming();
    // A new transcript per iteration does here what emptying it does in the startRun case: the
    // request holds one user message and no earlier replies. Filling it falls in the pause, but
    // its destruction at the end of the loop body is timed.
    engine::providers::Transcript transcript;
    transcript.messages.push_back(engine::providers::TranscriptMessage{
        .blocks = {engine::providers::ContentBlock::text(std::string(kRunPrompt))}, .assistant = false});
    state.ResumeTiming();
    auto outcome = engine::loop::runTurnLoop(transcript, record, tools, permissions, options, queue);
    // The outcome has to be present before its stop reason may be read, so the order of the two
    // tests matters.
    if (!outcome || outcome->stopReason != engine::run::StopReason::EndTurn) {
      state.SkipWithError("runTurnLoop failed");
      break;
    }
  }
  reportAllocations(state, before);
}
BENCHMARK(BM_TextRunThroughRunTurnLoop)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
