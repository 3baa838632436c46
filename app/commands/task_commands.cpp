#include "app/commands/task_commands.h"

#include <array>

namespace app::commands {

std::size_t registerTaskCommands(std::span<ui::bridge::BridgeHandlerEntry> dispatcher,
                                 TaskCommandContext& context) noexcept {
  const std::array<ui::bridge::BridgeHandlerEntry, 3> history = taskHistoryBridgeEntries(context.method);
  const ui::bridge::BridgeHandlerEntry own[] = {
      {kRunMethod, &context, &commandEntry<&runTask>},
  };
  std::size_t replaced = 0;
  for (ui::bridge::BridgeHandlerEntry& entry : dispatcher) {
    for (const ui::bridge::BridgeHandlerEntry& e : own)
      if (entry.name == e.name) entry = e, ++replaced;
    for (const ui::bridge::BridgeHandlerEntry& e : history)
      if (entry.name == e.name) entry = e, ++replaced;
  }
  if (context.method.runtime != nullptr) installApplicationPump(*context.method.runtime, context.pump);
  return replaced;
}

}  // namespace app::commands
