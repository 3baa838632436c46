// "orvane.tasks.cancel": {"taskId","runId"} asks the task's Run to stop and answers at once
// {"taskId":"1","runId":"1","cancelRequested":true}; the Run's worker ends it as cancelled with
// the user's stop and the central step folds it in. A queued input waiting for the Run is held
// with "stopped_by_user" so that it does not start by itself. A Run that has ended already
// answers the same and changes nothing.
#pragma once

#include <cstdint>

#include "app/commands/command_support.h"

namespace app::commands {

inline constexpr std::string_view kCancelMethod = "orvane.tasks.cancel";

struct StopResult {
  std::uint16_t error = 0;
  bool changed = false;
};

// The user's stop of one Run: UnknownTask, NoSuchRun, TaskClosing (no open session); unchanged
// for a Run that has published its completion or no longer takes a stop.
[[nodiscard]] StopResult stopTaskRun(TaskRuntime& runtime, std::uint64_t taskId, std::uint64_t runId) noexcept;

BridgeMethodReply cancelTaskRun(TaskCommandContext& context, const BridgeMethodRequest& request, char* buffer,
                                std::size_t capacity);

}  // namespace app::commands
