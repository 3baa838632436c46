// The task commands through the real bridge router on the null platform, over the real engine
// and a loopback provider, with a Workbench of 50 tasks:
// - a queueInput that is refused "task_idle" (admission, strict payload, the central step, the
//   task checks, the stored result and the reply) against json::parse of its payload alone;
// - "orvane.tasks.run" up to its reply (the pump, the Run prepared, persisted and handed to the
//   Executor) against one runApplicationPump over the same Workbench. The Run itself finishes
//   outside the timing and is folded in before the next one.
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/commands/application_pump.h"
#include "app/commands/task_commands.h"
#include "app/stores/budget.h"
#include "app/tasks/runtime/executor.h"
#include "app/tasks/runtime/run_event_intake.h"
#include "app/tasks/runtime/session_host.h"
#include "app/tasks/runtime/task_session.h"
#include "platform/json/parse.h"
#include "tests/support/fake_provider.h"
#include "tests/support/messages_reply.h"
#include "tests/support/temp_dir.h"
#include "ui/bridge/bridge_router.h"
#include "ui/null_platform/null_platform.h"
#include "ui/runtime/runtime_state.h"
#include "bench/task_runtime_bench_support.h"

namespace {

using namespace app;

constexpr std::size_t kTasks = 50;
std::uint16_t noUiWake(void*) noexcept { return 0; }

std::expected<std::string_view, std::string_view> notBuilt(void*, const ui::bridge::BridgeCall&, char*, std::size_t) {
  return std::unexpected(std::string_view("NotImplemented"));
}

// 50 tasks of the real engine in one workspace, and the router over the task methods.
struct CommandsBench : bench_support::TaskRuntimeBench {
  commands::TaskCommandContext context;
  ui::null_platform::NullPlatformState* platform = nullptr;
  ui::RuntimeState* uiRuntime = nullptr;
  ui::HostDescriptor descriptor{};
  std::vector<std::string_view> origins{"orbel://app"};
  std::array<ui::bridge::BridgeHandlerEntry, commands::kTaskCommandNames.size()> entries{};
  std::array<ui::bridge::CommandPolicy, commands::kTaskCommandNames.size()> policies{};
  std::unique_ptr<ui::bridge::BridgeRouter> router;
  std::uint64_t requestId = 0;
  std::string failure = "set-up failed";

  bool open() {
    // A roomy budget: the benchmark measures the commands, not the budget.
    wb->limits.budgetLimit = 64u << 20;
    if (!openRuntime(true)) return false;
    for (std::size_t i = 0; i < kTasks; ++i) {
      auto created = createTask(2);
      if (!created) {
        failure = std::string("createTaskSession of task ") + std::to_string(i + 1) + ": " +
                  std::string(errorName(created.error())) + ", budget used " + std::to_string(wb->budgetUsed);
        return false;
      }
    }
    context.method.composed = true;
    context.method.connected = true;
    context.method.connectionCurrent = true;
    context.method.connectionId = 7;
    context.method.windowId = 1;
    context.method.runtime = &runtime;
    context.method.wake = {nullptr, &noUiWake};
    return startRouter();
  }

  bool startRouter() {
    platform = ui::null_platform::createNullPlatform();
    if (platform == nullptr) return false;
    platform->config.applicationName = ui::Text("Orvane");
    for (std::size_t i = 0; i < commands::kTaskCommandNames.size(); ++i) {
      entries[i] = {commands::kTaskCommandNames[i], nullptr, &notBuilt};
      policies[i] = {commands::kTaskCommandNames[i], {}, {origins.data(), 1}};
    }
    (void)commands::registerTaskCommands(entries, context);
    ui::bridge::BridgeSettings settings{};
    settings.admission.builtinAdmission = 1;
    settings.admission.builtinOrigins = {origins.data(), origins.size()};
    settings.config.present = true;
    settings.config.policy.policyEnabled = true;
    settings.config.policy.commandPolicies = {policies.data(), policies.size()};
    settings.config.dispatcher = {entries.data(), entries.size(), nullptr, 0};
    ui::RuntimeOptions options{};
    options.maxImagePixelBytes = ui::kMinImagePixelBytes;
    options.platform = ui::null_platform::nullPlatformInterface(*platform);
    uiRuntime = ui::allocateRuntimeState();
    if (uiRuntime == nullptr) return false;
    ui::initRuntimeState(*uiRuntime, options);
    router = ui::bridge::createBridgeRouter(*uiRuntime, descriptor, settings);
    return router != nullptr;
  }

  // The request as the page posts it; the reply as the platform received it.
  std::string_view call(std::string_view message) {
    platform->bridgeReply.length = 0;
    platform->bridgeReplyLength = 0;
    (void)ui::bridge::routeBridgeRequest(*router, nullptr, {message, "orbel://app", 1, "main"});
    return platform->bridgeReply.view();
  }
  static std::string message(std::string_view command, std::string_view payload) {
    return "{\"id\":\"1\",\"command\":\"" + std::string(command) + "\",\"payload\":" + std::string(payload) + "}";
  }

  // Waits (outside the timing) until every Run has settled, then folds them in.
  bool settle() {
    for (int i = 0; i < 200'000; ++i) {
      bool busy = false;
      for (TaskSlot& t : wb->tasks)
        busy = busy || (t.present != 0 && std::atomic_ref<std::uint64_t>(t.leaseCounter).load() != 0);
      if (!busy) {
        runTaskPump(runtime);
        RunEventQueueItem item;
        while (takeRunEvent(*host->intake, item)) releaseRunEventStorage(item);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return false;
  }

  ~CommandsBench() {
    router.reset();
    if (uiRuntime != nullptr) {
      ui::shutdownRuntime(*uiRuntime);
      ui::freeRuntimeState(uiRuntime);
    }
    if (platform != nullptr) ui::null_platform::teardownNullPlatform(platform);
  }
};

constexpr std::string_view kQueuePayload =
    R"({"taskId":"1","runId":"1","operationId":"op-1","expectedBindingEpoch":"1","input":{"kind":"text","text":"next, summarise the notes"}})";

void BM_QueueInputRefusedTaskIdle(benchmark::State& state) {
  CommandsBench bench;
  if (!bench.open()) {
    state.SkipWithError(bench.failure.c_str());
    return;
  }
  const std::string request = CommandsBench::message("orvane.tasks.queueInput", kQueuePayload);
  if (bench.call(request).find("\"reason\":\"task_idle\"") == std::string_view::npos) {
    state.SkipWithError("queueInput was not refused task_idle");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(bench.call(request).size());
}
BENCHMARK(BM_QueueInputRefusedTaskIdle);

void BM_ParseQueueInputPayload(benchmark::State& state) {
  for (auto _ : state) {
    auto parsed = platform::json::parse(kQueuePayload);
    benchmark::DoNotOptimize(parsed.has_value());
  }
}
BENCHMARK(BM_ParseQueueInputPayload);

void BM_RunUpToItsReply(benchmark::State& state) {
  CommandsBench bench;
  if (!bench.open()) {
    state.SkipWithError(bench.failure.c_str());
    return;
  }
  std::uint64_t task = 0;
  for (auto _ : state) {
    task = task % kTasks + 1;
    const std::string request = CommandsBench::message(
        commands::kRunMethod, R"({"taskId":")" + std::to_string(task) +
                                  R"(","expectedBindingEpoch":"1","input":{"kind":"text","text":"say done"}})");
    const std::string_view reply = bench.call(request);
    const bool accepted = reply.find("\"accepted\":true") != std::string_view::npos;
    state.PauseTiming();
    if (!accepted) {
      bench.failure = "the Run was refused: " + std::string(reply);
      state.SkipWithError(bench.failure.c_str());
      break;
    }
    if (!bench.settle()) {
      state.SkipWithError("the Run did not settle");
      break;
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RunUpToItsReply)->Iterations(200);

void BM_OnePumpOverTheTasks(benchmark::State& state) {
  CommandsBench bench;
  if (!bench.open()) {
    state.SkipWithError(bench.failure.c_str());
    return;
  }
  for (auto _ : state) commands::runApplicationPump(bench.runtime, bench.context.pump);
}
BENCHMARK(BM_OnePumpOverTheTasks);

}  // namespace

BENCHMARK_MAIN();
