// The Workbench step and the projection of run events.
//
// runWorkbenchStep runs on the UI thread on every application wake: it drains the host's
// run-event intake into the live Run records of the Workbench (assistant text by output
// segment, tool rows with their file references, file changes with their diffs, usage, the
// Run's activity and the task's context records), marks the completions the workers published,
// drains again, absorbs the finished Runs, persists, and runs the application pump.
//
// The projection enforces the engine's output-segment contract and the state's limits. An event
// that breaks the contract or does not fit ends the projection of its Run: the Run gets a forced
// completion (dependency_contract_failure for a segment fault, consumer_rejected otherwise),
// which overrides what its worker publishes, and the Task Session is asked to abort the Run.
// Every text that enters the state is charged to the byte budget and masked against the task's
// binding secret; streamed text is masked as it arrives, holding back a tail that may be the
// start of a secret split across two chunks.
//
// Activity records (RunActivity): kind 5 "executing_tools" keeps the number of running rows in
// data[0] with data[1] = 1 when a number is shown; kind 6 "retrying_provider" keeps delay,
// attempt and maximum in data[0..2] with data[3] holding their present bits (1, 2, 4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/base/errors.h"
#include "app/stores/workbench.h"
#include "app/tasks/documents/run_events.h"
#include "app/tasks/runtime/run_event_intake.h"

namespace app {

// One Workbench step (UI thread).
void runWorkbenchStep(Workbench& workbench) noexcept;

// Takes in at once the completion that a refused start published for its Run, as the step's next
// pass would, so that the save made before the refusal is answered writes the Run ended rather
// than still running with no operation left behind it. The start has already cleared the task's
// operation and moved the task to the top of the recent list. Does nothing unless the task has
// the Run and its completion is published and not yet taken in.
void takeInRefusedRunStart(Workbench& workbench, TaskSlot& task, std::uint64_t runId) noexcept;

// Drains the intake of workbench.sessionHost until it is empty; the first error of the call goes
// into `firstError` when it is 0. The events that ask for a save are saved together, once, at
// the end of the call (runWorkbenchStep saves once for its whole step).
void projectRunEvents(Workbench& workbench, std::uint16_t& firstError) noexcept;

// Projects one taken event (routing, effect, outcome). Answers the event's error or 0.
std::uint16_t projectRunEvent(Workbench& workbench, const RunEventQueueItem& item) noexcept;

// (ms, 1) when the function exists, reads valid and 1 <= ms <= 8,640,000,000,000,000; (0, 0)
// otherwise.
[[nodiscard]] WorkbenchClockReading readWallClockMs(void* context,
                                                    WorkbenchClockReading (*clock)(void*) noexcept) noexcept;

// What masking does with an occurrence near the end of a buffer whose mask the next appended
// bytes could still change (a secret whose end repeats its beginning: "aba" in "abab" grows to
// "ababa"). kHold leaves it unmasked and unscanned, so the buffer ends masked as the whole text
// would be; only for texts that nothing stores or shows unmasked until they are masked again.
// kCommit masks it now.
enum class TailOverlaps : std::uint8_t { kHold, kCommit };

// Masks, in place, the not yet scanned part of `buffer` against `secret` (each match becomes at
// most three '*'), leaving unscanned a tail that could begin the secret, and with kHold an
// occurrence whose mask may still grow. True when anything was masked.
bool maskBufferTail(ScannedBuffer& buffer, std::string_view secret, TailOverlaps overlaps = TailOverlaps::kHold) noexcept;

// The display path of a file locator relative to the task's workspace root, "/" between its
// components: a workspace_path (tag 0) of 1 to 4,096 bytes not beginning with "/", whose
// components are neither empty, "." nor ".." and hold no ":" or zero byte; an absolute_path
// (tag 1) that begins with the root (byte for byte, without the root's trailing "/") followed by
// "/", its rest read as a workspace_path. A uri (tag 2) and every failed test give none.
[[nodiscard]] std::optional<std::string_view> workspaceRelativePath(std::uint8_t tag, std::string_view locator,
                                                                    std::string_view workspaceRoot,
                                                                    char (&out)[4096]) noexcept;

// The present row whose key is the SHA-256 of `callId`.
[[nodiscard]] ToolRow* findToolRow(RunSlot& run, std::string_view callId) noexcept;

// Frees everything the projection and the history keep for a live Run (assistant text,
// commentary ends, tool rows, file changes and the streaming buffers), refunding the budget.
void releaseProjectedRun(Workbench& workbench, RunSlot& run) noexcept;

}  // namespace app
