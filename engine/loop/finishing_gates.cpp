// The finishing gates of a turn without tool calls, in their order, with the texts they inject
// and the end-of-turn wait for background jobs; and the binding of the gate operations to the
// run's gate states.
//
// A refusal closes the turn's text as commentary, reports the turn's end where the gate says so,
// appends its user message and returns NextTurn: the loop-back ends the turn, releases its lists
// and applies the turn limit. A finish closes the text as the final answer and stops with
// end_turn.
#include "engine/loop/finishing_gates.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "engine/context/end_of_run_nudges.h"
#include "engine/context/gate_evidence.h"
#include "engine/context/kg_enumeration_ledger.h"
#include "engine/context/side_judge.h"
#include "engine/context/test_commands.h"
#include "engine/context/test_integrity_check.h"
#include "engine/loop/internal/run_state.h"
#include "engine/loop/loop_messages.h"
#include "engine/run/requirement_ledger.h"
#include "engine/support/abort_wake.h"
#include "engine/support/clock.h"
#include "engine/support/logger.h"
#include "engine/tools/hooks/tool_hooks.h"
#include "engine/tools/shell/job_notices.h"

namespace engine::loop {
namespace {

// The quoted excerpt lines of the whole report share this budget.
constexpr std::size_t kReportQuoteBudget = 1200;

constexpr std::string_view kTestIntegrityClosing =
    "Existing tests record behavior that callers already depend on. Change one only when the "
    "request explicitly asks to change the behavior that test checks. If the request asks for new "
    "behavior elsewhere, keep the tested behavior as it was (add a new function, parameter or code "
    "path for the new behavior) and restore these lines.\n"
    "If the request does explicitly require a change above, keep it, and in your final answer "
    "quote, for each file, the sentence of the request that requires it.\n"
    "Tests you created in this run are not affected. The host sends this once and reports the "
    "final state of these files to the user either way.";

void appendFinding(std::string& out, const run::WeakenedFile& file) {
  switch (file.kind) {
    case run::kWeakenedDeleted:
      out += "deleted, or moved out of the test suite\n";
      return;
    case run::kWeakenedTestFile:
      if (file.removed != 0) {
        out += std::to_string(file.removed);
        out += " existing line(s) changed or removed";
      }
      if (file.removed != 0 && file.markers != 0) out += "; ";
      if (file.markers != 0) {
        out += std::to_string(file.markers);
        out += " skip/only marker(s) added";
      }
      out += '\n';
      return;
    default:
      out += "test support file changed (";
      out += std::to_string(file.removed);
      out += " line(s) removed, ";
      out += std::to_string(file.added);
      out += " added)\n";
      return;
  }
}

// Quotes the excerpt's lines while they fit; the first that does not ends all quoting.
void appendExcerpt(std::string& out, std::string_view excerpt, std::size_t& budget) {
  while (!excerpt.empty() && excerpt.back() == '\n') excerpt.remove_suffix(1);
  while (budget != 0) {
    const std::size_t end = excerpt.find('\n');
    const std::string_view line = excerpt.substr(0, end);
    if (budget < line.size() + 5) {
      out += "    \xE2\x80\xA6\n";
      budget = 0;
      return;
    }
    out += "    ";
    out += line;
    out += '\n';
    budget -= line.size() + 5;
    if (end == std::string_view::npos) return;
    excerpt.remove_prefix(end + 1);
  }
}

}  // namespace

std::string testIntegrityReportText(const run::TestIntegrityState& state) {
  std::string out = "[test integrity]\nThis run changed tests that existed before it started:\n";
  std::size_t budget = kReportQuoteBudget;
  for (const run::WeakenedFile& file : state.weakened) {
    out += "- ";
    out += file.path;
    out += ": ";
    appendFinding(out, file);
    if (!file.excerpt.empty() && budget != 0) appendExcerpt(out, file.excerpt, budget);
  }
  if (state.analysisOverflow) out += "(Some test files were too many or too large to compare.)\n";
  out += kTestIntegrityClosing;
  return out;
}

std::string stopFeedbackMessage(std::string_view reason) {
  std::string out = "Stop hook feedback:\n";
  out += reason.empty() ? std::string_view("Blocked by hook") : reason;
  return out;
}

std::string_view stopPayloadLastMessage(std::span<const providers::TranscriptMessage> messages) noexcept {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (!m->assistant || m->blocks.empty()) continue;
    for (const providers::ContentBlock& block : m->blocks) {
      if (block.kind != providers::BlockKind::Text) continue;
      if (!block.first.empty()) return block.first;
      break;
    }
  }
  return {};
}

namespace {

// Sleeps until a pending job ends (its pidfd turns readable), the abort flag is raised (the
// raiser wakes abort watches) or the time limit is reached. What has no event is looked at on a
// timer: an input-pending callback and a job without a pidfd end the sleep every poll interval
// (the round then asks them); an abort flag raised by a setter that wakes nobody is read at
// least every kAbortRecheckMs, without a round.
void sleepUntilJobEvent(const tools::PendingJobExits& exits, const JobWaitSettings& settings,
                        const support::AbortFlag* abortFlag, std::uint64_t start) {
  const bool polled = (settings.inputPending != nullptr && *settings.inputPending) || !exits.complete;
  std::optional<std::uint64_t> deadline;
  if (polled) deadline = support::nowMonotonicMs() + settings.pollMs;
  if (settings.timeoutSet) {
    const std::uint64_t limit =
        settings.timeoutMs > UINT64_MAX - start ? UINT64_MAX : start + settings.timeoutMs;
    deadline = deadline ? std::min(*deadline, limit) : limit;
  }
  support::AbortWakeWatch watch;
  std::vector<pollfd> fds;
  fds.reserve(exits.pidfds.size() + 1);
  for (const support::UniqueFd& pidfd : exits.pidfds) fds.push_back(pollfd{pidfd.get(), POLLIN, 0});
  if (watch.fd() >= 0) fds.push_back(pollfd{watch.fd(), POLLIN, 0});
  for (;;) {
    if (support::abortRequested(abortFlag)) return;
    const std::uint64_t now = support::nowMonotonicMs();
    if (deadline && now >= *deadline) return;
    const std::uint64_t sleepMs = std::min<std::uint64_t>(deadline ? *deadline - now : kAbortRecheckMs, kAbortRecheckMs);
    const int r = ::poll(fds.data(), fds.size(), static_cast<int>(sleepMs));
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) return;  // a job ended, a flag was raised (or poll failed: a round looks)
  }
}

}  // namespace

JobWaitOutcome waitForJobNotices(tools::JobTable& table, const tools::OwnerKey& owner,
                                 const JobWaitSettings& settings, const support::AbortFlag* abortFlag,
                                 std::uint32_t turn) {
  using support::LogLevel;
  const std::uint64_t start = support::nowMonotonicMs();
  for (;;) {
    if (abortFlag != nullptr && abortFlag->load(std::memory_order_acquire) != 0) {
      return JobWaitOutcome{.end = JobWaitEnd::Aborted, .notices = {}};
    }
    if (settings.inputPending != nullptr && *settings.inputPending && (*settings.inputPending)()) {
      support::logCallSite("agent", LogLevel::Info, "job wait ended: user input pending turn={}", turn);
      return JobWaitOutcome{.end = JobWaitEnd::InputPending, .notices = {}};
    }
    if (settings.timeoutSet) {
      const std::uint64_t now = support::nowMonotonicMs();
      const std::uint64_t elapsed = now >= start ? now - start : 0;
      if (elapsed >= settings.timeoutMs) {
        support::logCallSite("agent", LogLevel::Info, "job wait timeout reached turn={} elapsed_ms={}",
                             turn, elapsed);
        return JobWaitOutcome{.end = JobWaitEnd::TimedOut, .notices = {}};
      }
    }
    // The running jobs' exit handles are taken before the ended jobs are collected: a job that
    // ends after the collection wakes the sleep through its handle, and one that ends (and is
    // reaped) in between is in the collection. Taken the other way round, a job reaped by the
    // watch is neither collected nor watched, and the sleep waits for another job or the limit.
    tools::PendingJobExits exits = tools::watchPendingJobExits(table, owner);
    auto notices = collectJobNotices(table, owner);
    if (!notices) {
      support::logCallSite("agent", LogLevel::Warn, "job wait notification skipped: {}",
                           errorName(notices.error()));
      return JobWaitOutcome{.end = JobWaitEnd::CollectFailed, .notices = {}};
    }
    if (!notices->empty()) return {.end = JobWaitEnd::Notices, .notices = std::move(*notices)};
    if (exits.pending == 0) return JobWaitOutcome{.end = JobWaitEnd::JobsGone, .notices = {}};
    if (settings.pollMs != 0) sleepUntilJobEvent(exits, settings, abortFlag, start);
  }
}

namespace internal {

namespace {

using support::LogLevel;

template <typename T>
void bump(T& count) noexcept {
  if (count < std::numeric_limits<T>::max()) ++count;
}

// What a gate answers: pass to the next gate, or the flow of the run (a refusal or a stop).
using GateResult = std::optional<Flow>;
constexpr GateResult kPass = std::nullopt;

// The common end of a refusal: the gate's message becomes the newest user message and the turn
// is over (the loop-back ends it and releases its lists).
Flow refuseWith(RunState& st, std::string_view text) {
  if (auto appended = appendUserMessage(st.transcript, text); !appended) {
    return failRun(st, appended.error());
  }
  context::releaseToolCallJobs(st.early, st.earlyWorkers);
  st.reply = ResponseAccumulator{};
  return Flow::NextTurn;
}

// A budgeted refusal also counts against the run's nudges.
Flow refuseBudgeted(RunState& st, std::string_view text) {
  reportTurnProgress(st);
  const Flow flow = refuseWith(st, text);
  bump(st.nudgeCount);
  return flow;
}

Flow finish(RunState& st) {
  closeSegment(st, run::SegmentClose::Commit, st.reply.text);
  return stopRun(st, run::StopReason::EndTurn, st.turn);
}

Flow stopByAbort(RunState& st) {
  closeSegment(st, run::SegmentClose::Commit, st.reply.text);
  return stopRun(st, abortStopReason(st), st.turn);
}

bool abortRequested(const RunState& st) noexcept {
  const support::AbortFlag* flag = st.abortFlag();
  return flag != nullptr && flag->load(std::memory_order_acquire) != 0;
}

// 1. A knowledge-graph enumeration the final answer still owes: refused once per kind, with
// more turns to do the recall; refused again, the run stops as a tool loop.
GateResult lexicalGate(RunState& st) {
  const RunGateServices* gates = st.options.gateServices;
  if (gates == nullptr || !gates->kgEnumerationGate) return kPass;
  const std::uint8_t pending = gates->kgEnumerationGate(st.enumerationQuery);
  if (pending != context::kEnumerationCoveragePending && pending != context::kEnumerationEvidencePending) {
    return kPass;
  }
  const bool coverage = pending == context::kEnumerationCoveragePending;
  bool& rejected = coverage ? st.finishing.lexicalCoverageRejected : st.finishing.lexicalEvidenceRejected;
  if (rejected) {
    closeSegment(st, run::SegmentClose::Fallback, st.reply.text);
    reportTurnProgress(st);
    return stopRun(st, run::StopReason::ToolLoop, st.turn);
  }
  rejected = true;
  closeSegment(st, run::SegmentClose::Drop, st.reply.text);
  st.extraTurns = turnLimit(st.extraTurns, coverage ? kLexicalCoverageExtraTurns : kLexicalEvidenceExtraTurns);
  reportTurnProgress(st);
  return refuseWith(st, coverage ? context::kLexicalCoverageRejectedText : context::kLexicalEvidenceRejectedText);
}

// 2. A file change that no successful verification followed.
GateResult verificationGate(RunState& st) {
  if (!st.options.verificationFinalGateEnforce || !st.verification.pending ||
      st.finishing.verificationObligationNudges >= kMaxVerificationObligationNudges) {
    return kPass;
  }
  closeSegment(st, run::SegmentClose::Drop, st.reply.text);
  const std::uint8_t n = ++st.finishing.verificationObligationNudges;
  context::logVerificationGateNudge(n);
  return refuseBudgeted(st, st.verification.knownFailing ? context::kVerificationFailedNudgeText
                                                         : context::kVerificationMissingNudgeText);
}

// 3. Open ledger items, a very short closed ledger, or changes without any ledger.
GateResult ledgerGate(RunState& st) {
  if ((st.options.requirementLedgerEnforce & 1) == 0) return kPass;
  const run::RequirementLedgerSummary summary = run::summarizeRequirementLedger(st.options.requirementLedger);
  FinishingGateState& gate = st.finishing;
  if (gate.requirementLedgerNudges >= kMaxRequirementLedgerNudges) return kPass;
  const bool filesChanged = st.verification.mutated;
  if (summary.open > 0) {
    closeSegment(st, run::SegmentClose::Drop, st.reply.text);
    const std::uint8_t n = ++gate.requirementLedgerNudges;
    context::logLedgerOpenNudge(n, summary.open);
    return refuseBudgeted(st, context::requirementLedgerNudge(summary.open));
  }
  if (summary.total >= 1 && summary.total <= 3 && filesChanged) {
    if (!st.ledgerInstructionGiven || gate.ledgerShortNudged) return kPass;
    gate.ledgerShortNudged = true;
    closeSegment(st, run::SegmentClose::Drop, st.reply.text);
    const std::uint8_t n = ++gate.requirementLedgerNudges;
    context::logLedgerShallowNudge(n, summary.total);
    return refuseBudgeted(st, context::kLedgerShallowNudgeText);
  }
  if (summary.total == 0 && filesChanged && st.ledgerInstructionGiven && !gate.ledgerUnrecordedNudged) {
    gate.ledgerUnrecordedNudged = true;
    closeSegment(st, run::SegmentClose::Drop, st.reply.text);
    const std::uint8_t n = ++gate.requirementLedgerNudges;
    context::logLedgerCoverageNudge(n);
    return refuseBudgeted(st, context::kLedgerCoverageNudgeText);
  }
  return kPass;
}

// 4. A rule from an earlier attempt whose command has not succeeded yet.
GateResult obligationGate(RunState& st) {
  run::TaskObligationTable* table = st.options.taskObligations;
  if (table == nullptr) return kPass;
  const std::optional<std::size_t> next = context::nextUnmetObligation(*table);
  if (!next) return kPass;
  closeSegment(st, run::SegmentClose::Drop, st.reply.text);
  context::markObligationNudged(*table, *next);
  const run::TaskObligation& obligation = table->obligations[*next];
  context::logTaskObligationNudge(table->nudges, obligation.needle);
  return refuseBudgeted(st, context::taskObligationNudgeText(obligation.rule, obligation.needle));
}

// 6. The run owner's background jobs still running: wait for the next ended one and hand its
// notice to the model in another turn.
GateResult jobWaitGate(RunState& st) {
  tools::JobTable* table = st.options.toolContext.jobTable;
  if (table == nullptr) return kPass;
  const tools::OwnerKey& owner = st.options.toolContext.ownerKey;
  const tools::PendingJobSummary pending = tools::summarizePendingJobs(*table, owner);
  if (pending.count == 0) return kPass;
  FinishingGateState& gate = st.finishing;
  if (gate.jobWaitWakeups >= st.options.jobWaitMaxWakeups) {
    support::logCallSite("agent", LogLevel::Info, "job wait cap reached turn={} wakeups={} max_wakeups={}",
                         st.turn, gate.jobWaitWakeups, st.options.jobWaitMaxWakeups);
    return kPass;
  }
  std::array<char, tools::kJobStatusLineBuffer> buffer{};
  st.report(run::RunStatusNotice::statusLine(tools::waitingStatusLine(buffer, pending)));
  support::logCallSite("agent", LogLevel::Info, "job wait begin turn={} pending={} first={}", st.turn,
                       pending.count, pending.firstId);

  const JobWaitSettings settings{.inputPending = &st.options.jobWaitInputPending,
                                 .timeoutMs = st.options.jobWaitTimeoutMs,
                                 .timeoutSet = st.options.jobWaitTimeoutSet,
                                 .pollMs = st.options.jobWaitPollMs};
  JobWaitOutcome waited = waitForJobNotices(*table, owner, settings, st.abortFlag(), st.turn);
  if (waited.end == JobWaitEnd::Aborted) {
    const Flow flow = stopByAbort(st);
    st.report(run::RunStatusNotice::make(run::NoticeKind::StatusLineCleared));
    return flow;
  }
  if (waited.end == JobWaitEnd::Notices) {
    std::expected<void, Error> appended;
    try {
      appended = appendUserMessage(st.transcript, renderJobNotifications(waited.notices));
    } catch (const std::bad_alloc&) {
      appended = std::unexpected(Error::OutOfMemory);
    }
    if (!appended) {
      support::logCallSite("agent", LogLevel::Warn, "job notification skipped: {} (events dropped)",
                           errorName(appended.error()));
    } else {
      closeSegment(st, run::SegmentClose::Drop, st.reply.text);
      bump(gate.jobWaitWakeups);
      support::logCallSite("agent", LogLevel::Info,
                           "job notification delivered after wait id={} turn={} wakeups={}",
                           waited.notices.front().id, st.turn, gate.jobWaitWakeups);
      announceJobNotices(waited.notices, jobNoticeAnnouncer(st));
      waited.notices.clear();
      st.report(run::RunStatusNotice::make(run::NoticeKind::StatusLineCleared));
      context::releaseToolCallJobs(st.early, st.earlyWorkers);
      st.reply = ResponseAccumulator{};
      return Flow::NextTurn;
    }
  }
  st.report(run::RunStatusNotice::make(run::NoticeKind::StatusLineCleared));
  return kPass;
}

// 7. Tests that existed before the run and were weakened by it: reported to the model once.
GateResult testIntegrityGate(RunState& st) {
  run::TestIntegrityState& state = st.testIntegrity;
  if (st.options.childRun || !state.enabled || state.head.status != run::kTestIntegrityReady) return kPass;
  if (auto checked = context::checkTestIntegrity(state, st.abortFlag()); !checked) {
    if (checked.error() == Error::Aborted) return stopByAbort(st);
    return failRun(st, checked.error());
  }
  if (!st.options.testIntegrityEnabled) return kPass;
  const std::size_t count = state.analysisRan ? state.weakened.size() : 0;
  std::string_view decision = "nudge";
  if (count == 0) {
    decision = "finish";
  } else if (st.options.testIntegrityObserveOnly) {
    decision = "record_only";
  } else if (state.nudges != 0) {
    decision = "finish_kept";
  }
  context::logTestIntegrity(count, decision, state.nudges);
  if (decision != "nudge") return kPass;
  const std::string report = testIntegrityReportText(state);
  context::rememberNudgedWeakenings(state);
  closeSegment(st, run::SegmentClose::Drop, st.reply.text);
  return refuseWith(st, report);
}

// 8. The pinned check command, run by the host after the model changed files.
GateResult hostCheckGate(RunState& st) {
  const context::HostCheckConfig& config = st.options.hostCheck;
  if (st.options.childRun) return finish(st);
  if (!config.present) return kPass;
  context::HostCheckRunState& state = st.hostCheck;
  if (!state.pending) return kPass;

  state.integrityTaint = st.testIntegrity.enabled ? context::testIntegrityTaint(st.testIntegrity)
                                                  : std::optional<bool>{};
  st.report(run::RunStatusNotice::statusLine("running the pinned host check"));
  std::string directory;
  if (st.options.checkDirectoryProvider) directory = st.options.checkDirectoryProvider();
  if (directory.empty()) directory = st.options.workingDirectory;
  auto result = context::runHostCheck(config, directory, st.abortFlag(), state);
  st.report(run::RunStatusNotice::make(run::NoticeKind::StatusLineCleared));
  if (!result) {
    if (result.error() == Error::Aborted) return stopByAbort(st);
    return failRun(st, result.error());
  }

  state.pending = false;
  state.ran = true;
  state.lastPassed = result->passed;
  state.lastTotal = result->total;
  bump(state.checks);
  state.lastVerdict = result->verdict;

  run::FinishVerdict decision = run::FinishVerdict::FinishPassed;
  switch (result->verdict) {
    case context::HostCheckVerdict::Failed:
      if (result->signature == state.lastSignature && state.repeat != 0) {
        bump(state.repeat);
      } else {
        state.repeat = 1;
      }
      state.lastSignature = result->signature;
      if (config.recordOnly) {
        decision = run::FinishVerdict::RecordOnly;
      } else if (state.continuations >= config.maxContinuations) {
        decision = run::FinishVerdict::FinishExhausted;
      } else {
        decision = run::FinishVerdict::ContinueRun;
      }
      break;
    case context::HostCheckVerdict::Passed:
      state.repeat = 0;
      break;
    case context::HostCheckVerdict::Tainted:
      state.repeat = 0;
      decision = run::FinishVerdict::FinishTainted;
      break;
    case context::HostCheckVerdict::Unavailable:
      state.repeat = 0;
      decision = run::FinishVerdict::FinishUnavailable;
      break;
  }
  context::logHostCheckVerdict(*result, decision, state.continuations, config.maxContinuations);
  if (decision != run::FinishVerdict::ContinueRun) return kPass;
  bump(state.continuations);
  const std::string report = context::hostCheckContinuationText(config, *result, state);
  closeSegment(st, run::SegmentClose::Drop, st.reply.text);
  return refuseWith(st, report);
}

// 9. The Stop hooks: a block sends the model back with the hooks' reason, five times at most.
Flow stopHookGate(RunState& st) {
  const tools::HookConfig* hooks = st.permissions.hooks;
  if (hooks == nullptr || hooks->stop.empty()) return finish(st);
  FinishingGateState& gate = st.finishing;
  std::string payload;
  {
    std::shared_lock guard(st.transcript.lock);
    payload = tools::stopPayload("end_turn", stopPayloadLastMessage(st.transcript.messages),
                                 st.transcript.messages.size(), gate.stopHookActive);
  }
  const tools::StopHookOutcome outcome =
      tools::runStopHooks(hooks->stop, payload, st.abortFlag(), st.options.workingDirectory);
  if (abortRequested(st)) return stopByAbort(st);
  if (!outcome.blocked) return finish(st);
  if (gate.stopHookContinuations >= kMaxStopHookContinuations) {
    support::logCallSite("agent", LogLevel::Warn,
                         "Stop hook asked to continue again; block budget {} spent, finishing",
                         kMaxStopHookContinuations);
    return finish(st);
  }
  const std::uint8_t n = ++gate.stopHookContinuations;
  support::logCallSite("agent", LogLevel::Info, "Stop hook block {}/{}", n, kMaxStopHookContinuations);
  closeSegment(st, run::SegmentClose::Drop, st.reply.text);
  const Flow flow = refuseWith(st, stopFeedbackMessage(outcome.feedback.value_or(std::string())));
  gate.stopHookActive = true;
  return flow;
}

}  // namespace

Flow finishTurnWithoutTools(RunState& st) {
  if (GateResult r = lexicalGate(st)) return *r;
  // The budgeted gates stand aside once the run's nudges are spent.
  if (st.nudgeCount < kMaxRunNudges) {
    if (GateResult r = verificationGate(st)) return *r;
    if (GateResult r = ledgerGate(st)) return *r;
    if (GateResult r = obligationGate(st)) return *r;
  }
  reportTurnProgress(st);
  if (GateResult r = jobWaitGate(st)) return *r;
  if (GateResult r = testIntegrityGate(st)) return *r;
  if (GateResult r = hostCheckGate(st)) return *r;
  return stopHookGate(st);
}

void installGateServices(RunState& st) {
  if (st.options.gateServices != nullptr) return;
  RunGateServices& gates = st.gates;
  if (st.options.hostCheck.present) {
    gates.recordHostCheckMutations = [&st](std::span<const tools::QueuedToolCall> calls) {
      context::recordHostCheckMutations(st.hostCheck, calls);
    };
  }
  // The test-integrity check notes the run's test edits once the run took its baseline.
  if ((st.options.testIntegrityEnabled || st.options.hostCheck.present) && !st.options.childRun) {
    gates.recordTestIntegrityTouches = [&st](std::span<const tools::QueuedToolCall> calls) {
      if (st.testIntegrity.head.status != run::kTestIntegrityReady) return;
      context::recordTestIntegrityTouches(st.testIntegrity, calls);
    };
  }
  gates.pruneStallObservations = [](run::StallGateState& state, const providers::Transcript& transcript) {
    std::shared_lock guard(transcript.lock);
    context::pruneStallObservations(state, transcript.messages, transcript.startIndex);
  };
  gates.scanVerificationBatch = [&st](std::span<const tools::QueuedToolCall> calls) {
    return context::scanVerificationBatch(st.verification, calls);
  };
  gates.lastVerificationFailed = [&st] { return st.verification.lastVerificationFailed; };
  gates.isTestFileName = [](std::string_view path) { return context::isTestFileName(path); };
  gates.kgEnumerationGate = [&st](bool intent) {
    context::loadKgEnumerationState(*st.hostSeenLedger, st.kgEnumeration);
    return context::kgEnumerationGate(st.kgEnumeration, st.turnTools, intent);
  };
  if (st.options.sideJudge != nullptr) {
    gates.askEnumerationIntent = [&st](std::string_view query) -> std::expected<bool, Error> {
      context::GateRecordSink sink;
      if (st.options.toolObservationSink) {
        sink = [&st](const journal::ToolObservationRecord& record) {
          (void)st.options.toolObservationSink(record);
        };
      }
      return context::askEnumerationIntent(*st.options.sideJudge, st.abortFlag(), sink, query);
    };
  }
  st.options.gateServices = &gates;
}

}  // namespace internal
}  // namespace engine::loop
