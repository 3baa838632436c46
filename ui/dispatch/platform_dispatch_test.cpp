// The dispatcher's frame around every event (journal staging and commit, the "platform.event"
// record), the absorbed failures of the layer entries, frame requests and GPU surface resizes.
#include <algorithm>
#include <cstring>
#include <string>

#include "ui/dispatch/dispatch_test_support.h"
#include "ui/dispatch/host_flow_test_support.h"
#include "ui/runtime/host_flow.h"
#include "ui/runtime/packet_fields.h"
#include "ui/runtime/runtime_commands.h"

namespace ui {
namespace {

// A session recorder's stand-in in the layer services: it logs its calls in order, and the
// application's handler logs its events into the same list.
struct JournalLog {
  // The services' stubs and the application's handler append to this one list, so a comparison
  // with it checks the order of calls across both, not just that they happened.
  std::vector<std::string> calls;
  // The answer both checkpoint questions give, whichever of the two the dispatcher asks. While it
  // is false the question itself is still logged, but no fingerprint or checkpoint line follows.
  bool checkpointDue = false;
};
// Gets the log back from the untyped context that each layer entry receives first. It is valid
// only while ls.context points at a JournalLog; a test that points the context elsewhere must not
// keep these entries.
JournalLog& journalOf(void* context) { return *static_cast<JournalLog*>(context); }

// Fills in the journal entries and leaves all others null through the value initialisation, so the
// surface kinds still meet an empty entry. The lambdas capture nothing because the entries are
// plain function pointers; they reach the log through the context, so the log must outlive the
// returned table.
LayerServices journalServices(JournalLog& log) {
  LayerServices ls{};
  ls.context = &log;
  // Keeps the kind's name with the call, so that a stage line also shows which event was staged,
  // for example "stage wake".
  ls.stageJournalEvent = [](void* c, void*, const PlatformEvent* e) {
    journalOf(c).calls.push_back("stage " + std::string(platformEventKindName(e->kind)));
  };
  ls.commitJournalEvent = [](void* c, void*) { journalOf(c).calls.push_back("commit"); };
  // The question asked after a handling that succeeded. It logs "plan" before it answers, so a
  // test can tell it from the "due" of a failed handling even when no checkpoint is taken.
  ls.planRecordingCheckpoint = [](void* c, void*, std::uint64_t) {
    journalOf(c).calls.push_back("plan");
    return journalOf(c).checkpointDue;
  };
  // The counterpart for a handling that failed; it gives the same answer under another name.
  ls.isCheckpointDue = [](void* c, void*, std::uint64_t) {
    journalOf(c).calls.push_back("due");
    return journalOf(c).checkpointDue;
  };
  // 11 here and 22 below differ only so that the number in the checkpoint line tells which
  // fingerprint was taken.
  ls.accessibilityFingerprint = [](void* c, RuntimeState*) -> std::uint64_t {
    journalOf(c).calls.push_back("accessibility");
    return 11;
  };
  ls.sessionFingerprint = [](void* c, RuntimeState*) -> std::uint64_t {
    journalOf(c).calls.push_back("session");
    return 22;
  };
  // Writes the frame first and the fingerprint second: frame 4 with the accessibility hash gives
  // "checkpoint 4 11".
  ls.writeJournalCheckpoint = [](void* c, void*, std::uint64_t frame, std::uint64_t fingerprint) {
    journalOf(c).calls.push_back("checkpoint " + std::to_string(frame) + " " + std::to_string(fingerprint));
  };
  ls.writeJournalEndRecord = [](void* c, void*) { journalOf(c).calls.push_back("end"); };
  return ls;
}

// Starts from an application that is already running and lets a test opt in to journal recording
// with record(). Without that call the layer services and the recorder stay as the base fixture
// left them.
class PlatformDispatchTest : public DispatchTest {
 protected:
  // The base must be set up before start() can use it. Starting leaves an initial frame pending,
  // so tests that count frames or log records set or clear the pending frame themselves.
  void SetUp() override {
    DispatchTest::SetUp();
    start();
  }
  // Called after the start, so the list holds nothing of the application's start. It replaces the
  // whole service table: a test that needs another entry must set it after this call, or it is
  // lost.
  void record() {
    runtime_->layerServices = journalServices(journal_);
    // The dispatcher tests this pointer for null and hands it on to the entries, which ignore it
    // here, so any non-null address would serve as the recorder.
    runtime_->journalRecorder = &journal_;
    // The number is the runtime event's kind, not the platform event's: a wake is logged as
    // "handler 5", a shutdown as "handler 0".
    app_.onEvent = [this](RuntimeState&, const RuntimeEvent& e) {
      journal_.calls.push_back("handler " + std::to_string(static_cast<int>(e.eventKind())));
      return PlatformError::Success;
    };
  }
  // With the table record() installs there is no entry for surface input, so this event fails with
  // UnsupportedService. That makes it the handy example of a failure that is absorbed unless
  // stopOnDispatchError is set.
  PlatformEvent input() {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_input);
    e.payload.gpuSurfaceInput.windowId = 1;
    e.payload.gpuSurfaceInput.label = Text("canvas");
    return e;
  }
  // Copies the names out of the runtime's trace list, oldest first. The list grows over a whole
  // test, so a second dispatch shows up behind the first unless traceCount is reset in between.
  std::vector<std::string> tracedNames() const {
    std::size_t count = 0;
    const TraceRecord* traces = traceRecords(*runtime_, &count);
    std::vector<std::string> names;
    // The name is built from pointer and length, so it need not end in a null character.
    for (std::size_t i = 0; i < count; ++i) names.emplace_back(traces[i].name, traces[i].nameLength);
    return names;
  }
  JournalLog journal_;
};

// The same event is sent twice. Absorbed, it counts as a success and the journal asks "plan"; with
// the stop flag the error comes back and the journal asks "due". The commit follows in both cases.
TEST_F(PlatformDispatchTest, AnAbsorbedFailureIsStagedBeforeAndCommittedAfterItsHandling) {
  record();
  EXPECT_EQ(dispatch(input()), PlatformError::Success);
  EXPECT_EQ(tracedNames(), std::vector<std::string>{"gpu_surface_input"});
  EXPECT_EQ(journal_.calls, (std::vector<std::string>{"stage gpu_surface_input", "commit", "plan"}));

  journal_.calls.clear();
  runtime_->stopOnDispatchError = true;
  EXPECT_EQ(dispatch(input()), PlatformError::UnsupportedService);
  // The list now holds one name from each dispatch: absorb writes the trace before it looks at the
  // stop flag, so the flag changes the result and not the trace.
  EXPECT_EQ(tracedNames(), (std::vector<std::string>{"gpu_surface_input", "gpu_surface_input"}));
  EXPECT_EQ(journal_.calls, (std::vector<std::string>{"stage gpu_surface_input", "commit", "due"}));
}

// Follows the choice in checkpointJournalStep through to the written line. A success pairs the
// planning question with the accessibility hash, a failure pairs the due question with the session
// fingerprint; the commit comes before either.
TEST_F(PlatformDispatchTest, ADueCheckpointTakesTheAccessibilityHashOnSuccessAndTheSessionFingerprintOnFailure) {
  record();
  journal_.checkpointDue = true;
  // The checkpoint carries the frame counter as it stands after the handling. Neither event here
  // publishes a frame, so both checkpoint lines show 4.
  runtime_->frameCounter = 4;
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::wake)), PlatformError::Success);
  EXPECT_EQ(journal_.calls, (std::vector<std::string>{"stage wake", "handler 5", "commit", "plan", "accessibility",
                                                      "checkpoint 4 11"}));
  journal_.calls.clear();
  PlatformEvent bad = makePlatformEvent(PlatformEventKind::menu_command);
  // A menu command with an empty name is refused before the application hears of it, which is why
  // no "handler" line appears in the list below.
  bad.payload.menuCommand = MenuCommandPayload{Text(""), 1};
  ASSERT_EQ(dispatch(bad), PlatformError::InvalidCommand);
  EXPECT_EQ(journal_.calls,
            (std::vector<std::string>{"stage menu_command", "commit", "due", "session", "checkpoint 4 22"}));
}

// The end record depends on the event's kind and not on its result, so it must come even when the
// shutdown callback fails. With no checkpoint due, "end" follows straight after the "due"
// question.
TEST_F(PlatformDispatchTest, AFailingShutdownStillEndsTheJournal) {
  record();
  descriptor_.onShutdown = [](void*, RuntimeState*) { return PlatformError::CallbackFailed; };
  EXPECT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_shutdown)), PlatformError::CallbackFailed);
  EXPECT_EQ(journal_.calls,
            (std::vector<std::string>{"stage app_shutdown", "handler 0", "commit", "due", "end"}));
  // The runtime counts as stopped although the callback failed; only the "app.stop" record is left
  // out.
  EXPECT_TRUE(runtime_->applicationStopped);
  EXPECT_TRUE(recordsNamed("app.stop").empty());
}

// The entries are all filled in and just the recorder is missing, so an empty list shows that the
// null recorder alone keeps staging, commit, checkpoint and end record away.
TEST_F(PlatformDispatchTest, WithoutARecorderNoJournalEntryIsCalled) {
  runtime_->layerServices = journalServices(journal_);
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::app_shutdown)), PlatformError::Success);
  EXPECT_TRUE(journal_.calls.empty());
}

// Each of the two display-rate kinds is tried with and without a pending frame. The wake row shows
// that another kind is logged with nothing pending.
TEST_F(PlatformDispatchTest, FrameEventsAreLoggedOnlyWhileAFrameIsPending) {
  struct Case { PlatformEventKind kind; std::uint8_t pending; std::size_t records; };
  const Case cases[] = {{PlatformEventKind::frame_requested, 0, 0}, {PlatformEventKind::frame_requested, 1, 1},
                        {PlatformEventKind::gpu_surface_frame, 0, 0}, {PlatformEventKind::gpu_surface_frame, 1, 1},
                        {PlatformEventKind::wake, 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(platformEventKindName(static_cast<std::uint8_t>(c.kind))) + " pending " +
                 std::to_string(c.pending));
    records_.clear();
    // Set anew for each row, since the start leaves a frame pending and a published frame clears
    // the flag. The first member is the reason, the second the pending flag.
    runtime_->pendingFrame = PendingFrame{0, c.pending};
    (void)dispatch(makePlatformEvent(c.kind));
    auto logged = recordsNamed("platform.event");
    ASSERT_EQ(logged.size(), c.records);
    if (c.records == 1) {
      EXPECT_EQ(logged[0]->field("event"), platformEventKindName(static_cast<std::uint8_t>(c.kind)));
    }
  }
}

// Turning the log off must look different from a log that refuses records: the writer returns
// before it builds a record, so droppedLogRecords stays at 0.
TEST_F(PlatformDispatchTest, WithTheLogOffNothingIsWrittenAndNothingCountedAsRefused) {
  runtime_->options.logEnabled = false;
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::wake)), PlatformError::Success);
  EXPECT_TRUE(records_.empty());
  EXPECT_EQ(runtime_->droppedLogRecords, 0u);
}

TEST_F(PlatformDispatchTest, UnproducedKindsDoNothingOnBothRoads) {
  PlatformEvent odd = makePlatformEvent(PlatformEventKind::wake);
  // Written straight into the raw field, as the enumeration has no name for this number. On the
  // built-in road it matches no case of the switch and falls out at the end with Success.
  odd.kind = 30;
  EXPECT_EQ(dispatch(odd), PlatformError::Success);
  EXPECT_TRUE(app_.events.empty());
  // A hook that writes no answer and reports zero bytes. For these kinds the dispatch still has to
  // succeed and deliver nothing.
  descriptor_.hostFlowHook = [](const void*, std::size_t, void*, std::size_t) -> std::size_t { return 0; };
  PlatformEvent odd2 = makePlatformEvent(PlatformEventKind::wake);
  odd2.kind = 29;
  EXPECT_EQ(dispatch(odd2), PlatformError::Success);
  EXPECT_EQ(dispatch(odd), PlatformError::Success);
  EXPECT_TRUE(app_.events.empty());
}

// Runs one event on the built-in road and through a host-flow hook and compares what can be
// observed from outside. BuiltinOrder supplies a hook that answers with the built-in order, or
// with a test's own steps once replaceSteps is set.
class HostFlowDispatchTest : public PlatformDispatchTest {
 protected:
  void SetUp() override {
    PlatformDispatchTest::SetUp();
    // BuiltinOrder keeps its settings in static members, so steps left over from one test would
    // otherwise steer the next.
    BuiltinOrder::reset();
    // In this style the death test's child process runs the test binary afresh instead of
    // continuing from a bare fork, which is the reliable choice when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
  // All that one run leaves behind, copied out so that the next run can clear the live lists: the
  // result, the journal calls, the log records, the trace names and the kinds the application
  // received.
  struct Outcome {
    PlatformError result;
    std::vector<std::string> journal;
    std::vector<std::string> log;
    std::vector<std::string> traces;
    std::vector<std::uint8_t> delivered;
  };
  // Clears the lists and puts the frame state back before the dispatch, so that an outcome holds
  // this run alone. Other runtime state, such as open windows or stopOnDispatchError, carries over
  // and is the caller's concern.
  Outcome run(HostFlowHook hook, const PlatformEvent& event, std::uint8_t pending) {
    journal_.calls.clear();
    records_.clear();
    app_.kinds.clear();
    // Resetting the count is enough to empty the list for tracedNames(), which reads no further
    // than the count.
    runtime_->traceCount = 0;
    runtime_->pendingFrame = PendingFrame{0, pending};
    runtime_->frameCounter = frame_;  // both roads start from the same frame
    descriptor_.hostFlowHook = hook;
    // Initialisers in braces are evaluated from left to right, so the dispatch has finished before
    // the journal, the traces and the kinds are copied. Moving the result behind them in Outcome
    // would copy the lists while they are still empty.
    Outcome o{dispatch(event), journal_.calls, {}, tracedNames(), app_.kinds};
    // Back to the built-in road, so a plain dispatch() between two runs does not go through the
    // hook.
    descriptor_.hostFlowHook = nullptr;
    for (const KeptRecord& r : records_) {
      // Flattens a record into one string, "name|message|key=value" with the fields in their
      // order, so that two logs compare with a single equality and a difference is readable in the
      // output.
      std::string line = r.name + "|" + r.message;
      for (const auto& [k, v] : r.fields) line += "|" + k + "=" + v;
      o.log.push_back(line);
    }
    return o;
  }
  // The frame counter each run starts from; a test changes it to tell its checkpoint lines apart.
  std::uint64_t frame_ = 3;
};

// Compares the two roads case by case. Result, journal, log, traces and deliveries must all agree,
// and a checkpoint is always due so that the choice of fingerprint is compared too.
TEST_F(HostFlowDispatchTest, AHookAnsweringTheBuiltinOrderJournalsAndLogsAsTheBuiltinRoad) {
  record();
  journal_.checkpointDue = true;
  PlatformEvent badMenu = makePlatformEvent(PlatformEventKind::menu_command);
  badMenu.payload.menuCommand = MenuCommandPayload{Text(""), 1};
  PlatformEvent menu = makePlatformEvent(PlatformEventKind::menu_command);
  menu.payload.menuCommand = MenuCommandPayload{Text(kCheckForUpdatesCommand), 1};
  PlatformEvent appearance = makePlatformEvent(PlatformEventKind::appearance_changed);
  appearance.payload.appearance.colorScheme = 1;
  PlatformEvent tray = makePlatformEvent(PlatformEventKind::tray_action);
  tray.payload.trayAction.statusItemId = 1;
  PlatformEvent shortcut = makePlatformEvent(PlatformEventKind::shortcut);
  shortcut.payload.shortcut.id = Text(kCheckForUpdatesCommand);
  shortcut.payload.shortcut.windowId = 1;
  PlatformEvent resized = makePlatformEvent(PlatformEventKind::surface_resized);
  resized.payload.surfaceResized = SurfaceRecord{1, 0, 800, 600, 1.0f, {}, {}};
  PlatformEvent focused = makePlatformEvent(PlatformEventKind::window_focused);
  focused.payload.windowFocused.windowId = 1;
  focused.payload.windowFocused.label = Text("main");
  PlatformEvent viewFocused = makePlatformEvent(PlatformEventKind::view_focused);
  viewFocused.payload.viewFocused.windowId = 1;
  viewFocused.payload.viewFocused.label = Text("canvas");
  PlatformEvent gpuResized = makePlatformEvent(PlatformEventKind::gpu_surface_resized);
  gpuResized.payload.gpuSurfaceResized.label = Text("canvas");
  PlatformEvent moved = makePlatformEvent(PlatformEventKind::window_frame_changed);
  moved.payload.windowFrame.id = 2;
  moved.payload.windowFrame.label = Text("second");
  moved.payload.windowFrame.title = Text("Second");
  moved.payload.windowFrame.frame = Rect{10, 20, 300, 200};
  moved.payload.windowFrame.scaleFactor = 1.0f;
  moved.payload.windowFrame.open = true;
  // The same window as in the move, now reported as not open, so closing it needs the move to have
  // been handled first.
  PlatformEvent closed = moved;
  closed.payload.windowFrame.open = false;
  PlatformEvent dropped = makePlatformEvent(PlatformEventKind::files_dropped);
  dropped.payload.filesDropped.windowId = 1;
  // The id stays empty, which makes this the shortcut that is refused.
  PlatformEvent badShortcut = makePlatformEvent(PlatformEventKind::shortcut);
  badShortcut.payload.shortcut.windowId = 1;
  struct Case {
    const char* what;
    PlatformEvent event;
    std::uint8_t pending;
    bool stop;
    // A run may use up the state it needs: once the built-in run has closed the window, the hooked
    // run would find none. Repeating the event before each run gives both the same start.
    const PlatformEvent* prepare = nullptr;  // dispatched on the built-in road before each run
  };
  const Case cases[] = {
      {"app start", makePlatformEvent(PlatformEventKind::app_start), 0, false},
      {"wake", makePlatformEvent(PlatformEventKind::wake), 0, false},
      {"timer", makePlatformEvent(PlatformEventKind::timer), 0, false},
      {"menu command", menu, 0, false},
      {"refused menu command", badMenu, 0, false},
      {"idle frame", makePlatformEvent(PlatformEventKind::frame_requested), 0, false},
      {"pending frame", makePlatformEvent(PlatformEventKind::frame_requested), 1, false},
      {"absorbed input failure", input(), 0, false},
      {"input failure that stops", input(), 0, true},
      {"activated", makePlatformEvent(PlatformEventKind::app_activated), 0, false},
      {"deactivated", makePlatformEvent(PlatformEventKind::app_deactivated), 0, false},
      {"appearance", appearance, 0, false},
      {"tray action", tray, 0, false},
      {"shortcut", shortcut, 0, false},
      {"refused shortcut", badShortcut, 0, false},
      {"surface resized", resized, 0, false},
      {"window focused", focused, 0, false},
      {"view focused", viewFocused, 0, false},
      {"gpu surface resized", gpuResized, 0, false},
      {"files dropped", dropped, 0, false},
      {"window moved", moved, 0, false},
      {"window closed", closed, 0, false, &moved},
      {"shutdown", makePlatformEvent(PlatformEventKind::app_shutdown), 0, false},
  };
  // All cases share one runtime, and what one leaves behind is there for the next. The shutdown
  // stands last because it stops the application.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runtime_->stopOnDispatchError = c.stop;
    // This goes down the built-in road because no hook is set outside run(), and run() clears the
    // journal and log lines it leaves.
    if (c.prepare != nullptr) (void)dispatch(*c.prepare);
    const Outcome builtin = run(nullptr, c.event, c.pending);
    if (c.prepare != nullptr) (void)dispatch(*c.prepare);
    const Outcome hooked = run(BuiltinOrder::hook, c.event, c.pending);
    // Two silent roads would also be equal; this makes sure that there was something to compare.
    EXPECT_FALSE(builtin.journal.empty());
    EXPECT_EQ(hooked.result, builtin.result);
    EXPECT_EQ(hooked.journal, builtin.journal);
    EXPECT_EQ(hooked.log, builtin.log);
    EXPECT_EQ(hooked.traces, builtin.traces);
    EXPECT_EQ(hooked.delivered, builtin.delivered);
  }
}

// The route a drop's first step finds is the one its canvas step reads, on the hook's road as on
// the built-in one.
TEST_F(HostFlowDispatchTest, ADropRoutedToACanvasReachesItOnBothRoads) {
  record();
  // Set after record(), which would have replaced it. The stub claims the drop for a canvas
  // whatever the point, so the later canvas step has a route to act on.
  runtime_->layerServices.routeViewPoint = [](void*, ViewPointRoute* route, RuntimeState*, const FilesDroppedPayload*) {
    route->canvasTakesDrop = true;
    route->canvasDrop[0] = 0x5A;
  };
  PlatformEvent dropped = makePlatformEvent(PlatformEventKind::files_dropped);
  dropped.payload.filesDropped.windowId = 1;
  const Outcome builtin = run(nullptr, dropped, 0);
  const Outcome hooked = run(BuiltinOrder::hook, dropped, 0);
  const auto canvasDrop = static_cast<std::uint8_t>(RuntimeEventKind::canvas_widget_file_drop);
  // Counting the built-in deliveries first keeps the comparison below from passing when neither
  // road reaches the canvas.
  EXPECT_EQ(std::count(builtin.delivered.begin(), builtin.delivered.end(), canvasDrop), 1);
  EXPECT_EQ(hooked.result, builtin.result);
  EXPECT_EQ(hooked.delivered, builtin.delivered);
  EXPECT_EQ(hooked.journal, builtin.journal);
}

// With replaceSteps set and no steps given, the wake's program is empty. The application hears
// nothing, yet the event is still staged and committed and counts as a success.
TEST_F(HostFlowDispatchTest, AnEmptyStepProgramHandlesNothingAndStillCommits) {
  record();
  BuiltinOrder::replaceSteps = true;
  const Outcome o = run(BuiltinOrder::hook, makePlatformEvent(PlatformEventKind::wake), 0);
  EXPECT_EQ(o.result, PlatformError::Success);
  EXPECT_EQ(o.journal, (std::vector<std::string>{"stage wake", "commit", "plan"}));
  EXPECT_TRUE(o.delivered.empty());
  // The hook is consulted three times even though there is no step to run, and in this order.
  EXPECT_EQ(BuiltinOrder::asked, (std::vector<std::uint32_t>{10, 5, 11}));
}

// A program of 64 steps runs to its end, and repeating a step is allowed: each of them delivers
// the wake once more.
TEST_F(HostFlowDispatchTest, SixtyFourStepsRunThenTheCommit) {
  record();
  BuiltinOrder::replaceSteps = true;
  BuiltinOrder::steps.assign(64, 63);  // wake: emit the runtime event, 64 times
  const Outcome o = run(BuiltinOrder::hook, makePlatformEvent(PlatformEventKind::wake), 0);
  EXPECT_EQ(o.result, PlatformError::Success);
  // One stage line, 64 handler lines, then "commit" and "plan" make 67. The stage is at index 0,
  // the handlers at 1 to 64 and the commit at 65.
  ASSERT_EQ(o.journal.size(), 64u + 3u);
  EXPECT_EQ(o.journal.front(), "stage wake");
  for (std::size_t i = 1; i <= 64; ++i) EXPECT_EQ(o.journal[i], "handler 5") << i;
  EXPECT_EQ(o.journal[65], "commit");
  EXPECT_EQ(o.delivered.size(), 64u);
}

// Logging a failed step does not absorb it: the trace is written and InvalidCommand is still the
// result, so the checkpoint takes the session fingerprint 22 at frame 2.
TEST_F(HostFlowDispatchTest, AFailedStepIsLoggedWhenTheHookSaysSoAndCommitsWithTheFailureCheckpoint) {
  record();
  journal_.checkpointDue = true;
  frame_ = 2;
  // The hook answers 1 to every decision: the failure is logged under the event kind's name.
  static const HostFlowHook logging = [](const void* request, std::size_t length, void* answer,
                                         std::size_t capacity) -> std::size_t {
    // The usual hook answers first and the test then overwrites the first byte, so requests of
    // other kinds keep their proper answers and the returned length stays right.
    const std::size_t n = BuiltinOrder::hook(request, length, answer, capacity);
    if (static_cast<const std::uint8_t*>(request)[kHostFlowKindAt] == 6) static_cast<std::uint8_t*>(answer)[0] = 1;
    return n;
  };
  PlatformEvent bad = makePlatformEvent(PlatformEventKind::menu_command);
  bad.payload.menuCommand = MenuCommandPayload{Text(""), 1};
  const Outcome o = run(logging, bad, 0);
  EXPECT_EQ(o.result, PlatformError::InvalidCommand);
  EXPECT_EQ(o.traces, std::vector<std::string>{"menu_command"});
  EXPECT_EQ(o.journal,
            (std::vector<std::string>{"stage menu_command", "commit", "due", "session", "checkpoint 2 22"}));
}

// The same question is put to the hook for a failure that a step logs itself and for one that
// absorb traces. The test checks what the hook is told and that its answer, not the stop flag,
// decides.
TEST_F(HostFlowDispatchTest, AStepThatLogsItsFailureAsksWhetherItAborts) {
  record();
  // The page cannot hear of the shortcut: step 42 logs that and goes on.
  runtime_->options.platform.slots.emitViewEvent = nullptr;
  PlatformEvent shortcut = makePlatformEvent(PlatformEventKind::shortcut);
  shortcut.payload.shortcut.id = Text(kCheckForUpdatesCommand);
  shortcut.payload.shortcut.windowId = 1;
  // These are static because a hook is a plain function pointer and its lambda can capture
  // nothing. An assignment replaces the earlier content, so the vector holds the last question
  // asked; it is cleared between runs to show that a new one came.
  static std::vector<std::uint32_t> question;  // the step code and the error of each question 2
  static std::uint8_t flag = 0;                  // and its byte, the stopOnDispatchError flag
  static bool aborts = false;
  static const HostFlowHook deciding = [](const void* request, std::size_t length, void* answer,
                                          std::size_t capacity) -> std::size_t {
    const std::size_t n = BuiltinOrder::hook(request, length, answer, capacity);
    const auto* r = static_cast<const std::uint8_t*>(request);
    // Decision requests have kind 6, and the word tells which decision is meant; the others pass
    // through with the usual answer.
    if (r[kHostFlowKindAt] == 6 && r[kHostFlowWordAt] == 2) {
      // The two values lie next to each other as 32-bit numbers: the step code first, the error
      // four bytes on.
      question = {get32(r + kHostFlowValuesAt), get32(r + kHostFlowValuesAt + 4)};
      flag = r[kHostFlowFlagAt];
      static_cast<std::uint8_t*>(answer)[0] = aborts ? 1 : 0;
    }
    return n;
  };
  // Answered "continue", the built-in order: the frame request of step 43 still comes.
  const Outcome builtin = run(nullptr, shortcut, 0);
  // The built-in run before it is the yardstick: an answer of 0 must leave the same log and the
  // same journal.
  const Outcome continued = run(deciding, shortcut, 0);
  EXPECT_EQ(continued.result, PlatformError::Success);
  EXPECT_EQ(continued.log, builtin.log);
  EXPECT_EQ(continued.journal, builtin.journal);
  EXPECT_EQ(question, (std::vector<std::uint32_t>{42, static_cast<std::uint32_t>(PlatformError::UnsupportedService)}));
  // An absorbed failure (traced, then the dispatch goes on) asks the same question.
  question.clear();
  (void)run(deciding, input(), 0);
  EXPECT_EQ(question, (std::vector<std::uint32_t>{66, static_cast<std::uint32_t>(PlatformError::UnsupportedService)}));
  EXPECT_EQ(flag, 0);
  // With stopOnDispatchError set the flag alone ends the built-in road, while on the host-flow
  // road the absorbed failure still goes to the hook, handed the flag, which may let it go on.
  runtime_->stopOnDispatchError = true;
  // No hook here, so absorb returns the error on the flag alone.
  EXPECT_EQ(run(nullptr, input(), 0).result, PlatformError::UnsupportedService);
  question.clear();
  const Outcome strict = run(deciding, input(), 0);
  // Cleared before the last part, so that the abort there comes from the hook's answer and not
  // from the flag.
  runtime_->stopOnDispatchError = false;
  EXPECT_EQ(strict.result, PlatformError::Success);
  EXPECT_EQ(question, (std::vector<std::uint32_t>{66, static_cast<std::uint32_t>(PlatformError::UnsupportedService)}));
  EXPECT_EQ(flag, 1);
  // Answered "abort": the step's error ends the dispatch, after the commit program.
  aborts = true;
  question.clear();
  const Outcome aborted = run(deciding, shortcut, 0);
  EXPECT_EQ(aborted.result, PlatformError::UnsupportedService);
  EXPECT_EQ(question.size(), 2u);
  // Guards front() below, which has no meaning on an empty list.
  ASSERT_GE(aborted.journal.size(), 2u);
  EXPECT_EQ(aborted.journal.front(), "stage shortcut");
  // The commit is searched for and not expected last, because the checkpoint question follows it.
  EXPECT_NE(std::find(aborted.journal.begin(), aborted.journal.end(), "commit"), aborted.journal.end());
}

// Two identical starts differ only in the answer to question 8. Answered 0, the load is tried and
// fails; answered 1, it is left out and the start succeeds without a trace.
TEST_F(HostFlowDispatchTest, TheSceneLoadIsSkippedWhenTheHookSaysSo) {
  // A scene provider without the scene layer's admission: loading it fails.
  descriptor_.sceneProvider = [](void*, void*) { return PlatformError::Success; };
  static std::vector<std::pair<std::uint8_t, std::uint8_t>> questions;  // question, its byte
  static std::uint8_t skip = 0;
  static const HostFlowHook skipping = [](const void* request, std::size_t length, void* answer,
                                          std::size_t capacity) -> std::size_t {
    const std::size_t n = BuiltinOrder::hook(request, length, answer, capacity);
    const auto* r = static_cast<const std::uint8_t*>(request);
    if (r[kHostFlowKindAt] == 6 && r[kHostFlowWordAt] == 8) {
      // Recorded before the answer is overwritten, so the list shows what the runtime asked in
      // both runs, independent of the reply.
      questions.emplace_back(r[kHostFlowWordAt], r[kHostFlowFlagAt]);
      static_cast<std::uint8_t*>(answer)[0] = skip;
    }
    return n;
  };
  const Outcome loaded = run(skipping, makePlatformEvent(PlatformEventKind::app_start), 0);
  EXPECT_EQ(loaded.result, PlatformError::UnsupportedService);
  EXPECT_EQ(loaded.traces, std::vector<std::string>{"app_start"});
  skip = 1;
  const Outcome skipped = run(skipping, makePlatformEvent(PlatformEventKind::app_start), 0);
  EXPECT_EQ(skipped.result, PlatformError::Success);
  EXPECT_TRUE(skipped.traces.empty());
  // Both runs asked once, each with the byte 1, since a provider had given a scene both times.
  EXPECT_EQ(questions, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{8, 1}, {8, 1}}));
  descriptor_.sceneProvider = nullptr;
}

// App_start's step 8 asks the application's scene provider for its scene and step 9 loads the
// scene step 8 obtained; a program without step 8 loads no provider's scene, and question 8 says
// whether a scene was provided.
TEST_F(HostFlowDispatchTest, Step8ObtainsTheProvidersSceneAndStep9LoadsIt) {
  // Counts the provider's calls, to show that loading does not ask it a second time.
  static int provided = 0;
  descriptor_.sceneProvider = [](void*, void* out) {
    ++provided;
    static_cast<AppScene*>(out)->commandCount = 3;  // marks the scene this provider gave
    return PlatformError::Success;
  };
  // The scene layer's admission: which scene step 9 hands it.
  static std::vector<std::size_t> admitted;  // the command count of each admitted scene
  // The count identifies the scene: 3 means the provider's. A null scene would be noted as 0, so
  // it cannot be mistaken for that one.
  runtime_->layerServices.admitScene = [](void*, RuntimeState*, const HostDescriptor*, const AppScene* scene) {
    admitted.push_back(scene != nullptr ? scene->commandCount : 0);
    return PlatformError::Success;
  };
  static std::vector<std::uint8_t> bytes;  // question 8's byte, per question
  static const HostFlowHook program = [](const void* request, std::size_t length, void* answer,
                                         std::size_t capacity) -> std::size_t {
    const std::size_t n = BuiltinOrder::hook(request, length, answer, capacity);
    const auto* r = static_cast<const std::uint8_t*>(request);
    if (r[kHostFlowKindAt] == 6 && r[kHostFlowWordAt] == 8) bytes.push_back(r[kHostFlowFlagAt]);
    return n;
  };
  BuiltinOrder::replaceSteps = true;
  // Each row is a program with the provider calls, question bytes and admitted scenes it should
  // cause. The first row has no question 8 at all, which shows that the question belongs to step
  // 9; in the last it comes with 0 and nothing reaches the admission.
  const struct {
    std::vector<std::uint8_t> steps;
    int provided;
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> admitted;
    const char* what;
  } rows[] = {
      {{8}, 1, {}, {}, "step 8 alone asks the provider and loads nothing"},
      {{8, 9}, 1, {1}, {3}, "step 9 loads the scene step 8 obtained, once"},
      {{9}, 0, {0}, {}, "without step 8 no scene was provided: the default scene, not the provider's"},
  };
  for (const auto& row : rows) {
    // The hook and the services write to statics, so each row has to start from empty counts.
    provided = 0;
    bytes.clear();
    admitted.clear();
    BuiltinOrder::steps = row.steps;
    (void)run(program, makePlatformEvent(PlatformEventKind::app_start), 0);
    EXPECT_EQ(provided, row.provided) << row.what;
    EXPECT_EQ(bytes, row.bytes) << row.what;
    EXPECT_EQ(admitted, row.admitted) << row.what;
  }
  BuiltinOrder::replaceSteps = false;
  descriptor_.sceneProvider = nullptr;
  runtime_->layerServices.admitScene = nullptr;
}

// An answer the runtime cannot carry out stops the process instead of being skipped. The expected
// message tells a bad content, "result", from a bad length, "size".
TEST_F(HostFlowDispatchTest, BrokenProgramsEndTheProcess) {
  record();
  BuiltinOrder::replaceSteps = true;
  BuiltinOrder::steps = {60};  // a timer's step in a wake's program
  // The hook is set inside the statement, which runs in the child process alone; the test's own
  // descriptor stays without one. The argument is evaluated before the dispatch begins, so the
  // dispatch already sees the hook.
  EXPECT_DEATH((void)dispatch([&] {
                 descriptor_.hostFlowHook = BuiltinOrder::hook;
                 return makePlatformEvent(PlatformEventKind::wake);
               }()),
               "invalid compiled host flow result");
  BuiltinOrder::steps = {71};
  EXPECT_DEATH((void)dispatch([&] {
                 descriptor_.hostFlowHook = BuiltinOrder::hook;
                 return makePlatformEvent(PlatformEventKind::widget_accessibility_action);
               }()),
               "invalid compiled host flow result");
  descriptor_.hostFlowHook = nullptr;
  // Staging asked for without a recorder.
  runtime_->journalRecorder = nullptr;
  descriptor_.hostFlowHook = [](const void*, std::size_t, void* answer, std::size_t capacity) -> std::size_t {
    // The whole answer is zeroed first, so the byte set next is the only thing in it that asks for
    // work.
    std::memset(answer, 0, capacity);
    static_cast<std::uint8_t*>(answer)[0] = 1;
    return 64;
  };
  EXPECT_DEATH((void)dispatch(makePlatformEvent(PlatformEventKind::wake)), "invalid compiled host flow result");
  // One byte more than the 64 returned just above, which got past the length check; this one must
  // end with the size message.
  descriptor_.hostFlowHook = [](const void*, std::size_t, void*, std::size_t) -> std::size_t { return 65; };
  EXPECT_DEATH((void)dispatch(makePlatformEvent(PlatformEventKind::wake)), "invalid compiled host flow size");
  descriptor_.hostFlowHook = nullptr;
}

// Sends the six kinds that handleKind passes to handleSurfaceEvent. Each must succeed, leave one
// trace under its own name in the order sent, and raise dispatchErrors by one, so an absorbed
// failure still counts.
TEST_F(PlatformDispatchTest, EveryEmptyLayerEntryIsTracedUnderItsKindAndAbsorbed) {
  const PlatformEventKind kinds[] = {PlatformEventKind::gpu_surface_frame, PlatformEventKind::gpu_surface_input,
                                     PlatformEventKind::gpu_surface_scroll_driver, PlatformEventKind::context_menu_action,
                                     PlatformEventKind::widget_accessibility_action,
                                     PlatformEventKind::widget_context_menu_action};
  std::vector<std::string> want;
  for (PlatformEventKind k : kinds) {
    EXPECT_EQ(dispatch(makePlatformEvent(k)), PlatformError::Success);
    want.emplace_back(platformEventKindName(static_cast<std::uint8_t>(k)));
  }
  EXPECT_EQ(tracedNames(), want);
  EXPECT_EQ(runtime_->dispatchErrors, std::size(kinds));
}

// Sends a range of action numbers and checks the request that reaches the widget layer. The same
// selection of 3 to 5 is in each event but marked present for number 6 alone, so the others must
// arrive with zeros and not with leftover values.
TEST_F(PlatformDispatchTest, AccessibilityActionsReachTheWidgetAsTheirKindWithTheSelectionOnlyWhenPresent) {
  struct Seen { std::vector<AccessibilityActionRequest> requests; } seen;
  runtime_->layerServices.context = &seen;
  runtime_->layerServices.performWidgetAccessibilityAction =
      [](void* c, RuntimeState*, const HostDescriptor*, std::uint64_t, Text, const AccessibilityActionRequest* r) {
        // Copies the request, as the pointer need not outlive the call.
        static_cast<Seen*>(c)->requests.push_back(*r);
        return PlatformError::Success;
      };
  const std::uint32_t numbers[] = {0, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};
  // Pairs with the array above by index. Numbers 7 to 10 become kinds 10 to 13, 11 to 13 become 7
  // to 9, and 14 and 15 become 0; 17 has the low four bits 1 and so gives kind 1.
  const std::uint8_t kinds[] = {0, 6, 10, 11, 12, 13, 7, 8, 9, 0, 0, 1};
  for (std::uint32_t n : numbers) {
    PlatformEvent e = makePlatformEvent(PlatformEventKind::widget_accessibility_action);
    e.payload.widgetAccessibilityAction.action = static_cast<std::uint8_t>(n);
    e.payload.widgetAccessibilityAction.selectionStart = 3;
    e.payload.widgetAccessibilityAction.selectionEnd = 5;
    e.payload.widgetAccessibilityAction.selectionPresent = n == 6;
    e.payload.widgetAccessibilityAction.widgetId = 77;
    ASSERT_EQ(dispatch(e), PlatformError::Success);
  }
  // Has to hold before the loop below indexes the requests by the numbers' positions.
  ASSERT_EQ(seen.requests.size(), std::size(numbers));
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    SCOPED_TRACE(numbers[i]);
    EXPECT_EQ(seen.requests[i].actionKind, kinds[i]);
    EXPECT_EQ(seen.requests[i].widgetId, 77u);
    const bool present = numbers[i] == 6;
    EXPECT_EQ(seen.requests[i].selection.present, present ? 1 : 0);
    EXPECT_EQ(seen.requests[i].selection.start, present ? 3u : 0u);
    EXPECT_EQ(seen.requests[i].selection.end, present ? 5u : 0u);
  }
}

// A resize of the "canvas" surface to 300 by 200 at scale 2, used for the good and the failing
// delivery alike.
PlatformEvent gpuResize() {
  PlatformEvent e = makePlatformEvent(PlatformEventKind::gpu_surface_resized);
  e.payload.gpuSurfaceResized = GpuSurfaceResizedPayload{1, Text("canvas"), Rect{0, 0, 300, 200}, 2.0f};
  return e;
}

TEST_F(PlatformDispatchTest, AGpuSurfaceResizeWithoutTheViewLayerOnlyTellsTheApplicationAndLogs) {
  ASSERT_EQ(dispatch(gpuResize()), PlatformError::Success);
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].eventKind(), RuntimeEventKind::gpu_surface_resized);
  EXPECT_EQ(app_.events[0].payload.gpuSurfaceResized.frame.width, 300);
  auto logged = recordsNamed("gpu_surface.resize");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]->message, "gpu surface resized");
  EXPECT_EQ(logged[0]->field("label"), "canvas");
  EXPECT_EQ(logged[0]->field("scale"), "2");

  // A failing delivery with the stop flag set: one trace, no record, the error.
  records_.clear();
  app_.answer = PlatformError::CallbackFailed;
  runtime_->stopOnDispatchError = true;
  // The handler's own error comes back, so the delivery is what ended the dispatch, before the
  // resize record was written.
  EXPECT_EQ(dispatch(gpuResize()), PlatformError::CallbackFailed);
  EXPECT_TRUE(recordsNamed("gpu_surface.resize").empty());
  // The trace list is not cleared between the two dispatches, so it holds one name from each.
  EXPECT_EQ(tracedNames(), (std::vector<std::string>{"gpu_surface_resized", "gpu_surface_resized"}));
}

// Publishing moves the counters gathered since the last frame into lastFrame and sets them back to
// zero: 3 routed messages become its commands and 8 dirty regions its dirtyRegions. The pending
// flag is cleared, so the second request finds nothing to do.
TEST_F(PlatformDispatchTest, APendingFramePublishesOnceWithItsCommandsAndDirtyRegions) {
  runtime_->pendingFrame = PendingFrame{2, 1};
  runtime_->routedBridgeMessages = 3;
  runtime_->dirtyRegionCount = 8;
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::frame_requested)), PlatformError::Success);
  EXPECT_EQ(runtime_->frameCounter, 1u);
  EXPECT_EQ(runtime_->lastFrame.frameIndex, 1u);
  EXPECT_EQ(runtime_->lastFrame.commands, 3u);
  EXPECT_EQ(runtime_->lastFrame.dirtyRegions, 8u);
  EXPECT_EQ(runtime_->pendingFrame.pending, 0);
  EXPECT_EQ(runtime_->pendingFrame.reason, 2);  // publication leaves the reason
  EXPECT_EQ(runtime_->routedBridgeMessages, 0u);
  EXPECT_EQ(runtime_->dirtyRegionCount, 0u);
  auto logged = recordsNamed("runtime.frame");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]->field("frame"), "1");
  EXPECT_EQ(logged[0]->field("dirty_regions"), "8");
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].payload.lifecycle.phase, 3u);
  EXPECT_TRUE(recordsNamed("runtime.event").empty());  // the frame bypasses the delivery log

  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::frame_requested)), PlatformError::Success);
  EXPECT_EQ(runtime_->frameCounter, 1u);
  EXPECT_EQ(app_.events.size(), 1u);
}

// The trace carries the name "lifecycle", the event the handler refused, and not the name of the
// platform event that asked for the frame.
TEST_F(PlatformDispatchTest, AHandlerFailingTheFrameIsTracedAndFailsOnlyWithTheStopFlag) {
  app_.answer = PlatformError::CallbackFailed;
  runtime_->pendingFrame = PendingFrame{0, 1};
  EXPECT_EQ(dispatch(makePlatformEvent(PlatformEventKind::frame_requested)), PlatformError::Success);
  EXPECT_EQ(tracedNames(), std::vector<std::string>{"lifecycle"});
  runtime_->stopOnDispatchError = true;
  // The first dispatch published its frame and cleared the flag, so a new one has to be pending
  // for the second.
  runtime_->pendingFrame = PendingFrame{0, 1};
  EXPECT_EQ(dispatch(makePlatformEvent(PlatformEventKind::frame_requested)), PlatformError::CallbackFailed);
  // Both frames count, the one whose error was returned included: the handler's failure does not
  // take the publication back.
  EXPECT_EQ(runtime_->frameCounter, 2u);
}

// Automation through the layer entries: a parse error is traced (and so marks a frame, which the
// same event publishes); a snapshot that cannot be written fails the event and keeps the frame.
struct Automation {
  // What the parser stub hands out on each call. It stays until a test replaces it, so the same
  // command would be found again at the next frame request.
  AutomationCommand answer{};
  std::vector<std::string> ran;
  PlatformError snapshot = PlatformError::Success;
  int snapshots = 0;
  int uploads = 0;
};
// Fills in just the entries a frame request uses for automation and texture uploads. The parser
// ignores its settings and buffer and returns the prepared answer, so no command file is involved.
LayerServices automationServices(Automation& a) {
  LayerServices ls{};
  ls.context = &a;
  ls.uploadMediaSurfaceTextures = [](void* c, RuntimeState*) { ++static_cast<Automation*>(c)->uploads; };
  ls.parseAutomationCommand = [](void* c, AutomationCommand* out, const AutomationSettings*, char*, std::size_t) {
    *out = static_cast<Automation*>(c)->answer;
  };
  ls.runAutomationCommand = [](void* c, RuntimeState*, const HostDescriptor*, const AutomationCommand* command) {
    static_cast<Automation*>(c)->ran.emplace_back(command->argument.view());
    return PlatformError::InvalidCommand;  // a failing command never fails the frame
  };
  ls.publishAutomationSnapshot = [](void* c, RuntimeState*) {
    ++static_cast<Automation*>(c)->snapshots;
    return static_cast<Automation*>(c)->snapshot;
  };
  return ls;
}

// Three frame requests: a command with no frame pending, a command that cannot be parsed, and a
// snapshot that cannot be written.
TEST_F(PlatformDispatchTest, AFrameRunsOneAutomationCommandAndPublishesTheSnapshot) {
  Automation a;
  runtime_->layerServices = automationServices(a);
  runtime_->options.automationEnabled = 1;
  // The application's start left a frame pending; with it the first request would publish and the
  // snapshot count of 0 below would not hold.
  clearFramePending();
  a.answer = AutomationCommand{Text("main"), 18, 1, PlatformError::Success};
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::frame_requested)), PlatformError::Success);
  EXPECT_EQ(a.ran, std::vector<std::string>{"main"});
  // The upload runs with the request itself, even when no frame is pending.
  EXPECT_EQ(a.uploads, 1);
  EXPECT_EQ(a.snapshots, 0);  // nothing was pending

  // The parse error is traced, the trace marks a frame, and the same request then publishes it:
  // one snapshot, and the counter goes from 0 to 1.
  a.answer = AutomationCommand{Text(""), 0, 0, PlatformError::CommandTooLarge};
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::frame_requested)), PlatformError::Success);
  EXPECT_EQ(tracedNames(), std::vector<std::string>{"automation.command"});
  EXPECT_EQ(a.snapshots, 1);
  EXPECT_EQ(runtime_->frameCounter, 1u);

  a.answer = AutomationCommand{};
  a.snapshot = PlatformError::IoFailed;
  runtime_->pendingFrame = PendingFrame{2, 1};
  EXPECT_EQ(dispatch(makePlatformEvent(PlatformEventKind::frame_requested)), PlatformError::IoFailed);
  // The snapshot is attempted before the frame is counted, so its failure leaves the counter at 1
  // and the frame pending for a later request.
  EXPECT_EQ(runtime_->frameCounter, 1u);
  EXPECT_EQ(runtime_->pendingFrame.pending, 1);
}

// The entries are all there and a command is waiting, so the option alone must keep both the
// command and the snapshot away while the frame itself goes through.
TEST_F(PlatformDispatchTest, WithAutomationOffNoCommandIsLookedFor) {
  Automation a;
  runtime_->layerServices = automationServices(a);
  a.answer = AutomationCommand{Text("x"), 1, 1, PlatformError::Success};
  ASSERT_EQ(dispatch(makePlatformEvent(PlatformEventKind::frame_requested)), PlatformError::Success);
  EXPECT_TRUE(a.ran.empty());
  EXPECT_EQ(a.snapshots, 0);
  EXPECT_EQ(runtime_->frameCounter, 1u);  // app start's initial frame still publishes
}

}  // namespace
}  // namespace ui
