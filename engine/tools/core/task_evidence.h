// Task evidence: what the agent's tool calls touched while it works on a persistent task of the
// knowledge graph (an in-session task whose id begins with "kg-").
//
// - The rows it reads are those of the run's in-session task list (SessionTaskList,
//   task_list.h), reached through the ToolContext.
// - TaskEvidenceStore: the evidence entries (kind 0 file touched, 1 tool used, 2 file modified)
//   and the per-task counts of entries that did not fit. At most 64 entries per task and 256 in
//   all; at most 256 tasks have a dropped count.
// - recordTaskEvidence: after each group of a tool batch, adds evidence for the one task that
//   is in progress for this agent. Nothing is recorded when no task or several are in
//   progress, so evidence is never attributed to the wrong task.
//
// Paths are recorded relative to the project directory (else the working directory); paths
// outside it, with a ".." segment, with control bytes or not valid UTF-8 are ignored. "\" is
// read as a separator and drive-letter roots compare without regard to case, so evidence texts
// are the same whichever way the model wrote a path.
//
// Threads: the list and the store each carry their own lock; recordTaskEvidence never holds
// both at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace engine::tools {

struct QueuedToolCall;
struct ToolContext;

enum class TaskEvidenceKind : std::uint8_t { FileTouched = 0, ToolUsed = 1, FileModified = 2 };

struct TaskEvidence {
  // The number after "kg-".
  std::uint64_t taskNodeId = 0;
  // 1 to 512 bytes.
  std::string text;
  TaskEvidenceKind kind = TaskEvidenceKind::FileTouched;

  friend bool operator==(const TaskEvidence&, const TaskEvidence&) = default;
};

inline constexpr std::size_t kMaxEvidencePerTask = 64;
inline constexpr std::size_t kMaxEvidenceEntries = 256;
inline constexpr std::size_t kMaxDroppedTasks = 256;
inline constexpr std::size_t kMaxEvidenceTextBytes = 512;

struct TaskEvidenceStore {
  // When clear nothing is recorded; set and cleared together with the transport's storeReady.
  std::atomic<bool> enabled{true};
  std::mutex mutex;
  std::vector<TaskEvidence> entries;
  // Task node id and the number of its entries that did not fit (saturating).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> dropped;
  // Task node ids whose closure projected at least one concept into the graph; only grows.
  std::set<std::uint64_t> projectedTasks;
};

// Adds one entry unless it is already there. The text is trimmed of blanks (space, tab, CR,
// LF) and ignored unless it is 1 to 512 bytes, free of bytes below 32 and of 127, and valid
// UTF-8. A task with 64 entries, or a store with 256, counts the entry as dropped instead.
// Takes the store's lock.
void addTaskEvidence(TaskEvidenceStore& store, std::uint64_t taskNodeId, TaskEvidenceKind kind,
                     std::string_view text);

// Adds one to the task's dropped count; a task not yet counted is added while fewer than 256
// are. Takes the store's lock.
void countDroppedEvidence(TaskEvidenceStore& store, std::uint64_t taskNodeId);

// The task's dropped count (0 when none). Takes the store's lock.
[[nodiscard]] std::uint64_t droppedEvidenceCount(TaskEvidenceStore& store,
                                                 std::uint64_t taskNodeId);

// Records the evidence of the calls (pending status, no host request outstanding, no error, an
// output) for the single in-progress "kg-" task of the context's task list. Does nothing
// without an enabled evidence store and a task list in the context.
void recordTaskEvidence(const QueuedToolCall* calls, std::size_t count, const ToolContext& context);

// Some "/"-separated segment is exactly "..".
[[nodiscard]] bool hasDotDotSegment(std::string_view text) noexcept;

// The base is a leading part of the path that ends at a "/" of the path (or at its end, or the
// base itself ends in "/"). Paths beginning with a drive letter, ":" and "/", or with "//",
// compare without regard to ASCII letter case; others exactly.
[[nodiscard]] bool isPathPrefix(std::string_view path, std::string_view base) noexcept;

}  // namespace engine::tools
