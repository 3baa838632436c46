#include "app/shell/approval_notice.h"

#include <charconv>
#include <string>

#include "app/shell/host_services.h"
#include "ui/bridge/window_shell.h"
#include "ui/runtime/platform_interface.h"

namespace app::shell {

namespace {

// Whether the main window (window 1) has the focus, as the platform last reported it.
bool mainWindowFocused(ui::RuntimeState& runtime) noexcept {
  ui::bridge::WindowShell* shell = windowShellOf(runtime);
  if (shell == nullptr) return true;
  for (std::size_t i = 0; i < shell->windowCount && i < ui::bridge::kMaxShellWindows; ++i) {
    const ui::bridge::WindowRecord& w = shell->windows[i];
    if (w.id == 1) return w.open && w.focused && !w.hidden;
  }
  return true;
}

void showNotice(ui::RuntimeState& runtime, const TaskSlot& task) noexcept {
  const ui::PlatformInterface& p = runtime.options.platform;
  if (p.slots.showNotification == nullptr) return;
  try {
    const std::string command = std::string(kOpenTaskCommandPrefix) + std::to_string(task.id);
    std::string title = task.titleRedacted != 0 ? std::string() : std::string(task.title.view());
    if (title.empty()) title = "A task";
    ui::Notification n{};
    n.id = ui::Text("");
    n.title = ui::Text("Orvane");
    n.subtitle = ui::Text(title);
    n.body = ui::Text("Waiting for your approval");
    n.actionLabel = ui::Text("Open task");
    n.actionCommand = ui::Text(command);
    (void)p.slots.showNotification(p.context, &n);
  } catch (...) {
    // Out of memory: no notice; the task list still shows that the task waits.
  }
}

}  // namespace

void noticeWaitingApprovals(ApprovalNotices& notices, const Workbench& workbench, ui::RuntimeState& runtime) noexcept {
  bool focused = true;
  bool focusRead = false;
  try {
    for (const TaskSlot& task : workbench.tasks) {
      if (task.present == 0 || task.id == 0) continue;
      const auto it = notices.noticed.find(task.id);
      if (task.pendingRequestId == 0) {
        if (it != notices.noticed.end()) notices.noticed.erase(it);
        continue;
      }
      if (it != notices.noticed.end() && it->second == task.pendingRequestId) continue;
      if (!focusRead) {
        focused = mainWindowFocused(runtime);
        focusRead = true;
      }
      // Seen while the window has the focus: the user sees the request on the page.
      notices.noticed[task.id] = task.pendingRequestId;
      if (!focused) showNotice(runtime, task);
    }
  } catch (...) {
    // The map could not grow: no notice this time.
  }
}

std::uint64_t taskOfOpenCommand(std::string_view command) noexcept {
  if (!command.starts_with(kOpenTaskCommandPrefix)) return 0;
  const std::string_view digits = command.substr(kOpenTaskCommandPrefix.size());
  std::uint64_t id = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (error != std::errc{} || end != digits.data() + digits.size()) return 0;
  return id;
}

}  // namespace app::shell
