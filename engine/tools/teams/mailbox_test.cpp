/*
 * Exercises the mailbox and atomicWrite through real files in a temporary directory: a test lays
 * down an inbox or a plain file, calls the code, then reads the bytes or the parsed list back.
 * Behaviour that shows in log lines or needs concurrent writers runs in child processes, which
 * start a DISABLED_ test by name; the parent then judges the exit code, the captured stderr and
 * the files left behind. Parent and child share no memory, so the directory and the sender name
 * travel in environment variables. The tests that inject replace failures share global counters,
 * and each sets the ones it depends on before it calls atomicWrite.
 */
#include "engine/tools/teams/mailbox.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/support/log_capture_test.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace engine::tools::teams {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::TempDir;

// 24 lower-case hex digits, a well-formed id; the append test uses it as both session id and lease
// id.
constexpr std::string_view kSid = "0123456789abcdef01234567";

// Leaves out both ids together, which mailboxAppend accepts; giving just one of them is an error.
MailboxPost post(std::string_view from, std::string_view text) {
  return MailboxPost{.from = from,
                     .text = text,
                     .color = std::nullopt,
                     .summary = std::nullopt,
                     .sessionId = std::nullopt,
                     .leaseId = std::nullopt};
}

// The fixed timestamp keeps stored test messages identical from run to run; position stays unset
// because the reader numbers messages by their place in the list.
MailboxMessage message(std::string text, bool read) {
  MailboxMessage m;
  m.from = "a";
  m.text = std::move(text);
  m.timestamp = "2026-01-01T00:00:00.000Z";
  m.read = read;
  return m;
}

// A mailbox of `count` messages "m0".."m<count-1>", the first `readCount` of them read.
std::string writeMailbox(const TempDir& dir, std::size_t count, std::size_t readCount) {
  // With count 600 and readCount 150, m0 to m149 are read and m150 to m599 unread. The check on
  // the write is an EXPECT because a function that returns a value cannot use ASSERT.
  MailboxList list;
  for (std::size_t i = 0; i < count; ++i) list.push_back(message("m" + std::to_string(i), i < readCount));
  const std::string path = dir.file("inbox.json");
  EXPECT_THAT(writeMailboxMessages(path, list), IsOk());
  return path;
}

// A failed parse is reported and turned into an empty list, so the caller's size assertion stops
// the test before it indexes anything.
MailboxList readBack(const std::string& path) {
  auto list = parseMailboxMessages(path);
  EXPECT_THAT(list, IsOk());
  return list ? *list : MailboxList{};
}

// MatchesRegex must match the whole file, so this pins the key order, the absence of a color key
// when no colour is given, and the lack of any trailing newline. The quotes around "one" must come
// back as JSON escapes. Neither the temporary file nor the lock file may outlive the call.
TEST(MailboxTest, AnAppendMakesTheFoldersAndAFileWithOneMessageInTheFixedKeyOrder) {
  TempDir dir;
  const std::string path = dir.file("teams/t/inboxes/worker.json");
  const MailboxPost post{.from = "team-lead",
                         .text = "next \"one\"",
                         .color = std::nullopt,
                         .summary = "short",
                         .sessionId = kSid,
                         .leaseId = kSid};
  ASSERT_THAT(mailboxAppend(path, post), IsOk());
  EXPECT_THAT(TempDir::read(path),
              MatchesRegex("\\[\\{\"from\":\"team-lead\",\"text\":\"next \\\\\"one\\\\\"\",\"timestamp\":\""
                           "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z\",\"read\":false,"
                           "\"summary\":\"short\",\"session_id\":\"0123456789abcdef01234567\",\"lease_id\":"
                           "\"0123456789abcdef01234567\"\\}\\]"));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_FALSE(std::filesystem::exists(path + ".lock"));
}

// 600 stored messages are 100 over the limit of 500, and enough of them are read to cover that, so
// m0 to m99 go. The new message is added on top of the 500 kept, which makes 501. Index 49 is then
// m149, the last read one, and index 50 is m150, the first unread one.
TEST(MailboxTest, ReadMessagesAreTrimmedFromTheOldestDownToFiveHundred) {
  TempDir dir;
  const std::string path = writeMailbox(dir, 600, 150);
  ASSERT_THAT(mailboxAppend(path, post("b", "new")), IsOk());
  const MailboxList list = readBack(path);
  ASSERT_EQ(list.size(), 501u);
  // The first 100 read messages went; the other 50 read ones stay ahead of the unread ones.
  EXPECT_EQ(list.front().text, "m100");
  EXPECT_TRUE(list[49].read);
  EXPECT_FALSE(list[50].read);
  EXPECT_EQ(list[499].text, "m599");
  EXPECT_EQ(list.back().text, "new");
  EXPECT_EQ(list.back().position, 500u);
}

// 501 messages exceed 500, but none is read, so nothing may be dropped and the append makes 502.
// Unread mail is given up only at the far higher hard cap tested below.
TEST(MailboxTest, UnreadMessagesAreNeverTrimmed) {
  TempDir dir;
  const std::string path = writeMailbox(dir, 501, 0);
  ASSERT_THAT(mailboxAppend(path, post("b", "new")), IsOk());
  const MailboxList list = readBack(path);
  ASSERT_EQ(list.size(), 502u);
  EXPECT_EQ(list.front().text, "m0");
}

// Session id and lease id come as a pair: both or neither. The refusal has to happen before
// anything is written, hence the comparison of the file's bytes.
TEST(MailboxTest, OneIdWithoutTheOtherIsRefusedAndTheFileUnchanged) {
  TempDir dir;
  const std::string path = writeMailbox(dir, 2, 0);
  const std::string before = TempDir::read(path);
  EXPECT_THAT(mailboxAppend(path, {.from = "b", .text = "x", .color = std::nullopt, .summary = std::nullopt,
                                   .sessionId = kSid, .leaseId = std::nullopt}),
              ErrorIs(Error::InvalidIdentity));
  EXPECT_THAT(mailboxAppend(path, {.from = "b", .text = "x", .color = std::nullopt, .summary = std::nullopt,
                                   .sessionId = std::nullopt, .leaseId = kSid}),
              ErrorIs(Error::InvalidIdentity));
  EXPECT_EQ(TempDir::read(path), before);
}

// The three inputs are valid JSON that is not an array, text that is not JSON, and an existing
// file of zero bytes. Each counts as corrupt, unlike a missing file, from which an append simply
// starts a list.
TEST(MailboxTest, ACorruptMailboxIsMovedAsideBeforeTheAppendStartsAFreshList) {
  const char* const corrupt[] = {"{\"from\":\"a\",\"text\":\"t\"}", "not json", ""};
  for (const char* bytes : corrupt) {
    SCOPED_TRACE(bytes);
    // A new directory for each input, so that exactly one moved-aside file can be expected each
    // time.
    TempDir dir;
    const std::string path = dir.write("inbox.json", bytes);
    ASSERT_THAT(mailboxAppend(path, post("b", "new")), IsOk());
    const MailboxList list = readBack(path);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].text, "new");
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("inbox.json.corrupt-")) aside.push_back(entry.path().string());
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_THAT(aside[0], MatchesRegex(".*/inbox\\.json\\.corrupt-[0-9]{13}"));
    // The old bytes must survive unchanged under the new name, so a corrupt inbox can still be
    // inspected.
    EXPECT_EQ(TempDir::read(aside[0]), bytes);
  }
}

// Of the four elements, 7 is no object and the second object has no text, so both are skipped.
// Positions count the messages kept, not the array slots: the fourth element gets position 1. A
// "read" that is the string "true" leaves the message unread, and a session id is passed on
// without a check of its form. A missing file parses as success.
TEST(MailboxTest, TheReaderTakesMessagesWithStringFromAndTextAndDefaultsTheRest) {
  const MailboxList list = parseMailboxText(
      "[{\"from\":\"a\",\"text\":\"1\",\"read\":\"true\"},7,{\"from\":\"a\"},"
      "{\"from\":\"b\",\"text\":\"2\",\"timestamp\":5,\"read\":true,\"color\":\"red\",\"session_id\":\"short\"}]");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].timestamp, "");
  EXPECT_FALSE(list[0].read);
  EXPECT_EQ(list[0].position, 0u);
  EXPECT_EQ(list[1].position, 1u);
  EXPECT_TRUE(list[1].read);
  EXPECT_EQ(list[1].color, std::optional<std::string>("red"));
  EXPECT_EQ(list[1].sessionId, std::optional<std::string>("short"));
  EXPECT_EQ(list[1].leaseId, std::nullopt);
  EXPECT_TRUE(parseMailboxText("{}").empty());
  TempDir dir;
  EXPECT_THAT(parseMailboxMessages(dir.file("missing.json")), IsOk());
}

// The second call finds "[1]" and must leave it alone: the function creates a file but does not
// reset one. An empty path and one with a name of 98302 characters are both refused as BadPath.
TEST(MailboxTest, EnsureInboxFileCreatesAnEmptyListOnceAndRefusesBadPaths) {
  TempDir dir;
  const std::string path = dir.file("deep/inboxes/a.json");
  ASSERT_THAT(ensureInboxFile(path), IsOk());
  EXPECT_EQ(TempDir::read(path), "[]");
  dir.write("deep/inboxes/a.json", "[1]");
  ASSERT_THAT(ensureInboxFile(path), IsOk());
  EXPECT_EQ(TempDir::read(path), "[1]");
  EXPECT_THAT(ensureInboxFile(""), ErrorIs(Error::BadPath));
  EXPECT_THAT(ensureInboxFile(dir.path() + "/" + std::string(98302, 'x')), ErrorIs(Error::BadPath));
}

// ---- atomicWrite ----

TEST(AtomicWriteTest, ALinkPlantedAtTheTempNameIsNotFollowed) {
  TempDir dir;
  const std::string path = dir.write("config.json", "old");
  const std::string elsewhere = dir.write("elsewhere", "keep");
  // The link sits exactly where atomicWrite puts its temporary file and points at an existing
  // file. An open that followed it would overwrite that file, so the open has to fail and both
  // files keep their contents.
  ASSERT_EQ(::symlink(elsewhere.c_str(), (path + ".tmp").c_str()), 0);
  EXPECT_THAT(atomicWrite(path, "new"), ErrorIs(Error::OpenFailed));
  EXPECT_EQ(TempDir::read(elsewhere), "keep");
  EXPECT_EQ(TempDir::read(path), "old");
}

TEST(AtomicWriteTest, AnEmptyPathWritesNothing) {
  TempDir dir;
  std::error_code ec;
  const auto cwd = std::filesystem::current_path();
  // A temporary name built from an empty path would be ".tmp" in the current directory, so the
  // test moves into its own directory, where such a stray file can be looked for.
  std::filesystem::current_path(dir.path());
  EXPECT_THAT(atomicWrite("", "x"), ErrorIs(Error::OpenFailed));
  EXPECT_FALSE(std::filesystem::exists(dir.file(".tmp")));
  // The working directory belongs to the whole process; it is put back before TempDir goes away,
  // so later tests do not run inside a removed directory.
  std::filesystem::current_path(cwd, ec);
}

// The new contents are shorter than the old, so a write in place without truncation would leave a
// tail of the old text behind.
TEST(AtomicWriteTest, TheTargetIsReplacedWholeAndNoTempIsLeft) {
  TempDir dir;
  const std::string path = dir.write("config.json", "old contents that are longer");
  ASSERT_THAT(atomicWrite(path, "new"), IsOk());
  EXPECT_EQ(TempDir::read(path), "new");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// State for failingReplace, which is a plain function and can hold none itself. Values carry over
// between tests in one process: the busy test below starts with 40 failures, uses 33 and leaves 7.
int gReplaceFailures = 0;
int gReplaceErrno = 0;
int gReplaceCalls = 0;
// Fails the first gReplaceFailures calls with gReplaceErrno, then does a real rename, so a retry
// loop can be seen both giving up and succeeding.
int failingReplace(const char* source, const char* destination) {
  ++gReplaceCalls;
  if (gReplaceFailures > 0) {
    --gReplaceFailures;
    errno = gReplaceErrno;
    return -1;
  }
  return ::rename(source, destination);
}

// EXDEV will not go away by waiting, so exactly one call is expected.
TEST(AtomicWriteTest, AFailureThatIsNotRetryableRemovesTheTempAndLeavesTheTarget) {
  TempDir dir;
  const std::string path = dir.write("config.json", "old");
  gReplaceFailures = 1;
  gReplaceErrno = EXDEV;
  gReplaceCalls = 0;
  EXPECT_THAT(atomicWrite(path, "new", {.replaceForTesting = &failingReplace}), ErrorIs(Error::RenameFailed));
  EXPECT_EQ(gReplaceCalls, 1);
  EXPECT_EQ(TempDir::read(path), "old");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// One first try and 32 retries make 33 calls. The 40 planned failures outlast them, so the write
// gives up, and the target and the directory must look as they did before.
TEST(AtomicWriteTest, BusyReplacementsAreRetriedUpToThirtyTwoTimes) {
  TempDir dir;
  const std::string path = dir.write("config.json", "old");
  gReplaceFailures = 40;
  gReplaceErrno = EBUSY;
  gReplaceCalls = 0;
  EXPECT_THAT(atomicWrite(path, "new", {.replaceForTesting = &failingReplace}), ErrorIs(Error::RenameFailed));
  EXPECT_EQ(gReplaceCalls, 33);
  EXPECT_EQ(TempDir::read(path), "old");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
}

// ---- scenarios run in child processes (their log lines, their concurrency) ----

const char* childDir() { return std::getenv("ORVANE_TEST_DIR"); }

// Disabled so that a normal run passes over it; the parent test starts it by name in a child with
// the directory variable set, which childDir needs.
TEST(DISABLED_MailboxLogChild, HardCap) {
  const std::string path = std::string(childDir()) + "/inbox.json";
  ASSERT_THAT(mailboxAppend(path, post("b", "new")), IsOk());
}

// Two EACCES failures, then the third call renames for real, so the write succeeds after retrying.
TEST(DISABLED_MailboxLogChild, RetriedReplace) {
  const std::string path = std::string(childDir()) + "/config.json";
  gReplaceFailures = 2;
  gReplaceErrno = EACCES;
  ASSERT_THAT(atomicWrite(path, "new", {.replaceForTesting = &failingReplace}), IsOk());
}

// Numbers its texts from 0 to 199 so the parent can check order as well as count. The first failed
// append ends the test and gives the child a failing exit code.
TEST(DISABLED_MailboxAppender, TwoHundred) {
  const std::string path = std::string(childDir()) + "/inbox.json";
  const char* from = std::getenv("ORVANE_MAILBOX_FROM");
  ASSERT_NE(from, nullptr);
  for (int i = 0; i < 200; ++i) {
    const std::string text = std::string(from) + "-" + std::to_string(i);
    ASSERT_THAT(mailboxAppend(path, post(from, text)), IsOk());
  }
}

using support::testing_logs::countOccurrences;
using support::testing_logs::runLoggerScenario;

// The inbox already holds 5000 unread messages, so there is no read one to trim. Adding "new"
// costs m0, and the list stays at 5000, running from m1 to "new".
TEST(MailboxLogTest, AFullMailboxDropsItsOldestUnreadMessageWithOneWarning) {
  TempDir dir;
  const std::string path = writeMailbox(dir, 5000, 0);
  auto run = runLoggerScenario("DISABLED_MailboxLogChild.HardCap", "HardCap",
                               {"QUARNIKS_LOG=warn", "ORVANE_TEST_DIR=" + dir.path()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(countOccurrences(run.err, "hit hard cap (5000)"), 1) << run.err;
  EXPECT_THAT(run.err, HasSubstr("mailbox " + path +
                                 " hit hard cap (5000) — DROPPED an UNREAD message (undelivered work lost); "
                                 "a consumer is stuck or a sender is runaway"));
  const MailboxList list = readBack(path);
  ASSERT_EQ(list.size(), 5000u);
  EXPECT_EQ(list.front().text, "m1");
  EXPECT_EQ(list.back().text, "new");
}

// The two injected failures are reported as 2 attempts; the third call, which succeeds, is not
// counted.
TEST(MailboxLogTest, RetriedReplacementsAreLoggedWithTheirCount) {
  TempDir dir;
  const std::string path = dir.write("config.json", "old");
  auto run = runLoggerScenario("DISABLED_MailboxLogChild.RetriedReplace", "RetriedReplace",
                               {"QUARNIKS_LOG=warn", "ORVANE_TEST_DIR=" + dir.path()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("atomicWrite retried Windows replace for " + path + " (2 attempts)"));
  EXPECT_EQ(TempDir::read(path), "new");
}

// Starts this test binary again as one appender and returns its pid, or -1 when the spawn fails.
// Variables beginning with GTEST_ are left out because googletest takes flags such as filters and
// sharding from them, which could keep the chosen test from running.
pid_t startAppender(const TempDir& dir, const std::string& from) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("GTEST_")) env.emplace_back(*e);
  }
  env.push_back("ORVANE_TEST_DIR=" + dir.path());
  env.push_back("ORVANE_MAILBOX_FROM=" + from);
  std::vector<char*> envp;
  // Pointers are taken only after the last string is in env; a later push_back could move the
  // strings and leave the pointers dangling.
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The link is resolved in the child before it becomes a new program, so it still names this test
  // binary.
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=DISABLED_MailboxAppender.TwoHundred";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Drops the child's googletest report; its stderr still reaches the parent's.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0);
  return rc == 0 ? pid : -1;
}

// Both children start before either is waited for, so their appends can overlap. All 400 messages
// are unread and under 500, so trimming cannot hide a lost one.
TEST(MailboxProcessTest, TwoProcessesAppendingTwoHundredEachLeaveFourHundredWholeMessages) {
  TempDir dir;
  const pid_t first = startAppender(dir, "p");
  const pid_t second = startAppender(dir, "q");
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  for (const pid_t pid : {first, second}) {
    int status = 0;
    // waitpid may be interrupted by a signal; only that error is retried.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const MailboxList list = readBack(dir.file("inbox.json"));
  ASSERT_EQ(list.size(), 400u);
  // The two senders may interleave in any way, but each must count up from 0 without a gap. A
  // lost, repeated or reordered message breaks its sender's sequence.
  int nextP = 0;
  int nextQ = 0;
  for (const MailboxMessage& m : list) {
    // Each sender's messages arrive whole and in its own order.
    if (m.from == "p") {
      EXPECT_EQ(m.text, "p-" + std::to_string(nextP++));
    } else if (m.from == "q") {
      EXPECT_EQ(m.text, "q-" + std::to_string(nextQ++));
    }
  }
  EXPECT_EQ(nextP, 200);
  EXPECT_EQ(nextQ, 200);
}

}  // namespace
}  // namespace engine::tools::teams
