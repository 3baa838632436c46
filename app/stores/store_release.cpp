#include "app/stores/store_release.h"

#include <new>

#include "app/stores/blob_writer.h"
#include "app/stores/budget.h"
#include "app/stores/compose.h"
#include "app/stores/history_load.h"

namespace app {
namespace {

// Intake closed and its queue closed (queued jobs get their cancel); the queue is freed later.
void closeRunner(StoreRunner& runner) {
  runner.accepting = 0;
  if (runner.queue != nullptr) closeJobQueue(runner.queue);
}

// The runner's record holds nothing of its own yet; it only stops naming its queue.
void freeRunner(StoreRunner& runner) { runner = StoreRunner{}; }

// Runner C: intake closed, its queue closed (queued jobs land in the ring as cancelled), every
// finished job wiped and freed, the store freed, then Q5.
void releaseBlobStore(Workbench& wb, ComposedStores& s) {
  FileChangeBlobStore* store = s.blobStore;
  JobQueue*& q5 = s.queues[kQ5];
  if (store != nullptr) {
    closeRunnerIntake(store);
    if (q5 != nullptr) closeJobQueue(q5);
    while (FileChangeBlobJob* job = popFinishedBlobJob(store)) releaseFileChangeBlobJob(job);
    const StateAllocator allocator = store->allocator;
    store->~FileChangeBlobStore();
    allocator.free(store, sizeof(FileChangeBlobStore), alignof(FileChangeBlobStore));
    s.blobStore = nullptr;
    wb.fileChangeBlobs = nullptr;
  }
  if (q5 != nullptr) destroyJobQueue(q5);
  q5 = nullptr;
}

void destroyQueue(ComposedStores& s, StoreQueueIndex i) {
  if (s.queues[i] != nullptr) destroyJobQueue(s.queues[i]);
  s.queues[i] = nullptr;
}

void releaseRows(Workbench& wb, ComposedStores& s) {
  discardLoadedWorkbench(wb, s.releaseTaskSession);
  freeRemovedTasks(wb);
}

// The scheduled-task store: an armed tick timer disarmed first, so it cannot fire for a store
// that is gone, then every record's owned fields and the list.
void releaseScheduledTaskStore(ScheduledTaskStore& store) {
  if (store.timer.armed != 0 && store.timer.disarm != nullptr) store.timer.disarm(store.timer.context);
  destroyScheduledTaskList(store.list);
  store = {};
}

void releaseRoots(ComposedStores& s) {
  releaseAutomaticRootState(s.automaticRoot);
  freeOwnedPath(*s.automaticRoot.allocator, s.localSkillRoot);
}

void freeRecords(Workbench* wb) {
  const StateAllocator& allocator = *wb->allocator;
  if (wb->stores != nullptr) {
    wb->stores->~ComposedStores();
    allocator.free(wb->stores, sizeof(ComposedStores), alignof(ComposedStores));
    wb->stores = nullptr;
  }
  const StateAllocator copy = allocator;
  wb->~Workbench();
  copy.free(wb, sizeof(Workbench), alignof(Workbench));
}

}  // namespace

void tearDownStores(Workbench* wb, const StoreTeardownHooks& hooks) noexcept {
  if (wb == nullptr) return;
  if (ComposedStores* s = wb->stores) {
    // The task table goes first and the attachment store right after it, while the workspace
    // rows are still there; then the rows (the task loop finds nothing left).
    discardLoadedTasks(*wb, s->releaseTaskSession);
    freeRemovedTasks(*wb);
    if (hooks.afterTasks != nullptr) hooks.afterTasks(hooks.context);
    s->archiveCapability.reset();
    releaseRows(*wb, *s);
    releaseRoots(*s);
    releaseScheduledTaskStore(s->scheduledTasks);
    skills::freeSkillAssetRecords(s->skills.stores.management);
    // The MCP state and the models state are the application's: released here, while every
    // queue is still open (their jobs went to the Executor, stopped before the teardown).
    if (hooks.beforeQueues != nullptr) hooks.beforeQueues(hooks.context);
    releaseKnownSecretRecord(*wb);
    destroyQueue(*s, kQ1);
    destroyQueue(*s, kQ2);
    freeRunner(s->runnerA);
    destroyQueue(*s, kQ3);
    freeRunner(s->runnerB);
    destroyQueue(*s, kQ4);
    releaseBlobStore(*wb, *s);
  } else {
    discardLoadedTasks(*wb);
    freeRemovedTasks(*wb);
    if (hooks.afterTasks != nullptr) hooks.afterTasks(hooks.context);
    discardLoadedWorkbench(*wb);
    if (hooks.beforeQueues != nullptr) hooks.beforeQueues(hooks.context);
    releaseKnownSecretRecord(*wb);
  }
  freeRecords(wb);
}

void releaseFailedComposition(Workbench* wb) noexcept {
  if (wb == nullptr) return;
  if (ComposedStores* s = wb->stores) {
    releaseBlobStore(*wb, *s);
    closeRunner(s->runnerB);
    freeRunner(s->runnerB);
    closeRunner(s->runnerA);
    freeRunner(s->runnerA);
    destroyQueue(*s, kQ4);
    destroyQueue(*s, kQ3);
    destroyQueue(*s, kQ2);
    destroyQueue(*s, kQ1);
    releaseScheduledTaskStore(s->scheduledTasks);
    skills::freeSkillAssetRecords(s->skills.stores.management);
    releaseRows(*wb, *s);
    s->archiveCapability.reset();
    releaseRoots(*s);
  }
  releaseKnownSecretRecord(*wb);
  freeRecords(wb);
}

}  // namespace app
