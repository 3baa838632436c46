// The engine's one levelled logger.
//
// Configured once per process, on first use, from QUARNIKS_LOG (a default level and up to 16
// per-module overrides, the first match winning) and QUARNIKS_LOG_FILE (a copy of every line).
// A line is a colour code, "[LEVEL module]" (request-scoped lines add " req=<id>"), a reset code,
// a space and the message; it stays below 8192 bytes, and a message that does not fit is
// replaced as a whole by "[msg truncated]\n". Lines go to standard error and the file under one
// lock, so lines of different threads never interleave. Logging never fails its caller.
//
// A statement below its threshold costs one scan of the override table: no formatting, no
// allocation, no lock. Formatting happens into a stack buffer, never on the heap.
//
//   logCallSite("file_lock", LogLevel::Warn, "release unlink failed: {}", path);
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <fmt/format.h>

namespace engine::support {

enum class LogLevel : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

inline constexpr std::size_t kLogLineCapacity = 8192;

// Reads the environment once; later calls return at once.
void loggerInit() noexcept;

// True when a statement of this module and level would write a line.
[[nodiscard]] bool logEnabled(std::string_view module, LogLevel level) noexcept;

// Composes and writes one line; the caller has already checked logEnabled. requestId is empty
// for plain lines and the 12-character request id for request-scoped ones.
void logFormatted(std::string_view module, LogLevel level, std::string_view requestId,
                  fmt::string_view format, fmt::format_args args) noexcept;

template <typename... Args>
void logCallSite(std::string_view module, LogLevel level, fmt::format_string<Args...> format,
                 Args&&... args) noexcept {
  if (!logEnabled(module, level)) return;
  logFormatted(module, level, {}, format, fmt::make_format_args(args...));
}

template <typename... Args>
void logCallSiteReq(std::string_view module, LogLevel level, std::string_view requestId,
                    fmt::format_string<Args...> format, Args&&... args) noexcept {
  if (!logEnabled(module, level)) return;
  logFormatted(module, level, requestId, format, fmt::make_format_args(args...));
}

// The line prefix: colour, "[", level word, " ", module, "]", reset, " ". Returns its length,
// or 0 when it does not fit into the buffer.
std::size_t logLinePrefix(std::span<char> buffer, std::string_view colour, std::string_view levelWord,
                          std::string_view module) noexcept;
// The same with " req=" and the request id inside the bracket.
std::size_t logLinePrefixReq(std::span<char> buffer, std::string_view colour,
                             std::string_view levelWord, std::string_view module,
                             std::string_view requestId) noexcept;

// Writes one finished line to standard error under the process-wide standard-error lock.
void logWriteStderr(std::string_view line) noexcept;

// A 32-bit value fixed at initialisation (low bits of the monotonic clock); request ids are
// formed from it.
[[nodiscard]] std::uint32_t requestIdSeed() noexcept;

}  // namespace engine::support
