// The desktop notice of a task that waits for the user's answer while the main window is not
// focused: one notice per waiting request, through the platform's notification service, whose
// action ("Open task") brings the window forward and tells the page to open that task (the
// window event "orvane:open-task" with {"taskId"}). UI thread only.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "app/stores/workbench.h"
#include "ui/runtime/runtime_state.h"

namespace app::shell {

inline constexpr std::string_view kOpenTaskCommandPrefix = "orvane.openTask.";

struct ApprovalNotices {
  // The request each task was last noticed for, so that a request is noticed once.
  std::unordered_map<std::uint64_t, std::uint64_t> noticed;
};

// After a workbench step: a notice for each task whose Run newly waits for an answer while the
// main window is not focused. A request answered or gone is forgotten.
void noticeWaitingApprovals(ApprovalNotices& notices, const Workbench& workbench, ui::RuntimeState& runtime) noexcept;

// The notice's action: the task id its command names, or 0 for another command.
[[nodiscard]] std::uint64_t taskOfOpenCommand(std::string_view command) noexcept;

}  // namespace app::shell
