/*
 * Answers which announced background jobs an owner still has running, and words the line shown
 * while waiting for them. The three queries share one pattern: take the table's lock, reap ended
 * jobs, then walk the records with the same test for a pending job. Reaping first matters, because
 * a job that has ended still counts as running until it is reaped. The formatters touch no table
 * and write into the caller's buffer.
 */
#include "engine/tools/shell/job_notices.h"

#include <fcntl.h>

#include <mutex>
#include <new>

#include <fmt/format.h>

namespace engine::tools {
namespace {

// Reads a table record, so the caller holds the table's lock.
bool pendingFor(const JobRecord& record, const OwnerKey& owner) {
  return record.notifyOnExit && record.status == JobStatus::Running && record.ownerKey == owner;
}

// Cuts the preview to at most `limit` bytes without splitting a character.
std::string_view cutPreview(std::string_view preview, std::size_t limit) {
  if (preview.size() <= limit) return preview;
  // Steps back over UTF-8 continuation bytes. With limit 40 and a two-byte character at offsets 39
  // and 40, byte 40 is a continuation, so the cut moves to 39 and the whole character is dropped.
  // The index is in range because the preview is longer than the limit.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(preview[cut]) & 0xC0) == 0x80) --cut;
  return preview.substr(0, cut);
}

template <typename... Args>
std::string_view formatLine(std::span<char, kJobStatusLineBuffer> buffer,
                            fmt::format_string<Args...> format, Args&&... args) {
  const auto result = fmt::format_to_n(buffer.data(), buffer.size(), format,
                                       std::forward<Args>(args)...);
  // format_to_n reports the size of the full text even when it wrote less, so a cut line is
  // noticed and given up whole.
  if (result.size > buffer.size()) return {};
  return std::string_view(buffer.data(), result.size);
}

}  // namespace

PendingJobSummary summarizePendingJobs(JobTable& table, const OwnerKey& owner) {
  PendingJobSummary summary;
  std::lock_guard lock(table.mutex());
  reapBackgroundJobs(table);
  for (const JobRecord& record : table.jobsLocked()) {
    if (!pendingFor(record, owner)) continue;
    if (summary.count == 0) {
      summary.firstId = record.id;
      // Copied into the summary, which is used after the lock is released.
      summary.firstPreview = std::string(cutPreview(record.commandPreview, kPendingPreviewBytes));
    }
    ++summary.count;
  }
  return summary;
}

bool hasPendingJobs(JobTable& table, const OwnerKey& owner) {
  std::lock_guard lock(table.mutex());
  reapBackgroundJobs(table);
  for (const JobRecord& record : table.jobsLocked()) {
    if (pendingFor(record, owner)) return true;
  }
  return false;
}

PendingJobExits watchPendingJobExits(JobTable& table, const OwnerKey& owner) {
  PendingJobExits exits;
  std::lock_guard lock(table.mutex());
  reapBackgroundJobs(table);
  const std::span<JobRecord> records = table.jobsLocked();
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (!pendingFor(records[i], owner)) continue;
    ++exits.pending;
    const int pidfd = table.pidfdLocked(i);
    // The waiter owns this copy, so it can poll after the lock is released, even if the table
    // closes its own descriptor.
    support::UniqueFd copy(pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0) : -1);
    if (!copy.valid()) {
      // The job is already counted, so pending can be larger than the number of pidfds.
      exits.complete = false;
      continue;
    }
    try {
      exits.pidfds.push_back(std::move(copy));
    } catch (const std::bad_alloc&) {
      exits.complete = false;
    }
  }
  return exits;
}

std::string_view formatWaitingForJobs(std::span<char, kJobStatusLineBuffer> buffer,
                                      std::uint32_t count) {
  return formatLine(buffer, "waiting for {} background jobs \xC2\xB7 Ctrl+C to stop waiting", count);
}

std::string_view formatWaitingForJob(std::span<char, kJobStatusLineBuffer> buffer,
                                     const PendingJobSummary& summary) {
  return formatLine(buffer, "waiting for background job {} ({}) \xC2\xB7 Ctrl+C to stop waiting",
                    summary.firstId, summary.firstPreview);
}

std::string_view waitingStatusLine(std::span<char, kJobStatusLineBuffer> buffer,
                                   const PendingJobSummary& summary) {
  if (summary.count == 0) return {};
  if (summary.count == 1) {
    const std::string_view line = formatWaitingForJob(buffer, summary);
    // The fallback is a literal, while a line that fits points into the caller's buffer and lives
    // only as long as that does.
    return line.empty() ? "waiting for background job \xC2\xB7 Ctrl+C to stop waiting" : line;
  }
  const std::string_view line = formatWaitingForJobs(buffer, summary.count);
  return line.empty() ? "waiting for background jobs \xC2\xB7 Ctrl+C to stop waiting" : line;
}

}  // namespace engine::tools
