// The engine's child-process runner: starts one program, feeds it optional input, captures
// its standard output (and on request its standard error) in memory, waits with an optional
// time-out, cancel check, abort flag and progress report, and returns what it wrote and how it
// ended.
//
// Guarantees:
// - Blocks the calling thread until the child has ended; no process of the child's group
//   outlives the run (the group is killed with SIGKILL on time-out, cancel or output limit, and
//   also once the child has ended by itself, after a grace of at most 250 ms for a descendant
//   that still holds a pipe).
// - The input is written while the output is read, so a child that writes a lot before it
//   reads its input cannot stall the run.
// - A cancel, the abort flag, the time-out and the progress report are looked at on every pass
//   of the wait, and a pass lasts at most 100 ms.
// - Every descriptor and buffer of a run is released before the call returns.
// - Exit codes: the child's own exit status; 1 when the runner killed it (time-out, cancel,
//   output limit); 128 + the signal number when a signal that the runner did not send ended it.
//
// Costs: one pipe per captured stream, a pidfd and a poll loop on the calling thread; no extra
// threads.
//
//   SpawnOptions options;
//   options.timeoutMs = 5000;
//   auto result = runProcess(std::array<std::string, 2>{"git", "status"}, options);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/support/spawn.h"

namespace engine::support {

// Called with the milliseconds since the start and the program's base name.
using ProgressFunction = std::function<void(std::int64_t elapsedMs, std::string_view program)>;

struct SpawnOptions {
  // 0: no time-out. Negative values are treated as 0.
  std::int64_t timeoutMs = 0;
  // Capture limit per stream in bytes. A stream that reaches it ends the run; the capture
  // may exceed it by up to 4095 bytes (output is read in 4096-byte chunks).
  std::uint64_t outputLimit = std::numeric_limits<std::uint64_t>::max();
  // Bytes for the child's standard input; none: it reads /dev/null. Must stay valid for the
  // call.
  std::optional<std::string_view> input;
  // True abandons the run (Aborted).
  std::function<bool()> cancelCheck;
  // Reported at most every 2000 ms while the child runs.
  ProgressFunction progress;
  // Empty: the engine's own working directory.
  std::string workingDirectory;
  // True gives standard error a pipe of its own; false sends it to /dev/null.
  bool captureStderr = false;
  // True turns a time-out into a normal result with timedOut set; false makes it Timeout.
  bool timeoutKeepsOutput = false;
  // A run's abort byte: bit 0 set (read with acquire ordering) abandons the run (Aborted).
  const std::atomic<std::uint8_t>* abortFlag = nullptr;
  // The child's environment, a null-terminated "NAME=value" list that must stay valid for the
  // call (ChildEnvironment in captured_child.h builds one); null: the engine's own less
  // QUARNIKS_KG_API_KEY.
  const char* const* environment = nullptr;
  // True: a stream that reaches outputLimit does not end the run. Reading goes on until the
  // child ends by itself and only the stream's last outputLimit bytes are kept (up to twice
  // that is held while it runs), so the exit code stays the child's own.
  bool keepTail = false;
};

struct SpawnResult {
  std::string standardOutput;
  std::string standardError;  // empty when not captured
  std::uint32_t exitCode = 0;
  bool timedOut = false;
  // Neither timed out nor stopped at the output limit.
  bool completed = false;
};

// Runs argv[0] with the arguments (see buildCommandLine for the "/usr/bin/env" rule and the
// PATH search). Errors: SpawnFailed, PipeFailed, ChildChdirFailed, ChildExecFailed (the last
// two also recorded as the thread's last process-creation cause), Timeout, Aborted,
// OutOfMemory. A child stopped at the output limit is a normal result with completed false.
[[nodiscard]] std::expected<SpawnResult, Error> runProcess(std::span<const std::string> argv,
                                                           const SpawnOptions& options);

// The part of the first argument after its last "/"; "?" for an empty vector.
[[nodiscard]] std::string_view argv0BaseName(std::span<const std::string> argv) noexcept;

// The argument summary of logExecArgv: at most 1023 bytes of the arguments joined by single
// spaces, stopping before an argument that would not fit; more than eight arguments show the
// first eight and " ...".
[[nodiscard]] std::string execArgvSummary(std::span<const std::string> argv);

// Logs, module "spawn" at info: "exec argv=[" summary "] timeout_ms=" timeout.
void logExecArgv(std::span<const std::string> argv, std::int64_t timeoutMs) noexcept;

// The arguments of the two captured runners below.
struct CapturedRunOptions {
  const std::atomic<std::uint8_t>* abortFlag = nullptr;
  std::int64_t timeoutMs = 0;  // 0: none
  ProgressFunction progress;
  // Capture limit per stream. runProcessOnce takes 0 as no limit.
  std::uint64_t outputLimit = std::numeric_limits<std::uint64_t>::max();
  std::string workingDirectory;  // empty: the engine's own
  std::optional<std::string_view> input;  // none: /dev/null
  // As in SpawnOptions.
  const char* const* environment = nullptr;
  bool keepTail = false;
};

struct CapturedRun {
  std::string standardOutput;
  std::string standardError;
  std::int32_t exitCode = 0;
  // True only when the program ended by itself and no stream was cut.
  bool complete = false;
};

// Logs the arguments, runs them with both streams captured. Timeout, OutOfMemory, Aborted,
// ChildChdirFailed and ChildExecFailed are returned at once; any other failure is retried once
// after 150 ms, and the second attempt's error is returned as it is.
[[nodiscard]] std::expected<CapturedRun, Error> runProcessCaptured(std::span<const std::string> argv,
                                                                   const CapturedRunOptions& options);

// Logs the arguments, runs them with both streams captured and returns standard output; the
// exit status is not examined, and a run stopped at the output limit returns what was read.
// The same retry as runProcessCaptured, except that after the second attempt every error
// other than those five becomes SpawnError. An output limit of 0 means none.
[[nodiscard]] std::expected<std::string, Error> runProcessOnce(std::span<const std::string> argv,
                                                               const CapturedRunOptions& options);

// How many times runProcessCaptured and runProcessOnce started a run on this thread.
[[nodiscard]] std::uint64_t runAttemptsForTesting() noexcept;

}  // namespace engine::support
