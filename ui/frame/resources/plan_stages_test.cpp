/*
 * Runs each plan stage on small hand-made plans and command lists and checks the counts, keys,
 * bounds and full-list answers. Each test builds its input with the shared command helpers, gives
 * the stage a list of chosen capacity from Storage, and reads the entries back from the backing
 * vector. Several tests change one input and plan again, to show which facts a key depends on.
 */
#include "ui/frame/resources/plan_stages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ui/frame/resources/test_commands.h"

namespace ui::frame {
namespace {

using namespace ui::frame::testing;

// The last number of each element is the verb that the planner's counting loop reads. Coordinates
// do not affect the counts, so quad and close can use fixed points.
constexpr PathElement move(float x, float y) { return {{{x, y}, {0, 0}, {0, 0}}, 0}; }
constexpr PathElement line(float x, float y) { return {{{x, y}, {0, 0}, {0, 0}}, 1}; }
constexpr PathElement quad() { return {{{1, 1}, {2, 2}, {0, 0}}, 2}; }
constexpr PathElement close() { return {{{0, 0}, {0, 0}, {0, 0}}, 4}; }

// Owns the entries and the list that points into them. The extra slot gives a list of capacity 0 a
// real array behind it. A copy's list would still point at the first object's vector, so each test
// builds its own in place.
template <class E>
struct Storage {
  std::vector<E> entries;
  PlanList<E> list;
  explicit Storage(std::uint64_t capacity) : entries(capacity + 1) { list = {entries.data(), capacity, 0}; }
};

// The expected sizes follow from the segment count. The stroked move and quad has 12 segments,
// hence 12 * 4 = 48 vertices and 12 * 6 = 72 indices, while a filled move and line has only 2
// vertices, hence no triangle and no entry.
TEST(PathGeometryPlan, CountsVerbsIntoMeshSizes) {
  struct Case {
    std::vector<PathElement> path;
    bool stroke;
    std::uint64_t subpaths, lines, quads, segments, vertices, indices;  // vertices 0: no entry
  } cases[] = {
      {{move(0, 0), line(1, 0), line(1, 1), close()}, true, 1, 3, 0, 3, 12, 18},
      {{move(0, 0), line(1, 0), line(1, 1), close()}, false, 1, 3, 0, 3, 3, 3},
      {{line(0, 0), line(1, 0), line(1, 1)}, false, 1, 2, 0, 2, 3, 3},    // a first line starts a subpath
      {{quad(), line(0, 0), line(1, 0), line(1, 1)}, false, 1, 2, 0, 2, 3, 3},  // an early curve is dropped
      {{move(0, 0), quad()}, true, 1, 0, 1, 12, 48, 72},
      {{move(0, 0), line(1, 0)}, false, 0, 0, 0, 0, 0, 0},                // two vertices: no mesh
      {{move(0, 0)}, true, 0, 0, 0, 0, 0, 0},                             // a lone move: no mesh
  };
  for (const Case& c : cases) {
    Storage<PathGeometryEntry> s(4);
    const RenderCommand cmd = pathCommand(c.stroke, 5, c.path.data(), c.path.size(), 1);
    const RenderPlanEntry entry = planEntry(cmd, 5, {0, 0, 1, 1});
    ASSERT_EQ(planPathGeometry(&entry, 1, s.list), PlatformError::Success);
    if (c.vertices == 0) {
      EXPECT_EQ(s.list.count, 0u);
      continue;
    }
    ASSERT_EQ(s.list.count, 1u);
    const PathGeometryEntry& e = s.entries[0];
    EXPECT_EQ(e.subpathCount, c.subpaths);
    EXPECT_EQ(e.lineCount, c.lines);
    EXPECT_EQ(e.quadraticCount, c.quads);
    EXPECT_EQ(e.segmentCount, c.segments);
    EXPECT_EQ(e.vertexCount, c.vertices);
    EXPECT_EQ(e.indexCount, c.indices);
    EXPECT_EQ(e.stroke, c.stroke ? 1 : 0);
  }
}

// Widths of -1, 0 and NaN all clamp to 0 and give no entry. The all-zero transform still gives
// one, because its scale is raised to 0.0001 and 2 * 0.0001 = 0.0002.
TEST(PathGeometryPlan, StrokeWidthsInDeviceUnits) {
  const PathElement path[] = {move(0, 0), line(10, 0)};
  struct Case {
    float width;
    RenderTransform t;
    float device;  // 0: no entry
  } cases[] = {
      {-1, {1, 0, 0, 1, 0, 0}, 0},
      {0, {1, 0, 0, 1, 0, 0}, 0},
      {std::numeric_limits<float>::quiet_NaN(), {1, 0, 0, 1, 0, 0}, 0},
      {2, {3, 0, 0, 1, 0, 0}, 6},
      {2, {0, 0, 0, 0, 0, 0}, 0.0002f},
  };
  for (const Case& c : cases) {
    Storage<PathGeometryEntry> s(2);
    const RenderPlanEntry entry = planEntry(pathCommand(true, 1, path, 2, c.width), 1, {0, 0, 10, 1}, 1, c.t);
    ASSERT_EQ(planPathGeometry(&entry, 1, s.list), PlatformError::Success);
    if (c.device == 0) {
      EXPECT_EQ(s.list.count, 0u) << c.width;
    } else {
      ASSERT_EQ(s.list.count, 1u);
      EXPECT_FLOAT_EQ(s.entries[0].strokeWidth, c.device);
    }
  }
}

TEST(PathGeometryPlan, KeysFollowThePathAndItsPlacement) {
  const PathElement path[] = {move(0, 0), line(10, 0), line(10, 10)};
  // Plans a single path and returns its key, so that two calls differ only in the paint style or
  // the horizontal shift.
  auto keyOf = [&](bool stroke, float tx) {
    Storage<PathGeometryEntry> s(1);
    const RenderPlanEntry e = planEntry(pathCommand(stroke, 9, path, 3, 1), 9, {0, 0, 10, 10}, 1, {1, 0, 0, 1, tx, 0});
    EXPECT_EQ(planPathGeometry(&e, 1, s.list), PlatformError::Success);
    return s.entries[0].key;
  };
  EXPECT_EQ(keyOf(false, 0), keyOf(false, 0));
  EXPECT_NE(keyOf(false, 0), keyOf(false, 1));
  // Two inputs differ here: the seed, and the stroke width, which is hashed as 0 for a fill.
  EXPECT_NE(keyOf(false, 0), keyOf(true, 0));

  // Capacity 2, three meshes: full at the third.
  Storage<PathGeometryEntry> s(2);
  const RenderPlanEntry e = planEntry(pathCommand(false, 0, path, 3), 0, {0, 0, 10, 10});
  const RenderPlanEntry plan[] = {e, e, e};
  EXPECT_EQ(planPathGeometry(plan, 3, s.list), PlatformError::PathGeometryListFull);
  // The two meshes written before the failure stay in the list.
  EXPECT_EQ(s.list.count, 2u);
}

// Three draws of image 3 fold into one entry. The third has negative sizes and covers {0, 0, 5, 5}
// once normalised, so the union is set by the first two draws and runs from 0 to 30.
TEST(ImagePlan, OneEntryPerImageWithUseCountsAndBounds) {
  std::uint8_t pixels[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const ImageTableEntry table[] = {{3, 2, 2, 0, 16, 0, pixels, 0}};
  const RenderPlanEntry plan[] = {
      planEntry(imageCommand(0, 3, {0, 0, 10, 10}), 0, {0, 0, 10, 10}),
      planEntry(imageCommand(7, 3, {20, 0, 10, 10}), 7, {20, 0, 10, 10}),
      planEntry(imageCommand(0, 3, {5, 5, -5, -5}), 0, {5, 5, -5, -5}),
  };
  Storage<ImagePlanEntry> s(4);
  ASSERT_EQ(planImages(plan, 3, table, 1, s.list), PlatformError::Success);
  ASSERT_EQ(s.list.count, 1u);
  const ImagePlanEntry& e = s.entries[0];
  EXPECT_EQ(e.useCount, 3u);
  // The second draw's id 7 clashes with the first draw's missing id and clears it; the third draw,
  // again without one, matches the cleared state.
  EXPECT_EQ(e.hasElementId, 0) << "drawn with and without element id";
  EXPECT_EQ(e.bounds.x, 0);
  EXPECT_EQ(e.bounds.width, 30);
  EXPECT_EQ(e.bounds.height, 10);
  EXPECT_EQ(e.width, 2u);
  EXPECT_EQ(e.pixels, pixels);
  EXPECT_EQ(e.pixelBytes, 16u);

  // A zero content hash keys the pixels; a set one keys only itself.
  const std::uint64_t k = e.key;
  // The table record points at this array, so the next key is computed from the changed byte.
  pixels[15] = 0;
  EXPECT_NE(imageContentKey(3, &table[0]), k);
  ImageTableEntry hashed = table[0];
  hashed.contentHash = 99;
  const std::uint64_t h = imageContentKey(3, &hashed);
  // The content hash is set by now, so this change must not show in the key.
  pixels[0] = 77;
  EXPECT_EQ(imageContentKey(3, &hashed), h);
  // A missing image keys its id alone and has no size.
  Storage<ImagePlanEntry> m(1);
  // With a table count of 0 the lookup loop does not run, so the null table is never read.
  ASSERT_EQ(planImages(plan, 1, nullptr, 0, m.list), PlatformError::Success);
  EXPECT_EQ(m.entries[0].width, 0u);
  EXPECT_EQ(m.entries[0].pixels, nullptr);
  EXPECT_EQ(m.entries[0].pixelBytes, 0u);
}

// Each draw is keyed by its own image, whether it repeats the draw before it or not, and a
// missing image by its id alone.
TEST(ImagePlan, EveryDrawIsKeyedByItsOwnImage) {
  std::uint8_t a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8};
  const ImageTableEntry table[] = {{3, 1, 1, 0, 4, 0, a, 0}, {4, 1, 1, 0, 4, 0, b, 0}};
  // The order covers a direct repeat (3, 3), a switch to another image, a return to an earlier one
  // and a missing image drawn twice. The return matters most: the remembered key then belongs to
  // image 4 and must be computed again for image 3.
  const std::uint64_t ids[] = {3, 3, 4, 3, 5, 5, 4};
  std::vector<RenderPlanEntry> plan;
  for (const std::uint64_t id : ids) plan.push_back(planEntry(imageCommand(0, id, {0, 0, 1, 1}), 0, {0, 0, 1, 1}));
  Storage<ImagePlanEntry> s(4);
  ASSERT_EQ(planImages(plan.data(), plan.size(), table, 2, s.list), PlatformError::Success);
  // Entries stand in the order of first use: 3, 4, 5.
  ASSERT_EQ(s.list.count, 3u);
  EXPECT_EQ(s.entries[0].key, imageContentKey(3, &table[0]));
  EXPECT_EQ(s.entries[0].useCount, 3u);
  EXPECT_EQ(s.entries[1].key, imageContentKey(4, &table[1]));
  EXPECT_EQ(s.entries[1].useCount, 2u);
  EXPECT_EQ(s.entries[2].key, imageContentKey(5, nullptr));
  EXPECT_EQ(s.entries[2].useCount, 2u);
}

TEST(ImagePlan, BoundsUnionsAndFullList) {
  // The first rectangle has no width, so its origin at 0 must not pull the union's left edge away
  // from 4.
  EXPECT_EQ(unionPlanBounds({0, 0, 0, 10}, {4, 4, 2, 2}).x, 4);
  EXPECT_EQ(unionPlanBounds({0, 0, 0, 10}, {4, 4, 2, 2}).width, 2);
  // Two empty rectangles give zeros and not either one's position. A width of -0.0 is not below 0,
  // so normalising leaves it alone and the empty test catches it.
  const RenderRect z = unionPlanBounds({1, 1, 0, 0}, {5, 5, -0.0f, 3});
  EXPECT_EQ(z.x + z.y + z.width + z.height, 0);
  std::vector<RenderPlanEntry> plan;
  // Ids 1 to 3 are distinct, so nothing merges and the third draw finds both slots taken.
  for (std::uint64_t i = 0; i < 3; ++i) plan.push_back(planEntry(imageCommand(0, i + 1, {0, 0, 1, 1}), 0, {0, 0, 1, 1}));
  Storage<ImagePlanEntry> s(2);
  EXPECT_EQ(planImages(plan.data(), 3, nullptr, 0, s.list), PlatformError::ImageListFull);
}

TEST(LayerPlan, RunsOfSharedNonPlainState) {
  const RenderCommand red = fillRect(4, {0, 0, 10, 10});
  const RenderTransform moved{1, 0, 0, 1, 1, 0};
  {
    // The third entry is plain, so it is left out and also separates the last entry from the first
    // two, although all three share opacity 0.5.
    const RenderPlanEntry plan[] = {planEntry(red, 4, {0, 0, 10, 10}, 0.5f), planEntry(red, 4, {10, 0, 10, 10}, 0.5f),
                                    planEntry(red, 4, {0, 0, 10, 10}), planEntry(red, 4, {0, 0, 10, 10}, 0.5f)};
    Storage<LayerEntry> s(4);
    ASSERT_EQ(planLayers(plan, 4, s.list), PlatformError::Success);
    ASSERT_EQ(s.list.count, 2u);
    EXPECT_EQ(s.entries[0].entryCount, 2u);
    EXPECT_EQ(s.entries[0].bounds.width, 20);
    EXPECT_EQ(s.entries[0].hasElementId, 1);
    EXPECT_EQ(s.entries[1].firstPlanIndex, 3u);
  }
  {
    // Neighbours with equal opacity and no clip, so only the shift by 1 can keep them apart.
    const RenderPlanEntry plan[] = {planEntry(red, 4, {0, 0, 10, 10}, 0.5f), planEntry(red, 0, {0, 0, 10, 10}, 0.5f, moved)};
    Storage<LayerEntry> s(4);
    ASSERT_EQ(planLayers(plan, 2, s.list), PlatformError::Success);
    EXPECT_EQ(s.list.count, 2u) << "the transforms differ";
  }
  {
    // Opacity is 1 and there is no clip; the scale alone makes these entries need a layer.
    const RenderPlanEntry scaled = planEntry(red, 4, {0, 0, 20, 20}, 1, {2, 0, 0, 2, 0, 0});
    const RenderPlanEntry plan[] = {scaled, planEntry(red, 0, {0, 0, 20, 20}, 1, {2, 0, 0, 2, 0, 0})};
    Storage<LayerEntry> s(4);
    ASSERT_EQ(planLayers(plan, 2, s.list), PlatformError::Success);
    ASSERT_EQ(s.list.count, 1u);
    EXPECT_EQ(s.entries[0].hasElementId, 0) << "ids 4 and none";
    const std::uint64_t key = s.entries[0].key;
    RenderPlanEntry changed[] = {plan[0], plan[1]};
    // Changes only the second member, which shows that the key covers the members joined later and
    // not just the one that opened the layer.
    changed[1].command.fillRect.paint.color.g = 1;
    ASSERT_EQ(planLayers(changed, 2, s.list), PlatformError::Success);
    EXPECT_NE(s.entries[0].key, key);
    Storage<LayerEntry> full(1);
    // The opacities differ, so the second entry cannot join the first layer and needs a slot that
    // is not there.
    const RenderPlanEntry two[] = {planEntry(red, 4, {0, 0, 1, 1}, 0.5f), planEntry(red, 4, {0, 0, 1, 1}, 0.25f)};
    EXPECT_EQ(planLayers(two, 2, full.list), PlatformError::LayerListFull);
  }
}

// Six commands give five resources. The solid fill at index 0 is passed over, which is why the
// first entry reports command index 1.
TEST(RenderResourcePlan, ListsGradientsImagesTextShadowsAndBlurs) {
  GradientStop stops[2] = {{0, 1, 0, 0, 1}, {1, 0, 0, 1, 1}};
  RenderCommand gradient = fillRect(0, {1, 2, 3, 4});
  // Setting the low tag bit is what makes the planner treat this fill as a gradient.
  gradient.fillRect.paint.tag = 1;
  gradient.fillRect.paint.gradient = {stops, 2, {0, 0}, {1, 0}};
  const RenderCommand list[] = {
      fillRect(3, {0, 0, 5, 5}),  // solid: no resource
      gradient,
      imageCommand(0, 8, {0, 0, 10, 10}, 0),
      imageCommand(0, 8, {0, 0, 10, 10}, 1),
      shadowCommand(6, {10, 10, 100, 50}, 0, 4, 8, -2),
      blurCommand(0, {0, 0, 10, 10}, -3),
  };
  Storage<RenderResourceEntry> s(8);
  ASSERT_EQ(planRenderResources(list, 6, s.list), PlatformError::Success);
  ASSERT_EQ(s.list.count, 5u);
  EXPECT_EQ(s.entries[0].tag, 0);
  EXPECT_EQ(s.entries[0].commandIndex, 1u);
  EXPECT_EQ(s.entries[0].stopCount, 2u);
  EXPECT_EQ(s.entries[0].extent.width, 3);
  EXPECT_EQ(s.entries[1].tag, 1);
  EXPECT_NE(s.entries[1].key, s.entries[2].key) << "fit modes differ";
  EXPECT_EQ(s.entries[1].hasElementId, 0);
  // The shadow moves down by 4 to y = 14, then grows by 8 + 2 = 10 on each side: x = 0, y = 4,
  // width 120, height 70.
  const CommandExtent sh = s.entries[3].extent;
  EXPECT_EQ(sh.x, 0);
  EXPECT_EQ(sh.y, 4);
  EXPECT_EQ(sh.width, 120);
  EXPECT_EQ(sh.height, 70);
  EXPECT_EQ(s.entries[3].hasElementId, 1);
  // The radius of -3 counts as 0, so the area keeps the rectangle's width of 10.
  EXPECT_EQ(s.entries[4].extent.width, 10);
  // One slot short: the blur, the fifth resource, fails and the four before it remain.
  Storage<RenderResourceEntry> full(4);
  EXPECT_EQ(planRenderResources(list, 6, full.list), PlatformError::RenderResourceListFull);
  EXPECT_EQ(full.list.count, 4u);
  // Render resources always run: capacity 0 fails at the first resource.
  Storage<RenderResourceEntry> none(0);
  EXPECT_EQ(planRenderResources(list, 6, none.list), PlatformError::RenderResourceListFull);
  // Only the solid fill is passed, and since it needs no slot, capacity 0 is enough.
  EXPECT_EQ(planRenderResources(list, 1, none.list), PlatformError::Success);
}

TEST(VisualEffectPlan, ExtentsAndParameters) {
  const RenderCommand list[] = {
      shadowCommand(6, {10, 10, 100, 50}, 0, 4, 8, -2),
      shadowCommand(0, {0, 0, 10, 10}, 0, 0, -5, 3),
      blurCommand(2, {30, 0, -20, 10}, 4),
      fillRect(1, {0, 0, 1, 1}),
  };
  Storage<VisualEffectEntry> s(4);
  ASSERT_EQ(planVisualEffects(list, 4, s.list), PlatformError::Success);
  ASSERT_EQ(s.list.count, 3u);
  EXPECT_EQ(s.entries[0].extent.x, 0);
  EXPECT_EQ(s.entries[0].extent.width, 120);
  EXPECT_EQ(s.entries[0].blur, 8);
  // The entry keeps the sign, though the extent above was widened by 2 for it.
  EXPECT_EQ(s.entries[0].spread, -2);
  EXPECT_EQ(s.entries[1].extent.x, -3) << "outset 3";
  EXPECT_EQ(s.entries[1].blur, 0);
  EXPECT_EQ(s.entries[1].hasElementId, 0);
  // The rectangle {30, 0, -20, 10} normalises to x = 10 and width 20; radius 4 then gives x = 6
  // and width 28.
  EXPECT_EQ(s.entries[2].extent.x, 6);
  EXPECT_EQ(s.entries[2].extent.width, 28);
  EXPECT_EQ(s.entries[2].blurFlag, 1);
  // The key hashes the width as given, before normalising.
  RenderCommand normal = list[2];
  // Describes the same area as the mirrored rectangle in the list, so the extents agree while the
  // keys differ.
  normal.blur.rect = {10, 0, 20, 10};
  Storage<VisualEffectEntry> t(1);
  ASSERT_EQ(planVisualEffects(&normal, 1, t.list), PlatformError::Success);
  EXPECT_NE(t.entries[0].key, s.entries[2].key);
  EXPECT_EQ(t.entries[0].extent.x, s.entries[2].extent.x);
  // The two shadows fill the list, and the blur after them reports it full.
  Storage<VisualEffectEntry> full(2);
  EXPECT_EQ(planVisualEffects(list, 4, full.list), PlatformError::VisualEffectListFull);
}

}  // namespace
}  // namespace ui::frame
