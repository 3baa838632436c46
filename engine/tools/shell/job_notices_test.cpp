/*
 * Runs real shell jobs in a table under a temporary directory and checks which of them count as
 * pending, how a killed job is recorded and where a preview is cut. Jobs that must still be
 * running are long sleeps; ended ones are waited for. The status lines are tested apart, on
 * hand-made summaries with no job table.
 */
#include "engine/tools/shell/job_notices.h"
#include "engine/tools/shell/job_wait_test.h"

#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::TempDir;

// The two owners share their first number, so telling them apart needs the second one compared as
// well.
constexpr OwnerKey kOwner = {4, 2};
constexpr OwnerKey kOther = {4, 3};

class JobNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = JobTable::createInForTesting(temp_.path());
    ASSERT_TRUE(made.has_value());
    table_ = std::move(*made);
  }
  std::string spawn(std::string_view command, OwnerKey owner = kOwner, bool notify = true) {
    auto job = spawnShellJob(*table_, SpawnJobOptions{.command = command,
                                                      .cwd = {},
                                                      .deleteCapturesWhenDone = false,
                                                      .ownerKey = owner,
                                                      .notifyOnExit = notify});
    EXPECT_TRUE(job.has_value());
    // A failed spawn gives an empty id and a recorded failure; the fatal ASSERT macros cannot be
    // used in a function that returns a value.
    return job ? job->id : std::string();
  }
  JobRecord waitForEnd(const std::string& id) { return testing_jobs::waitForJobEnd(*table_, id); }
  // Declared before table_, so it is destroyed after it and the directory outlives the table.
  TempDir temp_;
  std::unique_ptr<JobTable> table_;
};

TEST_F(JobNoticesTest, CountsOnlyOwnersAnnouncedRunningJobs) {
  EXPECT_EQ(summarizePendingJobs(*table_, kOwner).count, 0U);
  EXPECT_EQ(summarizePendingJobs(*table_, kOwner).firstId, "000000000000");
  spawn("sleep 30", kOther);
  spawn("sleep 30", kOwner, false);
  const std::string ended = spawn("true");
  waitForEnd(ended);
  // Three jobs exist by now and none counts: one has another owner, one does not announce its end,
  // one has ended.
  EXPECT_FALSE(hasPendingJobs(*table_, kOwner));
  const std::string first = spawn("sleep 31 # first");
  spawn("sleep 32");
  const PendingJobSummary summary = summarizePendingJobs(*table_, kOwner);
  EXPECT_EQ(summary.count, 2U);
  EXPECT_EQ(summary.firstId, first);
  EXPECT_EQ(summary.firstPreview, "sleep 31 # first");
  EXPECT_TRUE(hasPendingJobs(*table_, kOwner));
}

TEST_F(JobNoticesTest, SummaryReapsAndNegativeExitIsKilled) {
  // The shell sends SIGKILL to itself, as $$ is its own pid.
  const std::string id = spawn("kill -9 $$");
  // Each poll reaps through the summary itself, so the count falls to 0 without any other call
  // collecting the job.
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       summarizePendingJobs(*table_, kOwner).count != 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Held to the end of the test, because r points into the table.
  std::lock_guard lock(table_->mutex());
  const JobRecord* r = table_->findJob(id);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, JobStatus::Killed);
  // Death by a signal is stored as the negated signal number, here -9.
  EXPECT_EQ(r->exitCode, -9);
  EXPECT_TRUE(r->endedMsPresent);
}

TEST_F(JobNoticesTest, PreviewCutBeforeSplitCharacter) {
  // 39 bytes, then a two-byte character that the 40-byte cut would split.
  const std::string command = std::string("sleep 30 #") + std::string(29, 'x') + "\xC3\xA9" + "yy";
  // The # turns the rest into a shell comment, so the job only sleeps.
  spawn(command);
  const PendingJobSummary summary = summarizePendingJobs(*table_, kOwner);
  EXPECT_EQ(summary.firstPreview, command.substr(0, 39));
}

TEST(JobStatusLines, OneManyAndFallbacks) {
  std::array<char, kJobStatusLineBuffer> buffer;
  PendingJobSummary one{.count = 1, .firstId = "0123456789ab", .firstPreview = "make test"};
  EXPECT_EQ(waitingStatusLine(buffer, one),
            "waiting for background job 0123456789ab (make test) \xC2\xB7 Ctrl+C to stop waiting");
  PendingJobSummary many = one;
  many.count = 3;
  EXPECT_EQ(waitingStatusLine(buffer, many),
            "waiting for 3 background jobs \xC2\xB7 Ctrl+C to stop waiting");
  PendingJobSummary huge = one;
  // With a 12-character id the fixed text takes 68 bytes, so 150 more make 218, over the buffer's
  // 160. A preview of at most 40 bytes would give 108 and fit.
  huge.firstPreview = std::string(150, 'p');
  EXPECT_EQ(formatWaitingForJob(buffer, huge), "");
  EXPECT_EQ(waitingStatusLine(buffer, huge),
            "waiting for background job \xC2\xB7 Ctrl+C to stop waiting");
  EXPECT_EQ(waitingStatusLine(buffer, PendingJobSummary{}), "");
}

}  // namespace
}  // namespace engine::tools
