/*
 * Builds the application's durable stores at start-up and hands back one Workbench that owns them,
 * or an error after releasing what was built. The steps run in a fixed order: path checks, roots,
 * scheduled tasks, job queues, skill stores, then the history, and last the repairs that need the
 * loaded tasks. Each step records what it made in the Workbench or its ComposedStores, so a later
 * failure leaves it within reach of the one release call. A history that cannot be parsed does not
 * stop start-up, but running out of memory does.
 */
#include "app/stores/compose.h"

#include <new>
#include <string>

#include "app/base/app_log.h"

#include "app/stores/blob_sweep.h"
#include "app/stores/budget.h"
#include "app/stores/checkpoint_store.h"
#include "app/stores/history_load.h"
#include "app/stores/scheduled_load.h"
#include "app/stores/store_release.h"

namespace app {
namespace {

constexpr std::uint8_t kHistoryUnavailable = 0, kHistoryReady = 1, kHistoryReadFailed = 3, kHistoryCorrupt = 4;
constexpr std::uint8_t kApprovalAutoReview = 1;

// Returns a Workbench with its stores attached, or nothing allocated at all: when the second block
// is refused the first is destroyed and freed here. The Workbench keeps the allocator's address,
// so the allocator must outlive it.
std::expected<Workbench*, Error> allocateWorkbench(const StateAllocator& allocator) {
  void* block = allocator.allocate(sizeof(Workbench), alignof(Workbench));
  if (block == nullptr) return std::unexpected(Error::OutOfMemory);
  auto* wb = new (block) Workbench{};
  wb->allocator = &allocator;
  void* stores = allocator.allocate(sizeof(ComposedStores), alignof(ComposedStores));
  if (stores == nullptr) {
    wb->~Workbench();
    allocator.free(block, sizeof(Workbench), alignof(Workbench));
    return std::unexpected(Error::OutOfMemory);
  }
  wb->stores = new (stores) ComposedStores{};
  wb->stores->automaticRoot.allocator = &allocator;
  return wb;
}

// Only checks, copying nothing; a root that was not given passes.
std::expected<void, Error> checkPaths(IoInterface io, const DurableStoreInputs& in) {
  if (in.localSkillRoot) {
    if (auto ok = checkLocalSkillRoot(io, *in.localSkillRoot); !ok) return ok;
  }
  if (in.systemDefaultRoot) {
    if (auto ok = checkSystemDefaultRoot(*in.systemDefaultRoot); !ok) return ok;
  }
  return {};
}

// With the feature off the tool paths are not even looked at, so a bad path cannot stop start-up
// then. With it on, a path that is given must pass its check, while an absent one is handed on as
// absent.
std::expected<void, Error> composeArchiveCapability(ComposedStores& s, const DurableStoreInputs& in) {
  if (!in.localArchiveEnabled) return {};
  if (in.pythonPath) {
    if (auto ok = checkArchiveToolPath(*in.pythonPath); !ok) return ok;
  }
  if (in.helperPath) {
    if (auto ok = checkArchiveToolPath(*in.helperPath); !ok) return ok;
  }
  auto text = buildLocalArchiveCapability(*in.allocator, in.pythonPath, in.helperPath);
  if (!text) return std::unexpected(text.error());
  s.archiveCapability = std::move(*text);
  return {};
}

// The store keeps the block and builds its list from the bytes start-up read.
std::expected<void, Error> composeScheduledTasks(ComposedStores& s, const DurableStoreInputs& in) {
  s.scheduledTasks.file = in.scheduledTasks;
  s.scheduledTasks.documentLimit = kScheduledTasksFileLimit;
  s.scheduledTasks.allocator = in.allocator;
  // A failed read takes precedence over an available file: health 2 for the failure, 1 for
  // available, 0 for neither.
  if (in.scheduledTasks.startupReadFailed != 0) s.scheduledTasks.health = 2;
  else if (in.scheduledTasks.available != 0) s.scheduledTasks.health = 1;
  else s.scheduledTasks.health = 0;
  // An empty file is treated like no file: the loader gets a null pointer in both cases.
  const bool hasBytes = in.scheduledTasks.startupBytes != nullptr && in.scheduledTasks.startupLength != 0;
  return loadScheduledTaskStore(s.scheduledTasks, hasBytes ? in.scheduledTasks.startupBytes : nullptr,
                                in.scheduledTasks.startupLength);
}

std::expected<void, Error> composeQueues(Workbench& wb, ComposedStores& s, IoInterface io,
                                         const DurableStoreInputs& in) {
  // Each queue is recorded as soon as it exists, so if the third one fails the first two can still
  // be found from the Workbench being released.
  for (std::uint8_t i = kQ1; i <= kQ4; ++i) {
    auto q = createJobQueue(io, *in.allocator, kStoreQueueShapes[i].workers, kStoreQueueShapes[i].slots);
    if (!q) return std::unexpected(q.error());
    s.queues[i] = *q;
  }
  // Both runners share the same two contexts and differ only in the queue they feed, which is why
  // the queues have to be created first.
  for (StoreRunner* r : {&s.runnerA, &s.runnerB}) {
    r->io = io;
    r->allocator = in.allocator;
    r->contexts[0] = in.runnerContexts[0];
    r->contexts[1] = in.runnerContexts[1];
    r->accepting = 1;
  }
  s.runnerA.queue = s.queues[kQ4];
  s.runnerB.queue = s.queues[kQ3];
  // A negative folder descriptor means there is no blob folder; the fifth queue and the blob store
  // are then not created, and that is a success.
  if (in.fileChangeBlobFolder < 0) return {};

  auto q5 = createJobQueue(io, *in.allocator, kStoreQueueShapes[kQ5].workers, kStoreQueueShapes[kQ5].slots);
  if (!q5) return std::unexpected(q5.error());
  s.queues[kQ5] = *q5;
  void* block = in.allocator->allocate(sizeof(FileChangeBlobStore), alignof(FileChangeBlobStore));
  if (block == nullptr) return std::unexpected(Error::OutOfMemory);
  auto* store = new (block) FileChangeBlobStore{};
  store->io = io;
  store->allocator = *in.allocator;
  store->folder = in.fileChangeBlobFolder;
  store->wakeContext = in.wakeContext;
  store->wake = in.wake;
  store->submitContext = *q5;
  store->submit = submitStoreJob;
  // Opened last, once the folder, the wake call and the queue behind submit are all in place.
  store->open = true;
  s.blobStore = store;
  wb.fileChangeBlobs = store;
  return {};
}

// The log line of a history read that dropped frames: what was dropped and where the bytes are.
std::string damageSummary(const HistoryDamageRecord& d) {
  // For task 7 titled "first task", task 9 without a title and two further ones the text is:
  // tasks: 7 "first task", 9 and 2 more. Building it can throw, so the caller keeps it inside a
  // try block.
  std::string out;
  for (std::uint8_t i = 0; i < d.taskCount; ++i) {
    const HistoryDamageNote& n = d.tasks[i];
    out += i == 0 ? " tasks:" : ",";
    out += " " + std::to_string(n.taskId);
    if (n.hasTitle != 0) out += " \"" + std::string(n.title, n.titleLength) + "\"";
  }
  if (d.moreTasks != 0) out += " and " + std::to_string(d.moreTasks) + " more";
  if (d.truncated != 0) out += "; the file is cut or holds unreadable stretches";
  return out;
}

// A read that dropped frames: the whole file is copied aside before any save can write over
// it. When the copy cannot be made, no save runs at all (persist.h), so the file stays as it is.
void setDamagedHistoryAside(Workbench& wb, const HistoryFileAccess& file) noexcept {
  HistoryDamageRecord& d = wb.historyDamage;
  if (d.lost == 0) return;
  // Starts as failed, so a history without a file or without a way to copy it counts as not set
  // aside.
  StoreWriteOutcome kept = kStoreWriteFailed;
  if (file.available != 0 && file.keepAside != nullptr) {
    kept = file.keepAside(file.store, file.startupBytes, file.startupLength, d.keptName, &d.keptNameLength);
  }
  // The low two bits of the outcome hold the result and the rest is ignored here. 1 means the copy
  // exists, 2 that it does not, and the value is set before logging so that a failed log line
  // cannot lose it.
  d.setAside = (kept & 3) == kStoreWritten ? 1 : 2;
  // Tasks past the point where a file was cut leave no trace in it; a kept copy of an earlier
  // history may still hold them, and they are named with the rest.
  if (file.available != 0 && file.readBackups != nullptr) {
    // The callback is a plain function without captures, so the Workbench and the running count
    // travel through the context pointer from one backup to the next.
    struct Naming {
      Workbench& wb;
      HistoryBackupCount counted;
    } naming{wb, {}};
    (void)file.readBackups(file.store, &naming, [](void* context, const char* bytes, std::size_t length) noexcept {
      auto& n = *static_cast<Naming*>(context);
      noteTasksOnlyInHistoryBackup(n.wb, std::string_view(bytes, length), n.counted);
    });
  }
  // The function is noexcept, and an exception from building the text would end the program;
  // losing the log line is preferred.
  try {
    if (d.setAside == 1) {
      appLog(LogLevel::Warn, "Workbench history: damaged frames were dropped at start-up;" + damageSummary(d) +
                                 "; the whole file as it was is kept in " + std::string(d.keptName, d.keptNameLength));
    } else {
      d.keptNameLength = 0;
      appLog(LogLevel::Error, "Workbench history: damaged frames were dropped at start-up;" + damageSummary(d) +
                                  "; the file could not be copied aside, so it is not written this run");
    }
  } catch (...) {
  }
}

std::expected<void, Error> composeHistory(Workbench& wb, IoInterface io, const DurableStoreInputs& in) {
  wb.historyFile = in.history;
  if (in.history.startupReadFailed != 0) wb.historyHealth = kHistoryReadFailed;
  else if (in.history.available != 0) wb.historyHealth = kHistoryReady;
  else wb.historyHealth = kHistoryUnavailable;
  const std::uint8_t h = wb.historyHealth;
  // A history that could not be read, is unavailable or is empty leaves the Workbench without
  // loaded tasks and still counts as success.
  if ((h != 1 && h != 2) || in.history.startupBytes == nullptr || in.history.startupLength == 0) return {};
  HistoryLoadOptions options;
  options.io = io;
  auto loaded = readWorkbenchHistory(wb, std::string_view(in.history.startupBytes, in.history.startupLength), options);
  if (loaded) {
    // Must come before the later start-up steps, because recovering checkpoints can save the
    // history and would write over the damaged file.
    setDamagedHistoryAside(wb, in.history);
    return {};
  }
  if (loaded.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
  // Start-up goes on with an empty Workbench; the bytes on disk stay as they are.
  discardLoadedWorkbench(wb, wb.stores->releaseTaskSession);
  freeRemovedTasks(wb);
  // Anything but "ready" also makes the checkpoint recovery skip itself. Were the health left at
  // 1, the emptied Workbench would bind no checkpoint and the sweep would delete the files the
  // unread history may still refer to.
  wb.historyHealth = kHistoryCorrupt;
  return {};
}

// Runs after the history is loaded because the check is given the Workbench. Without a held root
// or a check function the root stays as it was loaded.
void recheckAutomaticRoot(Workbench& wb, const DurableStoreInputs& in) {
  AutomaticRootState& root = wb.stores->automaticRoot;
  if (root.hasHeld == 0 || root.held.path.data == nullptr || in.validateAutomaticRoot.fn == nullptr) return;
  if (!in.validateAutomaticRoot.fn(in.validateAutomaticRoot.context, wb, root.held.path.view())) {
    releaseHeldAutomaticRoot(root);
    root.health = kRootPathUnavailable;
  }
}

std::expected<void, Error> compose(Workbench& wb, IoInterface io, const DurableStoreInputs& in) {
  ComposedStores& s = *wb.stores;
  // Set first because discarding a history that failed to load calls it through the stores.
  s.releaseTaskSession = in.releaseTaskSession;
  if (auto ok = createKnownSecretRecord(wb); !ok) return ok;
  if (auto ok = checkPaths(io, in); !ok) return ok;
  if (in.localSkillRoot) {
    auto copy = copyOwnedPath(*in.allocator, *in.localSkillRoot);
    if (!copy) return std::unexpected(copy.error());
    s.localSkillRoot = *copy;
  }
  AutomaticRootInputs rootInputs;
  rootInputs.stateDirectory = in.stateDirectory;
  rootInputs.systemDefault = in.systemDefaultRoot;
  rootInputs.preset = in.presetRoot;
  if (auto ok = loadAutomaticWorkspaceRoot(s.automaticRoot, io, *in.allocator, rootInputs); !ok) return ok;
  if (auto ok = composeArchiveCapability(s, in); !ok) return ok;
  if (auto ok = composeScheduledTasks(s, in); !ok) return ok;
  if (auto ok = composeQueues(wb, s, io, in); !ok) return ok;
  // The skill stores come before the history: when their composition fails, start-up ends
  // before the history is set aside, the checkpoints are recovered or a blob is swept.
  if (in.skillFiles != nullptr) {
    if (auto ok = skills::composeSkillStores(s.skills, in.skillFiles->sources, in.skillFiles->load, io); !ok) return ok;
  }
  wb.defaultApprovalMode = kApprovalAutoReview;
  // The recovery below receives only the Workbench and the I/O interface, so the folder has to be
  // stored here before it.
  wb.checkpointFolder = in.checkpointFolder;
  if (auto ok = composeHistory(wb, io, in); !ok) return ok;
  recheckAutomaticRoot(wb, in);
  recoverCheckpointStore(wb, io);
  sweepFileChangeBlobs(wb);
  // Cleared so that the flag afterwards tells only whether this recovery repaired a run;
  // composeDurableStores turns it into the first revision, 1 or 0.
  s.scheduledTasks.changed = 0;
  if (recoverInterruptedScheduledRuns(wb, s.scheduledTasks)) s.scheduledTasks.changed = 1;
  return {};
}

}  // namespace

// Never moves the call to the owner's thread: from any other thread it returns false without
// running the operation. The operation reports success as 0, so false also covers its failure.
bool callOnOwnerThread(const OwnerThreadCall* call, const std::array<std::uint8_t, 16>& value) noexcept {
  if (call == nullptr || call->operation == nullptr || std::this_thread::get_id() != call->owner) return false;
  return call->operation(call->context, value) == 0;
}

std::expected<Workbench*, Error> composeDurableStores(IoInterface io, void* applicationContext,
                                                      const DurableStoreInputs& inputs) noexcept {
  (void)applicationContext;  // handed to the skill and MCP tables once they exist
  auto wb = allocateWorkbench(*inputs.allocator);
  if (!wb) return wb;
  // Releasing happens here alone; the steps inside compose return their error and leave their
  // partial work attached to the Workbench.
  if (auto ok = compose(**wb, io, inputs); !ok) {
    releaseFailedComposition(*wb);
    return std::unexpected(ok.error());
  }
  // A repair committed at start-up is the one change the first revision announces.
  ComposedStores& s = *(*wb)->stores;
  (*wb)->revision = s.scheduledTasks.changed != 0 ? 1 : 0;
  // The repair has been counted in the revision, so the flag is cleared to keep it from being
  // taken for a new change.
  s.scheduledTasks.changed = 0;
  return wb;
}

}  // namespace app
