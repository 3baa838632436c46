// A canvas scene with every presentation case (a scrolled clipping container of text, a scaled
// panel whose child is hidden in place by a motion entry, a moved panel, a dragged panel with
// text, an own-layer surface, checkboxes, a switch, buttons and a focus group), and a sequence
// of hover, press, focus, window-focus and drag changes run over it: per step the rectangle
// render change detection answers, the dirty rectangles and the committed display list. Two
// runs that differ only in the compiled hooks they install must record the same. Test code only.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tests/support/ui_canvas.h"
#include "ui/runtime/terminal_records.h"
#include "ui/frame/canvas_frame.h"
#include "ui/paint/change_detection.h"
#include "ui/paint/display_list_diff.h"
#include "ui/paint/control_primitives.h"
#include "ui/paint/paint_walk.h"
#include "ui/paint/widget_recipes.h"

namespace ui::paint::testing_programs {

inline WidgetNode scenePanel(std::uint64_t id, float x, float y, float w, float h) {
  WidgetNode n{};
  n.id = id;
  n.kind = 12;
  n.frame = {x, y, w, h};
  n.overrideColors[kFillOverride] = {0.05f * float(id % 20), 0.4f, 0.6f, 1, 1};
  n.overrideColors[kBorderOverride] = {0, 0, 0, 1, 1};
  return n;
}

inline WidgetNode sceneText(std::uint64_t id, float x, float y, float w, float h, std::string_view text) {
  WidgetNode n{};
  n.id = id;
  n.kind = 26;
  n.frame = {x, y, w, h};
  n.label = text.data();
  n.labelLength = text.size();
  return n;
}

inline WidgetNode sceneControl(std::uint64_t id, std::uint8_t kind, float x, float y, float w, float h) {
  WidgetNode n{};
  n.id = id;
  n.kind = kind;
  n.frame = {x, y, w, h};
  n.label = "Go";
  n.labelLength = 2;
  return n;
}

// A terminal whose look follows its window's focus, and one whose look does not.
inline const TerminalModel kFocusStyledTerminal = [] {
  TerminalModel m{};
  m.focusStyled = 1;
  m.secondFocus = 1;
  return m;
}();
inline const TerminalModel kPlainTerminal{};

struct PresentationScene {
  static constexpr float kWidth = 480, kHeight = 320;
  static constexpr std::string_view kLines =
      "one two three four five six seven eight nine ten eleven twelve thirteen fourteen fifteen sixteen "
      "seventeen eighteen nineteen twenty twenty-one twenty-two twenty-three twenty-four twenty-five";
  std::vector<WidgetNode> scrolled, scaled, dragged, surface, grouped, kids;
  WidgetNode root{};
  PresentationScene() {
    scrolled = {sceneText(11, 0, 0, 140, 400, kLines)};
    scaled = {scenePanel(21, 4, 4, 30, 20), sceneText(22, 4, 30, 60, 20, "scaled")};
    dragged = {sceneText(31, 2, 2, 70, 20, "dragged text")};
    surface = {sceneText(41, 4, 4, 80, 20, "surface")};
    grouped = {sceneControl(51, 31, 4, 4, 60, 28), sceneControl(52, 31, 70, 4, 60, 28)};
    kids = {WidgetNode{},
            scenePanel(20, 160, 0, 80, 60),
            scenePanel(30, 250, 0, 80, 40),
            scenePanel(40, 340, 0, 120, 40),
            sceneControl(60, 47, 0, 140, 90, 24),
            sceneControl(61, 47, 100, 140, 90, 24),
            sceneControl(62, 49, 200, 140, 90, 24),
            sceneControl(63, 31, 300, 140, 90, 30),
            WidgetNode{},
            scenePanel(70, 0, 260, 40, 40),
            sceneControl(90, 62, 200, 200, 120, 50),
            sceneControl(91, 62, 330, 200, 120, 50)};
    kids[10].terminal = &kFocusStyledTerminal;
    kids[10].focusedState = 1;
    kids[11].terminal = &kPlainTerminal;
    kids[11].focusedState = 1;
    WidgetNode& scroller = kids[0];
    scroller.id = 10;
    scroller.kind = 6;
    scroller.frame = {0, 0, 150, 120};
    scroller.value = 40;
    scroller.children = scrolled.data(), scroller.childCount = scrolled.size();
    kids[1].hasTransform = 1;
    const float scale[6] = {1.5f, 0, 0, 1.5f, 8, 4};
    std::memcpy(kids[1].transform, scale, sizeof scale);
    kids[1].children = scaled.data(), kids[1].childCount = scaled.size();
    kids[2].children = dragged.data(), kids[2].childCount = dragged.size();
    kids[3].anchored = 1;
    kids[3].clipsContent = 1;
    kids[3].children = surface.data(), kids[3].childCount = surface.size();
    WidgetNode& group = kids[8];
    group.id = 80;
    group.kind = 60;
    group.frame = {0, 190, 150, 40};
    group.children = grouped.data(), group.childCount = grouped.size();
    root.id = 1;
    root.frame = {0, 0, kWidth, kHeight};
    root.children = kids.data(), root.childCount = kids.size();
  }
};

// The interaction states the sequence goes through, in order.
inline std::vector<InteractionInputs> interactionSequence() {
  std::vector<InteractionInputs> s;
  InteractionInputs in{};
  in.windowFocused = 1;
  s.push_back(in);
  in.hoveredWidgetId = 60, in.pointerPosition = {10, 150, 1};
  s.push_back(in);
  in.hoveredWidgetId = 61, in.pointerPosition = {110, 150, 1};
  s.push_back(in);
  in.pressedWidgetId = 61;
  s.push_back(in);
  in.pressedWidgetId = 0, in.hoveredWidgetId = 62, in.pointerPosition = {210, 150, 1};
  s.push_back(in);
  in.focusedWidgetId = 63, in.hasFocusedWidget = 1, in.focusVisibleWidgetId = 63;
  s.push_back(in);
  in.focusedWidgetId = 51, in.focusVisibleWidgetId = 51;
  s.push_back(in);
  in.windowFocused = 0;
  s.push_back(in);
  in.windowFocused = 1, in.hoveredWidgetId = 30, in.pointerPosition = {260, 10, 1};
  s.push_back(in);
  in.draggedWidgetId = 30, in.dragActive = 1, in.dragPointX = 262, in.dragPointY = 12;
  s.push_back(in);
  in.dragOffsetX = 260, in.dragOffsetY = 90, in.dragPointX = 522, in.dragPointY = 102;  // out of the view
  s.push_back(in);
  in.draggedWidgetId = 0, in.dragActive = 0, in.dragOffsetX = 0, in.dragOffsetY = 0;
  s.push_back(in);
  in.hoveredWidgetId = 0, in.pointerPosition = {};
  s.push_back(in);
  // With no widget focused, the window focus decides how the focus-styled terminal looks.
  in.focusedWidgetId = 0, in.hasFocusedWidget = 0, in.focusVisibleWidgetId = 0;
  s.push_back(in);
  in.windowFocused = 0;
  s.push_back(in);
  in.windowFocused = 1;
  s.push_back(in);
  // Focused itself, the terminal follows the window focus too.
  in.focusedWidgetId = 90, in.hasFocusedWidget = 1;
  s.push_back(in);
  in.windowFocused = 0;
  s.push_back(in);
  return s;
}

// The text widgets' recipes live above this library; in their place the run draws each text
// widget's visible text rectangle as a fill, so the rectangle shows in the display list.
inline PlatformError visibleTextProbe(DisplayListBuffer& list, const PaintItem& item, const PaintContext&,
                                      CommandExtent visible) noexcept {
  if (visible.present == 0) return PlatformError::Success;
  return appendFillRect(list, item.drawingId * 16 + 9, {visible.x, visible.y, visible.width, visible.height},
                        {0.9f, 0.1f, 0.1f, 1});
}

inline PlatformError visibleClipProbe(DisplayListBuffer& list, const PaintItem& item, const PaintContext&,
                                      RenderRect clip) noexcept {
  return appendFillRect(list, item.drawingId * 16 + 10, clip, {0.1f, 0.9f, 0.1f, 1});
}

inline constexpr WidgetRecipeTable kVisibleTextProbes{visibleTextProbe, nullptr, nullptr, nullptr, nullptr,
                                                      nullptr,          nullptr, visibleClipProbe, nullptr};

// Installs the probes for its life (no other recipe table is installed in these tests).
struct VisibleTextProbes {
  VisibleTextProbes() noexcept { installWidgetRecipes(&kVisibleTextProbes); }
  ~VisibleTextProbes() { installWidgetRecipes(nullptr); }
  VisibleTextProbes(const VisibleTextProbes&) = delete;
  VisibleTextProbes& operator=(const VisibleTextProbes&) = delete;
};

// The sequence over a fresh canvas of the scene, one step at a time; install sets the hooks
// (after layout). The view carries motion entries: panel 21 hidden in place (drawn by the motion
// pass, under its scaled parent), the scroller's text and panel 70 moved. Commands of a step
// point into the canvas's side tables, so two runs are compared step by step.
class InteractionRun {
 public:
  explicit InteractionRun(const std::function<void(ViewRecord&)>& install)
      : canvas_(std::make_unique<testing_support::UiCanvas>(PresentationScene::kWidth, PresentationScene::kHeight)),
        sequence_(interactionSequence()) {
    ready_ = canvas_->setTree(&scene_.root) == PlatformError::Success;
    ViewRecord& view = canvas_->view();
    view.paint.motions[0] = {21, 6, 3, 1};
    view.paint.motions[1] = {11, 0, -24, 0};
    view.paint.motions[2] = {70, 12, -8, 0};
    view.paint.motionCount = 3;
    if (install) install(view);
  }
  [[nodiscard]] bool ready() const { return ready_; }
  [[nodiscard]] std::size_t steps() const { return sequence_.size(); }
  // Runs step k (in order from 0): the change from the previous step's targets, then a walk.
  [[nodiscard]] PlatformError step(std::size_t k) {
    RuntimeState& state = canvas_->state();
    ViewRecord& view = canvas_->view();
    const InteractionTargets after =
        resolveInteractionTargets(sequence_[k], view.paint, view.retained.nodes, view.retained.count);
    changed = k != 0 ? detectRenderChanges(viewPaintTree(view), before_, after, view.paintSettings) : CommandExtent{};
    state.dirtyRegionCount = 0;
    PaintWalkResult r{};
    {
      const VisibleTextProbes probes;
      paintWalkWithInputs(r, state, 0, sequence_[k]);
    }
    dirty.assign(state.dirtyRegions, state.dirtyRegions + state.dirtyRegionCount);
    before_ = after;
    return r.error;
  }
  [[nodiscard]] const CanvasRenderState& render() { return *frame::canvasRenderState(canvas_->state(), 0, false); }
  testing_support::UiCanvas& canvas() { return *canvas_; }

  CommandExtent changed{};
  std::vector<Rect> dirty;

 private:
  PresentationScene scene_;
  std::unique_ptr<testing_support::UiCanvas> canvas_;
  std::vector<InteractionInputs> sequence_;
  InteractionTargets before_{};
  bool ready_ = false;
};

}  // namespace ui::paint::testing_programs
