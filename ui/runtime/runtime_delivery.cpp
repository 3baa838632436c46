/*
 * Takes a runtime event to the application's handler and records what happens on the way.
 * emitRuntimeEvent chooses between two roads, the step program of a host-flow hook and the fixed
 * order of emitRuntimeEventDirect, and both are built from the same helpers for logging, handler,
 * modules and frame requests. A failing handler or module ends up in emitTraceRecord, which stores
 * a trace, logs it and requests a frame. The trace ring, the counters and the single pending frame
 * request are kept in RuntimeState, so the order of the steps decides which frame reason remains.
 */
#include "ui/runtime/runtime_delivery.h"

#include <algorithm>
#include <cstring>

#include "ui/runtime/host_flow.h"

namespace ui {
namespace {

// A name's position is its kind number, so the order must follow RuntimeEventKind; an entry
// inserted midway would rename the kinds after it.
constexpr std::string_view kRuntimeEventNames[] = {
    "lifecycle",
    "appearance_changed",
    "command",
    "shortcut",
    "timer",
    "effects_wake",
    "audio",
    "video",
    "files_dropped",
    "gpu_surface_frame",
    "gpu_surface_resized",
    "gpu_surface_input",
    "canvas_widget_pointer",
    "canvas_widget_keyboard",
    "canvas_widget_scroll",
    "canvas_widget_file_drop",
    "canvas_widget_drag",
    "canvas_widget_context_menu",
    "canvas_widget_context_menu_shown",
    "canvas_widget_context_menu_dismissed",
    "canvas_widget_context_menu_request",
    "canvas_widget_dismiss",
    "canvas_widget_context_press",
    "canvas_widget_resize",
    "canvas_widget_change",
    "window_closed",
    "automation_provenance",
};
constexpr std::size_t kRuntimeEventKindCount = std::size(kRuntimeEventNames);

std::string_view kindName(std::uint8_t kind) noexcept {
  // Only the low five bits count: 0x22 reads as 2, "command". The table has 27 names, so 27 to 31
  // become "unknown" instead of reading past its end.
  const unsigned k = kind & 0x1Fu;
  return k < kRuntimeEventKindCount ? kRuntimeEventNames[k] : std::string_view("unknown");
}

// The frame reason an event asks for after delivery; 0 for none.
std::uint8_t frameReasonAfter(RuntimeEventKind kind) noexcept {
  switch (kind) {
    case RuntimeEventKind::command:
    case RuntimeEventKind::shortcut:
    case RuntimeEventKind::canvas_widget_context_menu:
    case RuntimeEventKind::canvas_widget_context_menu_request:
      return 2;
    case RuntimeEventKind::appearance_changed:
    case RuntimeEventKind::window_closed:
      return 3;
    default:
      return 0;
  }
}

}  // namespace

std::string_view runtimeEventName(const RuntimeEvent& event) noexcept {
  switch (event.eventKind()) {
    case RuntimeEventKind::lifecycle: {
      static constexpr std::string_view kPhases[] = {"start", "activate", "deactivate", "frame"};
      // Only the low three bits count: phase 9 becomes 1, "activate", and 4 to 7 are all "stop".
      const std::uint64_t phase = event.payload.lifecycle.phase & 7u;
      return phase < 4 ? kPhases[phase] : std::string_view("stop");
    }
    case RuntimeEventKind::command:
      return event.payload.command.commandId.view();
    default:
      return kindName(event.kind);
  }
}

// Names a command by its kind, not its id, so a handler failing on "app.open" is traced as
// "command".
std::string_view runtimeEventFailureName(const RuntimeEvent& event) noexcept { return kindName(event.kind); }

void requestRuntimeFrame(RuntimeState& state, std::uint8_t reason) noexcept {
  // The newer reason replaces the older without comparing them: a request with 3 followed by one
  // with 2 leaves 2.
  state.pendingFrame.reason = reason;
  state.pendingFrame.pending = 1;
}

void emitRuntimeLog(RuntimeState& state, LogRecord& record) noexcept {
  if (!state.options.logEnabled || state.options.logSink.write == nullptr) return;
  record.timestamp = static_cast<LogTimestamp>(wallClockNs());
  // Set before the write, so it advances even when the sink refuses the record.
  state.lastLogTimestamp = record.timestamp;
  // A refusal is only counted. Reporting it through emitTraceRecord would log again into the same
  // sink and, with a sink that keeps failing, would not end.
  if (failed(state.options.logSink.write(state.options.logSink.context, &record))) ++state.droppedLogRecords;
}

void emitObserverRecord(RuntimeState& state, std::string_view name, std::string_view message,
                        const LogField* fields, std::size_t fieldCount) noexcept {
  LogRecord record{};
  record.name = Text(name);
  // A view without data becomes an empty string, so the sink is not given a null message pointer.
  record.message = Text(message.data() == nullptr ? "" : message.data(), message.size());
  // Only the pointer is stored; the fields must stay alive until this call returns.
  record.fields = fields;
  record.fieldCount = fieldCount;
  record.level = static_cast<std::uint8_t>(LogLevel::info);
  record.kind = static_cast<std::uint8_t>(LogKind::event);
  emitRuntimeLog(state, record);
}

void emitTraceRecord(RuntimeState& state, std::string_view name, PlatformError error,
                     std::string_view detail) noexcept {
  ++state.dispatchErrors;
  TraceRecord record{};
  // Capped before the cast, since a larger unsigned value would turn negative.
  record.timestampNs = static_cast<std::int64_t>(std::min<std::uint64_t>(wallClockNs(), INT64_MAX));
  record.error = error;
  record.errorName = platformErrorName(error);
  const std::size_t nameLength = std::min<std::size_t>(name.size(), sizeof record.name);
  std::memcpy(record.name, name.data(), nameLength);
  record.nameLength = static_cast<std::uint8_t>(nameLength);
  const std::size_t detailLength = std::min<std::size_t>(detail.size(), sizeof record.detail);
  // callEventHandler passes an empty view whose data pointer is null, and that pointer must not
  // reach memcpy.
  if (detailLength != 0) std::memcpy(record.detail, detail.data(), detailLength);
  record.detailLength = static_cast<std::uint8_t>(detailLength);
  if (state.traceCount < kTraceRingCapacity) {
    state.traces[state.traceCount++] = record;
  } else {
    // Shifting 15 records down drops the oldest and keeps the array in order, so traceRecords can
    // hand it out as it is. With event-1 to event-16 stored, adding event-17 leaves event-2 to
    // event-17. The ranges overlap, hence memmove.
    std::memmove(&state.traces[0], &state.traces[1], sizeof(TraceRecord) * (kTraceRingCapacity - 1));
    state.traces[kTraceRingCapacity - 1] = record;
  }
  // Uses the uncut name: the log shows it whole even where the trace keeps 64 bytes of it.
  const LogField event = logText("event", name);
  LogRecord log{};
  log.name = Text("dispatch.error");
  log.message = Text(record.errorName);
  log.fields = &event;
  log.fieldCount = 1;
  log.level = static_cast<std::uint8_t>(LogLevel::err);
  log.kind = static_cast<std::uint8_t>(LogKind::event);
  emitRuntimeLog(state, log);
  requestRuntimeFrame(state, 3);
}

const TraceRecord* traceRecords(const RuntimeState& state, std::size_t* count) noexcept {
  *count = state.traceCount;
  // Points into the state itself, so the next emitTraceRecord can change what the caller sees.
  return state.traces;
}

namespace {

void logRuntimeEvent(RuntimeState& state, const RuntimeEvent& event) noexcept {
  if (!state.options.logEnabled) return;  // every event passes here: nothing is built for a log that is off
  const LogField field = logText("event", runtimeEventName(event));
  LogRecord record{};
  record.name = Text("runtime.event");
  record.message = Text("", 0);
  record.fields = &field;
  record.fieldCount = 1;
  record.level = static_cast<std::uint8_t>(LogLevel::info);
  record.kind = static_cast<std::uint8_t>(LogKind::event);
  emitRuntimeLog(state, record);
}

// Calls the application's handler; a failure is reported under the kind's failure name and
// returned (the caller decides whether it ends the delivery).
PlatformError callEventHandler(RuntimeState& state, const HostDescriptor& descriptor,
                               const RuntimeEvent& event) noexcept {
  // Having no handler counts as success, so the steps after it still take place.
  if (descriptor.eventHandler == nullptr) return PlatformError::Success;
  const PlatformError e = descriptor.eventHandler(descriptor.context, &state, &event);
  if (failed(e)) emitTraceRecord(state, runtimeEventFailureName(event), e, std::string_view());
  return e;
}

void offerToModules(RuntimeState& state, const RuntimeEvent& event) noexcept {
  // Events other than commands are turned away here, which lets emitRuntimeEventDirect call this
  // without looking at the kind.
  if (event.eventKind() != RuntimeEventKind::command || !state.modulesInstalled) return;
  for (std::size_t i = 0; i < state.moduleCount && i < kMaxExtensionModules; ++i) {
    const ExtensionModule& module = state.modules[i];
    if (module.onCommand == nullptr) continue;
    if (failed(module.onCommand(module.context, state.moduleServices, &event.payload.command))) {
      emitTraceRecord(state, "extension.command", PlatformError::ModuleFailed, std::string_view());
      // The first failing module keeps the command from the modules behind it. The delivery's
      // result is unaffected, because the failure is only traced, and as ModuleFailed instead of
      // the module's own error.
      break;
    }
  }
}

// The extension road: the hook's delivery program, step by step. After a handler failure the
// hook decides whether it ends the delivery.
PlatformError runDeliveryProgram(RuntimeState& state, const HostDescriptor& descriptor,
                                 const RuntimeEvent& event) noexcept {
  HostFlowInput input;
  input.word = static_cast<std::uint16_t>(event.eventKind());
  input.flag = state.stopOnDispatchError ? 1 : 0;
  HostFlowAnswer program;  // the exchange writes every byte
  runHostFlow(program, descriptor.hostFlowHook, HostFlowKind::deliveryProgram, input);
  // A zero byte ends the program and the step limit ends one without a zero. For example 3, 5, 5
  // requests a frame with reason 3 and calls the handler twice, and nothing is logged as
  // "runtime.event".
  for (std::size_t i = 0; i < kHostFlowDeliverySteps && program[i] != 0; ++i) {
    switch (static_cast<DeliveryStep>(program[i])) {
      case DeliveryStep::offerToModules: offerToModules(state, event); break;
      case DeliveryStep::frameLevel2: requestRuntimeFrame(state, 2); break;
      case DeliveryStep::frameLevel3: requestRuntimeFrame(state, 3); break;
      case DeliveryStep::logRuntimeEvent: logRuntimeEvent(state, event); break;
      case DeliveryStep::callHandler: {
        const PlatformError e = callEventHandler(state, descriptor, event);
        if (!failed(e)) break;
        HostFlowInput question;
        question.word = static_cast<std::uint16_t>(HostFlowQuestion::failureAborts);
        // The runtime's own setting is passed along for the hook to consider; it does not decide
        // anything on this road.
        question.flag = state.stopOnDispatchError ? 1 : 0;
        question.values[1] = static_cast<std::uint16_t>(e);
        // A separate buffer, because the steps still to run are read from program.
        HostFlowAnswer decision{};
        runHostFlow(decision, descriptor.hostFlowHook, HostFlowKind::hostFlowDecision, question);
        // A non-zero first byte drops the remaining steps and returns the handler's error; zero
        // carries on with the next step.
        if (decision[0] != 0) return e;
        break;
      }
    }
  }
  return PlatformError::Success;
}

}  // namespace

PlatformError emitRuntimeEventDirect(RuntimeState& state, const HostDescriptor& descriptor,
                                     const RuntimeEvent& event) noexcept {
  // Logged before the handler runs, so a "dispatch.error" record follows the event it belongs to.
  logRuntimeEvent(state, event);
  const PlatformError e = callEventHandler(state, descriptor, event);
  // Leaving here skips the modules and the kind's own frame request; the request with reason 3
  // made by the trace remains.
  if (failed(e) && state.stopOnDispatchError) return e;
  offerToModules(state, event);
  // Comes last, so its reason wins: a command whose handler failed goes from the trace's 3 to 2.
  if (const std::uint8_t reason = frameReasonAfter(event.eventKind()); reason != 0) requestRuntimeFrame(state, reason);
  return PlatformError::Success;
}

PlatformError emitRuntimeEvent(RuntimeState& state, const HostDescriptor& descriptor,
                               const RuntimeEvent& event) noexcept {
  if (descriptor.hostFlowHook != nullptr) return runDeliveryProgram(state, descriptor, event);
  return emitRuntimeEventDirect(state, descriptor, event);
}

}  // namespace ui
