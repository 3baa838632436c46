#include "ui/layout/layout_hooks.h"

#include <charconv>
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

enum class Plan { BuiltIn, AdmitAll, DecisionThree, CapabilityWithRefusal, CaptionStatusZero, CaptionStatusTwo };
Plan gPlan = Plan::BuiltIn;
int gAdmissions = 0;
int gCaptions = 0;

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

std::size_t captionProgram(const void* request, std::size_t, void* answer, std::size_t capacity) {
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
    gCaptions = 0;
    hooked_ = defaultLayoutContext();
    hooked_.layoutProgramHook = reinterpret_cast<const void*>(admissionProgram);
    hooked_.surfaceFrameHook = reinterpret_cast<const void*>(captionProgram);
  }
  LayoutContext hooked_{};
};

TEST_F(LayoutHooks, TheLayoutsArePinned) {
  static_assert(la::kOperation == 296 && la::kRequest == 32 && la::kKindAt == 2 && la::kFlagsAt == 3 &&
                la::kDepthAt == 8 && la::kCountAt == 16 && la::kCapacityAt == 24 && la::kResult == 4);
  static_assert(caption_frame::kRequest == 36 && caption_frame::kFrameAt == 4 && caption_frame::kCaptionAt == 20 &&
                caption_frame::kResult == 17);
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
  const std::vector<WidgetNode> columnKids = {parent(1, rowKids), parent(9, splitKids), parent(3, gridKids), panel};
  struct Case {
    WidgetNode root;
    std::uint64_t capacity;
  };
  const Case cases[] = {{parent(1, rowKids), 64},    {parent(9, splitKids), 64}, {parent(3, gridKids), 64},
                        {panel, 64},                 {chain[0], 64},             {parent(2, columnKids), 64},
                        {parent(2, columnKids), 6},  {widget(28), 0}};
  for (bool caption : {false, true}) {
    LayoutContext plain = defaultLayoutContext();
    LayoutContext hooked = hooked_;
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
                        {Plan::CaptionStatusTwo, "^invalid compiled surface frame\n"}};
  LayoutContext c = hooked_;
  c.captionPresent = 1;
  c.captionRect = {0, 0, 80, 30};
  WidgetNode w = widget(28);
  w.captionAvoidance = 1;
  for (const Case& k : cases) {
    gPlan = k.plan;
    EXPECT_DEATH((void)lay(w, {0, 0, 100, 100}, 4, c), k.text);
  }
}

}  // namespace
}  // namespace ui::layout
