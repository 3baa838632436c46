// The in-session task list: the agent's own rows (id, subject, description, status, optional
// claim data and links), held in memory by its run and, when the list's creator gives it a
// path, mirrored in a JSON file ("tasks.json") that several lists in several processes share.
//
// Guarantees:
// - Every change follows one protocol: the list's process lock, then (with a path) the file's
//   lock ("<path>.lock", the engine's default lock options) and a reload from the file, the
//   change in memory, a save, and on a failed save a reload, so that memory again equals the
//   file. Lock order is always process lock, then file lock.
// - A save writes the whole file to a fresh temporary sibling "<path>.tmp.<pid>.<ns>.<n>"
//   (created exclusively, not following a link, mode 0600), fsyncs it and renames it over the
//   path; a reader never sees half a file, and a failed save leaves the old file as it was.
// - A load accepts the file only as a whole: any refused element leaves the rows and the next
//   id as they were.
// - A list without a path never touches the disk.
//
// loadSessionTaskList and saveSessionTaskList take no lock: call them under both locks (the
// guard below), or on a list no other thread can reach.
//
//   SessionTaskList list;
//   list.path = dir + "/tasks.json";
//   if (auto r = loadTaskListLocked(list); !r) return std::unexpected(r.error());
//   if (auto r = setSessionTaskStatus(list, "3", SessionTaskStatus::completed); !r) ...
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/errors.h"
#include "engine/support/lock_file.h"

namespace engine::tools {

enum class SessionTaskStatus : std::uint8_t {
  pending = 0,
  in_progress = 1,  // the only status that may carry a claim
  completed = 2,
  deleted = 3,  // only as a request to setSessionTaskStatus: the row is removed
};

// "pending", "in_progress", "completed", "deleted".
[[nodiscard]] std::string_view sessionTaskStatusWord(SessionTaskStatus status) noexcept;

struct SessionTask {
  std::string id;  // unique in the list, compared byte for byte
  std::string subject;
  std::string description;
  std::optional<std::string> activeForm;
  std::optional<std::string> owner;
  // Monotonic milliseconds of the completion (support::nowMonotonicMs); 0 unless completed.
  std::int64_t completedMs = 0;
  // 0 unless in_progress.
  std::int64_t claimSeq = 0;
  std::optional<std::string> claimedBy;
  // Wall-clock milliseconds since 1970 of the claim; 0 without one.
  std::int64_t claimedAtMs = 0;
  std::vector<std::string> blocks;
  std::vector<std::string> blockedBy;
  SessionTaskStatus status = SessionTaskStatus::pending;
};

class SessionTaskList {
 public:
  // The process lock: guards rows and nextId inside the process.
  std::mutex mutex;
  // In insertion order, which is also the file's order.
  std::vector<SessionTask> rows;
  // The id a numbered new row gets, in decimal.
  std::uint64_t nextId = 1;
  // The mirror file; absent: memory only.
  std::optional<std::string> path;
  // The name this list's holder claims rows under; absent for the lists runs create.
  std::optional<std::string> claimer;
};

// The longest path a list loads from; the temporary name of a save must fit in one more byte
// with its terminating zero.
inline constexpr std::size_t kMaxTaskListPathBytes = 98301;
// The largest mirror file a load reads.
inline constexpr std::uint64_t kMaxTaskListFileBytes = 4u * 1024u * 1024u;

// Replaces the rows and the next id with the file's content; a missing file changes nothing.
// Errors: PathTooLong, MirrorOpenFailed, MirrorReadFailed, MirrorCorrupt, OutOfMemory.
[[nodiscard]] std::expected<void, Error> loadSessionTaskList(SessionTaskList& list);

// Writes the rows to the file (nothing without a path). Errors: PathTooLong, MirrorOpenFailed,
// MirrorWriteFailed, SyncFailed, MirrorRenameFailed, OutOfMemory; the temporary file is gone
// after each of them.
[[nodiscard]] std::expected<void, Error> saveSessionTaskList(const SessionTaskList& list);

// The file text of the rows: one array of row objects without whitespace.
[[nodiscard]] std::string sessionTaskListJson(std::span<const SessionTask> rows);

// Both locks of a list held for one change or one read, taken in order: the process lock, then
// (with a path) the file lock with a reload. Released in the reverse order when destroyed.
class TaskListGuard {
 public:
  // Errors: the file lock's, and the reload's (the file lock is released first).
  [[nodiscard]] static std::expected<TaskListGuard, Error> acquire(SessionTaskList& list);
  TaskListGuard(TaskListGuard&&) noexcept = default;
  TaskListGuard& operator=(TaskListGuard&&) noexcept = default;
  ~TaskListGuard();

  [[nodiscard]] bool fileLockHeld() const noexcept { return fileLock_.held(); }
  // Saves the list; on failure reloads it from the file when the file lock is held, so memory
  // equals the file again, and returns the save's error.
  [[nodiscard]] std::expected<void, Error> save();
  // Reloads from the file when the file lock is held (a change that is given up).
  void revert();

 private:
  TaskListGuard(SessionTaskList& list, std::unique_lock<std::mutex> lock) noexcept
      : list_(&list), lock_(std::move(lock)) {}
  SessionTaskList* list_;
  std::unique_lock<std::mutex> lock_;
  support::LockHandle fileLock_;
};

// Under both locks, reloads the list from its file. Errors: the lock's or the load's.
[[nodiscard]] std::expected<void, Error> loadTaskListLocked(SessionTaskList& list);

// The one status writer: takes the locks, finds the row (TaskNotFound without one), removes it
// for deleted or sets the status with its completion time, claim sequence and claim, and saves.
[[nodiscard]] std::expected<void, Error> setSessionTaskStatus(SessionTaskList& list,
                                                              std::string_view id,
                                                              SessionTaskStatus status);

// The claim sequence one above the largest of the rows, at most 2^63 - 1.
[[nodiscard]] std::int64_t nextClaimSeq(std::span<const SessionTask> rows) noexcept;

// Wall-clock milliseconds since 1970 (CLOCK_REALTIME).
[[nodiscard]] std::int64_t wallClockMs() noexcept;

// The first row whose id equals the text byte for byte, or null.
[[nodiscard]] SessionTask* findSessionTask(std::span<SessionTask> rows, std::string_view id) noexcept;

// The raw "taskId" of a tool input: the first `"taskId":`, blanks skipped, then a string's raw
// body (escapes kept) or a bare token up to a blank, ",", "]" or "}". MissingTaskId when there
// is none, the string is unterminated or the token is empty. A view into the input.
[[nodiscard]] std::expected<std::string_view, Error> readTaskIdArg(std::string_view input) noexcept;

// The unescaped string member, or none when it is missing or not a string.
[[nodiscard]] std::expected<std::optional<std::string>, Error> readOptionalStringArg(
    std::string_view input, std::string_view key);

}  // namespace engine::tools
