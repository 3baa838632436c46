// Scrolling a canvas view's scroll containers (kind 6) by a delta along one axis, with elastic
// overscroll when the container allows it, moving the container's descendants with it, and
// revealing a widget by scrolling every container around it, innermost first.
//
// Offsets: a container's vertical offset is its value, its horizontal offset its scrollX.
// Descendants move by minus the change, except overlays (kinds 19 to 21) and popups anchored to
// the container itself, which keep their place. A container's scroll policy program chooses
// reveal offsets instead (scroll_hooks.h); nothing installs one. A text area (kind 39) scrolls its
// text instead: vertically by textScrollY within the text editor's scroll range, sideways by
// textScrollX only as a code view that does not wrap. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ui/input/routing.h"
#include "ui/runtime/platform_error.h"

namespace ui::input {

// The view's scroll settings.
struct ScrollSettings {
  float deltaScale = 1.0f;
  float velocityFactor = 60.0f;
  float overscrollFraction = 0.35f;  // of the viewport
  float overscrollLimit = 0;         // 0: the fraction alone limits
  float edgeResistance = 0.38f;
  bool overscrollDefault = false;
};

struct ScrollStep {
  float offset, velocity, viewport, content;
};

// One elastic integration step of offset by delta.
[[nodiscard]] ScrollStep integrateScrollOffset(float offset, float viewport, float content,
                                               const ScrollSettings& settings, bool elastic, float delta) noexcept;

// Whether a text area scrolls its text sideways: a code view that does not wrap.
[[nodiscard]] bool scrollsTextSideways(const WidgetNode& n) noexcept;
// The largest text scroll of a text area along the axis: vertically the text editor's range (0
// without the text services), sideways its measured text width past its content box.
[[nodiscard]] float textScrollLimit(const RuntimeState& state, const ViewRecord& view, const WidgetNode& n,
                                    bool vertical) noexcept;

// mode 0: programmatic (a reveal); 1 to 3: input (2 also stops momentum).
struct ScrollAnswer {
  WidgetRect repaint;
  std::uint8_t present;  // the offset changed
  float velocity;
  PlatformError status;
};

[[nodiscard]] ScrollAnswer scrollContainerVertically(RuntimeState& state, std::size_t viewIndex, std::uint64_t index,
                                                     std::uint8_t mode, bool elasticAllowed, float delta,
                                                     const ScrollSettings& settings = {}) noexcept;
[[nodiscard]] ScrollAnswer scrollContainerHorizontally(RuntimeState& state, std::size_t viewIndex,
                                                       std::uint64_t index, std::uint8_t mode, bool elasticAllowed,
                                                       float delta, const ScrollSettings& settings = {}) noexcept;

// Moves a scroll container (kind 6) along one axis to an offset its scroll policy named for an
// input scroll (the wheel asks the policy when it decides who takes it), without clamping and
// with no momentum; the rest as scrollContainerVertically. Absent when the offset is unchanged.
[[nodiscard]] ScrollAnswer scrollContainerToNamedOffset(RuntimeState& state, std::size_t viewIndex,
                                                        std::uint64_t index, bool vertical, float offset) noexcept;

// Home and End: the container jumps to the start or the end of each axis it scrolls, at the
// offset its scroll policy chooses for the jump when it has one (held within the range); one
// semantic rebuild for both axes. Absent when neither offset changed.
[[nodiscard]] ScrollAnswer jumpContainerToEdge(RuntimeState& state, std::size_t viewIndex, std::uint64_t index,
                                               bool toEnd) noexcept;

// Moves the container's descendants (not overlays, not its own anchored popups) by (dx, dy).
void moveScrolledDescendants(WidgetNode* nodes, std::uint64_t count, std::uint64_t container, float dx,
                             float dy) noexcept;
// Notes a scrolled container for the next canvas_widget_scroll flush (at most 8, no repeats).
void noteScrolledContainer(InputViewState& input, std::uint64_t widgetId) noexcept;

// Whether scrolling could bring the node into view; changes nothing.
[[nodiscard]] bool scrollWidgetIntoView(RuntimeState& state, std::size_t viewIndex, std::uint64_t index) noexcept;

struct RevealAnswer {
  FocusTarget target;
  WidgetRect repaint;
  std::uint8_t repaintPresent;
  std::uint8_t scrolled;
  PlatformError status;
};

// Scrolls every container around the focus-eligible widget so that it shows; innermost first.
// The answer's target is the widget's routing observation after the scrolls; a caller that does
// not read it passes observeTarget false and leaves it empty.
[[nodiscard]] RevealAnswer revealFocusedWidget(RuntimeState& state, std::size_t viewIndex, std::uint64_t widgetId,
                                               bool observeTarget = true) noexcept;

}  // namespace ui::input
