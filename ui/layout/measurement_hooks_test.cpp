/*
 * Checks that layout gives the same results when its measurements are answered by an installed
 * hook as when it uses its built-in rules. The hooks here are plain functions that read a binary
 * request packet, work out the built-in answer and write a binary reply; one of them picks among
 * three operations by the packet's leading number, another between two. They keep no progress
 * between calls: a program that lacks a measurement asks for it, and is called again with that
 * measurement in the request. A global plan makes a program spoil one part of its reply, which the
 * death tests expect to end the process, and global counters show that the hooks really ran.
 */
#include "ui/layout/measurement_hooks.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/layout/intrinsic.h"
#include "ui/layout/layout_hooks.h"
#include "ui/layout/layout_records.h"
#include "ui/layout/layout_program.h"
#include "ui/layout/scroll_content.h"
#include "ui/layout/virtual_window.h"
#include "ui/layout/widget_metric_hook.h"
#include "ui/layout/widget_metrics.h"
#include "tests/support/ui_layout/widget_trees.h"
#include "ui/runtime/packet_fields.h"

namespace ui::layout {
namespace {

using namespace for_testing;

namespace sc = span_content;
namespace vf = virtual_flow;

// Apart from BuiltIn, each value spoils the reply of a single operation and leaves the others
// correct. That lets a layout get past its span and height questions and reach, say, the axis
// program whose reply is the broken one.
enum class Plan {
  BuiltIn,
  VersionTwo,
  ChildPastTheEnd,
  SameChildTwice,
  FinalWithChild,
  WrongFirstWord,
  ShortPlan,
  WrappedVersionTwo,
  WrappedChildPastTheEnd,
  WrappedRepeat,
  AxisChildPastTheEnd,
  AxisRepeat,
  AxisVersionTwo,
  AxisStepFour,
  AxisReservedWord
};
// The programs receive only the packets and their sizes, so a test's choice has to reach them
// through a global. SetUp puts it back to BuiltIn before each test.
Plan gPlan = Plan::BuiltIn;
// An equality check would also pass if the hook were never called, so the tests check these counts
// as well.
int gSpanCalls = 0, gFlowCalls = 0, gWrappedCalls = 0, gAxisCalls = 0;

// The span question by the built-in rule: no at the depth limit, yes for text with runs, else
// each child in turn until one says yes.
std::size_t wrappedProgram(const std::uint8_t* q, std::uint8_t* a);
std::size_t axisProgram(const std::uint8_t* q, std::uint8_t* a, std::size_t capacity);

// Each call scans the children from the first again and stops at the first one that settles the
// matter. With child states 1, 0, 2 it passes child 0, finds child 1 unanswered and asks for it,
// without looking at child 2. The return value is the reply's length.
std::size_t spanProgram(const void* request, std::size_t, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  // The operation number is copied out with memcpy, so the packet needs no particular alignment. A
  // number that matches neither of the two tests below is handled as a span question.
  std::uint16_t op;
  std::memcpy(&op, q, 2);
  if (op == wrapped_height::kOperation) return wrappedProgram(q, a);
  if (op == axis_program::kOperation) return axisProgram(q, a, capacity);
  ++gSpanCalls;
  // Fields that a reply does not use have to read as zero, so the whole buffer is cleared before
  // anything is written. FinalWithChild breaks exactly this rule by adding a child index to a
  // final answer.
  std::memset(a, 0, capacity);
  put32(a + sc::kVersionAt, gPlan == Plan::VersionTwo ? 2 : 1);
  const std::uint32_t n = get32(q + sc::kCountAt);
  auto final = [&](bool yes) {
    put32(a + sc::kAnswerAt, yes ? 1 : 0);
    if (gPlan == Plan::FinalWithChild) put32(a + sc::kChildAt, 1);
    return capacity;
  };
  // The depth test comes before the text test, so a text node with runs still answers no once it
  // sits at the limit.
  if (get32(q + sc::kDepthAt) >= get32(q + sc::kLimitAt)) return final(false);
  if ((q[sc::kKindAt] == 26 || q[sc::kKindAt] == 44) && q[sc::kRunsAt] != 0) return final(true);
  for (std::uint32_t i = 0; i < n; ++i) {
    // 0 means the child has not been asked yet and 2 means it said yes. Any other value counts as
    // a no, and the scan moves on.
    const std::uint32_t state = get32(q + sc::kAnswersAt + 4 * i);
    if (state == 2) return final(true);
    // SameChildTwice asks again for a child that has already said no. ChildPastTheEnd sends n, one
    // more than the last valid index: 2 for a row of two children.
    if (state == 0 || gPlan == Plan::SameChildTwice) {
      put32(a + sc::kAskAt, 1);
      put32(a + sc::kChildAt, gPlan == Plan::ChildPastTheEnd ? n : i);
      return capacity;
    }
  }
  return final(false);
}


namespace wh = wrapped_height;
namespace wm = widget_metric;

// A maximum of zero or less means no maximum, and the minimum wins if the two conflict. A value of
// 40 with minimum 0 and maximum 30 gives 30; with minimum 50 it gives 50.
float clampHeight(float v, float minimum, float maximum) {
  return std::max(std::max(minimum, 0.0f), maximum > 0 ? std::min(v, maximum) : v);
}

// The height at a width by the built-in rules, from the request and the measurements it asks for
// one at a time (each answer lands in the request before the next call).
std::size_t wrappedProgram(const std::uint8_t* q, std::uint8_t* a) {
  // Every call starts over from the request. The node's own intrinsic or rich text size is asked
  // for at once, while a missing child size is only noted during the pass and asked for at its
  // end.
  ++gWrappedCalls;
  std::memset(a, 0, wh::kResult);
  put32(a + wh::kVersionAt, gPlan == Plan::WrappedVersionTwo ? 2 : 1);
  // The metric record is embedded in the request, so the wm offsets count from m and the wh
  // offsets from q.
  const std::uint8_t* m = q + wh::kMetricsAt;
  const std::uint8_t kind = q[wh::kKindAt], cls = m[wm::kSizeClassAt];
  const float density = densityScale(m[wm::kDensityAt]);
  const std::uint32_t n = get32(q + wh::kCountAt);
  const float minH = getF(m + wm::kMinimumAt + 4), maxH = getF(q + wh::kMaxHeightAt);
  const float declared = getF(m + wm::kFrameAt + 12);
  // The step word stays zero here, which marks a final answer. The value field has two uses: the
  // height in a final answer, and the argument of the question when ask fills it.
  auto done = [&](float h) {
    putF(a + wh::kValueAt, h);
    return wh::kResult;
  };
  auto ask = [&](std::uint32_t step, std::uint32_t child, float value) {
    put32(a + wh::kStepAt, step);
    put32(a + wh::kChildAt, child);
    putF(a + wh::kValueAt, value);
    return wh::kResult;
  };
  if (gPlan == Plan::WrappedChildPastTheEnd) return ask(wh::kChildHeight, n, 10);
  if (gPlan == Plan::WrappedRepeat && (get32(q + wh::kAnsweredAt) & 1u) != 0) return ask(wh::kIntrinsic, 0, 0);
  if (gPlan == Plan::WrappedRepeat) return ask(wh::kIntrinsic, 0, 0);
  // A declared height settles the question before the depth limit or any child is considered, but
  // it is still clamped.
  if (declared > 0) return done(clampHeight(declared, minH, maxH));
  auto intrinsicHeight = [&]() -> float { return getF(q + wh::kIntrinsicAt + 4); };
  // Bit 0 of the answered word says the intrinsic size is present; bit 1, tested further down,
  // says the same for the rich text height.
  const bool haveIntrinsic = (get32(q + wh::kAnsweredAt) & 1u) != 0;
  // At the depth limit the children are not visited, so a deep tree stops asking; the node's
  // intrinsic height stands in for its content.
  if (get32(q + wh::kDepthAt) >= get32(q + wh::kLimitAt)) {
    if (!haveIntrinsic) return ask(wh::kIntrinsic, 0, 0);
    return done(clampHeight(intrinsicHeight(), minH, maxH));
  }
  // Padding is stored as top, right, bottom, left.
  const float top = getF(q + wh::kPaddingAt), right = getF(q + wh::kPaddingAt + 4),
              bottom = getF(q + wh::kPaddingAt + 8), left = getF(q + wh::kPaddingAt + 12);
  // Without the floor, a width smaller than the padding would go negative: width 0 with 4 on both
  // sides would give -8. Width 60 with the same padding gives 52.
  const float cw = std::max(getF(q + wh::kWidthAt) - left - right, 0.0f);
  auto entry = [&](std::uint32_t i) { return q + wh::kChildrenAt + i * wh::kEntry; };
  auto flow = [&](std::uint32_t i) { return (get32(entry(i) + wh::kChildFlagsAt) & 1u) != 0; };
  // Bit 0 of the slots word says the child's width slot is filled, bit 1 that its height slot is.
  auto slots = [&](std::uint32_t i) { return get32(entry(i) + wh::kSlotsAt); };
  // Holds the first missing child measurement of this pass; UINT32_MAX means none is missing.
  // Later gaps are ignored until a later call, because a reply can carry only one question.
  std::uint32_t pending = UINT32_MAX, pendingStep = 0;
  float pendingValue = 0;
  // The height of child i at a width, or a note of what to ask first.
  auto heightAt = [&](std::uint32_t i, float width) -> float {
    // The slot does not say at which width the height was taken. That works because the width is
    // derived from the request in the same way on every call, and a width that itself must be
    // measured is settled before the height is asked for.
    if ((slots(i) & 2u) != 0) return getF(entry(i) + wh::kHeightSlotAt);
    if (pending == UINT32_MAX) {
      pending = i;
      pendingStep = wh::kChildHeight;
      pendingValue = width;
    }
    // The zero is only a filler. Once something is pending, the total is thrown away and the
    // question is sent in its place.
    return 0;
  };
  // Returns false while the width is unknown, and callers then skip the child's height, so a
  // height is never requested at a guessed width.
  auto widthSlot = [&](std::uint32_t i, std::uint32_t step, float value) -> bool {
    if ((slots(i) & 1u) != 0) return true;
    if (pending == UINT32_MAX) {
      pending = i;
      pendingStep = step;
      pendingValue = value;
    }
    return false;
  };
  // Children share the same space, so the tallest one decides. A child's declared width takes
  // precedence over the container's.
  auto layered = [&](float width) {
    float b = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!flow(i)) continue;
      const float dw = getF(entry(i) + wh::kChildWidthAt);
      b = std::max(b, heightAt(i, dw > 0 ? dw : width));
    }
    return b;
  };
  // Two children in flow with empty slots lead to four questions: width of the first, its height,
  // width of the second, its height. The fifth call has everything it needs.
  auto rows = [&] {
    float b = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!flow(i)) continue;
      if (!widthSlot(i, wh::kRowWidth, cw)) continue;
      b = std::max(b, heightAt(i, getF(entry(i) + wh::kWidthSlotAt)));
    }
    return b;
  };
  // The three groups do not overlap. Kinds 14, 17, 26 and 44 have branches of their own below, and
  // a kind that matches no branch falls back to its intrinsic height, as does a column kind with
  // bit 2 of the flags set.
  const bool layeredKind = kind == 0 || kind == 15 || kind == 16 || kind == 18 || kind == 22 || kind == 23;
  const bool rowKind = kind == 1 || (kind >= 8 && kind <= 13) || kind == 43;
  const bool columnKind = kind == 2 || kind == 4 || kind == 5 || kind == 7 || kind == 24 || kind == 25;
  const bool runs = (get32(m + wm::kFlagsAt) & wm::kHasRuns) != 0;
  float content = 0;
  if (layeredKind) {
    content = layered(cw);
  } else if (rowKind) {
    content = rows();
  } else if (columnKind && (q[wh::kFlagsAt] & 4u) == 0) {
    std::uint32_t count = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!flow(i)) continue;
      const std::uint8_t* e = entry(i);
      const float dw = getF(e + wh::kChildWidthAt);
      float width = dw > 0 ? dw : cw;
      const std::uint32_t flags = get32(e + wh::kChildFlagsAt);
      // Only a flagged child with neither a declared nor a maximum width, and without bit 2, is
      // sized by its intrinsic width. Other children get their declared width or the full content
      // width.
      if ((flags & 2u) != 0 && !(dw > 0) && !(getF(e + wh::kChildMaxWidthAt) > 0) && (flags & 4u) == 0) {
        if (!widthSlot(i, wh::kChildIntrinsicWidth, 0)) {
          ++count;
          continue;
        }
        width = std::min(cw, getF(e + wh::kWidthSlotAt));
        // Caps the child at 80% of the content width, or at its own minimum width if that is
        // larger. With 200 available and an intrinsic width of 300, the child gets 160; with a
        // minimum width of 180 it gets 180.
        if (cw > 0) width = std::min(width, std::max(0.8f * cw, std::max(getF(e + wh::kChildMinWidthAt), 0.0f)));
      }
      content += heightAt(i, width);
      ++count;
    }
    // Spacing goes between children only, so three children at spacing 8 add 16. The test on count
    // also keeps count - 1 from wrapping when no child is in flow.
    if (count >= 2) content += std::max(getF(m + wm::kSpacingAt), 0.0f) * static_cast<float>(count - 1);
  } else if (kind == 14) {
    // Class 1 takes the first control height, class 2 the third, and every other class the middle
    // one.
    const float h = cls == 1 ? getF(m + wm::kControlHeightsAt) : cls == 2 ? getF(m + wm::kControlHeightsAt + 8)
                                                                          : getF(m + wm::kControlHeightsAt + 4);
    const float step = getF(m + wm::kGapsAt + 12);
    float pad = getF(m + wm::kSpacesAt + 8);
    // The step is applied before the density factor, so it scales together with the padding, and a
    // small padding stops at zero.
    if (cls == 1) pad = std::max(pad - step, 0.0f);
    else if (cls == 2) pad += step;
    pad *= density;
    const float font = kind == 26 && cls == 4   ? getF(m + wm::kFontSizesAt + 12)
                       : kind == 26 && cls >= 5 ? getF(m + wm::kDisplayFontSizeAt)
                                                : fontSizeBySizeClass(getF(m + wm::kFontSizesAt), cls);
    // The header must fit both the control height and a line of text, taken as 1.25 times the font
    // size, with padding above and below. A height of 32 at density 1 with padding 8 and font size
    // 16 gives max(32, 16 + 20) = 36.
    const float header = std::max(h * density, 2 * pad + 1.25f * font);
    content = header;
    // The body counts only when bit 0 of the flags is set, and the spacing is added only if the
    // body has some height.
    if ((q[wh::kFlagsAt] & 1u) != 0) {
      const float b = layered(cw);
      content = header + (b > 0 ? std::max(getF(m + wm::kSpacingAt), 0.0f) : 0.0f) + b;
    }
  } else if (kind == 17) {
    const float step = getF(m + wm::kGapsAt + 12);
    auto classPad = [&](float p) {
      if (cls == 1) p = std::max(p - step, 0.0f);
      else if (cls == 2) p += step;
      return p * density;
    };
    const float font = fontSizeBySizeClass(getF(m + wm::kFontSizesAt), cls);
    const float pad = classPad(getF(m + wm::kSpacesAt + 8));
    const float icon = 16 * density * sizeClassScale(cls);
    const float gap = classPad(getF(m + wm::kSpacesAt + 4));
    const bool label = (get32(m + wm::kFlagsAt) & wm::kHasText) != 0;
    // Only a labelled node gives up width for the icon and its gap; an unlabelled one measures its
    // children at the full content width.
    float b = layered(label ? std::max(cw - icon - gap, 0.0f) : cw);
    if (label) b = (b > 0 ? b + getF(m + wm::kSpacesAt + 12) * density : 0.0f) + 1.25f * font;
    // The minimum applies to the outer box, yet top and bottom are added again at the end, so they
    // are subtracted here. A minimum of 52 with padding 10 and 10 needs 32 of content and comes
    // back out as 52.
    content = std::max(b, std::max(52 * density * sizeClassScale(cls), 2 * pad + 1.25f * font) - top - bottom);
  } else if ((kind == 26 || kind == 44) && runs) {
    // Wrapped text depends on the width, so the question carries the content width. It is sent
    // directly because it concerns the node itself and not a child.
    if ((get32(q + wh::kAnsweredAt) & 2u) == 0) return ask(wh::kRichText, 0, cw);
    content = getF(q + wh::kRichTextAt);
  } else if (kind == 44 && n != 0) {
    content = rows();
  } else {
    if (!haveIntrinsic) return ask(wh::kIntrinsic, 0, 0);
    // The intrinsic height is used as it is; unlike the measured content below, it gets no padding
    // added.
    return done(clampHeight(intrinsicHeight(), minH, maxH));
  }
  // This has to come before the final answer, since content holds zeros for whatever is still
  // missing.
  if (pending != UINT32_MAX) return ask(pendingStep, pending, pendingValue);
  return done(clampHeight(top + content + bottom, minH, maxH));
}


namespace ap = axis_program;

// Unlike clampHeight, this does not raise a negative minimum to zero, so its callers do that
// before passing it in.
float limitTo(float v, float minimum, float maximum) { return std::max(minimum, maximum > 0 ? std::min(v, maximum) : v); }

// The axis rules: fixed, fill and weighted main sizes, the leading offset by the main alignment,
// cross offsets by the cross alignment; every child's sizes are asked first.
std::size_t axisProgram(const std::uint8_t* q, std::uint8_t* a, std::size_t capacity) {
  ++gAxisCalls;
  std::memset(a, 0, capacity);
  put32(a + ap::kVersionAt, gPlan == Plan::AxisVersionTwo ? 2 : 1);
  // Asking for a child overwrites the step word, so this 4 survives only into the final reply,
  // once all the sizes have been answered.
  if (gPlan == Plan::AxisStepFour) put32(a + ap::kStepAt, 4);
  // Byte 40 is the last word of the 44-byte reply header, directly before the frames, and none of
  // the built-in steps writes it.
  if (gPlan == Plan::AxisReservedWord) put32(a + 40, 1);
  const std::uint32_t count = get32(q + ap::kCountAt);
  const bool column = q[ap::kColumnAt] != 0;
  const std::uint8_t variant = q[ap::kVariantAt], crossAlign = q[ap::kCrossAlignAt];
  const bool fillRow = variant == 2 || variant == 3;
  const float cx = getF(q + ap::kContentAt), cy = getF(q + ap::kContentAt + 4), cwidth = getF(q + ap::kContentAt + 8),
              cheight = getF(q + ap::kContentAt + 12);
  const float mainExtent = column ? cheight : cwidth, crossExtent = column ? cwidth : cheight;
  auto entry = [&](std::uint32_t i) { return q + ap::kHeader + i * ap::kEntry; };
  auto flags = [&](std::uint32_t i) { return get32(entry(i) + ap::kFlagsAt); };
  for (std::uint32_t i = 0; i < count; ++i) {
    // Bit 0 of the flags marks a child in flow; the others are never measured or placed. All sizes
    // must be present before the arithmetic starts, because each share depends on what the other
    // children take.
    if ((flags(i) & 1u) == 0 || (get32(entry(i) + ap::kAnsweredAt) & 1u) != 0) continue;
    put32(a + ap::kStepAt, ap::kMeasure);
    put32(a + ap::kChildAt, gPlan == Plan::AxisChildPastTheEnd ? count : i);
    return capacity;
  }
  // The child index is still zero from the memset, so this asks for child 0 after its sizes have
  // arrived.
  if (gPlan == Plan::AxisRepeat && count > 0) {
    put32(a + ap::kStepAt, ap::kMeasure);
    return capacity;
  }
  auto weightOf = [&](std::uint32_t i) { return getF(entry(i) + ap::kWeightAt); };
  float gap = std::max(getF(q + ap::kGapAt), 0.0f);
  std::uint32_t n = 0, fillCount = 0;
  float weights = 0, fixed = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if ((flags(i) & 1u) == 0) continue;
    ++n;
    const float weight = std::max(weightOf(i), 0.0f);
    // The fill flag outranks a weight, and a weight outranks the measured size. Only children of
    // the last sort count towards the fixed total.
    if ((flags(i) & 2u) != 0) ++fillCount;
    else if (weight > 0) weights += weight;
    else fixed += getF(entry(i) + ap::kMainAt);
  }
  // With no child in flow the frames stay zero, and n - 1 below cannot wrap.
  if (n == 0) return capacity;
  const float gaps = gap * static_cast<float>(n - 1);
  // When the fixed children already overflow the container, nothing is left to share; the floor
  // keeps the shares from turning negative.
  const float free = std::max(mainExtent - fixed - gaps, 0.0f);
  auto limits = [&](std::uint32_t i, int k) { return getF(entry(i) + ap::kLimitsAt + 4 * k); };
  // Fill children split the free space evenly, but none goes below its own fill size before its
  // limits apply. Three fill children and 90 free give 30 each; one with a fill size of 40 gets
  // 40.
  auto fillSize = [&](std::uint32_t i) {
    return limitTo(std::max(getF(entry(i) + ap::kFillAt), free / static_cast<float>(fillCount)),
                   std::max(limits(i, 0), 0.0f), limits(i, 2));
  };
  float fillTotal = 0;
  // The fillCount test keeps fillSize from being called when its divisor would be zero; the
  // weights test further down does the same for weightedSize.
  for (std::uint32_t i = 0; i < count && fillCount > 0; ++i)
    if ((flags(i) & 3u) == 3u) fillTotal += fillSize(i);
  // In variants 2 and 3 the weighted children share what the fill children leave over; in the
  // others they share all the free space. With 100 free and 40 filled, that is 60 against 100.
  const float weightedFree = fillRow ? std::max(free - fillTotal, 0.0f) : free;
  auto weightedSize = [&](std::uint32_t i) {
    // Weights 1 and 2 over 90 give 30 and 60. If a maximum cuts the second to 50, the 10 left over
    // is not handed to the first; it stays in the leading space.
    const float share = weightedFree * std::max(weightOf(i), 0.0f) / weights;
    return column ? limitTo(share, std::max(limits(i, 1), 0.0f), limits(i, 3))
                  : limitTo(share, std::max(limits(i, 0), 0.0f), limits(i, 2));
  };
  float weightedTotal = 0;
  for (std::uint32_t i = 0; i < count && weights > 0; ++i) {
    if ((flags(i) & 1u) == 0 || !(weightOf(i) > 0)) continue;
    weightedTotal += weightedSize(i);
  }
  const float used = fixed + gaps + fillTotal + weightedTotal;
  float lead = std::max(mainExtent - used, 0.0f);
  // 3 spreads the leftover between the children, 2 moves them to the end, 1 centres them and 0
  // keeps them at the start. With 60 left, three children and a gap of 6, spreading makes the gap
  // 36. A lone child under 3 stays at the start.
  switch (q[ap::kMainAlignAt] & 3u) {
    case 3:
      if (n > 1) gap += lead / static_cast<float>(n - 1);
      lead = 0;
      break;
    case 2: break;
    case 1: lead *= 0.5f; break;
    default: lead = 0; break;
  }
  float cursor = (column ? cy : cx) + lead;
  for (std::uint32_t i = 0; i < count; ++i) {
    if ((flags(i) & 1u) == 0) continue;
    float main = 0;
    if ((flags(i) & 2u) != 0) main = fillSize(i);
    else if (weights > 0 && weightOf(i) > 0) main = weightedSize(i);
    else main = getF(entry(i) + ap::kMainAt);
    const float s = getF(entry(i) + ap::kCrossAt);
    float crossOffset = 0;
    // End alignment stops at zero when a child is larger than the container, but centring does
    // not: a child of 120 in 100 is offset by -10.
    if ((crossAlign & 3u) == 3) crossOffset = std::max(crossExtent - s, 0.0f);
    else if ((crossAlign & 3u) == 2) crossOffset = (crossExtent - s) * 0.5f;
    // A child's own frame position shifts it on the cross axis only; along the main axis the
    // cursor alone decides.
    const float crossPos = (column ? cx + getF(entry(i) + ap::kFrameAt) : cy + getF(entry(i) + ap::kFrameAt + 4)) +
                           crossOffset;
    // Turns the main and cross values back into x, y, width and height. Each frame is stored under
    // the child's index, so children out of flow leave a zero frame in their place.
    const float frame[4] = {column ? crossPos : cursor, column ? cursor : crossPos, column ? s : main,
                            column ? main : s};
    std::memcpy(a + ap::kResultHeader + i * ap::kFrame, frame, 16);
    cursor += gap + main;
  }
  return capacity;
}

// The flow plan by the built-in rule, with the grid plan's columns and rows.
std::size_t flowProgram(const void* request, std::size_t size, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, capacity);
  std::uint16_t op;
  std::memcpy(&op, q, 2);
  if (op == grid_plan::kOperation) {
    namespace gp = grid_plan;
    const std::uint32_t n = get32(q + gp::kCountAt);
    // Zero columns means a single row holding everything. The row count rounds up: 7 items in 3
    // columns give 6 / 3 + 1 = 3 rows. The formula needs n to be at least 1.
    const std::uint32_t cols = get32(q + gp::kColumnsAt) != 0 ? get32(q + gp::kColumnsAt) : n;
    put32(a + gp::kVersionAt, 1);
    put32(a + gp::kPlanColumnsAt, cols);
    put32(a + gp::kRowsAt, (n - 1) / cols + 1);
    // ShortPlan leaves the contents correct and only reports a length four bytes too small.
    return gPlan == Plan::ShortPlan ? capacity - 4 : capacity;
  }
  (void)size;
  ++gFlowCalls;
  // The reply repeats the first four bytes of the request; WrongFirstWord changes the second of
  // them.
  std::memcpy(a, q, 4);
  if (gPlan == Plan::WrongFirstWord) a[1] = 1;
  const std::uint32_t n = get32(q + vf::kInFlowAt);
  std::uint64_t items, leading;
  std::memcpy(&items, q + vf::kItemCountAt, 8);
  std::memcpy(&leading, q + vf::kLeadingAt, 8);
  const float declaredExtent = getF(q + vf::kContentExtentAt), rowExtent = getF(q + vf::kRowExtentAt);
  const bool known = declaredExtent > 0 && items != 0;
  // The need word is 1 exactly when neither a usable declared extent nor a row extent exists,
  // which is when the measured row height is used below.
  put32(a + vf::kNeedAt, known || rowExtent > 0 ? 2 : 1);
  float extent = 0;
  if (known) {
    extent = declaredExtent;
  } else {
    // A declared item count is raised if the leading items and those present exceed it: 40 items,
    // 3 leading and 6 present stay at 40. Without a count, option bit 0 selects the planned grid
    // rows, and otherwise the children in flow are counted.
    std::uint64_t rows = items != 0 ? std::max<std::uint64_t>(items, n + leading)
                         : (q[vf::kOptionsAt] & 1u) != 0 ? get32(q + vf::kPlanRowsAt)
                                                          : n;
    const float row = rowExtent > 0 ? rowExtent : getF(q + vf::kMeasuredAt);
    // Without a row extent and without a child to measure there is no row height, so the extent
    // stays zero.
    if (rows != 0 && (rowExtent > 0 || n > 0)) {
      extent = computeVirtualWindow({rows, 0, row, getF(q + vf::kSpacingAt), getF(q + vf::kViewportAt),
                                     getF(q + vf::kOffsetAt)})
                   .contentExtent;
    }
  }
  putF(a + vf::kExtentAt, extent);
  return capacity;
}

class MeasurementHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    // In this style GoogleTest starts the test binary again for each death test and runs the test
    // up to that statement, so the plan chosen before it is set again in the new process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gPlan = Plan::BuiltIn;
    gSpanCalls = gFlowCalls = gWrappedCalls = gAxisCalls = 0;
  }
};

// These checks run at compile time. The programs above read and write packets by raw offset, so a
// moved field stops the build here before it can turn into a wrong number.
TEST_F(MeasurementHooks, TheLayoutsArePinned) {
  static_assert(ap::kOperation == 293 && ap::kHeader == 64 && ap::kFloatFlagsAt == 2 && ap::kCountAt == 4 &&
                ap::kProgramAt == 16 && ap::kColumnAt == 18 && ap::kMainAlignAt == 19 && ap::kCrossAlignAt == 20 &&
                ap::kCountAgainAt == 24 && ap::kContentAt == 28 && ap::kGapAt == 44 && ap::kVariantAt == 48 &&
                ap::kEntry == 64 && ap::kFlagsAt == 0 && ap::kKindAt == 4 && ap::kFrameAt == 8 && ap::kLimitsAt == 24 &&
                ap::kWeightAt == 40 && ap::kMainAt == 44 && ap::kCrossAt == 48 && ap::kFillAt == 52 &&
                ap::kHeightAt == 56 && ap::kAnsweredAt == 60 && ap::kResultHeader == 44 && ap::kVersionAt == 0 &&
                ap::kStepAt == 4 && ap::kChildAt == 8 && ap::kArgumentAt == 12 && ap::kFrame == 16);
  // The metric record fills bytes 64 to 287, and the children follow in entries of 32. The height
  // slot of child 1 is therefore at 288 + 32 + 20 = 340.
  static_assert(wh::kOperation == 290 && wh::kHeader == 64 && wh::kKindAt == 2 && wh::kFlagsAt == 3 &&
                wh::kCountAt == 4 && wh::kDepthAt == 8 && wh::kLimitAt == 12 && wh::kWidthAt == 16 &&
                wh::kMaxHeightAt == 20 && wh::kPaddingAt == 24 && wh::kIntrinsicAt == 44 && wh::kRichTextAt == 52 &&
                wh::kAnsweredAt == 56 && wh::kMetricsAt == 64 && wh::kChildrenAt == 288 && wh::kEntry == 32 &&
                wh::kChildFlagsAt == 0 && wh::kChildWidthAt == 4 && wh::kChildMinWidthAt == 8 &&
                wh::kChildMaxWidthAt == 12 && wh::kWidthSlotAt == 16 && wh::kHeightSlotAt == 20 && wh::kSlotsAt == 24 &&
                wh::kResult == 32 && wh::kVersionAt == 0 && wh::kStepAt == 4 && wh::kChildAt == 8 && wh::kValueAt == 12);
  static_assert(sc::kOperation == 292 && sc::kHeader == 16 && sc::kKindAt == 2 && sc::kRunsAt == 3 &&
                sc::kDepthAt == 4 && sc::kLimitAt == 8 && sc::kCountAt == 12 && sc::kAnswersAt == 16 &&
                sc::kResult == 16 && sc::kVersionAt == 0 && sc::kAskAt == 4 && sc::kChildAt == 8 &&
                sc::kAnswerAt == 12);
  static_assert(vf::kProgram == 8 && vf::kHeader == 128 && vf::kOptionsAt == 3 && vf::kCountAt == 4 &&
                vf::kFrameAt == 8 && vf::kSpacingAt == 24 && vf::kRowExtentAt == 28 && vf::kViewportAt == 32 &&
                vf::kOffsetAt == 36 && vf::kItemCountAt == 40 && vf::kLeadingAt == 48 && vf::kColumnsAt == 56 &&
                vf::kContentExtentAt == 64 && vf::kInFlowAt == 68 && vf::kPlanColumnsAt == 72 &&
                vf::kPlanRowsAt == 76 && vf::kMeasuredAt == 100 && vf::kEntry == 64 && vf::kEntryFlowAt == 0 &&
                vf::kEntryKindAt == 4 && vf::kEntryFrameAt == 8 && vf::kEntryLimitsAt == 24 &&
                vf::kResultHeader == 48 && vf::kNeedAt == 4 && vf::kExtentAt == 16 && vf::kLocalPacket == 4096);
  namespace wp = wrapped_plan;
  static_assert(wp::kProgram == 7 && wp::kHeader == 80 && wp::kKindCodeAt == 2 && wp::kFlagsAt == 3 &&
                wp::kCountAt == 4 && wp::kDepthAt == 8 && wp::kWidthAt == 12 && wp::kLimitsAt == 16 &&
                wp::kDeclaredHeightAt == 32 && wp::kPaddingAt == 36 && wp::kSpacingAt == 52 && wp::kKindAt == 56 &&
                wp::kLeadAt == 60 && wp::kIconAt == 64 && wp::kIconGapAt == 68 && wp::kLabelGapAt == 72 &&
                wp::kPanelMinimumAt == 76 && wp::kEntry == 16 && wp::kChildFlagsAt == 0 && wp::kChildWidthAt == 4 &&
                wp::kChildIndexAt == 8 && wp::kInFlow == 1 && wp::kLimitedTo80 == 2 && wp::kResultHeader == 20 &&
                wp::kVersionAt == 0 && wp::kModeAt == 4 && wp::kCombineAt == 5 && wp::kValueAt == 8 &&
                wp::kGapAt == 12 && wp::kFloorAt == 16 && wp::kRecord == 8 && wp::kHowAt == 0 &&
                wp::kRecordWidthAt == 4 && wp::kHeight == 0 && wp::kChildren == 1 && wp::kIntrinsic == 2 &&
                wp::kRichText == 3 && wp::kLargest == 0 && wp::kSum == 1 && wp::kSkip == 0 && wp::kAtWidth == 1 &&
                wp::kAtLimitedWidth == 2 && wp::kAtRowWidth == 3);
  // The sizes of the family's table: 80 + 16 per entry in, 20 + 8 per entry out.
  static_assert(wp::kHeader + 3 * wp::kEntry == 128 && wp::kResultHeader + 3 * wp::kRecord == 44);
}

TEST_F(MeasurementHooks, ABuiltInRuleSpanProgramAnswersAndLaysOutAsTheBuiltInRule) {
  static const char kText[] = "Some words to wrap inside a narrow column of the test";
  TextRun run{};
  run.text = kText;
  run.length = sizeof kText - 1;
  run.scale = 1.0f;
  WidgetNode rich = widget(26);
  rich.spans = &run;
  rich.spanCount = 1;
  const std::vector<WidgetNode> inner = {widget(28), rich};
  const std::vector<WidgetNode> middle = {widget(28), parent(0, inner), widget(30)};
  // The text ends up 35 levels below the first link and 33 below chain[2], so the starting depths
  // used further down bring the depth limit into play.
  std::vector<WidgetNode> chain(36, widget(0));
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    // The links point into the vector's own storage, so it must not be resized after this loop.
    // Replacing the last element in place is fine.
    chain[i].children = &chain[i + 1];
    chain[i].childCount = 1;
  }
  chain.back() = rich;
  const std::vector<WidgetNode> top = {parent(1, middle), widget(28), parent(0, middle), chain[0], rich};
  const WidgetNode column = parent(2, top);
  LayoutContext plain = defaultLayoutContext();
  LayoutContext hooked = plain;
  hooked.wrappedMeasurementHook = reinterpret_cast<const void*>(spanProgram);
  const std::vector<const WidgetNode*> asked = {&column, &top[0], &top[1], &top[3], &chain[2], &rich};
  for (const WidgetNode* w : asked) {
    for (const std::uint64_t depth : {0ull, 5ull, 31ull, 32ull}) {
      EXPECT_EQ(containsSpanContent(*w, depth, hooked), containsSpanContent(*w, depth, plain));
    }
  }
  auto frames = [&](const LayoutContext& c) {
    std::vector<WidgetNode> nodes(128);
    std::uint64_t count = 0;
    (void)layoutWidget(column, {0, 0, 90, 2000}, ParentLink{0, 0}, 0, NodeArray{nodes.data(), 128, &count}, c);
    std::string out;
    for (std::uint64_t i = 0; i < count; ++i) {
      out += std::to_string(nodes[i].layoutFrame.y) + " " + std::to_string(nodes[i].layoutFrame.height) + "\n";
    }
    return out;
  };
  // Agreement on the yes or no answers is not enough; the frames that layout derives from them
  // have to match too.
  EXPECT_EQ(frames(hooked), frames(plain));
  EXPECT_GT(gSpanCalls, 50);
}

TEST_F(MeasurementHooks, ABuiltInRuleWrappedProgramMeasuresHeightsAsTheBuiltInRule) {
  static const char kText[] = "Words that wrap over several lines at a narrow width";
  TextRun run{};
  run.text = kText;
  run.length = sizeof kText - 1;
  run.scale = 1.0f;
  WidgetNode rich = widget(26);
  rich.spans = &run;
  rich.spanCount = 1;
  WidgetNode wide = widget(15);
  wide.label = "a label wider than most";
  wide.labelLength = 23;
  WidgetNode weighted = widget(28);
  weighted.weight = 1;
  WidgetNode tall = widget(30);
  // Declares 40 but allows only 30, so it goes through the declared height path and its clamp
  // together.
  tall.frame.height = 40;
  tall.maxHeight = 30;
  WidgetNode pinned = widget(28);
  pinned.anchored = 1;
  const std::vector<WidgetNode> leaves = {rich, wide, weighted, tall, pinned, widget(53)};
  WidgetNode column = parent(2, leaves);
  column.spacing = 8;
  column.padding = {4, 4, 4, 4};
  WidgetNode richWeighted = rich;
  richWeighted.weight = 2;
  const std::vector<WidgetNode> shared = {richWeighted, wide, weighted, pinned};
  WidgetNode row = parent(1, shared);
  row.spacing = 5;
  WidgetNode open = parent(14, leaves);
  open.expanded = 1;
  open.spacing = 3;
  WidgetNode closed = parent(14, leaves);
  WidgetNode panel = parent(17, leaves);
  panel.label = "Title";
  panel.labelLength = 5;
  // Class 1 takes the path that reduces the padding by a step.
  panel.sizeClass = 1;
  WidgetNode layered = parent(0, leaves);
  WidgetNode richRow = parent(44, leaves);
  const std::vector<WidgetNode> nested = {column, row, open, closed, panel};
  const WidgetNode outer = parent(2, nested);
  std::vector<WidgetNode> chain(34, widget(0));
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    chain[i].children = &chain[i + 1];
    chain[i].childCount = 1;
  }
  chain.back() = rich;
  LayoutContext plain = defaultLayoutContext();
  LayoutContext hooked = plain;
  hooked.wrappedMeasurementHook = reinterpret_cast<const void*>(spanProgram);
  const std::vector<const WidgetNode*> asked = {&rich,  &wide,  &tall,  &column,  &row,   &open,
                                                &closed, &panel, &layered, &richRow, &outer, &chain[0]};
  for (const WidgetNode* w : asked) {
    // Width 0 exercises the floor on the content width, and 60 is narrow enough to matter for
    // wrapping and for the 80% cap.
    for (const float width : {0.0f, 60.0f, 240.0f}) {
      for (const std::uint64_t depth : {0ull, 31ull, 32ull}) {
        // The floats are compared exactly, so a program has to do its arithmetic in the same order
        // as the built-in rule; a regrouped sum could differ in the last bit.
        EXPECT_EQ(measureHeightForWidth(*w, hooked, depth, width), measureHeightForWidth(*w, plain, depth, width))
            << int(w->kind) << " " << width << " " << depth;
      }
    }
  }
  EXPECT_GT(gWrappedCalls, 200);
}

TEST_F(MeasurementHooks, ABuiltInRuleAxisProgramPlacesRowsAndColumnsAsTheBuiltInRule) {
  static const char kText[] = "Rich text that wraps in a column";
  TextRun run{};
  run.text = kText;
  run.length = sizeof kText - 1;
  run.scale = 1.0f;
  WidgetNode rich = widget(26);
  rich.spans = &run;
  rich.spanCount = 1;
  WidgetNode one = widget(28), two = widget(30), fill = widget(12), capped = widget(15), panelKid = widget(46);
  one.weight = 1;
  two.weight = 2;
  // This limit can cut the child's weighted share in a row, which leaves space for the alignment
  // to distribute.
  two.maxWidth = 50;
  two.maxHeight = 20;
  panelKid.frame.height = 10;
  capped.label = "a fairly long label for a capped kind";
  capped.labelLength = 37;
  WidgetNode offset = widget(29);
  offset.frame = {3, 4, 0, 0};
  WidgetNode pinned = widget(28);
  pinned.anchored = 1;
  const std::vector<WidgetNode> kids = {rich, one, two, fill, capped, panelKid, offset, pinned, widget(53)};
  std::vector<WidgetNode> containers;
  for (const std::uint8_t kind : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{9}, std::uint8_t{12}}) {
    for (std::uint8_t align = 0; align < 4; ++align) {
      WidgetNode w = parent(kind, kids);
      w.mainAlignment = align;
      // Runs the cross alignment against the main one, so the pairs are 0 and 3, 1 and 2, 2 and 1,
      // 3 and 0. Four containers per kind cover every value of both.
      w.crossAlignment = static_cast<std::uint8_t>(3 - align);
      w.spacing = align == 1 ? 0.0f : 6.0f;
      containers.push_back(w);
    }
  }
  const WidgetNode root = parent(2, containers);
  for (const int theme : {0, 1, 2, 3}) {
    SCOPED_TRACE(theme);
    LayoutContext plain = defaultLayoutContext();
    // The two low bits of theme select the two settings separately; theme 2 gives a panel theme of
    // 0 and a fill theme of 1.
    plain.panelTheme = static_cast<std::uint8_t>(theme & 1);
    plain.fillTheme = static_cast<std::uint8_t>((theme >> 1) & 1);
    plain.stackGapTheme = 1;
    plain.stackGap = 7;
    plain.panelGap = 5;
    LayoutContext hooked = plain;
    hooked.wrappedMeasurementHook = reinterpret_cast<const void*>(spanProgram);
    auto frames = [&](const LayoutContext& c) {
      std::vector<WidgetNode> nodes(256);
      std::uint64_t count = 0;
      const LayoutResult r =
          layoutWidget(root, {0, 0, 500, 3000}, ParentLink{0, 0}, 0, NodeArray{nodes.data(), 256, &count}, c);
      // With the status in the text, two layouts with equal frames but different outcomes still
      // compare as different.
      std::string out = std::to_string(static_cast<int>(r.status)) + "\n";
      for (std::uint64_t i = 0; i < count; ++i) {
        const WidgetRect f = nodes[i].layoutFrame;
        out += std::to_string(f.x) + " " + std::to_string(f.y) + " " + std::to_string(f.width) + " " +
               std::to_string(f.height) + "\n";
      }
      return out;
    };
    EXPECT_EQ(frames(hooked), frames(plain));
  }
  EXPECT_GT(gAxisCalls, 100);
}

TEST_F(MeasurementHooks, ABuiltInRuleFlowProgramPlansTheSameContentExtent) {
  std::vector<WidgetNode> rows(7, widget(28));
  // Heights run from 18 to 24, so measuring some row other than the first would change the extent.
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].frame.height = static_cast<float>(18 + i);
  rows[1].anchored = 1;
  struct Case {
    const char* name;
    WidgetNode list;
  };
  std::vector<Case> cases;
  // Each case stores a copy of the node as it stands, and later cases build on earlier settings.
  // The declared extent case therefore still has 40 items and a row extent of 24.
  WidgetNode list = parent(4, rows);
  list.virtualized = 1;
  list.spacing = 2;
  cases.push_back({"a list measuring its first row", list});
  list.rowExtent = 24;
  list.itemCount = 40;
  list.leadingItemCount = 3;
  cases.push_back({"a list of declared rows", list});
  list.contentExtent = 900;
  cases.push_back({"a declared extent", list});
  WidgetNode grid = parent(3, rows);
  grid.virtualized = 1;
  grid.columns = 3;
  grid.spacing = 4;
  cases.push_back({"a grid measuring its first row", grid});
  grid.columns = 0;
  cases.push_back({"a grid in one row", grid});
  cases.push_back({"an empty list", widget(4)});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LayoutContext plain = defaultLayoutContext();
    LayoutContext hooked = plain;
    hooked.measurementHook = reinterpret_cast<const void*>(flowProgram);
    EXPECT_EQ(planVirtualFlow(c.list, hooked, 120), planVirtualFlow(c.list, plain, 120));
  }
  // Six cases have to make 12 flow calls in total. Grid requests return before the counter is
  // raised, so they are not included.
  EXPECT_EQ(gFlowCalls, 2 * static_cast<int>(cases.size()));
}

TEST_F(MeasurementHooks, BrokenAnswersEndTheProcess) {
  const std::vector<WidgetNode> kids = {widget(28), widget(30)};
  const WidgetNode row = parent(1, kids);
  LayoutContext c = defaultLayoutContext();
  c.wrappedMeasurementHook = reinterpret_cast<const void*>(spanProgram);
  LayoutContext flow = defaultLayoutContext();
  flow.measurementHook = reinterpret_cast<const void*>(flowProgram);
  struct Case {
    Plan plan;
    const char* text;
  };
  // GoogleTest matches these patterns against what the dying process writes to stderr; the caret
  // asks for the message at the start of a line or of the output.
  const Case spanCases[] = {{Plan::VersionTwo, "^invalid span subtree result\n"},
                            {Plan::ChildPastTheEnd, "^invalid span child continuation\n"},
                            {Plan::SameChildTwice, "^invalid span child continuation\n"},
                            {Plan::FinalWithChild, "^invalid absent measurement fields\n"}};
  for (const Case& k : spanCases) {
    // The death happens in a separate process, so this one carries on with the next case and
    // simply overwrites the plan.
    gPlan = k.plan;
    EXPECT_DEATH((void)containsSpanContent(row, 0, c), k.text);
  }
  // WrappedRepeat asks for the intrinsic size on every call, so the second call repeats a question
  // that has already been answered.
  const Case wrappedCases[] = {{Plan::WrappedVersionTwo, "^invalid wrapped measurement result\n"},
                               {Plan::WrappedChildPastTheEnd, "^invalid wrapped child continuation\n"},
                               {Plan::WrappedRepeat, "^repeated wrapped measurement\n"}};
  for (const Case& k : wrappedCases) {
    gPlan = k.plan;
    EXPECT_DEATH((void)measureHeightForWidth(row, c, 0, 100), k.text);
  }
  const Case axisCases[] = {{Plan::AxisChildPastTheEnd, "^invalid axis child continuation\n"},
                            {Plan::AxisRepeat, "^repeated axis coordination query\n"},
                            {Plan::AxisVersionTwo, "^invalid axis coordination result\n"},
                            {Plan::AxisStepFour, "^invalid axis coordination result\n"},
                            {Plan::AxisReservedWord, "^invalid axis coordination result\n"}};
  for (const Case& k : axisCases) {
    gPlan = k.plan;
    std::vector<WidgetNode> nodes(8);
    std::uint64_t count = 0;
    EXPECT_DEATH((void)layoutWidget(row, {0, 0, 100, 100}, ParentLink{0, 0}, 0, NodeArray{nodes.data(), 8, &count}, c),
                 k.text);
  }
  // A virtualized grid sends both kinds of request through the flow hook, so one node serves both
  // plans: WrongFirstWord spoils the flow reply and ShortPlan the grid reply.
  WidgetNode grid = parent(3, kids);
  grid.virtualized = 1;
  gPlan = Plan::WrongFirstWord;
  EXPECT_DEATH((void)planVirtualFlow(grid, flow, 100), "^invalid compiled virtual flow plan\n");
  gPlan = Plan::ShortPlan;
  EXPECT_DEATH((void)planVirtualFlow(grid, flow, 100), "^invalid compiled grid plan length\n");
}

}  // namespace
}  // namespace ui::layout
