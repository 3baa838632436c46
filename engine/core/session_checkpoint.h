// A Session's checkpoint budget: the largest image it may grow to, the reserves a Run keeps free,
// and the checks that hold every settings change and Run to them, so that an export can always
// succeed and a restored Session always fits.
//
// A settings entry that changes a part of the image encodes the part's new form first, then
// asks `checkCheckpointBudget` with the part's old and new sizes; it applies the change only on
// success, then stores the projected size as the Session's estimate and clears its checkpoint
// state:
//
//   auto projected = checkCheckpointBudget(*session, oldRecord.size(), newRecord.size());
//   if (!projected) return ...;  // CheckpointBudgetRequired: status 18
//   ... apply ...;
//
// The checks claim the Session core for the measurement, so they run inside the caller's own
// admission and never overlap a Run or a compaction.
#pragma once

#include <cstdint>
#include <expected>

#include "engine/core/session.h"
#include "engine/support/errors.h"

namespace engine::core {

// The projected image size after replacing a part of `oldPartBytes` by one of `newPartBytes`.
// CheckpointBudgetRequired (the Session's checkpoint state 1, required budget the projection)
// when the projection plus the Run reserve passes the budget total; the measurement's errors.
[[nodiscard]] std::expected<std::uint64_t, Error> checkCheckpointBudget(::Session& session, std::uint64_t oldPartBytes,
                                                                        std::uint64_t newPartBytes) noexcept;

}  // namespace engine::core
