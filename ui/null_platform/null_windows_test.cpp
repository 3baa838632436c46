/*
 * Runs the null platform through its slot table and checks the events, window records and logs
 * that come out. Event tests pass Recorder::callback to run with a Recorder as the user pointer;
 * the callback turns the event into a line of text, then hands it to onEvent, where a test can
 * call back into the platform. The other tests call slots directly and read the fixture's state_
 * afterwards. Looping-mode tests have to reach a quit call from inside onEvent, since that is what
 * ends their run.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

#include "ui/null_platform/null_test_support.h"

namespace ui::null_platform {
namespace {

// Records each event it receives: the kind's name plus the fields that matter here.
struct Recorder {
  // One entry per event received, including the one answered with a failure, so the size doubles
  // as the event counter that failAt is compared with.
  std::vector<std::string> lines;
  // Filled in step with lines, so the same index in both describes the same event. It lets a test
  // prove on which thread an event was delivered.
  std::vector<std::thread::id> threads;
  int failAt = 0;  // 1-based event number that answers CallbackFailed; 0 none
  NullPlatformState* quitAfterShutdown = nullptr;
  // Runs after the event's line has been stored, so a handler can read lines.back() as the text of
  // the event it was given. An empty function is skipped.
  std::function<void(const PlatformEvent&)> onEvent;

  // Static so that it can be passed as a plain function pointer; the recorder travels in user and
  // must outlive the run call.
  static PlatformError callback(void* user, const PlatformEvent* e) {
    auto* self = static_cast<Recorder*>(user);
    std::string line(platformEventKindName(e->kind));
    switch (e->eventKind()) {
      case PlatformEventKind::surface_resized:
        // Sizes are cut to whole numbers, which keeps decimals out of the expected text: 640.0 by
        // 360.0 becomes "640x360".
        line += " " + std::to_string(e->payload.surfaceResized.windowId) + " " +
                std::to_string(static_cast<int>(e->payload.surfaceResized.width)) + "x" +
                std::to_string(static_cast<int>(e->payload.surfaceResized.height));
        break;
      case PlatformEventKind::window_frame_changed: {
        const WindowFramePayload& w = e->payload.windowFrame;
        line += " " + std::to_string(w.id) + " " + std::string(w.label.view()) + " " + std::string(w.title.view()) +
                (w.focused ? " focused" : " unfocused");
        break;
      }
      case PlatformEventKind::bridge_message:
        line += " " + std::string(e->payload.bridgeMessage.bytes.view()) + " " +
                std::string(e->payload.bridgeMessage.origin.view()) + " " +
                std::to_string(e->payload.bridgeMessage.windowId) + " " +
                std::string(e->payload.bridgeMessage.webviewLabel.view());
        break;
      case PlatformEventKind::timer: line += " " + std::to_string(e->payload.timer.id); break;
      case PlatformEventKind::menu_command: line += " " + std::string(e->payload.menuCommand.name.view()); break;
      default: break;
    }
    // Stored before onEvent and before the failure test: handlers rely on lines.back(), and the
    // size must already include the current event.
    self->lines.push_back(line);
    self->threads.push_back(std::this_thread::get_id());
    if (self->onEvent) self->onEvent(*e);
    // With failAt 4, sizes 1 to 3 answer Success and size 4 answers CallbackFailed. The test is
    // for equality, so a fifth event would succeed again.
    if (self->failAt != 0 && static_cast<int>(self->lines.size()) == self->failAt) return PlatformError::CallbackFailed;
    return PlatformError::Success;
  }
};

TEST_F(NullPlatformTest, ScriptAnnouncesTheDeclaredWindowsAndFrames) {
  // The script replaces ids 0 and 1 and the empty labels: the events below carry ids 1 and 2 with
  // the labels "main" and "window".
  const WindowOptions declared[] = {windowOptions(0, ""), windowOptions(1, "")};
  state_->config.declaredWindows = declared;
  state_->config.declaredWindowCount = 2;
  state_->config.framesToRun = 3;
  PlatformInterface& p = platform();
  EXPECT_EQ(p.name.view(), "null");
  Recorder r;
  ASSERT_EQ(p.slots.run(p.context, Recorder::callback, &r), PlatformError::Success);
  // The order is checked as well as the content: start, appearance, the first window's size, one
  // frame event per declared window, framesToRun frame requests, then shutdown. Focus goes to the
  // first window.
  EXPECT_EQ(r.lines, (std::vector<std::string>{"app_start", "appearance_changed", "surface_resized 1 640x360",
                                               "window_frame_changed 1 main Orvane focused",
                                               "window_frame_changed 2 window Orvane unfocused", "frame_requested",
                                               "frame_requested", "frame_requested", "app_shutdown"}));
  EXPECT_EQ(state_->windowCount, 0u);  // the runtime creates the windows, not the script

  Recorder failing;
  // Event 4 is the first window_frame_changed. The error comes back from run unchanged and nothing
  // follows it, not even app_shutdown.
  failing.failAt = 4;
  EXPECT_EQ(p.slots.run(p.context, Recorder::callback, &failing), PlatformError::CallbackFailed);
  EXPECT_EQ(failing.lines.size(), 4u);
}

TEST_F(NullPlatformTest, ScriptTitleFallsBackFromWindowToConfiguredTitles) {
  state_->config.windowTitle = Text("Configured");
  Recorder r;
  PlatformInterface& p = platform();
  ASSERT_EQ(p.slots.run(p.context, Recorder::callback, &r), PlatformError::Success);
  // Index 3 is the first window event, after app_start, appearance_changed and surface_resized.
  // The test declares no window itself, yet a main window is announced with the configured title.
  EXPECT_EQ(r.lines[3], "window_frame_changed 1 main Configured focused");
}

TEST_F(NullPlatformTest, LoopingModeDeliversPostedEventsWakesTimersAndDialogAnswers) {
  setLoopingMode(*state_, true);
  state_->config.framesToRun = 0;
  PlatformInterface& p = platform();
  // Answers are used in the order queued, one per dialog call. The quit block makes four calls for
  // these three answers, so the last call shows what an empty queue gives.
  queueDialogAnswer(*state_, {DialogAnswer::Kind::paths, {"/w/a.txt", "/w/b.txt"}, PlatformError::Success});
  queueDialogAnswer(*state_, {DialogAnswer::Kind::cancel, {}, PlatformError::Success});
  queueDialogAnswer(*state_, {DialogAnswer::Kind::error, {}, PlatformError::CreateFailed});

  Recorder r;
  std::vector<std::string> dialogs;
  std::thread poster;
  int timersSeen = 0, wakesSeen = 0, bridgeSeen = 0;
  bool quitting = false;
  // Captures by reference, so the recorder, the counters and the thread object must stay alive
  // until run has returned.
  r.onEvent = [&](const PlatformEvent& e) {
    const std::string& last = r.lines.back();
    if (e.eventKind() == PlatformEventKind::app_start) {
      // Ten milliseconds in nanoseconds and not repeating, so exactly one timer event is expected.
      ASSERT_EQ(p.slots.setTimer(p.context, 77, 10'000'000, false), PlatformError::Success);
      // Posting from a second thread checks the hand-over into the loop. Starting it in app_start
      // means that run has already begun when the first post arrives.
      poster = std::thread([&] {
        postBridgeMessage(*state_, "{\"id\":\"1\"}", "orbel://app", 1, "main");
        for (int i = 0; i < 3; ++i) ASSERT_EQ(p.slots.wakeFromThread(p.context), PlatformError::Success);
      });
    }
    // Quit once everything asked for has arrived, whatever order the threads gave it.
    if (last.starts_with("timer")) ++timersSeen;
    // Wakes are not merged: three calls must yield three events, or the quit condition below is
    // not met and the run does not end.
    if (last == "wake") ++wakesSeen;
    if (last.starts_with("bridge_message")) ++bridgeSeen;
    // The counters keep their final values, so app_shutdown would meet the other three conditions
    // again. The quitting flag holds the dialogs and the quit call to a single pass.
    if (!quitting && timersSeen == 1 && wakesSeen == 3 && bridgeSeen == 1) {
      quitting = true;
      OpenDialogOptions options{Text("Open"), Text("/w"), nullptr, 0, false, true};
      for (int i = 0; i < 4; ++i) {
        char buffer[256];
        // Starting both at 9 shows that the call wrote them: the cancelled and the failed dialog
        // must each report a count of 0.
        std::size_t count = 9, bytes = 9;
        const PlatformError err = p.slots.showOpenDialog(p.context, &options, buffer, sizeof buffer, &count, &bytes);
        // The buffer is uninitialised, so it is read on success alone and just for the reported
        // byte count. A cancel is a success with zero bytes, giving "Success 0 ".
        dialogs.push_back(std::string(platformErrorName(err)) + " " + std::to_string(count) + " " +
                          std::string(buffer, err == PlatformError::Success ? bytes : 0));
      }
      p.slots.quit(p.context);
    }
  };
  ASSERT_EQ(p.slots.run(p.context, Recorder::callback, &r), PlatformError::Success);
  // The thread must be joined before poster goes out of scope, because destroying a joinable
  // std::thread terminates the program.
  poster.join();
  // Everything arrived on the thread that ran the loop.
  for (std::thread::id t : r.threads) EXPECT_EQ(t, std::this_thread::get_id());
  const std::vector<std::string> head(r.lines.begin(), r.lines.begin() + 4);
  EXPECT_EQ(head[0], "app_start");
  EXPECT_EQ(r.lines.back(), "app_shutdown");
  // The timer, the wakes and the bridge message arrive in no fixed order, so they are counted by
  // prefix instead of being compared as a list.
  auto count = [&](std::string_view prefix) {
    return std::count_if(r.lines.begin(), r.lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  };
  EXPECT_EQ(count("wake"), 3);
  EXPECT_EQ(count("timer 77"), 1);
  EXPECT_EQ(count("bridge_message {\"id\":\"1\"} orbel://app 1 main"), 1);
  // The answer's layout is the platform interface's: a line feed between the paths.
  EXPECT_EQ(dialogs, (std::vector<std::string>{std::string("Success 2 /w/a.txt\n/w/b.txt"),
                                               "Success 0 ", "CreateFailed 0 ",
                                               std::string("Success 1 /tmp/durezi-zad-open.txt")}));
  EXPECT_EQ(state_->lastDialog.title, "Open");
  EXPECT_TRUE(state_->lastDialog.allowMultiple);
  // The cancelled dialog is logged as Success. The wakes, the posted message and quit leave no
  // entry.
  EXPECT_EQ(state_->operationLog,
            (std::vector<std::string>{"setTimer 77 -> Success", "showOpenDialog -> Success", "showOpenDialog -> Success",
                                      "showOpenDialog -> CreateFailed", "showOpenDialog -> Success"}));
}

TEST_F(NullPlatformTest, LoopingModeFiresArmedTimersOnRequestAndRepeats) {
  setLoopingMode(*state_, true);
  state_->config.framesToRun = 0;
  PlatformInterface& p = platform();
  Recorder r;
  int timers = 0;
  r.onEvent = [&](const PlatformEvent& e) {
    if (e.eventKind() == PlatformEventKind::app_start) {
      p.slots.setTimer(p.context, 5, 3'600'000'000'000, true);  // an hour: only a fire delivers it
      p.slots.setTimer(p.context, 6, 1'000'000, true);
      // Delivers timer 5 without waiting. It repeats, but its next turn would be an hour later, so
      // one event is expected.
      fireTimer(*state_, 5);
      fireTimer(*state_, 99);  // not armed: nothing
      postMenuCommand(*state_, "app.quit-soon", 1);
    }
    // The id test comes first, so timer 5 does not advance the counter. On the third event the
    // timer is cancelled, which holds its count at 3 while the requested frame is on its way.
    if (e.eventKind() == PlatformEventKind::timer && e.payload.timer.id == 6 && ++timers == 3) {
      p.slots.cancelTimer(p.context, 6);
      ASSERT_EQ(p.slots.requestFrameFromThread(p.context), PlatformError::Success);
    }
    // With framesToRun at 0, the frame asked for above is what ends the run.
    if (e.eventKind() == PlatformEventKind::frame_requested) p.slots.quit(p.context);
  };
  ASSERT_EQ(p.slots.run(p.context, Recorder::callback, &r), PlatformError::Success);
  EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "timer 5"), 1);
  EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "timer 6"), 3);
  EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "menu_command app.quit-soon"), 1);
  EXPECT_EQ(r.lines.back(), "app_shutdown");
}

TEST_F(NullPlatformTest, WindowTableLimitsLabelsAndReuse) {
  PlatformSlots& s = slots();
  WindowRecord record;
  std::vector<std::string> labels;
  for (int i = 0; i < 16; ++i) labels.push_back("w" + std::to_string(i));
  for (int i = 0; i < 16; ++i) {
    // Ids run from 1 to 16 and fill the table; label w15 goes with id 16.
    const WindowOptions o = windowOptions(static_cast<std::uint64_t>(i + 1), labels[static_cast<std::size_t>(i)]);
    ASSERT_EQ(s.createWindow(ctx(), &o, &record), PlatformError::Success);
  }
  const WindowOptions extra = windowOptions(17, "w16");
  EXPECT_EQ(s.createWindow(ctx(), &extra, &record), PlatformError::WindowLimitReached);
  // A closed window's id and label are free again.
  ASSERT_EQ(s.closeWindow(ctx(), 3), PlatformError::Success);
  // Id 3 takes over the closed entry, which is why this create succeeds while windowCount stays at
  // 16.
  const WindowOptions reuse = windowOptions(3, "again");
  ASSERT_EQ(s.createWindow(ctx(), &reuse, &record), PlatformError::Success);
  EXPECT_EQ(record.windowId, 3u);
  EXPECT_EQ(record.label.view(), "again");
  EXPECT_EQ(record.title.view(), "Orvane");
  EXPECT_TRUE(record.focused);
  EXPECT_EQ(state_->windowCount, 16u);
  // Id 4 is still open, but the answer is the limit and not a duplicate id: a full table is
  // reported first.
  const WindowOptions open = windowOptions(4, "other");
  EXPECT_EQ(s.createWindow(ctx(), &open, &record), PlatformError::WindowLimitReached);
}

TEST_F(NullPlatformTest, DuplicateIdsAndEmptyLabels) {
  PlatformSlots& s = slots();
  WindowRecord record;
  const WindowOptions first = windowOptions(2, "");
  ASSERT_EQ(s.createWindow(ctx(), &first, &record), PlatformError::Success);
  // An empty label is replaced by a default before labels are compared, so windows 2 and 3 collide
  // although neither named one.
  const WindowOptions sameLabel = windowOptions(3, "");
  EXPECT_EQ(s.createWindow(ctx(), &sameLabel, &record), PlatformError::DuplicateWindowLabel);
  const WindowOptions sameId = windowOptions(2, "x");
  EXPECT_EQ(s.createWindow(ctx(), &sameId, &record), PlatformError::DuplicateWindowId);
  // The flag is used up by one call. The same options succeed right after, so the failed attempt
  // left neither id 9 nor its label behind.
  state_->failNextCreateWindow = true;
  const WindowOptions fresh = windowOptions(9, "nine");
  EXPECT_EQ(s.createWindow(ctx(), &fresh, &record), PlatformError::CreateFailed);
  EXPECT_EQ(s.createWindow(ctx(), &fresh, &record), PlatformError::Success);
  // 65 characters are more than a label may hold. The create is refused; the label is not
  // shortened to fit.
  const std::string longLabel(65, 'l');
  const WindowOptions tooLong = windowOptions(10, longLabel);
  EXPECT_EQ(s.createWindow(ctx(), &tooLong, &record), PlatformError::NoSpaceLeft);
  // Focus moves to the newest focused window only.
  EXPECT_FALSE(findWindow(*state_, 2)->focused);
  EXPECT_TRUE(findWindow(*state_, 9)->focused);
}

TEST_F(NullPlatformTest, ShowHideFocusAndInjectedFailures) {
  PlatformSlots& s = slots();
  WindowRecord record;
  const WindowOptions hidden = windowOptions(2, "late", 2, true);
  ASSERT_EQ(s.createWindow(ctx(), &hidden, &record), PlatformError::Success);
  EXPECT_TRUE(record.maximized);  // visibility mode 2 reports as the record's third flag
  // Held to the end of the test. Closing the window does not remove the entry, so the reference
  // can still be read after closeWindow.
  WindowEntry& w = *findWindow(*state_, 2);
  EXPECT_TRUE(w.hidden);
  EXPECT_FALSE(w.shown);
  state_->failNextShowWindow = true;
  EXPECT_EQ(s.showWindow(ctx(), 2), PlatformError::ShowFailed);
  EXPECT_FALSE(w.shown);
  EXPECT_EQ(s.showWindow(ctx(), 2), PlatformError::Success);
  EXPECT_TRUE(w.shown);
  EXPECT_TRUE(w.focused);
  // The refused show is not counted: two calls for window 2, one success, count 1.
  EXPECT_EQ(w.showCount, 1u);
  EXPECT_EQ(s.showWindow(ctx(), 7), PlatformError::WindowNotFound);
  state_->failNextHideWindow = true;
  EXPECT_EQ(s.hideWindow(ctx(), 2), PlatformError::HideFailed);
  EXPECT_EQ(s.hideWindow(ctx(), 2), PlatformError::Success);
  EXPECT_FALSE(w.shown);
  EXPECT_EQ(s.minimizeWindow(ctx(), 2), PlatformError::Success);
  EXPECT_TRUE(w.minimized);
  state_->failNextCloseWindow = true;
  EXPECT_EQ(s.closeWindow(ctx(), 2), PlatformError::CloseFailed);
  EXPECT_EQ(s.closeWindow(ctx(), 2), PlatformError::Success);
  EXPECT_EQ(s.focusWindow(ctx(), 2), PlatformError::Success);  // a closed entry stays until replaced
  EXPECT_TRUE(w.focused);
  EXPECT_FALSE(w.minimized);
  EXPECT_EQ(state_->operationLog.front(), "createWindow 2 late -> Success");
  // Failed calls are logged too, with the error's name, so positions in the log count calls and
  // not successes.
  EXPECT_EQ(state_->operationLog[1], "showWindow 2 -> ShowFailed");
}

TEST_F(NullPlatformTest, WindowWaitingForItsFirstFrameIsShownByTheFirstPacket) {
  PlatformSlots& s = slots();
  WindowRecord record;
  const WindowOptions main = windowOptions(1, "main");
  // Visibility mode 1 keeps this window unshown until a packet is presented. Creating it must not
  // take the focus from window 1.
  const WindowOptions waiting = windowOptions(2, "canvas-window", 1, true);
  ASSERT_EQ(s.createWindow(ctx(), &main, &record), PlatformError::Success);
  ASSERT_EQ(s.createWindow(ctx(), &waiting, &record), PlatformError::Success);
  EXPECT_FALSE(record.focused);
  ViewOptions view{};
  view.windowId = 2;
  view.label = Text("canvas");
  view.frame = Rect{0, 0, 100, 50};
  view.kind = static_cast<std::uint8_t>(ViewKind::gpu_surface);
  const std::uint8_t gpu[6] = {1, 1, 1, 2, 1, 1};
  std::memcpy(view.gpuOptions, gpu, 6);
  view.visible = view.enabled = true;
  ASSERT_EQ(s.createView(ctx(), &view), PlatformError::Success);
  WindowEntry& w = *findWindow(*state_, 2);
  EXPECT_FALSE(w.shown);
  const std::uint8_t bytes[8] = {'N', 'S', 'G', 'P', 5, 2, 0, 0};
  DrawPacketRecord packet{2, Text("canvas"), bytes, sizeof bytes, 100, 50, 1, {0, 0, 0}, true, 0};
  ASSERT_EQ(s.presentGpuSurfacePacket(ctx(), &packet), PlatformError::Success);
  EXPECT_TRUE(w.shown);
  EXPECT_TRUE(w.focused);
  EXPECT_FALSE(findWindow(*state_, 1)->focused);
  const std::uint64_t shownAt = w.shownAt, firstFrameAt = w.firstFrameAt;
  EXPECT_GT(firstFrameAt, 0u);
  // Moving the focus away first gives the later check its meaning: had the second packet activated
  // the window again, w.focused would be true.
  ASSERT_EQ(s.focusWindow(ctx(), 1), PlatformError::Success);
  ASSERT_EQ(s.presentGpuSurfacePacket(ctx(), &packet), PlatformError::Success);
  EXPECT_EQ(w.shownAt, shownAt);
  EXPECT_EQ(w.firstFrameAt, firstFrameAt);
  EXPECT_FALSE(w.focused);  // a later packet changes nothing
  EXPECT_EQ(state_->packetCount, 2u);
}

TEST_F(NullPlatformTest, BridgeRepliesKeepTheirFirstSixteenKibibytes) {
  PlatformSlots& s = slots();
  const std::string reply(20'000, 'r');
  // The call reports Success although 20,000 - 16,384 = 3,616 bytes are dropped.
  ASSERT_EQ(s.completeBridgeRequest(ctx(), 2, Text("side"), reply), PlatformError::Success);
  EXPECT_EQ(state_->bridgeReplyLength, 16'384u);
  EXPECT_EQ(state_->bridgeReply.view(), reply.substr(0, 16'384));
  EXPECT_EQ(state_->bridgeReplyWindow, 2u);
  EXPECT_EQ(state_->bridgeReplyLabel.view(), "side");
  // The shorter reply replaces the earlier one whole, and this variant fills in window 1 and the
  // label "main" itself.
  ASSERT_EQ(s.completeMainBridgeRequest(ctx(), Text("ok")), PlatformError::Success);
  EXPECT_EQ(state_->bridgeReply.view(), "ok");
  EXPECT_EQ(state_->bridgeReplyWindow, 1u);
  EXPECT_EQ(state_->bridgeReplyLabel.view(), "main");
}

TEST_F(NullPlatformTest, WindowWebViewSourceCreatesTheMainWindowWhenNoneExists) {
  PlatformSlots& s = slots();
  WindowSource source{};
  source.text = Text("orbel://app");
  // Id 1 is created on demand with a main window's label and title. Id 4 below is refused even
  // though a window exists by then.
  ASSERT_EQ(s.loadWindowWebView(ctx(), 1, &source), PlatformError::Success);
  ASSERT_EQ(state_->windowCount, 1u);
  EXPECT_EQ(state_->windows[0].label.view(), "main");
  EXPECT_EQ(state_->windows[0].title.view(), "Orvane");
  EXPECT_TRUE(state_->mainSourcePresent);
  EXPECT_EQ(s.loadWindowWebView(ctx(), 4, &source), PlatformError::WindowNotFound);
}

TEST_F(NullPlatformTest, SupportsFollowsTheCapabilityFlags) {
  state_->config.audio = true;
  state_->config.spectrum = false;
  PlatformSlots& s = slots();
  EXPECT_TRUE(s.supports(ctx(), static_cast<std::uint8_t>(PlatformFeature::menus)));
  EXPECT_TRUE(s.supports(ctx(), static_cast<std::uint8_t>(PlatformFeature::audio_playback)));
  EXPECT_FALSE(s.supports(ctx(), static_cast<std::uint8_t>(PlatformFeature::audio_spectrum)));
  EXPECT_FALSE(s.supports(ctx(), static_cast<std::uint8_t>(PlatformFeature::view_surface_adoption)));
  EXPECT_FALSE(s.supports(ctx(), 0x20 | static_cast<std::uint8_t>(PlatformFeature::video_playback)));
  EXPECT_TRUE(s.supports(ctx(), 0));
  EXPECT_TRUE(s.supports(ctx(), 31));
  // A slot can be null, so a caller has to test the pointer first. loadAudioUrl is null although
  // audio is switched on above: a supported feature does not mean that each related slot is
  // filled.
  EXPECT_EQ(s.checkForUpdates, nullptr);
  EXPECT_EQ(s.requestViewFrame, nullptr);
  EXPECT_EQ(s.loadVideo, nullptr);
  EXPECT_NE(s.loadAudio, nullptr);
  EXPECT_EQ(s.loadAudioUrl, nullptr);
}

TEST_F(NullPlatformTest, AbandonedPlatformIsLeftAllocatedAtTeardown) {
  PlatformSlots& s = slots();
  // Marked from another thread and joined at once, so the mark is in place before teardown looks
  // at it.
  std::thread([&] { s.markAbandonedFromThread(ctx()); }).join();
  // Gives teardown something to release; the count of 1 afterwards shows that the release was
  // skipped.
  CredentialRecord record{Text("svc"), Text("acct"), Text("secret")};
  ASSERT_EQ(s.setCredential(ctx(), &record), PlatformError::Success);
  ::testing::internal::CaptureStderr();
  teardownNullPlatform(state_.get());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "null platform teardown: an abandoned platform call may still enter this host; skipping destruction and "
            "leaking it, process-lived, so the stale call stays safe\n");
  // Nothing was freed: the state and its credentials are still there.
  EXPECT_EQ(state_->credentialCount, 1u);
  EXPECT_FALSE(state_->credentialsReleased);
  state_->abandoned.store(0);  // so the fixture's teardown can free it for the leak checker
}

}  // namespace
}  // namespace ui::null_platform
