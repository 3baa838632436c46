#include "engine/tools/files/mutation_record.h"

#include <new>
#include <utility>

namespace engine::tools {

FileChangeKind reportedKind(const FileChangeReport& report) noexcept {
  if (report.kind) return *report.kind;
  return report.existedBefore ? FileChangeKind::Modified : FileChangeKind::Created;
}

FileChangeStatus reportedStatus(const FileChangeReport& report) noexcept {
  if (report.status) return *report.status;
  return report.unchanged ? FileChangeStatus::NoChange : FileChangeStatus::Applied;
}

void RecentMutationCache::recordRecentMutation(std::string_view key, std::string_view before,
                                               std::string_view after) noexcept {
  if (key.empty() || before.size() > kMaxTextBytes || after.size() > kMaxTextBytes) return;
  std::lock_guard guard(lock_);
  auto existing = entries_.find(key);
  if (existing == entries_.end() && entries_.size() >= kMaxEntries) {
    // Evict the least recently stored pair. The map holds at most sixteen entries, so a scan
    // is cheaper than keeping a second index.
    auto oldest = entries_.begin();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.sequence < oldest->second.sequence) oldest = it;
    }
    entries_.erase(oldest);
  }
  try {
    // Copy both texts before touching the map, so a failed copy leaves no entry half-updated.
    std::string beforeCopy(before);
    std::string afterCopy(after);
    if (existing != entries_.end()) {
      existing->second.before = std::move(beforeCopy);
      existing->second.after = std::move(afterCopy);
      existing->second.sequence = nextSequence_++;
      return;
    }
    RecentMutation mutation{std::move(beforeCopy), std::move(afterCopy), nextSequence_};
    entries_.emplace(std::string(key), std::move(mutation));
    ++nextSequence_;
  } catch (const std::bad_alloc&) {
    // Nothing is recorded for this mutation; the map is as it was (less any eviction).
  }
}

std::optional<RecentMutation> RecentMutationCache::find(std::string_view key) const {
  std::lock_guard guard(lock_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t RecentMutationCache::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

void recordRecentMutation(RecentMutationCache* cache, std::string_view key, std::string_view before,
                          std::string_view after) noexcept {
  if (cache != nullptr) cache->recordRecentMutation(key, before, after);
}

}  // namespace engine::tools
