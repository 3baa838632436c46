// Emptying a Workbench after a history load that failed part way: every task handed to the
// session release in table order before it is cleared, every row and catalog slot given back
// (a slot a catalog job still holds too), the kept frames dropped and the four counters at 1.
#include "app/stores/history_discard.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/stores/history_frames.h"
#include "app/stores/history_image.h"
#include "app/stores/history_invariants.h"
#include "app/stores/history_load.h"
#include "app/stores/history_sample_test.h"
#include "app/stores/task_thread.h"
#include "app/stores/workspace_registry.h"

namespace app {
namespace {

// The sample Workbench's history as a save writes it.
std::string sampleHistory() {
  auto sample = testing_sample::makeSampleWorkbench(systemStateAllocator());
  sample->task7().title = sample->keep("first task");
  auto image = buildTaskHistoryImage(*sample->wb);
  EXPECT_TRUE(image.has_value());
  if (!image) return {};
  std::vector<char> buffer(kHistoryFileLimit);
  auto encoded = encodeWorkbenchHistory(*image, buffer.data(), buffer.size(), buildHistoryLimits(*sample->wb));
  freeWorkbenchImage(*image);
  EXPECT_TRUE(encoded.has_value()) << errorName(encoded.error());
  if (!encoded) return {};
  return std::string(encoded->bytes, encoded->length);
}

struct Released {
  std::vector<std::uint64_t> ids;
  bool allPresent = true;
};

TEST(HistoryDiscard, EveryTaskGoesThroughTheSessionReleaseAndEveryRowAndSlotIsGivenBack) {
  TestStateAllocator alloc;
  auto wb = std::make_unique<Workbench>();
  wb->allocator = &alloc.allocator();
  FaultingIo io{posixStoreIo()};
  HistoryLoadOptions options;
  options.io = io.io();
  ASSERT_TRUE(readWorkbenchHistory(*wb, sampleHistory(), options).has_value());

  std::vector<std::uint64_t> tasks;
  for (const TaskSlot& t : wb->tasks)
    if (t.present != 0) tasks.push_back(t.id);
  ASSERT_GE(tasks.size(), 2u);
  std::vector<std::uint64_t> workspaces;
  for (const WorkspaceRow& r : wb->workspaces)
    if (r.present != 0) workspaces.push_back(r.id);
  ASSERT_FALSE(workspaces.empty());
  // A catalog job still runs for the first workspace: its slot is not dropped by the registry
  // and is given back here.
  auto* held = const_cast<WorkspaceSkillSlot*>(findWorkspaceEntry(*wb, workspaces[0]));
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(held->kind, 1);
  held->jobInFlight = 1;
  // The others are dropped through the registry, which gives back what their catalogs hold.
  ASSERT_GE(workspaces.size(), 2u);
  auto* loaded = const_cast<WorkspaceSkillSlot*>(findWorkspaceEntry(*wb, workspaces[1]));
  ASSERT_NE(loaded, nullptr);
  loaded->catalogState = 2;
  loaded->catalogCharged = 100;
  wb->budgetUsed += 100;
  ASSERT_TRUE(keepHistoryFrame(*wb, 40, 41, "{\"kept\":1}", false).has_value());
  wb->nextWorkspaceId = 90;
  wb->nextWorkspaceRecentOrder = 91;
  wb->nextTaskId = 92;
  wb->nextTaskRecentOrder = 93;

  Released released;
  const TaskSessionReleaseSlot release{
      [](void* context, Workbench&, TaskSlot& task) {
        auto* r = static_cast<Released*>(context);
        r->ids.push_back(task.id);
        r->allPresent = r->allPresent && task.present != 0;
      },
      &released};
  discardLoadedWorkbench(*wb, release);

  EXPECT_EQ(released.ids, tasks);
  EXPECT_TRUE(released.allPresent);
  for (const TaskSlot& t : wb->tasks) EXPECT_EQ(t.present, 0);
  for (const WorkspaceRow& r : wb->workspaces) EXPECT_EQ(r.present, 0);
  for (const WorkspaceSkillSlot& c : wb->workspaceCompanions) EXPECT_EQ(c.present, 0);
  EXPECT_TRUE(wb->keptFrames.empty());
  EXPECT_EQ(wb->nextWorkspaceId, 1u);
  EXPECT_EQ(wb->nextWorkspaceRecentOrder, 1u);
  EXPECT_EQ(wb->nextTaskId, 1u);
  EXPECT_EQ(wb->nextTaskRecentOrder, 1u);
  EXPECT_EQ(wb->budgetUsed, 0u);
  freeRemovedTasks(*wb);
  EXPECT_EQ(alloc.liveBlocks(), 0u);
  // An empty Workbench only has its counters set again.
  wb->nextTaskId = 5;
  discardLoadedWorkbench(*wb, release);
  EXPECT_EQ(wb->nextTaskId, 1u);
  EXPECT_EQ(released.ids, tasks);
  EXPECT_EQ(alloc.liveBlocks(), 0u);
}

// A task that holds an auxiliary thread is not released under it: the discard waits for the
// thread to end and frees its record before the task goes.
TEST(HistoryDiscard, ATasksAuxiliaryThreadEndsBeforeTheTaskGoes) {
  TestStateAllocator alloc;
  auto wb = std::make_unique<Workbench>();
  wb->allocator = &alloc.allocator();
  TaskSlot& task = wb->tasks[3];
  task.present = 1;
  task.id = 4;
  struct Worker {
    IoInterface io;
    std::atomic<bool> ended{false};
    static void run(void* arg) {
      auto* w = static_cast<Worker*>(arg);
      // Long enough that a discard which did not wait would be gone before the thread ends.
      (void)w->io.operations->sleepNs(w->io.context, 50'000'000);
      w->ended.store(true, std::memory_order_release);
    }
  } worker{posixStoreIo()};
  ASSERT_TRUE(startTaskAuxiliaryThread(task, worker.io, alloc.allocator(), &Worker::run, &worker).has_value());
  ASSERT_NE(task.auxiliaryThread, nullptr);
  discardLoadedWorkbench(*wb);
  EXPECT_TRUE(worker.ended.load(std::memory_order_acquire));
  EXPECT_EQ(wb->tasks[3].present, 0);
  EXPECT_EQ(wb->tasks[3].auxiliaryThread, nullptr);
  EXPECT_EQ(alloc.liveBlocks(), 0u) << "the thread's record is freed";
}

}  // namespace
}  // namespace app
