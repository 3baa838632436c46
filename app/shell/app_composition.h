// The application inside the running runtime: composeOnStart binds it to the main window and the
// runtime and composes the engine runtime, the durable stores, the tray and the coordinators;
// handleAppEvent is the one place where tray commands, wake-tagged timers and worker wakes reach
// it; shutdownApplication stops everything in a fixed order. The three are the host callbacks
// appMain places in the HostDescriptor; all run on the UI thread.
//
// What is composed (ComposedApplication, owned by the shell record):
//   - the host services (platform copy, clocks, timers) and the completion wake;
//   - the session host over the engine runtime, the Executor and the task runtime;
//   - the Workbench from composeDurableStores, with its pump slot, clocks and redaction;
//   - the models coordinator over "models.json", its custom-provider keys in the credential
//     store through the account library's table, publishing the execution configuration, and
//     the shell's models front (the custom-model test worker), folded by every pump pass;
//   - the tray icon with "Open Orvane" and "Quit Orvane" when the platform offers a status item;
//   - the scheduled-task tick switched on;
//   - the task methods over the task runtime, the runtime's pump pointed at the application pump;
//   - the workspace methods over the platform's folder dialog, and the scheduled tasks: their
//     methods, the "QZSCHDTK" timer over the wall clock, their desktop notifications and the
//     settlement of their runs' outcomes.
//   - the MCP management record: "registry.json" read, a left-over transaction replayed, the
//     first connection summary (when the "mcp" lease is held), and over it the MCP runtime
//     configuration handed to the engine and the authorization service;
//   - the account runtime, last (its methods, its record in the snapshot, the models' catalog
//     fetch following the signed-in account).
//
// Linux: no window-creation hook; no top-resize layer of the application's own, since the GTK
// host keeps the top resize band above the web views of a window whose page draws its title bar
// (chrome style 1, as the main window is made); the main window is window 1 of the runtime's
// window table; the environment keeps PATH only.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "app/account/platform_binding.h"
#include "app/account/account_credentials.h"
#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "app/commands/approval_review_scan.h"
#include "app/commands/command_support.h"
#include "app/models/execution_config.h"
#include "app/mcp/mcp_registry_state.h"
#include "app/models/models_coordinator.h"
#include "app/shell/account_composition.h"
#include "app/shell/attachment_composition.h"
#include "app/shell/host_services.h"
#include "app/shell/mcp_host_callbacks.h"
#include "app/shell/models_front.h"
#include "app/shell/skill_composition.h"
#include "app/snapshot/scheduled_methods.h"
#include "app/snapshot/scheduled_timing.h"
#include "app/snapshot/snapshot_document.h"
#include "app/snapshot/workspace_methods.h"
#include "app/stores/history_file_store.h"
#include "app/stores/scheduled_file_store.h"
#include "app/tasks/runtime/completion_wake.h"
#include "app/tasks/runtime/models_bridge_methods.h"
#include "app/tasks/runtime/task_bridge_methods.h"
#include "app/tasks/runtime/task_runtime.h"
#include "app/shell/approval_notice.h"
#include "ui/runtime/host_descriptor.h"

namespace app::shell {

struct AppShellState;

// The tray icon and its two items.
inline constexpr std::string_view kTrayTooltip = "Orvane";
inline constexpr std::string_view kTrayOpenLabel = "Open Orvane";
inline constexpr std::string_view kTrayOpenCommand = "orvane.tray.open";
inline constexpr std::string_view kTrayQuitLabel = "Quit Orvane";
inline constexpr std::string_view kTrayQuitCommand = "orvane.tray.quit";
inline constexpr std::string_view kTrayIconRelative = "assets/icons/tray-icon.ico";
inline constexpr std::uint32_t kTrayId = 1;
inline constexpr std::size_t kTrayIconMaxBytes = 4096;

// Destroys the MCP management record and gives its block back to the allocator it came from.
struct McpRecordRelease {
  const StateAllocator* allocator = nullptr;
  void operator()(mcp::McpManagementState* record) const noexcept;
};

struct ComposedApplication {
  AppHostServices services;
  ApplicationCompletion completion;
  bool started = false;
  std::string path;  // PATH as the process started, for the processes it starts later

  SessionHost* host = nullptr;
  JobQueue* executor = nullptr;
  Workbench* workbench = nullptr;
  ApprovalNotices approvalNotices;  // the waiting requests already noticed on the desktop
  // The automatic reviewer's and the title requests' model calls: their HTTP client and the
  // configuration the reviewer's targets are made from (declared before the runtime, whose
  // reviews and Runs use them).
  std::unique_ptr<HttpModelTransport> reviewTransport;
  ExecutionReviewTargets reviewTargets;
  TaskRuntime tasks;
  ExecutionConfigSlot execution;

  HistoryFileStore historyFile;
  ScheduledTasksFileStore scheduledFile;
  HistoryBytes scheduledBytes;

  account::PlatformBinding credentialBinding;
  account::CustomProviderTable providers;
  models::ModelsCoordinatorState models;
  models::ModelsCoordinator modelsCoordinator;
  bool modelsEnabled = false;
  ModelsFrontState modelsFront;
  bool modelsFrontComposed = false;
  // The account: its runtime, commit sink and methods; the models' catalog follows it.
  AccountComposition account;

  // The MCP management record ("mcp" under the state root) while its lease is held; new Task
  // Sessions take its authority's selection.
  std::unique_ptr<mcp::McpManagementState, McpRecordRelease> mcp;
  // Its authorization runtime, the command context of the "orvane.mcp." methods and what the
  // snapshot reads of it (composed only with the record).
  McpComposition mcpAuthorization;
  McpConnectionGate mcpGate;
  snapshot::McpSnapshotInputs mcpSnapshot;

  // The "orvane.tasks.*" methods' context: the common admission's method context (which the
  // connection keeps in step with the page's binding; the models and history methods share it)
  // and the pump's slots, which the task runtime's own methods run through.
  commands::TaskCommandContext taskCommands;
  ModelsBridgeContext modelsMethods;
  AttachmentComposition attachments;
  // The workspace and scheduled-task methods; the scheduled runs start through the task runtime.
  snapshot::WorkspaceMethodsContext workspaceMethods;
  snapshot::ScheduledTaskMethodsContext scheduledMethods;
  snapshot::ScheduledRunCallbacks scheduledRun;
  snapshot::AttachmentSnapshotInputs attachmentSnapshot;
  snapshot::SnapshotState snapshot;
  // The skill catalogs and the skill methods over the composed skill state.
  SkillComposition skills;

  std::string trayIcon;
  bool trayInstalled = false;
  bool taskWorkStopped = false;  // the Runs were stopped and the Executor closed
  bool stopped = false;  // shutdownApplication finished
};

// The tray icon's path: the executable folder's parent + "/assets/icons/tray-icon.ico" when that
// file exists, else the window's icon when it is found where the page is (`findWindowIcon`), else
// the relative "assets/icons/tray-icon.ico".
[[nodiscard]] std::string trayIconPath(std::string_view executablePath);
// The tray request's icon path check: at most 4,096 bytes (TrayFieldTooLarge), no NUL
// (InvalidTrayOptions).
[[nodiscard]] std::expected<void, Error> checkTrayIcon(std::string_view icon) noexcept;

// The composition as the application's errors; composeOnStart is its host-callback form.
[[nodiscard]] std::expected<void, Error> composeApplication(AppShellState& shell, ui::RuntimeState& runtime) noexcept;
ui::PlatformError composeOnStart(void* shell, ui::RuntimeState* runtime);

// 0, or the status of the step that handled the event (the runtime logs it against the event).
[[nodiscard]] std::expected<void, Error> handleApplicationEvent(AppShellState& shell, ui::RuntimeState& runtime,
                                                                const ui::RuntimeEvent& event) noexcept;
ui::PlatformError handleAppEvent(void* shell, ui::RuntimeState* runtime, const ui::RuntimeEvent* event);
// Notes a SIGTERM, SIGINT or SIGHUP for the next effects wake, which closes the application as
// the tray's Quit does; one that comes while that close is under way is kept for it, should the
// close fail. The caller then wakes the loop. Atomics only.
void noteEndingSignal(AppShellState& shell, int number) noexcept;

[[nodiscard]] std::expected<void, Error> shutdownComposedApplication(AppShellState& shell,
                                                                     ui::RuntimeState& runtime) noexcept;
ui::PlatformError shutdownApplication(void* shell, ui::RuntimeState* runtime);

// The pump as the Workbench's slot calls it (context: the ComposedApplication).
void runComposedPump(void* application, Workbench& workbench);

// Releases what the composition made and the runtime no longer needs: the stores, the Executor,
// the session host, the models store. appMain calls it after the run; safe to call again.
void releaseComposedApplication(ComposedApplication& app) noexcept;

}  // namespace app::shell
