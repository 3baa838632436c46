#include "ui/input/view_refresh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ui/bridge/view_coordination.h"
#include "ui/bridge/window_shell.h"
#include "ui/input/accessibility_publication.h"
#include "ui/input/policy_test_support.h"
#include "ui/input/semantic_program.h"
#include "ui/input/semantic_tree.h"
#include "ui/paint/paint_services.h"

namespace ui::input {
namespace {

constexpr std::uint8_t kGroup = 0, kButton = 31;
constexpr std::uint64_t kButtons = 80;  // more than the 64 published entries

// A row of 80 buttons (ids 100 to 179) under a root, its semantic tree built, and a receiver on
// the publication slot that counts the calls.
class InteractionSyncTest : public PolicyFixture {
 protected:
  void SetUp() override {
    PolicyFixture::SetUp();
    state_->options.platform.slots.publishAccessibilityNodes = &InteractionSyncTest::publish;
    calls_ = 0;
    const int root = static_cast<int>(node(-1, kGroup, 1));
    for (std::uint64_t i = 0; i < kButtons; ++i)
      node(root, kButton, 100 + i, {static_cast<float>(i % 16) * 20.0f, static_cast<float>(i / 16) * 20.0f, 18, 18});
    ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  }
  static PlatformError publish(void*, const AccessibilityPublication* p) noexcept {
    ++calls_;
    const auto* bytes = reinterpret_cast<const unsigned char*>(p->records);
    handed_.assign(bytes, bytes + p->count * sizeof(AccessibilityNodeRecord));
    return PlatformError::Success;
  }
  // As a layout pass of the same array: the tree's generation moves on.
  void relaidOut() { ++state_->views[0].retained.generation; }

  // Every widget's and every entry's states are what the view's ids say, and what was published
  // last is what the tree gives now.
  void expectCurrent(const char* what) {
    InputViewState& in = input();
    const std::uint64_t focused = in.inputActive != 0 ? in.focusedWidgetId : 0;
    for (const WidgetNode& n : nodes_) {
      EXPECT_EQ(n.focusedState, n.id == focused ? 1 : 0) << what << ": widget " << n.id;
      EXPECT_EQ(n.hoveredState, n.id == in.hoveredWidgetId ? 1 : 0) << what << ": widget " << n.id;
    }
    for (std::uint64_t i = 0; i < in.semanticCount; ++i) {
      const SemanticNode& e = in.semantics[i];
      EXPECT_EQ(e.focused, e.id == focused ? 1 : 0) << what << ": entry " << e.id;
      EXPECT_EQ(e.hovered, e.id == in.hoveredWidgetId ? 1 : 0) << what << ": entry " << e.id;
    }
    AccessibilityNodeRecord records[kMaxPublishedNodes];
    const std::size_t count = buildAccessibilityRecords(*state_, 0, records);
    EXPECT_EQ(in.published, 1) << what;
    EXPECT_EQ(in.fingerprint, fingerprintAccessibilityRecords(records, count)) << what;
  }
  // The records last handed over are, byte for byte, those a fresh build gives now, and the
  // fingerprint is theirs.
  void expectHandedOverFresh(const std::string& what) {
    AccessibilityNodeRecord records[kMaxPublishedNodes];
    const std::size_t count = buildAccessibilityRecords(*state_, 0, records);
    ASSERT_EQ(handed_.size(), count * sizeof(AccessibilityNodeRecord)) << what;
    for (std::size_t i = 0; i < count; ++i)
      EXPECT_EQ(std::memcmp(handed_.data() + i * sizeof records[i], &records[i], sizeof records[i]), 0)
          << what << ": record " << i << " (id " << records[i].id << ")";
    EXPECT_EQ(input().fingerprint, fingerprintAccessibilityRecords(records, count)) << what;
  }
  static int calls_;
  static std::vector<unsigned char> handed_;
};
int InteractionSyncTest::calls_ = 0;
std::vector<unsigned char> InteractionSyncTest::handed_;

// Between two Tabs something else changes; the second Tab's sync and publication must still
// show it, though the Tab itself only moves focus from one widget to the next.
TEST_F(InteractionSyncTest, EachTabShowsWhatChangedBesidesTheFocus) {
  struct Case {
    const char* what;
    std::uint64_t focusFrom;  // focus before the change
    std::function<void()> change;
    bool republished;  // the published records differ
  };
  const Case cases[] = {
      {"a Tab between widgets the publication leaves out", 170, [] {}, false},
      {"a Tab into the published widgets", 100, [] {}, true},
      {"a published widget disabled, the tree laid out and rebuilt twice (its entries back in the same buffer)",
       170,
       [this] {
         at(5).disabled = 1;
         relaidOut();
         ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
         ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
       },
       true},
      {"the tree laid out anew in the same array, two widgets with states they do not have",
       170,
       [this] {
         at(10).focusedState = 1;
         at(11).hoveredState = 1;
         relaidOut();
       },
       false},
      {"the ids laid out anew in the same array",
       170,
       [this] {
         // Focus and hover stay on ids that now stand elsewhere.
         std::swap(at(72).id, at(3).id);
         std::swap(at(73).id, at(4).id);
         relaidOut();
         ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
       },
       true},
      {"the pointer over a published widget",
       170,
       [this] { ASSERT_EQ(move(2 * 20.0f + 5, 5), PlatformError::Success); },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    focusOn(c.focusFrom - 1);
    ASSERT_EQ(key("Tab"), PlatformError::Success);
    ASSERT_EQ(focus(), c.focusFrom);
    expectCurrent("before the change");
    const std::uint64_t fingerprint = input().fingerprint;
    const int calls = calls_;
    c.change();
    ASSERT_EQ(key("Tab"), PlatformError::Success);
    expectCurrent(c.what);
    EXPECT_EQ(calls_ - calls, c.republished ? 1 : 0) << c.what;
    EXPECT_EQ(input().fingerprint != fingerprint, c.republished) << c.what;
  }
}

// The publication hands over its last records again only while no id that changed is held by a
// published entry, before or now, whatever order the published ids stand in.
TEST_F(InteractionSyncTest, AFocusMovedOntoOrOffAPublishedEntryIsPublishedWhateverOrderItsIdsStandIn) {
  // Two published widgets take the ids of two that are left out: the published ids no longer
  // ascend with their entries.
  std::swap(at(72).id, at(3).id);
  std::swap(at(73).id, at(4).id);
  relaidOut();
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
  const struct {
    std::uint64_t focus;
    bool republished;
  } steps[] = {{171, true}, {172, true}, {102, true}, {103, false}, {150, true}, {1, true}, {0, true}};
  for (const auto& step : steps) {
    const std::uint64_t fingerprint = input().fingerprint;
    const int calls = calls_;
    focusOn(step.focus);  // the id alone, without a sync of the entries
    ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
    AccessibilityNodeRecord records[kMaxPublishedNodes];
    const std::size_t count = buildAccessibilityRecords(*state_, 0, records);
    EXPECT_EQ(input().fingerprint, fingerprintAccessibilityRecords(records, count)) << "focus on " << step.focus;
    EXPECT_EQ(calls_ - calls, step.republished ? 1 : 0) << "focus on " << step.focus;
    EXPECT_EQ(input().fingerprint != fingerprint, step.republished) << "focus on " << step.focus;
  }
}

// Each step moves focus, hover or press onto or off published entries; the records handed over
// are always those a fresh build gives (the kept records have their states rewritten in place), at
// the edge of the published entries, with the pointer on one, and when focus enters a text input
// (whose record asks its editor whether it can be undone, which the kept records do not know).
TEST_F(InteractionSyncTest, EveryPublicationHandsOverTheRecordsAFreshBuildGives) {
  at(30).kind = 35;  // id 129, entry 30: a text input among the published entries
  relaidOut();
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  state_->layerServices.textHistoryAvailability = [](void*, RuntimeState*, std::size_t, std::uint64_t,
                                                     std::uint8_t* canUndo, std::uint8_t* canRedo) noexcept {
    *canUndo = 1;
    *canRedo = 1;
  };
  const struct {
    const char* what;
    std::function<void()> step;
    std::uint64_t focus;
  } steps[] = {
      {"a Tab onto the last published entry",
       [this] {
         focusOn(161);
         ASSERT_EQ(key("Tab"), PlatformError::Success);
       },
       162},
      {"a Tab off it onto the first entry left out", [this] { ASSERT_EQ(key("Tab"), PlatformError::Success); }, 163},
      {"Shift+Tab back onto it", [this] { ASSERT_EQ(key("Tab", {.shift = true}), PlatformError::Success); }, 162},
      {"the pointer over a published widget", [this] { ASSERT_EQ(move(2 * 20.0f + 5, 5), PlatformError::Success); }, 162},
      {"a press on it", [this] { ASSERT_EQ(press(2 * 20.0f + 5, 5), PlatformError::Success); }, 102},
      {"the release", [this] { ASSERT_EQ(release(2 * 20.0f + 5, 5), PlatformError::Success); }, 102},
      {"a Tab into the text input",
       [this] {
         focusOn(128);
         ASSERT_EQ(key("Tab"), PlatformError::Success);
       },
       129},
      {"a Tab out of it", [this] { ASSERT_EQ(key("Tab"), PlatformError::Success); }, 130},
      {"Shift+Tab back into it", [this] { ASSERT_EQ(key("Tab", {.shift = true}), PlatformError::Success); }, 129},
      {"the window unfocused",
       [this] {
         state_->views[0].windowFocused = false;
         ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
       },
       129},
      {"a Tab in the unfocused window", [this] { ASSERT_EQ(key("Tab"), PlatformError::Success); }, 130},
      {"the window focused again",
       [this] {
         state_->views[0].windowFocused = true;
         ASSERT_EQ(key("Tab"), PlatformError::Success);
       },
       131},
      {"the focus id alone moved onto a published entry, without a sync",
       [this] {
         focusOn(140);
         ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
       },
       140},
      // Nothing but the window's focus changes: the focused button's record follows it.
      {"the window unfocused with a button focused",
       [this] {
         state_->views[0].windowFocused = false;
         ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
       },
       140},
      {"the window focused again on the same button",
       [this] {
         state_->views[0].windowFocused = true;
         ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
       },
       140},
      // The text input's record, built while the window was unfocused, says it can be undone;
      // the window focused again as the focus leaves it must not bring back what was kept before.
      {"the window unfocused as Shift+Tab enters the text input",
       [this] {
         state_->views[0].windowFocused = false;
         focusOn(130);
         ASSERT_EQ(key("Tab", {.shift = true}), PlatformError::Success);
       },
       129},
      {"the window focused again as a Tab leaves it",
       [this] {
         state_->views[0].windowFocused = true;
         ASSERT_EQ(key("Tab"), PlatformError::Success);
       },
       130},
  };
  for (const auto& s : steps) {
    s.step();
    ASSERT_EQ(focus(), s.focus) << s.what;
    expectHandedOverFresh(s.what);
  }
}

// The kept bytes of the fingerprint are hashed as one piece, the plain fingerprint in 8 KiB
// pieces: the same value whether the kept bytes run past 8 KiB, hold a name's hash instead of a
// name longer than 8 KiB, or do not fit at all (then nothing is kept and the records are built).
TEST_F(InteractionSyncTest, RecordsWithLongNamesAreHandedOverAsAFreshBuildGivesThem) {
  const struct {
    const char* what;
    std::size_t nameBytes;  // each of the published buttons
    std::size_t longName;   // the name of button 110 (0: as the others)
    std::size_t keptAbove;  // the kept bytes are more than this; none: nothing kept
    bool kept;
  } cases[] = {
      {"names whose bytes run past 8 KiB", 200, 0, 8192, true},
      {"a name longer than 8 KiB", 20, 9000, 0, true},
      {"names whose bytes do not fit in what is kept", 600, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> names;
    names.reserve(kButtons);
    for (std::uint64_t i = 0; i < kButtons; ++i) {
      const std::size_t size = i == 10 && c.longName != 0 ? c.longName : c.nameBytes;
      names.push_back(std::string(size, static_cast<char>('a' + i % 26)));
      at(1 + i).accessibilityLabel = names.back().data();
      at(1 + i).accessibilityLabelLength = names.back().size();
    }
    relaidOut();
    ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
    focusOn(159);
    ASSERT_EQ(key("Tab"), PlatformError::Success);
    if (c.kept) {
      EXPECT_GT(input().publicationMemo.keptBytes, c.keptAbove);
    } else {
      EXPECT_EQ(input().publicationMemo.keptBytes, 0u);
    }
    for (const std::uint64_t expected : {161u, 162u, 163u, 164u}) {
      ASSERT_EQ(key("Tab"), PlatformError::Success);
      ASSERT_EQ(focus(), expected);
      expectHandedOverFresh(c.what + std::string(", focus on ") + std::to_string(expected));
    }
    focusOn(101);
    ASSERT_EQ(key("Tab"), PlatformError::Success);
    expectHandedOverFresh(c.what + std::string(", focus on 102"));
    ASSERT_EQ(move(5 * 20.0f + 5, 5), PlatformError::Success);
    expectHandedOverFresh(c.what + std::string(", the pointer over 105"));
  }
}

// A hover or focus moved onto or off a published entry rewrites its state bytes in the kept bytes
// and hashes them again from a kept hash state; names of every length from 1 to 48 bytes put those
// bytes at every offset around a KiB step's end (the sweep is checked to reach the last bytes
// before it), and each publication is the one a fresh build gives.
TEST_F(InteractionSyncTest, StatesRewrittenAtAnyOffsetOfAKibAreHashedAsAFreshBuild) {
  bool reached[3] = {false, false, false};  // a state's bytes at offsets 1021, 1022, 1023 of a KiB
  std::vector<std::string> names;
  for (std::size_t size = 1; size <= 48; ++size) {
    names.assign(kButtons, std::string(size, 'n'));
    for (std::uint64_t i = 0; i < kButtons; ++i) {
      at(1 + i).accessibilityLabel = names[i].data();
      at(1 + i).accessibilityLabelLength = size;
    }
    relaidOut();
    ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
    state_->views[0].windowFocused = true;
    input().hoveredWidgetId = 0, input().focusedWidgetId = 0;
    ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
    const PublicationMemo& memo = input().publicationMemo;
    ASSERT_GT(memo.keptBytes, 4u * kPublicationHashStep) << "names of " << size << " bytes";
    for (std::size_t r = 0; r < memo.publishedCount; ++r)
      if (const std::uint32_t offset = memo.stateAt[r] % kPublicationHashStep; offset >= 1021)
        reached[offset - 1021] = true;
    // The hovered state byte, then the focused one (a byte earlier), moved along the entries.
    for (std::uint64_t* const moved : {&input().hoveredWidgetId, &input().focusedWidgetId}) {
      for (std::uint64_t id = 100; id < 100 + kMaxPublishedNodes; ++id) {
        *moved = id;
        ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
        expectHandedOverFresh("names of " + std::to_string(size) + " bytes, " +
                              (moved == &input().hoveredWidgetId ? "the pointer over " : "focus on ") +
                              std::to_string(id));
        if (HasFailure()) return;
      }
      *moved = 0;
    }
  }
  EXPECT_TRUE(reached[0] && reached[1] && reached[2]) << "the sweep puts state bytes just before a step's end";
}

// The published ids are 1 and 100 up to the last published button: focus moved onto the first
// and the last of them, or onto ids just beyond either end, republishes exactly when a published
// entry held or holds it, with 64 published entries and with 37 (the rest hidden).
TEST_F(InteractionSyncTest, AFocusMovedToEitherEndOfThePublishedIdsIsPublished) {
  for (const std::uint64_t shown : {kButtons, std::uint64_t{36}}) {
    SCOPED_TRACE(std::to_string(shown) + " buttons shown");
    for (std::uint64_t i = 0; i < kButtons; ++i) at(1 + i).hidden = i < shown ? 0 : 1;
    relaidOut();
    ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
    const std::uint64_t last = 100 + std::min<std::uint64_t>(shown, kMaxPublishedNodes - 1) - 1;
    focusOn(0);
    ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
    const struct {
      std::uint64_t focus;
      bool republished;
    } steps[] = {{last + 1, false}, {last, true}, {last + 1, true}, {1, true},     {0, true},
                 {99, false},       {100, true},  {2, true},        {180, false}, {179, false},
                 {101, true},       {0, true}};
    for (const auto& step : steps) {
      const std::uint64_t fingerprint = input().fingerprint;
      const int calls = calls_;
      focusOn(step.focus);  // the id alone, without a sync of the entries
      ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
      expectHandedOverFresh("focus on " + std::to_string(step.focus));
      EXPECT_EQ(calls_ - calls, step.republished ? 1 : 0) << "focus on " << step.focus;
      EXPECT_EQ(input().fingerprint != fingerprint, step.republished) << "focus on " << step.focus;
    }
  }
}

// A semantic program standing in for an application's: every widget but the root is a focusable
// button entry, in widget order, whether or not the widget has an id.
std::size_t everyWidgetAButton(const void* question, std::size_t, void* answer, std::size_t capacity) {
  namespace sq = semantic_request;
  namespace sa = semantic_answer;
  const auto put32 = [](std::uint8_t* at, std::uint32_t v) { std::memcpy(at, &v, sizeof v); };
  std::uint32_t widgets = 0;
  std::memcpy(&widgets, static_cast<const std::uint8_t*>(question) + sq::kCountAt, sizeof widgets);
  auto* a = static_cast<std::uint8_t*>(answer);
  std::memset(a, 0, capacity);
  put32(a + sa::kCountAt, widgets - 1);
  for (std::uint32_t i = 1; i < widgets; ++i) {
    std::uint8_t* out = a + sa::kHead + sa::kEntry * (i - 1);
    put32(out + sa::kWidgetAt, i);
    put32(out + sa::kParentAt, 0xFFFFFFFF);
    put32(out + sa::kRoleAt, static_cast<std::uint32_t>(SemanticRole::button));
    put32(out + sa::kFieldsAt, 1u << 3);
  }
  return capacity;
}

// An entry of a widget without an id is never the focused, hovered or pressed one, also when no
// widget is hovered or pressed (the ids are 0): the records handed over as focus, hover and press
// move among the published entries are those a fresh build gives.
TEST_F(InteractionSyncTest, AnEntryWithoutAnIdIsNeverHoveredPressedOrFocused) {
  at(6).id = 0;  // entry 5 of the program's tree
  relaidOut();
  state_->views[0].semanticProgram = reinterpret_cast<const void*>(&everyWidgetAButton);
  ASSERT_EQ(rebuildSemanticTree(*state_, 0), PlatformError::Success);
  ASSERT_EQ(input().semanticCount, kButtons);
  ASSERT_EQ(input().semantics[5].id, 0u);
  const struct {
    const char* what;
    std::function<void()> step;
  } steps[] = {
      {"the first publication", [this] { ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success); }},
      {"focus moved onto a published entry",
       [this] {
         focusOn(102);
         ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
       }},
      {"the pointer over a published widget", [this] { ASSERT_EQ(move(2 * 20.0f + 5, 5), PlatformError::Success); }},
      {"a press on it", [this] { ASSERT_EQ(press(2 * 20.0f + 5, 5), PlatformError::Success); }},
      {"the release", [this] { ASSERT_EQ(release(2 * 20.0f + 5, 5), PlatformError::Success); }},
      {"the pointer off every widget", [this] { ASSERT_EQ(move(2 * 20.0f + 5, 300), PlatformError::Success); }},
      {"focus moved onto another published entry",
       [this] {
         focusOn(110);
         ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
       }},
      {"the window unfocused, then focus moved",
       [this] {
         state_->views[0].windowFocused = false;
         ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
         focusOn(111);
         ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
       }},
  };
  for (const auto& s : steps) {
    s.step();
    expectHandedOverFresh(s.what);
  }
  state_->views[0].semanticProgram = nullptr;
}

// A view that stops being input-active keeps its focused widget id, but the widget's entry is no
// longer focused; with the window unfocused the published record says so.
TEST_F(InteractionSyncTest, AViewThatStopsBeingInputActivePublishesItsFocusedEntryUnfocused) {
  focusOn(99);
  ASSERT_EQ(key("Tab"), PlatformError::Success);
  ASSERT_EQ(focus(), 100u);
  state_->views[0].windowFocused = false;
  ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
  expectCurrent("the window unfocused");
  const std::uint64_t fingerprint = input().fingerprint;
  const InteractionSnapshot before = takeInteractionSnapshot(*state_, 0);
  input().inputActive = 0;
  ASSERT_EQ(refreshIfChanged(*state_, 0, before), PlatformError::Success);
  ASSERT_EQ(publishAccessibilityTree(*state_, 0, false), PlatformError::Success);
  expectCurrent("the view no longer input-active");
  EXPECT_NE(input().fingerprint, fingerprint);
}

// With the paint layer installed a step counts as a change when the interaction targets the view
// draws with differ: the pointer cursor alone, or the raw press moving between two labels of one
// button (the pressed target is the button either way), changes nothing drawn.
TEST_F(PolicyFixture, AStepChangesTheViewWhenTheTargetsItDrawsWithDiffer) {
  paint::installPaintServices(state_->layerServices);
  const int root = static_cast<int>(node(-1, kGroup, 1));
  const int button = static_cast<int>(node(root, kButton, 3, {0, 0, 100, 20}));
  node(button, 26, 5, {0, 0, 40, 20});
  node(button, 26, 6, {50, 0, 40, 20});
  InputViewState& in = input();
  in.inputActive = 1;
  in.hoveredWidgetId = 5;
  in.pointerTargetId = 5;
  in.pointerPresent = 1;
  in.pointerX = 10, in.pointerY = 10;
  const InteractionSnapshot before = takeInteractionSnapshot(*state_, 0);
  const struct {
    std::function<void()> change;
    bool same;
    const char* what;
  } rows[] = {
      {[&] { state_->views[0].cursor = 2; }, true, "only the pointer cursor"},
      {[&] { in.pointerTargetId = 6; }, true, "the raw press moves to the other label of the button"},
      {[&] { in.hoveredWidgetId = 6; }, false, "another hovered widget"},
      {[&] { in.pointerX = 11; }, false, "the pointer moved"},
      {[&] { in.focusedWidgetId = 3; }, false, "the button took focus"},
  };
  for (const auto& row : rows) {
    const InputViewState kept = in;
    const std::uint8_t cursor = state_->views[0].cursor;
    row.change();
    EXPECT_EQ(sameInteractionState(before, takeInteractionSnapshot(*state_, 0)), row.same) << row.what;
    in = kept;
    state_->views[0].cursor = cursor;
  }
}

// The shell's focus change compares the paint layer's targets field by field too: a drag offset
// that is NaN is never equal, so the view is refreshed (its root is marked changed); -0 and 0
// offsets that stay as they are change nothing.
TEST_F(PolicyFixture, AShellFocusChangeComparesTheTargetsFieldByField) {
  paint::installPaintServices(state_->layerServices);
  registerPlatformView();  // the refresh paints the view on the platform
  const int root = static_cast<int>(node(-1, kGroup, 1));
  node(root, kButton, 3, {0, 0, 100, 20});
  auto shell = std::make_unique<bridge::WindowShell>();
  bridge::initWindowShell(*shell);
  const struct {
    float offset;
    bool refreshed;
    const char* what;
  } rows[] = {
      {std::numeric_limits<float>::quiet_NaN(), true, "a NaN drag offset"},
      {-0.0f, false, "a -0 drag offset"},
      {0.0f, false, "no drag offset"},
  };
  for (const auto& row : rows) {
    input().drag.deltaX = row.offset;
    state_->views[0].focused = false;
    state_->dirtyRegionCount = 0;
    ASSERT_EQ(bridge::applyViewFocus(*shell, *state_, 1, "canvas"), PlatformError::Success) << row.what;
    EXPECT_TRUE(state_->views[0].focused) << row.what;
    EXPECT_EQ(state_->dirtyRegionCount != 0, row.refreshed) << row.what;
  }
}

}  // namespace
}  // namespace ui::input
