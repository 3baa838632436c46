#include "platform/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/matchers.h"

namespace platform::process {
namespace {

using Args = std::vector<std::string>;

CommandLine shell(std::string script) { return CommandLine{"/bin/sh", Args{"sh", "-c", std::move(script)}}; }

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// True once pid is gone or only a zombie left for its new parent to reap.
bool processGone(pid_t pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SpawnProcess, PlacesTheListedDescriptorsAsStandardStreams) {
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const CommandLine command = shell("read line; echo \"got $line\"; echo err >&2");
  std::unique_lock lock(spawnLock());
  // Standard error is not listed: it goes to /dev/null.
  auto child = spawnProcess(command, {}, std::array{in[0], out[1]});
  ::close(in[0]);
  ::close(out[1]);
  lock.unlock();
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(::getpgid(child->pid()), child->pid());  // a group of its own
  ASSERT_EQ(::write(in[1], "ping\n", 5), 5);
  ::close(in[1]);
  EXPECT_EQ(readAll(out[0]), "got ping\n");
  ::close(out[0]);
  EXPECT_THAT(child->wait(), IsOkAndHolds(0u));
  EXPECT_THAT(child->wait(), ErrorIs(ECHILD));
}


TEST(SpawnProcess, SourcesInTheStandardRangeAreNotOverwritten) {
  // One descriptor listed for two positions: both get a copy of it.
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const CommandLine command = shell("echo one; echo two >&2");
  auto child = spawnProcess(command, {}, std::array{devNull, out[1], out[1]});
  ::close(out[1]);
  ::close(devNull);
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(readAll(out[0]), "one\ntwo\n");
  ::close(out[0]);
  EXPECT_THAT(child->wait(), IsOkAndHolds(0u));
}


TEST(ChildProcess, DestroyingItEndsTheWholeGroup) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const CommandLine command = shell("sleep 30 & echo $!; wait");
  pid_t pid = -1;
  pid_t grandchild = -1;
  {
    auto child = spawnProcess(command, {}, std::array{-1, out[1]});
    ::close(out[1]);
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
    char buf[32] = {};
    ASSERT_GT(::read(out[0], buf, sizeof buf - 1), 0);
    ::close(out[0]);
    grandchild = static_cast<pid_t>(std::stol(buf));
  }
  // The shell was reaped by the destructor; its group, the sleep included, got SIGKILL.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_TRUE(processGone(grandchild));
}


TEST(SpawnProcess, GivesTheChildExactlyTheEnvironmentAndFolderAsked) {
  ASSERT_EQ(::setenv("ORVANE_SPAWN_PARENT_ONLY", "parent", 1), 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const char* const environment[] = {"ONLY=this", nullptr};
  std::unique_lock lock(spawnLock());
  auto child = spawnProcess(CommandLine{"/usr/bin/env", Args{"env"}}, "/", std::array{-1, out[1]},
                            environment);
  ::close(out[1]);
  lock.unlock();
  ::unsetenv("ORVANE_SPAWN_PARENT_ONLY");
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(readAll(out[0]), "ONLY=this\n");
  ::close(out[0]);
  EXPECT_THAT(child->wait(), IsOkAndHolds(0u));

  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  auto inFolder = spawnProcess(shell("pwd"), "/usr", std::array{-1, out[1]}, environment);
  ::close(out[1]);
  ASSERT_TRUE(inFolder.has_value());
  EXPECT_EQ(readAll(out[0]), "/usr\n");
  ::close(out[0]);
  EXPECT_THAT(inFolder->wait(), IsOkAndHolds(0u));
}

TEST(SpawnProcess, ReportsTheFailingStepAndRefusesBadArguments) {
  const std::array<int, 1> stdio{-1};
  auto exec = spawnProcess(CommandLine{"/nonexistent/prog", Args{"prog"}}, {}, stdio);
  ASSERT_FALSE(exec.has_value());
  EXPECT_EQ(exec.error().step, SpawnStep::Exec);
  EXPECT_EQ(exec.error().errnoValue, ENOENT);

  auto notFound = spawnProcess(CommandLine{"", Args{"prog"}}, {}, stdio);
  ASSERT_FALSE(notFound.has_value());
  EXPECT_EQ(notFound.error().step, SpawnStep::Exec);

  auto chdir = spawnProcess(shell("true"), "/nonexistent/dir", stdio);
  ASSERT_FALSE(chdir.has_value());
  EXPECT_EQ(chdir.error().step, SpawnStep::Chdir);
  EXPECT_EQ(chdir.error().errnoValue, ENOENT);

  for (const auto& bad : {spawnProcess(shell("true"), {}, std::span<const int>{}),
                   spawnProcess(shell("true"), {}, std::array{-1, -1, -1, -1}),
                   spawnProcess(CommandLine{"/bin/true", {}}, {}, stdio)}) {
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().step, SpawnStep::Setup);
    EXPECT_EQ(bad.error().errnoValue, EINVAL);
  }
}

// The start over the caller's texts: the child gets exactly those arguments, in the folder and
// environment asked, and each failing step and bad argument reads as through a command line.
TEST(SpawnProcess, StartsOverTheCallersTextsAsOverACommandLine) {
  const char* const environment[] = {"ONLY=this", nullptr};
  const char* const argv[] = {"sh", "-c", "pwd; echo \"$0 $1 $ONLY\"", "zero", "first", nullptr};
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::unique_lock lock(spawnLock());
  auto child = spawnProcess("/bin/sh", argv, "/usr", std::array{-1, out[1]}, environment);
  ::close(out[1]);
  lock.unlock();
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(readAll(out[0]), "/usr\nzero first this\n");
  ::close(out[0]);
  EXPECT_THAT(child->wait(), IsOkAndHolds(0u));

  const char* const prog[] = {"prog", nullptr};
  const char* const none[] = {nullptr};
  const std::array<int, 1> stdio{-1};
  struct Case {
    const char* name;
    const char* program;
    const char* const* argv;
    const char* folder;
    std::span<const int> fds;
    SpawnStep step;
    int errnoValue;
  };
  const Case cases[] = {
      {"missing program", "/nonexistent/prog", prog, nullptr, stdio, SpawnStep::Exec, ENOENT},
      {"not found", "", prog, "", stdio, SpawnStep::Exec, ENOENT},
      {"missing folder", "/bin/true", prog, "/nonexistent/dir", stdio, SpawnStep::Chdir, ENOENT},
      {"no program", nullptr, prog, nullptr, stdio, SpawnStep::Setup, EINVAL},
      {"no arguments", "/bin/true", nullptr, nullptr, stdio, SpawnStep::Setup, EINVAL},
      {"empty arguments", "/bin/true", none, nullptr, stdio, SpawnStep::Setup, EINVAL},
      {"no descriptors", "/bin/true", prog, nullptr, {}, SpawnStep::Setup, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = spawnProcess(c.program, c.argv, c.folder, c.fds);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().step, c.step);
    EXPECT_EQ(failed.error().errnoValue, c.errnoValue);
  }
}

// The child writes its pid into the announcement pipe before its program runs: the program
// finds the record already there, on a read that would fail at once (O_NONBLOCK) were it not.
TEST(SpawnProcess, AnnouncesTheGroupBeforeTheProgramRuns) {
  int announce[2];
  int out[2];
  ASSERT_EQ(::pipe2(announce, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(announce[0], F_SETFL, O_NONBLOCK), 0);
  GroupAnnouncement announcement{.fd = announce[1]};
  auto child = spawnProcess(shell("od -An -td4 -N4"), {}, std::array{announce[0], out[1]}, nullptr,
                            &announcement);
  ::close(out[1]);
  ASSERT_TRUE(child.has_value());
  EXPECT_TRUE(announcement.sent);
  const pid_t pid = child->pid();
  const std::string printed = readAll(out[0]);
  ::close(out[0]);
  EXPECT_THAT(child->wait(), IsOkAndHolds(0u));
  ASSERT_FALSE(printed.empty());
  EXPECT_EQ(std::stol(printed), pid) << printed;
  // Nothing else was written: no withdrawal for a start that succeeded.
  std::int32_t more = 0;
  EXPECT_EQ(::read(announce[0], &more, sizeof more), -1);
  EXPECT_EQ(errno, EAGAIN);
  ::close(announce[0]);
  ::close(announce[1]);
}

// A start that fails after the announcement withdraws it before the child exits: the pipe holds
// the pid and then the pid negated. A reader that is gone fails the write, not the start.
TEST(SpawnProcess, WithdrawsTheAnnouncementOfAFailedStartAndSurvivesAGoneReader) {
  struct Case {
    const char* name;
    CommandLine command;
    const char* folder;
    bool starts;
  };
  const Case cases[] = {
      {"missing program", CommandLine{"/nonexistent/prog", Args{"prog"}}, "", false},
      {"missing folder", shell("true"), "/nonexistent/dir", false},
      {"program runs", shell("exit 7"), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int announce[2];
    ASSERT_EQ(::pipe2(announce, O_CLOEXEC | O_NONBLOCK), 0);
    GroupAnnouncement announcement{.fd = announce[1]};
    auto child = spawnProcess(c.command, c.folder, std::array{-1}, nullptr, &announcement);
    EXPECT_EQ(child.has_value(), c.starts);
    std::int32_t records[3] = {0, 0, 0};
    const ssize_t got = ::read(announce[0], records, sizeof records);
    if (c.starts) {
      ASSERT_EQ(got, static_cast<ssize_t>(sizeof records[0]));
      EXPECT_EQ(records[0], child->pid());
      EXPECT_TRUE(announcement.sent);
      EXPECT_THAT(child->wait(), IsOkAndHolds(7u));
    } else {
      ASSERT_EQ(got, static_cast<ssize_t>(2 * sizeof records[0]));
      EXPECT_GT(records[0], 0);
      EXPECT_EQ(records[1], -records[0]);
    }
    ::close(announce[0]);

    // The same start with the reader gone: the write fails with EPIPE (SIGPIPE is still ignored
    // at that point in the child), and the start goes on as it would without an announcement.
    announcement = GroupAnnouncement{.fd = announce[1]};
    auto unheard = spawnProcess(c.command, c.folder, std::array{-1}, nullptr, &announcement);
    EXPECT_FALSE(announcement.sent);
    EXPECT_EQ(unheard.has_value(), c.starts);
    if (c.starts) {
      EXPECT_THAT(unheard->wait(), IsOkAndHolds(7u));
    }
    ::close(announce[1]);
  }
}

// A start over the caller's texts is a first spawn too: from it on, a write into a pipe whose
// reader is gone fails with EPIPE instead of ending the process. Run in a process of its own,
// re-executed, so that no start before it has set the disposition already.
TEST(SpawnProcess, AStartOverTheCallersTextsIgnoresSigpipeFromThenOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status: 0 when the write failed with EPIPE.
  const auto startThenWrite = [] {
    const char* const argv[] = {"true", nullptr};
    auto child = spawnProcess("/bin/true", argv, nullptr, std::array{-1});
    if (!child.has_value() || !child->wait().has_value()) return 2;
    int gone[2];
    if (::pipe(gone) != 0) return 3;
    ::close(gone[0]);
    const char byte = 'x';
    return ::write(gone[1], &byte, 1) < 0 && errno == EPIPE ? 0 : 4;
  };
  EXPECT_EXIT(::_exit(startThenWrite()), testing::ExitedWithCode(0), "");
}

TEST(ChildProcess, ReportsASignalAsItsNumberAbove128) {
  auto child = spawnProcess(shell("kill -9 $$"), {}, std::array{-1});
  ASSERT_TRUE(child.has_value());
  EXPECT_THAT(child->wait(), IsOkAndHolds(128u + SIGKILL));
}

}  // namespace
}  // namespace platform::process
