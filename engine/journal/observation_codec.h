// The tool observation record of the journal: one record of sixteen kinds, its JSON writer and
// its strict typed decoder.
//
// ToolObservationRecord holds one kind's record; its variant index is the kind's tag. The two
// dispatch kinds are the tool executor's own types (engine/tools/core/observation_record.h);
// the fourteen gate kinds are in gate_records.h. writeToolObservationEvent appends the record
// as compact JSON: an object whose one key is the kind's name, holding the kind's fields in
// written order; every optional value is written as null; words, never numbers; texts that
// are not valid UTF-8 as arrays of byte values; digests exactly as stored.
//
// decodeToolObservationRecord reads such an object back under the journal's reading rules: an
// unknown or repeated key, an absent key without a default, a value of the wrong form, an
// integer outside its width (7.5 is not an integer; "7" and 7.0 are), a word outside its list
// or a digest not 64 bytes long refuses the record with InvalidRecord. Whatever the writer
// produces, the decoder accepts and gives back equal. Pure; safe on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "engine/journal/gate_records.h"
#include "engine/support/errors.h"
#include "engine/tools/core/observation_record.h"
#include "platform/json/document.h"
#include "platform/json/value.h"

namespace engine::journal {

enum class ToolObservationKind : std::uint8_t {
  SystemOneDecision = 0,
  RequirementLedger = 1,
  DeliveryCadence = 2,
  ProgressUpdates = 3,
  StallGate = 4,
  CheckGate = 5,
  TestIntegrity = 6,
  VerificationFinalGate = 7,
  RuleBoundsOverflow = 8,
  TestWeakeningCandidate = 9,
  RuleCoverageGap = 10,
  RuleFilter = 11,
  FormalDecision = 12,
  FormalDecisionBatch = 13,
  DispatchStarted = 14,
  DispatchFinished = 15,
};
inline constexpr std::size_t kToolObservationKindCount = 16;

// Alternatives in tag order: index() == the kind's tag.
using ToolObservationPayload =
    std::variant<SystemOneDecisionRecord, RequirementLedgerRecord, DeliveryCadenceRecord, ProgressUpdatesRecord,
                 StallGateRecord, CheckGateRecord, TestIntegrityRecord, VerificationFinalGateRecord,
                 RuleBoundsOverflowRecord, TestWeakeningCandidateRecord, RuleCoverageGapRecord, RuleFilterRecord,
                 FormalDecisionRecord, FormalDecisionBatchRecord, tools::DispatchStarted, tools::DispatchFinished>;

struct ToolObservationRecord {
  ToolObservationPayload record;
  [[nodiscard]] ToolObservationKind kind() const noexcept {
    return static_cast<ToolObservationKind>(record.index());
  }
};

// The kind's name, which is also its key in JSON ("dispatch_started"); "" outside 0..15.
[[nodiscard]] std::string_view gateRecordKindName(ToolObservationKind kind) noexcept;
// The schema text the kind's producers currently write.
[[nodiscard]] std::string_view currentSchemaVersion(ToolObservationKind kind) noexcept;

// Appends the record's JSON object (the value of "tool_observation").
void writeToolObservationEvent(std::string& out, const ToolObservationRecord& record);
// The same, as a new text: the body handed to the Run's tool observation callback.
[[nodiscard]] std::string toolObservationBody(const ToolObservationRecord& record);
// The executor's dispatch record in its journal form (kind 14 or 15 by its kind).
[[nodiscard]] ToolObservationRecord toolObservationOf(const tools::ObservationRecord& record);

// Value writers, each appending one JSON value.
void writeFileTargetState(std::string& out, tools::FileTargetState value);
void writeDispatchOrigin(std::string& out, tools::DispatchOrigin value);
void writeDecisionPhase(std::string& out, DecisionPhase value);
void writeActuation(std::string& out, Actuation value);
void writeDecisionResult(std::string& out, DecisionResult value);
void writeReplayClass(std::string& out, const tools::ReplayClass& value);
void writeFileMutationEffect(std::string& out, const tools::FileMutationEffect& value);
void writeFileMutation(std::string& out, const tools::FileMutation& value);

// Strict decoders; InvalidRecord for any breach of the reading rules.
[[nodiscard]] std::expected<ToolObservationRecord, Error> decodeToolObservationRecord(
    const platform::json::Value& body);
[[nodiscard]] std::expected<ToolObservationRecord, Error> decodeToolObservationRecord(
    const platform::json::Node& body);
// Parses the text first (a malformed text is InvalidRecord too).
[[nodiscard]] std::expected<ToolObservationRecord, Error> decodeToolObservationText(std::string_view body);

// Words of the dispatch vocabularies, in tag order.
namespace dispatch_words {
inline constexpr std::string_view kOrigin[] = {"authoritative", "speculative_prefetch"};
inline constexpr std::string_view kFileTargetState[] = {"unobserved", "missing", "regular_existing",
                                                        "other_existing", "unavailable"};
inline constexpr std::string_view kOutcome[] = {"succeeded",   "tool_error",    "pending",
                                                "host_failed", "host_rejected", "host_fatal"};
inline constexpr std::string_view kReplay[] = {"never", "read_only", "idempotent", "reobservable"};
inline constexpr std::string_view kReobservableKind[] = {"file_target", "host_resource"};
inline constexpr std::string_view kBeforeState[] = {"missing", "known", "unknown"};
inline constexpr std::string_view kChange[] = {"changed", "unchanged", "unknown"};
inline constexpr std::string_view kReobservationState[] = {"matched", "mismatched", "unavailable"};
}  // namespace dispatch_words

}  // namespace engine::journal
