/*
 * Cleans a two-level content store in two passes over the folders, with the parsing helpers its
 * name rules need. The first pass lists and classifies everything into memory and deletes nothing,
 * so a limit or an unreadable file met there leaves the store as it was. The second pass deletes
 * from that list, then looks at the folders whose count of entries fell to zero. The passes share
 * three parallel sequences, the taken ids, their folder names and their remaining counts, and one
 * index addresses all three. The caller must hold the store's lock throughout, because the counts
 * are not refreshed.
 */
#include "app/stores/internal/content_sweep.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace app {
namespace {

using ui::failed;

// Carries the filter in and the results out through the listing callback's user pointer, since a
// callback without captures can reach nothing else.
struct Listed {
  std::vector<std::string> names;
  EntryKind want = EntryKind::file;
  std::uint64_t entries = 0;  // of every kind
  bool failedToStore = false;
};

// The names of one kind in a folder, and how many entries of any kind it holds; false on a
// listing or memory failure.
bool listNames(IoInterface io, int folder, EntryKind kind, std::vector<std::string>& out,
               std::uint64_t* entries = nullptr) noexcept {
  Listed l;
  l.want = kind;
  const PlatformError e = io.operations->listAt(
      io.context, folder,
      [](void* user, Text name, EntryKind k) {
        auto& st = *static_cast<Listed*>(user);
        // Counted before the filter, so entries of other kinds still keep their folder from being
        // seen as empty.
        ++st.entries;
        if (k != st.want || st.failedToStore) return;
        // listNames is noexcept, so an allocation failure is noted here and turned into a false
        // return once the listing ends.
        try {
          st.names.emplace_back(name.view());
        } catch (...) {
          st.failedToStore = true;
        }
      },
      &l);
  // On failure neither out nor *entries has been touched; a partial listing is never handed on.
  if (failed(e) || l.failedToStore) return false;
  out = std::move(l.names);
  if (entries != nullptr) *entries = l.entries;
  return true;
}

// The return value says whether the folder could be listed, and the answer itself is in empty,
// which is set only on true. An entry of any kind counts.
bool folderIsEmpty(IoInterface io, int storeFolder, std::string_view name, bool& empty) noexcept {
  int fd = -1;
  if (failed(io.operations->openDirectoryAt(io.context, storeFolder, Text(name), &fd))) return false;
  bool any = false;
  const PlatformError e = io.operations->listAt(
      io.context, fd, [](void* user, Text, EntryKind) { *static_cast<bool*>(user) = true; }, &any);
  (void)io.operations->close(io.context, fd);
  if (failed(e)) return false;
  empty = !any;
  return true;
}

struct Found {
  std::string name;
  ContentEntry entry;
  // Position of the file's folder in remaining and takenNames.
  std::size_t folderIndex = 0;
  bool temporary = false;
};

}  // namespace

std::expected<void, Error> appendScannedFolderId(ScannedFolderIds& list, const StateAllocator& allocator,
                                                 std::uint64_t id) noexcept {
  if (list.count == list.capacity) {
    const std::uint64_t m = list.count + 1;
    // From an empty list m is 1, giving 1 + 0 + 16 = 17 entries; when those are full m is 18,
    // giving 18 + 9 + 16 = 43.
    const std::uint64_t grown = m + m / 2 + 16;
    if (grown > std::numeric_limits<std::size_t>::max() / sizeof(std::uint64_t)) return std::unexpected(Error::OutOfMemory);
    const std::size_t bytes = static_cast<std::size_t>(grown) * sizeof(std::uint64_t);
    void* block = nullptr;
    if (list.data != nullptr) {
      block = allocator.remap(list.data, static_cast<std::size_t>(list.capacity) * sizeof(std::uint64_t),
                              alignof(std::uint64_t), bytes);
    }
    // An allocator may decline to remap, so a null here is not yet a failure: a new block is taken
    // and the ids are copied over. The old block is freed only after the copy, and if the
    // allocation fails too the list is unchanged.
    if (block == nullptr) {
      block = allocator.allocate(bytes, alignof(std::uint64_t));
      if (block == nullptr) return std::unexpected(Error::OutOfMemory);
      if (list.data != nullptr) {
        std::memcpy(block, list.data, static_cast<std::size_t>(list.count) * sizeof(std::uint64_t));
        allocator.free(list.data, static_cast<std::size_t>(list.capacity) * sizeof(std::uint64_t),
                       alignof(std::uint64_t));
      }
    }
    list.data = static_cast<std::uint64_t*>(block);
    list.capacity = grown;
  }
  list.data[list.count++] = id;
  return {};
}

void freeScannedFolderIds(ScannedFolderIds& list, const StateAllocator& allocator) noexcept {
  // The size passed back is that of the capacity, matching what was allocated, not the count in
  // use.
  allocator.free(list.data, static_cast<std::size_t>(list.capacity) * sizeof(std::uint64_t), alignof(std::uint64_t));
  list = {};
}

bool parseDecimalU64(std::string_view text, std::uint64_t& value) noexcept {
  if (text.empty()) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v never wraps. With v = 1844674407370955161, a digit 5 still
    // fits and gives the largest u64, while a digit 6 makes the bound 1844674407370955160 and is
    // refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  value = v;
  return true;
}

bool parseCanonicalDecimal(std::string_view name, std::uint64_t& value) noexcept {
  std::uint64_t v = 0;
  // The parse comes first because it rejects an empty name, which makes name[0] valid. With "007"
  // refused, each id has a single spelling, so two folders cannot stand for the same task.
  if (!parseDecimalU64(name, v) || v == 0 || name[0] == '0') return false;
  value = v;
  return true;
}

bool decodeHexDigest(std::string_view text, std::array<std::uint8_t, 32>& out) noexcept {
  if (text.size() != 64) return false;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 32; ++i) {
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    // Checked before the shift, as -1 marks a bad digit. Bytes decoded earlier stay in out, so its
    // content counts only on true.
    if (hi < 0 || lo < 0) return false;
    // "4f" gives 4 << 4 | 15 = 79.
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return true;
}

SweepOutcome sweepContentFolders(IoInterface io, int storeFolder, const StateAllocator& allocator,
                                 const SweepRules& rules) noexcept {
  // takenNames points into this vector, so it must not change after the listing.
  std::vector<std::string> taskFolders;
  if (!listNames(io, storeFolder, EntryKind::directory, taskFolders)) return SweepOutcome::stopped;
  ScannedFolderIds scanned;
  std::vector<Found> found;
  std::vector<std::string> files;
  // Entries each taken folder held when it was listed, less those deleted since: a folder that
  // still holds some needs no second listing to know it stays (nothing else writes the store
  // while its lock is held).
  std::vector<std::uint64_t> remaining;
  std::vector<const std::string*> takenNames;  // parallel to `scanned`
  // Frees the ids and yields the result to return; an open task folder has to be closed before
  // calling it.
  const auto stop = [&] {
    freeScannedFolderIds(scanned, allocator);
    return SweepOutcome::stopped;
  };
  // The vectors can throw inside a noexcept function; the catch below turns that into a stopped
  // sweep instead of ending the process.
  try {
    // Scan: take each task folder and classify its files.
    for (const std::string& folderName : taskFolders) {
      std::uint64_t taskId = 0;
      if (!parseCanonicalDecimal(folderName, taskId)) continue;
      if (std::find(rules.leaveAlone.begin(), rules.leaveAlone.end(), taskId) != rules.leaveAlone.end()) continue;
      // Folders skipped above do not use up the limit.
      if (scanned.count == rules.foldersLimit) return stop();
      if (!appendScannedFolderId(scanned, allocator, taskId)) return stop();
      int taskFolder = -1;
      if (failed(io.operations->openDirectoryAt(io.context, storeFolder, Text(folderName), &taskFolder))) return stop();
      std::uint64_t entries = 0;
      if (!listNames(io, taskFolder, EntryKind::file, files, &entries)) {
        (void)io.operations->close(io.context, taskFolder);
        return stop();
      }
      remaining.push_back(entries);
      takenNames.push_back(&folderName);
      std::uint32_t inFolder = 0;
      for (const std::string& name : files) {
        // Skipped files are still part of entries, so their folder is not removed.
        if (name.size() > rules.longestName) continue;
        Found f;
        // Set before classify runs; the size is still 0 at that point, and stays 0 for a
        // temporary.
        f.entry.taskId = taskId;
        const NameClass kind = rules.classify(name, f.entry);
        if (kind == NameClass::ignore) continue;
        if (kind == NameClass::fail) {
          (void)io.operations->close(io.context, taskFolder);
          return stop();
        }
        if (kind == NameClass::content) {
          // The size of the file as opened for reading: a content file that cannot be read ends
          // the walk as a failure instead of being judged by its directory entry.
          int file = -1;
          bool sized = !failed(io.operations->openAt(io.context, taskFolder, Text(name), ui::kIoRead | kIoNoFollow, &file));
          if (sized) {
            sized = !failed(io.operations->size(io.context, file, &f.entry.size));
            (void)io.operations->close(io.context, file);
          }
          if (!sized) {
            (void)io.operations->close(io.context, taskFolder);
            return stop();
          }
          if (!rules.accept(rules.context, f.entry)) continue;
        }
        // Files the store still expects count towards both limits too, since expected is only
        // asked in the second pass.
        if (inFolder == rules.perFolderLimit || found.size() == rules.totalLimit) {
          (void)io.operations->close(io.context, taskFolder);
          return stop();
        }
        f.temporary = kind == NameClass::temporary;
        f.folderIndex = remaining.size() - 1;
        f.name = name;
        found.push_back(std::move(f));
        ++inFolder;
      }
      (void)io.operations->close(io.context, taskFolder);
    }
    // Delete what is not referenced, then the task folders left empty.
    for (const Found& f : found) {
      // A temporary is deleted without asking the store.
      if (!f.temporary && rules.expected(rules.context, f.entry)) continue;
      int taskFolder = -1;
      if (failed(io.operations->openDirectoryAt(io.context, storeFolder, Text(*takenNames[f.folderIndex]), &taskFolder))) {
        return stop();
      }
      const PlatformError e = io.operations->deleteAt(io.context, taskFolder, Text(f.name));
      (void)io.operations->close(io.context, taskFolder);
      if (failed(e)) return stop();
      // A folder listed with 3 entries that loses 2 keeps 1 and is left standing; only a count of
      // 0 leads to the check below.
      remaining[f.folderIndex] -= 1;
    }
    for (std::uint64_t i = 0; i < scanned.count; ++i) {
      // A folder that was already empty when listed also has 0 here and is removed.
      if (remaining[i] != 0) continue;
      const std::string_view name = *takenNames[i];
      // The folder is listed again before its removal; if something is in it after all, it is kept
      // and the sweep goes on.
      bool empty = false;
      if (!folderIsEmpty(io, storeFolder, name, empty)) return stop();
      if (empty && failed(io.operations->removeDirectoryAt(io.context, storeFolder, Text(name)))) return stop();
    }
  } catch (...) {
    return stop();
  }
  freeScannedFolderIds(scanned, allocator);
  return SweepOutcome::finished;
}

}  // namespace app
