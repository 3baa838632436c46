// Binding a workspace's skill catalog to a task's engine session: rebindTaskSession checks the
// task, its workspace and the workspace's catalog against what the caller saw, then binds the
// catalog to the idle session inside the engine (the one engine call made with a Task Session
// slot's lock held, so the session cannot start work between the idle check and the bind).
// Every refusal leaves the task's previous binding in place.
//
// UI thread only.
#pragma once

#include <cstdint>

#include "app/tasks/runtime/task_runtime.h"

namespace app {

// 0 bound, or UnknownTask, BindingEpochMismatch, TaskBusy, WorkspaceUnavailable,
// WorkspaceEpochMismatch, UnknownWorkspace, CatalogUnavailable, CatalogLoading, TaskClosing,
// CatalogBindingMismatch, RuntimeShuttingDown, SessionClosing, SessionPoisoned, SessionNotIdle,
// CatalogRefreshFailed. The catalog is bound with an empty skill policy until the skill
// management's policy reaches the task runtime.
[[nodiscard]] std::uint16_t rebindTaskSession(TaskRuntime& runtime, std::uint64_t taskId,
                                              std::uint64_t expectedBindingEpoch) noexcept;

}  // namespace app
