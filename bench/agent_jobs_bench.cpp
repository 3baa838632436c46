// Background agent jobs' hot paths, each beside its baseline:
// - the output sink fed 4 KiB text notices up to its 512 KiB cap, against appending the same
//   notices to a std::string;
// - a TaskOutput read of 256 KiB from a finished job, against copying 256 KiB (and against
//   writing the slice and the final text as JSON strings, which the answer must do);
// - launching a job whose run ends at once and joining it (closing its registry), against
//   creating and joining a thread with a 16 MiB stack.
#include <pthread.h>

#include <chrono>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/messages_reply.h"
#include "engine/providers/provider_client.h"
#include "engine/run/run_status.h"
#include "engine/support/json_escape.h"
#include "engine/tools/agents/agent_jobs.h"
#include "engine/tools/agents/subagent_services.h"
#include "engine/tools/agents/task_output.h"
#include "engine/tools/core/tool_context.h"
#include "tests/support/fake_provider.h"

namespace {

namespace agents = engine::tools::agents;
namespace providers = engine::providers;

constexpr std::size_t kNoticeBytes = 4096;
constexpr std::size_t kReadBytes = 256 * 1024;

std::string noticeText() { return std::string(kNoticeBytes, 'x'); }

void BM_SinkToCap(benchmark::State& state) {
  const std::string text = noticeText();
  const engine::run::RunStatusNotice notice = engine::run::RunStatusNotice::text(text);
  const engine::run::RunTag tag{};
  for (auto _ : state) {
    agents::AgentJob job;
    for (std::size_t fed = 0; fed < agents::kAgentJobOutputCap; fed += kNoticeBytes) {
      agents::agentJobOutputSink(&job, tag, notice);
    }
    benchmark::DoNotOptimize(job.output.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * agents::kAgentJobOutputCap));
}
BENCHMARK(BM_SinkToCap);

void BM_StringAppendToCap(benchmark::State& state) {
  const std::string text = noticeText();
  for (auto _ : state) {
    std::string output;
    for (std::size_t fed = 0; fed < agents::kAgentJobOutputCap; fed += kNoticeBytes) output += text;
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * agents::kAgentJobOutputCap));
}
BENCHMARK(BM_StringAppendToCap);

void BM_TaskOutputRead256K(benchmark::State& state) {
  testing_support::FakeProvider provider;
  provider.enqueue("/v1/messages",
                   testing_support::sseResponse(bench_support::messagesTextReply(std::string(kReadBytes, 'y'))));
  const std::string url = provider.url("/v1/messages");
  agents::AgentJobRegistry registry([&url] {
    return providers::makeProvider(0, "bench-key", "zoziri-sonnet-4-5", std::string_view(url), false,
                                   providers::builtinDialectLookup(), {});
  });
  agents::AgentJobRequest request;
  request.prompt = "go";
  request.permissions.nonInteractive = true;
  const auto id = registry.launchAgentJob(std::move(request));
  if (!id) {
    state.SkipWithError("launch failed");
    return;
  }
  const std::string jobId(*id);
  engine::tools::SubagentServices services;
  services.registry = &registry;
  engine::tools::ToolContext context;
  context.subagentServices = &services;
  const std::string input = "{\"agent_job_id\":\"" + jobId + "\",\"max_bytes\":262144}";
  // Wait until the job has finished with its whole text.
  for (;;) {
    auto answer = agents::taskOutputHandler(context, input);
    if (answer && answer->find("\"status\":\"done\"") != std::string::npos) break;
  }
  for (auto _ : state) {
    auto answer = agents::taskOutputHandler(context, input);
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadBytes));
  registry.close();
}
BENCHMARK(BM_TaskOutputRead256K);

void BM_Copy256K(benchmark::State& state) {
  const std::string source(kReadBytes, 'y');
  for (auto _ : state) {
    std::string copy = source;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadBytes));
}
BENCHMARK(BM_Copy256K);

// What the read must do at the least besides copying: write the 256 KiB slice and the final
// text of the same size as JSON strings.
void BM_EscapeTwice256K(benchmark::State& state) {
  const std::string source(kReadBytes, 'y');
  for (auto _ : state) {
    std::string out;
    engine::support::appendJsonString(out, source);
    engine::support::appendJsonString(out, source);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kReadBytes));
}
BENCHMARK(BM_EscapeTwice256K);

// A job whose run ends at once: a Gemini client refuses the reasoning-effort override before
// anything is sent.
void BM_LaunchAndJoinJob(benchmark::State& state) {
  for (auto _ : state) {
    agents::AgentJobRegistry registry([] {
      return providers::makeProvider(2, "bench-key", "gemini-2.5-pro",
                                     std::string_view("http://127.0.0.1:9"), false,
                                     providers::builtinDialectLookup(), {});
    });
    agents::AgentJobRequest request;
    request.prompt = "go";
    request.effort = providers::ReasoningEffort::Low;
    auto id = registry.launchAgentJob(std::move(request));
    benchmark::DoNotOptimize(id);
    registry.close();
  }
}
BENCHMARK(BM_LaunchAndJoinJob);

void* nothing(void*) { return nullptr; }

void BM_Thread16MiBCreateJoin(benchmark::State& state) {
  for (auto _ : state) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, agents::kAgentJobThreadStackBytes);
    pthread_t thread{};
    pthread_create(&thread, &attributes, &nothing, nullptr);
    pthread_attr_destroy(&attributes);
    pthread_join(thread, nullptr);
  }
}
BENCHMARK(BM_Thread16MiBCreateJoin);

}  // namespace

BENCHMARK_MAIN();
