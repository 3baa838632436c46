/*
 * Runs the BashOutput handler against real shell jobs, then checks its building blocks (guard
 * schedule, channel reader, pattern search, writers) on their own. A fixture test spawns a command
 * into a job table, often waits until its capture files hold enough bytes or the job has ended,
 * and then calls the handler with JSON arguments. The answer is parsed and compared field by
 * field, while the job's record is read under the table lock to see what the call left behind.
 * Cursors and the low-yield count persist in that record, so the order of calls within a test
 * matters. Commands ending in a long sleep keep the job running, so that something other than its
 * exit has to end the wait.
 */
#include "engine/tools/shell/bash_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/clock.h"
#include "engine/support/file_io.h"
#include "engine/tools/core/tool_context.h"
#include "engine/tools/shell/bash_tool.h"
#include "engine/tools/shell/job_wait_test.h"
#include "engine/tools/shell/shell_launcher.h"
#include "platform/json/parse.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using testing_support::ErrorIs;
using testing_support::TempDir;
using ::testing::HasSubstr;
namespace json = platform::json;

// Owner of the context and, by default, of spawned jobs. JobLookupErrors spawns under a different
// key to get a job this context may not see.
constexpr OwnerKey kOwner = {7, 7, 7};

// How long a wait for an event may take before the test calls it a hang. Only a fault reaches
// it: on a loaded machine an event may come late, but it comes.
constexpr auto kHangBound = std::chrono::minutes(2);

// Gives each test its own table, directory and context. The context holds plain pointers into the
// fixture's other members, so those must stay in place for as long as a call can run.
class BashOutputTest : public ::testing::Test {
 protected:
  // The table check has to come first, because the result is moved from right after it. The budget
  // of 25000 is the default here; tests about sharing or backlog lower it before they call.
  void SetUp() override {
    auto made = JobTable::createInForTesting(temp_.path());
    ASSERT_TRUE(made.has_value());
    table_ = std::move(*made);
    context_.jobTable = table_.get();
    context_.ownerKey = kOwner;
    context_.resultBudgetBytes = 25000;
    context_.errorDetail = &detail_;
    context_.abortFlag = &abort_;
  }

  // Starts a background job and returns its id. A failed spawn is recorded as a test failure and
  // gives an empty id, so the test goes on and its later lookups fail too. Captures are kept after
  // the job ends, since many tests read them only then.
  std::string spawn(std::string_view command, OwnerKey owner = kOwner) {
    auto job = spawnShellJob(*table_, SpawnJobOptions{.command = command,
                                                      .cwd = {},
                                                      .deleteCapturesWhenDone = false,
                                                      .ownerKey = owner,
                                                      .notifyOnExit = true});
    EXPECT_TRUE(job.has_value()) << (job ? "" : errorName(job.error()));
    return job ? job->id : std::string();
  }

  // Reaps before the lookup, so a job that has just ended does not still show as running. The
  // record is copied while the lock is held, which lets callers inspect it without the lock. An
  // unknown id gives a default-constructed record and not an error.
  JobRecord record(const std::string& id) {
    std::lock_guard lock(table_->mutex());
    reapBackgroundJobs(*table_);
    const JobRecord* r = table_->findJob(id);
    return r != nullptr ? *r : JobRecord{};
  }

  void waitForEnd(const std::string& id) { testing_jobs::waitForJobEnd(*table_, id); }

  // Waits until the job's stdout holds at least n bytes.
  void waitForBytes(const std::string& id, std::size_t n) { waitForFile(record(id).stdoutPath, n); }

  // Polls the file's size every 10 ms. Reaching the hang bound raises no failure here; the
  // caller's own checks then fail on the missing output. With n = 0 it returns at once.
  static void waitForFile(const std::string& path, std::size_t n) {
    for (const auto until = std::chrono::steady_clock::now() + kHangBound;
         TempDir::read(path).size() < n && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Makes one call that is expected to succeed. The extra text is pasted in after the id, so it
  // must be raw JSON members starting with a comma. The unparsed answer stays in last_ for checks
  // on key order and for failure messages; a failed call leaves "{}" there, so that later lookups
  // find no keys.
  json::Value call(std::string_view id, std::string_view extra = "") {
    const auto out = bashOutputTool(context_, fmt::format(R"({{"job_id":"{}"{}}})", id, extra));
    EXPECT_TRUE(out.has_value()) << (out ? "" : errorName(out.error())) << " " << detail_;
    last_ = out ? *out : "{}";
    auto doc = json::parse(last_);
    EXPECT_TRUE(doc.has_value()) << last_;
    return doc ? std::move(*doc) : json::Value::object();
  }

  static std::string str(const json::Value& doc, std::string_view key) {
    const auto* v = doc.find(key);
    return v != nullptr && v->asString() ? std::string(*v->asString()) : std::string("<none>");
  }
  // The odd negative fallback matches no number the tests expect, so a missing or non-integer key
  // cannot pass as a real 0.
  static std::int64_t num(const json::Value& doc, std::string_view key) {
    const auto* v = doc.find(key);
    return v != nullptr && v->asInt64() ? *v->asInt64() : -12345;
  }

  // Declared first and so destroyed last: the table, which was created inside this directory, is
  // gone before the directory object is.
  TempDir temp_;
  std::unique_ptr<JobTable> table_;
  ToolContext context_;
  std::string detail_;
  support::AbortFlag abort_{0};
  std::string last_;
};

// The default wait of 30 s outlasts the job, so the call ends on exit. "done" plus its newline is
// 5 bytes, hence the offset and stored cursor of 5. The lower bound on waited_ms is only half the
// sleep, because the job is already running when the call starts.
TEST_F(BashOutputTest, WaitsForBackgroundJobToExit) {
  const std::string id = spawn("sleep 1; echo done");
  const auto doc = call(id);
  EXPECT_EQ(str(doc, "status"), "exited");
  EXPECT_EQ(num(doc, "exit_code"), 0);
  EXPECT_EQ(str(doc, "stdout"), "done\n");
  EXPECT_EQ(str(doc, "stdout_encoding"), "utf-8");
  EXPECT_EQ(num(doc, "stdout_next_offset"), 5);
  EXPECT_EQ(str(doc, "stderr"), "");
  EXPECT_EQ(str(doc, "returned_on"), "exit");
  EXPECT_GE(num(doc, "waited_ms"), 500);
  const JobRecord r = record(id);
  EXPECT_TRUE(r.exitReported);
  EXPECT_EQ(r.stdoutCursor, 5U);
  EXPECT_EQ(r.lowYieldPolls, 0);
}

// The command must outlast the foreground threshold to be moved to the background, yet end within
// the default 30 s wait of the call that follows. The job id comes from the foreground result, so
// this also checks that the two tools agree on it.
TEST_F(BashOutputTest, AutoBackgroundedCommandThenExit) {
  // The Bash foreground run moves the command to the background at its threshold.
  ToolOutcome outcome;
  const auto result = runShellForeground(
      *table_,
      ForegroundOptions{.command = "sleep 17; echo done", .timeoutMs = 120000, .abortFlag = &abort_,
                        .cwd = {}, .stateRoot = {}, .autoBackgroundAllowed = true,
                        .resultBudget = 25000, .counters = nullptr, .ownerKey = kOwner},
      outcome);
  ASSERT_TRUE(result.has_value()) << errorName(result.error());
  EXPECT_THAT(*result, HasSubstr("auto_backgrounded"));
  auto parsed = json::parse(*result);
  ASSERT_TRUE(parsed.has_value());
  const std::string id = str(*parsed, "job_id");
  ASSERT_EQ(id.size(), kJobIdLength) << *result;
  const auto doc = call(id);
  EXPECT_EQ(str(doc, "status"), "exited");
  EXPECT_EQ(num(doc, "exit_code"), 0);
  EXPECT_EQ(str(doc, "stdout"), "done\n");
  EXPECT_EQ(str(doc, "returned_on"), "exit");
}

// A call with wait_ms 0 must not count as a poll, even though its 3 bytes are far below the
// low-yield limit.
TEST_F(BashOutputTest, SnapshotLeavesGuardAlone) {
  const std::string id = spawn("echo hi; sleep 30");
  waitForBytes(id, 3);
  {
    std::lock_guard lock(table_->mutex());
    JobRecord* r = table_->findJob(id);
    // Sets the count one short of the threshold of 3, with a fresh time, so a snapshot that
    // wrongly counted would show up as 3. The write happens under the lock because the table's
    // record itself is changed, not a copy.
    r->lowYieldPolls = 2;
    r->lastPollMs = support::nowMonotonicMs();
  }
  const auto doc = call(id, R"(,"wait_ms":0)");
  EXPECT_EQ(str(doc, "status"), "running");
  EXPECT_EQ(doc.find("exit_code"), nullptr);
  EXPECT_EQ(str(doc, "returned_on"), "snapshot");
  EXPECT_EQ(num(doc, "waited_ms"), 0);
  EXPECT_EQ(str(doc, "stdout"), "hi\n");
  EXPECT_EQ(record(id).lowYieldPolls, 2);
}

// Asks for the longest allowed wait on a job that has already ended: waited_ms 0 shows that no
// wait was started, and the exit is still marked as reported.
TEST_F(BashOutputTest, ExitedJobReturnsAtOnce) {
  const std::string id = spawn("echo out; echo err >&2; exit 3");
  waitForEnd(id);
  const auto doc = call(id, R"(,"wait_ms":600000)");
  EXPECT_EQ(last_.substr(0, 50), fmt::format(R"({{"job_id":"{}","status":"exited","exit_code":3,)", id).substr(0, 50));
  EXPECT_EQ(str(doc, "returned_on"), "exit");
  EXPECT_EQ(num(doc, "waited_ms"), 0);
  EXPECT_EQ(str(doc, "stderr"), "err\n");
  EXPECT_TRUE(record(id).exitReported);
}

// Compares the whole text, as a parsed document would not show key order. Totals and offsets count
// bytes in the capture file, not in the answer: a"b is 3 bytes although its escaped form takes 4
// characters.
TEST_F(BashOutputTest, KeyOrderOfAWholeAnswer) {
  const std::string id = spawn("printf 'a\"b'");
  waitForEnd(id);
  (void)call(id);
  EXPECT_EQ(last_, fmt::format(R"({{"job_id":"{}","status":"exited","exit_code":0,)"
                               R"("stdout":"a\"b","stdout_encoding":"utf-8","stdout_total_bytes":3,)"
                               R"("stdout_next_offset":3,"stdout_truncated":false,)"
                               R"("stderr":"","stderr_encoding":"utf-8","stderr_total_bytes":0,)"
                               R"("stderr_next_offset":0,"stderr_truncated":false,)"
                               R"("waited_ms":0,"returned_on":"exit"}})",
                               id));
}

// A flag may be a boolean or the string "false". With both channels off, all their keys vanish
// from the answer, not just the text.
TEST_F(BashOutputTest, StatusOnlyCall) {
  const std::string id = spawn("true");
  waitForEnd(id);
  (void)call(id, R"(,"stdout":false,"stderr":"false")");
  EXPECT_EQ(last_, fmt::format(R"({{"job_id":"{}","status":"exited","exit_code":0,"waited_ms":0,)"
                               R"("returned_on":"exit"}})", id));
  // Without a channel there is nothing to watch, so the output mode is refused even though the job
  // exists and has ended.
  EXPECT_THAT(bashOutputTool(context_, fmt::format(R"({{"job_id":"{}","stdout":false,)"
                                                   R"("stderr":false,"until":"output"}})", id)),
              ErrorIs(Error::InvalidUntil));
  EXPECT_EQ(detail_, "BashOutput until output/quiet needs stdout or stderr to watch");
}

// The 6 bytes are in the file before the call starts, so "new output" here means unread by cursor,
// not written during the wait.
TEST_F(BashOutputTest, UntilOutputReturnsOnUnreadBytes) {
  const std::string id = spawn("echo ready; sleep 30");
  waitForBytes(id, 6);
  const auto doc = call(id, R"(,"until":"output")");
  EXPECT_EQ(str(doc, "returned_on"), "output");
  EXPECT_EQ(str(doc, "stdout"), "ready\n");
  EXPECT_EQ(str(doc, "status"), "running");  // the wait ended before the job did
}

// The stored cursor goes 0, 4, 8 over the first two calls. An explicit since_byte of 1, given as a
// digit string, overrides it, and reading 2 bytes leaves it at 3. Offset 11 lies past the 10-byte
// file, so that call fails and the cursor stays at 3.
TEST_F(BashOutputTest, CursorsResumeAndSinceByteChecked) {
  const std::string id = spawn("printf 0123456789");
  waitForEnd(id);
  auto doc = call(id, R"(,"max_bytes":4)");
  EXPECT_EQ(str(doc, "stdout"), "0123");
  EXPECT_EQ(doc.find("stdout_truncated")->asBool(), true);
  doc = call(id, R"(,"max_bytes":4)");
  EXPECT_EQ(str(doc, "stdout"), "4567");
  doc = call(id, R"(,"stdout_since_byte":"1","max_bytes":2)");
  EXPECT_EQ(str(doc, "stdout"), "12");
  EXPECT_THAT(bashOutputTool(context_, fmt::format(R"({{"job_id":"{}","stdout_since_byte":11}})", id)),
              ErrorIs(Error::InvalidSinceByte));
  EXPECT_EQ(detail_, "BashOutput stdout_since_byte is outside the spool");
  EXPECT_EQ(record(id).stdoutCursor, 3U);
}

// Byte 0xFF never occurs in UTF-8, so the channel is sent as base64, where 3 bytes cost 4
// characters. The allowance is 8192 - 512 = 7680 characters, which carries 7680 / 4 * 3 = 5760
// bytes. With stderr off, stdout may use all of it.
TEST_F(BashOutputTest, InvalidUtf8IsBase64WithinAllowance) {
  context_.resultBudgetBytes = 8192;
  const std::string id = spawn("head -c 20000 /dev/zero | tr '\\0' '\\377'");
  waitForEnd(id);
  const auto doc = call(id, R"(,"stderr":false)");
  EXPECT_EQ(str(doc, "stdout_encoding"), "base64");
  const std::int64_t allowance = 8192 - 512;
  EXPECT_EQ(num(doc, "stdout_next_offset"), allowance / 4 * 3);
  EXPECT_EQ(str(doc, "stdout").size(), static_cast<std::size_t>(allowance));
}

// Both channels want more than half of the 2000, so each gets 1000. In the second call stdout has
// only 5000 - 4900 = 100 bytes left, and the 1900 it does not need go to stderr, moving that
// cursor from 1000 to 2900.
TEST_F(BashOutputTest, ChannelsShareTheAllowance) {
  context_.resultBudgetBytes = 2512;  // allowance 2000
  const std::string id = spawn("head -c 5000 /dev/zero | tr '\\0' o; head -c 5000 /dev/zero | tr '\\0' e >&2");
  waitForEnd(id);
  auto doc = call(id);
  EXPECT_EQ(num(doc, "stdout_next_offset"), 1000);
  EXPECT_EQ(num(doc, "stderr_next_offset"), 1000);
  // stdout needs little: stderr gets the rest.
  doc = call(id, R"(,"stdout_since_byte":4900)");
  EXPECT_EQ(num(doc, "stdout_next_offset"), 5000);
  EXPECT_EQ(num(doc, "stderr_next_offset"), 1000 + 1900);
}

// The job prints 10 bytes about every 0.4 s, so each output poll returns far fewer than 255 bytes
// and adds one to the count.
TEST_F(BashOutputTest, PollGuardEngagesAfterThreeLowYieldPolls) {
  const std::string id = spawn(
      "for i in 1 2 3 4 5 6; do printf 0123456789; sleep 0.4; done; sleep 1; echo end");
  for (int poll = 0; poll < 3; ++poll) {
    const auto doc = call(id, R"(,"until":"output")");
    ASSERT_EQ(str(doc, "returned_on"), "output") << last_;
    EXPECT_EQ(doc.find("poll_guard"), nullptr);
  }
  EXPECT_EQ(record(id).lowYieldPolls, 3);
  // With the count at 3 the guard turns this request into a wait for exit of at least 30 s, and
  // the answer says so in poll_guard. The job ends within a few seconds, which ends the wait early
  // and sets the count back to 0.
  const auto doc = call(id, R"(,"until":"output")");
  const auto* guard = doc.find("poll_guard");
  ASSERT_NE(guard, nullptr) << last_;
  EXPECT_EQ(num(*guard, "low_yield_polls"), 3);
  EXPECT_EQ(str(*guard, "until"), "exit");
  EXPECT_EQ(num(*guard, "min_wait_ms"), 30000);
  EXPECT_EQ(str(doc, "returned_on"), "exit");
  EXPECT_EQ(record(id).lowYieldPolls, 0);
}

// The pattern covers offsets 16380 to 16385, so a 16384-byte chunk ends after its fourth letter.
// Giving a pattern without until selects the pattern mode. The max_bytes of 10 limits the returned
// text, not the search, so the match is reported far beyond it.
TEST_F(BashOutputTest, PatternAcrossChunkBoundary) {
  const std::string id = spawn("head -c 16380 /dev/zero | tr '\\0' a; printf NEEDLE; sleep 30");
  const auto doc = call(id, R"(,"pattern":"NEEDLE","max_bytes":10)");
  EXPECT_EQ(str(doc, "returned_on"), "pattern") << last_;
  const auto* match = doc.find("pattern_match");
  ASSERT_NE(match, nullptr) << last_;
  EXPECT_EQ(str(*match, "channel"), "stdout");
  EXPECT_EQ(num(*match, "offset"), 16380);
}

// At the deadline the answer tells how far each searched channel was covered: all 3 bytes of
// stdout, and no entry for the channel that was turned off.
TEST_F(BashOutputTest, PatternNotFoundReportsSearchedTo) {
  const std::string id = spawn("printf abc; sleep 30");
  waitForBytes(id, 3);
  const auto doc = call(id, R"(,"until":"pattern","pattern":"zzz","wait_ms":300,"stderr":false)");
  EXPECT_EQ(str(doc, "returned_on"), "deadline");
  const auto* searched = doc.find("pattern_searched_to");
  ASSERT_NE(searched, nullptr) << last_;
  EXPECT_EQ(num(*searched, "stdout"), 3);
  EXPECT_EQ(searched->find("stderr"), nullptr);
}

// quiet_ms alone, even as a digit string, selects the quiet mode. The time bound sits below 500 to
// leave some slack.
TEST_F(BashOutputTest, QuietMsDigitsImplyQuietMode) {
  const std::string id = spawn("echo one; sleep 30");
  waitForBytes(id, 4);
  const auto doc = call(id, R"(,"quiet_ms":"500")");
  EXPECT_EQ(str(doc, "returned_on"), "quiet") << last_;
  EXPECT_GE(num(doc, "waited_ms"), 400);
}

// A wait that brings no bytes at all counts as a low-yield poll, so the count goes from 0 to 1.
TEST_F(BashOutputTest, DeadlineOnSilentJob) {
  const std::string id = spawn("sleep 30");
  const auto doc = call(id, R"(,"wait_ms":300)");
  EXPECT_EQ(str(doc, "returned_on"), "deadline");
  EXPECT_GE(num(doc, "waited_ms"), 300);
  EXPECT_EQ(record(id).lowYieldPolls, 1);
}

// The delay gives the call time to enter its wait before the flag goes up, since the flag is meant
// to interrupt a wait in progress.
TEST_F(BashOutputTest, AbortEndsWaitQuickly) {
  const std::string id = spawn("sleep 30");
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    abort_.store(support::kAbortBit);
  });
  const auto out = bashOutputTool(context_, fmt::format(R"({{"job_id":"{}"}})", id));
  // The thread must be joined before the checks, as destroying a joinable std::thread ends the
  // program.
  raiser.join();
  // The flag cut the wait: the job it waited for still runs. How soon is measured in
  // bench/bash_output_bench.cpp.
  EXPECT_THAT(out, ErrorIs(Error::Aborted));
  EXPECT_EQ(record(id).status, JobStatus::Running);
  // An aborted call returns no output, so the cursor must not have moved.
  EXPECT_EQ(record(id).stdoutCursor, 0U);
}

// Waiting on makes no sense once the unread output already fills what one answer can carry; such a
// wait ends with "backlog" while the job still runs.
TEST_F(BashOutputTest, AFullBacklogEndsTheWaitOfARunningJob) {
  context_.resultBudgetBytes = 2512;  // allowance 2000, and so a page of 2000 bytes per channel
  struct Case {
    const char* name;
    std::string_view command;
    std::string_view extra;
    std::size_t stdoutBytes;
    std::size_t stderrBytes;
    std::string_view returnedOn;
  };
  // The limit may be max_bytes (500 unread against 100) or the shared allowance: 1200 + 1200
  // exceeds 2000 although neither channel does alone. Size is measured after escaping, so 1000
  // control bytes at 6 characters each need 6000. The last case needs only 1000 of 2000 and runs
  // to its deadline.
  const Case cases[] = {
      {"one channel fills its page", "head -c 500 /dev/zero | tr '\\0' x", R"(,"max_bytes":100)",
       500, 0, "backlog"},
      {"in quiet mode too", "head -c 500 /dev/zero | tr '\\0' x",
       R"(,"max_bytes":100,"until":"quiet")", 500, 0, "backlog"},
      {"two channels fill the allowance together",
       "head -c 1200 /dev/zero | tr '\\0' o; head -c 1200 /dev/zero | tr '\\0' e >&2", "", 1200,
       1200, "backlog"},
      {"escapes fill the allowance", "head -c 1000 /dev/zero | tr '\\0' '\\001'", "", 1000, 0,
       "backlog"},
      {"a backlog that fits", "head -c 1000 /dev/zero | tr '\\0' x", R"(,"wait_ms":300)", 1000, 0,
       "deadline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = spawn(std::string(c.command) + "; sleep 30");
    // One copy of the record is enough, as only its file paths are used. Both files must be full
    // before the call, or the result would depend on how fast the shell writes.
    const JobRecord job = record(id);
    waitForFile(job.stdoutPath, c.stdoutBytes);
    waitForFile(job.stderrPath, c.stderrBytes);
    const auto doc = call(id, c.extra);
    EXPECT_EQ(str(doc, "returned_on"), c.returnedOn) << last_;
    EXPECT_EQ(str(doc, "status"), "running");
    // Ends the sleeping job now, so that the cases do not pile up running jobs in the shared
    // table.
    ASSERT_TRUE(killJob(*table_, id).has_value());
  }
}

// A job of another owner gives the same error as an id that does not exist, so the answer does not
// reveal it. A context without a table fails earlier, with JobsNotAvailable.
TEST_F(BashOutputTest, JobLookupErrors) {
  const std::string foreign = spawn("sleep 30", OwnerKey{1});
  EXPECT_THAT(bashOutputTool(context_, fmt::format(R"({{"job_id":"{}"}})", foreign)),
              ErrorIs(Error::JobNotFound));
  EXPECT_THAT(bashOutputTool(context_, R"({"job_id":"000000000000"})"), ErrorIs(Error::JobNotFound));
  ToolContext none;
  EXPECT_THAT(bashOutputTool(none, R"({"job_id":"000000000000"})"), ErrorIs(Error::JobsNotAvailable));
}

// Most inputs name job "x", which was never spawned. Getting the argument error and not
// JobNotFound shows that arguments are checked before the job is looked up.
TEST_F(BashOutputTest, ArgumentChecksInOrder) {
  struct Case {
    std::string_view input;
    Error want;
    std::string_view message;
  };
  // A null job_id counts as missing, while a number is the wrong type. Numeric limits are probed
  // one step outside the range: 600001, 0, 262145 and 199. The later rows combine options that are
  // valid alone but contradict each other, and the error names the option held to be at fault.
  const Case cases[] = {
      {R"({"job_id":"a","job_id":"b"})", Error::InvalidBashOutputArgs,
       "BashOutput arguments must be one JSON object with no duplicate keys"},
      {R"([1])", Error::InvalidBashOutputArgs,
       "BashOutput arguments must be one JSON object with no duplicate keys"},
      {R"({"job_id":null})", Error::MissingJobId, ""},
      {R"({"job_id":5})", Error::InvalidJobId, "BashOutput job_id must be a string"},
      {R"({"job_id":"x","stdout":"yes"})", Error::InvalidChannelFlag,
       "BashOutput stdout must be true or false"},
      {R"({"job_id":"x","stderr":1})", Error::InvalidChannelFlag,
       "BashOutput stderr must be true or false"},
      {R"({"job_id":"x","stderr_since_byte":-1})", Error::InvalidSinceByte,
       "BashOutput *_since_byte must be a non-negative integer"},
      {R"({"job_id":"x","wait_ms":600001})", Error::InvalidWaitMs,
       "BashOutput wait_ms must be an integer in 0..600000"},
      {R"({"job_id":"x","max_bytes":0})", Error::InvalidMaxBytes,
       "BashOutput max_bytes must be an integer in 1..262144"},
      {R"({"job_id":"x","max_bytes":262145})", Error::InvalidMaxBytes,
       "BashOutput max_bytes must be an integer in 1..262144"},
      {R"({"job_id":"x","until":"later"})", Error::InvalidUntil,
       "BashOutput until must be one of \"exit\", \"output\", \"quiet\", \"pattern\""},
      {R"({"job_id":"x","quiet_ms":199})", Error::InvalidQuietMs,
       "BashOutput quiet_ms must be in 200..600000"},
      {R"({"job_id":"x","pattern":""})", Error::InvalidPattern,
       "BashOutput pattern must be a non-empty string of at most 256 bytes"},
      {R"({"job_id":"x","quiet_ms":500,"pattern":"a"})", Error::InvalidUntil,
       "BashOutput takes quiet_ms or pattern, not both"},
      {R"({"job_id":"x","until":"exit","pattern":"a"})", Error::InvalidPattern,
       "BashOutput pattern only applies to until \"pattern\""},
      {R"({"job_id":"x","until":"output","quiet_ms":500})", Error::InvalidQuietMs,
       "BashOutput quiet_ms only applies to until \"quiet\""},
      {R"({"job_id":"x","until":"pattern"})", Error::InvalidPattern,
       "BashOutput until \"pattern\" needs a pattern"},
      {R"({"job_id":"x","pattern":"a","stdout":false,"stderr":false})", Error::InvalidPattern,
       "BashOutput pattern needs stdout or stderr to search"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Cleared for each case so that a message left by the previous one cannot satisfy the check;
    // the empty message of MissingJobId relies on this.
    detail_.clear();
    EXPECT_THAT(bashOutputTool(context_, c.input), ErrorIs(c.want));
    EXPECT_EQ(detail_, c.message);
  }
  // One byte over the 256-byte limit. The pattern also has to fit the search buffer, which is
  // sized as one chunk plus that limit.
  const std::string tooLong(257, 'p');
  EXPECT_THAT(bashOutputTool(context_, fmt::format(R"({{"job_id":"x","pattern":"{}"}})", tooLong)),
              ErrorIs(Error::InvalidPattern));
}

// The wait doubles from 30 s at count 3 and would reach 480 s at count 7, where the 300 s cap
// takes over. 255 is the largest count the type holds and must still give the cap.
TEST(PollGuardMinWait, ByCount) {
  EXPECT_EQ(pollGuardMinWaitMs(3), 30000U);
  EXPECT_EQ(pollGuardMinWaitMs(4), 60000U);
  EXPECT_EQ(pollGuardMinWaitMs(5), 120000U);
  EXPECT_EQ(pollGuardMinWaitMs(6), 240000U);
  EXPECT_EQ(pollGuardMinWaitMs(7), 300000U);
  EXPECT_EQ(pollGuardMinWaitMs(255), 300000U);
}

// Supplies real files to the functions that take a descriptor, without a job or a table.
class CaptureFileTest : public ::testing::Test {
 protected:
  // The fixture owns the descriptor and the caller only borrows it. A further call replaces it, so
  // a returned value must not be used after the next open().
  int open(std::string_view bytes) {
    fd_.reset(::open(dir_.write("capture", bytes).c_str(), O_RDONLY | O_CLOEXEC));
    return fd_.get();
  }
  TempDir dir_;
  support::UniqueFd fd_;
};

// With a cap of 4 the reader fetches 4 + 3 = 7 of the 8 bytes. The two-byte character sits at
// offsets 3 and 4, so keeping 4 bytes would split it and only 3 are kept.
TEST_F(CaptureFileTest, ReadChannelKeepsCharactersWhole) {
  // "é" straddles the cap of 4: the cut moves back before it.
  auto r = readChannel(open("abc\xC3\xA9xyz"), 0, 4);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->bytes, "abc");
  EXPECT_TRUE(r->text);
  EXPECT_EQ(r->readBytes, 7U);
  EXPECT_EQ(r->total, 8U);
  // A read window that ends inside a character is still text.
  r = readChannel(open("abcd\xE2\x82\xAC"), 0, 2);
  // The window is 5 bytes, "abcd" plus the first byte of a three-byte character. An incomplete
  // character at the window's end must not turn the channel into base64.
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->text);
  EXPECT_EQ(r->bytes, "ab");
  // Here the bad byte can never start a character, so the data is not text and is kept byte for
  // byte.
  r = readChannel(open("ab\xFF"), 0, 10);
  EXPECT_FALSE(r->text);
  EXPECT_EQ(r->bytes, "ab\xFF");
  // A negative descriptor stands for an empty capture, even when the cursor is beyond 0.
  r = readChannel(-1, 5, 10);
  EXPECT_EQ(r->bytes, "");
  EXPECT_EQ(r->total, 0U);
}

// The size passed in, not the file's real size, limits a pass, so one finished file can play the
// part of a growing one.
TEST_F(CaptureFileTest, PatternSearchAcrossChunksAndPasses) {
  std::string text(kSearchChunk - 2, 'a');
  text += "NEEDLE";
  PatternSearch search("NEEDLE", 0);
  const int fd = open(text);
  // This pass ends after "NE". The search keeps the last 5 bytes, one less than the pattern, so
  // the next pass can join them with "EDLE" and report the match where it began, at 16382.
  auto found = search.pass(fd, kSearchChunk);  // stops inside the pattern
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::nullopt);
  found = search.pass(fd, text.size());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::optional<std::uint64_t>(kSearchChunk - 2));
}

// The file is 100000 bytes longer than one pass may read. The first pass stops at exactly 8 MiB
// and says so, which tells the caller that unsearched output remains; the second covers the rest
// and clears the flag.
TEST_F(CaptureFileTest, PatternPassReadsAtMostEightMiB) {
  const std::string text(kSearchPassBytes + 100000, 'x');
  PatternSearch search("needle", 0);
  const int fd = open(text);
  auto found = search.pass(fd, text.size());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, std::nullopt);
  EXPECT_TRUE(search.stoppedShort());
  EXPECT_EQ(search.searchedTo(), kSearchPassBytes);
  EXPECT_EQ(search.bytesRead(), kSearchPassBytes);
  found = search.pass(fd, text.size());
  EXPECT_FALSE(search.stoppedShort());
  EXPECT_EQ(search.searchedTo(), text.size());
}

// The text needs 1 + 2 + 2 + 6 = 11 characters: a plain letter, two short escapes and a
// six-character control escape. Four bytes in base64 round up to two groups of 4, hence 8.
TEST(ChannelWriters, NeedsAndCursors) {
  EXPECT_EQ(channelNeed("a\"\n\x01", true), 1U + 2 + 2 + 6);
  EXPECT_EQ(channelNeed("abcd", false), 8U);
  std::string out;
  // The fragment starts with a comma, so it can only follow an earlier member of the object.
  writeChannelCursors(out, "stderr", 10, 4, true);
  EXPECT_EQ(out, R"(,"stderr_total_bytes":10,"stderr_next_offset":4,"stderr_truncated":true)");
  out.clear();
  // Two bytes make one base64 group with one padding sign, and the writer adds the JSON quotes
  // itself.
  writeChannelText(out, "\xFF\xFE", false);
  EXPECT_EQ(out, "\"//4=\"");
}

}  // namespace
}  // namespace engine::tools
