// The replay of tool observation records, and of dispatch_finished in particular.
//
// The records arrive decoded by the strict reader of observation_codec.h; replayObservation
// dispatches each kind to its replay step: rule filters and formal decisions (replay_gates.h),
// decision batches and dispatch starts (replay_dispatch.h), dispatch finishes (here). The gate
// and judge records of the other kinds need nothing beyond their strict reading.
//
// replayDispatchFinished checks a finished dispatch against its start (once, same identity),
// its post-phase rule filter, and the formal decisions taken for it.
#pragma once

#include <expected>
#include <string_view>

#include "engine/journal/observation_codec.h"
#include "engine/journal/replay_state.h"
#include "engine/support/errors.h"

namespace engine::journal {

inline constexpr std::string_view kToolObservationSchemaV2 = tools::kToolObservationSchema;
inline constexpr std::string_view kToolObservationSchemaV1 = "quarniks-tool-observation-v1";

// The read-back's body reader: the strict decoder of observation_codec.h, with the kind's tag.
struct DecodedBody {
  ToolObservationKind tag{};
  ToolObservationRecord record;
};
[[nodiscard]] std::expected<DecodedBody, Error> decodeToolObservationBody(const platform::json::Value& body);

// InvalidRecord when the record breaks a replay rule; OutOfMemory passed through. dispatchKey,
// when given, is digestText of a dispatch record's id, already worked out by the caller.
[[nodiscard]] std::expected<void, Error> replayObservation(ReplayState& state, const ToolObservationRecord& record,
                                                           const JournalKey* dispatchKey = nullptr);

[[nodiscard]] std::expected<void, Error> replayDispatchFinished(ReplayState& state,
                                                                const tools::DispatchFinished& record,
                                                                const JournalKey* dispatchKey = nullptr);

// The identity of a dispatch record: digests of its two names, origin and depth.
template <class Record>
[[nodiscard]] DispatchIdentity dispatchIdentityOf(const Record& record) {
  return {digestRecurringText(record.requestedName), digestRecurringText(record.dispatchedName),
          static_cast<std::uint8_t>(record.origin), record.agentDepth};
}

}  // namespace engine::journal
