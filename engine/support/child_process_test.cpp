/*
 * Runs real shell commands through the child-process runner and checks the captured bytes, exit
 * codes, errors and clean-up. Most tests build SpawnOptions, call runProcess and inspect its
 * result; the later ones go through the two captured runners, which add logging and one retry.
 * Tests that cut a run short use commands that would otherwise go on far longer, and look for
 * traces in a TempDir or for a surviving pid instead of setting an upper limit on elapsed time.
 * The cause of a failed start is held per thread and cleared by reading, so tests that examine it
 * empty it first. The log line is tested in a separate process, because the logger reads its
 * configuration once.
 */
#include "engine/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/clock.h"
#include "engine/support/log_capture_test.h"
#include "engine/support/process_gone_test.h"
#include "tests/support/matchers.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/temp_dir.h"

namespace engine::support {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::TempDir;

using Args = std::vector<std::string>;
using process_testing::processGone;

Args shell(std::string script) { return {"sh", "-c", std::move(script)}; }

// A command that outlives any wait a test makes: it writes its pid, sleeps for two minutes and
// then leaves `late` behind. A run cut short leaves no such file and no process.
struct Sleeper {
  TempDir dir;
  // The pid goes to a temporary name and is then renamed, so once the file "pid" exists it is
  // complete. Without the rename, started() could be true while the file is still empty, and
  // gone() would fail to parse it.
  std::string script() const {
    return "echo $$ > " + dir.file("pid.tmp") + "; mv " + dir.file("pid.tmp") + " " +
           dir.file("pid") + "; sleep 120; touch " + dir.file("late");
  }
  // The same in a background subshell that holds the run's standard output; its pid is the
  // first output line.
  std::string backgroundScript() const {
    // The subshell inherits standard output and so keeps the pipe open after the main shell has
    // ended. $! is the subshell's pid, printed by the main shell.
    return "(sleep 120; touch " + dir.file("late") + ") & echo $!";
  }
  bool started() const { return ::access(dir.file("pid").c_str(), F_OK) == 0; }
  bool ranItsCourse() const { return ::access(dir.file("late").c_str(), F_OK) == 0; }
  // True when the shell is gone, or was cut before it wrote its pid.
  bool gone() const {
    // The pid file is read only once it exists; std::stol stops at the newline that echo adds.
    return !started() || processGone(static_cast<pid_t>(std::stol(TempDir::read(dir.file("pid")))));
  }
};

TEST(RunProcess, CapturesOutputAndExitCode) {
  SpawnOptions options;
  options.captureStderr = true;
  auto result = runProcess(shell("echo out; echo err >&2; exit 7"), options);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->standardOutput, "out\n");
  EXPECT_EQ(result->standardError, "err\n");
  EXPECT_EQ(result->exitCode, 7u);
  EXPECT_TRUE(result->completed);
  EXPECT_FALSE(result->timedOut);
}

TEST(RunProcess, WithoutCaptureStderrDiscardsIt) {
  auto result = runProcess(shell("echo out; echo err >&2"), SpawnOptions{});
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->standardOutput, "out\n");
  EXPECT_EQ(result->standardError, "");
}

TEST(RunProcess, SignalNotSentByTheRunnerGives128PlusSignal) {
  auto result = runProcess(shell("kill -TERM $$"), SpawnOptions{});
  ASSERT_THAT(result, IsOk());
  // SIGTERM is 15, so the code is 143. The runner rewrites the code to 1 only when it did the
  // killing itself and the status is 128 + SIGKILL.
  EXPECT_EQ(result->exitCode, 128u + SIGTERM);
  EXPECT_TRUE(result->completed);
}

TEST(RunProcess, TimeoutEndsTheRunWithTimeout) {
  const Sleeper sleeper;
  SpawnOptions options;
  options.timeoutMs = 200;
  const std::int64_t start = tickMillis();
  EXPECT_THAT(runProcess(shell(sleeper.script()), options), ErrorIs(Error::Timeout));
  // Only the lower bound is checked, since an upper one would depend on the machine's load. The
  // run's own clock starts after this one, so at least 200 ms must have passed here.
  EXPECT_GE(tickMillis() - start, 200);
  // The time-out cut the child short.
  EXPECT_FALSE(sleeper.ranItsCourse());
  EXPECT_TRUE(sleeper.gone());
}

TEST(RunProcess, TimeoutKeepsOutputGivesTheOutputWithTimedOut) {
  SpawnOptions options;
  options.timeoutMs = 200;
  options.timeoutKeepsOutput = true;
  auto result = runProcess(shell("echo partial; sleep 5"), options);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->standardOutput, "partial\n");
  EXPECT_TRUE(result->timedOut);
  EXPECT_FALSE(result->completed);
  // The SIGKILL sent at the time-out gives status 137, which the runner reports as 1.
  EXPECT_EQ(result->exitCode, 1u);
}

TEST(RunProcess, OutputLimitStopsTheChild) {
  SpawnOptions options;
  options.outputLimit = 10000;
  auto result = runProcess(Args{"yes"}, options);
  ASSERT_THAT(result, IsOk());
  EXPECT_GE(result->standardOutput.size(), 10000u);
  // The last read begins with at most 9999 bytes held and adds at most 4096, so the capture ends
  // at 14095 bytes or fewer.
  EXPECT_LT(result->standardOutput.size(), 14096u);
  EXPECT_FALSE(result->completed);
  EXPECT_FALSE(result->timedOut);
  EXPECT_EQ(result->exitCode, 1u);
}

TEST(RunProcess, OutputLimitAppliesToStandardErrorToo) {
  SpawnOptions options;
  options.outputLimit = 10000;
  options.captureStderr = true;
  // Standard output stays empty here, so only the limit on standard error can end this run.
  auto result = runProcess(shell("yes >&2"), options);
  ASSERT_THAT(result, IsOk());
  EXPECT_GE(result->standardError.size(), 10000u);
  EXPECT_LT(result->standardError.size(), 14096u);
  EXPECT_FALSE(result->completed);
}

TEST(RunProcess, MissingProgramIsChildExecFailed) {
  // The bare name goes through the PATH search, while the one with a "/" is taken as a path. Both
  // must end in the same error and cause.
  for (const std::string program : {"orvane-no-such-program", "/nonexistent/orvane-prog"}) {
    SCOPED_TRACE(program);
    (void)takeLastSpawnCause();
    EXPECT_THAT(runProcess(Args{program}, SpawnOptions{}), ErrorIs(Error::ChildExecFailed));
    auto cause = takeLastSpawnCause();
    ASSERT_TRUE(cause.has_value());
    EXPECT_EQ(cause->kind, SpawnCauseKind::Program);
    EXPECT_EQ(cause->errnoValue, ENOENT);
    EXPECT_FALSE(takeLastSpawnCause().has_value());  // read and cleared
  }
}

TEST(RunProcess, MissingWorkingDirectoryIsChildChdirFailed) {
  TempDir dir;
  SpawnOptions options;
  options.workingDirectory = dir.file("missing");
  (void)takeLastSpawnCause();
  EXPECT_THAT(runProcess(shell("true"), options), ErrorIs(Error::ChildChdirFailed));
  auto cause = takeLastSpawnCause();
  ASSERT_TRUE(cause.has_value());
  EXPECT_EQ(cause->kind, SpawnCauseKind::Directory);
  EXPECT_EQ(cause->errnoValue, ENOENT);
  // The directory is entered before the program is looked for, as a start would.
  EXPECT_THAT(runProcess(Args{"orvane-no-such-program"}, options), ErrorIs(Error::ChildChdirFailed));
}

TEST(RunProcess, RunsInTheWorkingDirectory) {
  TempDir dir;
  SpawnOptions options;
  options.workingDirectory = dir.path();
  auto result = runProcess(Args{"pwd"}, options);
  ASSERT_THAT(result, IsOk());
  // The expected path has its symbolic links resolved, to match a pwd that prints the physical
  // directory when the temporary directory is reached through a link.
  EXPECT_EQ(result->standardOutput, std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(RunProcess, ChildSeesTheGivenEnvironmentOnly) {
  // The list replaces the inherited environment instead of adding to it, and the null entry ends
  // it. The shell is named by its full path below, so the run does not lean on a PATH.
  const char* const environment[] = {"ORVANE_SEEN=yes", nullptr};
  SpawnOptions options;
  options.environment = environment;
  auto result = runProcess(Args{"/bin/sh", "-c", "echo \"$ORVANE_SEEN:${HOME-unset}\""}, options);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->standardOutput, "yes:unset\n");
}

TEST(RunProcess, EnvLauncherRunsTheNamedProgram) {
  auto result = runProcess(Args{"/usr/bin/env", "sh", "-c", "echo via env"}, SpawnOptions{});
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->standardOutput, "via env\n");
  // The launcher with no program after it, and an empty argument vector, leave nothing to run.
  // They are reported as SpawnFailed, not as a missing program.
  EXPECT_THAT(runProcess(Args{"/usr/bin/env"}, SpawnOptions{}), ErrorIs(Error::SpawnFailed));
  EXPECT_THAT(runProcess(Args{}, SpawnOptions{}), ErrorIs(Error::SpawnFailed));
}

TEST(RunProcess, NeverRunsAProgramFromTheCurrentDirectory) {
  TempDir dir;
  const std::string program = dir.write("orvane-probe-prog", "#!/bin/sh\necho planted\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const char* oldPath = std::getenv("PATH");
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = oldPath == nullptr ? "" : oldPath;
  ::setenv("PATH", (std::string(".::relative:") + saved).c_str(), 1);
  SpawnOptions options;
  // The child's directory holds the planted program, so a search that honoured the "." or the
  // empty PATH entry would find it.
  options.workingDirectory = dir.path();
  auto bare = runProcess(Args{"orvane-probe-prog"}, options);
  // The file lies only in the temporary directory, so a successful run also shows that a relative
  // path is resolved after the change of directory. PATH is restored before the checks, because a
  // failing ASSERT leaves the test at once.
  auto relative = runProcess(Args{"./orvane-probe-prog"}, options);
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_THAT(bare, ErrorIs(Error::ChildExecFailed));
  // A path with a "/" is the caller's explicit choice and is taken as it is.
  ASSERT_THAT(relative, IsOk());
  EXPECT_EQ(relative->standardOutput, "planted\n");
}

TEST(RunProcess, CatEchoesItsInput) {
  std::string large(1 << 20, '\0');
  // One MiB is more than a pipe normally holds, so the input needs several writes. The letters
  // repeat every 26 bytes and 4096 is no multiple of 26, so chunks put in the wrong order would
  // change the text.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  // The empty string differs from no input at all: the child gets a pipe that is closed without a
  // byte written, and cat must see end of file.
  for (const std::string& input : {std::string("hello\n"), std::string(), large}) {
    SCOPED_TRACE(input.size());
    SpawnOptions options;
    options.input = input;
    auto result = runProcess(Args{"cat"}, options);
    ASSERT_THAT(result, IsOk());
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of text.
    EXPECT_TRUE(result->standardOutput == input);
    EXPECT_TRUE(result->completed);
  }
}

TEST(RunProcess, ChildThatWritesBeforeReadingDoesNotStall) {
  const std::string input(300000, 'x');
  SpawnOptions options;
  options.input = input;
  // If the runner wrote all the input before reading, both pipes would fill and each side would
  // wait for the other. The time-out turns such a stall into a failed test instead of a hang.
  options.timeoutMs = 20000;
  auto result = runProcess(shell("head -c 300000 /dev/zero; cat"), options);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->standardOutput.size(), 600000u);
  EXPECT_EQ(result->standardOutput.substr(300000), input);
}

TEST(RunProcess, ChildThatIgnoresItsInputStillEnds) {
  // Far more than the pipe holds, so part of the input is still unwritten when the child ends. The
  // runner drops the rest and does not count it as an error.
  const std::string input(1 << 20, 'x');
  SpawnOptions options;
  options.input = input;
  auto result = runProcess(shell("echo done"), options);
  ASSERT_THAT(result, IsOk());
  EXPECT_EQ(result->standardOutput, "done\n");
}

TEST(RunProcess, GrandchildHoldingThePipeDoesNotHoldTheRun) {
  const Sleeper sleeper;
  // The shell exits at once while the subshell still holds the pipe. The runner waits out its 250
  // ms grace, kills the group and keeps what was read.
  auto result = runProcess(shell(sleeper.backgroundScript() + "; echo hi"), SpawnOptions{});
  ASSERT_THAT(result, IsOk());
  // The run ended with its shell, not when the grandchild let go of the pipe.
  EXPECT_FALSE(sleeper.ranItsCourse());
  EXPECT_EQ(result->exitCode, 0u);
  EXPECT_TRUE(result->completed);
  const std::string& out = result->standardOutput;
  const std::size_t newline = out.find('\n');
  ASSERT_NE(newline, std::string::npos);
  EXPECT_EQ(out.substr(newline + 1), "hi\n");
  const pid_t grandchild = static_cast<pid_t>(std::stol(out.substr(0, newline)));
  EXPECT_TRUE(processGone(grandchild));
}

TEST(RunProcess, DetachedGrandchildIsEndedWithTheRun) {
  // The grandchild holds no pipe, so nothing waits for it; it still does not outlive the run.
  auto result = runProcess(shell("sleep 30 >/dev/null 2>&1 & echo $!"), SpawnOptions{});
  ASSERT_THAT(result, IsOk());
  // With standard output redirected, the pipe closes when the shell ends and no grace is needed.
  // The grandchild is ended by the group kill that follows the loop.
  EXPECT_TRUE(processGone(static_cast<pid_t>(std::stol(result->standardOutput))));
}

TEST(RunProcess, AbortFlagEndsTheRunWithAborted) {
  std::atomic<std::uint8_t> abort{0};
  SpawnOptions options;
  options.abortFlag = &abort;
  const Sleeper sleeper;
  // Raising the flag only after the pid file appears makes sure that a running child is cut short,
  // not one that has yet to start.
  std::thread raiser([&] {
    // Once the child runs (or after the hang bound, when it never does).
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (!sleeper.started() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The release store pairs with the acquire load that the runner makes on every pass.
    abort.store(1, std::memory_order_release);
  });
  auto result = runProcess(shell(sleeper.script()), options);
  raiser.join();
  EXPECT_THAT(result, ErrorIs(Error::Aborted));
  // The abort cut the child short.
  EXPECT_TRUE(sleeper.started());
  EXPECT_FALSE(sleeper.ranItsCourse());
  EXPECT_TRUE(sleeper.gone());
}

TEST(RunProcess, CancelCheckEndsTheRunWithAborted) {
  int calls = 0;
  SpawnOptions options;
  // The check runs on the thread that called runProcess, so a plain int is enough. It is asked
  // once before the first poll and once after each later pass, so the third call comes after about
  // 200 ms with this silent child.
  options.cancelCheck = [&] { return ++calls >= 3; };
  EXPECT_THAT(runProcess(shell("sleep 10"), options), ErrorIs(Error::Aborted));
  EXPECT_GE(calls, 3);
}

TEST(RunProcess, ProgressIsReportedWithTheProgramName) {
  std::vector<std::pair<std::int64_t, std::string>> reports;
  SpawnOptions options;
  options.progress = [&](std::int64_t elapsed, std::string_view name) {
    // The name is only a view, so the report keeps a copy.
    reports.emplace_back(elapsed, std::string(name));
  };
  // A run of 2.4 s passes the 2000 ms mark once and normally ends well before a second report is
  // due at 4000 ms.
  ASSERT_THAT(runProcess(Args{"/bin/sh", "-c", "sleep 2.4"}, options), IsOk());
  ASSERT_GE(reports.size(), 1u);
  EXPECT_GE(reports.front().first, 2000);
  EXPECT_EQ(reports.front().second, "sh");
  // At most one report per 2000 ms, though the wait looks every 100 ms.
  for (std::size_t i = 1; i < reports.size(); ++i) {
    EXPECT_GE(reports[i].first - reports[i - 1].first, 2000) << "report " << i;
  }
}

TEST(RunProcess, LeavesNoDescriptorBehind) {
  // The count is compared after a normal run, a failed start and a time-out, which leave
  // runProcess by different returns.
  const std::size_t before = testing_support::openDescriptorCount();
  SpawnOptions options;
  options.captureStderr = true;
  options.input = "abc";
  ASSERT_THAT(runProcess(shell("cat; echo x >&2"), options), IsOk());
  EXPECT_THAT(runProcess(Args{"orvane-no-such-program"}, options), ErrorIs(Error::ChildExecFailed));
  options.timeoutMs = 100;
  EXPECT_THAT(runProcess(shell("sleep 5"), options), ErrorIs(Error::Timeout));
  EXPECT_EQ(testing_support::openDescriptorCount(), before);
}

TEST(RunProcess, ChildInheritsOnlyItsStandardStreams) {
  // A descriptor made without O_CLOEXEC elsewhere in the process.
  const int leaked = ::fcntl(0, F_DUPFD, 50);
  // F_DUPFD gives the lowest free number from 50 up and leaves close-on-exec off, so an ordinary
  // exec would pass it on. A number that high does not collide with the child's few descriptors.
  ASSERT_GE(leaked, 0);
  auto result = runProcess(shell("ls /proc/$$/fd"), SpawnOptions{});
  ::close(leaked);
  ASSERT_THAT(result, IsOk());
  // The listing may hold a further entry for the directory being read, so both checks look for a
  // part of the text and not for the whole.
  EXPECT_THAT(result->standardOutput, Not(HasSubstr(std::to_string(leaked) + "\n")));
  EXPECT_THAT(result->standardOutput, HasSubstr("0\n1\n2\n"));
}

TEST(RunProcess, OverlappingRunsFromSeveralThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while the threads run. cat ends
    // only when no process holds the write end of its input pipe, so an end that leaked into
    // another thread's child could keep a run from finishing.
    threads.emplace_back([&, i] {
      SpawnOptions options;
      const std::string input = "thread " + std::to_string(i);
      options.input = input;
      auto result = runProcess(Args{"cat"}, options);
      if (result && result->standardOutput == input) ++good;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 8);
}

TEST(ArgvBaseName, TakesThePartAfterTheLastSlash) {
  EXPECT_EQ(argv0BaseName(std::vector<std::string>{"/usr/bin/rg", "x"}), "rg");
  EXPECT_EQ(argv0BaseName(std::vector<std::string>{"git"}), "git");
  EXPECT_EQ(argv0BaseName(std::vector<std::string>{"dir/"}), "");
  EXPECT_EQ(argv0BaseName(std::vector<std::string>{}), "?");
}

TEST(ExecArgvSummary, ShowsEightArgumentsAndAnEllipsis) {
  std::vector<std::string> argv;
  for (int i = 0; i < 12; ++i) argv.push_back("a" + std::to_string(i));
  EXPECT_EQ(execArgvSummary(argv), "a0 a1 a2 a3 a4 a5 a6 a7 ...");
  // The ellipsis is added on reaching a ninth argument, so exactly eight show none.
  argv.resize(8);
  EXPECT_EQ(execArgvSummary(argv), "a0 a1 a2 a3 a4 a5 a6 a7");
  EXPECT_EQ(execArgvSummary(std::vector<std::string>{}), "");
}

TEST(ExecArgvSummary, StopsBeforeAnArgumentThatDoesNotFit) {
  const std::string big(1000, 'b');
  // 1000 + 1 + 30 is 1031, over the limit of 1023. The summary stops there, so "d" is left out
  // although it would fit.
  EXPECT_EQ(execArgvSummary(std::vector<std::string>{big, std::string(30, 'c'), "d"}), big);
  const std::string exact(1023, 'e');
  EXPECT_EQ(execArgvSummary(std::vector<std::string>{exact, "f"}), exact);
  // An argument that is too long is dropped whole, never cut, which leaves nothing when it comes
  // first.
  EXPECT_EQ(execArgvSummary(std::vector<std::string>{std::string(1024, 'g')}), "");
  // No room for the ellipsis after 1020 bytes.
  std::vector<std::string> nine(8, std::string(127, 'h'));  // 8 * 127 + 7 = 1023
  // The ninth argument asks for " ...", but that is added only up to 1019 bytes, and the summary
  // already has 1023.
  nine.push_back("i");
  EXPECT_EQ(execArgvSummary(nine).size(), 1023u);
}

TEST(RunProcessOnce, ReturnsStandardOutputWhateverTheExitStatus) {
  CapturedRunOptions options;
  EXPECT_THAT(runProcessOnce(shell("echo text; echo noise >&2; exit 3"), options),
              IsOkAndHolds(std::string("text\n")));
}

TEST(RunProcessOnce, OutputCapZeroMeansNone) {
  CapturedRunOptions options;
  // The runner maps 0 to the largest 64-bit value. Passed on as it is, 0 would stop the run after
  // its first chunk.
  options.outputLimit = 0;
  auto all = runProcessOnce(shell("head -c 100000 /dev/zero"), options);
  ASSERT_THAT(all, IsOk());
  EXPECT_EQ(all->size(), 100000u);
  options.outputLimit = 10000;
  auto cut = runProcessOnce(Args{"yes"}, options);
  ASSERT_THAT(cut, IsOk());
  EXPECT_GE(cut->size(), 10000u);
  EXPECT_LT(cut->size(), 14096u);
}

// The two expected errors differ only where a retry takes place: runProcessOnce then turns the
// second failure into SpawnError, while runProcessCaptured returns it unchanged.
struct RetryCase {
  std::string_view name;
  std::vector<std::string> argv;
  std::int64_t timeoutMs;
  Error once;      // what runProcessOnce returns
  Error captured;  // what runProcessCaptured returns
  std::uint64_t attempts;
};

TEST(CapturedRunners, RetryOnlyUnnamedStartFailures) {
  const std::vector<RetryCase> cases = {
      {"missing program", {"orvane-no-such-program"}, 0, Error::ChildExecFailed,
       Error::ChildExecFailed, 1},
      {"time-out", shell("sleep 5"), 100, Error::Timeout, Error::Timeout, 1},
      {"env alone", {"/usr/bin/env"}, 0, Error::SpawnError, Error::SpawnFailed, 2},
  };
  for (const RetryCase& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedRunOptions options;
    options.timeoutMs = c.timeoutMs;
    // The counter is per thread and never reset, so only differences mean anything.
    std::uint64_t before = runAttemptsForTesting();
    const std::int64_t start = tickMillis();
    EXPECT_THAT(runProcessOnce(c.argv, options), ErrorIs(c.once));
    EXPECT_EQ(runAttemptsForTesting() - before, c.attempts);
    if (c.attempts == 2) {
      // Two attempts are separated by a pause of 150 ms, which the elapsed time must include.
      EXPECT_GE(tickMillis() - start, 150);
    }
    before = runAttemptsForTesting();
    EXPECT_THAT(runProcessCaptured(c.argv, options), ErrorIs(c.captured));
    EXPECT_EQ(runAttemptsForTesting() - before, c.attempts);
  }
}

TEST(CapturedRunners, AbortFlagIsNotRetried) {
  // Already set before the start: the child is still created, then killed by the check made before
  // the first poll. One attempt per runner gives the 2 below.
  std::atomic<std::uint8_t> abort{1};
  CapturedRunOptions options;
  options.abortFlag = &abort;
  const std::uint64_t before = runAttemptsForTesting();
  EXPECT_THAT(runProcessOnce(shell("sleep 5"), options), ErrorIs(Error::Aborted));
  EXPECT_THAT(runProcessCaptured(shell("sleep 5"), options), ErrorIs(Error::Aborted));
  EXPECT_EQ(runAttemptsForTesting() - before, 2u);
}

TEST(RunProcessCaptured, CapturesBothStreamsAndTheCompleteFlag) {
  TempDir dir;
  CapturedRunOptions options;
  options.workingDirectory = dir.path();
  options.input = "in";
  auto run = runProcessCaptured(shell("cat; echo e >&2; exit 4"), options);
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->standardOutput, "in");
  EXPECT_EQ(run->standardError, "e\n");
  EXPECT_EQ(run->exitCode, 4);
  // Complete means that the program ended by itself with nothing cut; it says nothing of success,
  // as exit code 4 shows.
  EXPECT_TRUE(run->complete);

  // Without input the next child reads /dev/null.
  options.input.reset();
  options.outputLimit = 5000;
  auto cut = runProcessCaptured(Args{"yes"}, options);
  ASSERT_THAT(cut, IsOk());
  EXPECT_FALSE(cut->complete);
  EXPECT_EQ(cut->exitCode, 1);
}

TEST(RunProcessCaptured, EnvLauncherFindsTheProgramOnPath) {
  auto run = runProcessCaptured(Args{"/usr/bin/env", "sh", "-c", "echo found"}, CapturedRunOptions{});
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->standardOutput, "found\n");
}

// ---- The exec line (the logger reads its configuration once per process: a child runs it) ----

// Both captured runners log their arguments before they start.
TEST(ExecArgvLogChild, DISABLED_Run) {
  // Google Test skips names that begin with DISABLED_ unless told otherwise. This stops the body
  // when it is started without a logger scenario.
  ASSERT_NE(testing_logs::loggerScenario(), nullptr);
  CapturedRunOptions options;
  options.timeoutMs = 4321;
  ASSERT_THAT(runProcessCaptured(shell("true"), options), IsOk());
  Args many;
  // Ten arguments, so the log shows the first eight, /bin/echo and a1 to a7, followed by the
  // ellipsis.
  for (int i = 0; i < 10; ++i) many.push_back("a" + std::to_string(i));
  many.front() = "/bin/echo";
  options.timeoutMs = 0;
  ASSERT_THAT(runProcessOnce(many, options), IsOk());
}

TEST(ExecArgvLog, EachCapturedRunLogsItsArgumentsAndTimeOut) {
  const std::string prefix = testing_logs::linePrefix(LogLevel::Info, "spawn");
  const auto run =
      testing_logs::runLoggerScenario("ExecArgvLogChild.DISABLED_Run", "exec", {"QUARNIKS_LOG=spawn:info"});
  // The whole error output is compared, so a missing, repeated or additional line fails the test,
  // as does a change of order.
  EXPECT_EQ(run.err, prefix + "exec argv=[sh -c true] timeout_ms=4321\n" + prefix +
                         "exec argv=[/bin/echo a1 a2 a3 a4 a5 a6 a7 ...] timeout_ms=0\n");
  // Below its level the line is not written.
  const auto quiet =
      testing_logs::runLoggerScenario("ExecArgvLogChild.DISABLED_Run", "exec", {"QUARNIKS_LOG=spawn:warn"});
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
}  // namespace engine::support
