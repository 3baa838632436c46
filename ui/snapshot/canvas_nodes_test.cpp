// The nodes canvas views contribute to the runtime snapshot: their semantic entries, placed in
// window coordinates, with the states, context menus and virtual windows of their widgets.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/snapshot/accessibility_text.h"
#include "ui/snapshot/runtime_snapshot.h"
#include "ui/snapshot/session_fingerprint.h"
#include "ui/snapshot/snapshot_program_test.h"
#include "ui/bridge/bridge_test_support.h"
#include "ui/bridge/startup_web_source.h"
#include "ui/layout/virtual_window.h"
#include "ui/runtime/input_records.h"
#include "ui/runtime/snapshot_operation.h"

namespace ui {
namespace {

// Gives each test one 800x600 window at the origin and lets it fill the runtime's view, semantic
// and widget records directly. Nothing reaches a snapshot until capture() runs, so a test can
// change records between captures and compare the results.
class CanvasNodesTest : public bridge::BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    start();
    runtime_->bridge = router_.get();
    bridge::WindowShell& shell = *router_->shell;
    // Drops any earlier windows so that the one registered below is window slot 0.
    shell.windowCount = 0;
    ASSERT_TRUE(bridge::registerWindow(shell, 1, "main", "Main", nullptr, true, 0).has_value());
    shell.windows[0].frame = {0, 0, 800, 600};
  }
  void TearDown() override {
    // Tests point retained.nodes at arrays on their own stack, which are gone by now. Clearing the
    // layouts first keeps the base teardown from meeting those pointers.
    for (std::size_t v = 0; v < runtime_->viewCount; ++v) runtime_->views[v].retained = RetainedLayout{};
    BridgeTest::TearDown();
  }
  // A canvas view at (x, y) of window 1 with its input slot; answers the slot's semantic entries.
  SemanticNode* addCanvas(const char* label, float x, float y, std::uint64_t entries) {
    // The same index picks the view record and its input slot, and the slot repeats the view's id,
    // so both sides agree on which view the entries belong to.
    const std::size_t v = runtime_->viewCount++;
    ViewRecord& view = runtime_->views[v];
    view = ViewRecord{};
    view.windowId = 1;
    view.id = 100 + v;
    // The length is stored in one byte and the label is copied without a terminator, so a label
    // has to be shorter than 256 bytes and fit the record's array.
    view.labelLength = static_cast<std::uint8_t>(std::strlen(label));
    std::memcpy(view.label, label, view.labelLength);
    view.kind = 17;
    view.frame = Rect{x, y, 300, 200};
    view.visible = view.enabled = true;
    InputViewState& input = runtime_->inputPools->views[v];
    input.viewId = view.id;
    input.semantics = input.semanticBuffers[0];
    input.semanticCount = entries;
    // Resets each entry, since the buffer belongs to the runtime, and numbers them from 1. Index k
    // therefore has id k + 1 unless a test changes it, while parent links use the index.
    for (std::uint64_t k = 0; k < entries; ++k) {
      input.semantics[k] = SemanticNode{};
      input.semantics[k].id = k + 1;
    }
    // Points into the runtime's own buffer, so what a test writes through it later is seen by the
    // next capture.
    return input.semantics;
  }
  RuntimeSnapshot capture() {
    RuntimeSnapshot s;
    captureRuntimeSnapshot(s, *runtime_, Text("session"));
    return s;
  }
  std::string line(const SnapshotNode& n) {
    char buffer[4096];
    ByteWriter out{buffer, sizeof buffer};
    EXPECT_EQ(writeAccessibilityNodeLine(n, out), PlatformError::Success);
    return std::string(out.buffered().view());
  }
};

TEST_F(CanvasNodesTest, NodesAreMovedIntoTheWindowAndTakeTheirStates) {
  // The view's origin of (0, 40) is added to each entry: (10, 5) becomes (10, 45) in the expected
  // lines, and size is unchanged.
  SemanticNode* e = addCanvas("canvas", 0, 40, 4);
  e[0].role = SemanticRole::checkbox;
  e[0].name = {"Done", 4};
  e[0].x = 10;
  e[0].y = 5;
  e[0].width = 20;
  e[0].height = 20;
  e[0].value = 1;
  e[0].valuePresent = 1;
  e[1] = e[0];
  // Assigned after the copy, which brought over entry 0's id as well.
  e[1].id = 2;
  // At 0.4 the checkbox isn't selected, while the same checkbox at 1 is. The slider below also has
  // value 1 and gets no state, so the role matters too.
  e[1].value = 0.4f;
  // An index into the entries, not an id: index 0 is the entry with id 1, so the line says
  // parent=#1.
  e[1].parent = 0;
  e[1].parentPresent = 1;
  e[2] = e[0];
  e[2].id = 3;
  e[2].role = SemanticRole::slider;
  // With four entries the valid indexes are 0 to 3, so this link is dropped and the line has no
  // parent.
  e[2].parent = 4;  // one past the count
  e[2].parentPresent = 1;
  e[3].role = SemanticRole::button;
  e[3].disabled = 1;
  const RuntimeSnapshot s = capture();
  ASSERT_EQ(s.nodeCount, 4u);
  EXPECT_EQ(line(s.nodes[0]),
            "@w1/canvas#1 role=checkbox name=\"Done\" bounds=(10,45 20x20) value=1 state=[selected]\n");
  EXPECT_EQ(line(s.nodes[1]), "@w1/canvas#2 role=checkbox name=\"Done\" bounds=(10,45 20x20) parent=#1 value=0.4\n");
  EXPECT_EQ(line(s.nodes[2]), "@w1/canvas#3 role=slider name=\"Done\" bounds=(10,45 20x20) value=1\n");
  EXPECT_EQ(line(s.nodes[3]), "@w1/canvas#4 role=button name=\"\" bounds=(0,40 0x0) state=[disabled]\n");
}

TEST_F(CanvasNodesTest, WidgetsGiveContextMenusAndVirtualWindows) {
  SemanticNode* e = addCanvas("canvas", 0, 0, 2);
  // Widgets are matched to entries by id, so the ids here pair with widgets[0] and widgets[1]
  // below.
  e[0].id = 7;
  e[0].role = SemanticRole::list;
  e[1].id = 8;
  // The last number of each item drives the result: 0 gives a plain label, 1 the "(disabled)" mark
  // and 4 a separator.
  const WidgetMenuItem items[] = {{"Copy", 4, "copy", 4, 0}, {"Paste", 5, "paste", 5, 1}, {"", 0, "", 0, 4}};
  WidgetNode widgets[2]{};
  widgets[0].id = 7;
  widgets[0].virtualized = 1;
  widgets[0].itemCount = 1'000'000;
  widgets[0].rowExtent = 24;
  widgets[0].spacing = 2;
  widgets[0].overscan = 3;
  widgets[0].value = 240'000;
  widgets[0].frame = {0, 0, 300, 200};
  // Takes 10 from the top and 10 from the bottom of the 200 high frame, which leaves the viewport
  // of 180 passed to computeVirtualWindow below.
  widgets[0].padding = {10, 0, 10, 0};
  widgets[1].id = 8;
  widgets[1].menuItems = items;
  widgets[1].menuItemCount = 3;
  runtime_->views[0].retained.nodes = widgets;
  runtime_->views[0].retained.count = 2;
  const RuntimeSnapshot s = capture();
  ASSERT_EQ(s.nodeCount, 2u);
  const layout::VirtualWindow want = layout::computeVirtualWindow({1'000'000, 3, 24, 2, 180, 240'000});
  // Makes sure the expected range isn't empty, so the comparison below checks real positions and a
  // rendered count above 0.
  ASSERT_GT(want.endIndex, want.startIndex);
  const std::string virtualText = " virtual=[start=" + std::to_string(want.startIndex) +
                                  ",end=" + std::to_string(want.endIndex) + ",first=" +
                                  std::to_string(want.firstVisible) + ",last=" + std::to_string(want.lastVisible) +
                                  ",rendered=" + std::to_string(want.endIndex - want.startIndex) + "]";
  EXPECT_NE(line(s.nodes[0]).find(virtualText), std::string::npos) << line(s.nodes[0]);
  EXPECT_NE(line(s.nodes[1]).find(" context_menu=[\"Copy\",\"Paste\"(disabled),separator]"), std::string::npos)
      << line(s.nodes[1]);
  // A content box of no width has no virtual window.
  widgets[0].padding = {0, 150, 0, 150};
  // The left and right padding of 150 use up the frame's width of 300. The widget array is changed
  // in place and the view still points to it, so a new capture is enough to see the effect.
  EXPECT_EQ(capture().nodes[0].virtualWindow.present, false);
}

// A snapshot extension answering the built-in rules from the request alone; `deviate` may then
// change the answer of one operation.
struct RuleHook {
  // Static because the hook is a plain function without a context pointer. The value outlives a
  // test, so whoever sets it has to clear it again.
  static inline void (*deviate)(std::uint8_t operation, std::uint8_t* answer) = nullptr;
  static inline std::vector<int> asked;
  static std::size_t hook(const void* request, std::size_t length, void* answer, std::size_t) {
    const auto* r = static_cast<const std::uint8_t*>(request);
    asked.push_back(r[2]);
    auto* a = static_cast<std::uint8_t*>(answer);
    // The complete built-in answer is written first and deviate edits it afterwards, so a test
    // states just the difference.
    snapshot_testing::answerByBuiltinRules(r, length, a);
    if (deviate != nullptr) deviate(r[2], a);
    return kSnapshotAnswerBytes;
  }
};

// Runs in three steps: a hook that follows the built-in rules must change nothing, a hook that
// deviates must be obeyed, and one that answers too large a count must stop the process.
TEST_F(CanvasNodesTest, ASnapshotHookTakesTheCaptureDecisions) {
  SemanticNode* e = addCanvas("canvas", 0, 40, 3);
  e[0].role = SemanticRole::checkbox;
  e[0].value = 1;
  e[0].valuePresent = 1;
  e[0].x = 10;
  e[0].width = 20;
  e[0].height = 20;
  // Pairs this entry with widgets[0], the one with the menu. Entry 0 keeps id 1 and pairs with the
  // virtualised widgets[1].
  e[1].id = 8;
  e[1].parent = 0;
  e[1].parentPresent = 1;
  e[2].disabled = 1;
  const WidgetMenuItem items[] = {{"Copy", 4, "copy", 4, 0}, {"", 0, "", 0, 4}};
  WidgetNode widgets[2]{};
  widgets[0].id = 8;
  widgets[0].menuItems = items;
  widgets[0].menuItemCount = 2;
  // Node 1's widget is a virtualised list placing rows.
  widgets[1].id = 1;
  widgets[1].virtualized = 1;
  widgets[1].itemCount = 10'000;
  widgets[1].rowExtent = 20;
  widgets[1].overscan = 2;
  widgets[1].value = 4'000;
  widgets[1].frame = {0, 0, 300, 200};
  runtime_->views[0].retained.nodes = widgets;
  runtime_->views[0].retained.count = 2;
  auto lines = [this](const RuntimeSnapshot& s) {
    std::vector<std::string> out;
    for (std::uint64_t i = 0; i < s.nodeCount; ++i) out.push_back(line(s.nodes[i]));
    out.push_back("windows " + std::to_string(s.windowCount) + " views " + std::to_string(s.viewCount));
    return out;
  };
  // Turned into strings before the next capture, so the comparison doesn't depend on records that
  // a later capture might overwrite.
  const std::vector<std::string> builtin = lines(capture());
  RuleHook::deviate = nullptr;
  RuleHook::asked.clear();
  runtime_->hooks.snapshot = RuleHook::hook;
  const RuntimeSnapshot hooked = capture();
  EXPECT_EQ(hooked.compiledProgram, RuleHook::hook);
  EXPECT_EQ(lines(hooked), builtin);
  EXPECT_NE(builtin[0].find(" virtual=[start="), std::string::npos) << builtin[0];
  // Each operation from 0 to 5 must have been asked at least once; order and repetition aren't
  // checked.
  for (const int op : {0, 1, 2, 3, 4, 5}) EXPECT_NE(std::find(RuleHook::asked.begin(), RuleHook::asked.end(), op), RuleHook::asked.end()) << op;
  // Its decisions are obeyed: every node focused, and one context-menu item at most.
  RuleHook::deviate = [](std::uint8_t op, std::uint8_t* a) {
    if (op == 2) a[0] |= 2;
    std::uint64_t taken;
    // Bytes 8 to 15 of the answer hold a 64-bit count. memcpy reads it without assuming that the
    // byte buffer is aligned.
    std::memcpy(&taken, a + 8, 8);
    // Touching only counts of 2 turns the two-item menu into one item and leaves the three entries
    // alone, so nodeCount is still 3 below.
    if (op == 0 && taken == 2) taken = 1, std::memcpy(a + 8, &taken, 8);
  };
  const RuntimeSnapshot deviated = capture();
  ASSERT_EQ(deviated.nodeCount, 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_TRUE(deviated.nodes[i].focused) << i;
  EXPECT_EQ(deviated.nodes[1].contextMenuCount, 1u);
  // More than the room offered ends the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RuleHook::deviate = [](std::uint8_t op, std::uint8_t* a) {
    if (op != 0) return;
    // 1u << 20 is 1,048,576, more than the capture has room for.
    const std::uint64_t many = 1u << 20;
    std::memcpy(a + 8, &many, 8);
  };
  // In the threadsafe style the child process starts the test binary again and reruns this test up
  // to here, so the setup above is executed a second time there.
  EXPECT_DEATH((void)capture(), "invalid compiled snapshot capacity");
  // Both the function and the hook are detached so that neither affects later captures.
  RuleHook::deviate = nullptr;
  runtime_->hooks.snapshot = nullptr;
}

TEST_F(CanvasNodesTest, TraysCarryTheirTitleAndVisibility) {
  StatusItemRecord& shown = runtime_->statusItems[0];
  shown = StatusItemRecord{};
  shown.live = true;
  shown.statusItemId = 4;
  // The title is copied without a terminator, so titleLength alone says where it ends.
  std::memcpy(shown.title, "Agents", 6);
  shown.titleLength = 6;
  StatusItemRecord& hidden = runtime_->statusItems[1];
  hidden = StatusItemRecord{};
  hidden.live = true;
  hidden.statusItemId = 5;
  hidden.hidden = true;
  runtime_->statusItemCount = 2;
  const RuntimeSnapshot s = capture();
  // A hidden item still takes a place in the snapshot and differs in its visible flag; it isn't
  // filtered out.
  ASSERT_EQ(s.trayCount, 2u);
  EXPECT_EQ(s.trays[0].title.view(), "Agents");
  EXPECT_TRUE(s.trays[0].visible);
  EXPECT_EQ(s.trays[1].id, 5u);
  EXPECT_TRUE(s.trays[1].title.view().empty());
  EXPECT_FALSE(s.trays[1].visible);
  runtime_->statusItems[0] = runtime_->statusItems[1] = StatusItemRecord{};
  runtime_->statusItemCount = 0;
}

// The snapshot names the front end's source once the window shell has stored one: its kind and
// the size of its text, which the accessibility text (and so the session fingerprint) leaves out.
TEST_F(CanvasNodesTest, TheStoredFrontEndSourceIsTheSnapshotsContentSource) {
  router_->shell->defaultSourceStore = bridge::StoredWindowSource{};
  EXPECT_FALSE(capture().markupSource.present);
  // Taken before a source is stored, so the comparison at the end shows that storing one leaves
  // the fingerprint alone.
  const std::uint64_t before = sessionFingerprint(*runtime_);
  WindowSource source{};
  source.text = Text("https://127.0.0.1/index.html");
  source.sourceKind = 1;
  ASSERT_EQ(bridge::storeWebSource(router_->shell->defaultSourceStore, source), PlatformError::Success);
  const RuntimeSnapshot s = capture();
  EXPECT_TRUE(s.markupSource.present);
  EXPECT_EQ(s.markupSource.kind, 1u);
  // The length of the stored text in bytes; the snapshot reports this size along with the kind.
  EXPECT_EQ(s.markupSource.bytes, 28u);
  EXPECT_EQ(sessionFingerprint(*runtime_), before);
  router_->shell->defaultSourceStore = bridge::StoredWindowSource{};
}

TEST_F(CanvasNodesTest, WithoutAWindowOneWindowIsNamedByTheLabel) {
  router_->shell->windowCount = 0;
  const RuntimeSnapshot s = capture();
  ASSERT_EQ(s.windowCount, 1u);
  EXPECT_EQ(s.windows[0].id, 1u);
  EXPECT_EQ(s.windows[0].title.view(), "session");
  EXPECT_EQ(s.windows[0].frame.x, 0);
  EXPECT_EQ(s.windows[0].frame.y, 0);
  EXPECT_TRUE(s.windows[0].focused);
  EXPECT_EQ(s.viewCount, 0u);
  EXPECT_EQ(s.nodeCount, 0u);
  // A clock earlier than the start gives no uptime.
  EXPECT_EQ(snapshotUptimeNs(2000, 1000), 0u);
  // 2500 - 1000 = 1500. The next line shows that a start of 0 means no start time, so the answer
  // is 0 and not 2500.
  EXPECT_EQ(snapshotUptimeNs(1000, 2500), 1500u);
  EXPECT_EQ(snapshotUptimeNs(0, 2500), 0u) << "no start time";
}

TEST_F(CanvasNodesTest, TheNodePoolStopsAtItsCapacity) {
  // One view more than the number of full views that fit, so the entries offered exceed the pool.
  const std::size_t views = kSnapshotNodeCapacity / kMaxSemanticNodes + 1;
  for (std::size_t v = 0; v < views; ++v) addCanvas(("c" + std::to_string(v)).c_str(), 0, 0, kMaxSemanticNodes);
  const RuntimeSnapshot s = capture();
  EXPECT_EQ(s.nodeCount, kSnapshotNodeCapacity);
  // Views are numbered from c0 and fill the pool in order, so its last slot belongs to c31. The
  // expected label follows from the two capacity constants and changes with them.
  EXPECT_EQ(s.nodes[kSnapshotNodeCapacity - 1].viewLabel.view(), "c31");
}

TEST_F(CanvasNodesTest, ANodeTextIsPartOfTheSessionFingerprint) {
  SemanticNode* e = addCanvas("canvas", 0, 0, 1);
  e[0].valueText = {"one", 3};
  const std::uint64_t before = sessionFingerprint(*runtime_);
  // Same length as before, so the fingerprint can differ only through the characters themselves.
  e[0].valueText = {"two", 3};
  EXPECT_NE(sessionFingerprint(*runtime_), before);
}

}  // namespace
}  // namespace ui
