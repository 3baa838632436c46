// A compiled control extension that answers by the built-in rules from the request alone:
// command identities, vector icons, payload geometry and colours, the buttons' and inputs'
// command programs, leaf programs, leaf geometry, row plans and container effect plans. Controls drawn through it come
// out as without it. Test code only, standing in for an application's compiled extension.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "ui/paint/control_frame.h"
#include "ui/paint/control_hooks.h"
#include "ui/paint/focus_group_recipes.h"
#include "tests/support/ui_paint/builtin_appearance_program.h"
#include "tests/support/ui_paint/builtin_effect_program.h"
#include "ui/paint/effect_plans.h"
#include "ui/paint/row_recipes.h"
#include "tests/support/ui_paint/builtin_recipe_program.h"
#include "ui/paint/text_input_recipes.h"
#include "ui/paint/tooltip_recipes.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint::testing_programs {

// The op is copied out with memcpy because the request is a plain byte buffer with no alignment
// promise; the 64-bit ids below are read the same way.
inline std::uint16_t opOf(const std::uint8_t* r) {
  std::uint16_t op;
  std::memcpy(&op, r, 2);
  return op;
}
inline RenderRect rectIn(const std::uint8_t* at) { return {getF(at), getF(at + 4), getF(at + 8), getF(at + 12)}; }
inline void putRectOut(std::uint8_t* at, RenderRect r) {
  putF(at, r.x), putF(at + 4, r.y), putF(at + 8, r.width), putF(at + 12, r.height);
}
inline void putColorOut(std::uint8_t* at, RenderColor c) { putF(at, c.r), putF(at + 4, c.g), putF(at + 8, c.b), putF(at + 12, c.a); }
// Turns a rectangle with negative extents into the same area with positive ones: x 10, width -4
// becomes x 6, width 4. A NaN extent fails both tests and passes through, so callers test the size
// with > 0 afterwards.
inline RenderRect normalised(RenderRect r) {
  if (r.width < 0) r.x += r.width, r.width = -r.width;
  if (r.height < 0) r.y += r.height, r.height = -r.height;
  return r;
}

// The capability the row wash program answers with (a test's knob; 0 the built-in fill).
inline std::uint32_t gWashCapability = 0;

// The status bar's, badge's and avatar's leaf programs in their recipes' built-in order; 0 for
// another leaf kind.
inline std::size_t leafRecipeProgram(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = leaf_wire;
  std::uint64_t id;
  std::memcpy(&id, r + w::kDrawingIdAt, 8);
  // Derives a step's identity from the drawing id: id 5, part 3 gives 83. An id of 0 stays 0 for
  // every part, so a drawing without an identity doesn't gain one here.
  const auto part = [&](std::uint64_t p) { return id == 0 ? 0 : id * 16 + p; };
  // Cleared before the kind is known, so steps past the count read as zero. When the kind turns
  // out to be foreign, the buffer has already been changed, and leafProgram writes its own answer
  // over it.
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  std::uint32_t n = 0;
  // Appends one step and advances n. The order of the calls is the order of the steps in the
  // answer, and n is written as the count only once the switch is done.
  auto step = [&](std::uint32_t capability, std::uint32_t operand, std::uint64_t value) {
    std::uint8_t* s = a + w::kStepsAt + w::kStepSize * n++;
    put32(s, capability), put32(s + 4, operand), put64(s + 8, value);
  };
  const float value = getF(r + w::kValueAt);
  // The value field carries icon and text as a sum: the icon shows for kWithIcon alone or for both
  // added together. The badge's border variant reads the same field as a plain number instead.
  const bool withIcon = value == w::kWithIcon || value == w::kWithIcon + w::kWithText;
  const bool withText = value >= w::kWithText;
  switch (r[w::kLeafKindAt]) {
    case w::kStatusKind: {
      const RenderRect f = normalised(rectIn(r + w::kFrameAt));
      // All three steps hang on the one condition through the comma operator. An empty frame gives
      // a valid answer with a count of 0, which differs from returning 0.
      if (f.width > 0 && f.height > 0) step(0, 0, part(1)), step(10, 0, part(2)), step(11, 0, part(3));
      break;
    }
    case w::kBadgeKind:
      if (r[w::kVariantAt] == w::kBadgeSteps) {
        step(0, 0, part(1)), step(6, 0, 0), step(7, 0, 0);
      } else if (r[w::kVariantAt] == w::kBadgeBorder) {
        if (value > 0) step(1, 0, part(2));
      } else {
        if (withIcon) step(8, 4, iconOwnerIdentity(id, 4));
        if (withText) step(5, 0, part(3));
      }
      break;
    case w::kAvatarKind:
      step(0, 0, part(1));
      // An icon wins over text when both are set. Its three steps stay together, with 3 between 2
      // and 4, the pair that also brackets the table's clipped content in leafProgram. Step 1
      // follows whichever content was chosen.
      if (withIcon)
        step(2, 0, part(2)), step(3, 0, part(3)), step(4, 0, 0);
      else if (withText)
        step(5, 0, part(3));
      step(1, 0, part(4));
      break;
    default: return 0;
  }
  put32(a + w::kCountAt, n);
  return w::kAnswerSize;
}

// Their leaf geometry; 0 for another geometry kind.
inline std::size_t leafRecipeGeometry(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = leaf_geometry_wire;
  // Only the first rectangle is a true frame for every kind. The other two often carry loose
  // numbers in their four slots, such as paddings or a font size, so x, y, width and height there
  // mean whatever the case below says.
  const RenderRect f = rectIn(r + w::kRectAt), second = rectIn(r + w::kSecondAt), third = rectIn(r + w::kThirdAt);
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  switch (r[w::kKindAt]) {
    case w::kStatusBackground: putRectOut(a + w::kRectsAt, f); break;
    case w::kStatusRule:
      // The rule's height is the larger of second.x and second.y when second.width is not 0,
      // otherwise second.x alone. With x 0.5 and y 1 that is 1 or 0.5.
      putRectOut(a + w::kRectsAt,
                 {f.x, f.y, f.width, second.width != 0 ? std::max(second.x, second.y) : second.x});
      break;
    case w::kStatusText: {
      // Padding top, right, bottom, left; the line centred in the whole frame.
      const float size = third.x;
      // Frame 0, 0, 200 by 24, padding 4, 8, 4, 8 and size 12 give a width of 184 and a height of
      // 16. The x is 8, and y is (24 - 15) / 2 + 12 = 16.5, one font size below the top of the
      // centred line.
      const float width = std::max(f.width - second.height - second.y, 0.0f);
      const float height = std::max(f.height - second.x - second.width, 0.0f);
      // No room for text is still an answer: the full size is returned with presence left at 0.
      // Writing the test as a negated > also catches NaN.
      if (!(width > 0) || !(height > 0)) return w::kAnswerSize;
      putRectOut(a + w::kRectsAt, {f.x + std::min(second.height, f.width),
                                   f.y + std::max((f.height - 1.25f * size) * 0.5f, 0.0f) + size, width, height});
      putF(a + w::kScalarAt, size);
      break;
    }
    case w::kAvatarInitials:
      putRectOut(a + w::kRectsAt, f);
      putF(a + w::kScalarAt, second.x);
      break;
    default: return 0;
  }
  // Reached only by kinds that wrote a rectangle, so presence 1 means the rectangle can be used.
  put32(a + w::kPresenceAt, 1);
  return w::kAnswerSize;
}

// Tries the status bar, badge and avatar first, then the line leaves, then handles row wash and
// table itself. Any remaining kind falls to the last branch and gets at most the one step 12.
inline std::size_t leafProgram(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = leaf_wire;
  if (const std::size_t own = leafRecipeProgram(r, a)) return own;
  put32(a, 1);
  std::uint32_t n = 0;
  auto step = [&](std::uint32_t capability, std::uint64_t value) {
    std::uint8_t* s = a + w::kStepsAt + w::kStepSize * n++;
    put32(s, capability);
    put32(s + 4, 0);
    put64(s + 8, value);
  };
  if (recipes::isLineLeaf(r[w::kLeafKindAt])) return recipes::lineLeafProgram(r, a);
  std::uint64_t id;
  std::memcpy(&id, r + w::kDrawingIdAt, 8);
  if (r[w::kLeafKindAt] == w::kRowWashKind) {
    // A wash with zero alpha adds no step and so answers with a count of 0. The capability comes
    // from the shared knob, so a test that changes it affects later calls until it is set back.
    if (getF(r + w::kValueAt) > 0) step(gWashCapability, id == 0 ? 0 : id * 16 + 1);  // the state colour's alpha
  } else if (r[w::kLeafKindAt] == w::kTableKind) {
    // The clip flag gates both step 2 and step 4, which must stay paired around step 13. Adding
    // one without the other would leave the bracket open or close one that was not opened.
    const bool clip = (r[w::kStateAt] & w::kClip) != 0;
    if (clip) step(2, id == 0 ? 0 : id * 16 + 9);
    step(13, 0);
    if (clip) step(4, 0);
  } else {
    const RenderRect f = normalised(rectIn(r + w::kFrameAt));
    if (f.width > 0 && f.height > 0) step(12, id == 0 ? 0 : id * 16 + 2);
  }
  put32(a + w::kCountAt, n);
  // Zeroes everything after the last step written, so the answer doesn't depend on what the buffer
  // held. The length is an unsigned subtraction, so n must stay within the steps an answer can
  // hold; the branches above add three at most.
  std::memset(a + w::kStepsAt + w::kStepSize * n, 0, w::kAnswerSize - w::kStepsAt - w::kStepSize * n);
  return w::kAnswerSize;
}

// Line geometry and the recipe leaves are asked first; what remains is the clip, the row wash and
// the row line. Here presence is set before the kind is looked at.
inline std::size_t leafGeometry(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = leaf_geometry_wire;
  if (r[w::kKindAt] == recipe_wire::kLineGeometry) return recipes::lineGeometry(r, a);
  if (const std::size_t own = leafRecipeGeometry(r, a)) return own;
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  put32(a + w::kPresenceAt, 1);
  const RenderRect f = normalised(rectIn(r + w::kRectAt));
  // These two give the rectangle back exactly as it came, negative extents included; only the row
  // line below uses the normalised copy.
  if (r[w::kKindAt] == w::kClipGeometry || r[w::kKindAt] == w::kRowWash)
    putRectOut(a + w::kRectsAt, rectIn(r + w::kRectAt));
  if (r[w::kKindAt] == w::kRowLine) {
    const float scale = getF(r + w::kScaleAt);
    // Snapping needs both the flag bit and a finite, positive scale, which also keeps the division
    // in s from dividing by zero. At scale 1.5, 10.3 becomes round(15.45) / 1.5 = 10.
    const bool snap = (r[w::kSnappingAt] & 1) != 0 && std::isfinite(scale) && scale > 0;
    auto s = [&](float v) { return snap ? std::round(v * scale) / scale : v; };
    const float y = s(f.y + f.height);
    // The line goes in the second rectangle slot, 16 bytes on, as two end points and not as origin
    // and size. A row at 0, 10 of 100 by 20 gives 0, 30, 100, 30.
    putRectOut(a + w::kRectsAt + 16, {s(f.x), y, s(f.x + f.width), y});
  }
  return w::kAnswerSize;
}

// Picks the entries that are direct children of the grid, have 43 in their first byte and have bit
// 0 of byte 4 clear. The answer lists their indices in request order, leaving out the last.
inline std::size_t rowPlan(const std::uint8_t* r, std::size_t length, std::uint8_t* a) {
  namespace w = leaf_geometry_wire;
  const std::uint32_t count = get32(r + w::kPlanCountAt);
  std::uint64_t grid;
  std::memcpy(&grid, r + w::kPlanGridAt, 8);
  std::vector<std::uint32_t> rows;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = r + w::kPlanHeader + w::kPlanEntry * i;
    std::uint64_t parent;
    std::memcpy(&parent, e + 8, 8);
    if (parent == grid && e[0] == 43 && (e[4] & 1) == 0) rows.push_back(i);
  }
  // The guard matters because pop_back on an empty vector is undefined; a grid with no matching
  // rows answers with a count of 0.
  if (!rows.empty()) rows.pop_back();  // the last row gets no line
  // The answer has a slot for each request entry, not for each chosen row, so the buffer must hold
  // 8 + 4 * count bytes. If 0, 2 and 3 match out of five entries, the answer is 28 bytes: 1, 2, 0,
  // 2, then three zeros.
  std::memset(a, 0, 8 + 4 * std::size_t(count));
  put32(a, 1);
  put32(a + 4, static_cast<std::uint32_t>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) put32(a + 8 + 4 * i, rows[i]);
  (void)length;
  return 8 + 4 * std::size_t(count);
}

// Fits the view box into the rectangle at one uniform scale, centres it, and answers with the
// matrix and its inverse. Presence stays 0 when there is no usable transform.
inline std::size_t vectorTransform(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = vector_transform_wire;
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  const RenderRect rect = normalised(rectIn(r + w::kRectAt));
  const RenderRect vb = rectIn(r + w::kViewBoxAt);
  if (!(rect.width > 0) || !(rect.height > 0)) return w::kAnswerSize;
  // The smaller ratio keeps the whole view box inside. A 10 by 10 box at the origin in a 40 by 20
  // rectangle at 0, 0 gets min(4, 2) = 2, then tx = (40 - 20) / 2 = 10 and ty = 0.
  const float scale = std::min(rect.width / vb.width, rect.height / vb.height);
  // The square of the scale is the matrix's determinant, so this turns away scales of about 0.001
  // and below before 1 / scale is taken. Negative and NaN scales fail the first test.
  if (!(scale > 0) || !(scale * scale > 0.000001f)) return w::kAnswerSize;
  const float tx = rect.x + (rect.width - vb.width * scale) / 2 - vb.x * scale;
  const float ty = rect.y + (rect.height - vb.height * scale) / 2 - vb.y * scale;
  put32(a + w::kPresenceAt, 1);
  const float forward[6] = {scale, 0, 0, scale, tx, ty};
  // Undoes the forward map, x = (x' - tx) / scale. For scale 2 and tx 10 that is 0.5 and -5, which
  // takes 20 back to 5.
  const float inverse[6] = {1 / scale, 0, 0, 1 / scale, -tx / scale, -ty / scale};
  for (int i = 0; i < 6; ++i) putF(a + w::kForwardAt + 4 * i, forward[i]), putF(a + w::kInverseAt + 4 * i, inverse[i]);
  return w::kAnswerSize;
}

// Answers for one pass at a time: pass 0 can give a fill with presence 1, pass 1 a stroke with
// presence 2. Mode 0 leaves presence at 0, mode 1 takes the current colour, and any other mode
// takes the request's own.
inline std::size_t vectorPaint(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = vector_paint_wire;
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  const RenderColor current = {getF(r + w::kCurrentColorAt), getF(r + w::kCurrentColorAt + 4),
                               getF(r + w::kCurrentColorAt + 8), getF(r + w::kCurrentColorAt + 12)};
  auto own = [&](std::size_t at) { return RenderColor{getF(r + at), getF(r + at + 4), getF(r + at + 8), getF(r + at + 12)}; };
  if (r[w::kPassAt] == 0 && r[w::kFillModeAt] != 0) {
    put32(a + w::kPresenceAt, 1);
    putColorOut(a + w::kAnswerFillAt, r[w::kFillModeAt] == 1 ? current : own(w::kFillColorAt));
  }
  const float width = getF(r + w::kStrokeWidthAt);
  // A stroke also needs a positive width; zero or NaN answers as if there were no stroke.
  if (r[w::kPassAt] == 1 && r[w::kStrokeModeAt] != 0 && width > 0) {
    put32(a + w::kPresenceAt, 2);
    putColorOut(a + w::kAnswerStrokeAt, r[w::kStrokeModeAt] == 1 ? current : own(w::kStrokeColorAt));
    putF(a + w::kAnswerWidthAt, width);
    a[w::kAnswerFlagAt] = r[w::kStrokeFlagAt];
  }
  return w::kAnswerSize;
}

inline std::size_t identity(const std::uint8_t* r, std::uint8_t* a) {
  std::uint64_t id, part;
  std::memcpy(&id, r + identity_wire::kFirstAt, 8);
  std::memcpy(&part, r + identity_wire::kSecondAt, 8);
  std::uint64_t out = 0;
  // A non-zero id must not come out as 0, the value that stands for no identity. The product can
  // wrap: id 2^60 with part 0 gives 2^64, which is 0 in 64 bits, so the id itself is used.
  if (id != 0) out = part + id * 16 == 0 ? id : part + id * 16;
  put64(a, out);
  return 8;
}

// The programs of the icon button, select box, text input, tooltip and rows in their recipes'
// built-in order; false for another program.
template <class Step>
bool fieldRowSteps(std::uint8_t program, std::uint32_t s, Step&& step) {
  namespace w = command_wire;
  // Tests one state bit. The steps go out through the caller's callback in drawing order, so
  // moving a call changes what lies on top.
  const auto has = [&](std::uint32_t bit) { return (s & bit) != 0; };
  switch (program) {
    case w::kIconButtonProgram:
      step(0, 1, 0), step(1, 2, 0);
      if (has(w::kFocused)) step(2, 15, 0);
      if (has(w::kHasIcon))
        step(3, 3, 0);
      else if (has(w::kHasText))
        step(4, 3, 0);
      return true;
    case w::kSelectBoxProgram:
      step(0, 1, 0), step(1, 2, 0);
      if (has(w::kFocused)) step(2, 6, 0);
      if (has(w::kHasText))
        step(4, 3, 0);
      else if (has(w::kHasPlaceholder))
        step(4, 3, w::kPlaceholderText);
      step(3, 4, 0);
      return true;
    case w::kTextInputProgram: {
      const bool range = has(w::kSelectionRange);
      // The text's operand moves from 3 to 4 as soon as a selection or a composition is present,
      // even when the selection is not a range and step 5 is absent.
      const std::uint32_t textPart = has(w::kSelectionPresent) || has(w::kCompositionPresent) ? 4 : 3;
      step(0, 1, 0), step(1, 2, 0);
      if (has(w::kFocused)) step(2, 7, 0);
      // Opens the bracket that step 10 closes under the same bit. Selection, text, composition and
      // step 8 all fall between the two.
      if (has(w::kClipped)) step(9, 16, 0);
      // The value packs two numbers, the first times 256 plus the second: 4 * 256 + 13 = 1037.
      // Step 7 packs 4 and 10 the same way.
      if (range) step(5, 3, 4 * 256 + 13);
      if (has(w::kHasText))
        step(4, textPart, 0);
      else if (has(w::kHasPlaceholder))
        step(4, textPart, w::kPlaceholderText);
      if (range) step(6, 4, 4);
      if (has(w::kComposing)) step(7, 5, 4 * 256 + 10);
      // Needs a selection that is present but not a range, and focus as well, so it can't appear
      // together with steps 5 and 6.
      if (has(w::kSelectionPresent) && !range && has(w::kFocused)) step(8, 6, 0);
      if (has(w::kClipped)) step(10, 0, 0);
      return true;
    }
    case w::kTooltipProgram:
      step(14, 1, 0), step(0, 2, 0);
      if (has(w::kHasText)) step(4, 3, 0);
      return true;
    case w::kMenuItemProgram:
      step(0, 1, 0);
      if (has(w::kHasIcon)) step(3, 4, 0);
      step(4, 3, 0);
      if (has(w::kSelected)) step(3, 12, w::kCheckIcon);
      return true;
    case w::kListItemProgram:
      step(0, 1, 0);
      if (has(w::kFocused)) step(2, 2, 0);
      if (has(w::kHasIcon)) step(3, 4, 0);
      step(4, 3, 0);
      return true;
    case w::kGridChromeProgram:
    case w::kGridCellProgram:
      step(0, 1, 0), step(1, 2, 0);
      if (has(w::kFocused)) step(2, 3, 0);
      // The chrome and the cell share their other steps; only the cell goes on to text.
      if (program == w::kGridCellProgram && has(w::kHasText)) step(4, 4, 0);
      return true;
    // No step has been emitted at this point, so commandProgram can go on to its own branches with
    // an empty plan.
    default: return false;
  }
}

// Their payload colours; nothing for another program.
inline std::optional<RenderColor> fieldRowColor(std::uint8_t program, std::uint8_t variant, const PaintItem& item,
                                                const PaintContext& c, const AppearanceFamily& f) {
  namespace w = command_wire;
  const RenderColor text = queryAppearanceColor(item, c, familyColorOr(f, kContent, c.foregroundColor));
  const OptionalColor& border = item.overrides[kBorderOverride];
  // An override on the item wins, then the family's border colour, then the context's, which
  // payloadColor has filled in from the request by now.
  const RenderColor borderColor =
      border.present != 0 ? optionalColorOf(border) : familyColorOr(f, kBorder, c.borderColor);
  switch (program) {
    case w::kIconButtonProgram:
      return variant == w::kFillVariant     ? queryFillColor(item, f, c)
             : variant == w::kBorderVariant ? queryControlBorderColor(item, f, c)
                                            : queryContentColor(item, f, c);
    case w::kSelectBoxProgram:
      switch (variant) {
        case w::kFillVariant:
          return queryFillOverrideColor(
              item, pickControlStateFill(f, item.pressed, isHoverShown(item), toRenderColor(c.controlColor)));
        case w::kBorderVariant: return borderColor;
        case w::kContentVariant: return text;
        case w::kIconVariant: return queryAppearanceColor(item, c, familyColorOr(f, kContent, c.mutedForegroundColor));
        // Differs from the icon variant above in skipping the family's content colour: the
        // fallback is the muted foreground directly.
        default: return queryAppearanceColor(item, c, toRenderColor(c.mutedForegroundColor));
      }
    case w::kTextInputProgram:
      return variant == w::kFillVariant     ? queryTextInputFillColor(item, f, c)
             : variant == w::kBorderVariant ? textFieldBorderColor(item, c, f)
                                            : queryAppearanceColor(item, c, toRenderColor(c.mutedForegroundColor));
    case w::kTooltipProgram:
      return variant == w::kFillVariant ? tooltipBubbleColor(item, f, c) : tooltipTextColor(item, f, c);
    case w::kMenuItemProgram: return variant == w::kFillVariant ? menuItemFillColor(item, f, c) : text;
    case w::kListItemProgram:
    case w::kGridChromeProgram:
    case w::kGridCellProgram:
      return variant == w::kFillVariant     ? rowStateColor(item, f, c)
             : variant == w::kBorderVariant ? borderColor
                                            : text;
    default: return std::nullopt;
  }
}

// Their payload geometry: the icon button's icon square, the menu item's text past its icon.
inline std::optional<RenderRect> fieldRowGeometry(std::uint8_t part, RenderRect f, RenderRect m) {
  // The second rectangle carries sizes, not a place. A frame of 32 by 32 at 0, 0 with m.x 16 gives
  // a square of 16 at 8, 8.
  if (part == command_wire::kIconButtonIconPart)
    return RenderRect{f.x + (f.width - m.x) / 2, f.y + (f.height - m.x) / 2, m.x, m.x};
  // With a frame at x 10 of width 100, m.x 16 and m.y 8, the text starts at 34 and is 76 wide. The
  // floor of 1 keeps the width positive when the frame is narrower than the icon and gap.
  if (part == command_wire::kMenuTextPart)
    return RenderRect{f.x + m.x + m.y, f.y, std::max(f.width - (m.x + m.y), 1.0f), f.height};
  return std::nullopt;
}

// Op 303: the built-in hashed identity of (a, b, c).
inline std::size_t hashedIdentity(const std::uint8_t* r, std::uint8_t* a) {
  // Reads three 64-bit values in one copy, so a, b and c must lie next to each other from kFirstAt
  // on.
  std::uint64_t v[3];
  std::memcpy(v, r + identity_wire::kFirstAt, 24);
  put64(a, primitiveIdentity(v[0], v[1], v[2]));
  return 8;
}

// Op 301: the recipes' built-in order, decided by the request's state bits.
// A focus group: background, border, then the ring while focused.
inline std::size_t focusGroupProgram(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = command_wire;
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  const bool focused = (get32(r + w::kStateAt) & w::kFocused) != 0;
  const std::uint32_t steps[3][3] = {{0, 1, 0}, {1, 2, 0}, {2, 3, 0}};
  // The ring is the last row of the table, so leaving out focus is just a matter of copying one
  // row fewer.
  const std::uint32_t count = focused ? 3 : 2;
  for (std::uint32_t i = 0; i < count; ++i)
    for (std::uint32_t j = 0; j < 3; ++j) put32(a + w::kStepsAt + w::kStepSize * i + 4 * j, steps[i][j]);
  put32(a + w::kCountAt, count);
  return w::kAnswerSize;
}

// Recipe programs and the focus group write their whole answer themselves and return early. The
// rest share the step writer below, and a capability that nothing else claims is treated as an
// input.
inline std::size_t commandProgram(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = command_wire;
  if (recipes::isRecipeProgram(r[w::kCapabilityAt])) return recipes::commandProgram(r, a);
  if (r[w::kCapabilityAt] == kFocusGroupProgram) return focusGroupProgram(r, a);
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  std::uint32_t n = 0;
  auto step = [&](std::uint32_t capability, std::uint32_t operand, std::uint32_t value) {
    std::uint8_t* s = a + w::kStepsAt + w::kStepSize * n++;
    put32(s, capability), put32(s + 4, operand), put32(s + 8, value);
  };
  const std::uint32_t s = get32(r + w::kStateAt);
  const auto has = [&](std::uint32_t bit) { return (s & bit) != 0; };
  // The empty body is deliberate: the call in the condition has already written the steps through
  // the callback, and a true result only has to keep the branches below from adding more.
  if (fieldRowSteps(r[w::kCapabilityAt], s, step)) {
  } else if (r[w::kCapabilityAt] == w::kButtonProgram) {
    step(0, 1, 0);
    step(1, 2, 0);
    if (has(w::kFocused)) step(2, 3, 0);
    if (has(w::kHasIcon)) {
      step(3, 5, 0);
      if (has(w::kHasText)) step(4, 4, w::kLabelBesideIcon);
    } else {
      // Without an icon the label step is added whether or not kHasText is set; beside an icon it
      // needs that bit.
      step(4, 4, w::kLabelCentred);
    }
  } else {
    const bool range = has(w::kSelectionRange);
    step(0, 1, 0);
    step(1, 2, 0);
    if (has(w::kFocused)) step(2, 14, 0);
    if (has(w::kSearchKind)) step(3, 3, w::kSearchIcon);
    // The search icon comes before this bracket and the combo and clear icons after step 10, so
    // the icons stay outside the clip that holds the text.
    if (has(w::kClipped)) step(9, 7, 0);
    if (range) step(5, 8, 256);
    if (has(w::kHasText))
      step(4, 9, 0);
    else if (has(w::kHasPlaceholder))
      step(4, 9, w::kPlaceholderText);
    if (range) step(6, 0, 1);
    if (has(w::kComposing)) step(7, 10, 256);
    if (has(w::kSelectionPresent) && !range && has(w::kFocused)) step(8, 11, 0);
    if (has(w::kClipped)) step(10, 0, 0);
    if (has(w::kComboKind)) step(3, 12, 0);
    if (has(w::kClearIcon)) step(3, 15, w::kClearIconValue);
  }
  put32(a + w::kCountAt, n);
  return w::kAnswerSize;
}

// Op 302: an input's icon squares; any other part gives its first rectangle back.
inline std::size_t payloadGeometry(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = payload_geometry_wire;
  if (recipes::isRecipePart(r[w::kPartAt])) return recipes::payloadGeometry(r, a);
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  const RenderRect f = rectIn(r + w::kRectsAt);
  const RenderRect m = rectIn(r + w::kRectsAt + 16);  // inset, font size, icon size extra
  RenderRect out = f;
  if (const std::optional<RenderRect> own = fieldRowGeometry(r[w::kPartAt], f, m)) {
    out = *own;
  } else if (r[w::kPartAt] == command_wire::kSearchIconPart) {
    // The icon is two units smaller than the font but at least 8. Frame 0, 0, 200 by 32 with inset
    // 10 and font size 14 gives a square of 12 at 10, 10. The clamp on the offset keeps it from
    // starting above a frame shorter than the icon.
    const float s = std::max(m.y - 2, 8.0f);
    out = {f.x + m.x, f.y + std::max((f.height - s) / 2, 0.0f), s, s};
  } else if (r[w::kPartAt] == command_wire::kChevronPart) {
    // Measured from the right edge. With the same frame and an extra of 2, s is 16 and the square
    // sits at 174, 8.
    const float s = m.y + m.width;
    out = {f.x + f.width - m.x - s, f.y + (f.height - s) / 2, s, s};
  }
  putRectOut(a + w::kAnswerRectsAt, out);
  return w::kAnswerSize;
}

// Op 46: the colour the built-in recipe would pick, from the appearance request inside.
inline std::size_t payloadColor(const std::uint8_t* r, std::uint8_t* a) {
  namespace w = payload_color_wire;
  namespace cw = command_wire;
  if (recipes::isRecipeProgram(r[w::kCapabilityAt])) return recipes::payloadColor(r, a);
  const std::uint8_t* q = r + w::kAppearanceAt;
  const PaintItem item = decodedItem(q);
  PaintContext c = decodedContext(q);
  const AppearanceFamily f = readAppearanceRecord(q + appearance_wire::kFamilyMaskAt);
  const RenderColor border = colorAt(r + w::kBorderColorAt);
  // The border colour travels beside the embedded appearance request, so it has to be put into the
  // context before a colour is picked; otherwise border fallbacks would use whatever the decoded
  // context held.
  c.borderColor = {border.r, border.g, border.b, border.a};
  RenderColor out{};
  if (const std::optional<RenderColor> own = fieldRowColor(r[w::kCapabilityAt], r[w::kVariantAt], item, c, f)) {
    out = *own;
  } else if (r[w::kCapabilityAt] == cw::kButtonProgram) {
    switch (r[w::kVariantAt]) {
      case cw::kFillVariant: out = queryFillColor(item, f, c); break;
      case cw::kBorderVariant: out = queryControlBorderColor(item, f, c); break;
      default: out = queryContentColor(item, f, c); break;
    }
  } else {
    switch (r[w::kVariantAt]) {
      case cw::kFillVariant: out = queryTextInputFillColor(item, f, c); break;
      case cw::kBorderVariant: out = textFieldBorderColor(item, c, f); break;
      case cw::kIconVariant:
        out = queryAppearanceColor(item, c, familyColorOr(f, kContent, c.mutedForegroundColor));
        break;
      default: out = queryAppearanceColor(item, c, toRenderColor(c.mutedForegroundColor)); break;
    }
  }
  return putAnswerColor(a, out);
}

// Returns the number of answer bytes written, or 0 when no program here handles the question. The
// answer buffer must be large enough for the op asked.
inline std::size_t builtinControlProgram(const void* question, std::size_t length, void* answer, std::size_t) {
  const auto* r = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  // Effect plans are recognised by their exact length and the op byte at their own offset, so they
  // are tested before the leading op is used. Op 302 is kept out, so a payload geometry request
  // that happens to match both still reaches payloadGeometry.
  if (length == effect_plan_wire::kRequestSize && r[effect_plan_wire::kOpAt] == 52 && opOf(r) != 302)
    return builtinEffectAnswer(r, a);
  switch (opOf(r)) {
    case 46: return payloadColor(r, a);
    case 47: return identity(r, a);
    case 303: return hashedIdentity(r, a);
    case 48: return vectorTransform(r, a);
    case 49: return leafProgram(r, a);
    case 301: return commandProgram(r, a);
    case 302: return payloadGeometry(r, a);
    case 304: return vectorPaint(r, a);
    case 559: return recipes::partRadius(r, a);
    // Two requests share this op and only the length tells them apart: exactly kRequestSize is
    // leaf geometry, anything else is read as a row plan.
    case 305: return length == leaf_geometry_wire::kRequestSize ? leafGeometry(r, a) : rowPlan(r, length, a);
    default: return 0;
  }
}


}  // namespace ui::paint::testing_programs
