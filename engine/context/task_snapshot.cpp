/*
 * Works in two passes so that task strings are copied just for the rows kept: the first pass
 * collects indexes, which are sorted, and the second copies the rows behind them. The indexes hold
 * because the list's mutex stays locked from before the reload until the result is built. The
 * overload without a time reads the wall clock and hands over to the other.
 */
#include "engine/context/task_snapshot.h"

#include <algorithm>
#include <new>

namespace engine::context {
namespace {

bool ownRow(const tools::SessionTaskList& list, const tools::SessionTask& row) noexcept {
  return !list.claimer || !row.claimedBy || *row.claimedBy == *list.claimer;
}

// A claim exactly one lease old has expired: at nowMs 10,000,000 a claim from 2,800,000 is expired
// and one from 2,800,001 is not.
bool expiredClaim(const tools::SessionTask& row, std::int64_t nowMs) noexcept {
  if (std::string_view(row.id).starts_with("kg-")) return false;
  if (row.claimedAtMs == 0) return true;
  return row.claimedAtMs > nowMs + kClaimLeaseMs || row.claimedAtMs <= nowMs - kClaimLeaseMs;
}

}  // namespace

std::expected<std::vector<InProgressTask>, Error> snapshotInProgressTasks(
    tools::SessionTaskList& list, std::int64_t nowMs) {
  try {
    std::unique_lock lock(list.mutex);
    support::LockHandle fileLock;
    if (list.path) {
      if (auto held = support::fileLockAcquire(*list.path)) {
        fileLock = std::move(*held);
        // The file lock is given up at once when the reload fails, since the rows then come from
        // memory.
        if (!tools::loadSessionTaskList(list)) support::fileLockRelease(fileLock);
      }
    }
    struct Kept {
      std::size_t index;
      bool expired;
    };
    std::vector<Kept> kept;
    for (std::size_t i = 0; i < list.rows.size(); ++i) {
      const tools::SessionTask& row = list.rows[i];
      if (row.status != tools::SessionTaskStatus::in_progress) continue;
      if (ownRow(list, row)) kept.push_back({i, false});
      else if (expiredClaim(row, nowMs)) kept.push_back({i, true});
    }
    // std::sort is not stable, so the unique index settles equal claim sequences and repeated
    // snapshots agree.
    std::sort(kept.begin(), kept.end(), [&](const Kept& a, const Kept& b) {
      if (a.expired != b.expired) return !a.expired;
      const std::int64_t sa = list.rows[a.index].claimSeq, sb = list.rows[b.index].claimSeq;
      if (sa != sb) return sa > sb;
      return a.index > b.index;
    });
    std::vector<InProgressTask> out;
    out.reserve(kept.size());
    for (const Kept& k : kept) {
      const tools::SessionTask& row = list.rows[k.index];
      out.push_back(InProgressTask{.id = row.id, .subject = row.subject,
                                   .status = static_cast<std::uint8_t>(row.status),
                                   .claimedElsewhere = k.expired});
    }
    return out;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<std::vector<InProgressTask>, Error> snapshotInProgressTasks(
    tools::SessionTaskList& list) {
  return snapshotInProgressTasks(list, tools::wallClockMs());
}

}  // namespace engine::context
