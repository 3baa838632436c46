// The application's event handler (tray commands, wake-tagged timers, the effects wake) and its
// shutdown.
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/app_log.h"
#include "app/commands/worker_pool_shutdown.h"
#include "app/mcp/mcp_authority.h"
#include "app/shell/app_composition.h"
#include "app/shell/app_shell.h"
#include "app/stores/blob_writer.h"
#include "app/stores/persist.h"
#include "app/tasks/runtime/run_projection.h"
#include "ui/bridge/window_events.h"
#include "ui/bridge/window_shell.h"
#include "ui/runtime/runtime_state.h"

namespace app::shell {
namespace {

ComposedApplication* composedOf(AppShellState& shell) { return shell.app.get(); }

std::expected<void, Error> publishIfConnected(AppShellState& shell) {
  if (shell.connection == nullptr) return {};
  return publishWorkbenchRevision(*shell.connection);
}

void bringForward(ui::RuntimeState& runtime) {
  ui::bridge::WindowShell* windows = windowShellOf(runtime);
  if (windows == nullptr) return;
  if (!ui::failed(ui::bridge::focusShellWindow(*windows, runtime, 1))) (void)ui::bridge::showShellWindow(*windows, runtime, 1);
}

void stopActivationServer(AppShellState& shell) {
  SingleInstanceGuard& guard = shell.instance;
  if (!guard.running) return;
  {
    std::lock_guard hold(guard.lock);
    guard.activationPending = false;
    guard.stopping = true;
  }
  stopActivationPipeServer(guard);
}

// Quit from the tray: the close really closes (the hide-on-close behaviour is set aside for it),
// then the runtime is asked to quit. A failed close puts the behaviour back.
std::expected<void, Error> quitFromTray(AppShellState& shell, ui::RuntimeState& runtime) {
  stopActivationServer(shell);
  ui::bridge::WindowShell* windows = windowShellOf(runtime);
  if (windows == nullptr || !ui::bridge::findWindowById(*windows, 1)) return std::unexpected(Error::WindowNotFound);
  bool& hideOnClose = runtime.options.mainWindow.hideOnClose;
  const bool saved = hideOnClose;
  hideOnClose = false;
  const ui::PlatformInterface& p = runtime.options.platform;
  if (p.slots.closeWindow == nullptr) {
    hideOnClose = saved;
    return std::unexpected(Error::UnsupportedService);
  }
  const ui::PlatformError e = p.slots.closeWindow(p.context, 1);
  if (ui::failed(e) && !(e == ui::PlatformError::WindowNotFound && windows->closeTolerance)) {
    hideOnClose = saved;
    return std::unexpected(appErrorOf(e));
  }
  if (p.slots.quit != nullptr) (void)p.slots.quit(p.context);
  return {};
}

std::expected<void, Error> handleCommand(AppShellState& shell, ui::RuntimeState& runtime,
                                         const ui::CommandInvocation& command) {
  if (command.source == ui::CommandSource::notification) {
    // A waiting task's notice: the window comes forward and the page opens the task.
    const std::uint64_t taskId = taskOfOpenCommand(command.commandId.view());
    if (taskId == 0) return {};
    bringForward(runtime);
    const std::string detail = "{\"taskId\":\"" + std::to_string(taskId) + "\"}";
    (void)ui::bridge::emitWindowEvent(runtime, 1, "orvane:open-task", detail);
    return {};
  }
  if (command.source != ui::CommandSource::tray) return {};
  // Without the runtime's window table the tray has no window to act on: the command is ignored,
  // and a Quit leaves the activation server running.
  if (windowShellOf(runtime) == nullptr) return {};
  if (command.itemId == 1) {
    bringForward(runtime);
    return {};
  }
  if (command.itemId == 2) return quitFromTray(shell, runtime);
  return {};
}

std::expected<void, Error> handleTimer(AppShellState& shell, std::uint64_t tag) {
  ComposedApplication* app = composedOf(shell);
  Workbench* w = app != nullptr ? app->workbench : nullptr;
  // The account's commits wake the loop themselves, and the page hears of them there.
  if (app != nullptr && handleAccountTimer(app->account, tag)) return {};
  if (tag == kMcpOAuthRefreshTag) {
    if (app != nullptr) handleMcpRefreshWake(app->mcpAuthorization);
    return {};
  }
  if (tag == kMcpCatalogTag) {
    if (w == nullptr) return {};
    if (w->shuttingDown == 0) {
      runComposedPump(app, *w);
      if (app->mcp != nullptr) mcp::handleMcpCatalogWake(*app->mcp);
    }
    return publishIfConnected(shell);
  }
  // The scheduled tasks' tick: the pump, then the earliest due task started and the timer armed
  // for the next one.
  if (tag == kScheduleTickTag) {
    if (w == nullptr) return {};
    (void)snapshot::runScheduledTaskTick(*w, &app->execution, app->scheduledRun);
    return publishIfConnected(shell);
  }
  if (tag == kRevisionRetryTag) {
    if (shell.connection == nullptr || shell.connection->retryArmed == 0) return {};
    shell.connection->retryArmed = 0;
    return publishWorkbenchRevision(*shell.connection);
  }
  return {};
}

std::string signalName(int number) {
  const char* name = sigabbrev_np(number);
  return std::string("SIG").append(name != nullptr ? name : "?");
}

// The close a signal asks for. A close that failed spends nothing: the next signal tries it
// again, and a signal that came while it ran has it tried again at once, so the application can
// still be ended by one.
std::expected<void, Error> closeForSignal(AppShellState& shell, ui::RuntimeState& runtime) {
  for (;;) {
    auto closed = quitFromTray(shell, runtime);
    if (closed) return closed;
    appLog(LogLevel::Warning, std::string("the close a signal asked for failed (")
                                  .append(errorName(closed.error()))
                                  .append("): the next signal tries it again"));
    shell.endingSignal.store(0);
    const int late = shell.signalDuringClose.exchange(0);
    if (late <= 0) return closed;
    // A signal after the store above takes the close itself, on the wake it posts.
    int none = 0;
    if (!shell.endingSignal.compare_exchange_strong(none, -1)) return closed;
    appLog(LogLevel::Info, signalName(late).append(" came during the close that failed: the close is tried again"));
  }
}

}  // namespace

void noteEndingSignal(AppShellState& shell, int number) noexcept {
  int none = 0;
  if (shell.endingSignal.compare_exchange_strong(none, number)) return;
  if (none == -1) {
    int noneDuring = 0;
    (void)shell.signalDuringClose.compare_exchange_strong(noneDuring, number);
  }
}

namespace {

std::expected<void, Error> handleEffectsWake(AppShellState& shell, ui::RuntimeState& runtime) {
  // 0. A SIGTERM, SIGINT or SIGHUP: the application closes as the tray's Quit closes it, once; a
  // later signal finds the close under way.
  if (const int number = shell.endingSignal.load(); number > 0) {
    shell.endingSignal.store(-1);
    appLog(LogLevel::Info, signalName(number).append(" received: the application closes as its window's close does"));
    return closeForSignal(shell, runtime);
  }
  // 1. An activation of a second launch brings the main window forward.
  if (shell.instance.running) {
    bool pending = false;
    {
      std::lock_guard hold(shell.instance.lock);
      pending = shell.instance.activationPending;
      shell.instance.activationPending = false;
    }
    if (pending) bringForward(runtime);
  }
  ComposedApplication* app = composedOf(shell);
  // 2. The account's mailbox first: its commits bring the models' catalog fetch in step with the
  // account they leave, so a fetch finished for an account that is gone by now is not delivered.
  if (app != nullptr) pumpAccountOnWake(app->account);
  // 3. The models' finished jobs.
  if (app != nullptr && app->modelsFrontComposed) foldModelsJobs(app->modelsFront);
  // 4, 5. The MCP token refresh schedule and a pending authorization flow step.
  if (app != nullptr) (void)stepMcpAfterEvent(app->mcpAuthorization);
  // 6. Finished background work folds into the Workbench; a wake asked for during the step posts
  // a new one.
  if (app != nullptr && app->workbench != nullptr) {
    if (app->host != nullptr) clearOwnerWakePending(*app->host);
    // The history writes finished since the last wake: their outcomes set the store's health;
    // after the step, the save the step or an earlier command owes, once its time has come.
    absorbHistoryWriteOutcomes(*app->workbench);
    runWorkbenchStep(*app->workbench);
    writeOwedHistorySave(*app->workbench);
    noticeWaitingApprovals(app->approvalNotices, *app->workbench, runtime);
  }
  // 7. Finished previews, attachment operations and file jobs answer the page's requests.
  if (app != nullptr) drainAttachments(app->attachments);
  // 8. The page hears of what changed.
  if (shell.connection != nullptr && shell.connection->connected()) return publishWorkbenchRevision(*shell.connection);
  return {};
}

void removeTray(ComposedApplication& app, ui::RuntimeState& runtime) {
  if (!app.trayInstalled) return;
  const ui::PlatformInterface& p = runtime.options.platform;
  if (p.slots.removeTrayIcon != nullptr && !ui::failed(p.slots.removeTrayIcon(p.context, kTrayId))) {
    for (std::size_t i = 0; i < runtime.statusItemCount && i < ui::kMaxStatusItems; ++i) {
      if (runtime.statusItems[i].statusItemId != kTrayId) continue;
      for (std::size_t j = i + 1; j < runtime.statusItemCount; ++j) runtime.statusItems[j - 1] = runtime.statusItems[j];
      runtime.statusItems[--runtime.statusItemCount] = ui::StatusItemRecord{};
      break;
    }
  }
  app.trayInstalled = false;
}

}  // namespace

std::expected<void, Error> handleApplicationEvent(AppShellState& shell, ui::RuntimeState& runtime,
                                                  const ui::RuntimeEvent& event) noexcept {
  switch (event.eventKind()) {
    case ui::RuntimeEventKind::command: return handleCommand(shell, runtime, event.payload.command);
    case ui::RuntimeEventKind::timer: return handleTimer(shell, event.payload.timer.id);
    case ui::RuntimeEventKind::effects_wake: return handleEffectsWake(shell, runtime);
    case ui::RuntimeEventKind::files_dropped: {
      // A real drop on the window: its files are the ones the page may stage by path next.
      ComposedApplication* app = composedOf(shell);
      if (app == nullptr) return {};
      const ui::FilesDroppedPayload& p = event.payload.filesDropped;
      std::vector<std::string_view> paths;
      try {
        for (std::size_t i = 0; i < p.pathCount; ++i) paths.push_back(p.paths[i].view());
      } catch (const std::bad_alloc&) {
        paths.clear();
      }
      attachments::grantDroppedPaths(app->attachments.services, p.windowId, paths);
      return {};
    }
    default: return {};
  }
}

ui::PlatformError handleAppEvent(void* context, ui::RuntimeState* runtime, const ui::RuntimeEvent* event) {
  auto* shell = static_cast<AppShellState*>(context);
  if (shell == nullptr || runtime == nullptr || event == nullptr) return ui::PlatformError::Success;
  auto handled = handleApplicationEvent(*shell, *runtime, *event);
  return handled ? ui::PlatformError::Success : platformErrorOf(handled.error());
}

std::expected<void, Error> shutdownComposedApplication(AppShellState& shell, ui::RuntimeState& runtime) noexcept {
  ComposedApplication* app = composedOf(shell);
  // 1. Every coordinator step stops from here on.
  if (app != nullptr && app->workbench != nullptr) app->workbench->shuttingDown = 1;
  if (app != nullptr) app->taskCommands.method.stopping = true;
  // 2. No more activations.
  stopActivationServer(shell);
  // 3. The page's methods refuse from here on.
  if (shell.connection != nullptr) {
    shell.connection->enabled = 0;
    shell.connection->snapshot.bridgeState = 0;
  }
  if (app == nullptr || app->stopped) {
    if (shell.connection != nullptr) resetRendererConnection(*shell.connection);
    return {};
  }
  // 4. The account: a running refresh's rotated token stored, its threads joined, the port closed.
  stopAccountOnShutdown(app->account);
  // 5, 6. Every bridge request still waiting is answered, once, and the file workers stop; then
  // the page is unbound.
  answerWaitingBridgeRequests(app->attachments);
  if (shell.connection != nullptr) resetRendererConnection(*shell.connection);
  // 8. The model test worker is cancelled and joined.
  if (app->modelsFrontComposed) {
    stopModelsFront(app->modelsFront);
    app->modelsFrontComposed = false;
  }
  // 10. The MCP authorization runtime: its test, rebind and attempt threads joined.
  shutdownMcp(app->mcpAuthorization);
  // 11. The worker pool: the reviewers, the file workers, the Runs and the Executor.
  if (app->workbench != nullptr) (void)workerPoolShutdown(app->tasks);
  // The closing skill pass: finished catalog jobs discarded, every lease given back.
  closeComposedSkills(app->skills);
  // 12. The engine: a drain failure leaves everything else as it is.
  if (app->host != nullptr) {
    if (const std::uint16_t drained = drainSessionHost(*app->host); drained != 0)
      return std::unexpected(static_cast<Error>(drained));
  }
  // 13. A last fold of what the workers left, and the pump.
  if (app->workbench != nullptr) {
    if (app->host != nullptr) clearOwnerWakePending(*app->host);
    runWorkbenchStep(*app->workbench);
    runComposedPump(app, *app->workbench);
    // The blob worker stops and its finished writes are applied (the diff reads it still held
    // were answered with the other waiting requests).
    shutDownFileChangeBlobStore(*app->workbench, nullptr);
  }
  // 14. The tray icon.
  removeTray(*app, runtime);
  app->services.available = 0;
  app->stopped = true;
  return {};
}

ui::PlatformError shutdownApplication(void* context, ui::RuntimeState* runtime) {
  auto* shell = static_cast<AppShellState*>(context);
  if (shell == nullptr) return ui::PlatformError::Success;
  shell->shutdownCalls.fetch_add(1);
  if (runtime == nullptr) return ui::PlatformError::Success;
  auto stopped = shutdownComposedApplication(*shell, *runtime);
  if (stopped) return ui::PlatformError::Success;
  appLog(LogLevel::Error, std::string("application shutdown failed: ").append(errorName(stopped.error())));
  return platformErrorOf(stopped.error());
}

}  // namespace app::shell
