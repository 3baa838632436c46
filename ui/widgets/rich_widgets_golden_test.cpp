// The rich widgets painted through the paint walk on the null platform, rendered by the software
// renderer and compared with their goldens (tests/fixtures/ui/paint/widgets-*.png).
#include <gtest/gtest.h>

#include "tests/support/ui_canvas.h"
#include "tests/support/ui_widgets/rich_widget_scenes.h"

namespace ui::widgets {
namespace {

// The scene painted on a canvas of its size and rendered at scale 2 against the golden.
void expectSceneMatchesGolden(const scenes::Scene& scene, const char* golden) {
  testing_support::UiCanvas canvas(scene.width, scene.height);
  ASSERT_EQ(scenes::paintScene(scene, canvas), PlatformError::Success);
  testing_support::expectPngMatchesGolden(golden, canvas.renderPng(2));
}

TEST(RichWidgetsGolden, TheBuiltInIconsInAGrid) { expectSceneMatchesGolden(scenes::icons(), "widgets-icons"); }

TEST(RichWidgetsGolden, AnAxisChartWithLineAreaBarAndBandSeries) {
  expectSceneMatchesGolden(scenes::chart(), "widgets-chart");
}

TEST(RichWidgetsGolden, AHighlightedCodeViewWithLineNumbersDiffBandsAndASelection) {
  expectSceneMatchesGolden(scenes::codeView(), "widgets-code-view");
}

TEST(RichWidgetsGolden, ActivityIndicatorsInBothStyles) {
  expectSceneMatchesGolden(scenes::indicators(false), "widgets-indicator-arc");
  expectSceneMatchesGolden(scenes::indicators(true), "widgets-indicator-segments");
}

TEST(RichWidgetsGolden, AFramedTerminalWithACursorAndASelection) {
  expectSceneMatchesGolden(scenes::terminal(), "widgets-terminal");
}

}  // namespace
}  // namespace ui::widgets
