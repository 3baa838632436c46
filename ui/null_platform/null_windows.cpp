/*
 * Plays the window system in memory: a table of window entries in the shared state, slot functions
 * that change it, and a run function that feeds events to the application's callback. Running
 * sends a fixed script of start, surface, window and frame events, then, in looping mode, whatever
 * arrives until quit, then shutdown. Other threads reach the loop through queues and counters
 * guarded by loopMutex and announced on loopWake. The post functions copy their texts, and the
 * loop points the event at those copies just before delivery. Window operations write their
 * outcome to a log, and one-shot failure flags let a test force an error.
 */
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "ui/image/image_decode.h"
#include "ui/null_platform/internal/null_internal.h"
#include "ui/null_platform/null_platform.h"

namespace ui::null_platform {

// Takes the whole text or nothing: a text longer than N returns false and leaves the old content
// in place. A text of exactly N bytes fits, because the length is kept apart and no terminator is
// written.
template <std::size_t N>
bool Store<N>::assign(std::string_view text) noexcept {
  if (text.size() > N) return false;
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!text.empty()) std::memcpy(bytes, text.data(), text.size());
  length = text.size();
  return true;
}
// The body of assign is in this source file, so every capacity used elsewhere needs an
// instantiation here, or the program won't link.
template struct Store<32>;
template struct Store<64>;
template struct Store<128>;
template struct Store<256>;
template struct Store<1024>;
template struct Store<4096>;
template struct Store<8192>;
template struct Store<kBridgeReplyCapacity>;
template struct Store<kClipboardCapacity>;

std::string idText(std::uint64_t id) { return std::to_string(id); }

// Takes loopMutex itself for the append, so callers come here without holding it.
void logOperation(NullPlatformState& state, std::string line) {
  std::lock_guard lock(state.loopMutex);
  state.operationLog.push_back(std::move(line));
}

// Appends a line such as "closeWindow 2 -> " followed by the error's name, then hands the error
// back unchanged, so a slot can log and return in one statement.
PlatformError logged(NullPlatformState& state, std::string_view operation, std::string_view args, PlatformError e) {
  std::string line(operation);
  if (!args.empty()) {
    line += ' ';
    line += args;
  }
  line += " -> ";
  line += platformErrorName(e);
  logOperation(state, std::move(line));
  return e;
}

// Closed windows stay in the table and are found too, so a caller that needs an open one must look
// at the open flag. The pointer leads into the table and shouldn't be kept across createWindow,
// which can move entries.
WindowEntry* findWindow(NullPlatformState& state, std::uint64_t id) noexcept {
  for (std::size_t i = 0; i < state.windowCount; ++i) {
    if (state.windows[i].id == id) return &state.windows[i];
  }
  return nullptr;
}

// Window 1 counts as open even before it has an entry. Once the entry exists, its open flag
// decides, so a closed window 1 gives false.
bool windowPresentAndOpen(NullPlatformState& state, std::uint64_t id) noexcept {
  const WindowEntry* w = findWindow(state, id);
  if (w != nullptr) return w->open;
  return id == 1;
}

// One counter stamps first frames and showings alike, so comparing two stamps tells which happened
// first. The increment comes before the read, which keeps 0 free to mean "not yet".
std::uint64_t nextSequence(NullPlatformState& state) noexcept { return ++state.sequence; }

// The window must be an entry of this table: the loop clears its flag with the others, and only
// the line after it sets the flag again.
void focusOnly(NullPlatformState& state, WindowEntry& window) noexcept {
  for (std::size_t i = 0; i < state.windowCount; ++i) state.windows[i].focused = false;
  window.focused = true;
}

// Moves the survivors forward in place and keeps their order. With views of windows 1, 2, 1 and
// windowId 2, the third is copied into the second slot and the count becomes 2. Slots past the new
// count keep old data and must not be read.
void removeViewsOfWindow(NullPlatformState& state, std::uint64_t windowId) noexcept {
  std::size_t kept = 0;
  for (std::size_t i = 0; i < state.viewCount; ++i) {
    if (state.views[i].windowId != windowId) state.views[kept++] = state.views[i];
  }
  state.viewCount = kept;
  kept = 0;
  for (std::size_t i = 0; i < state.webViewCount; ++i) {
    if (state.webViews[i].windowId != windowId) state.webViews[kept++] = state.webViews[i];
  }
  state.webViewCount = kept;
}

// Reveals a window of visibility mode 1, which waits for its first frame. The frame is stamped
// before the showing, so firstFrameAt is lower than shownAt. Later frames change neither stamp
// while the window stays shown, and a hidden window isn't brought back by a frame.
void noteFirstFrame(NullPlatformState& state, std::uint64_t windowId) noexcept {
  WindowEntry* w = findWindow(state, windowId);
  if (w == nullptr) return;
  if (w->firstFrameAt == 0) w->firstFrameAt = nextSequence(state);
  if (!w->hidden && !w->shown && w->visibilityMode == 1) {
    w->shown = true;
    w->shownAt = nextSequence(state);
    if (w->activateOnShow) focusOnly(state, *w);
  }
}

namespace {

// Nanoseconds on a clock that setting the system time doesn't move; 2 s and 5 ns give
// 2,000,000,005. The dueNs of a timer has to come from the same clock, as the loop compares the
// two directly.
std::uint64_t monotonicNs() noexcept {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

// The title a window of the script announces.
Text scriptTitle(const NullPlatformState& s, const WindowOptions& w) noexcept {
  // The first title that isn't empty wins, from the window's own down to the application name,
  // which is returned even when empty.
  if (!w.title.empty()) return w.title;
  if (!s.config.windowTitle.empty()) return s.config.windowTitle;
  if (!s.config.startupWindow.title.empty()) return s.config.startupWindow.title;
  return s.config.applicationName;
}

// The label and title in the payload only refer to their sources, so defaultLabel must outlive the
// delivery; the callers pass literals. Only the first window can be announced as focused, and only
// with visibility mode 0 and focusOnShow.
PlatformEvent windowFrameEvent(const NullPlatformState& s, const WindowOptions& w, std::uint64_t id,
                               std::string_view defaultLabel, bool first) noexcept {
  PlatformEvent e = makePlatformEvent(PlatformEventKind::window_frame_changed);
  WindowFramePayload& p = e.payload.windowFrame;
  p.id = id;
  p.label = w.label.empty() ? Text(defaultLabel) : w.label;
  p.title = scriptTitle(s, w);
  p.frame = w.frame;
  p.scaleFactor = s.config.initialSurface.scaleFactor;
  p.open = true;
  p.focused = first && w.visibilityMode == 0 && w.focusOnShow;
  p.hidden = w.visibilityMode == 2;
  return e;
}

// Looping mode: delivers what arrives until quit. Answers the first callback error.
PlatformError loop(NullPlatformState& s, PlatformEventCallback callback, void* userData) {
  // Each pass picks at most one event under the lock and delivers it with the lock released. The
  // order of preference is quit, posted events, wakes, frames, fired timers, then due timers, so a
  // steady stream of posted events holds timers back.
  for (;;) {
    std::unique_lock lock(s.loopMutex);
    std::uint64_t now = monotonicNs();
    // The largest value stands for "no active timer". It can't pass the due test below and selects
    // the plain 50 ms wait.
    std::uint64_t nextDue = UINT64_MAX;
    for (std::size_t i = 0; i < s.timerCount; ++i) {
      if (s.timers[i].active) nextDue = std::min(nextDue, s.timers[i].dueNs);
    }
    const bool ready = !s.posted.empty() || s.wakesDelivered < s.wakeRequests.load() ||
                       s.framesDelivered < s.frameRequests.load() || !s.firedTimers.empty() || nextDue <= now ||
                       s.quitRequested.load();
    if (!ready) {
      // After the wait everything is tested again from the top, so an early or spurious wake does
      // no harm. The subtraction can't wrap, because a timer with nextDue <= now would have made
      // the loop ready.
      if (nextDue == UINT64_MAX) {
        s.loopWake.wait_for(lock, std::chrono::milliseconds(50));
      } else {
        s.loopWake.wait_for(lock, std::chrono::nanoseconds(nextDue - now));
      }
      continue;
    }
    // Quit goes first: events still queued are dropped and the run goes on to app_shutdown.
    if (s.quitRequested.load()) return PlatformError::Success;
    PlatformEvent event;
    // Declared at this level because the event's texts point into these strings, which have to
    // live until the callback has returned.
    PostedEvent posted;
    if (!s.posted.empty()) {
      posted = std::move(s.posted.front());
      s.posted.pop_front();
      // The texts moved with the strings; point the payload at the copies now held here.
      event = posted.event;
      // The indexes must match the order in which the post functions fill texts, for example
      // bytes, origin, label for a bridge message. An event without texts, such as a tray action,
      // takes the default.
      switch (event.eventKind()) {
        case PlatformEventKind::bridge_message:
          event.payload.bridgeMessage.bytes = Text(posted.texts[0]);
          event.payload.bridgeMessage.origin = Text(posted.texts[1]);
          event.payload.bridgeMessage.webviewLabel = Text(posted.texts[2]);
          break;
        case PlatformEventKind::menu_command: event.payload.menuCommand.name = Text(posted.texts[0]); break;
        case PlatformEventKind::notification_command:
          event.payload.notificationCommand.name = Text(posted.texts[0]);
          break;
        case PlatformEventKind::tray_command: event.payload.trayCommand.name = Text(posted.texts[0]); break;
        case PlatformEventKind::window_focused: event.payload.windowFocused.label = Text(posted.texts[0]); break;
        case PlatformEventKind::window_frame_changed:
          event.payload.windowFrame.label = Text(posted.texts[0]);
          event.payload.windowFrame.title = Text(posted.texts[1]);
          break;
        default: break;
      }
    } else if (s.wakesDelivered < s.wakeRequests.load()) {
      // Requests are counted, not merged: with 3 requests and 1 delivered, the next two passes
      // bring one wake each.
      ++s.wakesDelivered;
      event = makePlatformEvent(PlatformEventKind::wake);
    } else if (s.framesDelivered < s.frameRequests.load()) {
      ++s.framesDelivered;
      event = makePlatformEvent(PlatformEventKind::frame_requested);
    } else {
      // A timer fired by hand goes before those that are due. Its id is delivered even if no
      // active entry has it; a matching entry is rearmed or switched off just as if it had come
      // due. Among due timers the first in the table goes first, not the one that has waited
      // longest.
      std::uint64_t id = 0;
      bool found = false;
      if (!s.firedTimers.empty()) {
        id = s.firedTimers.front();
        s.firedTimers.erase(s.firedTimers.begin());
        found = true;
      }
      for (std::size_t i = 0; i < s.timerCount; ++i) {
        TimerEntry& t = s.timers[i];
        if (!t.active) continue;
        if (found ? t.id == id : t.dueNs <= now) {
          id = t.id;
          found = true;
          if (t.repeat) {
            // Counts from now, not from the old due time, so missed ticks aren't made up: due at
            // 100 with interval 50, handled at 180, gives 230. The minimum of 1 puts an interval
            // of 0 later than now.
            t.dueNs = now + std::max<std::uint64_t>(t.intervalNs, 1);
          } else {
            t.active = false;
          }
          break;
        }
      }
      if (!found) continue;
      event = makePlatformEvent(PlatformEventKind::timer);
      event.payload.timer = TimerPayload{id, now};
    }
    // The callback may call quit, wake or a logging slot, and each of these takes loopMutex, so
    // the lock has to be released first.
    lock.unlock();
    const PlatformError e = callback(userData, &event);
    if (failed(e)) return e;
  }
}

// The first callback error ends the run at once and is returned, without an app_shutdown event.
// Otherwise the answer to app_shutdown is the result.
PlatformError nullRun(void* ctx, PlatformEventCallback callback, void* userData) {
  NullPlatformState& s = stateOf(ctx);
  auto deliver = [&](const PlatformEvent& e) { return callback(userData, &e); };
  PlatformError e = deliver(makePlatformEvent(PlatformEventKind::app_start));
  if (failed(e)) return e;
  if (e = deliver(makePlatformEvent(PlatformEventKind::appearance_changed)); failed(e)) return e;
  PlatformEvent surface = makePlatformEvent(PlatformEventKind::surface_resized);
  surface.payload.surfaceResized = s.config.initialSurface;
  if (e = deliver(surface); failed(e)) return e;
  const WindowOptions* windows = s.config.declaredWindows;
  std::size_t count = s.config.declaredWindowCount;
  // Without declared windows the startup window is announced alone, so the application sees at
  // least one window.
  if (count == 0) {
    windows = &s.config.startupWindow;
    count = 1;
  }
  for (std::size_t i = 0; i < count; ++i) {
    const WindowOptions& w = windows[i];
    std::uint64_t id = w.windowId;
    // Ids 0 and 1 are replaced by the position: the first window gets 1, and a third one with id 0
    // gets 3. Any other id, such as 7, is kept.
    if (id == 0 || id == 1) id = i + 1;
    if (e = deliver(windowFrameEvent(s, w, id, i == 0 ? "main" : "window", i == 0)); failed(e)) return e;
  }
  for (std::uint32_t f = 0; f < s.config.framesToRun; ++f) {
    if (e = deliver(makePlatformEvent(PlatformEventKind::frame_requested)); failed(e)) return e;
  }
  if (s.looping) {
    if (e = loop(s, callback, userData); failed(e)) return e;
  }
  return deliver(makePlatformEvent(PlatformEventKind::app_shutdown));
}

// Only the low five bits select the feature, so 0x21 is read like 0x01. Streaming and spectrum
// also need audio to be on, and a feature without a case of its own counts as supported.
bool nullSupports(void* ctx, std::uint8_t feature) {
  const NullPlatformConfig& c = stateOf(ctx).config;
  switch (static_cast<PlatformFeature>(feature & 0x1F)) {
    case PlatformFeature::menus: return !c.menusDisabled;
    case PlatformFeature::gpu_surfaces: return c.gpuSurfaces;
    case PlatformFeature::gpu_surface_scroll_drivers: return c.scrollDrivers;
    case PlatformFeature::context_menus: return c.contextMenus;
    case PlatformFeature::view_surface_adoption: return false;
    case PlatformFeature::audio_playback: return c.audio;
    case PlatformFeature::audio_streaming: return c.audio && c.streaming;
    case PlatformFeature::audio_spectrum: return c.audio && c.spectrum;
    case PlatformFeature::microphone_capture: return c.microphone;
    case PlatformFeature::system_audio_capture: return c.systemAudio;
    case PlatformFeature::window_hide_on_close: return c.hideOnClose;
    case PlatformFeature::video_playback: return c.video;
    default: return true;
  }
}

// The output record is cleared first, so it holds nothing from an earlier call when creation
// fails.
PlatformError createWindowImpl(NullPlatformState& s, const WindowOptions* o, WindowRecord* out) {
  *out = WindowRecord{};
  if (s.failNextCreateWindow) {
    s.failNextCreateWindow = false;
    return PlatformError::CreateFailed;
  }
  // Closed entries with the same id or label give way to the new window.
  std::size_t kept = 0;
  // Closed entries keep their slot until a new window wants their id or label. Survivors move
  // forward in order: dropping the second of three moves the third into its place. This clean-up
  // stands even if a later check refuses the new window.
  for (std::size_t i = 0; i < s.windowCount; ++i) {
    const WindowEntry& w = s.windows[i];
    if (!w.open && (w.id == o->windowId || w.label.view() == o->label.view())) continue;
    // The test avoids moving an entry onto itself, which could empty its strings.
    if (kept != i) s.windows[kept] = std::move(s.windows[i]);
    ++kept;
  }
  // Resets the slots left over at the end, so no content of dropped or moved entries stays there.
  for (std::size_t i = kept; i < s.windowCount; ++i) s.windows[i] = WindowEntry{};
  s.windowCount = kept;
  // Comes after the clean-up, so a full table can still take a window that replaces a closed one.
  // It also comes before the duplicate checks: with a full table, a repeated id gives
  // WindowLimitReached.
  if (s.windowCount == kMaxWindows) return PlatformError::WindowLimitReached;
  for (std::size_t i = 0; i < s.windowCount; ++i) {
    if (s.windows[i].id == o->windowId) return PlatformError::DuplicateWindowId;
    if (s.windows[i].label.view() == o->label.view()) return PlatformError::DuplicateWindowLabel;
  }
  const bool focused = o->visibilityMode == 0 && o->focusOnShow;
  WindowEntry entry{};
  const Text title = o->title.empty() ? s.config.applicationName : o->title;
  // The entry is built apart from the table, so a label or title that's too long is refused before
  // any other window loses focus or the count changes.
  if (!entry.label.assign(o->label.view()) || !entry.title.assign(title.view())) return PlatformError::NoSpaceLeft;
  if (focused) {
    for (std::size_t i = 0; i < s.windowCount; ++i) s.windows[i].focused = false;
  }
  entry.id = o->windowId;
  entry.frame = o->frame;
  entry.scale = s.config.initialSurface.scaleFactor;
  entry.open = true;
  entry.focused = focused;
  entry.hidden = o->visibilityMode == 2;
  entry.visibilityMode = o->visibilityMode & 3;
  entry.activateOnShow = o->focusOnShow;
  entry.options = *o;
  // The copied options would still refer to the caller's texts. The entry has its own copies of
  // both, so these references are emptied.
  entry.options.label = entry.options.title = Text(nullptr, 0);
  // Mode 0 is shown at once. Mode 1 waits for noteFirstFrame, and mode 2 starts hidden until it's
  // shown or focused.
  if (entry.visibilityMode == 0) {
    entry.shown = true;
    entry.shownAt = nextSequence(s);
  }
  // The entry goes into its slot before the output record is filled, because the record's texts
  // refer to the label and title stored there. They hold only as long as that slot isn't changed
  // or moved.
  WindowEntry& w = s.windows[s.windowCount++];
  w = std::move(entry);
  *out = WindowRecord{w.id, Text(w.label.view()), Text(w.title.view()), w.frame, 1.0f, true, w.focused,
                      o->visibilityMode == 2, false};
  return PlatformError::Success;
}

PlatformError nullCreateWindow(void* ctx, const WindowOptions* o, WindowRecord* out) {
  NullPlatformState& s = stateOf(ctx);
  return logged(s, "createWindow", idText(o->windowId) + " " + std::string(o->label.view()), createWindowImpl(s, o, out));
}

// Focusing also brings a hidden or minimized window back. A window already shown keeps its earlier
// shownAt stamp.
PlatformError nullFocusWindow(void* ctx, std::uint64_t id) {
  NullPlatformState& s = stateOf(ctx);
  WindowEntry* w = findWindow(s, id);
  if (w == nullptr) return logged(s, "focusWindow", idText(id), PlatformError::WindowNotFound);
  focusOnly(s, *w);
  w->hidden = w->minimized = false;
  if (!w->shown) {
    w->shown = true;
    w->shownAt = nextSequence(s);
  }
  return logged(s, "focusWindow", idText(id), PlatformError::Success);
}

PlatformError nullCloseWindow(void* ctx, std::uint64_t id) {
  NullPlatformState& s = stateOf(ctx);
  WindowEntry* w = findWindow(s, id);
  if (w == nullptr) return logged(s, "closeWindow", idText(id), PlatformError::WindowNotFound);
  // The flag is used up only by a call for a known window; an unknown id returns earlier and
  // leaves it set.
  if (s.failNextCloseWindow) {
    s.failNextCloseWindow = false;
    return logged(s, "closeWindow", idText(id), PlatformError::CloseFailed);
  }
  // The entry stays in the table as closed, so later lookups can still tell that the window was
  // there. Its views and web views are removed outright.
  w->open = w->focused = w->hidden = false;
  removeViewsOfWindow(s, id);
  return logged(s, "closeWindow", idText(id), PlatformError::Success);
}

PlatformError nullMinimizeWindow(void* ctx, std::uint64_t id) {
  NullPlatformState& s = stateOf(ctx);
  WindowEntry* w = findWindow(s, id);
  if (w == nullptr) return logged(s, "minimizeWindow", idText(id), PlatformError::WindowNotFound);
  // The shown flag stays set, unlike in hideWindow, so a later focus or show doesn't stamp shownAt
  // again.
  w->focused = false;
  w->minimized = true;
  ++w->minimiseCount;
  return logged(s, "minimizeWindow", idText(id), PlatformError::Success);
}

PlatformError nullHideWindow(void* ctx, std::uint64_t id) {
  NullPlatformState& s = stateOf(ctx);
  WindowEntry* w = findWindow(s, id);
  if (w == nullptr) return logged(s, "hideWindow", idText(id), PlatformError::WindowNotFound);
  if (s.failNextHideWindow) {
    s.failNextHideWindow = false;
    return logged(s, "hideWindow", idText(id), PlatformError::HideFailed);
  }
  // Clearing shown makes the next show or focus stamp a new shownAt, while hidden stops a late
  // first frame from revealing the window.
  w->focused = w->shown = false;
  w->hidden = true;
  ++w->hideCount;
  return logged(s, "hideWindow", idText(id), PlatformError::Success);
}

PlatformError nullShowWindow(void* ctx, std::uint64_t id) {
  NullPlatformState& s = stateOf(ctx);
  WindowEntry* w = findWindow(s, id);
  if (w == nullptr) return logged(s, "showWindow", idText(id), PlatformError::WindowNotFound);
  if (s.failNextShowWindow) {
    s.failNextShowWindow = false;
    return logged(s, "showWindow", idText(id), PlatformError::ShowFailed);
  }
  w->hidden = w->minimized = false;
  // A window created without focusOnShow becomes visible here without taking the focus from
  // another.
  if (w->activateOnShow) focusOnly(s, *w);
  if (!w->shown) {
    w->shown = true;
    w->shownAt = nextSequence(s);
  }
  // Counts every successful call, including those for a window that was already shown.
  ++w->showCount;
  return logged(s, "showWindow", idText(id), PlatformError::Success);
}

PlatformError nullSetAppFlag(void* ctx, std::uint8_t value) {
  stateOf(ctx).appFlag = value;
  return PlatformError::Success;
}

PlatformError nullGetAppearanceMode(void* ctx, std::uint8_t* mode) {
  *mode = stateOf(ctx).appearanceMode & 3;
  return PlatformError::Success;
}

// Only the low two bits are kept, and the caller gets the value as stored: 6 comes back as 2.
PlatformError nullSetAppearanceMode(void* ctx, std::uint8_t mode, std::uint8_t* out) {
  stateOf(ctx).appearanceMode = mode & 3;
  *out = mode & 3;
  return PlatformError::Success;
}

PlatformError nullQuit(void* ctx) {
  NullPlatformState& s = stateOf(ctx);
  {
    // The flag is atomic, yet it's set under the lock: otherwise it could change between the
    // loop's test and its wait, and the notification would be lost until the wait timed out.
    std::lock_guard lock(s.loopMutex);
    s.quitRequested.store(true);
  }
  s.loopWake.notify_all();
  return PlatformError::Success;
}

PlatformError nullBeginWindowDrag(void* ctx, std::uint64_t id) {
  NullPlatformState& s = stateOf(ctx);
  if (findWindow(s, id) == nullptr) return PlatformError::WindowNotFound;
  // The list holds one entry per drag and isn't emptied here, so repeated drags of one window fill
  // it as well.
  if (s.dragCount == std::size(s.dragList)) return PlatformError::WindowLimitReached;
  s.dragList[s.dragCount++] = id;
  return PlatformError::Success;
}

PlatformError nullGetWindowFrame(void* ctx, std::uint64_t, WindowMetrics* out) {
  *out = stateOf(ctx).config.windowFrameAnswer;
  return PlatformError::Success;
}

PlatformError nullSetWindowInputRegions(void* ctx, std::uint64_t, Text, const InputRegion* regions, std::size_t count) {
  NullPlatformState& s = stateOf(ctx);
  // Tested before the copy, so a list that's too long leaves the previous regions untouched. An
  // accepted list replaces the old one entirely, and only the first inputRegionCount entries are
  // valid.
  if (count > std::size(s.inputRegions)) return PlatformError::WindowLimitReached;
  std::copy_n(regions, count, s.inputRegions);
  s.inputRegionCount = count;
  return PlatformError::Success;
}

void nullMarkAbandoned(void* ctx) { stateOf(ctx).abandoned.store(1); }

PlatformError nullWakeFromThread(void* ctx) {
  NullPlatformState& s = stateOf(ctx);
  {
    std::lock_guard lock(s.loopMutex);
    s.wakeRequests.fetch_add(1);
  }
  s.loopWake.notify_all();
  return PlatformError::Success;
}

PlatformError nullRequestFrameFromThread(void* ctx) {
  NullPlatformState& s = stateOf(ctx);
  {
    std::lock_guard lock(s.loopMutex);
    s.frameRequests.fetch_add(1);
  }
  s.loopWake.notify_all();
  return PlatformError::Success;
}

PlatformError nullLoadMainWebView(void* ctx, const WindowSource* source) {
  NullPlatformState& s = stateOf(ctx);
  s.mainSourcePresent = true;
  s.mainSourceText = std::string(source->text.view());
  // The first entry in the table gets a copy of the source. With no windows yet, only the main
  // source fields record it.
  if (s.windowCount > 0) {
    s.windows[0].sourcePresent = true;
    s.windows[0].sourceText = s.mainSourceText;
  }
  return PlatformError::Success;
}

PlatformError nullLoadWindowWebView(void* ctx, std::uint64_t id, const WindowSource* source) {
  NullPlatformState& s = stateOf(ctx);
  if (id == 1) {
    s.mainSourcePresent = true;
    s.mainSourceText = std::string(source->text.view());
  }
  // An empty table first gets a main window with id 1, whatever id was asked for. Loading window 5
  // therefore adds window 1 and still answers WindowNotFound.
  if (s.windowCount == 0) {
    WindowEntry entry{};
    Text title = !s.config.windowTitle.empty()          ? s.config.windowTitle
                 : !s.config.startupWindow.title.empty() ? s.config.startupWindow.title
                                                         : s.config.applicationName;
    if (!entry.title.assign(title.view())) return PlatformError::NoSpaceLeft;
    entry.label.assign("main");
    entry.id = 1;
    entry.scale = s.config.initialSurface.scaleFactor;
    entry.open = entry.focused = true;
    s.windows[s.windowCount++] = std::move(entry);
  }
  WindowEntry* w = findWindow(s, id);
  if (w == nullptr) return PlatformError::WindowNotFound;
  w->sourcePresent = true;
  w->sourceText = std::string(source->text.view());
  return PlatformError::Success;
}

// Keeps only the latest reply. The text is cut to the store's capacity beforehand, so assign can't
// refuse it and the recorded length matches the stored bytes.
void keepReply(NullPlatformState& s, std::uint64_t window, std::string_view label, Text reply) {
  const std::string_view bytes = reply.view().substr(0, kBridgeReplyCapacity);
  s.bridgeReply.assign(bytes);
  s.bridgeReplyLength = bytes.size();
  s.bridgeReplyWindow = window;
  s.bridgeReplyLabel.assign(label.substr(0, 64));
}

PlatformError nullCompleteMain(void* ctx, Text reply) {
  keepReply(stateOf(ctx), 1, "main", reply);
  return PlatformError::Success;
}
PlatformError nullCompleteWindow(void* ctx, std::uint64_t id, Text reply) {
  keepReply(stateOf(ctx), id, "main", reply);
  return PlatformError::Success;
}
PlatformError nullComplete(void* ctx, std::uint64_t id, Text label, Text reply) {
  keepReply(stateOf(ctx), id, label.view(), reply);
  return PlatformError::Success;
}

// The event is queued under the lock and the loop is woken after the lock is released, so the
// woken thread doesn't run straight into a held lock.
void post(NullPlatformState& s, PostedEvent event) {
  {
    std::lock_guard lock(s.loopMutex);
    s.posted.push_back(std::move(event));
  }
  s.loopWake.notify_all();
}

}  // namespace

void fillWindowSlots(PlatformSlots& slots) noexcept {
  slots.run = nullRun;
  slots.supports = nullSupports;
  slots.loadMainWebView = nullLoadMainWebView;
  slots.loadWindowWebView = nullLoadWindowWebView;
  slots.completeMainBridgeRequest = nullCompleteMain;
  slots.completeWindowBridgeRequest = nullCompleteWindow;
  slots.completeBridgeRequest = nullComplete;
  slots.createWindow = nullCreateWindow;
  slots.focusWindow = nullFocusWindow;
  slots.closeWindow = nullCloseWindow;
  slots.minimizeWindow = nullMinimizeWindow;
  slots.hideWindow = nullHideWindow;
  slots.showWindow = nullShowWindow;
  slots.setAppFlag = nullSetAppFlag;
  slots.getAppearanceMode = nullGetAppearanceMode;
  slots.setAppearanceMode = nullSetAppearanceMode;
  slots.quit = nullQuit;
  slots.beginWindowDrag = nullBeginWindowDrag;
  slots.getWindowFrame = nullGetWindowFrame;
  slots.setWindowInputRegions = nullSetWindowInputRegions;
  slots.markAbandoned = nullMarkAbandoned;
  // Both slots share one function, since it does no more than store an atomic value.
  slots.markAbandonedFromThread = nullMarkAbandoned;
  slots.wakeFromThread = nullWakeFromThread;
  slots.requestFrameFromThread = nullRequestFrameFromThread;
}

// Returns null when memory runs out. The caller owns the state and gives it back through
// teardownNullPlatform.
NullPlatformState* createNullPlatform() noexcept {
  auto* state = new (std::nothrow) NullPlatformState();
  if (state == nullptr) return nullptr;
  for (auto& capture : state->captures) capture.format = AudioCaptureFormat{48'000, 1};
  return state;
}

// Accepts null. A state marked as abandoned is deliberately not deleted, because a call still
// under way may use it; a notice goes to stderr instead. Otherwise credentials are released,
// unless that has been done already, before the memory goes.
void teardownNullPlatform(NullPlatformState* state) noexcept {
  if (state == nullptr) return;
  if (state->abandoned.load() != 0) {
    static constexpr char kText[] =
        "null platform teardown: an abandoned platform call may still enter this host; skipping destruction and "
        "leaking it, process-lived, so the stale call stays safe\n";
    // The size leaves out the terminating zero byte of the array.
    std::fwrite(kText, 1, sizeof kText - 1, stderr);
    return;
  }
  if (!state->credentialsReleased) releaseCredentials(*state);
  delete state;
}

// The interface refers to the state through both context pointers, so the state must outlive it.
// initialSurface is copied now, whereas a run reads it from the config again.
PlatformInterface nullPlatformInterface(NullPlatformState& state) noexcept {
  PlatformInterface p{};
  p.context = &state;
  p.name = Text("null");
  p.initialSurface = state.config.initialSurface;
  p.slots.servicesContext = &state;
  fillWindowSlots(p.slots);
  fillViewSlots(state.config, p.slots);
  fillServiceSlots(state.config, p.slots);
  p.slots.decodeImage = image::decodeImageSlot;
  return p;
}

// Read once by nullRun, after the scripted frames, so it has to be set before the run gets that
// far.
void setLoopingMode(NullPlatformState& state, bool on) noexcept { state.looping = on; }

// Copies all three texts, so the caller's buffers may go as soon as this returns. The payload gets
// its references when the loop takes the event out.
void postBridgeMessage(NullPlatformState& s, std::string_view bytes, std::string_view origin, std::uint64_t windowId,
                       std::string_view label) {
  PostedEvent e{makePlatformEvent(PlatformEventKind::bridge_message), {std::string(bytes), std::string(origin), std::string(label), {}}};
  e.event.payload.bridgeMessage.windowId = windowId;
  post(s, std::move(e));
}

void postMenuCommand(NullPlatformState& s, std::string_view name, std::uint64_t windowId) {
  PostedEvent e{makePlatformEvent(PlatformEventKind::menu_command), {std::string(name), {}, {}, {}}};
  e.event.payload.menuCommand.windowId = windowId;
  post(s, std::move(e));
}

void postNotificationCommand(NullPlatformState& s, std::string_view name, std::uint64_t windowId) {
  PostedEvent e{makePlatformEvent(PlatformEventKind::notification_command), {std::string(name), {}, {}, {}}};
  e.event.payload.notificationCommand.windowId = windowId;
  post(s, std::move(e));
}

void postTrayCommand(NullPlatformState& s, std::string_view name, std::uint64_t windowId, std::uint32_t statusItemId) {
  PostedEvent e{makePlatformEvent(PlatformEventKind::tray_command), {std::string(name), {}, {}, {}}};
  e.event.payload.trayCommand.windowId = windowId;
  e.event.payload.trayCommand.statusItemId = statusItemId;
  post(s, std::move(e));
}

void postTrayAction(NullPlatformState& s, std::uint32_t statusItemId, std::uint32_t itemId) {
  // Carries two numbers and no text, so the loop has nothing to repoint for it.
  PostedEvent e{makePlatformEvent(PlatformEventKind::tray_action), {}};
  e.event.payload.trayAction = TrayActionPayload{statusItemId, itemId};
  post(s, std::move(e));
}

void postWindowFocused(NullPlatformState& s, std::uint64_t windowId, std::string_view label) {
  PostedEvent e{makePlatformEvent(PlatformEventKind::window_focused), {std::string(label), {}, {}, {}}};
  e.event.payload.windowFocused.windowId = windowId;
  post(s, std::move(e));
}

void postWindowFrame(NullPlatformState& s, const WindowFramePayload& frame) {
  PostedEvent e{makePlatformEvent(PlatformEventKind::window_frame_changed),
                {std::string(frame.label.view()), std::string(frame.title.view()), {}, {}}};
  // The copied payload still holds the caller's label and title references. They aren't used: the
  // loop replaces them with the strings queued above before it calls back.
  e.event.payload.windowFrame = frame;
  post(s, std::move(e));
}

// Makes a timer event without waiting for the due time. The same id may be queued several times,
// and each entry gives its own event.
void fireTimer(NullPlatformState& s, std::uint64_t timerId) {
  {
    std::lock_guard lock(s.loopMutex);
    s.firedTimers.push_back(timerId);
  }
  s.loopWake.notify_all();
}

// Takes no lock, unlike the post functions, so it must not run while another thread uses the
// answers.
void queueDialogAnswer(NullPlatformState& s, DialogAnswer answer) { s.dialogAnswers.push_back(std::move(answer)); }

}  // namespace ui::null_platform
