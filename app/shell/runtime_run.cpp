#include "app/shell/runtime_run.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <optional>
#include <string>

#include "app/shell/app_composition.h"
#include "app/shell/app_folders.h"
#include "app/base/known_secrets.h"
#include "app/stores/secret_masking.h"
#include "ui/bridge/saved_window_state.h"
#include "ui/bridge/views/view_commands.h"
#include "ui/frame/frame_render.h"
#include "ui/frame/present_stage.h"
#include "ui/frame_step/frame_step.h"
#include "ui/input/input_dispatch.h"
#include "ui/host_gtk/host.h"
#include "ui/host_gtk/linux_platform.h"
#include "ui/session_journal/member_mask.h"
#include "ui/null_platform/null_platform.h"
#include "ui/dispatch/run_runtime.h"
#include "ui/runtime/io_interface.h"
#include "ui/runtime/log.h"
#include "ui/session_journal/session_recorder.h"
#include "ui/text_editing/text_stage.h"

namespace app::shell {

const std::string_view kHideWithoutTrayText =
    "window close_policy \"hide\" on linux requires the \"tray\" capability: hiding removes the taskbar entry and "
    "linux has no dock-reopen path, so only a status item (tray) could bring the hidden window back - add \"tray\" "
    "to .capabilities and install a status item, or declare \"quit\" (the default)\n";

namespace {

constexpr ui::Rect kDefaultFrame{0, 0, 1180, 760};
constexpr float kMinWidth = 320, kMinHeight = 520;

// Feeds a replay's journal to the started runtime in place of the platform's run; the outcome
// carries the replay's own error, so the run itself ends cleanly.
ui::PlatformError driveReplay(void* context, ui::RuntimeState* state, const ui::HostDescriptor* descriptor) {
  auto* replay = static_cast<ReplayRun*>(context);
  ui::replaySession(replay->outcome, *state, *descriptor, reinterpret_cast<const std::uint8_t*>(replay->journal->data()),
                    replay->journal->size(), replay->options);
  return ui::PlatformError::Success;
}

ui::PlatformError driveForTest(void* context, ui::RuntimeState* state, const ui::HostDescriptor* descriptor) {
  return static_cast<const StartupContext*>(context)->driveRun(*state, *descriptor);
}

// The journal's masking: every secret the application knows (its own, the tasks' provider keys,
// the captured ones) in the recorded bytes, before they are written. Before the composition there
// is no Workbench yet, and the captured secrets alone are masked.
// The members of the settings forms' bridge calls that carry a secret as typed: a provider's API
// key (create, built-in create, credential replace) and an MCP server's captured secret (an
// environment or header value, an OAuth client secret). They are masked whatever became of the
// call: a key whose create made no provider is no secret the application knows.
constexpr std::string_view kRecordedSecretMembers[] = {"apiKey", "secret"};

void maskJournalBytes(void* context, std::uint8_t* bytes, std::size_t length) noexcept {
  auto* shell = static_cast<AppShellState*>(context);
  (void)ui::maskJsonStringMembers(bytes, length, kRecordedSecretMembers);
  char* text = reinterpret_cast<char*>(bytes);
  if (shell->app != nullptr && shell->app->workbench != nullptr) {
    (void)maskKnownSecrets(*shell->app->workbench, text, length);
    return;
  }
  forEachKnownSecret([&](std::string_view secret) noexcept {
    if (secret.size() <= length) (void)maskSecretInPlace(text, length, secret);
    return true;
  });
}

// SIGTERM (a desktop logout, a service manager), SIGINT and SIGHUP end the application the way
// the window's close does, so that the Runs are saved as interrupted with what they streamed:
// GLib takes the signal into the main loop (its self-pipe), the shell notes it, and the loop's
// wake hands it to the effects step, which quits as the tray's Quit does. Once installed the
// watches stay for the life of the process: a signal after the loop has ended (during the
// teardown that saves and releases the stores) is absorbed, and the process ends as it was going
// to, with its own status.
struct EndingSignalTarget {
  AppShellState* shell = nullptr;
  ui::PlatformInterface platform{};
};
EndingSignalTarget endingSignalTarget;  // read and written on the UI thread only

template <int Number>
gboolean onEndingSignal(gpointer) {
  const EndingSignalTarget& target = endingSignalTarget;
  if (target.shell == nullptr) return G_SOURCE_CONTINUE;
  noteEndingSignal(*target.shell, Number);
  if (target.platform.slots.wakeFromThread != nullptr) target.platform.slots.wakeFromThread(target.platform.context);
  return G_SOURCE_CONTINUE;
}

// Points the signals at this run of the loop, until the scope ends.
struct EndingSignals {
  EndingSignals(AppShellState& shell, const ui::PlatformInterface& platform) {
    static const bool installed = [] {
      (void)g_unix_signal_add(SIGTERM, &onEndingSignal<SIGTERM>, nullptr);
      (void)g_unix_signal_add(SIGINT, &onEndingSignal<SIGINT>, nullptr);
      (void)g_unix_signal_add(SIGHUP, &onEndingSignal<SIGHUP>, nullptr);
      return true;
    }();
    (void)installed;
    endingSignalTarget = EndingSignalTarget{&shell, platform};
  }
  ~EndingSignals() { endingSignalTarget = EndingSignalTarget{}; }
  EndingSignals(const EndingSignals&) = delete;
  EndingSignals& operator=(const EndingSignals&) = delete;
};

struct NullPlatformDeleter {
  void operator()(ui::null_platform::NullPlatformState* state) const noexcept {
    ui::null_platform::teardownNullPlatform(state);
  }
};

}  // namespace

void maskRecordedBytesForTest(AppShellState& shell, std::uint8_t* bytes, std::size_t length) noexcept {
  maskJournalBytes(&shell, bytes, length);
}

ui::PlatformError runtimeRun(AppShellState& shell, ReplayRun* replay) {
  const Environment& env = shell.startup->environment;
  const EnvironmentDirectories dirs = readEnvironmentDirectories(env);
  const ui::IoInterface io = ui::posixIo();

  // 1. The main window's frame: the saved one as it is, else the default placed by the host. A
  // replay has no state folder: it opens at the first frame and saves nothing over the window
  // the user's own runs left.
  std::string stateFolder;
  if (replay == nullptr)
    if (auto folder = resolveAppDirectory(kApplicationIdentifier, dirs, AppDirectoryKind::state)) stateFolder = *folder;
  ui::Rect frame = kDefaultFrame;
  bool restored = false;
  bool maximized = false;  // the window was left maximized: it comes back so
  if (!stateFolder.empty()) {
    ui::bridge::WindowStateFile file{};
    ui::bridge::configureWindowStateFile(file, io, stateFolder);
    auto buffer = std::make_unique<char[]>(8192);
    if (auto saved = ui::bridge::loadWindowState(file, "main", buffer.get(), 8192)) {
      frame = ui::Rect{saved->x, saved->y, saved->width, saved->height};
      restored = true;
      maximized = saved->maximized;
    }
  }

  // 2. Session recording (never while replaying).
  ui::SessionRecorderPtr recorder;
  std::unique_ptr<ui::null_platform::NullPlatformState, NullPlatformDeleter> replayPlatform;
  ui::null_platform::NullPlatformState* nullPlatform = shell.startup->nullPlatform;
  if (replay != nullptr && nullPlatform == nullptr) {
    replayPlatform.reset(ui::null_platform::createNullPlatform());
    if (replayPlatform == nullptr) return ui::PlatformError::OutOfMemory;
    nullPlatform = replayPlatform.get();
  }
  if (const auto path = env.get("DUREZI_ZAD_SESSION_RECORD"); path && replay == nullptr) {
    ui::SessionRecordingStart start{};
    start.io = io;
    start.journalPath = ui::Text(*path);
    start.platformName = ui::Text(nullPlatform != nullptr ? "null" : "linux");
    start.appName = ui::Text("Orvane");  // the header names the application by its display name
    start.windowWidth = frame.width;
    start.windowHeight = frame.height;
    start.descriptor = &shell.descriptor;
    start.secretMask = {&shell, &maskJournalBytes};
    recorder = ui::startSessionRecording(start);
  }

  // 3-8. The platform.
  ui::host_gtk::Host* host = nullptr;
  ui::host_gtk::LinuxPlatformContext* linux = nullptr;
  ui::PlatformInterface platform{};
  if (nullPlatform != nullptr) {
    ui::null_platform::NullPlatformState& state = *nullPlatform;
    state.config.applicationName = ui::Text("Orvane");
    state.config.windowTitle = ui::Text("Orvane");
    state.config.startupWindow = ui::WindowOptions{1, ui::Text("main"), ui::Text("Orvane"), frame, kMinWidth,
                                                   kMinHeight, 0, false, 0, 0, true};
    platform = ui::null_platform::nullPlatformInterface(state);
  } else {
    // The close policy starts as "quit": without a status item a hidden window could not come
    // back. The tray's installation at composition turns it to "hide".
    ui::host_gtk::HostWindowOptions w;
    w.id = 1;
    w.label = "main";
    w.title = "Orvane";
    w.x = frame.x;
    w.y = frame.y;
    w.width = frame.width;
    w.height = frame.height;
    w.minWidth = kMinWidth;
    w.minHeight = kMinHeight;
    w.maximized = maximized;
    // The page draws the title bar (name, settings, minimise, maximise, close): the window has
    // client-side decorations with an empty title bar, so only the page's bar shows; the
    // decorations' borders resize it and the page's drag areas move it.
    w.chromeStyle = 1;
    w.flags |= ui::host_gtk::kWindowWebViewDrag;
    if (ui::failed(ui::host_gtk::validateWindowPolicy(0, false, false)))
      return ui::PlatformError::UnsupportedWindowTransparency;
    // The page's storage (its last selection, its drafts) is kept in the state folder with the
    // rest of the application's state.
    ui::host_gtk::HostSetApplicationId(kApplicationIdentifier);
    // The window's icon is installed with the front end, and found the same way.
    const std::string iconPath = findWindowIcon(shell.startup->executablePath);
    host = ui::host_gtk::HostCreate("Orvane", "Orvane", w, stateFolder.empty() ? std::string() : stateFolder + "/webview",
                                    iconPath);
    if (host == nullptr) return ui::PlatformError::CreateFailed;
    ui::host_gtk::LinuxPlatformSettings settings;
    settings.defaultTitle = "Orvane";
    settings.applicationName = "Orvane";
    settings.mainWindow = ui::host_gtk::WindowDeclaration{1, "main", "Orvane", frame, kMinWidth, kMinHeight,
                                                          0, false, 0, 0};
    linux = ui::host_gtk::createLinuxPlatformContext(host, std::move(settings));
    if (linux == nullptr) {
      ui::host_gtk::HostDestroy(host);
      return ui::PlatformError::CreateFailed;
    }
    platform = ui::host_gtk::linuxPlatformInterface(*linux);
    shell.host = host;
  }
  (void)restored;

  // 9. The log: DUREZI_ZAD_LOG_DIR (empty: the current folder), else the state folder's logs.
  auto logConfig = std::make_unique<ui::FileLogSinkConfig>();
  std::optional<std::string_view> logFolder = env.get("DUREZI_ZAD_LOG_DIR");
  std::string logsFolder;
  if (!logFolder) {
    if (auto logs = resolveAppDirectory(kApplicationIdentifier, dirs, AppDirectoryKind::logs)) {
      logsFolder = *logs;
      logFolder = logsFolder;
    }
  }
  ui::configureFileLogSink(*logConfig, io, logFolder, env.get("DUREZI_ZAD_LOG_FORMAT"));
  if (!logFolder) logConfig->fileEnabled = false;
  ui::installPanicLogConfig(logConfig.get());

  // 11-18. The runtime's own start-up, run and end.
  ui::RuntimeRun run{};
  run.attachLayers = ui::bridge::installViewCommands;
  run.options.maxImagePixelBytes = 1'048'576;
  run.options.logEnabled = logConfig->fileEnabled;
  run.options.logSink = ui::LogSink{logConfig.get(), ui::fileLogSink};
  run.options.platform = platform;
  run.options.canvasFrameOptions = ui::frame::canvasFrameOptionsFor(platform.name.view());
  ui::StartupWindow& main = run.options.mainWindow;
  main = ui::StartupWindow{};
  main.id = 1;
  main.label = ui::Text("main");
  main.title = ui::Text("Orvane");
  main.frame = frame;
  main.minWidth = kMinWidth;
  main.minHeight = kMinHeight;
  main.frameMode = restored ? 0 : 2;
  main.activateOnShow = true;
  main.hideOnClose = false;
  // A saved state replaces the main window's settings: its frame, and mode 2 when it was left
  // maximized, so the runtime's record of the window says maximized from the start.
  ui::StartupWindow savedMain = main;
  if (restored) {
    savedMain.initialVisibility = maximized ? 2 : 0;
    run.options.mainWindowOverride = &savedMain;
  }
  run.options.defaultWindowTitle = ui::Text("Orvane");
  // The settings shortcut: primary+"," raises the command, and the page hears it as the
  // "shortcut" event whose "command" is "settings.open".
  static const ui::ShortcutRecord kSettingsShortcut{ui::Text("settings.open"), ui::Text(","),
                                                    ui::ModifierFlags{true, false, false, false, false}};
  run.options.shortcuts = &kSettingsShortcut;
  run.options.shortcutCount = 1;
  // The page navigates nowhere but its own origin, and no navigation opens outside: an external
  // link goes through the link method, which checks it. The policy is installed all the same, so
  // a platform that cannot take one is refused rather than left with whatever it allows.
  static const ui::NavigationPolicy kOwnOriginOnly{nullptr, 0, nullptr, 0, 0};
  run.navigationPolicy = &kOwnOriginOnly;
  run.descriptor = &shell.descriptor;
  run.bridge = bridgeSettingsFor(shell.connection->bridge);
  run.stateDirectory = stateFolder;
  run.stateIo = io;
  if (logConfig->fileEnabled) run.logPath = logConfig->logPath.view();
  ui::LayerServices services{};
  ui::fillJournalLayerServices(services);
  // The frame step of canvas views and the layer's canvas screenshots.
  ui::frame::installFrameStepServices(services);
  ui::frame::installFrameLayerServices(services);
  // Input dispatch, routing, tooltips and accessibility publication of canvas views.
  ui::input::installInputServices(services);
  // Text editing of canvas views' text inputs, with the dispatch's text stages.
  ui::widgets::installTextServices(services);
  run.layerServices = &services;
  run.journalRecorder = recorder.get();
  if (replay != nullptr) {
    run.driveRun = driveReplay;
    run.driveRunContext = replay;
  } else if (shell.startup->driveRun && nullPlatform != nullptr) {
    run.driveRun = driveForTest;
    run.driveRunContext = const_cast<StartupContext*>(shell.startup);
  }

  // An activation wakes the loop; the wake stops before the platform goes away.
  {
    std::lock_guard hold(shell.instance.callbackLock);
    shell.instance.onActivation = [platform] {
      if (platform.slots.wakeFromThread != nullptr) platform.slots.wakeFromThread(platform.context);
    };
  }
  if (shell.startup->onPlatform) shell.startup->onPlatform(platform, host);
  std::optional<EndingSignals> signals;
  if (host != nullptr) signals.emplace(shell, platform);
  const ui::PlatformError result = ui::runRuntimeOnPlatform(run);
  signals.reset();
  {
    std::lock_guard hold(shell.instance.callbackLock);
    shell.instance.onActivation = nullptr;
  }
  ui::installPanicLogConfig(nullptr);
  ui::finishSessionRecording(recorder.get(), !ui::failed(result));

  shell.host = nullptr;
  // 20. The platform goes last (the host with it).
  if (linux != nullptr) ui::host_gtk::teardownLinuxPlatform(linux);
  return result;
}

}  // namespace app::shell
