/*
 * Checks batching, scene changes and damage on small hand-built commands, plan entries and packets
 * whose results can be worked out by hand. The helpers fill in just the fields a case depends on
 * and leave the rest zeroed. Most cases call one function directly; the packet case also passes
 * its union on to pixel snapping. The case about missing address space runs in a child process,
 * because it lowers a limit of the whole process and needs a thread that has not mapped its
 * scratch yet.
 */
#include "ui/frame/scene/scene_damage.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include <vector>

namespace ui::frame {
namespace {

// Id 0 makes the rectangle anonymous; paintTag 1 makes it a gradient, which puts it in another
// batch kind.
RenderCommand rect(std::uint64_t id, RenderRect r, std::uint8_t paintTag = 0) {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRect);
  c.fillRect.elementId = id;
  c.fillRect.rect = r;
  c.fillRect.paint.tag = paintTag;
  c.fillRect.paint.color = {0, 0, 1, 1};
  return c;
}

// The clip gets a real rectangle so that it has an extent and counts as visible, unlike a
// Transform, which the repaint cases use as the invisible counterpart.
RenderCommand ofKind(RenderCommandKind kind) {
  RenderCommand c{};
  c.kind = static_cast<std::uint8_t>(kind);
  if (kind == RenderCommandKind::PushClip) c.clip.rect = {0, 0, 10, 10};
  if (kind == RenderCommandKind::DrawText) c.text.source.size = 12;
  return c;
}

// The identity transform makes device and local coordinates the same, so expected values can be
// read straight off the rectangles.
RenderPlanEntry entry(const RenderCommand& c, RenderRect b, float opacity = 1, CommandExtent clip = {}) {
  RenderPlanEntry e{};
  e.command = c;
  e.opacity = opacity;
  e.clip = clip;
  e.transform = {1, 0, 0, 1, 0, 0};
  e.deviceBounds = e.extent = {b.x, b.y, b.width, b.height, 1};
  return e;
}

TEST(RenderBatches, RunsByKindOpacityAndClip) {
  // A failed call yields an empty vector, so a size check catches the error as well.
  auto batches = [](const std::vector<RenderPlanEntry>& plan, std::uint64_t capacity = 16) {
    std::vector<RenderBatch> storage(capacity + 1);
    BatchList list{storage.data(), capacity, 0};
    const PlatformError e = planRenderBatches(plan.data(), plan.size(), list);
    storage.resize(e == PlatformError::Success ? list.count : 0);
    return storage;
  };
  std::vector<RenderPlanEntry> ten;
  // Ten adjoining boxes of width 10, from x 0 to 100, which should become one batch of width 100.
  for (int i = 0; i < 10; ++i) ten.push_back(entry(rect(0, {}), {static_cast<float>(i * 10), 0, 10, 10}));
  const auto one = batches(ten);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].count, 10u);
  EXPECT_EQ(one[0].bounds.width, 100);
  // The outer two share kind 0, yet the text between them keeps them apart.
  EXPECT_EQ(batches({entry(rect(0, {}), {}), entry(ofKind(RenderCommandKind::DrawText), {}), entry(rect(0, {}), {})}).size(), 3u);
  RenderCommand image = ofKind(RenderCommandKind::DrawImage);
  EXPECT_EQ(batches({entry(image, {}), entry(image, {}, 0.5f)}).size(), 2u);
  const CommandExtent clip{0, 0, 5, 5, 1};
  EXPECT_EQ(batches({entry(rect(0, {}), {}, 1, clip), entry(rect(0, {}), {})}).size(), 2u);
  EXPECT_EQ(batches({entry(rect(0, {}), {}, 1, clip), entry(rect(0, {}), {}, 1, clip)}).size(), 1u);
  // State commands are batch kind 0, which a solid rectangle shares; between gradients they stand apart.
  const auto mixed = batches({entry(rect(0, {}, 1), {}), entry(ofKind(RenderCommandKind::Transform), {}),
                              entry(ofKind(RenderCommandKind::PushClip), {}), entry(rect(0, {}, 1), {})});
  ASSERT_EQ(mixed.size(), 3u);
  EXPECT_EQ(mixed[1].kind, 0);
  EXPECT_EQ(mixed[1].count, 2u);
  EXPECT_EQ(mixed[2].kind, 1) << "a gradient rect";
  // Rectangle, image, rectangle needs three batches, one more than the list can take.
  std::vector<RenderPlanEntry> alternating;
  for (int i = 0; i < 3; ++i) alternating.push_back(entry(i % 2 == 0 ? rect(0, {}) : image, {}));
  std::vector<RenderBatch> storage(2);
  BatchList full{storage.data(), 2, 0};
  EXPECT_EQ(planRenderBatches(alternating.data(), 3, full), PlatformError::RenderBatchListFull);
}

TEST(SceneChanges, RepaintDecisions) {
  const RenderCommand anonClip = ofKind(RenderCommandKind::PushClip);
  const RenderCommand anonTransform = ofKind(RenderCommandKind::Transform);
  const RenderCommand named = rect(5, {0, 0, 1, 1});
  // A changed list with a valid retained scene, earlier packets and the same viewport: the state
  // in which a partial repaint with packet damage is allowed. Each case below alters one thing
  // from here.
  const SceneRepaintInput changed{false, true, false, true, false, true, true};
  EXPECT_TRUE(decideSceneRepaint(changed, &anonClip, 1).fullRepaint);
  EXPECT_FALSE(decideSceneRepaint(changed, &anonTransform, 1).fullRepaint);
  const SceneRepaintDecision ok = decideSceneRepaint(changed, &named, 1);
  EXPECT_FALSE(ok.fullRepaint);
  EXPECT_TRUE(ok.packetDamageAllowed);
  SceneRepaintInput scaled = changed;
  scaled.geometryChanged = true;
  EXPECT_TRUE(decideSceneRepaint(scaled, &named, 1).fullRepaint);
  // Another viewport rules out packet damage without being a reason for a full repaint by itself.
  SceneRepaintInput moved = changed;
  moved.viewportMatchesPackets = false;
  EXPECT_FALSE(decideSceneRepaint(moved, &named, 1).packetDamageAllowed);
  SceneRepaintInput same = changed;
  same.commandsChanged = false;
  EXPECT_FALSE(decideSceneRepaint(same, &anonClip, 1).fullRepaint) << "an unchanged list repaints nothing in full";
  SceneRepaintInput invalid = changed;
  invalid.retainedSceneValid = false;
  EXPECT_TRUE(decideSceneRepaint(invalid, &named, 1).fullRepaint);
}

// Ids 1 to 80, with multiples of 4 left out of the commands and multiples of 3 out of the retained
// scene. That makes 14 removed, 20 added and 40 changed objects, 74 entries in all.
TEST(SceneChanges, AddedRemovedAndChangedInBothLookupModes) {
  std::vector<RenderCommand> commands;
  std::vector<RetainedSceneObject> retained;
  for (std::uint64_t i = 1; i <= 80; ++i) {
    if (i % 4 != 0) commands.push_back(rect(i, {static_cast<float>(i), 0, 1, 1}));
    if (i % 3 != 0) retained.push_back({i, 1, {static_cast<float>(i), 5, 1, 1, 1}});
  }
  // Two commands without an id, which must not appear in the list. They bring the commands to 62,
  // and 54 objects are retained; both are below 64, so the index has to be forced.
  commands.push_back(ofKind(RenderCommandKind::Transform));
  commands.push_back(rect(0, {0, 0, 1, 1}));
  std::vector<SceneChange> a(200), b(200);
  SceneChangeList la{a.data(), 200, 0}, lb{b.data(), 200, 0};
  ASSERT_EQ(listSceneChanges(commands.data(), commands.size(), retained.data(), retained.size(), la, {true, false}),
            PlatformError::Success);
  ASSERT_EQ(listSceneChanges(commands.data(), commands.size(), retained.data(), retained.size(), lb, {false, true}),
            PlatformError::Success);
  ASSERT_EQ(la.count, lb.count);
  for (std::uint64_t k = 0; k < la.count; ++k) {
    EXPECT_EQ(a[k].objectId, b[k].objectId);
    EXPECT_EQ(a[k].kind, b[k].kind);
  }
  // 4, 8, ... in the retained scene but gone: removed first, with their old bounds.
  EXPECT_EQ(a[0].objectId, 4u);
  EXPECT_EQ(a[0].kind, SceneChangeKind::Removed);
  EXPECT_EQ(a[0].bounds.y, 5);
  // The 60 identified commands fill the end of the list, so the first of them sits at 74 - 60 =
  // 14, right after the removed objects.
  const SceneChange& first = a[la.count - 60];  // commands 1.. after the removed ones
  EXPECT_EQ(first.objectId, 1u);
  EXPECT_EQ(first.kind, SceneChangeKind::Changed);
  // The old box covers y 5 to 6 and the new one 0 to 1, which together span 0 to 6.
  EXPECT_EQ(first.bounds.height, 6) << "old bounds united with the new";
  for (std::uint64_t k = 0; k < la.count; ++k) EXPECT_NE(a[k].objectId, 0u);

  // Three places cannot hold the 14 removed objects, so the list already fills up in the first
  // pass.
  std::vector<SceneChange> few(3);
  SceneChangeList small{few.data(), 3, 0};
  EXPECT_EQ(listSceneChanges(commands.data(), commands.size(), retained.data(), retained.size(), small),
            PlatformError::DiffListFull);
}

DrawPacket packet(std::uint64_t id, std::uint64_t content, RenderRect b) { return {id, content, 0, b}; }

TEST(Damage, PacketsThatChangedCameOrWent) {
  DamageRegion r{};
  // Packet 1 gets new content and moves from x 10 to x 40. Its boxes end at 30 and start at 40, so
  // they stay two rectangles, with the union {10, 10, 50, 20}.
  const DrawPacket before[] = {packet(1, 10, {10, 10, 20, 20}), packet(2, 20, {100, 0, 5, 5}),
                               packet(3, 30, {200, 0, 5, 5})};
  const DrawPacket after[] = {packet(1, 11, {40, 10, 20, 20}), packet(2, 20, {100, 0, 5, 5}),
                              packet(3, 30, {200, 0, 5, 5})};
  diffPacketDamage(r, before, 3, after, 3);
  ASSERT_EQ(r.valid, 1);
  EXPECT_EQ(r.count, 2u);
  // One pixel of margin on each side turns 10 to 60 into 9 to 61 across, and 10 to 30 into 9 to 31
  // down.
  const CommandExtent snapped = snapDamageToPixels(r.unionRect, 1, 320, 240);
  EXPECT_EQ(snapped.x, 9);
  EXPECT_EQ(snapped.y, 9);
  EXPECT_EQ(snapped.width, 52);
  EXPECT_EQ(snapped.height, 22);

  const DrawPacket swapped[] = {packet(2, 20, {100, 0, 5, 5}), packet(1, 10, {10, 10, 20, 20})};
  diffPacketDamage(r, before, 2, swapped, 2);
  EXPECT_EQ(r.valid, 0) << "unchanged packets out of order";
}

// With no address space left for the thread's scratch, an indexed scene change list is scanned
// instead (the same list), and packet damage is left invalid, so the frame takes its damage from
// the scene changes; once pages can be had the next call maps the scratch. Run in a child.
void scenesWithoutAddressSpace() {
  std::vector<RenderCommand> commands;
  std::vector<RetainedSceneObject> retained;
  for (std::uint64_t i = 1; i <= 80; ++i) {
    if (i % 4 != 0) commands.push_back(rect(i, {static_cast<float>(i), 0, 1, 1}));
    if (i % 3 != 0) retained.push_back({i, 1, {static_cast<float>(i), 5, 1, 1, 1}});
  }
  // All storage is allocated before the limit drops, as these vectors could not get new pages
  // afterwards.
  std::vector<SceneChange> indexed(200), scanned(200);
  SceneChangeList li{indexed.data(), 200, 0}, ls{scanned.data(), 200, 0};
  const DrawPacket before[] = {packet(1, 10, {10, 10, 20, 20}), packet(2, 20, {100, 0, 5, 5})};
  const DrawPacket after[] = {packet(1, 11, {40, 10, 20, 20}), packet(2, 20, {100, 0, 5, 5})};
  // The library's thread storage is allocated on first touch: touch it while pages can be had.
  if (sceneScratchMappedForTesting()) std::_Exit(2);
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  // Just the soft limit is lowered, so the process may raise it again to the saved value.
  const rlimit open = limit;
  limit.rlim_cur = 0;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  if (listSceneChanges(commands.data(), commands.size(), retained.data(), retained.size(), li, {false, true}) !=
          PlatformError::Success ||
      listSceneChanges(commands.data(), commands.size(), retained.data(), retained.size(), ls, {true, false}) !=
          PlatformError::Success)
    std::_Exit(3);
  if (li.count != ls.count || li.count == 0) std::_Exit(3);
  for (std::uint64_t k = 0; k < li.count; ++k)
    if (indexed[k].objectId != scanned[k].objectId || indexed[k].kind != scanned[k].kind) std::_Exit(3);
  DamageRegion region{};
  // Set beforehand so that a 0 afterwards proves the call cleared it.
  region.valid = 1;
  diffPacketDamage(region, before, 2, after, 2);
  if (region.valid != 0 || region.count != 0 || sceneScratchMappedForTesting()) std::_Exit(4);
  if (setrlimit(RLIMIT_AS, &open) != 0) std::_Exit(2);
  diffPacketDamage(region, before, 2, after, 2);
  // _Exit ends the child at once, without running destructors or exit handlers.
  std::_Exit(region.valid == 1 && region.count == 2 && sceneScratchMappedForTesting() ? 0 : 5);
}

TEST(Damage, AScratchThatCannotBeMappedScansTheSceneAndLeavesPacketDamageInvalid) {
  // In this style the child runs the test binary anew, so scratch mapped by earlier tests is not
  // inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(scenesWithoutAddressSpace(), testing::ExitedWithCode(0), "");
}

TEST(Damage, NineRectsMergeTheNinthWhereItGrowsLeast) {
  DamageRegion r{};
  for (int i = 0; i < 8; ++i) addDamageRect(r, {static_cast<float>(i * 100), 0, 10, 10});
  // The list is full and 512 to 522 overlaps nothing. Joining the box at 500 adds 22 * 10 - 100 =
  // 120 of area, joining the one at 600 adds 880, so index 5 is chosen.
  addDamageRect(r, {512, 0, 10, 10});
  ASSERT_EQ(r.count, 8u);
  EXPECT_EQ(r.rects[5].x, 500);
  EXPECT_EQ(r.rects[5].width, 22);
  addDamageRect(r, {5, 5, 10, 10});  // overlaps the first
  EXPECT_EQ(r.rects[0].width, 15);
  addDamageRect(r, {0, 0, 0, 10});   // empty: ignored
  // The last box ends at 710, and neither the merges nor the empty rectangle widen the union.
  EXPECT_EQ(r.unionRect.width, 800 - 90 + 0) ;
}

TEST(Damage, SnappingToDevicePixels) {
  // 10.2 at scale 2 is 20.4, floored to 20 and moved out to 19, which is 9.5 logical. The surface
  // size of 0 leaves the span unclamped.
  const CommandExtent s = snapDamageToPixels({10.2f, 0, 1, 1, 1}, 2, 0, 0);
  EXPECT_EQ(s.x, 9.5f);
  EXPECT_EQ(snapDamageToPixels({500, 0, 10, 10, 1}, 1, 320, 240).present, 0) << "clipped to the surface";
  EXPECT_EQ(snapDamageToPixels({}, 1, 320, 240).present, 0);
  // Neither 1/3 nor 4/3 is a float, so this checks that both ends round into the span.
  const LogicalSpan third = pixelSpanToLogical(1, 4, 3);
  EXPECT_GE(3.0 * third.origin, 1.0);
  EXPECT_LE(3.0 * (third.origin + third.width), 4.0);
}

TEST(Damage, BlurSampling) {
  RenderCommand blur = ofKind(RenderCommandKind::Blur);
  blur.blur.rect = {0, 0, 45, 20};
  blur.blur.radius = 8;
  const RenderPlanEntry visible = entry(blur, {0, 0, 45, 20});
  // The blur ends at 45 and reads 8 further, to 53: damage from 50 is reached and damage from 60
  // is not. At raster scale 3 it reads 24 further, to 69, and reaches both.
  const CommandExtent damage{50, 0, 10, 10, 1};
  EXPECT_TRUE(blurSamplesDamage(&visible, 1, damage, 1));
  EXPECT_FALSE(blurSamplesDamage(&visible, 1, CommandExtent{60, 0, 10, 10, 1}, 1));
  EXPECT_TRUE(blurSamplesDamage(&visible, 1, CommandExtent{60, 0, 10, 10, 1}, 3)) << "raster scale grows the area";
  const RenderPlanEntry faded = entry(blur, {0, 0, 45, 20}, 0);
  EXPECT_FALSE(blurSamplesDamage(&faded, 1, damage, 1));
  // The clip lies wholly outside the blur, so the cut box has a negative size and the blur is
  // skipped.
  const RenderPlanEntry clipped = entry(blur, {0, 0, 45, 20}, 1, CommandExtent{100, 100, 5, 5, 1});
  EXPECT_FALSE(blurSamplesDamage(&clipped, 1, damage, 1));
  EXPECT_FALSE(blurSamplesDamage(&visible, 1, CommandExtent{}, 1));
}

}  // namespace
}  // namespace ui::frame
