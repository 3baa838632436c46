/*
 * Checks how events are delivered, logged and traced, along with the built-in rules for command
 * ids and tray items. DeliveryTest connects a runtime state to a LogCapture sink and a Handler,
 * each with an answer field that a test sets to make it fail. After a delivery the tests compare
 * what those two kept with the traces, counters and pending frame in the state. The host-flow
 * tests send the same events through a hook and expect the outcome of the built-in road, or a
 * different one when the hook's program says so. TrayTest extends the fixture with a status item.
 */
#include "ui/runtime/runtime_delivery.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/runtime/host_flow.h"
#include "ui/runtime/runtime_commands.h"

namespace ui {
namespace {

// Keeps the name and "event" field of every record the runtime logs.
struct LogCapture {
  std::vector<std::pair<std::string, std::string>> records;
  // Filled together with records, so the same index in both lists refers to the same log record.
  std::vector<std::string> messages;
  PlatformError answer = PlatformError::Success;
  static PlatformError write(void* c, const LogRecord* r) noexcept {
    auto* self = static_cast<LogCapture*>(c);
    // Stays empty for a record without an "event" field, such as one with no fields at all.
    std::string event;
    for (std::size_t i = 0; i < r->fieldCount; ++i) {
      if (r->fields[i].key.view() == "event") event = std::string(r->fields[i].text.view());
    }
    self->records.emplace_back(std::string(r->name.view()), event);
    self->messages.emplace_back(r->message.view());
    // The record has been kept by now even when the answer is a failure, so a test can still look
    // at a record that was refused.
    return self->answer;
  }
};

struct Handler {
  std::vector<RuntimeEvent> events;
  // Holds the ids as strings of their own, so checks on them do not depend on the text the copied
  // events refer to.
  std::vector<std::string> commandIds;
  PlatformError answer = PlatformError::Success;
  static PlatformError handle(void* c, RuntimeState*, const RuntimeEvent* e) noexcept {
    auto* self = static_cast<Handler*>(c);
    self->events.push_back(*e);
    if (e->eventKind() == RuntimeEventKind::command) self->commandIds.emplace_back(e->payload.command.commandId.view());
    // Events are stored before this answer is given, so a failing handler still shows what it
    // received.
    return self->answer;
  }
};

class DeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = allocateRuntimeState();
    ASSERT_NE(state_, nullptr);
    RuntimeOptions o{};
    o.maxImagePixelBytes = kMinImagePixelBytes;
    // The sink keeps a pointer to log_, a member of the fixture, so it stays valid for as long as
    // the state is in use.
    o.logSink = LogSink{&log_, LogCapture::write};
    o.logEnabled = true;
    initRuntimeState(*state_, o);
    // Starts with no request pending, so a reason found later comes from the test's own
    // deliveries.
    state_->pendingFrame = PendingFrame{0, 0};
    descriptor_.context = &handler_;
    descriptor_.eventHandler = Handler::handle;
  }
  void TearDown() override { freeRuntimeState(state_); }

  // Window 3, status item 9 and item 4 are all different, so two fields swapped on the way into
  // the event would show.
  CommandInvocation checkForUpdates() const {
    return CommandInvocation{Text(kCheckForUpdatesCommand), 3, Text("toolbar-1"), 9, 4, CommandSource::toolbar};
  }

  RuntimeState* state_ = nullptr;
  LogCapture log_;
  Handler handler_;
  HostDescriptor descriptor_{};
};

TEST_F(DeliveryTest, CheckForUpdatesWithoutTheSlotReachesTheHandlerAsACommandEvent) {
  // The test depends on an empty slot: with one set, the platform would be asked before any event
  // is made.
  ASSERT_EQ(state_->options.platform.slots.checkForUpdates, nullptr);
  ASSERT_EQ(dispatchRuntimeCommand(*state_, descriptor_, checkForUpdates()), PlatformError::Success);
  ASSERT_EQ(handler_.events.size(), 1u);
  const RuntimeEvent& e = handler_.events[0];
  EXPECT_EQ(e.eventKind(), RuntimeEventKind::command);
  EXPECT_EQ(handler_.commandIds[0], "app.check-for-updates");
  EXPECT_EQ(e.payload.command.windowId, 3u);
  EXPECT_EQ(e.payload.command.viewLabel.view(), "toolbar-1");
  EXPECT_EQ(e.payload.command.statusItemId, 9u);
  EXPECT_EQ(e.payload.command.itemId, 4u);
  EXPECT_EQ(e.payload.command.source, CommandSource::toolbar);
  // A command asks for a frame with reason 2 once its delivery is through.
  EXPECT_EQ(state_->pendingFrame.reason, 2);
  EXPECT_EQ(state_->pendingFrame.pending, 1);
  // Exactly one record, and for a command its "event" field is the command id, not the name of the
  // kind.
  EXPECT_EQ(log_.records, (std::vector<std::pair<std::string, std::string>>{{"runtime.event", "app.check-for-updates"}}));
}

PlatformError answersUnsupported(void*, std::uint8_t flag) noexcept {
  // dispatchRuntimeCommand passes the literal 1 as this flag; this is where that value is pinned
  // down.
  EXPECT_EQ(flag, 1);
  return PlatformError::UnsupportedService;
}
PlatformError answersDone(void*, std::uint8_t) noexcept { return PlatformError::Success; }
PlatformError answersFailure(void*, std::uint8_t) noexcept { return PlatformError::CreateFailed; }

TEST_F(DeliveryTest, CheckForUpdatesSlotAnswerDecidesUnlessItIsUnsupported) {
  state_->options.platform.slots.checkForUpdates = answersUnsupported;
  EXPECT_EQ(dispatchRuntimeCommand(*state_, descriptor_, checkForUpdates()), PlatformError::Success);
  // An unsupported answer lets the command through, so the handler has its first event.
  EXPECT_EQ(handler_.events.size(), 1u);
  state_->options.platform.slots.checkForUpdates = answersDone;
  EXPECT_EQ(dispatchRuntimeCommand(*state_, descriptor_, checkForUpdates()), PlatformError::Success);
  state_->options.platform.slots.checkForUpdates = answersFailure;
  EXPECT_EQ(dispatchRuntimeCommand(*state_, descriptor_, checkForUpdates()), PlatformError::CreateFailed);
  // Still one event: neither success nor CreateFailed from the slot let the command reach the
  // handler.
  EXPECT_EQ(handler_.events.size(), 1u);
  // Other commands never ask the slot.
  CommandInvocation other = checkForUpdates();
  other.commandId = Text("app.other");
  // The slot still holds answersFailure. Had it been asked, the result would be CreateFailed.
  EXPECT_EQ(dispatchRuntimeCommand(*state_, descriptor_, other), PlatformError::Success);
  EXPECT_EQ(handler_.commandIds.back(), "app.other");
}

TEST_F(DeliveryTest, FailingHandlerIsTracedUnderCommandAndStillRequestsTheFrame) {
  handler_.answer = PlatformError::CallbackFailed;
  // The handler fails, yet the dispatch succeeds, because stopOnDispatchError is off and the
  // failure is only traced.
  ASSERT_EQ(dispatchRuntimeCommand(*state_, descriptor_, checkForUpdates()), PlatformError::Success);
  std::size_t count = 0;
  const TraceRecord* traces = traceRecords(*state_, &count);
  ASSERT_EQ(count, 1u);
  // The trace carries the kind's name, while the "runtime.event" record carries the command id.
  EXPECT_EQ(std::string_view(traces[0].name, traces[0].nameLength), "command");
  EXPECT_EQ(traces[0].error, PlatformError::CallbackFailed);
  EXPECT_EQ(traces[0].errorName, "CallbackFailed");
  EXPECT_GT(traces[0].timestampNs, 0);
  EXPECT_EQ(state_->dispatchErrors, 1u);
  // The order matters: the event is logged before the handler is called, its failure afterwards.
  EXPECT_EQ(log_.records, (std::vector<std::pair<std::string, std::string>>{
                              {"runtime.event", "app.check-for-updates"}, {"dispatch.error", "command"}}));
  EXPECT_EQ(log_.messages[1], "CallbackFailed");
  EXPECT_EQ(state_->pendingFrame.reason, 2);  // the trace asked for 3, the command then for 2
  EXPECT_EQ(state_->pendingFrame.pending, 1);

  state_->stopOnDispatchError = true;
  // Cleared so that the reason left by the delivery above cannot be taken for the next one's.
  state_->pendingFrame = PendingFrame{0, 0};
  EXPECT_EQ(dispatchRuntimeCommand(*state_, descriptor_, checkForUpdates()), PlatformError::CallbackFailed);
  EXPECT_EQ(state_->pendingFrame.reason, 3);  // only the trace's request
}

TEST_F(DeliveryTest, NamesFrameReasonsAndLogRefusals) {
  struct Case {
    RuntimeEventKind kind;
    std::uint64_t phase;
    std::string_view name;
    std::uint8_t reason;
  };
  // The phase is cut to its low three bits: 4, 5 and 7 read as "stop", and 9 becomes 1,
  // "activate". The last column is the expected frame reason, with 0 for no request.
  const Case cases[] = {
      {RuntimeEventKind::lifecycle, 0, "start", 0},   {RuntimeEventKind::lifecycle, 3, "frame", 0},
      {RuntimeEventKind::lifecycle, 4, "stop", 0},    {RuntimeEventKind::lifecycle, 5, "stop", 0},
      {RuntimeEventKind::lifecycle, 7, "stop", 0},    {RuntimeEventKind::lifecycle, 9, "activate", 0},
      {RuntimeEventKind::appearance_changed, 0, "appearance_changed", 3},
      {RuntimeEventKind::shortcut, 0, "shortcut", 2}, {RuntimeEventKind::timer, 0, "timer", 0},
      {RuntimeEventKind::effects_wake, 0, "effects_wake", 0},
      {RuntimeEventKind::canvas_widget_context_menu, 0, "canvas_widget_context_menu", 2},
      {RuntimeEventKind::canvas_widget_context_menu_request, 0, "canvas_widget_context_menu_request", 2},
      {RuntimeEventKind::canvas_widget_context_menu_shown, 0, "canvas_widget_context_menu_shown", 0},
      {RuntimeEventKind::window_closed, 0, "window_closed", 3},
      {RuntimeEventKind::automation_provenance, 0, "automation_provenance", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.records.clear();
    state_->pendingFrame = PendingFrame{0, 0};
    RuntimeEvent e = makeRuntimeEvent(c.kind);
    // Only lifecycle events take their name from the phase; the other rows write 0, and it has no
    // effect on the result.
    e.payload.lifecycle.phase = c.phase;
    ASSERT_EQ(emitRuntimeEventDirect(*state_, descriptor_, e), PlatformError::Success);
    ASSERT_EQ(log_.records.size(), 1u);
    EXPECT_EQ(log_.records[0].second, c.name);
    // A reason of 0 must leave the request untouched, not store a pending request with reason 0.
    EXPECT_EQ(state_->pendingFrame.pending, c.reason != 0 ? 1 : 0);
    EXPECT_EQ(state_->pendingFrame.reason, c.reason);
  }
  log_.answer = PlatformError::IoFailed;
  const std::uint64_t dropped = state_->droppedLogRecords;
  // A sink that refuses the record does not fail the delivery; the refusal shows only in
  // droppedLogRecords.
  EXPECT_EQ(emitRuntimeEventDirect(*state_, descriptor_, makeRuntimeEvent(RuntimeEventKind::timer)), PlatformError::Success);
  EXPECT_EQ(state_->droppedLogRecords, dropped + 1);
  // One event for each table row and one more for the timer, which reached the handler although
  // its log record was refused.
  EXPECT_EQ(handler_.events.size(), std::size(cases) + 1);

  state_->options.logEnabled = false;
  log_.records.clear();
  EXPECT_EQ(emitRuntimeEventDirect(*state_, descriptor_, makeRuntimeEvent(RuntimeEventKind::timer)), PlatformError::Success);
  EXPECT_TRUE(log_.records.empty());
  // The sink would still refuse, so an unchanged count shows that it was not called while logging
  // is off.
  EXPECT_EQ(state_->droppedLogRecords, dropped + 1);
}

TEST_F(DeliveryTest, CommandsReachTheModulesAfterTheHandler) {
  // Static, because the module callbacks are lambdas without captures, as the conversion to a
  // function pointer requires. It is cleared at once since it outlives a single run of the test.
  static std::vector<std::string> order;
  order.clear();
  state_->modules[0] = ExtensionModule{Text("m0"), nullptr, [](void*, void*, const CommandInvocation* c) noexcept {
                                         order.push_back("m0:" + std::string(c->commandId.view()));
                                         // This failure ends the offer, which is why "m1" is
                                         // missing from order below.
                                         return PlatformError::CallbackFailed;
                                       }};
  state_->modules[1] = ExtensionModule{Text("m1"), nullptr, [](void*, void*, const CommandInvocation*) noexcept {
                                         order.push_back("m1");
                                         return PlatformError::Success;
                                       }};
  state_->moduleCount = 2;
  state_->modulesInstalled = true;
  // The handler fails as well. With stopOnDispatchError off the modules are offered the command
  // all the same, and two traces result: the handler's at index 0, the module's at index 1.
  handler_.answer = PlatformError::CallbackFailed;
  ASSERT_EQ(dispatchRuntimeCommand(*state_, descriptor_, checkForUpdates()), PlatformError::Success);
  EXPECT_EQ(order, (std::vector<std::string>{"m0:app.check-for-updates"}));
  std::size_t count = 0;
  const TraceRecord* traces = traceRecords(*state_, &count);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(std::string_view(traces[1].name, traces[1].nameLength), "extension.command");
  // The module answered CallbackFailed; the trace replaces that with ModuleFailed.
  EXPECT_EQ(traces[1].error, PlatformError::ModuleFailed);
  // Both traces requested reason 3, but the command's own request with 2 comes after them.
  EXPECT_EQ(state_->pendingFrame.reason, 2);
}

// A test extension answering the built-in delivery order: log, handler, modules for commands,
// then the kind's frame request; after a handler failure it stops exactly when the runtime is
// set to stop on errors. It counts the questions it was asked.
int gHostFlowQuestions = 0;
std::size_t builtinOrderHook(const void* request, std::size_t, void* answer, std::size_t capacity) {
  const auto* r = static_cast<const std::uint8_t*>(request);
  std::uint8_t* out = static_cast<std::uint8_t*>(answer);
  // Clearing the whole answer also supplies the zero that ends the program after the last step
  // written.
  std::memset(out, 0, capacity);
  // The same hook gets both kinds of request, so the kind byte must be looked at before the rest
  // is read.
  const std::uint32_t kind = r[kHostFlowKindAt];
  if (kind == static_cast<std::uint32_t>(HostFlowKind::hostFlowDecision)) {
    ++gHostFlowQuestions;
    out[0] = r[kHostFlowFlagAt];  // question 2: abort when the runtime stops on errors
    return 64;
  }
  const auto event = static_cast<RuntimeEventKind>(r[kHostFlowWordAt]);
  std::size_t n = 0;
  // Step 4 logs the event and 5 calls the handler; 1 offers it to the modules, and 2 and 3 request
  // a frame with that reason.
  out[n++] = 4;
  out[n++] = 5;
  if (event == RuntimeEventKind::command) out[n++] = 1;
  if (event == RuntimeEventKind::command || event == RuntimeEventKind::shortcut ||
      event == RuntimeEventKind::canvas_widget_context_menu || event == RuntimeEventKind::canvas_widget_context_menu_request)
    out[n++] = 2;
  if (event == RuntimeEventKind::appearance_changed || event == RuntimeEventKind::window_closed) out[n++] = 3;
  return 64;
}

TEST_F(DeliveryTest, AHookAnsweringTheBuiltinOrderDeliversAsTheBuiltinRoad) {
  // Static so that the module's lambda, which cannot capture, is able to reach it.
  static std::vector<std::string> modules;
  state_->modules[0] = ExtensionModule{Text("m0"), nullptr, [](void*, void*, const CommandInvocation* c) noexcept {
                                         modules.push_back(std::string(c->commandId.view()));
                                         return PlatformError::Success;
                                       }};
  state_->moduleCount = 1;
  state_->modulesInstalled = true;
  struct Outcome {
    PlatformError result;
    std::vector<std::pair<std::string, std::string>> log;
    std::vector<std::string> traces;
    std::vector<std::string> modules;
    std::size_t handled;
    PendingFrame frame;
  };
  // Delivers one event on one road from a fresh start: whatever goes into an Outcome is reset
  // first, so the second run carries nothing over from the first. dispatchErrors keeps growing and
  // is not compared.
  const auto deliver = [&](HostFlowHook hook, const RuntimeEvent& event, PlatformError answer, bool stop) {
    log_.records.clear();
    handler_.events.clear();
    modules.clear();
    state_->traceCount = 0;
    state_->pendingFrame = PendingFrame{0, 0};
    state_->stopOnDispatchError = stop;
    handler_.answer = answer;
    // Works on a copy, so the hook does not stay in descriptor_ for the next run.
    HostDescriptor d = descriptor_;
    d.hostFlowHook = hook;
    // Values in braces are evaluated from left to right, so the event is delivered before the log,
    // modules, handled count and frame are read. The traces start empty and are filled in below.
    Outcome o{emitRuntimeEvent(*state_, d, event), log_.records, {}, modules, handler_.events.size(), state_->pendingFrame};
    for (std::size_t i = 0; i < state_->traceCount; ++i)
      o.traces.emplace_back(state_->traces[i].name, state_->traces[i].nameLength);
    return o;
  };
  RuntimeEvent command = makeRuntimeEvent(RuntimeEventKind::command);
  command.payload.command.commandId = Text("app.check-for-updates");
  RuntimeEvent stop = makeRuntimeEvent(RuntimeEventKind::lifecycle);
  // Phase 5 is one of those named "stop".
  stop.payload.lifecycle.phase = 5;
  const RuntimeEvent events[] = {command, stop, makeRuntimeEvent(RuntimeEventKind::appearance_changed),
                                 makeRuntimeEvent(RuntimeEventKind::timer),
                                 makeRuntimeEvent(RuntimeEventKind::canvas_widget_context_menu_request),
                                 makeRuntimeEvent(RuntimeEventKind::window_closed)};
  // Six events, two handler answers and two settings give 24 combinations, each run on both roads.
  for (const RuntimeEvent& event : events) {
    for (const PlatformError answer : {PlatformError::Success, PlatformError::CallbackFailed}) {
      for (const bool stopOnError : {false, true}) {
        SCOPED_TRACE(std::string(runtimeEventName(event)) + " " + std::to_string(int(answer)) + " " +
                     std::to_string(stopOnError));
        gHostFlowQuestions = 0;
        const Outcome builtin = deliver(nullptr, event, answer, stopOnError);
        const Outcome hooked = deliver(builtinOrderHook, event, answer, stopOnError);
        EXPECT_EQ(hooked.result, builtin.result);
        EXPECT_EQ(hooked.log, builtin.log);
        EXPECT_EQ(hooked.traces, builtin.traces);
        EXPECT_EQ(hooked.modules, builtin.modules);
        EXPECT_EQ(hooked.handled, builtin.handled);
        EXPECT_EQ(hooked.frame.pending, builtin.frame.pending);
        EXPECT_EQ(hooked.frame.reason, builtin.frame.reason);
        // Only the hooked run can raise the count. It asks once per failure, whether or not the
        // setting then stops the delivery.
        EXPECT_EQ(gHostFlowQuestions, failed(answer) ? 1 : 0);  // asked only after a failure
      }
    }
  }
  // The built-in road really differs by case: a command logs, reaches its module and asks for a frame.
  const Outcome c = deliver(builtinOrderHook, command, PlatformError::Success, false);
  EXPECT_EQ(c.log, (std::vector<std::pair<std::string, std::string>>{{"runtime.event", "app.check-for-updates"}}));
  EXPECT_EQ(c.modules, (std::vector<std::string>{"app.check-for-updates"}));
  EXPECT_EQ(c.frame.reason, 2);
}

TEST_F(DeliveryTest, TheDeliveryProgramIsFollowedAsAnswered) {
  // An empty program delivers nothing at all; one of only a frame request asks for the frame.
  static HostFlowAnswer program{};
  const HostFlowHook answering = [](const void*, std::size_t, void* answer, std::size_t) -> std::size_t {
    std::memcpy(answer, program.data(), program.size());
    return 64;
  };
  HostDescriptor hooked = descriptor_;
  hooked.hostFlowHook = answering;
  // The program is all zero at first, so the loop ends before its first step and the delivery
  // still reports success.
  EXPECT_EQ(emitRuntimeEvent(*state_, hooked, makeRuntimeEvent(RuntimeEventKind::timer)), PlatformError::Success);
  EXPECT_TRUE(handler_.events.empty());
  EXPECT_TRUE(log_.records.empty());
  EXPECT_EQ(state_->pendingFrame.pending, 0);
  program = HostFlowAnswer{3, 5, 5};  // a frame at level 3, then the handler twice
  EXPECT_EQ(emitRuntimeEvent(*state_, hooked, makeRuntimeEvent(RuntimeEventKind::timer)), PlatformError::Success);
  EXPECT_EQ(handler_.events.size(), 2u);
  // Step 4 is not in the program, so the handler runs without a "runtime.event" record.
  EXPECT_TRUE(log_.records.empty());
  EXPECT_EQ(state_->pendingFrame.reason, 3);
  // A handler failure with a decision of 1 ends the delivery at once, whatever the setting says.
  program = HostFlowAnswer{5, 4};
  handler_.events.clear();
  handler_.answer = PlatformError::CallbackFailed;
  // The setting would let the delivery go on; only the hook's decision stops it.
  state_->stopOnDispatchError = false;
  static const HostFlowHook stopping = [](const void* request, std::size_t, void* answer, std::size_t) -> std::size_t {
    const auto* r = static_cast<const std::uint8_t*>(request);
    // Writes the program for both kinds of request; for the question after a failure it is then
    // overwritten by a decision of 1.
    std::memcpy(answer, program.data(), program.size());
    if (r[kHostFlowKindAt] == static_cast<std::uint8_t>(HostFlowKind::hostFlowDecision)) {
      std::memset(answer, 0, 64);
      static_cast<std::uint8_t*>(answer)[0] = 1;
    }
    return 64;
  };
  hooked.hostFlowHook = stopping;
  EXPECT_EQ(emitRuntimeEvent(*state_, hooked, makeRuntimeEvent(RuntimeEventKind::timer)), PlatformError::CallbackFailed);
  // One call to the handler: its failure ended the program before step 4 was reached.
  EXPECT_EQ(handler_.events.size(), 1u);
  ASSERT_EQ(log_.records.size(), 1u);  // the dispatch error, no "runtime.event" after it
  EXPECT_EQ(log_.records[0].first, "dispatch.error");
}

TEST_F(DeliveryTest, ABrokenDeliveryProgramEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  HostDescriptor hooked = descriptor_;
  hooked.hostFlowHook = [](const void*, std::size_t, void* answer, std::size_t) -> std::size_t {
    std::memset(answer, 0, 64);
    static_cast<std::uint8_t*>(answer)[0] = 1;  // modules for a timer event
    return 64;
  };
  EXPECT_DEATH(emitRuntimeEvent(*state_, hooked, makeRuntimeEvent(RuntimeEventKind::timer)),
               "invalid compiled host flow result");
  // The hook leaves the answer unwritten and reports 32 bytes where the other hooks report 64. The
  // size message is expected, not the one about the result.
  hooked.hostFlowHook = [](const void*, std::size_t, void*, std::size_t) -> std::size_t { return 32; };
  EXPECT_DEATH(emitRuntimeEvent(*state_, hooked, makeRuntimeEvent(RuntimeEventKind::timer)),
               "invalid compiled host flow size");
}

TEST_F(DeliveryTest, TraceRingKeepsTheLastSixteenAndCutsNameAndDetail) {
  // One more than the ring holds, so event-1 has to make way.
  for (int i = 1; i <= 17; ++i) emitTraceRecord(*state_, "event-" + std::to_string(i), PlatformError::NoSpaceLeft, "d");
  std::size_t count = 0;
  const TraceRecord* traces = traceRecords(*state_, &count);
  ASSERT_EQ(count, 16u);
  EXPECT_EQ(std::string_view(traces[0].name, traces[0].nameLength), "event-2");
  EXPECT_EQ(std::string_view(traces[15].name, traces[15].nameLength), "event-17");
  // Counts every error, including the one whose trace has been dropped.
  EXPECT_EQ(state_->dispatchErrors, 17u);
  EXPECT_EQ(state_->pendingFrame.reason, 3);
  const std::string longName(100, 'n'), longDetail(100, 'd');
  emitTraceRecord(*state_, longName, PlatformError::OutOfMemory, longDetail);
  traces = traceRecords(*state_, &count);
  // The ring was full, so the new record again takes the last place, with the name cut from 100 to
  // 64 bytes and the detail to 48.
  EXPECT_EQ(std::string_view(traces[15].name, traces[15].nameLength), std::string(64, 'n'));
  EXPECT_EQ(std::string_view(traces[15].detail, traces[15].detailLength), std::string(48, 'd'));
  // The log gets all 100 bytes of the name; only the trace is cut.
  EXPECT_EQ(log_.records.back(), (std::pair<std::string, std::string>{"dispatch.error", longName}));
}

TEST_F(DeliveryTest, ObserverRecordsAreStampedAndRefusalsCounted) {
  const LogField fields[] = {logText("app", "Orvane")};
  // Read before the first record, so the later comparison shows that emitting it moved the stamp.
  const LogTimestamp before = state_->lastLogTimestamp;
  emitObserverRecord(*state_, "app.stop.failed", "CallbackFailed", fields, 1);
  ASSERT_EQ(log_.records.size(), 1u);
  EXPECT_EQ(log_.records[0].first, "app.stop.failed");
  EXPECT_EQ(log_.messages[0], "CallbackFailed");
  EXPECT_GT(state_->lastLogTimestamp, before);
  // The capture keeps refused records too, so "x" is in records although it also counts as
  // dropped.
  log_.answer = PlatformError::NoSpaceLeft;
  emitObserverRecord(*state_, "x", "", nullptr, 0);
  EXPECT_EQ(state_->droppedLogRecords, 1u);
  state_->options.logEnabled = false;
  emitObserverRecord(*state_, "y", "", nullptr, 0);
  // "x" is the second record. "y" came after logging was switched off and neither reached the sink
  // nor counted as a refusal.
  EXPECT_EQ(log_.records.size(), 2u);
  EXPECT_EQ(state_->droppedLogRecords, 1u);
}

TEST(CommandSegment, Rules) {
  // The cases hold views of these strings, so the strings are declared first and live to the end
  // of the test.
  const std::string ok128(128, 'x'), bad129(129, 'x');
  struct Case {
    std::string_view id;
    PlatformError want;
  };
  // 128 bytes is the longest accepted length and 129 the first refused. Three dots pass, since
  // only "." and ".." are ruled out. The last id needs its length spelled out, or the view would
  // end before the NUL.
  const Case cases[] = {{"app.check-for-updates", PlatformError::Success}, {ok128, PlatformError::Success},
                        {bad129, PlatformError::InvalidCommand},        {"", PlatformError::InvalidCommand},
                        {".", PlatformError::InvalidCommand},           {"..", PlatformError::InvalidCommand},
                        {"...", PlatformError::Success},                {"a/b", PlatformError::InvalidCommand},
                        {"a\\b", PlatformError::InvalidCommand},        {"a\rb", PlatformError::InvalidCommand},
                        {std::string_view("a\0", 2), PlatformError::InvalidCommand}};
  for (const Case& c : cases) EXPECT_EQ(validateCommandSegment(c.id), c.want) << c.id;
}

// Builds one live item with id 5 whose rows each differ in one respect that the command or
// actionability rules look at.
class TrayTest : public DeliveryTest {
 protected:
  void SetUp() override {
    // Must run first: it allocates state_, which the lines below write to.
    DeliveryTest::SetUp();
    StatusItemRecord& item = state_->statusItems[1];
    item.statusItemId = 5;
    item.live = true;
    auto row = [](StatusRow& r, std::uint32_t id, std::string_view command, bool disabled, bool visible, std::uint8_t kind) {
      r.itemId = id;
      std::memcpy(r.command, command.data(), command.size());
      r.commandLength = static_cast<std::uint8_t>(command.size());
      r.disabled = disabled;
      r.visible = visible;
      r.rowKind = kind;
    };
    row(item.rows[0], 1, "tray.open", false, true, 0);
    row(item.rows[1], 2, "", false, true, 0);  // carries its command in a sub-item
    item.rows[1].subItems[0] = StatusSubItem{20, false, "tray.first", 10, {}, 0, false};
    // This sub-item shares the id 2 with its row. The row's command is empty, so the text comes
    // from here, while the row still decides whether the item can be acted on.
    item.rows[1].subItems[1] = StatusSubItem{2, true, "tray.second", 11, {}, 0, false};
    item.rows[1].subItemCount = 2;
    // Rows 3, 4, 6 and 7 have kind 1, the disabled mark, no visibility and kind 4, in that order;
    // the first three must be refused and the last accepted.
    row(item.rows[2], 3, "tray.sep", false, true, 1);
    row(item.rows[3], 4, "tray.off", true, true, 0);
    row(item.rows[4], 6, "tray.hidden", false, false, 0);
    row(item.rows[5], 7, "tray.styled", false, true, 4);
    item.rowCount = 6;
    // Copied once the live item is complete, then marked dead and emptied of rows. A lookup that
    // ignored the live mark would stop here and find no command for any id.
    state_->statusItems[0] = item;  // a dead record with the same id comes first
    state_->statusItems[0].live = false;
    state_->statusItems[0].rowCount = 0;
    state_->statusItemCount = 2;
  }
};

TEST_F(TrayTest, CommandsAndActionability) {
  EXPECT_EQ(findStatusItem(*state_, 5), &state_->statusItems[1]);
  EXPECT_EQ(findStatusItem(*state_, 6), nullptr);
  EXPECT_EQ(statusItemCommand(*state_, 5, 1), "tray.open");
  EXPECT_EQ(statusItemCommand(*state_, 5, 2), "tray.second");
  // A disabled sub-item still has a command; statusItemCommand does not consider whether it can be
  // acted on.
  EXPECT_EQ(statusItemCommand(*state_, 5, 20), "tray.first");
  EXPECT_EQ(statusItemCommand(*state_, 5, 99), "tray.action");
  // No status item has the id 8, which gives the same fallback as an unknown menu item.
  EXPECT_EQ(statusItemCommand(*state_, 8, 1), "tray.action");
  EXPECT_TRUE(isStatusItemActionable(*state_, 5, 1));
  EXPECT_TRUE(isStatusItemActionable(*state_, 5, 2));  // the row decides
  EXPECT_FALSE(isStatusItemActionable(*state_, 5, 20));  // the sub-item is disabled
  EXPECT_FALSE(isStatusItemActionable(*state_, 5, 3));
  EXPECT_FALSE(isStatusItemActionable(*state_, 5, 4));
  // Row 6 is enabled but not visible, which is enough to refuse it.
  EXPECT_FALSE(isStatusItemActionable(*state_, 5, 6));
  // Kind 4 counts as 0 here, because that value is masked out before the comparison.
  EXPECT_TRUE(isStatusItemActionable(*state_, 5, 7));
  EXPECT_FALSE(isStatusItemActionable(*state_, 5, 99));
  EXPECT_FALSE(isStatusItemActionable(*state_, 8, 1));
}

}  // namespace
}  // namespace ui
