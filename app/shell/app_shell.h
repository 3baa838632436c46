// The application's shell record and the start-up context: what appMain composes for the life
// of the process, and what the process entry hands it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/base/state_allocator.h"
#include "app/shell/bridge_table.h"
#include "app/shell/environment.h"
#include "app/shell/renderer_connection.h"
#include "app/shell/single_instance.h"
#include "app/shell/store_leases.h"
#include "engine/core/duvadavaz_abi.h"
#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/runtime_state.h"

namespace ui::null_platform {
struct NullPlatformState;
}
namespace ui::host_gtk {
struct Host;
}

namespace app::shell {

struct AppShellState;

// What the process entry hands appMain.
struct StartupContext {
  Environment environment;
  std::vector<std::string> arguments;  // argv as given, the program first
  // The live platform is Linux; a caller that sets this runs the runtime on the given null
  // platform instead (headless runs and tests; the caller owns and tears it down).
  ui::null_platform::NullPlatformState* nullPlatform = nullptr;
  std::string executablePath;  // empty: /proc/self/exe
  // Seams for tests on the UI thread: after the shell is composed (before the run), and after
  // the run returned (before the teardown).
  std::function<void(AppShellState&)> onComposed;
  std::function<void(AppShellState&)> onFinished;
  // When the platform exists, before the runtime starts; host is the GTK host of a live run.
  std::function<void(const ui::PlatformInterface&, ui::host_gtk::Host* host)> onPlatform;
  // Tests on the null platform: feeds the started runtime its events on the UI thread in place
  // of the platform's loop (app_start first, app_shutdown last), as a replay does.
  std::function<ui::PlatformError(ui::RuntimeState&, const ui::HostDescriptor&)> driveRun;
  // Tests: the engine's entry table for a version (a scripted table); null: the engine's own.
  const DuvadAvazAbi* (*engineAbi)(std::uint32_t version) = nullptr;
  // Tests: the allocator the MCP management record is made from; null: the process allocator.
  const StateAllocator* mcpAllocator = nullptr;
};


struct AppShellState {
  const StartupContext* startup = nullptr;
  std::string localSkillRoot;
  std::string archivePython, archiveHelper;
  bool archiveOverride = false;
  std::string stateRoot;
  StoreFolders folders;
  std::string homeFolder;
  bool requirePrimary = false;
  InstanceIdentity identity{};
  SingleInstanceGuard instance;
  std::string assetFolder;  // the located front end ("frontend/dist" for the development URL)
  bool developmentFrontEnd = false;
  StoreStartup stores;
  std::unique_ptr<RendererConnection> connection;
  std::unique_ptr<struct ComposedApplication> app;  // what the on-start composition makes
  ui::host_gtk::Host* host = nullptr;  // the GTK host of a live run (its window's maximize), else null
  ui::HostDescriptor descriptor{};
  bool replayRoot = false;  // the state root is a throw-away folder of a session replay
  std::atomic<int> shutdownCalls{0};
  // A SIGTERM, SIGINT or SIGHUP that arrived while the window was up, until the loop takes it and
  // closes the application as the window's close does (0: none, -1: that close is under way).
  std::atomic<int> endingSignal{0};
  // A signal that came while that close was under way (0: none): when the close fails, it is
  // tried again for this one.
  std::atomic<int> signalDuringClose{0};
};

// The front end as the host loads it: the development URL when DUREZI_ZAD_FRONTEND_URL is set
// and not empty, else the packaged assets under the located folder served as "orbel://app".
ui::PlatformError locateFrontend(void* context, const ui::HostDescriptor* descriptor, ui::WindowSource* out);

// The front-end folder next to the executable: the first candidate holding index.html.
std::expected<std::string, Error> findFrontendFolder(std::string_view executablePath);

// The main window's icon, found among the same installed folders as the front end; when none
// holds it, the relative path itself (taken from the current folder, and without an icon when it
// is not there either).
inline constexpr std::string_view kWindowIconRelative = "assets/icons/app-icon.png";
std::string findWindowIcon(std::string_view executablePath);

}  // namespace app::shell
