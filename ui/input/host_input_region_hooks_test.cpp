/*
 * Installs small programs on view 0 and drives them through syncHostInputRegions for mode 1 and
 * applyScrollDriverEvent for mode 3. One group compares the results with those of a view that has
 * no program, one captures the request and checks its bytes, and the rest send measurement asks or
 * damaged answers and expect the matching panic text. The programs are plain function pointers, so
 * they share data with the tests through statics and globals that each test sets before the call.
 */
#include "ui/input/host_input_region_hooks.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "ui/input/host_input_regions.h"
#include "ui/input/input_test_support.h"
#include "ui/input/scroll_drivers.h"
#include "ui/input/view_program_test_support.h"
#include "ui/runtime/packet_fields.h"

namespace ui::input {
namespace {

namespace hq = host_region_request;
namespace ha = host_region_answer;

// A test program standing in for an application's view program: the built-in regions (mode 1)
// and the built-in driver table (mode 3), computed from the request alone.
std::size_t builtInRegions(const void* question, std::size_t length, void* answer, std::size_t) {
  return builtInHostRegions(static_cast<const std::uint8_t*>(question), length, static_cast<std::uint8_t*>(answer));
}

// Gives the tests a common node tree and short ways to read the sent regions and report a driver.
// The program pointer is cleared before the base TearDown runs, so nothing in it can call a test
// program.
class HostRegionHooksTest : public InputFixture {
 protected:
  void build() {
    // Clearing first makes the root index 0, and the nodes then take indexes in the order they are
    // added: bar 1, its button 2, the hidden one 3, the no-drag one 4, the one outside the bar 5,
    // side 6. The request test finds entries by these indexes.
    nodes_.clear();
    const int root = static_cast<int>(node(-1, 0, 1));
    const std::size_t bar = node(root, 0, 2, {0, 0, 320, 30});
    at(bar).windowDragRegion = 1;
    node(static_cast<int>(bar), 31, 3, {280, 5, 30, 20});
    at(node(static_cast<int>(bar), 31, 4, {200, 5, 30, 20})).hidden = 1;
    at(node(static_cast<int>(bar), 0, 5, {100, 5, 30, 20})).noDrag = 2;
    node(root, 31, 6, {10, 100, 30, 20});
    const std::size_t side = node(root, 0, 7, {0, 200, 320, 40});
    at(side).windowDragRegion = 1;
  }
  // Flattens each region to five floats, the flag last, so that whole lists can be compared in
  // order with one EXPECT_EQ.
  std::vector<std::vector<float>> sent() const {
    std::vector<std::vector<float>> out;
    for (std::size_t i = 0; i < platform_->inputRegionCount; ++i) {
      const InputRegion& r = platform_->inputRegions[i];
      out.push_back({r.rect.x, r.rect.y, r.rect.width, r.rect.height, static_cast<float>(r.flag)});
    }
    return out;
  }
  void TearDown() override {
    state_->views[0].viewProgram = nullptr;
    InputFixture::TearDown();
  }
  // Window id and label stay fixed, so calls differ only in driver id and offset.
  PlatformError driver(std::uint64_t id, float x, float y) {
    GpuSurfaceScrollDriverPayload p{};
    p.windowId = 1;
    p.label = Text("canvas");
    p.driverId = id;
    p.offsetX = x, p.offsetY = y;
    return applyScrollDriverEvent(*state_, descriptor_, p);
  }
};

TEST_F(HostRegionHooksTest, ABuiltInRuleProgramSendsTheBuiltInRegionsAndKeepsTheDriverTable) {
  build();
  ASSERT_TRUE(syncHostInputRegions(*state_, 0, 1));
  const auto plain = sent();
  ASSERT_EQ(plain.size(), 4u);
  // Empties the list so the comparison below cannot pass on regions left from the run without a
  // program.
  platform_->inputRegionCount = 0;
  state_->views[0].viewProgram = reinterpret_cast<const void*>(&builtInRegions);
  ASSERT_TRUE(syncHostInputRegions(*state_, 0, 1));
  EXPECT_EQ(sent(), plain);
  // Drivers: 17 distinct ids and a repeated one, with and without the program.
  const auto table = [&](bool hooked) {
    state_->views[0].viewProgram = hooked ? reinterpret_cast<const void*>(&builtInRegions) : nullptr;
    // Both runs start from an empty table; otherwise the second would meet the ids of the first.
    input().driverCount = 0;
    // Ids 100 to 116 are one more than the 16 slots, and each y equals its id, so the table shows
    // which reports were kept. The test does not fix which id loses out, only that both runs
    // agree.
    for (std::uint64_t id = 100; id < 117; ++id) EXPECT_EQ(driver(id, 1, static_cast<float>(id)), PlatformError::Success);
    EXPECT_EQ(driver(104, 9, 9), PlatformError::Success);
    std::vector<float> t;
    for (std::uint64_t i = 0; i < input().driverCount; ++i)
      t.insert(t.end(), {static_cast<float>(input().driverIds[i]), input().driverOffsets[i][0], input().driverOffsets[i][1]});
    return t;
  };
  const std::vector<float> builtIn = table(false);
  // 16 entries of id, x and y make 48 floats.
  EXPECT_EQ(builtIn.size(), 16u * 3);
  EXPECT_EQ(table(true), builtIn);
}

TEST_F(HostRegionHooksTest, TheRequestIsPinned) {
  // Static because a lambda that converts to a function pointer cannot capture. Each call
  // overwrites it, so it holds the latest request.
  static std::vector<std::uint8_t> seen;
  const ExtensionHook capture = [](const void* q, std::size_t length, void* a, std::size_t capacity) -> std::size_t {
    EXPECT_EQ(capacity, 5920u);
    seen.assign(static_cast<const std::uint8_t*>(q), static_cast<const std::uint8_t*>(q) + length);
    // Still gives a valid answer, so the sync succeeds and the bytes can be examined afterwards.
    return builtInRegions(q, length, a, capacity);
  };
  build();
  input().driverIds[0] = 77;
  input().driverOffsets[0][0] = 1.5f;
  input().driverOffsets[0][1] = 2.5f;
  input().driverCount = 1;
  input().inputActive = 1;
  state_->views[0].viewProgram = reinterpret_cast<const void*>(capture);
  ASSERT_TRUE(syncHostInputRegions(*state_, 0, 1));
  const std::size_t nodes = nodes_.size();
  // With the 7 nodes of build and one driver this is 64 + 896 + 16 = 976 bytes. It is an ASSERT
  // because the reads below index into the buffer.
  ASSERT_EQ(seen.size(), 64 + 128 * nodes + 16);
  const auto u32 = [&](std::size_t at) { return get32(seen.data() + at); };
  // Puts the two bytes together by hand to pin the little-endian order: 79 + (1 << 8) = 335.
  EXPECT_EQ(seen[hq::kOperationAt] | seen[hq::kOperationAt + 1] << 8, 335);
  EXPECT_EQ(seen[hq::kModeAt], 1);
  EXPECT_EQ(seen[hq::kZeroAt], 0);
  EXPECT_EQ(u32(hq::kNodeCountAt), nodes);
  EXPECT_EQ(u32(hq::kDriverCountAt), 1u);
  EXPECT_EQ(u32(hq::kExclusionCountAt), 0u);
  // An exact match, so the painted bit must be clear as well.
  EXPECT_EQ(seen[hq::kViewFlagsAt], 1 | 2) << "window focused, input-active";
  EXPECT_EQ(u32(hq::kRoomAt), 32u);
  EXPECT_EQ(getF(seen.data() + hq::kViewFrameAt + 8), 320.0f);
  EXPECT_EQ(getF(seen.data() + hq::kViewFrameAt + 12), 240.0f);
  // Entry 2 starts at 64 + 256 = 320.
  const std::size_t button = hq::kHead + hq::kNodeEntry * 2;  // id 3, inside the bar
  EXPECT_EQ(u32(button + hq::kKindAt), 31u);
  EXPECT_EQ(u32(button + hq::kParentAt), 1u);
  EXPECT_EQ(u32(button + hq::kDepthAt), 2u);
  EXPECT_EQ(u32(button + hq::kFlagsAt), hq::kFlagInteractive | hq::kFlagVisible);
  // Reads the low half of the 64-bit id, which is enough for small ids.
  EXPECT_EQ(u32(button + hq::kIdAt), 3u);
  EXPECT_EQ(getF(seen.data() + button + hq::kFrameAt), 280.0f);
  EXPECT_EQ(getF(seen.data() + button + hq::kVisibleAt + 8), 30.0f);
  EXPECT_EQ(u32(hq::kHead + hq::kFlagsAt) & hq::kFlagDragRegion, 0u);
  EXPECT_EQ(u32(hq::kHead + hq::kParentAt), hq::kNone);
  // Equality rather than a mask, so it also shows that the bar is not marked interactive although
  // its id is nonzero.
  EXPECT_EQ(u32(hq::kHead + hq::kNodeEntry + hq::kFlagsAt), hq::kFlagDragRegion | hq::kFlagVisible);
  // The hidden node keeps its entry, and so its index, and only lacks the visible bit.
  EXPECT_EQ(u32(hq::kHead + hq::kNodeEntry * 3 + hq::kFlagsAt) & hq::kFlagVisible, 0u) << "hidden";
  EXPECT_EQ(u32(hq::kHead + hq::kNodeEntry * 4 + hq::kFlagsAt), (2u << 1) | hq::kFlagVisible) << "no-drag bits";
  // The driver table starts right behind the last node entry, here at 64 + 896 = 960.
  const std::size_t d = hq::kHead + hq::kNodeEntry * nodes;
  EXPECT_EQ(u32(d), 77u);
  EXPECT_EQ(getF(seen.data() + d + 8), 1.5f);
  EXPECT_EQ(getF(seen.data() + d + 12), 2.5f);
  // Mode 3 carries the reported driver.
  ASSERT_EQ(driver(88, 4, 5), PlatformError::Success);
  // Reporting driver 88 called the program again, so the buffer now holds the mode 3 request.
  EXPECT_EQ(seen[hq::kModeAt], 3);
  EXPECT_EQ(getF(seen.data() + hq::kDriverOffsetAt), 4.0f);
  EXPECT_EQ(getF(seen.data() + hq::kDriverOffsetAt + 4), 5.0f);
  EXPECT_EQ(u32(hq::kDriverIdAt), 88u);
  // Slot 0 is taken by id 77, so the new driver goes to slot 1.
  EXPECT_EQ(input().driverIds[1], 88u) << "recorded where the program said";
}

// A program that asks for the measurements in gMeasure first, then answers the built-in regions.
std::vector<std::uint32_t> gMeasure;
// One entry per node of the latest request: the measured height, or -1 where the measured flag is
// clear.
std::vector<float> gMeasured;
std::uint8_t gStatus = 1;
std::size_t measuring(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  // Position in gMeasure, kept between the calls of one sync and reset when the final answer goes
  // out. The death cases stop before that reset, but they run in a child process, so the parent's
  // count stays at 0.
  static std::size_t asked = 0;
  const auto* q = static_cast<const std::uint8_t*>(question);
  gMeasured.clear();
  for (std::uint32_t i = 0; i < get32(q + hq::kNodeCountAt); ++i) {
    const std::uint8_t* e = q + hq::kHead + hq::kNodeEntry * i;
    gMeasured.push_back((get32(e + hq::kFlagsAt) & hq::kFlagMeasured) != 0 ? getF(e + hq::kMeasuredAt + 4) : -1);
  }
  if (asked < gMeasure.size()) {
    auto* a = static_cast<std::uint8_t*>(answer);
    // An ask is refused unless its counts and trailing bytes are zero, so the head is cleared
    // before the few used fields are set.
    std::memset(a, 0, ha::kHead);
    a[ha::kVersionAt] = 1;
    a[ha::kModeAt] = q[hq::kModeAt];
    a[ha::kStatusAt] = gStatus;
    put32(a + ha::kMeasureAt, gMeasure[asked++]);
    return ha::kHead;
  }
  asked = 0;
  return builtInRegions(question, length, answer, capacity);
}

TEST_F(HostRegionHooksTest, MeasurementsAreAnsweredOncePerNodeInModeOneOnly) {
  // In this style the child process runs the test again from its start up to its own death
  // statement, so the setup before each one is repeated there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  build();
  const std::size_t list = node(0, 6, 9, {0, 50, 100, 40});
  // The child runs from 50 to 350 and the list starts at 50, which gives 300, far more than the
  // list's own height of 40.
  node(static_cast<int>(list), 31, 10, {0, 50, 100, 300});
  state_->views[0].viewProgram = reinterpret_cast<const void*>(&measuring);
  gMeasure = {static_cast<std::uint32_t>(list)};
  ASSERT_TRUE(syncHostInputRegions(*state_, 0, 1));
  ASSERT_EQ(gMeasured.size(), nodes_.size());
  EXPECT_EQ(gMeasured[list], 300.0f) << "the list's content reaches 300 down";
  EXPECT_EQ(gMeasured[0], -1.0f) << "nothing else measured";
  // The first ask measures node 2; the second finds its flag set.
  gMeasure = {2, 2};
  EXPECT_DEATH((void)syncHostInputRegions(*state_, 0, 1), "repeated compiled host input-region measurement");
  // One past the last valid index.
  gMeasure = {static_cast<std::uint32_t>(nodes_.size())};
  EXPECT_DEATH((void)syncHostInputRegions(*state_, 0, 1), "invalid compiled host input-region measurement");
  // Brings the tree to 19 nodes, so indexes 0 to 16 all exist and the 17th ask below can fail only
  // on the number of measurements.
  for (int i = 0; i < 10; ++i) node(0, 0, 50 + static_cast<std::uint64_t>(i), {0, 300, 10, 10});
  gMeasure.clear();
  for (std::uint32_t i = 0; i < 16; ++i) gMeasure.push_back(i);
  ASSERT_TRUE(syncHostInputRegions(*state_, 0, 1)) << "16 measurements are allowed";
  gMeasure.push_back(16);
  EXPECT_DEATH((void)syncHostInputRegions(*state_, 0, 1), "invalid compiled host input-region measurement")
      << "a 17th is not";
  // A driver report goes out in mode 3, where any ask for a measurement ends the process.
  gMeasure = {1};
  EXPECT_DEATH((void)driver(5, 0, 0), "missing host input-region measurement capability");
  // gMeasure still holds one ask, which now goes out with a status that is neither 0 nor 1.
  gStatus = 2;
  EXPECT_DEATH((void)syncHostInputRegions(*state_, 0, 1), "invalid compiled host input-region status");
  // These globals outlive the test, so they go back to their starting values.
  gStatus = 1;
  gMeasure.clear();
}

TEST_F(HostRegionHooksTest, BrokenAnswersEndTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  build();
  static std::vector<std::uint8_t> reply;
  const ExtensionHook fixed = [](const void*, std::size_t, void* a, std::size_t capacity) -> std::size_t {
    // The copy stops at the capacity but the full size is returned, so the 5921-byte case reports
    // too much without writing past the buffer.
    std::memcpy(a, reply.data(), std::min(reply.size(), capacity));
    return reply.size();
  };
  // Sound: one stamp, one exclusion.
  const auto sound = [] {
    // 32 + 4 + 20 = 56 bytes: the stamp at 32, the exclusion at 36 with its width at 44, height at
    // 48 and flag at 52.
    std::vector<std::uint8_t> r(ha::kHead + ha::kStamp + ha::kExclusion, 0);
    r[ha::kVersionAt] = 1;
    r[ha::kModeAt] = 1;
    put32(r.data() + ha::kStampCountAt, 1);
    put32(r.data() + ha::kExclusionCountAt, 1);
    put32(r.data() + ha::kHead, 1);
    putF(r.data() + ha::kHead + 4 + 8, 10);
    putF(r.data() + ha::kHead + 4 + 12, 10);
    return r;
  };
  state_->views[0].viewProgram = reinterpret_cast<const void*>(fixed);
  reply = sound();
  // Shows that the unspoiled answer is accepted, so each case below fails because of its one
  // change.
  ASSERT_TRUE(syncHostInputRegions(*state_, 0, 1));
  ASSERT_EQ(platform_->inputRegionCount, 1u);
  EXPECT_EQ(platform_->inputRegions[0].rect.width, 10.0f);
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    const char* text;
  };
  // The cases follow the order of the checks. Nine rectangles break the limit of 8 before the size
  // is compared, while one extra byte, 57 against 56, breaks only the size.
  const Case cases[] = {
      {"version", [](auto& r) { r[ha::kVersionAt] = 2; }, "invalid compiled host input-region header"},
      {"mode", [](auto& r) { r[ha::kModeAt] = 3; }, "invalid compiled host input-region header"},
      {"short", [](auto& r) { r.resize(31); }, "invalid compiled host input-region header"},
      {"too long", [](auto& r) { r.resize(5921); }, "invalid compiled host input-region header"},
      {"size", [](auto& r) { r.push_back(0); }, "invalid compiled host input-region program"},
      {"rects", [](auto& r) { put32(r.data() + ha::kRectCountAt, 9); }, "invalid compiled host input-region program"},
      {"stamp", [](auto& r) { put32(r.data() + ha::kHead, 99); }, "invalid compiled host input-region stamp"},
      {"stamps out of order",
       [](auto& r) {
         put32(r.data() + ha::kStampCountAt, 2);
         // The four inserted bytes keep the size in step with the new count, so the check that
         // fails is the one on order.
         r.insert(r.begin() + ha::kHead + ha::kStamp, 4, 0);  // a second stamp, 0, after 1
       },
       "invalid compiled host input-region stamp"},
      {"flag", [](auto& r) { put32(r.data() + ha::kHead + 4 + 16, 2); }, "invalid compiled host input-region exclusion"},
      {"rect", [](auto& r) { putF(r.data() + ha::kHead + 4, NAN); }, "invalid compiled host input-region exclusion"},
  };
  for (const Case& c : cases) {
    reply = sound();
    c.spoil(reply);
    EXPECT_DEATH((void)syncHostInputRegions(*state_, 0, 1), c.text) << c.what;
  }
  // A driver record with an index past the table.
  reply.assign(ha::kHead + ha::kDriver, 0);
  reply[ha::kVersionAt] = 1;
  reply[ha::kModeAt] = 3;
  put32(reply.data() + ha::kDriverCountAt, 1);
  // Slots run from 0 to 15, so 16 is the first index refused. The nonzero id set next leaves the
  // index as the only fault.
  put32(reply.data() + ha::kHead, 16);
  put64(reply.data() + ha::kHead + 8, 5);
  EXPECT_DEATH((void)driver(5, 0, 0), "invalid compiled host input-region driver");
  // The same record with kNone passes the check, and the count must then still be 0.
  put32(reply.data() + ha::kHead, hq::kNone);
  input().driverCount = 0;
  ASSERT_EQ(driver(5, 0, 0), PlatformError::Success);
  EXPECT_EQ(input().driverCount, 0u) << "no table index: not recorded";
}

}  // namespace
}  // namespace ui::input
