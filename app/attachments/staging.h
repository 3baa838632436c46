// The staging table: the eight files the page has handed over (by path, picker or bytes) and
// that no task run has taken yet. Each lives in the "attachments" folder of the state root as
// "<directory>/<32 hex>.<extension>", the add and receive sides always in directory "0".
//
// The table is the UI thread's alone. Workers that copy or write staged files get copies of the
// staged path records and never touch it.
//
// Admission checks a batch against the limits (8 files, 512-byte names, 100,000,000 bytes a file,
// 800,000,000 bytes staged in all) and either takes every file or none. A staged file that
// cannot be deleted keeps its entry as cleanup pending, with its bytes counted, so that the
// page hears "cleanup failed" rather than "full" while such files hold the space; every
// reservation and every admission without a key tries to delete them again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/io.h"

namespace app::attachments {

inline constexpr std::size_t kStagedEntries = 8;
inline constexpr std::size_t kStagedPathCapacity = 70;  // 20 digits, "/", 32, ".", 16
inline constexpr std::size_t kExtensionCapacity = 16;
inline constexpr std::size_t kStemLength = 32;

enum class EntryState : std::uint8_t { staged = 0, ready = 1, taken = 2, cleanupPending = 3 };

// Where a staged file is, kept whole because the path formatter and the workers take it so.
struct StagedPathRecord {
  std::uint64_t directory = 0;  // 0 while the add or receive side owns the file
  std::uint64_t size = 0;       // the expected size in bytes
  std::uint64_t extensionLength = 0;
  std::array<char, kExtensionCapacity> extension{};
  std::array<char, kStemLength> stem{};
};

struct StagedAttachmentEntry {
  std::uint64_t entryId = 0;  // given at classification; tokens refer to it
  std::uint64_t batchKey = 0;
  std::string displayName;
  StagedPathRecord path;
  std::vector<std::uint8_t> imageBytes;
  EntryState state = EntryState::staged;
  std::uint8_t imageFormat = 0;
  std::uint8_t image = 0;
  bool inUse = false;
};

struct OpenBatch {
  std::uint64_t key = 0;
  std::vector<std::uint32_t> entries;  // indexes into the table, in file order
  std::uint64_t nextFileIndex = 0;
  std::uint64_t nextOffset = 0;
  bool open = false;
};

struct StagingTable {
  std::uint64_t maxFiles = 8;
  std::uint64_t maxNameBytes = 512;
  std::uint64_t maxFileBytes = 100'000'000;
  std::uint64_t maxStagedBytes = 800'000'000;
  IoInterface io;
  int directory = -1;  // the open "attachments" folder; -1: nothing can be staged
  std::array<StagedAttachmentEntry, kStagedEntries> entries{};
  std::uint64_t usedBytes = 0;
  std::uint64_t nextEntryId = 1;
  OpenBatch batch;
  std::uint64_t nextBatchKey = 1;  // 0: the keys are used up
  bool reserved = false;
  std::uint64_t reservedKey = 0;
};

// One file offered for admission.
struct OfferedFile {
  std::string_view displayName;
  std::uint64_t size = 0;
};

// The attachment store's flags that a reservation looks at.
struct ReservationGate {
  bool shuttingDown = false;
  bool operationInFlight = false;
};

// Reserves the next batch key for an add that finds its files first (a path add): refused while
// shutting down (ExecutorShuttingDown), while a file operation is in flight or a batch is open
// or reserved (InputBusy), without a free entry or staged space (CleanupFailed while a pending
// file holds it, else StagingCapacity), and once the keys are used up (IdentityExhausted).
[[nodiscard]] std::expected<std::uint64_t, Error> reserveBatchKey(StagingTable& table, ReservationGate gate);

// Admits every file of a batch or none, under the reserved key when one is passed (the
// reservation is then the caller's to drop) or the next key. With createNow the staged files
// are created at once; a failed creation releases the batch again.
[[nodiscard]] std::expected<std::uint64_t, Error> admitTransferBatch(StagingTable& table,
                                                                     std::span<const OfferedFile> files,
                                                                     bool createNow,
                                                                     std::optional<std::uint64_t> reservedKey);

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
[[nodiscard]] bool isValidUtf8(std::string_view s) noexcept;

// The display-name rule: 1 to maxNameBytes bytes of valid UTF-8, not "." or "..", without
// control bytes below 0x20, "/" or "\".
[[nodiscard]] bool isValidDisplayName(std::string_view name, std::uint64_t maxNameBytes) noexcept;

// The staged extension of a display name: the text after its last ".", 1 to 16 ASCII letters
// and digits, in small letters; "bin" otherwise. Gives its length.
std::size_t deriveStagedExtension(std::string_view name, std::array<char, kExtensionCapacity>& out) noexcept;

// "<directory>/<stem>.<extension>" into the buffer; BufferTooSmall when it does not fit.
[[nodiscard]] std::expected<std::string_view, Error> formatStagedAttachmentPath(const StagedPathRecord& record,
                                                                               std::span<char> buffer) noexcept;

// Creates one staged file of directory 0 exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600),
// making the folder "0" on demand. Any failure is WriteFailed.
[[nodiscard]] std::expected<void, Error> createStagedFile(IoInterface io, int attachmentsDirectory,
                                                          const StagedPathRecord& record) noexcept;
// The same create, keeping the new file open for writing in *fd.
[[nodiscard]] std::expected<void, Error> openNewStagedFile(IoInterface io, int attachmentsDirectory,
                                                           const StagedPathRecord& record, int* fd) noexcept;

// Deletes an entry's staged file (a file already gone counts as deleted). True when the entry
// may be forgotten: its bytes are no longer counted and its name and image bytes are wiped and
// freed; the caller clears the record. False leaves it cleanup pending. force skips the file.
bool deleteStagedAttachmentFile(StagingTable& table, StagedAttachmentEntry& entry, bool force);

// Releases the open batch of the key: true when it released it, false when nothing matched, and
// CleanupFailed when one of its files (or an earlier one of that key) could not be deleted.
[[nodiscard]] std::expected<bool, Error> releaseStagedBatch(StagingTable& table, std::uint64_t batchKey);

// Deletes and clears each ready entry of the listed ids (0 is skipped).
void releaseStagedEntries(StagingTable& table, std::span<const std::uint64_t> entryIds);

// The first in-use entry with the id, or null.
[[nodiscard]] StagedAttachmentEntry* findStagedEntryById(StagingTable& table, std::uint64_t entryId) noexcept;

// Tries once more to delete every cleanup-pending file, and clears the entries whose file is gone.
void sweepPendingEntries(StagingTable& table);

// At shutdown: the open batch released, then every staged entry's file deleted and the entry
// cleared; an entry whose file stays is wiped and cleared all the same. False when a file was
// left on disk.
[[nodiscard]] bool clearStagingTable(StagingTable& table);

}  // namespace app::attachments
