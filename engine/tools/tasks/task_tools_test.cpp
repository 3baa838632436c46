#include "engine/tools/tasks/task_tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/context/task_snapshot.h"
#include "engine/tools/core/task_list.h"
#include "engine/tools/tasks/task_reply.h"
#include "tests/support/matchers.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace engine::tools {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing_support::ErrorIs;
using testing_support::IsOk;
using testing_support::IsOkAndHolds;
using testing_support::TempDir;

// The context of one run's task tools: its in-session list, no knowledge graph.
struct TaskToolsTest : ::testing::Test {
  TaskToolsTest() {
    context.taskList = &list;
    context.errorDetail = &detail;
    context.taskChanged = [this] { ++changes; };
  }
  SessionTask claimedRow(std::string id, std::int64_t seq) {
    SessionTask row;
    row.id = std::move(id);
    row.subject = "subject " + row.id;
    row.status = SessionTaskStatus::in_progress;
    row.claimSeq = seq;
    return row;
  }

  TempDir dir;
  SessionTaskList list;
  std::string detail;
  int changes = 0;
  ToolContext context;
};

TEST_F(TaskToolsTest, CreateNumbersInSessionTasks) {
  EXPECT_THAT(runTaskCreate(context, R"({"subject":"a","description":""})"),
              IsOkAndHolds(R"({"task":{"id":"1","subject":"a"}})"));
  EXPECT_THAT(runTaskCreate(context, R"({"subject":"b","description":"x","activeForm":"Doing b"})"),
              IsOkAndHolds(R"({"task":{"id":"2","subject":"b"}})"));
  EXPECT_EQ(changes, 2);
  ASSERT_EQ(list.rows.size(), 2u);
  EXPECT_EQ(list.rows[1].activeForm, std::optional<std::string>("Doing b"));
  EXPECT_EQ(list.nextId, 3u);

  EXPECT_THAT(runTaskCreate(context, R"({"description":""})"), ErrorIs(Error::MissingSubject));
  EXPECT_THAT(runTaskCreate(context, R"({"subject":"a"})"), ErrorIs(Error::MissingDescription));
  EXPECT_THAT(runTaskCreate(context, R"({"subject":"a\q","description":""})"),
              ErrorIs(Error::InvalidEscape));
  context.taskList = nullptr;
  EXPECT_THAT(runTaskCreate(context, R"({"subject":"a","description":""})"),
              ErrorIs(Error::TaskStoreUnavailable));
}

TEST_F(TaskToolsTest, CreateWithAPathWritesTheMirrorFile) {
  list.path = dir.file("tasks.json");
  ASSERT_THAT(runTaskCreate(context, R"({"subject":"a","description":"d"})"), IsOk());
  EXPECT_EQ(TempDir::read(*list.path),
            R"([{"id":"1","subject":"a","description":"d","status":"pending","active_form":""}])");
  EXPECT_EQ(std::filesystem::status(*list.path).permissions(), std::filesystem::perms::owner_read |
                                                                    std::filesystem::perms::owner_write);
  // A corrupt file refuses the creation and stays byte for byte.
  const std::string corrupt = R"([{"id":"1"}])";
  dir.write("tasks.json", corrupt);
  EXPECT_THAT(runTaskCreate(context, R"({"subject":"b","description":""})"),
              ErrorIs(Error::MirrorCorrupt));
  EXPECT_EQ(TempDir::read(*list.path), corrupt);
}

// Adds 50 rows to the list file named by ORVANE_TASKS_FILE, as one process of two.
TEST(DISABLED_TaskToolsChild, AddFiftyRows) {
  SessionTaskList list;
  list.path = std::getenv("ORVANE_TASKS_FILE");
  ToolContext context;
  context.taskList = &list;
  for (int i = 0; i < 50; ++i) {
    ASSERT_THAT(runTaskCreate(context, fmt::format(R"({{"subject":"p{} {}","description":""}})", ::getpid(), i)),
                IsOk());
  }
}

TEST_F(TaskToolsTest, TwoProcessesAddingFiftyRowsEachGiveAHundredDistinctRows) {
  const std::string file = dir.file("tasks.json");
  std::string env = "ORVANE_TASKS_FILE=" + file;
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  envp.push_back(env.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filter = "--gtest_filter=DISABLED_TaskToolsChild.AddFiftyRows";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t children[2] = {-1, -1};
  for (pid_t& child : children) {
    ASSERT_EQ(posix_spawn(&child, exe.c_str(), &actions, nullptr, argv, envp.data()), 0);
  }
  posix_spawn_file_actions_destroy(&actions);
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  list.path = file;
  ASSERT_THAT(loadTaskListLocked(list), IsOk());
  std::set<std::string> ids, subjects;
  for (const SessionTask& row : list.rows) {
    ids.insert(row.id);
    subjects.insert(row.subject);
  }
  EXPECT_EQ(list.rows.size(), 100u);
  EXPECT_EQ(ids.size(), 100u);
  EXPECT_EQ(subjects.size(), 100u);
  EXPECT_EQ(list.nextId, 101u);
}

TEST_F(TaskToolsTest, TheStillInProgressBlockListsTheOldestEightOwnRows) {
  for (int i = 1; i <= 10; ++i) list.rows.push_back(claimedRow(fmt::format("r{}", i), i));
  list.rows.push_back(claimedRow("done", 11));
  list.rows.back().status = SessionTaskStatus::pending;
  list.rows.back().claimSeq = 0;
  auto reply = runTaskStop(context, R"({"taskId":"done"})");
  ASSERT_THAT(reply, IsOk());
  std::string items;
  for (int i = 1; i <= 8; ++i) {
    if (i != 1) items += ',';
    items += fmt::format(R"({{"id":"r{0}","subject":"subject r{0}"}})", i);
  }
  EXPECT_EQ(*reply, R"({"ok":true,"status":"completed","still_in_progress":{"tasks":[)" + items +
                        R"(],"omitted":2,"note":"这些任务仍标为进行中。已被后续工作完成的用 TaskUpdate 标 completed;被取代或放弃的标 deleted(kg-* 任务标 failed 并写明原因);仍需继续的保留。"}})");
  list.rows.clear();
  EXPECT_THAT(finishTaskReply(context, R"({"ok":true)"), IsOkAndHolds(R"({"ok":true})"));
}

TEST_F(TaskToolsTest, ExpiredClaimsOfOtherClaimersFollowTheOwnRows) {
  constexpr std::int64_t now = 1'800'000'000'000;
  list.claimer = "me";
  auto claimed = [&](std::string id, std::string by, std::int64_t at, std::int64_t seq) {
    SessionTask row = claimedRow(std::move(id), seq);
    row.claimedBy = std::move(by);
    row.claimedAtMs = at;
    list.rows.push_back(std::move(row));
  };
  claimed("young", "other", now - 7'199'999, 1);
  claimed("old", "other", now - 7'200'000, 2);
  claimed("zero", "other", 0, 3);
  claimed("kg-5", "other", 0, 4);
  claimed("mine", "me", now, 5);
  claimed("future", "other", now + 7'200'001, 6);
  auto snapshot = context::snapshotInProgressTasks(list, now);
  ASSERT_THAT(snapshot, IsOk());
  std::vector<std::string> ids;
  for (const auto& e : *snapshot) ids.push_back(e.id + (e.claimedElsewhere ? "*" : ""));
  EXPECT_THAT(ids, ElementsAre("mine", "future*", "zero*", "old*"));

  list.rows.erase(list.rows.begin() + 4);
  std::string reply = "{";
  appendStillInProgressBlock(context, reply);
  EXPECT_THAT(reply, StartsWith(R"({,"still_in_progress":{"expired_claims":[{"id":")"));
  EXPECT_THAT(reply, HasSubstr(R"(],"expired_note":"这些任务由其它会话或队友认领)"));
}

TEST_F(TaskToolsTest, TheListIsTheCompactionDriversTaskSource) {
  list.rows.push_back(claimedRow("a", 1));
  list.rows.push_back(claimedRow("b", 2));
  context::SessionTaskSource source(list);
  auto tasks = source.listInProgressTasks();
  ASSERT_THAT(tasks, IsOk());
  std::string ids;
  context::writeTaskIdList(ids, *tasks, 0, tasks->size());
  EXPECT_EQ(ids, "a、b");
}

TEST_F(TaskToolsTest, SubjectsOfTheBlockAreCutOnACharacterBoundary) {
  list.rows.push_back(claimedRow("a", 1));
  list.rows.back().subject = std::string(200, 'x');
  list.rows.push_back(claimedRow("b", 2));
  list.rows.back().subject = std::string(118, 'y') + "中z";
  std::string reply;
  appendStillInProgressBlock(context, reply);
  EXPECT_THAT(reply, HasSubstr(fmt::format(R"({{"id":"a","subject":"{}"}})", std::string(120, 'x'))));
  EXPECT_THAT(reply, HasSubstr(fmt::format(R"({{"id":"b","subject":"{}"}})", std::string(118, 'y'))));
}

TEST_F(TaskToolsTest, UpdateOfInSessionRows) {
  ASSERT_THAT(runTaskCreate(context, R"({"subject":"a","description":""})"), IsOk());
  EXPECT_THAT(runTaskUpdate(context, R"({"taskId":"3"})"), IsOkAndHolds(R"({"ok":true})"));
  EXPECT_THAT(runTaskUpdate(context, R"({"taskId":"3","subject":"n","addBlocks":["1"]})"),
              ErrorIs(Error::TaskNotFound));
  EXPECT_THAT(runTaskUpdate(context, R"({"taskId":"3","status":"completed","subject":"n"})"),
              ErrorIs(Error::TaskNotFound));
  EXPECT_THAT(runTaskUpdate(context, R"({"taskId":"1","status":"failed"})"), ErrorIs(Error::InvalidStatus));
  EXPECT_THAT(runTaskUpdate(context, R"({"taskId":1,"owner":"w","activeForm":"","addBlocks":["2","2"],"addBlockedBy":[7]})"),
              IsOkAndHolds(R"({"ok":true})"));
  EXPECT_THAT(runTaskGet(context, R"({"taskId":"1"})"),
              IsOkAndHolds(R"({"id":"1","subject":"a","status":"pending","owner":"w","description":"","blocks":["2","2"],"blockedBy":["7"]})"));
  EXPECT_THAT(runTaskUpdate(context, R"({"taskId":"1","status":"in_progress"})"), IsOkAndHolds(R"({"ok":true})"));
  EXPECT_THAT(runTaskList(context, "{}"),
              IsOkAndHolds(R"([{"id":"1","subject":"a","status":"in_progress","owner":"w","blockedBy":["7"]}])"));
  auto done = runTaskUpdate(context, R"({"taskId":"1","status":"completed"})");
  EXPECT_THAT(done, IsOkAndHolds(R"({"ok":true})"));
  EXPECT_THAT(runTaskUpdate(context, R"({"taskId":"1","status":"deleted","subject":"ignored"})"),
              IsOkAndHolds(R"({"ok":true,"deleted":true})"));
  EXPECT_TRUE(list.rows.empty());
  EXPECT_THAT(runTaskGet(context, R"({"taskId":"1"})"), ErrorIs(Error::TaskNotFound));
  EXPECT_THAT(runTaskUpdate(context, R"({"status":"completed"})"), ErrorIs(Error::MissingTaskId));
  EXPECT_THAT(runTaskList(context, "{}"), IsOkAndHolds("[]"));
}

TEST_F(TaskToolsTest, StopOfIdsWithoutAGraphOrJobs) {
  EXPECT_THAT(runTaskStop(context, R"({"taskId":"agent_"})"), ErrorIs(Error::AgentJobsUnavailable));
  EXPECT_THAT(runTaskStop(context, R"({"taskId":"agent"})"), ErrorIs(Error::TaskNotFound));
  EXPECT_THAT(runTaskStop(context, R"({"taskId":"kg-1"})"), ErrorIs(Error::KgUnavailable));
  EXPECT_THAT(runTaskUpdate(context, R"({"taskId":"kg-1","status":"completed"})"), ErrorIs(Error::KgUnavailable));
  EXPECT_THAT(runTaskGet(context, R"({"taskId":"kg-1"})"), ErrorIs(Error::KgUnavailable));
  EXPECT_EQ(changes, 0);
}

TEST(TaskDescriptions, EachToolHasItsTwoTexts) {
  struct Case { std::string_view name; DescriptionBuilder builder; std::size_t persistent, inSession; };
  const Case cases[] = {
      {"TaskCreate", &describeTaskCreateTool, 186, 123},
      {"TaskList", &describeTaskListTool, 233, 167},
      {"TaskGet", &describeTaskGetTool, 293, 134},
      {"TaskUpdate", &describeTaskUpdateTool, 451, 157},
  };
  ToolSetOptions options;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    options.persistentTasks = true;
    auto persistent = c.builder(options);
    ASSERT_THAT(persistent, IsOk());
    EXPECT_EQ(persistent->size(), c.persistent);
    options.persistentTasks = false;
    auto inSession = c.builder(options);
    ASSERT_THAT(inSession, IsOk());
    EXPECT_EQ(inSession->size(), c.inSession);
    const ToolRecord* row = findBuiltinTool(c.name);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->shortDescription, c.name == "TaskCreate" ? *inSession : *persistent);
  }
  EXPECT_EQ(findBuiltinTool("TaskStop")->shortDescription.size(), 211u);
}

}  // namespace
}  // namespace engine::tools
