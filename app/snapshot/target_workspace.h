// Whether a skill command's target scope may be acted on now: the personal scope (no workspace
// named) or one workspace named by id and the epoch the page saw.
//
// Checks in order, the first failing one decides: ExecutorShuttingDown while the application
// shuts down; for the personal scope TaskBusy while any task has an active operation; for a
// workspace UnknownWorkspace (id 0 or no present row with it), WorkspaceEpochMismatch,
// WorkspaceUnavailable (an automatic, hidden or not available row), then TaskBusy while a task of
// that workspace has an active operation. Reads only; UI thread.
#pragma once

#include <cstdint>
#include <expected>

#include "app/base/errors.h"
#include "app/stores/workbench.h"

namespace app::snapshot {

struct TargetWorkspace {
  std::uint64_t workspaceId = 0;
  std::uint64_t expectedEpoch = 0;
  bool present = false;  // false: the personal scope, the two numbers unused
};

[[nodiscard]] std::expected<void, Error> resolveTargetWorkspace(const Workbench& workbench,
                                                                const TargetWorkspace& target) noexcept;

}  // namespace app::snapshot
