// Explicit compaction (settings group slots 4 and 5): the host names each compaction with an
// operation id of its own, larger than every id the Session admitted before, and may cancel the
// running one from another thread.
//
// compactSession holds the Session in call state 2 for the whole call and the core in state 3
// while the summariser works (engine/context/summary_compaction.h: keep count 10, minimum
// savings 5 percent), its model requests going through a budgeted adapter over the Session's
// provider. The summariser's commit is ours: under the core lock, refused once the abort flag is
// up or when the compacted transcript's checkpoint image would not fit the Session's budget,
// else installed (core state 4, the id becomes the last compact id). Whatever happened, the core
// is idle again afterwards and the id is spent. A successful call settles the Session's image
// (settled_by 2 with the id) and measures it again; a measurement that fails or no longer fits
// poisons the Session.
//
// abortCompact runs beside compactSession (no call-state gate): the running id raises the
// compaction's abort flag and cancels its requests outside the core lock, counted as a cancel
// call in flight, which compactSession waits out before its adapter goes; the last finished id
// is AbortTooLate (5), an older one StaleCompact (17), a newer one InvalidOperationId (1).
//
// May throw std::bad_alloc; the entry table runs both through runEntry, which answers 2.
#pragma once

#include <cstdint>

#include "engine/core/duvadavaz_abi.h"
#include "engine/core/session.h"
#include "engine/support/errors.h"

namespace engine::core {

inline constexpr std::uint32_t kCompactResultSize = 88;
inline constexpr std::uint64_t kCompactKeepCount = 10;
inline constexpr std::uint64_t kCompactMinimumSavingsPercent = 5;
inline constexpr std::uint8_t kCompactAbortByHost = 5;

// The status of a compaction's engine error: OutOfMemory 2, ResourceLimit 10,
// InvalidSessionState 6, SessionBusy 3, CheckpointBudgetRequired 18, ConcurrentMutation 7,
// InvalidOperationId 1, StaleCompact 17, AbortTooLate 5, any other 9.
[[nodiscard]] AbiStatus mapCompactionErrorToAbiStatus(Error error) noexcept;

// Settings group slot 4: blocks until the compaction is finished.
AbiStatus compactSession(Session* session, std::uint64_t operation_id, CompactResultV1* out_result,
                         AbiBuffer* out_error);
// Settings group slot 5: returns at once.
AbiStatus abortCompact(Session* session, std::uint64_t operation_id, AbiBuffer* out_error);

}  // namespace engine::core
