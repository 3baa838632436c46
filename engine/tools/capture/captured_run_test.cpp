/*
 * Runs real shell scripts through runCapturedChild and checks the exit code, the captured bytes
 * and which files remain. Each test has its own temporary directory as state root, so counting the
 * entries of its spool directory shows whether a run cleaned up. Tests that kill a child let the
 * script write a pid into a file there, and afterwards check that this process is gone.
 */
#include "engine/tools/capture/captured_run.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/process_gone_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

namespace fs = std::filesystem;
using support::process_testing::processGone;
using testing_support::TempDir;

std::vector<std::string> sh(std::string script) { return {"/bin/sh", "-c", std::move(script)}; }

CapturedChildOptions timeoutAfter(std::int64_t ms) {
  CapturedChildOptions options;
  options.timeoutMs = ms;
  return options;
}

// The options keep a pointer, so the flag has to outlive the run.
CapturedChildOptions abortingOn(const support::AbortFlag* flag) {
  CapturedChildOptions options;
  options.abortFlag = flag;
  return options;
}

CapturedChildOptions inDirectory(std::string directory) {
  CapturedChildOptions options;
  options.workingDirectory = std::move(directory);
  return options;
}

// A root where no spool directory was made counts as 0 files, so the tests of failed starts can
// use it too.
std::size_t spoolFiles(const std::string& root) {
  const fs::path dir = toolResultSpoolDir(root);
  if (!fs::exists(dir)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// A failed read is recorded as a test failure and gives an empty string, so the caller's
// comparison still runs.
std::string whole(ToolCaptureSpool& spool) {
  auto text = readCaptureSpoolRange(spool, 0, spool.captured);
  EXPECT_THAT(text, IsOk());
  return text ? *text : std::string();
}

// Waits (up to 10 s) until the child wrote its background pid into the file.
pid_t waitForPidFile(const std::string& path) {
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    // More than one byte means at least a digit and the newline.
    if (fs::exists(path, ec) && fs::file_size(path, ec) > 1) {
      const std::string text = TempDir::read(path);
      // The newline comes last, so its presence shows the number is whole: \"12\" read from a
      // half-written \"1234\" is not taken for a pid.
      if (!text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "the child never wrote " << path;
  return -1;
}

class CapturedRunTest : public ::testing::Test {
 protected:
  // dir_ has to stand before root_, whose initializer reads its path.
  TempDir dir_;
  std::string root_ = dir_.path();
};

TEST_F(CapturedRunTest, CapturesBothStreamsAndTheExitCode) {
  auto run = runCapturedChild(sh("printf out; printf err >&2; exit 3"), root_, {});
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->exitCode, 3);
  EXPECT_TRUE(run->complete);
  EXPECT_TRUE(run->stdoutSpool.sealed);
  EXPECT_EQ(run->stdoutSpool.limit, 134217728u);
  EXPECT_EQ(run->stderrSpool.limit, 65536u);
  EXPECT_EQ(whole(run->stdoutSpool), "out");
  EXPECT_EQ(whole(run->stderrSpool), "err");
  // Sealing keeps both files on disk; they go with the release below.
  EXPECT_EQ(spoolFiles(root_), 2u);
  releaseCapturedRun(*run);
  EXPECT_EQ(spoolFiles(root_), 0u);
}

TEST_F(CapturedRunTest, RunsInTheGivenWorkingDirectory) {
  auto run = runCapturedChild(sh("pwd"), root_, inDirectory(dir_.path()));
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(whole(run->stdoutSpool), dir_.path() + "\n");
}

TEST_F(CapturedRunTest, CutsStandardErrorAt64KiBWithTheRealExitCode) {
  // 204800 bytes are 200 KiB, over the 64 KiB limit but far under the ceiling, so the child ends
  // by itself and its code 4 survives the cut.
  auto run = runCapturedChild(sh("head -c 204800 /dev/zero >&2; exit 4"), root_, {});
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->stderrSpool.captured, 65536u);
  EXPECT_EQ(fs::file_size(run->stderrSpool.filePath), 65536u);
  EXPECT_FALSE(run->complete);
  EXPECT_EQ(run->exitCode, 4);
}

TEST_F(CapturedRunTest, KillsAnEndlessWriterAtTheCeiling) {
  // exec keeps the shell's pid, so the number in the file is that of the cat that fills the spool.
  auto run = runCapturedChild(sh("echo $$ > " + dir_.file("pid") + "; exec cat /dev/zero"), root_, {});
  ASSERT_THAT(run, IsOk());
  EXPECT_EQ(run->exitCode, -9);
  EXPECT_FALSE(run->complete);
  // The file can grow past the ceiling between two polls; sealing brings the captured size back to
  // exactly the limit.
  EXPECT_EQ(run->stdoutSpool.captured, 134217728u);
  EXPECT_TRUE(run->stdoutSpool.sealed);
  EXPECT_TRUE(run->stderrSpool.sealed);
  EXPECT_TRUE(processGone(static_cast<pid_t>(std::stol(TempDir::read(dir_.file("pid"))))));
}

TEST_F(CapturedRunTest, ATimeOutKillsTheChildAndLeavesNoCaptureFile) {
  auto run = runCapturedChild(sh("sleep 5"), root_, timeoutAfter(1000));
  EXPECT_THAT(run, ErrorIs(Error::Timeout));
  EXPECT_EQ(spoolFiles(root_), 0u);
}

TEST_F(CapturedRunTest, ACancelKillsTheWholeGroupAndLeavesNoCaptureFile) {
  support::AbortFlag abort{0};
  const std::string pidFile = dir_.file("pid");
  std::thread canceller([&] {
    // The background sleep is a grandchild: the cancel must reach it through the group.
    const pid_t grandchild = waitForPidFile(pidFile);
    EXPECT_GT(grandchild, 0);
    // This is stored even when no pid arrived, so the run ends at once and not after the 30 second
    // sleep.
    abort.store(support::kAbortBit, std::memory_order_release);
  });
  auto run = runCapturedChild(sh("sleep 30 & echo $! > " + pidFile + "; wait"), root_,
                              abortingOn(&abort));
  canceller.join();
  EXPECT_THAT(run, ErrorIs(Error::Aborted));
  EXPECT_EQ(spoolFiles(root_), 0u);
  EXPECT_TRUE(processGone(static_cast<pid_t>(std::stol(TempDir::read(pidFile)))));
}

// The flag is read inside the loop, after the spawn, so a child is started here and killed on the
// first pass.
TEST_F(CapturedRunTest, AnAbortSetBeforeTheStartStopsAtTheFirstPass) {
  support::AbortFlag abort{support::kAbortBit};
  EXPECT_THAT(runCapturedChild(sh("sleep 30"), root_, abortingOn(&abort)),
              ErrorIs(Error::Aborted));
  EXPECT_EQ(spoolFiles(root_), 0u);
}

TEST_F(CapturedRunTest, ReportsProgressWithTheProgramName) {
  std::vector<std::string> names;
  std::vector<std::int64_t> elapsed;
  CapturedChildOptions options;
  options.progress = [&](std::int64_t ms, std::string_view program) {
    names.emplace_back(program);
    elapsed.push_back(ms);
  };
  // 2.3 seconds leave room for one report, due at 2000 ms; the next would be due 2000 ms after it.
  auto run = runCapturedChild(sh("sleep 2.3"), root_, options);
  ASSERT_THAT(run, IsOk());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], "sh");
  EXPECT_GE(elapsed[0], 2000);
}

TEST_F(CapturedRunTest, StartFailuresAreToldApart) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string cwd;
    Error want;
  };
  const Case cases[] = {
      {"missing program", {dir_.file("no-such-program")}, "", Error::ChildExecFailed},
      {"missing directory", sh("true"), dir_.file("no-such-dir"), Error::ChildChdirFailed},
      // Nothing to start is a plain spawn failure: retried once, then SpawnError.
      {"empty argument list", {}, "", Error::SpawnError},
  };
  // The spools are opened before the start is tried, so a count of 0 shows that a failed start
  // deletes them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(runCapturedChild(c.argv, root_, inDirectory(c.cwd)), ErrorIs(c.want));
    EXPECT_EQ(spoolFiles(root_), 0u);
  }
}

// Both roots fail while the first spool is opened, before anything is started.
TEST_F(CapturedRunTest, ALinkedStateRootIsRefused) {
  const std::string link = dir_.file("link");
  fs::create_directory(dir_.file("real"));
  fs::create_directory_symlink(dir_.file("real"), link);
  EXPECT_THAT(runCapturedChild(sh("true"), link, {}), ErrorIs(Error::ArtifactPathSymlink));
  EXPECT_THAT(runCapturedChild(sh("true"), "", {}), ErrorIs(Error::ArtifactRootUnavailable));
}

}  // namespace
}  // namespace engine::tools
