// The host's hook commands of a Session (SessionHostConfig.hooks) as the Runs' hook
// configuration. The Session keeps its own copy, checked and copied at createSession and
// restoreSession; every Run of the Session, and every Skill Run, consults it.
#pragma once

#include <expected>

#include "engine/core/duvadavaz_abi.h"
#include "engine/support/errors.h"
#include "engine/tools/hooks/hook_runner.h"

namespace engine::core {

inline constexpr std::uint64_t kSessionHookGroupsMax = 256;
inline constexpr std::uint64_t kSessionHookCommandsMax = 64;
inline constexpr std::uint64_t kSessionHookCommandMaxBytes = 65'536;
inline constexpr std::uint64_t kSessionHookMatcherMaxBytes = 4'096;
inline constexpr std::uint32_t kSessionHookTimeoutMaxMs = 600'000;

// The copy of a host hooks record. InvalidArgument for a record of the wrong shape (sizes,
// reserved words, an unknown event, a null array with a count, an empty command), InvalidUtf8
// for a text that is not UTF-8, ResourceLimit past a count or length limit, OutOfMemory.
[[nodiscard]] std::expected<tools::HookConfig, Error> copySessionHooks(const SessionHooksV1& hooks) noexcept;

// True when the configuration names no hook at all.
[[nodiscard]] bool hookConfigEmpty(const tools::HookConfig& hooks) noexcept;

}  // namespace engine::core
