// The finishing gates: a reply without tool calls is the model's proposal to finish the run, and
// before the run may end with end_turn the proposal passes, in this order, the lexical
// final-answer check, the verification obligation, the requirement ledger, the task
// obligations, the wait for the run owner's background jobs, the test-integrity gate, the host
// check and the Stop hooks. A gate that refuses appends one user message (a nudge, a report, a
// job notice or a Stop hook's feedback) and the run goes on with another turn; every gate has a
// limit over the whole run, so a run that keeps being refused still finishes.
//
// Here: the gates' own counters (FinishingGateState, kept in the run's state), the texts they
// build and the rounds of the job wait. The gates themselves run on the run's thread from the
// end-of-turn path (finishing_gates.cpp), which also binds the gate operations of engine/context
// to the run's gate states at set-up.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/loop/job_notices.h"
#include "engine/providers/transcript.h"
#include "engine/run/test_integrity.h"
#include "engine/support/abort_flag.h"
#include "engine/tools/shell/shell_launcher.h"

namespace engine::loop {

// Budgeted nudges of a run (the gates' and the turn-start nudges together): at this count the
// budgeted gates are skipped.
inline constexpr std::uint8_t kMaxRunNudges = 13;
inline constexpr std::uint8_t kMaxVerificationObligationNudges = 2;
inline constexpr std::uint8_t kMaxRequirementLedgerNudges = 2;
inline constexpr std::uint8_t kMaxStopHookContinuations = 5;
// Turns the lexical gate adds to the run's limit when it refuses for coverage, for evidence.
inline constexpr std::uint32_t kLexicalCoverageExtraTurns = 3;
inline constexpr std::uint32_t kLexicalEvidenceExtraTurns = 2;

// The gates' counters: zero at run start, never reset while the run lasts. The task
// obligations count their nudges in their own table, the host check in HostCheckRunState.
struct FinishingGateState {
  // The lexical gate refused a final answer for missing coverage, for missing evidence; a
  // second refusal of the same kind stops the run with tool_loop.
  bool lexicalCoverageRejected = false;
  bool lexicalEvidenceRejected = false;
  std::uint8_t verificationObligationNudges = 0;
  // Requirement-ledger nudges of any kind, and the two once-only kinds of a closed ledger.
  std::uint8_t requirementLedgerNudges = 0;
  bool ledgerShortNudged = false;
  bool ledgerUnrecordedNudged = false;
  // Job notices delivered by the end-of-turn wait.
  std::uint32_t jobWaitWakeups = 0;
  // Continuations forced by Stop hooks (at most kMaxStopHookContinuations), and whether one
  // ever was: every later Stop payload then says so.
  std::uint8_t stopHookContinuations = 0;
  bool stopHookActive = false;
};

// The "[test integrity]" report of the weakened test files: each entry's finding, its excerpt
// quoted within a 1,200-byte budget for the whole report, the overflow note and the closing
// paragraph.
[[nodiscard]] std::string testIntegrityReportText(const run::TestIntegrityState& state);

// "Stop hook feedback:\n" and the hooks' reason, or "Blocked by hook" when they gave none.
[[nodiscard]] std::string stopFeedbackMessage(std::string_view reason);

// The Stop payload's last message: from the newest message back, the first text block of the
// first assistant message whose first text block is not empty.
[[nodiscard]] std::string_view stopPayloadLastMessage(
    std::span<const providers::TranscriptMessage> messages) noexcept;

// ---- The end-of-turn wait for background jobs ----

// The longest the job wait sleeps without looking at the abort flag, for a flag whose setter
// does not wake abort watches (abort_wake.h).
inline constexpr std::uint64_t kAbortRecheckMs = 1000;

struct JobWaitSettings {
  // Answers true when the user has input waiting; null or empty: never asked.
  const std::function<bool()>* inputPending = nullptr;
  std::uint64_t timeoutMs = 0;
  bool timeoutSet = false;
  // The pause between two rounds; 0: none.
  std::uint64_t pollMs = 200;
};

enum class JobWaitEnd : std::uint8_t {
  Notices = 0,       // ended jobs were collected (and marked reported)
  Aborted = 1,       // the abort flag was set
  InputPending = 2,  // the user has input waiting
  TimedOut = 3,
  JobsGone = 4,      // the owner has no running job that announces its end any more
  CollectFailed = 5,
};

struct JobWaitOutcome {
  JobWaitEnd end = JobWaitEnd::JobsGone;
  std::vector<JobNotice> notices;
};

// The wait's rounds, from its first: the abort flag, the input callback, the time limit, then
// the owner's ended jobs (collectJobNotices); with none collected the wait goes on while the
// owner still has a pending job. Between rounds the thread sleeps on the pending jobs' pidfds
// and an abort watch, until a job ends, the flag is raised or the time limit is reached; with an
// input callback (or a job without a pidfd) it looks again every `pollMs`; the abort flag is
// read at least every kAbortRecheckMs. `pollMs` 0: no sleep at all between rounds. Logs (module "agent") "job wait ended: user input pending turn=N", "job wait timeout
// reached turn=N elapsed_ms=E" and, at warn, "job wait notification skipped: <error>".
[[nodiscard]] JobWaitOutcome waitForJobNotices(tools::JobTable& table, const tools::OwnerKey& owner,
                                               const JobWaitSettings& settings,
                                               const support::AbortFlag* abortFlag,
                                               std::uint32_t turn);

}  // namespace engine::loop
