/*
 * Walks a small widget tree through stepCaretAndLoops and checks the tracks, loop regions and keys
 * left in the render and paint states. The parameterised tests run once without a motion hook and
 * once with a program that answers all three plan kinds by the same rules, so both paths must end
 * in equal results. The plain tests wrap that program to record each request and to alter its
 * answers, and the death tests feed in broken answers. The hook, the edit and the recorded
 * requests are globals, so they must be set before the walk that uses them.
 */
#include "ui/paint/motion_tracks.h"

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ui/paint/appearance_hooks.h"
#include "ui/paint/indicator_plans.h"
#include "ui/runtime/packet_fields.h"

namespace ui::paint {
namespace {

// Seven seconds is later than any indicator period used here, so a segment base of now minus one
// period stays above zero.
constexpr std::uint64_t kNow = 7'000'000'000;

namespace mw = widget_motion_wire;

// A widget motion program answering by the built-in rules from the request alone (test code).
std::size_t caretPlan(const std::uint8_t* q, std::uint8_t* a) {
  // Bytes 2 to 7 of the answer must be zero: the death test sets byte 7 to 1 and expects the plan
  // to be refused.
  std::memset(a, 0, mw::kCaretAnswer);
  const std::uint8_t flags = q[mw::kCaretFlagsAt];
  std::uint64_t key, held, now;
  // The fields are copied out because a byte pointer promises no alignment for a direct 64-bit
  // read.
  std::memcpy(&key, q + mw::kCandidateKeyAt, 8);
  std::memcpy(&held, q + mw::kHeldKeyAt, 8);
  std::memcpy(&now, q + mw::kCaretNowAt, 8);
  a[mw::kWriteAt] = (flags & mw::kCaretCandidate) != 0 ? 1 : 0;
  // A held key equal to the candidate must not be removed, or the track just asked for would go
  // too. When focus moves from field 3 to field 4, held is 3 * 16 + 6 = 54 and the candidate is 4
  // * 16 + 11 = 75, so both write and remove are 1.
  a[mw::kRemoveAt] = (flags & mw::kCaretHeld) != 0 && held != key ? 1 : 0;
  // The start depends on now alone and not on the held track, so each walk pushes the first blink
  // back: 7.0 s gives 7.5 s.
  put64(a + mw::kCaretStartAt, now + kCaretDelayNs);
  put32(a + mw::kCaretPeriodAt, 500);
  a[mw::kCaretEasingAt] = 1;
  a[mw::kCaretRepeatAt] = 1;
  return mw::kCaretAnswer;
}

std::size_t loopPlan(const std::uint8_t* q, std::uint8_t* a) {
  std::memset(a, 0, mw::kLoopAnswer);
  const std::uint32_t flags = get32(q + mw::kLoopFlagsAt), period = get32(q + mw::kIndicatorPeriodAt);
  std::uint64_t now, pulse, spin;
  std::memcpy(&now, q + mw::kLoopNowAt, 8);
  std::memcpy(&pulse, q + mw::kPulseStartAt, 8);
  std::memcpy(&spin, q + mw::kSpinStartAt, 8);
  // Key + 1 serves both as a skeleton's track and as segment 1 of an indicator, so this one flag
  // covers both branches that keep a pulse start.
  const bool pulseKept = (flags & mw::kPulseKept) != 0;
  if (q[mw::kWidgetKindAt] == 54) {
    a[mw::kModeAt] = mw::kPulse;
    // The motion mode doubles as the skeleton's easing. Flags of 2 << 8 give 2, and the two-bit
    // mask keeps the value below the limit of 4.
    a[mw::kEasingAt] = static_cast<std::uint8_t>((flags >> mw::kMotionModeShift) & 3u);
    a[mw::kRepeatAt] = 1;
    put64(a + mw::kStartAt, pulseKept ? pulse : now);
    put32(a + mw::kPeriodAt, 1000);
  } else if ((flags & mw::kSegmentedSetting) != 0) {
    // The period is widened before the multiplication; in 32 bits the product would wrap from 4295
    // ms upwards.
    const std::uint64_t periodNs = std::uint64_t(period) * 1'000'000;
    a[mw::kModeAt] = mw::kSegments;
    a[mw::kRepeatAt] = 2;
    put32(a + mw::kCountAt, get32(q + mw::kSegmentsAt));
    // A fresh base lies one period back, so segments offset by less than a period have all begun
    // by now: 700 ms at 7 s gives 6.3 s. The comparison stops the unsigned subtraction from
    // wrapping when now is smaller than the period. A kept start is segment 1's own, which equals
    // the base.
    put64(a + mw::kStartAt, pulseKept ? pulse : now > periodNs ? now - periodNs : 0);
    put32(a + mw::kPeriodAt, period);
  } else {
    a[mw::kModeAt] = mw::kSpin;
    a[mw::kRepeatAt] = 2;
    put64(a + mw::kStartAt, (flags & mw::kSpinKept) != 0 ? spin : now);
    put32(a + mw::kPeriodAt, period);
  }
  return mw::kLoopAnswer;
}

// Compares every previous key with every current one. The current keys begin right after the
// previous ones, at 16 + 8 * previous. With previous keys 129 and 146 and current key 146, the
// answer is count 1, index 0, in 12 bytes.
std::size_t retirementPlan(const std::uint8_t* q, std::uint8_t* a) {
  const std::uint32_t previous = get32(q + mw::kPreviousCountAt), current = get32(q + mw::kCurrentCountAt);
  std::uint32_t n = 0;
  for (std::uint32_t i = 0; i < previous; ++i) {
    bool kept = false;
    for (std::uint32_t k = 0; k < current; ++k)
      kept = kept || std::memcmp(q + mw::kRetireHeader + 8 * i, q + mw::kRetireHeader + 8 * (previous + k), 8) == 0;
    // n moves on only for a retired key, so the indices are packed from offset 4 in rising order.
    if (!kept) put32(a + 4 + 4 * n++, i);
  }
  put32(a, n);
  // The answer length follows the previous count and not n, so the slots after the last index are
  // filled too.
  for (std::uint32_t i = n; i < previous; ++i) put32(a + 4 + 4 * i, 0);
  return 4 + 4 * std::size_t(previous);
}

// Picks the plan by the kind in the first two bytes. An unknown kind returns 0, which matches none
// of the valid answer lengths, the smallest being 4.
std::size_t builtinMotionProgram(const void* question, std::size_t, void* answer, std::size_t) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::uint16_t kind;
  std::memcpy(&kind, q + mw::kKindAt, 2);
  switch (kind) {
    case mw::kCaretKind: return caretPlan(q, a);
    case mw::kLoopKind: return loopPlan(q, a);
    case mw::kRetireKind: return retirementPlan(q, a);
    default: return 0;
  }
}

// Read once, while a Fixture is being built. Changing it later leaves existing fixtures as they
// are; those take a new hook through context.widgetMotionHook.
ExtensionHook gMotionHook = nullptr;

// One view with its inputs. The render and paint states live as long as the fixture, so a second
// step acts as the next walk and sees the tracks and keys of the first.
struct Fixture {
  std::unique_ptr<CanvasRenderState> render = std::make_unique<CanvasRenderState>();
  std::unique_ptr<CanvasPaintState> paint = std::make_unique<CanvasPaintState>();
  std::vector<WidgetNode> nodes;
  InteractionInputs inputs{};
  PaintContext context = hookedContext();

  static PaintContext hookedContext() {
    PaintContext c = kDefaultPaintContext;
    c.widgetMotionHook = gMotionHook != nullptr ? paintHookSlot(gMotionHook) : nullptr;
    return c;
  }

  // Returns an index rather than a reference, since a later push_back may move the nodes.
  std::uint64_t add(std::uint64_t id, std::uint8_t kind, WidgetRect frame) {
    WidgetNode n{};
    n.id = id;
    n.kind = kind;
    n.frame = n.layoutFrame = frame;
    nodes.push_back(n);
    return nodes.size() - 1;
  }
  // Anchor and focus start out equal, so the field holds a caret and not a range. The length is in
  // bytes, which matters for the test with a two-byte character.
  void field(std::uint64_t id, std::uint8_t kind, const char* text) {
    const std::uint64_t i = add(id, kind, {0, float(nodes.size()) * 30, 100, 24});
    nodes[i].label = text;
    nodes[i].labelLength = std::strlen(text);
    nodes[i].selection = {1, 1, 1, 0, 0};
  }
  // Sets plain and visible focus together; a test that needs them apart clears the visible id
  // afterwards. An id of 0 matches no node added here, so it takes the focus off every field.
  void focus(std::uint64_t id) {
    inputs.hasFocusedWidget = 1;
    inputs.focusedWidgetId = id;
    inputs.focusVisibleWidgetId = id;
  }
  void step(std::uint64_t now = kNow) {
    stepCaretAndLoops(*render, *paint, inputs, nodes.data(), nodes.size(), context, now);
  }
  const CanvasMotion* track(std::uint64_t key) const { return findMotionTrack(*render, key); }
  // Loop regions sit in the departing list under the same key as their track.
  bool region(std::uint64_t key) const {
    for (std::uint64_t i = 0; i < render->departingCount; ++i)
      if (render->departing[i].elementId == key) return true;
    return false;
  }
};

// Every walk step runs without a widget motion hook and through the built-in-rule program.
class MotionTracks : public testing::TestWithParam<bool> {
 protected:
  // Runs before the test body, and so before its Fixture reads the hook. TearDown clears it again
  // so that the plain tests do not inherit it.
  void SetUp() override { gMotionHook = GetParam() ? builtinMotionProgram : nullptr; }
  void TearDown() override { gMotionHook = nullptr; }
};

INSTANTIATE_TEST_SUITE_P(Plans, MotionTracks, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Hooked" : "BuiltIn"; });

// Field 3 has kind 35 and uses key 3 * 16 + 6 = 54; field 4 has kind 37, the input form, and uses
// 4 * 16 + 11 = 75.
TEST_P(MotionTracks, TheVisiblyFocusedFieldBlinksAfterHalfASecond) {
  Fixture f;
  f.field(3, 35, "abc");
  f.field(4, 37, "xyz");
  f.focus(3);
  f.step();
  const CanvasMotion* caret = f.track(3 * 16 + 6);
  ASSERT_NE(caret, nullptr);
  EXPECT_EQ(caret->startTimeNs, kNow + 500'000'000);
  EXPECT_EQ(caret->durationMs, 500u);
  EXPECT_EQ(caret->hasOpacityFrom, 1);
  EXPECT_FLOAT_EQ(caret->opacityFrom, 1.0f);
  EXPECT_FLOAT_EQ(caret->opacityTo, 0.0f);
  EXPECT_EQ(caret->easing, 1);
  EXPECT_EQ(caret->repeat, 1);
  EXPECT_TRUE(f.region(3 * 16 + 6));
  EXPECT_EQ(f.paint->caretMotionKey, 3u * 16 + 6);
  // Every walk sets its start again.
  f.step(kNow + 10);
  EXPECT_EQ(f.track(3 * 16 + 6)->startTimeNs, kNow + 10 + 500'000'000);
  EXPECT_EQ(f.render->motionCount, 1u);

  // Focus moves to the search field: one walk swaps both.
  f.focus(4);
  f.step();
  EXPECT_EQ(f.track(3 * 16 + 6), nullptr);
  EXPECT_FALSE(f.region(3 * 16 + 6));
  ASSERT_NE(f.track(4 * 16 + 11), nullptr);
  EXPECT_EQ(f.render->motionCount, 1u);

  // A range removes it; a selection end inside a two-byte character counts at its first byte.
  f.nodes[1].selection.focus = 3;
  f.step();
  EXPECT_EQ(f.render->motionCount, 0u);
  EXPECT_EQ(f.paint->caretMotionKey, 0u);
  f.nodes[1].label = "\xC3\xA9z";
  f.nodes[1].labelLength = 3;
  // Byte 1 is the second byte of the leading character, so the focus counts as 0 and equals the
  // anchor: a caret again, not a range.
  f.nodes[1].selection.anchor = 0;
  f.nodes[1].selection.focus = 1;
  f.step();
  EXPECT_NE(f.track(4 * 16 + 11), nullptr);

  // Focus without visible focus, a text widget, a disabled field: no caret.
  f.inputs.focusVisibleWidgetId = 0;
  f.step();
  EXPECT_EQ(f.render->motionCount, 0u);
  f.nodes[1].kind = 26;
  // Visible focus is restored here, so only the changed kind can be what keeps the caret away.
  f.focus(4);
  f.step();
  EXPECT_EQ(f.render->motionCount, 0u);
}

TEST_P(MotionTracks, SkeletonsPulseAndIndicatorsSpinOrPulseBySegment) {
  Fixture f;
  f.add(8, 54, {0, 0, 50, 10});
  f.add(9, 55, {10, 10, 20, 10});
  f.step();
  const CanvasMotion* skeleton = f.track(8 * 16 + 1);
  ASSERT_NE(skeleton, nullptr);
  EXPECT_EQ(skeleton->startTimeNs, kNow);
  EXPECT_FLOAT_EQ(skeleton->opacityTo, 0.5f);
  const CanvasMotion* spinner = f.track(9 * 16 + 2);
  ASSERT_NE(spinner, nullptr);
  EXPECT_EQ(spinner->hasRotationFrom, 1);
  EXPECT_FLOAT_EQ(spinner->rotationToDegrees, 360);
  // The pivot is the middle of the frame: 10 + 20 / 2 = 20 across and 10 + 10 / 2 = 15 down.
  EXPECT_FLOAT_EQ(spinner->pivot.x, 20);
  EXPECT_FLOAT_EQ(spinner->pivot.y, 15);
  EXPECT_EQ(spinner->repeat, 2);
  EXPECT_EQ(spinner->hasOpacityFrom, 0);
  // A skeleton that stays keeps its start time.
  f.step(kNow + 99);
  EXPECT_EQ(f.track(8 * 16 + 1)->startTimeNs, kNow);

  // Segments: a setting of 2 gives 3, of 20 gives 15, each a period share after the first.
  f.context.segmentedIndicator = 1;
  for (auto [setting, count] : {std::pair{2, 3}, std::pair{20, 15}}) {
    f.context.indicatorSegments = std::uint8_t(setting);
    f.step();
    std::uint64_t segments = 0;
    // Dividing a key by 16 gives back the widget id. Fifteen segments use keys 145 to 159, the
    // last ones before widget 10's range starts at 160.
    for (std::uint64_t i = 0; i < f.render->motionCount; ++i)
      if (f.render->motions[i].elementId / 16 == 9) ++segments;
    EXPECT_EQ(segments, std::uint64_t(count)) << setting;
    EXPECT_EQ(f.track(9 * 16 + 2)->hasRotationFrom, 0);  // the spinner's key is now segment 1
    const CanvasMotion* first = f.track(9 * 16 + 1);
    ASSERT_NE(first, nullptr);
    // The share is a whole-number division of the one-second period: 333,333,333 ns for 3 segments
    // and 66,666,666 ns for 15.
    EXPECT_EQ(f.track(9 * 16 + 1 + 1)->startTimeNs - first->startTimeNs, 1'000'000'000u / std::uint64_t(count));
    EXPECT_FLOAT_EQ(first->opacityTo, 0.15f);
  }

  // A skeleton that leaves loses its track and region in the next walk.
  f.nodes[0].hidden = 1;
  f.step();
  EXPECT_EQ(f.track(8 * 16 + 1), nullptr);
  EXPECT_FALSE(f.region(8 * 16 + 1));

  // A long motion duration of 0 retires every loop.
  f.context.longMotionDurationMs = 0;
  f.step();
  EXPECT_EQ(f.render->motionCount, 0u);
  EXPECT_EQ(f.render->departingCount, 0u);
  EXPECT_EQ(f.paint->loopKeyCount, 0u);
}

TEST_P(MotionTracks, TheSixtyFifthKeyEndsTheStep) {
  Fixture f;
  // Ids run from 100 to 169. Id 163 is the 64th skeleton and takes the last place in the key list,
  // so id 164 is the first without a track.
  for (std::uint64_t i = 0; i < 70; ++i) f.add(100 + i, 54, {0, float(i), 10, 1});
  f.step();
  EXPECT_EQ(f.paint->loopKeyCount, 64u);
  EXPECT_NE(f.track(163 * 16 + 1), nullptr);
  EXPECT_EQ(f.track(164 * 16 + 1), nullptr);
  EXPECT_EQ(f.render->departingCount, 64u);
}

// --- The requests at their offsets, and what the plans decide ------------------------------------

std::vector<std::vector<std::uint8_t>> gRequests;
// Changes an answer after the built-in rules have filled it in, so a test states only what
// differs. Empty means no change.
std::function<void(std::uint16_t kind, std::uint8_t* answer)> gEdit;

// Copies the request, whose bytes do not outlast the call, and does so before the edit runs, so
// that gRequests.back() is the request being answered.
std::size_t recordedProgram(const void* question, std::size_t length, void* answer, std::size_t capacity) {
  const auto* q = static_cast<const std::uint8_t*>(question);
  gRequests.emplace_back(q, q + length);
  const std::size_t n = builtinMotionProgram(question, length, answer, capacity);
  std::uint16_t kind;
  std::memcpy(&kind, q, 2);
  if (gEdit) gEdit(kind, static_cast<std::uint8_t*>(answer));
  return n;
}

std::uint64_t u64At(const std::vector<std::uint8_t>& r, std::size_t at) {
  std::uint64_t v;
  std::memcpy(&v, r.data() + at, 8);
  return v;
}

TEST(MotionPlans, RequestsCarryTheCandidateTheLoopWidgetAndBothKeyLists) {
  gRequests.clear();
  gEdit = nullptr;
  gMotionHook = recordedProgram;
  Fixture f;
  // The fixture already holds the hook, so clearing the global here keeps it from reaching later
  // fixtures.
  gMotionHook = nullptr;
  f.field(3, 37, "abc");
  f.add(9, 55, {10, 10, 20, 10});
  f.context.segmentedIndicator = 1;
  f.context.indicatorSegments = 5;
  f.context.indicatorPeriodMs = 700;
  f.context.motionMode = 2;
  f.focus(3);
  f.step();
  ASSERT_EQ(gRequests.size(), 3u);
  const std::vector<std::uint8_t>&caret = gRequests[0], &loop = gRequests[1], &retire = gRequests[2];
  ASSERT_EQ(caret.size(), 40u);
  // The kind is stored low byte first: 1554 is 18 + 6 * 256.
  EXPECT_EQ(caret[0] | caret[1] << 8, 1554);
  EXPECT_EQ(caret[2], 1);
  EXPECT_EQ(caret[3], mw::kCaretCandidate | mw::kCaretInputForm);
  EXPECT_EQ(u64At(caret, 8), 3u);
  EXPECT_EQ(u64At(caret, 16), 3u * 16 + 11);
  EXPECT_EQ(u64At(caret, 24), 0u);
  EXPECT_EQ(u64At(caret, 32), kNow);
  ASSERT_EQ(loop.size(), 48u);
  EXPECT_EQ(loop[0] | loop[1] << 8, 1810);
  EXPECT_EQ(loop[3], 55);
  EXPECT_EQ(get32(loop.data() + 4), mw::kSegmentedSetting | (2u << mw::kMotionModeShift));
  EXPECT_EQ(u64At(loop, 8), 9u);
  EXPECT_EQ(u64At(loop, 16), kNow);
  EXPECT_EQ(get32(loop.data() + 40), 700u);
  EXPECT_EQ(get32(loop.data() + 44), 5u);
  // On the first walk there are no previous keys, so the five segment keys start right after the
  // header. The caret's key is in neither list; its plan handles it alone.
  ASSERT_EQ(retire.size(), 16u + 8 * 5);
  EXPECT_EQ(retire[0] | retire[1] << 8, 2066);
  EXPECT_EQ(get32(retire.data() + 4), 0u);
  EXPECT_EQ(get32(retire.data() + 8), 5u);
  EXPECT_EQ(u64At(retire, 16), 9u * 16 + 1);

  // The next walk: the held caret key, the kept start of segment 1, the previous keys.
  gRequests.clear();
  f.context.widgetMotionHook = paintHookSlot(recordedProgram);
  f.step(kNow + 5);
  ASSERT_EQ(gRequests.size(), 3u);
  EXPECT_EQ(gRequests[0][3], mw::kCaretCandidate | mw::kCaretInputForm | mw::kCaretHeld);
  EXPECT_EQ(u64At(gRequests[0], 24), 3u * 16 + 11);
  EXPECT_EQ(get32(gRequests[1].data() + 4) & mw::kPulseKept, mw::kPulseKept);
  // The start stays at 6.3 s although now moved on by 5 ns, which shows that it was read from the
  // track and not worked out again.
  EXPECT_EQ(u64At(gRequests[1], 24), kNow - 700'000'000);
  ASSERT_EQ(gRequests[2].size(), 16u + 8 * 10);
  EXPECT_EQ(get32(gRequests[2].data() + 4), 5u);
  // Five previous keys fill bytes 16 to 55, so the first current key is at 56.
  EXPECT_EQ(u64At(gRequests[2], 16 + 8 * 5), 9u * 16 + 1);
}

TEST(MotionPlans, ThePlansDecideTheTracksTheyKeepAndRetire) {
  gRequests.clear();
  Fixture f;
  f.context.widgetMotionHook = paintHookSlot(recordedProgram);
  f.field(3, 35, "abc");
  f.add(8, 54, {0, 0, 50, 10});
  f.add(9, 55, {10, 10, 20, 10});
  f.focus(3);
  // The caret plan's own start and period; the skeleton not looped, the spinner as a pulse.
  gEdit = [](std::uint16_t kind, std::uint8_t* a) {
    if (kind == mw::kCaretKind) put64(a + mw::kCaretStartAt, 42), put32(a + mw::kCaretPeriodAt, 250);
    // The else matters: without it, the skeleton's mode would be set to none and then straight
    // back to pulse. The spinner arrives with mode 3 and takes the second branch.
    if (kind == mw::kLoopKind && a[mw::kModeAt] == mw::kPulse) a[mw::kModeAt] = mw::kNoLoop;
    else if (kind == mw::kLoopKind) a[mw::kModeAt] = mw::kPulse;
  };
  f.step();
  ASSERT_NE(f.track(3 * 16 + 6), nullptr);
  EXPECT_EQ(f.track(3 * 16 + 6)->startTimeNs, 42u);
  EXPECT_EQ(f.track(3 * 16 + 6)->durationMs, 250u);
  EXPECT_EQ(f.track(8 * 16 + 1), nullptr);
  ASSERT_NE(f.track(9 * 16 + 1), nullptr);
  EXPECT_FLOAT_EQ(f.track(9 * 16 + 1)->opacityTo, 0.5f);
  // Only the indicator counts: the skeleton was given no loop, and the caret is not a loop key.
  EXPECT_EQ(f.paint->loopKeyCount, 1u);
  // A retirement plan that keeps nothing retires even the loop collected now; one that
  // retires nothing keeps a departed widget's track.
  gEdit = [](std::uint16_t kind, std::uint8_t* a) {
    if (kind == mw::kRetireKind) put32(a, 0);
  };
  f.nodes[2].hidden = 1;
  f.step();
  EXPECT_NE(f.track(9 * 16 + 1), nullptr);  // the hidden indicator's pulse, unretired
  EXPECT_NE(f.track(8 * 16 + 1), nullptr);  // the skeleton, looped now
  // The one key is the skeleton's. The hidden indicator was not collected in this walk, although
  // its track is still there.
  EXPECT_EQ(f.paint->loopKeyCount, 1u);
  gEdit = nullptr;
}

// An indicator plan owner of five anchors around the frame's middle (test code).
std::size_t fiveAnchorOwner(const void* question, std::size_t, void* answer, std::size_t) {
  namespace w = indicator_anchor_wire;
  const auto* q = static_cast<const std::uint8_t*>(question);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, w::kAnswerSize);
  put32(a, 1);
  put32(a + w::kCountAt, 5);
  // For the frame 10, 10, 20, 10 the centre comes out as 20, 15.
  putF(a + w::kCentreAt, getF(q + w::kFrameAt) + getF(q + w::kFrameAt + 8) / 2);
  putF(a + w::kCentreAt + 4, getF(q + w::kFrameAt + 4) + getF(q + w::kFrameAt + 12) / 2);
  return w::kAnswerSize;
}

TEST_P(MotionTracks, WithAControlExtensionTheSegmentsAreTheIndicatorPlansAnchors) {
  Fixture f;
  f.add(9, 55, {10, 10, 20, 10});
  f.context.segmentedIndicator = 1;
  f.context.indicatorSegments = 12;
  f.context.controlExtensionHook = paintHookSlot(fiveAnchorOwner);
  f.step();
  // The setting asks for 12 segments but the anchor plan answers 5, and the anchors win with and
  // without a motion hook.
  EXPECT_EQ(f.paint->loopKeyCount, 5u);
  EXPECT_NE(f.track(9 * 16 + 5), nullptr);
  EXPECT_EQ(f.track(9 * 16 + 6), nullptr);
}

// Runs two walks with one kind of answer edited or cut short. An edit that goes unnoticed lets
// both walks finish, and the death test then fails.
void walkWithEdit(std::uint16_t kind, std::function<void(std::uint8_t*)> edit, std::size_t cut = 0) {
  gEdit = [kind, edit](std::uint16_t k, std::uint8_t* a) {
    if (k == kind) edit(a);
  };
  // Static because the member function of the local struct cannot use the ordinary locals or
  // parameters of the function around it.
  static std::size_t gCut;
  static std::uint16_t gCutKind;
  gCut = cut;
  gCutKind = kind;
  struct Local {
    static std::size_t program(const void* q, std::size_t l, void* a, std::size_t c) {
      std::uint16_t k;
      std::memcpy(&k, q, 2);
      return recordedProgram(q, l, a, c) - (k == gCutKind ? gCut : 0);
    }
  };
  Fixture f;
  f.context.widgetMotionHook = paintHookSlot(Local::program);
  f.field(3, 35, "abc");
  f.add(9, 55, {10, 10, 20, 10});
  f.focus(3);
  f.step();
  // The second walk has a previous loop key, no current one and a held caret key, so the
  // retirement plan has something to retire.
  f.nodes[1].hidden = 1;
  f.focus(0);
  f.step();
}

TEST(MotionPlansDeathTest, BrokenPlansEndTheProcessWithTheirText) {
  // In this style the child process runs the test binary afresh up to the death statement instead
  // of going on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* text;
    std::uint16_t kind;
    std::function<void(std::uint8_t*)> edit;
    std::size_t cut = 0;
  };
  const Case cases[] = {
      {"^invalid compiled widget motion result length\n", mw::kCaretKind, [](std::uint8_t*) {}, 1},
      {"^invalid compiled caret plan\n", mw::kCaretKind, [](std::uint8_t* a) { a[mw::kWriteAt] = 2; }},
      {"^invalid compiled caret plan\n", mw::kCaretKind, [](std::uint8_t* a) { a[mw::kRemoveAt] = 2; }},
      {"^invalid compiled caret plan\n", mw::kCaretKind, [](std::uint8_t* a) { a[7] = 1; }},
      {"^invalid compiled widget motion result length\n", mw::kLoopKind, [](std::uint8_t*) {}, 1},
      {"^invalid compiled loop plan\n", mw::kLoopKind, [](std::uint8_t* a) { a[mw::kModeAt] = 4; }},
      {"^invalid compiled loop plan\n", mw::kLoopKind, [](std::uint8_t* a) { a[mw::kEasingAt] = 4; }},
      {"^invalid compiled loop plan\n", mw::kLoopKind, [](std::uint8_t* a) { a[mw::kRepeatAt] = 3; }},
      {"^invalid compiled loop plan\n", mw::kLoopKind, [](std::uint8_t* a) { a[31] = 1; }},
      {"^invalid compiled loop plan\n", mw::kLoopKind,
       [](std::uint8_t* a) { a[mw::kModeAt] = mw::kSegments, put32(a + mw::kCountAt, 16); }},
      {"^invalid compiled loop retirement count\n", mw::kRetireKind, [](std::uint8_t* a) { put32(a, 2); }},
      {"^invalid compiled loop retirement index\n", mw::kRetireKind, [](std::uint8_t* a) {
         // The first walk has no previous keys, so the edit waits for the second. There the count
         // is 1 and the only valid index is 0, so index 1 is just past the end.
         if (get32(gRequests.back().data() + mw::kPreviousCountAt) > 0) put32(a, 1), put32(a + 4, 1);
       }},
      {"^invalid compiled widget motion result length\n", mw::kRetireKind, [](std::uint8_t*) {}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The walk runs in a child process, so the globals it changes do not carry over into the next
    // case.
    EXPECT_DEATH(walkWithEdit(c.kind, c.edit, c.cut), c.text);
  }
}

}  // namespace
}  // namespace ui::paint
