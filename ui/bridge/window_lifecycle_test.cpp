/*
 * Runs the window shell twice through one script, once with its built-in rules and once with a
 * test hook answering the same rules from the request bytes alone, and compares a text log of
 * replies, flags, sizes and layer calls. The hook notes each phase it is asked and passes its
 * finished answer through an optional edit, which lets tests overrule one decision or break one
 * field. The globals behind this are reset by the fixture's SetUp, so tests that need a second
 * shell call TearDown and SetUp by hand. The release tests add parents, declarations and web view
 * records, then read back what is left.
 */
#include "ui/bridge/window_lifecycle.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ui/bridge/bridge_test_support.h"

namespace ui::bridge {
namespace {

// A test extension answering every phase with the shell's built-in rules, from the request
// alone: a run through it must leave the windows, views and replies a run without it leaves.
struct Request {
  // Borrowed, not copied: the reader is built on the stack for one ruleLifecycle call and does not
  // outlive it.
  const std::uint8_t* r;
  // Copying with memcpy avoids any alignment or aliasing demand on the byte buffer. The value
  // comes out in host order, so the little-endian request reads correctly on a little-endian host.
  std::uint32_t u32(std::size_t at) const {
    std::uint32_t v;
    std::memcpy(&v, r + at, 4);
    return v;
  }
  std::uint64_t u64(std::size_t at) const {
    std::uint64_t v;
    std::memcpy(&v, r + at, 8);
    return v;
  }
  float f32(std::size_t at) const {
    float v;
    std::memcpy(&v, r + at, 4);
    return v;
  }
  std::uint32_t windows() const { return u32(4); }
  std::uint32_t windowFlags(std::uint32_t i) const { return u32(128 + 128 * i + 8); }
  std::uint64_t windowId(std::uint32_t i) const { return u64(128 + 128 * i); }
  // View entries start after the last window entry, so their offset depends on the window count.
  // With 2 windows, view 0 starts at 128 + 256 = 384 and its window-focused byte is at 392.
  std::uint8_t viewFlag(std::uint32_t v) const { return r[128 + 128 * windows() + 16 * v + 8]; }
};

// Phases in the order they were asked. Death-test children append to their own copy, so nothing
// they ask shows up here.
std::vector<std::uint8_t> gPhases;
// When set, edits the answer words after the rules have filled them in. The answer is well formed
// up to that point, so a test changes just the words it means to.
std::function<void(std::uint8_t phase, std::uint32_t* words)> gBreakLifecycle;

// The answer is handled as 16 words: 0 version, 1 phase echo, 2 refusal, 3 selection, 4 actions, 5
// mask, 6 values, 7 boolean, 8 to 11 frame, 12 to 15 reserved.
std::size_t ruleLifecycle(const void* request, std::size_t length, void* answer, std::size_t) {
  const Request q{static_cast<const std::uint8_t*>(request)};
  const std::uint8_t phase = q.r[2], command = q.r[3];
  // Operation, phase and command kind share the first word; the operation is its low half, so the
  // upper 16 bits are masked off.
  EXPECT_EQ(q.u32(0) & 0xFFFF, 337u);
  // The length has to follow from the two counts. With 2 windows and 2 views it is 128 + 256 + 32
  // = 416 bytes.
  EXPECT_EQ(length, 128 + 128 * q.windows() + 16 * q.u32(8));
  gPhases.push_back(phase);
  // Words not listed start at zero, and no selection is the default, so each phase writes only
  // what differs from that.
  std::uint32_t w[16] = {1, phase, 0, kNoWindowSelection};
  const std::uint32_t a = q.u32(24), b = q.u32(28);
  auto find = [&]() -> std::uint32_t {
    for (std::uint32_t i = 0; i < q.windows(); ++i)
      if (q.windowId(i) == q.u64(16)) return i;
    // Finding nothing is an ordinary result: close then selects no window and succeeds, while the
    // other commands refuse.
    return kNoWindowSelection;
  };
  switch (phase) {
    case 0: {
      const std::uint32_t i = find();
      const bool open = i != kNoWindowSelection && (q.windowFlags(i) & 1) != 0;
      // Close does not require the window to be open, only to have a record. Mask 7 with values
      // left at 0 clears open, focused and hidden together.
      if (command == 0) {
        if (i != kNoWindowSelection) w[3] = i, w[5] = 7;
      } else if (!open) {
        w[2] = 1;
      } else {
        w[3] = i;
        // Show clears hidden (mask 4, value 0). Hide clears focused and sets hidden (mask 6, value
        // 4). Focus changes no flag at this point, so its mask is 0.
        w[5] = command == 2 ? 4 : command == 1 ? 6 : 0;
        w[6] = command == 1 ? 4 : 0;
        // Flag bit 2 is hidden: a hidden window has to be shown before the platform is asked to
        // focus it.
        if (command == 3 && (q.windowFlags(i) & 4) != 0) w[4] = 0x10;
      }
      break;
    }
    case 1: {
      w[3] = a;
      // Close counts as done on success, or on outcome 2 when the close-tolerance byte at 55 is
      // set; it then releases the window and asks for a redraw. Any other failure stops and
      // restores the flags. After success, focus recomputes the focus, and show does so only for a
      // window with activateOnShow (flag 8).
      const std::uint32_t outcome = q.u32(48);
      if (command == 0)
        w[4] = outcome == 0 || (outcome == 2 && q.r[55]) ? 0x2 | 0x8 : 0x1;
      else if (outcome != 0)
        w[4] = 0x1;
      else if (command == 3 || (command == 2 && (q.windowFlags(a) & 8) != 0))
        w[4] = 0x4 | 0x8;
      else
        w[4] = 0x8;
      break;
    }
    case 2:
      w[3] = a;
      w[7] = q.u32(12);
      // The request still carries the old focused flag, so bit 1 set with a new value of 0 means
      // the window is losing focus. Only that change reconciles tooltips.
      if ((q.windowFlags(a) & 2) != 0 && q.u32(12) == 0) w[4] = 0x20;
      break;
    case 3: {
      // A view counts as window-focused only while its window is focused and the application is
      // active too. Nothing is selected here, and an unchanged flag yields no action, which avoids
      // needless refreshes.
      const std::uint8_t value = q.u32(12) != 0 && q.u32(44) != 0;
      if (q.viewFlag(b) != value) w[4] = 0x1, w[7] = value;
      break;
    }
    case 4:
      w[3] = a;
      // Mask 5 covers open and hidden only. Focus is left out because it is settled by the
      // recompute or clear action below.
      w[5] = 5;
      w[6] = (q.r[52] ? 1 : 0) | (q.r[54] ? 4 : 0);
      // A pinned frame (flag 16) keeps its size. Otherwise the report's size is taken at origin 0,
      // 0: a report at 10, 20 of 800 by 600 gives the frame 0, 0, 800, 600.
      if ((q.windowFlags(a) & 16) == 0) {
        w[4] |= 0x80;
        const float frame[4] = {0, 0, q.f32(32), q.f32(36)};
        std::memcpy(w + 8, frame, 16);
      }
      // Added to the frame flag, not replacing it: a focused report of an unpinned window ends as
      // 0x84, an unfocused report of a pinned one as 0x10.
      w[4] |= q.r[53] ? 0x4 : 0x10;
      break;
    case 5:
      w[3] = a;
      // Without a record there is no parent to empty, so 0x1 is left out and the actions are 0x46.
      // With one they are 0x47, the same four parts the built-in release removes.
      w[4] = (a != kNoWindowSelection ? 0x1u : 0u) | 0x2 | 0x4 | 0x40;
      break;
    case 6:
      w[3] = a;
      // Asked once per window during a recompute, this gives the focused value 1 only to the
      // window whose index equals b, and 0 to the others.
      w[7] = a == b;
      break;
    default: ADD_FAILURE() << "phase " << int(phase);
  }
  if (gBreakLifecycle) gBreakLifecycle(phase, w);
  std::memcpy(answer, w, 64);
  return 64;
}

// The tooltip and refresh calls the shell makes of the higher layers.
struct Layers {
  // Kept in call order and appended to the log at the end of run, so a missing, extra or reordered
  // call makes the two runs differ.
  std::vector<std::string> calls;
  // Exposes just the view's window-focused flag as a target, so a change of that flag is what
  // makes the targets differ and leads to a refresh.
  static void targets(void*, InteractionTargets* out, RuntimeState* state, std::size_t index) noexcept {
    *out = InteractionTargets{};
    out->windowFocused = state->views[index].windowFocused ? 1 : 0;
  }
  static PlatformError refresh(void* c, RuntimeState*, std::size_t index) noexcept {
    static_cast<Layers*>(c)->calls.push_back("refresh " + std::to_string(index));
    return PlatformError::Success;
  }
  static PlatformError tooltips(void* c, RuntimeState*, std::size_t index, std::uint8_t reason) noexcept {
    static_cast<Layers*>(c)->calls.push_back("tooltips " + std::to_string(index) + " " + std::to_string(reason));
    return PlatformError::Success;
  }
};

class WindowLifecycleTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // In this style the child process starts the test again from the beginning and dies at the
    // tested statement, so the parent's shell is unchanged after each death check.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    gPhases.clear();
    gBreakLifecycle = nullptr;
    layers_ = Layers{};
    source_.text = Text("<html></html>");
    for (std::string_view command :
         {"durezi-zad.window.create", "durezi-zad.window.focus", "durezi-zad.window.close", "durezi-zad.window.list"})
      policies_.push_back({command, {}, {}});
    settings_.config.present = true;
    settings_.config.policy.policyEnabled = true;
    // Taken after the last push_back, because a growing vector may move its entries and leave an
    // earlier pointer dangling.
    settings_.config.policy.commandPolicies = {policies_.data(), policies_.size()};
  }
  // Installs the hook before the first window exists, so the creation of "main" already runs under
  // it. The assertion at the end returns only from this helper; the calling test goes on.
  void startWith(ExtensionHook hook) {
    start();
    runtime_->hooks.windowLifecycle = hook;
    // With the application inactive, no view would get a window-focused flag of 1 from the rules,
    // and the view part of the log would show no changes.
    runtime_->applicationActive = 1;
    runtime_->layerServices =
        LayerServices{&layers_, nullptr, Layers::targets, Layers::refresh, Layers::tooltips, nullptr};
    router_->shell->defaultSource = &source_;
    WindowCreation main;
    main.label = "main";
    ASSERT_TRUE(createShellWindow(*router_->shell, *runtime_, main, 0, true).has_value());
  }
  // Appends a view record directly, without creating a native view. Neither the label length nor
  // the view count is checked, so callers keep labels short.
  void addView(std::uint64_t windowId, std::string_view label) {
    ViewRecord& v = runtime_->views[runtime_->viewCount++];
    v.windowId = windowId;
    std::memcpy(v.label, label.data(), label.size());
    v.labelLength = static_cast<std::uint8_t>(label.size());
  }
  std::string state() {
    std::string out;
    const WindowShell& shell = *router_->shell;
    for (std::size_t i = 0; i < shell.windowCount; ++i) {
      const WindowRecord& w = shell.windows[i];
      out += std::string(w.labelText()) + (w.open ? " open" : "") + (w.focused ? " focused" : "") +
             (w.hidden ? " hidden" : "") + " " + std::to_string(w.mainWebViewFrame.width) + "x" +
             std::to_string(w.mainWebViewFrame.height) + ";";
    }
    for (std::size_t v = 0; v < runtime_->viewCount; ++v)
      out += std::string(runtime_->views[v].labelText()) + (runtime_->views[v].windowFocused ? "+" : "-") + ";";
    out += shell.redrawPending ? " redraw\n" : "\n";
    // Reading the state also clears the flag, so each snapshot shows only a redraw requested since
    // the one before it.
    router_->shell->redrawPending = false;
    return out;
  }
  // The script. Windows get ids 1 "main", 2 "tools" and 3 "quiet"; every step appends its reply or
  // error name and then a state snapshot, so the first difference between two logs points to the
  // step that caused it.
  std::string run(ExtensionHook hook) {
    startWith(hook);
    std::string out = state();
    auto window = [&](std::string_view command, std::string_view payload) {
      out += route(request("1", std::string("durezi-zad.window.") + std::string(command), payload)) + "\n" + state();
    };
    window("create", "{\"label\":\"tools\"}");
    addView(1, "m1");
    addView(2, "t1");
    window("focus", "{\"id\":1}");
    window("focus", "{\"id\":2}");
    window("create", "{\"label\":\"quiet\",\"activateOnShow\":false}");
    // "quiet" does not activate on show, so this covers a show that leaves the focus where it was.
    out += std::string(platformErrorName(showShellWindow(*router_->shell, *runtime_, 3))) + "\n" + state();
    // Set directly on the record so that the next focus command meets a hidden window and has to
    // show it first.
    router_->shell->windows[2].hidden = true;
    window("focus", "{\"id\":3}");
    ui::WindowRecord report{};
    report.windowId = 1;
    report.frame = {10, 20, 800, 600};
    report.scaleFactor = 2;
    report.open = true;
    report.focused = true;
    // Expected to leave "main" focused at 800 by 600: the report's origin is dropped and its size
    // is not multiplied by the scale factor.
    out += std::string(platformErrorName(recordWindowFrame(*router_->shell, *runtime_, report))) + "\n" + state();
    report.focused = false;
    // With the frame pinned, the 300 by 200 report must leave 800 by 600 in place, while its
    // focused value of false still clears the focus.
    router_->shell->windows[0].mainWebViewFramePinned = true;
    report.frame = {0, 0, 300, 200};
    out += std::string(platformErrorName(recordWindowFrame(*router_->shell, *runtime_, report))) + "\n" + state();
    // Closes "tools", then tries to focus the closed window, which is refused, and then closes an
    // id that was never created.
    window("close", "{\"id\":2}");
    window("focus", "{\"id\":2}");
    window("close", "{\"id\":9}");
    // The same unknown id straight through the shell, without the router: with nothing selected
    // there is nothing to do.
    out += std::string(platformErrorName(closeShellWindow(*router_->shell, *runtime_, 9))) + "\n" + state();
    window("list", "{}");
    // A platform that cannot close: the flags come back.
    router_->runtime->options.platform.slots.closeWindow = nullptr;
    out += std::string(platformErrorName(closeShellWindow(*router_->shell, *runtime_, 3))) + "\n" + state();
    router_->shell->closeTolerance = true;
    for (const std::string& call : layers_.calls) out += call + ",";
    return out;
  }
  WindowSource source_{};
  Layers layers_;
  std::vector<CommandPolicy> policies_;
};

// Equal logs alone could also come from a script that does too little, so the test also requires
// that all seven phases were asked and that the log holds a tooltip call, a platform failure, a
// missing window and the reported size.
TEST_F(WindowLifecycleTest, AProgramAnsweringTheBuiltInRulesLeavesEverythingAlike) {
  const std::string builtIn = run(nullptr);
  EXPECT_TRUE(gPhases.empty());
  TearDown();
  SetUp();
  EXPECT_EQ(run(ruleLifecycle), builtIn);
  for (int phase : {0, 1, 2, 3, 4, 5, 6})
    EXPECT_NE(std::find(gPhases.begin(), gPhases.end(), phase), gPhases.end()) << phase;
  EXPECT_NE(builtIn.find("tooltips"), std::string::npos) << builtIn;
  EXPECT_NE(builtIn.find("UnsupportedService"), std::string::npos) << builtIn;
  EXPECT_NE(builtIn.find("Window was not found"), std::string::npos) << builtIn;
  EXPECT_NE(builtIn.find("main open focused 800.000000x600.000000"), std::string::npos) << builtIn;
}

TEST_F(WindowLifecycleTest, TheProgramsDecisionsAreObeyed) {
  startWith(ruleLifecycle);
  // A refused show, and a close that only hides the window and keeps it.
  gBreakLifecycle = [](std::uint8_t phase, std::uint32_t* w) {
    // A refusal may carry neither a selection nor a mask, so both are reset along with setting it.
    if (phase == 0 && w[1] == 0) w[2] = 1, w[3] = kNoWindowSelection, w[5] = 0;
  };
  EXPECT_EQ(showShellWindow(*router_->shell, *runtime_, 1), PlatformError::WindowNotFound);
  gBreakLifecycle = [](std::uint8_t phase, std::uint32_t* w) {
    if (phase == 0) w[6] = 4;  // close: open and focused cleared, hidden set
    // Leaving out 0x2 skips the release and keeps the window's record; 0x8 alone still asks for
    // the redraw.
    if (phase == 1) w[4] = 0x8;
  };
  EXPECT_EQ(closeShellWindow(*router_->shell, *runtime_, 1), PlatformError::Success);
  const WindowRecord& main = router_->shell->windows[0];
  EXPECT_FALSE(main.open);
  EXPECT_TRUE(main.hidden);
  EXPECT_TRUE(router_->shell->redrawPending);
  // Minimizing goes straight to the platform.
  gPhases.clear();
  EXPECT_EQ(runWindowLifecycleCommand(ruleLifecycle, *router_->shell, *runtime_, WindowCommand::minimize, 1),
            PlatformError::Success);
  EXPECT_TRUE(gPhases.empty());
}

// What a release leaves: the windows' parents, the shell's declaration records (each label read
// through its declaration), the web view records and the view removals asked for.
struct Release {
  std::vector<std::string> removals;
  const WindowShell* shell = nullptr;
  std::vector<std::size_t> webViewsAtViewRemoval;  // the window's web view records still there
  PlatformError answer = PlatformError::Success;    // what the view removal answers
  // Removes nothing itself. It logs the request and counts the window's web view records at that
  // moment, which lets a test prove that views go before web views. With no shell set the count is
  // 0.
  static PlatformError removeViews(void* c, RuntimeState*, std::uint64_t windowId) noexcept {
    Release& r = *static_cast<Release*>(c);
    r.removals.push_back("views of " + std::to_string(windowId));
    std::size_t webViews = 0;
    for (std::size_t i = 0; r.shell != nullptr && i < r.shell->webViewCount; ++i)
      webViews += r.shell->webViews[i].windowId == windowId ? 1 : 0;
    r.webViewsAtViewRemoval.push_back(webViews);
    return r.answer;
  }
};

class WindowReleaseTest : public WindowLifecycleTest {
 protected:
  // Windows 1 "main" and 2 "tools", each with a parent for its main web view, a shell record of
  // one declaration and a web view record.
  void prepare(ExtensionHook hook) {
    release_ = Release{};
    startWith(hook);
    runtime_->layerServices.context = &release_;
    runtime_->layerServices.removeWindowViews = Release::removeViews;
    release_.shell = router_->shell.get();
    WindowCreation tools;
    tools.label = "tools";
    ASSERT_TRUE(createShellWindow(*router_->shell, *runtime_, tools, 0, true).has_value());
    WindowShell& shell = *router_->shell;
    for (std::uint64_t id = 1; id <= 2; ++id) {
      // Ids are handed out from 1 in creation order, so window id 1 is at index 0 and id 2 at
      // index 1.
      WindowRecord& w = shell.windows[id - 1];
      std::memcpy(w.mainWebViewParent, "side", 4);
      w.mainWebViewParentLength = 4;
      ShellWindowRecord& record = runtime_->shellWindows[runtime_->shellWindowCount++];
      record.windowId = id;
      const std::string label = "d" + std::to_string(id);
      std::memcpy(record.labels[0], label.data(), label.size());
      std::memcpy(record.parents[0], "p", 1);
      // The declaration's texts point into the arrays of the same record. When a record moves to
      // another slot, these pointers have to be set again to the new arrays.
      record.declarations[0].label = Text(record.labels[0], label.size());
      record.declarations[0].parent = Text(record.parents[0], 1);
      record.declarationCount = 1;
      shell.webViews[shell.webViewCount++].windowId = id;
    }
  }
  std::string left() {
    const WindowShell& shell = *router_->shell;
    std::string out;
    for (std::size_t i = 0; i < shell.windowCount; ++i)
      out += std::string(shell.windows[i].labelText()) + " parent " +
             std::to_string(shell.windows[i].mainWebViewParentLength) + ";";
    for (std::size_t i = 0; i < runtime_->shellWindowCount; ++i) {
      const ShellWindowRecord& r = runtime_->shellWindows[i];
      const ViewDeclaration& d = r.declarations[0];
      // Appends " moved" when a text no longer points into its own record, which catches a record
      // that was shifted down with its old pointers. Comparing the characters alone could miss
      // that.
      out += "record " + std::to_string(r.windowId) + " " + std::string(d.label.view()) + "/" +
             std::string(d.parent.view()) + (d.label.data == r.labels[0] && d.parent.data == r.parents[0] ? "" : " moved") +
             ";";
    }
    for (std::size_t i = 0; i < shell.webViewCount; ++i) out += "webview of " + std::to_string(shell.webViews[i].windowId) + ";";
    for (const std::string& r : release_.removals) out += r + ";";
    return out;
  }
  Release release_;
};

TEST_F(WindowReleaseTest, AReleaseDropsTheWindowsDeclarationsAndTheProgramDecidesWhatGoes) {
  prepare(nullptr);
  // The first window's shell record goes; the second's moves down with its texts.
  ASSERT_EQ(closeShellWindow(*router_->shell, *runtime_, 1), PlatformError::Success);
  const std::string builtIn = left();
  // The closed window keeps its entry with an empty parent. Its declarations and web view record
  // are gone, and record 2 has moved into the first slot with its texts intact.
  EXPECT_EQ(builtIn, "main parent 0;tools parent 4;record 2 d2/p;webview of 2;views of 1;");
  TearDown();
  SetUp();
  prepare(ruleLifecycle);
  ASSERT_EQ(closeShellWindow(*router_->shell, *runtime_, 1), PlatformError::Success);
  EXPECT_EQ(left(), builtIn);
  EXPECT_NE(std::find(gPhases.begin(), gPhases.end(), 5), gPhases.end());
  // A release of a window without a record still removes what carries its id.
  gPhases.clear();
  ASSERT_EQ(releaseShellWindow(*router_->shell, *runtime_, 2), PlatformError::Success);
  // "views of 1" is left from the earlier close, since removals add up until prepare resets them.
  EXPECT_EQ(left(), "main parent 0;tools parent 0;views of 1;views of 2;");
  TearDown();
  SetUp();
  // The program keeps the views and, selecting no window, the parent; the declarations and web
  // views go.
  prepare(ruleLifecycle);
  gBreakLifecycle = [](std::uint8_t phase, std::uint32_t* w) {
    // 0x1 stays set although no window is selected: the answer is valid, and both parents keep
    // their length of 4.
    if (phase == 5) w[3] = kNoWindowSelection, w[4] = 0x1 | 0x2 | 0x4;
  };
  ASSERT_EQ(releaseShellWindow(*router_->shell, *runtime_, 2), PlatformError::Success);
  EXPECT_EQ(left(), "main parent 4;tools parent 4;record 1 d1/p;webview of 1;");
  gBreakLifecycle = [](std::uint8_t phase, std::uint32_t* w) {
    // The reverse choice: parent and views go, while the declaration and web view records of
    // window 1 stay.
    if (phase == 5) w[4] = 0x1 | 0x40;
  };
  ASSERT_EQ(releaseShellWindow(*router_->shell, *runtime_, 1), PlatformError::Success);
  EXPECT_EQ(left(), "main parent 0;tools parent 4;record 1 d1/p;webview of 1;views of 1;");
  struct Case {
    const char* text;
    std::function<void(std::uint32_t*)> edit;
  };
  // Each edit breaks one rule of phase 5. Values 1 lie inside mask 1, so the mask itself is what
  // gets rejected; index 2 is the first past the two windows; word 9 is part of the frame, which
  // must be zero without 0x80.
  const Case cases[] = {
      {"invalid compiled window lifecycle admission", [](std::uint32_t* w) { w[4] = 0x8; }},
      {"invalid compiled window lifecycle admission", [](std::uint32_t* w) { w[2] = 1; }},
      {"invalid compiled window lifecycle program", [](std::uint32_t* w) { w[5] = 1, w[6] = 1; }},
      {"invalid compiled window lifecycle selection", [](std::uint32_t* w) { w[3] = 2; }},
      {"invalid compiled window lifecycle unused frame", [](std::uint32_t* w) { w[9] = 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Copied to a local so that the lambda can hold it by value and does not depend on the loop's
    // case.
    const auto edit = c.edit;
    gBreakLifecycle = [edit](std::uint8_t phase, std::uint32_t* w) {
      if (phase == 5) edit(w);
    };
    // The caret requires the message to be the very first thing on the error output, so no other
    // check may have reported before it.
    EXPECT_DEATH((void)releaseShellWindow(*router_->shell, *runtime_, 1), std::string("^") + c.text + "\n");
  }
}

TEST_F(WindowReleaseTest, ViewsGoBeforeWebViewsAndARemovedRecordTakesItsDeclarations) {
  prepare(nullptr);
  ASSERT_EQ(closeShellWindow(*router_->shell, *runtime_, 1), PlatformError::Success);
  // One record was still there when the views were removed; a 0 would mean that the web views had
  // gone first.
  EXPECT_EQ(release_.webViewsAtViewRemoval, std::vector<std::size_t>{1}) << "the web view went before the views";
  EXPECT_EQ(left(), "main parent 0;tools parent 4;record 2 d2/p;webview of 2;views of 1;");
  TearDown();
  SetUp();
  // The program releases "tools" but keeps its declarations; the closed record, removed when a
  // new "tools" is created, takes them with it.
  prepare(ruleLifecycle);
  gBreakLifecycle = [](std::uint8_t phase, std::uint32_t* w) {
    // Without 0x2 the declarations outlive the release, so record 2 is still listed after the
    // close.
    if (phase == 5) w[4] = 0x1 | 0x4 | 0x40;
  };
  ASSERT_EQ(closeShellWindow(*router_->shell, *runtime_, 2), PlatformError::Success);
  EXPECT_EQ(left(), "main parent 4;tools parent 0;record 1 d1/p;record 2 d2/p;webview of 1;views of 2;");
  gBreakLifecycle = nullptr;
  WindowCreation tools;
  tools.label = "tools";
  auto again = createShellWindow(*router_->shell, *runtime_, tools, 0, true);
  ASSERT_TRUE(again.has_value());
  // The reused label gets a new id, so anything still carrying id 2 cannot be taken for the new
  // window's.
  EXPECT_NE(again->id, 2u);
  EXPECT_EQ(left(), "main parent 4;tools parent 0;record 1 d1/p;webview of 1;views of 2;");
}

// The view removal's error becomes the release's answer, but it does not cut the release short:
// the parent, declarations and web view record of window 2 are gone all the same.
TEST_F(WindowReleaseTest, ARefusedViewRemovalIsAnsweredAndTheWebViewsStillGo) {
  prepare(nullptr);
  release_.answer = PlatformError::NoSpaceLeft;
  EXPECT_EQ(releaseShellWindow(*router_->shell, *runtime_, 2), PlatformError::NoSpaceLeft);
  EXPECT_EQ(left(), "main parent 4;tools parent 0;record 1 d1/p;webview of 1;views of 2;");
}

TEST_F(WindowLifecycleTest, ABrokenAnswerEndsTheProcess) {
  startWith(ruleLifecycle);
  using Edit = std::function<void(std::uint32_t*)>;
  struct Case {
    const char* text;
    std::uint8_t phase;
    Edit edit;
  };
  // Only "main" exists, so index 1 is already past the end. In phase 0 the close mask is 7: values
  // 8 fall outside it and fail as shape, while mask 4 is in range but wrong for a close and fails
  // as program. Phase 6 takes no mask, so even 1 is rejected.
  const Case cases[] = {
      {"invalid compiled window lifecycle selection", 0, [](std::uint32_t* w) { w[3] = 1; }},
      {"invalid compiled window lifecycle selection", 6, [](std::uint32_t* w) { w[3] = 7; }},
      {"invalid compiled window lifecycle shape", 1, [](std::uint32_t* w) { w[0] = 2; }},
      {"invalid compiled window lifecycle shape", 1, [](std::uint32_t* w) { w[1] = 0; }},
      {"invalid compiled window lifecycle shape", 0, [](std::uint32_t* w) { w[6] = 8; }},
      {"invalid compiled window lifecycle shape", 6, [](std::uint32_t* w) { w[7] = 2; }},
      {"invalid compiled window lifecycle admission", 0, [](std::uint32_t* w) { w[4] = 0x1; }},
      {"invalid compiled window lifecycle admission", 1, [](std::uint32_t* w) { w[2] = 1; }},
      {"invalid compiled window lifecycle admission", 6, [](std::uint32_t* w) { w[3] = kNoWindowSelection; }},
      {"invalid compiled window lifecycle program", 0, [](std::uint32_t* w) { w[5] = 4; }},
      {"invalid compiled window lifecycle program", 6, [](std::uint32_t* w) { w[5] = 1; }},
      {"invalid compiled window lifecycle content origin", 4,
       [](std::uint32_t* w) {
         // The window is not pinned, so the rules have set 0x80 and the frame is in use; a left
         // edge of 1 is then a wrong origin and not an unused frame.
         const float x = 1;
         std::memcpy(w + 8, &x, 4);
       }},
      {"invalid compiled window lifecycle unused frame", 1, [](std::uint32_t* w) { w[10] = 1; }},
      {"invalid compiled window lifecycle reserved bytes", 1, [](std::uint32_t* w) { w[15] = 1; }},
  };
  ui::WindowRecord report{};
  report.windowId = 1;
  report.frame = {0, 0, 100, 100};
  report.scaleFactor = 1;
  report.open = true;
  // The report has to be focused, or the focus is not recomputed and the phase 6 edits are never
  // reached.
  report.focused = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::uint8_t phase = c.phase;
    const Edit edit = c.edit;
    gBreakLifecycle = [phase, edit](std::uint8_t p, std::uint32_t* w) {
      if (p == phase) edit(w);
    };
    // A close asks phases 0 and 1; a report asks 4, then 6 and 2 per window.
    EXPECT_DEATH(
        {
          if (phase <= 1)
            (void)closeShellWindow(*router_->shell, *runtime_, 1);
          else
            (void)recordWindowFrame(*router_->shell, *runtime_, report);
        },
        std::string("^") + c.text + "\n");
  }
  gBreakLifecycle = nullptr;
  // One view more than the request can hold. The edit is cleared first, so the failure comes from
  // building the request and not from an answer.
  for (int i = 0; i < 33; ++i) addView(1, "v" + std::to_string(i));
  EXPECT_DEATH((void)showShellWindow(*router_->shell, *runtime_, 1), "^window lifecycle observation capacity\n");
}

}  // namespace
}  // namespace ui::bridge
