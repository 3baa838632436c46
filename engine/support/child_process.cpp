// Divisions: descriptor helpers; the run's event loop (capture, input, passes); runProcess
// (prepare, pipes under the spawn lock, loop, outcome); the argument log; the captured runners.
#include "engine/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "engine/support/logger.h"

namespace engine::support {
namespace {

constexpr std::size_t kChunkBytes = 4096;
// Chunks read from one stream before the loop looks at the other descriptors again, so that a
// child flooding one pipe cannot starve the time-out and cancel checks.
constexpr int kChunksPerWake = 16;
// After the runner has stopped reading for good, what is still buffered in a pipe is taken up
// to this many chunks (a pipe holds 64 KiB unless its writer enlarged it).
constexpr int kFinalDrainChunks = 256;
constexpr std::size_t kInputWriteBytes = 65536;
constexpr std::int64_t kPassMs = 100;
constexpr std::int64_t kProgressEveryMs = 2000;
constexpr std::int64_t kGraceMs = 250;
constexpr auto kRetryDelay = std::chrono::milliseconds(150);
constexpr std::size_t kSummaryMaxBytes = 1023;
constexpr std::size_t kSummaryMaxArgs = 8;

bool setNonBlocking(int fd) noexcept {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// A pipe whose read end is ours (non-blocking) and whose write end goes to the child, or the
// reverse for input. Both ends are close-on-exec; the child gets its end through dup2.
bool makePipe(UniqueFd& parentEnd, UniqueFd& childEnd, bool parentReads) noexcept {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  parentEnd.reset(parentReads ? fds[0] : fds[1]);
  childEnd.reset(parentReads ? fds[1] : fds[0]);
  return setNonBlocking(parentEnd.get());
}

bool openDevNull(UniqueFd& fd, int mode) noexcept {
  fd.reset(::open("/dev/null", mode | O_CLOEXEC));
  return fd.valid();
}

enum class ReadOutcome : std::uint8_t { Pending, Closed, LimitReached, OutOfMemory };

// One captured stream.
struct Capture {
  UniqueFd fd;
  std::string bytes;
  // False once the stream is read no more. At the limit the pipe stays open until the run
  // ends, so that the child blocks on it until it is killed rather than dying of SIGPIPE.
  bool active = false;

  [[nodiscard]] bool reading() const noexcept { return active && fd.valid(); }

  // Reads up to maxChunks chunks. Ends the stream at end of file or a read error, at an
  // allocation failure, or right after an append that brings it to the limit or beyond.
  ReadOutcome read(std::uint64_t limit, bool keepTail, int maxChunks) noexcept {
    char chunk[kChunkBytes];
    for (int i = 0; i < maxChunks; ++i) {
      const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
      if (n > 0) {
        try {
          bytes.append(chunk, static_cast<std::size_t>(n));
        } catch (const std::bad_alloc&) {
          active = false;
          return ReadOutcome::OutOfMemory;
        }
        if (bytes.size() >= limit) {
          if (keepTail) {
            // Dropping the head only once as much again has piled up keeps the copying linear.
            if (bytes.size() - limit >= std::max<std::uint64_t>(limit, kChunkBytes)) dropHead(limit);
            continue;
          }
          active = false;
          return ReadOutcome::LimitReached;
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return ReadOutcome::Pending;
      active = false;
      fd.reset();
      return ReadOutcome::Closed;
    }
    return ReadOutcome::Pending;
  }

  // Keeps the last `limit` bytes.
  void dropHead(std::uint64_t limit) noexcept {
    if (bytes.size() > limit) bytes.erase(0, bytes.size() - static_cast<std::size_t>(limit));
  }
};

// The state of one run from process creation to the reaped child.
class Run {
 public:
  Run(const SpawnOptions& options, std::string_view name) : options_(options), name_(name) {
    timeoutMs_ = std::max<std::int64_t>(options.timeoutMs, 0);
  }

  Capture out;
  Capture err;
  UniqueFd input;
  ChildProcess child;

  void loop() noexcept;

  bool limitReached = false;
  bool outOfMemory = false;
  bool cancelled = false;
  bool timedOut = false;
  bool killed = false;

 private:
  void readStream(Capture& capture, int maxChunks) noexcept;
  void writeInput() noexcept;
  void checkPass(std::int64_t now) noexcept;
  void stop() noexcept;
  void finalDrain() noexcept;
  [[nodiscard]] bool cancelRequested() const;

  const SpawnOptions& options_;
  std::string_view name_;
  std::int64_t timeoutMs_ = 0;
  std::size_t inputOffset_ = 0;
  std::int64_t start_ = 0;
  std::int64_t lastProgress_ = 0;
  bool exited_ = false;
  std::int64_t graceEnd_ = 0;
};

void Run::readStream(Capture& capture, int maxChunks) noexcept {
  switch (capture.read(options_.outputLimit, options_.keepTail, maxChunks)) {
    case ReadOutcome::LimitReached:
      limitReached = true;
      break;
    case ReadOutcome::OutOfMemory:
      outOfMemory = true;
      break;
    case ReadOutcome::Pending:
    case ReadOutcome::Closed:
      break;
  }
}

void Run::writeInput() noexcept {
  const std::string_view data = options_.input.value_or(std::string_view{});
  while (inputOffset_ < data.size()) {
    const std::size_t n = std::min(kInputWriteBytes, data.size() - inputOffset_);
    const ssize_t wrote = ::write(input.get(), data.data() + inputOffset_, n);
    if (wrote > 0) {
      inputOffset_ += static_cast<std::size_t>(wrote);
      continue;
    }
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0 && errno == EAGAIN) return;
    // The child closed its input (EPIPE) or the write failed: it simply sees its input end.
    break;
  }
  input.reset();
}

bool Run::cancelRequested() const {
  if (options_.abortFlag != nullptr && (options_.abortFlag->load(std::memory_order_acquire) & 1u) != 0) {
    return true;
  }
  return options_.cancelCheck && options_.cancelCheck();
}

void Run::stop() noexcept {
  child.killGroup();
  killed = true;
}

void Run::checkPass(std::int64_t now) noexcept {
  if (exited_ || killed) return;
  if (limitReached || outOfMemory) return stop();
  try {
    if (cancelRequested()) {
      cancelled = true;
      return stop();
    }
  } catch (...) {
    // A cancel check that throws cannot say "go on"; treat it as a cancel.
    cancelled = true;
    return stop();
  }
  if (timeoutMs_ > 0 && now - start_ >= timeoutMs_) {
    timedOut = true;
    return stop();
  }
  if (options_.progress && now - lastProgress_ >= kProgressEveryMs) {
    lastProgress_ = now;
    try {
      options_.progress(now - start_, name_);
    } catch (...) {
      // A failing progress report does not change the run.
    }
  }
}

void Run::finalDrain() noexcept {
  for (Capture* capture : {&out, &err}) {
    if (capture->reading()) readStream(*capture, kFinalDrainChunks);
    capture->active = false;
  }
}

void Run::loop() noexcept {
  start_ = tickMillis();
  lastProgress_ = start_;
  if (input.valid()) writeInput();
  checkPass(start_);
  while (true) {
    const std::int64_t now = tickMillis();
    if (exited_) {
      if (!out.reading() && !err.reading()) break;
      if (now >= graceEnd_) {
        // A descendant still holds a pipe: take what is buffered, then end the group.
        child.killGroup();
        finalDrain();
        break;
      }
    }
    std::int64_t waitMs = kPassMs;
    if (!exited_ && !killed && timeoutMs_ > 0) waitMs = std::min(waitMs, start_ + timeoutMs_ - now);
    if (exited_) waitMs = std::min(waitMs, graceEnd_ - now);
    waitMs = std::max<std::int64_t>(waitMs, 0);

    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    int childSlot = -1, outSlot = -1, errSlot = -1, inSlot = -1;
    if (!exited_) {
      childSlot = static_cast<int>(count);
      fds[count++] = pollfd{child.pidfd(), POLLIN, 0};
    }
    if (out.reading()) {
      outSlot = static_cast<int>(count);
      fds[count++] = pollfd{out.fd.get(), POLLIN, 0};
    }
    if (err.reading()) {
      errSlot = static_cast<int>(count);
      fds[count++] = pollfd{err.fd.get(), POLLIN, 0};
    }
    if (input.valid()) {
      inSlot = static_cast<int>(count);
      fds[count++] = pollfd{input.get(), POLLOUT, 0};
    }
    const int ready = ::poll(fds.data(), count, static_cast<int>(waitMs));
    if (ready < 0 && errno != EINTR) {
      // poll itself failed: nothing can be waited for any more.
      stop();
      exited_ = true;
      finalDrain();
      break;
    }
    if (ready > 0) {
      if (outSlot >= 0 && fds[static_cast<std::size_t>(outSlot)].revents != 0) readStream(out, kChunksPerWake);
      if (errSlot >= 0 && fds[static_cast<std::size_t>(errSlot)].revents != 0) readStream(err, kChunksPerWake);
      if (inSlot >= 0) {
        const short revents = fds[static_cast<std::size_t>(inSlot)].revents;
        if ((revents & (POLLERR | POLLHUP)) != 0) {
          input.reset();
        } else if ((revents & POLLOUT) != 0) {
          writeInput();
        }
      }
      if (childSlot >= 0 && fds[static_cast<std::size_t>(childSlot)].revents != 0) {
        exited_ = true;
        graceEnd_ = tickMillis() + kGraceMs;
        input.reset();
      }
    }
    checkPass(tickMillis());
  }
}

[[nodiscard]] bool returnedAtOnce(Error e) noexcept {
  return e == Error::Timeout || e == Error::OutOfMemory || e == Error::Aborted ||
         e == Error::ChildChdirFailed || e == Error::ChildExecFailed;
}

thread_local std::uint64_t tRunAttempts = 0;

std::expected<SpawnResult, Error> runCapturedWithRetry(std::span<const std::string> argv,
                                                       const CapturedRunOptions& options,
                                                       std::uint64_t outputLimit) {
  logExecArgv(argv, options.timeoutMs);
  SpawnOptions spawn;
  try {
    spawn.progress = options.progress;
    spawn.workingDirectory = options.workingDirectory;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  spawn.timeoutMs = options.timeoutMs;
  spawn.outputLimit = outputLimit;
  spawn.input = options.input;
  spawn.captureStderr = true;
  spawn.abortFlag = options.abortFlag;
  spawn.environment = options.environment;
  spawn.keepTail = options.keepTail;
  ++tRunAttempts;
  auto result = runProcess(argv, spawn);
  if (result || returnedAtOnce(result.error())) return result;
  // A start can fail for passing reasons (descriptors or processes briefly exhausted); one
  // more try after a pause is cheap and safe, since the program never ran.
  std::this_thread::sleep_for(kRetryDelay);
  ++tRunAttempts;
  return runProcess(argv, spawn);
}

}  // namespace

std::string_view argv0BaseName(std::span<const std::string> argv) noexcept {
  if (argv.empty()) return "?";
  const std::string_view first = argv.front();
  const std::size_t slash = first.rfind('/');
  return slash == std::string_view::npos ? first : first.substr(slash + 1);
}

std::expected<SpawnResult, Error> runProcess(std::span<const std::string> argv,
                                             const SpawnOptions& options) {
  auto command = buildCommandLine(argv);
  if (!command) return std::unexpected(command.error());

  Run run(options, argv0BaseName(argv));
  {
    std::lock_guard lock(engineSpawnLock());
    UniqueFd outChild, errChild, inChild;
    bool made = makePipe(run.out.fd, outChild, true);
    run.out.active = true;
    run.err.active = options.captureStderr;
    if (made) made = options.captureStderr ? makePipe(run.err.fd, errChild, true) : openDevNull(errChild, O_WRONLY);
    if (made) made = options.input ? makePipe(run.input, inChild, false) : openDevNull(inChild, O_RDONLY);
    if (!made) {
      const char* name = ::strerrorname_np(errno);
      logCallSite("spawn", LogLevel::Error, "pipe setup failed: {}",
                  name != nullptr ? name + 1 : "unnamed");
      return std::unexpected(Error::PipeFailed);
    }
    const std::array<int, 3> stdio{inChild.get(), outChild.get(), errChild.get()};
    auto child = createProcessInheriting(*command, options.workingDirectory, stdio,
                                         options.environment);
    if (!child) return std::unexpected(classifySpawnFailure(child.error()));
    run.child = std::move(*child);
    // The child's ends close here, before the lock is released.
  }

  run.loop();
  // Whatever of the child's group is still there ends with the run.
  run.child.killGroup();
  auto status = run.child.wait();
  if (!status) return std::unexpected(Error::SpawnFailed);

  if (run.outOfMemory) return std::unexpected(Error::OutOfMemory);
  if (run.cancelled) return std::unexpected(Error::Aborted);
  if (run.timedOut && !options.timeoutKeepsOutput) return std::unexpected(Error::Timeout);

  if (options.keepTail) {
    run.out.dropHead(options.outputLimit);
    run.err.dropHead(options.outputLimit);
  }
  SpawnResult result;
  result.standardOutput = std::move(run.out.bytes);
  result.standardError = std::move(run.err.bytes);
  result.exitCode = *status;
  // The runner's own SIGKILL reads as exit code 1, like any stop by the runner.
  if (run.killed && *status == 128u + SIGKILL) result.exitCode = 1;
  result.timedOut = run.timedOut;
  result.completed = !run.timedOut && !run.limitReached;
  return result;
}

std::string execArgvSummary(std::span<const std::string> argv) {
  std::string summary;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i == kSummaryMaxArgs) {
      if (summary.size() <= kSummaryMaxBytes - 4) summary += " ...";
      break;
    }
    const std::size_t separator = i == 0 ? 0 : 1;
    if (summary.size() + separator + argv[i].size() > kSummaryMaxBytes) break;
    if (separator != 0) summary += ' ';
    summary += argv[i];
  }
  return summary;
}

void logExecArgv(std::span<const std::string> argv, std::int64_t timeoutMs) noexcept {
  if (!logEnabled("spawn", LogLevel::Info)) return;
  try {
    const std::string summary = execArgvSummary(argv);
    logCallSite("spawn", LogLevel::Info, "exec argv=[{}] timeout_ms={}", summary, timeoutMs);
  } catch (...) {
    // Logging never fails the caller.
  }
}

std::expected<CapturedRun, Error> runProcessCaptured(std::span<const std::string> argv,
                                                     const CapturedRunOptions& options) {
  auto result = runCapturedWithRetry(argv, options, options.outputLimit);
  if (!result) return std::unexpected(result.error());
  CapturedRun run;
  run.standardOutput = std::move(result->standardOutput);
  run.standardError = std::move(result->standardError);
  run.exitCode = static_cast<std::int32_t>(result->exitCode);
  run.complete = result->completed;
  return run;
}

std::expected<std::string, Error> runProcessOnce(std::span<const std::string> argv,
                                                 const CapturedRunOptions& options) {
  const std::uint64_t limit =
      options.outputLimit == 0 ? std::numeric_limits<std::uint64_t>::max() : options.outputLimit;
  auto result = runCapturedWithRetry(argv, options, limit);
  if (!result) {
    return std::unexpected(returnedAtOnce(result.error()) ? result.error() : Error::SpawnError);
  }
  return std::move(result->standardOutput);
}

std::uint64_t runAttemptsForTesting() noexcept { return tRunAttempts; }

}  // namespace engine::support
