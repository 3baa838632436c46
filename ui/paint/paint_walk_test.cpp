#include "ui/paint/paint_walk.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/frame/frame_hooks.h"
#include "tests/support/ui_frame/frame_program.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/frame_profile.h"
#include "ui/paint/walk_support.h"

namespace ui::paint {
namespace {

using testing_support::UiCanvas;

WidgetNode stackRoot(float w, float h) {
  WidgetNode n{};
  n.kind = 0;
  n.frame = {0, 0, w, h};
  return n;
}

// A panel (kind 12) at (x, y) of w by h with a fill and, when bordered, a border: one or two
// keyed commands.
WidgetNode panel(std::uint64_t id, float x, float y, float w, float h, bool bordered = false) {
  WidgetNode n{};
  n.id = id;
  n.kind = 12;
  n.frame = {x, y, w, h};
  n.overrideColors[kFillOverride] = {0.2f, 0.4f, 0.6f, 1, 1};
  if (bordered) n.overrideColors[kBorderOverride] = {0, 0, 0, 1, 1};
  return n;
}

void adopt(WidgetNode& parent, std::vector<WidgetNode>& children) {
  parent.children = children.data();
  parent.childCount = children.size();
}

namespace so = frame::scene_observation;

// A scene owner with bounds of its own: each change dirties a fixed rectangle, none at all, or
// an answer with a presence word the exchange does not know.
enum class OwnBounds { Fixed, None, Broken };
OwnBounds gOwnBounds = OwnBounds::Fixed;
std::vector<CommandExtent> gAskedBounds;
std::size_t ownSceneBounds(const void* question, std::size_t, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, so::kHeader);
  put32(a, 1);
  if (q[2] != so::kBounds) return so::kHeader;
  gAskedBounds.push_back(frame::frame_testing::optional(q, so::kCurrentPresent));
  if (frame::frame_testing::optional(q, so::kPreviousPresent).present != 0) gAskedBounds.push_back({});
  put32(a + so::kWord4, gOwnBounds == OwnBounds::Fixed ? 1 : gOwnBounds == OwnBounds::Broken ? 2 : 0);
  if (gOwnBounds == OwnBounds::Fixed) frame::frame_testing::putRect(a + so::kAnswerValue, {7, 8, 9, 10, 1});
  return so::kHeader;
}

class PaintWalk : public ::testing::Test {
 protected:
  UiCanvas canvas_{320, 240};
  std::uint64_t invalidations() { return canvas_.platform().invalidateCount; }
  CanvasRenderState& render() { return *frame::canvasRenderState(canvas_.state(), 0, true); }
};

TEST_F(PaintWalk, ViewChecksComeFirst) {
  setFrameProfiling(canvas_.state().frameProfile, true);
  PaintWalkResult r{};
  paintWalk(r, canvas_.state(), 1);  // the view count
  EXPECT_EQ(r.error, PlatformError::ViewNotFound);
  EXPECT_EQ(canvas_.state().frameProfile.totals[3], 0u);  // no span for a refused view
  EXPECT_EQ(canvas_.state().frameProfile.traceIndex, 0u);
  paintWalk(r, canvas_.state(), 0);
  EXPECT_EQ(canvas_.state().frameProfile.totals[3], 1u);  // one "emit" sample per walk
  // The walk's span in the trace ring: the paint walk's kind, a start no later than its end.
  ASSERT_EQ(canvas_.state().frameProfile.traceIndex, 1u);
  const ProfileTraceRecord& span = canvas_.state().frameProfile.traces[0];
  EXPECT_EQ(span.recordKind, kTraceRecordSpan);
  EXPECT_EQ(span.spanKind, kSpanPaintWalk);
  EXPECT_LE(span.startNs, span.endNs);
  EXPECT_NE(span.endNs, 0u);
  canvas_.view().kind = 3;
  paintWalk(r, canvas_.state(), 0);
  EXPECT_EQ(r.error, PlatformError::InvalidViewOptions);
  EXPECT_EQ(canvas_.state().frameProfile.traceIndex, 1u) << "a refused view reports no span";
}

TEST_F(PaintWalk, CommitAndDirtyStateFollowWhatChanged) {
  // An empty tree draws nothing and asks nothing of the platform.
  PaintWalkResult r = canvas_.paint();
  ASSERT_EQ(r.error, PlatformError::Success);
  EXPECT_EQ(r.changed, 0);
  EXPECT_EQ(invalidations(), 0u);
  EXPECT_EQ(canvas_.state().dirtyRegionCount, 0u);

  WidgetNode root = stackRoot(320, 240);
  std::vector<WidgetNode> kids{panel(1, 10, 20, 50, 40), panel(2, 100, 20, 30, 30)};
  adopt(root, kids);
  ASSERT_EQ(canvas_.setTree(&root), PlatformError::Success);
  // The first walk dirties the extent of everything it drew, once.
  r = canvas_.paint();
  ASSERT_EQ(r.error, PlatformError::Success);
  EXPECT_EQ(r.changed, 1);
  EXPECT_EQ(invalidations(), 1u);
  EXPECT_EQ(canvas_.view().paint.framePending, 1);
  EXPECT_EQ(render().commandCount, 2u);
  ASSERT_GE(canvas_.state().dirtyRegionCount, 1u);
  EXPECT_EQ(canvas_.state().pendingFrame.pending, 1);
  const std::uint64_t generation = render().revision;

  // Unchanged: nothing reported, nothing asked.
  canvas_.state().dirtyRegionCount = 0;
  r = canvas_.paint();
  EXPECT_EQ(r.changed, 0);
  EXPECT_EQ(invalidations(), 1u);
  EXPECT_EQ(canvas_.state().dirtyRegionCount, 0u);
  EXPECT_EQ(render().revision, generation + 1);

  // One keyed colour change: exactly that panel's rectangle.
  kids[1].overrideColors[kFillOverride].r = 0.9f;
  ASSERT_EQ(canvas_.relayout(), PlatformError::Success);
  r = canvas_.paint();
  EXPECT_EQ(r.changed, 1);
  ASSERT_EQ(canvas_.state().dirtyRegionCount, 1u);
  const Rect d = canvas_.state().dirtyRegions[0];
  EXPECT_FLOAT_EQ(d.x, 100);
  EXPECT_FLOAT_EQ(d.y, 20);
  EXPECT_FLOAT_EQ(d.width, 30);
  EXPECT_FLOAT_EQ(d.height, 30);
  EXPECT_EQ(invalidations(), 2u);

  // A full dirty list drops the ninth rectangle; the walk still succeeds.
  canvas_.state().dirtyRegionCount = 8;
  kids[1].overrideColors[kFillOverride].r = 0.1f;
  ASSERT_EQ(canvas_.relayout(), PlatformError::Success);
  r = canvas_.paint();
  EXPECT_EQ(r.error, PlatformError::Success);
  EXPECT_EQ(canvas_.state().dirtyRegionCount, 8u);
}

// A tree of hundreds of panels, walked again unchanged, then with one panel deep in it changed:
// the change is seen, and only its rectangle is dirtied.
TEST(PaintWalkLargeTree, OneChangedPanelAmongHundredsIsSeen) {
  UiCanvas canvas{1200, 800};
  WidgetNode root = stackRoot(1200, 800);
  std::vector<WidgetNode> kids;
  for (std::uint64_t i = 0; i < 300; ++i)
    kids.push_back(panel(i + 1, float(i % 25) * 48, float(i / 25) * 32, 44, 28, true));
  adopt(root, kids);
  ASSERT_EQ(canvas.setTree(&root), PlatformError::Success);
  ASSERT_EQ(canvas.paint().changed, 1);
  canvas.state().dirtyRegionCount = 0;
  PaintWalkResult r = canvas.paint();
  ASSERT_EQ(r.error, PlatformError::Success);
  EXPECT_EQ(r.changed, 0);
  EXPECT_EQ(canvas.state().dirtyRegionCount, 0u);

  kids[237].overrideColors[kFillOverride].g = 0.9f;  // row 9, column 12
  ASSERT_EQ(canvas.relayout(), PlatformError::Success);
  r = canvas.paint();
  ASSERT_EQ(r.error, PlatformError::Success);
  EXPECT_EQ(r.changed, 1);
  ASSERT_EQ(canvas.state().dirtyRegionCount, 1u);
  const Rect d = canvas.state().dirtyRegions[0];
  EXPECT_FLOAT_EQ(d.x, 576);
  EXPECT_FLOAT_EQ(d.y, 288);
  EXPECT_FLOAT_EQ(d.width, 44);
  EXPECT_FLOAT_EQ(d.height, 28);
  EXPECT_EQ(frame::canvasRenderState(canvas.state(), 0, false)->commandCount, 600u);
}

// With a scene-bounds owner each dirty rectangle is what the owner answers for it: a built-in
// rule owner dirties what the walk dirties alone, an owner's own rectangle is recorded as it
// stands, an absent answer records nothing and a broken one ends the process.
TEST_F(PaintWalk, ASceneBoundsOwnerDecidesTheDirtyRectangles) {
  WidgetNode root = stackRoot(320, 240);
  std::vector<WidgetNode> kids{panel(1, 10, 20, 50, 40), panel(2, 100, 20, 30, 30)};
  adopt(root, kids);
  ASSERT_EQ(canvas_.setTree(&root), PlatformError::Success);
  ASSERT_EQ(canvas_.paint().error, PlatformError::Success);
  auto recolour = [&](float r) {
    canvas_.state().dirtyRegionCount = 0;
    kids[1].overrideColors[kFillOverride].r = r;
    ASSERT_EQ(canvas_.relayout(), PlatformError::Success);
    ASSERT_EQ(canvas_.paint().changed, 1);
  };
  recolour(0.9f);
  ASSERT_EQ(canvas_.state().dirtyRegionCount, 1u);
  const Rect alone = canvas_.state().dirtyRegions[0];

  canvas_.state().hooks.sceneObservation = frame::frame_testing::frameProgram;
  recolour(0.3f);
  ASSERT_EQ(canvas_.state().dirtyRegionCount, 1u);
  EXPECT_FLOAT_EQ(canvas_.state().dirtyRegions[0].x, alone.x);
  EXPECT_FLOAT_EQ(canvas_.state().dirtyRegions[0].y, alone.y);
  EXPECT_FLOAT_EQ(canvas_.state().dirtyRegions[0].width, alone.width);
  EXPECT_FLOAT_EQ(canvas_.state().dirtyRegions[0].height, alone.height);

  canvas_.state().hooks.sceneObservation = ownSceneBounds;
  gOwnBounds = OwnBounds::Fixed;
  gAskedBounds.clear();
  recolour(0.5f);
  ASSERT_EQ(gAskedBounds.size(), 1u) << "asked once, with the change rectangle alone";
  EXPECT_FLOAT_EQ(gAskedBounds[0].x, alone.x);
  EXPECT_FLOAT_EQ(gAskedBounds[0].width, alone.width);
  ASSERT_EQ(canvas_.state().dirtyRegionCount, 1u);
  EXPECT_FLOAT_EQ(canvas_.state().dirtyRegions[0].x, 7);
  EXPECT_FLOAT_EQ(canvas_.state().dirtyRegions[0].y, 8);
  EXPECT_FLOAT_EQ(canvas_.state().dirtyRegions[0].width, 9);
  EXPECT_FLOAT_EQ(canvas_.state().dirtyRegions[0].height, 10);

  gOwnBounds = OwnBounds::None;
  recolour(0.6f);
  EXPECT_EQ(canvas_.state().dirtyRegionCount, 0u);

  GTEST_FLAG_SET(death_test_style, "threadsafe");
  gOwnBounds = OwnBounds::Broken;
  EXPECT_DEATH(recolour(0.7f), "invalid compiled scene observation result");
  gOwnBounds = OwnBounds::Fixed;
  canvas_.state().hooks.sceneObservation = nullptr;
}

TEST_F(PaintWalk, ARetainedTextMakesTheWholeViewDirty) {
  // The retained list holds a draw_text, whose reach is unknown: its removal dirties the whole
  // view frame as stored.
  char text[] = "hello";
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  c.text.source.id = 5;
  c.text.source.text = text;
  c.text.source.textLength = 5;
  c.text.source.size = 12;
  ASSERT_EQ(commitDisplayList(render(), &c, 1), PlatformError::Success);
  canvas_.view().frame = {4, 6, 320, 240};
  const PaintWalkResult r = canvas_.paint();
  ASSERT_EQ(r.error, PlatformError::Success);
  EXPECT_EQ(r.changed, 1);
  ASSERT_EQ(canvas_.state().dirtyRegionCount, 1u);
  EXPECT_FLOAT_EQ(canvas_.state().dirtyRegions[0].x, 4);
  EXPECT_FLOAT_EQ(canvas_.state().dirtyRegions[0].width, 320);
  EXPECT_EQ(render().commandCount, 0u);
}

TEST_F(PaintWalk, RefusalsLeaveTheRetainedListAlone) {
  WidgetNode root = stackRoot(320, 240);
  std::vector<WidgetNode> kids{panel(7, 0, 0, 10, 10), panel(7, 20, 0, 10, 10)};
  adopt(root, kids);
  ASSERT_EQ(canvas_.setTree(&root), PlatformError::Success);
  EXPECT_EQ(canvas_.paint().error, PlatformError::DuplicateObjectId);
  EXPECT_EQ(render().commandCount, 0u);
  EXPECT_EQ(render().revision, 0u);
  // Unkeyed commands may repeat: two rotated anonymous groups each add a transform pair.
  kids[0].id = 0;
  kids[1].id = 8;
  for (WidgetNode& k : kids) {
    k.hasTransform = 1;
    const float t[6] = {0, 1, -1, 0, 5, 5};
    std::memcpy(k.transform, t, sizeof t);
  }
  ASSERT_EQ(canvas_.relayout(), PlatformError::Success);
  EXPECT_EQ(canvas_.paint().error, PlatformError::Success);

  // A hook whose exchange is not served is refused before anything is drawn: a routing program
  // without the input service that asks it.
  canvas_.view().paintSettings.routingProgram = &root;
  EXPECT_EQ(canvas_.paint().error, PlatformError::UnsupportedService);
  canvas_.view().paintSettings.routingProgram = nullptr;

  // A label outside 1 to 64 bytes fails after the commit.
  kids[1].overrideColors[kFillOverride].g = 0;
  ASSERT_EQ(canvas_.relayout(), PlatformError::Success);
  const std::uint64_t before = render().revision;
  canvas_.view().labelLength = 65;
  EXPECT_EQ(canvas_.paint().error, PlatformError::InvalidViewOptions);
  EXPECT_EQ(render().revision, before + 1);
}

TEST_F(PaintWalk, TheListEndsAt2048Commands) {
  // 600 half-transparent bordered panels need four commands each.
  WidgetNode root = stackRoot(320, 240);
  std::vector<WidgetNode> kids;
  for (std::uint64_t i = 0; i < 600; ++i) {
    kids.push_back(panel(i + 1, float(i % 30) * 10, float(i / 30) * 10, 8, 8, true));
    kids.back().hasOpacity = 1;
    kids.back().opacity = 0.5f;
  }
  adopt(root, kids);
  ASSERT_EQ(canvas_.setTree(&root), PlatformError::Success);
  FrameProfileStore& profile = canvas_.state().frameProfile;
  setFrameProfiling(profile, true);
  EXPECT_EQ(canvas_.paint().error, PlatformError::DisplayListFull);
  EXPECT_EQ(render().commandCount, 0u);
  EXPECT_EQ(invalidations(), 0u);
  // The failed walk's span, then an event on the paint-error channel naming the span's place.
  ASSERT_EQ(profile.traceIndex, 2u);
  EXPECT_EQ(profile.traces[0].recordKind, kTraceRecordSpan);
  EXPECT_EQ(profile.traces[1].recordKind, kTraceRecordEvent);
  EXPECT_EQ(profile.traces[1].channel, kTraceChannelPaintError);
  EXPECT_EQ(profile.traces[1].value, 0u);
  // Profiling without span tracing records no event; a walk that succeeds records none either.
  profile.enabled = 3;
  EXPECT_EQ(canvas_.paint().error, PlatformError::DisplayListFull);
  EXPECT_EQ(profile.traceIndex, 2u);
  profile.enabled = 1;
  kids.resize(2);
  adopt(root, kids);
  ASSERT_EQ(canvas_.setTree(&root), PlatformError::Success);
  ASSERT_EQ(canvas_.paint().error, PlatformError::Success);
  ASSERT_EQ(profile.traceIndex, 3u);
  EXPECT_EQ(profile.traces[2].recordKind, kTraceRecordSpan);
}

TEST_F(PaintWalk, APlatformThatCannotRedrawStillSucceeds) {
  canvas_.platform().config.gpuSurfaces = false;  // the null platform's invalidation answers 341
  WidgetNode root = stackRoot(320, 240);
  std::vector<WidgetNode> kids{panel(1, 0, 0, 10, 10)};
  adopt(root, kids);
  ASSERT_EQ(canvas_.setTree(&root), PlatformError::Success);
  const PaintWalkResult r = canvas_.paint();
  EXPECT_EQ(r.error, PlatformError::Success);
  EXPECT_EQ(r.changed, 1);
  EXPECT_EQ(canvas_.view().paint.framePending, 1);
}

}  // namespace
}  // namespace ui::paint

namespace ui::paint {
namespace {

TEST(PaintWalkPasses, AScrolledContainerClipsItsContentAndDrawsItsBar) {
  UiCanvas canvas(300, 200);
  std::vector<WidgetNode> content{panel(2, 0, 0, 280, 800)};
  WidgetNode scroller{};
  scroller.id = 1;
  scroller.kind = 6;
  scroller.frame = {0, 0, 300, 200};
  scroller.value = 100;
  adopt(scroller, content);
  ASSERT_EQ(canvas.setTree(&scroller), PlatformError::Success);
  ASSERT_EQ(canvas.paint().error, PlatformError::Success);
  const CanvasRenderState& r = *frame::canvasRenderState(canvas.state(), 0, false);
  ASSERT_GE(r.commandCount, 5u);
  EXPECT_EQ(static_cast<RenderCommandKind>(r.commands[0].kind), RenderCommandKind::PushClip);
  EXPECT_EQ(r.commands[0].clip.elementId, 1u * 16 + 1);
  EXPECT_EQ(static_cast<RenderCommandKind>(r.commands[2].kind), RenderCommandKind::PopClip);
  const RenderRect track = r.commands[3].fillRoundedRect.rect, thumb = r.commands[4].fillRoundedRect.rect;
  EXPECT_EQ(r.commands[3].fillRoundedRect.elementId, 1u * 16 + 2);
  EXPECT_FLOAT_EQ(track.x, 293.25f);
  EXPECT_FLOAT_EQ(track.y, 3);
  EXPECT_FLOAT_EQ(track.width, 3.75f);
  EXPECT_FLOAT_EQ(track.height, 194);
  EXPECT_FLOAT_EQ(thumb.x, 293.25f);
  EXPECT_FLOAT_EQ(thumb.y, 27.25f);
  EXPECT_FLOAT_EQ(thumb.width, 3.75f);
  EXPECT_FLOAT_EQ(thumb.height, 48.5f);
}

TEST(PaintWalkPasses, MotionHiddenWidgetsAndSurfacesPaintAfterTheTree) {
  UiCanvas canvas(300, 200);
  std::vector<WidgetNode> kids{panel(1, 0, 0, 10, 10), panel(2, 20, 0, 10, 10), panel(3, 40, 0, 10, 10)};
  WidgetNode root = stackRoot(300, 200);
  adopt(root, kids);
  ASSERT_EQ(canvas.setTree(&root), PlatformError::Success);
  canvas.node(3)->anchored = 1;
  canvas.node(3)->hasLayer = 1;
  canvas.node(3)->layer = -5;  // a surface still paints after every base widget
  CanvasPaintState& p = canvas.view().paint;
  p.motions[0] = {1, 0, 0, 1};  // hidden in place: drawn by the motion pass
  p.motionCount = 1;
  ASSERT_EQ(canvas.paint().error, PlatformError::Success);
  const CanvasRenderState& r = *frame::canvasRenderState(canvas.state(), 0, false);
  ASSERT_EQ(r.commandCount, 3u);
  EXPECT_EQ(r.commands[0].fillRoundedRect.elementId, 2u * 16 + 1);
  EXPECT_EQ(r.commands[1].fillRoundedRect.elementId, 1u * 16 + 1);
  EXPECT_EQ(r.commands[2].fillRoundedRect.elementId, 3u * 16 + 1);
  // A hidden ancestor keeps a surface from painting.
  canvas.node(3)->hidden = 1;
  ASSERT_EQ(canvas.paint().error, PlatformError::Success);
  EXPECT_EQ(r.commandCount, 2u);
}

TEST(PlainSpans, OnlyUndecoratedMonospaceSlotColouredSpansOfATextArePlain) {
  struct Case {
    const char* what;
    std::uint8_t kind, slot;
    void (*change)(TextRun&);
    bool plain;
  };
  const auto none = [](TextRun&) {};
  const Case cases[] = {
      {"slot 6", 26, 6, none, true},
      {"slot 12", 26, 12, none, true},
      {"slot 5", 26, 5, none, false},
      {"slot 13", 26, 13, none, false},
      {"high bits over slot 6", 26, 0xE6, none, true},
      {"high bits over slot 13", 26, 0x2D, none, false},
      {"not monospace", 26, 6, [](TextRun& r) { r.monospace = 0; }, false},
      {"no colour", 26, 6, [](TextRun& r) { r.style.hasColor = 0; }, false},
      {"a link", 26, 6, [](TextRun& r) { r.link = 3; }, false},
      {"a background", 26, 6, [](TextRun& r) { r.style.hasBackground = 1; }, false},
      {"underlined", 26, 6, [](TextRun& r) { r.style.underline = 1; }, false},
      {"struck through", 26, 6, [](TextRun& r) { r.style.strikethrough = 1; }, false},
      {"not a text", 39, 6, none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TextRun runs[2]{};
    for (TextRun& r : runs) {
      r.monospace = 1;
      r.style.hasColor = 1;
      r.style.colorSlot = 8;
    }
    runs[1].style.colorSlot = c.slot;
    c.change(runs[1]);
    WidgetNode n{};
    n.kind = c.kind;
    n.spans = runs;
    n.spanCount = 2;
    EXPECT_EQ(hasOnlyPlainSpans(n), c.plain);
  }
  WidgetNode empty{};
  empty.kind = 26;
  EXPECT_FALSE(hasOnlyPlainSpans(empty)) << "a text without spans";
}

}  // namespace
}  // namespace ui::paint
