/*
 * Tests the task list in memory, its JSON mirror file and the readers for tool arguments. The file
 * tests put text or rows into a temporary directory, run a load, a save or a status change, and
 * compare the returned error, the rows in memory and the bytes on disk. Failures get the closest
 * look: a refused load has to keep both rows and file, and a failed save has to leave the old file
 * and no temporary. Several tests call the load and save functions without the guard, which works
 * because each list stays within one thread.
 */
#include "engine/tools/core/task_list.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/matchers.h"
#include "tests/support/small_tmpfs.h"
#include "tests/support/temp_dir.h"

namespace engine::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
using testing_support::TempDir;

// Sets the three members a load requires and leaves the rest at their defaults, so a saved row can
// be read back.
SessionTask pendingRow(std::string id, std::string subject = "s") {
  SessionTask row;
  row.id = std::move(id);
  row.subject = std::move(subject);
  row.description = "d";
  return row;
}

std::vector<std::string> ids(const SessionTaskList& list) {
  std::vector<std::string> out;
  for (const SessionTask& row : list.rows) out.push_back(row.id);
  return out;
}

// Only the path is set here. The file does not exist until a test calls write or saves the list.
struct TaskListFileTest : ::testing::Test {
  TaskListFileTest() { list.path = dir.file("tasks.json"); }
  std::string write(std::string_view text) { return dir.write("tasks.json", text); }

  TempDir dir;
  SessionTaskList list;
};

TEST(TaskListMemory, AListWithoutAPathNeverTouchesTheDisk) {
  const std::string before = std::filesystem::current_path();
  SessionTaskList list;
  list.rows.push_back(pendingRow("1"));
  EXPECT_THAT(setSessionTaskStatus(list, "1", SessionTaskStatus::completed), IsOk());
  EXPECT_EQ(list.rows[0].status, SessionTaskStatus::completed);
  EXPECT_THAT(loadSessionTaskList(list), IsOk());
  EXPECT_THAT(ids(list), ElementsAre("1"));
  EXPECT_THAT(saveSessionTaskList(list), IsOk());
  EXPECT_THAT(setSessionTaskStatus(list, "2", SessionTaskStatus::pending), ErrorIs(Error::TaskNotFound));
}

TEST_F(TaskListFileTest, MissingFileKeepsTheRowsEmptyArrayGivesAnEmptyList) {
  list.rows.push_back(pendingRow("7"));
  EXPECT_THAT(loadSessionTaskList(list), IsOk());
  EXPECT_THAT(ids(list), ElementsAre("7"));
  // Unlike a missing file, an empty array is content: it replaces the row, and nextId starts from
  // 1 again.
  write("[]");
  EXPECT_THAT(loadSessionTaskList(list), IsOk());
  EXPECT_THAT(list.rows, IsEmpty());
  EXPECT_EQ(list.nextId, 1u);
}

TEST_F(TaskListFileTest, NextIdFollowsTheNumericIds) {
  struct Case { std::string_view name, file; std::uint64_t next; };
  // "1_0" counts as 10 and beats "+5", so 11 follows. "1__0" is not a number and leaves the
  // starting value 1.
  const Case cases[] = {
      {"plain and words", R"([{"id":"3","subject":"","description":""},{"id":"10","subject":"","description":""},{"id":"x","subject":"","description":""}])", 11},
      {"underscore and plus", R"([{"id":"1_0","subject":"","description":""},{"id":"+5","subject":"","description":""}])", 11},
      {"plus alone", R"([{"id":"+5","subject":"","description":""}])", 6},
      {"doubled underscore is a word", R"([{"id":"1__0","subject":"","description":""}])", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.file);
    // One list serves all the cases. Each load works out nextId from 1, so the 11 of an earlier
    // case does not carry over to the case that expects 6.
    ASSERT_THAT(loadSessionTaskList(list), IsOk());
    EXPECT_EQ(list.nextId, c.next);
  }
}

TEST_F(TaskListFileTest, ARefusedElementMakesTheWholeFileCorruptAndKeepsTheRows) {
  struct Case { std::string_view name, file; };
  // The empty text is refused for its size before the parser sees it, 1.0 for its spelling, and
  // 18446744073709551615 because the id after it would not fit into 64 bits.
  const Case cases[] = {
      {"empty file", ""},
      {"not json", "[{"},
      {"not an array", R"({"id":"1"})"},
      {"element not an object", R"([1])"},
      {"missing subject", R"([{"id":"1","description":""}])"},
      {"status deleted", R"([{"id":"1","subject":"","description":"","status":"deleted"}])"},
      {"status unknown", R"([{"id":"1","subject":"","description":"","status":"done"}])"},
      {"claimer but pending", R"([{"id":"1","subject":"","description":"","claimed_by":"a","claimed_at_ms":1}])"},
      {"claim seq but completed", R"([{"id":"1","subject":"","description":"","status":"completed","claim_seq":2}])"},
      {"completed_ms while in progress", R"([{"id":"1","subject":"","description":"","status":"in_progress","completed_ms":5}])"},
      {"fraction", R"([{"id":"1","subject":"","description":"","status":"completed","completed_ms":1.0}])"},
      {"negative", R"([{"id":"1","subject":"","description":"","status":"in_progress","claim_seq":-1}])"},
      {"claim time without claimer", R"([{"id":"1","subject":"","description":"","status":"in_progress","claimed_at_ms":4}])"},
      {"owner not a string", R"([{"id":"1","subject":"","description":"","owner":3}])"},
      {"blocks item not a string", R"([{"id":"1","subject":"","description":"","blocks":[1]}])"},
      {"duplicate id", R"([{"id":"1","subject":"","description":""},{"id":"1","subject":"","description":""}])"},
      {"largest number", R"([{"id":"18446744073709551615","subject":"","description":""}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for each case. A row id and a nextId that none of the texts could produce show
    // that the load left both alone.
    list.rows = {pendingRow("kept")};
    list.nextId = 9;
    write(c.file);
    EXPECT_THAT(loadSessionTaskList(list), ErrorIs(Error::MirrorCorrupt));
    EXPECT_THAT(ids(list), ElementsAre("kept"));
    EXPECT_EQ(list.nextId, 9u);
    // The load must not repair or empty a file it refuses.
    EXPECT_EQ(TempDir::read(*list.path), c.file);
  }
}

TEST_F(TaskListFileTest, UnknownMembersAreIgnoredAndAbsentStatusIsPending) {
  write(R"([{"id":"a","subject":"S","description":"D","color":"red"}])");
  ASSERT_THAT(loadSessionTaskList(list), IsOk());
  ASSERT_EQ(list.rows.size(), 1u);
  EXPECT_EQ(list.rows[0].status, SessionTaskStatus::pending);
  EXPECT_EQ(list.rows[0].subject, "S");
}

TEST_F(TaskListFileTest, SaveWritesTheFormatWithMode0600ThroughATemporarySibling) {
  SessionTask full = pendingRow("1", "a\"b");
  full.status = SessionTaskStatus::in_progress;
  full.activeForm = "Doing";
  full.owner = "me";
  full.claimSeq = 3;
  full.claimedBy = "lead";
  // A claim time of 0 is still written next to a claimer, as the expected text shows, whereas the
  // second row's zero claim sequence is left out.
  full.claimedAtMs = 0;
  full.blocks = {"2", "3"};
  full.blockedBy = {"4"};
  SessionTask done = pendingRow("2");
  done.status = SessionTaskStatus::completed;
  done.completedMs = 17;
  list.rows = {full, done};

  // The temporary name exists only while the save runs, so the watch has to be in place before it.
  // Non-blocking mode makes the read fail when there are no events, where it would otherwise hang
  // the test.
  const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watcher, 0);
  ASSERT_GE(::inotify_add_watch(watcher, dir.path().c_str(), IN_CREATE | IN_MOVED_FROM), 0);
  ASSERT_THAT(saveSessionTaskList(list), IsOk());

  EXPECT_EQ(TempDir::read(*list.path),
            R"([{"id":"1","subject":"a\"b","description":"d","status":"in_progress","active_form":"Doing","owner":"me","claim_seq":3,"claimed_by":"lead","claimed_at_ms":0,"blocks":["2","3"],"blocked_by":["4"]},)"
            R"({"id":"2","subject":"s","description":"d","status":"completed","completed_ms":17}])");
  struct stat st {};
  ASSERT_EQ(::stat(list.path->c_str(), &st), 0);
  // The file has the mode of the temporary one, which took its place.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Aligned because the bytes are read through inotify_event pointers.
  alignas(inotify_event) char buffer[4096];
  const ssize_t n = ::read(watcher, buffer, sizeof buffer);
  ::close(watcher);
  ASSERT_GT(n, 0);
  std::vector<std::string> names;
  for (ssize_t at = 0; at < n;) {
    // Records differ in length: a fixed header, then `len` bytes of name. The name is padded with
    // zeros, which building a string from a C string drops.
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    if (event->len > 0) names.emplace_back(event->name);
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  ASSERT_FALSE(names.empty());
  // The temporary file is created before anything is renamed, so its name is in the first event.
  // The three numbers are the process id, the clock value and the save counter.
  EXPECT_THAT(names[0], ::testing::MatchesRegex(fmt::format(R"(tasks\.json\.tmp\.{}\.[0-9]+\.[0-9]+)", ::getpid())));
  // Only tasks.json is left. There is no lock file either, since a bare save takes no lock.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

  SessionTaskList again;
  again.path = list.path;
  ASSERT_THAT(loadSessionTaskList(again), IsOk());
  // SessionTask has no equality operator, so the rendered text stands in for a comparison of every
  // member.
  EXPECT_EQ(sessionTaskListJson(again.rows), sessionTaskListJson(list.rows));
  EXPECT_EQ(again.nextId, 3u);

  list.rows.clear();
  ASSERT_THAT(saveSessionTaskList(list), IsOk());
  // An empty list is written as an array and not as an empty file, which a load would refuse.
  EXPECT_EQ(TempDir::read(*list.path), "[]");
}

TEST_F(TaskListFileTest, StatusChangesKeepTheRowInvariants) {
  // A sequence without a claimer is a valid row. It makes 4 the largest in the list, so the claim
  // of row 2 below gets 5.
  SessionTask claimed = pendingRow("1");
  claimed.status = SessionTaskStatus::in_progress;
  claimed.claimSeq = 4;
  list.rows = {claimed, pendingRow("2"), pendingRow("3")};
  list.claimer = "lead";
  ASSERT_THAT(saveSessionTaskList(list), IsOk());

  ASSERT_THAT(setSessionTaskStatus(list, "2", SessionTaskStatus::in_progress), IsOk());
  EXPECT_EQ(list.rows[1].claimSeq, 5);
  EXPECT_EQ(list.rows[1].claimedBy, std::optional<std::string>("lead"));
  EXPECT_GT(list.rows[1].claimedAtMs, 0);

  // Leaving in_progress has to clear the whole claim, or the next load would refuse the saved file
  // as corrupt.
  ASSERT_THAT(setSessionTaskStatus(list, "2", SessionTaskStatus::pending), IsOk());
  EXPECT_EQ(list.rows[1].claimSeq, 0);
  EXPECT_FALSE(list.rows[1].claimedBy.has_value());
  EXPECT_EQ(list.rows[1].claimedAtMs, 0);

  ASSERT_THAT(setSessionTaskStatus(list, "3", SessionTaskStatus::completed), IsOk());
  // Remembered because completing the row again must not move its time.
  const std::int64_t first = list.rows[2].completedMs;
  EXPECT_GT(first, 0);
  ASSERT_THAT(setSessionTaskStatus(list, "3", SessionTaskStatus::completed), IsOk());
  EXPECT_EQ(list.rows[2].completedMs, first);

  ASSERT_THAT(setSessionTaskStatus(list, "2", SessionTaskStatus::deleted), IsOk());
  EXPECT_THAT(ids(list), ElementsAre("1", "3"));
  EXPECT_EQ(TempDir::read(*list.path).find(R"("id":"2")"), std::string::npos);

  // Another holder's change to the file is seen by the next change (the reload).
  SessionTaskList other;
  // A second list on the same path plays the part of another process. Row 9 is unknown to the
  // first list's memory, so its status change can find it only through the reload.
  other.path = list.path;
  ASSERT_THAT(loadTaskListLocked(other), IsOk());
  other.rows.push_back(pendingRow("9"));
  ASSERT_THAT(saveSessionTaskList(other), IsOk());
  ASSERT_THAT(setSessionTaskStatus(list, "9", SessionTaskStatus::completed), IsOk());
  EXPECT_THAT(ids(list), ElementsAre("1", "3", "9"));
  EXPECT_THAT(setSessionTaskStatus(list, "nope", SessionTaskStatus::completed),
              ErrorIs(Error::TaskNotFound));
}

TEST_F(TaskListFileTest, ACorruptFileRefusesTheChangeAndStaysAsItWas) {
  const std::string corrupt = R"([{"id":"1","subject":"","description":"","status":"deleted"}])";
  write(corrupt);
  // Memory holds a valid row 1, so the change would succeed if the file's state were ignored.
  list.rows = {pendingRow("1")};
  EXPECT_THAT(setSessionTaskStatus(list, "1", SessionTaskStatus::completed),
              ErrorIs(Error::MirrorCorrupt));
  EXPECT_EQ(TempDir::read(*list.path), corrupt);
  EXPECT_EQ(list.rows[0].status, SessionTaskStatus::pending);
  // A refused reload has to give the file lock back, which shows in the lock file being gone.
  EXPECT_FALSE(std::filesystem::exists(*list.path + ".lock"));
}

TEST_F(TaskListFileTest, AFailedSaveLeavesNoTemporaryBehind) {
  // A directory with an entry cannot be replaced by a file: the rename fails.
  SessionTaskList blocked;
  blocked.path = dir.file("blocked");
  // The inner directory makes the target non-empty, and its survival is checked below.
  std::filesystem::create_directories(*blocked.path + "/inner");
  blocked.rows = {pendingRow("1")};
  EXPECT_THAT(saveSessionTaskList(blocked), ErrorIs(Error::MirrorRenameFailed));
  // Counts the entries next to the target: only the directory itself, with no blocked.tmp file
  // beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  EXPECT_TRUE(std::filesystem::is_directory(*blocked.path + "/inner"));
  // The temporary file cannot be made where its directory is gone.
  SessionTaskList gone;
  gone.path = dir.file("missing/tasks.json");
  gone.rows = {pendingRow("1")};
  EXPECT_THAT(saveSessionTaskList(gone), ErrorIs(Error::MirrorOpenFailed));
  // A path whose temporary name is too long.
  SessionTaskList longPath;
  // With the directory in front, the path is longer than the 98301 bytes a load accepts, and the
  // temporary name is longer still. Both calls refuse before they open anything.
  longPath.path = dir.file(std::string(98300, 'x'));
  EXPECT_THAT(saveSessionTaskList(longPath), ErrorIs(Error::PathTooLong));
  EXPECT_THAT(loadSessionTaskList(longPath), ErrorIs(Error::PathTooLong));
}

TEST(TaskListFullDisk, AStatusChangeWhoseSaveFailsLeavesMemoryEqualToTheFile) {
  testing_support::SmallTmpfs disk(64 * 1024);
  // The test has to stop here without the small disk, because the loop below writes until a write
  // fails.
  ASSERT_TRUE(disk.mounted());
  SessionTaskList list;
  list.path = disk.file("tasks.json");
  list.rows = {pendingRow("1"), pendingRow("2")};
  ASSERT_THAT(saveSessionTaskList(list), IsOk());
  // Taken while the disk still has room, as the state that the failed change must leave behind.
  const std::string before = TempDir::read(*list.path);
  {
    // Fill the file system: the temporary file of the next save can be created (an inode) but
    // not written.
    std::ofstream filler(disk.file("filler"), std::ios::binary);
    const std::string block(4096, 'f');
    // Each block is flushed at once, so a full disk turns into a stream error and ends the loop.
    // The file keeps its space after the stream is closed.
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) {
      filler.flush();
    }
  }

  EXPECT_THAT(setSessionTaskStatus(list, "1", SessionTaskStatus::completed),
              ErrorIs(Error::MirrorWriteFailed));
  // The change was undone by reloading the file, which is as it was, with no temporary left.
  EXPECT_EQ(list.rows[0].status, SessionTaskStatus::pending);
  EXPECT_EQ(list.rows[0].completedMs, 0);
  EXPECT_THAT(ids(list), ElementsAre("1", "2"));
  EXPECT_EQ(TempDir::read(*list.path), before);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(disk.path())) {
    names.push_back(entry.path().filename().string());
  }
  // A directory iterator has no fixed order. The full list of names also shows that no lock file
  // remains.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("filler", "tasks.json"));
}

TEST(TaskArgs, TaskIdIsReadRawFromTheInput) {
  struct Case { std::string_view name, input, want; };
  // The results are raw pieces of the input: the escaped quote keeps its backslash, and a number
  // or a bare word is returned as it stands.
  const Case cases[] = {
      {"escaped quote kept raw", R"({"taskId":"a\"b"})", R"(a\"b)"},
      {"number", R"({"taskId": 12})", "12"},
      {"bare up to a comma", R"({"taskId":kg-3,"x":1})", "kg-3"},
      {"blanks skipped", "{\"taskId\":\n\t\"7\"}", "7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(readTaskIdArg(c.input), IsOkAndHolds(c.want));
  }
  // In turn: no key, a string without an end, a token that stops at once at the brace, and blanks
  // up to the end of the input.
  for (std::string_view bad : {R"({"id":"1"})", R"({"taskId":"open)", R"({"taskId":})", R"({"taskId": )"}) {
    SCOPED_TRACE(bad);
    EXPECT_THAT(readTaskIdArg(bad), ErrorIs(Error::MissingTaskId));
  }
}

TEST(TaskArgs, OptionalStringsAreUnescaped) {
  // The raw literal holds a backslash and an n, and the expected value holds one newline.
  EXPECT_THAT(readOptionalStringArg(R"({"owner":"a\nb"})", "owner"),
              IsOkAndHolds(std::optional<std::string>("a\nb")));
  // A number counts as an absent string, while a string with a broken escape, in the next check,
  // is an error.
  EXPECT_THAT(readOptionalStringArg(R"({"owner":3})", "owner"),
              IsOkAndHolds(std::optional<std::string>()));
  EXPECT_THAT(readOptionalStringArg(R"({"owner":"a\qb"})", "owner"), ErrorIs(Error::InvalidEscape));
}

}  // namespace
}  // namespace engine::tools
