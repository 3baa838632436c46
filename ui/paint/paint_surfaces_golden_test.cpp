// The raised surfaces, disclosures, group containers, a focus group and a tooltip, rendered on
// the null platform and compared with their golden.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/paint/appearance_hooks.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/builtin_surface_program.h"
#include "tests/support/ui_paint/painted_gallery.h"
#include "ui/paint/paint_walk.h"

namespace ui::paint {
namespace {

// The node keeps the text's address, so the caller's string must outlive it; the scene passes
// string literals. Without a text the label is an empty string, not null.
WidgetNode widget(std::uint64_t id, std::uint8_t kind, WidgetRect frame, const char* text = "") {
  WidgetNode n{};
  n.id = id;
  n.kind = kind;
  n.frame = frame;
  n.label = text;
  n.labelLength = std::char_traits<char>::length(text);
  return n;
}

// Builds the tree bottom up: leaves go into their own vectors, containers into top, and the links
// are made last. The nodes hold plain pointers into these vectors, so the scene must stay in place
// and unchanged while a canvas uses it.
struct Scene {
  std::vector<WidgetNode> top, focusChildren, groupChildren[5];
  WidgetNode root{};
  Scene() {
    WidgetNode alert = widget(10, 17, {10, 10, 300, 48}, "Unsaved changes");
    alert.tone = 5;
    top.push_back(alert);
    top.push_back(widget(11, 17, {320, 10, 300, 48}, "Sync finished"));
    top.push_back(widget(12, 18, {10, 70, 200, 100}, "Project"));
    top.push_back(widget(13, 23, {220, 70, 200, 100}));
    top.push_back(widget(14, 40, {440, 70, 110, 28}, "Copy path"));
    WidgetNode closed = widget(20, 14, {10, 180, 200, 36}, "Closed");
    closed.padding = {0, 8, 0, 8};
    // Starting from a copy keeps padding and kind equal, so the pictures differ only by state. The
    // label's length has to be replaced together with the label.
    WidgetNode open = closed;
    open.id = 21;
    open.frame = {220, 180, 200, 36};
    open.label = "Open";
    open.labelLength = 4;
    open.expanded = 1;
    WidgetNode focused = closed;
    focused.id = 22;
    focused.frame = {430, 180, 200, 36};
    focused.label = "Focused";
    focused.labelLength = 7;
    // Focus is set on the node itself here, as paintOnce is called without interaction inputs.
    focused.focusedState = 1;
    top.push_back(closed);
    top.push_back(open);
    top.push_back(focused);
    static const char* const kCaptions[5] = {"Tone 0", "Tone 1", "Tone 3", "Tone 4", "Tone 5"};
    static const std::uint8_t kTones[5] = {0, 1, 3, 4, 5};
    for (int i = 0; i < 5; ++i) {
      // Groups are 116 wide and start 124 apart, which leaves gaps of 8: they begin at 10, 134,
      // 258, 382 and 506.
      WidgetNode g = widget(30 + static_cast<std::uint64_t>(i), 15, {10 + 124.0f * static_cast<float>(i), 230, 116, 70},
                            kCaptions[i]);
      g.tone = kTones[i];
      // Child ids run from 40 to 44, parallel to the group ids 30 to 34.
      groupChildren[i] = {widget(40 + static_cast<std::uint64_t>(i), 26, {12, 12, 90, 20}, "Inside")};
      top.push_back(g);
    }
    WidgetNode group = widget(50, 60, {10, 340, 220, 56});
    top.push_back(group);
    WidgetNode input = widget(51, 35, {12, 12, 180, 32}, "focused field");
    input.focusedState = 1;
    focusChildren = {input};
    WidgetNode backdropped = widget(60, 19, {250, 330, 180, 90}, "Overlay");
    backdropped.backdrop = 1;
    top.push_back(backdropped);
    top.push_back(widget(61, 20, {440, 330, 180, 90}, "Large"));
    top.push_back(widget(62, 21, {250, 430, 180, 80}, "Standard"));
    for (WidgetNode& n : top) {
      // The id gives the index into groupChildren: group 32 takes entry 2. The upper bound keeps
      // ids such as 50 and 60 from indexing past the five entries.
      if (n.id >= 30 && n.id < 35) {
        n.children = groupChildren[n.id - 30].data();
        n.childCount = 1;
      }
      if (n.id == 50) {
        n.children = focusChildren.data();
        n.childCount = 1;
      }
    }
    root = widget(1, 0, {0, 0, 900, 760});
    root.overrideColors[kFillOverride] = {0.97f, 0.97f, 0.98f, 1, 1};
    // Taken after the last push_back, since growing top could move its elements.
    root.children = top.data();
    root.childCount = top.size();
  }
};

// The scene painted once, with the control query hook given (null: none).
struct PaintedSurfaces {
  testing_support::UiCanvas canvas{900, 760};
  Scene scene;
  explicit PaintedSurfaces(ExtensionHook owner) {
    // A light backdrop (a 4-unit blur under a 0.102 scrim) so that the surfaces under the
    // overlays stay legible in the picture.
    canvas.view().paintSettings.backdropBlurRadius = 4;
    canvas.view().paintSettings.scrimColor = {0, 0, 0, 0.102f};
    // A null owner leaves the slot null, so the same constructor makes both the plain canvas and
    // the one with a hook. Settings are written before the single paint that reads them.
    canvas.view().paintSettings.controlQueryHook = owner != nullptr ? paintHookSlot(owner) : nullptr;
    EXPECT_EQ(canvas.setTree(&scene.root), PlatformError::Success);
    painted::paintOnce(canvas);
  }
  const CanvasRenderState& committed() { return painted::committed(canvas); }
};

TEST(PaintSurfacesGolden, SurfacesDisclosuresGroupsAndTooltipsMatchTheirGolden) {
  PaintedSurfaces painted(nullptr);
  // One paint, two renders: unequal bytes would point to the renderer and not to the paint walk.
  const std::string first = painted.canvas.renderPng(1), second = painted.canvas.renderPng(1);
  EXPECT_EQ(first, second);
  testing_support::expectPngMatchesGolden("surfaces", first);
}

// Compares the lists first and the picture second, so a changed command is reported as such before
// it appears as a pixel difference.
TEST(PaintSurfacesGolden, ABuiltInRuleSurfaceOwnerCommitsTheSameListAndPicture) {
  PaintedSurfaces plain(nullptr), owned(testing_programs::builtinControlQueryHook);
  const CanvasRenderState &a = plain.committed(), &b = owned.committed();
  // A lower bound on the list's size, so that two nearly empty lists cannot count as a match.
  ASSERT_GT(a.commandCount, 50u);
  ASSERT_NO_FATAL_FAILURE(painted::expectSameList(a, b));
  // The same golden as in the test above, so both ways of painting are held to one picture.
  testing_support::expectPngMatchesGolden("surfaces", owned.canvas.renderPng(1));
}

}  // namespace
}  // namespace ui::paint
