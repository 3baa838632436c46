// The on-start composition and its release. The event handler and the shutdown are in
// app_events.cpp.
#include "app/shell/app_composition.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "app/base/app_log.h"
#include "app/base/known_secrets.h"
#include "app/commands/task_commands.h"
#include "app/commands/worker_pool_shutdown.h"
#include "app/mcp/mcp_credentials.h"
#include "app/models/redact_everywhere.h"
#include "app/shell/app_shell.h"
#include "app/stores/compose.h"
#include "app/stores/history_writer.h"
#include "app/stores/persist.h"
#include "app/stores/scheduled_load.h"
#include "app/stores/store_release.h"
#include "app/tasks/runtime/models_bridge_methods.h"
#include "app/tasks/runtime/run_projection.h"
#include "app/tasks/runtime/task_bridge_methods.h"
#include "app/tasks/runtime/task_session.h"
#include "app/tasks/runtime/task_state_step.h"
#include "app/tasks/runtime/title_request.h"
#include "ui/bridge/window_shell.h"
#include "ui/host_gtk/host.h"
#include "ui/runtime/runtime_state.h"

namespace app::shell {
namespace {

// ---- wakes and clocks as the engine runtime and the Workbench take them ----

bool ownerWake(void* application) noexcept {
  auto* app = static_cast<ComposedApplication*>(application);
  return requestMainLoopWake(app->services).has_value();
}

void storeWake(void* application) { (void)ownerWake(application); }
void modelsWake(void* application) noexcept { (void)ownerWake(application); }
// The models workers' last act (a catalog fetch, a model test): their result is seen only on the
// wake it asks for, so it goes through the completion, which ends the process when it is lost.
void modelsCompletionWake(void* completion) noexcept {
  invokeCompletionWake(static_cast<ApplicationCompletion*>(completion));
}

// After a change of the models store: the scheduled tasks re-checked against the current
// secrets and binding, and the loop woken, so that the page hears of the revision the re-check
// raised even when the change came outside a wake (a snapshot pull folds the models' jobs).
void recheckScheduledAfterModels(void* application) noexcept {
  auto* app = static_cast<ComposedApplication*>(application);
  if (app->workbench == nullptr) return;
  snapshot::persistScheduledTasksWithMasking(*app->workbench, &app->execution);
  (void)ownerWake(application);
}

WorkbenchClockReading workbenchMonotonic(void* services) noexcept {
  const ClockReading r = monotonicMillis(services);
  return {r.value, static_cast<std::uint8_t>(r.valid ? 1 : 0)};
}
WorkbenchClockReading workbenchWall(void*) noexcept {
  const ClockReading r = wallClockMillis(nullptr);
  return {r.value, static_cast<std::uint8_t>(r.valid ? 1 : 0)};
}

std::uint16_t uiWake(void* application) noexcept {
  auto* app = static_cast<ComposedApplication*>(application);
  auto woken = requestMainLoopWake(app->services);
  return woken ? 0 : errorNumber(woken.error());
}

std::expected<std::string_view, Error> buildSnapshot(void* application, char* buffer, std::size_t capacity) noexcept {
  auto* app = static_cast<ComposedApplication*>(application);
  return snapshot::buildWorkbenchSnapshot(app->snapshot, buffer, capacity);
}

// ---- the custom providers' keys through the account library's table ----

const account::CustomProviderTable& providersOf(void* context) {
  return static_cast<ComposedApplication*>(context)->providers;
}

// A provider key is a known secret from the moment it is read or stored until it is deleted, so
// every text the application keeps, shows or records (the session journal) is masked against it.
std::string providerKeyMaskingKey(std::string_view id) { return std::string("provider-key:").append(id); }

std::expected<void, Error> providerDelete(void* context, std::string_view id) noexcept {
  const auto& t = providersOf(context);
  auto deleted = t.deleteSecret(*t.context, id);
  if (deleted) {
    try {
      forgetKnownSecret(providerKeyMaskingKey(id));
    } catch (...) {
    }
  }
  return deleted;
}
std::expected<std::optional<std::string_view>, Error> providerRead(void* context, std::string_view id,
                                                                   std::span<char> buffer) noexcept {
  const auto& t = providersOf(context);
  auto read = t.readSecret(*t.context, id, buffer);
  if (read && *read) {
    try {
      (void)rememberKnownSecret(providerKeyMaskingKey(id), **read);
    } catch (...) {
    }
  }
  return read;
}
std::expected<std::string, Error> providerNewId(void* context) noexcept {
  const auto& t = providersOf(context);
  char id[account::kCustomProviderIdBytes];
  if (auto made = t.newProviderId(*t.context, std::span<char, account::kCustomProviderIdBytes>(id)); !made)
    return std::unexpected(made.error());
  try {
    return std::string(id, sizeof id);
  } catch (...) {
    return std::unexpected(Error::OutOfMemory);
  }
}
std::expected<void, Error> providerWrite(void* context, std::string_view id, std::string_view secret) noexcept {
  const auto& t = providersOf(context);
  auto written = t.writeSecret(*t.context, id, secret);
  if (written) {
    try {
      (void)rememberKnownSecret(providerKeyMaskingKey(id), secret);
    } catch (...) {
    }
  }
  return written;
}

// ---- the model catalog as explicit bindings (scheduled tasks, a task's chosen model) see it ----

// A model can run while its provider is enabled and ready at that source generation with the
// model found usable at it, or while the built-in source's loaded catalog lists it; the default
// selection's source is not required.
bool acceptsModel(void* application, std::string_view sourceId, std::string_view modelId,
                  std::uint64_t sourceGeneration) noexcept {
  auto* app = static_cast<ComposedApplication*>(application);
  if (!app->modelsEnabled) return false;
  return models::modelRunsNow(app->models.store, sourceId, modelId, sourceGeneration);
}
std::expected<std::optional<models::ProviderEndpoint>, Error> modelEndpoint(void* application, std::string_view sourceId,
                                                                          std::string_view modelId,
                                                                          std::uint64_t sourceGeneration) noexcept {
  auto* app = static_cast<ComposedApplication*>(application);
  if (!app->modelsEnabled) return std::optional<models::ProviderEndpoint>{};
  return models::resolveModelEndpoint(app->models.store, sourceId, modelId, sourceGeneration);
}

// ---- the scheduled tasks' timer and notifications over the host services ----

std::optional<std::uint64_t> scheduleClock(void* services) noexcept {
  const ClockReading now = wallClockSeconds(services);
  if (!now.valid) return std::nullopt;
  return now.value;
}
bool scheduleArm(void* services, std::uint64_t deadline) noexcept { return armScheduleTickTimer(services, deadline); }
void scheduleCancel(void* services) noexcept { cancelScheduleTickTimer(services); }
bool scheduleNotify(void* services, const ScheduledTaskNotification& n) noexcept {
  return notifyScheduledTaskOutcome(*static_cast<const AppHostServices*>(services), n.title, n.kind);
}
void scheduleArmNext(void* application, Workbench& w) {
  auto* app = static_cast<ComposedApplication*>(application);
  if (w.stores == nullptr) return;
  const bool admissible = snapshot::readExecutionBindingContext(w, &app->execution).admissible;
  snapshot::armNextScheduledTaskTimer(w.stores->scheduledTasks, admissible, scheduledCommitCallbacks(w));
}

void republishExecution(void* application) noexcept {
  auto* app = static_cast<ComposedApplication*>(application);
  if (app->modelsEnabled) publishExecutionConfig(app->models.execution, false, false);
}

// ---- steps ----

// The main window: exactly one open window, and it is window 1.
std::expected<void, Error> bindMainWindow(ui::RuntimeState& runtime) {
  ui::bridge::WindowShell* shell = windowShellOf(runtime);
  if (shell == nullptr) return std::unexpected(Error::WindowUnavailable);
  std::size_t open = 0;
  const ui::bridge::WindowRecord* first = nullptr;
  for (std::size_t i = 0; i < shell->windowCount && i < ui::bridge::kMaxShellWindows; ++i) {
    if (!shell->windows[i].open) continue;
    if (open++ == 0) first = &shell->windows[i];
  }
  if (open == 0) return std::unexpected(Error::WindowUnavailable);
  if (open > 1) return std::unexpected(Error::WindowIdentityAmbiguous);
  if (first->id != 1) return std::unexpected(Error::WindowIdentityMismatch);
  return {};
}

void bringMainWindowForward(ui::RuntimeState& runtime) {
  ui::bridge::WindowShell* shell = windowShellOf(runtime);
  if (shell == nullptr) return;
  if (!ui::failed(ui::bridge::focusShellWindow(*shell, runtime, 1))) (void)ui::bridge::showShellWindow(*shell, runtime, 1);
}

bool takePendingActivation(SingleInstanceGuard& guard) {
  std::lock_guard hold(guard.lock);
  const bool pending = guard.activationPending;
  guard.activationPending = false;
  return pending;
}

std::expected<void, Error> openEngine(const AppShellState& shell, ComposedApplication& app) {
  RuntimeOpenConfig config;
  config.io = app.services.io;
  if (shell.startup != nullptr && shell.startup->engineAbi != nullptr) config.getAbi = shell.startup->engineAbi;
  config.ownerWake = MainLoopWake{&app, &ownerWake};
  // Task Sessions read the user's agent settings file from the home folder.
  config.userHome = shell.homeFolder;
  auto host = openDuvadAvazRuntime(config);
  if (!host) return std::unexpected(host.error());
  app.host = *host;
  auto executor = createExecutor(app.services.io, systemStateAllocator());
  if (!executor) return std::unexpected(executor.error());
  app.executor = *executor;
  return {};
}

std::expected<void, Error> composeStores(AppShellState& shell, ComposedApplication& app) {
  StoreStartup& s = shell.stores;
  DurableStoreInputs in;
  in.stateDirectory = s.workbenchFolder;
  // The automatic workspaces live under the state root's "workspaces" folder unless the user
  // chose another; a root the restored workspaces make unusable is not held.
  if (!shell.folders.workspaces.empty()) in.systemDefaultRoot = shell.folders.workspaces;
  in.validateAutomaticRoot.fn = [](void*, const Workbench& w, std::string_view root) {
    return snapshot::validateAutomaticRootPath(w, root);
  };
  if (!shell.localSkillRoot.empty()) in.localSkillRoot = shell.localSkillRoot;
  if (s.history.acquired && s.workbenchFolder >= 0) {
    app.historyFile.io = app.services.io;
    app.historyFile.folder = s.workbenchFolder;
    in.history = historyFileAccessFor(&app.historyFile);
    in.history.startupBytes = s.historyBytes.data();
    in.history.startupLength = s.historyBytes.size();
    in.history.startupReadFailed = s.historyUnavailable ? 1 : 0;
  } else {
    in.history.startupReadFailed = 1;
  }
  if (s.workbenchFolder >= 0) {
    app.scheduledFile.io = app.services.io;
    app.scheduledFile.folder = s.workbenchFolder;
    in.scheduledTasks = scheduledTasksFileAccessFor(&app.scheduledFile, nullptr, s.scheduledTasks.unavailable);
    if (s.scheduledTasks.present) {
      in.scheduledTasks.startupBytes = s.scheduledTasks.bytes.data();
      in.scheduledTasks.startupLength = s.scheduledTasks.bytes.size();
    }
  }
  in.localArchiveEnabled = shell.archiveOverride;
  if (!shell.archivePython.empty()) in.pythonPath = shell.archivePython;
  if (!shell.archiveHelper.empty()) in.helperPath = shell.archiveHelper;
  if (s.checkpoints.acquired) in.checkpointFolder = s.checkpoints.folder;
  if (s.fileChanges.acquired) in.fileChangeBlobFolder = s.fileChanges.folder;
  in.wakeContext = &app;
  in.wake = &storeWake;
  // The three skill files of the "workbench" folder, read once before the stores are composed.
  // Without the folder the skill stores are still composed: both store files read-failed, the
  // source settings unavailable.
  std::optional<std::string_view> skillFolder;
  if (s.workbenchFolder >= 0 && !shell.folders.workbench.empty()) skillFolder = shell.folders.workbench;
  app.skills.files = skills::readSkillStartupFiles(app.services.io, skillFolder);
  in.skillFiles = &app.skills.files;
  auto composed = composeDurableStores(app.services.io, &shell, in);
  if (!composed) return std::unexpected(composed.error());
  Workbench& w = **composed;
  app.workbench = &w;
  // The history's writes run on a thread of their own from here on: the UI thread hands the
  // encoded bytes over and never waits on a save's fsync. Without the thread every save writes
  // on the UI thread, as before.
  if (w.historyFile.available != 0 && w.historyFile.store != nullptr) {
    auto writer = startHistoryWriter({w.historyFile.store, w.historyFile.write, &app, &storeWake, w.allocator});
    if (writer) {
      w.historyWriter = *writer;
      w.historyFile.store->writer = *writer;
    } else {
      appLog(LogLevel::Warn, "the history writer could not be started: history saves write on the UI thread");
    }
  }
  w.sessionHost = app.host;
  w.clocks = WorkbenchClocks{&app.services, &workbenchMonotonic, &workbenchWall};
  w.applicationPump = ApplicationPumpSlot{&runComposedPump, &app};
  if (s.attachments.acquired) w.attachmentRoot = s.attachments.folder;
  if (s.fileChanges.acquired) w.fileChangeBlobRoot = s.fileChanges.folder;
  installRedactSecretEverywhere(w);
  attachExecutionConfigSlot(app.execution, w.knownSecrets);

  TaskRuntime& t = app.tasks;
  t.workbench = &w;
  t.host = app.host;
  t.execution = &app.execution;
  t.models = &app.models;
  t.executor = app.executor;
  t.io = app.services.io;
  t.clocks.context = &app.tasks.io;
  t.stateDirectory = shell.stateRoot;
  // Tasks loaded without a session (every task after a restart) get it back from their
  // checkpoints, so each goes on where it stopped.
  t.restoreDetachedSessions = true;
  // The worker pool's shutdown stops the attachment and preview workers too.
  t.fileWorkers = {&app.attachments, &stopAttachmentWorkers};
  t.openReceive = {&app.attachments, &releaseOpenReceive};
  // Tasks in "auto_review" have their pending requests reviewed by the task's model, reached
  // through the installed configuration, and a new task's first Run asks that model for the
  // task's title; both go through one HTTP client. Without it every review ends without a
  // verdict, leaving the request to the user, and titles stay their inputs' text.
  if (auto transport = HttpModelTransport::create({})) {
    app.reviewTransport = std::move(*transport);
    app.reviewTargets = ExecutionReviewTargets{&app.execution, app.reviewTransport.get()};
    t.buildModelCallTarget = executionReviewTargetBuilder(app.reviewTargets);
    t.titleRequests = httpTitleRequestOpener(*app.reviewTransport);
  } else {
    appLog(LogLevel::Warning,
           std::string("no HTTP client for automatic reviews and titles: ").append(errorName(transport.error())));
  }
  return {};
}

// The scheduled tasks' timer, clock and notifications, and the settlement of their runs in the
// central task-state step; set before scheduling is switched on, which arms the first timer.
void composeScheduledTasks(ComposedApplication& app) {
  Workbench& w = *app.workbench;
  if (w.stores == nullptr) return;
  ScheduledTaskStore& store = w.stores->scheduledTasks;
  store.timerOps = ScheduledTaskTimerOps{&app.services, &scheduleClock, &scheduleArm, &scheduleCancel, 1};
  store.notify = ScheduledTaskNotifyOp{&app.services, &scheduleNotify, 1};
  store.timer.context = &app;
  store.timer.armNext = &scheduleArmNext;
  store.timer.disarm = [](void* application) { cancelScheduleTickTimer(&static_cast<ComposedApplication*>(application)->services); };
  // The timer is the runtime's and fires whether or not the window shows.
  store.backgroundWake = 1;
  snapshot::installScheduledTaskSettlement(w, &app.execution);
  app.scheduledRun = snapshot::taskRuntimeRunCallbacks(app.tasks);
}

// The MCP management record over the state root's "mcp" folder, whose lease appMain holds. No
// memory for the record, or for opening it, fails the start: it is not started without MCP.
std::expected<void, Error> composeMcp(AppShellState& shell, ComposedApplication& app) {
  if (!shell.stores.mcp.acquired) return {};
  const int root = ::open(shell.stateRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return {};
  const StateAllocator& allocator = shell.startup != nullptr && shell.startup->mcpAllocator != nullptr
                                        ? *shell.startup->mcpAllocator
                                        : systemStateAllocator();
  void* block = allocator.allocate(sizeof(mcp::McpManagementState), alignof(mcp::McpManagementState));
  if (block == nullptr) {
    ::close(root);
    return std::unexpected(Error::OutOfMemory);
  }
  app.mcp = decltype(app.mcp)(new (block) mcp::McpManagementState(), McpRecordRelease{&allocator});
  const auto opened = mcp::openMcpManagementAtStartup(
      *app.mcp, app.services.io, root, mcp::mcpCredentialStoreOnThisThread(&app.services.platform), allocator);
  ::close(root);
  if (!opened) {
    app.mcp.reset();
    return std::unexpected(opened.error());
  }
  if (app.mcp->present) app.tasks.mcp = app.mcp.get();
  return {};
}

// The MCP authority over the composed management record, with its first pump, and the
// authorization service; composed after the skill catalogs were first asked for. No memory for
// the service's first rebind fails the start.
std::expected<void, Error> composeMcpAuthorityOnStart(AppShellState& shell, ComposedApplication& app) {
  if (app.mcp == nullptr || !app.mcp->present || shell.connection == nullptr) return {};
  RendererConnection& c = *shell.connection;
  app.mcpGate = {&c.enabled, &c.inFlight, &c.snapshot.connection.open, &c.snapshot.connection.generation,
                 &c.snapshot.connection.window};
  McpCompositionInputs in;
  in.runtime = app.host != nullptr ? app.host->mcpRuntime : nullptr;
  in.workQueue = app.executor;
  in.getAbi = shell.startup != nullptr && shell.startup->engineAbi != nullptr ? shell.startup->engineAbi : &getDuvadAvazAbi;
  in.workbenchRevision = app.workbench != nullptr ? &app.workbench->revision : nullptr;
  in.path = app.path;
  in.admission = mcpAdmissionOver(app.mcpGate);
  if (auto composed = composeMcpOnStart(app.mcpAuthorization, *app.mcp, app.services, app.completion, in); !composed)
    return composed;
  const mcp::McpCapabilityBytes caps = app.mcpAuthorization.runtime.capabilities;
  app.mcpSnapshot = {true, true, app.mcp->registry.available, caps.dialogs, caps.secretCapture,
                     caps.dialogs && caps.browser, 16'384, app.mcp.get()};
  return {};
}

// The skill catalogs over the composed skill state; the personal catalog is asked for at once.
void composeSkills(AppShellState& shell, ComposedApplication& app) {
  SkillComposition& k = app.skills;
  k.workbench = app.workbench;
  k.services = &app.services;
  k.wake = WorkbenchUiWake{&app, &uiWake};
  k.taskServices = commands::runtimeTaskServices(app.tasks);
  k.pumpContext = &app;
  k.pump = [](void* application) {
    auto* a = static_cast<ComposedApplication*>(application);
    if (a->workbench != nullptr) runComposedPump(a, *a->workbench);
  };
  SkillCompositionInputs in;
  in.host = app.host;
  // The home folder the start resolved to its real path: HOME with a trailing slash or through a
  // link names the same folder, and the catalog queries take only a path that is its own real one.
  if (!shell.homeFolder.empty()) in.home = shell.homeFolder;
  if (!shell.localSkillRoot.empty()) in.builtinRoot = shell.localSkillRoot;
  if (!shell.folders.skillStaging.empty() && createDirectories(shell.folders.skillStaging)) {
    in.stagingRoot = shell.folders.skillStaging;
  }
  composeSkillCatalogs(k, in);
  if (k.composed) {
    app.tasks.workspaceCatalogs = workspaceCatalogsOf(k);
    app.tasks.skillCatalogs = {&k, [](void* c) noexcept {
                                 closeComposedSkills(*static_cast<SkillComposition*>(c));
                               }};
    app.tasks.skillCatalogStep = {&k, [](void* c) noexcept {
                                    return stepComposedSkills(*static_cast<SkillComposition*>(c));
                                  }};
  }
  // The engine binds a catalog only to a session of the same workspace root and home: the
  // sessions get the home folder the catalogs are queried with (the state root without one).
  if (k.composed && k.state->catalogs.home) app.tasks.stateDirectory = *k.state->catalogs.home;
}

// The models coordinator over "models.json" in the state root, its keys in the credential store.
void composeModels(AppShellState& shell, ComposedApplication& app) {
  app.credentialBinding = account::bindPlatformOnThisThread(&app.services.platform);
  app.providers = account::customProviderTable(app.credentialBinding);
  models::ProviderCredentialCallbacks keys;
  keys.context = &app;
  keys.deleteSecret = &providerDelete;
  keys.readSecret = &providerRead;
  keys.newProviderId = &providerNewId;
  keys.writeSecret = &providerWrite;
  keys.present = true;
  app.execution.catalog = ModelCatalogAcceptor{&app, &acceptsModel, &modelEndpoint};
  models::ModelsCoordinatorState& m = app.models;
  m.execution = ExecutionContext{app.workbench, &m.store, &app.execution,
                                 app.workbench->stores != nullptr ? &app.workbench->stores->scheduledTasks : nullptr,
                                 app.services.io};
  m.scheduledRecheck = {&app, &recheckScheduledAfterModels};
  // The built-in source's models are served by the maker's service, the one the signed-in
  // account and its model list come from: its origin is the account service's base URL setting
  // (https only). Without the setting those models have no endpoint and cannot be chosen.
  if (shell.startup != nullptr)
    if (const auto base = shell.startup->environment.get(account::kAccountBaseUrlVariable))
      m.serviceOrigin = account::accountBaseUrlFrom(*base);
  app.modelsCoordinator = models::makeModelsCoordinator(m);
  if (auto opened = models::openModelsCoordinator(m, app.services.io, shell.stateRoot, keys); !opened) {
    appLog(LogLevel::Warning, std::string("models store not opened: ").append(errorName(opened.error())));
    return;
  }
  app.modelsEnabled = true;
  if (auto front = composeModelsFront(app.modelsFront, m, ModelsCompletionWake{&app.completion, &modelsCompletionWake},
                                      app.services.io, {});
      front) {
    app.modelsFrontComposed = true;
  } else {
    appLog(LogLevel::Warning, std::string("models front not composed: ").append(errorName(front.error())));
  }
}

// The account runtime over the platform and the account service setting; its first state is
// committed from the stored credentials.
void composeAccount(const AppShellState& shell, ComposedApplication& app) {
  AccountStartInputs in;
  in.platform = &app.services.platform;
  if (shell.startup != nullptr) in.baseUrl = shell.startup->environment.get(account::kAccountBaseUrlVariable);
  in.wake = account::AccountWake{&app, &modelsWake};
  in.workbench = app.workbench;
  in.execution = &app.execution;
  in.models = app.modelsFrontComposed ? &app.modelsFront : nullptr;
  in.bridge = &app.taskCommands.method;
  in.onBridgeThread = [](const void* services) noexcept {
    return isMainThread(*static_cast<const AppHostServices*>(services));
  };
  in.threadContext = &app.services;
  composeAccountOnStart(app.account, in);
}

// The tray icon with its two items, and the runtime's status-item record that routes their
// actions back as tray commands.
std::expected<void, Error> installTray(ComposedApplication& app, ui::RuntimeState& runtime, ui::host_gtk::Host* host,
                                       std::string_view icon) {
  if (auto ok = checkTrayIcon(icon); !ok) return ok;
  const ui::PlatformInterface& p = app.services.platform;
  if (p.slots.updateTray == nullptr) return {};
  // The runtime's record that will route the items' actions is taken before the platform shows
  // anything: with no free record the start fails with no icon installed.
  if (runtime.statusItemCount >= ui::kMaxStatusItems) return std::unexpected(Error::InvalidTrayOptions);
  ui::TrayMenuItem items[2]{};
  items[0].itemId = 1;
  items[0].label = ui::Text(kTrayOpenLabel);
  items[0].command = ui::Text(kTrayOpenCommand);
  items[0].visible = true;
  items[1].itemId = 2;
  items[1].label = ui::Text(kTrayQuitLabel);
  items[1].command = ui::Text(kTrayQuitCommand);
  items[1].visible = true;
  ui::TrayOptions options{};
  options.icon = ui::Text(icon);
  options.tooltip = ui::Text(kTrayTooltip);
  options.visible = true;
  options.items = items;
  options.itemCount = 2;
  const ui::PlatformError e = p.slots.updateTray(p.context, kTrayId, &options);
  // Without a status item (no watcher answers on this desktop) the start goes on without a tray
  // and closing the main window quits.
  if (e == ui::PlatformError::UnsupportedService) return {};
  if (ui::failed(e)) return std::unexpected(appErrorOf(e));
  // The runtime keeps what the menu shows, so the automation status text lists the items with
  // their labels, and routes their actions back as tray commands.
  ui::recordTrayItems(runtime.statusItems[runtime.statusItemCount++], kTrayId, options);
  // With a tray the main window's close policy is "hide", for the window manager's close too.
  runtime.options.mainWindow.hideOnClose = true;
  if (host != nullptr) (void)ui::host_gtk::setWindowOption(host, 1, 1);
  app.trayInstalled = true;
  return {};
}

void wireBridge(AppShellState& shell, ComposedApplication& app) {
  RendererConnection& c = *shell.connection;
  c.services = &app.services;
  c.workbench = app.workbench;
  BridgeMethodContext& methods = app.taskCommands.method;
  c.taskMethods = &methods;
  methods.composed = true;
  methods.runtime = &app.tasks;
  methods.wake = WorkbenchUiWake{&app, &uiWake};
  app.snapshot.workbench = app.workbench;
  app.snapshot.execution = &app.execution;
  app.snapshot.tasks = &app.tasks;
  app.snapshot.skillListing = commands::skillListingWriter(commands::runtimeTaskServices(app.tasks));
  app.snapshot.models = &app.models;
  if (app.account.composed) app.snapshot.account = &app.account.store.record;
  app.snapshot.clock = &monotonicMillis;
  app.snapshot.clockContext = &app.services;
  if (app.mcpAuthorization.composed) app.snapshot.mcp = &app.mcpSnapshot;
  c.snapshot.application = &app;
  c.snapshot.build = &buildSnapshot;
  auto place = [&](const ui::bridge::BridgeHandlerEntry& e) {
    for (ui::bridge::BridgeHandlerEntry& entry : c.bridge.sync)
      if (entry.name == e.name) entry = e;
  };
  // The task methods, the history ones among them; the runtime's own pump becomes the
  // application pump with the context's slots.
  (void)commands::registerTaskCommands(c.bridge.sync, app.taskCommands);
  if (app.mcpAuthorization.composed) {
    app.mcpAuthorization.commands.wakeContext = &app;
    // The MCP methods wake as the other committed mutations do: a wake the host cannot
    // schedule is logged, and the method's reply stands.
    app.mcpAuthorization.commands.scheduleWorkbenchUiWake = [](void* context) noexcept {
      scheduleWorkbenchUiWake(WorkbenchUiWake{context, &uiWake});
    };
    // The page's catalog refresh answers "shutting_down" once the application's shutdown began,
    // and otherwise folds what finished first, a refresh job among it.
    if (app.workbench != nullptr) app.mcpAuthorization.commands.applicationShuttingDown = &app.workbench->shuttingDown;
    app.mcpAuthorization.commands.pumpContext = &app;
    app.mcpAuthorization.commands.runApplicationPump = [](void* application) noexcept {
      auto* a = static_cast<ComposedApplication*>(application);
      if (a->workbench != nullptr) runComposedPump(a, *a->workbench);
    };
    for (const auto& e : mcp::mcpBridgeHandlerEntries(app.mcpAuthorization.commands)) place(e);
  } else {
    // Without the MCP record (its folder could not be made, opened or locked) the MCP methods
    // still answer, with their own refusal of an absent MCP runtime, behind the same admission
    // as every other method: they are built, only the runtime is missing.
    app.mcpGate = {&c.enabled, &c.inFlight, &c.snapshot.connection.open, &c.snapshot.connection.generation,
                   &c.snapshot.connection.window};
    app.mcpAuthorization.commands.admission = mcpAdmissionOver(app.mcpGate);
    app.mcpAuthorization.commands.mcp = nullptr;
    for (const auto& e : mcp::mcpBridgeHandlerEntries(app.mcpAuthorization.commands)) place(e);
  }
  pointAccountMethods(c.bridge, app.account);
  app.modelsMethods = ModelsBridgeContext{&methods, app.modelsEnabled ? &app.models : nullptr,
                                          app.modelsFrontComposed ? &app.modelsFront.front : nullptr};
  app.modelsMethods.onBridgeThread = [](const void* services) noexcept {
    return isMainThread(*static_cast<const AppHostServices*>(services));
  };
  app.modelsMethods.threadContext = &app.services;
  pointModelsMethods(c.bridge, app.modelsMethods);

  snapshot::WorkspaceMethodsContext& ws = app.workspaceMethods;
  ws.bridge = &c.snapshot;
  ws.workbench = app.workbench;
  const ui::PlatformInterface& p = app.services.platform;
  ws.dialog = snapshot::FolderDialogService{p.context, p.slots.showOpenDialog};
  ws.wake = WorkbenchUiWake{&app, &uiWake};
  ws.skillScope = workspaceSkillScopeOf(app.skills);
  ws.tasks = &app.tasks;
  pointWorkspaceMethods(c.bridge, ws);

  snapshot::ScheduledTaskMethodsContext& sm = app.scheduledMethods;
  sm.bridge = &c.snapshot;
  sm.workbench = app.workbench;
  sm.execution = &app.execution;
  sm.models = &app.models;
  sm.run = app.scheduledRun;
  sm.wake = WorkbenchUiWake{&app, &uiWake};
  sm.republishContext = &app;
  sm.republishExecutionConfig = &republishExecution;
  pointScheduledTaskMethods(c.bridge, sm);

  app.skills.bridge = &c.snapshot;
  pointSkillMethods(c.bridge, app.skills);
}

}  // namespace

std::string trayIconPath(std::string_view executablePath) {
  std::string exe(executablePath);
  if (exe.empty()) {
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    if (n > 0) exe.assign(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t dirEnd = exe.rfind('/');
  if (dirEnd != std::string::npos && dirEnd > 0) {
    const std::string_view dir = std::string_view(exe).substr(0, dirEnd);
    const std::size_t parentEnd = dir.rfind('/');
    if (parentEnd != std::string_view::npos) {
      std::string candidate = std::string(dir.substr(0, parentEnd)) + "/" + std::string(kTrayIconRelative);
      struct stat st {};
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
  }
  // A Linux status item shows an image file or a themed icon name, and an installed program has
  // no icon file there: it shows the window's icon, found where the page is, when that is there.
  if (std::string window = findWindowIcon(exe); window != kWindowIconRelative) return window;
  return std::string(kTrayIconRelative);
}

std::expected<void, Error> checkTrayIcon(std::string_view icon) noexcept {
  if (icon.size() > kTrayIconMaxBytes) return std::unexpected(Error::TrayFieldTooLarge);
  if (icon.find('\0') != std::string_view::npos) return std::unexpected(Error::InvalidTrayOptions);
  return {};
}

void McpRecordRelease::operator()(mcp::McpManagementState* record) const noexcept {
  record->~McpManagementState();
  allocator->free(record, sizeof(mcp::McpManagementState), alignof(mcp::McpManagementState));
}

void runComposedPump(void* application, Workbench&) {
  auto* app = static_cast<ComposedApplication*>(application);
  // The task pump's central step runs the skill catalogs' pass first.
  runTaskPump(app->tasks);
  if (app->modelsFrontComposed) foldModelsJobs(app->modelsFront);
  // A request the pump just made waiting (a snapshot pull pumps too) is noticed here.
  if (app->workbench != nullptr && app->services.runtime != nullptr)
    noticeWaitingApprovals(app->approvalNotices, *app->workbench, *app->services.runtime);
}

std::expected<void, Error> composeApplication(AppShellState& shell, ui::RuntimeState& runtime) noexcept {
  if (shell.app == nullptr) return std::unexpected(Error::RuntimeUnavailable);
  ComposedApplication& app = *shell.app;
  // 1-3. One start only, bound to the one open main window.
  if (app.started) return std::unexpected(Error::StartupWindowBindingAlreadyTaken);
  if (auto bound = bindMainWindow(runtime); !bound) return bound;
  app.started = true;
  // 5. The runtime and its platform operations; the page draws its own title bar from the frame.
  app.services.io = posixStoreIo();
  bindHostServices(app.services, runtime);
  // The title bar's maximise acts on the GTK window, and the state it reports is the window
  // manager's (the page's chrome document follows the real window).
  if (shell.host != nullptr) {
    app.services.maximizer.context = shell.host;
    app.services.maximizer.maximizedState = [](void* host, std::uint64_t id) noexcept {
      return ui::host_gtk::windowMaximizedState(static_cast<ui::host_gtk::Host*>(host), id);
    };
    app.services.maximizer.setMaximized = [](void* host, std::uint64_t id, bool maximized) noexcept {
      return ui::host_gtk::setWindowMaximized(static_cast<ui::host_gtk::Host*>(host), id, maximized);
    };
  }
  if (app.services.platform.slots.getWindowFrame == nullptr) return std::unexpected(Error::SystemWebViewChromeUnavailable);
  app.completion.platform = app.services.platform;
  // The runtime turns the platform's cross-thread wake into the effects wake.
  app.completion.platform.slots.requestFrameFromThread = app.services.platform.slots.wakeFromThread;
  app.completion.operationsCopied = true;
  // 6. An activation that came before the window existed.
  if (shell.instance.running && takePendingActivation(shell.instance)) bringMainWindowForward(runtime);
  // 7. The environment of the processes started later.
  if (const char* path = std::getenv("PATH")) app.path = path;
  // 8-9. The MCP registry, a left-over transaction replayed, and its first summary.
  if (auto mcp = composeMcp(shell, app); !mcp) return mcp;
  // 10. The engine runtime and the Executor.
  if (auto opened = openEngine(shell, app); !opened) return opened;
  // 11. The durable stores.
  if (auto stores = composeStores(shell, app); !stores) return stores;
  composeModels(shell, app);
  composeSkills(shell, app);
  if (auto authority = composeMcpAuthorityOnStart(shell, app); !authority) return authority;
  // 12. The tray, then the scheduled-task tick.
  app.trayIcon = trayIconPath(shell.startup != nullptr ? shell.startup->executablePath : std::string_view());
  // The window manager's close (Alt+F4, the taskbar) goes to the page, which closes the window as
  // its own close button does: asking first while a Run is going. A live tray makes it hide.
  if (shell.host != nullptr) (void)ui::host_gtk::setWindowOption(shell.host, 1, 2);
  if (auto tray = installTray(app, runtime, shell.host, app.trayIcon); !tray) return tray;
  composeScheduledTasks(app);
  if (app.workbench->stores != nullptr) setScheduledTasksActive(*app.workbench, app.workbench->stores->scheduledTasks, true);
  // 13. The account last: nothing after it fails, so its workers never outlive a failed start.
  composeAccount(shell, app);
  wireBridge(shell, app);
  app.attachments.directoryPath = shell.folders.attachments;
  if (auto a = composeAttachments(app.attachments, *shell.connection, app.services, app.workbench,
                                  app.workbench->attachmentRoot, &app, &storeWake);
      !a)
    appLog(LogLevel::Warning, std::string("attachments not composed: ").append(errorName(a.error())));
  pointAttachmentMethods(shell.connection->bridge, app.attachments);
  app.taskCommands.attachments = runAttachmentSource(app.attachments);
  // The page offers attachments only while the staging folder is open.
  if (app.attachments.composed) {
    const attachments::StagingTable& table = app.attachments.store.table;
    app.attachmentSnapshot = {table.directory >= 0, table.maxFiles, table.maxFileBytes, table.maxStagedBytes};
    app.snapshot.attachments = &app.attachmentSnapshot;
  }
  return {};
}

ui::PlatformError composeOnStart(void* context, ui::RuntimeState* runtime) {
  auto* shell = static_cast<AppShellState*>(context);
  if (shell == nullptr || runtime == nullptr) return ui::PlatformError::InvalidArgument;
  auto composed = composeApplication(*shell, *runtime);
  if (composed) return ui::PlatformError::Success;
  appLog(LogLevel::Error, std::string("application start failed: ").append(errorName(composed.error())));
  return platformErrorOf(composed.error());
}

void releaseComposedApplication(ComposedApplication& app) noexcept {
  releaseAccountComposition(app.account);
  // After a shutdown this returns once the first half is done again; after a failed start it
  // stops what the start got going.
  if (app.tasks.workbench != nullptr) (void)workerPoolShutdown(app.tasks);
  if (app.executor != nullptr) {
    destroyJobQueue(app.executor);
    app.executor = nullptr;
  }
  if (app.host != nullptr && app.workbench != nullptr) {
    for (TaskSlot& task : app.workbench->tasks)
      if (task.present != 0) destroyTaskSlot(app.tasks, task);
  }
  closeComposedSkills(app.skills);
  if (app.host != nullptr) {
    (void)drainSessionHost(*app.host);
    destroySessionHost(app.host);
    app.host = nullptr;
  }
  if (app.modelsFrontComposed) {
    stopModelsFront(app.modelsFront);
    app.modelsFrontComposed = false;
  }
  // The services above the stores go at their places in the stores' teardown: the attachment
  // store after the task rows, the MCP and models states after the skill stores and before the
  // queues.
  StoreTeardownHooks above;
  above.context = &app;
  above.afterTasks = [](void* c) noexcept { shutdownAttachments(static_cast<ComposedApplication*>(c)->attachments); };
  above.beforeQueues = [](void* c) noexcept {
    auto& a = *static_cast<ComposedApplication*>(c);
    a.tasks.mcp = nullptr;
    a.mcp.reset();
    if (a.modelsEnabled) {
      models::closeModelsCoordinator(a.models);
      a.modelsEnabled = false;
    }
  };
  if (app.workbench != nullptr) {
    app.workbench->sessionHost = nullptr;
    // What the writer still holds is written before the stores go; a save after this writes on
    // this thread.
    if (HistoryWriter* writer = app.workbench->historyWriter) {
      writeOwedHistorySave(*app.workbench, true);
      app.workbench->historyWriter = nullptr;
      if (app.workbench->historyFile.store != nullptr) app.workbench->historyFile.store->writer = nullptr;
      stopHistoryWriter(writer);
    }
    tearDownStores(app.workbench, above);
    app.workbench = nullptr;
  } else {
    above.afterTasks(&app);
    above.beforeQueues(&app);
  }
  releaseSkillStartupFolder(app.skills);
  app.services.available = 0;
}

}  // namespace app::shell
