#include "ui/layout/layout_hooks.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/layout/layout_program.h"

namespace ui::layout {
namespace {

namespace la = layout_admission;

WidgetNode widget(std::uint8_t kind) {
  WidgetNode w{};
  w.kind = kind;
  return w;
}
WidgetNode sized(float width, float height, std::uint8_t kind = 28) {
  WidgetNode w = widget(kind);
  w.frame.width = width;
  w.frame.height = height;
  return w;
}
WidgetNode parent(std::uint8_t kind, const std::vector<WidgetNode>& children) {
  WidgetNode w = widget(kind);
  w.children = children.data();
  w.childCount = children.size();
  return w;
}

struct Laid {
  PlatformError status;
  std::string frames;
};

std::string shortest(float v) {
  char buffer[32];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, r.ptr);
}

Laid lay(const WidgetNode& root, WidgetRect available, std::uint64_t capacity, const LayoutContext& c) {
  std::vector<WidgetNode> nodes(capacity);
  std::uint64_t count = 0;
  const LayoutResult r = layoutWidget(root, available, ParentLink{0, 0}, 0, NodeArray{nodes.data(), capacity, &count}, c);
  std::string out;
  for (std::uint64_t i = 0; i < count; ++i) {
    const WidgetNode& n = nodes[i];
    out += std::to_string(n.depth) + " " + std::to_string(n.parentIndex) + " " + shortest(n.layoutFrame.x) + " " +
           shortest(n.layoutFrame.y) + " " + shortest(n.layoutFrame.width) + " " + shortest(n.layoutFrame.height) + "\n";
  }
  return {r.status, out};
}

enum class Plan {
  BuiltIn,
  AdmitAll,
  DecisionThree,
  CapabilityWithRefusal,
  CaptionStatusZero,
  CaptionStatusTwo,
  AnchorStatusZero,
  StackVersionTwo
};
Plan gPlan = Plan::BuiltIn;
int gAdmissions = 0;
int gCaptions = 0, gOverlays = 0, gAnchors = 0, gStackPlans = 0;

// Test stand-ins for an application's compiled layout hooks, answering the built-in rules: a
// widget at depth 32 or beyond is refused, so is one that finds the node array full, and every
// other one gets its kind's program; the caption rule keeps the frame clear of the caption.
std::size_t admissionProgram(const void* request, std::size_t, void* answer, std::size_t capacity) {
  ++gAdmissions;
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::uint64_t depth, count, cap;
  std::memcpy(&depth, q + la::kDepthAt, 8);
  std::memcpy(&count, q + la::kCountAt, 8);
  std::memcpy(&cap, q + la::kCapacityAt, 8);
  std::memset(a, 0, capacity);
  if (gPlan == Plan::DecisionThree) {
    a[0] = 3;
  } else if (gPlan == Plan::CapabilityWithRefusal) {
    a[0] = la::kRefuseFull;
    a[1] = 4;
  } else if (gPlan == Plan::AdmitAll) {
    a[1] = static_cast<std::uint8_t>(LayoutCapability::row);
  } else if (depth >= 32) {
    a[0] = la::kRefuseDepth;
  } else if (count >= cap) {
    a[0] = la::kRefuseFull;
  } else {
    WidgetNode w{};
    w.kind = q[la::kKindAt];
    w.virtualized = q[la::kFlagsAt] & 1u;
    w.spanCount = (q[la::kFlagsAt] & 2u) != 0 ? 1 : 0;
    a[1] = static_cast<std::uint8_t>(layoutCapabilityOf(w));
  }
  return capacity;
}

float maxf(float a, float b) { return a > b ? a : b; }
float minf(float a, float b) { return a < b ? a : b; }
float rd(const std::uint8_t* q, std::size_t at) {
  float v;
  std::memcpy(&v, q + at, 4);
  return v;
}

// The overlay rule: the preferred size (explicit, else intrinsic, held to the limits, else the
// kind's default), centred with a margin, along the bottom or along the trailing edge.
std::size_t overlayRule(const std::uint8_t* q, std::uint8_t* a) {
  namespace of = overlay_frame;
  const float sx = rd(q, of::kSurfaceAt), sy = rd(q, of::kSurfaceAt + 4), sw = rd(q, of::kSurfaceAt + 8),
              sh = rd(q, of::kSurfaceAt + 12);
  std::memset(a, 0, of::kResult);
  if (!(sw > 0) || !(sh > 0)) return of::kResult;
  const std::uint8_t placement = q[of::kPlacementAt];
  auto preferred = [&](int axis, float fallback) {
    float v = rd(q, of::kSizesAt + 4 * axis) > 0 ? rd(q, of::kSizesAt + 4 * axis) : rd(q, of::kSizesAt + 8 + 4 * axis);
    if (rd(q, of::kSizesAt + 24 + 4 * axis) > 0) v = minf(v, rd(q, of::kSizesAt + 24 + 4 * axis));
    v = maxf(v, rd(q, of::kSizesAt + 16 + 4 * axis));
    return v > 0 && std::isfinite(v) ? v : fallback;
  };
  const float pw = preferred(0, placement == 0 ? 420 : placement == 1 ? 360 : 320);
  const float ph = preferred(1, placement == 0 ? 220 : placement == 1 ? 280 : 420);
  float out[4];
  if (placement == 0) {
    const float margin = minf(minf(sw, sh) * 0.5f, rd(q, of::kMarginAt));
    out[2] = minf(pw, maxf(sw - 2 * margin, 1));
    out[3] = minf(ph, maxf(sh - 2 * margin, 1));
    out[0] = sx + (sw - out[2]) * 0.5f;
    out[1] = sy + (sh - out[3]) * 0.5f;
  } else if (placement == 1) {
    out[3] = minf(maxf(ph, 0), maxf(sh, 1));
    out[0] = sx;
    out[1] = sy + sh - out[3];
    out[2] = maxf(sw, 1);
  } else {
    out[2] = minf(maxf(pw, 0), maxf(sw, 1));
    out[0] = sx + sw - out[2];
    out[1] = sy;
    out[3] = maxf(sh, 1);
  }
  a[0] = 1;
  std::memcpy(a + 1, out, 16);
  return of::kResult;
}

// The anchor rule: below or above the target (or the point), flipped when the other side has more
// room and the preferred one is too small, cut to its side and kept inside the bounds.
std::size_t anchorRule(const std::uint8_t* q, std::uint8_t* a) {
  namespace af = anchor_frame;
  const float L = rd(q, af::kBoundsAt), T = rd(q, af::kBoundsAt + 4), BW = rd(q, af::kBoundsAt + 8);
  const float R = L + BW, B = T + rd(q, af::kBoundsAt + 12);
  const bool point = (q[af::kFlagsAt] & 4u) != 0;
  const unsigned align = q[af::kFlagsAt] & 3u;
  const float rx = point ? maxf(L, minf(rd(q, af::kPointAt), R)) : rd(q, af::kTargetAt);
  const float ry = point ? maxf(T, minf(rd(q, af::kPointAt + 4), B)) : rd(q, af::kTargetAt + 4);
  const float tw = point ? 0 : rd(q, af::kTargetAt + 8), th = point ? 0 : rd(q, af::kTargetAt + 12);
  auto size = [&](int axis) {
    return rd(q, af::kSizesAt + 4 * axis) > 0 ? rd(q, af::kSizesAt + 4 * axis) : rd(q, af::kSizesAt + 8 + 4 * axis);
  };
  float w = size(0);
  if (align == 2) w = maxf(w, tw);
  if (rd(q, af::kSizesAt + 24) > 0) w = minf(w, rd(q, af::kSizesAt + 24));
  w = minf(maxf(w, rd(q, af::kSizesAt + 16)), BW);
  float x = align == 1 ? rx + tw - w : rx;
  x = maxf(L, minf(x, maxf(L, R - w)));
  float h = size(1);
  if (rd(q, af::kSizesAt + 28) > 0) h = minf(h, rd(q, af::kSizesAt + 28));
  h = maxf(h, rd(q, af::kSizesAt + 20));
  const float g = maxf(rd(q, af::kGapAt), 0);
  const float below = B - (ry + th) - g, above = ry - T - g;
  const bool preferAbove = q[af::kAboveAt] != 0;
  const float pref = preferAbove ? above : below, other = preferAbove ? below : above;
  const bool up = other > pref && h > pref ? !preferAbove : preferAbove;
  h = minf(h, maxf(up ? above : below, 0));
  float y = up ? ry - g - h : ry + th + g;
  y = maxf(T, minf(y, maxf(T, B - h)));
  const float out[4] = {x, y, w, h};
  a[0] = gPlan == Plan::AnchorStatusZero ? 0 : 1;
  std::memcpy(a + 1, out, 16);
  return af::kResult;
}

// The stack rule through the built-in placement of a child rebuilt from the request.
std::size_t stackProgram(const void* request, std::size_t, void* answer, std::size_t capacity) {
  ++gStackPlans;
  namespace sp = stack_plan;
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  LayoutContext c = defaultLayoutContext();
  WidgetNode child{};
  std::uint32_t flags;
  std::memcpy(&flags, q + sp::kFlagsAt, 4);
  if (flags == 3) {
    c.panelTheme = c.fillTheme = 1;
    child.kind = 12;
  }
  child.frame = {rd(q, sp::kOffsetAt), rd(q, sp::kOffsetAt + 4), rd(q, sp::kExplicitAt), rd(q, sp::kExplicitAt + 4)};
  child.minWidth = rd(q, sp::kWidthLimitsAt);
  child.maxWidth = rd(q, sp::kWidthLimitsAt + 4);
  child.minHeight = rd(q, sp::kHeightLimitsAt);
  child.maxHeight = rd(q, sp::kHeightLimitsAt + 4);
  const WidgetRect content{rd(q, sp::kContentAt), rd(q, sp::kContentAt + 4), rd(q, sp::kContentAt + 8),
                           rd(q, sp::kContentAt + 12)};
  const WidgetRect f = placeStackChild(content, child, c);
  std::memset(a, 0, capacity);
  a[0] = gPlan == Plan::StackVersionTwo ? 2 : 1;
  std::memcpy(a + sp::kFrameAt, &f, 16);
  return capacity;
}

std::size_t captionProgram(const void* request, std::size_t length, void* answer, std::size_t capacity) {
  if (length == overlay_frame::kRequest) {
    ++gOverlays;
    return overlayRule(static_cast<const std::uint8_t*>(request), static_cast<std::uint8_t*>(answer));
  }
  if (length == anchor_frame::kRequest) {
    ++gAnchors;
    return anchorRule(static_cast<const std::uint8_t*>(request), static_cast<std::uint8_t*>(answer));
  }
  ++gCaptions;
  const auto* q = static_cast<const std::uint8_t*>(request);
  auto* a = static_cast<std::uint8_t*>(answer);
  float f[4], cap[4];
  std::memcpy(f, q + caption_frame::kFrameAt, 16);
  std::memcpy(cap, q + caption_frame::kCaptionAt, 16);
  float out[4] = {f[0], f[1], f[2], f[3]};
  const bool overlaps = cap[2] > 0 && cap[3] > 0 && f[2] > 0 && f[3] > 0 && cap[0] < f[0] + f[2] &&
                        f[0] < cap[0] + cap[2] && cap[1] < f[1] + f[3] && f[1] < cap[1] + cap[3];
  if (overlaps) {
    if (cap[0] + cap[2] * 0.5f >= f[0] + f[2] * 0.5f) {
      out[2] = std::min(cap[0] - f[0], f[2]);
    } else {
      const float left = std::min(cap[0] + cap[2], f[0] + f[2]);
      out[0] = left;
      out[2] = f[2] - (left - f[0]);
    }
    out[2] = std::max(out[2], 0.0f);
  }
  a[0] = gPlan == Plan::CaptionStatusZero ? 0 : gPlan == Plan::CaptionStatusTwo ? 2 : 1;
  std::memcpy(a + 1, out, 16);
  return capacity;
}

class LayoutHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gPlan = Plan::BuiltIn;
    gAdmissions = 0;
    gCaptions = gOverlays = gAnchors = gStackPlans = 0;
    hooked_ = defaultLayoutContext();
    hooked_.layoutProgramHook = reinterpret_cast<const void*>(admissionProgram);
    hooked_.surfaceFrameHook = reinterpret_cast<const void*>(captionProgram);
    hooked_.containerPlanHook = reinterpret_cast<const void*>(stackProgram);
  }
  LayoutContext hooked_{};
};

TEST_F(LayoutHooks, TheLayoutsArePinned) {
  static_assert(la::kOperation == 296 && la::kRequest == 32 && la::kKindAt == 2 && la::kFlagsAt == 3 &&
                la::kDepthAt == 8 && la::kCountAt == 16 && la::kCapacityAt == 24 && la::kResult == 4);
  static_assert(caption_frame::kRequest == 36 && caption_frame::kFrameAt == 4 && caption_frame::kCaptionAt == 20 &&
                caption_frame::kResult == 17);
  static_assert(overlay_frame::kOperation == 3 && overlay_frame::kRequest == 56 && overlay_frame::kPlacementAt == 2 &&
                overlay_frame::kOneAt == 3 && overlay_frame::kSurfaceAt == 4 && overlay_frame::kSizesAt == 20 &&
                overlay_frame::kMarginAt == 52 && overlay_frame::kResult == 17);
  static_assert(anchor_frame::kOperation == 259 && anchor_frame::kRequest == 80 && anchor_frame::kAboveAt == 2 &&
                anchor_frame::kFlagsAt == 3 && anchor_frame::kBoundsAt == 4 && anchor_frame::kTargetAt == 20 &&
                anchor_frame::kSizesAt == 36 && anchor_frame::kGapAt == 68 && anchor_frame::kPointAt == 72 &&
                anchor_frame::kResult == 17);
  static_assert(stack_plan::kRequest == 84 && stack_plan::kCountAt == 8 && stack_plan::kContentAt == 12 &&
                stack_plan::kFlagsAt == 36 && stack_plan::kExplicitAt == 44 && stack_plan::kOffsetAt == 52 &&
                stack_plan::kWidthLimitsAt == 60 && stack_plan::kHeightLimitsAt == 68 && stack_plan::kResult == 28 &&
                stack_plan::kFrameAt == 12);
  static_assert(sizeof(SurfaceSizes) == 32);
}

TEST_F(LayoutHooks, BuiltInRuleProgramsLayTheFixtureTreesOutToTheSameFrames) {
  const std::vector<WidgetNode> rowKids = {sized(40, 20), sized(60, 20), widget(28)};
  const std::vector<WidgetNode> splitKids = {widget(28), widget(28)};
  const std::vector<WidgetNode> gridKids(5, sized(30, 30));
  std::vector<WidgetNode> chain(33, widget(0));
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    chain[i].children = &chain[i + 1];
    chain[i].childCount = 1;
  }
  const std::vector<WidgetNode> body = {widget(28)};
  WidgetNode panel = parent(17, body);
  static const char kTitle[] = "Title";
  panel.label = kTitle;
  panel.labelLength = 5;
  panel.captionAvoidance = 1;
  // A stack with offset children, overlays of the three placements and anchored children.
  WidgetNode offset = sized(50, 0);
  offset.frame.x = 10;
  offset.frame.y = 5;
  offset.maxHeight = 40;
  WidgetNode stretching = widget(12);
  stretching.frame.x = 30;
  stretching.frame.width = 50;
  WidgetNode below = sized(120, 300);
  below.anchored = 1;
  below.anchor.gap = 4;
  WidgetNode atPoint = sized(80, 40);
  atPoint.anchored = 1;
  atPoint.anchor.hasPoint = 1;
  atPoint.anchor.pointX = 500;
  atPoint.anchor.pointY = -20;
  atPoint.anchor.xAlignment = 1;
  atPoint.anchor.placement = 1;
  WidgetNode wide = widget(28);
  wide.anchored = 1;
  wide.anchor.xAlignment = 2;
  wide.minWidth = 400;
  const std::vector<WidgetNode> stackKids = {offset,     stretching, widget(19), sized(100, 50, 20), widget(21),
                                             below,      atPoint,    wide,       sized(20, 20)};
  const WidgetNode stack = parent(0, stackKids);
  const std::vector<WidgetNode> columnKids = {parent(1, rowKids), parent(9, splitKids), parent(3, gridKids), panel,
                                              stack};
  struct Case {
    WidgetNode root;
    std::uint64_t capacity;
  };
  const Case cases[] = {{parent(1, rowKids), 64},   {parent(9, splitKids), 64}, {parent(3, gridKids), 64},
                        {panel, 64},                {chain[0], 64},             {parent(2, columnKids), 64},
                        {parent(2, columnKids), 6}, {widget(28), 0},            {stack, 64},
                        {parent(6, stackKids), 64}};
  for (bool caption : {false, true}) {
    LayoutContext plain = defaultLayoutContext();
    LayoutContext hooked = hooked_;
    plain.panelTheme = plain.fillTheme = hooked.panelTheme = hooked.fillTheme = caption ? 1 : 0;
    plain.captionPresent = hooked.captionPresent = caption ? 1 : 0;
    plain.captionRect = hooked.captionRect = {0, 0, 80, 30};
    for (const Case& c : cases) {
      const Laid builtIn = lay(c.root, {0, 0, 300, 200}, c.capacity, plain);
      const Laid viaHooks = lay(c.root, {0, 0, 300, 200}, c.capacity, hooked);
      EXPECT_EQ(viaHooks.status, builtIn.status);
      EXPECT_EQ(viaHooks.frames, builtIn.frames);
    }
  }
  EXPECT_GT(gAdmissions, 40);
  EXPECT_GT(gCaptions, 0);
  EXPECT_GT(gOverlays, 0);
  EXPECT_GT(gAnchors, 0);
  EXPECT_GT(gStackPlans, 0);
}

TEST_F(LayoutHooks, AnAdmittedWidgetIsNeverWrittenPastTheCapacity) {
  // The program admits everything: the dispatcher still refuses a full array.
  gPlan = Plan::AdmitAll;
  const std::vector<WidgetNode> three(3, widget(28));
  const Laid l = lay(parent(1, three), {0, 0, 10, 10}, 2, hooked_);
  EXPECT_EQ(l.status, PlatformError::WidgetLayoutListFull);
}

TEST_F(LayoutHooks, BrokenAnswersEndTheProcess) {
  struct Case {
    Plan plan;
    const char* text;
  };
  const Case cases[] = {{Plan::DecisionThree, "^invalid layout admission result\n"},
                        {Plan::CapabilityWithRefusal, "^invalid absent layout fields\n"},
                        {Plan::CaptionStatusZero, "^invalid compiled caption frame\n"},
                        {Plan::CaptionStatusTwo, "^invalid compiled surface frame\n"},
                        {Plan::AnchorStatusZero, "^invalid compiled anchor frame\n"},
                        {Plan::StackVersionTwo, "^invalid compiled container plan\n"}};
  LayoutContext c = hooked_;
  c.captionPresent = 1;
  c.captionRect = {0, 0, 80, 30};
  WidgetNode anchoredChild = sized(10, 10);
  anchoredChild.anchored = 1;
  const std::vector<WidgetNode> kids = {anchoredChild, sized(5, 5)};
  WidgetNode w = parent(0, kids);
  w.captionAvoidance = 1;
  for (const Case& k : cases) {
    gPlan = k.plan;
    EXPECT_DEATH((void)lay(w, {0, 0, 100, 100}, 4, c), k.text);
  }
}

}  // namespace
}  // namespace ui::layout
