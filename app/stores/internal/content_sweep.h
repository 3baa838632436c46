// The walk both content-addressed stores sweep with at start-up (file-change blobs and
// checkpoints): "<store>/<decimal task id>/<content-addressed name>" plus temporaries.
//
// The walk takes the task folders whose names are canonical decimals (not 0, no leading zero),
// classifies each regular file in them (temporary, content file, or ignored) through the store's
// rules, then deletes every temporary and every content file the store does not expect, and
// last removes task folders left empty. Any failure or limit stops the walk where it is; what
// was deleted stays deleted. Folders of the tasks in `leaveAlone` are not looked into at all.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"

namespace app {

// The growable list of task ids a sweep has taken.
struct ScannedFolderIds {
  std::uint64_t* data = nullptr;
  std::uint64_t count = 0;
  std::uint64_t capacity = 0;
};

// Appends id; a full list grows to m + m/2 + 16 entries (m the length after the append).
// OutOfMemory when the allocator refuses or the size cannot be expressed in bytes.
[[nodiscard]] std::expected<void, Error> appendScannedFolderId(ScannedFolderIds& list, const StateAllocator& allocator,
                                                               std::uint64_t id) noexcept;
void freeScannedFolderIds(ScannedFolderIds& list, const StateAllocator& allocator) noexcept;

// The decimal value of a canonical name: digits only, no leading zero, not 0, within u64.
[[nodiscard]] bool parseCanonicalDecimal(std::string_view name, std::uint64_t& value) noexcept;
// Decimal digits within u64 (leading zeros allowed); false for an empty text or anything else.
[[nodiscard]] bool parseDecimalU64(std::string_view text, std::uint64_t& value) noexcept;
// 64 hexadecimal digits of either case into 32 bytes.
[[nodiscard]] bool decodeHexDigest(std::string_view text, std::array<std::uint8_t, 32>& out) noexcept;

// One content file as its name and size describe it.
struct ContentEntry {
  std::uint64_t taskId = 0;
  std::uint64_t first = 0;   // run generation, or checkpoint generation
  std::uint64_t second = 0;  // change order (0 for checkpoints)
  std::uint64_t size = 0;
  std::array<std::uint8_t, 32> digest{};
  // False when the fields parse but the store would spell them otherwise; a store whose rules
  // size such a file before judging it ignores it in `accept`.
  bool ownSpelling = true;
};

enum class NameClass : std::uint8_t { ignore, temporary, content, fail };

struct SweepRules {
  std::size_t longestName = 0;        // longer names are ignored
  std::uint32_t foldersLimit = 4'096; // taking one more task folder stops the walk
  std::uint32_t perFolderLimit = 0;   // found entries per task folder
  std::uint64_t totalLimit = 0;       // found entries in all
  // Classifies a name; for content fills first, second and digest (taskId and size are set by
  // the walk). Checks needing the size come in `accept`.
  NameClass (*classify)(std::string_view name, ContentEntry& entry) = nullptr;
  // Called with the size filled: false ignores the file.
  bool (*accept)(const void* context, const ContentEntry& entry) = nullptr;
  // True when the store still refers to the entry (it stays).
  bool (*expected)(const void* context, const ContentEntry& entry) = nullptr;
  const void* context = nullptr;
  std::span<const std::uint64_t> leaveAlone;  // task ids whose folders stay untouched
};

enum class SweepOutcome : std::uint8_t { finished, stopped };

[[nodiscard]] SweepOutcome sweepContentFolders(IoInterface io, int storeFolder, const StateAllocator& allocator,
                                               const SweepRules& rules) noexcept;

}  // namespace app
