// The commands of the table run against a real runtime and router: bridge requests, resizes,
// shortcuts, tray actions, view focus, reloads, screenshots and provenance questions, with their
// failures traced under their names.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hash/wyhash.h"
#include "tests/support/temp_dir.h"
#include "ui/automation/automation_runner.h"
#include "ui/automation/automation_screenshot.h"
#include "ui/automation/command_files.h"
#include "ui/automation/surface_views.h"
#include "ui/automation/widget_provenance.h"
#include "ui/bridge/bridge_test_support.h"
#include "ui/frame/canvas_frame.h"
#include "ui/frame/frame_render.h"
#include "ui/input/input_dispatch.h"
#include "ui/dispatch/platform_dispatch.h"
#include "ui/runtime/png_writer.h"
#include "ui/runtime/runtime_delivery.h"
#include "ui/session_journal/journal_test_support.h"
#include "ui/session_journal/session_recorder.h"
#include "ui/session_journal/session_replay.h"

namespace ui::automation {
namespace {

using testing_support::TempDir;

// F_OK asks only whether the path can be reached, not whether it can be read.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Platform slots are plain function pointers and cannot capture the fixture, so what they observe
// goes into globals. SetUp resets them, or counts would leak from one test into the next.
int gLoads = 0;
std::string gFocused;
// The platform's slots as they were before SetUp replaced some, so that countLoad can still pass a
// load on.
PlatformSlots gInner{};
// Counts before forwarding, so a load that the platform then refuses is counted as well.
PlatformError countLoad(void* ctx, std::uint64_t windowId, const WindowSource* source) {
  ++gLoads;
  return gInner.loadWindowWebView(ctx, windowId, source);
}

Paint solid(float r, float g, float b) {
  Paint p{};
  p.color = {r, g, b, 1};
  return p;
}

class AutomationCommandsTest : public bridge::BridgeTest {
 protected:
  // The order matters: settings, platform changes and descriptor are filled in before start(),
  // while windows, views and drawing commands go in afterwards, since they are written into the
  // runtime and router themselves.
  void SetUp() override {
    BridgeTest::SetUp();
    origins_ = {"orbel://app", "orbel://inline"};
    // The settings receive a pointer into origins_, so that container must not grow or shrink
    // afterwards.
    settings_.admission.builtinOrigins = {origins_.data(), origins_.size()};
    automationEnabled_ = 1;
    // A subfolder of the test's own temporary folder, so files of different tests cannot meet.
    automationFolder_ = folder_.path() + "/auto";
    gLoads = 0;
    gFocused.clear();
    customizePlatform_ = [](PlatformInterface& p) {
      // The copy has to be taken before the next line overwrites the slot; otherwise countLoad
      // would forward to itself without end.
      gInner = p.slots;
      p.slots.loadWindowWebView = countLoad;
      // The null platform knows only the views it created; these tests make theirs in the runtime.
      p.slots.focusView = [](void*, std::uint64_t, Text label) {
        gFocused = std::string(label.view());
        return PlatformError::Success;
      };
    };
    // The handler is a lambda without captures and gets back to the fixture through this pointer.
    descriptor_.context = this;
    descriptor_.eventHandler = [](void* c, RuntimeState* state, const RuntimeEvent* e) noexcept {
      auto* self = static_cast<AutomationCommandsTest*>(c);
      self->events_.push_back(*e);
      // Raising the flag during the event is how an application claims a provenance question. Only
      // tests that set answerProvenance_ do so; the others see the runtime's own explanation.
      if (self->answerProvenance_ && e->eventKind() == RuntimeEventKind::automation_provenance)
        state->provenanceAnswered = true;
      return PlatformError::Success;
    };
    descriptor_.mainWindowSource.text = Text("<p>hello</p>");
    start();
    attachBridgeRouter(*runtime_, *router_);
    frame::installFrameLayerServices(runtime_->layerServices);
    bridge::WindowShell& shell = *router_->shell;
    // Empties the shell's list first, so that the window registered next lands at index 0, where
    // the following lines expect it.
    shell.windowCount = 0;
    ASSERT_TRUE(bridge::registerWindow(shell, 1, "main", "Main", &descriptor_.mainWindowSource, true, 0).has_value());
    shell.windows[0].frame = {0, 0, 800, 600};
    shell.windows[0].usesDefaultSource = true;
    // The runtime keeps its own window list beside the shell's, and the two have to agree that
    // window 1 exists and is open.
    runtime_->windowCount = 1;
    runtime_->windows[0].windowId = 1;
    runtime_->windows[0].open = true;
    // This is the first view, so the tests below reach the canvas as views[0].
    addView("canvas", 17, {0, 0, 64, 48});
    // The commands live in the fixture rather than on this function's stack, so the pointer handed
    // over below stays valid throughout the test. In each command, kind and the filled member must
    // match: 5 with fillRect, 6 with strokeRect.
    list_.resize(2);
    list_[0].kind = 5;
    list_[0].fillRect = {0, {0, 0, 64, 48}, solid(1, 1, 1)};
    list_[1].kind = 6;
    list_[1].strokeRect = {0, {4.5f, 4.5f, 40, 30}, {}, 1, solid(0.1f, 0.3f, 0.8f)};
    ASSERT_EQ(frame::installRenderCommandsForTesting(*runtime_, 0, list_.data(), list_.size()), PlatformError::Success);
  }
  void TearDown() override {
    // Some tests point a view's retained nodes at an array on their own stack, which is gone by
    // now. Clearing them before the base class tears down keeps that pointer from being followed.
    for (std::size_t v = 0; v < runtime_->viewCount; ++v) runtime_->views[v].retained = RetainedLayout{};
    BridgeTest::TearDown();
  }
  // Returns the index of the new view, not its id: the canvas has index 0 and id 50. Every view
  // starts in window 1, and tests that need another window change windowId afterwards. The label
  // is stored by length without a terminator, and the caller must keep it within the record's
  // label array.
  std::size_t addView(const char* label, std::uint8_t kind, Rect frame) {
    const std::size_t v = runtime_->viewCount++;
    ViewRecord& view = runtime_->views[v];
    view = ViewRecord{};
    view.id = 50 + v;
    view.windowId = 1;
    view.labelLength = static_cast<std::uint8_t>(std::strlen(label));
    std::memcpy(view.label, label, view.labelLength);
    view.kind = kind;
    view.frame = frame;
    view.visible = view.enabled = true;
    return v;
  }
  // Parses and runs one command as the frame step does.
  PlatformError run(std::string_view text) {
    // A text that does not parse returns its error here and never reaches the runner, so it can
    // leave no trace or count there.
    const AutomationCommand command = parseCommandText(text);
    if (failed(command.error)) return command.error;
    return runAutomationCommand(*runtime_, descriptor_, command);
  }
  bool answerProvenance_ = false;  // the handler answers "automation_provenance" itself
  std::string file(const std::string& name) const { return TempDir::read(automationFolder_ + "/" + name); }
  // Copies the trace names in record order; the tests count from the back to find the latest
  // failures. Names are taken by length, not as terminated strings.
  std::vector<std::string> traceNames() const {
    std::size_t count = 0;
    const TraceRecord* t = traceRecords(*runtime_, &count);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.emplace_back(t[i].name, t[i].nameLength);
    return out;
  }
  // Counts log records, which are separate from the trace records above: a screenshot failure is
  // looked up here.
  std::size_t logged(std::string_view name) const {
    std::size_t n = 0;
    for (const bridge::LoggedRecord& r : logged_) n += r.name == name ? 1 : 0;
    return n;
  }
  // The PNG the renderer gives for the canvas at that scale.
  std::string expectedPng(float scale) {
    // Measuring comes first because the renderer writes into buffers of the caller's, a picture
    // and a scratch area of the same size.
    const frame::FramePixelSize size = frame::measureFramePixels(*runtime_, 1, "canvas", {scale, true});
    EXPECT_EQ(size.error, PlatformError::Success);
    std::vector<std::uint8_t> pixels(size.bytes), scratch(size.bytes);
    const frame::RenderedFrame shot = frame::renderFrameToPixels(*runtime_, 1, "canvas", {scale, true}, pixels.data(),
                                                                 pixels.size(), scratch.data(), scratch.size());
    // These checks are EXPECT because gtest's ASSERT returns without a value, which a function
    // returning a string does not allow.
    EXPECT_EQ(shot.error, PlatformError::Success);
    const auto w = static_cast<std::uint32_t>(shot.width), h = static_cast<std::uint32_t>(shot.height);
    // The string is sized to the full file length beforehand, since the writer fills a fixed
    // buffer and does not grow it.
    std::string png(pngFileLength(w, h), '\0');
    ByteWriter out{png.data(), png.size()};
    EXPECT_EQ(writePng(out, w, h, pixels.data(), pixels.size()), PlatformError::Success);
    return png;
  }

  TempDir folder_;
  std::vector<RenderCommand> list_;
  std::vector<RuntimeEvent> events_;
};

TEST_F(AutomationCommandsTest, ABridgeCommandLeavesItsReplyInTheResponseFile) {
  EXPECT_EQ(run("bridge {\"id\":\"1\",\"command\":\"durezi-zad.platform.supports\",\"payload\":{\"feature\":\"dialogs\"}}"),
            PlatformError::Success);
  EXPECT_EQ(file("bridge-response.txt"), "{\"id\":\"1\",\"ok\":true,\"result\":true}");
  struct stat st {};
  ASSERT_EQ(::stat(automationFolder_.c_str(), &st), 0);
  // The mask removes the file type bits. 0700 keeps the folder to its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(AutomationCommandsTest, ResizeShortcutAndTrayActionDispatchTheirEvents) {
  EXPECT_EQ(run("resize 800 600"), PlatformError::Success);
  EXPECT_EQ(runtime_->lastSurface.windowId, 1u);
  EXPECT_EQ(runtime_->lastSurface.width, 800.0f);
  EXPECT_EQ(runtime_->lastSurface.height, 600.0f);
  EXPECT_EQ(runtime_->lastSurface.scaleFactor, 1.0f);
  // Wiped so that the refused resize below can be seen to dispatch nothing: the window id has to
  // stay 0.
  runtime_->lastSurface = SurfaceRecord{};
  EXPECT_EQ(run("resize 800 0"), PlatformError::InvalidCommand);
  EXPECT_EQ(runtime_->lastSurface.windowId, 0u);

  // Only the first word becomes the shortcut's id; "now" is ignored.
  EXPECT_EQ(run("shortcut save now"), PlatformError::Success);
  bool saved = false;
  for (const RuntimeEvent& e : events_)
    saved |= e.eventKind() == RuntimeEventKind::shortcut && e.payload.shortcut.id.view() == "save";
  EXPECT_TRUE(saved);

  const std::uint64_t errorsBefore = runtime_->dispatchErrors;
  EXPECT_EQ(run("tray-action 0"), PlatformError::InvalidCommand);
  EXPECT_EQ(run("tray-action 4294967296"), PlatformError::InvalidCommand);
  // Unlike the two before it, 3 is a valid id and decodes; it fails only when the item is looked
  // up, with the same error.
  EXPECT_EQ(run("tray-action 3"), PlatformError::InvalidCommand);  // no such item
  EXPECT_EQ(runtime_->dispatchErrors, errorsBefore + 3);
  const std::vector<std::string> traces = traceNames();
  ASSERT_GE(traces.size(), 4u);
  // Counting from the end, the last three traces belong to the tray actions and the fourth to the
  // refused resize. The successful shortcut between them left none. The size check above keeps the
  // subtraction from wrapping below zero.
  EXPECT_EQ(traces[traces.size() - 4], "automation.command");  // the resize
  EXPECT_EQ(traces.back(), "automation.tray_action");
}

TEST_F(AutomationCommandsTest, FocusMovesToTheNamedViewAndReloadLoadsTheWindowsAgain) {
  // The label contains a space, which works because focus takes its whole argument text as the
  // label.
  const std::size_t side = addView("side panel", 7, {0, 0, 100, 30});
  EXPECT_EQ(run("focus side panel"), PlatformError::Success);
  EXPECT_EQ(gFocused, "side panel");
  EXPECT_TRUE(runtime_->views[side].focused);
  EXPECT_EQ(run("focus nowhere"), PlatformError::ViewNotFound);

  const std::uint64_t commands = runtime_->routedBridgeMessages;
  // The argument rule of reload drops any text, so the extra words do no harm. The window is
  // loaded once, the command counts as one routed message, and a frame becomes pending.
  EXPECT_EQ(run("reload extra words"), PlatformError::Success);
  EXPECT_EQ(gLoads, 1);
  EXPECT_EQ(runtime_->routedBridgeMessages, commands + 1);
  EXPECT_EQ(runtime_->pendingFrame.pending, 1);
  // A source too large for the store is refused before anything is loaded.
  std::string big(65'537, 'x');
  descriptor_.mainWindowSource.text = Text(big);
  EXPECT_EQ(run("reload"), PlatformError::WindowSourceTooLarge);
  // Still 1 from the first reload, so the refusal came before the platform was asked.
  EXPECT_EQ(gLoads, 1);
}

TEST_F(AutomationCommandsTest, FocusStepsOnAWindowWithNothingToFocusAreNoFailure) {
  // A window without web content whose only view is hidden offers nothing to focus.
  bridge::WindowShell& shell = *router_->shell;
  // Replaces the window from SetUp, which had web content, with one registered without a source.
  // Hiding the canvas then removes the last thing that could take focus.
  shell.windowCount = 0;
  ASSERT_TRUE(bridge::registerWindow(shell, 1, "main", "Main", nullptr, false, 2).has_value());
  shell.windows[0].frame = {0, 0, 800, 600};
  runtime_->views[0].visible = false;
  const std::uint64_t errorsBefore = runtime_->dispatchErrors;
  const std::size_t tracesBefore = traceNames().size();
  for (const char* step : {"focus-next", "focus-previous"}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(run(step), PlatformError::Success);
    EXPECT_EQ(gFocused, "") << "nothing was focused";
  }
  // A step with no target succeeds quietly: it adds neither a dispatch error nor a trace.
  EXPECT_EQ(runtime_->dispatchErrors, errorsBefore);
  EXPECT_EQ(traceNames().size(), tracesBefore);
  // Once the view shows, the same step focuses it.
  runtime_->views[0].visible = true;
  EXPECT_EQ(run("focus-next"), PlatformError::Success);
  EXPECT_EQ(gFocused, "canvas");
}

TEST_F(AutomationCommandsTest, AScreenshotIsTheRenderedFrameAsPngUnderItsLabel) {
  EXPECT_EQ(run("screenshot canvas 2"), PlatformError::Success);
  const std::string png = file("screenshot-canvas.png");
  // Compared byte for byte with a picture rendered directly, so scale, pixels and PNG encoding all
  // have to agree.
  EXPECT_EQ(png, expectedPng(2));
  // No temporary file may remain next to the finished one.
  EXPECT_FALSE(exists(automationFolder_ + "/screenshot-canvas.png.tmp"));
  struct stat st {};
  ASSERT_EQ(::stat((automationFolder_ + "/screenshot-canvas.png").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(logged("automation.screenshot"), 1u);
  // The space and the slash each become "-", so a label cannot lead the file into another folder.
  EXPECT_EQ(screenshotFileName("main panel/2"), "screenshot-main-panel-2.png");

  const std::uint64_t errors = runtime_->dispatchErrors;
  const std::string label(65, 'a');
  // Labels may have 64 bytes: 65 fail here, and 64 are accepted below. This failure is logged
  // under its own name but leaves dispatchErrors unchanged, unlike the tray and widget failures.
  EXPECT_EQ(run("screenshot " + label), PlatformError::CommandTooLarge);
  EXPECT_EQ(logged("automation.screenshot_failed"), 1u);
  EXPECT_EQ(runtime_->dispatchErrors, errors);
  // Looks for the file that a label silently cut to 64 bytes would have produced.
  EXPECT_FALSE(exists(automationFolder_ + "/" + screenshotFileName(label.substr(0, 64)).substr(0)));
  // Calls the writer directly, where no view is looked up. That shows it applies the length limit
  // itself and lets a label without a view be written.
  EXPECT_EQ(writeScreenshotFile(runtime_->options.automation, label, Text("x")), PlatformError::CommandTooLarge);
  EXPECT_EQ(writeScreenshotFile(runtime_->options.automation, std::string(64, 'b'), Text("x")), PlatformError::Success);
  EXPECT_EQ(run("screenshot main"), PlatformError::ViewNotFound);  // a web view
}

// A journal sink whose context is the string to append to. It never fails, so the recorder sees no
// write errors.
PlatformError keepJournal(void* context, const std::uint8_t* bytes, std::size_t length) {
  static_cast<std::string*>(context)->append(reinterpret_cast<const char*>(bytes), length);
  return PlatformError::Success;
}

TEST_F(AutomationCommandsTest, ARecordedScreenshotMarksTheJournalAndReplaysAsTheSamePicture) {
  std::string recorded;
  SessionRecorderPtr recorder = makeSessionRecorderForTesting(&recorded, keepJournal);
  // The recorder is attached for this one command only, so the string holds a single record. It is
  // detached again before the replay, which runs on the same runtime.
  runtime_->journalRecorder = recorder.get();
  ASSERT_EQ(run("screenshot canvas"), PlatformError::Success);
  runtime_->journalRecorder = nullptr;
  const std::string png = file("screenshot-canvas.png");
  using namespace journal_testing;
  // The record the command wrote: the PNG's hash and length, scale 1 for no given scale.
  EXPECT_EQ(recorded, journal_testing::frame(SessionRecordKind::screenshot,
                            screenshotPayload(0, "canvas", 1, platform::hash::wyhash(png), png.size())));

  // The recorded piece alone is not a journal: it needs the preamble and session header in front
  // and an end record behind before it can be replayed.
  const std::string journal = preamble() + journal_testing::frame(SessionRecordKind::sessionHeader, headerPayload({})) + recorded +
                              journal_testing::frame(SessionRecordKind::end, endPayload(0, 0, 0, 1, 0));
  ReplayOutcome outcome{};
  // The verdict is printed to stderr, so capture has to start before the replay and finish before
  // the checks, which then show the text when they fail.
  testing::internal::CaptureStderr();
  replaySession(outcome, *runtime_, descriptor_, reinterpret_cast<const std::uint8_t*>(journal.data()),
                journal.size(), ReplayOptions{});
  const PlatformError reported = reportReplayOutcome(outcome, Text("j.journal"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(reported, PlatformError::Success) << err;
  // Shows that the replay really met the screenshot; a replay that skipped it could not be told
  // apart by its success alone.
  EXPECT_EQ(outcome.screenshots, 1u);
  EXPECT_NE(err.find("session replay verified: deterministic\n"), std::string::npos) << err;
}

TEST_F(AutomationCommandsTest, AWidgetKeyFocusesTheViewFirstAndWidgetFailuresAreTraced) {
  // Fills in the input layer's services, which SetUp leaves out, before any widget command runs.
  input::installInputServices(runtime_->layerServices);
  EXPECT_EQ(run("widget-key canvas ctrl+a"), PlatformError::Success);
  EXPECT_EQ(gFocused, "canvas");
  EXPECT_TRUE(runtime_->views[0].focused);
  const std::uint64_t errors = runtime_->dispatchErrors;
  // The same unknown widget id gives a different error by command: InvalidCommand for a click,
  // WheelTargetUnknown for a wheel. Each adds one dispatch error and a trace under its own name.
  EXPECT_EQ(run("widget-click canvas 77"), PlatformError::InvalidCommand);
  EXPECT_EQ(run("widget-wheel canvas 77 -120"), PlatformError::WheelTargetUnknown);
  EXPECT_EQ(runtime_->dispatchErrors, errors + 2);
  const std::vector<std::string> traces = traceNames();
  ASSERT_GE(traces.size(), 2u);
  EXPECT_EQ(traces[traces.size() - 2], "automation.widget_click");
  EXPECT_EQ(traces.back(), "automation.widget_wheel");
}

TEST_F(AutomationCommandsTest, ProvenanceWritesItsExplanationAndAnswersByCase) {
  // One widget covering 0 to 20 in both directions, so (40, 40) misses it and id 9 does not exist.
  // The array must outlive every command in this test, as the view only points to it.
  WidgetNode widgets[1]{};
  widgets[0].id = 5;
  widgets[0].kind = 1;
  widgets[0].hitTestable = 1;
  widgets[0].frame = {0, 0, 20, 20};
  runtime_->views[0].retained.nodes = widgets;
  runtime_->views[0].retained.count = 1;

  // "main" is the label of the window, not of a canvas view. The command fails and still writes
  // its answer file, so a waiting reader learns why.
  EXPECT_EQ(run("provenance main 5"), PlatformError::ViewNotFound);
  EXPECT_EQ(file("provenance.txt"),
            "provenance error view=main id=5 message=\"no open gpu_surface view with this label - `native automate "
            "list` names the open views\"\n");
  // A question by point has no widget id, so the line reports id=0.
  EXPECT_EQ(run("provenance canvas 40 40"), PlatformError::InvalidCommand);
  EXPECT_TRUE(file("provenance.txt").starts_with("provenance error view=canvas id=0 message=\"no widget at the given"));
  EXPECT_EQ(run("provenance canvas 9"), PlatformError::InvalidCommand);
  EXPECT_TRUE(file("provenance.txt").starts_with("provenance error view=canvas id=9 message=\"no widget with this id"));
  // The command succeeds although the file says "error": the widget was found and the event
  // dispatched, but the handler did not claim it, so the runtime wrote the explanation.
  EXPECT_EQ(run("provenance canvas 5"), PlatformError::Success);
  EXPECT_EQ(file("provenance.txt"),
            "provenance error view=canvas id=5 message=\"the app exposes no widget provenance - it needs the markup "
            "interpreter (UiAppFeatures.runtime_markup) running under automation; compiled-only (release) views "
            "report none\"\n");
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_.back().eventKind(), RuntimeEventKind::automation_provenance);
  EXPECT_EQ(events_.back().payload.canvasWidget.widgetId, 5u);
  EXPECT_EQ(traceNames().back(), "automation.provenance");

  // The line is built in 1,024 bytes: a missing view with a one-digit id fits an 899-byte label.
  ASSERT_EQ(::unlink((automationFolder_ + "/provenance.txt").c_str()), 0);
  // Everything but the label takes 125 bytes here, so 899 + 125 fills the 1,024 and a label of 900
  // is one too long. The file was removed first, so its absence shows that no shortened line was
  // written.
  EXPECT_EQ(run("provenance " + std::string(900, 'v') + " 5"), PlatformError::WriteFailed);
  EXPECT_FALSE(exists(automationFolder_ + "/provenance.txt"));
  EXPECT_EQ(run("provenance " + std::string(899, 'v') + " 5"), PlatformError::ViewNotFound);
  EXPECT_EQ(file("provenance.txt").size(), 1024u);
}

// A shell-admission hook that refuses every label with outcome 1 (InvalidName).
std::size_t refuseEveryLabel(const void*, std::size_t, void* answer, std::size_t) {
  const std::uint32_t words[4] = {1, 10, 1, 0};
  // The answer is these four words in host byte order, and the returned size tells the caller how
  // much was filled in.
  std::memcpy(answer, words, sizeof words);
  return sizeof words;
}

TEST_F(AutomationCommandsTest, TheNamedViewIsAnOpenGpuSurfaceViewOfAnyOpenWindow) {
  // Window 2 is entered in the runtime's list only, not registered with the shell, so the lookup
  // has to work from the runtime's windows and views.
  runtime_->windows[1].windowId = 2;
  runtime_->windowCount = 2;
  const std::size_t web = addView("other", 3, {0, 0, 10, 10});
  runtime_->views[web].windowId = 2;
  const std::size_t second = addView("second", 17, {0, 0, 10, 10});
  runtime_->views[second].windowId = 2;
  struct Case {
    const char* label;
    bool window2Open;
    ExtensionHook admission;
    std::size_t view;
    PlatformError error;
  };
  // "other" sits in an open window but is not of the canvas kind, so it counts as not found. An
  // empty label gets its own error rather than not found. In the last row the view exists and its
  // window is open, yet the hook's refusal wins.
  const Case cases[] = {
      {"canvas", false, nullptr, 0, PlatformError::Success},
      {"second", true, nullptr, second, PlatformError::Success},
      {"second", false, nullptr, 0, PlatformError::ViewNotFound},
      {"other", true, nullptr, 0, PlatformError::ViewNotFound},
      {"", true, nullptr, 0, PlatformError::InvalidViewOptions},
      {"second", true, refuseEveryLabel, 0, PlatformError::InvalidName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + (c.window2Open ? " open" : " closed"));
    runtime_->windows[1].open = c.window2Open;
    runtime_->hooks.shellAdmission = c.admission;
    const auto found = resolveSurfaceViewByLabel(*runtime_, c.label);
    if (c.error == PlatformError::Success) {
      ASSERT_TRUE(found.has_value());
      EXPECT_EQ(*found, c.view);
    } else {
      ASSERT_FALSE(found.has_value());
      EXPECT_EQ(found.error(), c.error);
    }
  }
  // The runtime outlives the loop, so the refusing hook is taken out before anything else asks it.
  runtime_->hooks.shellAdmission = nullptr;
}

TEST_F(AutomationCommandsTest, AScreenshotTakesTheViewInTheWindowItIsIn) {
  ASSERT_EQ(run("screenshot canvas"), PlatformError::Success);
  const std::string inFirst = file("screenshot-canvas.png");
  // Removing the first picture ensures that the next comparison reads a newly written file.
  ASSERT_EQ(::unlink((automationFolder_ + "/screenshot-canvas.png").c_str()), 0);
  runtime_->windows[1].windowId = 2;
  runtime_->windows[1].open = true;
  runtime_->windowCount = 2;
  // Only the view's window changes; its drawing commands stay the same, so the picture must not
  // differ by a byte.
  runtime_->views[0].windowId = 2;
  ASSERT_EQ(run("screenshot canvas"), PlatformError::Success);
  EXPECT_EQ(file("screenshot-canvas.png"), inFirst) << "the same view, now in window 2";
  ASSERT_EQ(::unlink((automationFolder_ + "/screenshot-canvas.png").c_str()), 0);
  // The view is still marked visible, but a closed window hides it from the lookup, and no file is
  // written.
  runtime_->windows[1].open = false;
  EXPECT_EQ(run("screenshot canvas"), PlatformError::ViewNotFound);
  EXPECT_FALSE(exists(automationFolder_ + "/screenshot-canvas.png"));
}

TEST_F(AutomationCommandsTest, AnApplicationThatAnswersProvenanceKeepsTheExplanationOut) {
  WidgetNode widgets[1]{};
  widgets[0].id = 5;
  widgets[0].kind = 1;
  widgets[0].hitTestable = 1;
  widgets[0].frame = {0, 0, 20, 20};
  runtime_->views[0].retained.nodes = widgets;
  runtime_->views[0].retained.count = 1;
  // A flag left set from before is cleared by the command: the explanation is written.
  runtime_->provenanceAnswered = true;
  // With a stale flag honoured, this command would count as answered and write nothing, so the
  // file is the proof that the flag was cleared before the event.
  EXPECT_EQ(run("provenance canvas 5"), PlatformError::Success);
  EXPECT_TRUE(file("provenance.txt").starts_with("provenance error view=canvas id=5 message=\"the app exposes"));
  EXPECT_FALSE(runtime_->provenanceAnswered);
  // The file from the first command has to go, or the absence check at the end could not hold.
  ASSERT_EQ(::unlink((automationFolder_ + "/provenance.txt").c_str()), 0);
  // A handler that answers: the command is done, with no file of its own.
  answerProvenance_ = true;
  EXPECT_EQ(run("provenance canvas 5"), PlatformError::Success);
  EXPECT_EQ(events_.back().eventKind(), RuntimeEventKind::automation_provenance);
  EXPECT_FALSE(exists(automationFolder_ + "/provenance.txt"));
}

}  // namespace
}  // namespace ui::automation
