// What the turn loop learns about a run's background shell jobs at a turn boundary: the
// pending-job summary of one owner (reaping ended jobs first) and the 160-byte status lines
// shown while the loop waits for them.
//
// Reaping itself is reapBackgroundJobs (shell_launcher.h): it runs under the table's lock and
// logs "bg exit id=… code=… status=…" for each job it finds ended.
//
// The summary takes the table's lock itself; the formatters are pure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/file_io.h"
#include "engine/tools/shell/shell_launcher.h"

namespace engine::tools {

inline constexpr std::size_t kJobStatusLineBuffer = 160;
inline constexpr std::size_t kPendingPreviewBytes = 40;

struct PendingJobSummary {
  // Jobs of the owner with notify-on-exit set that are still running.
  std::uint32_t count = 0;
  // The first such job's id in table order; "000000000000" when there is none.
  std::string firstId = "000000000000";
  // Its command preview cut to at most 40 bytes on a character boundary.
  std::string firstPreview;
};

// Under the table's lock: reaps ended jobs, then counts the owner's running jobs that announce
// their end.
[[nodiscard]] PendingJobSummary summarizePendingJobs(JobTable& table, const OwnerKey& owner);

// Under the table's lock: reaps, then whether the owner still has such a job running.
[[nodiscard]] bool hasPendingJobs(JobTable& table, const OwnerKey& owner);

// What a waiter sleeps on until one of the owner's pending jobs ends: close-on-exec copies of
// their pidfds, taken under the table's lock after a reap, to poll without the lock.
struct PendingJobExits {
  // The owner's running jobs that announce their end.
  std::size_t pending = 0;
  std::vector<support::UniqueFd> pidfds;
  // False when some pending job had no pidfd to copy: its end wakes nobody, so the waiter must
  // look again on a timer.
  bool complete = true;
};

// Under the table's lock: reaps, then copies the pidfds of the owner's pending jobs.
[[nodiscard]] PendingJobExits watchPendingJobExits(JobTable& table, const OwnerKey& owner);

// "waiting for <count> background jobs · Ctrl+C to stop waiting" in the buffer; an empty text
// when it does not fit.
[[nodiscard]] std::string_view formatWaitingForJobs(std::span<char, kJobStatusLineBuffer> buffer,
                                                    std::uint32_t count);
// "waiting for background job <id> (<preview>) · Ctrl+C to stop waiting"; empty when it does not
// fit.
[[nodiscard]] std::string_view formatWaitingForJob(std::span<char, kJobStatusLineBuffer> buffer,
                                                   const PendingJobSummary& summary);

// The wait's status line for the summary: the one-job or many-jobs line, or when that does not
// fit, "waiting for background job · Ctrl+C to stop waiting" or "waiting for background jobs ·
// Ctrl+C to stop waiting". A count of 0 gives an empty text.
[[nodiscard]] std::string_view waitingStatusLine(std::span<char, kJobStatusLineBuffer> buffer,
                                                 const PendingJobSummary& summary);

}  // namespace engine::tools
