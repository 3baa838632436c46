#include "platform/process/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <new>

namespace platform::process {
namespace {

// Closes the descriptor it holds when it goes.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) noexcept : fd_(fd) {}
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  ~OwnedFd() { reset(); }
  [[nodiscard]] int get() const noexcept { return fd_; }
  void reset(int fd = -1) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Everything the child needs, prepared by the parent: between vfork and exec the child only
// reads this record (writing back one flag, `announced`) and makes system calls. It shares the
// parent's memory and must not allocate, lock, or return from the function that called vfork.
struct ChildPlan {
  const char* program = nullptr;  // "" when the program was not found
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // null: stay in the parent's directory
  int stdio[3] = {-1, -1, -1};
  int reportFd = -1;  // close-on-exec write end: written only when a step fails
  int announceFd = -1;  // where the child writes its pid before anything else; -1: nowhere
  // Written by the child (it shares the parent's memory until exec): its pid went out whole.
  mutable volatile bool announced = false;
};

struct ChildReport {
  std::int32_t step;
  std::int32_t errnoValue;
};

[[noreturn]] void childFail(const ChildPlan& plan, SpawnStep step, int err) noexcept {
  // The watcher lets go of the group first: once the parent has reaped this child, its pid
  // may name another process's group.
  if (plan.announced) {
    const std::int32_t forget = -static_cast<std::int32_t>(::getpid());
    (void)!::write(plan.announceFd, &forget, sizeof forget);
  }
  const ChildReport report{static_cast<std::int32_t>(step), err};
  (void)!::write(plan.reportFd, &report, sizeof report);
  ::_exit(127);
}

[[noreturn]] void childMain(const ChildPlan& plan) noexcept {
  if (::setpgid(0, 0) != 0) childFail(plan, SpawnStep::Setup, errno);
  if (plan.announceFd >= 0) {
    const std::int32_t record = static_cast<std::int32_t>(::getpid());
    plan.announced = ::write(plan.announceFd, &record, sizeof record) == static_cast<ssize_t>(sizeof record);
    // A reader that is gone fails the write with EPIPE, and leaves a SIGPIPE pending while
    // signals are blocked, which would end the program once they are unblocked below. Setting
    // the disposition to ignore (as the parent has it) discards the pending signal.
    if (!plan.announced && errno == EPIPE) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigemptyset(&ignore.sa_mask);
      (void)::sigaction(SIGPIPE, &ignore, nullptr);
    }
  }
  // Signals are blocked across vfork. Before unblocking them, drop the parent's handlers so
  // that none of them runs in the child while it still shares the parent's memory; SIGPIPE,
  // which the parent ignores, goes back to its default for the program.
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigemptyset(&dfl.sa_mask);
      (void)::sigaction(sig, &dfl, nullptr);
    }
  }
  sigset_t none;
  ::sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Move sources that sit in 0..2 out of the way first, so that no dup2 below overwrites a
  // descriptor that a later position still needs.
  int source[3];
  for (int i = 0; i < 3; ++i) {
    source[i] = plan.stdio[i];
    if (source[i] < 3) {
      source[i] = ::fcntl(source[i], F_DUPFD_CLOEXEC, 3);
      if (source[i] < 0) childFail(plan, SpawnStep::Setup, errno);
    }
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(source[i], i) < 0) childFail(plan, SpawnStep::Setup, errno);
  }
  // Descriptors that other code of the process made without O_CLOEXEC are not inherited
  // either. Failure (an old kernel) leaves only those; ours are all close-on-exec already.
  (void)::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);

  if (plan.cwd != nullptr && ::chdir(plan.cwd) != 0) childFail(plan, SpawnStep::Chdir, errno);
  if (plan.program[0] == '\0') childFail(plan, SpawnStep::Exec, ENOENT);
  ::execve(plan.program, plan.argv, plan.envp);
  childFail(plan, SpawnStep::Exec, errno);
}

// vfork lives in a function of its own so that no local of a larger frame is live across it.
__attribute__((noinline)) pid_t startChild(const ChildPlan* plan) noexcept {
  const pid_t pid = ::vfork();
  if (pid == 0) childMain(*plan);
  return pid;
}

pid_t reapBlocking(pid_t pid, int* status) noexcept {
  pid_t r;
  do {
    r = ::waitpid(pid, status, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_), pidfd_(other.pidfd_) {
  other.pid_ = -1;
  other.pidfd_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = other.pid_;
    pidfd_ = other.pidfd_;
    other.pid_ = -1;
    other.pidfd_ = -1;
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() noexcept {
  if (pid_ > 0) {
    killGroup();
    int status = 0;
    (void)reapBlocking(pid_, &status);
    pid_ = -1;
  }
  if (pidfd_ >= 0) {
    ::close(pidfd_);
    pidfd_ = -1;
  }
}

void ChildProcess::killGroup() noexcept {
  if (pid_ <= 0) return;
  (void)::kill(-pid_, SIGKILL);
  // The child itself, should it have left its group.
  (void)::kill(pid_, SIGKILL);
}

void ChildProcess::closePidfd() noexcept {
  if (pidfd_ < 0) return;
  ::close(pidfd_);
  pidfd_ = -1;
}

std::expected<std::uint32_t, int> ChildProcess::wait() noexcept {
  if (pid_ <= 0) return std::unexpected(ECHILD);
  int status = 0;
  const pid_t r = reapBlocking(pid_, &status);
  const int waitErrno = errno;
  pid_ = -1;
  if (pidfd_ >= 0) {
    ::close(pidfd_);
    pidfd_ = -1;
  }
  if (r < 0) return std::unexpected(waitErrno);
  if (WIFSIGNALED(status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return static_cast<std::uint32_t>(WEXITSTATUS(status));
}

std::mutex& spawnLock() noexcept {
  static std::mutex lock;
  return lock;
}

void ignoreSigpipeOnce() noexcept {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

std::expected<ChildProcess, SpawnFailure> spawnProcess(const CommandLine& command,
                                                      std::string_view workingDirectory,
                                                      std::span<const int> stdioFds,
                                                      const char* const* environment,
                                                      GroupAnnouncement* announce) {
  if (announce != nullptr) announce->sent = false;
  if (stdioFds.empty() || stdioFds.size() > 3 || command.argv.empty()) {
    return std::unexpected(SpawnFailure{SpawnStep::Setup, EINVAL});
  }
  try {
    std::vector<const char*> argv;
    argv.reserve(command.argv.size() + 1);
    for (const std::string& arg : command.argv) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    const std::string cwd(workingDirectory);
    return spawnProcess(command.program.c_str(), argv.data(), cwd.c_str(), stdioFds, environment, announce);
  } catch (const std::bad_alloc&) {
    return std::unexpected(SpawnFailure{SpawnStep::Setup, ENOMEM});
  }
}

std::expected<ChildProcess, SpawnFailure> spawnProcess(const char* program, const char* const* argv,
                                                      const char* workingDirectory, std::span<const int> stdioFds,
                                                      const char* const* environment,
                                                      GroupAnnouncement* announce) noexcept {
  if (announce != nullptr) announce->sent = false;
  if (stdioFds.empty() || stdioFds.size() > 3 || program == nullptr || argv == nullptr || argv[0] == nullptr) {
    return std::unexpected(SpawnFailure{SpawnStep::Setup, EINVAL});
  }
  ignoreSigpipeOnce();
  ChildPlan plan;
  OwnedFd devNull;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i < stdioFds.size() && stdioFds[i] >= 0) {
      plan.stdio[i] = stdioFds[i];
      continue;
    }
    if (devNull.get() < 0) {
      devNull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
      if (devNull.get() < 0) return std::unexpected(SpawnFailure{SpawnStep::Setup, errno});
    }
    plan.stdio[i] = devNull.get();
  }

  plan.program = program;
  plan.argv = const_cast<char* const*>(argv);
  plan.envp = const_cast<char* const*>(environment != nullptr ? environment : environ);
  plan.cwd = workingDirectory == nullptr || workingDirectory[0] == '\0' ? nullptr : workingDirectory;
  if (announce != nullptr) plan.announceFd = announce->fd;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(SpawnFailure{SpawnStep::Setup, errno});
  OwnedFd reportRead(report[0]);
  OwnedFd reportWrite(report[1]);
  plan.reportFd = reportWrite.get();

  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = startChild(&plan);
  const int forkErrno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (announce != nullptr && pid > 0) announce->sent = plan.announced;
  reportWrite.reset();
  if (pid < 0) return std::unexpected(SpawnFailure{SpawnStep::Setup, forkErrno});

  // The child has exec'd (the pipe closed with nothing in it) or written its report and
  // exited: vfork resumed the parent only then, so this read does not block for long.
  ChildReport childReport{};
  ssize_t got;
  do {
    got = ::read(reportRead.get(), &childReport, sizeof childReport);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof childReport)) {
    int status = 0;
    (void)reapBlocking(pid, &status);
    return std::unexpected(SpawnFailure{static_cast<SpawnStep>(childReport.step), childReport.errnoValue});
  }

  // The system call directly: glibc 2.36 declares its wrapper without C linkage for C++.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  ChildProcess child(pid, pidfd);
  if (pidfd < 0) {
    const int err = errno;
    child = ChildProcess();  // kills and reaps
    return std::unexpected(SpawnFailure{SpawnStep::Setup, err});
  }
  return child;
}

}  // namespace platform::process
