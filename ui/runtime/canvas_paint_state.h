// What a canvas view keeps for painting beside its widget tree and its input state: the widget
// motion entries and revealed disclosures the walk draws with, the optional explicit content
// bounds, and what the walk leaves for the next one (the caret and loop keys of its motion
// tracks, the frame-pending flag, the interaction state it last painted). Plain data embedded in
// the view record, zero at creation.
#pragma once

#include <cstdint>

namespace ui {

inline constexpr std::uint64_t kMaxPaintMotionEntries = 64;
inline constexpr std::uint64_t kMaxRevealIds = 8;
inline constexpr std::uint64_t kMaxLoopKeys = 64;

// A widget moved by an interaction (a drag, a reorder) without its tree changing.
struct PaintMotionEntry {
  std::uint64_t widgetId;
  float offsetX, offsetY;
  std::uint8_t flags;  // bit 0: hidden in place (drawn by the walk's motion pass)
};

// The interaction state a paint walk drew, without the lists: what the next presentation
// refresh compares the live state with.
struct PresentedInteraction {
  std::uint64_t focused, focusVisible, hovered, pressed, dragged;
  std::uint8_t presence;  // bits 0 to 4: the five ids above; bit 5 pointer; bit 6 drag point
  float pointerX, pointerY, dragPointX, dragPointY, dragOffsetX, dragOffsetY;
  std::uint8_t windowFocused;
  std::uint8_t valid;  // 0 until a walk or refresh stored it
};

struct CanvasPaintState {
  PaintMotionEntry motions[kMaxPaintMotionEntries];
  std::uint64_t motionCount;
  // Closed disclosures whose content is painted all the same, while revealEnabled is 1.
  std::uint64_t revealIds[kMaxRevealIds];
  std::uint64_t revealCount;
  std::uint8_t revealEnabled;
  float contentX, contentY, contentWidth, contentHeight;  // explicit content bounds
  std::uint8_t contentBoundsPresent;
  std::uint8_t framePending;  // set once the walk asked the platform to redraw the view
  std::uint64_t caretMotionKey;  // key of the running caret track; 0 none
  std::uint64_t loopKeys[kMaxLoopKeys];  // loops kept by the last walk
  std::uint64_t loopKeyCount;
  PresentedInteraction presented;
};

}  // namespace ui
