/*
 * Checks which byte streams readGpuSurfacePacket accepts and what it decodes from them.
 * Frame-level tests encode a GpuPacket and then patch, cut or extend its bytes; command-level
 * tests let frameWith write a valid frame around fields they write by hand. Helpers emit fields in
 * wire order, so a command is its head followed by the sections whose bits it set, in rising bit
 * order. A rejection case proves its point only while everything except the field under test stays
 * well formed.
 */
#include "ui/host_gtk/gpu_packet.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "ui/host_gtk/gpu_packet_encoder.h"

namespace ui::host_gtk {
namespace {

std::optional<GpuPacket> read(const std::vector<std::uint8_t>& bytes) { return readGpuSurfacePacket(bytes); }

// A full frame holding one command that the test writes itself.
std::vector<std::uint8_t> frameWith(const std::function<void(GpuPacketWriter&)>& command, std::uint32_t count = 1) {
  // The count is written separately from what the callback emits, so a test can announce more
  // commands than follow.
  GpuPacketWriter w;
  // Sixteen header bytes: magic at 0, version at 4, mode at 5, flags at 6, a reserved byte at 7,
  // then a u64.
  w.u32(kGpuPacketMagic), w.u8(5), w.u8(2), w.u8(0), w.u8(0), w.u64(0);
  w.u32(0), w.u32(0);  // no facts, no bindings
  w.u32(count);
  command(w);
  return w.bytes;
}

// The fixed fields of a command: id, kind, sections, bounds, opacity, stroke width, round caps.
void head(GpuPacketWriter& w, std::uint8_t kind, std::uint8_t sections) {
  // The id is fixed at 1, which is enough for frames with a single command. Tests that need
  // another opacity or round-caps value write these fields out themselves.
  w.u64(1), w.u8(kind), w.u8(sections), w.rect({0, 0, 10, 10}), w.f32(1), w.f32(1), w.u8(0);
}
void solidBrush(GpuPacketWriter& w) { w.u8(1), w.color({1, 0, 0, 1}); }
void rectangle(GpuPacketWriter& w) { w.u8(1), w.rect({0, 0, 10, 10}); }

// A text command up to its has-glyph-runs byte.
void textHead(GpuPacketWriter& w) {
  // The brush comes before the text fields because its section bit is the lower one; swapping the
  // two would make the reader decode text bytes as a brush.
  head(w, 11, kSectionBrush | kSectionText);
  solidBrush(w);
  w.u64(1), w.f32(12), w.f32(0), w.f32(10), w.color({0, 0, 0, 1}), w.string("hi");
}

TEST(GpuPacketReader, HeaderChecks) {
  GpuPacket empty;
  empty.mode = 2;
  const std::vector<std::uint8_t> good = encodeGpuPacket(empty);
  // 16 header bytes plus three u32 counts of zero make 28. The offsets patched below rely on this
  // layout.
  ASSERT_EQ(good.size(), 28u);
  ASSERT_TRUE(read(good));

  struct Case {
    const char* name;
    std::size_t offset;
    std::uint8_t value;
  };
  // Flag 1 announces damage bounds and flag 2 a damage list, so 2 without 1 is refused, as is the
  // undefined bit 4.
  const Case cases[] = {{"magic", 0, 'X'}, {"version 4", 4, 4}, {"mode 0", 5, 0}, {"mode 4", 5, 4},
                        {"flags 2", 6, 2}, {"flags 4", 6, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> bytes = good;
    bytes[c.offset] = c.value;
    EXPECT_FALSE(read(bytes));
  }
  // One byte short of the 16-byte header.
  std::vector<std::uint8_t> header(good.begin(), good.begin() + 15);
  EXPECT_FALSE(read(header));
  std::vector<std::uint8_t> extra = good;
  // The reader has to end exactly at the last byte; a valid packet with a trailing byte is
  // refused.
  extra.push_back(0);
  EXPECT_FALSE(read(extra));
  std::vector<std::uint8_t> reserved = good;
  reserved[7] = 0xAB;  // not read
  EXPECT_TRUE(read(reserved));
}

TEST(GpuPacketReader, DamageRectangles) {
  GpuPacket p;
  // With flag 1 alone the packet carries bounds and no list, and the list comes back empty.
  p.mode = 2, p.flags = 1, p.damageBounds = {1, 2, 3, 4};
  auto bounds = read(encodeGpuPacket(p));
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->damageBounds.height, 4);
  EXPECT_TRUE(bounds->damage.empty());

  p.flags = 3;
  // Both limits are tested from each side: a list that is announced but empty fails, 1 and 8 pass,
  // 9 fails.
  for (std::size_t n : {0u, 1u, 8u, 9u}) {
    SCOPED_TRACE(n);
    p.damage.assign(n, GpuRect{0, 0, 1, 1});
    EXPECT_EQ(read(encodeGpuPacket(p)).has_value(), n >= 1 && n <= 8);
  }
}

TEST(GpuPacketReader, SectionSetsPerKind) {
  // Tag, clip and transform may ride on any kind.
  auto full = read(frameWith([](GpuPacketWriter& w) {
    // 0x1F sets the five lowest section bits: tag, clip, transform, geometry and brush, written
    // below in that order.
    head(w, 0, 0x1F);
    w.u64(99), w.rect({0, 0, 5, 5});
    for (float m : {1.f, 0.f, 0.f, 1.f, 2.f, 3.f}) w.f32(m);
    rectangle(w), solidBrush(w);
  }));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->commands[0].tag, 99u);
  EXPECT_EQ(full->commands[0].transform[5], 3.f);
  // An image section on a rectangle is one section too many.
  EXPECT_FALSE(read(frameWith([](GpuPacketWriter& w) {
    // 0x38 is geometry (0x08), brush (0x10) and image (0x20). The image fields are complete, so
    // the refusal comes from the combination and not from a short read.
    head(w, 0, 0x38);
    rectangle(w), solidBrush(w);
    w.u64(5), w.u8(0), w.rect({0, 0, 1, 1}), w.f32(1), w.u8(0), w.u8(0);
    for (int i = 0; i < 4; ++i) w.f32(0);
  })));
  // Kind 1 wants a gradient brush, kind 2 a rounded rectangle.
  EXPECT_FALSE(read(frameWith([](GpuPacketWriter& w) { head(w, 1, 0x18), rectangle(w), solidBrush(w); })));
  EXPECT_FALSE(read(frameWith([](GpuPacketWriter& w) { head(w, 2, 0x18), rectangle(w), solidBrush(w); })));
  // 14 is one past the last kind, with sections that would suit a plain rectangle.
  EXPECT_FALSE(read(frameWith([](GpuPacketWriter& w) { head(w, 14, 0x18), rectangle(w), solidBrush(w); })));
  // Round caps is 0 or 1.
  EXPECT_FALSE(read(frameWith([](GpuPacketWriter& w) {
    // Written without head(), which fixes round caps at 0.
    w.u64(1), w.u8(0), w.u8(0x18), w.rect({0, 0, 1, 1}), w.f32(1), w.f32(1), w.u8(2);
    rectangle(w), solidBrush(w);
  })));
}

TEST(GpuPacketReader, FieldRules) {
  struct Case {
    const char* name;
    std::function<void(GpuPacketWriter&)> command;
    bool valid;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {"path starting with line-to decodes",
       [](GpuPacketWriter& w) {
         // Geometry type 5 is a path: a verb count, then each verb with its points. Both verbs
         // here are line-to, showing that the reader doesn't insist on a move-to first.
         head(w, 8, 0x18);
         w.u8(5), w.u32(2), w.u8(1), w.point({1, 1}), w.u8(1), w.point({5, 5});
         solidBrush(w);
       },
       true},
      {"path verb 5",
       [](GpuPacketWriter& w) {
         head(w, 8, 0x18);
         w.u8(5), w.u32(1), w.u8(5);
         solidBrush(w);
       },
       false},
      {"gradient without stops",
       [](GpuPacketWriter& w) {
         head(w, 1, 0x18);
         rectangle(w);
         // Brush type 2 is a gradient with two end points and a stop count. Kind 1 does accept
         // gradients, so the zero count is what fails.
         w.u8(2), w.point({0, 0}), w.point({1, 0}), w.u32(0);
       },
       false},
      {"image id 0",
       [](GpuPacketWriter& w) {
         head(w, 10, 0x20);
         w.u64(0), w.u8(0), w.rect({0, 0, 1, 1}), w.f32(1), w.u8(0), w.u8(0);
         for (int i = 0; i < 4; ++i) w.f32(0);
       },
       false},
      {"glyph has-font 2",
       [](GpuPacketWriter& w) {
         textHead(w);
         // The has-font byte decides whether a u64 font id follows, so a value other than 0 or 1
         // leaves the layout undefined.
         w.u8(1), w.u32(1), w.u16(3), w.u8(2), w.f32(0), w.f32(0), w.f32(5), w.u32(0), w.u8(0);
       },
       false},
      {"glyph with its own font",
       [](GpuPacketWriter& w) {
         textHead(w);
         w.u8(1), w.u32(1), w.u16(3), w.u8(1), w.u64(2), w.f32(0), w.f32(0), w.f32(5), w.u32(0), w.u8(0);
       },
       true},
      {"ten glyphs with 149 bytes left",
       [](GpuPacketWriter& w) {
         textHead(w);
         // The smallest glyph takes 15 bytes: a u16, a has-font byte of 0 and three floats. Ten
         // need 150, so 149 bytes are one too few and the count itself can be refused.
         w.u8(1), w.u32(10);
         for (int i = 0; i < 149; ++i) w.u8(0);
       },
       false},
      {"wrapping 3",
       [](GpuPacketWriter& w) {
         textHead(w);
         // The first byte says that no glyph runs follow, the second that paragraph settings do.
         // The 3 is the wrapping value, one above the 2 used in the valid paragraph below.
         w.u8(0), w.u8(1), w.f32(100), w.f32(0), w.u8(3), w.u8(0), w.u8(0);
       },
       false},
      {"paragraph with lines",
       [](GpuPacketWriter& w) {
         textHead(w);
         w.u8(0), w.u8(1), w.f32(100), w.f32(0), w.u8(2), w.u8(2), w.u8(1), w.u32(1), w.f32(0), w.f32(9),
             w.string("hi");
       },
       true},
      {"effect kind 3",
       [](GpuPacketWriter& w) {
         head(w, 12, 0x80);
         w.u8(3);
       },
       false},
      {"NaN in a rounded outline's extra value",
       [nan](GpuPacketWriter& w) {
         head(w, 4, 0x18);
         w.u8(3), w.rect({0, 0, 10, 10});
         for (int i = 0; i < 4; ++i) w.f32(2);
         // The fifth float after the rectangle. The next case has the same shape with a finite
         // value and passes, which isolates the NaN.
         w.f32(nan);
         solidBrush(w);
       },
       false},
      {"rounded outline",
       [](GpuPacketWriter& w) {
         head(w, 4, 0x18);
         w.u8(3), w.rect({0, 0, 10, 10});
         for (int i = 0; i < 5; ++i) w.f32(2);
         solidBrush(w);
       },
       true},
      {"infinite opacity",
       [](GpuPacketWriter& w) {
         w.u64(1), w.u8(0), w.u8(0x18), w.rect({0, 0, 1, 1}), w.f32(INFINITY), w.f32(1), w.u8(0);
         rectangle(w), solidBrush(w);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(frameWith(c.command)).has_value(), c.valid);
  }
}

TEST(GpuPacketReader, CountsAreCheckedBeforeStorage) {
  // 2,049 commands, or a count far past the bytes present, fail at the count.
  EXPECT_FALSE(read(frameWith([](GpuPacketWriter&) {}, 2049)));
  // Reserving storage for this count before comparing it with the remaining bytes would ask for
  // billions of commands.
  EXPECT_FALSE(read(frameWith([](GpuPacketWriter&) {}, 0xFFFFFFFFu)));
  GpuPacketWriter w;
  w.u32(kGpuPacketMagic), w.u8(5), w.u8(2), w.u8(0), w.u8(0), w.u64(0);
  // The frame ends right after its first count, the one for facts.
  w.u32(65537);
  EXPECT_FALSE(read(w.bytes));
}

TEST(GpuPacketReader, RetainedDelta) {
  GpuPacket p;
  // Mode 3 is a delta against baseline 7: drop 2, add 4, then draw 4, 1, 3. Commands 1 and 3 are
  // not in the packet; the reader passes their ids through, and GpuSurface::renderPackets resolves
  // them against its kept set.
  p.mode = 3, p.baselineId = 7;
  p.removed = {2};
  p.commands.push_back(solidRectCommand(4, {0, 0, 4, 4}, {0, 1, 0, 1}));
  p.order = {4, 1, 3};
  auto back = read(encodeGpuPacket(p));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->baselineId, 7u);
  EXPECT_EQ(back->removed, std::vector<std::uint64_t>{2});
  EXPECT_EQ(back->order, (std::vector<std::uint64_t>{4, 1, 3}));
  ASSERT_EQ(back->commands.size(), 1u);
  EXPECT_EQ(back->commands[0].brush.color.g, 1.f);
}

}  // namespace
}  // namespace ui::host_gtk
