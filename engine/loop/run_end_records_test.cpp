// The run-end gate records: each fill over its gate's state, the test-integrity outcome rule,
// and real runs on the loopback fake provider whose records reach a real journal (read back
// under its strict rules) or a sink that refuses them; the repository baseline a run takes at
// set-up, seen through the git runs of a real repository.
#include "engine/loop/run_end_records.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/context/test_integrity_check.h"
#include "engine/journal/journal_file.h"
#include "engine/journal/replay_state.h"
#include "engine/journal/run_callbacks.h"
#include "engine/loop/loop_fixture_test.h"
#include "engine/support/digest.h"
#include "engine/support/git_run_test.h"
#include "engine/tools/file_tools/install.h"
#include "tests/support/matchers.h"

namespace engine::loop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using journal::ToolObservationKind;
using testing_loop::LoopRun;
using testing_loop::Reply;
using testing_support::IsOk;

// The largest count a 32-bit record field can hold, and the value at which the ledger fill clamps.
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

// ---- Fills ----

TEST(RunEndRecords, PreparedRecordsCarryTheirSchemasInTheFixedOrder) {
  // The check covers the slot order and, for each slot, that the body opens with the current
  // schema version of its kind. A record type placed in the wrong slot changes the list of kinds.
  RunEndGateRecords records;
  ASSERT_THAT(prepareRunEndGateRecords(records), IsOk());
  std::vector<ToolObservationKind> kinds;
  for (const journal::ToolObservationRecord& r : records.records) {
    kinds.push_back(r.kind());
    // In a fmt format string a doubled brace stands for one literal brace, so the text searched
    // for starts with a single one.
    EXPECT_THAT(toolObservationBody(r),
                HasSubstr(fmt::format("{{\"schema_version\":\"{}\",", journal::currentSchemaVersion(r.kind()))));
  }
  EXPECT_THAT(kinds, ElementsAre(ToolObservationKind::VerificationFinalGate,
                                 ToolObservationKind::RequirementLedger, ToolObservationKind::CheckGate,
                                 ToolObservationKind::TestIntegrity, ToolObservationKind::DeliveryCadence,
                                 ToolObservationKind::StallGate, ToolObservationKind::ProgressUpdates));
}

TEST(RunEndRecords, VerificationCountersAppearUnderTheirOwnNames) {
  // The four counters get different values (3, 1, 2, 5), so two fields swapped in the fill cannot
  // pass unnoticed. Reopenings and redundant verifications are the likeliest pair, since the
  // tracker and the record list them in opposite order.
  context::VerificationTracker tracker;
  tracker.passingTestRuns = 3;
  tracker.targetedRuns = 1;
  tracker.reopenings = 2;
  tracker.redundantVerifications = 5;
  tracker.mutated = true;
  // A pending verification means the obligation is not met, so the expected flag below is the
  // inverse of this one.
  tracker.pending = true;
  tracker.knownFailing = true;
  tracker.closureTier = 2;
  journal::VerificationFinalGateRecord r;
  fillVerificationFinalGateRecord(r, tracker, false, 2);
  EXPECT_EQ(r.tier1Verifications, 3u);
  EXPECT_EQ(r.tier2Verifications, 1u);
  EXPECT_EQ(r.redundantVerifications, 5u);
  EXPECT_EQ(r.reopenedAfterVerification, 2u);
  EXPECT_FALSE(r.enforced);
  EXPECT_TRUE(r.mutationsOccurred);
  EXPECT_FALSE(r.obligationMet);
  EXPECT_TRUE(r.knownFailing);
  EXPECT_EQ(r.finalClosureTier, 2);
  EXPECT_EQ(r.nudges, 2);
  EXPECT_EQ(r.maxNudges, 2);
}

TEST(RunEndRecords, LedgerCountsSaturateAtThirtyTwoBits) {
  struct Case {
    std::uint64_t open, total;
    std::uint32_t wantOpen, wantTotal;
  };
  // The third row sits on the boundary: 2^32 - 2 and 2^32 - 1 both pass unchanged. The last row
  // lies beyond it: 2^32 + 4 and 2^40 would be cut to 4 and 0 by a plain cast, and both must come
  // out as 2^32 - 1.
  const Case cases[] = {{0, 0, 0, 0},
                        {2, 7, 2, 7},
                        {kMax32 - 1ULL, kMax32, kMax32 - 1, kMax32},
                        {kMax32 + 5ULL, (1ULL << 40), kMax32, kMax32}};
  for (const Case& c : cases) {
    journal::RequirementLedgerRecord r;
    fillRequirementLedgerRecord(r, true, true, run::RequirementLedgerSummary{.open = c.open, .total = c.total},
                                false, 1);
    EXPECT_EQ(r.itemsOpenAtFinal, c.wantOpen);
    EXPECT_EQ(r.itemsTotal, c.wantTotal);
    EXPECT_TRUE(r.promptEmitted);
    EXPECT_EQ(r.nudges, 1);
  }
}

TEST(RunEndRecords, CheckGateVerdictFollowsWhetherTheCheckRan) {
  // The record is taken from a prepared set, not built on the stack, because the digest is written
  // only when the string already has its full length.
  RunEndGateRecords records;
  ASSERT_THAT(prepareRunEndGateRecords(records), IsOk());
  auto& r = records.at<journal::CheckGateRecord>(RunEndRecord::CheckGate);
  const std::string* before = &r.commandSha256;
  // Kept to compare after the fill. A digest of this length does not fit a string's inline
  // storage, so an assignment that allocated anew would move the characters to another address.
  const char* bytes = r.commandSha256.data();
  context::HostCheckRunState state;
  // The state is untouched, so `ran` is false and the verdict must be NotRun, whatever lastVerdict
  // starts as. Advisory is true, which the record shows as not enforced.
  fillCheckGateRecord(r, state, true, "make check", 2, 0);
  EXPECT_EQ(r.finalVerdict, journal::CheckVerdict::NotRun);
  EXPECT_EQ(r.finalPassed, 0u);
  EXPECT_EQ(r.finalTotal, 0u);
  EXPECT_EQ(r.checks, 0);
  EXPECT_FALSE(r.enforced);
  EXPECT_EQ(r.commandSha256, support::sha256Hex("make check"));
  // The digest is written into the record's own buffer.
  EXPECT_EQ(&r.commandSha256, before);
  EXPECT_EQ(r.commandSha256.data(), bytes);

  // The fill converts verdicts by adding one to the number, so it depends on the order of both
  // enums. Pairing them by name makes a reordered or inserted value fail here.
  const std::pair<context::HostCheckVerdict, journal::CheckVerdict> verdicts[] = {
      {context::HostCheckVerdict::Passed, journal::CheckVerdict::Passed},
      {context::HostCheckVerdict::Failed, journal::CheckVerdict::Failed},
      {context::HostCheckVerdict::Tainted, journal::CheckVerdict::Tainted},
      {context::HostCheckVerdict::Unavailable, journal::CheckVerdict::Unavailable}};
  // The same record is filled again on every pass, which also shows that a fill replaces the
  // NotRun result of the one before.
  for (const auto& [verdict, word] : verdicts) {
    state.ran = true;
    state.lastVerdict = verdict;
    state.lastPassed = 4;
    state.lastTotal = 5;
    state.checks = 3;
    state.continuations = 2;
    state.pending = true;
    // Five stop-hook blocks against two continuations: the arguments differ, so the two counts
    // cannot be mixed up.
    fillCheckGateRecord(r, state, false, "make check", 2, 5);
    EXPECT_EQ(r.finalVerdict, word);
    EXPECT_EQ(r.finalPassed, 4u);
    EXPECT_EQ(r.finalTotal, 5u);
    EXPECT_EQ(r.checks, 3);
    EXPECT_EQ(r.continuations, 2);
    EXPECT_EQ(r.maxContinuations, 2);
    EXPECT_TRUE(r.uncheckedChanges);
    EXPECT_EQ(r.stopHookBlocks, 5);
    EXPECT_TRUE(r.enforced);
  }
}

TEST(RunEndRecords, TestIntegrityOutcomeFollowsTheReportTheNudgeAndTheCitations) {
  struct Case {
    std::string_view name;
    bool report;
    bool weakened;
    bool observeOnly;
    std::uint8_t nudges;
    bool cited;
    journal::IntegrityOutcome want;
  };
  using O = journal::IntegrityOutcome;
  // The columns are report, weakened, observeOnly, nudges, cited and the expected outcome. The
  // rows with one nudge and observeOnly set expect Clean, not Restored, which pins that observing
  // is decided before the nudges are looked at.
  const Case cases[] = {
      {"no report", false, false, false, 0, false, O::Clean},
      {"no report after a nudge", false, false, false, 1, false, O::Restored},
      {"no report, observing", false, false, true, 1, false, O::Clean},
      {"weakened, observing", true, true, true, 0, false, O::Observed},
      {"weakened and cited", true, true, false, 1, true, O::KeptCited},
      {"weakened, not cited", true, true, false, 1, false, O::KeptSilent},
      {"report without entries after a nudge", true, false, false, 1, false, O::Restored},
      {"report without entries", true, false, false, 0, false, O::Clean},
      {"report without entries, observing", true, false, true, 1, false, O::Clean},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run::TestIntegrityState state;
    state.analysisRan = c.report;
    // An entry is added only when the row asks for one, so a row can have a report with an empty
    // list, which must count the same as no report.
    if (c.weakened) state.weakened.push_back(run::WeakenedFile{.path = "tests/test_a.py", .excerpt = {}});
    state.nudges = c.nudges;
    // Both citation flags follow the one column, because KeptCited requires the two together.
    state.citations.evaluated = c.cited;
    state.citations.allPathsMentioned = c.cited;
    EXPECT_EQ(testIntegrityOutcome(state, c.observeOnly), c.want);
  }
}

TEST(RunEndRecords, TestIntegrityRecordCountsOnlyAPresentReport) {
  run::TestIntegrityState state;
  state.head.status = run::kTestIntegrityReady;
  // Each entry feeds other totals: the first gives the removed lines, removed asserts and markers,
  // the second the one deleted file, the third the one changed support file. All three count
  // towards filesWeakened.
  state.weakened.push_back(run::WeakenedFile{.path = "tests/a.py", .excerpt = {}, .removed = 3, .removedAssert = 2,
                                             .markers = 1, .kind = run::kWeakenedTestFile});
  state.weakened.push_back(run::WeakenedFile{.path = "tests/b.py", .excerpt = {}, .kind = run::kWeakenedDeleted});
  state.weakened.push_back(run::WeakenedFile{.path = "tests/conftest.py", .excerpt = {}, .kind = run::kWeakenedSupportFile});
  state.scans = 4;
  state.filesWeakenedPeak = 5;
  state.postNudgeNewFiles = 1;
  state.unverifiedFiles = 2;
  // Set once and left on, so the two halves of the test differ only in whether an analysis is
  // present to give it weight.
  state.analysisOverflow = true;
  journal::TestIntegrityRecord r;

  state.analysisRan = true;
  // Here the analysis ran, so its overflow is reported and the totals come from the list: 3 lines
  // removed, 2 of them asserts, 1 marker.
  fillTestIntegrityRecord(r, state, run::countTestIntegrityFindings(state), false);
  EXPECT_EQ(r.coverage, journal::IntegrityCoverage::Git);
  EXPECT_EQ(r.filesWeakened, 3u);
  EXPECT_EQ(r.removedLines, 3u);
  EXPECT_EQ(r.removedAssertLines, 2u);
  EXPECT_EQ(r.skipMarkersAdded, 1u);
  EXPECT_EQ(r.deletedFiles, 1u);
  EXPECT_EQ(r.supportFilesChanged, 1u);
  EXPECT_EQ(r.scans, 4u);
  EXPECT_EQ(r.filesWeakenedPeak, 5u);
  EXPECT_EQ(r.postNudgeNewFiles, 1u);
  EXPECT_EQ(r.unverifiedFiles, 2u);
  EXPECT_TRUE(r.overflow);
  EXPECT_EQ(r.maxNudges, 1);

  // A failed final scan leaves no report: nothing is counted, the report's overflow is gone.
  state.analysisRan = false;
  state.head.status = run::kTestIntegrityGitFailed;
  // The three entries are still in the list. Only the cleared analysisRan keeps them out of
  // filesWeakened and out of the totals.
  fillTestIntegrityRecord(r, state, run::countTestIntegrityFindings(state), true);
  EXPECT_FALSE(r.enforced);
  EXPECT_EQ(r.coverage, journal::IntegrityCoverage::GitFailed);
  EXPECT_EQ(r.filesWeakened, 0u);
  EXPECT_EQ(r.removedLines, 0u);
  EXPECT_EQ(r.deletedFiles, 0u);
  EXPECT_FALSE(r.overflow);
  // An overflow among the touched files does not depend on the analysis, so it turns the flag back
  // on although there is still no report.
  state.touchedOverflow = true;
  fillTestIntegrityRecord(r, state, run::countTestIntegrityFindings(state), true);
  EXPECT_TRUE(r.overflow);
}

TEST(RunEndRecords, StallRecordNamesItsCauseOnlyAfterADecision) {
  RunOptions options;
  options.stallGateObserveOnly = true;
  run::StallGateState state;
  // All five counters differ, so each expectation can be met only by its own source field.
  state.round = 9;
  state.progressRounds = 3;
  state.maxStaleRounds = 6;
  state.maxRepeats = 4;
  state.droppedPending = 2;
  journal::StallGateRecord r;
  fillStallGateRecord(r, state, options);
  EXPECT_EQ(r.cause, journal::StallCause::None);
  EXPECT_EQ(r.decidedRound, 0u);
  EXPECT_EQ(r.decisions, 0);
  EXPECT_FALSE(r.enforced);
  EXPECT_EQ(r.rounds, 9u);
  EXPECT_EQ(r.forgotten, 2u);
  // Neither threshold is set in this test, so these two lines pin the defaults of RunOptions, 4
  // and 8. Changing a default means changing them, along with the texts expected by the journal
  // test below.
  EXPECT_EQ(r.repeatRoundsThreshold, 4u);
  EXPECT_EQ(r.staleRoundsThreshold, 8u);

  // Both causes are tried because the fill tests for Stale and sends everything else to Repeating.
  // A test with one cause would miss a swapped result.
  for (const auto& [cause, word] : {std::pair{run::StallCause::Stale, journal::StallCause::Stale},
                                    std::pair{run::StallCause::Repeating, journal::StallCause::Repeating}}) {
    state.decisionPresent = true;
    state.decisionCount = 1;
    state.decision.cause = cause;
    state.decision.round = 7;
    fillStallGateRecord(r, state, options);
    EXPECT_EQ(r.cause, word);
    EXPECT_EQ(r.decidedRound, 7u);
    EXPECT_EQ(r.decisions, 1);
    EXPECT_EQ(r.maxDecisions, 1);
  }
}

TEST(RunEndRecords, CadenceAndProgressRecordsCarryTheirStatesAndThresholds) {
  RunOptions options;
  // Only the observe switch is on. The fill reads the enforce switch alone, so the record has to
  // say that the gate is not enforced.
  options.deliveryCadenceObserve = true;
  options.deliveryCadenceFirstThreshold = 3;
  options.deliveryCadenceSecondThreshold = 6;
  options.progressUpdatesEnforce = true;
  options.progressMinSilentMs = 250;
  options.progressSilentRoundsThreshold = 2;
  DeliveryCadenceState cadence;
  cadence.counter.explorations = 7;
  cadence.counter.producing = true;
  // Set by hand: the fill copies the level and does not work it out from 7 explorations against
  // the thresholds 3 and 6.
  cadence.levelsReached = 2;
  journal::DeliveryCadenceRecord c;
  fillDeliveryCadenceRecord(c, cadence, options);
  // Comparing whole records also covers the fields that were not set, such as nudges at 0, and the
  // limit of 2 that comes from a constant and not from the options.
  EXPECT_EQ(c, (journal::DeliveryCadenceRecord{.enforced = false, .explorationCalls = 7,
                                               .mutationsOccurred = true, .levelsReached = 2,
                                               .nudges = 0, .maxNudges = 2, .firstThreshold = 3,
                                               .secondThreshold = 6}));
  ProgressUpdateState progress;
  progress.maxSilentRounds = 5;
  progress.decisions = 2;
  progress.nudges = 2;
  journal::ProgressUpdatesRecord p;
  fillProgressUpdatesRecord(p, progress, options);
  EXPECT_EQ(p, (journal::ProgressUpdatesRecord{.enforced = true, .silentRoundsThreshold = 2,
                                               .minSilentMs = 250, .maxSilentRounds = 5,
                                               .decisions = 2, .nudges = 2, .maxNudges = 2}));
}

// ---- Real runs ----

// Runs git through a script on PATH that writes each argument list to a log first.
class GitLog {
 public:
  // PATH belongs to the whole process, so the wrapper sees git runs started by name between
  // construction and destruction. Repository set-up that should stay out of the log has to happen
  // before the object is made.
  explicit GitLog(const testing_support::TempDir& dir)
      : log_(dir.file("git.log")), saved_(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "") {
    // The wrapper gets a directory of its own, because a whole directory is what goes in front of
    // PATH.
    const std::string bin = dir.file("bin");
    ::mkdir(bin.c_str(), 0700);
    const std::string script = bin + "/git";
    // The script writes its arguments as one line and then becomes the real git with the same
    // arguments. The absolute path keeps it from finding itself through PATH. The log path stands
    // in single quotes, so it must not contain one. The stream is a temporary and is closed at the
    // end of the statement, before the script can be run; a file still open for writing cannot be
    // executed on Linux.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log_ << "'\nexec /usr/bin/git \"$@\"\n";
    ::chmod(script.c_str(), 0700);
    ::setenv("PATH", (bin + ":" + saved_).c_str(), 1);
  }
  // Puts the old PATH back, so that later tests in the same process do not go through a script in
  // a deleted directory.
  ~GitLog() { ::setenv("PATH", saved_.c_str(), 1); }
  // A copy would restore PATH a second time, possibly while the first object still needs its own
  // value.
  GitLog(const GitLog&) = delete;
  GitLog& operator=(const GitLog&) = delete;

  // The log file first appears when git is run. Until then opening it fails, the loop reads
  // nothing and the result is empty, which is what the tests without git runs expect.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  std::string log_;
  std::string saved_;
};

// The fixture for whole runs. Its own directory holds the journal and the git log, apart from the
// work directory, so neither shows up as a change in the repository under test.
class RunEndRecordRun : public LoopRun {
 protected:
  // Every gate on, with the defaults of the thresholds.
  void everyGateOn() {
    options_.verificationFinalGateEnforce = true;
    options_.requirementLedgerEnforce = 1;
    options_.hostCheck.present = true;
    options_.hostCheck.command = "true";
    options_.hostCheck.maxContinuations = 2;
    options_.testIntegrityEnabled = true;
    options_.deliveryCadenceEnforce = true;
    options_.stallGateEnabled = true;
    options_.progressUpdatesEnforce = true;
  }
  // Offers every record to `seen` and answers `answer`.
  void recordInto(std::vector<journal::ToolObservationRecord>& seen, bool answer) {
    // The vector is captured by reference and must outlive the run. The records are copied into
    // it, so they can be examined after the run has ended.
    options_.toolObservationSink = [&seen, answer](const journal::ToolObservationRecord& record) {
      seen.push_back(record);
      return answer;
    };
  }
  static std::vector<ToolObservationKind> kindsOf(const std::vector<journal::ToolObservationRecord>& seen) {
    std::vector<ToolObservationKind> out;
    for (const auto& r : seen) out.push_back(r.kind());
    return out;
  }

  testing_support::TempDir state_;
};

// Opening and reading back the journal must use the same session id.
constexpr std::string_view kSession = "0123456789abcdef01234567";

TEST_F(RunEndRecordRun, EveryGateWritesOneJournalLineInTheFixedOrderAndTheStrictReadBackAcceptsThem) {
  everyGateOn();
  journal::JournalOpenOptions open;
  // The writer gets the same rules as the reader further down, so each line is checked both when
  // it is written and when it is read.
  open.makeRules = &journal::makeJournalRules;
  auto opened = journal::openToolObservationJournal(state_.path(), kSession, nullptr, open);
  ASSERT_THAT(opened, IsOk());
  journal::ToolObservationJournal& j = **opened;
  // The journal is captured by reference, so it may be closed only after run() has returned. The
  // journal's answer becomes the sink's answer.
  options_.toolObservationSink = [&j](const journal::ToolObservationRecord& record) {
    return journal::journalToolObservation(j, journal::toolObservationBody(record));
  };
  // One text reply without a tool call ends the run in its first turn, which is why nearly every
  // counter expected below is zero.
  enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);
  // Closing comes before the read-back because it adds the run_finished line, one of the nine
  // records counted below.
  ASSERT_THAT(journal::closeToolObservationJournal(j, "end_turn"), IsOk());
  ASSERT_THAT(journal::deinitToolObservationJournal(j), IsOk());

  const std::string path = state_.file(std::string(journal::kJournalFileName));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  journal::ReadbackOptions read;
  read.makeRules = &journal::makeJournalRules;
  auto back = journal::readToolObservationJournal(fd, kSession, read);
  ::close(fd);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->records, 9u);  // run_started, the seven records, run_finished

  std::vector<std::string> events;
  {
    std::ifstream in(path);
    // The file is read a second time as plain text. Lines without a tool observation, the first
    // and the last, are skipped, and of the others only the part from that key on is kept, so the
    // nine lines leave seven events.
    for (std::string line; std::getline(in, line);) {
      const std::size_t at = line.find("\"tool_observation\":");
      if (at != std::string::npos) events.push_back(line.substr(at));
    }
  }
  // Computed from the command that everyGateOn sets, and spliced into the expected check-gate
  // line. The placeholder zeros from the preparation would not match it.
  const std::string sha = support::sha256Hex("true");
  // The working directory is no repository: the test-integrity gate compares without git.
  EXPECT_THAT(
      events,
      ElementsAre(
          HasSubstr(R"("tool_observation":{"verification_final_gate":{"schema_version":"quarniks-verification-final-gate-v3","enforced":true,"mutations_occurred":false,"obligation_met":true,"nudges":0,"max_nudges":2,"tier1_verifications":0,"tier2_verifications":0,"redundant_verifications":0,"final_closure_tier":0,"reopened_after_verification":0,"known_failing":false}})"),
          HasSubstr(R"("tool_observation":{"requirement_ledger":{"schema_version":"quarniks-requirement-ledger-v1","enforced":true,"prompt_emitted":false,"items_total":0,"items_open_at_final":0,"mutations_occurred":false,"nudges":0,"max_nudges":2}})"),
          HasSubstr(R"("tool_observation":{"check_gate":{"schema_version":"quarniks-check-gate-v1","enforced":true,"command_sha256":")" +
                    sha +
                    R"(","checks":0,"continuations":0,"max_continuations":2,"final_verdict":"not_run","final_passed":0,"final_total":0,"unchecked_changes":false,"stop_hook_blocks":0}})"),
          HasSubstr(R"("tool_observation":{"test_integrity":{"schema_version":"quarniks-test-integrity-v1","enforced":true,"coverage":"no_git","scans":0,"nudges":0,"max_nudges":1,"outcome":"clean","files_weakened":0,"files_weakened_peak":0,"removed_lines":0,"removed_assert_lines":0,"skip_markers_added":0,"deleted_files":0,"support_files_changed":0,"post_nudge_new_files":0,"unverified_files":0,"overflow":false}})"),
          HasSubstr(R"("tool_observation":{"delivery_cadence":{"schema_version":"quarniks-delivery-cadence-v1","enforced":true,"exploration_calls":0,"mutations_occurred":false,"levels_reached":0,"nudges":0,"max_nudges":2,"first_threshold":40,"second_threshold":80}})"),
          HasSubstr(R"("tool_observation":{"stall_gate":{"schema_version":"quarniks-stall-gate-v1","enforced":true,"repeat_rounds_threshold":4,"repeat_calls_threshold":4,"stale_rounds_threshold":8,"rounds":0,"progress_rounds":0,"max_stale_rounds":0,"max_repeats":0,"forgotten":0,"decisions":0,"max_decisions":1,"cause":"none","decided_round":0}})"),
          HasSubstr(R"("tool_observation":{"progress_updates":{"schema_version":"quarniks-progress-updates-v1","enforced":true,"silent_rounds_threshold":3,"min_silent_ms":10000,"max_silent_rounds":0,"decisions":0,"nudges":0,"max_nudges":2}})")));
}

TEST_F(RunEndRecordRun, ASinkThatRefusesStillGetsAllSevenOnceEach) {
  everyGateOn();
  std::vector<journal::ToolObservationRecord> seen;
  // The sink answers false each time. Every kind must still arrive exactly once, which rules out
  // both stopping at the first refusal and offering a record again.
  recordInto(seen, false);
  enqueue(Reply().text("done"));
  ASSERT_TRUE(run().has_value());
  EXPECT_THAT(kindsOf(seen),
              ElementsAre(ToolObservationKind::VerificationFinalGate, ToolObservationKind::RequirementLedger,
                          ToolObservationKind::CheckGate, ToolObservationKind::TestIntegrity,
                          ToolObservationKind::DeliveryCadence, ToolObservationKind::StallGate,
                          ToolObservationKind::ProgressUpdates));
}

TEST_F(RunEndRecordRun, ObservingGatesReportNotEnforcedAndGatesWithoutASwitchReportNothing) {
  // This switch is a number and counts as on when it is not 0; the other two are booleans.
  options_.verificationFinalGateObserve = 1;
  options_.deliveryCadenceObserve = true;
  options_.progressUpdatesObserve = true;
  std::vector<journal::ToolObservationRecord> seen;
  recordInto(seen, true);
  enqueue(Reply().text("done"));
  ASSERT_TRUE(run().has_value());
  // The ledger, check, test-integrity and stall gates have no switch on in this test, so their
  // slots are skipped and the remaining three keep their order.
  ASSERT_THAT(kindsOf(seen), ElementsAre(ToolObservationKind::VerificationFinalGate,
                                         ToolObservationKind::DeliveryCadence,
                                         ToolObservationKind::ProgressUpdates));
  EXPECT_FALSE(std::get<journal::VerificationFinalGateRecord>(seen[0].record).enforced);
  EXPECT_FALSE(std::get<journal::DeliveryCadenceRecord>(seen[1].record).enforced);
  EXPECT_FALSE(std::get<journal::ProgressUpdatesRecord>(seen[2].record).enforced);
}

TEST_F(RunEndRecordRun, RecordsShowTheGatesAtTheEndOfARunWithToolRounds) {
  // The run needs both parts: the handler that carries out Read and, on the next line, the
  // definition that offers the tool.
  tools::installFileToolHandlers();
  tools_.push_back(providers::ToolDefinition{.name = "Read"});
  options_.deliveryCadenceEnforce = true;
  // Low enough to be crossed by the three reads of the first reply. The second threshold stays at
  // its default of 80, so at most one level can be reached.
  options_.deliveryCadenceFirstThreshold = 3;
  options_.progressUpdatesObserve = true;
  options_.stallGateEnabled = true;
  std::vector<journal::ToolObservationRecord> seen;
  recordInto(seen, true);
  const std::string notes = work_.write("notes.txt", "the notes\n");
  const std::string input = fmt::format("{{\"file_path\":\"{}\"}}", notes);
  // Three calls in one reply make one round with three explorations. The next reply adds a second
  // round with one, and the text reply ends the run.
  enqueue(Reply().tool("toolu_1", "Read", input).tool("toolu_2", "Read", input).tool("toolu_3", "Read", input));
  enqueue(Reply().tool("toolu_4", "Read", input));
  enqueue(Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  ASSERT_THAT(kindsOf(seen), ElementsAre(ToolObservationKind::DeliveryCadence, ToolObservationKind::StallGate,
                                         ToolObservationKind::ProgressUpdates));
  const auto& cadence = std::get<journal::DeliveryCadenceRecord>(seen[0].record);
  // 3 + 1 reads. The count passes the first threshold of 3 once, hence one level and one nudge
  // below.
  EXPECT_EQ(cadence.explorationCalls, 4u);
  EXPECT_EQ(cadence.levelsReached, 1);
  EXPECT_EQ(cadence.nudges, 1);
  EXPECT_FALSE(cadence.mutationsOccurred);
  // Rounds are counted per reply with tool calls, not per call: four calls in two replies make 2,
  // and the closing text adds none.
  EXPECT_EQ(std::get<journal::StallGateRecord>(seen[1].record).rounds, 2u);
  // Neither tool reply carried any text, so both rounds were silent in a row.
  EXPECT_EQ(std::get<journal::ProgressUpdatesRecord>(seen[2].record).maxSilentRounds, 2u);
}

TEST_F(RunEndRecordRun, WithoutASinkTheTestIntegrityReportIsStillFilledBeforeTheStateIsReleased) {
  support::git_testing::initRepository(work_.path());
  ::mkdir(work_.file("tests").c_str(), 0700);
  work_.write("tests/test_a.py", "def test_a():\n    assert True\n");
  // The file is committed so that the baseline has a commit to compare with and a clean tree to
  // start from.
  support::git_testing::runGit(work_.path(), {"add", "."});
  support::git_testing::runGit(work_.path(), {"commit", "-q", "-m", "start"});
  options_.testIntegrityEnabled = true;
  run::TestIntegrityReport report;
  // A starting value that the run has to overwrite, so that the status check below cannot pass on
  // an untouched report.
  report.status = 9;
  // The run writes through this pointer at its end, so the report must live longer than the run.
  // No sink is set, which leaves the report as the only output of the gate.
  options_.testIntegrityReport = &report;
  enqueue(Reply().text("done"));
  ASSERT_TRUE(run().has_value());
  EXPECT_TRUE(report.filled);
  // The baseline's status: the repository was found.
  EXPECT_EQ(report.status, run::kTestIntegrityReady);
  // Nothing changed the committed test file, so the comparison lists no entry.
  EXPECT_THAT(report.entries, IsEmpty());
}

TEST_F(RunEndRecordRun, AChildRunReportsNoTestIntegrityAndFillsNoReport) {
  options_.testIntegrityEnabled = true;
  // A second gate is on to show that a child run still emits records. Without it, an empty list
  // could also mean that nothing reached the sink.
  options_.deliveryCadenceObserve = true;
  options_.childRun = true;
  run::TestIntegrityReport report;
  options_.testIntegrityReport = &report;
  std::vector<journal::ToolObservationRecord> seen;
  recordInto(seen, true);
  enqueue(Reply().text("done"));
  ASSERT_TRUE(run().has_value());
  EXPECT_THAT(kindsOf(seen), ElementsAre(ToolObservationKind::DeliveryCadence));
  // The whole closing step is skipped for a child run, the report as well as the record.
  EXPECT_FALSE(report.filled);
}

TEST_F(RunEndRecordRun, MaxTurnsZeroStillReportsEveryGate) {
  everyGateOn();
  // No reply is queued, because the run stops before it would ask the provider for one. Set-up is
  // complete by then, so all seven gates still report.
  options_.maxTurns = 0;
  std::vector<journal::ToolObservationRecord> seen;
  recordInto(seen, true);
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->stopReason, run::StopReason::MaxTurns);
  EXPECT_EQ(seen.size(), kRunEndRecordCount);
}

// ---- The repository baseline ----

TEST_F(RunEndRecordRun, AtTheTopLevelTheBaselineScansTheWholeRepositoryAndKeepsTheChangedTestFile) {
  const std::string& repo = work_.path();
  support::git_testing::initRepository(repo);
  ::mkdir(work_.file("tests").c_str(), 0700);
  work_.write("tests/test_a.py", "def test_a():\n    assert 1 == 1\n");
  work_.write("tests/test_b.py", "def test_b():\n    assert 2 == 2\n");
  support::git_testing::runGit(repo, {"add", "."});
  support::git_testing::runGit(repo, {"commit", "-q", "-m", "start"});
  // Both changes are made after the commit and before the run, so they belong to the baseline: a
  // modified file with content to keep, and next a deleted one with none.
  work_.write("tests/test_a.py", "def test_a():\n    assert 1 == 1\n    assert 3 == 3\n");
  ASSERT_EQ(::unlink(work_.file("tests/test_b.py").c_str()), 0);

  options_.testIntegrityEnabled = true;
  std::vector<journal::ToolObservationRecord> seen;
  recordInto(seen, true);
  // Observing only: the gate's check at the end of the turn does not continue the run.
  options_.testIntegrityObserveOnly = true;
  enqueue(Reply().text("done"));
  {
    // The inner scope ends the logging and restores PATH before the test takes the baseline itself
    // further down.
    GitLog git(state_);
    ASSERT_TRUE(run().has_value());
    // The set-up's three runs come first; the finishing gate's check follows them.
    const std::vector<std::string> lines = git.lines();
    // This has to be an ASSERT: with fewer than three lines the range below would reach past the
    // end of the vector.
    ASSERT_GE(lines.size(), 3u);
    // Only the first three lines are compared, as the later check may run git too. They find the
    // repository, check that HEAD is a commit and list the changes. The pathspec `:/` makes the
    // listing start at the top of the repository.
    EXPECT_THAT(std::vector(lines.begin(), lines.begin() + 3),
                ElementsAre("rev-parse --show-toplevel --show-prefix",
                            "rev-parse --verify --quiet HEAD^{commit}",
                            "status --porcelain=v1 -z -uall --no-renames -- :/"));
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<journal::TestIntegrityRecord>(seen[0].record).coverage, journal::IntegrityCoverage::Git);

  // The same start, as the run took it: the modified file kept, the deleted one not.
  run::TestIntegrityState state;
  // The run answered with text alone and left the files as they were, so a baseline taken now sees
  // the same tree as the one taken at set-up.
  ASSERT_THAT(context::startTestIntegrity(state, repo, nullptr), IsOk());
  EXPECT_EQ(state.head.pathspec, ":/");
  // Status lists two changed test files, but only the one still on disk yields a snapshot.
  ASSERT_EQ(state.head.snapshots.size(), 1u);
  EXPECT_EQ(state.head.snapshots[0].path, "tests/test_a.py");
}

TEST_F(RunEndRecordRun, OutsideARepositoryTheBaselineStopsAfterOneGitRun) {
  options_.hostCheck.present = true;
  options_.hostCheck.command = "true";
  options_.testIntegrityEnabled = true;
  std::vector<journal::ToolObservationRecord> seen;
  recordInto(seen, true);
  enqueue(Reply().text("done"));
  // The work directory was not made a repository in this test, so the first git command fails and
  // the baseline must give up there. The exact match below rules out any later git run as well,
  // including one from the final scan.
  GitLog git(state_);
  ASSERT_TRUE(run().has_value());
  EXPECT_THAT(git.lines(), ElementsAre("rev-parse --show-toplevel --show-prefix"));
  // The check gate's record comes first, so the test-integrity record is at index 1.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(std::get<journal::TestIntegrityRecord>(seen[1].record).coverage, journal::IntegrityCoverage::NoGit);
}

TEST_F(RunEndRecordRun, AChildRunRunsNoGitEvenWithBothGatesOn) {
  // A real repository is there, so the empty log must come from the child-run switch and not from
  // a failed search for one. This set-up runs before the log exists and is not recorded.
  support::git_testing::initRepository(work_.path());
  options_.hostCheck.present = true;
  options_.hostCheck.command = "true";
  options_.testIntegrityEnabled = true;
  options_.childRun = true;
  enqueue(Reply().text("done"));
  GitLog git(state_);
  ASSERT_TRUE(run().has_value());
  EXPECT_THAT(git.lines(), IsEmpty());
}

TEST_F(RunEndRecordRun, WithNeitherGateTheRunRunsNoGit) {
  support::git_testing::initRepository(work_.path());
  enqueue(Reply().text("done"));
  // Made after the repository, so the log holds only what the run itself starts, and without a
  // gate that needs the baseline that is nothing.
  GitLog git(state_);
  ASSERT_TRUE(run().has_value());
  EXPECT_THAT(git.lines(), IsEmpty());
}

}  // namespace
}  // namespace engine::loop
