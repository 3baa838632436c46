// Delivery from the runtime to the application and to its diagnostics, on the UI thread:
//
// - emitRuntimeEvent / emitRuntimeEventDirect: one runtime event to the descriptor's
//   eventHandler, with its "runtime.event" log record, the trace of a handler failure, the offer
//   of a command to the extension modules and the frame request some kinds call for.
// - emitTraceRecord: one dispatch error into the ring of the last 16 (the oldest is dropped),
//   with its "dispatch.error" log record and a frame request with reason 3.
// - emitObserverRecord and emitRuntimeLog: info records through the runtime's log sink, stamped
//   with the wall clock; a refused record counts in droppedLogRecords.
//
// Nothing here ends the process or allocates.
#pragma once

#include <cstddef>
#include <string_view>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/log.h"
#include "ui/runtime/runtime_event.h"
#include "ui/runtime/runtime_state.h"

namespace ui {

// The built-in delivery: log, handler (a failure is traced and answered only while
// stopOnDispatchError is set), then the after-delivery actions: a command is offered to the
// installed modules (a module failure is traced as "extension.command"), and commands,
// shortcuts, canvas_widget_context_menu and canvas_widget_context_menu_request request a frame
// with reason 2, appearance_changed and window_closed with reason 3.
PlatformError emitRuntimeEventDirect(RuntimeState& state, const HostDescriptor& descriptor,
                                     const RuntimeEvent& event) noexcept;
// The same contract for the extension road: with a host-flow hook the delivery program comes
// from it (its codes, and whether a handler failure aborts).
PlatformError emitRuntimeEvent(RuntimeState& state, const HostDescriptor& descriptor,
                               const RuntimeEvent& event) noexcept;

// Appends a trace record: name cut to 64 bytes, detail to 48; counts a dispatch error.
void emitTraceRecord(RuntimeState& state, std::string_view name, PlatformError error,
                     std::string_view detail) noexcept;
// The trace records in order, oldest first.
const TraceRecord* traceRecords(const RuntimeState& state, std::size_t* count) noexcept;

// An info event record with the given name, message and fields, when the log sink is enabled.
void emitObserverRecord(RuntimeState& state, std::string_view name, std::string_view message,
                        const LogField* fields, std::size_t fieldCount) noexcept;
// Any record through the runtime's sink: stamps it (and lastLogTimestamp) with the wall clock
// and counts a refusal. Does nothing without an enabled sink.
void emitRuntimeLog(RuntimeState& state, LogRecord& record) noexcept;

// Sets the pending frame request with its reason.
void requestRuntimeFrame(RuntimeState& state, std::uint8_t reason) noexcept;

}  // namespace ui
