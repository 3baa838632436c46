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
// CatalogRefreshFailed, InvalidSkillPolicy, OutOfMemory. The session's skill policy allows the
// skills the workspace's catalog copy marks enabled; on success the task keeps that copy as its
// skill selection (charged to the state budget) in place of the one it had.
[[nodiscard]] std::uint16_t rebindTaskSession(TaskRuntime& runtime, std::uint64_t taskId,
                                              std::uint64_t expectedBindingEpoch) noexcept;

// Before a Run: when the workspace's loaded skill catalog or its selection is not the one the
// task's idle session was bound to (a skill installed, enabled or disabled since), the session
// takes the current one, so the Run offers the skills the workspace enables now. A refused bind
// leaves the previous binding.
void rebindChangedSkillCatalog(TaskRuntime& runtime, std::uint64_t taskId) noexcept;

// The workspace store row of an owned workspace: UnknownWorkspace or WorkspaceEpochMismatch,
// else 0. A visible row without a catalog has its catalog asked for (through the runtime's
// workspaceCatalogs); the service's own refusals are recorded by it and answer 0.
[[nodiscard]] std::uint16_t taskSlotWorkspaceOk(TaskRuntime& runtime, std::uint64_t workspaceId,
                                                std::uint64_t epoch) noexcept;

// Frees the task's skill selection and gives its bytes back to the budget.
void releaseTaskSkillSelection(Workbench& workbench, TaskSlot& task) noexcept;

}  // namespace app

namespace app {

// The slot refresh of the central step: drives each task that owns its workspace through its
// catalog binding (bind state 0 → 1 pending → 2 settled). An idle, unbound, interactive owner
// becomes pending, with its workspace made visible and its catalog asked for; without the
// catalog service, or when either step fails, it settles at once. A pending owner binds once its
// workspace's catalog is loaded, waits while it loads or its request is due, and settles
// (without an engine call) when the workspace's store row is gone or holds no catalog. True
// when something changed; nothing while the application shuts down.
bool refreshTaskSlots(TaskRuntime& runtime) noexcept;

}  // namespace app
