// The platform services as the application holds them once the runtime has started it: the
// copied platform operations, the clocks and timers its coordinators are handed, and the host
// operations of the window-chrome, event and link methods.
//
// AppHostServices is filled by the on-start composition (copied from the running runtime) and
// lives in the shell record; every callback here takes it as its context. While `available` is
// 0 (before the composition, after the shutdown) each operation does nothing and reports
// failure: RuntimeUnavailable, or UnsupportedService when the platform lacks the operation.
//
// Wake tags: every timer of the application is a one-shot platform timer whose id is a WakeTag,
// eight ASCII letters read from the most significant byte down.
//
// Linux: the monotonic clocks read CLOCK_MONOTONIC and the wall clocks CLOCK_REALTIME; the main
// thread is the thread that composed the services (pthread_equal); the effects wake is the
// platform's cross-thread wake (wakeFromThread), which the runtime turns into one effects_wake
// event. UI thread only, except the wake, the clocks and isMainThread.
#pragma once

#include <pthread.h>

#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/tasks/runtime/task_runtime.h"
#include "ui/runtime/platform_interface.h"

namespace ui {
struct RuntimeState;
}
namespace ui::bridge {
struct WindowShell;
struct WindowRecord;
}

namespace app::shell {

[[nodiscard]] constexpr std::uint64_t wakeTag(std::string_view letters) noexcept {
  std::uint64_t tag = 0;
  for (std::size_t i = 0; i < 8; ++i) tag = (tag << 8) | static_cast<std::uint8_t>(i < letters.size() ? letters[i] : 0);
  return tag;
}
inline constexpr std::uint64_t kAccountRefreshTag = wakeTag("QZACCTRF");
inline constexpr std::uint64_t kMcpCatalogTag = wakeTag("QZMCPCAT");
inline constexpr std::uint64_t kMcpOAuthRefreshTag = wakeTag("QZMCPOAU");
inline constexpr std::uint64_t kScheduleTickTag = wakeTag("QZSCHDTK");
inline constexpr std::uint64_t kRevisionRetryTag = wakeTag("QZREVRYR");

// How the host maximizes and restores a window, where it can (the GTK host); absent, the shell's
// own record of the window's state is toggled. `maximizedState` answers 1 (maximized), 0, or -1
// when the host has no such window (it is gone while the shell still holds its record).
struct WindowMaximizer {
  void* context = nullptr;
  int (*maximizedState)(void* context, std::uint64_t windowId) noexcept = nullptr;
  bool (*setMaximized)(void* context, std::uint64_t windowId, bool maximized) noexcept = nullptr;
};

struct AppHostServices {
  IoInterface io;
  ui::RuntimeState* runtime = nullptr;
  ui::PlatformInterface platform{};  // copied from the runtime by the composition
  std::uint8_t available = 0;        // 1 while the host runs
  pthread_t mainThread{};
  bool mainThreadSet = false;
  WindowMaximizer maximizer;
};

// The runtime's window table (the attached router's shell) and its record of window 1, or null.
[[nodiscard]] ui::bridge::WindowShell* windowShellOf(ui::RuntimeState& runtime) noexcept;
[[nodiscard]] ui::bridge::WindowRecord* mainWindowRecordOf(ui::RuntimeState& runtime) noexcept;

// Binds the services to the running runtime on the calling (UI) thread: its platform copied,
// the thread recorded, available set.
void bindHostServices(AppHostServices& services, ui::RuntimeState& runtime) noexcept;

// ---- clocks ----
// Both clocks read nothing and answer not valid without services or while they are not
// available.
// CLOCK_MONOTONIC in milliseconds; 0 when it cannot be read, and then still valid.
[[nodiscard]] ClockReading monotonicMillis(void* services) noexcept;
// CLOCK_REALTIME in whole seconds; invalid before 1970 or past the largest signed 64-bit count.
[[nodiscard]] ClockReading wallClockSeconds(void* services) noexcept;
// CLOCK_MONOTONIC in nanoseconds; 0 when unreadable.
[[nodiscard]] std::uint64_t hostMonotonicNanos(void* services) noexcept;
// True on the thread that bound the services.
[[nodiscard]] bool isMainThread(const AppHostServices& services) noexcept;

// ---- timers ----
// The delay until a deadline (1 unit when it has passed), armed as "QZMCPCAT" (deadline in
// monotonic milliseconds) or "QZSCHDTK" (deadline in wall-clock seconds); false when the clock is
// invalid, the delay in nanoseconds overflows, or the platform refuses.
[[nodiscard]] bool armMcpCatalogTimer(void* services, std::uint64_t deadlineMs) noexcept;
void cancelMcpCatalogTimer(void* services) noexcept;
[[nodiscard]] bool armScheduleTickTimer(void* services, std::uint64_t deadlineSeconds) noexcept;
void cancelScheduleTickTimer(void* services) noexcept;

// ---- host operations ----
// The effects wake: one effects_wake event follows.
[[nodiscard]] std::expected<void, Error> requestMainLoopWake(const AppHostServices& services) noexcept;
// The detail must be one JSON value with only whitespace around it (InvalidJsonEventDetail).
[[nodiscard]] std::expected<void, Error> emitWindowEvent(const AppHostServices& services, std::uint64_t windowId,
                                                         std::string_view name, std::string_view detail) noexcept;
[[nodiscard]] std::expected<void, Error> armTimer(const AppHostServices& services, std::uint64_t tag,
                                                  std::uint64_t delayNs, bool repeat) noexcept;
// RuntimeUnavailable while the services are not available, UnsupportedService without the
// platform's operation, else the platform's answer. Callers that only clean up may ignore it.
std::expected<void, Error> cancelTimer(const AppHostServices& services, std::uint64_t tag) noexcept;
[[nodiscard]] std::expected<void, Error> openUrl(const AppHostServices& services, std::string_view url) noexcept;
// An absolute path (leading "/") opened as a folder: InvalidPath otherwise, NotDir for a file; the
// caller closes the descriptor.
[[nodiscard]] std::expected<int, Error> openDirectory(const AppHostServices& services, std::string_view path) noexcept;
// Random bytes from the I/O interface's source; false when it fails.
[[nodiscard]] bool fillRandomBytes(const AppHostServices& services, void* buffer, std::size_t length) noexcept;

// The page's title-bar geometry: the fixed top inset, the side and bottom insets and the caption
// buttons from the platform's window frame, and the window's maximized state.
struct ChromeState {
  double top = 40.0, left = 0, bottom = 0, right = 0;
  double x = 0, y = 0, width = 0, height = 0;
  bool rendererControls = false;
  bool maximized = false;
};
// Window 1 only (WindowIdentityMismatch); RuntimeUnavailable; WindowUnavailable when window 1 is
// missing or closed, or its host window is gone. `maximizedFirst` reads the maximized state before the frame.
[[nodiscard]] std::expected<ChromeState, Error> readChromeState(const AppHostServices& services, std::uint64_t windowId,
                                                                bool maximizedFirst) noexcept;

enum class ChromeAction : std::uint8_t { minimize = 0, toggle_maximize = 1, close = 2 };
// Window 1 only; RuntimeUnavailable, WindowUnavailable, WindowHidden (the window is in the
// tray); close acts as the user's close (SystemWebViewUserCloseFailed), minimize goes through
// the platform (WindowNotFound, UnsupportedService).
[[nodiscard]] std::expected<void, Error> controlWindowChrome(const AppHostServices& services, std::uint64_t windowId,
                                                             ChromeAction action) noexcept;

// A platform failure as the application error of the same name; IoFailed when the application
// has no error of that name.
[[nodiscard]] Error appErrorOf(ui::PlatformError error) noexcept;
// The other way, for the runtime's callbacks: the platform error of the same name, else the
// application's number as it is (the callbacks log the application's name themselves).
[[nodiscard]] ui::PlatformError platformErrorOf(Error error) noexcept;

}  // namespace app::shell
