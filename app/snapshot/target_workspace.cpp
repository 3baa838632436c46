/*
 * Decides whether a command may act on its target by reading the workbench tables and returning
 * the first obstacle as an error. The personal scope needs every present task idle, while a named
 * workspace needs a matching, usable row and only its own tasks idle. Nothing is reserved, so the
 * answer holds only while the workbench stays unchanged.
 */
#include "app/snapshot/target_workspace.h"

#include "app/tasks/runtime/run_prepare.h"

namespace app::snapshot {

namespace {

// Any present task (of `workspaceId` when scoped) in the middle of a run or a compaction.
bool anyTaskBusy(const Workbench& w, bool scoped, std::uint64_t workspaceId) noexcept {
  for (const TaskSlot& task : w.tasks) {
    if (task.present == 0 || (scoped && task.workspaceId != workspaceId)) continue;
    if (taskOperationActive(task)) return true;
  }
  return false;
}

}  // namespace

std::expected<void, Error> resolveTargetWorkspace(const Workbench& w, const TargetWorkspace& target) noexcept {
  if (w.shuttingDown != 0) return std::unexpected(Error::ExecutorShuttingDown);
  if (!target.present) {
    if (anyTaskBusy(w, false, 0)) return std::unexpected(Error::TaskBusy);
    return {};
  }
  const WorkspaceRow* row = nullptr;
  // Without this test, a present row whose id is 0 would match.
  if (target.workspaceId != 0) {
    for (const WorkspaceRow& r : w.workspaces) {
      if (r.present != 0 && r.id == target.workspaceId) {
        row = &r;
        break;
      }
    }
  }
  if (row == nullptr) return std::unexpected(Error::UnknownWorkspace);
  // Compared before availability, so a stale epoch on a hidden row reports the mismatch.
  if (row->epoch != target.expectedEpoch) return std::unexpected(Error::WorkspaceEpochMismatch);
  if (row->automatic != 0 || row->visible == 0 || row->availability != 0)
    return std::unexpected(Error::WorkspaceUnavailable);
  if (anyTaskBusy(w, true, row->id)) return std::unexpected(Error::TaskBusy);
  return {};
}

}  // namespace app::snapshot
