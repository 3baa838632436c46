#include "app/stores/history_load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/stores/budget.h"
#include "app/stores/history_arena.h"
#include "app/stores/history_discard.h"
#include "app/stores/history_frames.h"
#include "app/stores/history_image.h"
#include "app/stores/history_json_writer.h"
#include "app/stores/history_record_writer.h"
#include "app/stores/history_sample_test.h"
#include "app/stores/task_thread.h"
#include "app/stores/workspace_registry.h"
#include "tests/support/temp_dir.h"

namespace app {
namespace {

std::string frame(std::uint8_t kind, std::uint64_t id, std::uint64_t order, std::string_view payload) {
  std::string f(kHistoryFrameHeaderBytes + payload.size(), '\0');
  std::memcpy(f.data() + kHistoryFrameHeaderBytes, payload.data(), payload.size());
  writeHistoryFrameHeader(f.data(), kind, id, order, f.data() + kHistoryFrameHeaderBytes,
                          static_cast<std::uint32_t>(payload.size()));
  return f;
}

std::string badPayload(std::string f) {
  f.back() = f.back() == '}' ? ']' : '}';
  return f;
}

std::string header(std::uint64_t nextTaskId = 1, std::string_view extra = "") {
  return frame(1, 0, 0,
               std::string("{\"default_permission_profile\":\"approval_required\",\"default_approval_mode\":\"auto_review\","
                           "\"next_workspace_id\":1,\"next_workspace_recent_order\":1,\"next_task_id\":") +
                   std::to_string(nextTaskId) + ",\"next_task_recent_order\":1" + std::string(extra) + "}");
}

std::string workspacePayload(std::uint64_t id, std::string_view root, bool visible, std::uint64_t order,
                             std::string_view extra = "") {
  return "{\"id\":" + std::to_string(id) + ",\"epoch\":1,\"kind\":\"manual\",\"canonical_root\":\"" + std::string(root) +
         "\",\"display_name\":\"ws\",\"visible\":" + (visible ? "true" : "false") +
         ",\"recent_order\":" + std::to_string(order) + std::string(extra) + "}";
}

std::string workspace(std::uint64_t id, std::string_view root, bool visible, std::uint64_t order,
                      std::string_view extra = "") {
  return frame(2, id, order, workspacePayload(id, root, visible, order, extra));
}

std::string removedTask(std::uint64_t id, std::uint64_t order, std::string_view reason) {
  return frame(4, id, order,
               "{\"task_id\":" + std::to_string(id) + ",\"recent_order\":" + std::to_string(order) + ",\"reason\":\"" +
                   std::string(reason) + "\"}");
}

class HistoryLoadTest : public ::testing::Test {
 protected:
  void TearDown() override { release(); }
  void release() {
    discardLoadedWorkbench(*wb_);
    freeRemovedTasks(*wb_);
    EXPECT_EQ(wb_->budgetUsed, 0u);
  }
  std::expected<void, Error> load(std::string_view bytes) {
    HistoryLoadOptions options;
    options.io = faulting_.io();
    return readWorkbenchHistory(*wb_, bytes, options);
  }
  std::vector<const WorkspaceRow*> rows() const {
    std::vector<const WorkspaceRow*> out;
    for (const WorkspaceRow& r : wb_->workspaces)
      if (r.present != 0) out.push_back(&r);
    return out;
  }
  // The bytes a save of the loaded Workbench writes.
  std::string save() {
    auto image = buildTaskHistoryImage(*wb_);
    EXPECT_TRUE(image.has_value());
    if (!image) return "";
    std::vector<char> out(kHistoryFileLimit);
    auto encoded = encodeWorkbenchHistory(*image, out.data(), out.size(), buildHistoryLimits(*wb_));
    freeWorkbenchImage(*image);
    EXPECT_TRUE(encoded.has_value());
    if (!encoded) return "";
    return std::string(encoded->bytes, encoded->length);
  }

  std::unique_ptr<Workbench> wb_ = std::make_unique<Workbench>();
  FaultingIo faulting_{posixStoreIo()};
};

TEST_F(HistoryLoadTest, FatalInputs) {
  EXPECT_EQ(load("").error(), Error::TaskStoreEmpty);
  EXPECT_EQ(load(std::string(kHistoryFileLimit + 1, ' ')).error(), Error::TaskStoreTooLarge);
  EXPECT_EQ(load("no frames in here").error(), Error::TaskStoreCorrupt);
  EXPECT_EQ(load(workspace(UINT64_MAX, "/a", false, 3)).error(), Error::TaskIdentityExhausted);
  EXPECT_EQ(load(badPayload(frame(3, UINT64_MAX, 1, "{}"))).error(), Error::TaskIdentityExhausted);
}

TEST_F(HistoryLoadTest, DamageIsReadPast) {
  struct Case {
    const char* name;
    std::string input;
    std::uint64_t rows;
  };
  std::string wrongHeaderCrc = header();
  wrongHeaderCrc[9] ^= 1;
  const Case kCases[] = {
      {"a wrong header checksum skips to the next frame", wrongHeaderCrc + workspace(2, "/w", false, 4), 1},
      {"magic in fewer than 36 bytes", "QZTF" + std::string(20, '\0'), 0},
      {"a bad workspace payload is only counted", badPayload(workspace(2, "/w", false, 4)) + header(), 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    wb_->historyHealth = 1;
    ASSERT_TRUE(load(c.input).has_value());
    EXPECT_EQ(rows().size(), c.rows);
    EXPECT_EQ(wb_->historyHealth, 2);
    EXPECT_TRUE(wb_->removedTasks.empty());
    release();
  }
}

TEST_F(HistoryLoadTest, DamagedTaskFramesLeaveRemovedEntriesAndRaiseCounters) {
  wb_->historyHealth = 1;
  ASSERT_TRUE(load(header(5) + badPayload(frame(3, 9, 4, "{\"x\":1}"))).has_value());
  EXPECT_EQ(wb_->nextTaskId, 10u);
  EXPECT_EQ(wb_->nextTaskRecentOrder, 5u);
  ASSERT_EQ(wb_->removedTasks.count, 1u);
  EXPECT_EQ(wb_->removedTasks[0].taskId, 9u);
  EXPECT_EQ(wb_->removedTasks[0].recentOrder, 4u);
  EXPECT_EQ(wb_->removedTasks[0].reason.view(), "payload_checksum");
  EXPECT_EQ(wb_->historyHealth, 2);
  EXPECT_EQ(wb_->defaultApprovalMode, 1);
  release();

  // A damaged task frame with id 0 leaves no entry.
  ASSERT_TRUE(load(header() + badPayload(frame(3, 0, 4, "{\"x\":1}"))).has_value());
  EXPECT_TRUE(wb_->removedTasks.empty());
}

TEST_F(HistoryLoadTest, RemovedTaskRecords) {
  // The same entry twice gives one; another reason for the same task is a second one. Sound
  // removed-task records alone, none turned away, still mark the store degraded.
  wb_->historyHealth = 1;
  ASSERT_TRUE(load(removedTask(5, 2, "payload_checksum") + removedTask(5, 2, "payload_checksum") +
                   removedTask(5, 2, "task_identity_mismatch"))
                  .has_value());
  EXPECT_EQ(wb_->removedTasks.count, 2u);
  EXPECT_EQ(wb_->historyHealth, 2);
  release();

  // At most 1,024 entries.
  std::string many;
  for (std::uint64_t i = 1; i <= 1030; ++i) many += removedTask(i, i, "gone");
  wb_->historyHealth = 1;
  ASSERT_TRUE(load(many).has_value());
  EXPECT_EQ(wb_->removedTasks.count, 1024u);
  EXPECT_EQ(wb_->historyHealth, 2);
  release();

  // Records that disagree with their header (in id or in recent order), name task 0, or carry
  // a reason that is empty, longer than 256 bytes or not UTF-8, are dropped; a reason of
  // exactly 256 bytes is kept.
  ASSERT_TRUE(load(frame(4, 6, 2, "{\"task_id\":7,\"recent_order\":2,\"reason\":\"x\"}") + removedTask(8, 2, "") +
                   frame(4, 10, 2, "{\"task_id\":10,\"recent_order\":3,\"reason\":\"x\"}") +
                   removedTask(0, 2, "x") + removedTask(11, 2, std::string(257, 'r')) +
                   frame(4, 12, 2, "{\"task_id\":12,\"recent_order\":2,\"reason\":[255]}") +
                   removedTask(9, 3, "kept") + removedTask(13, 3, std::string(256, 'r')))
                  .has_value());
  ASSERT_EQ(wb_->removedTasks.count, 2u);
  EXPECT_EQ(wb_->removedTasks[0].taskId, 9u);
  EXPECT_EQ(wb_->removedTasks[1].taskId, 13u);
  EXPECT_EQ(wb_->removedTasks[1].reason.size, 256u);
}

TEST_F(HistoryLoadTest, CountersFollowTheFrameHeadersWithoutAHeaderRecord) {
  wb_->historyHealth = 1;
  ASSERT_TRUE(load(workspace(4, "/hidden", false, 9)).has_value());
  EXPECT_EQ(wb_->nextWorkspaceId, 5u);
  EXPECT_EQ(wb_->nextWorkspaceRecentOrder, 10u);
  EXPECT_EQ(wb_->nextTaskId, 1u);
  EXPECT_EQ(wb_->nextTaskRecentOrder, 1u);
  EXPECT_EQ(wb_->defaultApprovalMode, 0);
  EXPECT_EQ(wb_->historyHealth, 1);  // no damage seen
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0]->canonicalRoot.view(), "/hidden");
  // A header whose counter is 0 is not accepted; an unknown key in it is skipped.
  release();
  ASSERT_TRUE(load(header(0)).has_value());
  EXPECT_EQ(wb_->historyHealth, 2);
  wb_->historyHealth = 1;
  release();
  ASSERT_TRUE(load(header(3, ",\"schema_version\":2")).has_value());
  EXPECT_EQ(wb_->nextTaskId, 3u);
  EXPECT_EQ(wb_->historyHealth, 1);
}

// The header's words: the approval mode is its own word when known, else follows the profile;
// an unknown word of either marks the store degraded. The first header accepted wins.
TEST_F(HistoryLoadTest, HeaderWordsAndASecondHeader) {
  const auto headerWith = [](std::string_view profile, std::string_view mode) {
    return frame(1, 0, 0,
                 "{\"default_permission_profile\":\"" + std::string(profile) + "\"" + std::string(mode) +
                     ",\"next_workspace_id\":1,\"next_workspace_recent_order\":1,\"next_task_id\":4,"
                     "\"next_task_recent_order\":1}");
  };
  struct Case {
    const char* name;
    std::string input;
    std::uint8_t mode;
    std::uint8_t health;
    std::uint64_t nextTaskId;
  };
  const Case kCases[] = {
      {"a known mode", headerWith("approval_required", ",\"default_approval_mode\":\"auto_review\""), 1, 1, 4},
      {"a known mode over the profile", headerWith("approval_required", ",\"default_approval_mode\":\"full_access\""), 2,
       1, 4},
      {"a null mode follows full access", headerWith("full_access", ",\"default_approval_mode\":null"), 2, 1, 4},
      {"no mode follows full access", headerWith("full_access", ""), 2, 1, 4},
      {"no mode follows approval required", headerWith("approval_required", ""), 0, 1, 4},
      {"an unknown profile counts as approval required", headerWith("everything", ""), 0, 2, 4},
      {"an unknown mode follows the profile", headerWith("full_access", ",\"default_approval_mode\":\"sometimes\""), 2, 2,
       4},
      {"a second header is dropped", header(3) + header(5), 1, 2, 3},
      {"a header with a zero counter gives way to the next", header(0) + header(5), 1, 2, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    wb_->historyHealth = 1;
    ASSERT_TRUE(load(c.input).has_value());
    EXPECT_EQ(wb_->defaultApprovalMode, c.mode);
    EXPECT_EQ(wb_->historyHealth, c.health);
    EXPECT_EQ(wb_->nextTaskId, c.nextTaskId);
    release();
  }
}

TEST_F(HistoryLoadTest, UnrestorableWorkspacesAreKeptAndWrittenBackByteForByte) {
  const std::string extra = workspacePayload(2, "/one", false, 3, ",\"colour\":\"red\"");
  const std::string sameRoot = workspacePayload(4, "/two", false, 5);
  const std::string relative = workspacePayload(6, "rel/path", false, 7);
  const std::string input = header() + workspace(3, "/two", false, 4) + frame(2, 2, 3, extra) +
                            frame(2, 4, 5, sameRoot) + frame(2, 6, 7, relative);
  wb_->historyHealth = 1;
  ASSERT_TRUE(load(input).has_value());
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(wb_->historyHealth, 2);
  ASSERT_EQ(wb_->keptFrames.count, 3u);
  const std::string saved = save();
  for (const std::string& p : {extra, sameRoot, relative}) EXPECT_NE(saved.find(p), std::string::npos) << p;
  // Saved, loaded and saved again: the same bytes.
  release();
  ASSERT_TRUE(load(saved).has_value());
  EXPECT_EQ(save(), saved);
}

// The sample's encoded history and its task frames' payloads.
struct SampleFile {
  std::string bytes;
  std::string task7;
  std::uint64_t task7Order = 0;
};

SampleFile sampleFile() {
  SampleFile out;
  auto sample = testing_sample::makeSampleWorkbench(systemStateAllocator());
  sample->task7().title = sample->keep("first task");
  auto image = buildTaskHistoryImage(*sample->wb);
  EXPECT_TRUE(image.has_value());
  std::vector<char> buffer(kHistoryFileLimit);
  auto encoded = encodeWorkbenchHistory(*image, buffer.data(), buffer.size(), buildHistoryLimits(*sample->wb));
  EXPECT_TRUE(encoded.has_value());
  out.bytes.assign(encoded->bytes, encoded->length);
  freeWorkbenchImage(*image);
  struct Find : HistoryFrameVisitor {
    SampleFile* out;
    std::expected<void, Error> onFrame(HistoryFrameKind kind, std::uint64_t id, std::uint64_t order,
                                       std::string_view payload) noexcept override {
      if (kind == HistoryFrameKind::task && id == 7) {
        out->task7.assign(payload);
        out->task7Order = order;
      }
      return {};
    }
    std::expected<void, Error> onDamagedPayload(std::uint8_t, std::uint64_t, std::uint64_t) noexcept override { return {}; }
  } find;
  find.out = &out;
  EXPECT_TRUE(scanHistoryFrames(out.bytes, find).has_value());
  return out;
}

TEST_F(HistoryLoadTest, TasksAreRestoredAndTheSaveIsStable) {
  const SampleFile file = sampleFile();
  wb_->historyHealth = 1;
  ASSERT_TRUE(load(file.bytes).has_value());
  EXPECT_EQ(wb_->historyHealth, 1);
  EXPECT_TRUE(wb_->keptFrames.empty());
  const TaskSlot* t7 = nullptr;
  const TaskSlot* t8 = nullptr;
  for (const TaskSlot& t : wb_->tasks) {
    if (t.present == 0) continue;
    if (t.id == 7) t7 = &t;
    if (t.id == 8) t8 = &t;
  }
  ASSERT_NE(t7, nullptr);
  ASSERT_NE(t8, nullptr);
  EXPECT_EQ(t7->activeOperationKind, 0);
  EXPECT_EQ(t7->runs.count, 16u);
  EXPECT_EQ(t7->runs[2].completion.phase, 7);  // the running run, interrupted
  // The automatic workspace is owned by its one task.
  bool owned = false;
  for (const WorkspaceRow& r : wb_->workspaces) owned = owned || (r.present != 0 && r.automatic != 0 && r.owningTask == 8);
  EXPECT_TRUE(owned);
  ASSERT_NE(findWorkspaceEntry(*wb_, 5), nullptr);
  EXPECT_EQ(findWorkspaceEntry(*wb_, 5)->hold, 1);
  EXPECT_EQ(findWorkspaceEntry(*wb_, 5)->enabled, 0);
  // Saved, loaded and saved again: the same bytes.
  const std::string saved = save();
  release();
  ASSERT_TRUE(load(saved).has_value());
  EXPECT_EQ(save(), saved);
}

TEST_F(HistoryLoadTest, ATaskWithAnUnknownKeyKeepsItsBytesUntilItChanges) {
  const SampleFile file = sampleFile();
  std::string payload = file.task7;
  payload.insert(payload.size() - 1, ",\"later_key\":1");
  const std::string ws = frame(2, 3, 1,
                               "{\"id\":3,\"epoch\":2,\"kind\":\"manual\",\"canonical_root\":\"/home/user/project\","
                               "\"display_name\":\"project\",\"visible\":false,\"recent_order\":1}");
  // The stored recent order differs from what the task would write, to show which one is used.
  const std::string input = header(9) + ws + frame(3, 7, file.task7Order, payload);
  wb_->historyHealth = 1;
  ASSERT_TRUE(load(input).has_value());
  EXPECT_EQ(wb_->historyHealth, 2);
  EXPECT_TRUE(wb_->keptFrames.empty());
  TaskSlot* task = nullptr;
  for (TaskSlot& t : wb_->tasks)
    if (t.present != 0 && t.id == 7) task = &t;
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->hasRetained, 1);
  // Unchanged: the exact stored bytes, under the stored recent order.
  std::string saved = save();
  const std::size_t at = saved.find(payload);
  ASSERT_NE(at, std::string::npos);
  std::uint64_t order = 0;
  for (int i = 7; i >= 0; --i) order = (order << 8) | static_cast<unsigned char>(saved[at - 36 + 16 + static_cast<std::size_t>(i)]);
  EXPECT_EQ(order, file.task7Order);
  // Changed: its new record.
  const std::string renamed = "renamed after the load";
  const ByteText original = task->title;
  task->title = byteText(renamed);
  saved = save();
  EXPECT_EQ(saved.find(payload), std::string::npos);
  EXPECT_NE(saved.find(renamed), std::string::npos);
  task->title = original;  // the test's text is not the Workbench's to free
}

// A task's root is compared with its workspace's byte for byte: one that differs only in letter
// case is not restored, and is kept as it was stored.
TEST_F(HistoryLoadTest, ATaskWhoseRootDiffersInLetterCaseIsKept) {
  const SampleFile file = sampleFile();
  const auto ws = [](std::string_view root) {
    return frame(2, 3, 1,
                 "{\"id\":3,\"epoch\":2,\"kind\":\"manual\",\"canonical_root\":\"" + std::string(root) +
                     "\",\"display_name\":\"project\",\"visible\":false,\"recent_order\":1}");
  };
  const auto restored = [&] {
    for (const TaskSlot& t : wb_->tasks)
      if (t.present != 0 && t.id == 7) return true;
    return false;
  };
  wb_->historyHealth = 1;
  ASSERT_TRUE(load(header(9) + ws("/home/user/project") + frame(3, 7, file.task7Order, file.task7)).has_value());
  EXPECT_TRUE(restored());
  EXPECT_EQ(wb_->historyHealth, 1);
  release();
  ASSERT_TRUE(load(header(9) + ws("/home/user/Project") + frame(3, 7, file.task7Order, file.task7)).has_value());
  EXPECT_FALSE(restored());
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(wb_->historyHealth, 2);
  ASSERT_EQ(wb_->keptFrames.count, 1u);
  EXPECT_EQ(wb_->keptFrames[0].payload.view(), file.task7);
}

// A task names its workspace by id, epoch and root: an epoch past the workspace's keeps the
// task as it was stored; an older one restores it.
TEST_F(HistoryLoadTest, ATaskFromAWorkspaceEpochNotYetReachedIsKept) {
  const SampleFile file = sampleFile();
  struct Case {
    std::uint64_t workspaceEpoch;  // the task says 2
    bool restored;
  };
  for (const Case c : {Case{2, true}, Case{3, true}, Case{1, false}}) {
    SCOPED_TRACE(c.workspaceEpoch);
    const std::string ws = frame(2, 3, 1,
                                 "{\"id\":3,\"epoch\":" + std::to_string(c.workspaceEpoch) +
                                     ",\"kind\":\"manual\",\"canonical_root\":\"/home/user/project\","
                                     "\"display_name\":\"project\",\"visible\":false,\"recent_order\":1}");
    wb_->historyHealth = 1;
    ASSERT_TRUE(load(header(9) + ws + frame(3, 7, file.task7Order, file.task7)).has_value());
    bool restored = false;
    for (const TaskSlot& t : wb_->tasks) restored = restored || (t.present != 0 && t.id == 7);
    EXPECT_EQ(restored, c.restored);
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(wb_->historyHealth, c.restored ? 1 : 2);
    EXPECT_EQ(wb_->keptFrames.count, c.restored ? 0u : 1u);
    release();
  }
}

// A task record whose own fields break the rules every save checks is kept, not restored: were
// it restored, every later save of the history would be refused.
TEST_F(HistoryLoadTest, ATaskRecordASaveWouldRefuseIsKept) {
  const SampleFile file = sampleFile();
  const struct {
    const char* name;
    std::string from, to;
  } cases[] = {
      {"workspace epoch 0", "\"workspace_epoch\":2", "\"workspace_epoch\":0"},
      {"binding execution generation 0", "\"execution_generation\":2,\"protocol\"",
       "\"execution_generation\":0,\"protocol\""},
      {"an empty model id", "\"model\":\"model-large\"", "\"model\":\"\""},
      // A rule of the task's own image rather than of its record's fields.
      {"approval revision 0", "\"approval_revision\":3", "\"approval_revision\":0"},
  };
  const std::string ws = frame(2, 3, 1,
                               "{\"id\":3,\"epoch\":2,\"kind\":\"manual\",\"canonical_root\":\"/home/user/project\","
                               "\"display_name\":\"project\",\"visible\":false,\"recent_order\":1}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string payload = file.task7;
    const std::size_t at = payload.find(c.from);
    ASSERT_NE(at, std::string::npos);
    payload.replace(at, c.from.size(), c.to);
    wb_->historyHealth = 1;
    ASSERT_TRUE(load(header(9) + ws + frame(3, 7, file.task7Order, payload)).has_value());
    bool restored = false;
    for (const TaskSlot& t : wb_->tasks) restored = restored || (t.present != 0 && t.id == 7);
    EXPECT_FALSE(restored);
    EXPECT_EQ(wb_->historyHealth, 2);
    EXPECT_EQ(wb_->keptFrames.count, 1u);
    // What was restored saves, the kept frame with it.
    EXPECT_NE(save().find(payload), std::string::npos);
    release();
  }
}

// Each workspace record the assembly refuses is kept byte for byte and marks the store degraded.
TEST_F(HistoryLoadTest, EachRefusedWorkspaceRecordIsKept) {
  const auto payload = [](std::string_view id, std::string_view epoch, std::string_view kind, std::string_view root,
                          std::string_view name, std::string_view order) {
    return "{\"id\":" + std::string(id) + ",\"epoch\":" + std::string(epoch) + ",\"kind\":\"" + std::string(kind) +
           "\",\"canonical_root\":\"" + std::string(root) + "\",\"display_name\":\"" + std::string(name) +
           "\",\"visible\":false,\"recent_order\":" + std::string(order) + "}";
  };
  struct Case {
    const char* name;
    std::string payload;
  };
  const Case kCases[] = {
      {"as given: restored", payload("2", "1", "manual", "/w", "ws", "4")},
      {"id 0", payload("0", "1", "manual", "/w", "ws", "4")},
      {"epoch 0", payload("2", "0", "manual", "/w", "ws", "4")},
      {"an unknown kind", payload("2", "1", "shared", "/w", "ws", "4")},
      {"a manual workspace with recent order 0", payload("2", "1", "manual", "/w", "ws", "0")},
      {"an empty root", payload("2", "1", "manual", "", "ws", "4")},
      {"a relative root", payload("2", "1", "manual", "w/x", "ws", "4")},
      {"a root of invalid UTF-8", payload("2", "1", "manual", "/w\xff", "ws", "4")},
      {"an empty display name", payload("2", "1", "manual", "/w", "", "4")},
      {"an automatic workspace no task names", payload("2", "1", "automatic", "/w", "ws", "4")},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool restores = c.payload == kCases[0].payload;
    wb_->historyHealth = 1;
    ASSERT_TRUE(load(header() + frame(2, 2, 4, c.payload)).has_value());
    EXPECT_EQ(rows().size(), restores ? 1u : 0u);
    EXPECT_EQ(wb_->historyHealth, restores ? 1 : 2);
    if (!restores) {
      ASSERT_EQ(wb_->keptFrames.count, 1u);
      EXPECT_EQ(wb_->keptFrames[0].payload.view(), c.payload);
      EXPECT_NE(save().find(c.payload), std::string::npos);
    }
    release();
  }
}

TEST_F(HistoryLoadTest, APayloadIdOtherThanItsHeaderLeavesARemovedEntry) {
  const SampleFile file = sampleFile();
  ASSERT_FALSE(file.task7.empty());
  ASSERT_TRUE(load(frame(3, 8, file.task7Order, file.task7)).has_value());
  ASSERT_EQ(wb_->removedTasks.count, 1u);
  EXPECT_EQ(wb_->removedTasks[0].taskId, 8u);
  EXPECT_EQ(wb_->removedTasks[0].recentOrder, file.task7Order);
  EXPECT_EQ(wb_->removedTasks[0].reason.view(), "task_identity_mismatch");
  EXPECT_TRUE(wb_->keptFrames.empty());
  release();

  // The same for a recent order other than its header's.
  wb_->historyHealth = 1;
  ASSERT_TRUE(load(frame(3, 7, file.task7Order + 1, file.task7)).has_value());
  ASSERT_EQ(wb_->removedTasks.count, 1u);
  EXPECT_EQ(wb_->removedTasks[0].taskId, 7u);
  EXPECT_EQ(wb_->removedTasks[0].recentOrder, file.task7Order + 1);
  EXPECT_EQ(wb_->removedTasks[0].reason.view(), "task_identity_mismatch");
  EXPECT_TRUE(wb_->keptFrames.empty());
  EXPECT_EQ(wb_->historyHealth, 2);
  for (const TaskSlot& t : wb_->tasks) EXPECT_EQ(t.present, 0);
}

// An automatic workspace stored as shown, or with a recent order, is kept with its task: restored,
// it would make every later save of the history fail.
TEST_F(HistoryLoadTest, AnAutomaticWorkspaceShownOrOrderedIsKeptWithItsTask) {
  const SampleFile file = sampleFile();
  struct Rebuild : HistoryFrameVisitor {
    std::string out, from, to, edited;
    std::expected<void, Error> onFrame(HistoryFrameKind kind, std::uint64_t id, std::uint64_t order,
                                       std::string_view payload) noexcept override {
      std::string p(payload);
      if (kind == HistoryFrameKind::workspace && id == 5) {
        const std::size_t at = p.find(from);
        if (at != std::string::npos) p.replace(at, from.size(), to);
        edited = p;
      }
      out += frame(static_cast<std::uint8_t>(kind), id, order, p);
      return {};
    }
    std::expected<void, Error> onDamagedPayload(std::uint8_t, std::uint64_t, std::uint64_t) noexcept override {
      return {};
    }
  };
  const std::pair<std::string, std::string> kCases[] = {{"\"visible\":false", "\"visible\":true"},
                                                        {"\"recent_order\":0", "\"recent_order\":4"}};
  for (const auto& [from, to] : kCases) {
    SCOPED_TRACE(to);
    Rebuild r;
    r.from = from;
    r.to = to;
    ASSERT_TRUE(scanHistoryFrames(file.bytes, r).has_value());
    ASSERT_NE(r.edited.find(to), std::string::npos);
    wb_->historyHealth = 1;
    ASSERT_TRUE(load(r.out).has_value());
    bool task8 = false;
    for (const TaskSlot& t : wb_->tasks) task8 = task8 || (t.present != 0 && t.id == 8);
    EXPECT_FALSE(task8);
    EXPECT_EQ(findWorkspaceEntry(*wb_, 5), nullptr);
    EXPECT_EQ(wb_->historyHealth, 2);
    EXPECT_EQ(wb_->keptFrames.count, 2u);
    EXPECT_NE(save().find(r.edited), std::string::npos);
    release();
  }
}

TEST_F(HistoryLoadTest, AnAutomaticWorkspaceNamedByTwoTasksIsKeptWithBoth) {
  // Task 7 moved onto the automatic workspace 5 beside task 8.
  auto sample = testing_sample::makeSampleWorkbench(systemStateAllocator());
  sample->task7().title = sample->keep("first task");
  auto image = buildTaskHistoryImage(*sample->wb);
  ASSERT_TRUE(image.has_value());
  std::vector<std::string> frames;
  std::vector<char> buffer(1u << 20);
  for (TaskImage& t : image->tasks) {
    if (t.id == 7) {
      t.workspaceId = 5;
      t.workspaceEpoch = 1;
      for (const HistoryWorkspaceRecord& w : image->workspaces)
        if (w.id == 5) t.workspaceRoot = w.canonicalRoot;
    }
    HistoryJsonWriter w(buffer.data(), buffer.size());
    ASSERT_TRUE(writeTaskRecordJson(w, t).has_value());
    frames.push_back(frame(3, t.id, t.recentOrder, std::string_view(buffer.data(), w.size())));
  }
  std::string input = header(9);
  std::string automatic;
  for (const HistoryWorkspaceRecord& ws : image->workspaces) {
    HistoryJsonWriter w(buffer.data(), buffer.size());
    ASSERT_TRUE(writeWorkspaceRecordJson(w, ws).has_value());
    const std::string f = frame(2, ws.id, ws.recentOrder, std::string_view(buffer.data(), w.size()));
    if (ws.kind.view() == "automatic") automatic = f.substr(36);
    input += f;
  }
  freeWorkbenchImage(*image);
  for (const std::string& f : frames) input += f;
  ASSERT_TRUE(load(input).has_value());
  EXPECT_EQ(wb_->historyHealth, 2);
  for (const TaskSlot& t : wb_->tasks) EXPECT_EQ(t.present, 0);
  ASSERT_EQ(wb_->keptFrames.count, 3u);
  EXPECT_EQ(findWorkspaceEntry(*wb_, 5), nullptr);
  const std::string saved = save();
  EXPECT_NE(saved.find(automatic), std::string::npos);
  for (const std::string& f : frames) EXPECT_NE(saved.find(f.substr(36)), std::string::npos);
}

// An automatic workspace whose one task is not restored (here the budget gives out inside the
// task's restore) is removed again once the tasks are in: no row and no catalog slot are left
// without their task, the charge of its texts is given back, and both frames are written back
// unchanged.
TEST_F(HistoryLoadTest, AnAutomaticWorkspaceWhoseTaskIsNotRestoredIsRemovedAgain) {
  const SampleFile file = sampleFile();
  struct Payloads : HistoryFrameVisitor {
    std::string automatic, task8;
    std::expected<void, Error> onFrame(HistoryFrameKind kind, std::uint64_t id, std::uint64_t,
                                       std::string_view payload) noexcept override {
      if (kind == HistoryFrameKind::workspace && id == 5) automatic.assign(payload);
      if (kind == HistoryFrameKind::task && id == 8) task8.assign(payload);
      return {};
    }
    std::expected<void, Error> onDamagedPayload(std::uint8_t, std::uint64_t, std::uint64_t) noexcept override {
      return {};
    }
  } payloads;
  ASSERT_TRUE(scanHistoryFrames(file.bytes, payloads).has_value());
  ASSERT_FALSE(payloads.automatic.empty());
  ASSERT_FALSE(payloads.task8.empty());
  // What the whole file takes from the budget; task 8 is restored last.
  ASSERT_TRUE(load(file.bytes).has_value());
  const std::uint64_t whole = wb_->budgetUsed;
  release();

  wb_->limits.budgetLimit = whole - 1;
  wb_->historyHealth = 1;
  ASSERT_TRUE(load(file.bytes).has_value());
  bool seven = false;
  for (const TaskSlot& t : wb_->tasks) {
    EXPECT_FALSE(t.present != 0 && t.id == 8);
    seven = seven || (t.present != 0 && t.id == 7);
  }
  EXPECT_TRUE(seven);
  for (const WorkspaceRow* r : rows()) EXPECT_NE(r->id, 5u);
  EXPECT_EQ(findWorkspaceEntry(*wb_, 5), nullptr);
  EXPECT_EQ(wb_->historyHealth, 2);
  std::vector<std::string> kept;
  for (const KeptHistoryFrame& k : wb_->keptFrames) kept.emplace_back(k.payload.view());
  std::sort(kept.begin(), kept.end());
  std::vector<std::string> want = {payloads.task8, payloads.automatic};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(kept, want);
  const std::uint64_t withoutThem = wb_->budgetUsed;
  wb_->limits.budgetLimit = WorkbenchLimits{}.budgetLimit;
  const std::string saved = save();
  EXPECT_NE(saved.find(payloads.automatic), std::string::npos);
  EXPECT_NE(saved.find(payloads.task8), std::string::npos);
  release();
  // The workspace's texts were given back: the load without task 8 and its workspace charges
  // what the rest charges alone.
  std::string rest;
  struct Without : HistoryFrameVisitor {
    std::string* out;
    std::expected<void, Error> onFrame(HistoryFrameKind kind, std::uint64_t id, std::uint64_t order,
                                       std::string_view payload) noexcept override {
      if (!((kind == HistoryFrameKind::workspace && id == 5) || (kind == HistoryFrameKind::task && id == 8)))
        *out += frame(static_cast<std::uint8_t>(kind), id, order, payload);
      return {};
    }
    std::expected<void, Error> onDamagedPayload(std::uint8_t, std::uint64_t, std::uint64_t) noexcept override {
      return {};
    }
  } without;
  without.out = &rest;
  ASSERT_TRUE(scanHistoryFrames(file.bytes, without).has_value());
  ASSERT_TRUE(load(rest).has_value());
  EXPECT_EQ(wb_->budgetUsed, withoutThem);
}

TEST_F(HistoryLoadTest, WorkspaceAvailability) {
  testing_support::TempDir tmp;
  char real[4096];
  ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
  const std::string present = std::string(real) + "/present";
  const std::string gone = std::string(real) + "/gone";
  ASSERT_EQ(::mkdir(present.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(gone.c_str(), 0700), 0);
  ASSERT_EQ(::rmdir(gone.c_str()), 0);
  // A root that opens but is now a link: its final path is another folder's.
  const std::string linked = std::string(real) + "/linked";
  ASSERT_EQ(::symlink(present.c_str(), linked.c_str()), 0);
  ASSERT_TRUE(load(header() + workspace(1, present, true, 1) + workspace(2, gone, true, 2) +
                   workspace(3, linked, true, 3))
                  .has_value());
  ASSERT_EQ(rows().size(), 3u);
  EXPECT_EQ(rows()[0]->availability, 0);
  EXPECT_EQ(rows()[1]->availability, 2);
  EXPECT_EQ(rows()[2]->availability, 2);
  EXPECT_EQ(rows()[2]->canonicalRoot.view(), linked);

  // Each restored workspace has its catalog slot; only the available one may load a catalog,
  // and the unavailable one stays visible in its row.
  ASSERT_NE(findWorkspaceEntry(*wb_, 1), nullptr);
  ASSERT_NE(findWorkspaceEntry(*wb_, 2), nullptr);
  EXPECT_EQ(findWorkspaceEntry(*wb_, 1)->enabled, 1);
  EXPECT_EQ(findWorkspaceEntry(*wb_, 1)->text.view(), present);
  EXPECT_EQ(findWorkspaceEntry(*wb_, 2)->enabled, 0);
  EXPECT_EQ(findWorkspaceEntry(*wb_, 2)->epoch, 1u);
  EXPECT_EQ(rows()[1]->visible, 1);
  release();
  for (const WorkspaceSkillSlot& slot : wb_->workspaceCompanions) EXPECT_EQ(slot.present, 0);

  // A hidden workspace is not looked at, even when its folder exists.
  faulting_.resetCounts();
  ASSERT_TRUE(load(header() + workspace(1, present, false, 1)).has_value());
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0]->availability, 2);
  EXPECT_EQ(faulting_.totalCount(), 0u);
  ASSERT_NE(findWorkspaceEntry(*wb_, 1), nullptr);
  EXPECT_EQ(findWorkspaceEntry(*wb_, 1)->enabled, 0);
  EXPECT_EQ(rows()[0]->visible, 0);
}

// Memory refused anywhere in the load of a visible workspace, the check of its folder
// included, fails the load with OutOfMemory; it never passes for a folder that is not there.
TEST_F(HistoryLoadTest, RefusedMemoryFailsTheLoadAndNeverMarksAPresentFolderUnavailable) {
  testing_support::TempDir tmp;
  char real[4096];
  ASSERT_NE(::realpath(tmp.path().c_str(), real), nullptr);
  const std::string input = header() + workspace(1, real, true, 1);
  TestStateAllocator alloc;
  wb_->allocator = &alloc.allocator();
  std::uint64_t requests = 0;
  for (std::uint64_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    alloc.resetCounts();
    alloc.refuseRequest(n);
    auto loaded = load(input);
    requests = alloc.requests();
    if (loaded) {
      ASSERT_EQ(rows().size(), 1u);
      EXPECT_EQ(rows()[0]->availability, 0);
    } else {
      EXPECT_EQ(loaded.error(), Error::OutOfMemory);
    }
    release();
    if (n > requests) break;
  }
  alloc.refuseRequest(0);
  EXPECT_GT(requests, 1u);
  EXPECT_EQ(alloc.liveBlocks(), 0u);
  wb_->allocator = &systemStateAllocator();
}

// A row read from the history shows a root of its own, beside the root it is found by, so that
// masking can shorten the shown one in its block: the charge stays, and the row gives back
// exactly what it was charged when the Workbench is discarded (the test allocator aborts on a
// free by another size).
TEST_F(HistoryLoadTest, ARestoredWorkspaceShowsARootOfItsOwnThatMaskingShrinksInPlace) {
  TestStateAllocator alloc;
  wb_->allocator = &alloc.allocator();
  const std::string secret = "tok-0123456789";
  const std::string root = "/w/" + secret;
  ASSERT_TRUE(load(header() + workspace(1, root, false, 1)).has_value());
  ASSERT_EQ(rows().size(), 1u);
  WorkspaceRow& row = const_cast<WorkspaceRow&>(*rows()[0]);
  EXPECT_EQ(row.displayRoot.view(), root);
  EXPECT_NE(row.displayRoot.data, row.canonicalRoot.data);
  EXPECT_EQ(row.redacted, 0);
  const std::uint64_t charged = wb_->budgetUsed;
  EXPECT_EQ(charged, 2 * root.size() + 2);
  alloc.resetCounts();
  EXPECT_TRUE(maskWorkspaceRowShrinking(row, secret));
  EXPECT_EQ(row.displayRoot.view(), "/w/***");
  EXPECT_EQ(row.canonicalRoot.view(), root);
  EXPECT_EQ(alloc.requests(), 0u);
  EXPECT_EQ(wb_->budgetUsed, charged);
  // The history keeps the root the row is found by.
  EXPECT_NE(save().find(root), std::string::npos);
  release();
  EXPECT_EQ(alloc.liveBlocks(), 0u);
  wb_->allocator = &systemStateAllocator();
}

TEST_F(HistoryLoadTest, AWorkspaceBeyondTheBudgetIsKeptAndTheNextOneRestored) {
  // "/abc" fits the budget of 6 bytes but its root as shown no longer does; "/b", its root as
  // shown and its name take exactly the 6 bytes.
  const std::string first = workspacePayload(1, "/abc", false, 1);
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::size_t restored;
  };
  const Case cases[] = {{"nothing fits", 0, 0}, {"the root fits, its shown copy does not", 6, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wb_->limits.budgetLimit = c.limit;
    wb_->historyHealth = 1;
    ASSERT_TRUE(load(header() + frame(2, 1, 1, first) + workspace(2, "/b", false, 2)).has_value());
    EXPECT_EQ(wb_->historyHealth, 2);
    ASSERT_EQ(rows().size(), c.restored);
    if (c.restored == 1) {
      EXPECT_EQ(rows()[0]->id, 2u);
      EXPECT_EQ(wb_->budgetUsed, 6u);
    }
    EXPECT_EQ(findWorkspaceEntry(*wb_, 1), nullptr);
    ASSERT_GE(wb_->keptFrames.count, 1u);
    EXPECT_EQ(wb_->keptFrames[0].entityId, 1u);
    EXPECT_EQ(wb_->keptFrames[0].isWorkspace, 1);
    EXPECT_EQ(wb_->keptFrames[0].payload.view(), first);
    EXPECT_EQ(wb_->nextWorkspaceId, 3u);
    wb_->limits.budgetLimit = WorkbenchLimits{}.budgetLimit;
    EXPECT_NE(save().find(first), std::string::npos);
    release();
  }
}

// A task whose workspace could not be restored is held back with it, byte for byte, rather
// than restored into a task naming no workspace row, which no save could write.
TEST_F(HistoryLoadTest, ATaskWhoseWorkspaceDidNotFitIsKeptWithIt) {
  const SampleFile file = sampleFile();
  const std::string ws = "{\"id\":3,\"epoch\":2,\"kind\":\"manual\",\"canonical_root\":\"/home/user/project\","
                         "\"display_name\":\"" + std::string(16'000, 'n') + "\",\"visible\":false,\"recent_order\":1}";
  // What the workspace alone and the two together take from the budget.
  ASSERT_TRUE(load(header(9) + frame(2, 3, 1, ws)).has_value());
  const std::uint64_t workspaceBytes = wb_->budgetUsed;
  release();
  const std::string input = header(9) + frame(2, 3, 1, ws) + frame(3, 7, file.task7Order, file.task7);
  ASSERT_TRUE(load(input).has_value());
  ASSERT_EQ(rows().size(), 1u);
  const std::uint64_t taskBytes = wb_->budgetUsed - workspaceBytes;
  release();
  ASSERT_LT(taskBytes, workspaceBytes);

  // A budget the task fits and its workspace does not.
  wb_->limits.budgetLimit = workspaceBytes - 1;
  wb_->historyHealth = 1;
  ASSERT_TRUE(load(input).has_value());
  EXPECT_TRUE(rows().empty());
  for (const TaskSlot& t : wb_->tasks) EXPECT_EQ(t.present, 0) << t.id;
  EXPECT_EQ(wb_->historyHealth, 2);
  ASSERT_EQ(wb_->keptFrames.count, 2u);
  EXPECT_EQ(wb_->keptFrames[0].payload.view(), ws);
  EXPECT_EQ(wb_->keptFrames[1].payload.view(), file.task7);
  EXPECT_EQ(wb_->budgetUsed, 0u);
  wb_->limits.budgetLimit = WorkbenchLimits{}.budgetLimit;
  const std::string saved = save();
  EXPECT_NE(saved.find(ws), std::string::npos);
  EXPECT_NE(saved.find(file.task7), std::string::npos);
}

// A task with more runs than a task holds is dropped by the load before the tasks are counted,
// so it takes no task's place: the task after it is restored.
TEST_F(HistoryLoadTest, ATaskPastItsRunLimitIsDroppedAndTakesNoTasksPlace) {
  const SampleFile file = sampleFile();
  ASSERT_TRUE(load(file.bytes).has_value());
  std::uint64_t runs = 0;
  for (const TaskSlot& t : wb_->tasks)
    if (t.present != 0 && t.id == 7)
      for (const RunSlot& r : t.runs) runs += r.present != 0 ? 1 : 0;
  ASSERT_GT(runs, 0u);
  release();
  // Room for one task, and one run fewer than task 7 holds; task 8 follows it in the file.
  wb_->limits.taskCapacity = 1;
  wb_->limits.runsPerTask = runs - 1;
  wb_->historyHealth = 1;
  ASSERT_TRUE(load(file.bytes).has_value());
  bool seven = false;
  bool eight = false;
  for (const TaskSlot& t : wb_->tasks) {
    seven = seven || (t.present != 0 && t.id == 7);
    eight = eight || (t.present != 0 && t.id == 8);
  }
  EXPECT_FALSE(seven);
  EXPECT_TRUE(eight) << "the task past the limit took the place of the one after it";
  EXPECT_EQ(wb_->historyHealth, 2);
  wb_->limits = WorkbenchLimits{};
}

// The workspaces past the Workbench's rows and the tasks past its task capacity are kept byte for
// byte, in file order: the first ones are restored.
TEST_F(HistoryLoadTest, RecordsPastTheCountsAreKept) {
  std::string input = header();
  for (std::uint64_t id = 1; id <= kWorkspaceRows + 1; ++id) input += workspace(id, "/w" + std::to_string(id), false, id);
  wb_->historyHealth = 1;
  ASSERT_TRUE(load(input).has_value());
  EXPECT_EQ(rows().size(), kWorkspaceRows);
  EXPECT_EQ(wb_->historyHealth, 2);
  ASSERT_EQ(wb_->keptFrames.count, 1u);
  EXPECT_EQ(wb_->keptFrames[0].entityId, kWorkspaceRows + 1);
  EXPECT_EQ(wb_->keptFrames[0].payload.view(),
            workspacePayload(kWorkspaceRows + 1, "/w" + std::to_string(kWorkspaceRows + 1), false, kWorkspaceRows + 1));
  EXPECT_EQ(findWorkspaceEntry(*wb_, kWorkspaceRows + 1), nullptr);
  release();

  // Room for one task: task 7 comes first in the file; task 8 is kept, and with it the
  // automatic workspace that only task 8 names.
  const SampleFile file = sampleFile();
  wb_->limits.taskCapacity = 1;
  wb_->historyHealth = 1;
  ASSERT_TRUE(load(file.bytes).has_value());
  std::vector<std::uint64_t> present;
  for (const TaskSlot& t : wb_->tasks)
    if (t.present != 0) present.push_back(t.id);
  EXPECT_EQ(present, std::vector<std::uint64_t>{7});
  EXPECT_EQ(wb_->historyHealth, 2);
  std::vector<std::pair<std::uint64_t, std::uint8_t>> kept;
  for (const KeptHistoryFrame& k : wb_->keptFrames) kept.emplace_back(k.entityId, k.isWorkspace);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(kept, (std::vector<std::pair<std::uint64_t, std::uint8_t>>{{5, 1}, {8, 0}}));
  wb_->limits = WorkbenchLimits{};
}

TEST_F(HistoryLoadTest, WhatALoadDropsIsNotedWithTheTasksIdAndTitle) {
  const SampleFile file = sampleFile();
  const std::string titled = "{\"id\":9,\"recent_order\":4,\"title\":\"Fix \\\"the\\\" build\",\"x\":1}";
  const std::string whole = header(10) + frame(3, 9, 4, titled);
  struct Case {
    const char* name;
    std::string input;
    bool lost;
    std::uint8_t tasks;
    std::uint64_t taskId;
    const char* title;  // null: no title readable
    bool unreadable;
  };
  const Case kCases[] = {
      {"a payload checksum fails, its title still reads", header(10) + badPayload(frame(3, 9, 4, titled)), true, 1, 9,
       "Fix \"the\" build", false},
      {"a payload with no readable title", header(10) + badPayload(frame(3, 9, 4, "{\"x\":1}")), true, 1, 9, nullptr,
       false},
      {"a file cut inside the task's frame", whole.substr(0, whole.size() - 7), true, 1, 9, "Fix \"the\" build", true},
      {"a file cut inside the title", whole.substr(0, whole.size() - titled.size() + 36), true, 1, 9, nullptr, true},
      {"garbage after the frames", header(10) + std::string(40, '#'), true, 0, 0, nullptr, true},
      {"a task whose identity disagrees with its frame", frame(3, 8, file.task7Order, file.task7), true, 1, 8, "", false},
      {"a whole history drops nothing", file.bytes, false, 0, 0, nullptr, false},
      {"a task only the lenient reading accepts drops nothing", header(10) + frame(3, 9, 4, titled), false, 0, 0, nullptr,
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    wb_->historyHealth = 1;
    ASSERT_TRUE(load(c.input).has_value());
    const HistoryDamageRecord& d = wb_->historyDamage;
    EXPECT_EQ(d.lost, c.lost ? 1 : 0);
    EXPECT_EQ(d.setAside, 0);  // the load only notes; composition copies the file aside
    ASSERT_EQ(d.taskCount, c.tasks);
    if (c.tasks != 0) {
      EXPECT_EQ(d.tasks[0].taskId, c.taskId);
      if (c.title == nullptr) {
        EXPECT_EQ(d.tasks[0].hasTitle, 0);
      } else if (*c.title != '\0') {
        EXPECT_EQ(std::string(d.tasks[0].title, d.tasks[0].titleLength), c.title);
      }
    }
    EXPECT_EQ(d.truncated, c.unreadable ? 1 : 0);
    release();
  }
}

// A history cut short loses every task past the cut without a trace of it in the file; a kept copy
// of the earlier history names them: each task of the copy the load lacks, after those the read
// itself noted, the first kHistoryDamageNotes with their titles and the rest counted.
TEST_F(HistoryLoadTest, TasksPastTheCutAreNamedFromTheKeptCopy) {
  const SampleFile file = sampleFile();
  const std::string order7 = "\"recent_order\":" + std::to_string(file.task7Order);
  ASSERT_NE(file.task7.find("\"id\":7,"), std::string::npos);
  ASSERT_NE(file.task7.find(order7), std::string::npos);
  ASSERT_NE(file.task7.find("\"title\":\"first task\""), std::string::npos);
  // Task 7 again under ids 101, 102, ... (recent orders 1001, ...), titled "Task <id>".
  const auto task = [&](std::uint64_t id) {
    std::string p = file.task7;
    p.replace(p.find("\"id\":7,"), 7, "\"id\":" + std::to_string(id) + ",");
    p.replace(p.find(order7), order7.size(), "\"recent_order\":" + std::to_string(id + 900));
    const std::string title = "\"title\":\"first task\"";
    p.replace(p.find(title), title.size(), "\"title\":\"Task " + std::to_string(id) + "\"");
    return frame(3, id, id + 900, p);
  };
  struct Case {
    const char* name;
    int tasks;
    double cutAt;  // the part of the added tasks' bytes kept (inside a frame)
  };
  const Case kCases[] = {{"24 tasks cut near half", 24, 0.51}, {"40 tasks cut early", 40, 0.13}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string added;
    for (int i = 1; i <= c.tasks; ++i) added += task(100 + static_cast<std::uint64_t>(i));
    const std::string whole = file.bytes + added;
    const std::string cut =
        file.bytes + added.substr(0, static_cast<std::size_t>(static_cast<double>(added.size()) * c.cutAt));
    wb_->historyHealth = 1;
    ASSERT_TRUE(load(cut).has_value());
    std::size_t loaded = 0;
    for (const TaskSlot& t : wb_->tasks)
      if (t.present != 0 && t.id > 100) ++loaded;
    // The copies of task 7 the cut file still holds are kept byte for byte (not restored): they did
    // not load either, and are named with the tasks past the cut.
    std::size_t framesLeft = 0;
    for (std::size_t k = 0; k < wb_->keptFrames.count; ++k)
      if (wb_->keptFrames[k].entityId > 100) ++framesLeft;
    ASSERT_GT(framesLeft + loaded, 0u);
    ASSERT_LT(framesLeft + loaded, static_cast<std::size_t>(c.tasks));
    const HistoryDamageRecord& d = wb_->historyDamage;
    ASSERT_EQ(d.lost, 1);
    EXPECT_LE(d.taskCount,
              1);  // the read alone knows at most the task it was cut inside
    HistoryBackupCount counted;
    noteTasksOnlyInHistoryBackup(*wb_, whole, counted);
    noteTasksOnlyInHistoryBackup(*wb_, whole, counted);  // a second copy with the same tasks adds nothing
    const std::size_t missing = static_cast<std::size_t>(c.tasks) - loaded;
    EXPECT_EQ(d.taskCount + d.moreTasks, missing);
    EXPECT_EQ(d.taskCount, std::min(missing, kHistoryDamageNotes));
    for (std::size_t i = 0; i < d.taskCount; ++i) {
      const HistoryDamageNote& n = d.tasks[i];
      for (const TaskSlot& t : wb_->tasks) EXPECT_FALSE(t.present != 0 && t.id == n.taskId) << n.taskId;
      if (n.hasTitle != 0) {
        EXPECT_EQ(std::string(n.title, n.titleLength), "Task " + std::to_string(n.taskId));
      }
    }
    EXPECT_EQ(d.tasks[d.taskCount - 1].hasTitle, 1);
    release();
  }
}

TEST_F(HistoryLoadTest, RecordDamagedTask) {
  ScannedRemovedTasks list;
  struct Case {
    const char* name;
    std::uint64_t id, order;
    std::size_t entries;
    std::uint64_t rejected;
  };
  const Case cases[] = {{"task id 0", 0, 4, 0, 0}, {"recent order 0", 4, 0, 0, 0}, {"appended", 4, 2, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(recordDamagedTask(list, c.id, c.order, "payload_checksum").has_value());
    EXPECT_EQ(list.entries.size(), c.entries);
    EXPECT_EQ(list.rejected, c.rejected);
  }
  EXPECT_EQ(list.entries[0].taskId, 4u);
  EXPECT_EQ(list.entries[0].recentOrder, 2u);
  EXPECT_EQ(list.entries[0].reason.view(), "payload_checksum");
  while (list.entries.size() < 1024) ASSERT_TRUE(recordDamagedTask(list, 9, 9, "x").has_value());
  ASSERT_TRUE(recordDamagedTask(list, 10, 10, "task_identity_mismatch").has_value());
  EXPECT_EQ(list.entries.size(), 1024u);
  EXPECT_EQ(list.rejected, 1u);
}

TEST_F(HistoryLoadTest, KeepHistoryFrameAppendsAnOwnCopy) {
  TestStateAllocator alloc;
  wb_->allocator = &alloc.allocator();
  std::string payload = "{\"id\":1}";
  ASSERT_TRUE(keepHistoryFrame(*wb_, 1, 2, payload, true).has_value());
  ASSERT_TRUE(keepHistoryFrame(*wb_, 3, 4, "", false).has_value());
  ASSERT_TRUE(keepHistoryFrame(*wb_, 5, 6, "{}", false).has_value());
  payload[0] = 'X';  // the kept frame holds its own bytes
  ASSERT_EQ(wb_->keptFrames.count, 3u);
  EXPECT_EQ(wb_->keptFrames[0].payload.view(), "{\"id\":1}");
  EXPECT_EQ(wb_->keptFrames[0].recentOrder, 2u);
  EXPECT_EQ(wb_->keptFrames[0].isWorkspace, 1);
  EXPECT_EQ(wb_->keptFrames[1].payload.view(), "");
  EXPECT_EQ(wb_->keptFrames[2].entityId, 5u);
  EXPECT_EQ(wb_->keptFrames[2].isWorkspace, 0);
  // A refused growth of the list frees the copy and leaves the list as it was.
  alloc.resetCounts();
  alloc.refuseRequest(2);
  const std::uint64_t live = alloc.liveBlocks();
  auto refused = keepHistoryFrame(*wb_, 7, 8, "{}", false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::OutOfMemory);
  EXPECT_EQ(alloc.liveBlocks(), live);
  EXPECT_EQ(wb_->keptFrames.count, 3u);
  EXPECT_EQ(wb_->keptFrames[2].payload.view(), "{}");
  freeKeptHistoryFrames(*wb_);
  EXPECT_EQ(alloc.liveBlocks(), 0u);
  wb_->allocator = &systemStateAllocator();
}

TEST_F(HistoryLoadTest, DiscardEmptiesTheWorkbench) {
  ASSERT_TRUE(load(header(4) + workspace(2, "/a", false, 3) + workspace(3, "/b", false, 4, ",\"x\":1")).has_value());
  ASSERT_EQ(rows().size(), 1u);
  ASSERT_EQ(wb_->keptFrames.count, 1u);
  ASSERT_NE(findWorkspaceEntry(*wb_, 2), nullptr);
  discardLoadedWorkbench(*wb_);
  EXPECT_TRUE(rows().empty());
  for (const WorkspaceSkillSlot& slot : wb_->workspaceCompanions) EXPECT_EQ(slot.present, 0);
  EXPECT_TRUE(wb_->keptFrames.empty());
  EXPECT_EQ(wb_->nextWorkspaceId, 1u);
  EXPECT_EQ(wb_->nextWorkspaceRecentOrder, 1u);
  EXPECT_EQ(wb_->nextTaskId, 1u);
  EXPECT_EQ(wb_->nextTaskRecentOrder, 1u);
  EXPECT_EQ(wb_->budgetUsed, 0u);
}

// A task's auxiliary thread is waited for before the task is released: the thread is still
// sleeping when the discard begins, and its end is seen once the discard returns.
TEST_F(HistoryLoadTest, DiscardWaitsForATasksAuxiliaryThread) {
  ASSERT_TRUE(load(sampleFile().bytes).has_value());
  TaskSlot* task = nullptr;
  for (TaskSlot& t : wb_->tasks)
    if (t.present != 0 && task == nullptr) task = &t;
  ASSERT_NE(task, nullptr);
  struct Probe {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
  } probe;
  TestStateAllocator alloc;
  auto body = [](void* arg) {
    auto* p = static_cast<Probe*>(arg);
    p->started.store(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    p->ended.store(1);
  };
  ASSERT_TRUE(startTaskAuxiliaryThread(*task, posixStoreIo(), alloc.allocator(), body, &probe).has_value());
  EXPECT_EQ(startTaskAuxiliaryThread(*task, posixStoreIo(), alloc.allocator(), body, &probe).error(), Error::TaskBusy);
  while (probe.started.load() == 0) std::this_thread::yield();
  EXPECT_EQ(alloc.liveBlocks(), 1u);
  discardLoadedWorkbench(*wb_);
  EXPECT_EQ(probe.ended.load(), 1);
  EXPECT_EQ(alloc.liveBlocks(), 0u);
  for (const TaskSlot& t : wb_->tasks) EXPECT_EQ(t.present, 0);
}

// The three small records read by the shared key rules: keys in any order, a missing key takes
// its default or fails with MissingField, an unknown key is refused by the strict workspace and
// removed-task readers and skipped by the header's, and null stands only where allowed.
TEST(HistorySmallRecords, KeysAreReadByTheSharedRules) {
  const std::string ws = R"("id":2,"epoch":1,"kind":"manual","canonical_root":"/w","display_name":"ws","visible":false)";
  const std::string header = R"("default_permission_profile":"full_access","next_workspace_id":1,)"
                             R"("next_workspace_recent_order":1,"next_task_id":4,"next_task_recent_order":1)";
  enum Kind { Workspace, Removed, Header };
  const struct {
    const char* name;
    Kind kind;
    std::string payload;
    std::optional<Error> error;  // none: read
  } cases[] = {
      {"a workspace as written", Workspace, "{" + ws + R"(,"recent_order":4})", std::nullopt},
      {"a workspace in another order", Workspace, R"({"recent_order":4,)" + ws + "}", std::nullopt},
      {"a workspace without recent_order", Workspace, "{" + ws + "}", Error::MissingField},
      {"a workspace with an unknown key", Workspace, "{" + ws + R"(,"recent_order":4,"color":1})", Error::UnknownField},
      {"a workspace whose visible is null", Workspace,
       R"({"id":2,"epoch":1,"kind":"manual","canonical_root":"/w","display_name":"ws","visible":null,"recent_order":4})",
       Error::UnexpectedToken},
      {"a removed task as written", Removed, R"({"task_id":5,"recent_order":2,"reason":"gone"})", std::nullopt},
      {"a removed task without its reason", Removed, R"({"task_id":5,"recent_order":2})", Error::MissingField},
      {"a removed task with an unknown key", Removed, R"({"task_id":5,"recent_order":2,"reason":"gone","x":[]})",
       Error::UnknownField},
      {"a header without its approval mode", Header, "{" + header + "}", std::nullopt},
      {"a header whose approval mode is null", Header, "{" + header + R"(,"default_approval_mode":null})", std::nullopt},
      {"a header with an unknown key", Header, "{" + header + R"(,"schema":{"v":[1]}})", std::nullopt},
      {"a header without next_task_id", Header,
       R"({"default_permission_profile":"full_access","next_workspace_id":1,"next_workspace_recent_order":1,)"
       R"("next_task_recent_order":1})",
       Error::MissingField},
      {"a header whose profile is null", Header,
       R"({"default_permission_profile":null,"next_workspace_id":1,"next_workspace_recent_order":1,)"
       R"("next_task_id":4,"next_task_recent_order":1})",
       Error::UnexpectedToken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryArena arena(systemStateAllocator());
    std::optional<Error> got;
    if (c.kind == Workspace) {
      auto r = readWorkspaceRecord(arena, c.payload);
      if (!r) got = r.error();
      else EXPECT_EQ(r->recentOrder, 4u);
    } else if (c.kind == Removed) {
      auto r = readRemovedTask(arena, c.payload);
      if (!r) got = r.error();
      else EXPECT_EQ(r->reason.view(), "gone");
    } else {
      auto r = readHistoryHeader(arena, c.payload);
      if (!r) got = r.error();
      else EXPECT_EQ(r->nextTaskId, 4u);
    }
    EXPECT_EQ(got, c.error) << (got ? errorName(*got) : "read");
  }
}

}  // namespace
}  // namespace app
