/*
 * Turns declared views into real windows and views, and undoes a partly applied list when a step
 * fails. Control runs from applyAppScene through openSceneWindow to coordinateShellAdmission,
 * which first admits the list, then saves the main web view's state, plans the views and stores
 * the declarations. That order matters: a refused list has changed nothing, while a later failure
 * has both the created labels and the saved state to roll back with. The steps share the router's
 * runtime and shell records. When the coordination hook is set, its checked answers replace the
 * built-in decisions at the points where it is asked.
 */
#include "ui/bridge/views/shell_coordination.h"

#include <algorithm>
#include <cstring>

#include "ui/bridge/startup_web_source.h"
#include "ui/bridge/view_coordination.h"
#include "ui/bridge/view_coordination_hook.h"
#include "ui/bridge/window_lifecycle.h"
#include "ui/bridge/views/scene_check.h"
#include "ui/bridge/views/shell_plan.h"
#include "ui/bridge/views/view_admission.h"
#include "ui/bridge/views/view_removal.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/runtime_delivery.h"
#include "ui/runtime/view_lookup.h"

namespace ui::bridge {
namespace {

constexpr std::uint8_t kWebViewKind = static_cast<std::uint8_t>(ViewKind::webview);
constexpr std::uint8_t kGpuSurfaceKind = static_cast<std::uint8_t>(ViewKind::gpu_surface);

// The low five bits hold the kind; higher bits are ignored, so a stored 0x23 reads as kind 3. Kind
// tests here go through this function so that those bits cannot make a comparison fail.
std::uint8_t kindOf(const ViewDeclaration& d) noexcept { return static_cast<std::uint8_t>(d.kind & 0x1F); }
// Both the kind and the label must match. A view of another kind labelled "main" is not the main
// web view, and admitDeclarations then treats its label as taken.
bool isMainWebView(const ViewDeclaration& d) noexcept { return kindOf(d) == kWebViewKind && d.label.view() == "main"; }

// Labels unique, none taken, and room for every view the list creates.
PlatformError admitDeclarations(BridgeRouter& router, std::uint64_t windowId, const ViewDeclaration* declarations,
                                std::size_t count) noexcept {
  const RuntimeState& runtime = *router.runtime;
  const WindowShell& shell = *router.shell;
  // These count what the list would add. The limits are compared after the loop, so a bad label
  // anywhere in the list is reported before a lack of room.
  std::size_t natives = 0, webs = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const ViewDeclaration& d = declarations[i];
    const std::string_view label = d.label.view();
    // The reserved bit is accepted on a web view whose label is not "main". This test comes before
    // the label tests, so InvalidLayout wins when a declaration breaks both rules, and the hook is
    // not asked about it.
    if ((d.reserved & 1u) != 0 && (kindOf(d) != kWebViewKind || label == "main")) return PlatformError::InvalidLayout;
    bool earlier = false;
    // Compares with the declarations before this one and stops at the first match. With the 128
    // declarations the caller allows, that is at most 8128 comparisons.
    for (std::size_t j = 0; j < i && !earlier; ++j) earlier = declarations[j].label.view() == label;
    const bool main = isMainWebView(d);
    // "main" counts as taken even when no lookup finds it, which reserves the label for the main
    // web view. The two lookups cover native views and child web views of this window; the same
    // label in another window does not matter.
    const bool taken = label == "main" || findViewByLabel(runtime, windowId, label).has_value() ||
                       findViewSlot(shell, windowId, label).has_value();
    // The main web view may use its taken label, but not twice: a second "main" declaration is
    // still caught by the earlier test.
    bool clash = earlier || (!main && taken);
    if (const ExtensionHook hook = runtime.hooks.shellCoordination) {
      // Whether the label clashes is the hook's decision (mode 1, decision bit 0).
      std::uint8_t r[64] = {};
      put16(r, kShellCoordinationOperation);
      r[2] = 1;
      put64(r + 8, windowId);
      put32(r + 16, static_cast<std::uint32_t>(i));
      r[24] = earlier, r[25] = main, r[26] = label == "main";
      r[27] = findViewByLabel(runtime, windowId, label).has_value();
      r[28] = findViewSlot(shell, windowId, label).has_value();
      r[32] = kindOf(d);
      put32(r + 36, static_cast<std::uint32_t>(label.size()));
      // Copies at most four bytes and leaves the rest zero: "ab" goes out as 'a', 'b', 0, 0. The
      // true length is sent separately, so a short label and a cut one can be told apart.
      if (!label.empty()) std::memcpy(r + 40, label.data(), std::min<std::size_t>(label.size(), 4));
      clash = (askShellCoordination(hook, r, sizeof r).decisions & 1) != 0;
    }
    if (clash) return PlatformError::DuplicateViewLabel;
    // The main web view uses no room in either count, so a list holding just that view passes even
    // when both tables are full.
    if (main) continue;
    if (kindOf(d) == kWebViewKind) {
      ++webs;
    } else {
      ++natives;
    }
  }
  // The open views are counted over the whole runtime and shell, not per window. Clamping them to
  // the limits keeps the unsigned subtractions below from wrapping to a huge amount of room.
  const std::size_t openNatives = std::min(runtime.viewCount, kMaxNativeViews);
  const std::size_t openWebs = std::min(shell.webViewCount, kMaxShellWebViews);
  if (const ExtensionHook hook = runtime.hooks.shellCoordination) {
    std::uint8_t r[64] = {};
    put16(r, kShellCoordinationOperation);
    r[2] = 6;
    put64(r + 8, windowId);
    put32(r + 16, static_cast<std::uint32_t>(count));
    put32(r + 24, static_cast<std::uint32_t>(natives));
    put32(r + 28, static_cast<std::uint32_t>(webs));
    put32(r + 32, static_cast<std::uint32_t>(openNatives));
    put32(r + 36, static_cast<std::uint32_t>(openWebs));
    // Indexed directly by the disposition. checkCoordination lets 0, 2, 3 and 4 through for this
    // mode, so the lookup stays inside the table and entry 1 merely fills the gap.
    constexpr PlatformError kOutcomes[5] = {PlatformError::Success, PlatformError::Success,
                                            PlatformError::ViewLimitReached, PlatformError::WebViewLimitReached,
                                            PlatformError::DuplicateViewLabel};
    return kOutcomes[askShellCoordination(hook, r, sizeof r).disposition];
  }
  // Compares the room left with the views wanted instead of adding the two counts. Native views
  // are tested first, so ViewLimitReached is the answer when both kinds lack room.
  if (kMaxNativeViews - openNatives < natives) return PlatformError::ViewLimitReached;
  if (kMaxShellWebViews - openWebs < webs) return PlatformError::WebViewLimitReached;
  return PlatformError::Success;
}

bool saveMainWebViewState(const WindowRecord& w, MainWebViewState& saved) noexcept {
  // The length is tested before any copy, so a parent that does not fit leaves the saved state
  // untouched and the caller stops before planning.
  if (w.mainWebViewParentLength > sizeof saved.parent) return false;
  std::memcpy(saved.parent, w.mainWebViewParent, w.mainWebViewParentLength);
  saved.parentLength = w.mainWebViewParentLength;
  saved.frame = w.mainWebViewFrame;
  saved.layer = w.mainWebViewLayer;
  saved.framePinned = w.mainWebViewFramePinned;
  return true;
}

// Exact comparison without tolerance: the smallest change in any of the four values makes the
// frames differ and, in the restore, can cause a send.
bool sameRect(Rect a, Rect b) noexcept {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

// Copies the declarations into the window's shell record; labels and parents live in the
// record, the other texts are dropped.
PlatformError storeDeclarations(RuntimeState& runtime, std::uint64_t windowId, const ViewDeclaration* declarations,
                                std::size_t count) noexcept {
  // Stays null when the window has no record yet, which leads to an append below. The caller must
  // have limited count, as it is not tested here.
  ShellWindowRecord* record = nullptr;
  for (std::size_t i = 0; i < runtime.shellWindowCount && record == nullptr; ++i)
    if (runtime.shellWindows[i].windowId == windowId) record = &runtime.shellWindows[i];
  if (const ExtensionHook hook = runtime.hooks.shellCoordination) {
    std::uint8_t r[64] = {};
    put16(r, kShellCoordinationOperation);
    r[2] = 5;
    put64(r + 8, windowId);
    put32(r + 16, static_cast<std::uint32_t>(std::min(runtime.shellWindowCount, kMaxSceneWindows)));
    put32(r + 20, record != nullptr ? static_cast<std::uint32_t>(record - runtime.shellWindows) : 0xFFFFFFFFu);
    const ShellCoordinationAnswer a = askShellCoordination(hook, r, sizeof r);
    // The hook's choice replaces the search result. An accepted slot is below the record count
    // that was sent, so it names an existing record; disposition 1 gives null and takes the append
    // path.
    record = a.disposition == 0 ? &runtime.shellWindows[a.slot] : nullptr;
  }
  if (record == nullptr) {
    if (runtime.shellWindowCount >= kMaxSceneWindows) return PlatformError::WindowLimitReached;
    // Picks the first free position without claiming it. The count rises only after the length
    // tests, so a refused list leaves no half-filled record behind.
    record = &runtime.shellWindows[runtime.shellWindowCount];
  }
  // All lengths are tested before the first write, so an existing record is not left part old and
  // part new. Exactly 64 bytes still passes; 65 gives NoSpaceLeft.
  for (std::size_t i = 0; i < count; ++i)
    if (declarations[i].label.size > 64 || declarations[i].parent.size > 64) return PlatformError::NoSpaceLeft;
  // True for an appended record alone, since a found one lies below the count. Coordinating the
  // same window again therefore reuses its record and does not use up another.
  if (record == &runtime.shellWindows[runtime.shellWindowCount]) ++runtime.shellWindowCount;
  record->windowId = windowId;
  for (std::size_t i = 0; i < count; ++i) {
    // Works on a copy, so the caller's declarations keep their own texts while the stored ones are
    // pointed at the record's storage.
    ViewDeclaration d = declarations[i];
    if (d.label.size > 0) std::memcpy(record->labels[i], d.label.data, d.label.size);
    if (d.parent.size > 0) std::memcpy(record->parents[i], d.parent.data, d.parent.size);
    d.label = Text(record->labels[i], d.label.size);
    d.parent = d.parent.size > 0 ? Text(record->parents[i], d.parent.size) : Text(nullptr, 0);
    // Clearing these keeps the long-lived record from pointing at texts whose storage belongs to
    // the caller.
    d.text = d.command = d.url = d.accessibilityLabel = d.role = Text(nullptr, 0);
    record->declarations[i] = d;
  }
  // Replaces the former count. When a shorter list follows a longer one, the old entries past the
  // new count remain in the arrays but no longer belong to the window.
  record->declarationCount = count;
  return PlatformError::Success;
}

bool declaresMainWebView(const SceneWindow& w) noexcept {
  return std::any_of(w.declarations, w.declarations + w.declarationCount, isMainWebView);
}
bool declaresGpuSurface(const SceneWindow& w) noexcept {
  return std::any_of(w.declarations, w.declarations + w.declarationCount,
                     [](const ViewDeclaration& d) { return kindOf(d) == kGpuSurfaceKind; });
}

// One declaration of the scene as the hook sees it (the entry layout of the header).
void putSceneEntry(std::uint8_t* e, const ViewDeclaration& d, std::size_t window) noexcept {
  const std::string_view label = d.label.view();
  // The request buffer is reused for later runs of entries, so without this clearing a short label
  // would keep bytes of the entry that stood here before.
  std::memset(e, 0, kShellSceneEntryBytes);
  e[0] = kindOf(d);
  put32(e + 1, static_cast<std::uint32_t>(std::min<std::size_t>(label.size(), 0xFFFFFFFFu)));
  if (!label.empty()) std::memcpy(e + 5, label.data(), std::min<std::size_t>(label.size(), 4));
  const bool gpu = std::any_of(d.gpu, d.gpu + 6, [](const DeclaredSetting& g) { return g.present != 0; });
  // For example, a visible, enabled view with a parent gives 0x01 + 0x02 + 0x40 = 0x43. The axis
  // flag needs both fields, so vertical without axisSet is sent as 0.
  e[9] = static_cast<std::uint8_t>((d.visible != 0 ? 0x01 : 0) | (d.enabled != 0 ? 0x02 : 0) |
                                   ((d.reserved & 1u) != 0 ? 0x04 : 0) | (d.docked != 0 ? 0x08 : 0) |
                                   ((d.floating & 1u) != 0 ? 0x10 : 0) |
                                   (d.vertical != 0 && d.axisSet != 0 ? 0x20 : 0) | (d.parent.size > 0 ? 0x40 : 0) |
                                   (gpu ? 0x80 : 0));
  e[10] = static_cast<std::uint8_t>(d.dockEdge & 3u);
  e[11] = static_cast<std::uint8_t>(window);
  // The order of this table is the bit order of the presence byte. A declaration giving just width
  // and height sets bits 2 and 3, which makes 0x0C.
  const OptionalFloat* numbers[8] = {&d.x, &d.y, &d.width, &d.height, &d.minWidth, &d.minHeight, &d.maxWidth,
                                     &d.maxHeight};
  std::uint8_t present = 0;
  for (int k = 0; k < 8; ++k)
    if (numbers[k]->present != 0) present = static_cast<std::uint8_t>(present | (1u << k));
  e[12] = present;
}

// The decision bits each mode may answer.
constexpr std::uint32_t kAllowedDecisions[8] = {0x1, 0x1, 0xF, 0x0, 0x3, 0x1, 0x0, 0xF};

// Returns an empty text for an acceptable answer, otherwise the reason for refusing it. The
// callers use slots, dispositions and choices as array indexes without testing them again, so
// those bounds rest on this function.
std::string_view checkCoordination(CompiledAnswerView a, std::uint32_t mode, std::uint32_t requestCount) noexcept {
  if (a.u32(0) != 1 || a.u32(4) != mode) return "invalid compiled shell coordination header";
  const std::uint32_t disposition = a.u32(8), decisions = a.u32(12), slot = a.u32(16), count = a.u32(20);
  if (mode == 6 && (disposition == 1 || disposition > 4)) return "invalid shell admission result";
  // The mode is a valid index because askShellCoordination has already required it to be at most
  // 7. In mode 4, for instance, bits 0 and 1 may be set and an answer of 0x4 is refused.
  if ((decisions & ~kAllowedDecisions[mode]) != 0) return "invalid shell decisions";
  if (mode != 5 && mode != 6 && disposition != 0) return "invalid shell decisions";
  // The count is bounded before the loop reads the choices, and the size must match exactly: three
  // windows need 24 + 4 * 3 = 36 bytes. Modes other than 0 carry no choices.
  if (count > 16 || a.size != 24 + 4 * static_cast<std::size_t>(count) || (mode != 0 && count != 0) ||
      (mode == 0 && count != requestCount))
    return "invalid shell choices";
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint32_t choice = a.u32(24 + 4 * i);
    // The low two bits become a source mode, for which 3 has no meaning. So 6 is accepted and
    // yields 2, while 7 is refused.
    if (choice > 127 || (choice & 3) == 3) return "invalid shell window choice";
  }
  const bool none = slot == 0xFFFFFFFFu;
  if (mode == 5) {
    if (disposition > 1) return "invalid shell binding disposition";
    if (disposition == 1 && !none) return "unexpected shell selection";
    if (disposition == 0 && none) return "missing shell selection";
    // The slot must name one of the records counted in the request. With two records, 0 and 1 pass
    // and 2 is refused, since appending is expressed by disposition 1.
    if (!none && (slot > 15 || slot >= requestCount)) return "invalid shell binding slot";
    return "";
  }
  if (mode == 3) {
    if (none) return "missing shell selection";
    // The count is that of the views still to close, so with three left the slot must be 2. The
    // zero test keeps the subtraction from wrapping.
    return requestCount != 0 && slot == requestCount - 1 ? "" : "invalid shell rollback slot";
  }
  return none ? "" : "unexpected shell selection";
}

// Hands the hook the scene (mode 0): every request repeats the window facts and carries the
// next run of at most 128 declaration entries, windows in order; the last answer, given once the
// hook has seen every declaration, chooses each window's source mode.
ShellCoordinationAnswer askSceneSourceModes(ExtensionHook hook, const AppScene& scene, bool webSource) noexcept {
  // Besides the scene limit, this protects the buffer layout: the facts of 16 windows fill bytes
  // 64 to 127 and end exactly where the entries begin.
  requireCompiled(scene.windowCount <= kMaxSceneWindows, "shell scene capacity");
  std::size_t total = 0;
  for (std::size_t i = 0; i < scene.windowCount; ++i) total += scene.windows[i].declarationCount;
  std::uint8_t r[kShellSceneEntriesOffset + kShellSceneEntryBytes * kShellSceneEntriesPerRequest] = {};
  put16(r, kShellCoordinationOperation);
  put32(r + 16, static_cast<std::uint32_t>(scene.windowCount));
  r[24] = webSource ? 1 : 0;
  put32(r + 32, static_cast<std::uint32_t>(std::min<std::size_t>(total, 0xFFFFFFFFu)));
  for (std::size_t i = 0; i < scene.windowCount; ++i) {
    const SceneWindow& w = scene.windows[i];
    r[64 + 4 * i] = w.nativeOnly ? 1 : 0;
    r[65 + 4 * i] = declaresMainWebView(w) ? 1 : 0;
    r[66 + 4 * i] = declaresGpuSurface(w) ? 1 : 0;
  }
  ShellCoordinationAnswer answer{};
  std::size_t window = 0, index = 0, sent = 0;
  // The loop body runs at least once, so a scene without declarations still gets its answer. With
  // 300 declarations it sends runs of 128, 128 and 44, starting at positions 0, 128 and 256.
  do {
    std::size_t n = 0;
    while (n < kShellSceneEntriesPerRequest && window < scene.windowCount) {
      // Steps over finished and empty windows without using an entry. Window and index live
      // outside the outer loop, so a window cut off by a full request continues in the next one.
      if (index >= scene.windows[window].declarationCount) {
        ++window, index = 0;
        continue;
      }
      putSceneEntry(r + kShellSceneEntriesOffset + kShellSceneEntryBytes * n++,
                    scene.windows[window].declarations[index++], window);
    }
    put32(r + 20, static_cast<std::uint32_t>(std::min<std::size_t>(sent, 0xFFFFFFFFu)));
    put32(r + 28, static_cast<std::uint32_t>(n));
    // The size covers just the entries written in this round, so leftovers of a fuller round are
    // not sent. A last run of 44 entries is 128 + 13 * 44 = 700 bytes.
    answer = askShellCoordination(hook, r, kShellSceneEntriesOffset + kShellSceneEntryBytes * n);
    sent += n;
  } while (sent < total);
  return answer;
}

}  // namespace

ShellCoordinationAnswer askShellCoordination(ExtensionHook hook, const std::uint8_t* request,
                                             std::size_t size) noexcept {
  const std::uint32_t mode = request[2];
  // Must come before the call, because the mode later indexes the table of allowed decisions.
  requireCompiled(mode <= 7, "invalid shell mode");
  const std::uint32_t requestCount = get32(request + 16);
  // 88 bytes hold the 24-byte head and 16 choices of four bytes, the largest answer that is
  // accepted.
  std::uint8_t answer[88];
  callCompiledHook(hook, request, size, answer, {24, sizeof answer, "invalid compiled shell coordination header"},
                   [mode, requestCount](CompiledAnswerView a) { return checkCoordination(a, mode, requestCount); });
  // The empty braces zero the choices, so entries past the count read as 0.
  ShellCoordinationAnswer out{get32(answer + 8), get32(answer + 12), get32(answer + 16), get32(answer + 20), {}};
  for (std::uint32_t i = 0; i < out.choiceCount; ++i) out.choices[i] = get32(answer + 24 + 4 * i);
  return out;
}

void closeCreatedViews(BridgeRouter& router, std::uint64_t windowId, const std::string_view* labels,
                       std::size_t count) noexcept {
  const ExtensionHook hook = router.runtime->hooks.shellCoordination;
  // Counts from count down to 1 and uses i - 1 as the index, because an unsigned index could not
  // go below zero to end the loop.
  for (std::size_t i = count; i > 0; --i) {
    if (hook != nullptr) {
      // The rollback goes last view first: the hook confirms the slot of the view closed next.
      std::uint8_t r[64] = {};
      put16(r, kShellCoordinationOperation);
      r[2] = 3;
      put64(r + 8, windowId);
      // With three views the requests carry 3, 2 and 1. The answer is dropped because its slot has
      // been checked by then; the hook confirms the order but cannot keep a view open.
      put32(r + 16, static_cast<std::uint32_t>(i));
      (void)askShellCoordination(hook, r, sizeof r);
    }
    (void)closeViewByLabel(router, windowId, labels[i - 1]);
  }
}

void restoreMainWebViewState(BridgeRouter& router, std::uint64_t windowId, const MainWebViewState& saved) noexcept {
  WindowShell& shell = *router.shell;
  auto index = findWindowById(shell, windowId);
  // The window may be gone by the time of the rollback; then there is nothing to restore.
  if (!index) return;
  WindowRecord& w = shell.windows[*index];
  const PlatformInterface& platform = router.runtime->options.platform;
  // The differences must be taken before the record is overwritten below, or nothing would seem to
  // need sending. A changed pin alone also resends the frame.
  const bool frameDiffers = !sameRect(w.mainWebViewFrame, saved.frame) || w.mainWebViewFramePinned != saved.framePinned;
  const bool layerDiffers = w.mainWebViewLayer != saved.layer;
  // A window without web content sends nothing by default. The hook's answer, when there is one,
  // replaces this value entirely and gets the web content as a mere fact.
  std::uint32_t sends = hasMainWebView(shell, w) ? (frameDiffers ? 1u : 0u) | (layerDiffers ? 2u : 0u) : 0u;
  if (const ExtensionHook hook = router.runtime->hooks.shellCoordination) {
    std::uint8_t r[64] = {};
    put16(r, kShellCoordinationOperation);
    r[2] = 4;
    put64(r + 8, windowId);
    r[24] = frameDiffers, r[25] = layerDiffers, r[26] = hasMainWebView(shell, w);
    sends = askShellCoordination(hook, r, sizeof r).decisions;
  }
  if ((sends & 1) != 0 && platform.slots.setWebViewFrame != nullptr)
    (void)platform.slots.setWebViewFrame(platform.context, windowId, Text("main"), saved.frame);
  if ((sends & 2) != 0 && platform.slots.setWebViewLayer != nullptr)
    (void)platform.slots.setWebViewLayer(platform.context, windowId, Text("main"), saved.layer);
  // The record is put back whatever was sent and whether or not the platform accepted it, so the
  // shell's own state matches the saved one afterwards.
  w.mainWebViewFrame = saved.frame;
  w.mainWebViewFramePinned = saved.framePinned;
  w.mainWebViewLayer = saved.layer;
  std::memcpy(w.mainWebViewParent, saved.parent, saved.parentLength);
  w.mainWebViewParentLength = saved.parentLength;
}

PlatformError coordinateShellAdmission(BridgeRouter& router, std::uint64_t windowId,
                                       const ViewDeclaration* declarations, std::size_t count, Rect content) noexcept {
  // Tested before any lookup, and relied on by the later steps, which loop over count without
  // limiting it themselves.
  if (count > kMaxWindowDeclarations) return PlatformError::ViewLimitReached;
  auto index = findWindowById(*router.shell, windowId);
  if (const ExtensionHook hook = router.runtime->hooks.viewCoordination) {
    // With this hook the window's availability is its decision, and the built-in test of the open
    // flag is not made.
    const std::uint32_t decision =
        decideViewCoordination(hook, *router.shell, *router.runtime, {ViewQuestion::windowLookup, windowId, {}})
            .decision;
    if (decision != 0) return viewCoordinationError(decision);
    // The shell's own records of the window are needed from here on.
    if (!index) return PlatformError::WindowNotFound;
  } else if (!index || !router.shell->windows[*index].open) {
    return PlatformError::WindowNotFound;
  }
  if (PlatformError e = admitDeclarations(router, windowId, declarations, count); failed(e)) return e;
  MainWebViewState saved{};
  // Saved before planning, since the plan may move the main web view. The early return needs no
  // rollback because no view has been created yet.
  if (!saveMainWebViewState(router.shell->windows[*index], saved)) return PlatformError::NoSpaceLeft;
  CreatedLabels created{};
  PlatformError e = planShellWindow(router, windowId, declarations, count, content, false, &created);
  // Stored only after the plan succeeds. If storing fails, for example on a 65-byte label, the
  // views already created are closed again below.
  if (!failed(e)) e = storeDeclarations(*router.runtime, windowId, declarations, count);
  if (failed(e)) {
    closeCreatedViews(router, windowId, created.labels, created.count);
    restoreMainWebViewState(router, windowId, saved);
  }
  return e;
}

std::expected<WindowInfo, PlatformError> openSceneWindow(BridgeRouter& router, const SceneWindow& window,
                                                        const WindowSource* source, bool activate,
                                                        std::uint8_t sourceMode) noexcept {
  WindowCreation options;
  options.id = 0;
  options.label = window.label.view();
  options.title = window.title.view();
  options.webSource = sourceMode == 2 ? nullptr : source;
  // A missing coordinate becomes 0. With just x = 100 the frame starts at (100, 0) and still
  // counts as placed, because one given coordinate is enough.
  options.frame = Rect{window.x.present != 0 ? window.x.value : 0.0f, window.y.present != 0 ? window.y.value : 0.0f,
                       window.width, window.height};
  options.minWidth = window.minWidth;
  options.minHeight = window.minHeight;
  options.restoreState = window.restoreState;
  // The platform chooses the place unless the scene gave one (or the hook's window choice,
  // mode 7, decision bit 0, says a place was given).
  options.frameMode = window.x.present != 0 || window.y.present != 0 ? 1 : 2;
  if (const ExtensionHook hook = router.runtime->hooks.shellCoordination) {
    std::uint8_t r[64] = {};
    put16(r, kShellCoordinationOperation);
    r[2] = 7;
    r[24] = window.x.present != 0, r[25] = window.y.present != 0, r[26] = sourceMode;
    options.frameMode = (askShellCoordination(hook, r, sizeof r).decisions & 1) != 0 ? 1 : 2;
  }
  options.titlebarStyle = window.titlebarStyle;
  options.initialVisibility = window.initialVisibility;
  options.transparent = window.transparent;
  options.alwaysOnTop = window.alwaysOnTop;
  options.clickThrough = window.clickThrough;
  options.activateOnShow = activate;
  options.hideOnClose = window.hideOnClose;
  // What the window shows: native views only, a drawing surface among its views, or web content.
  options.surfaceMode = window.nativeOnly ? 2 : declaresGpuSurface(window) ? 1 : 0;
  auto info = createShellWindow(*router.shell, *router.runtime, options, sourceMode, sourceMode != 2);
  if (!info) return std::unexpected(info.error());
  // The content area is asked for by the id the new window received, so this has to follow its
  // creation.
  const Rect content = shellContentRect(router, info->id);
  if (PlatformError e = coordinateShellAdmission(router, info->id, window.declarations, window.declarationCount, content);
      failed(e)) {
    (void)closeShellWindow(*router.shell, *router.runtime, info->id);
    // The caller gets the coordination error; the result of closing the window is ignored so that
    // it cannot hide the cause.
    return std::unexpected(e);
  }
  return info;
}

PlatformError applyAppScene(BridgeRouter& router, const HostDescriptor& descriptor, const AppScene& scene) noexcept {
  RuntimeState& runtime = *router.runtime;
  const ExtensionHook admission = runtime.hooks.shellAdmission;
  if (PlatformError e = admission != nullptr ? admitSceneByHook(admission, scene) : checkAppScene(scene); failed(e))
    return e;
  // The start-up windows open with the application's web source; the first scene window
  // describes the main window among them.
  if (PlatformError e = loadStartupWebSource(*router.shell, runtime, descriptor); failed(e)) return e;
  if (scene.windowCount > 0) {
    // Ids 0 and 1 both lead to window 1; a configured id of 7 stays 7.
    const std::uint64_t mainId = runtime.options.mainWindow.id <= 1 ? 1 : runtime.options.mainWindow.id;
    const SceneWindow& first = scene.windows[0];
    if (PlatformError e = coordinateShellAdmission(router, mainId, first.declarations, first.declarationCount,
                                                   shellContentRect(router, mainId));
        failed(e))
      return e;
  }
  // Read after the start-up load and possibly null, which makes a window without a declared main
  // web view native-only below.
  const WindowSource* source = router.shell->defaultSource;
  ShellCoordinationAnswer choice{};
  const ExtensionHook coordination = runtime.hooks.shellCoordination;
  if (coordination != nullptr && scene.windowCount > 0)
    choice = askSceneSourceModes(coordination, scene, source != nullptr);
  // Starts at 1 because the first scene window was coordinated into the main window above. The
  // hook still answers a choice for index 0, which is not used here.
  for (std::size_t i = 1; i < scene.windowCount; ++i) {
    const SceneWindow& w = scene.windows[i];
    // A declared main web view keeps a window on web content unless the scene marks it
    // native-only. Without one, a GPU surface makes it native even when a source exists.
    const bool nativeOnly =
        w.nativeOnly || (!declaresMainWebView(w) && (declaresGpuSurface(w) || source == nullptr));
    const std::uint8_t sourceMode =
        coordination != nullptr ? static_cast<std::uint8_t>(choice.choices[i] & 3) : (nativeOnly ? 2 : 1);
    auto opened = openSceneWindow(router, w, source, w.activateOnShow, sourceMode);
    // The first failure ends the loop. openSceneWindow has closed its own window by then; windows
    // opened in earlier rounds stay open.
    if (!opened) return opened.error();
  }
  if (runtime.options.logEnabled) {
    const LogField windows = logUint("windows", scene.windowCount);
    emitObserverRecord(runtime, "scene.load", "loaded app scene", &windows, 1);
  }
  return PlatformError::Success;
}

PlatformError propagateAppActivation(BridgeRouter& router, bool active) noexcept {
  RuntimeState& runtime = *router.runtime;
  // Recorded before the loop, so the services and hook called for the views find the new
  // activation in the runtime.
  runtime.applicationActive = active ? 1 : 0;
  const LayerServices& services = runtime.layerServices;
  PlatformError first = PlatformError::Success;
  for (std::size_t v = 0; v < runtime.viewCount && v < kMaxRuntimeViews; ++v) {
    ViewRecord& view = runtime.views[v];
    auto window = findWindowById(*router.shell, view.windowId);
    // A view is window-active when the application is active and its window exists and has focus.
    // Deactivating therefore clears the flag in all windows, unless the lifecycle hook decides
    // otherwise.
    bool value = active && window && router.shell->windows[*window].focused;
    if (const ExtensionHook lifecycle = runtime.hooks.windowLifecycle) {
      // The lifecycle program decides the view's flag (phase 3).
      const std::optional<bool> decided = askViewWindowFocus(lifecycle, *router.shell, runtime, window, v,
                                                             window && router.shell->windows[*window].focused);
      // No decision leaves the view's flag as it is, which differs from a decision of false.
      if (!decided) continue;
      value = *decided;
    }
    // An unchanged flag skips the resolving and the refresh, so repeating the same activation
    // costs little.
    if (view.windowFocused == value) continue;
    InteractionTargets before{}, after{};
    if (services.resolveInteractionTargets != nullptr)
      services.resolveInteractionTargets(services.context, &before, &runtime, v);
    // The write has to stand between the two resolve calls: the first sees the old flag and the
    // second the new one, and their difference decides whether a refresh is needed.
    view.windowFocused = value;
    if (services.resolveInteractionTargets != nullptr)
      services.resolveInteractionTargets(services.context, &after, &runtime, v);
    if (!sameInteractionState(before, after) && services.refreshViewPresentation != nullptr) {
      const PlatformError e = services.refreshViewPresentation(services.context, &runtime, v);
      // Keeps the first error and goes on, so one failed refresh does not leave later views with
      // an outdated flag.
      if (failed(e) && !failed(first)) first = e;
    }
  }
  return first;
}

}  // namespace ui::bridge
