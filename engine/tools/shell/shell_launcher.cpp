#include "engine/tools/shell/shell_launcher.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "engine/support/captured_child.h"
#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "engine/support/logger.h"
#include "engine/support/spawn.h"
#include "engine/support/text.h"
#include "engine/tools/shell/group_reaper.h"
#include "platform/crypto/random.h"

namespace engine::tools {
namespace {

std::atomic<void (*)(pid_t)> gShellStartedHook{nullptr};
std::atomic<void (*)(pid_t)> gShellReapedHook{nullptr};

// True when a process other than `leader` that has not ended is in the group `group`, read
// from /proc. Zombies of the group do not count: nothing can be done to them. When /proc cannot
// be read the answer is true, so that a shell is kept unreaped (see JobProcess) rather than
// its number let go while its group may still hold something.
bool groupHoldsOthers(pid_t group, pid_t leader) noexcept {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return true;
  bool found = false;
  while (!found) {
    const struct dirent* entry = ::readdir(proc);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || end == entry->d_name || *end != '\0' || pid == leader) continue;
    char path[32];
    (void)std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended meanwhile
    // The command name is at most 16 bytes, so the fields up to the group fit well within this.
    char line[512];
    const ssize_t n = ::read(fd, line, sizeof line - 1);
    ::close(fd);
    if (n <= 0) continue;
    line[n] = '\0';
    // After the command name, which may hold anything, ')' included: state, parent, group.
    const char* close = std::strrchr(line, ')');
    if (close == nullptr) continue;
    char state = 0;
    long parent = 0;
    long pgrp = 0;
    if (std::sscanf(close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) continue;
    found = pgrp == group && state != 'Z' && state != 'X';
  }
  ::closedir(proc);
  return found;
}

}  // namespace

struct JobProcess {
  support::ChildProcess child;
  // The shell has ended, but what its command started ("sleep 30 &") still runs in its group.
  // The shell is then left unreaped: while its zombie exists the kernel gives its number to no
  // other process or group, so the group can still be ended with one SIGKILL and no signal can
  // reach a group that took the number over. It is reaped (and the reaper lets go of the group)
  // once the group is seen holding nothing else.
  bool leftRunning = false;

  JobProcess() = default;
  JobProcess(const JobProcess&) = delete;
  JobProcess& operator=(const JobProcess&) = delete;
  // The child's destructor reaps an unreaped shell. Its group is killed first and only then
  // let go of at the reaper, so no moment exists in which it runs unwatched, and the reaper
  // lets go of it before the reap, since the group id is free for reuse once the shell is reaped.
  ~JobProcess() {
    if (child.running()) {
      child.killGroup();
      forgetProcessGroup(child.pid());
    }
  }
  // Reaps the shell (see the destructor).
  void reap() noexcept {
    leftRunning = false;
    if (!child.running()) return;
    forgetProcessGroup(child.pid());
    (void)child.wait();
  }
  // Takes in a shell known to have ended. When nothing else is in its group it is reaped at
  // once, so that no zombie is left per command. When something is ("sleep 30 &"), the shell
  // stays unreaped and its group watched: the zombie keeps the group's number reserved, and an
  // engine killed at any moment leaves nothing of the group unwatched.
  void reapEnded() noexcept {
    if (!child.running() || leftRunning) return;
    const pid_t group = child.pid();
    leftRunning = groupHoldsOthers(group, group);
    if (!leftRunning) reap();
    if (auto* hook = gShellReapedHook.load()) hook(group);
  }
  // Reaps the shell of a left group once nothing else of the group is left.
  void checkLeftGroup() noexcept {
    if (leftRunning && !groupHoldsOthers(child.pid(), child.pid())) reap();
  }
  // SIGKILL to what is left of the group of an ended shell, whose zombie still holds the
  // group's number, then the reap.
  void killLeftGroup() noexcept {
    if (!leftRunning) return;
    child.killGroup();
    reap();
  }
};

struct JobTable::Access {
  static std::unique_ptr<JobTable> make(std::string directory) {
    return std::unique_ptr<JobTable>(new JobTable(std::move(directory)));
  }
  static std::vector<JobRecord>& records(JobTable& t) { return t.records_; }
  static std::vector<std::unique_ptr<JobProcess>>& processes(JobTable& t) { return t.processes_; }
  static std::unordered_map<std::string, std::size_t>& index(JobTable& t) { return t.index_; }
  static bool& tornDown(JobTable& t) { return t.tornDown_; }
};

namespace {

using Access = JobTable::Access;

constexpr std::string_view kPowerShellPrelude =
    "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8; "
    "$OutputEncoding=[System.Text.Encoding]::UTF8; ";
constexpr std::string_view kCmdPrelude = "chcp 65001>nul & ";
constexpr int kKillWaitMs = 2000;

// Waits for a pidfd to become readable (the process ended), at most timeoutMs.
void waitForExit(int pidfd, int timeoutMs) noexcept {
  if (pidfd < 0) return;
  const std::uint64_t deadline = support::nowMonotonicMs() + static_cast<std::uint64_t>(timeoutMs);
  for (;;) {
    const std::uint64_t now = support::nowMonotonicMs();
    if (now >= deadline) return;
    pollfd p{pidfd, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(deadline - now));
    if (r > 0 || (r < 0 && errno != EINTR)) return;
    if (r == 0) return;
  }
}

// The exit code of an ended, not yet reaped child, without reaping it: the child's status, or
// -signo when a signal ended it. None while it runs.
std::optional<std::int32_t> peekExit(pid_t pid) noexcept {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return 0;  // nothing to wait for: count it as ended, code unknown
  if (info.si_pid == 0) return std::nullopt;
  if (info.si_code == CLD_EXITED) return info.si_status;
  return -info.si_status;
}

// Kills the process group of a job and reaps the shell; the exit code it ended with.
std::int32_t killAndReap(JobProcess& process) noexcept {
  process.child.killGroup();
  waitForExit(process.child.pidfd(), kKillWaitMs);
  const std::optional<std::int32_t> code = peekExit(process.child.pid());
  process.reap();
  return code.value_or(-9);
}

void deleteCaptureFile(const std::string& path) noexcept {
  if (path.size() > support::kMaxCountedPathBytes) return;
  (void)support::deleteFile(path.c_str());
}

std::string trimTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

void logRefusedDirectory(const std::string& path) {
  support::logCallSite("job", support::LogLevel::Error,
                       "job directory refused (link, not a directory, foreign owner or open "
                       "mode): {}",
                       path);
}

// Makes the folder 0700 unless it exists already, and describes what stands at the path now
// without following a link, for the caller to check before it trusts the folder. Nothing when
// the folder was removed again before it could be looked at.
std::expected<std::optional<struct stat>, Error> makeAndLstat(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    support::logCallSite("job", support::LogLevel::Error, "mkdir failed: {} errno={}", path,
                         support::errnoName(errno));
    return std::unexpected(Error::MkdirFailed);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return st;
  if (errno == ENOENT) return std::nullopt;
  return std::unexpected(Error::MkdirFailed);
}

// Makes the shared parent when it is missing, the way /tmp is made: 01777, so that the engine
// of every user can make its own folder in it, and the sticky bit keeps other users from
// removing or renaming that folder (only the parent's owner and root still can). mkdir applies
// the umask, so the mode is set on a folder this call made. An existing parent must be a real
// directory, not a link, that is sticky or ours. One of ours with another mode (earlier
// versions made it 0700, which shut every other user out) is set to 01777; another user's
// sticky parent is used as it is. False when the parent was gone again before it could be
// looked at or opened to others: another engine's last teardown removed it while it was empty.
std::expected<bool, Error> ensureSharedParent(const std::string& path) {
  constexpr mode_t kSharedMode = S_ISVTX | 0777;
  auto made = makeAndLstat(path);
  if (!made) return std::unexpected(made.error());
  if (!*made) return false;
  const struct stat& st = **made;
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  const bool ours = st.st_uid == ::geteuid();
  if (!S_ISDIR(st.st_mode) || (!sticky && !ours)) {
    logRefusedDirectory(path);
    return std::unexpected(Error::JobDirectoryUnsafe);
  }
  // The lstat above saw a directory, not a link, so chmod changes that directory: only its
  // owner (us) or the owner of the folder above can put something else in its place.
  if (ours && (st.st_mode & 07777) != kSharedMode && ::chmod(path.c_str(), kSharedMode) != 0) {
    if (errno == ENOENT) return false;
    support::logCallSite("job", support::LogLevel::Error, "chmod failed: {} errno={}", path,
                         support::errnoName(errno));
    return std::unexpected(Error::MkdirFailed);
  }
  return true;
}

// Makes (when missing) and checks this process's own folder: a real directory, not a link,
// owned by us, with no group or other permission bits.
std::expected<void, Error> ensurePrivateDirectory(const std::string& path) {
  auto made = makeAndLstat(path);
  if (!made) return std::unexpected(made.error());
  // Only its own engine removes a live table's folder.
  if (!*made) return std::unexpected(Error::MkdirFailed);
  const struct stat& st = **made;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    logRefusedDirectory(path);
    return std::unexpected(Error::JobDirectoryUnsafe);
  }
  return {};
}

// How often a table tries to make its folder while the shared parent keeps going away under it.
// Each try that loses means another engine's teardown removed the parent in the few calls
// between its making and ours in it; the bound only keeps a process that removes it without
// end from holding the start here.
constexpr int kSharedParentAttempts = 100;

// Makes the shared parent and, in it, this table's own folder "<pid>-XXXXXX" with mkdtemp: a
// fresh name, created 0700 by this call, so nothing another user placed in the shared parent is
// ever taken for it. Then checked as ensurePrivateDirectory checks. The last table's teardown
// removes the parent (it removes only an empty one), so an engine tearing its table down while
// this one starts can take the parent away between any two of these steps; the parent is then
// made again and the folder made in it anew.
std::expected<std::string, Error> makeJobDirectory(const std::string& parent) {
  std::string pattern = fmt::format("{}/{}-XXXXXX", parent, ::getpid());
  if (pattern.size() > support::kMaxCountedPathBytes) return std::unexpected(Error::PathTooLong);
  for (int attempt = 1;; ++attempt) {
    auto ready = ensureSharedParent(parent);
    if (!ready) return std::unexpected(ready.error());
    if (*ready) {
      std::string name = pattern;
      if (::mkdtemp(name.data()) != nullptr) {
        if (auto ok = ensurePrivateDirectory(name); !ok) return std::unexpected(ok.error());
        return name;
      }
      if (errno != ENOENT) {
        support::logCallSite("job", support::LogLevel::Error, "mkdtemp failed: {} errno={}", pattern,
                             support::errnoName(errno));
        return std::unexpected(Error::MkdirFailed);
      }
    }
    if (attempt == kSharedParentAttempts) {
      support::logCallSite("job", support::LogLevel::Error, "the shared job folder kept going away: {}", parent);
      return std::unexpected(Error::MkdirFailed);
    }
  }
}

std::expected<std::unique_ptr<JobTable>, Error> createIn(std::string_view tempDir) {
  try {
    const std::string temp = trimTrailingSlashes(std::string(tempDir));
    const std::string parent = temp + "/quarniks-jobs";
    if (auto made = support::mkdirParents(temp); !made) return std::unexpected(made.error());
    auto directory = makeJobDirectory(parent);
    if (!directory) return std::unexpected(directory.error());
    return Access::make(std::move(*directory));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// The pid a job folder's name starts with: "<pid>" (earlier versions) or "<pid>-XXXXXX".
std::optional<pid_t> jobFolderPid(std::string_view name) noexcept {
  std::size_t digits = 0;
  long long pid = 0;
  while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9' && digits < 10) {
    pid = pid * 10 + (name[digits] - '0');
    ++digits;
  }
  if (digits == 0 || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  const std::string_view rest = name.substr(digits);
  if (!rest.empty() && (rest.size() != 7 || rest.front() != '-')) return std::nullopt;
  return static_cast<pid_t>(pid);
}

bool processAlive(pid_t pid) noexcept { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Removes one job folder of ours through descriptors: its capture files (no links followed),
// then the folder itself. What else it holds keeps it.
void removeJobFolder(int parentFd, const char* name) noexcept {
  support::UniqueFd folder(::openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return;
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid()) return;
  const int listFd = ::dup(folder.get());
  if (listFd < 0) return;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return;
  }
  while (const struct dirent* entry = ::readdir(dir)) {
    struct stat file {};
    if (::fstatat(folder.get(), entry->d_name, &file, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(file.st_mode) || S_ISLNK(file.st_mode)) (void)::unlinkat(folder.get(), entry->d_name, 0);
  }
  ::closedir(dir);
  if (::unlinkat(parentFd, name, AT_REMOVEDIR) == 0) {
    support::logCallSite("job", support::LogLevel::Info, "removed the job folder {} of an ended engine", name);
  }
}

// Owns the two capture files of a start that is not finished yet: closes them always, and
// deletes them unless the start succeeded.
struct CaptureFiles {
  std::string outPath;
  std::string errPath;
  support::UniqueFd out;
  support::UniqueFd err;
  bool keep = false;

  ~CaptureFiles() {
    out.reset();
    err.reset();
    if (keep) return;
    if (!outPath.empty()) deleteCaptureFile(outPath);
    if (!errPath.empty()) deleteCaptureFile(errPath);
  }
};

int openCaptureFile(const std::string& path) noexcept {
  if (path.size() > support::kMaxCountedPathBytes) return -1;
  return support::openPosix(path.c_str(),
                            support::OpenFlags{.access = support::OpenAccess::WriteOnly,
                                               .create = true,
                                               .truncate = true,
                                               .noFollow = true},
                            0600);
}

}  // namespace

std::string_view shellKindWord(ShellKind kind) noexcept {
  switch (kind) {
    case ShellKind::Sh:
      return "sh";
    case ShellKind::Bash:
      return "bash";
    case ShellKind::PowerShell:
      return "powershell";
    case ShellKind::Cmd:
      return "cmd";
  }
  return "sh";
}

const ShellChoice& chooseShell() {
  // Function-local static: the first caller decides, later callers see the published value.
  static const ShellChoice choice = [] {
    if (::access("/bin/bash", X_OK) == 0) return ShellChoice{"/bin/bash", ShellKind::Bash};
    return ShellChoice{"/bin/sh", ShellKind::Sh};
  }();
  return choice;
}

std::string shellCommandLine(const ShellChoice& choice, std::string_view command) {
  std::string line;
  if (choice.kind == ShellKind::PowerShell) line = kPowerShellPrelude;
  if (choice.kind == ShellKind::Cmd) line = kCmdPrelude;
  line.append(command);
  return line;
}

std::vector<std::string> shellArgv(const ShellChoice& choice, std::string_view commandLine) {
  switch (choice.kind) {
    case ShellKind::PowerShell:
      return {choice.path, "-NoProfile", "-NonInteractive", "-Command", std::string(commandLine)};
    case ShellKind::Cmd:
      return {choice.path, "/c", std::string(commandLine)};
    case ShellKind::Sh:
    case ShellKind::Bash:
      break;
  }
  return {choice.path, "-c", std::string(commandLine)};
}

std::string tempDirectory() {
  const char* value = std::getenv("TMPDIR");
  if (value != nullptr && value[0] != '\0') return value;
  return "/tmp";
}

std::string_view jobStatusWord(JobStatus status) noexcept {
  switch (status) {
    case JobStatus::Running:
      return "running";
    case JobStatus::Exited:
      return "exited";
    case JobStatus::Killed:
      return "killed";
    case JobStatus::Failed:
      return "failed";
  }
  return "failed";
}

// ---- JobTable ----

JobTable::JobTable(std::string jobDirectory) : jobDirectory_(std::move(jobDirectory)) {}

JobTable::~JobTable() {
  if (!tornDown_) teardownJobTable(*this);
}

std::expected<std::unique_ptr<JobTable>, Error> JobTable::create() {
  return createIn(tempDirectory());
}

std::expected<std::unique_ptr<JobTable>, Error> JobTable::createInForTesting(
    std::string_view tempDir) {
  return createIn(tempDir);
}

JobRecord* JobTable::findJob(std::string_view id) noexcept {
  if (id.size() != kJobIdLength) return nullptr;
  const auto it = index_.find(std::string(id));
  if (it == index_.end()) return nullptr;
  return &records_[it->second];
}

std::optional<std::int32_t> JobTable::collectExitLocked(std::size_t i) noexcept {
  if (i >= records_.size() || records_[i].status != JobStatus::Running) return std::nullopt;
  JobProcess* process = processes_[i].get();
  if (process == nullptr || !process->child.running()) return std::nullopt;
  const std::optional<std::int32_t> code = peekExit(process->child.pid());
  if (!code) return std::nullopt;
  // The shell is reaped at once unless what the command started ("sleep 30 &") still runs in
  // its group; then its zombie keeps the group's number until that has ended, so teardown
  // still ends it with one SIGKILL to the group (see JobProcess).
  process->reapEnded();
  return code;
}

int JobTable::pidfdLocked(std::size_t i) const noexcept {
  if (i >= records_.size() || records_[i].status != JobStatus::Running) return -1;
  const JobProcess* process = processes_[i].get();
  if (process == nullptr || !process->child.running()) return -1;
  return process->child.pidfd();
}

// ---- Lifecycle ----

std::expected<JobRecord, Error> spawnShellJob(JobTable& table, const SpawnJobOptions& options) {
  try {
    std::array<std::uint8_t, 6> random{};
    if (!platform::crypto::randomBytes(random)) {
      support::logCallSite("job", support::LogLevel::Error,
                           "randomBytes failed (entropy source unavailable)");
      return std::unexpected(Error::RandomFailed);
    }
    JobRecord record;
    record.id = support::formatHexId6(std::span<const std::uint8_t, 6>(random));
    record.stdoutPath = fmt::format("{}/{}.out", table.jobDirectory(), record.id);
    record.stderrPath = fmt::format("{}/{}.err", table.jobDirectory(), record.id);

    CaptureFiles files;
    files.out.reset(openCaptureFile(record.stdoutPath));
    if (files.out.valid()) files.outPath = record.stdoutPath;
    if (files.out.valid()) files.err.reset(openCaptureFile(record.stderrPath));
    if (files.err.valid()) files.errPath = record.stderrPath;
    if (!files.out.valid() || !files.err.valid()) {
      support::logCallSite("job", support::LogLevel::Error, "capture file open failed: {} errno={}",
                           files.out.valid() ? record.stderrPath : record.stdoutPath,
                           support::errnoName(errno));
      return std::unexpected(Error::OpenFailed);
    }

    const ShellChoice& shell = chooseShell();
    const std::vector<std::string> argv = shellArgv(shell, shellCommandLine(shell, options.command));
    const support::ChildEnvironment env =
        support::ChildEnvironment::inheritedWithout({kHiddenCredentialVariable});
    // Made first, so that nothing can fail between the start and the moment the shell is in
    // its hands: it lets go of the group at the reaper before a shell it holds is reaped.
    auto process = std::make_unique<JobProcess>();
    // The shell tells the reaper of its group before it runs the command (see group_reaper.h).
    support::GroupAnnouncement announce{.fd = groupReaperAnnounceFd()};
    auto child = support::spawnCapturedChild(argv, files.out.get(), files.err.get(), options.cwd,
                                             env.pointers(), &announce);
    if (!child) {
      const Error e = child.error();
      if (e == Error::ChildChdirFailed || e == Error::ChildExecFailed) return std::unexpected(e);
      return std::unexpected(Error::SpawnFailed);
    }
    shellStarted(child->pid());
    process->child = std::move(*child);
    record.pid = process->child.pid();
    // A shell that could not write to the reaper's pipe: the group is handed over from here,
    // which logs why when that fails too.
    if (!announce.sent) (void)watchProcessGroup(record.pid);
    record.startedMs = support::nowMonotonicMs();
    record.command = std::string(options.command);
    record.commandPreview =
        support::sanitizeUtf8(support::truncateUtf8(options.command, kCommandPreviewBytes));
    record.ownerKey = options.ownerKey;
    record.notifyOnExit = options.notifyOnExit;
    record.callId = std::string(options.callId);
    record.deleteCapturesWhenDone = options.deleteCapturesWhenDone;
    record.status = JobStatus::Running;

    {
      std::lock_guard lock(table.mutex());
      auto& index = Access::index(table);
      if (index.contains(record.id)) {
        // The process is killed and reaped as `process` goes out of scope.
        return std::unexpected(Error::JobIdCollision);
      }
      auto& records = Access::records(table);
      auto& processes = Access::processes(table);
      records.push_back(record);
      try {
        processes.push_back(std::move(process));
        index.emplace(record.id, records.size() - 1);
      } catch (...) {
        if (processes.size() == records.size()) {
          process = std::move(processes.back());
          processes.pop_back();
        }
        records.pop_back();
        throw;
      }
    }
    files.keep = true;
    support::logCallSite("job", support::LogLevel::Info, "bg spawn id={} cmd={}", record.id,
                         record.commandPreview);
    return record;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

void setShellStartedHookForTesting(void (*hook)(pid_t shell)) noexcept { gShellStartedHook.store(hook); }

void shellStarted(pid_t shell) noexcept {
  if (auto* hook = gShellStartedHook.load()) hook(shell);
}

void setShellReapedHookForTesting(void (*hook)(pid_t group)) noexcept { gShellReapedHook.store(hook); }

void reapBackgroundJobs(JobTable& table) {
  auto& records = Access::records(table);
  auto& processes = Access::processes(table);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].status != JobStatus::Running) {
      if (processes[i] != nullptr) processes[i]->checkLeftGroup();
      continue;
    }
    const std::optional<std::int32_t> code = table.collectExitLocked(i);
    if (!code) continue;
    JobRecord& r = records[i];
    r.exitCode = *code;
    r.exitCodePresent = true;
    r.status = *code >= 0 ? JobStatus::Exited : JobStatus::Killed;
    r.endedMs = support::nowMonotonicMs();
    r.endedMsPresent = true;
    support::logCallSite("job", support::LogLevel::Info, "bg exit id={} code={} status={}", r.id,
                         r.exitCode, jobStatusWord(r.status));
  }
}

std::expected<void, Error> killJob(JobTable& table, std::string_view id) {
  support::UniqueFd watch;
  {
    std::lock_guard lock(table.mutex());
    JobRecord* record = table.findJob(id);
    if (record == nullptr) return std::unexpected(Error::JobNotFound);
    if (record->status != JobStatus::Running) return {};
    JobProcess& process = *Access::processes(table)[static_cast<std::size_t>(record - table.jobsLocked().data())];
    if (!process.child.running()) return {};
    // The signal goes out under the lock, so no reaper can free the pid in between; the wait
    // happens outside it on a copy of the pidfd.
    process.child.killGroup();
    watch.reset(::fcntl(process.child.pidfd(), F_DUPFD_CLOEXEC, 0));
  }
  waitForExit(watch.get(), kKillWaitMs);
  std::lock_guard lock(table.mutex());
  JobRecord* record = table.findJob(id);
  if (record == nullptr || record->status != JobStatus::Running) return {};
  const auto i = static_cast<std::size_t>(record - table.jobsLocked().data());
  JobProcess& process = *Access::processes(table)[i];
  if (process.child.running()) {
    if (peekExit(process.child.pid())) process.reap();
  }
  record->status = JobStatus::Killed;
  record->exitCode = -9;
  record->exitCodePresent = true;
  record->endedMs = support::nowMonotonicMs();
  record->endedMsPresent = true;
  return {};
}

void releaseJobCaptures(JobTable& table, std::string_view id) {
  std::lock_guard lock(table.mutex());
  JobRecord* record = table.findJob(id);
  if (record == nullptr || !record->deleteCapturesWhenDone ||
      record->status == JobStatus::Running || record->capturesDeleted) {
    return;
  }
  record->capturesDeleted = true;
  deleteCaptureFile(record->stdoutPath);
  deleteCaptureFile(record->stderrPath);
}

void teardownJobTable(JobTable& table) {
  auto& records = Access::records(table);
  auto& processes = Access::processes(table);
  for (std::size_t i = 0; i < records.size(); ++i) {
    JobProcess* process = processes[i].get();
    // What an ended job's shell left running in its group gets the same SIGKILL as a
    // running job's group.
    if (process != nullptr) process->killLeftGroup();
    if (process != nullptr && process->child.running()) {
      const std::int32_t code = killAndReap(*process);
      if (records[i].status == JobStatus::Running) {
        records[i].status = JobStatus::Killed;
        records[i].exitCode = code;
        records[i].exitCodePresent = true;
      }
    }
  }
  for (JobRecord& r : records) {
    if (r.capturesDeleted) continue;
    r.capturesDeleted = true;
    deleteCaptureFile(r.stdoutPath);
    deleteCaptureFile(r.stderrPath);
  }
  records.clear();
  processes.clear();
  Access::index(table).clear();
  Access::tornDown(table) = true;
  // The folder is this table's own (mkdtemp); with its captures gone it is empty.
  if (::rmdir(table.jobDirectory().c_str()) != 0 && errno != ENOENT) {
    support::logCallSite("job", support::LogLevel::Warn, "job folder not removed: {} errno={}", table.jobDirectory(),
                         support::errnoName(errno));
  }
  // The shared parent too, when no other table's folder is in it (rmdir removes only an empty
  // folder, and in a sticky one only the owner's), so nothing of ours is left in temp.
  const std::string& own = table.jobDirectory();
  if (const std::size_t slash = own.rfind('/'); slash != std::string::npos && slash > 0) {
    (void)::rmdir(own.substr(0, slash).c_str());
  }
}

void sweepDeadJobDirectories(std::string_view tempDir) noexcept {
  try {
    const std::string parent = trimTrailingSlashes(std::string(tempDir)) + "/quarniks-jobs";
    support::UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!parentFd.valid()) return;
    const int listFd = ::dup(parentFd.get());
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (dir == nullptr) {
      ::close(listFd);
      return;
    }
    const uid_t self = ::geteuid();
    while (const struct dirent* entry = ::readdir(dir)) {
      const auto pid = jobFolderPid(entry->d_name);
      if (!pid || processAlive(*pid)) continue;
      struct stat st {};
      if (::fstatat(parentFd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode) || st.st_uid != self) continue;
      removeJobFolder(parentFd.get(), entry->d_name);
    }
    ::closedir(dir);
  } catch (const std::bad_alloc&) {
    // Nothing swept; the next start tries again.
  }
}

}  // namespace engine::tools
