// Each input program family answering by the built-in rules leaves dispatch unchanged: one
// sequence of platform events (hover, tooltips shown, rebound, dismissed and hidden, press, Enter
// on a widget with a tooltip, Tab and Shift+Tab through a radio group and into a scroll container
// that reveals, arrows, the wheel, a paste undone, a composition ended in a text input and a double
// click there) is sent through dispatchPlatformEvent once with no program and once per family, and
// every step's runtime events, focus, tooltip state, scroll offsets and semantic tree are compared.
#include <algorithm>
#include <functional>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ui/frame/canvas_frame.h"
#include "ui/frame_step/frame_step.h"
#include "ui/input/input_hook_programs_test_support.h"
#include "ui/input/policy_program_test_support.h"
#include "ui/input/policy_test_support.h"
#include "ui/input/surfaces.h"
#include "ui/input/tooltips.h"
#include "ui/input/view_program_test_support.h"
#include "ui/text_editing/text_stage.h"

namespace ui::input {
namespace {

constexpr std::uint8_t kGroup = 0, kScroll = 6, kButtonGroup = 9, kRadioGroup = 11, kButton = 31, kField = 37,
                       kTooltip = 40, kRadio = 48, kSlider = 51;
constexpr std::uint8_t kText = 26;
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::string_view kStaticText = "hello world";

// Counts the questions a family's program was asked, so no comparison passes unasked.
inline int gAsked = 0;
// The first two bytes of every question asked (family or operation, and the question).
inline std::vector<std::pair<std::uint8_t, std::uint8_t>> gQuestions;
template <ExtensionHook Program>
std::size_t counted(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  ++gAsked;
  const auto* q = static_cast<const std::uint8_t*>(question);
  if (length >= 2) gQuestions.emplace_back(q[0], q[1]);
  return Program(question, length, answer, capacity);
}
template <ExtensionHook Program>
const void* hook() {
  return reinterpret_cast<const void*>(&counted<Program>);
}

class InputHooksSequenceTest : public PolicyFixture {
 protected:
  void SetUp() override {
    PolicyFixture::SetUp();
    frame::installFrameStepServices(state_->layerServices);
    installInputServices(state_->layerServices);
    widgets::installTextServices(state_->layerServices);  // the text stages (Enter on a widget's tooltip)
    registerPlatformView();
  }

  void build() {
    nodes_.clear();
    const int root = static_cast<int>(node(-1, kGroup, 1));
    // Two buttons with their own tooltips, one bound through the root's tooltip.
    for (std::uint64_t id : {2, 4}) {
      const std::size_t b = node(root, kButton, id, {static_cast<float>(id - 2) * 25, 0, 50, 20});
      const std::size_t t = node(static_cast<int>(b), kTooltip, id + 1, {250, static_cast<float>(id) * 10, 50, 20});
      at(t).anchored = at(t).hidden = 1;
    }
    at(1).command = "app.save";
    at(1).commandLength = 8;
    const std::size_t shared = node(root, kTooltip, 7, {250, 100, 50, 20});
    at(shared).anchored = at(shared).hidden = 1;
    node(root, kButton, 8, {200, 0, 50, 20});
    const int radios = static_cast<int>(node(root, kRadioGroup, 10, {0, 30, 200, 20}));
    for (std::uint64_t i = 0; i < 3; ++i) node(radios, kRadio, 11 + i, {static_cast<float>(i) * 50, 30, 40, 20});
    at(nodes_.size() - 2).expanded = 1;  // the checked radio is where Tab enters
    at(node(root, kSlider, 20, {0, 60, 100, 20})).value = 0.4f;
    const int bar = static_cast<int>(node(root, kButtonGroup, 30, {0, 90, 240, 30}));
    for (std::uint64_t i = 0; i < 3; ++i) node(bar, kButton, 31 + i, {static_cast<float>(i) * 60, 90, 50, 30});
    scroller_ = node(root, kScroll, 40, {0, 130, 200, 100});
    at(scroller_).scrollAxes = 2;
    at(scroller_).scrollPolicy = 1;
    for (std::uint64_t i = 0; i < 8; ++i)
      node(static_cast<int>(scroller_), kButton, 41 + i, {0, 130 + static_cast<float>(i) * 40, 200, 40});
    // A text input: its undo passes and a press into its composition are routed to it.
    field_ = node(root, kField, 50, {210, 130, 100, 24});
    fieldText_ = "ab";
    at(field_).label = fieldText_.data();
    at(field_).labelLength = fieldText_.size();
    // A static text: a press, a drag and a double click select in it.
    text_ = node(root, kText, 60, {210, 170, 100, 20});
    at(text_).label = kStaticText.data();
    at(text_).labelLength = kStaticText.size();
  }

  PlatformError frameAt(std::uint64_t t) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_frame);
    GpuSurfaceFramePayload& f = e.payload.gpuSurfaceFrame;
    f.windowId = 1;
    f.label = Text("canvas");
    f.width = 320;
    f.height = 240;
    f.scaleFactor = 1;
    f.frameIndex = ++frames_;
    f.timestampNs = t;
    return dispatchPlatformEvent(*state_, descriptor_, e);
  }
  PlatformError wheel(float x, float y, float dy) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
    GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
    p.windowId = 1;
    labelStore_ = "canvas";
    p.label = Text(labelStore_);
    p.kind = 5;
    p.x = x;
    p.y = y;
    p.deltaY = dy;
    return dispatchPlatformEvent(*state_, descriptor_, e);
  }

  // What a step leaves: the runtime events it delivered, the focus and hover, the tooltip state,
  // every widget's value (scroll offsets among them), visibility, laid-out frame and selection,
  // and the semantic tree.
  void note(std::vector<std::vector<double>>& out, std::size_t& seenEvents) {
    const std::size_t steps = out.size();
    std::vector<double> s = {static_cast<double>(focus()), static_cast<double>(input().hoveredWidgetId)};
    for (; seenEvents < events_.size(); ++seenEvents) {
      const RecordedEvent& e = events_[seenEvents];
      if (e.kind == RuntimeEventKind::gpu_surface_frame) {
        painted_.push_back(steps);
        continue;
      }
      if (e.kind == RuntimeEventKind::canvas_widget_keyboard) {
        // Its payload is no widget payload (the recorder keeps none of it): the event alone.
        s.insert(s.end(), {1000.0 + static_cast<double>(e.kind), static_cast<double>(e.label.size())});
        continue;
      }
      s.insert(s.end(), {1000.0 + static_cast<double>(e.kind), static_cast<double>(e.widget.widgetId), e.widget.value,
                         static_cast<double>(e.widget.first), static_cast<double>(e.widget.last),
                         static_cast<double>(e.input.kind), static_cast<double>(e.label.size())});
    }
    const CanvasTooltipState& tip = frame::canvasRenderState(*state_, 0, true)->tooltip;
    shown_ |= tip.shown != 0;
    scrolled_ |= at(scroller_).value != 0;
    visited_.push_back(focus());
    s.insert(s.end(), {static_cast<double>(tip.shown), static_cast<double>(input().tooltipAnchorId),
                       static_cast<double>(input().pendingTooltipId)});
    for (const WidgetNode& n : nodes_)
      s.insert(s.end(), {n.value, n.scrollX, static_cast<double>(n.hidden & 1u), n.layoutFrame.y,
                         static_cast<double>(n.expanded & 1u), static_cast<double>(n.labelLength),
                         static_cast<double>(n.composition.present), static_cast<double>(n.selection.anchor),
                         static_cast<double>(n.selection.focus)});
    s.push_back(static_cast<double>(view().paint.presented.pressed));  // as the last paint walk saw it
    s.push_back(static_cast<double>(input().semanticCount));
    for (std::uint64_t i = 0; i < input().semanticCount; ++i) {
      std::vector<double> f = fieldsOf(input().semantics[i]);
      // The entry's texts by their bytes: an edited text lives at another address in every run.
      const SemanticNode& e = input().semantics[i];
      const SemanticText texts[] = {e.name, e.valueText, e.secondaryText};
      for (std::size_t k = 0; k < 3; ++k)
        f[f.size() - 6 + 2 * k] = static_cast<double>(
            std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(texts[k].bytes), texts[k].length)) >> 12);
      s.insert(s.end(), f.begin(), f.end());
    }
    out.push_back(std::move(s));
  }

  // Sends the whole sequence over a fresh runtime and tree with the family's programs installed.
  std::vector<std::vector<double>> run(void (*install)(InputHooksSequenceTest&)) {
    TearDown();
    SetUp();
    events_.clear();
    build();
    gSemanticProgramTree = tree();
    frames_ = 0;
    shown_ = scrolled_ = false;
    visited_.clear();
    painted_.clear();
    if (install) install(*this);
    std::vector<std::vector<double>> steps;
    std::size_t seen = 0;
    const auto step = [&](PlatformError e) {
      EXPECT_EQ(e, PlatformError::Success) << "step " << steps.size();
      note(steps, seen);
    };
    const std::uint64_t t = 1'000 * kMs;
    step(frameAt(t));
    step(move(10, 10, t + 10 * kMs));  // over the first button
    step(frameAt(t + 700 * kMs));      // its tooltip shows
    // A tree change may have rebound tooltips: the hovered button's is revealed anew.
    step(reconcileTooltips(*state_, 0, TooltipEvent{.kind = 5, .widgetId = 2, .focusWidget = 2}));
    step(dismissSurface(*state_, 0, 2).status);  // the shown tooltip closed as a surface
    step(move(15, 10, t + 750 * kMs));
    step(move(60, 10, t + 800 * kMs));  // over the second button
    step(frameAt(t + 1'600 * kMs));
    step(move(210, 10, t + 1'700 * kMs));  // the button bound through the root's tooltip
    step(frameAt(t + 2'500 * kMs));
    step(press(10, 10, t + 2'600 * kMs));  // a click on the first button hides the tooltip
    step(release(10, 10, t + 2'650 * kMs));
    step(frameAt(t + 2'700 * kMs));
    const struct {
      const char* key;
      bool shift;
    } keys[] = {{"enter", false},     {"Tab", false},       {"Tab", false},       {"Tab", false},       {"ArrowRight", false},
                {"ArrowLeft", false}, {"Tab", false},       {"ArrowRight", false}, {"ArrowRight", true},
                {"End", false},       {"Tab", false},       {"ArrowRight", false}, {"ArrowRight", false},
                {"ArrowLeft", false}, {"Tab", true},        {"Tab", true},        {"Tab", false},
                {"Tab", false},       {"Tab", false},       {"Tab", false},       {"Tab", false},
                {"Tab", false},       {"Tab", false},       {"Tab", false},       {"ArrowUp", false},
                {"Tab", true},        {"enter", false},     {"Tab", false},       {"Tab", false},
                {"Tab", false},       {"Tab", false}};
    for (const auto& k : keys) step(key(k.key, {.shift = k.shift}));
    step(frameAt(t + 3'000 * kMs));
    for (float dy : {-30.0f, 80.0f, 400.0f, -1000.0f}) step(wheel(100, 180, dy));
    step(move(100, 180, t + 3'100 * kMs));
    step(frameAt(t + 4'000 * kMs));
    step(move(300, 230, t + 4'100 * kMs));  // off every widget: the tooltip hides
    step(frameAt(t + 4'200 * kMs));
    // Paste into the text input and undo it in one press; compose and press into the composition.
    step(press(305, 150, t + 4'300 * kMs));
    step(release(305, 150, t + 4'310 * kMs));
    platform_->clipboardData.assign("xyz");
    platform_->clipboardType.assign("text/plain");
    const Mods ctrl{.control = true, .primary = true};
    step(key("v", ctrl));
    pasted_ = at(field_).labelLength == 5;
    step(key("z", ctrl));
    undone_ = std::string_view(at(field_).label, at(field_).labelLength) == "ab";
    step(key("", {}, 9, "ni"));
    composed_ = at(field_).composition.present != 0;
    step(press(215, 140, t + 4'400 * kMs));
    step(release(215, 140, t + 4'410 * kMs));
    composed_ = composed_ && at(field_).composition.present == 0;
    // A second quick press there is a double click: it selects the word.
    step(press(215, 140, t + 4'420 * kMs));
    step(release(215, 140, t + 4'430 * kMs));
    doubled_ = at(field_).selection.present != 0 && at(field_).selection.focus != at(field_).selection.anchor;
    step(press(212, 175, t + 4'600 * kMs));
    step(send(4, 280, 175, t + 4'610 * kMs));
    step(release(280, 175, t + 4'620 * kMs));
    step(press(290, 175, t + 4'630 * kMs));
    step(release(290, 175, t + 4'640 * kMs));
    step(press(290, 175, t + 4'650 * kMs));
    step(release(290, 175, t + 4'660 * kMs));
    textSelected_ = at(text_).selection.present != 0 && at(text_).selection.focus != at(text_).selection.anchor;
    step(frameAt(t + 4'500 * kMs));
    return steps;
  }

  // The families' installers: each puts the family's built-in-rule program in its slots.
  static void routing(InputHooksSequenceTest& f) { f.view().paintSettings.routingProgram = hook<&BuiltInRouting::program>(); }
  static void semantic(InputHooksSequenceTest& f) { f.view().semanticProgram = hook<&builtInSemanticProgram>(); }
  static void tooltips(InputHooksSequenceTest& f) { f.view().tooltipProgram = hook<&builtInTooltips>(); }
  static void tabFocus(InputHooksSequenceTest& f) { f.view().tabFocusHook = hook<&BuiltInTab::program>(); }
  static void group(InputHooksSequenceTest& f) { f.view().groupCallback = hook<&builtInGroup>(); }
  // The widget policy program answers semantic actions, keys and steps, the slider and the scroll
  // reveal. Radio groups and radios are left without it: their policy-named targets are not
  // asked of a program yet, so a program there changes where Tab and the arrows go. The text
  // input is left without it too: its editing questions are the text editor's.
  static void policy(InputHooksSequenceTest& f) {
    for (WidgetNode& n : f.nodes_)
      if (n.kind != kRadioGroup && n.kind != kRadio && n.kind != kField) n.policyHook = hook<&BuiltInPolicy::program>();
  }
  static void scrollPolicy(InputHooksSequenceTest& f) {
    for (WidgetNode& n : f.nodes_)
      if (n.kind == kScroll) n.policyHook = hook<&BuiltInPolicy::program>();
  }
  static void viewProgram(InputHooksSequenceTest& f) { f.view().viewProgram = hook<&builtInViewProgram>(); }
  static void all(InputHooksSequenceTest& f) {
    semantic(f), tooltips(f), tabFocus(f), group(f), policy(f), routing(f), viewProgram(f);
  }
  ViewRecord& view() { return state_->views[0]; }

  std::size_t scroller_ = 0, field_ = 0;
  std::string fieldText_;
  std::uint64_t frames_ = 0;
  bool shown_ = false, scrolled_ = false;  // over a run: a tooltip showed, the container scrolled
  // The paste went in, one press undid it, and the press into the composition ended it.
  bool pasted_ = false, undone_ = false, composed_ = false;
  bool doubled_ = false;  // the double click selected a word
  bool textSelected_ = false;  // the double click in the static text selected a word
  std::size_t text_ = 0;
  std::vector<std::uint64_t> visited_;     // the focus after each step
  std::vector<std::size_t> painted_;       // the steps that delivered a painted frame
};

struct Family {
  std::string_view name;
  void (*install)(InputHooksSequenceTest&);
  // Questions the sequence must ask of the family (first two request bytes).
  std::vector<std::pair<std::uint8_t, std::uint8_t>> asks = {};
};

TEST_F(InputHooksSequenceTest, BuiltInRuleProgramsLeaveTheDispatchedSequenceUnchanged) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::vector<std::vector<double>> plain = run(nullptr);
  EXPECT_TRUE(shown_) << "a tooltip showed";
  EXPECT_TRUE(scrolled_) << "the reveal or the wheel moved the container";
  EXPECT_TRUE(pasted_ && undone_) << "a paste undone in one press";
  EXPECT_TRUE(composed_) << "a press into the composition ended it";
  EXPECT_TRUE(doubled_) << "a double click selected a word";
  EXPECT_TRUE(textSelected_) << "a double click in the static text selected a word";
  for (std::uint64_t id : {2, 12, 13, 20, 32, 40, 43})
    EXPECT_NE(std::find(visited_.begin(), visited_.end(), id), visited_.end()) << "focus reached " << id;
  const std::vector<std::size_t> painted = painted_;

  EXPECT_GE(painted.size(), 8u);
  const Family families[] = {{"routing", &InputHooksSequenceTest::routing},
                             {"semantic", &InputHooksSequenceTest::semantic},
                             {"tooltip", &InputHooksSequenceTest::tooltips,
                              // a key and a surface dismissal, the rebinding of a tree change
                              {{24, 2}, {24, 6}, {26, 7}, {26, 8}, {26, 9}}},
                             {"Tab focus", &InputHooksSequenceTest::tabFocus},
                             {"group callback", &InputHooksSequenceTest::group},
                             {"widget policy", &InputHooksSequenceTest::policy,
                              // the static text's press and drag
                              {{text_pointer::kOperation, 1}, {text_pointer::kOperation, 2}}},
                             {"scroll policy", &InputHooksSequenceTest::scrollPolicy},
                             {"view program", &InputHooksSequenceTest::viewProgram,
                              // press focus, the surface scopes of Tab and an outside press, the
                              // click sequence of moves, presses and releases, the pointer stage
                              {{29, 0}, {29, 5}, {21, 1}, {31, 0}, {31, 1}, {31, 3}, {29, 1}, {29, 2}, {29, 3}}},
                             {"every family at once", &InputHooksSequenceTest::all}};
  for (const Family& family : families) {
    SCOPED_TRACE(std::string(family.name));
    gAsked = 0;
    gQuestions.clear();
    const std::vector<std::vector<double>> hooked = run(family.install);
    EXPECT_GT(gAsked, 0) << "the program was asked";

    for (const auto& q : family.asks)
      EXPECT_NE(std::find(gQuestions.begin(), gQuestions.end(), q), gQuestions.end())
          << "asked " << int(q.first) << "/" << int(q.second);
    ASSERT_EQ(hooked.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(hooked[i], plain[i]) << "step " << i;
    EXPECT_EQ(painted_, painted) << "the frames painted";
  }
}

}  // namespace
}  // namespace ui::input
