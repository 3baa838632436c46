#include "ui/paint/display_list_diff.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace ui::paint {
namespace {

RenderCommand fillRect(std::uint64_t id, RenderRect r, RenderColor color = {1, 0, 0, 1}) {
  RenderCommand c{};
  c.kind = 5;
  c.fillRect.elementId = id;
  c.fillRect.rect = r;
  c.fillRect.paint.color = color;
  return c;
}

RenderCommand transform(std::uint64_t payloadId, float e) {
  RenderCommand c{};
  c.kind = 4;
  c.transform = {1, 0, 0, 1, e, 0};
  (void)payloadId;
  return c;
}

struct Diff {
  std::unique_ptr<ChangeRecords> out = std::make_unique<ChangeRecords>();
  PlatformError run(const std::vector<RenderCommand>& a, const std::vector<RenderCommand>& b) {
    return compareDisplayLists(*out, a.data(), a.size(), b.data(), b.size());
  }
};

void expectRect(const CommandExtent& e, float x, float y, float w, float h) {
  EXPECT_EQ(e.present, 1);
  EXPECT_FLOAT_EQ(e.x, x);
  EXPECT_FLOAT_EQ(e.y, y);
  EXPECT_FLOAT_EQ(e.width, w);
  EXPECT_FLOAT_EQ(e.height, h);
}

// Lists of either size, so both the pairwise and the hashed lookups are exercised.
class DisplayListDiff : public ::testing::TestWithParam<std::uint64_t> {
 protected:
  // Keyed rectangles 1..n laid out in a row, then the tail the test appends.
  std::vector<RenderCommand> base() const {
    std::vector<RenderCommand> v;
    for (std::uint64_t i = 1; i <= GetParam(); ++i) v.push_back(fillRect(i, {float(i) * 20, 0, 10, 10}));
    return v;
  }
};

TEST_P(DisplayListDiff, OneColourChangeDirtiesTheUnionOfOldAndNew) {
  Diff d;
  auto a = base();
  auto b = base();
  ASSERT_EQ(d.run(a, b), PlatformError::Success);
  EXPECT_EQ(d.out->count, 0u);
  b[2].fillRect.paint.color = {0, 1, 0, 1};
  b[2].fillRect.rect = {60, 5, 10, 10};  // moved a little too
  ASSERT_EQ(d.run(a, b), PlatformError::Success);
  ASSERT_EQ(d.out->count, 1u);
  expectRect(d.out->records[0], 60, 0, 10, 15);
}

TEST_P(DisplayListDiff, MovingACommandEarlierDirtiesEveryShiftedCommand) {
  Diff d;
  auto a = base();
  auto b = base();
  std::swap(b[1], b[2]);  // ids 2 and 3 trade places, unchanged
  ASSERT_EQ(d.run(a, b), PlatformError::Success);
  ASSERT_EQ(d.out->count, 2u);
  expectRect(d.out->records[0], 40, 0, 10, 10);
  expectRect(d.out->records[1], 60, 0, 10, 10);
}

TEST_P(DisplayListDiff, RemovedAndAddedCommandsAndAnInsertedTransform) {
  Diff d;
  auto a = base();
  auto b = base();
  b.erase(b.begin());                     // id 1 gone
  b.insert(b.begin(), transform(7, 3));   // which puts every later id back at its index
  b.push_back(fillRect(1000, {0, 100, 5, 5}));
  ASSERT_EQ(d.run(a, b), PlatformError::Success);
  // First the whole-list record of the unkeyed pass, then the retained pass, then the new pass.
  ASSERT_EQ(d.out->count, 3u);
  expectRect(d.out->records[0], 0, 0, float(GetParam()) * 20 + 10, 105);
  expectRect(d.out->records[1], 20, 0, 10, 10);
  expectRect(d.out->records[d.out->count - 1], 0, 100, 5, 5);
}

TEST_P(DisplayListDiff, RepeatedObjectIdsAreRefusedButUnkeyedCommandsMayShareOne) {
  Diff d;
  auto a = base();
  auto b = base();
  b.push_back(fillRect(7, {0, 0, 1, 1}));
  if (GetParam() < 7) b.push_back(fillRect(7, {0, 0, 1, 1}));
  EXPECT_EQ(d.run(a, b), PlatformError::DuplicateObjectId);
  EXPECT_EQ(d.run(b, a), PlatformError::DuplicateObjectId);
  EXPECT_EQ(checkDisplayListObjectIds(a.data(), a.size(), b.data(), b.size()), PlatformError::DuplicateObjectId);
  auto c = base();
  RenderCommand t = transform(0, 1);
  t.clip.elementId = 7;  // the payload bytes of a transform never count as an id
  c.push_back(t);
  c.push_back(t);
  EXPECT_EQ(d.run(a, c), PlatformError::Success);
}

// Lists whose ids stand at the same positions (a repaint where nothing moved): the unkeyed
// record still comes first and the keyed ones follow in list order; a repeated id is refused; an
// id that differs at the very end still pairs every command by its id.
TEST_P(DisplayListDiff, ListsOfTheSameIdsAtTheSamePlaces) {
  Diff d;
  const std::uint64_t n = GetParam();
  auto a = base();
  a.insert(a.begin() + 2, transform(0, 1));
  auto b = a;
  b[n].fillRect.paint.color = {0, 0, 1, 1};  // the last keyed rectangle
  b[1].fillRect.rect.y = 3;                  // the second one
  ASSERT_EQ(d.run(a, b), PlatformError::Success);
  ASSERT_EQ(d.out->count, 2u);
  expectRect(d.out->records[0], 40, 0, 10, 13);
  expectRect(d.out->records[1], float(n) * 20, 0, 10, 10);
  b[2] = transform(0, 2);  // the unkeyed command changes too
  ASSERT_EQ(d.run(a, b), PlatformError::Success);
  ASSERT_EQ(d.out->count, 3u);
  expectRect(d.out->records[0], 20, 0, float(n) * 20 - 10, 13);
  expectRect(d.out->records[1], 40, 0, 10, 13);
  expectRect(d.out->records[2], float(n) * 20, 0, 10, 10);

  auto twice = base();
  twice[n - 1].fillRect.elementId = 1;
  EXPECT_EQ(d.run(twice, twice), PlatformError::DuplicateObjectId);

  b = a;
  b[1].fillRect.rect.y = 3;
  b[n].fillRect.elementId = 1000;  // the last id differs: gone and new
  ASSERT_EQ(d.run(a, b), PlatformError::Success);
  ASSERT_EQ(d.out->count, 3u);
  expectRect(d.out->records[0], 40, 0, 10, 13);
  expectRect(d.out->records[1], float(n) * 20, 0, 10, 10);
  expectRect(d.out->records[2], float(n) * 20, 0, 10, 10);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DisplayListDiff, ::testing::Values(8u, 300u));

TEST(DisplayListDiffEdges, EmptyListsAndText) {
  Diff d;
  std::vector<RenderCommand> none;
  std::vector<RenderCommand> rects{fillRect(1, {0, 0, 10, 10}), fillRect(2, {20, 20, 5, 5})};
  ASSERT_EQ(d.run(none, none), PlatformError::Success);
  EXPECT_EQ(d.out->count, 0u);
  ASSERT_EQ(d.run(none, rects), PlatformError::Success);
  ASSERT_EQ(d.out->count, 1u);
  expectRect(d.out->records[0], 0, 0, 25, 25);
  ASSERT_EQ(d.run(rects, none), PlatformError::Success);
  ASSERT_EQ(d.out->count, 1u);
  expectRect(d.out->records[0], 0, 0, 25, 25);
  RenderCommand t{};
  t.kind = 12;
  t.text.source.id = 3;
  t.text.source.text = "hi";
  t.text.source.textLength = 2;
  t.text.source.size = 12;
  rects.push_back(t);
  ASSERT_EQ(d.run(none, rects), PlatformError::Success);
  ASSERT_EQ(d.out->count, 1u);
  EXPECT_EQ(d.out->records[0].present, 0);  // text may reach anywhere
  EXPECT_EQ(displayListExtent(rects.data(), rects.size()).present, 0);
}

TEST(DisplayListDiffEdges, ANaNIsNeverUnchanged) {
  Diff d;
  std::vector<RenderCommand> a{fillRect(1, {0, 0, 10, 10}, {std::numeric_limits<float>::quiet_NaN(), 0, 0, 1})};
  ASSERT_EQ(d.run(a, a), PlatformError::Success);
  EXPECT_EQ(d.out->count, 1u);
  std::vector<RenderCommand> z{fillRect(1, {-0.0f, 0, 10, 10})};
  std::vector<RenderCommand> p{fillRect(1, {0.0f, 0, 10, 10})};
  ASSERT_EQ(d.run(z, p), PlatformError::Success);
  EXPECT_EQ(d.out->count, 0u);
}

TEST(DisplayListDiffEdges, TheChangeRecordsHoldAtMost4097) {
  // Every retained command gone, every new one new, and the unkeyed commands differing: one
  // record per command plus one for the unkeyed group.
  std::vector<RenderCommand> a, b;
  for (std::uint64_t i = 1; i <= 2048; ++i) a.push_back(fillRect(i, {0, 0, 1, 1}));
  for (std::uint64_t i = 1; i <= 2048; ++i) b.push_back(fillRect(5000 + i, {0, 0, 1, 1}));
  b.push_back(fillRect(0, {0, 0, 1, 1}));
  Diff d;
  ASSERT_EQ(d.run(a, b), PlatformError::Success);
  EXPECT_EQ(d.out->count, 4097u);
  b.push_back(fillRect(9999, {0, 0, 1, 1}));
  EXPECT_EQ(d.run(a, b), PlatformError::DiffListFull);
}

TEST(CommandsEqual, SlicesCompareByContentAndEveryKindByItsFields) {
  GradientStop s1[2]{{0, 1, 0, 0, 1}, {1, 0, 0, 1, 1}};
  GradientStop s2[2]{{0, 1, 0, 0, 1}, {1, 0, 0, 1, 1}};
  RenderCommand a{};
  a.kind = 6;
  a.strokeRect.elementId = 4;
  a.strokeRect.rect = {0, 0, 5, 5};
  a.strokeRect.strokeWidth = 1;
  a.strokeRect.paint.tag = 1;
  a.strokeRect.paint.gradient.stops = s1;
  a.strokeRect.paint.gradient.stopCount = 2;
  RenderCommand b = a;
  b.strokeRect.paint.gradient.stops = s2;
  EXPECT_TRUE(commandsEqual(a, b));
  s2[1].offset = 0.5f;
  EXPECT_FALSE(commandsEqual(a, b));
  s2[1].offset = 1;
  b.strokeRect.strokeWidth = 2;
  EXPECT_FALSE(commandsEqual(a, b));
  b = a;
  b.strokeRect.radii.bottomLeft = 1;
  EXPECT_FALSE(commandsEqual(a, b));
  b = a;
  b.strokeRect.paint.tag = 0;
  EXPECT_FALSE(commandsEqual(a, b));  // a solid paint never equals a gradient

  RenderCommand t{};
  t.kind = 12;
  t.text.source.id = 1;
  const char x1[] = "abc";
  const char x2[] = "abc";
  t.text.source.text = x1;
  t.text.source.textLength = 3;
  RenderCommand u = t;
  u.text.source.text = x2;
  EXPECT_TRUE(commandsEqual(t, u));
  t.text.source.hasLayout = u.text.source.hasLayout = 1;
  t.text.source.layout.maxWidth = -4;
  u.text.source.layout.maxWidth = 0;
  EXPECT_TRUE(commandsEqual(t, u));  // negative measures count as 0
  u.text.source.layout.align = 1;
  EXPECT_FALSE(commandsEqual(t, u));
  u = t;
  u.text.color.a = 0.5f;
  EXPECT_FALSE(commandsEqual(t, u));

  RenderCommand img{};
  img.kind = 11;
  img.image.imageId = 3;
  img.image.source = {1, 2, 3, 4};
  RenderCommand img2 = img;
  img2.image.source = {9, 9, 9, 9};
  EXPECT_TRUE(commandsEqual(img, img2));  // an absent source rectangle is not compared
  img.image.hasSource = img2.image.hasSource = 1;
  EXPECT_FALSE(commandsEqual(img, img2));
  img2 = img;
  img2.image.fit = 4;  // only the low two bits are the mode
  EXPECT_TRUE(commandsEqual(img, img2));

  RenderCommand pop1{}, pop2{};
  pop1.kind = pop2.kind = 3;
  pop2.opacity.opacity = 7;
  EXPECT_TRUE(commandsEqual(pop1, pop2));
  RenderCommand push1 = pop1, push2 = pop2;
  push1.kind = push2.kind = 2;
  EXPECT_FALSE(commandsEqual(push1, push2));
}

}  // namespace
}  // namespace ui::paint
