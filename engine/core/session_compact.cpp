/*
 * Shrinks a session's transcript through the summariser and keeps the checkpoint account in step.
 * `compactSession` admits the call; `runCompaction` then measures the image, encodes the session's
 * records, moves the core to Compacting and runs the summariser, which commits through a callback
 * under the core lock. `abortCompact` may come from another thread meanwhile: it raises a flag
 * under that lock and cancels the provider outside it. The core lock guards state and ids, the
 * admission lock guards the checkpoint figures. The core must be back at Idle, with no cancel call
 * running, before the local objects of the compaction go away.
 */
#include "engine/core/session_compact.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>

#include "engine/context/summary_compaction.h"
#include "engine/core/abi_status.h"
#include "engine/core/admission.h"
#include "engine/core/budgeted_provider.h"
#include "engine/core/checkpoint_image.h"
#include "engine/core/payload_account.h"
#include "engine/core/policy_records.h"
#include "engine/core/runtime.h"
#include "engine/core/session_checkpoint.h"
#include "engine/support/abort_flag.h"
#include "engine/support/logger.h"

namespace engine::core {

namespace {

// These caps matter only for large budgets: with a total of 1 GiB the transcript may still take
// 256 MiB and one text 16 MiB, while a total of 65536 bounds both by itself.
constexpr std::uint64_t kFitTranscriptCap = 0x10000000;  // 256 MiB
constexpr std::uint64_t kFitTextCap = 0x1000000;         // 16 MiB

// For states that cannot arise while the locking rules are kept. It ends the process, so callers
// need no return path after it.
[[noreturn]] void brokenInvariant(std::string_view what) noexcept {
  support::logCallSite("core.compact", support::LogLevel::Error, "broken invariant: {}", what);
  std::abort();
}

// What the commit and its checkpoint check need while the summariser works: the Session's parts
// of the image (they cannot change while the call holds call state 2), the payload account of
// the compaction and the violation the check recorded.
struct CompactionContext {
  ::Session* session = nullptr;
  PayloadAccount* account = nullptr;
  PolicyRecord skill;
  PolicyRecord permission;
  PolicyRecord mcp;
  // The generation the next export would take, so the image measured is the one that would be
  // written.
  std::uint64_t checkpointGeneration = 1;
  std::uint64_t catalogGeneration = 0;
  std::uint8_t violation = 0;  // 2 the compacted image does not fit
  std::uint64_t violationBytes = 0;
};

void recordViolation(CompactionContext& context, std::uint64_t bytes) noexcept {
  // The first violation wins; a later one would replace the size that explains the refusal.
  if (context.violation != 0) return;
  context.violation = kAccountBudgetExhausted;
  context.violationBytes = bytes;
}

// Under the core lock (state 3): the compacted transcript's image, with the compaction named as
// what settled it, must fit the Session's hard total.
bool checkCompactionFits(CompactionContext& context, const providers::Transcript& compacted) noexcept {
  // After one refusal every further attempt to commit fails here, and the recorded size stays as
  // it was.
  if (context.violation != 0 || context.account->state() != kAccountWithinBudget) return false;
  ::Session& session = *context.session;
  SessionCore& core = *session.core;
  const CheckpointBudget& budget = context.account->budget();
  const std::uint64_t total = budget.budgetTotal;
  CheckpointLimits limits;
  limits.totalBytes = total;
  limits.transcriptBytes = std::min(total, kFitTranscriptCap);
  limits.textBytes = std::min(total, kFitTextCap);
  limits.maxItems = 1000000;
  limits.maxBlocks = 4096;
  limits.chunkBytes = 0x10000;

  // An index equal to the count is fine and leaves no messages, but one beyond it would make
  // `subspan` undefined. With no real size to report, total + 1 is recorded, and the test for
  // UINT64_MAX keeps that from wrapping to 0.
  if (compacted.startIndex > compacted.messages.size()) {
    recordViolation(context, total == UINT64_MAX ? total : total + 1);
    return false;
  }
  const std::uint64_t id = core.currentCompactId;
  // The commit has not happened yet, so the running id is passed both as the settling operation
  // and as the last compaction, the values the core will hold afterwards.
  const SettleAnchor anchor = normaliseSettleAnchor(kSettledByCompaction, id, core.lastRunId, id);
  CheckpointContent content;
  content.checkpointGeneration = context.checkpointGeneration;
  content.lastRunId = core.lastRunId;
  content.lastCompactId = id;
  content.settledBy = anchor.kind;
  content.settledById = anchor.id;
  content.policyGeneration = session.policyGeneration;
  content.catalogGeneration = context.catalogGeneration;
  content.sessionId = core.identity;
  content.modelName = core.model;
  content.summary = compacted.summary;
  // Only the messages from `startIndex` on count towards the image; the span borrows them from the
  // snapshot and copies nothing.
  content.messages = std::span<const providers::TranscriptMessage>(compacted.messages)
                         .subspan(static_cast<std::size_t>(compacted.startIndex));
  content.skillRecord = context.skill;
  content.permissionRecord = context.permission;
  content.mcpRecord = context.mcp;
  content.promptRecord = session.promptProfileRecord;
  auto layout = layoutCheckpointImage(content, limits);
  if (!layout) {
    recordViolation(context, total == UINT64_MAX ? total : total + 1);
    return false;
  }
  if (layout->imageBytes > total) {
    // Here the size is known exactly: an image of 70000 bytes against a total of 65536 records
    // 70000.
    recordViolation(context, layout->imageBytes);
    return false;
  }
  return true;
}

// The summariser's commit, on its thread: refused (Aborted) once the abort flag is up or when the
// image would not fit; a transcript that moved meanwhile is a Conflict.
context::CommitCallbackResult commitCompactedTranscript(void* opaque, providers::Transcript& live,
                                                        context::CompactionSnapshot& snapshot,
                                                        const support::AbortFlag* abortFlag) {
  auto& context = *static_cast<CompactionContext*>(opaque);
  SessionCore& core = *context.session->core;
  // Held from the abort test to the change of state. `abortCompact` raises its flag under the same
  // lock, so an abort comes either before this test and stops the commit, or after it and is told
  // that it is too late.
  std::lock_guard guard(core.lock);
  if (core.state != static_cast<std::uint8_t>(CoreState::Compacting)) {
    brokenInvariant("a compaction committed outside the compacting state");
  }
  if (support::abortRequested(abortFlag) || !checkCompactionFits(context, snapshot.copy)) {
    return context::CommitCallbackResult::Aborted;
  }
  // On a conflict the core stays in Compacting with its id, and `finishCompaction` closes it later
  // as an uncommitted one.
  if (!context::commitCompaction(live, snapshot)) return context::CommitCallbackResult::Conflict;
  core.state = static_cast<std::uint8_t>(CoreState::CompactionCommitted);
  // The id moves from current to last together with the state; `finishCompaction` checks this
  // pair, and an abort that arrives now compares against the last id.
  core.lastCompactId = core.currentCompactId;
  core.currentCompactId = 0;
  core.compactProvider.reset();
  return context::CommitCallbackResult::Committed;
}

// Under the core lock: the admission of compaction `id` (the core becomes state 3).
std::expected<void, Error> beginCompaction(SessionCore& core, std::uint64_t id,
                                           const providers::ProviderRecord& record) noexcept {
  std::lock_guard guard(core.lock);
  // A cancel call from the previous compaction may still be running even though the core is Idle
  // again; starting now would reset the abort flag it was given.
  if (core.cancelCalls != 0) return std::unexpected(Error::SessionBusy);
  // Ids must rise but may skip: after 5, both 4 and 5 are stale and 9 is accepted.
  if (id <= core.highestCompactId) return std::unexpected(Error::StaleCompact);
  const auto state = static_cast<CoreState>(core.state);
  // Relies on the order of the enumerators, with the working states lying between Run and
  // SnapshotHold.
  if (state >= CoreState::Run && state <= CoreState::SnapshotHold) return std::unexpected(Error::SessionBusy);
  if (state != CoreState::Idle) return std::unexpected(Error::InvalidSessionState);
  core.state = static_cast<std::uint8_t>(CoreState::Compacting);
  core.currentCompactId = id;
  // Raised at the start and not on success, so the id of an aborted or failed compaction cannot be
  // used again.
  core.highestCompactId = id;
  // Cleared under the lock that publishes the new state, so an abort meant for an earlier
  // compaction does not stop this one.
  core.compactAbortFlag.store(0, std::memory_order_release);
  core.compactAbortCode.store(0, std::memory_order_release);
  core.compactProvider = record;
  return {};
}

// Ends compaction `id` on the core, committed or not; the id becomes the last compact id. Then
// waits until no abort call is still inside the compaction's cancel operation.
void finishCompaction(SessionCore& core, std::uint64_t id) noexcept {
  std::unique_lock lock(core.lock);
  const auto state = static_cast<CoreState>(core.state);
  if (state == CoreState::Compacting) {
    if (core.currentCompactId != id) brokenInvariant("a compaction finished under another id");
    core.currentCompactId = 0;
    // An uncommitted compaction is recorded as the last one too, so a late abort of it is answered
    // as too late and not as an unknown id.
    core.lastCompactId = id;
    core.compactProvider.reset();
  } else if (state == CoreState::CompactionCommitted) {
    if (core.currentCompactId != 0 || core.lastCompactId != id) {
      brokenInvariant("a committed compaction finished under another id");
    }
  } else {
    brokenInvariant("a compaction finished outside the compacting states");
  }
  core.state = static_cast<std::uint8_t>(CoreState::Idle);
  // The abort call works on a record made by the adapter, a local of `runCompaction`, so returning
  // earlier could destroy it during the cancel. The wait gives up the lock, which the cancelling
  // thread needs to lower the count.
  core.cancelsDone.wait(lock, [&] { return core.cancelCalls == 0; });
}

// The encoded Skill policy, permission and MCP selection records, as the image writes them.
std::expected<void, Error> encodeRecords(::Session& session, CompactionContext& context) {
  const skills::SkillBinding& binding = session.skills;
  // A session without bound skills still gets a record, encoded from nulls.
  auto skill = binding.bound ? encodeSkillPolicyRecord(binding.handle->catalog, &binding.policy)
                             : encodeSkillPolicyRecord(nullptr, nullptr);
  if (!skill) return std::unexpected(skill.error());
  context.skill = std::move(*skill);
  auto permission = encodePermissionRecord(session.core->permissionMode.load(std::memory_order_acquire),
                                           session.grants, session.policyFingerprint);
  if (!permission) return std::unexpected(permission.error());
  context.permission = std::move(*permission);
  const mcp::SessionMcpSelection* selection = session.mcpSelection ? &*session.mcpSelection : nullptr;
  auto selectionRecord = encodeMcpSelectionRecord(selection);
  if (!selectionRecord) return std::unexpected(selectionRecord.error());
  context.mcp = std::move(*selectionRecord);
  context.catalogGeneration = selection != nullptr ? selection->catalogGeneration : 0;
  return {};
}

AbiStatus refuse(Error error, AbiBuffer* out_error) noexcept {
  return writeAbiStatusMessage(mapCompactionErrorToAbiStatus(error), error, out_error);
}

// compactSession inside its admission, from the provider record to the filled result.
AbiStatus runCompaction(::Session& session, std::uint64_t id, CompactResultV1& result, AbiBuffer* out_error) {
  SessionCore& core = *session.core;
  const providers::ProviderRecord wrapped = core.provider.record();

  auto estimate = estimateCheckpointBytes(session);
  if (!estimate) return refuse(estimate.error(), out_error);
  CheckpointBudget budget;
  {
    std::lock_guard guard(session.admission.lock);
    budget = session.checkpoint.budget;
    // A session already above its total is turned away before the provider is asked for anything.
    if (estimate->imageBytes > budget.budgetTotal) return refuse(Error::ResourceLimit, out_error);
    session.checkpoint.estimate = estimate->imageBytes;
  }
  PayloadAccount account(budget, 0);

  // A probe of the core: a Run, a snapshot, a settings change or a running shell job is busy.
  auto hold = acquireSnapshotHold(core);
  if (!hold) return refuse(hold.error(), out_error);
  // Given back at once, so this proves nothing about later; `beginCompaction` tests the state
  // again under the lock.
  releaseSessionCore(core, CoreState::SnapshotHold);

  CompactionContext context;
  context.session = &session;
  context.account = &account;
  {
    std::lock_guard guard(session.admission.lock);
    const std::uint64_t generation = session.checkpoint.generation;
    context.checkpointGeneration = generation == UINT64_MAX ? UINT64_MAX : generation + 1;
  }
  if (auto encoded = encodeRecords(session, context); !encoded) return refuse(encoded.error(), out_error);

  BudgetedProvider adapter(account, wrapped, kCommitDurable);
  const providers::ProviderRecord record = adapter.record();
  // Tested separately because `beginCompaction` would call 0 stale, as it is never above the
  // highest id, and the host would get status 17 in place of 1.
  if (id == 0) return refuse(Error::InvalidOperationId, out_error);
  if (auto begun = beginCompaction(core, id, record); !begun) return refuse(begun.error(), out_error);

  context::CompactionSettings settings;
  settings.keepCount = kCompactKeepCount;
  settings.minimumSavingsPercent = kCompactMinimumSavingsPercent;
  settings.commit = context::CommitCallback{&context, &commitCompactedTranscript, true};
  context::CompactionReport report;
  try {
    report = context::summarizeForCompaction(core.transcript, record, &core.compactAbortFlag, settings);
  } catch (...) {
    // Without this an exception would leave the core in Compacting and every later compaction
    // would be refused as busy.
    finishCompaction(core, id);
    throw;
  }
  finishCompaction(core, id);
  if (report.error) return refuse(*report.error, out_error);

  // Must come before the new estimate, because what settled the session is part of the image being
  // measured.
  recordSettledOperation(session, kSettledByCompaction, id);
  auto after = estimateCheckpointBytes(session);
  std::lock_guard guard(session.admission.lock);
  if (!after || after->imageBytes > session.checkpoint.budget.budgetTotal) {
    // The transcript may already have been replaced and there is no way back here, so a session
    // whose image no longer fits is closed to further use instead of being reported as merely
    // refused.
    markSessionPoisoned(session.admission);
    return refuse(after ? Error::ResourceLimit : after.error(), out_error);
  }
  const PayloadAccountView view = account.view();
  const bool accountMarked = view.state != kAccountWithinBudget;
  // The account's own mark goes before the violation of the commit check, and state and size come
  // from the same source. If neither was marked, both values are 0 and an earlier warning is
  // cleared.
  session.checkpoint.state = accountMarked ? view.state : context.violation;
  session.checkpoint.requiredBudget = accountMarked ? view.requiredBytes : context.violationBytes;
  session.checkpoint.estimate = after->imageBytes;

  result.struct_size = kCompactResultSize;
  // Shifted by one, so an outcome numbered 0 differs from the zeroed result of a refused call.
  result.outcome = static_cast<std::uint32_t>(report.outcome) + 1;
  result.tokens_before = report.beforeTokens;
  result.tokens_after = report.afterTokens;
  result.dropped_messages = report.dropped;
  result.active_messages = report.activeMessages;
  result.summary_tokens = report.summaryTokens;
  result.elapsed_ms = report.elapsedMs;
  return 0;
}

}  // namespace

// Used for starting and aborting alike. An error without a case of its own becomes 9, so a new one
// that hosts must tell apart needs a line here.
AbiStatus mapCompactionErrorToAbiStatus(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return 2;
    case Error::ResourceLimit: return 10;
    case Error::InvalidSessionState: return 6;
    case Error::SessionBusy: return 3;
    case Error::CheckpointBudgetRequired: return 18;
    case Error::ConcurrentMutation: return 7;
    case Error::InvalidOperationId: return 1;
    case Error::StaleCompact: return 17;
    case Error::AbortTooLate: return 5;
    default: return 9;
  }
}

AbiStatus compactSession(Session* session, std::uint64_t operation_id, CompactResultV1* out_result,
                         AbiBuffer* out_error) {
  // Cleared before any check, so each refusal leaves zeros; the real result is built in a local
  // and copied only on status 0.
  if (out_result != nullptr) std::memset(out_result, 0, sizeof *out_result);
  clearAbiBuffer(out_error);
  RuntimeAdmission* owner =
      session != nullptr && session->runtime != nullptr ? &session->runtime->catalogs.admission : nullptr;
  auto call = admitSessionCall(session != nullptr ? &session->admission : nullptr, owner, kCompactSessionAdmission);
  if (!call) return call.error().write(out_error);
  if (out_result == nullptr) return writeAbiFixedText(1, "out_result is required", out_error);
  CompactResultV1 result{};
  const AbiStatus status = runCompaction(*session, operation_id, result, out_error);
  if (status == 0) *out_result = result;
  return status;
}

AbiStatus abortCompact(Session* session, std::uint64_t operation_id, AbiBuffer* out_error) {
  clearAbiBuffer(out_error);
  if (session == nullptr) return writeAbiFixedText(1, kSessionRequiredText, out_error);
  if (operation_id == 0) return writeAbiFixedText(1, "operation_id must be nonzero", out_error);
  RuntimeAdmission* owner = session->runtime != nullptr ? &session->runtime->catalogs.admission : nullptr;
  auto call = admitSessionCall(&session->admission, owner, kAbortCompactAdmission);
  if (!call) return call.error().write(out_error);

  SessionCore& core = *session->core;
  std::unique_lock lock(core.lock);
  const auto state = static_cast<CoreState>(core.state);
  switch (state) {
    case CoreState::Compacting: {
      // With compaction 5 running, an abort of 4 is stale, 6 is an unknown id and 5 goes ahead.
      if (operation_id < core.currentCompactId) return refuse(Error::StaleCompact, out_error);
      if (operation_id > core.currentCompactId) return refuse(Error::InvalidOperationId, out_error);
      std::uint8_t none = 0;
      // Only the first abort sets the code; a repeated one leaves it and just raises the flag
      // again.
      core.compactAbortCode.compare_exchange_strong(none, kCompactAbortByHost);
      core.compactAbortFlag.store(support::kAbortBit, std::memory_order_release);
      // Copied while the lock is held, because the commit and `finishCompaction` both reset the
      // core's record.
      const std::optional<providers::ProviderRecord> record = core.compactProvider;
      // Counted before the lock is released; from here on `finishCompaction` waits, which keeps
      // the provider's client alive during the cancel.
      ++core.cancelCalls;
      lock.unlock();
      // Runs without the core lock, so a slow cancel does not block the commit or the end of the
      // compaction, both of which need it.
      if (record && record->cancelRequests != nullptr) record->cancelRequests(record->client, &core.compactAbortFlag);
      lock.lock();
      if (--core.cancelCalls == 0) core.cancelsDone.notify_all();
      return 0;
    }
    case CoreState::CompactionCommitted:
    case CoreState::Idle: {
      const std::uint64_t last = core.lastCompactId;
      // A last id of 0 means that no compaction has ended yet, so any id is then unknown. After 5,
      // an abort of 5 is too late, 4 is stale and 6 is unknown.
      if (last != 0 && operation_id == last) return refuse(Error::AbortTooLate, out_error);
      if (operation_id < last) return refuse(Error::StaleCompact, out_error);
      return refuse(Error::InvalidOperationId, out_error);
    }
    case CoreState::Run:
    case CoreState::AbortRequested:
    case CoreState::SettingsUpdate:
    case CoreState::SnapshotHold:
    case CoreState::Failed:
    case CoreState::Closed:
      return refuse(Error::InvalidSessionState, out_error);
  }
  brokenInvariant("a Session core state above 8");
}

}  // namespace engine::core
