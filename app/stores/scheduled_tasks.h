// The scheduled-task store in memory: at most 16 ScheduledTaskRecord rows in a fixed list, the
// checks every row passes, the "scheduled-tasks.json" writer and the commit that every change
// of the list goes through.
//
// Mutation protocol: cloneScheduledTaskList of the current list, edit the copy,
// commitScheduledTaskStore the copy, and only when that succeeded installScheduledTaskList it;
// on any failure destroy the copy, so the installed list never differs from what was written.
//
// A record's four texts (title, source id, model id, input) are owned by its list, allocated
// from the list's allocator, and counted against the list's text budget (262,144 bytes).
// Secret masking rewrites them in place with the same-length rule (their lengths never change).
//
// The document is compact JSON:
//   {"schema_version":1,"next_id":N,"items":[{"id":..,"epoch":..,"title":..,"binding":{
//   "model_ref":{"source_id":..,"model_id":..},"source_generation":..,"selection_revision":..,
//   "protocol":..},"permission_profile":..,"input":{"kind":"text","text":..},"recurrence":{..},
//   "enabled":..,"health":..,"failure_reason":..,"next_run_at_unix_seconds":..,
//   "occurrences":[{"planned_at_unix_seconds":..,"triggered_at_unix_seconds":..,"source":..,
//   "result":..,"task_id":..,"reason":..,"task_outcome":..,"notification_sent":..}]}]}
// The last occurrence and the redacted flags are not written; the reader rebuilds the first.
//
// UI thread only; no locks.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "app/stores/scheduled_file_store.h"
#include "app/stores/workbench.h"

namespace app {

inline constexpr std::uint64_t kScheduledTaskCapacity = 16;
inline constexpr std::uint64_t kScheduledTaskTextBudget = 262'144;
inline constexpr std::uint64_t kScheduledOccurrenceLimit = 16;
inline constexpr std::uint64_t kScheduledSourceIdBytes = 144;
inline constexpr std::uint64_t kScheduledModelIdBytes = 256;
inline constexpr std::uint64_t kScheduledDocumentBuffer = 262'144;

// A value byte with its present byte.
struct OptionalCode {
  std::uint8_t value = 0;
  std::uint8_t present = 0;
};

enum ScheduledTaskHealth : std::uint8_t {
  kScheduledReady = 0,
  kScheduledPaused = 1,
  kScheduledNeedsAttention = 2,
  kScheduledCompleted = 3,
};
enum ScheduledFailureReason : std::uint8_t {
  kReasonPreviousTaskRunning = 0,
  kReasonExecutionChanged = 1,
  kReasonWorkspaceUnavailable = 2,
  kReasonCapacityReached = 3,
  kReasonShuttingDown = 4,
  kReasonTaskStartFailed = 5,
  kReasonTimerUnavailable = 6,
  kReasonPersistenceFailed = 7,
  kReasonHostInterrupted = 8,
  kReasonPermissionRequired = 9,
};
enum OccurrenceResult : std::uint8_t {
  kOccurrenceClaimed = 0,
  kOccurrenceSubmitted = 1,
  kOccurrenceSkipped = 2,
  kOccurrenceRejected = 3,
};
// The recurrence kinds, with the codes the document's words are stored as.
enum ScheduledRecurrenceKind : std::uint8_t { kRecurrenceOnce = 0, kRecurrenceInterval = 1 };

struct ScheduledOccurrence {
  std::uint64_t plannedAt = 0;
  std::uint64_t triggeredAt = 0;
  std::uint64_t taskId = 0;  // 0: none
  std::uint8_t source = 0;   // 0 timer, 1 manual
  std::uint8_t result = 0;   // OccurrenceResult
  OptionalCode reason;       // ScheduledFailureReason
  OptionalCode taskOutcome;  // 0 completed ... 6 unavailable
  std::uint8_t notificationSent = 0;
};

// Interval: first = start time, second = period (seconds); once: first = the time.
struct ScheduledRecurrence {
  std::uint8_t kind = kRecurrenceInterval;
  std::uint64_t first = 0;
  std::uint64_t second = 0;
};

// A text the list owns; masking rewrites its bytes in place.
struct ScheduledText {
  char* data = nullptr;
  std::uint64_t size = 0;
  [[nodiscard]] std::string_view view() const noexcept {
    return data == nullptr ? std::string_view() : std::string_view(data, size);
  }
};

struct ScheduledTaskRecord {
  std::uint64_t id = 0;
  std::uint64_t epoch = 0;
  ScheduledText title;
  ScheduledText sourceId;
  ScheduledText modelId;
  std::uint64_t sourceGeneration = 0;
  std::uint64_t selectionRevision = 0;
  std::uint8_t protocol = 0;  // ProviderProtocol
  ScheduledText input;
  std::uint8_t inputRedacted = 0;
  ScheduledRecurrence recurrence;
  OptionalU64 nextRun;
  ScheduledOccurrence lastOccurrence;
  std::uint8_t hasLastOccurrence = 0;
  ScheduledOccurrence occurrences[kScheduledOccurrenceLimit];
  std::uint64_t occurrenceCount = 0;
  std::uint8_t titleRedacted = 0;
  std::uint8_t permissionProfile = 0;  // 0 approval_required, 1 full_access
  std::uint8_t enabled = 0;
  std::uint8_t health = kScheduledReady;
  OptionalCode failureReason;
  std::uint8_t present = 0;
};

// A row to insert: the same fields with borrowed texts (the file reader's, or a record's when a
// list is cloned). At most 16 occurrences are read from `occurrences`.
struct ScheduledTaskRow {
  std::uint64_t id = 0;
  std::uint64_t epoch = 0;
  std::string_view title;
  std::string_view sourceId;
  std::string_view modelId;
  std::uint64_t sourceGeneration = 0;
  std::uint64_t selectionRevision = 0;
  std::uint8_t protocol = 0;
  std::string_view input;
  std::uint8_t inputRedacted = 0;
  ScheduledRecurrence recurrence;
  OptionalU64 nextRun;
  const ScheduledOccurrence* occurrences = nullptr;
  std::uint64_t occurrenceCount = 0;
  std::uint8_t titleRedacted = 0;
  std::uint8_t permissionProfile = 0;
  std::uint8_t enabled = 0;
  std::uint8_t health = kScheduledReady;
  OptionalCode failureReason;
};

struct ScheduledTaskList {
  const StateAllocator* allocator = nullptr;
  ScheduledTaskRecord* records = nullptr;
  std::uint64_t capacity = 0;
  std::uint64_t textBudget = 0;
  std::uint64_t bytesUsed = 0;
  std::uint64_t nextId = 1;
};

// The timer side of the store (the scheduled-task timing's): the next timer is armed through
// `armNext`, a running one cancelled through `disarm`. Empty entries are skipped.
struct ScheduledTaskTimerSlot {
  void* context = nullptr;
  void (*armNext)(void* context, Workbench& workbench) = nullptr;
  void (*disarm)(void* context) = nullptr;
  std::uint8_t armed = 0;
};

// The host's "QZSCHDTK" timer as the scheduled-task timing uses it: the wall clock in Unix
// seconds (none when it cannot be read), arming for a deadline in Unix seconds (false when it
// could not be armed) and cancelling. `present` 0: no timer operations.
struct ScheduledTaskTimerOps {
  void* context = nullptr;
  std::optional<std::uint64_t> (*clock)(void* context) noexcept = nullptr;
  bool (*arm)(void* context, std::uint64_t deadline) noexcept = nullptr;
  void (*cancel)(void* context) noexcept = nullptr;
  std::uint8_t present = 0;
};

// What a scheduled run tells the user: kind 0 completed, 1 failed, 2 skipped, 3 needs_attention.
struct ScheduledTaskNotification {
  std::uint64_t scheduledTaskId = 0;
  std::uint64_t taskId = 0;  // 0: none
  std::string_view title;
  std::uint8_t kind = 0;
};
struct ScheduledTaskNotifyOp {
  void* context = nullptr;
  bool (*notify)(void* context, const ScheduledTaskNotification& notification) noexcept = nullptr;
  std::uint8_t present = 0;
};

// The store: its list, its file, its health and the bytes the scheduled-task tick reads.
// health: 0 unavailable, 1 ready, 2 read_failed, 3 corrupt, 4 write_failed, 5 outcome_unknown.
struct ScheduledTaskStore {
  ScheduledTasksFileAccess file;
  std::uint64_t documentLimit = kScheduledTasksFileLimit;
  std::uint8_t health = 0;
  const StateAllocator* allocator = &systemStateAllocator();
  ScheduledTaskList list;
  ScheduledTaskTimerSlot timer;
  ScheduledTaskTimerOps timerOps;
  ScheduledTaskNotifyOp notify;
  std::uint8_t backgroundWake = 0;
  std::uint8_t schedulingActive = 0;
  std::uint8_t changed = 0;
  // A timed run held back while the MCP authority publishes its first selection: the wall clock
  // when the wait began (0: none), and whether it is over for this run of the application.
  std::uint64_t mcpWaitSince = 0;
  std::uint8_t mcpWaitOver = 0;
};

// What every commit is handed: the state, the per-record masking and the known-secret test.
struct ScheduledTaskCommitCallbacks {
  void* context = nullptr;
  bool (*mentionsSecret)(void* context, ScheduledTaskRecord& record, std::string_view extraSecret) noexcept = nullptr;
  bool (*containsKnownSecret)(void* context, std::string_view text) noexcept = nullptr;
};

// The standard triple over a Workbench: scheduledTaskMentionsSecret and containsKnownSecret.
[[nodiscard]] ScheduledTaskCommitCallbacks scheduledCommitCallbacks(Workbench& workbench) noexcept;

// Masks, in place and keeping their lengths, the record's title, model id and input against the
// primary secret, the secrets of tasks whose binding holds one, and `extraSecret` (when not
// empty); a changed title sets titleRedacted, a changed input inputRedacted. True when any of
// the three changed.
bool scheduledTaskMentionsSecret(Workbench& workbench, ScheduledTaskRecord& record,
                                 std::string_view extraSecret) noexcept;

// An empty list of 16 slots (OutOfMemory when the array cannot be had).
[[nodiscard]] std::expected<ScheduledTaskList, Error> createScheduledTaskList(const StateAllocator& allocator) noexcept;
// Frees the texts of every present record and the array; the list is empty afterwards.
void destroyScheduledTaskList(ScheduledTaskList& list) noexcept;
// Frees one record's texts, takes their lengths off bytesUsed and frees its slot.
void releaseScheduledTaskFields(ScheduledTaskList& list, ScheduledTaskRecord& record) noexcept;

// Checks a row and copies it into the first free slot. InvalidScheduledTaskRestore,
// InvalidSchedule, ScheduledTaskCapacity, ProjectionCapacity, OutOfMemory; nothing is kept on
// failure.
[[nodiscard]] std::expected<ScheduledTaskRecord*, Error> insertScheduledTask(ScheduledTaskList& list,
                                                                             const ScheduledTaskRow& row) noexcept;

// A fresh record of `list` for create and update, put into the first free slot: the title,
// source id, model id and input of `fields` copied into the list's storage, its binding,
// permission profile and recurrence, the given id, epoch and next run; enabled, ready, with no
// failure reason, no occurrences and clear redacted flags (whatever `fields` holds there).
// ProjectionCapacity (text budget), OutOfMemory, and the refusals of insertScheduledTask for
// fields its checks refuse; nothing is kept on failure.
[[nodiscard]] std::expected<ScheduledTaskRecord*, Error> buildScheduledTaskRecord(ScheduledTaskList& list,
                                                                                  std::uint64_t id, std::uint64_t epoch,
                                                                                  const ScheduledTaskRow& fields,
                                                                                  std::uint64_t nextRun) noexcept;

// A deep copy with the same capacity, budget and next id (ProjectionCapacity for a list without
// capacity or budget); any insert error destroys the partial copy.
[[nodiscard]] std::expected<ScheduledTaskList, Error> cloneScheduledTaskList(const ScheduledTaskList& list,
                                                                             const StateAllocator& allocator) noexcept;

// A row's view of a record, for edits that re-insert it.
[[nodiscard]] ScheduledTaskRow scheduledTaskRowOf(const ScheduledTaskRecord& record) noexcept;

// Destroys the store's list, makes `list` current (it is left empty) and sets changed.
void installScheduledTaskList(ScheduledTaskStore& store, ScheduledTaskList& list) noexcept;

// The document of `list`; NoSpaceLeft when it does not fit `capacity`.
[[nodiscard]] std::expected<std::uint64_t, Error> writeScheduledTasksDocument(char* buffer, std::uint64_t capacity,
                                                                               const ScheduledTaskList& list) noexcept;

// Masks every present record of `candidate`, writes its document and hands it to the store's
// write operation. Health 5: ScheduledTaskPersistenceOutcomeUnknown, any other but 1:
// ScheduledTaskPersistenceUnavailable, both writing nothing. A document still holding a known
// secret, no write operation, or a failed write: health 4, ScheduledTaskPersistenceFailed; an
// unknown outcome: health 5, ScheduledTaskPersistenceOutcomeUnknown (changed set with each).
// OutOfMemory or the writer's own error otherwise. The candidate is not installed here.
[[nodiscard]] std::expected<void, Error> commitScheduledTaskStore(ScheduledTaskStore& store,
                                                                  ScheduledTaskList& candidate,
                                                                  const ScheduledTaskCommitCallbacks& callbacks) noexcept;

}  // namespace app
