/*
 * Binds the task handlers to an existing dispatcher table by name. Two local lists, one of
 * handlers sharing the task context and one of history entries built from its method part, are
 * matched against each table slot. A match overwrites the whole slot; a method the table doesn't
 * name is not added.
 */
#include "app/commands/task_commands.h"

#include <array>

#include "app/commands/approval_mode_command.h"
#include "app/commands/archive_rename_commands.h"
#include "app/commands/cancel_command.h"
#include "app/commands/compact_commands.h"
#include "app/commands/create_command.h"
#include "app/commands/queue_commands.h"
#include "app/commands/respond_command.h"
#include "app/commands/restore_command.h"
#include "app/commands/select_model_command.h"
#include "app/commands/skill_catalog_command.h"

namespace app::commands {

std::size_t registerTaskCommands(std::span<ui::bridge::BridgeHandlerEntry> dispatcher,
                                 TaskCommandContext& context) noexcept {
  const std::array<ui::bridge::BridgeHandlerEntry, 3> history = taskHistoryBridgeEntries(context.method);
  // These entries keep the context's address, so the context must outlive the dispatcher table;
  // the array itself is only copied from.
  const ui::bridge::BridgeHandlerEntry own[] = {
      {kCreateMethod, &context, &commandEntry<&createTask>},
      {kRunMethod, &context, &commandEntry<&runTask>},
      {kQueueInputMethod, &context, &commandEntry<&queueTaskInput>},
      {kWithdrawQueuedInputMethod, &context, &commandEntry<&withdrawQueuedTaskInput>},
      {kSetApprovalModeMethod, &context, &commandEntry<&setTaskApprovalMode>},
      {kCancelMethod, &context, &commandEntry<&cancelTaskRun>},
      {kRespondUiMethod, &context, &commandEntry<&respondToUiRequest>},
      {kRefreshSkillCatalogMethod, &context, &commandEntry<&refreshTaskSkillCatalog>},
      {kCompactMethod, &context, &commandEntry<&compactTask>},
      {kSelectModelMethod, &context, &commandEntry<&selectTaskModel>},
      {kRestoreMethod, &context, &commandEntry<&restoreTask>},
      {kCancelCompactMethod, &context, &commandEntry<&cancelTaskCompaction>},
      {kArchiveMethod, &context, &commandEntry<&archiveTask>},
      {kRenameMethod, &context, &commandEntry<&renameTask>},
  };
  // Counts overwrites: a table naming each of the 14 methods here and the 3 history ones once
  // gives 17, so a smaller number shows a missing slot.
  std::size_t replaced = 0;
  for (ui::bridge::BridgeHandlerEntry& entry : dispatcher) {
    for (const ui::bridge::BridgeHandlerEntry& e : own)
      if (entry.name == e.name) entry = e, ++replaced;
    for (const ui::bridge::BridgeHandlerEntry& e : history)
      if (entry.name == e.name) entry = e, ++replaced;
  }
  // Handlers are bound even without a runtime, but the pump is then skipped, and setting the
  // runtime in the context later doesn't install it.
  if (context.method.runtime != nullptr) installApplicationPump(*context.method.runtime, context.pump);
  return replaced;
}

}  // namespace app::commands
