/*
 * Keeps one small file in a folder by writing new bytes to a temporary and renaming it into place,
 * so a reader meets either the old content or the new. A recovery commit adds a marker and a
 * backup around the same renames; the load looks for that marker before it opens the file. All
 * calls go through the store's operations table with names relative to its folder handle. A
 * failure is reported as failed while the old file can still be relied on, and as unknown once
 * that can no longer be shown.
 */
#include "app/stores/scheduled_file_store.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "app/base/app_log.h"

namespace app {
namespace {

using ui::failed;

constexpr std::string_view kPlainPrefix = ".scheduled-tasks.";
constexpr std::string_view kRecoveryPrefix = ".scheduled-tasks.recovery.";
constexpr std::size_t kDigits = 16;

// A name built in place, with no heap use and no terminating zero. The view points into the
// object, so it must be used while the object lives.
struct CallName {
  char bytes[kScheduledTasksNameCapacity];
  std::size_t size = 0;
  [[nodiscard]] std::string_view view() const noexcept { return {bytes, size}; }
};

// Copies without a bounds check, so prefix, 16 digits and suffix must fit the 96 bytes. The
// longest name made here, a quarantine name, takes 26 + 16 + 11 = 53.
CallName makeName(std::string_view prefix, const char digits[kDigits], std::string_view suffix) noexcept {
  CallName n;
  std::memcpy(n.bytes, prefix.data(), prefix.size());
  std::memcpy(n.bytes + prefix.size(), digits, kDigits);
  std::memcpy(n.bytes + prefix.size() + kDigits, suffix.data(), suffix.size());
  n.size = prefix.size() + kDigits + suffix.size();
  return n;
}

// Eight random bytes become 16 lowercase digits, high half first: byte 0x1f gives '1' then 'f'. On
// false the digits are not set.
bool drawDigits(ScheduledTasksFileStore& s, char digits[kDigits]) noexcept {
  std::uint8_t raw[8];
  if (failed(s.io.operations->randomBytes(s.io.context, raw, sizeof raw))) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    digits[2 * i] = kHex[raw[i] >> 4];
    digits[2 * i + 1] = kHex[raw[i] & 0xF];
  }
  return true;
}

// Takes both cases although drawDigits writes lowercase only, so a marker written with capitals
// still counts.
bool isHexDigit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

void closeQuietly(ScheduledTasksFileStore& s, int fd) noexcept { (void)s.io.operations->close(s.io.context, fd); }
bool deleteName(ScheduledTasksFileStore& s, std::string_view name) noexcept {
  return !failed(s.io.operations->deleteAt(s.io.context, s.folder, Text(name)));
}
bool renameName(ScheduledTasksFileStore& s, std::string_view from, std::string_view to) noexcept {
  return !failed(s.io.operations->renameAt(s.io.context, s.folder, Text(from), Text(to)));
}

// Open for writing, fsync, close, then fsync the folder: a rename is durable on Linux only once
// the folder that holds it is flushed.
bool syncByName(ScheduledTasksFileStore& s, std::string_view name) noexcept {
  int fd = -1;
  // Opened without the create flag, so a name that is not there is a failure and is not made as an
  // empty file.
  if (failed(s.io.operations->openAt(s.io.context, s.folder, Text(name), ui::kIoWrite, &fd))) return false;
  const bool flushed = !failed(s.io.operations->fsync(s.io.context, fd));
  closeQuietly(s, fd);
  return flushed && !failed(s.io.operations->fsync(s.io.context, s.folder));
}

enum class Created { ok, createFailed, writeFailed };

// Creates the name exclusively, writes all bytes and flushes; after a write or flush failure the
// file is closed and deleted again.
Created createFlushed(ScheduledTasksFileStore& s, std::string_view name, std::string_view bytes) noexcept {
  int fd = -1;
  if (failed(s.io.operations->openAt(s.io.context, s.folder, Text(name), ui::kIoWrite | ui::kIoCreate | ui::kIoExclusive,
                                     &fd))) {
    // The name may belong to a file that was there before, so nothing is deleted on this path.
    return Created::createFailed;
  }
  // Empty bytes skip the write and leave a flushed file of length zero, which is how the marker is
  // made.
  if ((!bytes.empty() && failed(writeAllAt(s.io, fd, Text(bytes), 0))) || failed(s.io.operations->fsync(s.io.context, fd))) {
    closeQuietly(s, fd);
    (void)deleteName(s, name);
    return Created::writeFailed;
  }
  closeQuietly(s, fd);
  return Created::ok;
}

struct FindState {
  std::string_view suffix;
  char* out;
  std::optional<std::size_t> found;
};

// Clean-up of earlier recoveries (step a, b, c of the commit): every find restarts the listing,
// as each handled file changes the folder.
enum class Cleanup { done, listFailed, stepFailed, tooMany };

Cleanup cleanUpLeftovers(ScheduledTasksFileStore& s) noexcept {
  std::uint32_t handled = 0;
  char name[kScheduledTasksNameCapacity];
  // The order matters: markers go last, so a clean-up that stops at a backup or a temporary leaves
  // them in place and the load keeps refusing.
  const std::string_view kSuffixes[] = {".bak", ".tmp", ".pending"};
  for (const std::string_view suffix : kSuffixes) {
    // Ends because each handled file stops matching: it is deleted, or its suffix becomes
    // ".quarantine".
    for (;;) {
      const auto found = findScheduledTasksRecoveryFile(s, suffix, name);
      if (!found) return Cleanup::listFailed;
      if (!found->has_value()) break;
      // Tested only after another match is found, and counted across all three suffixes: exactly
      // 1,024 leftovers still give done, the 1,025th gives tooMany.
      if (handled == kScheduledTasksLeftoverLimit) return Cleanup::tooMany;
      const std::string_view current(name, **found);
      if (suffix == ".bak") {
        // The id's digits stay as found, whatever their case.
        const CallName quarantine = makeName(kRecoveryPrefix, name + kRecoveryPrefix.size(), ".quarantine");
        if (!renameName(s, current, quarantine.view()) || !syncByName(s, quarantine.view())) return Cleanup::stepFailed;
      } else if (!deleteName(s, current)) {
        return Cleanup::stepFailed;
      }
      ++handled;
    }
  }
  return Cleanup::done;
}

}  // namespace

std::optional<std::array<char, 16>> parseScheduledTasksRecoveryName(std::string_view name,
                                                                    std::string_view suffix) noexcept {
  // The exact length comes first, so prefix, digits and suffix cannot overlap and the indexing
  // below stays in range. For ".bak" it is 26 + 16 + 4 = 46.
  if (name.size() != kRecoveryPrefix.size() + kDigits + suffix.size()) return std::nullopt;
  if (!name.starts_with(kRecoveryPrefix) || !name.ends_with(suffix)) return std::nullopt;
  std::array<char, 16> id{};
  for (std::size_t i = 0; i < kDigits; ++i) {
    const char c = name[kRecoveryPrefix.size() + i];
    if (!isHexDigit(c)) return std::nullopt;
    id[i] = c;
  }
  return id;
}

std::expected<std::optional<std::size_t>, Error> findScheduledTasksRecoveryFile(ScheduledTasksFileStore& s,
                                                                              std::string_view suffix,
                                                                              char out[kScheduledTasksNameCapacity]) noexcept {
  FindState state{suffix, out, std::nullopt};
  const PlatformError e = s.io.operations->listAt(
      s.io.context, s.folder,
      [](void* user, Text name, EntryKind kind) {
        auto& st = *static_cast<FindState*>(user);
        // The callback has no way to end the listing, so entries after the first match are passed
        // over here.
        if (st.found || kind != EntryKind::file) return;
        const std::string_view n = name.view();
        if (!parseScheduledTasksRecoveryName(n, st.suffix)) return;
        // The parse has fixed the length at 42 plus the suffix, so a suffix of up to 54 characters
        // fits out. No terminating zero is added; callers use the returned length.
        std::memcpy(st.out, n.data(), n.size());
        st.found = n.size();
      },
      &state);
  if (failed(e)) return std::unexpected(Error::ReadFailed);
  return state.found;
}

std::expected<std::size_t, Error> formatScheduledTasksPendingName(char* out, std::size_t capacity,
                                                                  const char id[16]) noexcept {
  constexpr std::string_view kSuffix = ".pending";
  const std::size_t size = kRecoveryPrefix.size() + kDigits + kSuffix.size();
  // The size is 26 + 16 + 8 = 50, so a capacity of 49 is refused before a byte is written. The id
  // is copied unchecked, and no zero is added.
  if (out == nullptr || capacity < size) return std::unexpected(Error::NoSpaceLeft);
  std::memcpy(out, kRecoveryPrefix.data(), kRecoveryPrefix.size());
  std::memcpy(out + kRecoveryPrefix.size(), id, kDigits);
  std::memcpy(out + kRecoveryPrefix.size() + kDigits, kSuffix.data(), kSuffix.size());
  return size;
}

bool syncScheduledTasksFile(ScheduledTasksFileStore& s) noexcept { return syncByName(s, kScheduledTasksFileName); }

bool restoreScheduledTasksBackup(ScheduledTasksFileStore& s, std::string_view name) noexcept {
  return renameName(s, name, kScheduledTasksFileName) && syncScheduledTasksFile(s);
}

std::expected<HistoryBytes, Error> loadScheduledTasksFile(ScheduledTasksFileStore& s) noexcept {
  char marker[kScheduledTasksNameCapacity];
  const auto pending = findScheduledTasksRecoveryFile(s, ".pending", marker);
  // A listing that fails is treated like a marker found: without it, an interrupted commit could
  // go unnoticed.
  if (!pending || pending->has_value()) return std::unexpected(Error::ReadFailed);
  int fd = -1;
  const PlatformError opened = s.io.operations->openAt(s.io.context, s.folder, Text(kScheduledTasksFileName), ui::kIoRead, &fd);
  if (opened == PlatformError::FileNotFound) return HistoryBytes{};
  if (failed(opened)) return std::unexpected(Error::ReadFailed);
  return readOpenedStoreFile(s.io, s.allocator, fd, kScheduledTasksFileLimit);
}

StoreWriteOutcome writeScheduledTasksFile(ScheduledTasksFileStore* store, const char* bytes, std::size_t length) noexcept {
  if (store == nullptr || length == 0 || length > kScheduledTasksFileLimit) return kStoreWriteFailed;
  ScheduledTasksFileStore& s = *store;
  char digits[kDigits];
  if (!drawDigits(s, digits)) return kStoreWriteFailed;
  const CallName tmp = makeName(kPlainPrefix, digits, ".tmp");
  if (createFlushed(s, tmp.view(), std::string_view(bytes, length)) != Created::ok) return kStoreWriteFailed;
  if (!renameName(s, tmp.view(), kScheduledTasksFileName)) {
    (void)deleteName(s, tmp.view());
    return kStoreWriteFailed;
  }
  // The rename has already put the new bytes under the final name, so a failed flush cannot be
  // reported as "old file stands".
  return syncScheduledTasksFile(s) ? kStoreWritten : kStoreWriteUnknown;
}

StoreWriteOutcome commitRecoveredScheduledTasks(ScheduledTasksFileStore* store, const char* bytes,
                                                std::size_t length) noexcept {
  if (store == nullptr || length == 0 || length > kScheduledTasksFileLimit) return kStoreWriteFailed;
  ScheduledTasksFileStore& s = *store;
  // Cleared before the check so that a reason from an earlier commit does not outlive it.
  s.refusalLength = 0;
  const std::string unreadable = storeFileUnreadableReason(s.io, s.folder, kScheduledTasksFileName, "scheduled-task file");
  if (!unreadable.empty()) {
    // Cut to 128 bytes without a terminating zero; readers need refusalLength, and 128 fits its
    // eight bits.
    const std::size_t n = std::min(unreadable.size(), sizeof s.refusal);
    std::memcpy(s.refusal, unreadable.data(), n);
    s.refusalLength = static_cast<std::uint8_t>(n);
    appLog(LogLevel::Warn, "Scheduled tasks: recovery refused, " + unreadable + "; the path is left as it is");
    return kStoreWriteFailed;
  }
  switch (cleanUpLeftovers(s)) {
    case Cleanup::done: break;
    case Cleanup::listFailed: return kStoreWriteFailed;
    case Cleanup::stepFailed:
    // Some leftovers may already be renamed or deleted by now, so the outcome is unknown even
    // though the clean-up does not touch the main file.
    case Cleanup::tooMany: return kStoreWriteUnknown;
  }
  char digits[kDigits];
  if (!drawDigits(s, digits)) return kStoreWriteFailed;
  const CallName t = makeName(kRecoveryPrefix, digits, ".tmp");
  const CallName b = makeName(kRecoveryPrefix, digits, ".bak");
  const CallName q = makeName(kRecoveryPrefix, digits, ".quarantine");
  const CallName p = makeName(kRecoveryPrefix, digits, ".pending");

  if (createFlushed(s, t.view(), std::string_view(bytes, length)) != Created::ok) return kStoreWriteFailed;
  // createFlushed flushed the contents only; this also flushes the folder, so the temporary's name
  // is durable before the marker appears.
  if (!syncByName(s, t.view())) {
    (void)deleteName(s, t.view());
    return kStoreWriteFailed;
  }
  // The marker must be durable before the old file moves, so a cut from here on is seen.
  switch (createFlushed(s, p.view(), {})) {
    case Created::ok: break;
    case Created::createFailed:
    case Created::writeFailed:  // createFlushed has closed and deleted the marker
      (void)deleteName(s, t.view());
      return kStoreWriteFailed;
  }
  if (!syncByName(s, p.view())) {
    (void)deleteName(s, p.view());
    (void)deleteName(s, t.view());
    return kStoreWriteFailed;
  }

  // Deletes are best effort and do not change the outcome. Callers pass the result of putting the
  // backup back as the argument, so that work is finished before the marker goes.
  const auto cleanFailure = [&](StoreWriteOutcome outcome) {
    (void)deleteName(s, p.view());
    (void)deleteName(s, t.view());
    return outcome;
  };
  bool backup = false;
  const PlatformError moved =
      s.io.operations->renameAt(s.io.context, s.folder, Text(kScheduledTasksFileName), Text(b.view()));
  if (!failed(moved)) {
    if (!syncByName(s, b.view())) {
      return cleanFailure(restoreScheduledTasksBackup(s, b.view()) ? kStoreWriteFailed : kStoreWriteUnknown);
    }
    // Stays false when there was no old file, which is not an error: the later steps then have
    // nothing to put back or quarantine.
    backup = true;
  } else if (moved != PlatformError::FileNotFound) {
    return cleanFailure(kStoreWriteFailed);
  }

  if (!renameName(s, t.view(), kScheduledTasksFileName)) {
    // The old file is out of the way at this point, so "failed" is true only once the backup is
    // back under the final name and flushed.
    if (backup && !restoreScheduledTasksBackup(s, b.view())) return cleanFailure(kStoreWriteUnknown);
    return cleanFailure(kStoreWriteFailed);
  }
  // From here a failure leaves the marker: the next start-up refuses the file until a recovery
  // commit has looked at what is on disk.
  if (!syncScheduledTasksFile(s)) return kStoreWriteUnknown;
  // The backup gets its lasting name while the marker still stands. After a cut in between, the
  // next commit's clean-up finds the ".bak" and finishes the move.
  if (backup && (!renameName(s, b.view(), q.view()) || !syncByName(s, q.view()))) return kStoreWriteUnknown;
  return deleteName(s, p.view()) ? kStoreWritten : kStoreWriteUnknown;
}

// The block borrows the start-up bytes, so they must outlive its use. An absent file has null data
// and leaves pointer and length at their defaults, with startupReadFailed telling it apart from a
// failed load.
ScheduledTasksFileAccess scheduledTasksFileAccessFor(ScheduledTasksFileStore* store, const HistoryBytes* startupBytes,
                                                     bool startupReadFailed) noexcept {
  ScheduledTasksFileAccess a;
  a.store = store;
  a.write = writeScheduledTasksFile;
  a.commitRecovered = commitRecoveredScheduledTasks;
  a.available = store != nullptr ? 1 : 0;
  a.startupReadFailed = (store == nullptr || startupReadFailed) ? 1 : 0;
  if (store != nullptr && startupBytes != nullptr && startupBytes->data() != nullptr) {
    a.startupBytes = startupBytes->data();
    a.startupLength = startupBytes->size();
  }
  return a;
}

}  // namespace app
