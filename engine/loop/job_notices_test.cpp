/*
 * Checks notices at three levels: rendering on hand-built values, collection from a real job table
 * with real shell processes, and delivery at the turn boundaries of a whole run. Where log text
 * matters, the work sits in a DISABLED_ test that branches on a scenario name, and a second test
 * starts it through runLoggerScenario and searches its stderr. The child prints job ids behind a
 * fixed prefix that the parent looks for, so the two must change together. Tests that expect an
 * exited job wait for its end before they collect, because a running job yields no notice.
 */
#include "engine/loop/job_notices.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/loop/loop_fixture_test.h"
#include "engine/support/log_capture_test.h"
#include "engine/tools/shell/install.h"
#include "engine/tools/shell/job_wait_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::loop {
namespace {

using ::testing::HasSubstr;
using testing_support::TempDir;
using tools::JobStatus;
using tools::OwnerKey;

// The two keys differ only in their second number, so the ownership tests pass only if the whole
// key is compared.
constexpr OwnerKey kOwner = {7, 1};
constexpr OwnerKey kOther = {7, 2};

// ---- Rendering ----

JobNotice notice(std::string id, JobStatus status, std::string command) {
  // Times, counts and exit code keep their defaults, so a test sets just the fields it is about.
  // With the end unknown, the duration reads 0s.
  JobNotice n;
  n.id = std::move(id);
  n.status = status;
  n.command = std::move(command);
  return n;
}

TEST(RenderJobNotifications, OneExitedJobReadsAsTheFullBlock) {
  JobNotice n = notice("a1b2c3d4e5f6", JobStatus::Exited, "make test");
  // A start other than 0 shows that the duration is a difference: 76000 - 1000 = 75000 ms, which
  // is 75 seconds or 1m15s.
  n.startedMs = 1000;
  n.endedMs = 76000;
  n.endedMsPresent = true;
  // The code itself stays 0. The flag alone brings out the exit-code line, so a successful job
  // still shows one.
  n.exitCodePresent = true;
  n.stdoutUnread = 120;
  const JobNotice one[] = {n};
  EXPECT_EQ(renderJobNotifications(one),
            "<task-notification>\n<task-id>a1b2c3d4e5f6</task-id>\n<status>exited</status>\n"
            "<exit-code>0</exit-code>\n<summary>Background job `make test` exited after 1m15s. "
            "Unread output: stdout 120 bytes, stderr 0 bytes. Read it with "
            "BashOutput(job_id=\"a1b2c3d4e5f6\"); do not re-run the command.</summary>\n"
            "</task-notification>");
}

TEST(RenderJobNotifications, KilledAndFailedJobsHaveNoExitCode) {
  JobNotice killed = notice("000000000001", JobStatus::Killed, "sleep 99");
  killed.endedMsPresent = true;
  killed.endedMs = 5000;
  killed.stderrUnread = 7;
  JobNotice failed = notice("000000000002", JobStatus::Failed, "x");
  // The code is set but its flag is not, so -1 must not appear in the text. The Failed status must
  // read as exited.
  failed.exitCode = -1;
  const JobNotice two[] = {killed, failed};
  EXPECT_EQ(renderJobNotifications(two),
            "<task-notification>\n<task-id>000000000001</task-id>\n<status>killed</status>\n"
            "<summary>Background job `sleep 99` was killed after 5s. Unread output: stdout 0 "
            "bytes, stderr 7 bytes. Read it with BashOutput(job_id=\"000000000001\"); do not "
            "re-run the command.</summary>\n</task-notification>\n\n"
            "<task-notification>\n<task-id>000000000002</task-id>\n<status>exited</status>\n"
            "<summary>Background job `x` exited after 0s. Unread output: stdout 0 bytes, stderr "
            "0 bytes. Read it with BashOutput(job_id=\"000000000002\"); do not re-run the "
            "command.</summary>\n</task-notification>");
  EXPECT_EQ(renderJobNotifications({}), "");
}

TEST(RenderJobNotifications, NegativeExitCodeIsSignedDecimal) {
  JobNotice n = notice("000000000003", JobStatus::Exited, "false");
  n.exitCode = -3;
  n.exitCodePresent = true;
  const JobNotice one[] = {n};
  EXPECT_THAT(renderJobNotifications(one), HasSubstr("<exit-code>-3</exit-code>\n"));
}

TEST(NoticeDuration, Table) {
  struct Case {
    std::uint64_t start;
    std::uint64_t end;
    bool known;
    std::string_view text;
  };
  // The rows sit on both sides of each change of unit: 59,999 ms is cut down to 59s and 60,000 ms
  // becomes 1m00s; 3,599,999 ms is 59m59s and 3,600,000 ms is 1h00m. An unknown end gives 0s
  // whatever the stored number, and an end before the start gives 0s instead of a wrapped
  // difference.
  const Case cases[] = {
      {0, 0, false, "0s"},         {0, 999999, false, "0s"},        {0, 999, true, "0s"},
      {0, 59'999, true, "59s"},    {0, 60'000, true, "1m00s"},      {0, 65'000, true, "1m05s"},
      {0, 3'599'999, true, "59m59s"}, {0, 3'600'000, true, "1h00m"}, {0, 7'620'000, true, "2h07m"},
      {100, 75'100, true, "1m15s"}, {5000, 1000, true, "0s"},
  };
  for (const Case& c : cases) {
    JobNotice n;
    n.startedMs = c.start;
    n.endedMs = c.end;
    n.endedMsPresent = c.known;
    EXPECT_EQ(noticeDuration(n), c.text) << c.start << ".." << c.end << " " << c.known;
  }
}

TEST(EscapeNoticeCommand, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // Some literals are split after a hex escape because the escape takes in every hex digit that
  // follows: without the split, the b after FF would become part of the number. Each refused byte
  // yields its own U+FFFD, so the five-byte sequence led by F8 gives five of them.
  const Case cases[] = {
      {"a<b && c>d\n", "a&lt;b &amp;&amp; c&gt;d&#10;"},
      {"x\ry", "x&#13;y"},
      {"say \"hi\"\t'there'", "say \"hi\"\t'there'"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80"},
      // A stray continuation byte, a truncated sequence, a lead byte past 0xF7.
      {"\x80z", "\xEF\xBF\xBDz"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82z", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"\xF8\x88\x80\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      // An overlong form and a surrogate are not characters.
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeNoticeCommand(c.in), c.out) << c.in;
  }
}

// ---- Collection over a real job table ----

class JobNoticeTable : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so the bodies use table_ without
  // checking it for null.
  void SetUp() override {
    auto made = tools::JobTable::createInForTesting(temp_.path());
    ASSERT_TRUE(made.has_value());
    table_ = std::move(*made);
  }
  // The captures are kept after the job is done because the unread counts are taken from the size
  // of those files. If the job cannot be started, the test is marked failed but goes on with an
  // empty id.
  std::string spawn(std::string_view command, OwnerKey owner = kOwner, bool notify = true) {
    auto job = tools::spawnShellJob(*table_, tools::SpawnJobOptions{.command = command,
                                                                    .cwd = {},
                                                                    .deleteCapturesWhenDone = false,
                                                                    .ownerKey = owner,
                                                                    .notifyOnExit = notify});
    EXPECT_TRUE(job.has_value());
    return job ? job->id : std::string();
  }
  // Polls for the job's end up to a hang bound of two minutes; asserts on the event.
  void waitForEnd(const std::string& id) { tools::testing_jobs::waitForJobEnd(*table_, id); }
  // Returns a copy made under the lock, so the caller can look at it after the lock is gone. The
  // id must name a job in the table, since the result of findJob is dereferenced directly.
  tools::JobRecord record(const std::string& id) {
    std::lock_guard lock(table_->mutex());
    return *table_->findJob(id);
  }
  // Members are destroyed in reverse order, so the table goes before the directory it was created
  // in. Keep the directory declared first.
  TempDir temp_;
  std::unique_ptr<tools::JobTable> table_;
};

TEST_F(JobNoticeTable, TakesOnlyTheOwnersEndedAnnouncedJobsOnce) {
  const std::string other = spawn("true", kOther);
  const std::string silent = spawn("true", kOwner, false);
  // This job is left out of the wait below: it has to be still running when the notices are
  // collected.
  const std::string running = spawn("sleep 60");
  const std::string first = spawn("echo hi");
  const std::string second = spawn("printf abcde >&2; exit 3");
  for (const std::string& id : {other, silent, first, second}) waitForEnd(id);

  auto notices = collectJobNotices(*table_, kOwner);
  ASSERT_THAT(notices, IsOk());
  // Each of the other three jobs fails exactly one condition: one has another owner, one does not
  // announce its end, and one is still running.
  ASSERT_EQ(notices->size(), 2u);
  // The positions follow the table's order, here the order of starting, and not which of the two
  // jobs ended first.
  const JobNotice& a = (*notices)[0];
  EXPECT_EQ(a.id, first);
  EXPECT_EQ(a.command, "echo hi");
  EXPECT_EQ(a.status, JobStatus::Exited);
  EXPECT_TRUE(a.exitCodePresent);
  EXPECT_EQ(a.exitCode, 0);
  EXPECT_TRUE(a.endedMsPresent);
  // The two letters and the newline that echo adds make 3 bytes. The printf of the second job adds
  // no newline, so its stderr holds 5.
  EXPECT_EQ(a.stdoutUnread, 3u);
  EXPECT_EQ(a.stderrUnread, 0u);
  const JobNotice& b = (*notices)[1];
  EXPECT_EQ(b.id, second);
  EXPECT_EQ(b.exitCode, 3);
  EXPECT_EQ(b.stdoutUnread, 0u);
  EXPECT_EQ(b.stderrUnread, 5u);

  EXPECT_TRUE(record(first).exitReported);
  EXPECT_TRUE(record(second).exitReported);
  EXPECT_FALSE(record(other).exitReported);
  EXPECT_FALSE(record(silent).exitReported);
  EXPECT_FALSE(record(running).exitReported);
  // The first collection marked both jobs, so a second one for the same owner finds nothing.
  EXPECT_THAT(collectJobNotices(*table_, kOwner), IsOkAndHolds(::testing::IsEmpty()));

  // The other owner's job is still there for its own run.
  auto theirs = collectJobNotices(*table_, kOther);
  ASSERT_THAT(theirs, IsOk());
  ASSERT_EQ(theirs->size(), 1u);
  EXPECT_EQ((*theirs)[0].id, other);
}

TEST_F(JobNoticeTable, UnreadBytesFollowTheCursorAndAMissingFileIsZero) {
  const std::string id = spawn("printf 0123456789");
  waitForEnd(id);
  {
    // The inner scope gives the lock back before collectJobNotices takes the same mutex.
    std::lock_guard lock(table_->mutex());
    tools::JobRecord* r = table_->findJob(id);
    // The job wrote 10 bytes, so a cursor of 4 leaves 6 unread. The stderr path is pointed at a
    // name that does not exist, which makes the open fail and the count 0 without failing the
    // collection.
    r->stdoutCursor = 4;
    r->stderrPath = temp_.path() + "/gone.err";
  }
  auto notices = collectJobNotices(*table_, kOwner);
  ASSERT_THAT(notices, IsOk());
  ASSERT_EQ(notices->size(), 1u);
  EXPECT_EQ((*notices)[0].stdoutUnread, 6u);
  EXPECT_EQ((*notices)[0].stderrUnread, 0u);
}

TEST_F(JobNoticeTable, AJobAToolAlreadyReportedIsNotAnnounced) {
  const std::string id = spawn("true");
  waitForEnd(id);
  {
    std::lock_guard lock(table_->mutex());
    // Setting the flag by hand stands in for a tool that has already told the model about the end.
    table_->findJob(id)->exitReported = true;
  }
  EXPECT_THAT(collectJobNotices(*table_, kOwner), IsOkAndHolds(::testing::IsEmpty()));
}

TEST_F(JobNoticeTable, KilledJobIsAnnouncedAsKilledWithTheWholeCommand) {
  // The part after the number sign is a shell comment, so the job is a plain sleep with a command
  // line of 211 characters. It holds nothing that needs escaping and must come back uncut.
  const std::string longCommand = "sleep 60 # " + std::string(200, 'x');
  const std::string id = spawn(longCommand);
  ASSERT_THAT(tools::killJob(*table_, id), IsOk());
  auto notices = collectJobNotices(*table_, kOwner);
  ASSERT_THAT(notices, IsOk());
  ASSERT_EQ(notices->size(), 1u);
  EXPECT_EQ((*notices)[0].status, JobStatus::Killed);
  EXPECT_FALSE((*notices)[0].exitCodePresent);
  EXPECT_EQ((*notices)[0].command, longCommand);
  // The expected text stops before the duration, which depends on how fast the machine is.
  EXPECT_THAT(renderJobNotifications(*notices),
              HasSubstr("<status>killed</status>\n<summary>Background job `" + longCommand +
                        "` was killed after "));
}

// ---- Delivery, in a child whose log is read ----

TEST_F(JobNoticeTable, DISABLED_DeliveryChild) {
  // The scenario name comes from the parent test, so this test fails if it is run without one.
  ASSERT_NE(support::testing_logs::loggerScenario(), nullptr);
  const std::string scenario = support::testing_logs::loggerScenario();
  providers::Transcript transcript;
  // Covers the two silent returns: a null table, and a table whose only job belongs to another
  // owner. The parent checks that neither wrote a log line.
  if (scenario == "none") {
    deliverJobNotifications(transcript, nullptr, kOwner, 1);
    const std::string id = spawn("true");
    waitForEnd(id);
    deliverJobNotifications(transcript, table_.get(), kOther, 1);
    EXPECT_TRUE(transcript.messages.empty());
    return;
  }
  const std::string a = spawn("echo hi");
  const std::string b = spawn("true");
  waitForEnd(a);
  waitForEnd(b);
  // The parent looks for turn=2 in the log, so this number and that text belong together.
  deliverJobNotifications(transcript, table_.get(), kOwner, 2);
  ASSERT_EQ(transcript.messages.size(), 1u);
  ASSERT_EQ(transcript.messages[0].blocks.size(), 1u);
  EXPECT_FALSE(transcript.messages[0].assistant);
  const std::string& text = transcript.messages[0].blocks[0].first;
  // "0s" unless the machine took a second to see the job end.
  const tools::JobRecord ended = record(a);
  // The expected duration is computed from the job's recorded times, so a slow machine changes
  // both sides alike.
  JobNotice span;
  span.startedMs = ended.startedMs;
  span.endedMs = ended.endedMs;
  span.endedMsPresent = true;
  // The match runs on into the second block's id, which also pins down the order of the blocks and
  // the blank line between them.
  EXPECT_THAT(text, HasSubstr("<task-notification>\n<task-id>" + a +
                              "</task-id>\n<status>exited</status>\n<exit-code>0</exit-code>\n"
                              "<summary>Background job `echo hi` exited after " +
                              noticeDuration(span) + ". Unread output: "
                              "stdout 3 bytes, stderr 0 bytes. Read it with BashOutput(job_id=\"" +
                              a + "\"); do not re-run the command.</summary>\n"
                              "</task-notification>\n\n<task-notification>\n<task-id>" + b));
  deliverJobNotifications(transcript, table_.get(), kOwner, 3);
  EXPECT_EQ(transcript.messages.size(), 1u);
  // Goes to stderr, where the log is read too, so that the parent learns ids it cannot know in
  // advance.
  std::fprintf(stderr, "ids %s,%s\n", a.c_str(), b.c_str());
}

TEST_F(JobNoticeTable, EachDeliveredNoticeIsAnnouncedWithItsOwnBlockAndCall) {
  // Unlike the fixture's spawn, this passes a call id, which must travel through the job record
  // into the notice.
  const auto spawnFor = [&](std::string_view command, std::string_view callId) {
    auto job = tools::spawnShellJob(*table_, tools::SpawnJobOptions{.command = command,
                                                                    .cwd = {},
                                                                    .deleteCapturesWhenDone = false,
                                                                    .ownerKey = kOwner,
                                                                    .notifyOnExit = true,
                                                                    .callId = callId});
    EXPECT_TRUE(job.has_value());
    return job ? job->id : std::string();
  };
  const std::string a = spawnFor("echo hi", "toolu_a");
  const std::string b = spawnFor("true", "");
  waitForEnd(a);
  waitForEnd(b);
  std::vector<std::pair<std::string, std::string>> seen;
  // The block is a view of a string rendered for this one call, so it has to be copied to be
  // looked at later.
  const JobNoticeAnnouncer announce = [&](const JobNotice& notice, std::string_view block) {
    seen.emplace_back(notice.callId, std::string(block));
  };
  providers::Transcript transcript;
  deliverJobNotifications(transcript, table_.get(), kOwner, 2, announce);
  ASSERT_EQ(transcript.messages.size(), 1u);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "toolu_a");
  EXPECT_EQ(seen[1].first, "");
  EXPECT_THAT(seen[0].second, HasSubstr("<task-id>" + a + "</task-id>"));
  EXPECT_THAT(seen[1].second, HasSubstr("<task-id>" + b + "</task-id>"));
  // What the model got is exactly the announced blocks.
  EXPECT_EQ(transcript.messages[0].blocks[0].first, seen[0].second + "\n\n" + seen[1].second);
  // Nothing is delivered twice, so nothing is announced twice.
  deliverJobNotifications(transcript, table_.get(), kOwner, 3, announce);
  EXPECT_EQ(seen.size(), 2u);
}

TEST(JobNoticeDelivery, OneMessageOneLogLineAndNeverAgain) {
  const auto child = support::testing_logs::runLoggerScenario(
      "JobNoticeTable.DISABLED_DeliveryChild", "two", {"QUARNIKS_LOG=info"});
  // The search result is asserted first, because adding 4 to npos would wrap and cut the ids from
  // the wrong place.
  const std::size_t at = child.err.find("ids ");
  ASSERT_NE(at, std::string::npos) << child.err;
  // Two ids of twelve characters and the comma between them make 25.
  const std::string ids = child.err.substr(at + 4, 25);
  EXPECT_THAT(child.err, HasSubstr("job notification delivered ids=" + ids + " turn=2"));
  EXPECT_EQ(support::testing_logs::countOccurrences(child.err, "job notification delivered"), 1);
  EXPECT_EQ(support::testing_logs::countOccurrences(child.err, "job notification skipped"), 0);
}

TEST(JobNoticeDelivery, NoTableOrNoNoticeIsSilent) {
  // The debug level lets lines quieter than info through as well, and the searched text is the
  // start shared by the delivered, skipped and not-shown messages.
  const auto child = support::testing_logs::runLoggerScenario(
      "JobNoticeTable.DISABLED_DeliveryChild", "none", {"QUARNIKS_LOG=debug"});
  EXPECT_EQ(support::testing_logs::countOccurrences(child.err, "job notification"), 0);
}

// ---- At the turn boundary of a real run ----

// Turn 1 starts `echo hi` in the background through the Bash tool and then, in the foreground,
// waits until that shell has ended (gone or a zombie); turn 2's boundary announces it, turn 3's
// does not.
class JobNoticeRun : public testing_loop::LoopRun {
 protected:
  static void SetUpTestSuite() { tools::installShellToolHandlers(); }
  void SetUp() override {
    LoopRun::SetUp();
    auto made = tools::JobTable::createInForTesting(jobs_.path());
    ASSERT_TRUE(made.has_value());
    table_ = std::move(*made);
    // The mode is held by pointer, so the value it points to is a member of the fixture and
    // outlives the run.
    permissions_.mode = &bypass_;
    options_.toolContext.jobTable = table_.get();
    // The continuation scenario starts its job under this same key; with a different one the
    // boundary would not find the job.
    options_.toolContext.ownerKey = kOwner;
  }
  TempDir jobs_;
  std::unique_ptr<tools::JobTable> table_;
  std::atomic<std::uint8_t> bypass_{
      static_cast<std::uint8_t>(tools::PermissionMode::BypassPermissions)};
};

TEST_F(JobNoticeRun, DISABLED_BoundaryChild) {
  ASSERT_NE(support::testing_logs::loggerScenario(), nullptr);
  if (std::string_view(support::testing_logs::loggerScenario()) == "continuation") {
    // A job killed while turn 1 streams a reply cut at max tokens: the boundary after the
    // continuation leaves the queue alone but still announces the job.
    auto job = tools::spawnShellJob(*table_, tools::SpawnJobOptions{.command = "sleep 60",
                                                                    .cwd = {},
                                                                    .deleteCapturesWhenDone = false,
                                                                    .ownerKey = kOwner,
                                                                    .notifyOnExit = true});
    ASSERT_TRUE(job.has_value());
    const std::string id = job->id;
    sink_.install(options_);
    // The kill happens while the first reply is being emitted, so the job has ended before the
    // next boundary. Every later event calls killJob again, which is why its result is dropped.
    sink_.onEmit = [this, id](const StreamSinkEvent&) { (void)tools::killJob(*table_, id); };
    queue_.pushMessage("typed meanwhile");
    // The first reply stops at max_tokens, which makes the run ask for a continuation; the second
    // one ends it.
    enqueue(testing_loop::Reply().text("cut").stop("max_tokens"));
    enqueue(testing_loop::Reply().text("done"));
    auto outcome = run();
    ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
    std::size_t killed = 0;
    for (const providers::TranscriptMessage& m : transcript_.messages) {
      for (const providers::ContentBlock& b : m.blocks) {
        // The prefix goes straight from the status to the summary, so a killed job with an
        // exit-code line would not be counted.
        if (b.first.starts_with("<task-notification>\n<task-id>" + id +
                                "</task-id>\n<status>killed</status>\n<summary>")) {
          ++killed;
        }
      }
    }
    EXPECT_EQ(killed, 1u);
    std::fprintf(stderr, "job id %s\n", id.c_str());
    return;
  }
  // The pattern is split so the waiting shell's own command line does not match it.
  const std::string waitForEnd =
      "while for f in $(grep -l -a 'echo h''i' /proc/[0-9]*/cmdline 2>/dev/null); do "
      "s=$(cut -d' ' -f3 ${f%/cmdline}/stat 2>/dev/null); "
      "[ -n \"$s\" ] && [ \"$s\" != Z ] && echo running; done | grep -q running; "
      "do sleep 0.01; done";
  // The inner shell loop prints a word for each matching process whose state is not Z, and the
  // outer loop sleeps 10 ms and tries again until none is printed. Because this call follows the
  // background one in the same reply, the job has ended before turn 1 is over.
  enqueue(testing_loop::Reply()
              .tool("toolu_bg", "Bash", R"({"command":"echo hi","run_in_background":true})")
              .tool("toolu_wait", "Bash",
                    "{\"command\":" + testing_loop::Reply::quoted(waitForEnd) + "}"));
  // This call does no work that matters; it gives the run a third turn, and so one more boundary
  // at which the job must not be announced again.
  enqueue(testing_loop::Reply().tool("toolu_true", "Bash", R"({"command":"true"})"));
  enqueue(testing_loop::Reply().text("done"));
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << errorName(outcome.error());
  EXPECT_EQ(outcome->stopReason, run::StopReason::EndTurn);

  std::string id;
  {
    // The id is made up when the job starts, so it is looked up by the command. The lock is held
    // while the table's list is walked.
    std::lock_guard lock(table_->mutex());
    for (const tools::JobRecord& r : table_->jobsLocked()) {
      if (r.command == "echo hi") id = r.id;
    }
  }
  // If no job had that command, the id would be empty and the test would stop here instead of
  // searching for a text without it.
  ASSERT_EQ(id.size(), tools::kJobIdLength);
  std::size_t announced = 0;
  std::size_t where = 0;
  for (std::size_t i = 0; i < transcript_.messages.size(); ++i) {
    for (const providers::ContentBlock& b : transcript_.messages[i].blocks) {
      if (b.kind == providers::BlockKind::Text && b.first.starts_with("<task-notification>")) {
        ++announced;
        where = i;
        EXPECT_THAT(b.first,
                    HasSubstr("<task-notification>\n<task-id>" + id +
                              "</task-id>\n<status>exited</status>\n<exit-code>0</exit-code>\n"
                              "<summary>Background job `echo hi` exited after "));
        EXPECT_THAT(b.first, HasSubstr(". Unread output: stdout 3 bytes, stderr 0 bytes. Read it "
                                       "with BashOutput(job_id=\"" + id + "\"); do not re-run "
                                       "the command.</summary>\n</task-notification>"));
      }
    }
  }
  EXPECT_EQ(announced, 1u);
  // After the first reply and its results, before the second request.
  EXPECT_EQ(where, 3u);
  EXPECT_FALSE(transcript_.messages[where].assistant);
  const std::vector<std::string> sent = bodies();
  // Three replies mean three requests. The first was sent before any job existed, and the second
  // is the earliest that can carry the notice.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_THAT(sent[0], ::testing::Not(HasSubstr("task-notification")));
  EXPECT_THAT(sent[1], HasSubstr("<task-notification>"));
  std::fprintf(stderr, "job id %s\n", id.c_str());
}

TEST(JobNoticeRunLogs, EndedJobIsAnnouncedAtTheNextBoundaryOnly) {
  const auto child = support::testing_logs::runLoggerScenario(
      "JobNoticeRun.DISABLED_BoundaryChild", "boundary", {"QUARNIKS_LOG=info"});
  const std::size_t at = child.err.find("job id ");
  ASSERT_NE(at, std::string::npos) << child.err;
  const std::string id = child.err.substr(at + 7, tools::kJobIdLength);
  // Turn 2 is the first boundary after the job ended. The count below shows that turn 3 stayed
  // quiet.
  EXPECT_THAT(child.err, HasSubstr("job notification delivered ids=" + id + " turn=2"));
  EXPECT_EQ(support::testing_logs::countOccurrences(child.err, "job notification delivered"), 1);
}

TEST(JobNoticeRunLogs, BoundaryAfterAContinuationStillAnnounces) {
  const auto child = support::testing_logs::runLoggerScenario(
      "JobNoticeRun.DISABLED_BoundaryChild", "continuation", {"QUARNIKS_LOG=info"});
  const std::size_t at = child.err.find("job id ");
  ASSERT_NE(at, std::string::npos) << child.err;
  const std::string id = child.err.substr(at + 7, tools::kJobIdLength);
  // The boundary before the continuation counts as turn 2 as well, so a cut reply does not put off
  // the news of the killed job.
  EXPECT_THAT(child.err, HasSubstr("job notification delivered ids=" + id + " turn=2"));
  EXPECT_EQ(support::testing_logs::countOccurrences(child.err, "job notification delivered"), 1);
}

}  // namespace
}  // namespace engine::loop
