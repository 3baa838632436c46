// The set-up the application's Run benchmarks share: a task runtime over the real engine, the
// Executor and a loopback provider answering every request with the same reply stream, with
// workspace 1 in a temporary folder and execution configuration 1 naming the provider.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/stores/budget.h"
#include "app/tasks/runtime/executor.h"
#include "app/tasks/runtime/run_event_intake.h"
#include "app/tasks/runtime/session_host.h"
#include "app/tasks/runtime/task_session.h"
#include "tests/support/fake_provider.h"
#include "tests/support/messages_reply.h"
#include "tests/support/temp_dir.h"

namespace bench_support {

inline constexpr std::string_view kBenchKey = "sk-bench";
inline constexpr std::string_view kBenchModel = "zoziri-sonnet-4-5";

// With repeatLast the single response serves any number of requests, so a benchmark can start as
// many Runs as it likes. The route path must match the one the fixture builds its endpoint from.
inline testing_support::FakeScenario repeatingReplyScenario(std::string stream) {
  testing_support::FakeScenario scenario;
  testing_support::FakeRoute route;
  route.path = "/v1/messages";
  route.responses.push_back(testing_support::sseResponse(std::move(stream), "req_bench"));
  route.repeatLast = true;
  scenario.routes.push_back(std::move(route));
  return scenario;
}

// Both wakes do nothing, so no loop is roused when work arrives: a benchmark has to pump the
// runtime itself to fold in finished Runs.
inline bool acceptPlatformWake(void*) noexcept { return true; }
inline std::uint8_t ignoreSessionWake(void*) noexcept { return 0; }

// Owns everything a Run needs and hands it to the runtime as plain pointers. Call openRuntime once
// and check its result before createTask; the destructor also copes with a set-up that stopped
// halfway.
struct TaskRuntimeBench {
  testing_support::TempDir temp;
  testing_support::FakeProvider provider;
  std::string workspace;
  // Relies on member order: provider is declared earlier, so it is already constructed when its
  // URL is read.
  std::string endpoint = provider.url("/v1/messages");
  std::unique_ptr<app::Workbench> wb = std::make_unique<app::Workbench>();
  // Both stay null until openRuntime has created them, which is how the destructor knows what
  // there is to tear down.
  app::SessionHost* host = nullptr;
  app::JobQueue* executor = nullptr;
  app::ExecutionConfigSlot exec;
  app::TaskRuntime runtime;
  bool knownSecretRecord = false;

  // The provider answers every request with stream ("Done." when none is given).
  explicit TaskRuntimeBench(std::string stream = testing_support::messagesReply({"Done."}))
      : provider(repeatingReplyScenario(std::move(stream))) {}
  // Copying is ruled out because runtime holds the addresses of exec and of its own io member,
  // which a copy would still point at in the old object.
  TaskRuntimeBench(const TaskRuntimeBench&) = delete;
  TaskRuntimeBench& operator=(const TaskRuntimeBench&) = delete;

  // Workspace 1, the engine runtime, the Executor and execution configuration 1; with
  // withKnownSecret the Workbench's known-secret record too (the bridge commands read it).
  bool openRuntime(bool withKnownSecret = false) {
    workspace = temp.path() + "/ws";
    std::filesystem::create_directories(workspace);
    // canonical needs an existing path, hence the folder is created first. It resolves symbolic
    // links, so the root stored in the row is the real one.
    workspace = std::filesystem::canonical(workspace).string();
    app::WorkspaceRow& row = wb->workspaces[0];
    row.present = 1;
    row.id = 1;
    row.epoch = 1;
    row.canonicalRoot = app::byteText(workspace);
    row.displayName = app::byteText("ws");
    row.recentOrder = 1;
    // Id and order 1 are taken by the row above, so the next workspace gets 2.
    wb->nextWorkspaceId = 2;
    wb->nextWorkspaceRecentOrder = 2;
    if (withKnownSecret) {
      if (!app::createKnownSecretRecord(*wb)) return false;
      // Set only after the record exists, so the destructor never releases one that was not
      // created.
      knownSecretRecord = true;
    }
    app::RuntimeOpenConfig config;
    config.io = app::posixStoreIo();
    config.ownerWake = app::MainLoopWake{nullptr, &acceptPlatformWake};
    auto opened = app::openDuvadAvazRuntime(config);
    if (!opened) return false;
    host = *opened;
    host->wakeFn = &ignoreSessionWake;
    wb->sessionHost = host;
    auto queue = app::createExecutor(config.io, app::systemStateAllocator());
    // The host is already stored in its member at this point, so an early return here still gets
    // it destroyed.
    if (!queue) return false;
    executor = *queue;
    exec.installed = exec.ready = true;
    // createTask asks for this same id and revision, 1 and 1; change them together.
    exec.id = exec.revision = 1;
    exec.providerId = "zoziri";
    exec.baseUrl = endpoint;
    exec.credential = kBenchKey;
    exec.modelId = kBenchModel;
    exec.protocol = app::ExecutionProtocol::messages;
    runtime.workbench = wb.get();
    runtime.host = host;
    runtime.execution = &exec;
    runtime.executor = executor;
    runtime.io = config.io;
    runtime.clocks.context = &runtime.io;
    return true;
  }

  // A task in workspace 1 on execution configuration 1.
  auto createTask(std::uint8_t approvalMode = 0) {
    // The workspace id and epoch repeat what openRuntime wrote into the first row. The result is
    // passed on unchecked, so the caller must test it.
    app::CreateTaskRequest request;
    request.workspaceId = 1;
    request.workspaceEpoch = 1;
    request.executionId = 1;
    request.executionRevision = 1;
    request.approvalMode = approvalMode;
    return app::createTaskSession(runtime, request);
  }

  // Tears down in dependency order: the executor while the host and task slots still exist, then
  // queued events, whose storage is released one by one, then the slots, and the host last of
  // these. The Workbench is a member, so it outlives this body and the known-secret record can be
  // released from it at the end.
  ~TaskRuntimeBench() {
    if (executor != nullptr) app::destroyJobQueue(executor);
    if (host != nullptr) {
      app::RunEventQueueItem item;
      while (app::takeRunEvent(*host->intake, item)) app::releaseRunEventStorage(item);
      for (app::TaskSlot& t : wb->tasks)
        if (t.present != 0) app::destroyTaskSlot(runtime, t);
      (void)app::drainSessionHost(*host);
      app::destroySessionHost(host);
    }
    if (knownSecretRecord) app::releaseKnownSecretRecord(*wb);
  }
};

}  // namespace bench_support
