// The engine's one way of starting a shell command, and the table of shell jobs.
//
// - The shell is chosen once per process: /bin/bash when it is executable, else /bin/sh; both
//   take the command after "-c" with no prelude.
// - A job is a shell started in a process group of its own with its standard output and
//   standard error in two capture files ("<id>.out", "<id>.err", mode 0600) in the table's job
//   directory $TMPDIR/quarniks-jobs/<pid>-XXXXXX (TMPDIR unset or empty: /tmp), made by mkdtemp
//   for this table alone and removed at its teardown, with "quarniks-jobs" when no other
//   table's folder is left in it (a table made meanwhile makes it again). It is shared by every
//   user's engine and made as /tmp is (01777, sticky); one that is a symbolic link, not a
//   directory, or neither sticky nor ours is refused, and one of ours with another mode is set
//   to 01777. The job folder is checked before use (a directory owned by us, no group or other
//   bits, not a symbolic link). Folders left by an engine that died are removed by
//   sweepDeadJobDirectories.
// - Should the engine die without a teardown, the group reaper (group_reaper.h) kills every
//   job's process group. The shell hands its group to the reaper itself, after making it and
//   before running the command, so an engine killed at any moment of a start leaves no
//   command running in a group the reaper does not know.
// - Shell children inherit the engine's environment except QUARNIKS_KG_API_KEY.
// - Killing a job kills its whole process group, so the command's own background children do
//   not outlive it. A shell ended by a signal reports exit code -signo. A shell that ended by
//   itself is reaped as soon as its end is seen, so no zombie stays behind per command, unless
//   it left something running in its group: then the shell stays unreaped until nothing else
//   of the group is left, since its zombie is what keeps the group's number from being given
//   to another group (once what it left has ended, nothing else would). Teardown sends that
//   group SIGKILL, so what a command left running in the background ends with the table at
//   the latest, and the reaper watches the group until the shell is reaped.
//
// Threads: one JobTable is shared by the tool handlers, the turn loop's reaping and the
// session's teardown. Every access to records goes through the table's mutex(); the lock is
// never held while a process is created, or killed and awaited. Record pointers from findJob
// and jobsLocked are valid only while the lock is held (the array moves when it grows).
//
//   auto table = JobTable::create();
//   auto job = spawnShellJob(**table, {.command = "make", .cwd = dir, .ownerKey = key});
//   {
//     std::lock_guard lock((*table)->mutex());
//     reapBackgroundJobs(**table);
//     const JobRecord* record = (*table)->findJob(job->id);
//   }
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/support/errors.h"

namespace engine::tools {

// ---- Shell choice ----

// The shell family; its word is used in messages.
enum class ShellKind : std::uint8_t { Sh = 0, Bash = 1, PowerShell = 2, Cmd = 3 };

// "sh", "bash", "powershell", "cmd".
[[nodiscard]] std::string_view shellKindWord(ShellKind kind) noexcept;

struct ShellChoice {
  std::string path;
  ShellKind kind = ShellKind::Sh;
};

// The process-wide shell: decided by the first call, cached for the life of the process.
[[nodiscard]] const ShellChoice& chooseShell();

// The command line handed to the shell: the kind's UTF-8 prelude (none for sh and bash; the
// PowerShell and cmd preludes are kept for those kinds) followed by the command unchanged.
[[nodiscard]] std::string shellCommandLine(const ShellChoice& choice, std::string_view command);

// The shell's argument vector: [path, "-c", line] for sh and bash; [path, "-NoProfile",
// "-NonInteractive", "-Command", line] for PowerShell; [path, "/c", line] for cmd.
[[nodiscard]] std::vector<std::string> shellArgv(const ShellChoice& choice,
                                                 std::string_view commandLine);

// The environment variable that shell children never see: the one credential the engine reads
// from its own environment.
inline constexpr std::string_view kHiddenCredentialVariable = "QUARNIKS_KG_API_KEY";

// TMPDIR when set and not empty, else "/tmp".
[[nodiscard]] std::string tempDirectory();

// ---- Jobs ----

enum class JobStatus : std::uint8_t { Running = 0, Exited = 1, Killed = 2, Failed = 3 };

// "running", "exited", "killed", "failed".
[[nodiscard]] std::string_view jobStatusWord(JobStatus status) noexcept;

inline constexpr std::size_t kJobIdLength = 12;
inline constexpr std::size_t kCommandPreviewBytes = 120;
using OwnerKey = std::array<std::uint8_t, 24>;

// One job. The table owns the records; spawnShellJob returns a copy.
struct JobRecord {
  // The shell's pid (also its process group). The process itself stays in the table.
  pid_t pid = -1;
  // nowMonotonicMs right after the process started.
  std::uint64_t startedMs = 0;
  std::string stdoutPath;  // job directory + "/" + id + ".out"
  std::string stderrPath;  // job directory + "/" + id + ".err"
  // The whole command line as it was given.
  std::string command;
  // At most 120 bytes of the command, cut on a character boundary, invalid UTF-8 replaced.
  std::string commandPreview;
  std::uint64_t endedMs = 0;
  bool endedMsPresent = false;
  // How far each capture file has been shown to the model.
  std::uint64_t stdoutCursor = 0;
  std::uint64_t stderrCursor = 0;
  // BashOutput's poll guard.
  std::uint64_t lastPollMs = 0;
  std::uint8_t lowYieldPolls = 0;
  std::int32_t exitCode = 0;
  bool exitCodePresent = false;
  // 12 lower-case hexadecimal characters.
  std::string id;
  // The tool-use id of the call that started the job; empty when no call did.
  std::string callId;
  // Jobs of another owner are not found by KillShell and BashOutput.
  OwnerKey ownerKey{};
  // The job's end is announced to the model.
  bool notifyOnExit = false;
  // A tool has shown the job's end to the model.
  bool exitReported = false;
  JobStatus status = JobStatus::Running;
  // True for a foreground command: its captures go once it has ended.
  bool deleteCapturesWhenDone = false;
  bool capturesDeleted = false;
};

// The process of one job (a started child and its pidfd); defined in the launcher.
struct JobProcess;

class JobTable {
 public:
  // Makes the job directory (missing parents too) and an empty table.
  // MkdirFailed, NoParentDir, JobDirectoryUnsafe, PathTooLong, OutOfMemory.
  [[nodiscard]] static std::expected<std::unique_ptr<JobTable>, Error> create();
  // The same under another temporary directory (tests).
  [[nodiscard]] static std::expected<std::unique_ptr<JobTable>, Error> createInForTesting(
      std::string_view tempDir);

  JobTable(const JobTable&) = delete;
  JobTable& operator=(const JobTable&) = delete;
  // Tears the table down (teardownJobTable) unless that already happened.
  ~JobTable();

  [[nodiscard]] const std::string& jobDirectory() const noexcept { return jobDirectory_; }
  // The one lock over the records and the index.
  [[nodiscard]] std::mutex& mutex() const noexcept { return mutex_; }

  // Lock held. The record, or null when the id is not exactly 12 bytes or unknown.
  [[nodiscard]] JobRecord* findJob(std::string_view id) noexcept;
  // Lock held. Every record in spawn order.
  [[nodiscard]] std::span<JobRecord> jobsLocked() noexcept { return records_; }

  // Lock held. For a running job whose process has ended: returns its exit code (-signo when a
  // signal ended it) and reaps the shell; none while it runs or when it is not running. When
  // the command left processes in its group, the shell stays unreaped and its group kept for
  // the SIGKILL of teardownJobTable (and the engine-death reaper) until it is seen empty.
  [[nodiscard]] std::optional<std::int32_t> collectExitLocked(std::size_t index) noexcept;
  // Lock held. The pidfd of a running job's process (readable once it has ended); -1 when the
  // job is not running or has none. Valid only while the lock is held: copy it to sleep on it.
  [[nodiscard]] int pidfdLocked(std::size_t index) const noexcept;

  // Implementation access for the launcher's free functions.
  struct Access;

 private:
  explicit JobTable(std::string jobDirectory);
  friend struct Access;

  std::string jobDirectory_;
  mutable std::mutex mutex_;
  // records_[i] and processes_ share index i.
  std::vector<JobRecord> records_;
  std::vector<std::unique_ptr<JobProcess>> processes_;
  std::unordered_map<std::string, std::size_t> index_;
  bool tornDown_ = false;
};

struct SpawnJobOptions {
  std::string_view command;
  // Empty: the engine process's own working directory.
  std::string_view cwd;
  // True for a foreground command (captures deleted once it has ended), false for background.
  bool deleteCapturesWhenDone = false;
  OwnerKey ownerKey{};
  bool notifyOnExit = false;
  // The tool-use id of the call that starts the job.
  std::string_view callId{};
};

// Starts the command as a running job and returns a copy of its record. Logs info, module
// "job": "bg spawn id=<id> cmd=<preview>". Errors: RandomFailed, OpenFailed (capture file),
// ChildChdirFailed, ChildExecFailed (also the thread's last spawn cause), SpawnFailed,
// JobIdCollision, OutOfMemory. A failure leaves no record, descriptor, capture file or process.
[[nodiscard]] std::expected<JobRecord, Error> spawnShellJob(JobTable& table,
                                                            const SpawnJobOptions& options);

// Test seam: called with the shell's pid by every start of a shell (spawnShellJob, and every
// other start through shellStarted) right after the shell has started, before anything else is
// done with it (null: none). Lets a test end the engine at that moment.
void setShellStartedHookForTesting(void (*hook)(pid_t shell)) noexcept;

// For a shell started outside spawnShellJob (the Bash tool's in-memory road): calls the hook of
// setShellStartedHookForTesting when one is set.
void shellStarted(pid_t shell) noexcept;

// Test seam: called with the group id by a job table right after it has taken in the end of a
// shell that ended by itself (reaped it, or kept it unreaped for what it left in its group),
// before it does anything more with the group (null: none). Lets a test end
// the engine at that moment.
void setShellReapedHookForTesting(void (*hook)(pid_t group)) noexcept;

// Lock held. Updates every running job whose process has ended: exit code, status exited (code
// >= 0) or killed (< 0), ended time; logs info, module "job": "bg exit id=<id> code=<code>
// status=<word>".
void reapBackgroundJobs(JobTable& table);

// Kills a running job's process group (SIGKILL), waits for it up to 2,000 ms and marks it
// killed with exit code -9. A job that is no longer running is left as it is. Takes the lock
// itself (not held while the process is killed). JobNotFound for an unknown id.
[[nodiscard]] std::expected<void, Error> killJob(JobTable& table, std::string_view id);

// Takes the lock. Deletes the job's two capture files once, when it asked for that at spawn
// and is no longer running; failures are ignored.
void releaseJobCaptures(JobTable& table, std::string_view id);

// Kills the whole group of every running job and what ended jobs left running in their
// groups, reaps the shells, deletes every capture file
// not deleted yet and empties the table. Runs when no other user of the table is left; takes
// no part in locking.
void teardownJobTable(JobTable& table);

// Removes the job folders under tempDir + "/quarniks-jobs" that belong to this user and whose
// engine is gone: "<pid>" or "<pid>-XXXXXX" folders of a pid no process has. Their capture files
// go with them. Failures are ignored (the next start tries again).
void sweepDeadJobDirectories(std::string_view tempDir) noexcept;

}  // namespace engine::tools
