// A task's admission facts: whether the application, the history store and the task's
// provider and model binding allow the task's engine session to be restored, compacted,
// switched or kept now. The restore, the compaction availability and the approval-mode command
// read them through taskSessionAvailability (checkpoint_coverage.h) or by index.
//
// Facts, in their order: 0 the application is shutting down; 1 the task-history store can
// take a write (health ready or degraded); 2 the run host is open; 3 the installed execution
// configuration cannot serve the task's model; 4 the task's workspace row matches; 5 its
// epoch is current; 6 worker availability (three bits: 0 room, 3 none, 4 shutting down);
// 7 the workspace is known. Then the model-selection byte: 1 when the installed configuration
// records a selection (a selection source), else 0.
//
// Facts 0 and 1 are read from the application state and 4, 5 and 7 from the task's workspace
// row. With the models coordinator composed, facts 2, 3 and 6 are the models' own verdict
// (models::resolveTaskProviderModel: the session host and stop flags, the installed execution
// configuration against the task's model and protocol, room on the Executor), except that a task
// made on a model of another source than the selection's is served when that one source runs its
// model and protocol now, as its restore takes its session from there; without the coordinator
// fact 2 is set and facts 3 and 6 are zero.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/stores/workbench.h"
#include "app/tasks/runtime/task_runtime.h"

namespace app {

// What the resolution is asked about a task.
struct TaskFactsRequest {
  std::uint64_t taskId = 0;
  std::uint64_t workspaceId = 0;
  std::uint64_t workspaceEpoch = 0;
  std::string_view workspaceRoot;
  std::uint64_t executionGeneration = 0;
  std::uint8_t protocol = 0;
  std::string_view modelName;
  bool sessionOpenOrClosing = false;
};

struct TaskAdmissionFacts {
  std::uint8_t facts[8] = {};
  std::uint8_t modelSelection = 0;
};

// Fact numbers.
inline constexpr std::size_t kFactShuttingDown = 0;
inline constexpr std::size_t kFactTaskStoreWritable = 1;
inline constexpr std::size_t kFactRunHostOpen = 2;
inline constexpr std::size_t kFactConfigurationMismatch = 3;
inline constexpr std::size_t kFactWorkspaceMatches = 4;
inline constexpr std::size_t kFactWorkspaceEpochCurrent = 5;
inline constexpr std::size_t kFactWorkerAvailability = 6;
inline constexpr std::size_t kFactWorkspaceKnown = 7;

// The request for a task as it stands.
[[nodiscard]] TaskFactsRequest taskFactsRequest(const TaskSlot& task) noexcept;

// The task's admission facts (see the top of this file).
[[nodiscard]] TaskAdmissionFacts resolveTaskProviderModel(const TaskRuntime& runtime,
                                                          const TaskFactsRequest& request) noexcept;

// True while the application is shutting down (the runtime's stop flag or the Workbench's).
[[nodiscard]] bool taskRuntimeShuttingDown(const TaskRuntime& runtime) noexcept;

}  // namespace app
