// The three engine callbacks of every Task Session, with the slot as their user data, and the
// UI side's copy of a pending host request.
//
// The engine calls them on the Run's worker thread, inside startRun. They never touch the
// Workbench: run events are parsed and queued in the host's run-event intake, and a host request
// is parked in the slot, where the UI thread answers it while the worker waits. Whatever goes
// wrong is reported to the engine by the return value and recorded once in the slot as the
// Run's end cause (kind 1 permission required, 2 host-request failure, 3 event pipeline, 4 a lost
// wake), which the Run worker turns into the Run's stop reason. A callback enters only while the
// Run worker has the engine call active, only for the slot's session and current Run, and only
// while the slot's gate is open; a callback that does not fit breaks the Run.
#pragma once

#include <cstdint>

#include "app/tasks/runtime/session_slot.h"
#include "engine/core/duvadavaz_abi.h"

namespace app {

// 0 accepted (queued, or dropped as a file_changes event that does not fit), 1 refused.
[[nodiscard]] std::uint32_t onRunEvent(void* slot, const RunEventHeaderV1* identity, const std::uint8_t* document,
                                       std::uint64_t length) noexcept;
// The engine's form: a C bool, non-zero accepts.
std::uint8_t onRunEventCallback(void* slot, const RunEventHeaderV1* identity, const std::uint8_t* document,
                                std::uint64_t length) noexcept;

// 0 answered (the answer is in `answer` and the engine's until it gives it back), 1 not answered,
// 2 failed; `answer` is cleared first.
std::uint32_t onHostRequest(void* slot, const HostRequestV1* identity, const std::uint8_t* document,
                            std::uint64_t length, HostReplyV1* answer) noexcept;
void releaseEngineBuffer(void* slot, HostReplyV1* buffer) noexcept;

// The callbacks record handed to createSession for a slot.
[[nodiscard]] SessionCallbacks sessionCallbacksFor(TaskSessionSlot& slot) noexcept;

struct PendingHostRequestCopy {
  std::uint64_t slotSerial = 0;
  std::uint64_t runId = 0;
  std::uint64_t sequence = 0;  // the request id the UI shows and answers with
  char* document = nullptr;
  std::uint64_t length = 0;
  const StateAllocator* allocator = nullptr;
  std::uint16_t error = 0;
};
// NoPendingUiRequest, StaleUiResponse (answered, not yet taken back) or OutOfMemory.
[[nodiscard]] PendingHostRequestCopy copyPendingHostRequest(TaskSessionSlot& slot, const StateAllocator& allocator) noexcept;
void freePendingHostRequestCopy(PendingHostRequestCopy& copy) noexcept;

}  // namespace app
