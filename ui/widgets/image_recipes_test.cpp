/*
 * Runs the image, media frame and icon recipes on hand-built nodes and checks the commands they
 * leave in a TestList. The nodes have id 7, so expected identities are 112 plus a tag. For the
 * hooked path, builtinImageProgram answers the drawing and geometry questions by the built-in
 * rules, and its commands are compared with those of the plain path. Icon cases are compared with
 * what emitControlPrimitive appends for the expected drawing.
 */
#include "ui/widgets/image_recipes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string_view>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/display_list_diff.h"
#include "ui/paint/icons.h"
#include "ui/runtime/packet_fields.h"
#include "tests/support/ui_widgets/test_lists.h"

namespace ui::widgets {
namespace {

using testing::itemFor;
using testing::TestList;

// The flag is on and the opacity is not 1, so a recipe that drops either value fails a check.
WidgetNode imageNode(WidgetRect frame, std::uint64_t handle, std::uint8_t fit = 0) {
  WidgetNode n{};
  n.id = 7;
  n.kind = 28;
  n.layoutFrame = frame;
  n.imageHandle = handle;
  n.fitMode = fit;
  n.imageFlag = 1;
  n.imageScalar = 0.75f;
  return n;
}

TEST(ImageRecipe, KeepsANegativeDestinationAndSkipsAZeroSize) {
  TestList list;
  // The negative width must reach the command as it is, with x still 10; drawMediaFrame would turn
  // the same frame into x -40 and width 50.
  const WidgetNode n = imageNode({10, 20, -50, 30}, 42);
  ASSERT_EQ(drawImage(list.buffer, itemFor(n), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(list.count(), 1u);
  const DrawImageCommand& c = list[0].image;
  EXPECT_EQ(list.kind(0), RenderCommandKind::DrawImage);
  EXPECT_EQ(c.elementId, 7u * 16 + 1);
  EXPECT_EQ(c.imageId, 42u);
  EXPECT_FLOAT_EQ(c.destination.x, 10);
  EXPECT_FLOAT_EQ(c.destination.width, -50);
  EXPECT_FLOAT_EQ(c.opacity, 0.75f);
  EXPECT_EQ(c.smoothing, 1u);

  // One side of 0 is enough to draw nothing, so each side is tried alone.
  for (WidgetRect empty : {WidgetRect{0, 0, 0, 30}, WidgetRect{0, 0, 30, 0}}) {
    TestList none;
    ASSERT_EQ(drawImage(none.buffer, itemFor(imageNode(empty, 42)), kDefaultPaintContext), PlatformError::Success);
    EXPECT_EQ(none.count(), 0u);
  }
  TestList noHandle;
  ASSERT_EQ(drawImage(noHandle.buffer, itemFor(imageNode({0, 0, 5, 5}, 0)), kDefaultPaintContext),
            PlatformError::Success);
  EXPECT_EQ(noHandle.count(), 0u);
}

TEST(ImageRecipe, ClipsWithFitTwoAndAnOptionByteClearsTheFlag) {
  TestList list;
  WidgetNode n = imageNode({0, 0, 40, 30}, 5, 2);
  // imageNode left the image flag at 1, so the smoothing of 0 checked below can only come from
  // this option byte.
  n.imageOptions[0] = 1;
  ASSERT_EQ(drawImage(list.buffer, itemFor(n), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(list.count(), 3u);
  EXPECT_EQ(list.kind(0), RenderCommandKind::PushClip);
  EXPECT_EQ(list[0].clip.elementId, 7u * 16 + 2);
  EXPECT_EQ(list[1].image.smoothing, 0u);
  EXPECT_EQ(list[1].image.fit, 2u);
  EXPECT_EQ(list.kind(2), RenderCommandKind::PopClip);

  // With room for one command the push takes the only slot and the image append fails, which ends
  // the recipe before its pop.
  TestList full(1);
  EXPECT_EQ(drawImage(full.buffer, itemFor(n), kDefaultPaintContext), PlatformError::DisplayListFull);
  EXPECT_EQ(full.count(), 1u) << "the clip push stays";

}

// A leaf program that draws images by the built-in rules (test code): the fit mode arrives as
// the variant, the image flag and the handle's presence in the state bits.
std::uint32_t gBrokenCapability = 0;

// Answers two kinds of question from raw bytes. A geometry question gets 80 bytes back. A drawing
// question gets a header of 8 bytes, with the step count at offset 4, and then steps of 16 bytes
// with the capability first and the value 8 bytes in; the 104 bytes returned have room for six
// steps.
std::size_t builtinImageProgram(const void* question, std::size_t, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, capacity);
  put32(a, 1);
  const std::uint16_t op = static_cast<std::uint16_t>(r[0] | (r[1] << 8));
  if (op == 305) {  // leaf geometry: the frame as clip and destination, the fit mode and flag back
    put32(a + 4, 1);
    // Sixteen bytes are the frame's four floats, copied unchanged, so a negative width survives.
    std::memcpy(a + 8, r + 8, 16);
    // The fit mode travels back as a float, which the recipe clamps and casts to an integer again.
    putF(a + 56, float(r[6]));
    put32(a + 68, get32(r + 76));
    return 80;
  }
  std::uint64_t id;
  std::memcpy(&id, r + 28, 8);
  // In a drawing question the variant byte holds the fit mode, and mode 2 is the one that clips.
  const bool clip = r[4] == 2;
  const float w = getF(r + 16), h = getF(r + 20);
  std::uint32_t n = 0;
  auto step = [&](std::uint32_t capability, std::uint64_t value) {
    put32(a + 8 + 16 * n, capability);
    put64(a + 16 + 16 * n, value);
    ++n;
  };
  // Bit 1 says that the node has an image. Testing the sizes against exactly 0 keeps negative
  // frames drawn, as drawImage does.
  if ((r[5] & 2) != 0 && w != 0 && h != 0) {
    // The tags, 2 for the clip and 1 for the image, have to equal those of drawImage, or the
    // command comparison fails.
    if (clip) step(2, id * 16 + 2);
    step(gBrokenCapability != 0 ? gBrokenCapability : 3, id * 16 + 1);
    if (clip) step(4, 0);
  }
  // The count is written last because it is known only after the steps are laid down.
  put32(a + 4, n);
  return 104;
}

TEST(ImageRecipe, ALeafProgramDrawsTheImageAsTheBuiltInRecipe) {
  PaintContext hooked = kDefaultPaintContext;
  hooked.controlExtensionHook = paint::paintHookSlot(builtinImageProgram);
  WidgetNode flagged = imageNode({0, 0, 40, 30}, 5, 2);
  // Combines a negative width, fit mode 1 and a flag cleared by the option byte, so the state bits
  // and the returned geometry are all exercised.
  WidgetNode optioned = imageNode({3, 4, -40, 30}, 5, 1);
  optioned.imageOptions[0] = 1;
  // The last two nodes draw nothing on either path: the recipe returns early on one, and the
  // program answers with no steps on the other.
  for (const WidgetNode& n : {flagged, optioned, imageNode({0, 0, 0, 5}, 5), imageNode({0, 0, 5, 5}, 0)}) {
    TestList plain, program;
    ASSERT_EQ(drawImage(plain.buffer, itemFor(n), kDefaultPaintContext), PlatformError::Success);
    ASSERT_EQ(drawImage(program.buffer, itemFor(n), hooked), PlatformError::Success);
    // The counts are asserted first so that the loop compares commands both lists hold.
    ASSERT_EQ(plain.count(), program.count());
    for (std::uint64_t i = 0; i < plain.count(); ++i) EXPECT_TRUE(paint::commandsEqual(plain[i], program[i])) << i;
  }
}

TEST(ImageRecipeDeathTest, AnotherLeafCapabilityEndsTheProcess) {
  // In this style the child process runs the test again from its start, so it also passes the
  // assignment of the broken capability below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PaintContext hooked = kDefaultPaintContext;
  hooked.controlExtensionHook = paint::paintHookSlot(builtinImageProgram);
  gBrokenCapability = 5;
  // Fit mode 0 emits no clip, so the unsupported capability is the first step the recipe meets.
  const WidgetNode n = imageNode({0, 0, 40, 30}, 5);
  EXPECT_DEATH(
      {
        TestList list;
        (void)drawImage(list.buffer, itemFor(n), hooked);
      },
      "^unsupported image drawing capability\n");
  // The global outlives this test; left at 5, it would break later tests that use the program in
  // the same process.
  gBrokenCapability = 0;
}

TEST(MediaFrameRecipe, LetterboxesTheIntrinsicAspect) {
  TestList list;
  WidgetNode n = imageNode({0, 0, 200, 100}, 9, 1);
  n.kind = 61;
  // A square in a 2:1 frame: the content is 100 x 100 and leaves a bar of 50 on each side.
  n.intrinsicWidth = n.intrinsicHeight = 100;
  n.intrinsicSizePresent = 1;
  n.cornerRadiusOverride = 60;  // capped to half the short side: 50
  n.cornerRadiusOverridePresent = 1;
  ASSERT_EQ(drawMediaFrame(list.buffer, itemFor(n)), PlatformError::Success);
  ASSERT_EQ(list.count(), 3u);
  const FillRoundedRectCommand& black = list[0].fillRoundedRect;
  EXPECT_EQ(black.elementId, 7u * 16 + 1);
  EXPECT_FLOAT_EQ(black.rect.width, 200);
  EXPECT_FLOAT_EQ(black.radii.topLeft, 50);
  EXPECT_EQ(black.paint.color.r, 0);
  EXPECT_EQ(black.paint.color.a, 1);
  const FillRoundedRectCommand& placeholder = list[1].fillRoundedRect;
  EXPECT_EQ(placeholder.elementId, 7u * 16 + 4);
  EXPECT_FLOAT_EQ(placeholder.rect.x, 50);
  EXPECT_FLOAT_EQ(placeholder.rect.width, 100);
  EXPECT_FLOAT_EQ(placeholder.rect.height, 100);
  EXPECT_FLOAT_EQ(placeholder.radii.topLeft, 0) << "max(r - 50, 0)";
  const DrawImageCommand& image = list[2].image;
  EXPECT_EQ(image.elementId, 7u * 16 + 2);
  EXPECT_EQ(image.imageId, 9u | (1ULL << 63));
  EXPECT_FLOAT_EQ(image.destination.x, 50);
  EXPECT_FLOAT_EQ(image.destination.width, 100);
  // Fit mode 1 has been worked into the content rectangle, so the command carries mode 0 and no
  // source.
  EXPECT_EQ(image.fit, 0u);
  EXPECT_EQ(image.hasSource, 0u);
}

TEST(MediaFrameRecipe, FillsTheWholeFrameWhenTheContentFills) {
  TestList list;
  // Fit mode 2 makes no letterbox, so one placeholder fill comes first, then the clip, the image
  // and the pop.
  WidgetNode n = imageNode({10, 10, -80, 60}, 3, 2);  // normalised to x -70
  n.kind = 61;
  n.cornerRadiusOverride = 6;
  n.cornerRadiusOverridePresent = 1;
  ASSERT_EQ(drawMediaFrame(list.buffer, itemFor(n)), PlatformError::Success);
  ASSERT_EQ(list.count(), 4u);
  EXPECT_EQ(list.kind(0), RenderCommandKind::FillRoundedRect);
  EXPECT_FLOAT_EQ(list[0].fillRoundedRect.rect.x, -70);
  // Half the shorter side is 30, so the declared 6 is not capped.
  EXPECT_FLOAT_EQ(list[0].fillRoundedRect.radii.bottomLeft, 6);
  const RenderColor p = mediaPlaceholderColor(3);
  EXPECT_EQ(list[0].fillRoundedRect.paint.color.g, p.g);
  EXPECT_EQ(list.kind(1), RenderCommandKind::PushClip);
  EXPECT_EQ(list[1].clip.elementId, 7u * 16 + 3);
  // With no bars the image keeps the frame's full radius.
  EXPECT_FLOAT_EQ(list[2].image.radii.topRight, 6);
  EXPECT_EQ(list[2].image.fit, 2u);
  EXPECT_EQ(list.kind(3), RenderCommandKind::PopClip);
}

TEST(MediaFrameRecipe, PlaceholderColourDependsOnlyOnTheHandle) {
  for (std::uint64_t handle : {1ULL, 2ULL, 77ULL, ~0ULL}) {
    const RenderColor a = mediaPlaceholderColor(handle), b = mediaPlaceholderColor(handle);
    EXPECT_EQ(a.r, b.r);
    EXPECT_EQ(a.g, b.g);
    EXPECT_EQ(a.b, b.b);
    for (float ch : {a.r, a.g, a.b}) {
      // The bounds follow from the channel mask: bit 6 is set and six lower bits vary, giving 64
      // to 127.
      EXPECT_GE(ch, 64.0f / 255);
      EXPECT_LE(ch, 127.0f / 255);
    }
  }
  const RenderColor x = mediaPlaceholderColor(1), y = mediaPlaceholderColor(2);
  // One differing channel is enough. Three channels of six bits make 262144 colours, so two
  // handles can in general share one; the check covers just this pair.
  EXPECT_TRUE(x.r != y.r || x.g != y.g || x.b != y.b);
}

// The commands emitControlPrimitive appends for drawing in frame.
std::vector<RenderCommand> primitiveOf(const paint::VectorDrawing& drawing, WidgetRect frame) {
  // Uses the drawing id and tag that drawIcon uses for the test nodes, so the stroke identities
  // can be compared as well.
  TestList list;
  EXPECT_EQ(paint::emitControlPrimitive(list.buffer, 7, 1, {frame.x, frame.y, frame.width, frame.height},
                                        {0.0392f, 0.0392f, 0.0392f, 1}, drawing),
            PlatformError::Success);
  return {list.commands.begin(), list.commands.begin() + static_cast<std::ptrdiff_t>(list.count())};
}

// Compares the number and kinds of commands and, for stroked paths, the element count and
// identity. Coordinates and colours are not compared, so the fixed colour in primitiveOf does not
// matter.
bool samePathCounts(const TestList& list, const std::vector<RenderCommand>& want) {
  if (list.count() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (list[i].kind != want[i].kind) return false;
    if ((want[i].kind & 15) == static_cast<std::uint8_t>(RenderCommandKind::StrokePath) &&
        (list[i].strokePath.path.count != want[i].strokePath.path.count ||
         list[i].strokePath.elementId != want[i].strokePath.elementId))
      return false;
  }
  return true;
}

TEST(IconRecipe, NamesAndTextPickTheIcon) {
  const WidgetRect frame{0, 0, 24, 24};
  const paint::VectorDrawing& check = *paint::lookupIcon("check");
  struct Case {
    std::string_view name, iconName, text;
    const paint::VectorDrawing* want;
  };
  const Case cases[] = {
      {"name check", "check", "", &check},
      {"text check", "", "check", &check},
      {"app name", "app:x", "", &paint::placeholderIcon()},
      {"unknown name", "nope", "", &paint::placeholderIcon()},
      {"bare app prefix", "app:", "", &paint::placeholderIcon()},
  };
  for (const Case& c : cases) {
    // Puts the case's name into the message when a check in the loop fails.
    SCOPED_TRACE(c.name);
    WidgetNode n{};
    n.id = 7;
    n.kind = 27;
    n.layoutFrame = frame;
    n.iconName = c.iconName.data();
    n.iconNameLength = c.iconName.size();
    n.label = c.text.data();
    n.labelLength = c.text.size();
    TestList list;
    ASSERT_EQ(drawIcon(list.buffer, itemFor(n), kDefaultPaintContext), PlatformError::Success);
    EXPECT_TRUE(samePathCounts(list, primitiveOf(*c.want, frame)));
  }
}

TEST(IconRecipe, OtherTextIsOneCentredGlyph) {
  WidgetNode n{};
  n.id = 7;
  n.kind = 27;
  n.layoutFrame = {10, 0, 60, 40};
  n.label = "A";
  n.labelLength = 1;
  TestList list;
  ASSERT_EQ(drawIcon(list.buffer, itemFor(n), kDefaultPaintContext), PlatformError::Success);
  ASSERT_EQ(list.count(), 1u);
  ASSERT_EQ(list.kind(0), RenderCommandKind::DrawText);
  const TextSource& t = list[0].text.source;
  EXPECT_EQ(t.id, 7u * 16 + 1);
  // Regular density: m = 12; M = max(12, 40 x 0.48 = 19.2); preferred 14: size 14.
  EXPECT_FLOAT_EQ(t.size, 14);
  // The line is 1.25 x 14 = 17.5 high, so the origin lies at 14 + 11.25 = 25.25.
  EXPECT_FLOAT_EQ(t.originY, 14 + (40 - 17.5f) / 2);
  // The exact x depends on the text width, so it is only bounded: right of the frame's edge at 10
  // and left of its centre at 40.
  EXPECT_GT(t.originX, 10);
  EXPECT_LT(t.originX, 40);
  EXPECT_FLOAT_EQ(iconGlyphSize(n, kDefaultPaintContext, 20), 12) << "capped by max(m, 9.6)";
  PaintContext large = kDefaultPaintContext;
  // A preferred size of 30 exceeds the cap of 40 x 0.48, so the cap decides the result.
  large.iconTextSize = 30;
  EXPECT_FLOAT_EQ(iconGlyphSize(n, large, 40), 19.2f);
  EXPECT_FLOAT_EQ(iconGlyphSize(n, large, 0), 14) << "no frame height: the second icon size";

  // The label pointer stays set; the length of 0 alone makes the text empty.
  WidgetNode empty = n;
  empty.labelLength = 0;
  TestList none;
  ASSERT_EQ(drawIcon(none.buffer, itemFor(empty), kDefaultPaintContext), PlatformError::Success);
  EXPECT_EQ(none.count(), 0u);
}

}  // namespace
}  // namespace ui::widgets
