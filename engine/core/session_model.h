// A Session's model switch (settings group slot 2): the Session keeps its provider family,
// credential, base URL and wire mode; only the model name changes, and a new provider client is
// built for it and swapped in while the core is held in its settings state (5).
//
// setSessionModel's checks, in order: the Session, the gate (call state 3; a second facade call
// gives 3 "Session has an active facade call"), the poisoned flag, then the model: length 0 gives
// 1 "model is required" (the length is checked before the pointer), more than 1,048,576 bytes 10
// "model exceeds DuvadAvaz ABI v1 limit", a null pointer "invalid argument: InvalidArgument",
// invalid UTF-8 "invalid argument: InvalidUtf8".
//
// applySessionModel asks the checkpoint budget with the old and new model lengths first
// (CheckpointBudgetRequired, status 18, marks the Session and changes nothing else). The model
// already in use builds no provider but still stores the projected estimate and clears the
// checkpoint state. A new model takes effect for the next Run.
//
// The provider is never built or destroyed under the core lock; the settings state keeps Runs,
// compaction, snapshots and other settings calls out meanwhile (SessionBusy). The client borrows
// its texts, so the new one is made from the core's own credential, base URL and the model text
// the core keeps from then on.
//
// May throw std::bad_alloc; the entry table runs it through runEntry, which answers 2.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/core/duvadavaz_abi.h"
#include "engine/core/session.h"
#include "engine/support/errors.h"

namespace engine::core {

inline constexpr std::uint64_t kSessionModelMaxBytes = 0x100000;

// Settings group slot 2.
AbiStatus setSessionModel(Session* session, const std::uint8_t* model, std::uint64_t model_length,
                          AbiBuffer* out_error);

// The work behind setSessionModel once its arguments are checked; the caller holds the Session
// in a settings call. checkCheckpointBudget's errors; InvalidModel for an empty or invalid
// model; SessionBusy or InvalidSessionState from the core's claim; makeProvider's errors.
[[nodiscard]] std::expected<void, Error> applySessionModel(::Session& session, std::string_view model);

}  // namespace engine::core
