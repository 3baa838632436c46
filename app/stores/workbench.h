// The Workbench: the application's whole task state, as plain data.
//
// Workspaces, the task table of TaskSlot rows with their RunSlots, compacts, the UI-history ring
// of each task, checkpoints, the identity counters, the byte budget and the known secrets. It
// lives on the UI thread and is touched nowhere else, with one exception: a Run's worker
// publishes the Run's RunCompletion into its RunSlot behind a one-byte latch
// (publishRunCompletion below; the UI side is run_completion.h).
//
// The records hold data only. Texts are ByteText slices (the state owns them, charged to the
// byte budget, budget.h); lists are pointer and count. Enumerations are small values; their
// words on disk are history_vocabulary.h's. Later libraries add their fields here; types of the
// libraries above keep behind pointers.
//
// A Workbench is large (fixed rows); allocate it, do not put it on a stack.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "app/base/state_allocator.h"

namespace app::skills {
struct SkillCatalogCopy;
}

namespace app {

// A byte string: pointer and length. A null pointer means absent (a null JSON value where the
// record allows one); an empty present text has a non-null pointer and size 0.
struct ByteText {
  const char* data = nullptr;
  std::uint64_t size = 0;

  [[nodiscard]] bool present() const noexcept { return data != nullptr; }
  [[nodiscard]] std::string_view view() const noexcept {
    return data == nullptr ? std::string_view() : std::string_view(data, size);
  }
};

// A text for a view: absent when the view's data is null ("std::string_view()"), else present.
[[nodiscard]] inline ByteText byteText(std::string_view s) noexcept { return ByteText{s.data(), s.size()}; }

// A list: pointer and count.
template <typename T>
struct List {
  T* data = nullptr;
  std::uint64_t count = 0;

  [[nodiscard]] T* begin() const noexcept { return data; }
  [[nodiscard]] T* end() const noexcept { return data + count; }
  [[nodiscard]] T& operator[](std::uint64_t i) const noexcept { return data[i]; }
  [[nodiscard]] bool empty() const noexcept { return count == 0; }
};

struct OptionalU64 {
  std::uint64_t value = 0;
  std::uint8_t present = 0;
};

// A growable byte buffer of the state; its capacity is what the byte budget carries.
struct StateBuffer {
  char* data = nullptr;
  std::uint64_t length = 0;
  std::uint64_t capacity = 0;
};

// The fixed limits record: 38 u64 values, the same in every run of the application, copied
// into every new Workbench. The named ones are the byte budget and the history's count and
// byte limits; the rest is kept for the limits later libraries read.
struct WorkbenchLimits {
  std::uint64_t budgetLimit = 1'572'864;
  std::uint64_t taskCapacity = 50;
  std::uint64_t runsPerTask = 16;
  std::uint64_t compactsPerTask = 16;
  std::uint64_t toolsPerRun = 32;
  std::uint64_t commentaryPerRun = 256;
  std::uint64_t fileRefsPerTool = 32;
  std::uint64_t fileChangesPerRun = 256;
  std::uint64_t uiHistoryPerTask = 8;
  std::uint64_t pathBytes = 16'384;
  std::uint64_t titleBytes = 512;
  std::uint64_t inputTextBytes = 262'144;
  std::uint64_t attachmentsPerInput = 8;
  std::uint64_t assistantBytes = 262'144;
  std::uint64_t itemTextBytes = 262'144;
  std::uint64_t fileRefTextBytes = 8'192;
  std::uint64_t changePathBytes = 4'096;
  std::uint64_t artifactMaxBytes = 262'144;
  std::uint64_t diagnosticBytes = 512;
  std::uint64_t reserved[19] = {};
};
static_assert(sizeof(WorkbenchLimits) == 38 * sizeof(std::uint64_t));

inline constexpr std::size_t kTaskRows = 50;
inline constexpr std::size_t kWorkspaceRows = 66;
inline constexpr std::size_t kUiHistoryRing = 8;

// The known-secret record: three buffers (4,096, 256 and 2,048 bytes) and the length of the
// text held in the first, the primary secret (the credential of the current execution
// configuration; 0: none). Redaction reads only the first. Zeroed before it is freed.
struct KnownSecretRecord {
  char* primary = nullptr;
  std::uint64_t primaryCapacity = 0;
  char* second = nullptr;
  std::uint64_t secondCapacity = 0;
  char* third = nullptr;
  std::uint64_t thirdCapacity = 0;
  std::uint64_t primaryLength = 0;
};
inline constexpr std::uint64_t kPrimarySecretBytes = 4096;
inline constexpr std::uint64_t kSecondSecretBytes = 256;
inline constexpr std::uint64_t kThirdSecretBytes = 2048;

struct TokenUsage {
  std::uint64_t inputTokens = 0;
  std::uint64_t outputTokens = 0;
  std::uint64_t cacheReadInputTokens = 0;
  std::uint64_t cacheCreationInputTokens = 0;
};

// --- Runs ---

struct RunAttachment {
  std::uint8_t kind = 0;  // 0 image, 1 file
  std::uint8_t format = 0;  // 0 png, 1 jpeg, 2 webp; meaningful with hasFormat
  std::uint8_t hasFormat = 0;
  ByteText displayName;
  std::uint64_t sizeBytes = 0;
  std::uint8_t redacted = 0;
};

// What was submitted to a Run: by kind 0 text (the text), 1 skill (the skill fields and the
// argument values), 2 multimodal (an optional text and the attachments).
struct RunInput {
  std::uint8_t kind = 0;
  ByteText text;
  ByteText skillId;
  ByteText catalogRevision;
  ByteText invocationName;
  ByteText displayName;
  List<ByteText> argumentValues;
  List<RunAttachment> attachments;
  std::uint8_t redacted = 0;
};

struct LineColumn {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

struct TextRange {
  LineColumn start;
  LineColumn end;
};

struct FileRef {
  ByteText id;
  ByteText title;
  ByteText displayPath;
  ByteText kind;
  std::uint8_t locatorKind = 0;  // 0 workspace_path, 1 absolute_path, 2 uri
  ByteText locator;
  TextRange range;
  std::uint8_t hasRange = 0;
};

struct ToolRow {
  std::uint8_t present = 0;
  ByteText id;
  std::uint64_t order = 0;
  ByteText name;
  ByteText input;
  ByteText progress;
  ByteText content;
  std::uint8_t state = 0;  // 0 running, 1 completed, 2 failed
  std::uint8_t isError = 0;
  std::uint64_t elapsedMs = 0;
  std::uint8_t inputTruncated = 0;
  std::uint8_t progressTruncated = 0;
  std::uint8_t contentTruncated = 0;
  std::uint8_t redacted = 0;
  List<FileRef> fileRefs;
  std::uint8_t hasFileRefs = 0;
  std::uint8_t key[32] = {};  // SHA-256 of the engine's tool call id
};

struct FileChangeArtifact {
  std::uint64_t runGeneration = 0;
  std::uint64_t changeOrder = 0;
  std::uint8_t digest[32] = {};
  std::uint64_t byteSize = 0;
};

struct FileChange {
  std::uint8_t present = 0;
  ByteText id;
  std::uint64_t order = 0;
  std::uint8_t kind = 0;    // 0 created, 1 modified, 2 deleted, 3 moved
  std::uint8_t status = 0;  // 0 applied, 1 partial
  ByteText displayPath;
  ByteText fromDisplayPath;
  std::uint64_t beforeBytes = 0;
  std::uint64_t afterBytes = 0;
  FileChangeArtifact artifact;
  std::uint8_t hasArtifact = 0;
  std::uint8_t diffComplete = 0;
  std::uint8_t redacted = 0;
  std::uint8_t key[32] = {};  // SHA-256 of the reporting call id, a zero byte and the list position
};

// A checkpoint file of the checkpoint store as the task runtime records it: the file's
// reference (task id, generation, size, SHA-256 of the file) and what the checkpoint holds. The
// two texts belong to whoever made the record (an allocator named beside it); a record without
// texts is only a reference.
struct CheckpointRecord {
  std::uint64_t taskId = 0;
  std::uint64_t generation = 0;
  std::uint64_t byteSize = 0;
  std::uint8_t digest[32] = {};
  char* sessionId = nullptr;
  std::uint64_t sessionIdLength = 0;
  std::uint64_t lastRunId = 0;
  std::uint64_t lastCompactId = 0;
  char* modelName = nullptr;
  std::uint64_t modelNameLength = 0;
  std::uint64_t anchor = 0;
  std::uint8_t anchorKind = 0;  // 0 a Run, 1 a compaction, 2 the task's approval revision
  std::uint64_t bindingEpoch = 0;
};

// What a Run or a compaction leaves for the central step after it: the checkpoint its worker
// exported (the task runtime's checkpoint export and follow-up fold). The worker fills the
// fields, then stores the state with release ordering; the UI thread reads them only after it
// read state 2 or 3 with acquire ordering.
//   state: 0 none, 1 exporting, 2 failed (or a mark to set, `value`), 3 exported, 4 folded
//   result tag: 0 none, 1 failed, 2 exported; failure: 0 none, 1 export_failed,
//   2 describe_failed, 3 cancelled, 4 resource_limit, 5 io_failed, 6 outcome_unknown,
//   7 dependency_contract
// The record's texts come from `allocator` (the worker's). `lease` is the task's lease counter
// the record holds one reference on while `leaseHeld` is set. `adopted` stays set after a fold
// that made the checkpoint the task's, with the file reference kept in `checkpoint`.
struct RunFollowUp {
  std::atomic<std::uint32_t> state{0};
  std::atomic<std::uint8_t> cancelled{0};
  std::uint8_t resultTag = 0;
  std::uint8_t failure = 0;
  std::uint8_t value = 0;
  std::uint8_t adopted = 0;
  std::uint64_t exportNanoseconds = 0;
  std::uint64_t parts = 0;
  CheckpointRecord checkpoint;
  const StateAllocator* allocator = nullptr;
  std::uint64_t* lease = nullptr;
  std::uint8_t leaseHeld = 0;
};

// The outcome a Run's worker publishes once (run_completion.h).
struct RunCompletion {
  std::uint8_t present = 0;
  std::uint8_t phase = 0;    // low four bits: a run phase (4 completed ... 8 failed)
  std::uint8_t outcome = 0;  // low three bits
  std::uint8_t cause = 0;    // low five bits, with causePresent
  std::uint8_t causePresent = 0;
  std::uint8_t bindingOutcome = 0;  // 0 nothing to adopt, 1 refused, 2 adopt the pending binding
  std::uint8_t reportFlagA = 0;
  std::uint8_t reportFlagB = 0;
  std::uint8_t sessionClass = 0;  // the task's session after the Run: 0 usable, 1 poisoned, 2 closing
};

struct TaskSessionSlot;

// What the task runtime (app/tasks/runtime) keeps in a started Run: the worker's title, abort
// and control bytes (atomics, written from the Run's worker and read from any thread), the
// published RunControl and the Run's diagnostic and title buffers.
struct RunWorkerFields {
  std::atomic<std::uint8_t> titleState{0};  // 1 wanted, 2 being generated, 3 settled, 4 released
  std::atomic<std::uint8_t> titleCancelled{0};
  std::atomic<std::uint8_t> runControlState{0};  // 0 none, 1 claimed, 2 published, 3 retired
  std::atomic<std::uint8_t> abortReason{0};  // 0 none, 1 user cancel, 2 timeout, 3 session close, 4 shutdown
  std::atomic<std::uint8_t> workerState{0};  // 1 admitted, 2 outcome published, 3 title step done
  std::uint8_t ended = 0;
  std::uint8_t finished = 0;
  std::uint8_t completionState = 0;  // 0 not taken into the task, 2 taken
  OptionalU64 startedMonotonicMs;
  // The RunControl: written before runControlState becomes 2.
  TaskSessionSlot* controlSlot = nullptr;
  std::uint64_t controlRunId = 0;
  std::uint64_t controlGeneration = 0;
  // The diagnostic text's bytes; its stored length is the completion companion.
  char* diagnostic = nullptr;
  std::uint64_t diagnosticCapacity = 0;
  // The model's title reply: a 512-byte buffer of the runtime's allocator, once one is stored.
  char* title = nullptr;
  std::uint64_t titleLength = 0;
  std::uint8_t titleRedacted = 0;
  std::atomic<std::uint8_t> titlePresent{0};
};

// The Run's current activity: four data words and the kind in the low four bits of kindWord
// (0 queued ... 10 stopping).
struct RunActivity {
  std::uint64_t data[4] = {};
  std::uint64_t kindWord = 0;
};

// The Run's event projection failure; when present it overrides the published completion.
struct ForcedCompletion {
  std::uint8_t value = 0;  // 0 consumer_rejected, 1 dependency_contract_failure
  std::uint8_t present = 0;
};

// A permission decision as a run event reported it: five texts kept inline (128 bytes each).
struct PermissionProvenanceRecord {
  std::uint64_t policyGeneration = 0;
  std::uint64_t lengths[5] = {};  // request id, matched rule id, tool name, tool binding, digest
  std::uint8_t decision = 0;
  std::uint8_t source = 0;
  std::uint8_t usedSessionRule = 0;
  std::uint8_t callbackOutcome = 0;
  std::uint8_t hasCallbackOutcome = 0;
  std::uint8_t toolNamespace = 0;
  char texts[5][128] = {};
};

// A growable text of the live projection with the length up to which secret masking has run.
struct ScannedBuffer {
  StateBuffer buffer;
  std::uint64_t scanned = 0;
};

// What the projection of run events keeps for a Run while it streams (run_projection.h).
struct RunProjectionState {
  ScannedBuffer segmentText;
  ScannedBuffer carryText;
  std::uint8_t segmentRedacted = 0;
  std::uint8_t carryRedacted = 0;
  std::uint64_t assistantScanned = 0;
  // The open output segment.
  std::uint32_t segmentIndex = 0, segmentTurn = 0, segmentGroup = 0;
  std::uint64_t segmentBytes = 0;
  std::uint8_t segmentOpen = 0;
  std::uint8_t textAllowed = 0;
  std::uint64_t nextSegmentIndex = 0;
  // The groups the next segment must carry: after a continued and after a discarded segment.
  std::uint32_t continuedGroup = 0;
  std::uint8_t hasContinuedGroup = 0;
  std::uint32_t discardedGroup = 0;
  std::uint8_t hasDiscardedGroup = 0;
  // The last accepted "run_state".
  std::uint8_t runState = 0;
  std::uint8_t hasRunState = 0;
  std::uint64_t runStateSequence = 0;
  std::uint8_t hasRunStateSequence = 0;
  std::uint32_t runStateValues[3] = {};
  PermissionProvenanceRecord provenance;
  std::uint8_t hasProvenance = 0;
  std::uint8_t rejectedEvent = 0;  // an event that broke a value rule was dropped
  // The answer grew past the Run's text limit: the part that fit was kept with the cut mark
  // after it, and later text of the Run is dropped.
  std::uint8_t textCut = 0;
  // The Run's next activity order when the text now pending (carried and segment text) began.
  std::uint64_t pendingOrder = 0;
};

struct RunSlot {
  std::uint8_t present = 0;
  std::uint64_t id = 0;
  std::uint8_t coverage = 0;  // 0 pending, 1 covered, 2 excluded
  std::uint64_t generation = 0;
  std::uint64_t executionGeneration = 0;
  std::uint8_t executionProtocol = 0;
  ByteText executionModel;
  std::uint8_t permissionProfile = 0;
  std::uint8_t permissionInteraction = 0;
  RunInput input;
  StateBuffer assistant;
  std::uint8_t assistantRedacted = 0;
  List<std::uint64_t> commentaryEnds;
  // Where each commentary piece stands among the Run's activities: the activity order the Run
  // would have given next when the piece's first text came (the piece precedes every tool row
  // and file change of that order or later). One entry per commentary end; any other count (a
  // Run read back from a history that did not keep them) means the places are not known.
  List<std::uint64_t> commentaryOrders;
  std::uint8_t assistantOutputKind = 0;  // 0 final, 1 partial
  std::uint8_t hasAssistantOutputKind = 0;
  OptionalU64 assistantOutputStart;
  OptionalU64 elapsedMs;
  OptionalU64 submittedAtUnixMs;
  OptionalU64 finishedAtUnixMs;
  std::uint8_t phase = 0;  // the live phase: 0 queued, 1 running, 2 waiting_ui, 3 stopping
  RunActivity activity;
  TokenUsage usage;
  List<ToolRow> tools;
  std::uint8_t fileChangeObservation = 0;  // 0 collecting, 1 complete, 2 incomplete
  std::uint8_t hasFileChangeObservation = 0;
  List<FileChange> fileChanges;
  ByteText diagnostic;
  std::uint8_t diagnosticTruncated = 0;
  std::uint8_t diagnosticRedacted = 0;
  ForcedCompletion forcedCompletion;
  std::uint64_t nextActivityOrder = 0;

  // Written by the Run's worker, once, behind the latch (0 nothing, 1 being written, 2 published).
  std::atomic<std::uint8_t> completionLatch{0};
  std::uint64_t completionCompanion = 0;  // the Run's report count
  RunCompletion completion;
  // Owned by the UI thread.
  std::uint8_t completionSeen = 0;
  std::uint8_t completionAbsorbed = 0;
  std::uint8_t completionFolded = 0;
  // File-change diffs handed to the blob store and not yet back (blob_writer.h), and whether a
  // diff of this Run could not be stored.
  std::uint32_t fileChangeDiffsPending = 0;
  std::uint8_t fileChangeLost = 0;

  RunProjectionState projection;
  RunWorkerFields worker;

  // The central task-state step's (app/tasks/runtime/task_state_step.h): whether the Run's
  // session class was applied to its task. A permission request of the Run takes its order
  // from nextActivityOrder, the counter its tool rows and file changes share.
  std::uint8_t sessionClassApplied = 0;

  RunFollowUp followUp;
};

// The worker's side of the hand-off: claims the latch (0 to 1), writes the companion and the
// completion, publishes with a release store of 2. False, and nothing written, when the latch
// was not 0 (another publisher came first). Safe from any thread; one call per Run.
bool publishRunCompletion(RunSlot& run, std::uint64_t companion, const RunCompletion& completion) noexcept;

// --- Compacts and UI history ---

// The result a compaction publishes behind its own latch (0 nothing, 1 being written, 2 done).
struct CompactionResult {
  std::uint8_t phase = 0;  // 3 compacted ... 8 failed
  std::uint8_t cause = 0;  // 0 user_cancel ... 5 dependency_contract_failure
  std::uint8_t causePresent = 0;
};

struct CompactionRow {
  std::uint8_t present = 0;
  std::uint64_t id = 0;
  std::uint8_t coverage = 0;
  std::uint64_t afterRunId = 0;
  std::uint8_t stopRequested = 0;
  // The compaction job's (app/commands): worker state 0 queued, 1 starting, 2 running, 3 finished;
  // the stop kind, set once (1 user cancel, 3 session close, 4 application shutdown); whether
  // the engine was never called, the session's health after it (0 usable, 1 poisoned, 2 closed)
  // and whether the outcome was taken into the task.
  std::atomic<std::uint8_t> workerState{0};
  std::atomic<std::uint8_t> stopKind{0};
  std::uint8_t notRun = 0;
  std::uint8_t sessionHealth = 0;
  std::uint8_t absorbed = 0;
  std::atomic<std::uint8_t> resultLatch{0};
  CompactionResult result;
  std::uint64_t beforeContextTokens = 0;
  std::uint64_t afterContextTokens = 0;
  TokenUsage usage;
  ByteText diagnostic;
  std::uint8_t diagnosticTruncated = 0;
  std::uint8_t diagnosticRedacted = 0;
  RunFollowUp followUp;
};

struct PermissionBlock {
  ByteText requestId;
  ByteText matchedRuleId;
  std::uint8_t toolNamespace = 0;  // 0 builtin, 1 host, 2 mcp
  ByteText toolName;
  ByteText toolBinding;
  ByteText canonicalArgumentsDigest;
  std::uint8_t decision = 0;  // 0 deny, 1 ask, 2 allow
  std::uint8_t source = 0;    // 0 core_safety ... 9 callback
  std::uint64_t policyGeneration = 0;
  std::uint8_t usedSessionRule = 0;
  std::uint8_t callbackOutcome = 0;
  std::uint8_t hasCallbackOutcome = 0;
};

struct UiHistoryEntry {
  std::uint64_t requestId = 0;
  std::uint64_t runId = 0;
  std::uint64_t order = 0;
  std::uint8_t state = 0;  // 0 allowed_once ... 4 cancelled
  ByteText detail;
  std::uint32_t itemCount = 0;
  std::uint8_t detailTruncated = 0;
  std::uint8_t redacted = 0;
  ByteText agentRequestId;
  PermissionBlock permission;
  std::uint8_t hasPermission = 0;
  std::uint8_t answeredBy = 0;  // 0 user, 1 reviewer
  std::uint8_t hasAnsweredBy = 0;
  ByteText reviewReason;  // none when its length is 0
};

// A fixed ring of the task's UI-history entries; when full, head is the oldest.
struct UiHistoryRing {
  UiHistoryEntry entries[kUiHistoryRing];
  std::uint8_t head = 0;
  std::uint8_t count = 0;
};

// --- Tasks ---

struct TaskCheckpoint {
  std::uint64_t blobGeneration = 0;
  std::uint64_t blobByteSize = 0;
  std::uint8_t blobDigest[32] = {};
  ByteText logicalSessionId;
  std::uint64_t lastRunId = 0;
  std::uint64_t lastCompactId = 0;
  ByteText model;
  std::uint8_t terminalKind = 0;  // 0 run, 1 compact, 2 approval
  std::uint64_t terminalId = 0;
  std::uint64_t bindingEpoch = 0;
};

// An execution binding as the task runtime resolves it.
struct TaskBindingRecord {
  std::uint8_t tag = 0;
  std::uint64_t sessionKey = 0;
  std::uint64_t executionGeneration = 0;
  std::uint8_t protocol = 0;
};

// The pending change of a task's binding, kept by the task runtime.
struct BindingChangeRecord {
  std::uint8_t present = 0;
  std::uint64_t words[2] = {};
};

// A thread a task holds beside its Runs (the request for its title), task_thread.h.
struct TaskAuxiliaryThread;

// A durable-write job of the task runtime, as the save path sees it: its state is 0 idle and
// 1 while it runs (two bits used).
struct DurableJobRecord {
  std::uint8_t state = 0;
};

// A slot of the Workbench's eight durable-write slots.
struct DurableWriteSlot {
  DurableJobRecord* job = nullptr;
  std::uint64_t taskId = 0;
};
inline constexpr std::size_t kDurableWriteSlots = 8;

// The result of every history write callback; callers look at the low two bits.
enum StoreWriteOutcome : std::uint8_t {
  kStoreWritten = 0,
  kStoreWriteFailed = 1,  // the file state from before the call stands
  kStoreWriteUnknown = 2,
};

struct HistoryFileStore;

// The history store as the Workbench reaches it (history_file_store.h fills it).
struct HistoryFileAccess {
  HistoryFileStore* store = nullptr;
  const char* startupBytes = nullptr;
  std::size_t startupLength = 0;
  StoreWriteOutcome (*write)(HistoryFileStore*, const char*, std::size_t) = nullptr;
  StoreWriteOutcome (*writeTracked)(HistoryFileStore*, const char*, std::size_t) = nullptr;
  StoreWriteOutcome (*resolve)(HistoryFileStore*, const char*, std::size_t) = nullptr;
  StoreWriteOutcome (*commitRecovered)(HistoryFileStore*, const char*, std::size_t) = nullptr;
  // Copies the bytes, flushed, to a new recovery backup of the history (its name, at most 63
  // bytes, into `name`); written when a copy with those bytes is already kept.
  StoreWriteOutcome (*keepAside)(HistoryFileStore*, const char*, std::size_t, char* name, std::uint8_t* nameLength) = nullptr;
  // Hands the bytes of every recovery backup of the history kept in the folder to `each`, one
  // at a time (read failures are skipped); the number handed over.
  std::size_t (*readBackups)(HistoryFileStore*, void* context,
                             void (*each)(void* context, const char* bytes, std::size_t length) noexcept) = nullptr;
  std::uint8_t available = 0;          // 1 when store is set; check before calling a callback
  std::uint8_t startupReadFailed = 0;  // 1 when there is no store or the start-up read failed
};

// A task's stored payload kept byte for byte because only the lenient reading accepted it.
// With a record digest the bytes are written only while the task still encodes to the record
// with that SHA-256 (the one it was loaded as), so a later change of the task is not lost.
struct RetainedTaskPayload {
  std::uint64_t taskId = 0;
  std::uint64_t recentOrder = 0;
  ByteText payload;
  std::uint8_t recordDigest[32] = {};
  std::uint8_t hasRecordDigest = 0;
};

struct SessionHost;

// A task's hold on its engine session (the task runtime's): kind 0 attached, 1 closed,
// 2 released, 3 the runtime is gone, 6 discarded by a failed task creation.
struct TaskSessionAttachment {
  SessionHost* host = nullptr;
  TaskSessionSlot* slot = nullptr;
  std::uint64_t sessionId = 0;
  std::uint8_t kind = 0;
  std::uint8_t present = 0;
  std::uint8_t modelMismatch = 0;  // the session's model could not be set back to the task's
};

// The automatic approval reviewer's binding of a task (app/commands/approval_reviewer.h): the
// ten identity values of the review in progress (task, Run, Run generation, execution
// generation, binding epoch, workspace epoch, session, request sequence, policy generation,
// review generation), whether one is bound, its state (0 idle, 1 reviewing, 2 finished), the
// last request a review finished on, and the review generation that every cleared binding
// advances (at its largest value the exhausted flag is set instead and no review starts again).
struct TaskReviewBinding {
  std::uint64_t identity[10] = {};
  std::uint8_t active = 0;
  std::uint8_t state = 0;
  std::uint64_t lastReviewedRequest = 0;
  std::uint64_t generation = 0;
  std::uint8_t generationExhausted = 0;
};

// A change of the task's approval mode in progress (its command starts it, the durable-job
// collector advances it through two checkpoint exports and their commits): state 0 requested,
// 1 first export running, 2 first export done, 3 mode-changing export running, 4 mode in
// place, 5 recovering, 6 commit outcome unknown, 7 as 0. The pending checkpoint's texts and the
// kept write bytes come from the Workbench's allocator.
struct ApprovalChangeRecord {
  std::uint8_t present = 0;
  std::uint64_t identity = 0;      // the approval revision the change gives the task
  std::uint64_t bindingEpoch = 0;  // the task's binding epoch when it was asked for
  std::uint8_t state = 0;
  std::uint8_t phase = 0;
  std::uint8_t targetMode = 0;
  std::uint8_t restoreStarted = 0;
  std::uint64_t restoreAttemptId = 0;
  CheckpointRecord pending;
  std::uint8_t hasPending = 0;
  char* writeBytes = nullptr;
  std::uint64_t writeLength = 0;
  std::uint8_t hasWriteBytes = 0;
  std::uint8_t writeModeFlag = 0;
  std::uint8_t endCode = 0;
  std::uint8_t hasEndCode = 0;
  std::uint8_t resultPresent = 0;
  std::uint8_t resultCode = 0;
  std::uint64_t resultApprovalRevision = 0;
};

// What a task keeps of an approval change that ended without recovery.
struct EndedApprovalChange {
  std::uint8_t present = 0;
  std::uint64_t identity = 0;
  std::uint8_t endCode = 0;
  std::uint8_t marks[3] = {};
};

struct RestoreJob;

// The input a task holds for its next Run while the current one works (the task commands'
// queueInput). Its texts live in one budget-charged block (`texts`, `textBytes`), the argument
// list (one ByteText per value) in a second one; discardQueuedInput zeroes and frees both.
struct QueuedInput {
  std::uint8_t present = 0;
  std::uint64_t revision = 0;     // its identity, from the task's queued-input revision counter
  std::uint64_t runId = 0;        // the Run it waits for
  std::uint64_t bindingEpoch = 0; // the task's binding epoch when it was queued
  std::uint8_t kind = 0;          // 0 text, 1 skill
  ByteText text;                  // the text, or the skill id
  ByteText catalogRevision;       // kind skill
  std::uint64_t selectionRevision = 0;
  ByteText invocationName;        // kind skill: the entry's names when it was queued
  ByteText displayName;
  ByteText* arguments = nullptr;
  std::uint64_t argumentCount = 0;
  char* texts = nullptr;
  std::uint64_t textBytes = 0;
  std::uint8_t redacted = 0;      // masking changed a text as shown
  OptionalU64 queuedAtUnixMs;
  std::uint8_t held = 0;          // the pump could not start it; it waits for the user
  std::uint8_t heldReason = 0;    // a QueuedInputReason
  std::uint8_t heldReasonPresent = 0;
};

// The outcome of a task's last queue or withdraw operation, which the reply and the snapshot
// both report.
struct QueuedInputResult {
  std::uint8_t present = 0;
  char operationId[64] = {};
  std::uint8_t operationIdLength = 0;
  std::uint8_t kind = 0;     // 0 queue, 1 withdraw
  std::uint8_t outcome = 0;  // 0 accepted, 1 withdrawn, 2 rejected
  std::uint8_t reason = 0;   // a QueuedInputReason
  std::uint8_t reasonPresent = 0;
  OptionalU64 revision;
  // The input a withdraw took back (its texts owned here), and whether its selection revision
  // is written.
  QueuedInput withdrawnInput;
  std::uint8_t hasWithdrawnInput = 0;
  std::uint8_t writeSelectionRevision = 0;
};

struct TaskSlot {
  std::uint8_t present = 0;
  std::uint64_t id = 0;
  std::uint64_t recentOrder = 0;
  OptionalU64 completionSeenRunId;
  std::uint64_t workspaceId = 0;
  std::uint64_t workspaceEpoch = 0;
  ByteText workspaceRoot;
  ByteText title;
  std::uint8_t titleRedacted = 0;
  std::uint8_t archived = 0;
  std::uint8_t permissionProfile = 0;      // 0 approval_required, 1 full_access
  std::uint8_t permissionInteraction = 0;  // 0 interactive, 1 noninteractive
  std::uint8_t permissionReviewDelegated = 0;
  std::uint64_t approvalRevision = 1;

  // The execution binding.
  std::uint64_t bindingEpoch = 0;
  std::uint8_t bindingEpochSaturated = 0;
  std::uint8_t bindingEpochSpare = 0;  // the byte after the saturation flag
  std::uint64_t executionGeneration = 0;
  std::uint8_t protocol = 0;
  ByteText model;
  ByteText pendingModel;  // a model switch the next Run applies first; charged to the budget
  std::uint8_t bindingState = 0;  // 0 none, 1 pending, 2 bound
  // The MCP tools of the task's session: 0 a selection is bound, 1 MCP is ready and nothing is
  // selected, 2 MCP is not used.
  std::uint8_t mcpMode = 2;
  TaskBindingRecord pendingBinding;
  TaskBindingRecord boundBinding;
  std::uint64_t boundSessionKey = 0;  // the bound record's session-key copy
  BindingChangeRecord bindingChange;
  std::uint8_t bindingRefused = 0;
  ByteText bindingSecret;  // the credential the binding carries, while pending or bound

  std::uint64_t queuedInputId = 0;  // the revision of the queued input; 0 when none
  QueuedInput queuedInput;
  QueuedInputResult queuedInputResult;
  std::uint64_t nextQueuedInputRevision = 1;
  std::uint64_t nextRunGeneration = 0;
  std::uint64_t activeOperationId = 0;
  std::uint8_t activeOperationKind = 0;  // 0 none, 1 run, 2 compact, 3 restore (restoreJob)
  std::uint8_t runSettling = 0;

  // The last context warning and automatic compaction a Run of the task reported.
  struct {
    std::uint64_t runId = 0, currentTokens = 0, warningThreshold = 0, autoCompactThreshold = 0, blockingLimit = 0;
    std::uint8_t critical = 0;
    std::uint8_t present = 0;
  } contextWarning;
  struct {
    std::uint64_t runId = 0, beforeTokens = 0, afterTokens = 0;
    std::uint32_t dropped = 0, kept = 0;
    std::uint8_t present = 0;
  } lastAutoCompact;

  TaskCheckpoint checkpoint;
  std::uint8_t hasCheckpoint = 0;
  std::uint8_t checkpointAnchor = 0;   // 0 none, 1 available, 2 blob_missing, 3 blob_mismatch
  std::uint8_t checkpointAttempt = 0;  // 0 none ... 7 dependency_contract

  List<RunSlot> runs;
  List<CompactionRow> compacts;
  UiHistoryRing uiHistory;

  // The task runtime's: the engine session, and the Run work still outstanding (two counts per
  // prepared Run, taken and dropped with atomic_ref, since Run workers drop them).
  TaskSessionAttachment session;
  std::uint64_t leaseCounter = 0;

  std::uint8_t removal = 0;
  std::uint8_t removalStage = 0;  // 6: the durable phase of a removal
  DurableJobRecord* durableJob = nullptr;  // the task's durable-write job, filled by the task runtime
  RetainedTaskPayload retained;
  std::uint8_t hasRetained = 0;
  TaskAuxiliaryThread* auxiliaryThread = nullptr;  // joined before the task goes

  // Stop, close, release and deletion of the task (app/tasks/runtime/session_release.h). The
  // session is open while `session` is attached and `sessionClosing` is clear. releaseResult is
  // written by the release thread (atomic_ref): 0 none, 1 running, 2 closed, 3 refused with the
  // session usable, 4 refused with the session to be restarted, 5 the session is unusable.
  struct SessionReleaseThread* releaseThread = nullptr;
  std::uint8_t releaseResult = 0;
  std::uint8_t sessionClosing = 0;
  std::uint8_t closeRequested = 0;
  std::uint8_t releaseFailed = 0;
  std::uint8_t releaseAskedRestart = 0;
  std::uint8_t restartSession = 0;
  std::uint8_t stopRequested = 0;  // a stop was delivered to the active Run
  std::uint64_t sessionGeneration = 0;
  std::uint8_t sessionGenerationOverflow = 0;
  std::uint64_t closeOrder = 0;
  std::uint64_t pendingRequestId = 0;
  std::uint64_t pendingRequestOrder = 0;
  std::uint8_t deletionState = 0;  // 0 none, 1 requested, 2 failed
  std::uint16_t restoreOutcome = 0;  // code in the low byte, 1 in the high byte when present
  // The skill catalog bound to the task's session (app/tasks/runtime/session_rebind.h): bind
  // state 0 none, 1 pending, 2 settled; the catalog is the workspace row's.
  std::uint8_t catalogBindState = 0;
  std::uint8_t catalogBound = 0;
  void* boundSkillCatalog = nullptr;
  // The skill selection the session was bound with: a copy of the catalog's entries with their
  // enabled marks (the policy's allow-list), the selection revision of the marks, and the bytes
  // the copy holds of the state budget. Null while no catalog is bound.
  skills::SkillCatalogCopy* skillSelection = nullptr;
  std::uint64_t skillSelectionRevision = 0;
  std::uint64_t skillSelectionCharge = 0;
  TaskReviewBinding review;
  // The restore of the task's session (app/tasks/runtime/session_restore.h): the job while the
  // active operation is a restore, whether the open session came from a restore, and whether
  // an earlier recovery failed. The approval change and what an ended one left.
  RestoreJob* restoreJob = nullptr;
  std::uint8_t sessionRestored = 0;
  // What the restore that opened the session kept and dropped of its permission rules (its
  // report's counts); present from the adoption until that session is taken apart.
  struct {
    std::uint32_t restoredRules = 0, invalidatedRules = 0;
    std::uint8_t present = 0;
  } restorePermission;
  std::uint8_t recoveryFailed = 0;
  // The restore in progress was started by the application on its own (a task without a
  // session after a restart); a restore the application may not start for the task as it is
  // now is not asked for again in this run of the application.
  std::uint8_t restoreAutomatic = 0;
  std::uint8_t restoreDeclined = 0;
  ApprovalChangeRecord approvalChange;
  EndedApprovalChange endedApprovalChange;
};

// --- Workspaces and the history's own lists ---

// A workspace registry row as the history reads and writes it.
struct WorkspaceRow {
  std::uint8_t present = 0;
  std::uint64_t id = 0;
  std::uint64_t epoch = 0;
  std::uint8_t automatic = 0;
  ByteText canonicalRoot;
  ByteText displayName;
  std::uint8_t visible = 0;
  std::uint64_t recentOrder = 0;
  std::uint8_t availability = 0;  // 0 available, 2 not confirmed
  std::uint64_t owningTask = 0;   // the task of an automatic workspace
  // What a row carries beside the history's fields: the root as shown (secrets masked; a row
  // read from the history gets one as it is read), a second copy of the root (rows made at run
  // time only), whether a masked copy replaced a secret, the removal state (0 none), and the
  // usable and pending-removal flags. Budget-charged texts.
  ByteText displayRoot;
  ByteText secondRoot;
  std::uint8_t hasSecondRoot = 0;
  // The sizes of the blocks that the root as shown and the display name were allocated with (0:
  // the text's own size). Masking shortens these two texts within their blocks, so a shortened
  // text is freed, and its charge given back, by its block's size.
  std::uint64_t displayRootCapacity = 0;
  std::uint64_t displayNameCapacity = 0;
  std::uint8_t redacted = 0;
  std::uint8_t removalState = 0;
  std::uint8_t usable = 0;
  std::uint8_t pendingRemoval = 0;
  // The removal state as the central task-state step reads it: 1 waiting for the workspace's
  // tasks to become idle, 2 removed; the failure flag when a task's session release failed.
  std::uint8_t removalFailed = 0;
};

// The registry's second row array: one catalog slot per present workspace row, matched by id
// (workspace_registry.h). A present row of kind 1 owns a terminated text (the workspace's root,
// `text.size + 1` bytes) and its own allocator.
struct WorkspaceSkillSlot {
  std::uint8_t present = 0;
  std::uint8_t kind = 0;
  ByteText text;
  const StateAllocator* allocator = nullptr;
  std::uint64_t id = 0;
  std::uint64_t epoch = 0;
  std::uint8_t enabled = 0;  // the workspace is manual, visible and available
  std::uint8_t hold = 0;     // an automatic workspace
  std::uint64_t revision = 0;
  std::uint8_t catalogState = 0;     // 0 not loaded, 1 dropped, 2 loaded
  std::uint64_t catalogCharged = 0;  // budget bytes the loaded catalog holds
  std::uint32_t jobInFlight = 0;     // set by the catalog service while a job of this slot runs
  std::uint8_t refreshDue = 0;       // a load is wanted: set on enabling (registry) or while a request waits for room
  // The engine's skill catalog of the workspace, with the engine runtime it came from (the
  // catalog service's; null: none), which rebindTaskSession binds to a task's session.
  void* skillCatalog = nullptr;
  void* skillCatalogRuntime = nullptr;
  // The three texts that catalog was asked with (workspace root, home, workspace epoch in
  // decimal), viewing its lease: a session is bound only to a catalog of its own binding.
  std::string_view skillCatalogBinding[3];
  // The application's copy of that catalog, marked enabled or disabled by the selection whose
  // revision stands beside it: a task's skill policy and listing are taken from it.
  const skills::SkillCatalogCopy* skillCatalogCopy = nullptr;
  std::uint64_t skillSelectionRevision = 0;
};

// A folder made for a new automatic workspace, kept beside its row until the caller keeps the
// folder (the entry cleared, the path freed) or removes it again. The path is terminated (its
// block is one byte longer) and belongs to `allocator` while ownsPath is set.
struct CreatedFolderEntry {
  const StateAllocator* allocator = nullptr;
  char* path = nullptr;
  std::uint64_t pathLength = 0;
  char name[16] = {};
  std::uint8_t ownsPath = 0;
  std::uint8_t present = 0;
};

struct RemovedTaskRecord {
  std::uint64_t taskId = 0;
  std::uint64_t recentOrder = 0;
  ByteText reason;
};

// An intact frame the last read could not restore, written back unchanged.
struct KeptHistoryFrame {
  std::uint64_t entityId = 0;
  std::uint64_t recentOrder = 0;
  ByteText payload;
  std::uint8_t isWorkspace = 0;
};

// The slot that fills `redactSecretEverywhere` (the model catalog's): given a secret, rewrites
// every stored text in which it occurs. Empty: nothing to rewrite.
struct RedactSecretSlot {
  void (*fn)(void* context, std::string_view secret) = nullptr;
  void* context = nullptr;
};

struct FileChangeBlobStore;

// Where the answer of a diff read goes (the attachment and preview code fills it): the read
// state (0 read, 1 missing, 2 corrupt, 3 failed), the text when read, and the change's
// "diff_complete" and "redacted" flags. The text is the read job's own buffer, wiped and freed
// right after the call, so the receiver may overwrite it in place. Empty: answers are dropped.
struct FileDiffReplySlot {
  void (*fn)(void* context, void* replyContext, std::uint8_t state, std::span<char> text, std::uint8_t diffComplete,
             std::uint8_t redacted) = nullptr;
  void* context = nullptr;
};

// A clock of the Workbench step: a reading and whether it is valid. A missing function counts
// as no valid reading.
struct WorkbenchClockReading {
  std::uint64_t value = 0;
  std::uint8_t valid = 0;
};
struct WorkbenchClocks {
  void* context = nullptr;
  WorkbenchClockReading (*monotonicMs)(void* context) noexcept = nullptr;
  WorkbenchClockReading (*wallClockMs)(void* context) noexcept = nullptr;
};

// The application pump, the last action of every Workbench step (empty: nothing).
struct ApplicationPumpSlot {
  void (*fn)(void* context, struct Workbench& workbench) = nullptr;
  void* context = nullptr;
};

// The scheduled tasks' part of the central task-state step: records the outcomes of the runs
// the scheduled tasks started (empty: nothing). True when it changed the scheduled tasks.
struct ScheduledSettlementSlot {
  bool (*fn)(void* context, struct Workbench& workbench) noexcept = nullptr;
  void* context = nullptr;
};

// What the start-up read of the history could not carry over, and where its bytes went. A frame
// the read drops (a payload whose checksum fails, a task whose identity disagrees with its frame,
// a cut or garbled stretch) would be lost at the first save, which writes a removed-task record
// in its place; so before any save the whole file is first copied aside under a recovery name.
// Plain data: the damaged tasks' ids and, when still readable, their titles (cut to whole
// characters), at most kHistoryDamageNotes of them (`moreTasks` counts the rest); tasks a kept
// copy of an earlier history holds and the loaded one lacks are named with them.
inline constexpr std::size_t kHistoryDamageNotes = 20;
inline constexpr std::size_t kHistoryDamageTitleBytes = 120;
struct HistoryDamageNote {
  std::uint64_t taskId = 0;
  char title[kHistoryDamageTitleBytes] = {};
  std::uint8_t titleLength = 0;
  std::uint8_t hasTitle = 0;
};
struct HistoryDamageRecord {
  std::uint8_t lost = 0;  // 1: the read dropped bytes a save would not write back
  // 0 nothing set aside, 1 the file was copied to `keptName`, 2 the copy failed: no save runs,
  // so the file stays as it is.
  std::uint8_t setAside = 0;
  char keptName[64] = {};
  std::uint8_t keptNameLength = 0;
  HistoryDamageNote tasks[kHistoryDamageNotes];
  std::uint8_t taskCount = 0;
  std::uint64_t moreTasks = 0;
  std::uint8_t truncated = 0;  // the file ended inside a frame or held unreadable stretches
};

struct Workbench {
  const StateAllocator* allocator = &systemStateAllocator();
  WorkbenchLimits limits;
  std::uint64_t budgetUsed = 0;
  KnownSecretRecord knownSecrets;
  RedactSecretSlot redactSecretEverywhere;

  TaskSlot tasks[kTaskRows];
  WorkspaceRow workspaces[kWorkspaceRows];
  WorkspaceSkillSlot workspaceCompanions[kWorkspaceRows];
  CreatedFolderEntry createdFolders[kWorkspaceRows];
  std::uint64_t automaticWorkspaceLimit = 50;  // one for each task row
  std::uint64_t manualWorkspaceLimit = 16;     // the rows left beside the automatic ones

  std::uint64_t nextWorkspaceId = 1;
  std::uint64_t nextWorkspaceRecentOrder = 1;
  std::uint64_t nextTaskId = 1;
  std::uint64_t nextTaskRecentOrder = 1;
  std::uint8_t defaultApprovalMode = 0;  // 0 manual, 1 auto_review, 2 full_access

  List<RemovedTaskRecord> removedTasks;
  List<KeptHistoryFrame> keptFrames;
  HistoryDamageRecord historyDamage;

  std::uint64_t revision = 0;
  std::uint8_t historyHealth = 0;  // 0 unavailable, 1 ready, 2 degraded, ... (StoreHealth)
  std::uint8_t historyPersistDeferred = 0;  // a save was refused for a removal or durable write
  // Saves persistWorkbench wrote since start: a caller that owes a save can tell whether a later
  // save already carried its state.
  std::uint64_t historySaves = 0;
  HistoryFileAccess historyFile;
  // The store's writer thread (history_writer.h); null: every save writes on the calling thread.
  struct HistoryWriter* historyWriter = nullptr;
  // The writer's submission count when a save was last refused: a later successful write
  // carries the refused change and clears historyPersistDeferred.
  std::uint64_t historyRefusedAt = 0;
  std::uint64_t historySubmitted = 0;
  // A save flushWorkbenchHistory owes the writer (persist.h), and since when (steady clock, ns).
  std::uint8_t historySaveOwed = 0;
  std::uint64_t historyOwedSinceNs = 0;
  // The encoded history of a tracked write not yet resolved (the task runtime's); every save
  // is refused while it is set.
  const char* pendingHistoryBytes = nullptr;
  std::size_t pendingHistoryLength = 0;
  DurableWriteSlot durableWrites[kDurableWriteSlots];

  // The file-change blob store (null: none, and every diff write is refused), the application's
  // shutdown flag and the flag set once the store's queue is closed.
  FileChangeBlobStore* fileChangeBlobs = nullptr;
  std::uint8_t shuttingDown = 0;
  std::uint8_t blobStoreClosed = 0;
  FileDiffReplySlot diffReply;

  // The session host whose run-event intake the Workbench step drains (null: none), the events
  // that came after their Run was absorbed, the step's clocks and its last action.
  SessionHost* sessionHost = nullptr;
  std::uint64_t lateRunEvents = 0;
  // Where the last projected event went (task row, Run row): tried first for the next one.
  std::uint32_t lastRoutedTask = 0;
  std::uint32_t lastRoutedRun = 0;
  WorkbenchClocks clocks;
  ApplicationPumpSlot applicationPump;
  std::uint8_t pumpGuard = 0;  // set while the application pump walks the task queue
  ScheduledSettlementSlot scheduledSettlement;

  // The open "checkpoints" folder (-1: none) and the checkpoint store's health: 0 ready, 1 failed,
  // 2 outcome unknown. Other threads read the health, so it is atomic.
  int checkpointFolder = -1;
  std::atomic<std::uint8_t> checkpointHealth{0};

  // What the start-up composition made beside the rows: the automatic root, the attachment and
  // scheduled-task stores, the job queues and their runners (compose.h). Null for a Workbench
  // not made by composition.
  struct ComposedStores* stores = nullptr;

  // The central task-state step's (app/tasks/runtime): the durable-job collector is running,
  // the next close order, and the jobs of the eight durable-write slots.
  std::uint8_t durableCollectorBusy = 0;
  std::uint64_t closeCounter = 0;
  std::uint64_t executorLeaseCounter = 0;  // the Executor's WorkerLease counter (atomic_ref)
  // The next restore attempt id (0 and all ones are refused), and the flag a restore sets when a
  // session it created could not be closed, for the session host's sweep.
  std::uint64_t nextRestoreAttemptId = 1;
  std::uint8_t sessionHostSweep = 0;
  // The open store roots a deleted task's folders are removed from (-1: none); the checkpoint
  // root is checkpointFolder above.
  int fileChangeBlobRoot = -1;
  int attachmentRoot = -1;
};

}  // namespace app
