// A Session's checkpoint budget and its export: the largest image the Session may grow to, the
// reserves a Run keeps free, the checks that hold every settings change and Run to them (so that
// an export can always succeed and a restored Session always fits), and exportCheckpoint, which
// streams the Session's image through the host's sink.
//
// A settings entry that changes a part of the image encodes the part's new form first, then
// asks `checkCheckpointBudget` with the part's old and new sizes; it applies the change only on
// success, then records the projection with `commitCheckpointEstimate`:
//
//   auto projected = checkCheckpointBudget(*session, oldRecord.size(), newRecord.size());
//   if (!projected) return ...;  // CheckpointBudgetRequired: status 18
//   ... apply ...;
//   commitCheckpointEstimate(*session, *projected);
//
// The measurements claim the Session core (state 6) for as long as they read it, so they run
// inside the caller's own admission, before the caller claims the core for its own change, and
// never overlap a Run or a compaction. The Session's checkpoint fields are read and written
// under the Session lock (its admission lock), which is never held while the core is claimed.
//
// The image is never held in memory: the estimate sizes it from the Session's parts and the
// export streams it piece by piece (checkpoint_image.h).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "engine/core/checkpoint_image.h"
#include "engine/core/duvadavaz_abi.h"
#include "engine/core/payload_account.h"
#include "engine/core/session.h"
#include "engine/support/errors.h"

namespace engine::core {

// The nine budget values; the Run's payload account copies the same record.
using CheckpointBudget = PayloadBudget;

inline constexpr std::uint32_t kCheckpointBudgetRecordSize = 112;
inline constexpr std::uint32_t kCheckpointLimitsRecordSize = 88;
inline constexpr std::uint32_t kCheckpointExportConfigSize = 56;
inline constexpr std::uint32_t kCheckpointSinkSize = 56;
inline constexpr std::uint32_t kCheckpointExportResultSize = 96;
inline constexpr std::uint64_t kCheckpointMaxChunkBytes = 0x100000;

// A text message's image bytes beyond its text: role, block count, block kind, text length.
inline constexpr std::uint64_t kTextMessageOverheadBytes = 14;

// The marker a Run stopped by the budget leaves as the last assistant message, and the one a Run
// stopped at a payload limit leaves; `final_reserve` always has room for either.
inline constexpr std::string_view kBudgetExhaustedMarker = R"({"duvadavaz":"checkpoint_budget_exhausted"})";
inline constexpr std::string_view kPayloadLimitMarker =
    R"({"duvadavaz":"checkpoint_payload_resource_limit","side_effect":"indeterminate"})";

// The budget rules (InvalidProfile on the first broken one): the total above 224 and at most
// 1 GiB, the threshold between them, every other value non-zero and below the total (the final
// reserve above 92), the message size at most min(total, 16 MiB), each reserve at most 16 MiB,
// and the Run reserve below the total.
[[nodiscard]] std::expected<void, Error> validateCheckpointBudget(const CheckpointBudget& budget) noexcept;

// turn_reserve + reservation_overhead + final_reserve; ResourceLimit on overflow.
[[nodiscard]] std::expected<std::uint64_t, Error> runCheckpointReserve(const CheckpointBudget& budget) noexcept;

// The host's budget record (null: the defaults). InvalidArgument for a wrong size or a non-zero
// reserved word, then the budget rules.
[[nodiscard]] std::expected<CheckpointBudget, Error> readCheckpointBudgetConfig(const CheckpointBudgetV1* record) noexcept;

// The limits rules (InvalidBudget): 225 <= total <= 1 GiB, 1 <= chunk <= 1 MiB,
// 1 <= transcript <= 1 GiB, 1 <= text <= transcript, at least one item and one block.
[[nodiscard]] std::expected<void, Error> validateCheckpointLimits(const CheckpointLimits& limits) noexcept;

// The host's limits record: InvalidArgument for a wrong size or a non-zero reserved word,
// ResourceLimit for a total above 1 GiB or a chunk above 1 MiB, then the limits rules.
[[nodiscard]] std::expected<CheckpointLimits, Error> parseCheckpointLimits(const CheckpointLimitsV1& record) noexcept;

struct CheckpointEstimate {
  std::uint64_t imageBytes = 0;
  std::uint64_t transcriptBytes = 0;
  std::uint64_t messageCount = 0;
};

// The exact size of the image the Session would export now, measured under a claim of its core:
// SessionBusy while a Run, a compaction or another snapshot works on it, InvalidSessionState
// when it failed or is closing; the record encoders' and the layout's errors (ResourceLimit for
// an image past the budget total).
[[nodiscard]] std::expected<CheckpointEstimate, Error> estimateCheckpointBytes(::Session& session) noexcept;

// The projected image size after replacing a part of `oldPartBytes` by one of `newPartBytes`.
// CheckpointBudgetRequired (the Session's checkpoint state 1, required budget the projection)
// when the projection plus the Run reserve passes the budget total; InvalidSessionState when the
// image is smaller than the old part; ResourceLimit on overflow; the measurement's errors.
[[nodiscard]] std::expected<std::uint64_t, Error> checkCheckpointBudget(::Session& session, std::uint64_t oldPartBytes,
                                                                        std::uint64_t newPartBytes) noexcept;

// A checked change was applied: its projection is the Session's estimate, and the checkpoint
// state and required budget are cleared.
void commitCheckpointEstimate(::Session& session, std::uint64_t projectedImageBytes) noexcept;

struct RunCheckpointReservation {
  std::uint64_t messageBytes = 0;         // the first message in the image
  std::uint64_t projectedImageBytes = 0;  // the image with it
  std::uint64_t projectedWithReserve = 0; // and with the Run reserve
};

// The pre-Run check of a Run whose first message is `text`: the image must still fit the budget
// (else ResourceLimit), the text must be UTF-8 (else ResourceLimit), and the text, its message
// and the image with the message and the Run reserve must fit their limits; otherwise
// CheckpointBudgetRequired with state 1 and a required budget of the total + 1. The measured
// size becomes the Session's estimate.
[[nodiscard]] std::expected<RunCheckpointReservation, Error> reserveRunCheckpointBudget(::Session& session,
                                                                                        std::string_view text) noexcept;

// Under the Session lock, records which operation last settled the transcript (kind 1 Run, 2
// compaction, 3 and 4 Runs stopped by the budget or a payload limit); an id of 0 is a broken
// invariant and stops the process.
void recordSettledOperation(::Session& session, std::uint32_t kind, std::uint64_t id) noexcept;

// The post-Run accounting, on the Run's thread once the Run left the core: the account's state
// becomes the Session's checkpoint state (a stopped Run leaves its marker message first), the
// settle record names the Run, and the image is measured again. A marker that cannot be
// appended or an image that cannot be measured or no longer fits poisons the Session (the
// accounting would no longer match the transcript) and is returned. Gives the account's state.
[[nodiscard]] std::expected<std::uint8_t, Error> settleRunCheckpointBudget(::Session& session, std::uint64_t runId,
                                                                           const PayloadAccount& account) noexcept;

// Settings group slot 6: streams the Session's image through the host's sink within the host's
// limits and the Session's budget. Success advances the Session's checkpoint generation; any
// failure leaves the Session as it was and `result` zeroed (a failing sink: 22 "checkpoint I/O
// failed: SinkFailed", after which the sink holds a prefix to discard).
AbiStatus exportCheckpoint(::Session* session, const CheckpointExportConfigV1* config,
                           CheckpointExportResultV1* result, AbiBuffer* out_error) noexcept;

}  // namespace engine::core
