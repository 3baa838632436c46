// The permission mode of an idle Task Session, changed inside the engine before a checkpoint
// export: the session is described first (its mode must be the one expected), the engine's
// setPermissionMode is called with the application's value plus one, and the session is
// described again, which must show the new mode and a policy generation one higher. A session
// left in doubt is retired (state 7, to be replaced) or poisoned.
//
// The slot is marked busy (state 6) across the engine calls, so that no Run is prepared on it
// meanwhile; its lock is held only around the checks and the state changes.
#pragma once

#include <cstdint>

#include "app/tasks/runtime/session_slot.h"

namespace app {

// Application permission modes: 0 default, 1 accept_edits, 2 auto, 3 dont_ask, 4..7 full_access.
struct PermissionModeChange {
  std::uint64_t policyGeneration = 0;
  std::uint8_t changed = 0;
  std::uint16_t error = 0;
};

struct DescribedTaskSession {
  std::uint64_t policyGeneration = 0;
  std::uint8_t permissionMode = 0;
  std::uint16_t error = 0;
};

// describeSession over the slot's engine session: the description's policy generation and mode,
// or PermissionModeUpdateFailed (the slot retired or poisoned by what the engine answered) or
// SessionNotIdle. Called with the slot marked busy by the caller.
[[nodiscard]] DescribedTaskSession describeTaskSession(TaskSessionSlot& slot) noexcept;

// RuntimeShuttingDown, SessionClosing, SessionPoisoned, SessionNotIdle, PermissionModeUpdateFailed,
// PermissionModeBudgetRequired; otherwise the generation after the call and whether it changed.
[[nodiscard]] PermissionModeChange setSessionPermissionMode(TaskSessionSlot& slot, std::uint8_t expected,
                                                            std::uint8_t next) noexcept;

// The names of two modes compare equal ("full_access" for every value from 4).
[[nodiscard]] bool permissionModeNamesEqual(std::uint8_t a, std::uint8_t b) noexcept;

// The mode as the application reads it: the low three bits, every value from 4 full_access (4).
[[nodiscard]] constexpr std::uint8_t readPermissionMode(std::uint8_t mode) noexcept {
  return (mode & 7) > 4 ? std::uint8_t{4} : static_cast<std::uint8_t>(mode & 7);
}

// The engine's value of an application mode: one more than its reading (1 default ... 5
// full_access), so 5..7 go out as full_access too.
[[nodiscard]] constexpr std::uint32_t enginePermissionMode(std::uint8_t mode) noexcept {
  return std::uint32_t{readPermissionMode(mode)} + 1;
}

}  // namespace app
