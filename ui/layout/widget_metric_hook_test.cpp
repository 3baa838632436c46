#include "ui/layout/widget_metric_hook.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/layout/control_content_hook.h"
#include "ui/layout/intrinsic.h"
#include "ui/layout/text_field.h"
#include "ui/layout/virtual_window.h"
#include "ui/layout/layout_hooks.h"
#include "ui/layout/layout_program.h"
#include "ui/layout/layout_records.h"
#include "ui/layout/measurement_hooks.h"
#include "ui/layout/widget_metrics.h"
#include "ui/runtime/packet_fields.h"

namespace ui::layout {
namespace {

namespace wm = widget_metric;

enum class Plan {
  BuiltIn,
  VersionTwo,
  PresenceSix,
  PairForFontSize,
  StrayByte,
  ParagraphForNumberColumn,
  SecondFontAnswer,
  WidthWithDigits,
  TwentyOneDigits,
  EndlessAsking,
  ContentVersionTwo,
  ContentPresence,
  ContentStray,
  IntrinsicRepeat,
  IntrinsicKindFive,
  IntrinsicReservedWord,
  IntrinsicVersionTwo,
  IntrinsicPlanVersion,
  WrappedHeight77,
  WrappedPlanVersion,
  WrappedLimitedUnflagged,
  WrappedStrayGap,
  WrappedSkipWithWidth
};
Plan gPlan = Plan::BuiltIn;
int gCalls = 0, gContentCalls = 0, gIntrinsicCalls = 0, gWrappedCalls = 0;

float rf(const std::uint8_t* q, std::size_t at) { return getF(q + at); }

std::size_t answer(std::uint8_t* a, float v) {
  put32(a + wm::kPresenceAt, gPlan == Plan::PairForFontSize ? wm::kPair : wm::kValue);
  putF(a + (gPlan == Plan::PairForFontSize ? 12 : wm::kValueAt), v);
  if (gPlan == Plan::StrayByte) a[20] = 1;
  return wm::kResult;
}

std::size_t ask(std::uint8_t* a, std::uint32_t action, float font, std::uint32_t digits, float width = 0) {
  put32(a + wm::kPresenceAt, wm::kContinuation);
  putF(a + wm::kWidthLimitAt, width);
  put32(a + wm::kActionAt, action);
  putF(a + wm::kContinuationFontAt, font);
  put32(a + wm::kContinuationDigitsAt, digits);
  return wm::kResult;
}

namespace cc = control_content;

// The text field queries by the built-in rules: the trailing slot, the line layout and the
// content rectangle.
std::size_t contentRule(const std::uint8_t* q, std::uint8_t* a) {
  ++gContentCalls;
  std::memset(a, 0, cc::kResult);
  put32(a + cc::kVersionAt, gPlan == Plan::ContentVersionTwo ? 2 : 1);
  const std::uint32_t flags = get32(q + cc::kFieldFlagsAt);
  const bool mono = (flags & cc::kFieldMonospace) != 0;
  const float leading = rf(q, cc::kLeadingAt), trailing = rf(q, cc::kTrailingAt), font = rf(q, cc::kFontSizeAt);
  const float fx = rf(q, cc::kFrameAt), fy = rf(q, cc::kFrameAt + 4), fw = rf(q, cc::kFrameAt + 8),
              fh = rf(q, cc::kFrameAt + 12);
  const std::uint8_t kind = q[cc::kWidgetKindAt];
  switch (q[cc::kKindAt]) {
    case cc::kTrailingInset: {
      float inset = leading;
      if (mono) inset = 0;
      else if (kind == 38 || (kind == 37 && (flags & cc::kFieldHasText) != 0 && (flags & cc::kFieldDisabled) == 0))
        inset = leading + std::max(font - 4.0f, 8.0f);
      put32(a + cc::kPresenceAt, gPlan == Plan::ContentPresence ? 17 : 16);
      putF(a + cc::kFirstWordAt, inset);
      break;
    }
    case cc::kLineLayout: {
      const float lh = rf(q, cc::kLineHeightAt);
      std::uint32_t wrap = 0;
      if (mono) wrap = (flags & cc::kFieldNoWrap) != 0 ? 0 : 1;
      else if (kind == 39) wrap = 1;
      else if (kind == 36) wrap = fh >= 2.25f * lh ? 1 : 0;
      put32(a + cc::kPresenceAt, 48);
      putF(a + cc::kFirstWordAt, std::max(fw - leading - trailing, 1.0f));
      putF(a + cc::kSecondWordAt, lh);
      put32(a + cc::kWrapAt, wrap);
      break;
    }
    default: {
      const float v = rf(q, cc::kVerticalAt);
      const float aw = std::fabs(fw), ah = std::fabs(fh);
      const float r[4] = {fx + (fw < 0 ? fw : 0) + std::min(leading, aw), fy + (fh < 0 ? fh : 0) + std::min(v, ah),
                          std::max(aw - leading - trailing, 0.0f), std::max(ah - 2.0f * v, 0.0f)};
      put32(a + cc::kPresenceAt, 1);
      std::memcpy(a + cc::kGroupAt, r, 16);
      if (gPlan == Plan::ContentStray) a[cc::kWideAt] = 1;
      break;
    }
  }
  return cc::kResult;
}

namespace im = intrinsic_measurement;

// The intrinsic sizes of stacks, rows and columns by the built-in rules, from the children's
// sizes it asks for; widgets that measure as empty are 0 by 0.
std::size_t intrinsicRule(const std::uint8_t* q, std::uint8_t* a) {
  ++gIntrinsicCalls;
  std::memset(a, 0, im::kResult);
  put32(a + im::kVersionAt, gPlan == Plan::IntrinsicVersionTwo ? 2 : 1);
  if (gPlan == Plan::IntrinsicKindFive) put32(a + im::kKindAt, 5);
  if (gPlan == Plan::IntrinsicReservedWord) put32(a + im::kReservedAt, 1);
  const std::uint8_t* m = q + im::kMetricsAt;
  const std::uint8_t kind = m[wm::kKindAt];
  const std::uint32_t n = get32(q + im::kCountAt), depth = get32(q + im::kDepthAt);
  const float minW = rf(m, wm::kMinimumAt), minH = rf(m, wm::kMinimumAt + 4);
  const float left = rf(m, wm::kPaddingAt), right = rf(m, wm::kPaddingAt + 4), top = rf(m, wm::kPaddingAt + 8),
              bottom = rf(m, wm::kPaddingAt + 12);
  auto done = [&](float w, float h) {
    putF(a + im::kWidthAt, w);
    putF(a + im::kHeightAt, h);
    return im::kResult;
  };
  if ((get32(m + wm::kFlagsAt) & wm::kMeasuresEmpty) != 0) return done(0, 0);
  auto zeroFloor = [&] { return done(std::max(minW, 0.0f), std::max(minH, 0.0f)); };
  auto padded = [&](float w, float h) { return done(std::max(right + left + w, minW), std::max(bottom + top + h, minH)); };
  const std::uint8_t* states = q + im::kChildrenAt + n * im::kEntry;
  auto e = [&](std::uint32_t i) { return q + im::kChildrenAt + i * im::kEntry; };
  auto flow = [&](std::uint32_t i) { return (get32(e(i) + im::kChildFlagsAt) & 1u) != 0; };
  // The first in-flow child without a size is asked for; otherwise every outer size is known.
  for (std::uint32_t i = 0; i < n && depth < 32; ++i) {
    if (!flow(i) || get32(states + 4 * i) != im::kNothing) continue;
    put32(a + im::kKindAt, gPlan == Plan::IntrinsicRepeat ? im::kChildHeight : im::kChildSize);
    put32(a + im::kChildAt, i);
    return im::kResult;
  }
  auto outer = [&](std::uint32_t i, float& w, float& h) {
    const float* d = reinterpret_cast<const float*>(e(i) + im::kDeclaredAt);  // width, height, limits
    float dv[6];
    std::memcpy(dv, d, sizeof dv);
    const float ew = std::max(rf(e(i), im::kChildSizeAt), std::max(dv[0], 0.0f));
    const float eh = std::max(rf(e(i), im::kChildSizeAt + 4), std::max(dv[1], 0.0f));
    w = std::max(dv[2], dv[4] > 0 ? std::min(ew, dv[4]) : ew);
    h = std::max(dv[3], dv[5] > 0 ? std::min(eh, dv[5]) : eh);
  };
  const bool layered = kind == 0 || kind == 15 || kind == 16 || kind == 22 || kind == 23;
  const bool row = kind == 1 || (kind >= 8 && kind <= 13) || kind == 63;
  if (layered || row || kind == 2) {
    if (depth >= 32) return zeroFloor();
    std::uint32_t count = 0;
    float w = 0, h = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (!flow(i)) continue;
      float cw, ch;
      outer(i, cw, ch);
      const std::uint8_t* d = e(i);
      if (row && (get32(d + im::kChildFlagsAt) & 2u) != 0 && !(rf(d, im::kDeclaredAt) > 0)) {
        const float thickness = std::min(cw, ch);
        cw = std::max(rf(d, im::kLimitsAt), thickness);
        ch = std::max(rf(d, im::kLimitsAt + 4), thickness);
      }
      ++count;
      if (layered) {
        w = std::max(w, cw);
        h = std::max(h, ch);
      } else if (row) {
        w += cw;
        h = std::max(h, ch);
      } else {
        h += ch;
        w = std::max(w, cw);
      }
    }
    if (count == 0) return zeroFloor();
    if (layered) return padded(w, h);
    const float spacing = rf(m, wm::kSpacingAt);
    float gap = std::max(spacing, 0.0f);
    if (kind == 9 && (q[im::kFlagsAt] & 16u) != 0 && !(spacing > 0)) gap = std::max(rf(q, im::kStackGapAt), 0.0f);
    if (kind == 12 && m[wm::kPanelThemeAt] != 0 && !(spacing > 0)) gap = std::max(rf(q, im::kPanelGapAt), 0.0f);
    if (row) w += gap * static_cast<float>(count - 1);
    else h += gap * static_cast<float>(count - 1);
    return padded(w, h);
  }
  ADD_FAILURE() << "kind " << int(kind) << " is not in the fixture";
  return done(0, 0);
}

namespace wp = wrapped_plan;

float larger(float a, float b) { return a > b ? a : b; }
float smaller(float a, float b) { return a < b ? a : b; }

// A widget's height at a width by the built-in rules, from the wrapped plan's request alone: the
// final height where no child needs measuring, else the plan of child measurements.
std::size_t wrappedPlanRule(const std::uint8_t* q, std::uint8_t* a) {
  ++gWrappedCalls;
  const std::uint32_t n = get32(q + wp::kCountAt), depth = get32(q + wp::kDepthAt);
  const std::size_t size = wp::kResultHeader + wp::kRecord * n;
  std::memset(a, 0, size);
  put32(a + wp::kVersionAt, gPlan == Plan::WrappedPlanVersion ? 2 : 1);
  const std::uint8_t kind = q[wp::kKindAt], flags = q[wp::kFlagsAt];
  const bool on = (flags & 1u) != 0, virtualized = (flags & 2u) != 0, label = (flags & 4u) != 0,
             spans = (flags & 8u) != 0, children = (flags & 16u) != 0;
  const float minH = rf(q, wp::kLimitsAt + 4), maxH = rf(q, wp::kLimitsAt + 12);
  const float top = rf(q, wp::kPaddingAt), right = rf(q, wp::kPaddingAt + 4), bottom = rf(q, wp::kPaddingAt + 8),
              left = rf(q, wp::kPaddingAt + 12);
  auto height = [&](float h) {
    a[wp::kModeAt] = wp::kHeight;
    putF(a + wp::kValueAt, h);
    if (gPlan == Plan::WrappedStrayGap) putF(a + wp::kGapAt, 1);
    return size;
  };
  if (gPlan == Plan::WrappedHeight77) return height(77);
  if (const float declared = rf(q, wp::kDeclaredHeightAt); declared > 0) {
    return height(larger(larger(minH, 0.0f), maxH > 0 ? smaller(declared, maxH) : declared));
  }
  if (depth >= 32) {
    a[wp::kModeAt] = wp::kIntrinsic;
    return size;
  }
  const float cw = larger(rf(q, wp::kWidthAt) - left - right, 0.0f);
  auto entry = [&](std::uint32_t k) { return q + wp::kHeader + wp::kEntry * k; };
  auto measure = [&](std::uint32_t k, std::uint32_t how, float width) {
    put32(a + wp::kResultHeader + wp::kRecord * k + wp::kHowAt, how);
    putF(a + wp::kResultHeader + wp::kRecord * k + wp::kRecordWidthAt, width);
  };
  auto declaredOr = [&](std::uint32_t k, float width) {
    const float d = rf(entry(k), wp::kChildWidthAt);
    return d > 0 ? d : width;
  };
  auto plan = [&](std::uint8_t combine, float lead, float gap, float floor) {
    a[wp::kModeAt] = wp::kChildren;
    a[wp::kCombineAt] = combine;
    putF(a + wp::kValueAt, lead);
    putF(a + wp::kGapAt, gap);
    putF(a + wp::kFloorAt, floor);
    if (gPlan == Plan::WrappedLimitedUnflagged && n != 0) measure(0, wp::kAtLimitedWidth, cw);
    if (gPlan == Plan::WrappedSkipWithWidth && n != 0) measure(0, wp::kSkip, 5);
    return size;
  };
  const float none = -INFINITY;
  const bool layered = kind == 0 || kind == 15 || kind == 16 || kind == 18 || kind == 22 || kind == 23;
  const bool rows = kind == 1 || (kind >= 8 && kind <= 13) || kind == 43 || (kind == 44 && !spans && children);
  const bool columns = kind == 2 || kind == 4 || kind == 5 || kind == 7 || kind == 24 || kind == 25;
  if (layered) {
    for (std::uint32_t k = 0; k < n; ++k) measure(k, wp::kAtWidth, declaredOr(k, cw));
    return plan(wp::kLargest, 0, 0, none);
  }
  if (rows) {
    for (std::uint32_t k = 0; k < n; ++k) measure(k, wp::kAtRowWidth, cw);
    return plan(wp::kLargest, 0, 0, none);
  }
  if (columns && !virtualized) {
    for (std::uint32_t k = 0; k < n; ++k) {
      if ((get32(entry(k) + wp::kChildFlagsAt) & wp::kLimitedTo80) != 0) measure(k, wp::kAtLimitedWidth, cw);
      else measure(k, wp::kAtWidth, declaredOr(k, cw));
    }
    return plan(wp::kSum, 0, larger(rf(q, wp::kSpacingAt), 0.0f), none);
  }
  if (kind == 14) {
    if (on) {
      for (std::uint32_t k = 0; k < n; ++k) measure(k, wp::kAtWidth, declaredOr(k, cw));
    }
    return plan(wp::kLargest, rf(q, wp::kLeadAt), larger(rf(q, wp::kSpacingAt), 0.0f), none);
  }
  if (kind == 17) {
    const float inner = label ? larger(cw - rf(q, wp::kIconAt) - rf(q, wp::kIconGapAt), 0.0f) : cw;
    for (std::uint32_t k = 0; k < n; ++k) measure(k, wp::kAtWidth, declaredOr(k, inner));
    return plan(wp::kLargest, label ? rf(q, wp::kLeadAt) : 0.0f, label ? rf(q, wp::kLabelGapAt) : 0.0f,
                rf(q, wp::kPanelMinimumAt) - top - bottom);
  }
  if ((kind == 26 || kind == 44) && spans) {
    a[wp::kModeAt] = wp::kRichText;
    putF(a + wp::kValueAt, cw);
    return size;
  }
  a[wp::kModeAt] = wp::kIntrinsic;
  return size;
}

// A widget metric owner by the built-in rules, reading the theme from the request.
std::size_t builtInOwner(const void* request, std::size_t, void* out, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(out);
  std::uint16_t op;
  std::memcpy(&op, q, 2);
  if (op == cc::kOperation) return contentRule(q, a);
  if (op == im::kOperation) return intrinsicRule(q, a);
  if (op == wp::kProgram) return wrappedPlanRule(q, a);
  if (op == intrinsic_plan::kProgram) {
    // The outer size: the intrinsic or declared size, held to the maximum, raised to the minimum.
    namespace ip = intrinsic_plan;
    float f[8];
    std::memcpy(f, q + ip::kIntrinsicAt, sizeof f);
    const float ew = std::max(f[0], std::max(f[2], 0.0f)), eh = std::max(f[1], std::max(f[3], 0.0f));
    std::memset(a, 0, ip::kResult);
    put32(a, gPlan == Plan::IntrinsicPlanVersion ? 2 : 1);
    putF(a + 4, std::max(f[4], f[6] > 0 ? std::min(ew, f[6]) : ew));
    putF(a + 8, std::max(f[5], f[7] > 0 ? std::min(eh, f[7]) : eh));
    return ip::kResult;
  }
  ++gCalls;
  std::memset(a, 0, wm::kResult);
  put32(a + wm::kVersionAt, gPlan == Plan::VersionTwo ? 2 : 1);
  if (gPlan == Plan::PresenceSix) {
    put32(a + wm::kPresenceAt, 6);
    return wm::kResult;
  }
  const std::uint8_t code = q[wm::kCodeAt], cls = q[wm::kSizeClassAt], kind = q[wm::kKindAt];
  const float density = densityScale(q[wm::kDensityAt]);
  const float arg = rf(q, wm::kArgumentAt);
  const std::uint32_t flags = get32(q + wm::kFlagsAt);
  auto classPad = [&](float p) {
    if (cls == 1) p = std::max(p - rf(q, wm::kGapsAt + 12), 0.0f);
    else if (cls == 2) p += rf(q, wm::kGapsAt + 12);
    return p * density;
  };
  if (gPlan == Plan::EndlessAsking) {
    if ((flags & wm::kParagraphAnswered) == 0) return ask(a, wm::kParagraph, 10, 0, 100);
    return ask(a, wm::kDigits, 10, 2);
  }
  switch (code) {
    case kMetricFontSize:
      if (kind == 26 && cls == 4) return answer(a, rf(q, wm::kFontSizesAt + 12));
      if (kind == 26 && cls >= 5) return answer(a, rf(q, wm::kDisplayFontSizeAt));
      return answer(a, fontSizeBySizeClass(rf(q, wm::kFontSizesAt), cls));
    case kMetricSmallFontSize: return answer(a, fontSizeBySizeClass(rf(q, wm::kFontSizesAt + 4), cls));
    case kMetricLineHeight: return answer(a, 1.25f * arg);
    case kMetricNumberColumn: {
      const std::uint32_t low = get32(q + wm::kDigitsAt);
      if (low == 0 && (flags & wm::kColumnShown) == 0) return answer(a, 0);
      if (gPlan == Plan::ParagraphForNumberColumn) return ask(a, wm::kParagraph, 10, 0, 50);
      if (gPlan == Plan::WidthWithDigits) return ask(a, wm::kDigits, 10, 3, 50);
      if (gPlan == Plan::TwentyOneDigits) return ask(a, wm::kDigits, 10, 21);
      if ((flags & wm::kFontAnswered) == 0 || gPlan == Plan::SecondFontAnswer) {
        const std::uint32_t digits = low == 0 ? 1 : std::clamp<std::uint32_t>(low, 3, 20);
        float size = fontSizeBySizeClass(rf(q, wm::kFontSizesAt), cls);
        if (kind == 26 && cls == 4) size = rf(q, wm::kFontSizesAt + 12);
        if (kind == 26 && cls == 5) size = rf(q, wm::kDisplayFontSizeAt);
        return ask(a, wm::kDigits, size, digits);
      }
      return answer(a, rf(q, wm::kTextWidthAt) + 12.0f);
    }
    case kMetricControlHeight: {
      const float h = cls == 1 ? rf(q, wm::kControlHeightsAt) : cls == 2 ? rf(q, wm::kControlHeightsAt + 8)
                                                                         : rf(q, wm::kControlHeightsAt + 4);
      return answer(a, h * density);
    }
    case kMetricClassPadding: return answer(a, classPad(arg));
    case kMetricPanelPadding: return answer(a, classPad(rf(q, wm::kSpacesAt + 8)));
    case kMetricThemePanelPadding: return answer(a, std::max(rf(q, wm::kPillAt + 12), 0.0f) * density);
    case kMetricScaled: return answer(a, arg * density * sizeClassScale(cls));
    case kMetricDensityScaled: return answer(a, arg * density);
    case kMetricWholeWidget: put32(a + wm::kPresenceAt, wm::kNoAnswer); return wm::kResult;
    default: ADD_FAILURE() << "metric " << int(code) << " is not asked by layout"; return wm::kResult;
  }
}

WidgetNode widget(std::uint8_t kind, std::uint8_t sizeClass = 0, const char* label = "") {
  WidgetNode w{};
  w.kind = kind;
  w.sizeClass = sizeClass;
  w.label = label;
  w.labelLength = std::strlen(label);
  return w;
}

// A box of the given frame that measures as empty: the intrinsic sizes the plans ask for are
// those of its limits.
WidgetNode emptyBox(float w, float h) {
  WidgetNode b = widget(28);
  b.measuresEmpty = 1;
  b.frame.width = w;
  b.frame.height = h;
  return b;
}

// A paragraph of 160 bytes whose height depends on the width it gets; it measures as empty, so
// the intrinsic sizes the plans ask for stay those of boxes. The node points into the holder.
struct WideParagraph {
  std::string text = std::string(160, 'x');
  TextRun run{};
  WidgetNode node = widget(26);
  WideParagraph() {
    run.text = text.data();
    run.length = text.size();
    run.scale = 1;
    node.measuresEmpty = 1;
    node.spans = &run;
    node.spanCount = 1;
  }
  WideParagraph(const WideParagraph&) = delete;
  WideParagraph& operator=(const WideParagraph&) = delete;
};

std::string frames(const WidgetNode& root, const LayoutContext& c) {
  std::vector<WidgetNode> nodes(256);
  std::uint64_t count = 0;
  const LayoutResult r = layoutWidget(root, {0, 0, 640, 2000}, ParentLink{0, 0}, 0, NodeArray{nodes.data(), 256, &count}, c);
  std::string out = std::to_string(static_cast<int>(r.status)) + "\n";
  for (std::uint64_t i = 0; i < count; ++i) {
    const WidgetRect f = nodes[i].layoutFrame;
    out += std::to_string(nodes[i].kind) + " " + std::to_string(f.x) + " " + std::to_string(f.y) + " " +
           std::to_string(f.width) + " " + std::to_string(f.height) + "\n";
  }
  return out;
}

class WidgetMetricHook : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gPlan = Plan::BuiltIn;
    gCalls = gContentCalls = gIntrinsicCalls = gWrappedCalls = 0;
  }
};

TEST_F(WidgetMetricHook, TheLayoutIsPinned) {
  static_assert(wm::kOperation == 288 && wm::kRequest == 224 && wm::kResult == 32);
  static_assert(wm::kCodeAt == 2 && wm::kAbsentMaskAt == 3 && wm::kSizeClassAt == 4 && wm::kDensityAt == 5 &&
                wm::kPanelThemeAt == 6 && wm::kKindAt == 7 && wm::kFloatMaskAt == 8 && wm::kFlagsAt == 12 &&
                wm::kArgumentAt == 16 && wm::kFontSizesAt == 20 && wm::kDisplayFontSizeAt == 36 &&
                wm::kOverlayTitleFontSizeAt == 40 && wm::kControlHeightsAt == 44 && wm::kButtonAt == 56 &&
                wm::kGapsAt == 76 && wm::kPillAt == 92 && wm::kSpacesAt == 108 && wm::kPixelScaleAt == 124 &&
                wm::kFrameAt == 128 && wm::kTextWidthAt == 144 && wm::kParagraphHeightAt == 148 &&
                wm::kPaddingAt == 152 && wm::kNumberColumnAt == 168 && wm::kRunScaleAt == 172 &&
                wm::kDigitsAt == 176 && wm::kChildCountAt == 180 && wm::kMinimumAt == 188 && wm::kSpacingAt == 196);
  static_assert(intrinsic_plan::kProgram == 6 && intrinsic_plan::kRequest == 96 && intrinsic_plan::kPurposeAt == 1 &&
                intrinsic_plan::kIntrinsicAt == 8 && intrinsic_plan::kDeclaredAt == 16 && intrinsic_plan::kLimitsAt == 24 &&
                intrinsic_plan::kResult == 12);
  static_assert(im::kOperation == 289 && im::kNanProbeAt == 2 && im::kFlagsAt == 3 && im::kDepthAt == 4 &&
                im::kResultSizeAt == 8 && im::kCountAt == 12 && im::kAnsweredAt == 16 && im::kTextWidthAt == 20 &&
                im::kWholeAt == 24 && im::kStackGapAt == 32 && im::kPanelGapAt == 36 && im::kColumnsAt == 40 &&
                im::kColumnsFloatAt == 48 && im::kColumnsLessOneAt == 52 && im::kSpaceXlAt == 56 &&
                im::kMetricsAt == 64 && im::kChildrenAt == 288 && im::kEntry == 40 && im::kChildFlagsAt == 0 &&
                im::kChildSizeAt == 4 && im::kDeclaredAt == 12 && im::kLimitsAt == 20 && im::kChildHeightAt == 36 &&
                im::kResult == 32 && im::kVersionAt == 0 && im::kKindAt == 4 && im::kChildAt == 8 &&
                im::kWidthAt == 12 && im::kHeightAt == 16 && im::kFontSizeAt == 20 && im::kConstraintAt == 24 &&
                im::kReservedAt == 28);
  static_assert(cc::kOperation == 286 && cc::kRequest == 128 && cc::kResult == 80 && cc::kKindAt == 2 &&
                cc::kThreeAt == 3 && cc::kFlagByteAt == 4 && cc::kFrameAt == 8 && cc::kLeadingAt == 24 &&
                cc::kTrailingAt == 28 && cc::kFontSizeAt == 32 && cc::kPixelScaleAt == 36 && cc::kPixelSnapAt == 40 &&
                cc::kWidgetKindAt == 41 && cc::kSizeClassAt == 42 && cc::kDensityAt == 43 && cc::kVerticalAt == 44 &&
                cc::kLineHeightAt == 48 && cc::kSpaceSmAt == 52 && cc::kSpaceMdAt == 56 && cc::kFloatMaskAt == 60 &&
                cc::kFieldFlagsAt == 64 && cc::kVersionAt == 0 && cc::kPresenceAt == 4 && cc::kGroupAt == 8 &&
                cc::kWideAt == 56 && cc::kFirstWordAt == 64 && cc::kSecondWordAt == 68 && cc::kWrapAt == 72 &&
                cc::kZeroAt == 76);
  static_assert(wm::kVersionAt == 0 && wm::kPresenceAt == 4 && wm::kValueAt == 8 && wm::kWidthLimitAt == 12 &&
                wm::kActionAt == 20 && wm::kContinuationFontAt == 24 && wm::kContinuationDigitsAt == 28);
  // The request carries the theme where the table puts it.
  LayoutContext c = defaultLayoutContext();
  c.spaceXs = 3;
  c.pixelScale = 2;
  WidgetNode w = widget(26, 2, "ab");
  w.padding = {1, 2, 3, 4};
  w.numberColumn = 0x85;
  std::uint8_t q[wm::kRequest];
  collectWidgetMetrics(q, 19, w, c, 7.5f);
  EXPECT_EQ(get32(q), 288u | (19u << 16) | (3u << 24));
  EXPECT_EQ(q[wm::kSizeClassAt], 2);
  EXPECT_EQ(q[wm::kKindAt], 26);
  EXPECT_EQ(get32(q + wm::kFlagsAt), wm::kHasText | wm::kColumnShown);
  EXPECT_EQ(rf(q, wm::kArgumentAt), 7.5f);
  EXPECT_EQ(rf(q, wm::kSpacesAt + 12), 3.0f);
  EXPECT_EQ(rf(q, wm::kPixelScaleAt), 2.0f);
  EXPECT_EQ(rf(q, wm::kPaddingAt), 4.0f) << "left first";
  EXPECT_EQ(rf(q, wm::kPaddingAt + 8), 1.0f) << "then top";
  EXPECT_EQ(get32(q + wm::kDigitsAt), 5u);
}

TEST_F(WidgetMetricHook, ABuiltInRuleOwnerLaysTheFixtureTreesOutToTheSameFrames) {
  std::vector<WidgetNode> controls;
  for (std::uint8_t kind = 26; kind <= 62; ++kind) {
    for (const int size : {0, 1, 2, 4, 5}) {
      const auto cls = static_cast<std::uint8_t>(size);
      WidgetNode w = widget(kind, cls, "Label text");
      w.icon = kind % 3 == 0 ? 1 : 0;
      if (kind == 26 || kind == 36) w.numberColumn = cls == 0 ? 0x80 : static_cast<std::uint8_t>(2 + cls * 6);
      controls.push_back(w);
    }
  }
  const std::vector<WidgetNode> body = {widget(28, 0, "x"), widget(30, 1, "y")};
  WidgetNode panel = widget(17, 1, "Panel");
  panel.children = body.data();
  panel.childCount = body.size();
  controls.push_back(panel);
  WidgetNode expander = widget(14, 2, "More");
  expander.children = body.data();
  expander.childCount = body.size();
  controls.push_back(expander);
  WidgetNode column = widget(2);
  column.children = controls.data();
  column.childCount = controls.size();
  const std::vector<WidgetNode> rowKids = {widget(42, 0, "chip"), widget(12), widget(29, 2, "b")};
  WidgetNode row = widget(12);
  row.children = rowKids.data();
  row.childCount = rowKids.size();
  const std::vector<WidgetNode> top = {column, row};
  WidgetNode root = widget(2);
  root.children = top.data();
  root.childCount = top.size();
  for (const int density : {0, 1, 2}) {
    for (const int panelTheme : {0, 1}) {
      SCOPED_TRACE(std::to_string(density) + " " + std::to_string(panelTheme));
      LayoutContext plain = defaultLayoutContext();
      plain.density = static_cast<std::uint8_t>(density);
      plain.panelTheme = static_cast<std::uint8_t>(panelTheme);
      plain.panelPadding = 6;
      LayoutContext owned = plain;
      owned.widgetMetricOwner = reinterpret_cast<const void*>(builtInOwner);
      EXPECT_EQ(frames(root, owned), frames(root, plain));
    }
  }
  EXPECT_GT(gCalls, 1000);
}

TEST_F(WidgetMetricHook, BrokenAnswersEndTheProcess) {
  struct Case {
    Plan plan;
    std::uint8_t code;
    const char* text;
  };
  const Case cases[] = {{Plan::VersionTwo, 1, "^invalid compiled widget metric length\n"},
                        {Plan::PresenceSix, 1, "^invalid compiled widget metric presence\n"},
                        {Plan::PairForFontSize, 1, "^invalid compiled widget metric operation result\n"},
                        {Plan::StrayByte, 1, "^invalid compiled absent widget metric fields\n"},
                        {Plan::ParagraphForNumberColumn, 7, "^invalid widget paragraph continuation\n"},
                        {Plan::SecondFontAnswer, 7, "^invalid widget font continuation\n"},
                        {Plan::WidthWithDigits, 7, "^invalid absent measurement width\n"},
                        {Plan::TwentyOneDigits, 7, "^invalid widget measurement descriptor\n"},
                        {Plan::EndlessAsking, 9, "^incomplete widget metric measurement\n"}};
  LayoutContext c = defaultLayoutContext();
  c.widgetMetricOwner = reinterpret_cast<const void*>(builtInOwner);
  WidgetNode w = widget(26, 0, "12");
  w.numberColumn = 4;
  for (const Case& k : cases) {
    gPlan = k.plan;
    EXPECT_DEATH((void)askWidgetMetric(k.code, w, c, 0), k.text);
  }
  EXPECT_DEATH((void)askWidgetMetric(1, w, defaultLayoutContext(), 0), "^missing widget metric owner\n");
}

TEST_F(WidgetMetricHook, ABuiltInRuleOwnerGivesTextFieldsTheBuiltInGeometry) {
  std::vector<WidgetNode> fields;
  for (std::uint8_t kind = 35; kind <= 39; ++kind) {
    for (const char* label : {"", "some text to wrap in a field", "line\nbreaks\rhere"}) {
      WidgetNode w = widget(kind, static_cast<std::uint8_t>(kind % 3), label);
      w.frame = {5, 6, 160, kind == 36 ? 60.0f : 30.0f};
      fields.push_back(w);
      w.disabled = 1;
      fields.push_back(w);
      w.disabled = 0;
      w.monospace = 1;
      w.numberColumn = 4;
      fields.push_back(w);
      w.noWrap = 1;
      w.frame = {100, 50, -120, -40};
      fields.push_back(w);
    }
  }
  LayoutContext plain = defaultLayoutContext();
  LayoutContext owned = plain;
  owned.widgetMetricOwner = reinterpret_cast<const void*>(builtInOwner);
  for (const WidgetNode& w : fields) {
    SCOPED_TRACE(std::to_string(w.kind) + " " + std::string(w.label, w.labelLength));
    const float size = textFieldFontSize(w, plain);
    ASSERT_EQ(textFieldFontSize(w, owned), size);
    const float leading = textFieldLeadingInset(w, plain);
    ASSERT_EQ(textFieldLeadingInset(w, owned), leading);
    EXPECT_EQ(textFieldTrailingInset(w, owned, size, leading), textFieldTrailingInset(w, plain, size, leading));
    const TextFieldLayout a = textFieldLayout(w, owned, size, leading), b = textFieldLayout(w, plain, size, leading);
    EXPECT_EQ(a.wrapWidth, b.wrapWidth);
    EXPECT_EQ(a.lineHeight, b.lineHeight);
    EXPECT_EQ(a.wrapMode, b.wrapMode);
    const WidgetRect ra = computeWidgetContentSize(w, owned, a, size, leading);
    const WidgetRect rb = computeWidgetContentSize(w, plain, b, size, leading);
    EXPECT_EQ(std::to_string(ra.x) + std::to_string(ra.y) + std::to_string(ra.width) + std::to_string(ra.height),
              std::to_string(rb.x) + std::to_string(rb.y) + std::to_string(rb.width) + std::to_string(rb.height));
    EXPECT_EQ(controlIntrinsicHeight(w, owned), controlIntrinsicHeight(w, plain));
    EXPECT_EQ(controlIntrinsicWidth(w, owned), controlIntrinsicWidth(w, plain));
  }
  EXPECT_GT(gContentCalls, 300);
}

TEST_F(WidgetMetricHook, BrokenControlContentAnswersEndTheProcess) {
  LayoutContext owned = defaultLayoutContext();
  owned.widgetMetricOwner = reinterpret_cast<const void*>(builtInOwner);
  WidgetNode w = widget(37, 0, "x");
  w.frame = {0, 0, 100, 30};
  struct Case {
    Plan plan;
    const char* text;
  };
  const Case cases[] = {{Plan::ContentVersionTwo, "^invalid compiled control content result\n"},
                        {Plan::ContentPresence, "^invalid compiled control content presence\n"},
                        {Plan::ContentStray, "^invalid compiled absent control content\n"}};
  for (const Case& c : cases) {
    gPlan = c.plan;
    EXPECT_DEATH(
        {
          const TextFieldLayout l = textFieldLayout(w, owned, 14, 12);
          (void)computeWidgetContentSize(w, owned, l, 14, 12);
        },
        c.text);
  }
  std::uint8_t q[cc::kRequest] = {};
  EXPECT_DEATH((void)resolveControlContent(q, nullptr), "^missing control content owner\n");
}

TEST_F(WidgetMetricHook, ABuiltInRuleMeasurementProgramMeasuresStacksRowsAndColumns) {
  const auto box = emptyBox;
  WidgetNode separator = widget(53);
  separator.measuresEmpty = 1;
  separator.frame.height = 3;
  separator.minWidth = 2;
  WidgetNode limited = box(80, 12);
  limited.maxWidth = 50;
  limited.minHeight = 15;
  WidgetNode pinned = box(500, 500);
  pinned.anchored = 1;
  const std::vector<WidgetNode> leaves = {box(20, 10), separator, limited, pinned, box(0, 0)};
  std::vector<WidgetNode> containers;
  for (const std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{9}, std::uint8_t{12}}) {
    WidgetNode c = widget(kind);
    c.children = leaves.data();
    c.childCount = leaves.size();
    c.spacing = kind == 9 || kind == 12 ? 0.0f : 4.0f;
    c.padding = {1, 2, 3, 4};
    c.minWidth = kind == 2 ? 90.0f : 0.0f;
    containers.push_back(c);
  }
  containers.push_back(widget(1));
  WidgetNode column = widget(2);
  column.children = containers.data();
  column.childCount = containers.size();
  column.spacing = 6;
  std::vector<WidgetNode> chain(34, widget(0));
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    chain[i].children = &chain[i + 1];
    chain[i].childCount = 1;
  }
  chain.back() = box(7, 7);
  for (const int theme : {0, 1}) {
    LayoutContext plain = defaultLayoutContext();
    plain.stackGapTheme = plain.panelTheme = static_cast<std::uint8_t>(theme);
    plain.stackGap = 9;
    plain.panelGap = 5;
    LayoutContext hooked = plain;
    hooked.measurementHook = reinterpret_cast<const void*>(builtInOwner);
    std::vector<const WidgetNode*> asked = {&column, &chain[0], &chain[5]};
    for (const WidgetNode& c : containers) asked.push_back(&c);
    for (const WidgetNode* w : asked) {
      for (const std::uint64_t depth : {0ull, 31ull, 32ull}) {
        const Size a = measureIntrinsicSize(*w, hooked, depth), b = measureIntrinsicSize(*w, plain, depth);
        EXPECT_EQ(a.width, b.width) << int(w->kind) << " " << depth;
        EXPECT_EQ(a.height, b.height) << int(w->kind) << " " << depth;
        const Size oa = measureOuterSize(*w, hooked, depth), ob = measureOuterSize(*w, plain, depth);
        EXPECT_EQ(oa.width, ob.width);
        EXPECT_EQ(oa.height, ob.height);
      }
    }
    EXPECT_EQ(frames(column, hooked), frames(column, plain));
  }
  EXPECT_GT(gIntrinsicCalls, 100);
  gPlan = Plan::IntrinsicRepeat;
  LayoutContext hooked = defaultLayoutContext();
  hooked.measurementHook = reinterpret_cast<const void*>(builtInOwner);
  EXPECT_DEATH((void)measureIntrinsicSize(containers[1], hooked, 0), "^invalid intrinsic child continuation\n");
  gPlan = Plan::IntrinsicPlanVersion;
  EXPECT_DEATH((void)measureOuterSize(limited, hooked, 0), "^invalid compiled intrinsic plan\n");
  for (const Plan broken : {Plan::IntrinsicVersionTwo, Plan::IntrinsicKindFive, Plan::IntrinsicReservedWord}) {
    gPlan = broken;
    EXPECT_DEATH((void)measureIntrinsicSize(containers[1], hooked, 0), "^invalid intrinsic measurement result\n");
  }
}

TEST_F(WidgetMetricHook, ABuiltInRuleWrappedPlanMeasuresHeightsAtAWidth) {
  const auto box = emptyBox;
  const WideParagraph wide;
  const WidgetNode paragraph = wide.node;
  auto parentOf = [](std::uint8_t kind, const std::vector<WidgetNode>& kids, const char* label = "") {
    WidgetNode p = widget(kind, 0, label);
    p.children = kids.data();
    p.childCount = kids.size();
    return p;
  };
  const std::vector<WidgetNode> wideKids = {box(600, 10), paragraph};
  WidgetNode pinned = box(30, 300);
  pinned.anchored = 1;
  WidgetNode weighted = paragraph;
  weighted.weight = 1;
  std::vector<WidgetNode> columnKids = {paragraph, parentOf(15, wideKids), box(0, 12), pinned, box(40, 0)};
  std::vector<WidgetNode> rowKids = {box(50, 30), weighted, pinned};
  const std::vector<WidgetNode> panelKids = {paragraph, box(20, 9)};
  struct Case {
    const char* name;
    WidgetNode widget;
    std::uint64_t depth = 0;
  };
  std::vector<Case> cases;
  WidgetNode column = parentOf(2, columnKids);
  column.spacing = 8;
  column.padding = {4, 4, 4, 4};
  column.maxHeight = 500;
  cases.push_back({"a column, its kind-15 child held to 80 %", column});
  WidgetNode held = column;
  held.maxHeight = 60;
  cases.push_back({"a column held to its maximum height", held});
  WidgetNode row = parentOf(1, rowKids);
  row.spacing = 10;
  cases.push_back({"a row sharing its width by weight", row});
  cases.push_back({"layered children at their declared widths", parentOf(0, panelKids)});
  WidgetNode expander = parentOf(14, panelKids);
  expander.spacing = 6;
  expander.padding = {2, 2, 2, 2};
  cases.push_back({"a collapsed expander", expander});
  expander.expanded = 1;
  cases.push_back({"an open expander", expander});
  WidgetNode titled = parentOf(17, panelKids, "Title");
  titled.padding = {3, 3, 3, 3};
  cases.push_back({"a titled panel under its label", titled});
  cases.push_back({"a titled panel without a label", parentOf(17, panelKids)});
  cases.push_back({"a titled panel without children", parentOf(17, {}, "Title")});
  WidgetNode rich = paragraph;
  rich.measuresEmpty = 0;
  rich.padding = {1, 2, 3, 4};
  cases.push_back({"rich text", rich});
  WidgetNode declared = column;
  declared.frame.height = 40;
  declared.maxHeight = 30;
  cases.push_back({"a declared height held to the maximum", declared});
  cases.push_back({"a column at the depth limit", column, 32});
  WidgetNode virtualRows = column;
  virtualRows.virtualized = 1;
  cases.push_back({"a virtualised column", virtualRows});
  cases.push_back({"a kind without a rule", box(0, 0)});
  LayoutContext plain = defaultLayoutContext();
  LayoutContext hooked = plain;
  hooked.measurementHook = reinterpret_cast<const void*>(builtInOwner);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const float width : {500.0f, 260.0f, 90.0f}) {
      EXPECT_EQ(measureHeightForWidth(c.widget, hooked, c.depth, width),
                measureHeightForWidth(c.widget, plain, c.depth, width))
          << width;
    }
  }
  // The 80 % hold decides: without it the held child's paragraph takes a line less.
  std::vector<WidgetNode> freeKids = columnKids;
  freeKids[1].sizingMode = 4;
  WidgetNode free = column;
  free.children = freeKids.data();
  EXPECT_LT(measureHeightForWidth(free, hooked, 0, 500), measureHeightForWidth(column, hooked, 0, 500));
  EXPECT_GT(gWrappedCalls, 3 * static_cast<int>(cases.size()));
  const int before = gWrappedCalls;
  EXPECT_EQ(frames(column, hooked), frames(column, plain));
  EXPECT_GE(gWrappedCalls, before);

  // The plan's answer is the height: a program that answers 77 is taken at its word.
  gPlan = Plan::WrappedHeight77;
  EXPECT_EQ(measureHeightForWidth(column, hooked, 0, 500), 77.0f);
  // A wrapped-measurement hook takes precedence: the plan is asked only without one.
  gWrappedCalls = 0;
  LayoutContext both = hooked;
  both.wrappedMeasurementHook = reinterpret_cast<const void*>(+[](const void*, std::size_t, void* out, std::size_t) {
    std::memset(out, 0, 32);
    put32(static_cast<std::uint8_t*>(out), 1);
    putF(static_cast<std::uint8_t*>(out) + 12, 5.0f);
    return std::size_t{32};
  });
  EXPECT_EQ(measureHeightForWidth(column, both, 0, 500), 5.0f);
  EXPECT_EQ(gWrappedCalls, 0);
}

TEST_F(WidgetMetricHook, BrokenWrappedPlansEndTheProcess) {
  const std::vector<WidgetNode> kids = {widget(28), widget(28)};
  WidgetNode column = widget(2);
  column.children = kids.data();
  column.childCount = kids.size();
  LayoutContext hooked = defaultLayoutContext();
  hooked.measurementHook = reinterpret_cast<const void*>(builtInOwner);
  struct Case {
    Plan plan;
    const WidgetNode* widget;
  };
  WidgetNode declared = column;
  declared.frame.height = 20;
  const Case cases[] = {{Plan::WrappedPlanVersion, &column},
                        {Plan::WrappedLimitedUnflagged, &column},
                        {Plan::WrappedStrayGap, &declared},
                        {Plan::WrappedSkipWithWidth, &column}};
  for (const Case& c : cases) {
    gPlan = c.plan;
    EXPECT_DEATH((void)measureHeightForWidth(*c.widget, hooked, 0, 100), "^invalid compiled wrapped plan\n");
  }
  gPlan = Plan::BuiltIn;
  EXPECT_DEATH((void)measureHeightForWidth(column, hooked, std::uint64_t{1} << 32, 100),
               "^wrapped depth exceeds wire range\n");
}

TEST_F(WidgetMetricHook, ANumberColumnIsMeasuredThroughTheDigitContinuation) {
  LayoutContext c = defaultLayoutContext();
  c.widgetMetricOwner = reinterpret_cast<const void*>(builtInOwner);
  WidgetNode w = widget(26, 5);
  w.numberColumn = 30;
  LayoutContext plain = defaultLayoutContext();
  EXPECT_EQ(measureNumberColumnWidth(w, c), measureNumberColumnWidth(w, plain));
  EXPECT_EQ(gCalls, 2);
  w.numberColumn = 0;
  EXPECT_EQ(measureNumberColumnWidth(w, c), 0.0f);
}

namespace pf = flow_plan;

bool gBreakFlowPlan = false;
int gFlowPlans = 0;

float heldTo(float v, float minimum, float maximum) { return std::max(minimum, maximum > 0 ? std::min(v, maximum) : v); }

// The scroll flow and virtual rows by the built-in rules, from the plan request and the
// measurements the runtime put in the entries.
std::size_t flowPlanRule(const std::uint8_t* q, std::uint8_t* a, std::size_t capacity) {
  ++gFlowPlans;
  std::memset(a, 0, capacity);
  const std::uint32_t count = get32(q + pf::kCountAt), n = get32(q + pf::kInFlowAt);
  put32(a, gBreakFlowPlan ? count + 1 : count);
  auto e = [&](std::uint32_t i) { return q + pf::kHeader + std::size_t{i} * pf::kEntry; };
  auto plain = [&](std::uint32_t i) { return get32(e(i) + pf::kEntryFlowAt) == 1; };
  auto f = [&](std::uint32_t i, std::size_t at) { return rf(e(i), at); };
  auto offX = [&](std::uint32_t i) { return f(i, pf::kEntryFrameAt); };
  auto offY = [&](std::uint32_t i) { return f(i, pf::kEntryFrameAt + 4); };
  auto ew = [&](std::uint32_t i) { return f(i, pf::kEntryFrameAt + 8); };
  auto eh = [&](std::uint32_t i) { return f(i, pf::kEntryFrameAt + 12); };
  auto minW = [&](std::uint32_t i) { return f(i, pf::kEntryLimitsAt); };
  auto minH = [&](std::uint32_t i) { return f(i, pf::kEntryLimitsAt + 4); };
  auto maxW = [&](std::uint32_t i) { return f(i, pf::kEntryLimitsAt + 8); };
  auto maxH = [&](std::uint32_t i) { return f(i, pf::kEntryLimitsAt + 12); };
  auto place = [&](std::uint32_t i, float x, float y, float w, float h, bool list, std::uint64_t index,
                   std::uint64_t total) {
    std::uint8_t* r = a + pf::kResultHeader + std::size_t{i} * pf::kRecord;
    put32(r + pf::kRecordFlagsAt, pf::kPlaced | (list ? pf::kListPosition : 0u));
    const float rect[4] = {x, y, w, h};
    std::memcpy(r + pf::kRecordRectAt, rect, 16);
    if (list) {
      put32(r + pf::kRecordIndexAt, static_cast<std::uint32_t>(std::min<std::uint64_t>(index, UINT32_MAX)));
      put32(r + pf::kRecordCountAt, static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX)));
    }
  };
  const float cx = rf(q, pf::kContentAt), cy = rf(q, pf::kContentAt + 4), cw = rf(q, pf::kContentAt + 8),
              ch = rf(q, pf::kContentAt + 12);
  if (q[pf::kPurposeAt] == pf::kScrollFlow) {
    const unsigned axes = q[pf::kAxesAt] & 3u;
    const float ox = cx - (axes == 0 ? 0.0f : rf(q, pf::kScrollXAt)), oy = cy - (axes == 1 ? 0.0f : rf(q, pf::kValueAt));
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!plain(i)) continue;
      const float x = ox + offX(i), y = oy + offY(i);
      const float height = heldTo(eh(i) > 0 ? eh(i) : ch, minH(i), maxH(i));
      float width = heldTo(ew(i) > 0 ? ew(i) : cw, minW(i), maxW(i));
      if (get32(e(i) + pf::kEntryStretchAt) == 2) width = heldTo(std::max(width, std::max(ox + cw - x, 0.0f)), minW(i), maxW(i));
      if (axes != 0 && !(ew(i) > 0)) width = std::max(width, f(i, pf::kEntryIntrinsicAt));
      place(i, x, y, width, height, false, 0, 0);
    }
    return capacity;
  }
  if (n == 0) return capacity;
  std::uint64_t items, leading, anchorItem, overscan;
  std::memcpy(&items, q + pf::kItemCountAt, 8);
  std::memcpy(&leading, q + pf::kLeadingAt, 8);
  std::memcpy(&anchorItem, q + pf::kAnchorItemAt, 8);
  std::memcpy(&overscan, q + pf::kOverscanAt, 8);
  const std::uint64_t total = items != 0 ? std::max<std::uint64_t>(items, leading + n) : n;
  put32(a + pf::kListFlagsAt, 1);
  put32(a + pf::kListCountAt, static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX)));
  const float gap = std::max(rf(q, pf::kSpacingAt), 0.0f), value = rf(q, pf::kValueAt);
  auto width = [&](std::uint32_t i) { return heldTo(ew(i) > 0 ? ew(i) : cw, minW(i), maxW(i)); };
  if (rf(q, pf::kContentExtentAt) > 0 && items != 0) {
    const std::uint64_t anchor = anchorItem > leading ? std::min<std::uint64_t>(anchorItem - leading, n - 1) : 0;
    float offset = std::isfinite(value) ? value : 0.0f;
    offset = std::min(std::max(offset, -ch), std::max(ch, rf(q, pf::kContentExtentAt)));
    auto height = [&](std::uint32_t i) { return heldTo(eh(i) > 0 ? eh(i) : f(i, pf::kEntryRowExtentAt), minH(i), maxH(i)); };
    float y = cy + std::max(rf(q, pf::kAnchorOffsetAt), 0.0f) - offset;
    std::uint64_t k = 0;
    for (std::uint32_t i = 0; i < count && k < anchor; ++i) {
      if (!plain(i)) continue;
      y -= gap + height(i);
      ++k;
    }
    k = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!plain(i)) continue;
      const float h = height(i);
      place(i, cx + offX(i), y + offY(i), width(i), h, true, leading + k++, total);
      y += gap + h;
    }
    return capacity;
  }
  std::uint32_t first = 0;
  while (!plain(first)) ++first;
  float extent = rf(q, pf::kRowExtentAt);
  if (!(extent > 0)) {
    extent = heldTo(eh(first) > 0 ? eh(first) : f(first, pf::kEntryIntrinsicAt + 4), std::max(minH(first), 0.0f), maxH(first));
  }
  const VirtualWindow window = computeVirtualWindow({total, overscan, extent, gap, ch, value});
  put32(a + pf::kListFlagsAt, 3);
  putF(a + pf::kListRowExtentAt, window.itemExtent);
  std::uint64_t k = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (!plain(i)) continue;
    const std::uint64_t index = leading + k++;
    if (index < window.startIndex || index >= window.endIndex) continue;
    const float y = cy + offY(i) + (window.itemExtent + window.spacing) * static_cast<float>(index) - window.elasticOffset;
    place(i, cx + offX(i), y, width(i), heldTo(eh(i) > 0 ? eh(i) : window.itemExtent, minH(i), maxH(i)), true, index,
          total);
  }
  return capacity;
}

std::size_t flowPlanOwner(const void* request, std::size_t length, void* out, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(request);
  if (q[0] == pf::kProgram && q[1] == 0 && (q[pf::kPurposeAt] == pf::kVirtualRows || q[pf::kPurposeAt] == pf::kScrollFlow)) {
    return flowPlanRule(q, static_cast<std::uint8_t*>(out), capacity);
  }
  return builtInOwner(request, length, out, capacity);
}

// The frames with the list positions and the lists' row extents.
std::string listFrames(const WidgetNode& root, const LayoutContext& c) {
  std::vector<WidgetNode> nodes(256);
  std::uint64_t count = 0;
  const LayoutResult r = layoutWidget(root, {0, 0, 640, 2000}, ParentLink{0, 0}, 0, NodeArray{nodes.data(), 256, &count}, c);
  std::string out = std::to_string(static_cast<int>(r.status)) + "\n";
  for (std::uint64_t i = 0; i < count; ++i) {
    const WidgetNode& n = nodes[i];
    const WidgetRect f = n.layoutFrame;
    out += std::to_string(n.parentIndex) + " " + std::to_string(f.x) + " " + std::to_string(f.y) + " " +
           std::to_string(f.width) + " " + std::to_string(f.height) + " " + std::to_string(n.listIndexPresent) + ":" +
           std::to_string(n.listIndex) + " " + std::to_string(n.listCountPresent) + ":" + std::to_string(n.listCount) +
           " " + std::to_string(n.rowExtent) + "\n";
  }
  return out;
}

TEST_F(WidgetMetricHook, TheFlowPlanLayoutIsPinned) {
  static_assert(pf::kProgram == 8 && pf::kHeader == 128 && pf::kPurposeAt == 2 && pf::kOptionsAt == 3 &&
                pf::kCountAt == 4 && pf::kContentAt == 8 && pf::kSpacingAt == 24 && pf::kRowExtentAt == 28 &&
                pf::kViewportAt == 32 && pf::kValueAt == 36 && pf::kItemCountAt == 40 && pf::kLeadingAt == 48 &&
                pf::kContentExtentAt == 64 && pf::kInFlowAt == 68 && pf::kAnchorItemAt == 72 &&
                pf::kAnchorOffsetAt == 80 && pf::kScrollXAt == 84 && pf::kOverscanAt == 88 && pf::kAxesAt == 96);
  static_assert(pf::kEntry == 64 && pf::kEntryFlowAt == 0 && pf::kEntryKindAt == 4 && pf::kEntryFrameAt == 8 &&
                pf::kEntryLimitsAt == 24 && pf::kEntryStretchAt == 40 && pf::kEntryIntrinsicAt == 44 &&
                pf::kEntryRowExtentAt == 52 && pf::kEntryMeasuredAt == 56 && pf::kIntrinsicMeasured == 1 &&
                pf::kRowExtentMeasured == 2);
  static_assert(pf::kResultHeader == 48 && pf::kListFlagsAt == 4 && pf::kListCountAt == 8 &&
                pf::kListRowExtentAt == 12 && pf::kRecord == 32 && pf::kRecordFlagsAt == 0 && pf::kRecordIndexAt == 4 &&
                pf::kRecordRectAt == 8 && pf::kRecordCountAt == 24 && pf::kPlaced == 1 && pf::kListPosition == 2 &&
                pf::kVirtualRows == 1 && pf::kScrollFlow == 2);
}

TEST_F(WidgetMetricHook, ABuiltInRuleFlowPlanLaysScrollFlowsAndVirtualRowsOutAsTheBuiltInRules) {
  const auto box = emptyBox;
  const WideParagraph wide;
  const WidgetNode paragraph = wide.node;
  WidgetNode pinned = box(30, 300);
  pinned.anchored = 1;
  WidgetNode shifted = box(50, 0);
  shifted.frame.x = 10;
  shifted.frame.y = 5;
  shifted.maxHeight = 40;
  WidgetNode stretching = widget(12);
  stretching.measuresEmpty = 1;
  stretching.frame.width = 20;
  WidgetNode limited = box(0, 0);
  limited.minWidth = 700;
  limited.maxHeight = 12;
  const std::vector<WidgetNode> leaves = {box(20, 10), box(0, 0), paragraph};
  WidgetNode stack = widget(0);
  stack.children = leaves.data();
  stack.childCount = leaves.size();
  const std::vector<WidgetNode> broad = {box(900, 10)};
  WidgetNode wideStack = widget(0);  // intrinsically wider than the flow
  wideStack.children = broad.data();
  wideStack.childCount = broad.size();
  const std::vector<WidgetNode> flowKids = {shifted, stack, pinned, stretching, limited, paragraph, box(900, 0), wideStack};
  std::vector<WidgetNode> lists;
  for (std::uint8_t axes = 0; axes < 3; ++axes) {
    WidgetNode flow = widget(6);
    flow.children = flowKids.data();
    flow.childCount = flowKids.size();
    flow.scrollAxes = axes;
    flow.value = 50;
    flow.scrollX = 17;
    flow.frame.height = 120;
    lists.push_back(flow);
  }
  std::vector<WidgetNode> rows(60, box(0, 0));
  rows[0] = stack;
  rows[4].frame.x = 3;
  rows[9].maxHeight = 4;
  rows[11] = pinned;
  for (const float value : {0.0f, 37.0f, 9000.0f}) {
    WidgetNode list = widget(4);
    list.virtualized = 1;
    list.children = rows.data();
    list.childCount = rows.size();
    list.overscan = 1;
    list.spacing = 2;
    list.value = value;
    list.frame.height = 150;
    list.rowExtent = value > 1000 ? 18.0f : 0.0f;
    lists.push_back(list);
  }
  const std::vector<WidgetNode> declaredKids = {paragraph, box(0, 30), pinned, stack, paragraph, box(10, 8)};
  for (const std::uint64_t anchor : {std::uint64_t{1}, std::uint64_t{7}}) {
    for (const float value : {0.0f, 33.0f, NAN}) {
      WidgetNode list = widget(6);
      list.virtualized = 1;
      list.children = declaredKids.data();
      list.childCount = declaredKids.size();
      list.itemCount = 200;
      list.leadingItemCount = 4;
      list.anchorItemIndex = anchor;
      list.anchorOffset = 9;
      list.contentExtent = 3000;
      list.spacing = 3;
      list.value = value;
      list.frame.height = 200;
      lists.push_back(list);
    }
  }
  WidgetNode column = widget(2);
  column.children = lists.data();
  column.childCount = lists.size();
  for (const int theme : {0, 1}) {
    LayoutContext plain = defaultLayoutContext();
    plain.panelTheme = plain.fillTheme = static_cast<std::uint8_t>(theme);
    LayoutContext hooked = plain;
    hooked.measurementHook = reinterpret_cast<const void*>(flowPlanOwner);
    EXPECT_EQ(listFrames(column, hooked), listFrames(column, plain));
    for (const WidgetNode& list : lists) EXPECT_EQ(listFrames(list, hooked), listFrames(list, plain));
  }
  EXPECT_GT(gFlowPlans, 20);
  gBreakFlowPlan = true;
  LayoutContext hooked = defaultLayoutContext();
  hooked.measurementHook = reinterpret_cast<const void*>(flowPlanOwner);
  for (const WidgetNode* list : {&lists[1], &lists[3]}) {
    EXPECT_DEATH((void)frames(*list, hooked), "^invalid compiled virtual flow plan\n");
  }
  gBreakFlowPlan = false;
}

}  // namespace
}  // namespace ui::layout
