// The Run's notice sink: turns the turn loop's status notices into run events and keeps the
// Session's run-state record (phase, turn, tool_calls, tools in flight) current.
//
// The text Run driver installs it in the Session core when a Run is admitted; the core's host
// event path calls it for every notice of the Run, from whichever thread raised it.
//
// Notice kinds (RunStatusNotice::kind) and what each does:
//
//   | kind  | event                           | run state                                   |
//   |-------|---------------------------------|---------------------------------------------|
//   | 0     | text_chunk (with a text)        | without a payload (a host request ended):   |
//   |       |                                 |   as kind 7                                 |
//   | 1     | thinking_chunk                  |                                             |
//   | 2     |                                 | generating, when no tool is in flight       |
//   | 3     | tool_start                      | the call added to the tools in flight;      |
//   |       |                                 |   executing_tools                           |
//   | 6     | progress (also the turn start)  | turn and tool_calls updated                 |
//   | 7     |                                 | executing_tools, or generating with none    |
//   |       |                                 |   in flight                                 |
//   | 8     | tool_result                     | the call removed; generating when none left |
//   | 9     | file_changes                    |                                             |
//   | 10    | usage                           |                                             |
//   | 13,14 | tool_progress                   |                                             |
//   | 15    | context_warning                 |                                             |
//   | 16    | auto_compact                    |                                             |
//   | 18    | retry_notice                    | retrying                                    |
//   | 21,22 | output_segment_begin / _end     |                                             |
//   | 23    |                                 | waiting_ui                                  |
//   | 27    |                                 | turn and tool_calls updated                 |
//   | 28    | stream_done                     |                                             |
//   | 30    |                                 | compacting                                  |
//   | 31    |                                 | generating                                  |
//   | 36    | permission_provenance           |                                             |
//   | 37    |                                 | finalizing                                  |
//
// Every other kind changes nothing. A phase change, or a changed turn or tool_calls, sends
// run_state after the notice's own event. A notice for a run id other than the record's resets
// the record for that run and sends its run_state first. The tracking of tools in flight stops
// for the Run once more than 64 were in flight at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/core/duvadavaz_abi.h"
#include "engine/run/run_status.h"

namespace engine::core {

// False when a delivery failed (the callback status is then set and the Run is being stopped);
// the caller ends its handling of the notice.
[[nodiscard]] bool runNoticeSink(::Session& session, std::string_view sessionId, std::uint64_t runId,
                                 const run::RunStatusNotice& notice) noexcept;

// The same with the Session as an untyped context, for a core's notice-sink slot.
[[nodiscard]] bool runNoticeSinkOp(void* session, std::string_view sessionId, std::uint64_t runId,
                                   const run::RunStatusNotice& notice) noexcept;

}  // namespace engine::core
