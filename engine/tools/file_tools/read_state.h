// What the agent last saw of each file, and the check that guards writes against files it has
// not read or that changed since.
//
// - ReadStateMap: one per tool context (ToolContext::readState, null when absent). Keyed by the
//   normalized path, exact bytes. Read records every text and image read; Write, Edit and
//   ApplyPatch record the state they wrote, so a file just written counts as read. Entries are
//   never removed by the file tools.
// - checkFileFreshness: the check Write and Edit run before they write. A file is fresh when
//   its current modification time equals the recorded one exactly, or when the recorded content
//   hash is non-zero and equals the hash of the file's current bytes.
// - hashFileContent: the 64-bit Wyhash (seed 0) of a file's bytes, streamed in 16 KiB pieces;
//   equal to the one-shot digest of the same bytes.
//
// Every map operation takes the map's one lock for its whole duration; hashing runs outside it.
// The check and the write that follows are not atomic: a change between them is not seen.
//
//   if (auto fresh = checkFileFreshness(context.readState, path, MissingFile::Passes); !fresh)
//     return std::unexpected(fresh.error());   // NotRead or StaleFile
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/support/errors.h"
#include "engine/support/int128.h"

namespace engine::tools {

struct FileReadRecord {
  // Nanoseconds since 1970-01-01, as the caller supplied it (Read, Write and Edit: whole
  // seconds of the open file's status; ApplyPatch: statPath's time).
  Int128 mtimeNs = 0;
  // Monotonic nanoseconds of the last recordFileRead.
  Int128 recordedAtNs = 0;
  std::uint64_t size = 0;
  // Wyhash (seed 0) of the whole content; 0 means no hash (a partial read of a large file).
  std::uint64_t contentHash = 0;
  // Read's large-file hint was already given for this path.
  bool hintShown = false;
};

class ReadStateMap {
 public:
  ReadStateMap() = default;
  ReadStateMap(const ReadStateMap&) = delete;
  ReadStateMap& operator=(const ReadStateMap&) = delete;

  // Inserts the path with hintShown false, or updates the record's time, size and hash and
  // keeps its hint flag; either way the recorded-at time becomes now.
  void recordFileRead(std::string_view path, Int128 mtimeNs, std::uint64_t size,
                      std::uint64_t contentHash);
  // A copy of the record, or none.
  [[nodiscard]] std::optional<FileReadRecord> lookupFileReadRecord(std::string_view path) const;
  // False when the path has no record.
  [[nodiscard]] bool largeFileHintShown(std::string_view path) const;
  // Sets the hint flag of an existing record; nothing when the path has none.
  void markLargeFileHintShown(std::string_view path);
  [[nodiscard]] std::size_t size() const;

 private:
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
      return std::hash<std::string_view>{}(key);
    }
  };
  mutable std::mutex lock_;
  std::unordered_map<std::string, FileReadRecord, KeyHash, std::equal_to<>> entries_;
};

// Free forms that accept an absent map (null): recording does nothing, lookups find nothing.
void recordFileRead(ReadStateMap* map, std::string_view path, Int128 mtimeNs, std::uint64_t size,
                    std::uint64_t contentHash);
[[nodiscard]] std::optional<FileReadRecord> lookupFileReadRecord(const ReadStateMap* map,
                                                                 std::string_view path);
[[nodiscard]] bool largeFileHintShown(const ReadStateMap* map, std::string_view path);
void markLargeFileHintShown(ReadStateMap* map, std::string_view path);

// The Wyhash (seed 0) of the file's bytes, read in 16 KiB pieces. 0 when the path is 98,303
// bytes or longer or cannot be opened; a failed read ends the stream and the digest of the
// bytes read so far is returned.
[[nodiscard]] std::uint64_t hashFileContent(std::string_view path);

// The whole-second form the file tools record from an open file's status: the seconds of the
// modification time times 10^9 (the fraction is dropped).
[[nodiscard]] Int128 wholeSecondMtimeNs(std::int64_t seconds) noexcept;

// What the check does when the path's status cannot be taken (statPath fails with StatFailed).
enum class MissingFile : std::uint8_t {
  // The file does not exist yet: nothing to guard (Write).
  Passes = 0,
  // The call fails with FileNotFound (Edit).
  FileNotFound = 1,
};

// The freshness check on a normalized path. Passes without a map. Errors: NotRead (an existing
// file without a record), StaleFile (changed since it was recorded), FileNotFound (status
// failed and MissingFile::FileNotFound), or statPath's other errors (PathTooLong) unchanged.
[[nodiscard]] std::expected<void, Error> checkFileFreshness(const ReadStateMap* map,
                                                            std::string_view path,
                                                            MissingFile whenMissing);

}  // namespace engine::tools
