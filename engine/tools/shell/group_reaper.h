// The guard that keeps a shell job's process group from outliving the engine when the engine
// itself is killed (SIGKILL, a crash), where no teardown runs.
//
// One small reaper process per engine process, started by the first watched group: a copy of
// the engine made by fork that never execs and only makes system calls. It reads the groups to
// watch from a pipe whose write end only the engine process holds (close-on-exec, closed again
// in every forked child), and when that pipe reaches its end, which happens only once the
// engine process is gone, it sends SIGKILL to every group it still watches and exits.
//
// PR_SET_PDEATHSIG alone does not serve here: it fires when the thread that made the child
// ends, not the process, so a background job started from a tool's worker thread would die with
// that thread, and it reaches only the shell, not what the shell started.
//
// A shell's group (a job's, or that of a Bash command run in memory) is handed over by the
// shell itself, before its command runs (see groupReaperAnnounceFd), so an engine killed at any
// moment of the start leaves no group that the reaper does not know. It is forgotten before the
// leader is reaped (after that its id may be reused), or, for a job's shell that ended by
// itself, right after the reap once nothing of the group is left: what is left keeps the id
// reserved. Safe to call from any thread. A reaper that cannot be started is logged once; the
// groups then end with the job table's teardown only.
#pragma once

#include <sys/types.h>

namespace engine::tools {

// Watches the process group `pgid` (the id of its leader). False when no reaper runs.
bool watchProcessGroup(pid_t pgid) noexcept;

// The reaper's pipe, for a child to announce its own group before its program runs
// (platform::process::GroupAnnouncement): a record written there is the same as
// watchProcessGroup's. Starts the reaper when none runs yet; -1 when none can run. The
// descriptor stays open for the life of the process.
[[nodiscard]] int groupReaperAnnounceFd() noexcept;

// Stops watching the group; call before its leader is reaped.
void forgetProcessGroup(pid_t pgid) noexcept;

// The reaper's pid, or -1 when none was started in this process.
[[nodiscard]] pid_t groupReaperPidForTesting() noexcept;

}  // namespace engine::tools
