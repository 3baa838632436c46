// Process creation for every child the system starts: an explicit list of descriptors for the
// child's standard streams, the process-wide spawn lock, and the step and errno of a failed
// start.
//
// Guarantees:
// - The child runs in a process group of its own (its pid is the group id), so the whole tree
//   it starts can be killed at once (ChildProcess::killGroup).
// - The child inherits exactly the listed descriptors, as 0, 1 and 2, and nothing else: every
//   other descriptor is marked close-on-exec in the child before exec.
// - Between process creation and exec the child allocates nothing and touches no lock, so
//   creating a process is safe from any thread.
// - A failed chdir or exec in the child is reported to the parent with its errno and the step
//   that failed, so a missing working directory and a missing program are told apart exactly.
// - SIGPIPE is ignored process-wide from the first spawn on (a closed pipe then fails a write
//   with EPIPE instead of killing the process); the child gets the default disposition back.
//
// Launchers that make their own pipes take spawnLock(), make the pipes (O_CLOEXEC), call
// spawnProcess, close the child's ends, then release the lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::process {

// A prepared argument vector, ready for exec.
struct CommandLine {
  // The file handed to exec. Empty when the program could not be found; starting it then
  // fails as an exec failure with ENOENT (after the working directory was entered).
  std::string program;
  // The arguments as the child sees them.
  std::vector<std::string> argv;
};

// Which step of a start failed.
enum class SpawnStep : std::uint8_t {
  Setup,  // in the parent (bad arguments, no process) or in the child before chdir
  Chdir,  // entering the working directory
  Exec,   // exec of the program
};

struct SpawnFailure {
  SpawnStep step = SpawnStep::Setup;
  int errnoValue = 0;  // Linux errno of the failing call
};

// A started child. Until it is waited for, it still owns its pid: destroying it kills the
// child's whole process group and reaps the child, so no child outlives its owner.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(pid_t pid, int pidfd) noexcept : pid_(pid), pidfd_(pidfd) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t pid() const noexcept { return pid_; }
  // A pidfd of the child: readable (POLLIN) once the child has ended.
  [[nodiscard]] int pidfd() const noexcept { return pidfd_; }
  [[nodiscard]] bool running() const noexcept { return pid_ > 0; }

  // SIGKILL to every process of the child's group. Safe while the child is not reaped: its
  // pid, which is the group id, cannot be reused until then.
  void killGroup() noexcept;

  // Closes the pidfd and leaves the child unreaped, for a child known to have ended that must
  // stay a zombie: its pid, and so its process group id, stays reserved until wait() or the
  // destructor, at the cost of no descriptor. pidfd() is -1 afterwards.
  void closePidfd() noexcept;

  // Reaps the child, waiting for it to end. The exit code is the child's own status, or
  // 128 + the signal number when a signal ended it. The errno of the failure (ECHILD when the
  // child was already reaped).
  [[nodiscard]] std::expected<std::uint32_t, int> wait() noexcept;

 private:
  void release() noexcept;

  pid_t pid_ = -1;
  int pidfd_ = -1;
};

// The process-wide lock held from the creation of a child's pipes until the parent has closed
// the child's ends. Every descriptor we make is close-on-exec, so this is a second line of
// defence; it also keeps every start on one order of events.
[[nodiscard]] std::mutex& spawnLock() noexcept;

// A child that tells a watcher of its process group before its program runs. The child writes
// its pid as one native int32 record to `fd` (the write end of a pipe; records of 4 bytes are
// written whole) right after it has made its group, so no moment exists in which the program
// runs while the watcher has not heard of the group, even when the parent dies at once. Should
// the start fail after that, the child writes its pid negated before it exits, so the watcher
// lets go of the group before the parent reaps the child.
struct GroupAnnouncement {
  int fd = -1;  // -1: nothing is announced
  // Set by spawnProcess: the child's record went out whole. False when the write failed (a
  // full pipe, a reader gone); the start goes on, and the caller may tell the watcher itself.
  bool sent = false;
};

// Starts command with stdioFds[i] as the child's descriptor i (1 to 3 entries; positions not
// listed, or listed as -1, read from or write to /dev/null), in the given working directory
// (empty: ours) with the given environment (null: ours, as it stands), announcing the child's
// group when `announce` is given. Call it with spawnLock() held. An empty or too long list, or
// an empty argument vector, is refused (Setup step, EINVAL).
[[nodiscard]] std::expected<ChildProcess, SpawnFailure> spawnProcess(
    const CommandLine& command, std::string_view workingDirectory, std::span<const int> stdioFds,
    const char* const* environment = nullptr, GroupAnnouncement* announce = nullptr);

// The same start over texts the caller keeps, for a caller that makes no copy of them: program
// is the file handed to exec (empty: not found, as in CommandLine), argv a null-terminated list
// of NUL-terminated arguments, workingDirectory NUL-terminated (null or empty: ours). Nothing is
// allocated in the parent. A null program or an empty argument vector is refused (Setup, EINVAL).
[[nodiscard]] std::expected<ChildProcess, SpawnFailure> spawnProcess(
    const char* program, const char* const* argv, const char* workingDirectory, std::span<const int> stdioFds,
    const char* const* environment = nullptr, GroupAnnouncement* announce = nullptr) noexcept;

// Ignores SIGPIPE process-wide; only the first call acts.
void ignoreSigpipeOnce() noexcept;

}  // namespace platform::process
