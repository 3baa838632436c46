// The engine's one levelled logger.
//
// Configured once per process, on first use, from QUARNIKS_LOG (a default level and up to 16
// per-module overrides, the first match winning; an override with an empty module matches no
// statement) and QUARNIKS_LOG_FILE (a copy of every line, appended to a file created with mode
// 0600; an empty value names no file). An existing log file that its group or others may read
// is set to 0600 when it is ours; when it is not ours, or cannot be opened, lines go to
// standard error only, and one ERROR line there says why. Later changes of the environment
// have no effect.
// A line is a colour code, "[LEVEL module]" (request-scoped lines add " req=<id>"), a reset
// code, a space and the message; with its newline it stays below 8192 bytes, and a message that
// does not fit is replaced as a whole by "[msg truncated]\n". Lines go to standard error and the
// file under one lock, so lines of different threads never interleave. Logging never fails its
// caller and never throws.
//
// A statement below its threshold costs one scan of the override table: no formatting, no
// allocation, no lock. Formatting happens into a stack buffer, never on the heap.
//
//   logCallSite("file_lock", LogLevel::Warn, "release unlink failed: {}", path);
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace engine::support {

enum class LogLevel : std::uint8_t { Debug = 0, Info = 1, Warn = 2, Error = 3 };

inline constexpr std::size_t kLogLineCapacity = 8192;
inline constexpr std::size_t kMaxLogOverrides = 16;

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
// Partial writes are continued; errors are ignored.
void logWriteStderr(std::string_view line) noexcept;

// The process-wide standard-error lock. Any diagnostic that writes to standard error takes it
// around each whole write, so its bytes never land inside a log line.
[[nodiscard]] std::mutex& stderrLock() noexcept;

// A 32-bit value fixed at initialisation (low 32 bits of the monotonic clock in nanoseconds,
// 0xDEADBEEF when that is 0); request ids are formed from it.
[[nodiscard]] std::uint32_t requestIdSeed() noexcept;

// Words and colours of a level: "debug"/"DEBUG"/ESC "[90m", "info"/"INFO"/ESC "[36m",
// "warn"/"WARN"/ESC "[33m", "error"/"ERROR"/ESC "[31m".
[[nodiscard]] std::string_view logLevelWord(LogLevel level) noexcept;       // upper case
[[nodiscard]] std::string_view logLevelConfigWord(LogLevel level) noexcept; // lower case
[[nodiscard]] std::string_view logLevelColour(LogLevel level) noexcept;
inline constexpr std::string_view kLogColourReset = "\x1b[0m";

// The configuration QUARNIKS_LOG describes.
struct LogOverride {
  std::string module;
  LogLevel level = LogLevel::Error;
  friend bool operator==(const LogOverride&, const LogOverride&) = default;
};

struct LogConfig {
  LogLevel defaultLevel = LogLevel::Error;
  std::vector<LogOverride> overrides;  // at most kMaxLogOverrides, in the order given

  // The level of the first override whose module equals `module` byte for byte (an empty
  // module equals none), else the default level.
  [[nodiscard]] LogLevel thresholdFor(std::string_view module) const noexcept;
};

// Parses a QUARNIKS_LOG value: comma-separated pieces trimmed of spaces and tabs; a bare level
// word sets the default; "module:level" adds an override ("*:level" sets the default). Words
// are the exact lower-case level words; anything else is ignored without a message. Parsing
// stops once 16 overrides are held, even before bare levels.
[[nodiscard]] LogConfig parseLogConfig(std::string_view value);

}  // namespace engine::support
