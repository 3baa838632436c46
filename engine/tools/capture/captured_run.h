// Captured child runs: a program whose standard output and standard error go straight into two
// capture spools (no pipes, no reader threads), polled by the calling thread until it ends.
//
// Guarantees:
// - The child reads /dev/null, writes its standard output into a spool limited to 128 MiB and
//   its standard error into one limited to 64 KiB, and runs in a process group of its own.
// - Every 25 ms (sooner when the child ends) the run looks, in this order, at the cancel flag,
//   the time-out, the progress report (at most every 2000 ms), the child's end, both files
//   (still regular one-link files) and their combined size.
// - A cancel (Aborted) or a time-out (Timeout) sends SIGKILL to the child's group and deletes
//   both files. So does a spool file that was replaced or linked (ArtifactUnsafeFile).
// - When both files together reach 128 MiB the group is killed and the run succeeds with exit
//   code -9, complete false and both spools sealed at their limits.
// - A start that fails for any reason but a missing program or directory or memory is tried
//   once more after 150 ms; a second failure of that kind is SpawnError.
// - The run blocks the calling thread; a CapturedRun belongs to it and is released (both files
//   deleted) when it is destroyed or by releaseCapturedRun.
//
//   CapturedChildOptions options{.abortFlag = context.abortFlag, .timeoutMs = 0};
//   auto run = runCapturedChild(argv, context.artifactStoreRoot, options);
//   if (!run) return std::unexpected(run.error());
//   auto outcome = readCaptureSpool(root, run->stdoutSpool, CaptureMediaKind::Text,
//                                   run->complete, context.resultBudgetBytes);
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "engine/support/abort_flag.h"
#include "engine/support/child_process.h"
#include "engine/support/errors.h"
#include "engine/tools/capture/capture_spool.h"

namespace engine::tools {

inline constexpr std::uint64_t kCapturedStdoutLimitBytes = 134217728;  // 128 MiB
inline constexpr std::uint64_t kCapturedStderrLimitBytes = 65536;      // 64 KiB
// The combined output at which the child is killed.
inline constexpr std::uint64_t kCapturedOutputCeilingBytes = 134217728;
// The exit code of a child killed at the ceiling.
inline constexpr std::int32_t kCapturedCeilingExitCode = -9;

struct CapturedChildOptions {
  // The run's abort byte; bit 0 set (acquire read) kills the child: Aborted.
  const support::AbortFlag* abortFlag = nullptr;
  // 0: no time limit. Negative values count as 0.
  std::int64_t timeoutMs = 0;
  // Called at most every 2000 ms with the elapsed milliseconds and the program's base name.
  support::ProgressFunction progress;
  // Empty: the child starts in the engine process's own directory.
  std::string workingDirectory;
};

struct CapturedRun {
  ToolCaptureSpool stdoutSpool;  // sealed, limit 128 MiB
  ToolCaptureSpool stderrSpool;  // sealed, limit 64 KiB
  // The child's exit code (128 + the signal number when a signal ended it), or -9 when the run
  // killed it at the output ceiling.
  std::int32_t exitCode = 0;
  // The child ended by itself and neither stream lost bytes to its limit.
  bool complete = false;
};

// Logs the arguments (module "spawn"), then runs argv with both streams captured under the
// state root. Errors: those of openToolCaptureSpool; ChildChdirFailed, ChildExecFailed and
// OutOfMemory at once; SpawnError after the retry; Aborted; Timeout; ArtifactSpoolClosed,
// ArtifactStatFailed, ArtifactUnsafeFile (a spool file changed under the run); the errors of
// sealToolCaptureSpool. No capture file is left behind by a failed run.
[[nodiscard]] std::expected<CapturedRun, Error> runCapturedChild(std::span<const std::string> argv,
                                                                 std::string_view stateRoot,
                                                                 const CapturedChildOptions& options);

// Closes (and deletes) the stdout spool, then the stderr spool.
void releaseCapturedRun(CapturedRun& run) noexcept;

}  // namespace engine::tools
