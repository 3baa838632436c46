// The start-up composition of the durable stores: composeDurableStores builds the first
// Workbench, once, on the UI thread, in a fixed order:
//   1. the known-secret record; the local skill root and system-default root checked
//      (InvalidWorkspace);
//   2. the automatic workspace root (automatic_root.h; only OutOfMemory or a preset it cannot take
//      over end start-up, every other problem is its health);
//   3. the local archive capability text when the archive is enabled (InvalidArchiveTool), held
//      until the attachment store takes it;
//   4. the scheduled-task store: its file access block and its first health (2 "read_failed",
//      1 "ready" when available, else 0), then its list loaded from the start-up bytes
//      (scheduled_load.h: a damaged document is health 3 "corrupt" and an empty list);
//   5. the job queues Q1 (16 workers, 8 slots), Q2 (1, 8), Q3 (2, 8), Q4 (2, 4) with runners A and
//      B, and when the "file-change-blobs" folder is open Q5 (1, 16) with the blob store;
//   6. the skill stores from the skill files start-up read (composeSkillStores), when given;
//   7. the history: health 3 "read_failed" when its read failed, 1 "ready" when available, else 0;
//      with bytes and health 1 or 2 they are decoded into the Workbench (a failure other than
//      OutOfMemory empties it again and makes the history "corrupt"; the file is not touched);
//   8. the automatic root re-checked against the restored workspaces;
//   9. the checkpoint store's start-up step, then the blob sweep;
//  10. the repair of scheduled runs an earlier process left claimed; when it committed, the
//      composed Workbench starts at revision 1, else 0.
// Any abort releases everything made so far (no thread, descriptor or block is left) and
// returns the error; nothing is written to disk by an abort. The MCP and models states are empty
// records here until their libraries fill them.
//
// tearDownStores releases a composed Workbench at the end of the application, in the fixed
// order: task rows, the archive capability text, workspace registry and automatic root, scheduled-task
// store, skill, MCP and models states, the known-secret record (zeroed first), and last the job
// queues (Q1; Q2 and runner A; Q3 and runner B; Q4; the blob store and Q5).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <thread>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/skills/skill_state.h"
#include "app/stores/automatic_root.h"
#include "app/stores/blob_jobs.h"
#include "app/stores/history_discard.h"
#include "app/stores/job_queue.h"
#include "app/stores/scheduled_file_store.h"
#include "app/stores/scheduled_tasks.h"
#include "app/stores/workbench.h"

namespace app {

// The queues of the stores, in creation order.
enum StoreQueueIndex : std::uint8_t { kQ1 = 0, kQ2 = 1, kQ3 = 2, kQ4 = 3, kQ5 = 4, kStoreQueueCount = 5 };

struct StoreQueueShape {
  std::uint64_t workers;
  std::uint64_t slots;
};
inline constexpr StoreQueueShape kStoreQueueShapes[kStoreQueueCount] = {{16, 8}, {1, 8}, {2, 8}, {2, 4}, {1, 16}};

// A file job runner (A: attachment operations on Q4, B: file jobs on Q3); what runs on them is
// the attachment code's.
struct StoreRunner {
  IoInterface io;
  const StateAllocator* allocator = nullptr;
  void* contexts[2] = {};
  JobQueue* queue = nullptr;
  std::uint16_t (*submit)(void* queue, const WorkItem* job) = submitStoreJob;
  std::uint8_t accepting = 0;
};

inline constexpr std::uint64_t kScheduledTaskRows = 16;

// The scheduled-task store (scheduled_tasks.h): its file block, health and list.
using ScheduledTaskStoreState = ScheduledTaskStore;

// Filled by their own libraries; empty here.
struct ModelsState {};
struct McpState {};

struct ComposedStores {
  AutomaticRootState automaticRoot;
  OwnedPath localSkillRoot;
  // The local archive capability text (empty when the archive is not enabled) until the
  // attachment store (app/attachments) takes it; that store adds it to a Run's file parts.
  HistoryBytes archiveCapability;
  ScheduledTaskStoreState scheduledTasks;
  JobQueue* queues[kStoreQueueCount] = {};
  StoreRunner runnerA;
  StoreRunner runnerB;
  FileChangeBlobStore* blobStore = nullptr;  // runner C, also Workbench::fileChangeBlobs
  ModelsState models;
  skills::SkillManagementState skills;
  McpState mcp;
  TaskSessionReleaseSlot releaseTaskSession;
};

// The re-check of the automatic root against the restored workspaces; an empty slot accepts.
struct ValidateAutomaticRootSlot {
  std::expected<void, Error> (*fn)(void* context, const Workbench& workbench, std::string_view root) = nullptr;
  void* context = nullptr;
};

struct DurableStoreInputs {
  const StateAllocator* allocator = &systemStateAllocator();
  int stateDirectory = -1;  // the open "workbench" folder, or -1
  std::optional<std::string_view> localSkillRoot;
  std::optional<std::string_view> systemDefaultRoot;
  // A root already opened, used only without a state directory. Once the automatic-root step
  // accepted it the composition owns its folder and path: a later abort releases them too.
  const HeldAutomaticRoot* presetRoot = nullptr;
  ScheduledTasksFileAccess scheduledTasks;
  HistoryFileAccess history;
  bool localArchiveEnabled = false;
  std::optional<std::string_view> pythonPath;
  std::optional<std::string_view> helperPath;
  int checkpointFolder = -1;       // the open "checkpoints" folder, or -1
  int fileChangeBlobFolder = -1;   // the open "file-change-blobs" folder, or -1: no blob store
  void* wakeContext = nullptr;     // the application wake the blob store's jobs ask for
  void (*wake)(void* context) = nullptr;
  void* runnerContexts[2] = {};
  ValidateAutomaticRootSlot validateAutomaticRoot;
  TaskSessionReleaseSlot releaseTaskSession;
  // The skill files start-up read in the "workbench" folder; null leaves the skill stores empty.
  const skills::SkillStartupFiles* skillFiles = nullptr;
};

// A call the MCP callbacks may make only on the thread that owns their context: the owner
// recorded when the context was made, and the operation that takes the 16-byte value.
struct OwnerThreadCall {
  std::thread::id owner;
  int (*operation)(void* context, const std::array<std::uint8_t, 16>& value) = nullptr;
  void* context = nullptr;
};

// False when the call record (or its operation) is absent or the caller is not the owner;
// otherwise whether the operation answered 0.
[[nodiscard]] bool callOnOwnerThread(const OwnerThreadCall* call, const std::array<std::uint8_t, 16>& value) noexcept;

// The composed Workbench, allocated from inputs.allocator; release it with tearDownStores
// (store_release.h).
[[nodiscard]] std::expected<Workbench*, Error> composeDurableStores(IoInterface io, void* applicationContext,
                                                                    const DurableStoreInputs& inputs) noexcept;

}  // namespace app
