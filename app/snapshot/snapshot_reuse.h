// The JSON the last snapshot builds wrote for their long texts, kept so that a build copies what
// it would write again instead of searching the masking set over the text and escaping it anew.
//
// What a masked text writer writes is a function of the text's bytes (and, for a Run's output,
// its commentary ends) and of the masking set alone. An entry is found by where the text lies and
// its length, and is used only when the text's bytes equal the ones it was written from (compared
// in full: a text changed in place, or another text at the same place, is written again) and the
// build masks with the set it was written under. The whole set (the state's own secrets and the
// ones captured on other threads) is taken as a digest at the start of each build and again at its
// end: a secret added, changed or removed before a build empties the store, so every text is
// masked again; one captured, changed or forgotten while a build ran empties it too and the caller
// writes the document again without it, as every text then has to be searched under the new set.
// Nothing is decided by a change mark: no road that changes a text has to tell the store.
//
// The store belongs to the snapshot state (snapshot_document.h) and is used on the UI thread by
// one build at a time. A build that succeeded drops the entries it did not use (the texts of a
// store reloaded, a task deleted); one that failed keeps them, each still checked by its bytes.
// The captured set's change count is read at a build's start and end as well: a secret forgotten
// and captured again, or captured and forgotten, while a build ran leaves the digests equal but
// the count not, and empties the store as any other change does.
// The text copies and the JSON written from them (which holds, unmasked, any secret the set did not
// yet hold when it was written) are zeroed before their memory goes back. Their blocks come from
// the memory resource the store is made with (the default resource when none is given).
//
// The store keeps whole tasks the same way: the JSON a build wrote for a task, by the task's id,
// with the rendering of what it was written from (SnapshotText::inputsOnly: the task written with
// each text as its length and bytes, neither searched nor escaped). A later build renders the
// task so again and copies the kept JSON when the two renderings are equal, compared in full, and
// the masking set is the one it was written under; any other task is written and kept anew. The
// rendering runs the task's own writers, so whatever they read (the task's fields and Runs, the
// runtime's facts, the clock of a running Run, the pending request) is in it, with no change mark
// to keep. A rendering holds the texts unmasked and is zeroed before its memory goes back too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace app {
struct OutputSink;
}

namespace app::snapshot {

// Texts shorter than this are written each time: their search and escape cost less than a look-up.
inline constexpr std::size_t kReusedTextBytes = 512;

class SnapshotTextReuse {
 public:
  enum class Kind : std::uint8_t { text = 1, segmented = 2 };

  SnapshotTextReuse() noexcept : SnapshotTextReuse(std::pmr::get_default_resource()) {}
  explicit SnapshotTextReuse(std::pmr::memory_resource* memory) noexcept : entries_(memory), tasks_(memory) {}
  // A copy starts empty: the texts it would be checked against belong to the original's state.
  SnapshotTextReuse(const SnapshotTextReuse& other) noexcept
      : entries_(other.entries_.get_allocator()), tasks_(other.tasks_.get_allocator()) {}
  SnapshotTextReuse& operator=(const SnapshotTextReuse& other) noexcept {
    if (this != &other) clear();
    return *this;
  }
  SnapshotTextReuse(SnapshotTextReuse&& other) noexcept;
  SnapshotTextReuse& operator=(SnapshotTextReuse&& other) noexcept;
  ~SnapshotTextReuse();

  // A build starts under the masking set whose own secrets are `secrets` (in the order the build
  // gathered them) and the captured ones as they are now; a set other than the last build's
  // empties the store.
  void begin(std::span<const std::string_view> secrets) noexcept;
  // The build ended (succeeded: its unused entries are dropped). False when the set is no longer
  // the one the build began under: the store is then empty, and what the build wrote from it may
  // miss a secret captured meanwhile.
  [[nodiscard]] bool end(bool succeeded, std::span<const std::string_view> secrets) noexcept;

  struct Found {
    bool hit = false;
    std::string_view output;
    std::uint8_t flag = 0;
  };
  // The output kept for `source` (with `ends` for a segmented write), when there is one that may
  // be used now.
  [[nodiscard]] Found find(Kind kind, std::string_view source, std::span<const std::uint64_t> ends) noexcept;
  // Keeps `output` as what `source` was written as. Does nothing when memory runs short.
  void keep(Kind kind, std::string_view source, std::span<const std::uint64_t> ends, std::string_view output,
            std::uint8_t flag) noexcept;

  // The JSON kept for task `id` when `inputs` equals the rendering it was written from. When
  // there is none, `inputs` is kept as what the task is now being written from, and the JSON
  // written follows through keepTask.
  [[nodiscard]] std::optional<std::string_view> findTask(std::uint64_t id, std::string_view inputs) noexcept;
  // Ends the write that findTask found nothing for: when it succeeded, keeps `output` as task
  // `id`'s JSON, written from the rendering findTask kept (nothing when that could not be kept).
  // The long texts the write found or kept in the store stay with the task: a build that copies
  // the task keeps them too, for the build that writes the task again.
  void keepTask(std::uint64_t id, std::string_view output, bool succeeded) noexcept;

  // Entries held, and texts copied from them or written and kept since the store was made; the
  // same for whole tasks.
  [[nodiscard]] std::size_t size() const noexcept { return entries_.size(); }
  [[nodiscard]] std::size_t taskCount() const noexcept { return tasks_.size(); }
  std::uint64_t reused = 0;
  std::uint64_t kept = 0;
  std::uint64_t tasksReused = 0;
  std::uint64_t tasksKept = 0;

 private:
  struct Key {
    const char* data = nullptr;
    std::size_t size = 0;
    Kind kind = Kind::text;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      const auto p = reinterpret_cast<std::uintptr_t>(k.data);
      return static_cast<std::size_t>((p >> 3) * 0x9E3779B97F4A7C15ULL ^ k.size ^ (static_cast<std::size_t>(k.kind) << 60));
    }
  };
  struct Entry {
    // Made in the map's memory, so that the texts' blocks come from it too.
    using allocator_type = std::pmr::polymorphic_allocator<>;
    explicit Entry(const allocator_type& memory) noexcept : source(memory), ends(memory), output(memory), texts(memory) {}
    std::pmr::string source;  // the text's bytes when it was written
    std::pmr::vector<std::uint64_t> ends;
    std::pmr::string output;
    std::uint8_t flag = 0;
    bool used = false;
    bool written = false;  // a task's: its output is the JSON written from `source`
    std::pmr::vector<Key> texts;  // a task's: the long texts its write found or kept
  };
  void clear() noexcept;
  static void wipe(Entry& e) noexcept;
  // The text goes with the task being written, if one is.
  void noteText(const Key& key) noexcept;
  // The digest of the masking set; nullopt when memory ran short.
  static std::optional<std::array<std::uint8_t, 32>> setDigest(std::span<const std::string_view> secrets) noexcept;

  std::pmr::unordered_map<Key, Entry, KeyHash> entries_;
  std::pmr::unordered_map<std::uint64_t, Entry> tasks_;  // by task id
  Entry* writing_ = nullptr;  // the task being written, which the texts found or kept go with
  std::array<std::uint8_t, 32> setDigest_{};
  std::uint64_t setChanges_ = 0;  // knownSecretChanges() when the build began
  bool hasSet_ = false;
};

}  // namespace app::snapshot
