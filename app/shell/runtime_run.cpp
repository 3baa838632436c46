#include "app/shell/runtime_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/shell/app_folders.h"
#include "ui/bridge/saved_window_state.h"
#include "ui/host_gtk/host.h"
#include "ui/host_gtk/linux_platform.h"
#include "ui/null_platform/null_platform.h"
#include "ui/runtime/dispatch/run_runtime.h"
#include "ui/runtime/io_interface.h"
#include "ui/runtime/log.h"

namespace app::shell {

const std::string_view kHideWithoutTrayText =
    "window close_policy \"hide\" on linux requires the \"tray\" capability: hiding removes the taskbar entry and "
    "linux has no dock-reopen path, so only a status item (tray) could bring the hidden window back - add \"tray\" "
    "to .capabilities and install a status item, or declare \"quit\" (the default)\n";

namespace {

constexpr ui::Rect kDefaultFrame{0, 0, 1180, 760};
constexpr float kMinWidth = 320, kMinHeight = 520;

void writeStderr(std::string_view text) { (void)!write(STDERR_FILENO, text.data(), text.size()); }

// The session recording file. The recorder itself is not part of this build, so a file that
// could be made stays empty and nothing is said about it.
void openRecording(const Environment& env) {
  const auto path = env.get("DUREZI_ZAD_SESSION_RECORD");
  if (!path) return;
  const int fd = open(std::string(*path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    const std::string_view name = errorName(errorFromErrno(errno));
    writeStderr("session recording disabled: cannot create " + std::string(*path) + ": " + std::string(name) + "\n");
    return;
  }
  close(fd);
}

}  // namespace

ui::PlatformError runtimeRun(AppShellState& shell) {
  const Environment& env = shell.startup->environment;
  const EnvironmentDirectories dirs = readEnvironmentDirectories(env);
  const ui::IoInterface io = ui::posixIo();

  // 1. The main window's frame: the saved one as it is, else the default placed by the host.
  std::string stateFolder;
  if (auto folder = resolveAppDirectory(kApplicationIdentifier, dirs, AppDirectoryKind::state)) stateFolder = *folder;
  ui::Rect frame = kDefaultFrame;
  bool restored = false;
  if (!stateFolder.empty()) {
    ui::bridge::WindowStateFile file{};
    ui::bridge::configureWindowStateFile(file, io, stateFolder);
    auto buffer = std::make_unique<char[]>(8192);
    if (auto saved = ui::bridge::loadWindowState(file, "main", buffer.get(), 8192)) {
      frame = ui::Rect{saved->x, saved->y, saved->width, saved->height};
      restored = true;
    }
  }

  // 2. Session recording.
  openRecording(env);

  // 3-8. The platform.
  ui::host_gtk::Host* host = nullptr;
  ui::host_gtk::LinuxPlatformContext* linux = nullptr;
  ui::PlatformInterface platform{};
  if (shell.startup->nullPlatform != nullptr) {
    ui::null_platform::NullPlatformState& state = *shell.startup->nullPlatform;
    state.config.applicationName = ui::Text("Orvane");
    state.config.windowTitle = ui::Text("Orvane");
    state.config.startupWindow = ui::WindowOptions{1, ui::Text("main"), ui::Text("Orvane"), frame, kMinWidth,
                                                   kMinHeight, 0, false, 0, 0, true};
    platform = ui::null_platform::nullPlatformInterface(state);
  } else {
    // The close policy stays "quit": without a status item a hidden window could not come back.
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
    if (ui::failed(ui::host_gtk::validateWindowPolicy(0, false, false)))
      return ui::PlatformError::UnsupportedWindowTransparency;
    host = ui::host_gtk::HostCreate("Orvane", "Orvane", w);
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
  run.options.maxImagePixelBytes = 1'048'576;
  run.options.logEnabled = logConfig->fileEnabled;
  run.options.logSink = ui::LogSink{logConfig.get(), ui::fileLogSink};
  run.options.platform = platform;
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
  run.options.defaultWindowTitle = ui::Text("Orvane");
  run.descriptor = &shell.descriptor;
  run.bridge = bridgeSettingsFor(shell.connection->bridge);
  run.stateDirectory = stateFolder;
  run.stateIo = io;
  if (logConfig->fileEnabled) run.logPath = logConfig->logPath.view();

  // An activation wakes the loop; the wake stops before the platform goes away.
  {
    std::lock_guard hold(shell.instance.callbackLock);
    shell.instance.onActivation = [platform] {
      if (platform.slots.wakeFromThread != nullptr) platform.slots.wakeFromThread(platform.context);
    };
  }
  if (shell.startup->onPlatform) shell.startup->onPlatform(platform, host);
  const ui::PlatformError result = ui::runRuntimeOnPlatform(run);
  {
    std::lock_guard hold(shell.instance.callbackLock);
    shell.instance.onActivation = nullptr;
  }
  ui::installPanicLogConfig(nullptr);

  // 20. The platform goes last (the host with it).
  if (linux != nullptr) ui::host_gtk::teardownLinuxPlatform(linux);
  return result;
}

}  // namespace app::shell
