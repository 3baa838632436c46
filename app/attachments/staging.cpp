/*
 * Keeps a fixed table of staged files and moves batches through it: admission checks names, sizes
 * and room, fills free entries, counts their bytes and opens the batch, and release deletes the
 * files and frees the entries. An open batch or a reservation blocks the next admission. Bytes
 * leave usedBytes only in deleteStagedAttachmentFile, so an entry in use must go through it before
 * clearEntry. A file that cannot be deleted keeps its entry as cleanupPending, and later sweeps
 * try it again.
 */
#include "app/attachments/staging.h"

#include <cstring>
#include <limits>
#include <new>

namespace app::attachments {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// explicit_bzero is not optimised away as a plain memset before a free may be. The swap with an
// empty string then gives the storage back, which clear() need not do.
void wipe(std::string& s) noexcept {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  std::string().swap(s);
}

void wipe(std::vector<std::uint8_t>& v) noexcept {
  if (!v.empty()) explicit_bzero(v.data(), v.size());
  std::vector<std::uint8_t>().swap(v);
}

// Wipes first, because assigning a fresh record would drop the old bytes without zeroing them.
// usedBytes is not touched here.
void clearEntry(StagedAttachmentEntry& entry) {
  wipe(entry.displayName);
  wipe(entry.imageBytes);
  entry = StagedAttachmentEntry{};
}

bool isAsciiAlnum(unsigned char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::uint64_t freeEntryCount(const StagingTable& table) noexcept {
  std::uint64_t n = 0;
  for (const auto& e : table.entries) n += e.inUse ? 0 : 1;
  return n;
}

bool anyPending(const StagingTable& table) noexcept {
  for (const auto& e : table.entries)
    if (e.inUse && e.state == EntryState::cleanupPending) return true;
  return false;
}

}  // namespace

bool isValidUtf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII pass eight bytes at a time.
    while (i + 8 <= s.size()) {
      // memcpy reads the eight bytes without needing alignment, and the mask tests the top bit of
      // each. On a hit, the code below takes one character and the outer loop tries eight again.
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = 0;
    std::uint32_t cp = 0;
    // C0 and C1 could only start overlong forms, F5 and above would pass U+10FFFF, and 80 to BF
    // cannot start a character; all of these end in the final else.
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      cp = c & 0x07u;
    } else {
      return false;
    }
    // Compared before the continuation bytes are read, so a character cut off at the end is
    // refused rather than read past.
    if (s.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0u) != 0x80u) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // Catches what the lead byte alone cannot: E0 80 80 decodes to 0, an overlong form, and F4 90
    // 80 80 to 0x110000.
    if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += length;
  }
  return true;
}

void sweepPendingEntries(StagingTable& table) {
  for (auto& e : table.entries)
    if (e.inUse && e.state == EntryState::cleanupPending && deleteStagedAttachmentFile(table, e, false)) clearEntry(e);
}

std::expected<std::uint64_t, Error> reserveBatchKey(StagingTable& table, ReservationGate gate) {
  if (gate.shuttingDown) return std::unexpected(Error::ExecutorShuttingDown);
  if (gate.operationInFlight || table.batch.open || table.reserved) return std::unexpected(Error::InputBusy);
  // Sweeping before the count lets an entry whose file can now be deleted serve this very
  // reservation.
  sweepPendingEntries(table);
  if (freeEntryCount(table) == 0 || table.usedBytes == table.maxStagedBytes)
    return std::unexpected(anyPending(table) ? Error::CleanupFailed : Error::StagingCapacity);
  // After the largest 64-bit key is handed out, the increment wraps to 0, which stops further keys
  // instead of repeating old ones.
  if (table.nextBatchKey == 0) return std::unexpected(Error::IdentityExhausted);
  // Stays set until the holder clears it. admitTransferBatch refuses while it is set, even with
  // the key in hand, so the flag must be dropped before that call.
  table.reserved = true;
  table.reservedKey = table.nextBatchKey;
  ++table.nextBatchKey;
  return table.reservedKey;
}

bool isValidDisplayName(std::string_view name, std::uint64_t maxNameBytes) noexcept {
  if (name.empty() || name.size() > maxNameBytes) return false;
  if (name == "." || name == "..") return false;
  for (const char ch : name) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the control-byte
    // test without this cast.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '/' || c == '\\') return false;
  }
  return isValidUtf8(name);
}

std::size_t deriveStagedExtension(std::string_view name, std::array<char, kExtensionCapacity>& out) noexcept {
  out.fill(0);
  // "a.tar.GZ" gives "gz" and ".txt" gives "txt"; "README", "a." and "a.c++" give "bin".
  const auto dot = name.rfind('.');
  bool usable = dot != std::string_view::npos;
  std::string_view ext;
  if (usable) {
    ext = name.substr(dot + 1);
    usable = !ext.empty() && ext.size() <= kExtensionCapacity;
    for (const char c : ext) usable = usable && isAsciiAlnum(static_cast<unsigned char>(c));
  }
  if (!usable) ext = "bin";
  for (std::size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return ext.size();
}

std::expected<std::string_view, Error> formatStagedAttachmentPath(const StagedPathRecord& record,
                                                                 std::span<char> buffer) noexcept {
  char digits[20];
  std::size_t n = 0;
  std::uint64_t v = record.directory;
  // The loop runs at least once, so directory 0 still gives "0". Digits come out lowest first and
  // are copied back in reverse: 120 is held as "021".
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (record.extensionLength == 0 || record.extensionLength > kExtensionCapacity)
    return std::unexpected(Error::BufferTooSmall);
  // Directory 0 with "txt" needs 1 + 1 + 32 + 1 + 3 = 38 bytes; the longest path needs 70, which
  // is kStagedPathCapacity. No terminator is written.
  const std::size_t total = n + 1 + kStemLength + 1 + record.extensionLength;
  if (buffer.size() < total) return std::unexpected(Error::BufferTooSmall);
  std::size_t at = 0;
  while (n > 0) buffer[at++] = digits[--n];
  buffer[at++] = '/';
  std::memcpy(buffer.data() + at, record.stem.data(), kStemLength);
  at += kStemLength;
  buffer[at++] = '.';
  std::memcpy(buffer.data() + at, record.extension.data(), record.extensionLength);
  at += record.extensionLength;
  return std::string_view(buffer.data(), at);
}

std::expected<void, Error> openNewStagedFile(IoInterface io, int attachmentsDirectory,
                                             const StagedPathRecord& record, int* fd) noexcept {
  const auto* ops = io.operations;
  int folder = -1;
  auto err = ops->openDirectoryNoFollowAt(io.context, attachmentsDirectory, Text("0", 1), &folder);
  if (err == PlatformError::FileNotFound) {
    err = ops->createDirectoryAt(io.context, attachmentsDirectory, Text("0", 1));
    // AlreadyExists is fine: the folder may have appeared since the first open, and the second
    // open decides.
    if (err == PlatformError::Success || err == PlatformError::AlreadyExists)
      err = ops->openDirectoryNoFollowAt(io.context, attachmentsDirectory, Text("0", 1), &folder);
  }
  if (err != PlatformError::Success) return std::unexpected(Error::WriteFailed);
  char name[kStemLength + 1 + kExtensionCapacity];
  std::memcpy(name, record.stem.data(), kStemLength);
  name[kStemLength] = '.';
  std::memcpy(name + kStemLength + 1, record.extension.data(), record.extensionLength);
  *fd = -1;
  // The exclusive flag makes a name that already exists an error, so no existing file is
  // overwritten.
  err = ops->openAt(io.context, folder, Text(name, kStemLength + 1 + record.extensionLength),
                    ui::kIoWrite | ui::kIoCreate | ui::kIoExclusive | kIoNoFollow, fd);
  (void)ops->close(io.context, folder);
  if (err != PlatformError::Success) {
    // The caller owns *fd only on success, so a descriptor set despite an error is closed here.
    if (*fd >= 0) (void)ops->close(io.context, *fd);
    *fd = -1;
    return std::unexpected(Error::WriteFailed);
  }
  return {};
}

std::expected<void, Error> createStagedFile(IoInterface io, int attachmentsDirectory,
                                            const StagedPathRecord& record) noexcept {
  int fd = -1;
  auto created = openNewStagedFile(io, attachmentsDirectory, record, &fd);
  if (!created) return created;
  if (io.operations->close(io.context, fd) != PlatformError::Success) return std::unexpected(Error::WriteFailed);
  return {};
}

bool deleteStagedAttachmentFile(StagingTable& table, StagedAttachmentEntry& entry, bool force) {
  if (!force) {
    // Only files in directory 0 are deleted here; an entry pointing elsewhere becomes
    // cleanupPending, with its bytes still counted.
    if (entry.path.directory != 0) {
      entry.state = EntryState::cleanupPending;
      return false;
    }
    std::array<char, kStagedPathCapacity> buffer{};
    const auto path = formatStagedAttachmentPath(entry.path, buffer);
    // Starts as a failure, so an unformattable path or a missing folder keeps the entry pending
    // instead of passing for a deletion.
    PlatformError err = PlatformError::IoFailed;
    if (path && table.directory >= 0 && table.io.operations != nullptr)
      err = table.io.operations->deleteAt(table.io.context, table.directory, Text(path->data(), path->size()));
    if (err != PlatformError::Success && err != PlatformError::FileNotFound) {
      entry.state = EntryState::cleanupPending;
      return false;
    }
  }
  // Must run once per entry: a second call before the record is cleared would subtract the size
  // again.
  table.usedBytes -= entry.path.size;
  wipe(entry.displayName);
  wipe(entry.imageBytes);
  return true;
}

std::expected<std::uint64_t, Error> admitTransferBatch(StagingTable& table, std::span<const OfferedFile> files,
                                                       bool createNow, std::optional<std::uint64_t> reservedKey) {
  if (table.directory < 0 || table.io.operations == nullptr) return std::unexpected(Error::StagingCapacity);
  if (table.batch.open || table.reserved) return std::unexpected(Error::InputBusy);
  // With a reserved key, reserveBatchKey has already swept.
  if (!reservedKey) sweepPendingEntries(table);
  const std::uint64_t count = files.size();
  if (count == 0) return std::unexpected(Error::EmptyBatch);
  if (count > table.maxFiles) return std::unexpected(Error::TooManyFiles);
  if (!reservedKey && table.nextBatchKey == 0) return std::unexpected(Error::IdentityExhausted);

  std::uint64_t total = 0;
  for (const auto& f : files) {
    if (!isValidDisplayName(f.displayName, table.maxNameBytes)) return std::unexpected(Error::InvalidDisplayName);
    if (f.size == 0) return std::unexpected(Error::EmptyFile);
    if (f.size > table.maxFileBytes) return std::unexpected(Error::FileTooLarge);
    // Tests against the remaining range before adding, so the sum cannot wrap to a small total
    // that would seem to fit.
    if (total > std::numeric_limits<std::uint64_t>::max() - f.size) return std::unexpected(Error::StagingCapacity);
    total += f.size;
  }

  const std::uint64_t freeEntries = freeEntryCount(table);
  const std::uint64_t room = table.maxStagedBytes - table.usedBytes;
  if (freeEntries < count || total > room) {
    std::uint64_t pendingEntries = 0;
    std::uint64_t pendingBytes = 0;
    for (const auto& e : table.entries)
      if (e.inUse && e.state == EntryState::cleanupPending) {
        ++pendingEntries;
        pendingBytes += e.path.size;
      }
    // Asks whether the batch would fit if the pending files were gone. With 2 free entries and 1
    // pending, 3 files give CleanupFailed if the bytes fit too, and 4 files give StagingCapacity.
    const bool wouldFit = freeEntries + pendingEntries >= count && total <= room + pendingBytes;
    return std::unexpected(pendingEntries > 0 && wouldFit ? Error::CleanupFailed : Error::StagingCapacity);
  }

  // Each entry is built in the free record it is to take, first free record first, so that no
  // moved-from copy of a name is given back unwiped; a refusal clears (and wipes) the records
  // built so far, which leaves the table as it was.
  std::vector<std::uint32_t> indexes;
  try {
    indexes.reserve(files.size());
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  for (std::uint32_t slot = 0; slot < kStagedEntries && indexes.size() < files.size(); ++slot)
    if (!table.entries[slot].inUse) indexes.push_back(slot);
  // Until the commit below, inUse is false and usedBytes unchanged, so clearing the records undoes
  // everything.
  const auto undo = [&](Error error) {
    for (const auto index : indexes) clearEntry(table.entries[index]);
    return std::unexpected(error);
  };
  try {
    for (std::size_t i = 0; i < files.size(); ++i) {
      auto& e = table.entries[indexes[i]];
      e.displayName.assign(files[i].displayName);
      std::uint8_t random[kStemLength / 2];
      if (table.io.operations->randomBytes(table.io.context, random, sizeof random) != PlatformError::Success)
        return undo(Error::WriteFailed);
      for (std::size_t k = 0; k < sizeof random; ++k) {
        // Each random byte gives two hex digits, high half first: 0xA7 becomes "a7", and 16 bytes
        // fill the 32-character stem.
        e.path.stem[2 * k] = kHex[random[k] >> 4];
        e.path.stem[2 * k + 1] = kHex[random[k] & 0x0F];
      }
      explicit_bzero(random, sizeof random);
      e.path.extensionLength = deriveStagedExtension(files[i].displayName, e.path.extension);
      e.path.directory = 0;
      e.path.size = files[i].size;
      e.state = EntryState::staged;
    }
  } catch (const std::bad_alloc&) {
    return undo(Error::OutOfMemory);
  }

  // From here the batch is committed: entries, usedBytes and the open batch change together, with
  // no failing step between them. A key taken here stays spent even if creating the files fails.
  const std::uint64_t key = reservedKey ? *reservedKey : table.nextBatchKey++;
  for (const auto index : indexes) {
    table.entries[index].batchKey = key;
    table.entries[index].inUse = true;
  }
  table.usedBytes += total;
  table.batch = OpenBatch{key, std::move(indexes), 0, 0, true};

  if (createNow) {
    for (const auto index : table.batch.entries) {
      auto created = createStagedFile(table.io, table.directory, table.entries[index].path);
      if (!created) {
        // Files not yet created count as deleted, since FileNotFound is accepted, so the whole
        // batch can be released after a partial creation.
        const auto released = releaseStagedBatch(table, key);
        return std::unexpected(released ? created.error() : Error::CleanupFailed);
      }
    }
  }
  return key;
}

std::expected<bool, Error> releaseStagedBatch(StagingTable& table, std::uint64_t batchKey) {
  if (table.batch.open) {
    // Another key's open batch is left alone, and pending files of the asked key are not looked
    // for in that case.
    if (table.batch.key != batchKey) return false;
    bool stayed = false;
    for (const auto index : table.batch.entries) {
      auto& e = table.entries[index];
      if (deleteStagedAttachmentFile(table, e, false))
        clearEntry(e);
      else
        stayed = true;
    }
    // The batch closes even when a file stayed; that entry lives on as cleanupPending under the
    // same batchKey.
    table.batch = OpenBatch{};
    if (stayed) return std::unexpected(Error::CleanupFailed);
    return true;
  }
  // Lets a repeated release of the same key still report CleanupFailed until a sweep removes the
  // file.
  for (const auto& e : table.entries)
    if (e.inUse && e.batchKey == batchKey && e.state == EntryState::cleanupPending)
      return std::unexpected(Error::CleanupFailed);
  return false;
}

bool clearStagingTable(StagingTable& table) {
  bool complete = true;
  // Goes first so that the batch no longer holds indexes of entries cleared below. Entries it
  // could not delete are tried once more in the loop.
  if (table.batch.open && !releaseStagedBatch(table, table.batch.key)) complete = false;
  for (auto& e : table.entries) {
    if (!e.inUse) continue;
    if (!deleteStagedAttachmentFile(table, e, false)) {
      complete = false;
      (void)deleteStagedAttachmentFile(table, e, true);  // the texts wiped, the bytes no longer counted
    }
    clearEntry(e);
  }
  table.reserved = false;
  table.reservedKey = 0;
  return complete;
}

StagedAttachmentEntry* findStagedEntryById(StagingTable& table, std::uint64_t entryId) noexcept {
  // 0 is the id of an entry that has not been given one, so searching for it could match an
  // unrelated staged file.
  if (entryId == 0) return nullptr;
  for (auto& e : table.entries)
    if (e.inUse && e.entryId == entryId) return &e;
  return nullptr;
}

void releaseStagedEntries(StagingTable& table, std::span<const std::uint64_t> entryIds) {
  for (const auto id : entryIds) {
    auto* e = findStagedEntryById(table, id);
    // Entries in other states are skipped, so an id whose entry is taken does no harm. A failed
    // deletion leaves the entry cleanupPending for the next sweep.
    if (e != nullptr && e->state == EntryState::ready && deleteStagedAttachmentFile(table, *e, false)) clearEntry(*e);
  }
}

}  // namespace app::attachments
