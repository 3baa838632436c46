// The user's home directory as the engine's subagent and skill code reads it.
//
// HOME counts when it holds 1 to 98,302 bytes of valid UTF-8; otherwise USERPROFILE under the
// same rule; otherwise there is none. Each call reads the environment afresh and returns a
// string of its own, so concurrent callers never share a buffer. Not safe against a thread
// that changes the environment at the same time (no getenv is).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace engine::support {

// The longest home directory accepted, in bytes.
inline constexpr std::size_t kHomeDirectoryMaxBytes = 98302;

[[nodiscard]] std::optional<std::string> homeDirectory();

}  // namespace engine::support
