/*
 * Pins both sides of the hook exchanges. One test fills a query request and reads it back at fixed
 * byte offsets; the others attach a small program to a paint item, or to every gallery node, and
 * call the ordinary queries. Each program passes what it does not alter to
 * builtinAppearanceProgram, so a changed outcome comes from the altered answer. The programs take
 * no context argument, so they share globals with the tests: the recorded requests and gFault,
 * which is set before the queries run.
 */
#include "ui/paint/appearance_hooks.h"

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ui_canvas.h"
#include "ui/frame/canvas_frame.h"
#include "ui/paint/appearance.h"
#include "ui/paint/display_list_diff.h"
#include "tests/support/ui_paint/builtin_appearance_program.h"
#include "tests/support/ui_paint/control_gallery.h"
#include "tests/support/ui_paint/painted_gallery.h"
#include "ui/paint/paint_walk.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

namespace aw = appearance_wire;
using testing_programs::builtinAppearanceProgram;

// Kind 31, tone 2, size class 1 and group position 3 all differ, so a request that swapped two of
// these bytes would fail the offset checks.
PaintItem sampleItem() {
  PaintItem item{};
  item.kind = 31;
  item.tone = 2;
  item.sizeClass = 1;
  item.groupPosition = 3;
  item.hovered = item.selected = item.hoverIgnored = true;
  item.overrides[kFillOverride] = {0.1f, 0.2f, 0.3f, 0.4f, 1};
  item.overrides[kBorderOverride] = {0.5f, 0.6f, 0.7f, 0.8f, 1};
  item.cornerRadius = {6, 1};
  item.borderWidth = {3, 1};
  return item;
}

// Byte offsets are written as numbers instead of the appearance_wire constants, so moving a
// constant fails here rather than moving the expectation with it.
TEST(AppearanceHooks, TheQueryRequestKeepsEveryFieldAtItsOffset) {
  PaintContext c = kDefaultPaintContext;
  c.attachedGroups = 1;
  c.disabledBorderColor = {0.25f, 0.5f, 0.75f, 1, 1};
  c.smallCornerRadius = 7;
  AppearanceFamily f{};
  f.colors[kHoveredFill] = {1, 0, 0, 1, 1};
  f.colors[kBorder] = {0, 1, 0, 1, 1};
  f.scalars[kBorderWidth] = {2.5f, 1};
  std::uint8_t r[aw::kRequestSize];
  // Bytes start as 0xCC, so the zeros expected below for byte 2, the absent slots and the reserved
  // word can only come from fillAppearanceRequest writing them.
  std::memset(r, 0xCC, sizeof r);
  fillAppearanceRequest(r, sampleItem(), c, kAppearanceFill, f, {0.9f, 0.8f, 0.7f, 0.6f}, 4.5f);
  EXPECT_EQ(r[0], 16);
  EXPECT_EQ(r[1], kAppearanceFill);
  EXPECT_EQ(r[2], 0);
  EXPECT_EQ(r[3], 31);
  EXPECT_EQ(r[4], 2);
  EXPECT_EQ(r[5], 1);
  EXPECT_EQ(r[6], aw::kStateHovered | aw::kStateSelected | aw::kStateHoverIgnored);
  // Member 1, attached 2, position 3 shifted to 12 and disabled border 16 add up to 31.
  EXPECT_EQ(r[7], 1 | 2 | (3 << 2) | 16);
  // Presence bits follow the slot order, so hovered fill, border and border width give 2 + 256 +
  // 1024 = 1282.
  EXPECT_EQ(get32(r + 8), (1u << 1) | (1u << 8) | (1u << 10));
  EXPECT_EQ(getF(r + 12 + 16 * 1), 1.0f);
  EXPECT_EQ(getF(r + 12 + 16 * 8 + 4), 1.0f);
  EXPECT_EQ(get32(r + 12), 0u);  // an absent slot is zero
  EXPECT_EQ(get32(r + 156), 0u);
  EXPECT_EQ(getF(r + 160), 2.5f);
  EXPECT_EQ(get32(r + 164), (1u << kFillOverride) | (1u << kBorderOverride) | (1u << 6) | (1u << 7));
  EXPECT_EQ(getF(r + 168 + 16 * kFillOverride + 8), 0.3f);
  EXPECT_EQ(getF(r + 168 + 16 * kBorderOverride + 12), 0.8f);
  EXPECT_EQ(getF(r + 264), 6.0f);
  EXPECT_EQ(getF(r + 268), 3.0f);
  EXPECT_EQ(getF(r + 272), c.surfaceColor.r);               // surface
  EXPECT_EQ(getF(r + 272 + 16 * 5), c.borderColor.r);       // border
  EXPECT_EQ(getF(r + 272 + 16 * 8 + 8), c.tintColor.b);     // tint
  EXPECT_EQ(getF(r + 416), c.disabledOpacity);
  EXPECT_EQ(getF(r + 416 + 4 * 6), c.tintPressAlpha);
  EXPECT_EQ(getF(r + 416 + 4 * 9), 7.0f);  // smallCornerRadius
  EXPECT_EQ(getF(r + 456 + 8), 0.75f);
  EXPECT_EQ(getF(r + 472), 0.9f);
  EXPECT_EQ(getF(r + 484), 0.6f);
  EXPECT_EQ(getF(r + 488), 4.5f);
  EXPECT_EQ(get32(r + 492), 0u);
}

// Same presence, and the same values where present.
bool sameFamily(const AppearanceFamily& a, const AppearanceFamily& b) {
  for (int i = 0; i < 9; ++i) {
    const OptionalColor &x = a.colors[i], &y = b.colors[i];
    if (x.present != y.present) return false;
    if (x.present != 0 && (x.r != y.r || x.g != y.g || x.b != y.b || x.a != y.a)) return false;
  }
  for (int i = 0; i < 2; ++i) {
    if (a.scalars[i].present != b.scalars[i].present) return false;
    if (a.scalars[i].present != 0 && a.scalars[i].value != b.scalars[i].value) return false;
  }
  return true;
}

std::uint8_t gFamilyRequest[aw::kFamilyRequestSize];
std::uint8_t gFallbackRequest[aw::kFallbackRequestSize];

// The request length alone tells the exchanges apart: 8 bytes for a family, 320 for a fallback
// merge, 496 for a query. The answer is the built-in one, so recording does not change the result.
std::size_t recordingProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  if (length == aw::kFamilyRequestSize) std::memcpy(gFamilyRequest, question, length);
  if (length == aw::kFallbackRequestSize) std::memcpy(gFallbackRequest, question, length);
  return builtinAppearanceProgram(question, length, answer, capacity);
}

// Kind 35 makes the built-in rules answer with a merge, so one textInputKindFamily call runs both
// exchanges: the family request, then a fallback request carrying the two families it named.
TEST(AppearanceHooks, TheFamilyAndFallbackExchangesCarryTheWidgetAndBothRecords) {
  PaintContext c = kDefaultPaintContext;
  c.textInputFamily.colors[kRestFill] = {0, 0, 1, 1, 1};
  c.textInputFamily.colors[kSelectedContent] = {1, 1, 0, 1, 1};
  c.textInputOverlayFamily.colors[kContent] = {0, 1, 0, 1, 1};
  c.textInputOverlayFamily.scalars[kCornerRadius] = {5, 1};
  PaintItem item = sampleItem();
  item.kind = 35;
  item.appearanceHook = paintHookSlot(recordingProgram);
  const AppearanceFamily merged = textInputKindFamily(item, c);
  EXPECT_EQ(gFamilyRequest[0], 16);
  EXPECT_EQ(gFamilyRequest[1], aw::kSelectorTextInput);
  EXPECT_EQ(gFamilyRequest[2], 35);
  EXPECT_EQ(gFamilyRequest[3], 2);
  EXPECT_EQ(gFamilyRequest[4], 1);
  EXPECT_EQ(gFamilyRequest[5], aw::kStateHovered | aw::kStateSelected | aw::kStateHoverIgnored);
  EXPECT_EQ(gFamilyRequest[6], 1 | (3 << 2));
  EXPECT_EQ(gFamilyRequest[7], 0);
  EXPECT_EQ(gFallbackRequest[0], 16);
  EXPECT_EQ(gFallbackRequest[1], 1);
  EXPECT_EQ(gFallbackRequest[3], 35);
  EXPECT_EQ(get32(gFallbackRequest + 8), (1u << kContent) | (1u << 9));  // the overlay
  // Inside a record the radius follows the 4-byte mask and nine 16-byte colours, at 4 + 144 = 148.
  EXPECT_EQ(getF(gFallbackRequest + 8 + 148), 5.0f);
  EXPECT_EQ(get32(gFallbackRequest + 164), (1u << kRestFill) | (1u << kSelectedContent));  // the base
  EXPECT_EQ(getF(gFallbackRequest + 164 + 4 + 16 * kRestFill + 8), 1.0f);
  // The merged answer is the family the built-in overlay rule gives.
  const AppearanceFamily want = overlayAppearanceFamily(c.textInputFamily, c.textInputOverlayFamily);
  EXPECT_TRUE(sameFamily(merged, want));
  EXPECT_EQ(merged.colors[kRestFill].b, 1.0f);
  // The base has a selected content colour and the overlay has none, yet the merge drops it
  // instead of letting the base show through.
  EXPECT_EQ(merged.colors[kSelectedContent].present, 0);
  EXPECT_EQ(merged.scalars[kCornerRadius].value, 5.0f);
}

// The control gallery laid out and painted on a canvas of its own, with the appearance owner on
// every node when one is given.
struct PaintedGallery : painted::PaintedGallery {
  explicit PaintedGallery(ExtensionHook owner)
      : painted::PaintedGallery(gallery::controls(), [owner](ViewRecord& view) {
          // A null owner leaves the nodes untouched, which gives the plain gallery to compare
          // with.
          for (std::uint64_t i = 0; owner != nullptr && i < view.retained.count; ++i)
            view.retained.nodes[i].appearanceOwner = paintHookSlot(owner);
        }) {}
  std::vector<std::uint8_t> pixels() {
    std::uint32_t w = 0, h = 0;
    return canvas.renderPixels(1, w, h);
  }
};

TEST(AppearanceHooks, ABuiltInRuleOwnerOnEveryWidgetDrawsTheSameGallery) {
  PaintedGallery plain(nullptr);
  PaintedGallery hooked(builtinAppearanceProgram);
  const CanvasRenderState &a = plain.render(), &b = hooked.render();
  ASSERT_GT(a.commandCount, 100u);
  ASSERT_NO_FATAL_FAILURE(painted::expectSameList(a, b));
  EXPECT_TRUE(plain.pixels() == hooked.pixels());
}

// Answers every fill with red, the rest by the built-in rules.
std::size_t redFillProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  // The length must be tested as well as the op: byte 1 of a family request is its selector, and
  // selector 2 would otherwise pass for op 2, a fill.
  if (length == aw::kRequestSize && r[aw::kOpAt] == kAppearanceFill)
    return testing_programs::putAnswerColor(answer, {1, 0, 0, 1});
  return builtinAppearanceProgram(question, length, answer, capacity);
}

TEST(AppearanceHooks, TheOwnersAnswerIsTheColourDrawn) {
  PaintItem item = sampleItem();
  item.appearanceHook = paintHookSlot(redFillProgram);
  const RenderColor fill = queryFillColor(item, kDefaultPaintContext);
  EXPECT_EQ(fill.r, 1.0f);
  EXPECT_EQ(fill.g, 0.0f);
  // Without the hook the same item falls back to the built-in rules, which shows that the red came
  // from the program and not from the item's own overrides.
  item.appearanceHook = nullptr;
  EXPECT_NE(queryFillColor(item, kDefaultPaintContext).r, 1.0f);
}

// Answers every surface radius with -5, the rest by the built-in rules.
std::size_t negativeRadiusProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  if (length == aw::kRequestSize && r[aw::kOpAt] == kAppearanceSurfaceRadius) {
    const float v = -5;
    std::memcpy(answer, &v, sizeof v);
    return sizeof v;
  }
  return builtinAppearanceProgram(question, length, answer, capacity);
}

TEST(AppearanceHooks, AnOwnersSurfaceRadiusIsNeverBelowZero) {
  PaintItem item = sampleItem();
  item.appearanceHook = paintHookSlot(negativeRadiusProgram);
  const CornerRadii r = querySurfaceCornerRadius(item, kDefaultPaintContext.panelFamily, kDefaultPaintContext, 10);
  EXPECT_EQ(r.topLeft, 0.0f);
  EXPECT_EQ(r.bottomRight, 0.0f);
}

// A broken owner: which answer it breaks.
enum class Fault { ColorShort, ScalarLong, GroupTwo, FamilyMode, FamilyReserved, MergeOverEmpty, TablePast,
                   FallbackShort, FallbackPresence };
Fault gFault;

std::size_t brokenProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  auto* a = static_cast<std::uint8_t*>(answer);
  // A valid built-in answer is written first and one detail is then spoiled, so each check meets
  // an answer that is right in other respects.
  const std::size_t n = builtinAppearanceProgram(question, length, answer, capacity);
  if (length == aw::kFamilyRequestSize) {
    switch (gFault) {
      case Fault::FamilyMode: a[2] = 2; break;
      case Fault::FamilyReserved: a[3] = 1; break;
      // A merge needs a real fallback, so mode 1 with the empty family 255 is refused even though
      // each value is legal on its own.
      case Fault::MergeOverEmpty: a[0] = 7, a[1] = aw::kEmptyFamily, a[2] = 1; break;
      // Indices run from 0 to 41, so 42 is the first one past the table.
      case Fault::TablePast: a[0] = aw::kFamilyCount, a[2] = 0; break;
      case Fault::FallbackShort:
      // Family 7 over family 0 is a well-formed merge; it makes the fallback exchange run, where
      // the actual fault is applied below.
      case Fault::FallbackPresence: a[0] = 7, a[1] = 0, a[2] = 1; break;
      default: break;
    }
    return n;
  }
  if (length == aw::kFallbackRequestSize) {
    if (gFault == Fault::FallbackShort) return n - 1;
    if (gFault == Fault::FallbackPresence) put32(a, 2048);
    return n;
  }
  const std::uint8_t op = static_cast<const std::uint8_t*>(question)[aw::kOpAt];
  if (gFault == Fault::ColorShort && op == kAppearanceFill) return 15;
  // Claims one byte more than the buffer holds without writing it, so only the returned length is
  // wrong.
  if (gFault == Fault::ScalarLong && op == kAppearanceBorderWidth) return capacity + 1;
  if (gFault == Fault::GroupTwo && op == kAppearanceGroup) a[0] = 2;
  return n;
}

TEST(AppearanceHooksDeathTest, ABrokenAnswerEndsTheProcessWithItsText) {
  // The threadsafe style runs the test again in a new process for each case; gFault is set inside
  // the loop, so the child sets it too before reaching its case.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    Fault fault;
    const char* text;
  };
  const Case cases[] = {
      {Fault::ColorShort, "^invalid compiled appearance color\n"},
      {Fault::ScalarLong, "^invalid compiled appearance scalar\n"},
      {Fault::GroupTwo, "^invalid compiled appearance group\n"},
      {Fault::FamilyMode, "^invalid compiled appearance family\n"},
      {Fault::FamilyReserved, "^invalid compiled appearance family\n"},
      {Fault::MergeOverEmpty, "^invalid compiled appearance family\n"},
      {Fault::TablePast, "^invalid compiled appearance table\n"},
      {Fault::FallbackShort, "^invalid compiled appearance fallback\n"},
      {Fault::FallbackPresence, "^invalid compiled visual presence\n"},
  };
  PaintItem item = sampleItem();
  item.groupPosition = 0;
  item.appearanceHook = paintHookSlot(brokenProgram);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    gFault = c.fault;
    // The queries ask for a colour, a scalar and a group in turn, and the child ends at the first
    // broken answer. The leading ^ requires the fixed text to be the first thing on stderr.
    EXPECT_DEATH(
        {
          (void)queryFillColor(item, kDefaultPaintContext);
          (void)queryBorderWidth(item, kDefaultPaintContext);
          (void)isAttachedGroupMember(item, kDefaultPaintContext);
        },
        c.text);
  }
}

}  // namespace
}  // namespace ui::paint
