// The run-end gate records: at the end of every run, one record per gate (verification final
// gate, requirement ledger, check gate, test integrity, delivery cadence, stall gate, progress
// updates, always in this order) offered to the run's tool-observation sink.
//
// The seven records are made when the run is set up (their schema texts and the check gate's
// digest are the only memory they own) and only filled when the run ends, so emitting them
// allocates nothing: the records reach the sink on an out-of-memory exit as on any other. Each
// fill reads the gate's state at the end of the run; a record is offered once, and the sink's
// answer changes nothing.
//
// The fills are plain functions of the gates' states; the run's sequence, with the final
// test-integrity scan, the report for the host and the summary log lines, is run finalization's
// (emitRunEndGateRecords). Everything runs on the run's thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/context/host_check.h"
#include "engine/context/test_commands.h"
#include "engine/journal/observation_codec.h"
#include "engine/loop/run_nudges.h"
#include "engine/loop/run_options.h"
#include "engine/run/requirement_ledger.h"
#include "engine/run/stall_gate.h"
#include "engine/run/test_integrity.h"
#include "engine/support/errors.h"

namespace engine::loop {

// Slots of RunEndGateRecords, in the order the records are offered.
enum class RunEndRecord : std::uint8_t {
  VerificationFinalGate = 0,
  RequirementLedger = 1,
  CheckGate = 2,
  TestIntegrity = 3,
  DeliveryCadence = 4,
  StallGate = 5,
  ProgressUpdates = 6,
};
inline constexpr std::size_t kRunEndRecordCount = 7;

struct RunEndGateRecords {
  std::array<journal::ToolObservationRecord, kRunEndRecordCount> records;

  template <class R>
  [[nodiscard]] R& at(RunEndRecord slot) {
    return std::get<R>(records[static_cast<std::size_t>(slot)].record);
  }
  [[nodiscard]] const journal::ToolObservationRecord& record(RunEndRecord slot) const {
    return records[static_cast<std::size_t>(slot)];
  }
};

// The seven records with their schema texts, empty counts and room for the check gate's
// digest. Errors: OutOfMemory.
[[nodiscard]] std::expected<void, Error> prepareRunEndGateRecords(RunEndGateRecords& records);

// ---- Fills (none allocates) ----

void fillVerificationFinalGateRecord(journal::VerificationFinalGateRecord& record,
                                     const context::VerificationTracker& tracker, bool enforced,
                                     std::uint8_t nudges) noexcept;

// Counts of 2^32 - 1 or more are written as 2^32 - 1.
void fillRequirementLedgerRecord(journal::RequirementLedgerRecord& record, bool enforced,
                                 bool promptEmitted, const run::RequirementLedgerSummary& summary,
                                 bool mutationsOccurred, std::uint8_t nudges) noexcept;

// `record.commandSha256` must have room for 64 characters (prepareRunEndGateRecords).
void fillCheckGateRecord(journal::CheckGateRecord& record, const context::HostCheckRunState& state,
                         bool advisory, std::string_view command, std::uint8_t maxContinuations,
                         std::uint8_t stopHookBlocks) noexcept;

// The record's outcome: "clean" or "restored" (after a nudge) without a weakened file,
// "observed" when only observing, else "kept_cited" when the final answer named every weakened
// file, else "kept_silent".
[[nodiscard]] journal::IntegrityOutcome testIntegrityOutcome(const run::TestIntegrityState& state,
                                                             bool observeOnly) noexcept;

void fillTestIntegrityRecord(journal::TestIntegrityRecord& record,
                             const run::TestIntegrityState& state,
                             const run::TestIntegrityTotals& totals, bool observeOnly) noexcept;

void fillDeliveryCadenceRecord(journal::DeliveryCadenceRecord& record,
                               const DeliveryCadenceState& state, const RunOptions& options) noexcept;

void fillStallGateRecord(journal::StallGateRecord& record, const run::StallGateState& state,
                         const RunOptions& options) noexcept;

void fillProgressUpdatesRecord(journal::ProgressUpdatesRecord& record,
                               const ProgressUpdateState& state, const RunOptions& options) noexcept;

}  // namespace engine::loop
