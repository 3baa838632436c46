#include "engine/tools/shell/group_reaper.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <mutex>
#include <new>

#include "engine/support/file_io.h"
#include "engine/support/logger.h"

namespace engine::tools {
namespace {

// Groups one reaper watches at most; more are not watched (logged) and end with teardown only.
constexpr std::size_t kMaxWatchedGroups = 65536;

struct ReaperState {
  std::mutex lock;
  int writeFd = -1;
  pid_t pid = -1;
  bool failed = false;
};

// Never destroyed: a job table torn down by a static destructor may still forget its groups.
ReaperState& state() noexcept {
  static ReaperState* s = new ReaperState;
  return *s;
}

// A child made by fork holds a copy of the write end, which would keep the reaper's pipe open
// after the engine died; it also has no reaper of its own yet. The child runs one thread, so the
// lock (which another thread may have held at the fork) is made anew.
void resetInForkedChild() noexcept {
  ReaperState& s = state();
  if (s.writeFd >= 0) ::close(s.writeFd);
  new (&s.lock) std::mutex;
  s.writeFd = -1;
  s.pid = -1;
  s.failed = false;
}

long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0, long f = 0) noexcept {
  return ::syscall(number, a, b, c, d, e, f);
}

// The reaper's whole life. It is a fork of a process with many threads and never execs, so it
// makes system calls only (no allocation, no lock, no libc state, nothing ASan intercepts).
[[noreturn]] void reaperMain(int readFd) noexcept {
  sigset_t all;
  ::sigfillset(&all);
  // Blocked, no signal runs one of the engine's handlers here; SIGKILL still ends the reaper.
  sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all), 0, _NSIG / 8);
  // A group of its own, so that killing a job's group never reaches the reaper.
  sys(SYS_setpgid, 0, 0);
  if (readFd != 0) sys(SYS_dup3, readFd, 0, 0);
  // Every other descriptor of the engine goes: held here, a pipe or socket would never see
  // its end.
  sys(SYS_close_range, 1, static_cast<long>(UINT_MAX), 0);
  void* memory = reinterpret_cast<void*>(sys(SYS_mmap, 0, static_cast<long>(kMaxWatchedGroups * sizeof(std::int32_t)),
                                             PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (memory == MAP_FAILED) sys(SYS_exit_group, 1);
  auto* groups = static_cast<std::int32_t*>(memory);
  std::size_t count = 0;
  std::int32_t records[1024];
  for (;;) {
    const long n = sys(SYS_read, 0, reinterpret_cast<long>(records), sizeof records);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Each record is written whole (4 bytes are below PIPE_BUF), so reads end on records.
    for (long i = 0; i < n / static_cast<long>(sizeof(std::int32_t)); ++i) {
      const std::int32_t record = records[i];
      if (record > 0) {
        if (count < kMaxWatchedGroups) groups[count++] = record;
        continue;
      }
      for (std::size_t j = 0; j < count; ++j) {
        if (groups[j] == -record) {
          groups[j] = groups[--count];
          break;
        }
      }
    }
  }
  for (std::size_t j = 0; j < count; ++j) sys(SYS_kill, -groups[j], SIGKILL);
  sys(SYS_exit_group, 0);
  __builtin_unreachable();
}

// Lock held. Starts the reaper; false (logged once) when it cannot be.
bool startLocked(ReaperState& s) noexcept {
  if (s.writeFd >= 0) return true;
  if (s.failed) return false;
  static std::once_flag atforkOnce;
  std::call_once(atforkOnce, [] { (void)::pthread_atfork(nullptr, nullptr, &resetInForkedChild); });
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    s.failed = true;
    support::logCallSite("job", support::LogLevel::Error, "group reaper: pipe2 failed errno={}",
                         support::errnoName(errno));
    return false;
  }
  // A raw fork: the reaper must not run the process's fork handlers, this file's own among them.
  const long pid = sys(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (pid == 0) reaperMain(fds[0]);
  const int err = errno;
  ::close(fds[0]);
  if (pid < 0) {
    ::close(fds[1]);
    s.failed = true;
    support::logCallSite("job", support::LogLevel::Error, "group reaper: fork failed errno={}",
                         support::errnoName(err));
    return false;
  }
  // A full pipe (a reaper that stopped reading) must not stall a tool.
  (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  s.writeFd = fds[1];
  s.pid = static_cast<pid_t>(pid);
  return true;
}

bool sendRecord(ReaperState& s, std::int32_t record) noexcept {
  const ssize_t n = ::write(s.writeFd, &record, sizeof record);
  if (n == static_cast<ssize_t>(sizeof record)) return true;
  support::logCallSite("job", support::LogLevel::Warn, "group reaper: record {} not sent errno={}", record,
                       support::errnoName(errno));
  return false;
}

}  // namespace

bool watchProcessGroup(pid_t pgid) noexcept {
  if (pgid <= 0) return false;
  ReaperState& s = state();
  std::lock_guard guard(s.lock);
  if (!startLocked(s)) return false;
  return sendRecord(s, static_cast<std::int32_t>(pgid));
}

int groupReaperAnnounceFd() noexcept {
  ReaperState& s = state();
  std::lock_guard guard(s.lock);
  if (!startLocked(s)) return -1;
  return s.writeFd;
}

void forgetProcessGroup(pid_t pgid) noexcept {
  if (pgid <= 0) return;
  ReaperState& s = state();
  std::lock_guard guard(s.lock);
  if (s.writeFd < 0) return;
  (void)sendRecord(s, -static_cast<std::int32_t>(pgid));
}

pid_t groupReaperPidForTesting() noexcept {
  ReaperState& s = state();
  std::lock_guard guard(s.lock);
  return s.pid;
}

}  // namespace engine::tools
