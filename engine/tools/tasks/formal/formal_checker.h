// The pinned checker run: the executable at the configured absolute path must hash to the
// configured SHA-256 before it runs and must still hash to it after it exits ("hash the path,
// run the path, hash the path again"). It gets the request on standard input and must answer
// with exactly one JSON object line on standard output and nothing on standard error; that line
// goes to readFormalVerdict. Every way the step can go wrong is one CheckerFailureKind, never
// an error of the call: runPinnedChecker fails only with OutOfMemory.
//
// The child is started by runProcess in a process group of its own, with the path as its only
// argument, and is killed on the time-out or when the run's abort byte is set.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/support/int128.h"
#include "engine/tools/tasks/formal/formal_verdict.h"

namespace engine::tools::formal {

inline constexpr std::size_t kMaxRequestBytes = 65536;
inline constexpr std::size_t kMaxCheckerOutputBytes = 65536;
inline constexpr std::uint64_t kMaxCheckerBinaryBytes = 134217728;
inline constexpr std::int64_t kMinCheckerTimeoutMs = 100;
inline constexpr std::int64_t kMaxCheckerTimeoutMs = 30000;

enum class CheckerFailureKind : std::uint8_t {
  None = 0,
  ConfigInvalid,
  RequestOversize,
  CheckerOpenFailed,
  CheckerNotRegular,
  CheckerSizeInvalid,
  CheckerReadFailed,
  CheckerChangedDuringHash,
  CheckerChangedAfterExecution,
  CheckerHashMismatch,
  SpawnFailed,
  PipeFailed,
  ReadFailed,
  Timeout,
  Aborted,
  OutputCapped,
  CheckerNonzero,
  CheckerStderr,
  MalformedVerdict,
  VerdictSchemaMismatch,
  CheckerVersionMismatch,
  VerdictBindingMismatch,
  InconsistentVerdict,
};

// "none", "config_invalid", ... "inconsistent_verdict": the receipt's runtime_failure_kind.
[[nodiscard]] std::string_view checkerFailureWord(CheckerFailureKind kind) noexcept;

struct FormalCheckerConfig {
  std::string path;     // must start with "/"
  std::string sha256;   // 64 lower-case hex characters
  std::int64_t timeoutMs = 5000;
};

struct CheckerBinaryHash {
  std::uint64_t bytes = 0;
  std::string sha256;
};

struct CheckerRunRecord {
  CheckerFailureKind kind = CheckerFailureKind::None;
  // From the hash before the run, whenever it succeeded (also when it differs from the pin).
  std::uint64_t binaryBytes = 0;
  std::string binarySha256;
  std::uint64_t preHashNanos = 0;
  std::uint64_t checkerNanos = 0;
  std::uint64_t postHashNanos = 0;
  std::uint64_t requestBytes = 0;
  std::string standardOutput;
  std::string standardError;
  std::optional<std::int32_t> exitCode;
  std::optional<std::string> verdictLine;
  std::string verdictLineSha256;
  std::optional<FormalVerdict> verdict;
};

[[nodiscard]] bool isLowerHexDigest(std::string_view text) noexcept;

// Errors: OpenFailed, NotRegular, SizeInvalid (empty or over 128 MiB), ReadFailed,
// ChangedDuringHash (size or kind changed while it was read), OutOfMemory.
[[nodiscard]] std::expected<CheckerBinaryHash, Error> hashCheckerBinary(const std::string& path);

// The line of a captured output that is exactly one "{...}" line ended by LF or CR LF.
[[nodiscard]] std::optional<std::string_view> frameVerdictLine(std::string_view output) noexcept;

// Elapsed monotonic nanoseconds since `start`; 0 for an unset or future start.
[[nodiscard]] std::uint64_t monotonicElapsedSince(engine::Int128 start) noexcept;

[[nodiscard]] std::expected<CheckerRunRecord, Error> runPinnedChecker(
    const FormalCheckerConfig& config, std::string_view request,
    const FormalVerdictBinding& binding, const std::atomic<std::uint8_t>* cancelFlag);

}  // namespace engine::tools::formal
