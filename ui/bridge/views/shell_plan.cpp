/*
 * Turns a window's view declarations into frames and applies each frame as a view creation or a
 * move. planShellWindow takes the frames from askShellPlan when the runtime has a shell-plan hook
 * and from planShellFrames otherwise; both fill the same ShellPlanFrames, so the applying loop is
 * shared. The built-in plan cuts the docked declarations off the content first, then places
 * declarations in passes, because a child's frame depends on its parent's. Each frame then goes
 * through declarationDescriptor to applyPlannedView, where a small bit mask decides between move
 * and create. relayoutShellWindow runs the same path in update mode over the declarations the
 * runtime keeps.
 */
#include "ui/bridge/views/shell_plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ui/bridge/views/shell_coordination.h"
#include "ui/bridge/views/view_admission.h"
#include "ui/runtime/compiled_hook.h"
#include "ui/runtime/packet_fields.h"

namespace ui::bridge {
namespace {

// Bytes rather than ViewKind, because declarations and descriptors carry the kind as a byte. A
// declaration's kind is masked with 0x1F before it is compared with these.
constexpr std::uint8_t kWebViewKind = static_cast<std::uint8_t>(ViewKind::webview);
constexpr std::uint8_t kSplitKind = static_cast<std::uint8_t>(ViewKind::split);
constexpr std::uint8_t kSpacerKind = static_cast<std::uint8_t>(ViewKind::spacer);
// Space before the first child and after each child along a container's axis, and the default x of
// a column's children. Split containers use no gap.
constexpr float kContainerGap = 8.0f;

// A 0 means the kind has no size of its own on that axis: it stays 0 unless the declaration gives
// a size, a minimum raises it or the placement fills it from the surrounding rect.
struct DefaultSize {
  float width, height;
};

// Only the low five bits select the kind, so higher bits in the byte do not change the result.
// Kinds without a case, such as stack and split, get 0 x 0.
DefaultSize defaultSize(std::uint8_t kind) noexcept {
  switch (static_cast<ViewKind>(kind & 0x1F)) {
    case ViewKind::toolbar: return {0, 48};
    case ViewKind::titlebar_accessory: return {0, 36};
    case ViewKind::sidebar: return {240, 0};
    case ViewKind::statusbar: return {0, 28};
    case ViewKind::button:
    case ViewKind::checkbox:
    case ViewKind::toggle: return {96, 32};
    case ViewKind::icon_button: return {32, 32};
    case ViewKind::list_item: return {220, 32};
    case ViewKind::segmented_control: return {168, 32};
    case ViewKind::text_field:
    case ViewKind::search_field: return {220, 28};
    case ViewKind::label: return {160, 24};
    case ViewKind::spacer: return {12, 1};
    case ViewKind::progress_indicator: return {24, 24};
    default: return {0, 0};
  }
}

// Presence decides, not the value: a given 0 is kept and does not fall back.
float given(const OptionalFloat& v, float fallback) noexcept { return v.present != 0 ? v.value : fallback; }

// The maximum is applied last, so it wins over a larger minimum: size 30 with low 50 and high 40
// becomes 50 and then 40.
float bounded(float size, const OptionalFloat& low, const OptionalFloat& high) noexcept {
  if (low.present != 0) size = std::max(size, low.value);
  if (high.present != 0) size = std::min(size, high.value);
  return size;
}

float boundedWidth(const ViewDeclaration& d, float w) noexcept { return bounded(w, d.minWidth, d.maxWidth); }
float boundedHeight(const ViewDeclaration& d, float h) noexcept { return bounded(h, d.minHeight, d.maxHeight); }

// The vertical flag counts only together with axisSet; a container that sets no axis lays its
// children out in a row.
bool isVertical(const ViewDeclaration& d) noexcept { return d.vertical != 0 && d.axisSet != 0; }
bool hasParent(const ViewDeclaration& d) noexcept { return d.parent.size > 0; }

// The label borrows the declaration's text, so the declarations must outlive the plan.
struct PlanEntry {
  std::string_view label;
  Rect frame;          // relative to the parent
  float originX, originY;  // in window content coordinates
  std::uint8_t kind;
  bool vertical;
};

// The next free position inside one container. Only the coordinate along the container's axis
// advances; the other keeps its start value.
struct ContainerCursor {
  std::string_view label;
  float nextX, nextY;
};

// Working state of one planShellFrames run. The cursors need no limit check of their own: each
// belongs to the label of an entry already placed, so there are never more cursors than entries.
struct Plan {
  PlanEntry entries[kMaxPlanEntries];
  std::size_t entryCount = 0;
  ContainerCursor cursors[kMaxPlanEntries];
  std::size_t cursorCount = 0;
  bool placed[kMaxWindowDeclarations] = {};

  // The first match wins, so of two entries with one label the one placed earlier acts as the
  // parent. The pointer stays valid while entries are added because the array is fixed.
  const PlanEntry* find(std::string_view label) const noexcept {
    for (std::size_t i = 0; i < entryCount; ++i)
      if (entries[i].label == label) return &entries[i];
    return nullptr;
  }
  // Made when the container gets its first child. A split starts at 0, other containers one gap
  // in.
  ContainerCursor& cursor(const PlanEntry& parent) noexcept {
    for (std::size_t i = 0; i < cursorCount; ++i)
      if (cursors[i].label == parent.label) return cursors[i];
    const float start = (parent.kind & 0x1F) == kSplitKind ? 0.0f : kContainerGap;
    cursors[cursorCount] = {parent.label, start, start};
    return cursors[cursorCount++];
  }
};

// Cuts a docked frame off the rect.
void cutDocked(const ViewDeclaration& d, Rect frame, Rect& rect) noexcept {
  // A top or left cut (edges 0 and 3) moves the origin as well as the size; a right or bottom cut
  // (1 and 2) only shrinks. A 48-high top bar turns {0, 0, 1000, 700} into {0, 48, 1000, 652}. A
  // frame larger than the rect leaves size 0, not a negative one.
  switch (d.dockEdge & 3u) {
    case 0:
      rect.y += frame.height;
      rect.height = std::max(rect.height - frame.height, 0.0f);
      break;
    case 1: rect.width = std::max(rect.width - frame.width, 0.0f); break;
    case 2: rect.height = std::max(rect.height - frame.height, 0.0f); break;
    default:
      rect.x += frame.width;
      rect.width = std::max(rect.width - frame.width, 0.0f);
      break;
  }
}

// Must pick the same declarations that topLevelFrame docks: a parent rules docking out, and
// floating wins over docked. planShellFrames cuts the main area by this test and the running rect
// by the other, and the two would drift apart if the conditions differed.
bool docksAtTopLevel(const ViewDeclaration& d) noexcept {
  return !hasParent(d) && (d.floating & 1u) == 0 && d.docked != 0;
}

// Works out a frame relative to the parent, whose own frame must be final because absent sizes and
// centring are taken from it. The cursor carries the position from one sibling to the next, so the
// order of the calls is the order of the children.
Rect childFrame(const ViewDeclaration& d, const PlanEntry& parent, ContainerCursor& cursor) noexcept {
  const DefaultSize def = defaultSize(d.kind);
  const float parentWidth = parent.frame.width, parentHeight = parent.frame.height;
  Rect f{};
  // Split children sit edge to edge and fill the cross axis. Along the axis a floating child takes
  // what is left of the parent: in a 500-wide split after a 160-wide label it gets x 160 and width
  // 340.
  if ((parent.kind & 0x1F) == kSplitKind) {
    if (!parent.vertical) {
      // The position comes before the size, since the fill width is measured from f.x.
      f.x = given(d.x, cursor.nextX);
      f.y = given(d.y, 0);
      f.width = boundedWidth(d, given(d.width, (d.floating & 1u) != 0 ? std::max(parentWidth - f.x, 0.0f) : def.width));
      f.height = boundedHeight(d, given(d.height, std::max(parentHeight - f.y, 0.0f)));
      // An explicitly placed child moves the cursor too, unlike in a row or column. The max keeps
      // a child placed further back from pulling the cursor with it.
      cursor.nextX = std::max(cursor.nextX, f.x + f.width);
    } else {
      f.y = given(d.y, cursor.nextY);
      f.x = given(d.x, 0);
      f.height =
          boundedHeight(d, given(d.height, (d.floating & 1u) != 0 ? std::max(parentHeight - f.y, 0.0f) : def.height));
      f.width = boundedWidth(d, given(d.width, std::max(parentWidth - f.x, 0.0f)));
      cursor.nextY = std::max(cursor.nextY, f.y + f.height);
    }
    return f;
  }
  float defaultHeight = def.height;
  // A spacer without a height takes the parent's, at least 1, in place of the table's 1.
  if ((d.kind & 0x1F) == kSpacerKind) defaultHeight = std::max(1.0f, parentHeight);
  f.width = boundedWidth(d, given(d.width, def.width));
  f.height = boundedHeight(d, given(d.height, defaultHeight));
  if (!parent.vertical) {
    // An explicit x leaves the cursor alone, so the next child without one gets the place it would
    // have had anyway.
    if (d.x.present != 0) {
      f.x = d.x.value;
    } else {
      f.x = cursor.nextX;
      cursor.nextX = f.x + f.width + kContainerGap;
    }
    // Centred when it fits: height 32 in a 100-high row gives y 34. A child as high as the row or
    // higher starts at 0, which keeps the offset from going negative.
    f.y = given(d.y, f.height < parentHeight ? (parentHeight - f.height) * 0.5f : 0.0f);
  } else {
    f.x = given(d.x, kContainerGap);
    if (d.y.present != 0) {
      f.y = d.y.value;
    } else {
      // Rows 32 high land at y 8 and then at 8 + 32 + 8 = 48.
      f.y = cursor.nextY;
      cursor.nextY = f.y + f.height + kContainerGap;
    }
  }
  return f;
}

// A floating view fills the main area, which is final before any call, so a surface declared ahead
// of a toolbar still starts below it. A docked one takes its strip from running, which shrinks
// from call to call and so must see the docked declarations in list order. The rest sit at 0, 0
// with their default size.
Rect topLevelFrame(const ViewDeclaration& d, Rect mainArea, Rect& running) noexcept {
  if ((d.floating & 1u) != 0) {
    return {given(d.x, mainArea.x), given(d.y, mainArea.y), boundedWidth(d, given(d.width, mainArea.width)),
            boundedHeight(d, given(d.height, mainArea.height))};
  }
  if (d.docked != 0) {
    const Rect f = dockDeclarationFrame(d, running);
    cutDocked(d, f, running);
    return f;
  }
  const DefaultSize def = defaultSize(d.kind);
  return {given(d.x, 0), given(d.y, 0), boundedWidth(d, given(d.width, def.width)),
          boundedHeight(d, given(d.height, def.height))};
}

// An absent setting gives the same 1 as an explicit metal; values other than 1 and 2 give 0.
std::uint8_t backendValue(const DeclaredSetting& s) noexcept {
  if (s.present == 0) return 1;
  switch (s.value) {
    case 1: return 1;  // metal
    case 2: return 3;  // software
    default: return 0;
  }
}

}  // namespace

// An unknown window gives an empty rect. Insets count only for the window of the last surface
// report; another window gets its full frame. A keyboard inset of 100 at the bottom of a 1200 x
// 800 window leaves {0, 0, 1200, 700}.
Rect shellContentRect(const BridgeRouter& router, std::uint64_t windowId) noexcept {
  auto index = findWindowById(*router.shell, windowId);
  if (!index) return {};
  const Rect window = router.shell->windows[*index].frame;
  const SurfaceRecord& m = router.runtime->lastSurface;
  if (m.windowId != windowId) return {0, 0, window.width, window.height};
  float inset[4];
  for (int e = 0; e < 4; ++e) {
    // A NaN or infinite inset counts as 0, otherwise it would spread into every frame derived from
    // this rect.
    const float a = std::isfinite(m.safeAreaInsets[e]) ? m.safeAreaInsets[e] : 0.0f;
    const float b = std::isfinite(m.keyboardInsets[e]) ? m.keyboardInsets[e] : 0.0f;
    // The larger inset covers the smaller, so they are not added: 34 and 300 give 300.
    inset[e] = std::max(a, b);
  }
  const float top = inset[0], right = inset[1], bottom = inset[2], left = inset[3];
  // Insets larger than the window leave an origin inside it and a size of 0.
  return {std::min(left, window.width), std::min(top, window.height), std::max(window.width - left - right, 0.0f),
          std::max(window.height - top - bottom, 0.0f)};
}

// Only sizes and bounds are read; a docked declaration's own x and y have no effect. Docked right
// with width 240 in {10, 20, 1000, 600}, the frame starts at 10 + 1000 - 240 = 770.
Rect dockDeclarationFrame(const ViewDeclaration& d, Rect r) noexcept {
  const DefaultSize def = defaultSize(d.kind);
  Rect f{r.x, r.y, 0, 0};
  switch (d.dockEdge & 3u) {
    case 0:
      f.width = boundedWidth(d, given(d.width, r.width));
      f.height = boundedHeight(d, given(d.height, def.height));
      break;
    case 1:
      f.width = boundedWidth(d, given(d.width, def.width));
      // Needs the bounded width, so it follows it. A frame wider than the rect keeps the rect's
      // left edge and runs out on the right.
      f.x = r.x + std::max(r.width - f.width, 0.0f);
      f.height = boundedHeight(d, given(d.height, r.height));
      break;
    case 2:
      f.width = boundedWidth(d, given(d.width, r.width));
      f.height = boundedHeight(d, given(d.height, def.height));
      f.y = r.y + std::max(r.height - f.height, 0.0f);
      break;
    default:
      f.width = boundedWidth(d, given(d.width, def.width));
      f.height = boundedHeight(d, given(d.height, r.height));
      break;
  }
  return f;
}

// The text fields are views into the declaration, so the descriptor must be used while the
// declaration's texts are alive.
ViewDescriptor declarationDescriptor(const ViewDeclaration& d, std::uint64_t windowId, Rect frame) noexcept {
  ViewDescriptor v;
  v.windowId = windowId;
  v.label = d.label.view();
  if (hasParent(d)) v.parent = d.parent.view();
  v.role = d.role.view();
  v.accessibilityLabel = d.accessibilityLabel.view();
  v.text = d.text.view();
  v.command = d.command.view();
  v.url = d.url.view();
  v.frame = frame;
  v.layer = d.layer;
  v.reserved = static_cast<std::uint8_t>(d.reserved & 1u);
  // Masked here so that applyPlannedView can compare the descriptor's kind directly.
  v.kind = static_cast<std::uint8_t>(d.kind & 0x1F);
  v.visible = d.visible != 0;
  v.enabled = d.enabled != 0;
  v.bridge = v.kind == kWebViewKind;
  v.transparent = false;
  // An absent setting is passed as 1. Only the first setting is translated by backendValue; the
  // other five go through unchanged.
  auto setting = [&](std::size_t i) -> std::uint8_t { return d.gpu[i].present != 0 ? d.gpu[i].value : 1; };
  v.gpu = GpuSurfaceOptions{backendValue(d.gpu[0]), setting(1), setting(2), setting(3), setting(4), setting(5)};
  return v;
}

// The mask decides everything: 1 the window's main web view, 2 move, 4 a view not found counts as
// moved, 8 report the view as created. The built-in value is 6 in update mode and 8 otherwise,
// plus 1 for the main web view. Bit 1 is tested first, so the main web view is moved in both
// modes.
PlannedViewOutcome applyPlannedView(BridgeRouter& router, const ViewDescriptor& d, bool updateMode) noexcept {
  ViewUpdate move;
  move.frame = d.frame;
  move.layer = d.layer;
  const bool isMain = d.label == "main" && d.kind == kWebViewKind;
  std::uint32_t decisions = (isMain ? 1u : 0u) | (updateMode ? 6u : 8u);
  // The hook's answer replaces the whole mask; nothing of the built-in value remains.
  if (const ExtensionHook hook = router.runtime->hooks.shellCoordination) {
    // Bytes not written below stay 0. The window id is at 8 and the three facts the rule depends
    // on are at 24 to 26.
    std::uint8_t r[64] = {};
    put16(r, kShellCoordinationOperation);
    r[2] = 2;
    put64(r + 8, d.windowId);
    r[24] = d.label == "main", r[25] = d.kind, r[26] = updateMode;
    decisions = askShellCoordination(hook, r, sizeof r).decisions;
  }
  if ((decisions & 1) != 0) {
    auto index = findWindowById(*router.shell, d.windowId);
    if (!index) return {PlatformError::WindowNotFound, false};
    WindowRecord& w = router.shell->windows[*index];
    const std::string_view parent = d.parent.value_or("");
    // Checked before the copy, so a parent label that is too long leaves the window record as it
    // was.
    if (parent.size() > sizeof w.mainWebViewParent) return {PlatformError::NoSpaceLeft, false};
    std::copy(parent.begin(), parent.end(), w.mainWebViewParent);
    w.mainWebViewParentLength = parent.size();
    // Reported as not created, which keeps the main web view off the caller's list of labels.
    return {admitViewUpdate(router, d.windowId, "main", move).error, false};
  }
  if ((decisions & 2) != 0) {
    const PlatformError e = admitViewUpdate(router, d.windowId, d.label, move).error;
    // Only the two not-found errors are forgiven; another refusal still ends the plan.
    if ((decisions & 4) != 0 && (e == PlatformError::ViewNotFound || e == PlatformError::WebViewNotFound))
      return {PlatformError::Success, false};
    return {e, false};
  }
  const PlatformError e = admitViewCreate(router, d).error;
  return {e, !failed(e) && (decisions & 8) != 0};
}

// Entries come out in placement order, parents ahead of children. The first out.count entries are
// valid even when end holds an error.
void planShellFrames(const ViewDeclaration* declarations, std::size_t count, Rect content,
                     ShellPlanFrames& out) noexcept {
  Plan plan;
  out.count = 0;
  out.end = PlatformError::Success;
  // 1. Docking leaves the main area.
  Rect mainArea = content;
  for (std::size_t i = 0; i < count; ++i)
    if (docksAtTopLevel(declarations[i]))
      cutDocked(declarations[i], dockDeclarationFrame(declarations[i], mainArea), mainArea);
  // 2. Passes place every declaration whose parent is placed, in order.
  Rect running = content;
  // A child listed before its parent is skipped and taken by a later pass: for child, parent the
  // first pass places the parent and the second the child.
  std::size_t remaining = count;
  while (remaining > 0) {
    std::size_t placedThisPass = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // The index is compared before placed is read, which has room for kMaxWindowDeclarations
      // only.
      if (i < kMaxWindowDeclarations && plan.placed[i]) continue;
      const ViewDeclaration& d = declarations[i];
      const PlanEntry* parent = hasParent(d) ? plan.find(d.parent.view()) : nullptr;
      if (hasParent(d) && parent == nullptr) continue;
      // The entries placed so far stay in out and are applied before the caller sees this error.
      if (plan.entryCount == kMaxPlanEntries || i >= kMaxWindowDeclarations) {
        out.end = PlatformError::ViewLimitReached;
        return;
      }
      // 3. The declaration's frame.
      PlanEntry& e = plan.entries[plan.entryCount];
      e.label = d.label.view();
      e.kind = static_cast<std::uint8_t>(d.kind & 0x1F);
      e.vertical = isVertical(d);
      if (parent != nullptr) {
        e.frame = childFrame(d, *parent, plan.cursor(*parent));
        // The parent's origin is already absolute, so one addition is enough at any depth.
        e.originX = parent->originX + e.frame.x;
        e.originY = parent->originY + e.frame.y;
      } else {
        e.frame = topLevelFrame(d, mainArea, running);
        e.originX = e.frame.x;
        e.originY = e.frame.y;
      }
      // The slot counts only from here on, so find does not see a half-filled entry.
      ++plan.entryCount;
      plan.placed[i] = true;
      ++placedThisPass;
      --remaining;
      out.entries[out.count++] = {i, e.frame, e.originX, e.originY};
    }
    // A pass that places nothing would repeat for ever. What is left names an absent parent or is
    // part of a cycle, as when two declarations name each other.
    if (placedThisPass == 0) {
      out.end = PlatformError::InvalidViewOptions;
      return;
    }
  }
}

namespace {

// 3 bytes of header and 16 of content rect, then 128 declarations of at most 4 + 1 + 32 + 66 + 66
// = 169 bytes: 19 + 21,632 = 21,651.
constexpr std::size_t kShellPlanRequestBytes = 21'651;
// 3 + 50 x 128.
constexpr std::size_t kShellPlanAnswerBytes = 6'403;
constexpr std::size_t kShellPlanEntryBytes = 50;

// Appends to the fixed request; past its end the process stops (the declarations' bounds keep a
// valid scene inside it).
struct PlanRequest {
  std::uint8_t bytes[kShellPlanRequestBytes];
  std::size_t size = 0;
  void put(const void* data, std::size_t n) noexcept {
    // Compared with the room left rather than as size + n, so the sum cannot overflow.
    requireCompiled(n <= sizeof bytes - size, "shell request capacity");
    // An empty text may have a null pointer, which memcpy must not be given.
    if (n != 0) std::memcpy(bytes + size, data, n);
    size += n;
  }
  void u8(std::uint8_t v) noexcept { put(&v, 1); }
  void u16(std::uint16_t v) noexcept { put(&v, 2); }
  void f32(float v) noexcept { put(&v, 4); }
  // The limit of 64 also keeps a real length apart from 0xFFFF, the mark for no parent.
  void label(std::string_view text) noexcept {
    requireCompiled(text.size() <= 64, "invalid shell label length");
    u16(static_cast<std::uint16_t>(text.size()));
    put(text.data(), text.size());
  }
};

}  // namespace

void askShellPlan(ExtensionHook hook, const ViewDeclaration* declarations, std::size_t count, Rect content,
                  ShellPlanFrames& out) noexcept {
  // Comes before the first write: the request, the answer and the seen table below are sized for
  // this count.
  requireCompiled(count <= kMaxWindowDeclarations, "invalid shell declaration count");
  PlanRequest request;
  request.u8(2);
  request.u16(static_cast<std::uint16_t>(count));
  for (float v : {content.x, content.y, content.width, content.height}) request.f32(v);
  for (std::size_t i = 0; i < count; ++i) {
    const ViewDeclaration& d = declarations[i];
    request.u8(d.kind);
    // Edges are 0 to 3, so 255 cannot be mistaken for one.
    request.u8(d.docked != 0 ? static_cast<std::uint8_t>(d.dockEdge & 3u) : 255);
    request.u8(static_cast<std::uint8_t>((d.vertical != 0 ? 1 : 0) | (d.axisSet != 0 ? 2 : 0)));
    request.u8(d.floating);
    const OptionalFloat* numbers[8] = {&d.x, &d.y, &d.width, &d.height, &d.minWidth, &d.minHeight, &d.maxWidth,
                                       &d.maxHeight};
    std::uint8_t present = 0;
    // A declaration with only a width and a height sends bits 2 and 3, 0x0C.
    for (int k = 0; k < 8; ++k)
      if (numbers[k]->present != 0) present = static_cast<std::uint8_t>(present | (1u << k));
    request.u8(present);
    // An absent number goes out as 0 whatever its value field holds, so equal declarations give
    // equal requests.
    for (const OptionalFloat* n : numbers) request.f32(n->present != 0 ? n->value : 0.0f);
    request.label(d.label.view());
    if (hasParent(d)) request.label(d.parent.view());
    else request.u16(0xFFFF);
  }
  std::uint8_t answer[kShellPlanAnswerBytes];
  callCompiledHook(hook, request.bytes, request.size, answer, {3, kShellPlanAnswerBytes, "invalid compiled shell plan"},
                   [count](CompiledAnswerView a) -> std::string_view {
                     const std::uint32_t n = a.u16(1);
                     // The size is checked against n before the loop reads the indices, which
                     // keeps those reads inside the answer.
                     if (a.u8(0) > 1 || a.size != 3 + kShellPlanEntryBytes * n) return "invalid compiled shell plan";
                     if (n > count || (a.u8(0) == 0 && n != count)) return "invalid compiled shell plan count";
                     bool seen[kMaxWindowDeclarations] = {};
                     for (std::uint32_t k = 0; k < n; ++k) {
                       const std::uint16_t index = a.u16(3 + kShellPlanEntryBytes * k);
                       // The range test must come first, since index is then used on seen.
                       if (index >= count || seen[index]) return "invalid compiled shell plan index";
                       seen[index] = true;
                     }
                     return "";
                   });
  // Read from the answer again after the check has accepted its layout; n is at most count here,
  // so out.entries has room.
  std::uint16_t n;
  std::memcpy(&n, answer + 1, 2);
  out.count = n;
  out.end = answer[0] == 1 ? PlatformError::InvalidViewOptions : PlatformError::Success;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t* at = answer + 3 + kShellPlanEntryBytes * k;
    std::uint16_t index;
    std::memcpy(&index, at, 2);
    out.entries[k] = {index, {getF(at + 2), getF(at + 6), getF(at + 10), getF(at + 14)}, getF(at + 18), getF(at + 22)};
  }
}

// The first refusal stops the plan and leaves the views already made in place; created lists them
// for the caller to close. Labels are appended, so the caller sets created->count before the call.
// frames.end is returned only after all entries were applied.
PlatformError planShellWindow(BridgeRouter& router, std::uint64_t windowId, const ViewDeclaration* declarations,
                              std::size_t count, Rect content, bool updateMode, CreatedLabels* created) noexcept {
  ShellPlanFrames frames;
  if (const ExtensionHook hook = router.runtime->hooks.shellPlan) askShellPlan(hook, declarations, count, content, frames);
  else planShellFrames(declarations, count, content, frames);
  // 4. Each entry is applied in order; the main web view takes window content coordinates.
  for (std::size_t k = 0; k < frames.count; ++k) {
    const ShellPlanEntry& e = frames.entries[k];
    const ViewDeclaration& d = declarations[e.declaration];
    const bool isMain = d.label.view() == "main" && (d.kind & 0x1F) == kWebViewKind;
    const Rect frame = isMain ? Rect{e.originX, e.originY, e.frame.width, e.frame.height} : e.frame;
    const PlannedViewOutcome outcome = applyPlannedView(router, declarationDescriptor(d, windowId, frame), updateMode);
    if (failed(outcome.error)) return outcome.error;
    if (outcome.created && created != nullptr && created->count < kMaxPlanEntries)
      created->labels[created->count++] = d.label.view();
  }
  return frames.end;
}

// Uses the first record of the window. Passing no list for created fits update mode, whose
// built-in decisions create nothing.
PlatformError relayoutShellWindow(BridgeRouter& router, std::uint64_t windowId) noexcept {
  RuntimeState& runtime = *router.runtime;
  for (std::size_t i = 0; i < runtime.shellWindowCount && i < kMaxSceneWindows; ++i) {
    const ShellWindowRecord& record = runtime.shellWindows[i];
    if (record.windowId != windowId) continue;
    return planShellWindow(router, windowId, record.declarations,
                           std::min<std::size_t>(record.declarationCount, kMaxWindowDeclarations),
                           shellContentRect(router, windowId), true, nullptr);
  }
  return PlatformError::Success;
}

}  // namespace ui::bridge
