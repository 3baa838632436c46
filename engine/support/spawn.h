// The spawn step of every engine child process: argument preparation, process creation with an
// explicit list of descriptors for the child's standard streams, the process-wide spawn lock,
// the classification of a failed start and the per-thread cause of the last one.
//
// Guarantees:
// - The child runs in a process group of its own (its pid is the group id), so the whole tree
//   it starts can be killed at once (ChildProcess::killGroup).
// - The child inherits exactly the listed descriptors, as 0, 1 and 2, and nothing else: every
//   other descriptor is marked close-on-exec in the child before exec.
// - Between process creation and exec the child allocates nothing and touches no lock, so
//   creating a process is safe from any thread of the engine.
// - A failed chdir or exec in the child is reported to the parent with its errno and the step
//   that failed, so a missing working directory and a missing program are told apart exactly.
// - SIGPIPE is ignored process-wide from the first spawn on (a closed pipe then fails a write
//   with EPIPE instead of killing the engine); the child gets the default disposition back.
//
// Launchers that make their own pipes take engineSpawnLock(), make the pipes (O_CLOEXEC), call
// createProcessInheriting, close the child's ends, then release the lock:
//
//   std::unique_lock lock(engineSpawnLock());
//   ... pipe2(fds, O_CLOEXEC) ...
//   auto child = createProcessInheriting(command, {}, std::array{inRead, outWrite, errWrite});
//   ... close inRead, outWrite, errWrite ...
//   lock.unlock();
//   if (!child) return std::unexpected(classifySpawnFailure(child.error()));
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"
#include "platform/process/spawn.h"

namespace engine::support {

// The platform's process creation, as the engine names it.
using platform::process::ChildProcess;
using platform::process::CommandLine;
using platform::process::GroupAnnouncement;
using platform::process::ignoreSigpipeOnce;
using platform::process::SpawnFailure;
using platform::process::SpawnStep;

// Prepares an argument vector: the program handed to exec is the first argument itself when it
// contains "/", else its hit on PATH (empty when a bare name was not found). A first argument
// exactly "/usr/bin/env" is dropped, so that a script's env line runs the named program
// directly, found along PATH. SpawnFailed for an empty vector (or "/usr/bin/env" alone);
// OutOfMemory.
[[nodiscard]] std::expected<CommandLine, Error> buildCommandLine(std::span<const std::string> argv);

// Appends one argument to out in the quoting that a Windows-style command-line parser
// inverts: an argument that is not empty and holds no space, tab, line feed, vertical tab or
// quote is appended as it is; otherwise it is quoted, with the backslashes before a quote or
// the closing quote doubled. Pure text; processes are started from argv, never from this.
void appendQuotedArg(std::string_view arg, std::string& out);

// The process-wide spawn lock (platform::process::spawnLock), held from the creation of a
// child's pipes until the parent has closed the child's ends.
[[nodiscard]] std::mutex& engineSpawnLock() noexcept;

// Starts command with stdioFds[i] as the child's descriptor i (1 to 3 entries; positions not
// listed read from or write to /dev/null), the given working directory (empty: the engine's
// own) and environment (null: the engine's own less QUARNIKS_KG_API_KEY), announcing the
// child's group to `announce` when given, through platform::process::spawnProcess. Call it
// with engineSpawnLock() held. An empty or too long list is refused (Setup step).
[[nodiscard]] std::expected<ChildProcess, SpawnFailure> createProcessInheriting(
    const CommandLine& command, std::string_view workingDirectory, std::span<const int> stdioFds,
    const char* const* environment = nullptr, GroupAnnouncement* announce = nullptr);

// The engine error of a failed start: a failed chdir is ChildChdirFailed; a failed exec with
// ENOENT, EACCES, ENOEXEC, ENOTDIR or EISDIR is ChildExecFailed; everything else SpawnFailed.
// Pure, apart from leaving the failure's errno in the calling thread's errno.
[[nodiscard]] Error mapCreateProcessError(const SpawnFailure& failure) noexcept;

// mapCreateProcessError, and for ChildChdirFailed and ChildExecFailed also records the failure
// as the calling thread's last process-creation cause.
[[nodiscard]] Error classifySpawnFailure(const SpawnFailure& failure) noexcept;

enum class SpawnCauseKind : std::uint8_t { Directory, Program };

struct SpawnCause {
  int errnoValue = 0;
  SpawnCauseKind kind = SpawnCauseKind::Program;
};

// Returns and clears the calling thread's last process-creation cause (set by
// classifySpawnFailure); none when no start failed on this thread since the last call.
[[nodiscard]] std::optional<SpawnCause> takeLastSpawnCause() noexcept;

}  // namespace engine::support
