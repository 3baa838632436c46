// The whole runtime on the Linux platform: runRuntimeOnPlatform with the real bridge router, a
// test dispatcher that records what the page reports, and the application's handler.
#include <gdk/gdkkeysyms.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "tests/support/temp_dir.h"
#include "ui/bridge/views/view_commands.h"
#include "ui/frame/frame_render.h"
#include "ui/frame/present_stage.h"
#include "ui/frame_step/frame_step.h"
#include "ui/host_gtk/internal/host_internal.h"
#include "ui/host_gtk/live_test_support.h"
#include "ui/host_gtk/x_input_support.h"
#include "ui/input/input_dispatch.h"
#include "ui/input/widget_queries.h"
#include "ui/layout/retained_layout.h"
#include "ui/paint/paint_walk.h"
#include "ui/null_platform/null_platform.h"
#include "ui/dispatch/run_runtime.h"
#include "ui/runtime/io_interface.h"
#include "ui/session_journal/session_recorder.h"
#include "ui/session_journal/session_replay.h"
#include "ui/text_editing/text_stage.h"

namespace ui::host_gtk::testing_live {
namespace {

constexpr std::uint64_t kWakeTag = 0x52595256455a5251;  // "QZREVRYR" in little-endian bytes

// The page makes its calls one after the other and sends a single report at the end. The two calls
// that must fail have a catch of their own, since an uncaught rejection would end the function
// before the window is created and the report sent. Both listeners are in place before the first
// call.
constexpr std::string_view kPage = R"(<!doctype html><html><head><title>Runtime fixture</title></head><body><script>
  const report = (value) => window.orbel.invoke('test.report', value);
  window.addEventListener('keydown', (e) => report({ keydown: e.key }));
  window.addEventListener('durezi-zad:shortcut', (e) => report({ shortcut: e.detail }));
  (async () => {
    const out = { supports: await window.orbel.invoke('durezi-zad.platform.supports', { feature: 'video_playback' }) };
    try { await window.orbel.invoke(''); } catch (e) { out.empty = e.message; }
    try { await window.orbel.invoke('test.unknown', {}); } catch (e) { out.unknown = [e.message, e.code]; }
    out.window = await window.orbel.windows.create({ label: 'second', title: 'Second window',
                                                     frame: { x: 0, y: 0, width: 400, height: 300 } });
    report(out);
  })();
</script></body></html>)";

// Collects what the page, the platform and the runtime deliver during one run. The event handler
// sets state, so it is null until the first runtime event. onReport runs inside the bridge call
// that brought the report, before the page has its answer.
struct Recorder {
  RuntimeState* state = nullptr;
  std::vector<std::string> reports;
  std::vector<RuntimeEvent> events;
  std::vector<std::uint64_t> timerWords;
  int onShutdown = 0;
  // Copies of the event structures. After the run only kinds, ids and flags are read from them, so
  // nothing depends on texts that an event may merely have pointed to.
  std::vector<PlatformEvent> platformEvents;
  std::function<void(const std::string&)> onReport;
};
// Lets the plain functions below reach the running test's recorder. It is set in SetUp and cleared
// in TearDown, and they use it without a null check, so they may run only between the two.
Recorder* gRecorder = nullptr;

// Handles test.report: keeps a copy of the payload, runs the test's hook, then writes the four
// bytes of "null" into the caller's buffer and returns a view of them. A buffer of fewer than four
// bytes gets NoSpaceLeft, although the report has been recorded by then.
std::expected<std::string_view, std::string_view> onTestReport(void*, const bridge::BridgeCall& call, char* buffer,
                                                                std::size_t capacity) {
  gRecorder->reports.emplace_back(call.payload);
  if (gRecorder->onReport) gRecorder->onReport(gRecorder->reports.back());
  const std::string_view result = "null";
  if (result.size() > capacity) return std::unexpected(std::string_view("NoSpaceLeft"));
  std::memcpy(buffer, result.data(), result.size());
  return std::string_view(buffer, result.size());
}

// Between the platform and the runtime: records every platform event on its way in.
struct Interposer {
  PlatformEventCallback inner;
  void* innerData;
};
Interposer gInterposer;
// The platform's own slots, copied before run is replaced, so that interposedRun can still call
// the real one.
PlatformSlots gSlots;
PlatformError interpose(void* userData, const PlatformEvent* e) {
  (void)userData;
  gRecorder->platformEvents.push_back(*e);
  // The runtime's answer goes back to the platform unchanged, so recording does not alter the run.
  return gInterposer.inner(gInterposer.innerData, e);
}
// Stands in for the platform's run slot: it keeps the runtime's callback and data in gInterposer
// and hands the platform interpose instead. Events then pass from the platform through the
// recorder to the runtime.
PlatformError interposedRun(void* ctx, PlatformEventCallback callback, void* userData) {
  gInterposer = {callback, userData};
  return gSlots.run(ctx, interpose, &gInterposer);  // the platform delivers only with user data set
}

// Holds the application side of a run: the descriptor with its handlers, the page folder and the
// recorder. A test sets onEvent_ or recorder_.onReport, calls runRuntime(), which returns when the
// loop ends, and then checks what was recorded.
class RuntimeOnLinuxTest : public LivePlatform {
 protected:
  void SetUp() override {
    LivePlatform::SetUp();
    gRecorder = &recorder_;
    root_ = dir_.file("front");
    ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
    dir_.write("front/index.html", kPage);
    // The handlers below are lambdas without captures, as plain function pointers require; they
    // get the fixture back from this context pointer.
    descriptor_.context = this;
    descriptor_.applicationName = Text("Orvane");
    descriptor_.eventHandler = [](void* context, RuntimeState* state, const RuntimeEvent* e) {
      auto* self = static_cast<RuntimeOnLinuxTest*>(context);
      // Set before onEvent_ is called, because the tests' handlers read recorder_.state without a
      // null check.
      self->recorder_.state = state;
      self->recorder_.events.push_back(*e);
      if (e->eventKind() == RuntimeEventKind::timer) self->recorder_.timerWords.push_back(e->payload.timer.id);
      if (self->onEvent_) self->onEvent_(*e);
      return PlatformError::Success;
    };
    descriptor_.onShutdown = [](void* context, RuntimeState*) {
      ++static_cast<RuntimeOnLinuxTest*>(context)->recorder_.onShutdown;
      return PlatformError::Success;
    };
    WindowSource& source = descriptor_.mainWindowSource;
    // The page's origin must be the one listed in configure(), or the command policies there would
    // not admit its calls.
    source.text = Text("orbel://app");
    source.rootPath = Text(root_);
    source.entryDocument = Text("index.html");
    source.origin = Text("orbel://app");
    source.flags = 1;
    source.pathsPresent = 1;
    source.sourceKind = 2;
  }
  void TearDown() override {
    gRecorder = nullptr;
    LivePlatform::TearDown();
  }

  // Runs the runtime on the live platform until something ends the loop. Only the copy in the
  // run's options gets the recording run slot; platform_ keeps the real ones for the calls the
  // tests make directly.
  PlatformError runRuntime(SessionRecorder* journal = nullptr) {
    RuntimeRun run{};
    configure(run);
    run.options.platform = platform_;
    gSlots = platform_.slots;
    run.options.platform.slots.run = interposedRun;
    run.journalRecorder = journal;
    // Ends a run that hangs after 30 seconds. It sets timedOut_ before quitting, so that the code
    // after the run can tell this from a normal end.
    const guint watchdog = g_timeout_add(30'000, [](gpointer data) -> gboolean {
      auto* self = static_cast<RuntimeOnLinuxTest*>(data);
      self->timedOut_ = true;
      self->quit();
      return G_SOURCE_REMOVE;
    }, this);
    const PlatformError answer = runRuntimeOnPlatform(run);
    // Once fired, the timer has removed itself by returning G_SOURCE_REMOVE, and removing the same
    // id again would make GLib complain.
    if (!timedOut_) g_source_remove(watchdog);
    EXPECT_FALSE(timedOut_) << "the run did not end by itself";
    if (timedOut_) {
      for (const PlatformEvent& e : recorder_.platformEvents) {
        // Frame requests would bury the few events that show how far the run got.
        if (e.eventKind() == PlatformEventKind::frame_requested) continue;
        std::string line(platformEventKindName(e.kind));
        ADD_FAILURE() << "seen: " << line;
      }
    }
    return answer;
  }
  // Everything of the run but its platform: the same for a live run and a replay.
  void configure(RuntimeRun& run) {
    run.options.maxImagePixelBytes = kMinImagePixelBytes;
    run.options.canvasFrameOptions = frame::canvasFrameOptionsFor("linux");  // as start-up sets it
    StartupWindow& w = run.options.mainWindow;
    w = StartupWindow{};
    w.id = 1;
    w.label = Text("main");
    w.title = Text("Orvane");
    w.frame = Rect{0, 0, 640, 480};
    w.activateOnShow = true;
    run.options.defaultWindowTitle = Text("Orvane");
    run.descriptor = &descriptor_;
    // These tables are static because the run keeps pointers to them after configure() has
    // returned.
    static const bridge::BridgeHandlerEntry kHandlers[] = {{"test.report", nullptr, onTestReport}};
    static const std::string_view kOrigins[] = {"orbel://app"};
    // Lists the commands the pages here may call, each from the page's origin only. test.unknown
    // is left out on purpose, as its failure is part of a test. Another entry also needs the count
    // in commandPolicies raised.
    static const bridge::CommandPolicy kPolicies[] = {{"test.report", {}, {kOrigins, 1}},
                                                      {"durezi-zad.platform.supports", {}, {kOrigins, 1}},
                                                      {"durezi-zad.window.create", {}, {kOrigins, 1}},
                                                      {"durezi-zad.view.create", {}, {kOrigins, 1}}};
    run.bridge.config.present = true;
    run.bridge.config.dispatcher = {kHandlers, 1, nullptr, 0};
    run.bridge.config.policy.policyEnabled = true;
    run.bridge.config.policy.commandPolicies = {kPolicies, 4};
    // The application's layers: the frame step of canvas views and their input.
    static LayerServices services = [] {
      LayerServices l{};
      // Filled once per process, on the first call; the live run and the replay then share the
      // same table.
      frame::installFrameStepServices(l);
      frame::installFrameLayerServices(l);
      input::installInputServices(l);
      widgets::installTextServices(l);
      // The journal entries act only while a recorder is attached.
      fillJournalLayerServices(l);
      return l;
    }();
    run.layerServices = &services;
    run.attachLayers = bridge::installViewCommands;
    run.bridge.admission.builtinOrigins = {kOrigins, 1};
    run.bridge.admission.builtinAdmission = 1;
  }
  bool timedOut_ = false;

  testing_support::TempDir dir_;
  std::string root_;
  HostDescriptor descriptor_{};
  Recorder recorder_;
  std::function<void(const RuntimeEvent&)> onEvent_;
};

TEST_F(RuntimeOnLinuxTest, ThePageReachesTheRouterAndOpensASecondWindow) {
  recorder_.onReport = [&](const std::string& report) {
    // Only the final report of kPage has a "window" member, and by then the page has been told
    // that window 2 exists.
    if (report.find("\"window\"") == std::string::npos) return;
    after(300, [&] { EXPECT_EQ(platform_.slots.closeWindow(platform_.context, 2), PlatformError::Success); });
    // Comes 500 ms after the close, so that the closing report of window 2 is recorded before the
    // run ends.
    after(800, [&] { quit(); });
  };
  EXPECT_EQ(runRuntime(), PlatformError::Success);
  ASSERT_EQ(recorder_.reports.size(), 1u);
  auto doc = platform::json::parse(recorder_.reports[0]);
  ASSERT_TRUE(doc) << recorder_.reports[0];
  EXPECT_EQ(platform::json::write(*doc->find("supports")), "false");
  EXPECT_EQ(platform::json::write(*doc->find("empty")), R"("command must be a non-empty string")");
  const std::string unknown = platform::json::write(*doc->find("unknown"));
  // The page sends the failure as an array of message and code. The three characters quote, comma,
  // quote appear in text such as ["m","c"] but not in ["m",null], so a missing code is noticed.
  EXPECT_NE(unknown.find(R"(",")"), std::string::npos) << unknown;  // a message and a code
  EXPECT_NE(recorder_.reports[0].find("\"label\":\"second\""), std::string::npos) << recorder_.reports[0];
  bool secondOpened = false, secondClosed = false;
  for (const PlatformEvent& e : recorder_.platformEvents) {
    if (e.eventKind() != PlatformEventKind::window_frame_changed || e.payload.windowFrame.id != 2) continue;
    if (e.payload.windowFrame.open) secondOpened = true;
    if (!e.payload.windowFrame.open) secondClosed = true;
  }
  EXPECT_TRUE(secondOpened);
  EXPECT_TRUE(secondClosed);
  EXPECT_EQ(recorder_.onShutdown, 1);
}

TEST_F(RuntimeOnLinuxTest, ShortcutsReachThePageAsEventsAndTimersAndWakesReachTheApplication) {
  const ShortcutRecord shortcut{Text("settings.open"), Text(","), ModifierFlags{true, false, false, false, false}};
  int wakes = 0;
  onEvent_ = [&](const RuntimeEvent& e) {
    if (e.eventKind() == RuntimeEventKind::effects_wake) ++wakes;
  };
  bool pressed = false;
  recorder_.onReport = [&](const std::string& report) {
    // Waits for the page's final report, when its listeners are surely in place, and presses the
    // key only once.
    if (report.find("\"window\"") != std::string::npos && !pressed) {
      pressed = true;
      // Installed before the key is sent further down; otherwise Control+comma would match nothing
      // and reach the page as a keydown.
      ASSERT_EQ(platform_.slots.setShortcuts(platform_.context, &shortcut, 1), PlatformError::Success);
      ASSERT_EQ(platform_.slots.setTimer(platform_.context, kWakeTag, 10'000'000, false), PlatformError::Success);
      std::thread([this] {
        for (int i = 0; i < 3; ++i) platform_.slots.wakeFromThread(platform_.context);
      }).join();
      GtkWindow* window = findToplevel("Orvane");
      ASSERT_NE(window, nullptr);
      sendKey(window, GDK_KEY_comma, GDK_CONTROL_MASK);
    }
    // The further 300 ms give the timer, the wakes and any stray keydown time to arrive before the
    // checks.
    if (report.find("\"shortcut\"") != std::string::npos) after(300, [&] { quit(); });
  };
  EXPECT_EQ(runRuntime(), PlatformError::Success);
  std::vector<std::string> shortcuts;
  bool sawKeydown = false;
  for (const std::string& r : recorder_.reports) {
    if (r.find("\"shortcut\"") != std::string::npos) shortcuts.push_back(r);
    if (r.find("\"keydown\"") != std::string::npos) sawKeydown = true;
  }
  ASSERT_EQ(shortcuts.size(), 1u);
  EXPECT_NE(shortcuts[0].find("settings.open"), std::string::npos) << shortcuts[0];
  EXPECT_FALSE(sawKeydown);
  // The timer's id is a full 64-bit word and must reach the application unchanged, and once.
  EXPECT_EQ(recorder_.timerWords, (std::vector<std::uint64_t>{kWakeTag}));
  EXPECT_EQ(wakes, 3);
}

// The page reports either outcome of the view's creation. A refusal therefore fails the test at
// once with its message instead of leaving it to the time limit.
constexpr std::string_view kCanvasPage = R"(<!doctype html><html><body><script>
  window.orbel.invoke('durezi-zad.view.create', { label: 'canvas', kind: 'gpuSurface',
                                                  frame: { x: 20, y: 30, width: 200, height: 100 } })
    .then((v) => window.orbel.invoke('test.report', { created: true }),
          (e) => window.orbel.invoke('test.report', { error: e.message }));
</script></body></html>)";

constexpr std::uint8_t kGroupKind = 0, kButtonKind = 31, kTextInputKind = 35;

// A canvas view the page makes through the bridge: the application declares its widget tree,
// the runtime paints and presents it, the area shows exactly the rendered frame, and a real click
// on its button reaches the runtime and the input routing at the view's logical coordinates and
// runs the button's command.
TEST_F(RuntimeOnLinuxTest, ACanvasViewMadeThroughTheBridgeDrawsAndTakesInput) {
  dir_.write("front/index.html", kCanvasPage);
  WidgetNode button{};
  button.id = 7;
  button.kind = kButtonKind;
  // Covers x 40 to 120 and y 30 to 60 in the view, so the click at 60, 40 lands on it. The lengths
  // below are given apart from their texts and must match them: 2 for OK, 14 for dialog.confirm.
  button.frame = {40, 30, 80, 30};
  button.label = "OK";
  button.labelLength = 2;
  button.command = "dialog.confirm";
  button.commandLength = 14;
  WidgetNode field{};
  field.id = 8;
  field.kind = kTextInputKind;
  // Covers y 66 to 90, below the button's lower edge at 60, so the second click at 60, 78 hits
  // only this field.
  field.frame = {40, 66, 120, 24};
  // The nodes are copied here, so later changes to button or field would not reach the tree. The
  // array and the root must outlive the run, which is why they are locals of the test.
  WidgetNode children[2] = {button, field};
  WidgetNode root{};
  root.kind = kGroupKind;
  root.frame = {0, 0, 200, 100};
  root.children = children;
  root.childCount = 2;
  std::size_t viewIndex = 0;
  // Stays at -1 until the tree has been painted and is then set to 0, so frames of the still empty
  // view are not counted.
  int framesAfterPaint = -1;
  int sizeWaits = 0;
  std::function<void()> compareOnce;
  bool pointed = false, clicked = false;
  GtkWidget* areaForMoves = nullptr;
  std::function<void()> moveOnce;
  std::vector<GpuSurfaceInputPayload> inputs;
  std::string typed, fieldText;
  GtkWidget* area = nullptr;
  // Until the window is on the screen the server sends the pointer's moves elsewhere: a move
  // every 20 ms until one arrives.
  guint retry = 0;
  int tries = 0;
  const auto pointAtTheView = [&] {
    retry = g_timeout_add(20, [](gpointer data) -> gboolean {
      (*static_cast<std::function<void()>*>(data))();
      return G_SOURCE_CONTINUE;
    }, &moveOnce);
  };
  // The x alternates between 81 and 80, because a pointer sent to the place where it already is
  // produces no move event.
  moveOnce = [&] { xPointerTo(areaForMoves, 80 + ++tries % 2, 45); };
  recorder_.onReport = [&](const std::string& report) {
    ASSERT_NE(report.find("\"created\""), std::string::npos) << report;
    RuntimeState& state = *recorder_.state;
    for (viewIndex = 0; viewIndex < state.viewCount && state.views[viewIndex].labelText() != "canvas"; ++viewIndex) {
    }
    ASSERT_LT(viewIndex, state.viewCount);
    ViewRecord& view = state.views[viewIndex];
    // The order matters: the tree is declared, laid out and painted before frames are counted, so
    // the first counted frame has something to show.
    layout::setDeclaredTreeForTesting(view, &root);
    ASSERT_EQ(layout::applyViewWidgetTree(view, {0, 0, 200, 100}), PlatformError::Success);
    paint::PaintWalkResult r{};
    paint::paintWalk(r, state, viewIndex);
    ASSERT_EQ(r.error, PlatformError::Success);
    framesAfterPaint = 0;
    // Native views are keyed by window id and label, here window 1 and "canvas".
    area = areaForMoves = host_->nativeViews.at("1:canvas")->widget;
  };
  std::vector<std::string> commands;
  onEvent_ = [&](const RuntimeEvent& e) {
    RuntimeState& state = *recorder_.state;
    if (e.eventKind() == RuntimeEventKind::command) {
      const CommandInvocation& c = e.payload.command;
      commands.push_back(std::string(c.commandId.view()) + " " + std::to_string(c.windowId) + " " +
                         std::string(c.viewLabel.view()));
    }
    if (e.eventKind() == RuntimeEventKind::gpu_surface_frame && framesAfterPaint >= 0 && ++framesAfterPaint == 1) {
      // The first frame after the tree was declared presents it; once its dispatch is over the
      // area shows the rendered frame, at the area's size: a busy X server may allocate the area
      // only after that frame, so the comparison waits (20 ms at a time, up to 5 s) for the size.
      compareOnce = [&] {
        RuntimeState& s = *recorder_.state;
        // The frame is compared in device pixels: at a scale of 2 the view of 200 by 100 must be
        // 400 by 200.
        const int scale = gtk_widget_get_scale_factor(area);
        const frame::FrameScale at{static_cast<float>(scale), true};
        const frame::FramePixelSize size = frame::measureFramePixels(s, 1, "canvas", at);
        ASSERT_EQ(size.error, PlatformError::Success);
        std::vector<std::uint8_t> want(size.bytes), scratch(size.bytes);
        const frame::RenderedFrame f =
            frame::renderFrameToPixels(s, 1, "canvas", at, want.data(), want.size(), scratch.data(), scratch.size());
        ASSERT_EQ(f.error, PlatformError::Success);
        std::uint32_t w = 0, h = 0;
        std::vector<std::uint8_t> painted = snapshotDrawingSurfaceForTesting(host_, 1, "canvas", &w, &h);
        // After 249 repeats the comparison goes ahead at whatever size the area has, so a wrong
        // size ends in failed expectations and not in endless waiting.
        if ((w != 200u * static_cast<unsigned>(scale) || h != 100u * static_cast<unsigned>(scale)) && ++sizeWaits < 250) {
          after(20, compareOnce);
          return;
        }
        // Swaps the first and third byte of each pixel, because the snapshot and the renderer
        // order their colour channels differently.
        for (std::size_t i = 0; i + 3 < painted.size(); i += 4) std::swap(painted[i], painted[i + 2]);
        // An opaque window keeps the colour channels as they are and shows every pixel opaque.
        for (std::size_t i = 3; i < want.size(); i += 4) want[i] = 255;
        EXPECT_EQ(w, 200u * static_cast<unsigned>(scale));
        EXPECT_EQ(h, 100u * static_cast<unsigned>(scale));
        EXPECT_TRUE(painted == want) << "the area does not show the rendered frame";
        // Two blank frames would be equal as well. A byte other than 0 and 255 shows that
        // something was really drawn.
        EXPECT_GT(std::count_if(want.begin(), want.end(), [](std::uint8_t b) { return b != 0 && b != 255; }), 0)
            << "nothing was drawn";
        pointAtTheView();
      };
      after(0, compareOnce);
    }
    if (e.eventKind() != RuntimeEventKind::gpu_surface_input) return;
    const GpuSurfaceInputPayload& p = e.payload.gpuSurfaceInput;
    if (!pointed) {
      // The first move to arrive proves that the window receives the pointer. The repeated moves
      // are then stopped, and retry is cleared so that the source is not removed a second time
      // after the run.
      if (p.kind != 3) return;
      pointed = true;
      if (retry != 0) g_source_remove(retry), retry = 0;
      xPointerTo(area, 60, 40);
      xButton(1, true);
      xButton(1, false);
      return;
    }
    if (p.kind == 3 && p.y == 45) return;  // a late one of the moves that waited for the window
    // The release is stored before clicked is set, so the list holds the move, press and release
    // of the first click and nothing of the second.
    if (!clicked) inputs.push_back(p);
    if (p.kind == 1 && !clicked) {
      clicked = true;
      // When the release gets here the press must already have been routed, leaving the focus on
      // widget 7, the button.
      const InputViewState* routed = input::inputViewState(state, viewIndex, false);
      ASSERT_NE(routed, nullptr);
      EXPECT_EQ(routed->focusedWidgetId, 7u) << "the press did not reach the button through the input routing";
      // Then into the text field: a click focuses it and "a" is typed.
      xPointerTo(area, 60, 78);
      xButton(1, true);
      xButton(1, false);
      xTap(GDK_KEY_a);
    }
    if (p.kind == 8) {
      typed = std::string(p.text.view());
      // Reads the field only after this event's dispatch is over, when the input routing has had
      // its turn to change it.
      after(0, [&] {
        const RetainedLayout& r = recorder_.state->views[viewIndex].retained;
        for (std::uint64_t i = 0; i < r.count; ++i)
          if (r.nodes[i].id == 8) fieldText = std::string(r.nodes[i].label, r.nodes[i].labelLength);
        quit();
      });
    }
  };
  EXPECT_EQ(runRuntime(), PlatformError::Success);
  // If no move ever arrived, the timer is still set and points at moveOnce, which is about to go
  // out of scope.
  if (retry != 0) g_source_remove(retry);
  ASSERT_EQ(inputs.size(), 3u);
  EXPECT_EQ(inputs[0].kind, 3);
  EXPECT_EQ(inputs[1].kind, 0);
  EXPECT_EQ(inputs[2].kind, 1);
  for (const GpuSurfaceInputPayload& p : inputs) {
    // The coordinates are relative to the view: its own place in the page, 20, 30, must not be
    // added.
    EXPECT_EQ(p.x, 60);
    EXPECT_EQ(p.y, 40);
    EXPECT_EQ(p.button, 0u);
    EXPECT_EQ(p.label.view(), "canvas");
  }
  EXPECT_EQ(typed, "a");
  EXPECT_EQ(fieldText, "a") << "the focused text field did not take the text";
  // The click on the button ran its command, once.
  EXPECT_EQ(commands, std::vector<std::string>{"dialog.confirm 1 canvas"});
}

// A live session on the Linux host recorded as the application records one: the page makes a
// canvas view, the application declares its tree when the view first shows up in an event, and
// a real click on its button runs the button's command. The journal replays on the null
// platform through the same runtime to the same command and a verified ending.
TEST_F(RuntimeOnLinuxTest, ARecordedLiveSessionWithACanvasClickReplaysVerifiedOnTheNullPlatform) {
  dir_.write("front/index.html", kCanvasPage);
  WidgetNode button{};
  button.id = 7;
  button.kind = kButtonKind;
  button.frame = {40, 30, 80, 30};
  button.label = "OK";
  button.labelLength = 2;
  button.command = "dialog.confirm";
  button.commandLength = 14;
  WidgetNode root{};
  root.kind = kGroupKind;
  root.frame = {0, 0, 200, 100};
  root.children = &button;
  root.childCount = 1;
  // Tells the two runs apart for the shared handler. Live, it also moves the pointer and quits; in
  // the replay it only declares the tree and records commands.
  bool live = true, pointed = false;
  std::vector<std::string> commands;
  GtkWidget* area = nullptr;
  guint retry = 0;
  int tries = 0;
  std::function<void()> moveOnce = [&] { xPointerTo(area, 80 + ++tries % 2, 45); };
  onEvent_ = [&](const RuntimeEvent& e) {
    RuntimeState& state = *recorder_.state;
    for (std::size_t v = 0; v < state.viewCount; ++v) {
      ViewRecord& view = state.views[v];
      // The scan runs on each event, but a view that already has retained nodes is skipped, so the
      // tree is declared once per run. Doing it in the event handler lets the replay do the same
      // work as the live run.
      if (view.labelText() != "canvas" || view.retained.count != 0) continue;
      layout::setDeclaredTreeForTesting(view, &root);
      ASSERT_EQ(layout::applyViewWidgetTree(view, {0, 0, 200, 100}), PlatformError::Success);
      paint::PaintWalkResult r{};
      paint::paintWalk(r, state, v);
      ASSERT_EQ(r.error, PlatformError::Success);
      // The replay has no GTK widget to point at, so everything after this is for the live run.
      if (!live) continue;
      // Until the window is on the screen the server sends the pointer's moves elsewhere.
      area = host_->nativeViews.at("1:canvas")->widget;
      retry = g_timeout_add(20, [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_CONTINUE;
      }, &moveOnce);
    }
    if (e.eventKind() == RuntimeEventKind::command) {
      const CommandInvocation& c = e.payload.command;
      commands.push_back(std::string(c.commandId.view()) + " " + std::string(c.viewLabel.view()));
      if (live) after(0, [&] { quit(); });
    }
    if (!live || pointed || e.eventKind() != RuntimeEventKind::gpu_surface_input) return;
    if (e.payload.gpuSurfaceInput.kind != 3) return;
    pointed = true;
    if (retry != 0) g_source_remove(retry), retry = 0;
    xPointerTo(area, 60, 40);
    xButton(1, true);
    xButton(1, false);
  };

  const std::string journalPath = dir_.file("session.journal");
  SessionRecordingStart start{};
  start.io = posixIo();
  start.journalPath = Text(journalPath);
  start.platformName = Text("linux");
  start.appName = Text("Orvane");
  // The same size as the window set up in configure() and the null platform's startup window
  // below.
  start.windowWidth = 640;
  start.windowHeight = 480;
  start.descriptor = &descriptor_;
  ::testing::internal::CaptureStderr();
  SessionRecorderPtr journal = startSessionRecording(start);
  // Without a recorder the run is skipped and counts as failed, so the assertion further down
  // prints what the recorder wrote to stderr.
  const PlatformError ran = journal != nullptr ? runRuntime(journal.get()) : PlatformError::CreateFailed;
  finishSessionRecording(journal.get(), !failed(ran));
  // The recorder is finished and released before its file is read back for the replay.
  journal.reset();
  const std::string recordingSaid = ::testing::internal::GetCapturedStderr();
  // Comes before the assertions, since a failing one returns at once and would leave the timer
  // pointing at a dead moveOnce.
  if (retry != 0) g_source_remove(retry);
  ASSERT_EQ(ran, PlatformError::Success) << recordingSaid;
  EXPECT_NE(recordingSaid.find("session journal sealed: "), std::string::npos) << recordingSaid;
  ASSERT_EQ(commands, std::vector<std::string>{"dialog.confirm canvas"});

  // The replay: the same runtime and handler on the null platform, fed the journal.
  live = false;
  // Emptied so that the last check sees only the commands that the replay itself ran.
  commands.clear();
  const std::string bytes = testing_support::TempDir::read(journalPath);
  null_platform::NullPlatformState* null = null_platform::createNullPlatform();
  ASSERT_NE(null, nullptr);
  null->config.applicationName = Text("Orvane");
  null->config.windowTitle = Text("Orvane");
  null->config.gpuSurfaces = true;  // the recorded session made a canvas view
  null->config.startupWindow =
      WindowOptions{1, Text("main"), Text("Orvane"), Rect{0, 0, 640, 480}, 0, 0, 0, false, 0, 0, true};
  // Carries the journal bytes into driveRun and the outcome back out, since a plain function
  // pointer can capture neither.
  struct Replay {
    const std::string* journal;
    ReplayOutcome outcome;
  } replay{&bytes, {}};
  RuntimeRun run{};
  configure(run);
  run.options.platform = null_platform::nullPlatformInterface(*null);
  run.driveRunContext = &replay;
  run.driveRun = [](void* context, RuntimeState* state, const HostDescriptor* descriptor) {
    auto* r = static_cast<Replay*>(context);
    replaySession(r->outcome, *state, *descriptor, reinterpret_cast<const std::uint8_t*>(r->journal->data()),
                  r->journal->size(), ReplayOptions{});
    // Success says only that the replay was driven to its end. Whether it matched the recording is
    // in the outcome, which reportReplayOutcome turns into the verdict.
    return PlatformError::Success;
  };
  ::testing::internal::CaptureStderr();
  const PlatformError replayed = runRuntimeOnPlatform(run);
  const PlatformError verdict = reportReplayOutcome(replay.outcome, Text(journalPath));
  const std::string replaySaid = ::testing::internal::GetCapturedStderr();
  null_platform::teardownNullPlatform(null);
  EXPECT_EQ(replayed, PlatformError::Success);
  EXPECT_EQ(verdict, PlatformError::Success) << replaySaid;
  EXPECT_NE(replaySaid.find("session replay verified: deterministic\n"), std::string::npos) << replaySaid;
  // A replay that compared nothing could also end without a mismatch, so at least one checkpoint
  // is required.
  EXPECT_GT(replay.outcome.checkpoints, 0u);
  EXPECT_EQ(commands, std::vector<std::string>{"dialog.confirm canvas"});
}

}  // namespace
}  // namespace ui::host_gtk::testing_live
