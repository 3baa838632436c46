/*
 * Checks the atlas planner, both cache reconcilers and the layout planner on inputs small enough
 * to trace by hand. Helpers build draw commands and atlas entries, and the cache tests play
 * successive frames by feeding the retained list of one call back as the previous list of the
 * next. Forced index and forced scan are also run on the same input and must agree. The last test
 * repeats that comparison in a child process whose address space limit keeps the index regions
 * from being mapped.
 */
#include "ui/frame/scene/text_caches.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "ui/frame/scene/scene_damage.h"

namespace ui::frame {
namespace {

// The command points at the caller's bytes and glyphs, so both must outlive it. With glyphCount
// left at 0 the planner takes the path for unshaped text.
RenderCommand text(const char* bytes, std::uint64_t length, float x, float y, const PositionedGlyph* glyphs = nullptr,
                   std::uint64_t glyphCount = 0, std::uint64_t face = 1, float size = 16) {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  c.text.source.id = 0;
  c.text.source.face = face;
  c.text.source.text = bytes;
  c.text.source.textLength = length;
  c.text.source.glyphs = glyphs;
  c.text.source.glyphCount = glyphCount;
  c.text.source.size = size;
  c.text.source.originX = x;
  c.text.source.originY = y;
  c.text.color = {0, 0, 0, 1};
  return c;
}

// A planning error fails the test unless the caller passes status to examine it. The result is cut
// to atlas.count, so unused storage does not show up as entries.
std::vector<GlyphAtlasEntry> atlasOf(const std::vector<RenderCommand>& commands, GlyphAtlasOptions options = {},
                                     std::uint64_t capacity = 8192, PlatformError* status = nullptr) {
  std::vector<GlyphAtlasEntry> storage(capacity + 1);
  TextList<GlyphAtlasEntry> atlas{storage.data(), capacity, 0};
  const PlatformError e = planGlyphAtlas(commands.data(), commands.size(), atlas, options);
  if (status != nullptr) *status = e;
  else EXPECT_EQ(e, PlatformError::Success);
  storage.resize(atlas.count);
  return storage;
}

TEST(GlyphAtlas, QuarterPixelBinsAndDistinctImages) {
  EXPECT_EQ(quarterPixelBin(10.99f), 3);
  EXPECT_EQ(quarterPixelBin(-0.25f), 3);
  EXPECT_EQ(quarterPixelBin(10.0f), 0);
  EXPECT_EQ(quarterPixelBin(10.25f), 1);

  // Offsets 0 and 8 from x 10 give 10 and 18, both in bin 0, so the two uses share one image.
  PositionedGlyph same[2] = {{0, 0, 1, 36, 0, 0, 8}, {0, 1, 1, 36, 8.0f, 0, 8}};
  EXPECT_EQ(atlasOf({text("aa", 2, 10, 0, same, 2)}).size(), 1u);
  // 18.25 falls in bin 1, so the same glyph needs a second image.
  PositionedGlyph apart[2] = {{0, 0, 1, 36, 0, 0, 8}, {0, 1, 1, 36, 8.25f, 0, 8}};
  EXPECT_EQ(atlasOf({text("aa", 2, 10, 0, apart, 2)}).size(), 2u);
  PositionedGlyph spelled[2] = {{0, 0, 1, 36, 0, 0, 8}, {1, 1, 1, 36, 8.0f, 0, 8}};
  EXPECT_EQ(atlasOf({text("aa", 2, 10, 0, spelled, 2)}).size(), 1u) << "face 0 is the command's font";

  // Unshaped text: characters at 0.5 × size apart; white space counts but adds nothing.
  const std::vector<GlyphAtlasEntry> ab = atlasOf({text("a b", 3, 0, 0)});
  ASSERT_EQ(ab.size(), 2u);
  EXPECT_EQ(ab[0].key.glyph, 'a');
  EXPECT_EQ(ab[1].key.glyph, 'b');
  EXPECT_EQ(ab[1].position, 2u);
  // "é" is one code point; a broken sequence gives its lead byte and goes on.
  const std::vector<GlyphAtlasEntry> utf = atlasOf({text("\xc3\xa9\xc3x", 4, 0, 0)});
  ASSERT_EQ(utf.size(), 3u);
  EXPECT_EQ(utf[0].key.glyph, 0xe9u);
  EXPECT_EQ(utf[1].key.glyph, 0xc3u);
  EXPECT_EQ(utf[2].key.glyph, 'x');
}

TEST(GlyphAtlas, IndexedAndScannedListsAgreeAndTheListFills) {
  std::string many;
  for (int i = 0; i < 200; ++i) many.push_back(static_cast<char>('!' + i % 90));
  // The 200 characters repeat after 90, all in x bin 1 because steps of 8 keep the fraction 0.3;
  // the second command puts 63 of them in bin 0. That makes 153 distinct images.
  const std::vector<RenderCommand> cmds = {text(many.data(), many.size(), 0.3f, 0), text(many.data(), 63, 5, 5)};
  const auto a = atlasOf(cmds, {true, false});
  const auto b = atlasOf(cmds, {false, true});
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].key, b[i].key);
    EXPECT_EQ(a[i].position, b[i].position);
  }
  PlatformError status;
  atlasOf(cmds, {}, 10, &status);
  EXPECT_EQ(status, PlatformError::GlyphAtlasListFull);
}

// Plays the view's side over several frames: a successful run copies retained into previous for
// the next call. They are separate arrays because reconcileGlyphs reads previous while it writes
// retained. After an error previous stays as it was. The capacities passed must not exceed the 64
// entries of storage.
struct GlyphCache {
  std::vector<RetainedGlyph> previous, retained = std::vector<RetainedGlyph>(64);
  std::vector<TimedCacheAction<GlyphKey>> actions = std::vector<TimedCacheAction<GlyphKey>>(64);
  GlyphCacheLists lists;
  PlatformError run(const std::vector<GlyphAtlasEntry>& atlas, std::uint64_t serial, std::uint64_t window,
                    std::uint64_t retainedCapacity = 64, std::uint64_t actionCapacity = 64) {
    lists.previous = previous.data();
    lists.previousCount = previous.size();
    lists.retained = retained.data();
    lists.retainedCapacity = retainedCapacity;
    lists.actions = actions.data();
    lists.actionCapacity = actionCapacity;
    const PlatformError e = reconcileGlyphs(atlas.data(), atlas.size(), lists, serial, window);
    if (e == PlatformError::Success) previous.assign(retained.begin(), retained.begin() + static_cast<std::ptrdiff_t>(lists.retainedCount));
    return e;
  }
};

GlyphAtlasEntry glyph(std::uint32_t g) { return {{1, g, 16, 0, 0}, 0, 0}; }

TEST(GlyphCache, IdleGlyphsStayForTheirWindow) {
  GlyphCache c;
  ASSERT_EQ(c.run({glyph(5), glyph(5)}, 10, 3), PlatformError::Success);
  ASSERT_EQ(c.lists.actionCount, 1u);
  EXPECT_EQ(c.actions[0].action, CacheActionKind::Upload);
  // Ages 1 to 3 are within the window of 3; serial 14 below makes the age 4 and evicts the glyph.
  for (std::uint64_t s = 11; s <= 13; ++s) {
    ASSERT_EQ(c.run({}, s, 3), PlatformError::Success);
    ASSERT_EQ(c.lists.actionCount, 1u);
    EXPECT_EQ(c.actions[0].action, CacheActionKind::Retain) << s;
    EXPECT_EQ(c.actions[0].hasCurrentIndex, 0);
    // An idle entry keeps its last use; if that were renewed, the entry would not age out.
    EXPECT_EQ(c.retained[0].lastUsed, 10u);
  }
  ASSERT_EQ(c.run({}, 14, 3), PlatformError::Success);
  ASSERT_EQ(c.lists.actionCount, 1u);
  EXPECT_EQ(c.actions[0].action, CacheActionKind::Evict);
  EXPECT_EQ(c.lists.retainedCount, 0u);
}

TEST(GlyphCache, WindowZeroRestartedSerialsAndFullLists) {
  GlyphCache c;
  ASSERT_EQ(c.run({glyph(1)}, 1, 0), PlatformError::Success);
  ASSERT_EQ(c.run({}, 2, 0), PlatformError::Success);
  EXPECT_EQ(c.actions[0].action, CacheActionKind::Evict);

  GlyphCache r;
  // 3 - 500 wraps to a huge unsigned age, far over the window of 2; the entry stays because its
  // last use is not before the serial.
  r.previous = {{{1, 9, 16, 0, 0}, 500}};
  ASSERT_EQ(r.run({}, 3, 2), PlatformError::Success);
  EXPECT_EQ(r.actions[0].action, CacheActionKind::Retain) << "a last use after the serial stays";

  GlyphCache f;
  f.previous = {{{1, 7, 16, 0, 0}, 9}, {{1, 8, 16, 0, 0}, 9}};
  // Glyph 1 takes the first of two places and idle glyph 7 the second. Glyph 8 is only one frame
  // old, but there is no room left for it.
  ASSERT_EQ(f.run({glyph(1)}, 10, 100, 2), PlatformError::Success);
  ASSERT_EQ(f.lists.actionCount, 3u);
  EXPECT_EQ(f.actions[1].action, CacheActionKind::Retain);
  EXPECT_EQ(f.actions[2].action, CacheActionKind::Evict) << "the new list is full";

  GlyphCache a;
  a.previous = {{{1, 7, 16, 0, 0}, 9}};
  // The upload of glyph 1 uses the single action and idle glyph 7 needs another, so the call fails
  // though retained has room.
  EXPECT_EQ(a.run({glyph(1)}, 10, 100, 4, 1), PlatformError::GlyphAtlasCacheListFull);
}

TEST(TextLayoutPlans, BudgetsFailTheFrameWithTheirWarning) {
  // These line feeds need more than 8192 lines, so one command is enough to pass the budget.
  std::string feeds(8192, '\n');
  RenderCommand big = text(feeds.data(), feeds.size(), 0, 10);
  big.text.source.hasLayout = 1;
  std::vector<TextLayoutSummary> plans(2048);
  std::vector<TextLine> lines(8192);
  ::testing::internal::CaptureStderr();
  const TextLayoutPlanResult r = planTextLayouts(&big, 1, {}, plans.data(), 2048, lines.data(), 8192);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, PlatformError::TextLayoutLineListFull);
  EXPECT_EQ(err,
            "warning(orbel_canvas_frame): text layout line capacity exceeded: the per-frame budget is 8192 wrapped "
            "lines across all text runs (canvas_limits.max_canvas_text_layout_lines_per_view) - clip or window long "
            "wrapped text; snapshots report headroom as text_layout_lines=N/8192\n");

  const std::vector<RenderCommand> three(3, text("ab", 2, 0, 10));
  ::testing::internal::CaptureStderr();
  // Two plans fit and the third command meets the full list. The warning still says 2048, since
  // its text is fixed while the capacity here is 2.
  const TextLayoutPlanResult p = planTextLayouts(three.data(), 3, {}, plans.data(), 2, lines.data(), 8192);
  const std::string planErr = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(p.status, PlatformError::TextLayoutPlanListFull);
  EXPECT_EQ(planErr.rfind("warning(orbel_canvas_frame): text layout plan capacity exceeded: the per-frame budget is 2048 text runs", 0), 0u);
  EXPECT_NE(planErr.find("text_layout_plans=N/2048\n"), std::string::npos);

  ::testing::internal::CaptureStderr();
  // Null arrays are fine here: with both capacities 0 the planner returns before touching them.
  const TextLayoutPlanResult none = planTextLayouts(three.data(), 3, {}, nullptr, 0, nullptr, 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(none.status, PlatformError::Success);
  EXPECT_EQ(none.planCount, 0u);

  const TextLayoutPlanResult ok = planTextLayouts(three.data(), 3, {}, plans.data(), 2048, lines.data(), 8192);
  EXPECT_EQ(ok.planCount, 3u);
  EXPECT_EQ(ok.linesUsed, 3u);
  EXPECT_EQ(plans[1].lines, lines.data() + 1) << "each plan's lines follow the previous plan's";
}

TEST(TextLayoutCache, PlansAreRetainedByTheirKeyAndEvictedAfterTheirWindow) {
  // The first and third commands are equal, so three plans carry two keys.
  const std::vector<RenderCommand> cmds = {text("ab", 2, 0, 10), text("cd", 2, 0, 30), text("ab", 2, 0, 10)};
  std::vector<TextLayoutSummary> plans(8);
  std::vector<TextLine> lines(8);
  const TextLayoutPlanResult r = planTextLayouts(cmds.data(), 3, {}, plans.data(), 8, lines.data(), 8);
  ASSERT_EQ(r.planCount, 3u);
  std::vector<RetainedTextLayout> previous, retained(8);
  std::vector<TimedCacheAction<TextLayoutCacheKey>> actions(16);
  TextLayoutCacheLists lists;
  auto run = [&](std::uint64_t count, std::uint64_t serial) {
    lists.previous = previous.data();
    lists.previousCount = previous.size();
    lists.retained = retained.data();
    lists.retainedCapacity = 8;
    lists.actions = actions.data();
    lists.actionCapacity = 16;
    EXPECT_EQ(reconcileTextLayouts(plans.data(), count, lists, serial, 1), PlatformError::Success);
    previous.assign(retained.begin(), retained.begin() + static_cast<std::ptrdiff_t>(lists.retainedCount));
  };
  run(3, 1);
  EXPECT_EQ(lists.actionCount, 2u) << "one layout per key";
  EXPECT_EQ(retained[0].lineCount, 1u);
  // Only the first command's plan is passed now. The layout of cd was last used in frame 1, and an
  // age of 1 is not over the window of 1; in frame 3 the age is 2 and it goes.
  run(1, 2);
  ASSERT_EQ(lists.actionCount, 2u);
  EXPECT_EQ(actions[0].action, CacheActionKind::Retain);
  EXPECT_EQ(actions[1].action, CacheActionKind::Retain);
  run(1, 3);
  ASSERT_EQ(lists.actionCount, 2u);
  EXPECT_EQ(actions[1].action, CacheActionKind::Evict);
}

// With no address space left for the thread's index regions, the atlas and both text caches are
// scanned instead, with the lists the index gives. Run in a child.
void textCachesWithoutAddressSpace() {
  // Exit codes tell which stage failed: 2 for setup, 3 for the atlas, 4 for the glyph cache, 5 for
  // the layout cache, 0 when all agree. The vectors are sized and the layouts planned before the
  // limit is set, because an allocation that needs new pages would fail afterwards.
  std::string many;
  for (int i = 0; i < 200; ++i) many.push_back(static_cast<char>('!' + i % 90));
  const std::vector<RenderCommand> cmds = {text(many.data(), many.size(), 0.3f, 0), text("ab", 2, 0, 10)};
  std::vector<GlyphAtlasEntry> indexed(512), scanned(512);
  TextList<GlyphAtlasEntry> ai{indexed.data(), 512, 0}, as{scanned.data(), 512, 0};
  std::vector<RetainedGlyph> glyphsI(512), glyphsS(512);
  std::vector<TimedCacheAction<GlyphKey>> glyphActionsI(512), glyphActionsS(512);
  std::vector<TextLayoutSummary> plans(8);
  std::vector<TextLine> lines(8);
  const TextLayoutPlanResult laid = planTextLayouts(cmds.data(), cmds.size(), {}, plans.data(), 8, lines.data(), 8);
  if (laid.planCount != 2) std::_Exit(2);
  std::vector<RetainedTextLayout> layoutsI(8), layoutsS(8);
  std::vector<TimedCacheAction<TextLayoutCacheKey>> layoutActionsI(8), layoutActionsS(8);
  // The library's thread storage is allocated on first touch: touch it while pages can be had.
  if (sceneScratchMappedForTesting()) std::_Exit(2);
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  // Only the soft limit drops to 0. Pages already mapped stay usable, but a new mmap fails.
  limit.rlim_cur = 0;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  // forceIndex asks for the table, glyphRegion gives null, and the planner falls back to the scan.
  // The 90 characters in x bin 1 plus a and b in bin 0 make 92 images.
  if (planGlyphAtlas(cmds.data(), cmds.size(), ai, {false, true}) != PlatformError::Success ||
      planGlyphAtlas(cmds.data(), cmds.size(), as, {true, false}) != PlatformError::Success)
    std::_Exit(3);
  if (ai.count != as.count || ai.count < 64) std::_Exit(3);
  for (std::uint64_t k = 0; k < ai.count; ++k)
    if (!(indexed[k].key == scanned[k].key) || indexed[k].position != scanned[k].position) std::_Exit(3);
  GlyphCacheLists gi, gs;
  gi.retained = glyphsI.data(), gs.retained = glyphsS.data();
  gi.actions = glyphActionsI.data(), gs.actions = glyphActionsS.data();
  gi.retainedCapacity = gs.retainedCapacity = gi.actionCapacity = gs.actionCapacity = 512;
  if (reconcileGlyphs(indexed.data(), ai.count, gi, 1, 3, {false, true}) != PlatformError::Success ||
      reconcileGlyphs(indexed.data(), ai.count, gs, 1, 3, {true, false}) != PlatformError::Success)
    std::_Exit(4);
  // Atlas keys are distinct, so with no previous list each becomes one retained entry.
  if (gi.retainedCount != ai.count || gi.actionCount != gs.actionCount) std::_Exit(4);
  TextLayoutCacheLists li, ls;
  li.retained = layoutsI.data(), ls.retained = layoutsS.data();
  li.actions = layoutActionsI.data(), ls.actions = layoutActionsS.data();
  li.retainedCapacity = ls.retainedCapacity = li.actionCapacity = ls.actionCapacity = 8;
  if (reconcileTextLayouts(plans.data(), laid.planCount, li, 1, 1, {false, true}) != PlatformError::Success ||
      reconcileTextLayouts(plans.data(), laid.planCount, ls, 1, 1, {true, false}) != PlatformError::Success)
    std::_Exit(5);
  std::_Exit(li.retainedCount == 2 && ls.retainedCount == 2 && li.actionCount == ls.actionCount ? 0 : 5);
}

TEST(TextCaches, IndexRegionsThatCannotBeMappedAreScannedInstead) {
  // The threadsafe style runs the test binary anew for the child. A plain fork would inherit
  // regions that earlier tests mapped on this thread, and mmap would then not be tried.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(textCachesWithoutAddressSpace(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ui::frame
