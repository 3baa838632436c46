/*
 * Replaces the client's shared last-error text under its lock and logs failures of its side tool.
 */
#include "engine/support/kg_state.h"

#include <utility>

#include "engine/support/logger.h"

namespace engine::support {

void setKgLastError(KgClientState& state, std::string_view text) noexcept {
  // Declared outside the locked block so that it outlives the guard; after the swap it holds the
  // old text.
  std::string copy;
  try {
    copy.assign(text);
  } catch (...) {
    return;
  }
  {
    std::lock_guard guard(state.lock);
    state.lastError.swap(copy);
  }
  // The previous text is released here, outside the lock.
}

void logKgDaemonFailure(std::string_view command, std::int64_t exitCode,
                        std::string_view errorText) noexcept {
  logCallSite("kg", LogLevel::Warn, "vexlind {} exit={} err={}", command, exitCode, errorText);
}

}  // namespace engine::support
