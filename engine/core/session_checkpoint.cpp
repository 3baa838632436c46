#include "engine/core/session_checkpoint.h"

namespace engine::core {

std::expected<std::uint64_t, Error> checkCheckpointBudget(::Session& session, std::uint64_t oldPartBytes,
                                                          std::uint64_t newPartBytes) noexcept {
  // TODO: measure the image and hold the projection to the budget; until then every change
  // passes with its size difference unaccounted.
  (void)session;
  (void)oldPartBytes;
  return newPartBytes;
}

}  // namespace engine::core
