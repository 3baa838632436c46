/*
 * Pins the accessibility text byte for byte. The first tests build snapshot records by hand and
 * compare whole lines, covering fallbacks, optional sections and a failing writer. The
 * CapturedTextTest cases instead change a running fixture's runtime, capture a snapshot from it
 * and then write that, so they also cover how windows get their titles and how a snapshot hook
 * replaces the built-in text. Both groups read the output through textOf, which collects it in a
 * stack buffer.
 */
#include "ui/snapshot/accessibility_text.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/snapshot/snapshot_program_test.h"
#include "ui/bridge/bridge_test_support.h"

namespace ui {
namespace {

// No drain is given, so the whole text has to fit in the buffer. The view points into that local
// array, hence the copy into a string before returning. A failed expectation doesn't stop the
// helper, so the caller still compares whatever was written.
std::string textOf(const RuntimeSnapshot& snapshot) {
  char buffer[8192];
  ByteWriter out{buffer, sizeof buffer};
  EXPECT_EQ(writeAccessibilitySnapshot(snapshot, out), PlatformError::Success);
  return std::string(out.buffered().view());
}

std::string lineOf(const SnapshotNode& node) {
  char buffer[2048];
  ByteWriter out{buffer, sizeof buffer};
  EXPECT_EQ(writeAccessibilityNodeLine(node, out), PlatformError::Success);
  return std::string(out.buffered().view());
}

// Role, accessibility label and text stay empty here, so a test that sets none of them sees the
// fallbacks: the kind's name as role and the label as name.
ViewStateSnapshot view(std::uint64_t windowId, std::string_view label, std::uint8_t kind, Rect frame) {
  ViewStateSnapshot v{};
  v.windowId = windowId;
  v.label = label;
  v.kind = kind;
  v.frame = frame;
  v.present = true;
  return v;
}

SnapshotNode node(std::uint64_t id, std::string_view role, std::string_view name, Rect bounds) {
  SnapshotNode n{};
  n.windowId = 1;
  n.viewLabel = Text("editor");
  n.id = id;
  n.role = Text(role);
  n.name = Text(name);
  n.bounds = bounds;
  // Without this the value-initialised node would add " state=[disabled]" to every expected line.
  n.enabled = true;
  return n;
}

TEST(AccessibilityText, WritesTheDocumentedExampleFromSnapshotRecords) {
  const SnapshotWindow windows[] = {{1, Text("Main"), {0, 0, 1280, 720}, true}};
  // The second view sets neither role nor accessibility label, so kind 17 supplies "gpu_surface"
  // and the label supplies "editor" in the expected text.
  ViewStateSnapshot views[2] = {view(1, "main", 0, {0, 0, 1280, 40}), view(1, "editor", 17, {0, 40, 1280, 680})};
  views[0].accessibilityLabel = "WebView";
  const ContextMenuItem menu[] = {{Text("Copy"), 1, true, false},
                                  {Text("Paste"), 2, false, false},
                                  {Text(""), 3, true, true},
                                  {Text("Select All"), 4, true, false}};
  // The nodes sit at indexes 0 and 1 but have ids 1 and 7; the text shows the ids.
  SnapshotNode nodes[2] = {node(1, "group", "Body", {0, 40, 1280, 680}), node(7, "checkbox", "Done", {12.5f, 52, 20, 20})};
  nodes[1].parent = {1, true};
  nodes[1].value = {1.0f, true};
  nodes[1].focused = nodes[1].selected = true;
  nodes[1].actions.focus = nodes[1].actions.press = nodes[1].actions.toggle = true;
  nodes[1].contextMenu = menu;
  nodes[1].contextMenuCount = 4;
  RuntimeSnapshot s{};
  s.windows = windows;
  s.windowCount = 1;
  s.views = views;
  s.viewCount = 2;
  s.nodes = nodes;
  s.nodeCount = 2;
  // The total is 1 window + 2 views + 2 nodes. The separator in the menu appears as a bare word,
  // and the disabled item carries its mark after the closing quote.
  EXPECT_EQ(textOf(s),
            "a11y root=@w1 nodes=5\n"
            "@w1 role=window name=\"Main\" bounds=(0,0 1280x720)\n"
            "@w1/main role=webview name=\"WebView\" bounds=(0,0 1280x40)\n"
            "@w1/editor role=gpu_surface name=\"editor\" bounds=(0,40 1280x680)\n"
            "@w1/editor#1 role=group name=\"Body\" bounds=(0,40 1280x680)\n"
            "@w1/editor#7 role=checkbox name=\"Done\" bounds=(12.5,52 20x20) parent=#1 value=1 "
            "state=[focused,selected] actions=[focus,press,toggle] "
            "context_menu=[\"Copy\",\"Paste\"(disabled),separator,\"Select All\"]\n");
}

TEST(AccessibilityText, ViewRoleAndNameFallBackInOrder) {
  struct Case {
    const char* name;
    std::string_view role, accessibilityLabel, text;
    std::string want;
  };
  const Case kCases[] = {
      {"all empty", "", "", "", "@w2/canvas role=gpu_surface name=\"canvas\" bounds=(0,0 10x10)\n"},
      {"own role and text", "banner", "", "Hello", "@w2/canvas role=banner name=\"Hello\" bounds=(0,0 10x10)\n"},
      {"label first", "", "Drawing", "Hello", "@w2/canvas role=gpu_surface name=\"Drawing\" bounds=(0,0 10x10)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ViewStateSnapshot v = view(2, "canvas", 17, {0, 0, 10, 10});
    v.role = c.role;
    v.accessibilityLabel = c.accessibilityLabel;
    v.text = c.text;
    const SnapshotWindow w{2, Text("W"), {0, 0, 10, 10}, false};
    RuntimeSnapshot s{};
    s.windows = &w;
    s.windowCount = 1;
    s.views = &v;
    s.viewCount = 1;
    const std::string text = textOf(s);
    // Cuts off the header and the window line. The window line starts with "@w2 " and not "@w2/",
    // so the search lands on the view's line.
    EXPECT_EQ(text.substr(text.find("@w2/")), c.want);
  }
}

TEST(AccessibilityText, NodeSectionsAppearOnlyUnderTheirConditions) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture; each changes just the
    // node it is handed.
    void (*set)(SnapshotNode&);
    std::string want;  // after the bounds
  };
  const Case kCases[] = {
      {"nothing", [](SnapshotNode&) {}, ""},
      {"only disabled", [](SnapshotNode& n) { n.enabled = false; }, " state=[disabled]"},
      {"collapsed", [](SnapshotNode& n) { n.expandable = true; }, " state=[collapsed]"},
      {"expanded", [](SnapshotNode& n) { n.expandable = n.expanded = true; }, " state=[expanded]"},
      {"expanded but not expandable", [](SnapshotNode& n) { n.expanded = true; }, ""},
      {"grid counts only", [](SnapshotNode& n) { n.rowCount = {3, true}; n.columnCount = {4, true}; },
       " grid=[row_count=3,column_count=4]"},
      {"every section",
       [](SnapshotNode& n) {
         n.parent = {9, true};
         n.value = {-0.5f, true};
         // The embedded quote is expected back as it stands, giving text="a"b", since strings
         // aren't escaped.
         n.text = Text("a\"b");
         // A present index of 0 must still be written, which tells presence apart from a nonzero
         // value.
         n.rowIndex = {0, true};
         n.list = {2, 5, true};
         n.scroll = {1.5f, 100, 300, true};
         // The fields are start, end, first, last and rendered in that order, as the expected
         // virtual section shows.
         n.virtualWindow = {1, 4, 2, 3, 3, true};
         n.hovered = n.pressed = n.required = n.readOnly = n.invalid = true;
         n.actions.increment = n.actions.decrement = n.actions.setText = n.actions.setSelection = true;
         n.actions.select = n.actions.drag = n.actions.dropFiles = n.actions.dismiss = true;
         n.selection = {2, 7, true};
         n.composition = {3, 4, true};
       },
       " parent=#9 value=-0.5 text=\"a\"b\" grid=[row_index=0] list=[index=2,count=5]"
       " scroll=[offset=1.5,viewport=100,content=300] virtual=[start=1,end=4,first=2,last=3,rendered=3]"
       " state=[hovered,pressed,required,read_only,invalid]"
       " actions=[increment,decrement,set_text,set_selection,select,drag,drop_files,dismiss]"
       " selection=2..7 composition=3..4"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The bounds also exercise the float text: -0.1f and 0.1f must come out short rather than as
    // the digits of their nearest binary value, and a NaN width is written as "nan".
    SnapshotNode n = node(5, "listitem", "Row", {-0.1f, 0.1f, nan, 2});
    c.set(n);
    EXPECT_EQ(lineOf(n), "@w1/editor#5 role=listitem name=\"Row\" bounds=(-0.1,0.1 nanx2)" + c.want + "\n");
  }
}

// Refuses every hand-over and counts the attempts, so a test can tell one failure from repeated
// tries. The drain is static and finds its sink through the context pointer given to the
// ByteWriter.
struct FailingSink {
  int drains = 0;
  static PlatformError drain(void* context, const char*, std::size_t) {
    ++static_cast<FailingSink*>(context)->drains;
    return PlatformError::WriteFailed;
  }
};

TEST(AccessibilityText, FirstDrainErrorEndsTheText) {
  const SnapshotWindow w{1, Text("Main"), {0, 0, 1, 1}, true};
  RuntimeSnapshot s{};
  s.windows = &w;
  s.windowCount = 1;
  FailingSink sink;
  char buffer[8];
  ByteWriter out{buffer, sizeof buffer, 0, &sink, &FailingSink::drain};
  EXPECT_EQ(writeAccessibilitySnapshot(s, out), PlatformError::WriteFailed);
  // The loop over windows still runs after the failure, but Line skips each piece, so the drain
  // isn't called a second time.
  EXPECT_EQ(sink.drains, 1);
  // The 20-byte start of the header is larger than the buffer, so it went straight to the drain.
  EXPECT_EQ(out.fill, 0u);
}

class CapturedTextTest : public bridge::BridgeTest {};

TEST_F(CapturedTextTest, NoWindowGivesTheSyntheticSessionWindow) {
  start();
  // Set before the capture because, with no window table, the single window in the snapshot takes
  // its frame from these options.
  runtime_->options.mainWindow.frame = {0, 0, 1180, 760};
  runtime_->bridge = nullptr;  // no window table at all
  RuntimeSnapshot s;
  captureRuntimeSnapshot(s, *runtime_, Text("session"));
  EXPECT_EQ(textOf(s), "a11y root=@w1 nodes=1\n@w1 role=window name=\"session\" bounds=(0,0 1180x760)\n");
  EXPECT_EQ(s.viewCount, 0u);
  EXPECT_EQ(s.nodeCount, 0u);
}

TEST_F(CapturedTextTest, WindowsOfTheShellWithTheirViews) {
  start();
  runtime_->bridge = router_.get();
  bridge::WindowShell& shell = *router_->shell;
  // Empties the table so that the two registrations land in slots 0 and 1, which the frame
  // assignments below rely on.
  shell.windowCount = 0;
  ASSERT_TRUE(bridge::registerWindow(shell, 1, "main", "", nullptr, true, 0).has_value());
  ASSERT_TRUE(bridge::registerWindow(shell, 4, "second", "Second", nullptr, true, 2).has_value());
  shell.windows[0].frame = {0, 0, 800, 600};
  shell.windows[1].frame = {-20.5f, 10, 300, 200};
  RuntimeSnapshot s;
  captureRuntimeSnapshot(s, *runtime_, Text("session"));
  ASSERT_EQ(s.windowCount, 2u);
  const std::string text = textOf(s);
  // Window 1 was registered with an empty title, so the label passed to the capture stands in for
  // it. Window 4 keeps its own title.
  EXPECT_NE(text.find("@w1 role=window name=\"session\" bounds=(0,0 800x600)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("@w4 role=window name=\"Second\" bounds=(-20.5,10 300x200)\n"), std::string::npos) << text;
  // The number of views comes from the fixture, so the total is computed instead of written out.
  // It holds because this setup has no nodes; each one would raise the header's count.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1), "a11y root=@w1 nodes=" + std::to_string(2 + s.viewCount) + "\n");
  EXPECT_EQ(s.windows[0].focused, shell.windows[0].focused);
}

TEST_F(CapturedTextTest, WithASnapshotHookTheTextIsItsProgramsAccessibilityMode) {
  using snapshot_testing::Program;
  using snapshot_testing::ProgramHook;
  start();
  runtime_->bridge = nullptr;
  ProgramHook::reset();
  ProgramHook::set(SnapshotTextMode::accessibility, 0, Program().literal("windows:").collection(1));
  ProgramHook::set(SnapshotTextMode::accessibility, 2, Program().literal(" ").value(1, 0));
  // Must be in place before the capture, which copies the hook into compiledProgram; the writer
  // looks at that field and not at the runtime.
  runtime_->hooks.snapshot = ProgramHook::hook;
  RuntimeSnapshot s;
  captureRuntimeSnapshot(s, *runtime_, Text("session"));
  EXPECT_EQ(s.compiledProgram, ProgramHook::hook);
  // No built-in header or bounds appear: the text consists of the literal "windows:", then a space
  // and the title of the one captured window.
  EXPECT_EQ(textOf(s), "windows: session");
  runtime_->hooks.snapshot = nullptr;
}

}  // namespace
}  // namespace ui
