// Application activation, appearance, surface resizes, window reports and focus.
#include <cstring>
#include <string>

#include "tests/support/temp_dir.h"
#include "ui/dispatch/dispatch_test_support.h"

namespace ui {
namespace {

class StateEventsTest : public DispatchTest {
 protected:
  // A second open window "side" in the shell, as a creation would leave it.
  void addSecondWindow() {
    // Needs a started runtime, since it writes to the shell's table. A failing ASSERT leaves only
    // this helper, not the test that called it.
    auto created = bridge::registerWindow(shell(), 2, "side", "Side", nullptr, false, 2);
    ASSERT_TRUE(created.has_value());
  }
  // The frame is the same in every report, so tests can expect x 10 and width 800; only the id,
  // the label and the open flag vary.
  PlatformEvent frameReport(std::uint64_t id, std::string_view label, bool open) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::window_frame_changed);
    e.payload.windowFrame = WindowFramePayload{id, Text(label), Text("T"), Rect{10, 20, 800, 600}, 1.0f,
                                               open, false, false, false, false};
    return e;
  }
};

// The platform's emitViewEvent, failing from the chosen call on; every call is counted.
struct FailingViewEvents {
  // The slots as they were before the replacement, so calls that are not meant to fail still reach
  // the test platform.
  PlatformSlots inner;
  int failFrom = 0;  // 0: never
  int calls = 0;
  std::vector<std::uint64_t> windows;
};
// The slot is a plain function whose ctx is passed on to the inner slot, so the counters are
// reached through this pointer. It must be set before the first event is sent.
FailingViewEvents* gViewEvents = nullptr;
PlatformError failingEmit(void* ctx, std::uint64_t windowId, Text name, Text detail) {
  ++gViewEvents->calls;
  // Recorded before the failure is decided, so the window whose send fails appears in the list
  // too.
  gViewEvents->windows.push_back(windowId);
  if (gViewEvents->failFrom != 0 && gViewEvents->calls >= gViewEvents->failFrom) return PlatformError::WindowNotFound;
  return gViewEvents->inner.emitViewEvent(ctx, windowId, name, detail);
}

TEST_F(StateEventsTest, ActivationTellsEachOpenWindowAndStopsAtTheFirstThatFails) {
  FailingViewEvents events;
  gViewEvents = &events;
  customizePlatform_ = [&](PlatformInterface& p) {
    // The copy has to come first; saving the slots after the replacement would make failingEmit
    // call itself without end.
    events.inner = p.slots;
    p.slots.emitViewEvent = failingEmit;
  };
  start();
  startApplication();
  addSecondWindow();
  auto third = bridge::registerWindow(shell(), 3, "third", "", nullptr, false, 2);
  ASSERT_TRUE(third.has_value());
  // Cleared by hand so that the 1 checked below can only come from the activation.
  runtime_->applicationActive = 0;

  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_activated)), PlatformError::Success);
  EXPECT_EQ(runtime_->applicationActive, 1);
  // Table order: the main window, then the two added above.
  EXPECT_EQ(events.windows, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(viewEventName(), "app:activate");
  EXPECT_EQ(viewEventDetail(), "{}");
  EXPECT_TRUE(recordsNamed("app.activate.emit_failed").empty());
  ASSERT_FALSE(app_.events.empty());
  EXPECT_EQ(app_.events.back().eventKind(), RuntimeEventKind::lifecycle);
  EXPECT_EQ(app_.events.back().payload.lifecycle.phase, 1u);

  // Both are reset so that failFrom counts from this event on: call 1 reaches window 1, call 2
  // fails for window 2, and the loop ends before window 3.
  events.windows.clear();
  events.calls = 0;
  events.failFrom = 2;  // the second window fails; the third hears nothing
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_deactivated)), PlatformError::Success);
  EXPECT_EQ(runtime_->applicationActive, 0);
  EXPECT_EQ(events.windows, (std::vector<std::uint64_t>{1, 2}));
  auto failedRecords = recordsNamed("app.deactivate.emit_failed");
  ASSERT_EQ(failedRecords.size(), 1u);
  EXPECT_EQ(failedRecords[0]->message, "WindowNotFound");

  // failFrom is still 2, so this activation fails at the second window as well. It gives the first
  // app.activate.emit_failed record, which the earlier successful activation did not.
  events.windows.clear();
  events.calls = 0;
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_activated)), PlatformError::Success);
  EXPECT_EQ(recordsNamed("app.activate.emit_failed").size(), 1u);
  EXPECT_EQ(events.windows, (std::vector<std::uint64_t>{1, 2}));
  // The counters live on this test's stack, so the pointer must not outlast them.
  gViewEvents = nullptr;
}

// The application is not started and no window is added, so the send loop finds nothing to tell,
// while the lifecycle step runs as usual.
TEST_F(StateEventsTest, ActivationWithoutOpenWindowsOnlyTellsTheApplication) {
  start();
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_activated)), PlatformError::Success);
  EXPECT_EQ(platformState_->viewEventCount, 0u);
  EXPECT_EQ(app_.count(RuntimeEventKind::lifecycle), 1u);
}

PlatformError failingActivation(void*, RuntimeState*, std::uint8_t) { return PlatformError::CallbackFailed; }

TEST_F(StateEventsTest, AFailingActivationFailsTheEventBeforeTheApplicationHears) {
  start();
  // Hooks can be replaced after the start because each step reads layerServices from the state
  // when it runs.
  runtime_->layerServices.setApplicationActive = failingActivation;
  EXPECT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_activated)), PlatformError::CallbackFailed);
  // Step 13 fails, so the lifecycle step and the window events after it are never reached.
  EXPECT_TRUE(app_.events.empty());
}

TEST_F(StateEventsTest, AnAppearanceChangeIsKeptAndMovesTheTextMeasurementGenerationOnByOne) {
  start();
  PlatformEvent e = makePlatformEvent(PlatformEventKind::appearance_changed);
  e.payload.appearance = AppearancePayload{1, true, false};
  // The generation is read without a runtime, so its value may carry over from other tests. Only
  // the difference is checked.
  const std::uint64_t before = textMeasurementGeneration();
  ASSERT_EQ(dispatch(e), PlatformError::Success);
  EXPECT_EQ(textMeasurementGeneration(), before + 1);
  EXPECT_EQ(runtime_->appearance.colorScheme, 1);
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].eventKind(), RuntimeEventKind::appearance_changed);
  EXPECT_TRUE(app_.events[0].payload.appearance.reduceMotion);
  EXPECT_EQ(runtime_->pendingFrame.reason, 3);
}

// The scale is fixed at 1 and both sets of insets are left at zero, which is what the expected
// resize JSON relies on.
PlatformEvent surfaceResize(std::uint64_t window, float width, float height) {
  PlatformEvent e = makePlatformEvent(PlatformEventKind::surface_resized);
  e.payload.surfaceResized = SurfaceRecord{window, 0, width, height, 1.0f, {}, {}};
  return e;
}

TEST_F(StateEventsTest, ASurfaceResizeTellsThePageAndMarksTheSurfaceDirty) {
  start();
  startApplication();
  // Starting may have left a pending frame and dirty regions behind; both are cleared so that the
  // checks see only what this resize adds.
  clearFramePending();
  runtime_->dirtyRegionCount = 0;
  ASSERT_EQ(dispatch(surfaceResize(1, 800, 600)), PlatformError::Success);
  EXPECT_EQ(viewEventName(), "resize");
  EXPECT_EQ(viewEventDetail(),
            R"({"width":800,"height":600,"scale":1,"safeAreaInsets":{"top":0,"right":0,"bottom":0,"left":0},)"
            R"("keyboardInsets":{"top":0,"right":0,"bottom":0,"left":0}})");
  EXPECT_EQ(runtime_->lastSurface.width, 800);
  EXPECT_EQ(shell().windows[0].frame.width, 800);
  EXPECT_EQ(shell().windows[0].frame.height, 600);
  // The reason is the 1 that step 27 passes to requestRuntimeFrame.
  EXPECT_EQ(runtime_->pendingFrame.reason, 1);
  EXPECT_EQ(runtime_->pendingFrame.pending, 1);
  ASSERT_EQ(runtime_->dirtyRegionCount, 1u);
  EXPECT_EQ(runtime_->dirtyRegions[0].width, 800);
  auto logged = recordsNamed("surface.resize");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]->message, "surface updated");
  EXPECT_EQ(logged[0]->field("height"), "600");
}

TEST_F(StateEventsTest, NineResizesLeaveEightDirtyRegionsAndAnUnknownWindowStillHearsOfIt) {
  start();
  runtime_->dirtyRegionCount = 0;
  // Window 42 is not in the shell. The ninth rectangle finds the list of eight full and is
  // dropped, yet that dispatch succeeds and its resize event is still sent.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(dispatch(surfaceResize(42, 100.0f + static_cast<float>(i), 50)), PlatformError::Success);
  EXPECT_EQ(runtime_->dirtyRegionCount, 8u);
  EXPECT_EQ(platformState_->viewEventCount, 9u);
  EXPECT_EQ(platformState_->viewEventWindow, 42u);
}

PlatformError failingRelayout(void*, RuntimeState*, std::uint64_t) { return PlatformError::InvalidViewOptions; }

TEST_F(StateEventsTest, RelayoutAndSendFailuresOfAResizeAreOnlyLogged) {
  // Without the slot a send has nowhere to go, which the record below names as UnsupportedService.
  customizePlatform_ = [](PlatformInterface& p) { p.slots.emitViewEvent = nullptr; };
  start();
  runtime_->layerServices.relayoutWindowShell = failingRelayout;
  // Both step 25 and step 26 fail here, so one dispatch has to leave two separate records and
  // still answer Success.
  ASSERT_EQ(dispatch(surfaceResize(5, 10, 10)), PlatformError::Success);
  auto relayout = recordsNamed("shell.relayout_failed");
  ASSERT_EQ(relayout.size(), 1u);
  EXPECT_EQ(relayout[0]->message, "InvalidViewOptions");
  EXPECT_EQ(relayout[0]->field("window_id"), "5");
  auto send = recordsNamed("window.resize.emit_failed");
  ASSERT_EQ(send.size(), 1u);
  EXPECT_EQ(send[0]->message, "UnsupportedService");
}

TEST_F(StateEventsTest, AClosingReportDeliversWindowClosedOnceAndDropsTheWebViews) {
  start();
  startApplication();
  addSecondWindow();
  // Takes the next free slot and raises the count in one go. The slot is then reset so that no
  // earlier contents show through the few fields set here.
  bridge::WebViewRecord& child = shell().webViews[shell().webViewCount++];
  child = bridge::WebViewRecord{};
  child.windowId = 2;
  std::memcpy(child.label, "help", 4);
  child.labelLength = 4;
  child.open = true;

  // Window 2 was registered open, so step 29 sees it open and the report closes it: exactly one
  // window_closed event.
  ASSERT_EQ(dispatch(frameReport(2, "side", false)), PlatformError::Success);
  ASSERT_EQ(app_.count(RuntimeEventKind::window_closed), 1u);
  const RuntimeEvent& closed = app_.events.back();
  EXPECT_EQ(closed.payload.windowClosed.windowId, 2u);
  EXPECT_EQ(closed.payload.windowClosed.label.view(), "side");
  // The web view belonged to window 2 and was the only one in the table, so closing that window
  // has to bring the count from 1 to 0.
  EXPECT_EQ(shell().webViewCount, 0u);
  EXPECT_EQ(runtime_->pendingFrame.reason, 3);
  auto logged = recordsNamed("window.frame");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]->message, "window frame updated");
  EXPECT_EQ(logged[0]->field("label"), "side");
  EXPECT_EQ(logged[0]->field("x"), "10");

  // The same report again finds the window already closed, so the count of events stays at 1.
  ASSERT_EQ(dispatch(frameReport(2, "side", false)), PlatformError::Success);
  EXPECT_EQ(app_.count(RuntimeEventKind::window_closed), 1u);
}

// The window is open before and after the report, so the handler ends before step 34 and no
// closing event is delivered.
TEST_F(StateEventsTest, AnOpenReportFoldsTheFrameIntoTheRecord) {
  start();
  startApplication();
  ASSERT_EQ(dispatch(frameReport(1, "main", true)), PlatformError::Success);
  EXPECT_EQ(shell().windows[0].frame.x, 10);
  EXPECT_EQ(shell().windows[0].frame.width, 800);
  EXPECT_EQ(app_.count(RuntimeEventKind::window_closed), 0u);
}

// The window table that frames, input and the frame step read follows the shell's windows: the
// main window from the start, a second one at its first report, closed at its closing report.
TEST_F(StateEventsTest, TheRuntimesWindowTableFollowsTheShell) {
  start();
  startApplication();
  ASSERT_EQ(runtime_->windowCount, 1u);
  EXPECT_EQ(runtime_->windows[0].windowId, 1u);
  EXPECT_TRUE(runtime_->windows[0].open);
  EXPECT_EQ(std::string_view(runtime_->windows[0].label, runtime_->windows[0].labelLength), "main");
  addSecondWindow();
  // Registering changes only the shell's table; this report runs step 30, which copies it to the
  // runtime.
  ASSERT_EQ(dispatch(frameReport(2, "side", true)), PlatformError::Success);
  ASSERT_EQ(runtime_->windowCount, 2u);
  EXPECT_EQ(runtime_->windows[1].windowId, 2u);
  EXPECT_TRUE(runtime_->windows[1].open);
  // Closing clears the flag but keeps the slot, which is why the window can still be read at index
  // 1.
  ASSERT_EQ(dispatch(frameReport(2, "side", false)), PlatformError::Success);
  EXPECT_FALSE(runtime_->windows[1].open);
  EXPECT_TRUE(runtime_->windows[0].open);
}

TEST_F(StateEventsTest, AReportThatCannotBeRecordedOrSavedIsLoggedAndTheDispatchGoesOn) {
  start();
  // Fills every slot of the shell. The application is not started first, and each registration is
  // asserted, so the table is known to be full when the late report arrives.
  for (std::uint64_t id = 1; id <= bridge::kMaxShellWindows; ++id)
    ASSERT_TRUE(bridge::registerWindow(shell(), id, "w" + std::to_string(id), "", nullptr, false, 2).has_value());
  // The state folder is a file, so no save can succeed.
  testing_support::TempDir dir;
  const std::string notAFolder = dir.write("state", "");
  bridge::configureWindowStateFile(shell().stateFile, posixIo(), notAFolder);
  ASSERT_TRUE(shell().stateFile.enabled);

  // Id 99 is not registered and finds no free slot, so recording fails. Saving is attempted
  // regardless and fails on the folder, and the report is still logged by step 33.
  ASSERT_EQ(dispatch(frameReport(99, "late", true)), PlatformError::Success);
  auto update = recordsNamed("window.state.update_failed");
  ASSERT_EQ(update.size(), 1u);
  EXPECT_EQ(update[0]->message, "WindowLimitReached");
  EXPECT_EQ(update[0]->field("label"), "late");
  auto save = recordsNamed("window.state.save_failed");
  ASSERT_EQ(save.size(), 1u);
  EXPECT_EQ(save[0]->field("label"), "late");
  EXPECT_EQ(recordsNamed("window.frame").size(), 1u);
}

TEST_F(StateEventsTest, FocusMovesToTheNamedWindowAndAnUnknownOneChangesNothing) {
  start();
  startApplication();
  addSecondWindow();
  clearFramePending();
  PlatformEvent e = makePlatformEvent(PlatformEventKind::window_focused);
  // The label is empty because window focus goes by the id alone.
  e.payload.windowFocused = WindowLabelPayload{2, Text("")};
  ASSERT_EQ(dispatch(e), PlatformError::Success);
  EXPECT_FALSE(shell().windows[0].focused);
  EXPECT_TRUE(shell().windows[1].focused);
  EXPECT_EQ(runtime_->pendingFrame.pending, 1);

  clearFramePending();
  // The lookup fails for 99, so the loop over the windows is skipped and window 2 keeps its focus.
  // The frame is marked pending even so.
  e.payload.windowFocused = WindowLabelPayload{99, Text("")};
  ASSERT_EQ(dispatch(e), PlatformError::Success);
  EXPECT_TRUE(shell().windows[1].focused);
  EXPECT_EQ(runtime_->pendingFrame.pending, 1);
}

TEST_F(StateEventsTest, AViewFocusReportMovesTheFocusInsideTheWindow) {
  start();
  startApplication();
  // A web view inside window 1, beside its main view, so that the focus can move without changing
  // windows.
  bridge::WebViewRecord& child = shell().webViews[shell().webViewCount++];
  child = bridge::WebViewRecord{};
  child.windowId = 1;
  std::memcpy(child.label, "help", 4);
  child.labelLength = 4;
  child.open = true;
  clearFramePending();
  PlatformEvent e = makePlatformEvent(PlatformEventKind::view_focused);
  e.payload.viewFocused = WindowLabelPayload{1, Text("help")};
  ASSERT_EQ(dispatch(e), PlatformError::Success);
  EXPECT_TRUE(shell().webViews[0].focused);
  // The flag of the main view has to fall when "help" gains the focus, since both belong to the
  // same window.
  EXPECT_FALSE(shell().windows[0].mainViewFocused);
  EXPECT_EQ(runtime_->pendingFrame.pending, 1);
}

}  // namespace
}  // namespace ui
