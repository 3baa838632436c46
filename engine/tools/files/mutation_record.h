// The two records a file tool leaves when it has written a file.
//
// - FileChangeReport: what the tool hands to the fileChangeSink of its ToolContext (path, sizes
//   before and after, the unified diff and three flags). It lives on the tool's stack and is
//   valid only during the sink call; the sink copies what it keeps.
// - RecentMutationCache: a small shared cache that keeps the latest before/after text pair of
//   each of the last 16 tool calls that changed a file, keyed by the call's id. Texts over
//   1 MiB on either side are not kept, which caps the cache at about 32 MiB of text.
//
// recordRecentMutation never reports a failure: an oversized text, an empty key or running out
// of memory leaves nothing recorded for that mutation and the cache consistent. The cache takes
// one exclusive lock for every operation, so tools of a parallel batch may record at once.
//
//   cache.recordRecentMutation(context.mutationKey, before, after);   // after the write
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace engine::tools {

// What a change did to its file (two bits in a change record).
enum class FileChangeKind : std::uint8_t { Created = 0, Modified = 1, Deleted = 2, Moved = 3 };

// How a change ended (three bits in a change record).
enum class FileChangeStatus : std::uint8_t {
  Applied = 0,
  NoChange = 1,
  Failed = 2,
  Rejected = 3,
  Partial = 4,
};

struct FileChangeReport {
  // The file's path as the tool reports it.
  std::string_view path;
  // The former path when the change moved the file; empty otherwise (always empty for Edit and
  // NotebookEdit).
  std::string_view fromPath;
  // Content length before the change (0 when the file did not exist) and the length written.
  std::uint64_t beforeBytes = 0;
  std::uint64_t afterBytes = 0;
  // The writeUnifiedDiff text of the change; none when the diff step failed. A diff that found
  // no change is present and empty.
  std::optional<std::string_view> unifiedDiff;
  // The file existed before the change (Edit and NotebookEdit always set it).
  bool existedBefore = false;
  // The content before and after is byte-for-byte equal.
  bool unchanged = false;
  // Set exactly when unifiedDiff is present, even when it is empty.
  bool hasDiff = false;
  // Reports the executor and the batch reporting derive for refused or failed calls name the
  // change directly; a file tool leaves both empty and the flags above decide.
  std::optional<FileChangeKind> kind;
  std::optional<FileChangeStatus> status;
};

// Created when the file did not exist before, Modified otherwise, unless the report names it.
[[nodiscard]] FileChangeKind reportedKind(const FileChangeReport& report) noexcept;
// NoChange when the content is unchanged, Applied otherwise, unless the report names it.
[[nodiscard]] FileChangeStatus reportedStatus(const FileChangeReport& report) noexcept;

// One stored before/after pair.
struct RecentMutation {
  std::string before;
  std::string after;
  // The cache's sequence number when the pair was stored; higher is more recent.
  std::uint64_t sequence = 0;
};

class RecentMutationCache {
 public:
  // At most this many keys are kept; storing a new key past it evicts the least recently
  // stored one.
  static constexpr std::size_t kMaxEntries = 16;
  // The longest before or after text that is kept (exactly this length still is).
  static constexpr std::size_t kMaxTextBytes = 1048576;

  RecentMutationCache() = default;
  RecentMutationCache(const RecentMutationCache&) = delete;
  RecentMutationCache& operator=(const RecentMutationCache&) = delete;

  // Stores the pair under the key, replacing an earlier pair of the same key (which becomes the
  // most recent without evicting anything). Does nothing, without taking the lock, for an empty
  // key or a text over kMaxTextBytes. Out of memory stores nothing; an entry already evicted
  // for this mutation stays evicted.
  void recordRecentMutation(std::string_view key, std::string_view before,
                            std::string_view after) noexcept;

  // A copy of the pair stored under the key, or none.
  [[nodiscard]] std::optional<RecentMutation> find(std::string_view key) const;
  [[nodiscard]] std::size_t size() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };

  mutable std::mutex lock_;
  std::unordered_map<std::string, RecentMutation, KeyHash, std::equal_to<>> entries_;
  std::uint64_t nextSequence_ = 0;
};

// The free form the file tools call: does nothing when the context has no cache.
void recordRecentMutation(RecentMutationCache* cache, std::string_view key, std::string_view before,
                          std::string_view after) noexcept;

}  // namespace engine::tools
