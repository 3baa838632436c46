/*
 * Calls the installed entries through the service table, as the runtime's users would, on a
 * hand-built view with a 50-unit box and a larger child. The child is first an overlay and then an
 * ordinary node, which shows that its kind decides whether the box clips it.
 */
#include "ui/paint/paint_services.h"

#include <gtest/gtest.h>

#include <vector>

#include "ui/null_platform/null_platform.h"

namespace ui::paint {
namespace {

TEST(PaintServices, TheEntriesReadTheViewsLaidOutTree) {
  null_platform::NullPlatformState* platform = null_platform::createNullPlatform();
  RuntimeOptions options{};
  options.maxImagePixelBytes = kMinImagePixelBytes;
  options.platform = null_platform::nullPlatformInterface(*platform);
  RuntimeState* state = allocateRuntimeState();
  initRuntimeState(*state, options);
  installPaintServices(state->layerServices);
  std::vector<WidgetNode> nodes(2);
  nodes[0].kind = 6;
  nodes[0].layoutFrame = {0, 0, 50, 50};
  nodes[1].kind = 19;  // an overlay: its own surface
  nodes[1].hasParent = 1;
  nodes[1].depth = 1;
  nodes[1].layoutFrame = {0, 0, 500, 500};
  state->views[0].kind = 17;
  state->views[0].retained.nodes = nodes.data();
  state->views[0].retained.count = nodes.size();
  state->viewCount = 1;
  const LayerServices& ls = state->layerServices;

  EXPECT_EQ(ls.resolveWidgetLayer(ls.context, state, 0, 1), 300);
  EXPECT_EQ(ls.resolveWidgetLayer(ls.context, state, 0, 0), 0);
  EXPECT_EQ(ls.resolveWidgetLayer(ls.context, state, 1, 0), 0);  // no such view
  // Spans 40 to 60 on both axes, so it reaches 10 units past the box's edge at 50.
  Rect r{40, 40, 20, 20};
  EXPECT_TRUE(ls.clipRectToAncestors(ls.context, state, 0, 1, &r));
  EXPECT_FLOAT_EQ(r.width, 20);  // the overlay is not clipped by the box
  // As an ordinary node the child is clipped by its parent, which leaves 40 to 50, a width of 10.
  nodes[1].kind = 1;
  EXPECT_TRUE(ls.clipRectToAncestors(ls.context, state, 0, 1, &r));
  EXPECT_FLOAT_EQ(r.width, 10);
  r = {60, 0, 5, 5};
  EXPECT_FALSE(ls.clipRectToAncestors(ls.context, state, 0, 1, &r));
  EXPECT_FLOAT_EQ(r.width, 0);

  // The nodes belong to the vector, so the view lets go of them before the runtime is shut down.
  state->views[0].retained = RetainedLayout{};
  shutdownRuntime(*state);
  freeRuntimeState(state);
  null_platform::teardownNullPlatform(platform);
}

}  // namespace
}  // namespace ui::paint
