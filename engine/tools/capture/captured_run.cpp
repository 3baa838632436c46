/*
 * Starts one program with its output going straight into two spool files and watches it from the
 * calling thread. runCapturedChild opens both spools before the child exists, then loops over
 * cancel, time-out, progress, end and size. A failing pass kills and reaps the child and returns,
 * and the spools' scope deletes the files. The child's own end and the output ceiling leave the
 * loop instead, and then both spools are sealed and moved into the result.
 */
#include "engine/tools/capture/captured_run.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "engine/support/captured_child.h"
#include "engine/support/clock.h"

namespace engine::tools {
namespace {

constexpr int kPollPeriodMs = 25;
constexpr std::int64_t kProgressPeriodMs = 2000;
constexpr int kKillWaitMs = 2000;
constexpr auto kSpawnRetryDelay = std::chrono::milliseconds(150);

// Waits up to timeoutMs for the child to end (its pidfd turns readable); true when it has. A
// child without a pidfd is asked with waitid, which leaves it unreaped.
bool waitForEnd(const support::ChildProcess& child, int timeoutMs) noexcept {
  if (child.pidfd() >= 0) {
    // The deadline is fixed once, so a signal does not lengthen the wait: with 25 ms and an EINTR
    // after 10, the next poll gets 15.
    const std::int64_t deadline = support::tickMillis() + timeoutMs;
    for (;;) {
      pollfd p{child.pidfd(), POLLIN, 0};
      const std::int64_t left = deadline - support::tickMillis();
      const int r = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
      if (r > 0) return true;
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
  }
  // With WNOHANG, waitid returns 0 whether or not the child has ended. Starting from a zeroed
  // info, si_pid 0 means it still runs.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r == 0 && info.si_pid == 0 && timeoutMs > 0) {
    // Nothing wakes this sleep early, so the answer stays false and the next call finds an end
    // that came meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return false;
  }
  // A failed waitid counts as an end, so the caller goes on to wait() instead of polling forever.
  return r != 0 || info.si_pid != 0;
}

// Ends a run that is abandoned: the child's whole group gets SIGKILL and the child is reaped.
// The caller's spools are deleted when they go out of scope.
void killChild(support::ChildProcess& child) noexcept {
  // The kill comes before the reaping, because the child's pid, and so its group's number, cannot
  // be reused until it is reaped.
  child.killGroup();
  (void)waitForEnd(child, kKillWaitMs);
  (void)child.wait();
}

std::expected<support::ChildProcess, Error> startChild(std::span<const std::string> argv,
                                                       const ToolCaptureSpool& out,
                                                       const ToolCaptureSpool& err,
                                                       std::string_view workingDirectory) {
  auto child = support::spawnCapturedChild(argv, out.descriptor, err.descriptor, workingDirectory);
  if (child) return child;
  const auto final = [](Error e) {
    return e == Error::ChildChdirFailed || e == Error::ChildExecFailed || e == Error::OutOfMemory;
  };
  if (final(child.error())) return child;
  std::this_thread::sleep_for(kSpawnRetryDelay);
  child = support::spawnCapturedChild(argv, out.descriptor, err.descriptor, workingDirectory);
  // The second try may fail with one of the three final errors too, which then keeps its own name.
  if (child || final(child.error())) return child;
  return std::unexpected(Error::SpawnError);
}

// The size of a spool file the child is writing; the same file checks as at sealing.
std::expected<std::uint64_t, Error> liveSize(const ToolCaptureSpool& spool) {
  if (spool.sealed) return std::unexpected(Error::ArtifactSpoolClosed);
  struct stat st {};
  if (::fstat(spool.descriptor, &st) != 0 || st.st_size < 0) {
    return std::unexpected(Error::ArtifactStatFailed);
  }
  // The check is made on the open descriptor: a file whose name was removed or replaced shows 0
  // links, one with a second hard link shows 2.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::unexpected(Error::ArtifactUnsafeFile);
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

std::expected<CapturedRun, Error> runCapturedChild(std::span<const std::string> argv,
                                                   std::string_view stateRoot,
                                                   const CapturedChildOptions& options) {
  const std::int64_t timeoutMs = options.timeoutMs > 0 ? options.timeoutMs : 0;
  support::logExecArgv(argv, timeoutMs);

  auto out = openToolCaptureSpool(stateRoot, kCapturedStdoutLimitBytes);
  if (!out) return std::unexpected(out.error());
  auto err = openToolCaptureSpool(stateRoot, kCapturedStderrLimitBytes);
  if (!err) return std::unexpected(err.error());

  auto child = startChild(argv, *out, *err, options.workingDirectory);
  if (!child) return std::unexpected(child.error());

  // The clock starts after the spawn, so the retry delay does not count against the time-out.
  const std::int64_t start = support::tickMillis();
  std::int64_t lastReport = start;
  std::int32_t exitCode = 0;
  bool exitedByItself = false;
  for (;;) {
    if (support::abortRequested(options.abortFlag)) {
      killChild(*child);
      return std::unexpected(Error::Aborted);
    }
    const std::int64_t now = support::tickMillis();
    const std::int64_t elapsed = now > start ? now - start : 0;
    if (timeoutMs > 0 && elapsed >= timeoutMs) {
      killChild(*child);
      return std::unexpected(Error::Timeout);
    }
    if (options.progress && now - lastReport >= kProgressPeriodMs) {
      options.progress(elapsed, support::argv0BaseName(argv));
      lastReport = now;
    }
    // The end is checked before the sizes, so a child that wrote past the ceiling and exited
    // within one period keeps its real exit code.
    if (waitForEnd(*child, 0)) {
      auto code = child->wait();
      // When wait() fails the exit code is unknown and becomes -1.
      exitCode = code ? static_cast<std::int32_t>(*code) : -1;
      exitedByItself = true;
      break;
    }
    auto outSize = liveSize(*out);
    auto errSize = outSize ? liveSize(*err) : outSize;
    if (!outSize || !errSize) {
      killChild(*child);
      return std::unexpected(outSize ? errSize.error() : outSize.error());
    }
    // The limits apply at sealing, so a stream can outgrow its own while the child runs. The sum
    // stops either one: 100 MiB of output plus 28 MiB of errors is enough.
    if (*outSize + *errSize >= kCapturedOutputCeilingBytes) {
      // Both spools are kept and sealed at their limits: the output so far is the result.
      killChild(*child);
      exitCode = kCapturedCeilingExitCode;
      break;
    }
    // Sleeps one period, or less when the child ends first.
    (void)waitForEnd(*child, kPollPeriodMs);
  }

  auto outComplete = sealToolCaptureSpool(*out);
  if (!outComplete) return std::unexpected(outComplete.error());
  auto errComplete = sealToolCaptureSpool(*err);
  if (!errComplete) return std::unexpected(errComplete.error());

  CapturedRun run;
  run.stdoutSpool = std::move(*out);
  run.stderrSpool = std::move(*err);
  run.exitCode = exitCode;
  // A run killed at the ceiling is incomplete even if both streams fit, as with 64 KiB of errors
  // and 64 KiB less than 128 MiB of output.
  run.complete = exitedByItself && *outComplete && *errComplete;
  return run;
}

void releaseCapturedRun(CapturedRun& run) noexcept {
  closeToolCaptureSpool(run.stdoutSpool);
  closeToolCaptureSpool(run.stderrSpool);
}

}  // namespace engine::tools
