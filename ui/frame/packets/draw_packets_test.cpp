/*
 * Checks which plan entries become packets, when the whole list is withheld, and what changes a
 * packet's content identity. The tests build entries by hand with rectEntry, alter a field or the
 * command kind, and compare the resulting lists or hashes. Lists share the thread's scratch, so
 * each one is read before the next gather. One case runs in a child process because it takes away
 * the address space the scratch needs.
 */
#include "ui/frame/packets/draw_packets.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdlib>

#include <vector>

namespace ui::frame {
namespace {

// Id 0 stands for no element id, which sends the packet down the hashed object id path. The
// rectangle is also used as the bounds without normalising, so a negative width reaches the
// gather.
RenderPlanEntry rectEntry(std::uint64_t id, RenderRect r, RenderColor color = {1, 0, 0, 1}) {
  RenderPlanEntry e{};
  e.command.kind = static_cast<std::uint8_t>(RenderCommandKind::FillRect);
  e.command.fillRect.elementId = id;
  e.command.fillRect.rect = r;
  e.command.fillRect.paint.tag = 0;
  e.command.fillRect.paint.color = color;
  e.elementId = id;
  e.hasElementId = id != 0 ? 1 : 0;
  e.opacity = 1;
  e.transform = {1, 0, 0, 1, 0, 0};
  e.extent = e.deviceBounds = {r.x, r.y, r.width, r.height, 1};
  return e;
}

constexpr CommandExtent kNoFallback{};

TEST(DrawPackets, GatherKeepsWhatTouchesTheViewport) {
  // A null plan is fine with count 0, as the entry loop does not run.
  const DrawPacketList empty = gatherDrawPackets(nullptr, 0, 100, 100, kNoFallback);
  EXPECT_NE(empty.packets, nullptr) << "an empty plan is an empty list, not none";
  EXPECT_EQ(empty.count, 0u);
  // A zero width with no fallback gives no list; on the next line the 5 by 5 fallback takes over
  // and the list is merely empty.
  EXPECT_EQ(gatherDrawPackets(nullptr, 0, 0, 100, kNoFallback).packets, nullptr);
  EXPECT_NE(gatherDrawPackets(nullptr, 0, 0, 100, CommandExtent{0, 0, 5, 5, 1}).packets, nullptr);

  // Against a 100 by 100 view, id 1 lies inside, id 2 starts at 200, id 3 touches the right edge
  // with no overlap, and id 4 covers x 10 to 20 once normalised. Packet 1 therefore comes from
  // plan index 3.
  std::vector<RenderPlanEntry> plan = {rectEntry(1, {10, 10, 20, 20}), rectEntry(2, {200, 0, 5, 5}),
                                       rectEntry(3, {100, 0, 5, 5}), rectEntry(4, {20, 0, -10, 5})};
  const DrawPacketList l = gatherDrawPackets(plan.data(), plan.size(), 100, 100, kNoFallback);
  ASSERT_NE(l.packets, nullptr);
  ASSERT_EQ(l.count, 2u) << "outside and edge-only entries give none";
  EXPECT_EQ(l.packets[1].planIndex, 3u);
  EXPECT_EQ(l.packets[1].bounds.width, -10) << "bounds as planned";
  EXPECT_EQ(l.payloads[1].rect.x, 10);
  EXPECT_EQ(l.payloads[1].rect.width, 10);
  EXPECT_EQ(l.packets[0].objectId, 1u);

  // A state command visible in the plan, or a glyph beyond 65535, makes no list; outside it is skipped.
  RenderPlanEntry state = rectEntry(0, {0, 0, 5, 5});
  state.command.kind = static_cast<std::uint8_t>(RenderCommandKind::Transform);
  EXPECT_EQ(gatherDrawPackets(&state, 1, 100, 100, kNoFallback).packets, nullptr);
  // Moved out of view, the same entry is skipped before a payload is built, so it no longer
  // withholds the list.
  state.deviceBounds.x = 500;
  EXPECT_NE(gatherDrawPackets(&state, 1, 100, 100, kNoFallback).packets, nullptr);
  PositionedGlyph big{0, 0, 1, 70000, 0, 0, 5};
  RenderPlanEntry text = rectEntry(0, {0, 0, 5, 5});
  text.command.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  text.command.text = {};
  text.command.text.source.glyphs = &big;
  text.command.text.source.glyphCount = 1;
  EXPECT_EQ(gatherDrawPackets(&text, 1, 100, 100, kNoFallback).packets, nullptr);

  // Shared element ids make no list; anonymous twins at two positions are two objects.
  const RenderPlanEntry twins[] = {rectEntry(7, {0, 0, 5, 5}), rectEntry(7, {10, 0, 5, 5})};
  EXPECT_EQ(gatherDrawPackets(twins, 2, 100, 100, kNoFallback).packets, nullptr);
  // Both entries have the same content hash; only their plan indices 0 and 1 keep the object ids
  // apart.
  const RenderPlanEntry anon[] = {rectEntry(0, {0, 0, 5, 5}), rectEntry(0, {0, 0, 5, 5})};
  const DrawPacketList a = gatherDrawPackets(anon, 2, 100, 100, kNoFallback);
  ASSERT_EQ(a.count, 2u);
  EXPECT_EQ(a.packets[0].contentIdentity, a.packets[1].contentIdentity);
  EXPECT_NE(a.packets[0].objectId, a.packets[1].objectId);

  std::vector<RenderPlanEntry> many;
  // Ids run from 1 so that all are distinct, which leaves the packet limit as the one reason the
  // last gather can fail.
  for (std::uint64_t i = 0; i < 2049; ++i) many.push_back(rectEntry(i + 1, {0, 0, 5, 5}));
  EXPECT_EQ(gatherDrawPackets(many.data(), 2048, 100, 100, kNoFallback).count, 2048u);
  EXPECT_EQ(gatherDrawPackets(many.data(), 2049, 100, 100, kNoFallback).packets, nullptr);
}

// With no address space left for the thread's scratch, the frame has no packet list (its damage
// then comes from the scene changes); once pages can be had the next gather maps the scratch.
// Run in a child.
void gatherWithoutAddressSpace() {
  // The exit code tells the parent what happened: 2 for a failed setup, 3 for a list or a mapping
  // that should not exist, 4 for a wrong second gather, 0 for success.
  const RenderPlanEntry plan[] = {rectEntry(1, {10, 10, 20, 20}), rectEntry(2, {40, 0, 5, 5})};
  // The library's thread storage is allocated on first touch: touch it while pages can be had.
  if (drawPacketScratchMappedForTesting()) std::_Exit(2);
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  const rlimit open = limit;
  // Only the soft limit is lowered. The hard limit stays, so the process may raise the soft one
  // again afterwards.
  limit.rlim_cur = 0;
  if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
  const DrawPacketList without = gatherDrawPackets(plan, 2, 100, 100, kNoFallback);
  if (without.packets != nullptr || without.count != 0 || drawPacketScratchMappedForTesting()) std::_Exit(3);
  if (setrlimit(RLIMIT_AS, &open) != 0) std::_Exit(2);
  const DrawPacketList with = gatherDrawPackets(plan, 2, 100, 100, kNoFallback);
  std::_Exit(with.packets != nullptr && with.count == 2 && with.packets[1].objectId == 2 ? 0 : 4);
}

TEST(DrawPackets, AScratchThatCannotBeMappedGivesNoPacketList) {
  // The threadsafe style runs the test binary anew for the child. A plain fork would inherit a
  // scratch mapped by an earlier test and leave with code 2.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(gatherWithoutAddressSpace(), testing::ExitedWithCode(0), "");
}

TEST(DrawPackets, ContentIdentityFollowsWhatIsDrawn) {
  GpuPayload p, q;
  const RenderPlanEntry base = rectEntry(9, {0, 0, 5, 5});
  buildGpuPayload(p, base, 0);
  buildGpuPayload(q, base, 3);
  EXPECT_EQ(packetContentIdentity(p), packetContentIdentity(q)) << "the plan index is not content";
  RenderPlanEntry changed = rectEntry(9, {0, 0, 5, 5}, {1, 0, 0, 0.5f});
  buildGpuPayload(q, changed, 0);
  EXPECT_NE(packetContentIdentity(p), packetContentIdentity(q));
  // Both payloads carry element id 9, so the changed alpha alters the content identity but not the
  // object.
  EXPECT_EQ(packetObjectId(p, packetContentIdentity(p)), packetObjectId(q, packetContentIdentity(q)));
  // Negative zero compares equal to zero, yet its bits differ, and so does the hash.
  RenderPlanEntry negZero = rectEntry(9, {-0.0f, 0, 5, 5});
  buildGpuPayload(q, negZero, 0);
  EXPECT_NE(packetContentIdentity(p), packetContentIdentity(q)) << "raw bits";

  TextSource s{};
  s.text = "a";
  s.textLength = 1;
  RenderPlanEntry t = rectEntry(0, {0, 0, 5, 5});
  t.command.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  t.command.text = {};
  t.command.text.source = s;
  buildGpuPayload(p, t, 0);
  EXPECT_EQ(p.kind, GpuPayloadKind::Text);
  RenderPlanEntry u = t;
  // Only the flag changes and the layout stays all zero; the presence byte alone must separate the
  // two hashes.
  u.command.text.source.hasLayout = 1;
  buildGpuPayload(q, u, 0);
  EXPECT_NE(packetContentIdentity(p), packetContentIdentity(q));
  EXPECT_EQ(q.usesTextLayout, 1);
}

// A text payload holds its own copy of the command's text fields: what was drawn stays what the
// payload says, whatever happens to the plan entry it came from afterwards.
TEST(DrawPackets, ATextPayloadKeepsItsOwnCopyOfTheSource) {
  RenderPlanEntry t = rectEntry(5, {0, 0, 40, 20});
  t.command.kind = static_cast<std::uint8_t>(RenderCommandKind::DrawText);
  t.command.text = {};
  t.command.text.source.face = 3;
  t.command.text.source.text = "ab";
  t.command.text.source.textLength = 2;
  t.command.text.source.size = 12;
  t.command.text.source.originY = 16;
  t.command.text.color = {0, 0, 0, 1};
  GpuPayload p;
  buildGpuPayload(p, t, 0);
  const std::uint64_t identity = packetContentIdentity(p);
  // The entry is reused for another text.
  t.command.text.source.face = 9;
  // These are fields held by value in the payload's copy. The characters themselves are still
  // shared, and the test leaves them alone.
  t.command.text.source.size = 30;
  t.command.text.source.originX = 5;
  t.command.text.source.textLength = 1;
  EXPECT_EQ(packetContentIdentity(p), identity);
  EXPECT_EQ(p.text.face, 3u);
  EXPECT_EQ(p.text.size, 12.0f);
  EXPECT_EQ(p.text.textLength, 2u);
  GpuPayload q;
  // A payload built from the reused entry must differ, which shows that the changed fields do
  // count towards the identity.
  buildGpuPayload(q, t, 0);
  EXPECT_NE(packetContentIdentity(q), identity);
}

}  // namespace
}  // namespace ui::frame
