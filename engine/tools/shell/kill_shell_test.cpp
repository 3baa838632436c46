/*
 * Runs the kill and monitor handlers against a job table with real shell processes, and checks the
 * search for a git root. The fixture builds a fresh table in a temporary directory for each test
 * and points a ToolContext at it. Tests call a handler through that context, then compare its JSON
 * or error, or inspect the job's record. Later job state is read from copies taken under the
 * table's lock after a reap, so an ended process is not mistaken for a running one.
 */
#include "engine/tools/shell/kill_shell.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tools/core/tool_context.h"
#include "engine/tools/shell/job_wait_test.h"
#include "engine/tools/shell/monitor.h"
#include "engine/tools/shell/sandbox.h"
#include "engine/tools/shell/shell_launcher.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::ErrorIs;
using testing_support::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr OwnerKey kOwner = {1, 2, 3};
constexpr OwnerKey kOtherOwner = {9, 9, 9};

// True while the process exists and is not a zombie.
bool processAlive(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself contain spaces or ')', so the search
  // runs from the end. In "42 (sleep) S 1" the last ')' is at index 9 and the state letter at
  // index 11, hence close + 2.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class JobToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = JobTable::createInForTesting(temp_.path());
    ASSERT_TRUE(made.has_value());
    table_ = std::move(*made);
    context_.jobTable = table_.get();
    context_.ownerKey = kOwner;
  }

  // Spawns directly on the table, bypassing the handlers, so a test can choose the owner. A failed
  // spawn is recorded as a test failure and yields an empty record, so the test itself goes on.
  JobRecord spawn(std::string_view command, OwnerKey owner = kOwner) {
    auto job = spawnShellJob(*table_, {.command = command, .cwd = {}, .deleteCapturesWhenDone = false, .ownerKey = owner, .notifyOnExit = false});
    EXPECT_TRUE(job.has_value()) << (job ? "" : errorName(job.error()));
    return job ? *job : JobRecord{};
  }

  // Reaps first so that a job that has just ended no longer reads as running, and returns by value
  // so the caller can use the record after the lock is released. An unknown id gives a default
  // record.
  JobRecord copy(const std::string& id) {
    std::lock_guard lock(table_->mutex());
    reapBackgroundJobs(*table_);
    const JobRecord* r = table_->findJob(id);
    return r != nullptr ? *r : JobRecord{};
  }

  JobRecord waitForEnd(const std::string& id) { return testing_jobs::waitForJobEnd(*table_, id); }

  static std::string killArgs(std::string_view id) {
    return fmt::format(R"({{"job_id":"{}"}})", id);
  }

  // Members are destroyed in reverse order: the table goes before the temporary directory it was
  // created in, so this must stay declared first.
  TempDir temp_;
  std::unique_ptr<JobTable> table_;
  ToolContext context_;
};

TEST_F(JobToolsTest, KillShellKillsRunningJobAndItsChildren) {
  const std::string pidFile = temp_.file("child.pid");
  // The shell puts sleep in the background, writes its pid and then waits, which keeps the job
  // running and gives it a child that killing the shell alone would leave alive.
  const JobRecord job = spawn(fmt::format("sleep 300 & echo $! > {}; wait", pidFile));
  pid_t child = 0;
  // Polled until the job writes it; the bound only keeps a broken job from hanging the test.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       child == 0 && std::chrono::steady_clock::now() < until;) {
    // Reopened on every pass; while the file is missing or still empty the extraction fails and
    // child stays 0, which keeps the loop going.
    std::ifstream in(pidFile);
    in >> child;
    if (child == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(child, 0);
  ASSERT_TRUE(processAlive(child));

  const auto out = killShellTool(context_, killArgs(job.id));
  ASSERT_TRUE(out.has_value()) << errorName(out.error());
  EXPECT_EQ(*out, fmt::format(R"({{"job_id":"{}","status":"killed","exit_code":-9}})", job.id));
  // The child is not this process's own, so it cannot be waited for here; its disappearance is
  // polled through /proc, where a zombie already counts as gone.
  bool gone = false;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       !gone && std::chrono::steady_clock::now() < until;) {
    gone = !processAlive(child);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the job's background child outlived KillShell";
  EXPECT_TRUE(copy(job.id).exitReported);
}

TEST_F(JobToolsTest, KillShellOnEndedJobReportsItsExit) {
  const JobRecord job = spawn("true");
  // Waiting first makes sure the kill meets a job that has already exited, so the answer must
  // carry its own exit code 0 and not -9.
  ASSERT_EQ(waitForEnd(job.id).status, JobStatus::Exited);
  const auto out = killShellTool(context_, killArgs(job.id));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, fmt::format(R"({{"job_id":"{}","status":"exited","exit_code":0}})", job.id));
  EXPECT_TRUE(copy(job.id).exitReported);
}

TEST_F(JobToolsTest, KillShellRefusesOtherOwnersAndBadIds) {
  const JobRecord foreign = spawn("sleep 30", kOtherOwner);
  EXPECT_THAT(killShellTool(context_, killArgs(foreign.id)), ErrorIs(Error::JobNotFound));
  // The error alone would not prove the job was spared; it must still be running after the refused
  // call.
  EXPECT_EQ(copy(foreign.id).status, JobStatus::Running);
  // The raw text, backslash included, is what is looked up.
  const std::string escaped = "\\u0061" + foreign.id.substr(1);
  EXPECT_THAT(killShellTool(context_, killArgs(escaped)), ErrorIs(Error::JobNotFound));
  EXPECT_THAT(killShellTool(context_, R"({"job_id":""})"), ErrorIs(Error::MissingJobId));
  EXPECT_THAT(killShellTool(context_, R"({})"), ErrorIs(Error::MissingJobId));
  // A default context has no job table. The id passed is well formed, so the call gets past the id
  // check and fails on the missing table.
  ToolContext noJobs;
  EXPECT_THAT(killShellTool(noJobs, killArgs(foreign.id)), ErrorIs(Error::JobsNotAvailable));
}

TEST_F(JobToolsTest, MonitorStartsAnnouncedJob) {
  for (const std::string_view input :
       {R"({"command":"echo one; sleep 30"})", R"({"command":"echo one; sleep 30","persistent":true})"}) {
    SCOPED_TRACE(input);
    const auto out = monitorTool(context_, input);
    ASSERT_TRUE(out.has_value()) << errorName(out.error());
    // The prefix {"job_id":" is 11 characters long, so the id starts at index 11.
    const std::string id = out->substr(11, kJobIdLength);
    EXPECT_EQ(*out, fmt::format(R"({{"job_id":"{}","status":"running","description":)"
                                R"("background monitor","hint":"{}"}})",
                                id, "Its exit is announced to you automatically. Use "
                                    "BashOutput(job_id, until=\\\"output\\\") to read streamed "
                                    "lines as they arrive (by default BashOutput waits up to "
                                    "wait_ms for the job to exit), or until=\\\"pattern\\\" to "
                                    "wait for a specific line; polls that keep getting only a "
                                    "few lines are batched by poll_guard. KillShell(job_id) to "
                                    "stop."));
    const JobRecord r = copy(id);
    EXPECT_EQ(r.status, JobStatus::Running);
    EXPECT_TRUE(r.notifyOnExit);
    EXPECT_FALSE(r.deleteCapturesWhenDone);
    EXPECT_EQ(r.ownerKey, kOwner);
  }
  // Pins the byte length of the hint, so a change to its wording must update this number as well
  // as the expected text above.
  EXPECT_EQ(kMonitorHint.size(), 328U);
}

TEST_F(JobToolsTest, MonitorDecodesCommandAndDescription) {
  const auto out =
      monitorTool(context_, R"({"command":"printf 'a\tb\n'","description":"tab \u00e9"})");
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(*out, HasSubstr(R"("description":"tab )" "\xC3\xA9" R"(")"));
  // The capture is read only once the job has ended, so the output is complete; the file is still
  // there because monitor jobs keep their captures.
  const JobRecord r = waitForEnd(out->substr(11, kJobIdLength));
  std::ifstream in(r.stdoutPath);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "a\tb\n");
}

TEST_F(JobToolsTest, MonitorSpawnFailureIsAResult) {
  // The child cannot change into a directory that does not exist, so the failure arises while
  // starting the shell, after all arguments were accepted. It must come back as a value, not as an
  // Error.
  context_.workingDirectory = temp_.file("missing-dir");
  const auto out = monitorTool(context_, R"({"command":"true"})");
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({"error":"spawn_failed","message":"ChildChdirFailed"})");
}

TEST_F(JobToolsTest, MonitorErrors) {
  EXPECT_THAT(monitorTool(context_, R"({"description":"x"})"), ErrorIs(Error::MissingCommand));
  EXPECT_THAT(monitorTool(context_, R"({"command":""})"), ErrorIs(Error::EmptyCommand));
  EXPECT_THAT(monitorTool(context_, R"({"command":"a\q"})"), ErrorIs(Error::InvalidEscape));
  EXPECT_THAT(monitorTool(context_, R"({"command":"a","description":"\u12"})"),
              ErrorIs(Error::InvalidEscape));
  ToolContext noJobs;
  EXPECT_THAT(monitorTool(noJobs, R"({"command":"true"})"), ErrorIs(Error::JobsUnavailable));
  // The context stores only a pointer to these settings, so they must live until the call below
  // returns.
  const SandboxSettings required{.enabled = true, .allowOptOut = false, .requireSandbox = true};
  context_.sandboxSettings = &required;
  EXPECT_THAT(monitorTool(context_, R"({"command":"true"})"), ErrorIs(Error::SandboxUnavailable));
}

// Minimal gate to install on a context; its decision is a default-built one, since the test checks
// only that monitorTool turns the call down before running anything.
class RefusingGate : public ProjectFormalGate {
 public:
  GateDecision decide(const GateRequest&) override { return {}; }
  bool finish(const ObservationRecord&) override { return true; }
  bool cancelPreState(const GateRequest&) override { return true; }
};

TEST_F(JobToolsTest, MonitorRefusedUnderProjectRules) {
  RefusingGate gate;
  context_.projectFormalGate = &gate;
  EXPECT_THAT(monitorTool(context_, R"({"command":"true"})"),
              ErrorIs(Error::ProjectRulesRequireSynchronousExecution));
}

TEST(FindGitRoot, FindsNearestDirectoryWithGitEntry) {
  TempDir dir;
  const std::string repo = dir.file("repo");
  std::filesystem::create_directories(repo + "/a/b");
  // Written as a regular file, not a directory, because an entry of either kind marks a root.
  dir.write("repo/.git", "gitdir: elsewhere\n");
  EXPECT_EQ(findGitRoot(repo + "/a/b"), repo);
  // A trailing slash must neither hide the match nor show up in the result.
  EXPECT_EQ(findGitRoot(repo + "/a/b/"), repo);
  EXPECT_EQ(findGitRoot(repo), repo);
  EXPECT_EQ(findGitRoot(""), "");
}

}  // namespace
}  // namespace engine::tools
