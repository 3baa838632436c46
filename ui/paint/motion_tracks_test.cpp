#include "ui/paint/motion_tracks.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace ui::paint {
namespace {

constexpr std::uint64_t kNow = 7'000'000'000;

struct Fixture {
  std::unique_ptr<CanvasRenderState> render = std::make_unique<CanvasRenderState>();
  std::unique_ptr<CanvasPaintState> paint = std::make_unique<CanvasPaintState>();
  std::vector<WidgetNode> nodes;
  InteractionInputs inputs{};
  PaintContext context = kDefaultPaintContext;

  std::uint64_t add(std::uint64_t id, std::uint8_t kind, WidgetRect frame) {
    WidgetNode n{};
    n.id = id;
    n.kind = kind;
    n.frame = n.layoutFrame = frame;
    nodes.push_back(n);
    return nodes.size() - 1;
  }
  void field(std::uint64_t id, std::uint8_t kind, const char* text) {
    const std::uint64_t i = add(id, kind, {0, float(nodes.size()) * 30, 100, 24});
    nodes[i].label = text;
    nodes[i].labelLength = std::strlen(text);
    nodes[i].selection = {1, 1, 1, 0, 0};
  }
  void focus(std::uint64_t id) {
    inputs.hasFocusedWidget = 1;
    inputs.focusedWidgetId = id;
    inputs.focusVisibleWidgetId = id;
  }
  void step(std::uint64_t now = kNow) {
    stepCaretAndLoops(*render, *paint, inputs, nodes.data(), nodes.size(), context, now);
  }
  const CanvasMotion* track(std::uint64_t key) const { return findMotionTrack(*render, key); }
  bool region(std::uint64_t key) const {
    for (std::uint64_t i = 0; i < render->departingCount; ++i)
      if (render->departing[i].elementId == key) return true;
    return false;
  }
};

TEST(CaretTrack, TheVisiblyFocusedFieldBlinksAfterHalfASecond) {
  Fixture f;
  f.field(3, 35, "abc");
  f.field(4, 37, "xyz");
  f.focus(3);
  f.step();
  const CanvasMotion* caret = f.track(3 * 16 + 6);
  ASSERT_NE(caret, nullptr);
  EXPECT_EQ(caret->startTimeNs, kNow + 500'000'000);
  EXPECT_EQ(caret->durationMs, 500u);
  EXPECT_EQ(caret->hasOpacityFrom, 1);
  EXPECT_FLOAT_EQ(caret->opacityFrom, 1.0f);
  EXPECT_FLOAT_EQ(caret->opacityTo, 0.0f);
  EXPECT_EQ(caret->easing, 1);
  EXPECT_EQ(caret->repeat, 1);
  EXPECT_TRUE(f.region(3 * 16 + 6));
  EXPECT_EQ(f.paint->caretMotionKey, 3u * 16 + 6);
  // Every walk sets its start again.
  f.step(kNow + 10);
  EXPECT_EQ(f.track(3 * 16 + 6)->startTimeNs, kNow + 10 + 500'000'000);
  EXPECT_EQ(f.render->motionCount, 1u);

  // Focus moves to the search field: one walk swaps both.
  f.focus(4);
  f.step();
  EXPECT_EQ(f.track(3 * 16 + 6), nullptr);
  EXPECT_FALSE(f.region(3 * 16 + 6));
  ASSERT_NE(f.track(4 * 16 + 11), nullptr);
  EXPECT_EQ(f.render->motionCount, 1u);

  // A range removes it; a selection end inside a two-byte character counts at its first byte.
  f.nodes[1].selection.focus = 3;
  f.step();
  EXPECT_EQ(f.render->motionCount, 0u);
  EXPECT_EQ(f.paint->caretMotionKey, 0u);
  f.nodes[1].label = "\xC3\xA9z";
  f.nodes[1].labelLength = 3;
  f.nodes[1].selection.anchor = 0;
  f.nodes[1].selection.focus = 1;
  f.step();
  EXPECT_NE(f.track(4 * 16 + 11), nullptr);

  // Focus without visible focus, a text widget, a disabled field: no caret.
  f.inputs.focusVisibleWidgetId = 0;
  f.step();
  EXPECT_EQ(f.render->motionCount, 0u);
  f.nodes[1].kind = 26;
  f.focus(4);
  f.step();
  EXPECT_EQ(f.render->motionCount, 0u);
}

TEST(LoopTracks, SkeletonsPulseAndIndicatorsSpinOrPulseBySegment) {
  Fixture f;
  f.add(8, 54, {0, 0, 50, 10});
  f.add(9, 55, {10, 10, 20, 10});
  f.step();
  const CanvasMotion* skeleton = f.track(8 * 16 + 1);
  ASSERT_NE(skeleton, nullptr);
  EXPECT_EQ(skeleton->startTimeNs, kNow);
  EXPECT_FLOAT_EQ(skeleton->opacityTo, 0.5f);
  const CanvasMotion* spinner = f.track(9 * 16 + 2);
  ASSERT_NE(spinner, nullptr);
  EXPECT_EQ(spinner->hasRotationFrom, 1);
  EXPECT_FLOAT_EQ(spinner->rotationToDegrees, 360);
  EXPECT_FLOAT_EQ(spinner->pivot.x, 20);
  EXPECT_FLOAT_EQ(spinner->pivot.y, 15);
  EXPECT_EQ(spinner->repeat, 2);
  EXPECT_EQ(spinner->hasOpacityFrom, 0);
  // A skeleton that stays keeps its start time.
  f.step(kNow + 99);
  EXPECT_EQ(f.track(8 * 16 + 1)->startTimeNs, kNow);

  // Segments: a setting of 2 gives 3, of 20 gives 15, each a period share after the first.
  f.context.segmentedIndicator = 1;
  for (auto [setting, count] : {std::pair{2, 3}, std::pair{20, 15}}) {
    f.context.indicatorSegments = std::uint8_t(setting);
    f.step();
    std::uint64_t segments = 0;
    for (std::uint64_t i = 0; i < f.render->motionCount; ++i)
      if (f.render->motions[i].elementId / 16 == 9) ++segments;
    EXPECT_EQ(segments, std::uint64_t(count)) << setting;
    EXPECT_EQ(f.track(9 * 16 + 2)->hasRotationFrom, 0);  // the spinner's key is now segment 1
    const CanvasMotion* first = f.track(9 * 16 + 1);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(f.track(9 * 16 + 1 + 1)->startTimeNs - first->startTimeNs, 1'000'000'000u / std::uint64_t(count));
    EXPECT_FLOAT_EQ(first->opacityTo, 0.15f);
  }

  // A skeleton that leaves loses its track and region in the next walk.
  f.nodes[0].hidden = 1;
  f.step();
  EXPECT_EQ(f.track(8 * 16 + 1), nullptr);
  EXPECT_FALSE(f.region(8 * 16 + 1));

  // A long motion duration of 0 retires every loop.
  f.context.longMotionDurationMs = 0;
  f.step();
  EXPECT_EQ(f.render->motionCount, 0u);
  EXPECT_EQ(f.render->departingCount, 0u);
  EXPECT_EQ(f.paint->loopKeyCount, 0u);
}

TEST(LoopTracks, TheSixtyFifthKeyEndsTheStep) {
  Fixture f;
  for (std::uint64_t i = 0; i < 70; ++i) f.add(100 + i, 54, {0, float(i), 10, 1});
  f.step();
  EXPECT_EQ(f.paint->loopKeyCount, 64u);
  EXPECT_NE(f.track(163 * 16 + 1), nullptr);
  EXPECT_EQ(f.track(164 * 16 + 1), nullptr);
  EXPECT_EQ(f.render->departingCount, 64u);
}

}  // namespace
}  // namespace ui::paint
