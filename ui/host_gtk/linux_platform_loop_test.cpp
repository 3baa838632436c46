// The loop on the real host: windows opening and closing, the close policy, caller timers,
// cross-thread wakes and the appearance probe.
#include <thread>

#include "ui/host_gtk/live_test_support.h"

namespace ui::host_gtk::testing_live {
namespace {

using LoopTest = LivePlatform;

constexpr std::string_view kDowngradeLine =
    "durezi-zad: close_policy \"hide\" downgraded to a real close: no live tray icon exists (tray creation failed "
    "or no status item was installed), so a hidden window would have no re-show affordance\n";

// Options for the extra window of these tests. They rely on the id 2, on the title for
// findToplevel and on the position 100, 100; the style flags are the caller's choice.
WindowOptions secondWindow(std::uint8_t styleFlags) {
  WindowOptions o{};
  o.windowId = 2;
  o.label = Text("second");
  o.title = Text("Second window");
  o.frame = Rect{100, 100, 400, 300};
  o.visibilityMode = 0;
  o.styleFlags = styleFlags;
  o.focusOnShow = true;
  return o;
}

// One window_frame_changed event, with the label copied into a string of its own so that it can be
// read after the run.
struct FrameSeen {
  std::uint64_t id;
  bool open, hidden;
  std::string label;
  Rect frame;
};

TEST_F(LoopTest, ASecondWindowReportsItsFramesAndItsClosing) {
  std::vector<FrameSeen> frames;
  int shutdowns = 0;
  bool closing = false;
  const PlatformError answer = run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_shutdown) ++shutdowns;
    if (e.eventKind() == PlatformEventKind::app_start) {
      WindowOptions o = secondWindow(0);
      WindowRecord record{};
      ASSERT_EQ(platform_.slots.createWindow(platform_.context, &o, &record), PlatformError::Success);
      EXPECT_EQ(record.title.view(), "Second window");
      EXPECT_TRUE(record.open);
      // The same id again is refused and leaves the first untouched.
      EXPECT_EQ(platform_.slots.createWindow(platform_.context, &o, &record), PlatformError::CreateFailed);
    }
    if (e.eventKind() != PlatformEventKind::window_frame_changed) return;
    const WindowFramePayload& p = e.payload.windowFrame;
    frames.push_back({p.id, p.open, p.hidden, std::string(p.label.view()), p.frame});
    // A window may report its frame several times while open. The flag lets only the first report
    // schedule the close; a second close of the same window would answer CloseFailed and break the
    // expectation inside the timer.
    if (p.id == 2 && p.open && !closing) {
      closing = true;
      after(200, [&] { EXPECT_EQ(platform_.slots.closeWindow(platform_.context, 2), PlatformError::Success); });
    }
    // Runs inside the closing report of window 2, where its id must already count as closed.
    // Window 1 is then the last one, and this test never calls quit(): the run returns because no
    // window is left.
    if (p.id == 2 && !p.open) {
      EXPECT_EQ(platform_.slots.closeWindow(platform_.context, 2), PlatformError::CloseFailed);
      // Closing the last window ends the run.
      EXPECT_EQ(platform_.slots.closeWindow(platform_.context, 1), PlatformError::Success);
    }
  });
  EXPECT_EQ(answer, PlatformError::Success);
  // Ending through the last window must still deliver app_shutdown, and exactly once.
  EXPECT_EQ(shutdowns, 1);
  const auto opened = std::find_if(frames.begin(), frames.end(), [](const FrameSeen& f) { return f.id == 2 && f.open; });
  ASSERT_NE(opened, frames.end());
  EXPECT_EQ(opened->label, "second");
  // The position is stored and reported, not applied.
  EXPECT_EQ(opened->frame.x, 100);
  EXPECT_EQ(opened->frame.y, 100);
  const auto closed = std::find_if(frames.begin(), frames.end(), [](const FrameSeen& f) { return f.id == 2 && !f.open; });
  ASSERT_NE(closed, frames.end());
  EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const FrameSeen& f) { return f.id == 1 && !f.open; }));
}

TEST_F(LoopTest, HideOnCloseWithoutATrayClosesAndSaysWhy) {
  std::vector<FrameSeen> frames;
  ::testing::internal::CaptureStderr();
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      WindowOptions o = secondWindow(32);  // hide on close
      WindowRecord record{};
      ASSERT_EQ(platform_.slots.createWindow(platform_.context, &o, &record), PlatformError::Success);
      // The close goes through the GTK window and not through closeWindow, because the policy
      // under test concerns a close asked for from outside the application.
      after(300, [&] {
        GtkWindow* window = findToplevel("Second window");
        ASSERT_NE(window, nullptr);
        gtk_window_close(window);  // as the window manager's close button does
      });
    }
    if (e.eventKind() != PlatformEventKind::window_frame_changed) return;
    const WindowFramePayload& p = e.payload.windowFrame;
    frames.push_back({p.id, p.open, p.hidden, std::string(p.label.view()), p.frame});
    // The run is ended by the report of a real close. Had the window only been hidden, this line
    // would not be reached.
    if (p.id == 2 && !p.open) quit();
  }, 15'000);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(kDowngradeLine), std::string::npos) << err;
  // Beside the message, the events are checked: window 2 must not be reported hidden at any point
  // before it closes.
  EXPECT_FALSE(std::any_of(frames.begin(), frames.end(), [](const FrameSeen& f) { return f.id == 2 && f.hidden; }));
}

TEST_F(LoopTest, TimersFireOnceAndTheSixtyFifthTagIsDropped) {
  constexpr std::uint64_t kTag = 0x5152455652595251;  // "QZREVRYR"-like wake tag
  std::vector<std::uint64_t> fired;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      ASSERT_EQ(platform_.slots.setTimer(platform_.context, kTag, 10'000'000, false), PlatformError::Success);
      // The first timer gets 150 ms to fire and give back its slot, so that the loop below finds
      // all 64 free.
      after(150, [&] {
        // Fill the 64 slots with long timers; a 65th tag finds no slot and never fires.
        for (std::uint64_t i = 0; i < 64; ++i) platform_.slots.setTimer(platform_.context, 1000 + i, 3'600'000'000'000, true);
        // The answer is not checked here. The proof is that 2000 is missing from the fired list
        // although its interval is as short as that of 3000, which does fire.
        platform_.slots.setTimer(platform_.context, 2000, 5'000'000, false);
        after(150, [&] {
          // One freed slot takes the next request.
          platform_.slots.cancelTimer(platform_.context, 1000);
          platform_.slots.setTimer(platform_.context, 3000, 5'000'000, false);
          after(200, [&] { quit(); });
        });
      });
    }
    if (e.eventKind() == PlatformEventKind::timer) fired.push_back(e.payload.timer.id);
  }, 15'000);
  // The exact list also shows that the first timer, set without repeat, fired once although the
  // run went on for a further half second.
  EXPECT_EQ(fired, (std::vector<std::uint64_t>{kTag, 3000}));
}

TEST_F(LoopTest, WakesFromAnotherThreadArriveOncePerPostAndNotAfterQuit) {
  int wakes = 0, frames = 0;
  std::thread poster;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      poster = std::thread([this] {
        for (int i = 0; i < 3; ++i) platform_.slots.wakeFromThread(platform_.context);
        platform_.slots.requestFrameFromThread(platform_.context);
      });
      // The join holds up the loop's own thread, so all three wakes and the frame request are
      // posted before the handler returns. They must still come as three wakes and not be merged
      // into one.
      poster.join();
      after(300, [&] {
        quit();
        // The loop is stopping: nothing more is posted.
        platform_.slots.wakeFromThread(platform_.context);
      });
    }
    if (e.eventKind() == PlatformEventKind::wake) ++wakes;
    if (e.eventKind() == PlatformEventKind::frame_requested) ++frames;
  }, 15'000);
  EXPECT_EQ(wakes, 3);
  // Wakes are counted exactly; for frame requests one is enough, and more do not fail the test.
  EXPECT_GE(frames, 1);
}

TEST_F(LoopTest, TheFirstProbeReportsAppearanceAndAThemeChangeReportsAgain) {
  std::vector<std::uint8_t> schemes;
  run([&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      after(100, [&] {
        // The property belongs to the default GTK settings object, shared by the process, and the
        // final nullptr ends the argument list.
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
        after(100, [&] { quit(); });
      });
    }
    if (e.eventKind() == PlatformEventKind::appearance_changed) schemes.push_back(e.payload.appearance.colorScheme);
  }, 15'000);
  // Exactly two reports: 0 from the first probe and 1 after the switch to the dark theme. A
  // repeated report of an unchanged scheme would fail.
  EXPECT_EQ(schemes, (std::vector<std::uint8_t>{0, 1}));
}

}  // namespace
}  // namespace ui::host_gtk::testing_live

namespace ui::host_gtk::testing_live {
namespace {

TEST_F(LoopTest, ADeferredWindowShowsAfterASecondAndPageDrawnTitleBarsHaveMetrics) {
  // Both start at the opposite of what is expected, so a look that never takes place fails the
  // test.
  bool shownEarly = true, shownLate = false;
  WindowMetrics drawn{}, standard{}, unknown{};
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    WindowOptions o = secondWindow(0);
    o.visibilityMode = 1;  // shown at the first frame, which never comes: after 1,000 ms
    o.titlebarMode = 1;
    WindowRecord record{};
    ASSERT_EQ(platform_.slots.createWindow(platform_.context, &o, &record), PlatformError::Success);
    // The looks at 400 ms and 1,600 ms lie 600 ms on either side of the 1,000 ms limit, which
    // leaves room for a slow machine.
    after(400, [&] {
      GtkWindow* window = findToplevel("Second window");
      shownEarly = window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window));
    });
    after(1600, [&] {
      GtkWindow* window = findToplevel("Second window");
      // A window that cannot be found counts as not shown, which satisfies the early look but
      // fails this one.
      shownLate = window != nullptr && gtk_widget_get_visible(GTK_WIDGET(window));
      platform_.slots.getWindowFrame(platform_.context, 2, &drawn);
      platform_.slots.getWindowFrame(platform_.context, 1, &standard);
      // No window has the id 9. Its metrics must stay all zero, just as those of window 1 with its
      // ordinary title bar.
      platform_.slots.getWindowFrame(platform_.context, 9, &unknown);
      quit();
    });
  }, 15'000);
  EXPECT_FALSE(shownEarly);
  EXPECT_TRUE(shownLate);
  EXPECT_EQ(drawn.values[0], 32);   // title bar height
  EXPECT_EQ(drawn.values[1], 138);  // right inset
  EXPECT_EQ(drawn.values[6], 138);  // caption buttons width
  EXPECT_EQ(drawn.values[7], 32);   // caption buttons height
  EXPECT_GT(drawn.values[4], 0);    // caption buttons x, from the right edge
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(standard.values[i], 0) << i;
    EXPECT_EQ(unknown.values[i], 0) << i;
  }
}

}  // namespace
}  // namespace ui::host_gtk::testing_live

namespace ui::host_gtk::testing_live {
namespace {

TEST_F(LoopTest, TransparentWindowsAreChromelessAndCarryNoWebViewOrMenus) {
  run([&](const PlatformEvent& e) {
    if (e.eventKind() != PlatformEventKind::app_start) return;
    void* c = platform_.context;
    const PlatformSlots& s = platform_.slots;
    WindowOptions o = secondWindow(0);
    o.transparent = true;
    WindowRecord record{};
    ::testing::internal::CaptureStderr();
    // The refused call must leave the id 2 unused, since the same options with another title bar
    // mode are expected to succeed next. What it prints to stderr is captured and dropped.
    EXPECT_EQ(s.createWindow(c, &o, &record), PlatformError::UnsupportedWindowTransparency);  // decorated
    ::testing::internal::GetCapturedStderr();
    o.titlebarMode = 3;
    ASSERT_EQ(s.createWindow(c, &o, &record), PlatformError::Success);
    WindowSource source{};
    source.text = Text("<p>x</p>");
    source.sourceKind = 0;
    EXPECT_EQ(s.loadWindowWebView(c, 2, &source), PlatformError::UnsupportedWindowTransparency);
    const MenuItemRecord items[] = {{Text("Reload"), Text("view.reload"), Text(""), ModifierFlags{}, false, 0}};
    const MenuRecord menu{Text("View"), items, 1};
    // The menu bar is refused while the transparent window is open, although the call names no
    // window.
    EXPECT_EQ(s.setMenuBar(c, &menu, 1), PlatformError::UnsupportedWindowTransparency);
    const WebViewOptions child{2, Text("side"), Text("about:blank"), Rect{0, 0, 10, 10}, 0, {0, 0, 1}};
    // A child web view aimed at window 2 is refused too, but with the general CreateFailed and not
    // with the transparency error.
    EXPECT_EQ(s.createWebView(c, &child), PlatformError::CreateFailed);
    EXPECT_EQ(s.closeWindow(c, 2), PlatformError::Success);
    quit();
  }, 15'000);
}

}  // namespace
}  // namespace ui::host_gtk::testing_live
