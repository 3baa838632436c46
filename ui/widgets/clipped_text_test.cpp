// A text widget that clips its own text, and the walk's clip around a node's children.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "tests/support/ui_widgets/rich_widget_scenes.h"

namespace ui::widgets {
namespace {

constexpr const char* kLabel = "a label longer than its frame";

// The low four bits of a command's kind name the command, so the rest is masked off before the
// comparison.
std::uint64_t clipCount(testing_support::UiCanvas& canvas) {
  const CanvasRenderState& r = *frame::canvasRenderState(canvas.state(), 0, false);
  std::uint64_t clips = 0;
  for (std::uint64_t i = 0; i < r.commandCount; ++i)
    if (static_cast<RenderCommandKind>(r.commands[i].kind & 15) == RenderCommandKind::PushClip) ++clips;
  return clips;
}

// The label has static storage, so the node may keep the pointer after this function returns.
WidgetNode clippedText(std::uint64_t id) {
  WidgetNode t = scenes::widget(id, 26, {8, 8, 60, 20});
  t.label = kLabel;
  t.labelLength = std::strlen(kLabel);
  t.clipsContent = 1;
  return t;
}

TEST(ClippedText, AChildlessClippingTextPaintsWithItsOwnClipOnly) {
  scenes::Scene s;
  s.name = "clipped text";
  s.width = 200, s.height = 60;
  // The root does not ask for a clip here, so the one clip counted below comes from the text.
  scenes::setRoot(s, 1, {clippedText(7)});
  testing_support::UiCanvas canvas(s.width, s.height);
  ASSERT_EQ(scenes::paintScene(s, canvas), PlatformError::Success)
      << "the walk's clip around no children took the identity of the text's own clip";
  EXPECT_EQ(clipCount(canvas), 1u);
}

TEST(ClippedText, AClippingNodeWithChildrenStillClipsThem) {
  scenes::Scene s;
  s.name = "clipped container";
  s.width = 200, s.height = 60;
  WidgetNode child = clippedText(8);
  // Turns off the clip that clippedText sets, so the single clip counted below can only be the
  // root's. Left on, the text's own clip would be counted as well.
  child.clipsContent = 0;
  scenes::setRoot(s, 1, {child});
  // Set after setRoot, on the root that already holds the child.
  s.root.clipsContent = 1;
  testing_support::UiCanvas canvas(s.width, s.height);
  ASSERT_EQ(scenes::paintScene(s, canvas), PlatformError::Success);
  EXPECT_EQ(clipCount(canvas), 1u) << "the root's clip around its child";
}

}  // namespace
}  // namespace ui::widgets
