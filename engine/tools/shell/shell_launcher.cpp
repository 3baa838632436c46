#include "engine/tools/shell/shell_launcher.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <new>

#include <fmt/format.h>

#include "engine/support/captured_child.h"
#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "engine/support/logger.h"
#include "engine/support/spawn.h"
#include "engine/support/text.h"
#include "platform/crypto/random.h"

namespace engine::tools {

struct JobProcess {
  support::ChildProcess child;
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
  (void)process.child.wait();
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
// without following a link, for the caller to check before it trusts the folder.
std::expected<struct stat, Error> makeAndLstat(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    support::logCallSite("job", support::LogLevel::Error, "mkdir failed: {} errno={}", path,
                         support::errnoName(errno));
    return std::unexpected(Error::MkdirFailed);
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(Error::MkdirFailed);
  return st;
}

// Makes the shared parent when it is missing, the way /tmp is made: 01777, so that the engine
// of every user can make its own folder in it, and the sticky bit keeps other users from
// removing or renaming that folder (only the parent's owner and root still can). mkdir applies
// the umask, so the mode is set on a folder this call made. An existing parent must be a real
// directory, not a link, that is sticky or ours. One of ours with another mode (earlier
// versions made it 0700, which shut every other user out) is set to 01777; another user's
// sticky parent is used as it is.
std::expected<void, Error> ensureSharedParent(const std::string& path) {
  constexpr mode_t kSharedMode = S_ISVTX | 0777;
  auto made = makeAndLstat(path);
  if (!made) return std::unexpected(made.error());
  const struct stat& st = *made;
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  const bool ours = st.st_uid == ::geteuid();
  if (!S_ISDIR(st.st_mode) || (!sticky && !ours)) {
    logRefusedDirectory(path);
    return std::unexpected(Error::JobDirectoryUnsafe);
  }
  // The lstat above saw a directory, not a link, so chmod changes that directory: only its
  // owner (us) or the owner of the folder above can put something else in its place.
  if (ours && (st.st_mode & 07777) != kSharedMode && ::chmod(path.c_str(), kSharedMode) != 0) {
    support::logCallSite("job", support::LogLevel::Error, "chmod failed: {} errno={}", path,
                         support::errnoName(errno));
    return std::unexpected(Error::MkdirFailed);
  }
  return {};
}

// Makes (when missing) and checks this process's own folder: a real directory, not a link,
// owned by us, with no group or other permission bits.
std::expected<void, Error> ensurePrivateDirectory(const std::string& path) {
  auto made = makeAndLstat(path);
  if (!made) return std::unexpected(made.error());
  const struct stat& st = *made;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    logRefusedDirectory(path);
    return std::unexpected(Error::JobDirectoryUnsafe);
  }
  return {};
}

std::expected<std::unique_ptr<JobTable>, Error> createIn(std::string_view tempDir) {
  try {
    const std::string temp = trimTrailingSlashes(std::string(tempDir));
    const std::string parent = temp + "/quarniks-jobs";
    std::string directory = fmt::format("{}/{}", parent, ::getpid());
    if (directory.size() > support::kMaxCountedPathBytes) return std::unexpected(Error::PathTooLong);
    if (auto made = support::mkdirParents(temp); !made) return std::unexpected(made.error());
    if (auto ok = ensureSharedParent(parent); !ok) return std::unexpected(ok.error());
    if (auto ok = ensurePrivateDirectory(directory); !ok) return std::unexpected(ok.error());
    return Access::make(std::move(directory));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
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
  // The shell stays a zombie: while it is unreaped its pid cannot be reused, so teardown can
  // still send SIGKILL to its group and end what the command left running in the background
  // ("sleep 30 &"). The pidfd is no longer needed and would cost a descriptor per job.
  process->child.closePidfd();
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
    auto child = support::spawnCapturedChild(argv, files.out.get(), files.err.get(), options.cwd,
                                             env.pointers());
    if (!child) {
      const Error e = child.error();
      if (e == Error::ChildChdirFailed || e == Error::ChildExecFailed) return std::unexpected(e);
      return std::unexpected(Error::SpawnFailed);
    }
    auto process = std::make_unique<JobProcess>();
    process->child = std::move(*child);
    record.pid = process->child.pid();
    record.startedMs = support::nowMonotonicMs();
    record.command = std::string(options.command);
    record.commandPreview =
        support::sanitizeUtf8(support::truncateUtf8(options.command, kCommandPreviewBytes));
    record.ownerKey = options.ownerKey;
    record.notifyOnExit = options.notifyOnExit;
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

void reapBackgroundJobs(JobTable& table) {
  auto& records = Access::records(table);
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (records[i].status != JobStatus::Running) continue;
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
    if (peekExit(process.child.pid())) (void)process.child.wait();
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
    // An ended job's shell is still unreaped here (collectExitLocked keeps it), so its group
    // gets the same SIGKILL as a running one before the shell is reaped.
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
}

}  // namespace engine::tools
