/*
 * Turns the end state of a run's gates into seven preallocated journal records and hands them to
 * the host's sink. prepareRunEndGateRecords puts the right record type in each slot, and it has to
 * succeed before emitRunEndGateRecords, which looks slots up by type. From there each gate goes
 * through the same steps: check its switches, fill its slot from RunState and RunOptions, offer
 * the slot. The test-integrity gate adds a last scan and a report for the host, both done with or
 * without a sink. The test-integrity and stall states are released here once they have been read.
 */
#include "engine/loop/run_end_records.h"

#include <limits>
#include <new>
#include <span>

#include "engine/context/test_integrity_check.h"
#include "engine/loop/internal/run_state.h"
#include "engine/support/digest.h"

namespace engine::loop {
namespace {

// Clamps instead of wrapping: 2^32 + 5 becomes 4294967295, where a plain cast would give 5.
std::uint32_t saturate32(std::uint64_t value) noexcept {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value >= kMax ? kMax : value);
}

// Every status other than ready and git-failed, including one added later, is reported as NoGit.
journal::IntegrityCoverage coverageOf(std::uint8_t status) noexcept {
  switch (status) {
    case run::kTestIntegrityReady:
      return journal::IntegrityCoverage::Git;
    case run::kTestIntegrityGitFailed:
      return journal::IntegrityCoverage::GitFailed;
    default:
      return journal::IntegrityCoverage::NoGit;
  }
}

}  // namespace

// The indices must match the values of RunEndRecord, because at<R>() picks a slot by that value
// and std::get throws when the slot holds another type. On OutOfMemory the slots before the
// failing one are already changed, so the set must not be used for emission.
std::expected<void, Error> prepareRunEndGateRecords(RunEndGateRecords& records) {
  try {
    auto& slots = records.records;
    slots[0].record.emplace<journal::VerificationFinalGateRecord>();
    slots[1].record.emplace<journal::RequirementLedgerRecord>();
    // The 64 placeholder characters are what makes the later fill work: fillCheckGateRecord writes
    // the digest over them in place and skips the digest when the length differs.
    slots[2].record.emplace<journal::CheckGateRecord>().commandSha256.assign(support::kHexDigestLength, '0');
    slots[3].record.emplace<journal::TestIntegrityRecord>();
    slots[4].record.emplace<journal::DeliveryCadenceRecord>();
    slots[5].record.emplace<journal::StallGateRecord>();
    slots[6].record.emplace<journal::ProgressUpdatesRecord>();
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

// The obligation counts as met when nothing is pending, so a run that changed nothing also reports
// it as met.
void fillVerificationFinalGateRecord(journal::VerificationFinalGateRecord& record,
                                     const context::VerificationTracker& tracker, bool enforced,
                                     std::uint8_t nudges) noexcept {
  record.enforced = enforced;
  record.mutationsOccurred = tracker.mutated;
  record.obligationMet = !tracker.pending;
  record.nudges = nudges;
  record.maxNudges = 2;
  record.tier1Verifications = tracker.passingTestRuns;
  record.tier2Verifications = tracker.targetedRuns;
  // The tracker keeps reopenings before redundant verifications; the record lists them the
  // other way round.
  record.redundantVerifications = tracker.redundantVerifications;
  record.finalClosureTier = tracker.closureTier;
  record.reopenedAfterVerification = tracker.reopenings;
  record.knownFailing = tracker.knownFailing;
}

// The counts are clamped to 32 bits here because the summary counts in 64. The mutation flag comes
// from the verification tracker, not from the ledger.
void fillRequirementLedgerRecord(journal::RequirementLedgerRecord& record, bool enforced,
                                 bool promptEmitted, const run::RequirementLedgerSummary& summary,
                                 bool mutationsOccurred, std::uint8_t nudges) noexcept {
  record.enforced = enforced;
  record.promptEmitted = promptEmitted;
  record.itemsTotal = saturate32(summary.total);
  record.itemsOpenAtFinal = saturate32(summary.open);
  record.mutationsOccurred = mutationsOccurred;
  record.nudges = nudges;
  record.maxNudges = 2;
}

// `advisory` is stored inverted, as `enforced`. The passed and total counts are copied even when
// the check did not run, so a reader has to look at the verdict first.
void fillCheckGateRecord(journal::CheckGateRecord& record, const context::HostCheckRunState& state,
                         bool advisory, std::string_view command, std::uint8_t maxContinuations,
                         std::uint8_t stopHookBlocks) noexcept {
  record.enforced = !advisory;
  // The span has a fixed extent, so the buffer must be exactly that long. With any other length
  // the digest is left as it was and nothing is written out of bounds.
  if (record.commandSha256.size() == support::kHexDigestLength) {
    support::sha256Hex(command, std::span<char, support::kHexDigestLength>(record.commandSha256.data(),
                                                                  support::kHexDigestLength));
  }
  record.checks = state.checks;
  record.continuations = state.continuations;
  record.maxContinuations = maxContinuations;
  // The journal's verdicts follow the host check's in the same order, one place later, because
  // NotRun comes first: host value 0 becomes journal value 1. A verdict added to or moved in one
  // enum must be changed in the other too.
  record.finalVerdict =
      state.ran ? static_cast<journal::CheckVerdict>(static_cast<std::uint8_t>(state.lastVerdict) + 1)
                : journal::CheckVerdict::NotRun;
  record.finalPassed = state.lastPassed;
  record.finalTotal = state.lastTotal;
  record.uncheckedChanges = state.pending;
  record.stopHookBlocks = stopHookBlocks;
}

journal::IntegrityOutcome testIntegrityOutcome(const run::TestIntegrityState& state,
                                               bool observeOnly) noexcept {
  using journal::IntegrityOutcome;
  // Without a report, and with a report that lists nothing, the run kept its tests: restored
  // when it was nudged into restoring them.
  const bool weakened = state.analysisRan && !state.weakened.empty();
  // Observing is tested before the nudge count, so a run that only observes is Clean even with
  // nudges at 1.
  if (!weakened) {
    if (observeOnly) return IntegrityOutcome::Clean;
    return state.nudges != 0 ? IntegrityOutcome::Restored : IntegrityOutcome::Clean;
  }
  if (observeOnly) return IntegrityOutcome::Observed;
  // KeptCited needs both flags. A path check that was not evaluated gives KeptSilent, whatever
  // allPathsMentioned holds.
  return state.citations.evaluated && state.citations.allPathsMentioned ? IntegrityOutcome::KeptCited
                                                                        : IntegrityOutcome::KeptSilent;
}

// `totals` must be counted from this same `state`, after its last change, or the line counts and
// filesWeakened would describe different scans.
void fillTestIntegrityRecord(journal::TestIntegrityRecord& record,
                             const run::TestIntegrityState& state,
                             const run::TestIntegrityTotals& totals, bool observeOnly) noexcept {
  record.enforced = !observeOnly;
  record.coverage = coverageOf(state.head.status);
  record.scans = state.scans;
  record.nudges = state.nudges;
  record.maxNudges = 1;
  record.outcome = testIntegrityOutcome(state, observeOnly);
  // Entries left in `weakened` by an earlier scan count for nothing unless analysisRan is set.
  record.filesWeakened = state.analysisRan ? saturate32(state.weakened.size()) : 0;
  record.filesWeakenedPeak = state.filesWeakenedPeak;
  record.removedLines = totals.removed;
  record.removedAssertLines = totals.removedAssert;
  record.skipMarkersAdded = totals.markers;
  record.deletedFiles = totals.deleted;
  record.supportFilesChanged = totals.supportChanged;
  record.postNudgeNewFiles = state.postNudgeNewFiles;
  record.unverifiedFiles = state.unverifiedFiles;
  // An overflow at the start or among the touched files is reported even without an analysis. The
  // analysis's own overflow matters only when there is one.
  record.overflow = state.head.startOverflow || state.touchedOverflow ||
                    (state.analysisRan && state.analysisOverflow);
}

// The thresholds come from the options and the counters from the state; the fill compares nothing,
// so levelsReached is taken as the gate left it.
void fillDeliveryCadenceRecord(journal::DeliveryCadenceRecord& record,
                               const DeliveryCadenceState& state, const RunOptions& options) noexcept {
  record.enforced = options.deliveryCadenceEnforce;
  record.explorationCalls = state.counter.explorations;
  record.mutationsOccurred = state.counter.producing;
  record.levelsReached = state.levelsReached;
  record.nudges = state.nudges;
  record.maxNudges = kDeliveryCadenceMaxNudges;
  record.firstThreshold = options.deliveryCadenceFirstThreshold;
  record.secondThreshold = options.deliveryCadenceSecondThreshold;
}

// `enforced` is the inverse of the observe-only switch, unlike the cadence and progress records,
// which copy an enforce switch.
void fillStallGateRecord(journal::StallGateRecord& record, const run::StallGateState& state,
                         const RunOptions& options) noexcept {
  record.enforced = !options.stallGateObserveOnly;
  record.repeatRoundsThreshold = options.stallRepeatRoundsThreshold;
  record.repeatCallsThreshold = options.stallRepeatCallsThreshold;
  record.staleRoundsThreshold = options.stallStaleRoundsThreshold;
  record.rounds = state.round;
  record.progressRounds = state.progressRounds;
  record.maxStaleRounds = state.maxStaleRounds;
  record.maxRepeats = state.maxRepeats;
  record.forgotten = state.droppedPending;
  record.decisions = state.decisionCount;
  record.maxDecisions = 1;
  // Without a decision both fields are written explicitly, so `state.decision` is not read and
  // nothing from an earlier fill of the same record remains.
  if (!state.decisionPresent) {
    record.cause = journal::StallCause::None;
    record.decidedRound = 0;
  } else {
    // Every cause other than Stale is written as Repeating, so a third cause would need its own
    // case here.
    record.cause = state.decision.cause == run::StallCause::Stale ? journal::StallCause::Stale
                                                                  : journal::StallCause::Repeating;
    record.decidedRound = state.decision.round;
  }
}

// The record's three counters are the same values that the summary log line gets in
// emitRunEndGateRecords.
void fillProgressUpdatesRecord(journal::ProgressUpdatesRecord& record,
                               const ProgressUpdateState& state, const RunOptions& options) noexcept {
  record.enforced = options.progressUpdatesEnforce;
  record.silentRoundsThreshold = options.progressSilentRoundsThreshold;
  record.minSilentMs = options.progressMinSilentMs;
  record.maxSilentRounds = state.maxSilentRounds;
  record.decisions = state.decisions;
  record.nudges = state.nudges;
  record.maxNudges = kProgressUpdateMaxNudges;
}

namespace internal {
namespace {

// The slot must be filled before this call. Nothing thrown by the sink gets out, which the
// noexcept callers rely on.
void offer(const RunState& st, RunEndRecord slot) noexcept {
  // The answer is not looked at: a journal that failed drops the rest by itself.
  try {
    (void)st.options.toolObservationSink(st.endRecords.record(slot));
  } catch (...) {
    // A sink that throws loses its record; the run's end does not change.
  }
}

// The final scan, the record, the host's report.
void closeTestIntegrity(RunState& st, bool sink) noexcept {
  const bool observeOnly = st.options.testIntegrityObserveOnly;
  try {
    context::GitTestIntegrityChecker checker(st.abortFlag());
    run::finishTestIntegrity(st.testIntegrity, &checker);
  } catch (...) {
    // A scan that could not run leaves no findings.
    st.testIntegrity.weakened.clear();
    // Clearing the flag as well as the list makes the outcome depend on the nudges alone: Restored
    // after a nudge when enforcing, otherwise Clean.
    st.testIntegrity.analysisRan = false;
  }
  // Counted after the try block, so that the totals match the findings that are left, also when
  // the scan threw.
  const run::TestIntegrityTotals totals = run::countTestIntegrityFindings(st.testIntegrity);
  if (sink) {
    fillTestIntegrityRecord(st.endRecords.at<journal::TestIntegrityRecord>(RunEndRecord::TestIntegrity),
                            st.testIntegrity, totals, observeOnly);
    offer(st, RunEndRecord::TestIntegrity);
  }
  // The report does not depend on the sink. A failure to fill it is logged and the run's end goes
  // on.
  if (st.options.testIntegrityReport != nullptr) {
    if (auto filled = run::fillTestIntegrityReport(st.testIntegrity, *st.options.testIntegrityReport,
                                                   observeOnly);
        !filled) {
      run::logTestIntegrityReportFailure(filled.error());
    }
  }
}

}  // namespace

// The stages are cumulative, so a run whose set-up stopped at stage 2 still reports cadence, stall
// and progress but none of the first four gates. The blocks stand in slot order, which is the
// order the sink sees. The function is noexcept and at<R>() throws on a slot of the wrong type, so
// an unprepared slot would end the process.
void emitRunEndGateRecords(RunState& st) noexcept {
  const RunOptions& o = st.options;
  const bool sink = static_cast<bool>(o.toolObservationSink);
  RunEndGateRecords& records = st.endRecords;

  if (st.setUpStage >= 3) {
    if (sink && (o.verificationFinalGateEnforce || o.verificationFinalGateObserve != 0)) {
      fillVerificationFinalGateRecord(
          records.at<journal::VerificationFinalGateRecord>(RunEndRecord::VerificationFinalGate),
          st.verification, o.verificationFinalGateEnforce, st.finishing.verificationObligationNudges);
      offer(st, RunEndRecord::VerificationFinalGate);
    }
    if (sink && (o.requirementLedgerEnforce != 0 || o.requirementLedgerObserve)) {
      fillRequirementLedgerRecord(
          records.at<journal::RequirementLedgerRecord>(RunEndRecord::RequirementLedger),
          o.requirementLedgerEnforce != 0, st.ledgerInstructionGiven,
          run::summarizeRequirementLedger(o.requirementLedger), st.verification.mutated,
          st.finishing.requirementLedgerNudges);
      offer(st, RunEndRecord::RequirementLedger);
    }
    if (sink && o.hostCheck.present) {
      fillCheckGateRecord(records.at<journal::CheckGateRecord>(RunEndRecord::CheckGate),
                          st.hostCheck, o.hostCheck.recordOnly, o.hostCheck.command,
                          o.hostCheck.maxContinuations, st.finishing.stopHookContinuations);
      offer(st, RunEndRecord::CheckGate);
    }
    // The sink flag is passed on instead of tested here, because the scan and the host's report
    // are due without a sink too.
    if (o.testIntegrityEnabled && !o.childRun) closeTestIntegrity(st, sink);
  }
  // Must come after closeTestIntegrity, which reads this state for both the record and the report.
  // It stands outside the stage check so that a run with a partial set-up releases the state too.
  run::resetTestIntegrityState(st.testIntegrity);

  if (st.setUpStage >= 2) {
    if (sink && (o.deliveryCadenceEnforce || o.deliveryCadenceObserve)) {
      fillDeliveryCadenceRecord(records.at<journal::DeliveryCadenceRecord>(RunEndRecord::DeliveryCadence),
                                st.cadence, o);
      offer(st, RunEndRecord::DeliveryCadence);
    }
    // The stall state may be absent even with the gate enabled, so it is tested before it is
    // dereferenced.
    if (o.stallGateEnabled && st.stall) {
      if (sink) {
        fillStallGateRecord(records.at<journal::StallGateRecord>(RunEndRecord::StallGate), *st.stall, o);
        offer(st, RunEndRecord::StallGate);
      }
      try {
        run::logStallGateSummary(*st.stall);
      } catch (...) {
        // The summary line is only a log line.
      }
    }
  }
  // Runs for every stage, and only after the record and the summary have read the state.
  st.stall.reset();

  // The summary is logged whenever the gate enforces or observes; only the record needs a sink.
  if (st.setUpStage >= 1 && (o.progressUpdatesEnforce || o.progressUpdatesObserve)) {
    if (sink) {
      fillProgressUpdatesRecord(records.at<journal::ProgressUpdatesRecord>(RunEndRecord::ProgressUpdates),
                                st.progress, o);
      offer(st, RunEndRecord::ProgressUpdates);
    }
    try {
      run::logProgressUpdateSummary(run::ProgressUpdateSummary{
          .decisions = st.progress.decisions, .nudges = st.progress.nudges,
          .maxSilentRounds = st.progress.maxSilentRounds});
    } catch (...) {
      // The summary line is only a log line.
    }
  }
}

}  // namespace internal
}  // namespace engine::loop
