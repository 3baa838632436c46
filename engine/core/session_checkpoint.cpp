/*
 * Sizes, limits and streams a Session's checkpoint image. estimateCheckpointBytes and
 * writeSessionImage share one path: claim the core, let collectImageParts encode the records and
 * build a view over them and the transcript, then pass that view to the layout or the writer. The
 * checks before a settings change or a Run add the new bytes and a reserve to the measured size
 * and compare the sum with the budget total, while settleRunCheckpointBudget measures again after
 * a Run. The checkpoint fields are shared under the admission lock, which the measurement takes
 * itself, so callers must not hold it when they measure.
 */
#include "engine/core/session_checkpoint.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "engine/core/abi_status.h"
#include "engine/core/admission.h"
#include "engine/core/policy_records.h"
#include "engine/core/runtime.h"
#include "engine/loop/loop_messages.h"
#include "engine/support/logger.h"
#include "engine/support/text.h"

namespace engine::core {

namespace {

constexpr std::uint64_t kMaxImage = kCheckpointMaxImageBytes;
constexpr std::uint64_t kMaxReserve = 0x1000000;  // 16 MiB
// The longer marker is 79 bytes of text, and with the 14 bytes of kTextMessageOverheadBytes it
// makes 93. Lengthening kPayloadLimitMarker means raising this value too, or a budget could pass
// validation without room for the marker.
constexpr std::uint64_t kMinFinalReserve = 93;    // the longer marker message
// 256 MiB for the transcript and 16 MiB for text. estimateLimits and effectiveExportLimits both
// apply these caps, so changing one moves measurement and export together.
constexpr std::uint64_t kEstimateTranscriptCap = 0x10000000;
constexpr std::uint64_t kEstimateTextCap = 0x1000000;

// Used on the reserved words of host records, so that a record with any of them set is refused
// instead of being read as if they were zero.
template <std::size_t N>
bool allZero(const std::uint64_t (&words)[N]) noexcept {
  return std::all_of(std::begin(words), std::end(words), [](std::uint64_t w) { return w == 0; });
}

// Returns true on overflow, when `sum` holds the wrapped value and must not be used. `a` and `b`
// are passed by value, so a caller may name the same variable as an input and as `sum`, as
// runCheckpointReserve does.
bool addOverflows(std::uint64_t a, std::uint64_t b, std::uint64_t& sum) noexcept {
  return __builtin_add_overflow(a, b, &sum);
}

// The claim a measurement or export takes on the core, given back on every return.
class CoreSnapshotClaim {
 public:
  // Takes over a hold that acquireSnapshotHold has already granted; it does not claim anything
  // itself. Copying is deleted because a second copy would release the same core twice.
  explicit CoreSnapshotClaim(SessionSnapshotHold hold) noexcept : hold_(hold) {}
  CoreSnapshotClaim(const CoreSnapshotClaim&) = delete;
  CoreSnapshotClaim& operator=(const CoreSnapshotClaim&) = delete;
  ~CoreSnapshotClaim() { releaseSessionCore(*hold_.core, CoreState::SnapshotHold); }
  // The reference points into the claim, so it is valid only while the claim lives.
  [[nodiscard]] const SessionSnapshotHold& hold() const noexcept { return hold_; }

 private:
  SessionSnapshotHold hold_;
};

// The Session's checkpoint fields as one consistent reading.
SessionCheckpoint readCheckpointFields(::Session& session) {
  // Copying the whole struct under one lock keeps the budget and generation from the same moment.
  // Later changes do not reach the copy, and writers must go back to session.checkpoint.
  std::lock_guard guard(session.admission.lock);
  return session.checkpoint;
}

// Takes the admission lock itself, so callers must have let go of it. The state and the required
// budget change together, and a reader under the lock never sees one without the other.
void markBudgetRequired(::Session& session, std::uint64_t required) noexcept {
  std::lock_guard guard(session.admission.lock);
  session.checkpoint.state = 1;
  session.checkpoint.requiredBudget = required;
}

// What an image is made of while a claim is held: the encoded records, the transcript (read
// locked) and the view over them all.
struct ImageParts {
  // `content` refers to the sibling records, so the struct has to stay where it was filled for as
  // long as `content` is used.
  PolicyRecord skill;
  PolicyRecord permission;
  PolicyRecord mcp;
  std::shared_lock<std::shared_mutex> transcriptLock;
  CheckpointContent content;
};

// Fills `parts` for the Session held by `hold`, whose image takes generation `nextGeneration`.
std::expected<void, Error> collectImageParts(::Session& session, const SessionSnapshotHold& hold,
                                             std::uint64_t nextGeneration, ImageParts& parts) noexcept {
  SessionCore& core = *hold.core;
  const skills::SkillBinding& binding = session.skills;
  // An unbound Session still gets a skill record, encoded from null inputs, so the image has that
  // part either way.
  auto skill = binding.bound ? encodeSkillPolicyRecord(binding.handle->catalog, &binding.policy)
                             : encodeSkillPolicyRecord(nullptr, nullptr);
  if (!skill) return std::unexpected(skill.error());
  parts.skill = std::move(*skill);
  auto permission = encodePermissionRecord(core.permissionMode.load(std::memory_order_acquire), session.grants,
                                           session.policyFingerprint);
  if (!permission) return std::unexpected(permission.error());
  parts.permission = std::move(*permission);
  const mcp::SessionMcpSelection* selection = session.mcpSelection ? &*session.mcpSelection : nullptr;
  auto selectionRecord = encodeMcpSelectionRecord(selection);
  if (!selectionRecord) return std::unexpected(selectionRecord.error());
  parts.mcp = std::move(*selectionRecord);

  std::uint32_t settleKind = 0;
  std::uint64_t settleId = 0;
  {
    // The lock covers just this pair, so kind and id belong to the same settled operation. It is
    // released before the transcript lock is taken, and the two are not held together here.
    std::lock_guard guard(session.admission.lock);
    settleKind = session.checkpoint.settleKind;
    settleId = session.checkpoint.settleId;
  }
  // No compaction runs while the core is held for the snapshot.
  const std::uint64_t lastCompactId = core.lastCompactId;
  // The raw settle fields do not go into the image directly; they are first reconciled with the
  // last Run and compaction ids taken under the claim.
  const SettleAnchor anchor = normaliseSettleAnchor(settleKind, settleId, hold.lastRunId, lastCompactId);

  // The lock is stored in `parts` rather than in a local, because `content` refers to the
  // transcript after this function returns. It is dropped when the caller's `parts` is destroyed.
  parts.transcriptLock = std::shared_lock(core.transcript.lock);
  const providers::Transcript& transcript = core.transcript;
  // subspan is undefined for an offset past the end, hence this check. An offset equal to the size
  // is valid and gives an empty span; with 10 messages and a startIndex of 4, the image carries
  // the last 6.
  if (transcript.startIndex > transcript.messages.size()) return std::unexpected(Error::InvalidSessionState);
  CheckpointContent& content = parts.content;
  content.checkpointGeneration = nextGeneration;
  content.lastRunId = hold.lastRunId;
  content.lastCompactId = lastCompactId;
  content.settledBy = anchor.kind;
  content.settledById = anchor.id;
  content.policyGeneration = session.policyGeneration;
  content.catalogGeneration = selection != nullptr ? selection->catalogGeneration : 0;
  content.sessionId = hold.identity;
  content.modelName = hold.model;
  content.summary = transcript.summary;
  content.messages = std::span<const providers::TranscriptMessage>(transcript.messages)
                         .subspan(static_cast<std::size_t>(transcript.startIndex));
  // The records are assigned to `content` only after they were moved into `parts`, so it refers to
  // their final place and not to the local results above.
  content.skillRecord = parts.skill;
  content.permissionRecord = parts.permission;
  content.mcpRecord = parts.mcp;
  content.promptRecord = session.promptProfileRecord;
  return {};
}

// Only the budget narrows these limits; the item, block and chunk values are fixed. A successful
// estimate therefore does not promise that an export succeeds under a host's tighter limits.
CheckpointLimits estimateLimits(const CheckpointBudget& budget) noexcept {
  CheckpointLimits limits;
  limits.totalBytes = budget.budgetTotal;
  limits.transcriptBytes = std::min(budget.budgetTotal, kEstimateTranscriptCap);
  limits.textBytes = std::min(budget.budgetTotal, kEstimateTextCap);
  limits.maxItems = 1000000;
  limits.maxBlocks = 4096;
  limits.chunkBytes = 0x10000;
  return limits;
}

// The export's limits: the host's, narrowed by the Session's budget and the format's caps.
std::expected<CheckpointLimits, Error> effectiveExportLimits(const CheckpointLimits& host,
                                                             const CheckpointBudget& budget) noexcept {
  CheckpointLimits limits = host;
  // Each limit takes the smallest bound. With a budget of 64 MiB and host limits of 1 GiB total,
  // 512 MiB transcript and 32 MiB text, the result is 64 MiB, 64 MiB and 16 MiB. Text is computed
  // after the transcript because it may not exceed it.
  limits.totalBytes = std::min(host.totalBytes, budget.budgetTotal);
  limits.transcriptBytes = std::min({budget.budgetTotal, host.transcriptBytes, kEstimateTranscriptCap});
  limits.textBytes = std::min({limits.transcriptBytes, host.textBytes, kEstimateTextCap});
  // Checked again because narrowing can break a rule the host's own values met, for example when
  // the budget total is at or below the fixed overhead.
  if (!validateCheckpointLimits(limits)) return std::unexpected(Error::InvalidBudget);
  return limits;
}

// The Session steps of an export inside its admission: the image written through `sink` and,
// only when all of it went out, the new generation and size recorded.
std::expected<CheckpointWriteResult, Error> writeSessionImage(::Session& session, const CheckpointLimits& hostLimits,
                                                              const CheckpointSink& sink,
                                                              std::uint64_t& generation) noexcept {
  if (!validateCheckpointLimits(hostLimits)) return std::unexpected(Error::InvalidProfile);
  const SessionCheckpoint fields = readCheckpointFields(session);
  auto limits = effectiveExportLimits(hostLimits, fields.budget);
  if (!limits) return std::unexpected(limits.error());
  auto hold = acquireSnapshotHold(*session.core);
  if (!hold) return std::unexpected(hold.error());
  // Declared before `parts`, so on every return the transcript lock is dropped first and the core
  // is released after it.
  const CoreSnapshotClaim claim(*hold);
  // Refuses at the largest generation, since adding one would wrap to 0.
  if (fields.generation == UINT64_MAX) return std::unexpected(Error::ResourceLimit);
  ImageParts parts;
  if (auto collected = collectImageParts(session, claim.hold(), fields.generation + 1, parts); !collected) {
    return std::unexpected(collected.error());
  }
  // The core claim and the shared transcript lock stay held through all the sink's calls, so a
  // slow sink delays whoever needs either of them.
  auto written = writeCheckpointImage(parts.content, *limits, sink);
  if (!written) return std::unexpected(written.error());
  // Reached only after a complete write. If generation 7 is current and the sink fails, the
  // Session stays at 7 and the next attempt uses 8 again.
  std::lock_guard guard(session.admission.lock);
  session.checkpoint.generation = parts.content.checkpointGeneration;
  session.checkpoint.estimate = written->imageBytes;
  generation = parts.content.checkpointGeneration;
  return written;
}

// Maps errors from inside the admission only; argument errors take a different mapping in
// exportCheckpoint. An error without a case here is reported as 7, so a new one that needs its own
// status must be added.
AbiStatus exportFailureStatus(Error error) noexcept {
  switch (error) {
    case Error::OutOfMemory: return 2;
    case Error::ResourceLimit: return 10;
    case Error::RuntimeUnavailable:
    case Error::InvalidSessionState: return 6;
    case Error::RuntimeBusy:
    case Error::SessionBusy: return 3;
    case Error::InvalidBudget: return 1;
    case Error::SinkFailed: return 22;
    default: return 7;
  }
}

}  // namespace

std::expected<void, Error> validateCheckpointBudget(const CheckpointBudget& b) noexcept {
  const std::uint64_t total = b.budgetTotal;
  if (total <= kCheckpointOverheadBytes || total > kMaxImage) return std::unexpected(Error::InvalidProfile);
  if (b.budgetThreshold <= kCheckpointOverheadBytes || b.budgetThreshold >= total) {
    return std::unexpected(Error::InvalidProfile);
  }
  // These seven share the rule of being non-zero and below the total. maxTurnBytes and
  // reservationOverhead have no other bound of their own, while the rest are narrowed further
  // below.
  const std::uint64_t values[] = {b.maxMessageBytes, b.maxTurnBytes,        b.turnReserve, b.toolReserve,
                                  b.engineToolReserve, b.reservationOverhead, b.finalReserve};
  for (std::uint64_t value : values) {
    if (value == 0 || value >= total) return std::unexpected(Error::InvalidProfile);
  }
  if (b.finalReserve < kMinFinalReserve) return std::unexpected(Error::InvalidProfile);
  if (b.maxMessageBytes > std::min(total, kMaxReserve) || b.turnReserve > kMaxReserve ||
      b.toolReserve > kMaxReserve || b.engineToolReserve > kMaxReserve) {
    return std::unexpected(Error::InvalidProfile);
  }
  // Values that are each below the total can still add up to too much: with a total of 1000, a
  // turn reserve of 600, an overhead of 100 and a final reserve of 300 reach 1000 and are refused,
  // since nothing would be left for the image.
  auto reserve = runCheckpointReserve(b);
  if (!reserve || *reserve >= total) return std::unexpected(Error::InvalidProfile);
  return {};
}

// toolReserve and engineToolReserve are not part of this sum, so raising them does not change what
// the checks before a Run keep free.
std::expected<std::uint64_t, Error> runCheckpointReserve(const CheckpointBudget& budget) noexcept {
  std::uint64_t sum = 0;
  if (addOverflows(budget.turnReserve, budget.reservationOverhead, sum) ||
      addOverflows(sum, budget.finalReserve, sum)) {
    return std::unexpected(Error::ResourceLimit);
  }
  return sum;
}

std::expected<CheckpointBudget, Error> readCheckpointBudgetConfig(const CheckpointBudgetV1* record) noexcept {
  CheckpointBudget budget;
  // The defaults are returned without passing validateCheckpointBudget here; checkCheckpointBudget
  // and reserveRunCheckpointBudget validate the Session's budget again when they use it.
  if (record == nullptr) return budget;
  if (record->struct_size != kCheckpointBudgetRecordSize || record->reserved0 != 0 || !allZero(record->reserved1)) {
    return std::unexpected(Error::InvalidArgument);
  }
  budget.budgetTotal = record->budget_total;
  budget.budgetThreshold = record->budget_threshold;
  budget.maxMessageBytes = record->max_message_bytes;
  budget.maxTurnBytes = record->max_turn_bytes;
  budget.turnReserve = record->turn_reserve;
  budget.toolReserve = record->tool_reserve;
  budget.engineToolReserve = record->engine_tool_reserve;
  budget.reservationOverhead = record->reservation_overhead;
  budget.finalReserve = record->final_reserve;
  if (auto valid = validateCheckpointBudget(budget); !valid) return std::unexpected(valid.error());
  return budget;
}

std::expected<void, Error> validateCheckpointLimits(const CheckpointLimits& l) noexcept {
  // The transcript limit is held to the 1 GiB cap but not compared with totalBytes, so a
  // transcript limit above the total is accepted here.
  const bool valid = l.totalBytes > kCheckpointOverheadBytes && l.totalBytes <= kMaxImage && l.chunkBytes >= 1 &&
                     l.chunkBytes <= kCheckpointMaxChunkBytes && l.transcriptBytes >= 1 &&
                     l.transcriptBytes <= kMaxImage && l.textBytes >= 1 && l.textBytes <= l.transcriptBytes &&
                     l.maxItems >= 1 && l.maxBlocks >= 1;
  if (!valid) return std::unexpected(Error::InvalidBudget);
  return {};
}

std::expected<CheckpointLimits, Error> parseCheckpointLimits(const CheckpointLimitsV1& record) noexcept {
  if (record.struct_size != kCheckpointLimitsRecordSize || record.reserved0 != 0 || record.reserved1 != 0 ||
      !allZero(record.reserved2)) {
    return std::unexpected(Error::InvalidArgument);
  }
  // Tested before the general rules so that oversized values get their own error: a total of 1 GiB
  // plus one byte gives ResourceLimit, whereas a total of 224 passes this line and gives
  // InvalidBudget below.
  if (record.total_bytes > kMaxImage || record.chunk_bytes > kCheckpointMaxChunkBytes) {
    return std::unexpected(Error::ResourceLimit);
  }
  CheckpointLimits limits;
  limits.totalBytes = record.total_bytes;
  limits.transcriptBytes = record.transcript_bytes;
  limits.textBytes = record.text_bytes;
  limits.maxItems = record.max_items;
  limits.maxBlocks = record.max_blocks;
  limits.chunkBytes = record.chunk_bytes;
  if (auto valid = validateCheckpointLimits(limits); !valid) return std::unexpected(valid.error());
  return limits;
}

// Writes none of the checkpoint fields; callers decide whether to record the size. The claim ends
// on return, so a caller can claim the core afterwards, but the figure holds only while nothing
// else changes the Session.
std::expected<CheckpointEstimate, Error> estimateCheckpointBytes(::Session& session) noexcept {
  auto hold = acquireSnapshotHold(*session.core);
  if (!hold) return std::unexpected(hold.error());
  const CoreSnapshotClaim claim(*hold);
  const SessionCheckpoint fields = readCheckpointFields(session);
  // Stays at the maximum instead of wrapping, so a Session that can no longer export can still be
  // measured.
  const std::uint64_t next = fields.generation == UINT64_MAX ? UINT64_MAX : fields.generation + 1;
  ImageParts parts;
  if (auto collected = collectImageParts(session, claim.hold(), next, parts); !collected) {
    return std::unexpected(collected.error());
  }
  auto layout = layoutCheckpointImage(parts.content, estimateLimits(fields.budget));
  if (!layout) return std::unexpected(layout.error());
  return CheckpointEstimate{layout->imageBytes, layout->transcriptBytes, layout->messageCount};
}

std::expected<std::uint64_t, Error> checkCheckpointBudget(::Session& session, std::uint64_t oldPartBytes,
                                                          std::uint64_t newPartBytes) noexcept {
  auto estimate = estimateCheckpointBytes(session);
  if (!estimate) return std::unexpected(estimate.error());
  const std::uint64_t image = estimate->imageBytes;
  // Guards the unsigned subtraction below, which would otherwise wrap to a huge size.
  if (image < oldPartBytes) return std::unexpected(Error::InvalidSessionState);
  std::uint64_t projected = 0;
  // An image of 1000 bytes whose 200-byte part becomes 350 bytes projects to 1150. With a reserve
  // of 500 the comparison below uses 1650, while the caller gets 1150 back.
  if (addOverflows(image - oldPartBytes, newPartBytes, projected)) return std::unexpected(Error::ResourceLimit);
  const CheckpointBudget budget = readCheckpointFields(session).budget;
  if (auto valid = validateCheckpointBudget(budget); !valid) return std::unexpected(valid.error());
  auto reserve = runCheckpointReserve(budget);
  if (!reserve) return std::unexpected(reserve.error());
  if (*reserve >= budget.budgetTotal) return std::unexpected(Error::InvalidProfile);
  std::uint64_t withReserve = 0;
  if (addOverflows(projected, *reserve, withReserve)) return std::unexpected(Error::ResourceLimit);
  if (withReserve > budget.budgetTotal) {
    // The recorded figure is the projection without the reserve, so it can be lower than the
    // budget total that was just exceeded.
    markBudgetRequired(session, projected);
    return std::unexpected(Error::CheckpointBudgetRequired);
  }
  return projected;
}

// Call this only after the change has been applied: it trusts the given projection and does not
// measure again.
void commitCheckpointEstimate(::Session& session, std::uint64_t projectedImageBytes) noexcept {
  std::lock_guard guard(session.admission.lock);
  session.checkpoint.estimate = projectedImageBytes;
  session.checkpoint.state = 0;
  session.checkpoint.requiredBudget = 0;
}

std::expected<RunCheckpointReservation, Error> reserveRunCheckpointBudget(::Session& session,
                                                                          std::string_view text) noexcept {
  auto estimate = estimateCheckpointBytes(session);
  if (!estimate) return std::unexpected(estimate.error());
  const std::uint64_t image = estimate->imageBytes;
  CheckpointBudget budget;
  {
    std::lock_guard guard(session.admission.lock);
    budget = session.checkpoint.budget;
    if (image > budget.budgetTotal) return std::unexpected(Error::ResourceLimit);
    // Recorded before the message is checked, so the measured size stays even when the Run is
    // refused further down.
    session.checkpoint.estimate = image;
  }
  if (auto valid = validateCheckpointBudget(budget); !valid) return std::unexpected(valid.error());
  if (!support::isValidUtf8(text)) return std::unexpected(Error::ResourceLimit);
  const std::uint64_t length = text.size();
  // Keeps the addition on the next line from wrapping, which would let a huge text pass as a tiny
  // message.
  if (length >= UINT64_MAX - kTextMessageOverheadBytes) return std::unexpected(Error::ResourceLimit);
  const std::uint64_t message = length + kTextMessageOverheadBytes;
  // The message limit applies to the text plus its 14 bytes of overhead: with a limit of 100, a
  // text of 86 bytes fits and one of 87 does not.
  bool fits = budget.maxMessageBytes >= length && budget.maxMessageBytes >= message;
  RunCheckpointReservation reservation{message, 0, 0};
  if (fits) {
    auto reserve = runCheckpointReserve(budget);
    if (!reserve || addOverflows(image, message, reservation.projectedImageBytes)) {
      return std::unexpected(Error::ResourceLimit);
    }
    if (*reserve >= budget.budgetTotal) return std::unexpected(Error::InvalidProfile);
    if (addOverflows(reservation.projectedImageBytes, *reserve, reservation.projectedWithReserve)) {
      return std::unexpected(Error::ResourceLimit);
    }
    // Equality still fits. For an image of 700, a message of 100 and a reserve of 200, the sum of
    // 1000 passes a total of 1000 and fails a total of 999.
    fits = reservation.projectedWithReserve <= budget.budgetTotal;
  }
  if (!fits) {
    // One more than the current total, for example 1001 for 1000. It signals that the present
    // budget is too small and is not the size this Run needs.
    markBudgetRequired(session, budget.budgetTotal == UINT64_MAX ? UINT64_MAX : budget.budgetTotal + 1);
    return std::unexpected(Error::CheckpointBudgetRequired);
  }
  return reservation;
}

void recordSettledOperation(::Session& session, std::uint32_t kind, std::uint64_t id) noexcept {
  if (id == 0) {
    support::logCallSite("core.checkpoint", support::LogLevel::Error, "broken invariant: {}",
                         "an operation settled with id 0");
    std::abort();
  }
  // Kind and id are written under one lock because collectImageParts reads them as a pair.
  std::lock_guard guard(session.admission.lock);
  session.checkpoint.settleKind = kind;
  session.checkpoint.settleId = id;
}

std::expected<std::uint8_t, Error> settleRunCheckpointBudget(::Session& session, std::uint64_t runId,
                                                             const PayloadAccount& account) noexcept {
  SessionCore& core = *session.core;
  {
    std::unique_lock lock(core.lock);
    // Blocks until the Run has left the core and any abort has finished. Measuring earlier would
    // find the core busy, and the failed estimate below would poison the Session.
    core.cancelsDone.wait(lock, [&] {
      return core.activeRunId == 0 && core.state != static_cast<std::uint8_t>(CoreState::Run) &&
             core.state != static_cast<std::uint8_t>(CoreState::AbortRequested);
    });
  }
  const PayloadAccountView view = account.view();
  const std::uint8_t state = view.state;
  // States below kAccountBudgetExhausted count as a normal Run; that state itself is a budget
  // stop, and higher ones are payload stops.
  const std::uint32_t kind = state < kAccountBudgetExhausted ? kSettledByRun
                             : state == kAccountBudgetExhausted ? kSettledByBudgetStop
                                                                : kSettledByPayloadStop;
  if (state >= kAccountBudgetExhausted) {
    const std::string_view marker = state == kAccountBudgetExhausted ? kBudgetExhaustedMarker : kPayloadLimitMarker;
    // Starts out as OutOfMemory so that an exception from the append, swallowed below, leaves a
    // failure behind. Letting it escape this noexcept function would end the process.
    std::expected<void, Error> appended = std::unexpected(Error::OutOfMemory);
    try {
      appended = loop::appendTextMessage(core.transcript, true, marker);
    } catch (...) {
    }
    if (!appended) {
      markSessionPoisoned(session.admission);
      return std::unexpected(appended.error());
    }
  }
  // Comes after the marker and before the measurement, so the image measured next contains the
  // marker and takes its settle anchor from this Run.
  recordSettledOperation(session, kind, runId);
  // Must run before the lock below is taken, since the estimate locks session.admission itself.
  auto estimate = estimateCheckpointBytes(session);
  std::lock_guard guard(session.admission.lock);
  if (!estimate || estimate->imageBytes > session.checkpoint.budget.budgetTotal) {
    markSessionPoisoned(session.admission);
    return std::unexpected(estimate ? Error::ResourceLimit : estimate.error());
  }
  session.checkpoint.state = state;
  session.checkpoint.estimate = estimate->imageBytes;
  session.checkpoint.requiredBudget = view.requiredBytes;
  return state;
}

AbiStatus exportCheckpoint(::Session* session, const CheckpointExportConfigV1* config,
                           CheckpointExportResultV1* result, AbiBuffer* out_error) noexcept {
  // Cleared before any check so that each failure return leaves zeros; the fields are filled only
  // at the very end. The null checks that follow come before the first use of each pointer.
  if (result != nullptr) std::memset(result, 0, sizeof *result);
  clearAbiBuffer(out_error);
  if (session == nullptr) return writeAbiFixedText(1, kSessionRequiredText, out_error);
  if (config == nullptr) return writeAbiFixedText(1, "checkpoint export config is required", out_error);
  if (result == nullptr) return writeAbiFixedText(1, "checkpoint export result is required", out_error);
  if (config->limits == nullptr) return writeAbiFixedText(1, "checkpoint limits are required", out_error);
  if (config->sink == nullptr) return writeAbiFixedText(1, "checkpoint sink is required", out_error);
  const CheckpointSinkV1& hostSink = *config->sink;
  if (config->struct_size != kCheckpointExportConfigSize || config->reserved0 != 0 || !allZero(config->reserved1) ||
      hostSink.struct_size != kCheckpointSinkSize || hostSink.reserved0 != 0 || !allZero(hostSink.reserved1) ||
      hostSink.write == nullptr) {
    return writeAbiFixedText(1, "invalid checkpoint export or sink config", out_error);
  }
  auto limits = parseCheckpointLimits(*config->limits);
  if (!limits) {
    return writeAbiStatusMessage(mapArgumentCheckErrorToAbiStatus(limits.error()), limits.error(), out_error);
  }

  // A Session without a runtime is admitted with a null owner.
  RuntimeAdmission* owner = session->runtime != nullptr ? &session->runtime->catalogs.admission : nullptr;
  auto call = admitSessionCall(&session->admission, owner, kExportCheckpointAdmission);
  if (!call) return call.error().write(out_error);
  const CheckpointSink sink{hostSink.write, hostSink.user_data};
  std::uint64_t generation = 0;
  auto written = writeSessionImage(*session, *limits, sink, generation);
  // By now writeSessionImage has given back the core and the transcript lock. The admission ends
  // before the outcome is reported, on success and failure alike.
  call->end();
  if (!written) return writeAbiStatusMessage(exportFailureStatus(written.error()), written.error(), out_error);
  result->struct_size = kCheckpointExportResultSize;
  result->checkpoint_generation = generation;
  result->image_bytes = written->imageBytes;
  result->write_calls = written->writeCalls;
  // The copy length comes from the result's field, so the writer's digest must be at least that
  // long.
  std::memcpy(result->image_digest, written->imageDigest.data(), sizeof result->image_digest);
  return 0;
}

}  // namespace engine::core
