/*
 * Tears a loaded Workbench down from the tasks outwards: tasks first, then workspace entries
 * through the registry, then whatever the registry left in the rows and companion slots. The kept
 * frames and the counters come last.
 */
#include "app/stores/history_discard.h"

#include "app/stores/budget.h"
#include "app/stores/history_load.h"
#include "app/stores/history_restore.h"
#include "app/stores/task_thread.h"
#include "app/stores/workspace_registry.h"

namespace app {

void discardLoadedTasks(Workbench& wb, const TaskSessionReleaseSlot& release) noexcept {
  RestoreContext context{wb, buildHistoryLimits(wb)};
  for (TaskSlot& task : wb.tasks) {
    if (task.present == 0) continue;
    joinTaskAuxiliaryThread(task);
    // Runs before the slot is cleared, so the callback still sees the task's id and present flag.
    if (release.fn != nullptr) release.fn(release.context, wb, task);
    releaseTaskSlotContents(context, task);
  }
}

void discardLoadedWorkbench(Workbench& wb, const TaskSessionReleaseSlot& release) noexcept {
  discardLoadedTasks(wb, release);
  const StateBudgetCallbacks callbacks = stateBudgetCallbacks(wb);
  // The result is ignored because an entry the registry would not remove is given back by the loop
  // below.
  for (const WorkspaceRow& row : wb.workspaces)
    if (row.present != 0) (void)removeWorkspaceEntry(wb, row.id, callbacks);
  // What is left: slots a catalog job still held, and rows of any kind.
  for (std::size_t i = 0; i < kWorkspaceRows; ++i) {
    WorkspaceSkillSlot& companion = wb.workspaceCompanions[i];
    if (companion.present != 0 && companion.kind == 1 && companion.allocator != nullptr && companion.text.size != 0) {
      // The companion's text is terminated: its block is one byte longer than the text.
      companion.allocator->free(const_cast<char*>(companion.text.data), companion.text.size + 1, 1);
    }
    // Cleared even when nothing was freed, so no slot keeps a pointer to released text.
    companion = WorkspaceSkillSlot{};
    WorkspaceRow& row = wb.workspaces[i];
    if (row.present == 0) continue;
    releaseWorkspaceRowTexts(wb, row);
  }
  freeKeptHistoryFrames(wb);
  wb.nextWorkspaceId = 1;
  wb.nextWorkspaceRecentOrder = 1;
  wb.nextTaskId = 1;
  wb.nextTaskRecentOrder = 1;
}

}  // namespace app
