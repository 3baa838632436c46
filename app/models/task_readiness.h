// resolveTaskProviderModel: whether a task can run now, as nine one-byte answers the task
// commands and the Task Session restore read: the application state, the task's workspace, the
// installed execution configuration against the task's model, free room on the Executor, and
// the execution status of the task's binding.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "app/models/models_coordinator.h"
#include "app/stores/job_queue.h"
#include "app/stores/workbench.h"

namespace app::models {

// What the task was made for.
struct TaskExecutionContext {
  std::uint64_t workspaceEpoch = 0;
  std::uint64_t workspaceId = 0;
  std::uint8_t workspaceAutomatic = 0;
  std::optional<std::string_view> canonicalRoot;
  std::uint64_t executionGeneration = 0;
  std::string_view modelId;
  ProviderProtocol protocol = ProviderProtocol::openai_responses;
  bool hasBinding = false;
};

struct TaskExecutionReadiness {
  std::uint8_t shuttingDown = 0;
  std::uint8_t taskStoreWritable = 0;      // the history store is ready or degraded
  std::uint8_t runHostOpen = 0;            // a run host exists and its stop flag is clear
  std::uint8_t configurationMismatch = 0;  // the installed configuration cannot serve the task's model
  std::uint8_t workspaceMatches = 0;
  std::uint8_t workspaceEpochCurrent = 0;
  std::uint8_t workerAvailability = 0;  // 0 free room, 3 none, 4 shutting down
  std::uint8_t workspaceKnown = 0;
  std::uint8_t executionStatus = 0;  // 0 ready ... 6, see resolveTaskProviderModel
};

struct TaskReadinessInputs {
  Workbench* workbench = nullptr;
  const ExecutionConfigSlot* slot = nullptr;
  ModelsCoordinatorState* models = nullptr;
  JobQueue* executor = nullptr;
  bool runHostPresent = false;
  bool runStopped = false;
  bool composed = false;  // the start-up composition has run
};

// Execution status, the first rule that applies: 6 shutting down with a binding; 4 no binding;
// 3 the configuration is being replaced; 6 incomplete, another epoch or protocol; 5 a custom
// provider's configuration; 6 an unusable built-in one; for the built-in source by its state:
// 2 needs authentication, failed or unavailable, 1 loading or choosing, 0 ready with models and
// a catalog generation, else 2.
[[nodiscard]] TaskExecutionReadiness resolveTaskProviderModel(const TaskReadinessInputs& inputs,
                                                              const TaskExecutionContext& task) noexcept;

}  // namespace app::models
