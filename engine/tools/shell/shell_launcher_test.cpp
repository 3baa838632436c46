#include "engine/tools/shell/shell_launcher.h"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/file_io.h"
#include "engine/support/log_capture_test.h"
#include "engine/tools/shell/group_members_test.h"
#include "engine/tools/shell/job_wait_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::ErrorIs;
using testing_support::TempDir;
namespace fs = std::filesystem;

// The logger reads its levels once, at its first line: the job and security lines these tests
// look at are made visible before any test runs.
[[maybe_unused]] const int kLogLevels = ::setenv("QUARNIKS_LOG", "job:info,security:warn", 0);

using testing_groups::eventually;
using testing_groups::groupGone;
using testing_groups::liveGroupMembers;

std::string readIfThere(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ShellLauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = JobTable::createInForTesting(temp_.path());
    ASSERT_TRUE(made.has_value());
    table_ = std::move(*made);
  }

  JobRecord spawn(std::string_view command, bool deleteWhenDone = false,
                  std::string_view cwd = {}) {
    auto job = spawnShellJob(*table_, {.command = command, .cwd = cwd,
                                       .deleteCapturesWhenDone = deleteWhenDone});
    EXPECT_TRUE(job.has_value()) << (job ? "" : errorName(job.error()));
    return job ? *job : JobRecord{};
  }

  // Reaps until the job has left running; a copy of its record.
  JobRecord waitForEnd(const std::string& id) { return testing_jobs::waitForJobEnd(*table_, id); }

  TempDir temp_;
  std::unique_ptr<JobTable> table_;
};

TEST(ShellChoiceTest, BashWithDashC) {
  const ShellChoice& shell = chooseShell();
  EXPECT_EQ(shell.path, "/bin/bash");
  EXPECT_EQ(shell.kind, ShellKind::Bash);
  EXPECT_EQ(&chooseShell(), &shell);
  EXPECT_EQ(shellCommandLine(shell, "ls"), "ls");
  EXPECT_THAT(shellArgv(shell, "ls"), ::testing::ElementsAre("/bin/bash", "-c", "ls"));
  EXPECT_EQ(shellCommandLine({"c", ShellKind::Cmd}, "dir"), "chcp 65001>nul & dir");
  EXPECT_EQ(shellCommandLine({"p", ShellKind::PowerShell}, "x").size(), 102u + 1u);
  EXPECT_THAT(shellArgv({"p", ShellKind::PowerShell}, "x"),
              ::testing::ElementsAre("p", "-NoProfile", "-NonInteractive", "-Command", "x"));
  EXPECT_EQ(shellKindWord(ShellKind::Bash), "bash");
}

TEST(ShellChoiceTest, TempDirectoryFromTmpdir) {
  const char* old = std::getenv("TMPDIR");
  const std::string saved = old != nullptr ? old : "";
  ::setenv("TMPDIR", "/var/tmp/x", 1);
  EXPECT_EQ(tempDirectory(), "/var/tmp/x");
  ::setenv("TMPDIR", "", 1);
  EXPECT_EQ(tempDirectory(), "/tmp");
  ::unsetenv("TMPDIR");
  EXPECT_EQ(tempDirectory(), "/tmp");
  if (old != nullptr) ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST_F(ShellLauncherTest, JobDirectoryIsPrivateAndTheTablesOwn) {
  const std::string prefix = fmt::format("{}/quarniks-jobs/{}-", temp_.path(), ::getpid());
  const std::string mine = table_->jobDirectory();
  ASSERT_TRUE(mine.starts_with(prefix)) << mine;
  EXPECT_EQ(mine.size(), prefix.size() + 6);
  struct stat st {};
  ASSERT_EQ(::lstat(mine.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second table in the same place makes a folder of its own; each goes with its teardown.
  auto second = JobTable::createInForTesting(temp_.path());
  ASSERT_TRUE(second.has_value());
  const std::string other = (*second)->jobDirectory();
  EXPECT_NE(other, mine);
  (void)spawn("echo x");
  second->reset();
  EXPECT_FALSE(fs::exists(other));
  EXPECT_TRUE(fs::exists(temp_.file("quarniks-jobs"))) << "the other table's folder is still in it";
  table_.reset();
  EXPECT_FALSE(fs::exists(mine));
  // The last table takes the shared parent with it, and the next one makes it again.
  EXPECT_FALSE(fs::exists(temp_.file("quarniks-jobs")));
  auto third = JobTable::createInForTesting(temp_.path());
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(fs::exists((*third)->jobDirectory()));
}

// Engines that share a temp folder make and tear down tables at any time, and the last table's
// teardown removes the shared parent while another engine is between making it and making its
// own folder in it. Here threads play those engines, each making and tearing down tables in a
// loop: every table must be made, however their steps fall.
TEST(JobDirectoryTest, ATableIsMadeWhileOtherTablesTakeTheSharedParentAway) {
  TempDir temp;
  constexpr int kEngines = 6;
  constexpr int kTables = 400;
  std::atomic<int> ready{0};
  std::vector<std::vector<std::string>> refusals(kEngines);
  std::vector<std::thread> engines;
  for (int e = 0; e < kEngines; ++e) {
    engines.emplace_back([&, e] {
      // All start together, so their makes and teardowns overlap from the first table on.
      ready.fetch_add(1);
      while (ready.load() < kEngines) std::this_thread::yield();
      for (int i = 0; i < kTables; ++i) {
        auto table = JobTable::createInForTesting(temp.path());
        if (!table) refusals[e].push_back(std::string(errorName(table.error())));
      }
    });
  }
  for (std::thread& t : engines) t.join();
  for (int e = 0; e < kEngines; ++e) {
    EXPECT_THAT(refusals[e], ::testing::IsEmpty()) << "engine " << e;
  }
  // The last teardown took the parent with it.
  EXPECT_FALSE(fs::exists(temp.file("quarniks-jobs")));
}

// A process id that no process has: a child that has ended and been reaped.
pid_t endedPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  (void)::waitpid(child, &status, 0);
  return child;
}

TEST(JobDirectoryTest, TheSweepRemovesTheFoldersOfEnginesThatAreGone) {
  TempDir temp;
  const std::string parent = temp.file("quarniks-jobs");
  ASSERT_EQ(::mkdir(parent.c_str(), 01777), 0);
  const pid_t gone = endedPid();
  auto folder = [&](const std::string& name) {
    const std::string path = parent + "/" + name;
    EXPECT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    return path;
  };
  const std::string oldForm = folder(std::to_string(gone));
  const std::string newForm = folder(fmt::format("{}-a1B2c3", gone));
  TempDir outside;
  const std::string outsideFile = outside.write("keep.txt", "k");
  {
    std::ofstream(newForm + "/0123456789ab.out") << "captured";
    fs::create_symlink(outsideFile, newForm + "/0123456789ab.err");
  }
  const std::string live = folder(fmt::format("{}-zzzzzz", ::getpid()));
  const std::string unlike = folder(fmt::format("{}-toolong", gone));
  const std::string words = folder("notapid");
  std::string foreign;
  if (::geteuid() == 0) {
    foreign = folder(fmt::format("{}-foreig", gone));
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }

  sweepDeadJobDirectories(temp.path());
  EXPECT_FALSE(fs::exists(oldForm));
  EXPECT_FALSE(fs::exists(newForm));
  EXPECT_EQ(TempDir::read(outsideFile), "k") << "a link inside is removed, not followed";
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(unlike));
  EXPECT_TRUE(fs::exists(words));
  if (!foreign.empty()) {
    EXPECT_TRUE(fs::exists(foreign)) << "another user's folder stays";
  }
}

TEST(JobDirectoryTest, RefusesLinksAndOpenModes) {
  {
    TempDir temp;
    TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), temp.file("quarniks-jobs"));
    EXPECT_THAT(JobTable::createInForTesting(temp.path()), ErrorIs(Error::JobDirectoryUnsafe));
  }
  // What stands under the names an earlier version used (an open folder, a link) is never
  // taken for the table's folder: mkdtemp makes a fresh one.
  {
    TempDir temp;
    TempDir target;
    const std::string parent = temp.file("quarniks-jobs");
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    const std::string open = fmt::format("{}/{}", parent, ::getpid());
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    const std::string link = fmt::format("{}/{}-AAAAAA", parent, ::getpid());
    fs::create_directory_symlink(target.path(), link);
    auto table = JobTable::createInForTesting(temp.path());
    ASSERT_TRUE(table.has_value()) << errorName(table.error());
    EXPECT_NE((*table)->jobDirectory(), open);
    EXPECT_NE((*table)->jobDirectory(), link);
    EXPECT_TRUE(fs::is_empty(target.path()));
  }
}

TEST(JobDirectoryTest, TheSharedParentIsMadeLikeTmp) {
  TempDir temp;
  // mkdir alone would give 01755 under this mask.
  const mode_t mask = ::umask(022);
  auto table = JobTable::createInForTesting(temp.path());
  ::umask(mask);
  ASSERT_TRUE(table.has_value()) << errorName(table.error());
  struct stat st {};
  ASSERT_EQ(::lstat(temp.file("quarniks-jobs").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 01777u);
  ASSERT_EQ(::lstat((*table)->jobDirectory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST(JobDirectoryTest, AnExistingParentMustBeStickyOrOurs) {
  // A link is refused even when it leads to a folder like /tmp, and so is a file.
  {
    TempDir temp;
    TempDir target;
    ASSERT_EQ(::chmod(target.path().c_str(), 01777), 0);
    fs::create_directory_symlink(target.path(), temp.file("quarniks-jobs"));
    EXPECT_THAT(JobTable::createInForTesting(temp.path()), ErrorIs(Error::JobDirectoryUnsafe));
    EXPECT_TRUE(fs::is_symlink(temp.file("quarniks-jobs")));
    struct stat st {};
    ASSERT_EQ(::stat(target.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 01777u);
  }
  {
    TempDir temp;
    const std::string file = temp.write("quarniks-jobs", "");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_THAT(JobTable::createInForTesting(temp.path()), ErrorIs(Error::JobDirectoryUnsafe));
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  constexpr uid_t kOtherUser = 65534;
  struct Case {
    const char* name;
    mode_t mode;
    bool ours;
    bool accepted;
    mode_t after;  // the parent's mode once the table was made (or refused)
  };
  // Ours is opened to every user as /tmp is (a 0700 parent of an earlier version shut the
  // others out); another user's is used as it is, or refused.
  const Case cases[] = {
      {"ours, private as earlier versions made it", 0700, true, true, 01777},
      {"ours, open to others", 0755, true, true, 01777},
      {"ours, sticky but closed to others", 01700, true, true, 01777},
      {"ours, with a set-group-id bit", 03777, true, true, 01777},
      {"ours, no bits at all", 0000, true, true, 01777},
      {"ours, already like /tmp", 01777, true, true, 01777},
      {"another user's, sticky", 01777, false, true, 01777},
      {"another user's, sticky and closed", 01755, false, true, 01755},
      {"another user's, writable by all, not sticky", 0777, false, false, 0777},
      {"another user's, not sticky", 0755, false, false, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.ours && ::geteuid() != 0) {
      std::printf("skipped \"%s\": giving the parent another owner needs root\n", c.name);
      continue;
    }
    TempDir temp;
    const std::string parent = temp.file("quarniks-jobs");
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    if (!c.ours) {
      ASSERT_EQ(::chown(parent.c_str(), kOtherUser, kOtherUser), 0);
    }
    ASSERT_EQ(::chmod(parent.c_str(), c.mode), 0);
    auto table = JobTable::createInForTesting(temp.path());
    if (c.accepted) {
      ASSERT_TRUE(table.has_value()) << errorName(table.error());
      struct stat mine {};
      ASSERT_EQ(::lstat((*table)->jobDirectory().c_str(), &mine), 0);
      EXPECT_EQ(mine.st_mode & 07777, 0700u);
    } else {
      EXPECT_THAT(table, ErrorIs(Error::JobDirectoryUnsafe));
    }
    struct stat st {};
    ASSERT_EQ(::lstat(parent.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.after);
    EXPECT_EQ(st.st_uid, c.ours ? ::geteuid() : kOtherUser);
  }
}

// What a 0700 parent left by an earlier version did: it shut out the engine of every other
// user. Once our engine has opened it, a second user's engine makes its own folder there.
TEST(JobDirectoryTest, ASecondUserMakesItsFolderInAParentAnEarlierVersionLeftPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "running as a second user needs root";
  constexpr uid_t kOtherUser = 65534;
  TempDir temp;
  ASSERT_EQ(::chmod(temp.path().c_str(), 0755), 0);
  const std::string parent = temp.file("quarniks-jobs");
  ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
  // Our engine runs on (its table kept) while the second user's starts.
  auto ours = JobTable::createInForTesting(temp.path());
  ASSERT_TRUE(ours.has_value());
  // The second user's engine, in a child that drops to that user before it looks.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        ::setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) {
      ::_exit(2);
    }
    auto table = JobTable::createInForTesting(temp.path());
    if (!table) ::_exit(1);
    // Kept, as a running engine keeps it, for the look below.
    (void)table->release();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the second user's engine could not make its folder";
  std::string theirs;
  for (const auto& entry : fs::directory_iterator(parent)) {
    if (entry.path().filename().string().starts_with(fmt::format("{}-", child))) theirs = entry.path();
  }
  ASSERT_FALSE(theirs.empty());
  struct stat st {};
  ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kOtherUser);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(ShellLauncherTest, CapturesBothStreamsAndTheExitCode) {
  ::testing::internal::CaptureStderr();
  const JobRecord job = spawn("printf out; printf err >&2; exit 3");
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(job.id.size(), kJobIdLength);
  EXPECT_THAT(log, ::testing::HasSubstr("bg spawn id=" + job.id + " cmd=printf out;"));
  EXPECT_EQ(job.stdoutPath, table_->jobDirectory() + "/" + job.id + ".out");
  EXPECT_EQ(job.stderrPath, table_->jobDirectory() + "/" + job.id + ".err");
  struct stat st {};
  ASSERT_EQ(::stat(job.stdoutPath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const JobRecord ended = waitForEnd(job.id);
  EXPECT_EQ(ended.status, JobStatus::Exited);
  EXPECT_TRUE(ended.exitCodePresent);
  EXPECT_EQ(ended.exitCode, 3);
  EXPECT_TRUE(ended.endedMsPresent);
  EXPECT_EQ(TempDir::read(job.stdoutPath), "out");
  EXPECT_EQ(TempDir::read(job.stderrPath), "err");
}

// True when the pid is no child of ours left to wait for (reaped, no zombie).
bool reaped(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 && errno == ECHILD;
}

// True while `pid` is an ended child of ours that nobody reaped: its number is still ours.
bool heldZombie(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// A shell whose group is empty is reaped as soon as its end is seen. One that left a process
// running in its group stays unreaped while that runs: its number is the group's, and once the
// shell is reaped and what it left has ended, nothing would keep the kernel from giving that
// number to an unrelated process whose group the teardown's SIGKILL would then reach. Once what
// it left is gone, the next look at the table reaps it.
TEST_F(ShellLauncherTest, AnEndedShellLeavesNoZombieOnceItsGroupIsEmpty) {
  const JobRecord empty = spawn("exit 4");
  ASSERT_EQ(waitForEnd(empty.id).status, JobStatus::Exited);
  EXPECT_TRUE(reaped(empty.pid)) << "the shell of an empty group is still a zombie child";

  const std::string pidFile = temp_.file("left.pid");
  const JobRecord left = spawn("sleep 300 & echo $! > " + pidFile);
  const JobRecord ended = waitForEnd(left.id);
  ASSERT_EQ(ended.status, JobStatus::Exited);
  EXPECT_EQ(ended.exitCode, 0);
  ASSERT_TRUE(eventually([&] { return !readIfThere(pidFile).empty(); }));
  const pid_t background = static_cast<pid_t>(std::atoi(readIfThere(pidFile).c_str()));
  ASSERT_GT(background, 0);
  EXPECT_TRUE(heldZombie(left.pid)) << "the shell was reaped while its group still ran";
  {
    std::lock_guard lock(table_->mutex());
    reapBackgroundJobs(*table_);
  }
  EXPECT_TRUE(heldZombie(left.pid)) << "a later look let the shell go while its group still ran";

  // What it left ends by itself (here: a signal from outside); the group is empty then.
  ASSERT_EQ(::kill(background, SIGKILL), 0);
  ASSERT_TRUE(groupGone(left.pid));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(table_->mutex());
    reapBackgroundJobs(*table_);
    return reaped(left.pid);
  })) << "the shell of a group that emptied stays a zombie";
  {
    std::lock_guard lock(table_->mutex());
    const JobRecord* record = table_->findJob(left.id);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->status, JobStatus::Exited);
  }
  teardownJobTable(*table_);
}

TEST_F(ShellLauncherTest, SignalledShellReportsMinusSigno) {
  const JobRecord job = spawn("kill -TERM $$");
  const JobRecord ended = waitForEnd(job.id);
  EXPECT_EQ(ended.exitCode, -SIGTERM);
  EXPECT_EQ(ended.status, JobStatus::Killed);
}

TEST_F(ShellLauncherTest, ChildrenDoNotSeeTheCredential) {
  ::setenv("QUARNIKS_KG_API_KEY", "secret-value", 1);
  ::setenv("ORVANE_SHELL_TEST_VISIBLE", "visible-value", 1);
  const JobRecord job = spawn("printf '%s|%s' \"${QUARNIKS_KG_API_KEY-unset}\" "
                              "\"$ORVANE_SHELL_TEST_VISIBLE\"");
  ::unsetenv("QUARNIKS_KG_API_KEY");
  ::unsetenv("ORVANE_SHELL_TEST_VISIBLE");
  waitForEnd(job.id);
  EXPECT_EQ(TempDir::read(job.stdoutPath), "unset|visible-value");
}

TEST_F(ShellLauncherTest, PreviewStopsBeforeACutCharacter) {
  const std::string command = "true " + std::string(114, 'x') + "\xC3\xA9" + "tail";
  ASSERT_EQ(command.size(), 5u + 114u + 2u + 4u);  // byte 120 is the first byte of é
  const JobRecord job = spawn(command);
  EXPECT_EQ(job.commandPreview, command.substr(0, 119));
  const JobRecord bad = spawn("true \xFF");
  EXPECT_EQ(bad.commandPreview, "true \xEF\xBF\xBD");
}

TEST_F(ShellLauncherTest, MissingWorkingDirectoryLeavesNothing) {
  auto job = spawnShellJob(*table_, {.command = "true", .cwd = temp_.file("gone")});
  EXPECT_THAT(job, ErrorIs(Error::ChildChdirFailed));
  EXPECT_TRUE(fs::is_empty(table_->jobDirectory()));
  std::lock_guard lock(table_->mutex());
  EXPECT_TRUE(table_->jobsLocked().empty());
}

TEST_F(ShellLauncherTest, TwoThreadsSpawnDistinctJobs) {
  std::string a;
  std::string b;
  std::thread t1([&] { a = spawn("true").id; });
  std::thread t2([&] { b = spawn("true").id; });
  t1.join();
  t2.join();
  EXPECT_NE(a, b);
  std::lock_guard lock(table_->mutex());
  EXPECT_EQ(table_->jobsLocked().size(), 2u);
  EXPECT_NE(table_->findJob(a), nullptr);
  EXPECT_NE(table_->findJob(b), nullptr);
  EXPECT_EQ(table_->findJob("short"), nullptr);
}

TEST_F(ShellLauncherTest, KillJobEndsTheWholeGroup) {
  const JobRecord job = spawn("sleep 30 & echo $! > " + temp_.file("child.pid") + "; sleep 30");
  pid_t grandchild = 0;
  ASSERT_TRUE(eventually([&] {
    const std::string text = readIfThere(temp_.file("child.pid"));
    if (!text.empty() && text.back() == '\n') grandchild = std::stoi(text);
    return grandchild != 0;
  })) << "the job never wrote its child's pid";
  EXPECT_TRUE(killJob(*table_, job.id).has_value());
  {
    std::lock_guard lock(table_->mutex());
    const JobRecord* r = table_->findJob(job.id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, JobStatus::Killed);
    EXPECT_EQ(r->exitCode, -9);
    EXPECT_TRUE(r->endedMsPresent);
  }
  // The background sleep was in the job's group: it is gone too (reaped by init).
  EXPECT_TRUE(eventually([&] { return ::kill(grandchild, 0) != 0 || ::kill(-job.pid, 0) != 0; }));
  EXPECT_NE(::kill(-job.pid, 0), 0);
}

TEST_F(ShellLauncherTest, KillJobOnEndedAndUnknownJobs) {
  const JobRecord job = spawn("exit 4");
  waitForEnd(job.id);
  EXPECT_TRUE(killJob(*table_, job.id).has_value());
  {
    std::lock_guard lock(table_->mutex());
    EXPECT_EQ(table_->findJob(job.id)->exitCode, 4);
    EXPECT_EQ(table_->findJob(job.id)->status, JobStatus::Exited);
  }
  EXPECT_THAT(killJob(*table_, "000000000000"), ErrorIs(Error::JobNotFound));
}

TEST_F(ShellLauncherTest, ReleaseJobCapturesOnlyOnceAndOnlyWhenEnded) {
  const JobRecord running = spawn("sleep 30", /*deleteWhenDone=*/true);
  releaseJobCaptures(*table_, running.id);
  EXPECT_TRUE(fs::exists(running.stdoutPath));

  const JobRecord done = spawn("echo hi", /*deleteWhenDone=*/true);
  waitForEnd(done.id);
  releaseJobCaptures(*table_, done.id);
  EXPECT_FALSE(fs::exists(done.stdoutPath));
  EXPECT_FALSE(fs::exists(done.stderrPath));
  // A file of that name made afterwards is not deleted by a second call.
  temp_.write("unused", "");
  fs::copy_file(temp_.file("unused"), done.stdoutPath);
  releaseJobCaptures(*table_, done.id);
  EXPECT_TRUE(fs::exists(done.stdoutPath));
  fs::remove(done.stdoutPath);

  const JobRecord background = spawn("true", /*deleteWhenDone=*/false);
  waitForEnd(background.id);
  releaseJobCaptures(*table_, background.id);
  EXPECT_TRUE(fs::exists(background.stdoutPath));
}

TEST_F(ShellLauncherTest, TeardownKillsRunningJobsAndDeletesEveryCapture) {
  const JobRecord running = spawn("sleep 30");
  const JobRecord exited = spawn("true");
  waitForEnd(exited.id);
  teardownJobTable(*table_);
  EXPECT_TRUE(groupGone(running.pid));
  for (const JobRecord* r : {&running, &exited}) {
    EXPECT_FALSE(fs::exists(r->stdoutPath));
    EXPECT_FALSE(fs::exists(r->stderrPath));
  }
  std::lock_guard lock(table_->mutex());
  EXPECT_TRUE(table_->jobsLocked().empty());
}

// An engine killed with SIGKILL runs no teardown: the group reaper ends its jobs' groups, the
// command's background children among them. A job started from a thread that has ended since
// lives on while the engine does.
TEST(GroupReaperTest, AnEngineKilledWithoutTeardownTakesItsJobGroupsWithIt) {
  TempDir temp;
  const std::string pidFile = temp.file("background.pid");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t engine = ::fork();
  ASSERT_GE(engine, 0);
  if (engine == 0) {
    ::close(report[0]);
    auto table = JobTable::createInForTesting(temp.path());
    if (!table) ::_exit(2);
    auto job = spawnShellJob(**table, {.command = "sleep 300 & echo $! > " + pidFile + "; sleep 300", .cwd = {}});
    std::expected<JobRecord, Error> fromThread = std::unexpected(Error::SpawnFailed);
    std::thread([&] { fromThread = spawnShellJob(**table, {.command = "sleep 300", .cwd = {}}); }).join();
    if (!job || !fromThread) ::_exit(3);
    const pid_t groups[2] = {job->pid, fromThread->pid};
    (void)!::write(report[1], groups, sizeof groups);
    for (;;) ::pause();
  }
  ::close(report[1]);
  pid_t groups[2] = {0, 0};
  ASSERT_EQ(::read(report[0], groups, sizeof groups), static_cast<ssize_t>(sizeof groups));
  ::close(report[0]);
  ASSERT_TRUE(eventually([&] { return !readIfThere(pidFile).empty(); }));
  ASSERT_TRUE(eventually([&] { return liveGroupMembers(groups[0]) == 2; }));
  EXPECT_EQ(liveGroupMembers(groups[1]), 1) << "the job of the ended thread did not live on";

  ASSERT_EQ(::kill(engine, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(engine, &status, 0), engine);
  const bool firstGone = groupGone(groups[0]);
  const bool secondGone = groupGone(groups[1]);
  EXPECT_TRUE(firstGone) << "the job's group outlived the engine";
  EXPECT_TRUE(secondGone) << "the thread's job's group outlived the engine";
  // Only a group seen alive: the number of one that is gone may belong to another group now.
  if (!firstGone) (void)::kill(-groups[0], SIGKILL);
  if (!secondGone) (void)::kill(-groups[1], SIGKILL);
}

// Where the engine of the next test reports its shell's pid before it dies.
int gStartedReportFd = -1;

// An engine killed the moment its shell has started, before it has done anything more with it
// (the first start of the process, so no reaper ran before): the shell has handed its group to
// the reaper already, which ends it, command and all, once the engine is gone.
TEST(GroupReaperTest, AnEngineKilledRightAfterTheShellStartedTakesTheGroupWithIt) {
  TempDir temp;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t engine = ::fork();
  ASSERT_GE(engine, 0);
  if (engine == 0) {
    ::close(report[0]);
    gStartedReportFd = report[1];
    setShellStartedHookForTesting([](pid_t shell) {
      (void)!::write(gStartedReportFd, &shell, sizeof shell);
      ::raise(SIGKILL);
    });
    auto table = JobTable::createInForTesting(temp.path());
    if (!table) ::_exit(2);
    (void)spawnShellJob(**table, {.command = "sleep 300", .cwd = {}});
    ::_exit(3);
  }
  ::close(report[1]);
  pid_t shell = 0;
  ASSERT_EQ(::read(report[0], &shell, sizeof shell), static_cast<ssize_t>(sizeof shell));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(engine, &status, 0), engine);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  const bool gone = groupGone(shell);
  EXPECT_TRUE(gone) << "the group of a shell started just before the engine died outlived it";
  if (!gone) (void)::kill(-shell, SIGKILL);
}

// Where the engine of the next test reports the group of the shell it reaped, and how many of
// the group's processes still ran then, before it dies.
int gReapedReportFd = -1;

// An engine killed right after it reaped a shell whose command left a child running in the
// shell's group, before it did anything more with the group: the group stayed with the reaper
// across the reap, which ends what is left of it once the engine is gone.
TEST(GroupReaperTest, AnEngineKilledRightAfterReapingAShellTakesWhatItLeftWithIt) {
  TempDir temp;
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t engine = ::fork();
  ASSERT_GE(engine, 0);
  if (engine == 0) {
    ::close(report[0]);
    gReapedReportFd = report[1];
    setShellReapedHookForTesting([](pid_t group) {
      const pid_t facts[2] = {group, static_cast<pid_t>(liveGroupMembers(group))};
      (void)!::write(gReapedReportFd, facts, sizeof facts);
      ::raise(SIGKILL);
    });
    auto table = JobTable::createInForTesting(temp.path());
    if (!table) ::_exit(2);
    auto job = spawnShellJob(**table, {.command = "sleep 300 &", .cwd = {}});
    if (!job) ::_exit(3);
    (void)testing_jobs::waitForJobEnd(**table, job->id);
    ::_exit(4);
  }
  ::close(report[1]);
  pid_t facts[2] = {0, 0};
  ASSERT_EQ(::read(report[0], facts, sizeof facts), static_cast<ssize_t>(sizeof facts));
  ::close(report[0]);
  const pid_t group = facts[0];
  int status = 0;
  ASSERT_EQ(::waitpid(engine, &status, 0), engine);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  EXPECT_EQ(facts[1], 1) << "the background sleep was not left in the group at the reap";
  const bool gone = groupGone(group);
  EXPECT_TRUE(gone) << "what a reaped shell left in its group outlived the engine";
  if (!gone) (void)::kill(-group, SIGKILL);
}

// ---- Log lines, in a child whose logger writes the job module's info lines ----

TEST(JobLogChild, DISABLED_Scenario) {
  const char* scenario = support::testing_logs::loggerScenario();
  if (scenario == nullptr || std::string_view(scenario) != "bg-exit") return;
  TempDir temp;
  auto table = JobTable::createInForTesting(temp.path());
  ASSERT_TRUE(table.has_value());
  auto exited = spawnShellJob(**table, {.command = "exit 3", .cwd = {}});
  auto signalled = spawnShellJob(**table, {.command = "kill -TERM $$", .cwd = {}});
  ASSERT_TRUE(exited.has_value() && signalled.has_value());
  for (bool pending = true; pending;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock((*table)->mutex());
    reapBackgroundJobs(**table);
    pending = (*table)->findJob(exited->id)->status == JobStatus::Running ||
              (*table)->findJob(signalled->id)->status == JobStatus::Running;
  }
  // Reaping again logs nothing more.
  {
    std::lock_guard lock((*table)->mutex());
    reapBackgroundJobs(**table);
  }
  std::fprintf(stderr, "ids=%s,%s\n", exited->id.c_str(), signalled->id.c_str());
}

TEST(JobLog, EachEndedJobIsLoggedOnceWithItsCodeAndStatus) {
  const auto run = support::testing_logs::runLoggerScenario("JobLogChild.DISABLED_Scenario",
                                                            "bg-exit", {"QUARNIKS_LOG=error,job:info"});
  const std::size_t at = run.err.find("ids=");
  ASSERT_NE(at, std::string::npos) << run.err;
  const std::string exited = run.err.substr(at + 4, kJobIdLength);
  const std::string signalled = run.err.substr(at + 5 + kJobIdLength, kJobIdLength);
  const std::string prefix = support::testing_logs::linePrefix(support::LogLevel::Info, "job");
  const std::string exitLine = prefix + "bg exit id=" + exited + " code=3 status=exited\n";
  const std::string killLine = prefix + "bg exit id=" + signalled + " code=-15 status=killed\n";
  EXPECT_EQ(support::testing_logs::countOccurrences(run.err, exitLine), 1) << run.err;
  EXPECT_EQ(support::testing_logs::countOccurrences(run.err, killLine), 1) << run.err;
}

TEST_F(ShellLauncherTest, TeardownEndsTheGroupOfAShellThatExited) {
  const std::string pidFile = temp_.file("child.pid");
  const JobRecord job = spawn("sleep 30 & echo $! > " + pidFile);
  const JobRecord ended = waitForEnd(job.id);
  ASSERT_EQ(ended.status, JobStatus::Exited);
  const pid_t background = static_cast<pid_t>(std::atoi(readIfThere(pidFile).c_str()));
  ASSERT_GT(background, 0);
  // The shell has ended and its exit is known, but what it started still runs in its group.
  EXPECT_EQ(liveGroupMembers(job.pid), 1);
  support::UniqueFd watch(static_cast<int>(::syscall(SYS_pidfd_open, background, 0)));
  ASSERT_TRUE(watch.valid()) << std::strerror(errno);

  teardownJobTable(*table_);
  // The background sleep ends now, not when its 30 s are up.
  pollfd p{watch.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 20000), 1) << "the background sleep outlived the teardown";
  EXPECT_TRUE(groupGone(job.pid));
}

}  // namespace
}  // namespace engine::tools
