/*
 * Puts the platform's clocks, timers, wakes, window events, URL and folder opening, random bytes
 * and window chrome behind one AppHostServices record. bindHostServices ties that record to a
 * runtime and to the calling thread; the calls that need the platform then check the record before
 * they go through its function slots. The functions taking a void* are callback forms whose
 * context, where it is read, is that same record. The chrome functions serve window 1 alone and
 * combine what the host reports with the record kept in the runtime's window shell. Platform
 * failures that are passed on become application errors by name.
 */
#include "app/shell/host_services.h"

#include <time.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "app/snapshot/scheduled_timing.h"
#include "ui/bridge/window_events.h"
#include "ui/bridge/window_shell.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/runtime_state.h"

namespace app::shell {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// The cast is unchecked, so whoever registers one of the void* callbacks must pass an
// AppHostServices pointer or null.
const AppHostServices* servicesOf(void* context) noexcept { return static_cast<const AppHostServices*>(context); }

bool readClock(clockid_t id, timespec& ts) noexcept { return clock_gettime(id, &ts) == 0; }

// Zero stands for a clock that could not be read. Otherwise seconds and nanoseconds are joined, so
// 2 s and 5 ns give 2,000,000,005.
std::uint64_t monotonicNow() noexcept {
  timespec ts{};
  if (!readClock(CLOCK_MONOTONIC, ts) || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(ts.tv_nsec);
}

bool usable(const AppHostServices* s) noexcept { return s != nullptr && s->available != 0; }

// The delay to a deadline in the clock's own unit (1 when it has passed), in nanoseconds; none
// when that overflows.
std::optional<std::uint64_t> delayNs(std::uint64_t now, std::uint64_t deadline, std::uint64_t unitNs) noexcept {
  // A deadline equal to now counts as passed too. The answer is one unit rather than zero: with
  // now and deadline both 100 in milliseconds, the delay is 1,000,000 ns.
  const std::uint64_t delay = deadline > now ? deadline - now : 1;
  // Dividing first keeps the check itself from overflowing. With seconds as the unit, the largest
  // delay that passes is 18,446,744,073.
  if (delay > kMaxU64 / unitNs) return std::nullopt;
  return delay * unitNs;
}

ui::bridge::WindowRecord* mainWindowRecord(const AppHostServices& s) noexcept {
  return s.runtime != nullptr ? mainWindowRecordOf(*s.runtime) : nullptr;
}

std::expected<void, Error> fromPlatform(ui::PlatformError e) noexcept {
  if (!ui::failed(e)) return {};
  return std::unexpected(appErrorOf(e));
}

// The host window's maximized state; none when the host window is gone. Without a host
// maximizer the shell's record stands for the host window.
std::optional<bool> readMaximized(const AppHostServices& s, const ui::bridge::WindowRecord& record) noexcept {
  if (s.maximizer.maximizedState == nullptr) return record.maximized;
  const int state = s.maximizer.maximizedState(s.maximizer.context, 1);
  // A negative answer means the window is gone, 1 means maximized, and any other value counts as
  // not maximized.
  if (state < 0) return std::nullopt;
  return state == 1;
}

}  // namespace

ui::bridge::WindowShell* windowShellOf(ui::RuntimeState& runtime) noexcept {
  ui::bridge::BridgeRouter* router = ui::attachedBridgeRouter(runtime);
  return router != nullptr ? router->shell.get() : nullptr;
}

// The pointer leads into the shell's own array, so a write through it changes the state the shell
// keeps; controlWindowChrome relies on this.
ui::bridge::WindowRecord* mainWindowRecordOf(ui::RuntimeState& runtime) noexcept {
  ui::bridge::WindowShell* shell = windowShellOf(runtime);
  if (shell == nullptr) return nullptr;
  // Only the first sixteen records are looked at, which is all a shell holds.
  for (std::size_t i = 0; i < shell->windowCount && i < ui::bridge::kMaxShellWindows; ++i)
    if (shell->windows[i].id == 1) return &shell->windows[i];
  return nullptr;
}

// Call this on the thread that is to count as the main one: pthread_self() is recorded here, and
// isMainThread compares against it afterwards.
void bindHostServices(AppHostServices& services, ui::RuntimeState& runtime) noexcept {
  services.runtime = &runtime;
  services.platform = runtime.options.platform;
  services.mainThread = pthread_self();
  services.mainThreadSet = true;
  services.available = 1;
}

// Rounds down to whole milliseconds, so 1,999,999 ns reads as 1.
ClockReading monotonicMillis(void* context) noexcept {
  if (!usable(servicesOf(context))) return {};
  return {monotonicNow() / 1'000'000, true};
}

ClockReading wallClockSeconds(void* context) noexcept {
  if (!usable(servicesOf(context))) return {};
  timespec ts{};
  if (!readClock(CLOCK_REALTIME, ts) || ts.tv_sec < 0) return {};
  return {static_cast<std::uint64_t>(ts.tv_sec), true};
}

std::uint64_t hostMonotonicNanos(void*) noexcept { return monotonicNow(); }

// The separate flag is needed because pthread_t has no portable value meaning "no thread"; without
// a recorded thread the answer is false.
bool isMainThread(const AppHostServices& services) noexcept {
  return services.mainThreadSet && pthread_equal(services.mainThread, pthread_self()) != 0;
}

// The deadline is a point on the monotonic clock, not a duration. At 5,000 ms a deadline of 5,250
// arms a one-shot timer of 250,000,000 ns. False means that nothing was armed.
bool armMcpCatalogTimer(void* context, std::uint64_t deadlineMs) noexcept {
  const AppHostServices* s = servicesOf(context);
  if (!usable(s)) return false;
  const auto delay = delayNs(monotonicMillis(context).value, deadlineMs, 1'000'000);
  return delay && armTimer(*s, kMcpCatalogTag, *delay, false).has_value();
}

void cancelMcpCatalogTimer(void* context) noexcept {
  // Only null needs a check here, since cancelTimer refuses an unavailable record itself. Its
  // result is dropped because the callback has no way to report it.
  if (const AppHostServices* s = servicesOf(context)) (void)cancelTimer(*s, kMcpCatalogTag);
}

bool armScheduleTickTimer(void* context, std::uint64_t deadlineSeconds) noexcept {
  const AppHostServices* s = servicesOf(context);
  if (!usable(s)) return false;
  const ClockReading now = wallClockSeconds(context);
  // An unread clock must stop here: taken as zero, it would make an ordinary wall-clock deadline
  // look decades away.
  if (!now.valid) return false;
  // A deadline whose delay does not fit in nanoseconds is refused, as before the cap below.
  if (!delayNs(now.value, deadlineSeconds, 1'000'000'000)) return false;
  // The timer counts real time while the deadline is on the wall clock: it wakes at least every
  // kScheduleTickWatchSeconds, and the tick then takes back next runs a clock set back left ahead.
  const std::uint64_t capped =
      deadlineSeconds > now.value ? now.value + std::min(deadlineSeconds - now.value, snapshot::kScheduleTickWatchSeconds)
                                  : deadlineSeconds;
  // The capped value never exceeds a future deadline, so adding to now cannot overflow. A deadline
  // already reached passes through unchanged and becomes a delay of one second. When the cap
  // applies, the timer fires before the deadline itself.
  const auto delay = delayNs(now.value, capped, 1'000'000'000);
  return delay && armTimer(*s, kScheduleTickTag, *delay, false).has_value();
}

void cancelScheduleTickTimer(void* context) noexcept {
  if (const AppHostServices* s = servicesOf(context)) (void)cancelTimer(*s, kScheduleTickTag);
}

std::expected<void, Error> requestMainLoopWake(const AppHostServices& s) noexcept {
  if (s.available == 0) return std::unexpected(Error::RuntimeUnavailable);
  if (s.platform.slots.wakeFromThread == nullptr) return std::unexpected(Error::UnsupportedService);
  return fromPlatform(s.platform.slots.wakeFromThread(s.platform.context));
}

std::expected<void, Error> emitWindowEvent(const AppHostServices& s, std::uint64_t windowId, std::string_view name,
                                           std::string_view detail) noexcept {
  // Whitespace may stand before the value as well as after it.
  std::size_t lead = 0;
  while (lead < detail.size() && std::string_view(" \t\n\v\f\r").find(detail[lead]) != std::string_view::npos) ++lead;
  // This only moves the start of the view, so nothing is copied: "  {}" is checked and sent as
  // "{}". A detail of nothing but whitespace reaches the check empty.
  detail.remove_prefix(lead);
  // The detail is judged before the runtime, so a malformed one gets InvalidJsonEventDetail even
  // when no runtime is available.
  if (!ui::bridge::isWindowEventDetail(detail)) return std::unexpected(Error::InvalidJsonEventDetail);
  if (s.runtime == nullptr || s.available == 0) return std::unexpected(Error::RuntimeUnavailable);
  return fromPlatform(ui::bridge::emitWindowEvent(*s.runtime, windowId, name, detail));
}

// The delay is in nanoseconds, and the tag is what cancelTimer later needs to name the same timer.
// An unavailable record is reported ahead of a platform that has no timer slot.
std::expected<void, Error> armTimer(const AppHostServices& s, std::uint64_t tag, std::uint64_t delayNs,
                                    bool repeat) noexcept {
  if (s.available == 0) return std::unexpected(Error::RuntimeUnavailable);
  if (s.platform.slots.setTimer == nullptr) return std::unexpected(Error::UnsupportedService);
  return fromPlatform(s.platform.slots.setTimer(s.platform.context, tag, delayNs, repeat));
}

std::expected<void, Error> cancelTimer(const AppHostServices& s, std::uint64_t tag) noexcept {
  if (s.available == 0) return std::unexpected(Error::RuntimeUnavailable);
  if (s.platform.slots.cancelTimer == nullptr) return std::unexpected(Error::UnsupportedService);
  return fromPlatform(s.platform.slots.cancelTimer(s.platform.context, tag));
}

std::expected<void, Error> openUrl(const AppHostServices& s, std::string_view url) noexcept {
  if (s.available == 0) return std::unexpected(Error::RuntimeUnavailable);
  if (s.platform.slots.openUrl == nullptr) return std::unexpected(Error::UnsupportedService);
  return fromPlatform(s.platform.slots.openUrl(s.platform.context, ui::Text(url)));
}

// Takes absolute paths only, which makes the current-directory base irrelevant to the lookup. The
// kind is read before opening, so a regular file is answered with NotDir. On success the open
// descriptor passes to the caller; nothing here closes it.
std::expected<int, Error> openDirectory(const AppHostServices& s, std::string_view path) noexcept {
  if (path.empty() || path.front() != '/') return std::unexpected(Error::InvalidPath);
  if (s.io.operations == nullptr) return std::unexpected(Error::RuntimeUnavailable);
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  const ui::PlatformError st = s.io.operations->statAt(s.io.context, kIoCurrentDirectory, Text(path), &kind, &size);
  if (ui::failed(st)) return std::unexpected(appErrorOf(st));
  if (kind != EntryKind::directory) return std::unexpected(Error::NotDir);
  int fd = -1;
  const ui::PlatformError e = s.io.operations->openDirectoryAt(s.io.context, kIoCurrentDirectory, Text(path), &fd);
  if (ui::failed(e)) return std::unexpected(appErrorOf(e));
  return fd;
}

// On false the buffer must not be used as random data. Unlike the timer calls, this depends on the
// io table alone and not on the available flag.
bool fillRandomBytes(const AppHostServices& s, void* buffer, std::size_t length) noexcept {
  if (s.io.operations == nullptr || s.io.operations->randomBytes == nullptr) return false;
  return !ui::failed(s.io.operations->randomBytes(s.io.context, buffer, length));
}

// maximizedFirst only chooses which of the two host reads, maximized state or frame, comes first;
// both must succeed whichever order is used.
std::expected<ChromeState, Error> readChromeState(const AppHostServices& s, std::uint64_t windowId,
                                                  bool maximizedFirst) noexcept {
  if (s.runtime == nullptr || s.available == 0) return std::unexpected(Error::RuntimeUnavailable);
  if (windowId != 1) return std::unexpected(Error::WindowIdentityMismatch);
  const ui::bridge::WindowRecord* record = mainWindowRecord(s);
  if (record == nullptr || !record->open) return std::unexpected(Error::WindowUnavailable);
  ChromeState state;
  // The platform's frame read answers zeros and no error for a window it does not know: a host
  // window that is gone shows in its maximized state.
  std::optional<bool> maximized;
  if (maximizedFirst) maximized = readMaximized(s, *record);
  ui::WindowMetrics frame{};
  // A platform without this slot is not an error: the frame then keeps its zeros, and so do the
  // insets, position and size in the answer.
  if (s.platform.slots.getWindowFrame != nullptr &&
      ui::failed(s.platform.slots.getWindowFrame(s.platform.context, 1, &frame)))
    return std::unexpected(Error::WindowUnavailable);
  if (!maximizedFirst) maximized = readMaximized(s, *record);
  if (!maximized) return std::unexpected(Error::WindowUnavailable);
  state.maximized = *maximized;
  // The insets are picked by index, not in sequence: 3 is left, 2 is bottom and 1 is right.
  // values[0] is not carried over.
  state.left = frame.values[3];
  state.bottom = frame.values[2];
  state.right = frame.values[1];
  state.x = frame.values[4];
  state.y = frame.values[5];
  state.width = frame.values[6];
  state.height = frame.values[7];
  state.rendererControls = true;
  return state;
}

std::expected<void, Error> controlWindowChrome(const AppHostServices& s, std::uint64_t windowId,
                                               ChromeAction action) noexcept {
  if (s.runtime == nullptr || s.available == 0) return std::unexpected(Error::RuntimeUnavailable);
  if (windowId != 1) return std::unexpected(Error::WindowIdentityMismatch);
  ui::bridge::WindowRecord* record = mainWindowRecord(s);
  if (record == nullptr || !record->open) return std::unexpected(Error::WindowUnavailable);
  // A hidden window refuses every action, close and minimize included.
  if (record->hidden) return std::unexpected(Error::WindowHidden);
  switch (action) {
    case ChromeAction::close: {
      // The maximized value itself is not used; the read serves to find out whether the host
      // window still exists before it is hidden or closed.
      if (!readMaximized(s, *record)) return std::unexpected(Error::WindowUnavailable);
      // The user's close follows the main window's close policy: "hide" (set while a tray can
      // bring the window back) hides it, "quit" closes it.
      if (s.runtime->options.mainWindow.hideOnClose) {
        if (s.platform.slots.hideWindow == nullptr || ui::failed(s.platform.slots.hideWindow(s.platform.context, 1)))
          return std::unexpected(Error::SystemWebViewUserCloseFailed);
        // Marked only after the platform has hidden the window, so a failed hide leaves the window
        // controllable. From here on, further actions get WindowHidden while the mark stands.
        record->hidden = true;
        return {};
      }
      if (s.platform.slots.closeWindow == nullptr ||
          ui::failed(s.platform.slots.closeWindow(s.platform.context, 1)))
        return std::unexpected(Error::SystemWebViewUserCloseFailed);
      return {};
    }
    case ChromeAction::toggle_maximize: {
      const std::optional<bool> state = readMaximized(s, *record);
      if (!state) return std::unexpected(Error::WindowUnavailable);
      const bool maximized = *state;
      // The target is the opposite of what the host reported, not of the record. A refused change
      // returns before the record is touched. With no setter, the toggle happens in the record
      // alone.
      if (s.maximizer.setMaximized != nullptr && !s.maximizer.setMaximized(s.maximizer.context, 1, !maximized))
        return std::unexpected(Error::WindowUnavailable);
      // The platform reports the new state with the window's next frame; the record holds it
      // until then.
      record->maximized = !maximized;
      return {};
    }
    case ChromeAction::minimize: {
      if (s.platform.slots.minimizeWindow == nullptr) return std::unexpected(Error::UnsupportedService);
      return fromPlatform(s.platform.slots.minimizeWindow(s.platform.context, 1));
    }
  }
  // Reached only by an action value outside the three cases, such as one cast from an integer.
  return std::unexpected(Error::InvalidBridgePayload);
}

Error appErrorOf(ui::PlatformError error) noexcept {
  // The two tables agree on names, not always on numbers: match by name.
  const std::string_view name = ui::platformErrorName(error);
// Expands to one name comparison for each entry of the application's table and ignores the entry's
// number. A platform error whose name has no counterpart there falls through to IoFailed.
#define APP_ERROR_BY_NAME(errorName_, number) \
  if (name == #errorName_) return Error::errorName_;
  APP_ERRORS(APP_ERROR_BY_NAME)
#undef APP_ERROR_BY_NAME
  return Error::IoFailed;
}

// The reverse of appErrorOf, again by name, but with a different fallback: an error the platform
// table does not name keeps its own number, cast to PlatformError, instead of collapsing into one
// general code.
ui::PlatformError platformErrorOf(Error error) noexcept {
  const std::string_view name = errorName(error);
#define UI_ERROR_BY_NAME(errorName_, number) \
  if (name == #errorName_) return ui::PlatformError::errorName_;
  UI_PLATFORM_ERRORS(UI_ERROR_BY_NAME)
#undef UI_ERROR_BY_NAME
  return static_cast<ui::PlatformError>(errorNumber(error));
}

}  // namespace app::shell
