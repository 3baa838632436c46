// Scroll observations: how far a scrolling widget is scrolled along one axis and how much there
// is to scroll. ui/paint computes them from a view's node array; a view's semantic program may
// answer them instead (ui/input asks it, reached through LayerServices::semanticScrollObservation).
#pragma once

#include <cstdint>

#include "ui/runtime/widget_records.h"

namespace ui {

// Absent: every field zero. The offset is already limited to 0 .. content - viewport.
struct ScrollObservation {
  float offset, viewport, content;
  std::uint8_t present;
};

struct ScrollSemantics {
  ScrollObservation observation;  // the axis that scrolls, vertical first
  float fraction;                 // offset / range, valid when hasFraction
  std::uint8_t hasFraction;
  std::uint8_t scrollable;
};

// What one widget's question to a semantic program asks about; the first two send the widget's
// content box along.
enum class ScrollQuestion : std::uint8_t { Vertical = 0, Horizontal = 1, Semantics = 2, Content = 3 };

// The program's answer for one widget: the chosen observation with its fraction and scrollable
// flag, both axes' observations, and the horizontal content extent the horizontal record carries
// (also when it observes nothing).
struct SemanticScrollAnswer {
  ScrollSemantics chosen;
  ScrollObservation vertical, horizontal;
  float horizontalExtent;
};

// Asks the semantic program about the widget at index of nodes[0 .. count); box is the content
// box for ScrollQuestion::Vertical and Horizontal, null otherwise.
using SemanticScrollQuestion = void (*)(void* context, const void* program, const WidgetNode* nodes,
                                        std::uint64_t count, std::uint64_t index, const WidgetRect* box,
                                        ScrollQuestion question, SemanticScrollAnswer* out);

}  // namespace ui
