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

namespace {

using namespace app;

constexpr std::size_t kTasks = 50;
constexpr std::string_view kKey = "sk-bench";
constexpr std::string_view kModel = "zoziri-sonnet-4-5";

testing_support::FakeScenario repeatingTextScenario() {
  testing_support::FakeScenario scenario;
  testing_support::FakeRoute route;
  route.path = "/v1/messages";
  route.responses.push_back(testing_support::sseResponse(testing_support::messagesReply({"Done."}), "req_bench"));
  route.repeatLast = true;
  scenario.routes.push_back(std::move(route));
  return scenario;
}

bool platformWake(void*) noexcept { return true; }
std::uint8_t noWake(void*) noexcept { return 0; }
std::uint16_t noUiWake(void*) noexcept { return 0; }

std::expected<std::string_view, std::string_view> notBuilt(void*, const ui::bridge::BridgeCall&, char*, std::size_t) {
  return std::unexpected(std::string_view("NotImplemented"));
}

// 50 tasks of the real engine in one workspace, and the router over the task methods.
struct CommandsBench {
  testing_support::TempDir temp;
  testing_support::FakeProvider provider{repeatingTextScenario()};
  std::unique_ptr<Workbench> wb = std::make_unique<Workbench>();
  SessionHost* host = nullptr;
  JobQueue* executor = nullptr;
  ExecutionConfigSlot exec;
  TaskRuntime runtime;
  commands::TaskCommandContext context;
  ui::null_platform::NullPlatformState* platform = nullptr;
  ui::RuntimeState* uiRuntime = nullptr;
  ui::HostDescriptor descriptor{};
  std::vector<std::string_view> origins{"orbel://app"};
  std::array<ui::bridge::BridgeHandlerEntry, commands::kTaskCommandNames.size()> entries{};
  std::array<ui::bridge::CommandPolicy, commands::kTaskCommandNames.size()> policies{};
  std::unique_ptr<ui::bridge::BridgeRouter> router;
  std::uint64_t requestId = 0;
  std::string endpoint = provider.url("/v1/messages");
  std::string failure = "set-up failed";

  bool open() {
    std::string workspace = temp.path() + "/ws";
    std::filesystem::create_directories(workspace);
    workspace = std::filesystem::canonical(workspace).string();
    WorkspaceRow& row = wb->workspaces[0];
    row.present = 1;
    row.id = 1;
    row.epoch = 1;
    row.canonicalRoot = byteText(workspace);
    row.displayName = byteText("ws");
    row.recentOrder = 1;
    wb->nextWorkspaceId = 2;
    wb->nextWorkspaceRecentOrder = 2;
    // Each task's session takes about 31.5 KB of the state budget, so the default 1,572,864
    // bytes hold 49 tasks: the bench gives 50 tasks and their 200 Runs room.
    wb->limits.budgetLimit = 64u << 20;
    if (!createKnownSecretRecord(*wb)) return false;
    RuntimeOpenConfig config;
    config.io = posixStoreIo();
    config.ownerWake = MainLoopWake{nullptr, &platformWake};
    auto opened = openDuvadAvazRuntime(config);
    if (!opened) return false;
    host = *opened;
    host->wakeFn = &noWake;
    wb->sessionHost = host;
    auto queue = createExecutor(config.io, systemStateAllocator());
    if (!queue) return false;
    executor = *queue;
    exec.installed = exec.ready = true;
    exec.id = exec.revision = 1;
    exec.providerId = "zoziri";
    exec.baseUrl = endpoint;
    exec.credential = kKey;
    exec.modelId = kModel;
    exec.protocol = ExecutionProtocol::messages;
    runtime.workbench = wb.get();
    runtime.host = host;
    runtime.execution = &exec;
    runtime.executor = executor;
    runtime.io = config.io;
    runtime.clocks.context = &runtime.io;
    for (std::size_t i = 0; i < kTasks; ++i) {
      CreateTaskRequest request;
      request.workspaceId = 1;
      request.workspaceEpoch = 1;
      request.executionId = 1;
      request.executionRevision = 1;
      request.approvalMode = 2;
      auto created = createTaskSession(runtime, request);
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
        while (takeRunEvent(*host->intake, item)) releaseRunEventItem(item);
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
    if (executor != nullptr) destroyJobQueue(executor);
    if (host != nullptr) {
      RunEventQueueItem item;
      while (takeRunEvent(*host->intake, item)) releaseRunEventItem(item);
      for (TaskSlot& t : wb->tasks)
        if (t.present != 0) destroyTaskSlot(runtime, t);
      (void)drainSessionHost(*host);
      destroySessionHost(host);
    }
    if (wb != nullptr) releaseKnownSecretRecord(*wb);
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
