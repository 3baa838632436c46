// The records of the task history, in the form they take in "workbench-history.store".
//
// One image field per key of the persisted record, in key order: u64 for unsigned integers,
// one byte for flags, ByteText for texts and words (a null pointer is an absent value, written
// as null), List for arrays (with a present byte where the record allows null). Enumerations
// are their words: slices of the constant word texts of history_vocabulary.h when the image
// builder made them, copies when a reader did. The readers and the writer work on these
// types alone; the image builder (history_image.h) makes them from the Workbench and the
// invariants (history_invariants.h) check them.
#pragma once

#include <cstdint>

#include "app/base/state_allocator.h"
#include "app/stores/workbench.h"

namespace app {

struct RunAttachmentRecord {
  ByteText kind;
  ByteText format;  // absent for files
  ByteText displayName;
  std::uint64_t sizeBytes = 0;
  std::uint8_t redacted = 0;
};

struct RunInputRecord {
  ByteText kind;
  ByteText text;
  ByteText skillId;
  ByteText catalogRevision;
  ByteText invocationName;
  ByteText displayName;
  List<ByteText> argumentValues;
  std::uint8_t hasArgumentValues = 0;
  List<RunAttachmentRecord> attachments;
  std::uint8_t hasAttachments = 0;
  std::uint8_t redacted = 0;
};

struct FileRefRecord {
  ByteText id;
  ByteText title;
  ByteText displayPath;
  ByteText kind;
  ByteText locatorKind;
  ByteText locator;
  TextRange range;
  std::uint8_t hasRange = 0;
};

struct ToolRowRecord {
  ByteText id;
  std::uint64_t order = 0;
  ByteText name;
  ByteText input;
  ByteText progress;
  ByteText content;
  ByteText state;
  std::uint8_t isError = 0;
  std::uint64_t elapsedMs = 0;
  std::uint8_t inputTruncated = 0;
  std::uint8_t progressTruncated = 0;
  std::uint8_t contentTruncated = 0;
  std::uint8_t redacted = 0;
  List<FileRefRecord> fileRefs;
  std::uint8_t hasFileRefs = 0;
};

struct FileChangeArtifactRecord {
  std::uint64_t runGeneration = 0;
  std::uint64_t changeOrder = 0;
  ByteText digest;
  std::uint64_t byteSize = 0;
};

struct FileChangeRecord {
  ByteText id;
  std::uint64_t order = 0;
  ByteText kind;
  ByteText status;
  ByteText displayPath;
  ByteText fromDisplayPath;
  std::uint64_t beforeBytes = 0;
  std::uint64_t afterBytes = 0;
  FileChangeArtifactRecord artifact;
  std::uint8_t hasArtifact = 0;
  std::uint8_t diffComplete = 0;
  std::uint8_t redacted = 0;
};

struct RunRecord {
  std::uint64_t id = 0;
  ByteText coverage;
  std::uint64_t generation = 0;
  std::uint64_t executionGeneration = 0;
  ByteText executionProtocol;
  ByteText executionModel;
  ByteText permissionProfile;
  ByteText permissionInteraction;
  RunInputRecord input;
  ByteText assistant;
  std::uint8_t assistantRedacted = 0;
  List<std::uint64_t> commentaryEnds;
  ByteText assistantOutputKind;
  OptionalU64 assistantOutputStart;
  OptionalU64 elapsedMs;
  OptionalU64 submittedAtUnixMs;
  OptionalU64 finishedAtUnixMs;
  ByteText phase;
  ByteText outcome;
  ByteText cause;
  TokenUsage usage;
  List<ToolRowRecord> tools;
  ByteText fileChangeObservation;
  List<FileChangeRecord> fileChanges;
  std::uint8_t hasFileChanges = 0;
  ByteText diagnostic;
  std::uint8_t diagnosticTruncated = 0;
  std::uint8_t diagnosticRedacted = 0;
  ByteText eventProjectionFailure;
  std::uint64_t nextActivityOrder = 0;
  // "commentary_orders": each commentary piece's place among the activities (see RunSlot); null
  // (absent) in records written before the places were kept.
  List<std::uint64_t> commentaryOrders;
  std::uint8_t hasCommentaryOrders = 0;
};

struct CompactRecord {
  std::uint64_t id = 0;
  ByteText coverage;
  std::uint64_t afterRunId = 0;
  ByteText phase;
  ByteText cause;
  std::uint64_t beforeContextTokens = 0;
  std::uint64_t afterContextTokens = 0;
  TokenUsage usage;
  ByteText diagnostic;
  std::uint8_t diagnosticTruncated = 0;
  std::uint8_t diagnosticRedacted = 0;
};

struct PermissionRequestRecord {
  ByteText requestId;
  ByteText matchedRuleId;
  ByteText toolNamespace;
  ByteText toolName;
  ByteText toolBinding;
  ByteText canonicalArgumentsDigest;
  ByteText decision;
  ByteText source;
  std::uint64_t policyGeneration = 0;
  std::uint8_t usedSessionRule = 0;
  ByteText callbackOutcome;
};

struct UiHistoryRecord {
  std::uint64_t requestId = 0;
  std::uint64_t runId = 0;
  std::uint64_t order = 0;
  ByteText kind;
  ByteText state;
  ByteText detail;
  std::uint32_t itemCount = 0;
  std::uint8_t detailTruncated = 0;
  std::uint8_t redacted = 0;
  ByteText agentRequestId;
  PermissionRequestRecord permission;
  std::uint8_t hasPermission = 0;
  ByteText answeredBy;
  ByteText reviewReason;
};

struct TaskBindingImage {
  std::uint64_t epoch = 0;
  std::uint64_t executionGeneration = 0;
  ByteText protocol;
  ByteText model;
};

struct ActiveOperationImage {
  ByteText kind;
  std::uint64_t id = 0;
};

struct TaskCheckpointImage {
  // "blob"
  std::uint64_t blobGeneration = 0;
  std::uint64_t blobByteSize = 0;
  ByteText blobDigest;
  // "session"
  ByteText logicalSessionId;
  std::uint64_t lastRunId = 0;
  std::uint64_t lastCompactId = 0;
  ByteText model;
  // "anchor": "terminal" then "binding_epoch"
  ByteText terminalKind;
  std::uint64_t terminalId = 0;
  std::uint64_t bindingEpoch = 0;
};

// One task record: one field per key of the 22, in key order.
struct TaskImage {
  std::uint64_t id = 0;
  std::uint64_t recentOrder = 0;
  OptionalU64 completionSeenRunId;
  std::uint64_t workspaceId = 0;
  std::uint64_t workspaceEpoch = 0;
  ByteText workspaceRoot;
  ByteText title;
  std::uint8_t titleRedacted = 0;
  std::uint8_t archived = 0;
  ByteText permissionProfile;
  ByteText permissionInteraction;
  std::uint8_t permissionReviewDelegated = 0;
  std::uint64_t approvalRevision = 1;
  TaskBindingImage binding;
  std::uint64_t nextRunGeneration = 0;
  ActiveOperationImage activeOperation;
  std::uint8_t hasActiveOperation = 0;
  List<RunRecord> runs;
  List<CompactRecord> compacts;
  List<UiHistoryRecord> uiHistory;
  TaskCheckpointImage checkpoint;
  std::uint8_t hasCheckpoint = 0;
  ByteText checkpointAnchor;
  ByteText checkpointAttempt;
};

struct HistoryWorkspaceRecord {
  std::uint64_t id = 0;
  std::uint64_t epoch = 0;
  ByteText kind;
  ByteText canonicalRoot;
  ByteText displayName;
  std::uint8_t visible = 0;
  std::uint64_t recentOrder = 0;
};

// The serializable picture of the whole Workbench from which every history write starts.
struct WorkbenchImage {
  const StateAllocator* allocator = nullptr;  // the image's own arrays came from here
  ByteText defaultPermissionProfile;
  ByteText defaultApprovalMode;  // absent: written as null
  std::uint64_t nextWorkspaceId = 0;
  std::uint64_t nextWorkspaceRecentOrder = 0;
  std::uint64_t nextTaskId = 0;
  std::uint64_t nextTaskRecentOrder = 0;
  List<HistoryWorkspaceRecord> workspaces;
  List<TaskImage> tasks;
  List<RemovedTaskRecord> removedTasks;
  List<RetainedTaskPayload> retainedPayloads;
  List<KeptHistoryFrame> keptFrames;  // borrowed from the Workbench
};

}  // namespace app
