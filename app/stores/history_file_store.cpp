/*
 * Replaces, reads and recovers the workbench history file in one folder. An ordinary save writes
 * and flushes a temporary, renames it over the store file, then flushes file and folder. A
 * recovery commit first moves the old file aside as a .bak, and the read finishes such a commit
 * when it was cut between the two renames. HistoryFileStore carries what the calls share: the last
 * confirmed bytes, an old descriptor held open by a replace, and the digests of a write with an
 * unknown outcome. While that outcome is pending, further replaces are refused until
 * verifyWorkbenchHistoryFile settles it.
 */
#include "app/stores/history_file_store.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "app/base/app_log.h"
#include "app/stores/history_frames.h"
#include "app/stores/history_writer.h"

namespace app {
namespace {

using ui::failed;

// kRecoveryPrefix begins with this prefix, so a test for the plain one also matches recovery
// files; code that must tell them apart has to test the longer one.
constexpr std::string_view kPlainPrefix = ".workbench-history.";
constexpr std::string_view kRecoveryPrefix = ".workbench-history.recovery.";
constexpr std::size_t kDigits = 16;

// A name of one call: prefix, 16 lowercase hex digits from 8 random bytes, suffix.
struct CallName {
  // Not terminated, so it is read through view(). The longest name made here is 28 prefix
  // characters, 16 digits and a 4 character suffix, 48 in all; makeName does not check the room,
  // so a longer prefix needs a larger array.
  char bytes[64];
  std::size_t size = 0;
  [[nodiscard]] std::string_view view() const noexcept { return {bytes, size}; }
};

bool drawDigits(HistoryFileStore& s, char digits[kDigits]) noexcept {
  std::uint8_t raw[8];
  if (failed(s.io.operations->randomBytes(s.io.context, raw, sizeof raw))) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
    // The high half of each byte comes first: 0xA7 gives "a7".
    digits[2 * i] = kHex[raw[i] >> 4];
    digits[2 * i + 1] = kHex[raw[i] & 0xF];
  }
  return true;
}

CallName makeName(std::string_view prefix, const char digits[kDigits], std::string_view suffix) noexcept {
  CallName n;
  std::memcpy(n.bytes, prefix.data(), prefix.size());
  std::memcpy(n.bytes + prefix.size(), digits, kDigits);
  std::memcpy(n.bytes + prefix.size() + kDigits, suffix.data(), suffix.size());
  n.size = prefix.size() + kDigits + suffix.size();
  return n;
}

void closeQuietly(HistoryFileStore& s, int fd) noexcept { (void)s.io.operations->close(s.io.context, fd); }
void deleteQuietly(HistoryFileStore& s, std::string_view name) noexcept {
  (void)s.io.operations->deleteAt(s.io.context, s.folder, Text(name));
}

// Creates the file exclusively and stores all bytes flushed; on failure nothing of it is left.
bool writeNewFile(HistoryFileStore& s, std::string_view name, std::string_view bytes) noexcept {
  // An exclusive create fails if the name is already taken. That file belongs to someone else, so
  // this path returns without deleting it, unlike the failure below, which removes what this call
  // created.
  int fd = -1;
  if (failed(s.io.operations->openAt(s.io.context, s.folder, Text(name), ui::kIoWrite | ui::kIoCreate | ui::kIoExclusive,
                                     &fd))) {
    return false;
  }
  if (failed(writeAllAt(s.io, fd, Text(bytes), 0)) || failed(s.io.operations->fsync(s.io.context, fd))) {
    closeQuietly(s, fd);
    deleteQuietly(s, name);
    return false;
  }
  // The close result can be ignored because fsync has already reported the bytes flushed. The new
  // name is not yet durable, though: callers flush the folder through syncStoreFileByName, most of
  // them after renaming.
  closeQuietly(s, fd);
  return true;
}

bool isRecoveryLeftover(std::string_view name) noexcept {
  if (name.size() < kRecoveryPrefix.size() || name.substr(0, kRecoveryPrefix.size()) != kRecoveryPrefix) return false;
  // The prefix test above guarantees at least 28 characters, so the subtraction cannot wrap. The
  // digits are not checked here; isInterruptedCommit asks for the exact length.
  const std::string_view tail = name.substr(name.size() - 4);
  return tail == ".tmp" || tail == ".bak";
}

struct Leftovers {
  std::uint32_t count = 0;
  std::uint32_t tmpCount = 0;
  std::uint32_t bakCount = 0;
  std::string tmp;
  std::string bak;
  std::vector<std::string> baks;  // every backup: earlier commits' and copies kept aside
  // Goes false when the listing failed or memory ran out. The counts may then be too low, so a
  // count of 0 means "no leftovers" only while this is true.
  bool listed = true;
};

Leftovers listLeftovers(HistoryFileStore& s) noexcept {
  Leftovers out;
  try {
    const PlatformError e = s.io.operations->listAt(
        s.io.context, s.folder,
        [](void* user, Text name, EntryKind kind) {
          auto& l = *static_cast<Leftovers*>(user);
          if (kind != EntryKind::file || !isRecoveryLeftover(name.view())) return;
          ++l.count;
          if (name.view().ends_with(".tmp")) {
            ++l.tmpCount;
            // Holds just the last temporary seen, which is enough because isInterruptedCommit
            // accepts exactly one.
            l.tmp.assign(name.view());
          } else {
            ++l.bakCount;
            l.baks.emplace_back(name.view());
          }
        },
        &out);
    if (failed(e)) out.listed = false;
  } catch (...) {
    out.listed = false;
  }
  return out;
}

// The pair a recovery commit leaves when it is cut between moving the old file aside and moving
// its flushed temporary into place.
// Backups kept from earlier commits or set aside at start-up may stand beside the pair; the
// one temporary and the backup with its digits are what count.
bool isInterruptedCommit(Leftovers& l) noexcept {
  // 28 + 16 + 4 = 48 characters. The pair matches when the first 44 are equal: a temporary ending
  // in "00112233445566aa.tmp" belongs to the backup ending in "00112233445566aa.bak" and to no
  // other. With two temporaries there is no telling which commit was cut, so nothing is finished.
  constexpr std::size_t kLength = kRecoveryPrefix.size() + kDigits + 4;
  if (!l.listed || l.tmpCount != 1 || l.tmp.size() != kLength) return false;
  for (const std::string& bak : l.baks) {
    if (bak.size() == kLength && l.tmp.compare(0, kLength - 4, bak, 0, kLength - 4) == 0) {
      l.bak = bak;
      return true;
    }
  }
  return false;
}

void forgetConfirmedHistory(HistoryFileStore& s) noexcept { s.confirmed.clear(); }

// True when the bytes are what the last fully flushed replace left and the store file still has
// their size: the file already holds them durably. A file removed or replaced meanwhile (another
// size) is written again.
bool alreadyConfirmed(HistoryFileStore& s, std::string_view bytes) noexcept {
  // An empty string means nothing is confirmed. It cannot stand for a real history, because
  // replaceWorkbenchHistoryFile refuses empty bytes.
  if (s.confirmed.empty() || s.confirmed != bytes) return false;
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  return !failed(s.io.operations->statAt(s.io.context, s.folder, Text(kHistoryStoreFileName), &kind, &size)) &&
         kind == EntryKind::file && size == bytes.size();
}

void confirmHistory(HistoryFileStore& s, std::string_view bytes) noexcept {
  try {
    s.confirmed.assign(bytes);
  } catch (...) {
    // Without memory for the copy the save itself still counts; the next one merely loses the
    // shortcut and writes the file again.
    s.confirmed.clear();
  }
}

enum class OpenResult { opened, absent, failed };

OpenResult openStoreForReading(HistoryFileStore& s, int* fd) noexcept {
  const PlatformError e =
      s.io.operations->openAt(s.io.context, s.folder, Text(kHistoryStoreFileName), ui::kIoRead, fd);
  if (!failed(e)) return OpenResult::opened;
  // Only a missing file counts as absent. Treating a refused open the same way would let an
  // unreadable history pass for a first start with no history.
  return e == PlatformError::FileNotFound ? OpenResult::absent : OpenResult::failed;
}

}  // namespace

// Takes over fd and closes it on every path. An empty file is a read failure here, not an absent
// history; a missing file is reported by readWorkbenchHistoryBytes as bytes whose data() is null.
std::expected<HistoryBytes, Error> readOpenedStoreFile(IoInterface io, const StateAllocator* allocator, int fd,
                                                       std::uint64_t limit) noexcept {
  const auto closeFile = [&] { (void)io.operations->close(io.context, fd); };
  std::uint64_t size = 0;
  if (failed(io.operations->size(io.context, fd, &size)) || size == 0 || size > limit) {
    closeFile();
    return std::unexpected(Error::ReadFailed);
  }
  char* buffer = static_cast<char*>(allocator->allocate(static_cast<std::size_t>(size), 1));
  if (buffer == nullptr) {
    closeFile();
    return std::unexpected(Error::OutOfMemory);
  }
  HistoryBytes bytes(buffer, static_cast<std::size_t>(size), allocator);
  const PlatformError read = readAllAt(io, fd, buffer, static_cast<std::size_t>(size), 0);
  closeFile();
  if (failed(read)) return std::unexpected(Error::ReadFailed);
  return bytes;
}

HistoryBytes& HistoryBytes::operator=(HistoryBytes&& o) noexcept {
  // Without this test a self-move would free the buffer in reset() and then keep the dangling
  // pointer.
  if (this != &o) {
    reset();
    data_ = o.data_;
    size_ = o.size_;
    allocator_ = o.allocator_;
    o.data_ = nullptr;
  }
  return *this;
}

void HistoryBytes::reset() noexcept {
  // The size and alignment repeat those of the allocation in readOpenedStoreFile, so size_ must
  // stay the allocated length while data_ is set.
  if (data_ != nullptr) allocator_->free(data_, size_, 1);
  data_ = nullptr;
  size_ = 0;
}

// Flushes the contents of the named file and then the folder entry. False means only that
// durability was not confirmed: the file may well be there under its new name, which is why
// callers that have already renamed report an unknown outcome rather than a failure.
bool syncStoreFileByName(HistoryFileStore& s, std::string_view name) noexcept {
  int fd = -1;
  if (failed(s.io.operations->openAt(s.io.context, s.folder, Text(name), ui::kIoWrite, &fd))) return false;
  const bool flushed = !failed(s.io.operations->fsync(s.io.context, fd));
  closeQuietly(s, fd);
  // A rename is durable on Linux only once the folder that holds it is flushed.
  return flushed && !failed(s.io.operations->fsync(s.io.context, s.folder));
}

bool syncWorkbenchHistoryFile(HistoryFileStore& s) noexcept { return syncStoreFileByName(s, kHistoryStoreFileName); }

// Renames any file of the folder over the store file and makes that durable. Besides backups it
// also takes the flushed temporary of an interrupted commit, from readWorkbenchHistoryBytes. False
// can mean that the rename failed or that it happened but was not confirmed flushed.
bool restoreWorkbenchHistoryBackup(HistoryFileStore& s, std::string_view name) noexcept {
  forgetConfirmedHistory(s);
  if (failed(s.io.operations->renameAt(s.io.context, s.folder, Text(name), Text(kHistoryStoreFileName)))) return false;
  return syncWorkbenchHistoryFile(s);
}

std::size_t readWorkbenchHistoryBackups(HistoryFileStore* store, void* context,
                                        void (*each)(void* context, const char* bytes,
                                                     std::size_t length) noexcept) noexcept {
  if (store == nullptr || each == nullptr) return 0;
  settleHistoryWriter(store->writer);
  HistoryFileStore& s = *store;
  const Leftovers l = listLeftovers(s);
  std::size_t handed = 0;
  for (const std::string& name : l.baks) {
    int fd = -1;
    // A backup that cannot be opened or read is skipped, so the returned count can be smaller than
    // the number of backups in the folder. The bytes passed to the callback belong to this loop
    // and last only for that call.
    if (failed(s.io.operations->openAt(s.io.context, s.folder, Text(name), ui::kIoRead | kIoNoFollow, &fd))) continue;
    auto bytes = readOpenedStoreFile(s.io, s.allocator, fd, kHistoryFileLimit);
    if (!bytes) continue;
    each(context, bytes->data(), bytes->size());
    ++handed;
  }
  return handed;
}

bool historyLeftoversPresent(HistoryFileStore& s) noexcept {
  const Leftovers l = listLeftovers(s);
  // A folder that could not be listed counts as having leftovers, so a caller never takes
  // "unknown" for "none".
  return !l.listed || l.count != 0;
}

std::expected<HistoryBytes, Error> readWorkbenchHistoryBytes(HistoryFileStore& s) noexcept {
  int fd = -1;
  OpenResult opened = openStoreForReading(s, &fd);
  if (opened == OpenResult::failed) return std::unexpected(Error::ReadFailed);
  if (opened == OpenResult::absent) {
    Leftovers l = listLeftovers(s);
    // No store file and no recovery files means there has been no history yet, reported as bytes
    // with null data. A missing store file beside a lone backup is an error instead, since a
    // previous history exists that must not be passed over.
    if (l.listed && l.count == 0) return HistoryBytes{};
    if (!isInterruptedCommit(l)) return std::unexpected(Error::ReadFailed);
    // The commit's new bytes were flushed before the old file was moved aside: finish it.
    if (!restoreWorkbenchHistoryBackup(s, l.tmp)) return std::unexpected(Error::ReadFailed);
    appLog(LogLevel::Warn, "Workbench history: finished an interrupted recovery commit from " + l.tmp +
                               "; the previous history stays in " + l.bak);
    if (openStoreForReading(s, &fd) != OpenResult::opened) return std::unexpected(Error::ReadFailed);
  }
  return readOpenedStoreFile(s.io, s.allocator, fd, kHistoryFileLimit);
}

void releaseReplacedHistoryFile(HistoryFileStore& s) noexcept {
  // -1 stands for no file held. Replace calls this first, even when it then refuses, so at most
  // one old descriptor is open at a time.
  if (s.replacedFile < 0) return;
  closeQuietly(s, s.replacedFile);
  s.replacedFile = -1;
}

// WriteFailed means the store file was not touched by this call. PersistenceOutcomeUnknown means
// either that an earlier outcome is still pending, or that the rename happened but its flush was
// not confirmed.
std::expected<void, Error> replaceWorkbenchHistoryFile(HistoryFileStore& s, std::string_view bytes) noexcept {
  releaseReplacedHistoryFile(s);
  if (s.pendingOutcome != 0) return std::unexpected(Error::PersistenceOutcomeUnknown);
  if (bytes.empty() || bytes.size() > kHistoryFileLimit) return std::unexpected(Error::WriteFailed);
  // A save that changed nothing since the last confirmed one has nothing to make durable.
  if (alreadyConfirmed(s, bytes)) return {};
  // Forgotten before anything is written, so that after a failure at a later step the next save
  // does the full write instead of trusting stale bytes.
  forgetConfirmedHistory(s);
  char digits[kDigits];
  if (!drawDigits(s, digits)) return std::unexpected(Error::WriteFailed);
  const CallName tmp = makeName(kPlainPrefix, digits, ".tmp");
  if (!writeNewFile(s, tmp.view(), bytes)) return std::unexpected(Error::WriteFailed);
  // A rename over the last reference to a file frees its blocks inside the rename, a whole
  // history's worth (about 1 ms for 2 MB). On the writer thread the old file is held open across
  // the rename, so that this happens when the writer closes it after reporting the outcome; on
  // another thread nothing would close it after, so nothing is held. The open never waits (a
  // FIFO put under the name opens at once) and never follows a link.
  if (onHistoryWriterThread()) {
    int held = -1;
    if (!failed(s.io.operations->openAt(s.io.context, s.folder, Text(kHistoryStoreFileName),
                                        ui::kIoRead | kIoNoFollow | kIoNonBlock, &held)))
      s.replacedFile = held;
  }
  if (failed(s.io.operations->renameAt(s.io.context, s.folder, Text(tmp.view()), Text(kHistoryStoreFileName)))) {
    deleteQuietly(s, tmp.view());
    return std::unexpected(Error::WriteFailed);
  }
  // The new file is already under the store name, so this can no longer be called a failed write:
  // after a power loss either the old or the new history may be found.
  if (!syncWorkbenchHistoryFile(s)) return std::unexpected(Error::PersistenceOutcomeUnknown);
  confirmHistory(s, bytes);
  return {};
}

// Reports an unknown outcome without recording digests for it, so resolveWorkbenchHistoryOutcome
// can settle only writes made through writeWorkbenchHistoryTracked.
StoreWriteOutcome writeWorkbenchHistory(HistoryFileStore* store, const char* bytes, std::size_t length) noexcept {
  if (store == nullptr) return kStoreWriteFailed;
  auto r = replaceWorkbenchHistoryFile(*store, std::string_view(bytes, length));
  if (r) return kStoreWritten;
  return r.error() == Error::PersistenceOutcomeUnknown ? kStoreWriteUnknown : kStoreWriteFailed;
}

StoreWriteOutcome writeWorkbenchHistoryTracked(HistoryFileStore* store, const char* bytes, std::size_t length) noexcept {
  if (store == nullptr) return kStoreWriteFailed;
  settleHistoryWriter(store->writer);
  if (store->pendingOutcome != 0) return kStoreWriteFailed;
  // Must be read before the replace, because the rename drops the old contents and their digest is
  // needed to recognise them later. If they cannot be read, the save is refused with the file
  // untouched.
  auto previous = readWorkbenchHistoryBytes(*store);
  if (!previous) return kStoreWriteFailed;
  const std::string_view next(bytes, length);
  auto r = replaceWorkbenchHistoryFile(*store, next);
  if (r) return kStoreWritten;
  if (r.error() != Error::PersistenceOutcomeUnknown) return kStoreWriteFailed;
  // Set before the check below, which answers "unknown" straight away when nothing is pending. If
  // the check settles the outcome it clears all of this again; otherwise the state stays and
  // blocks further replaces.
  store->pendingOutcome = 1;
  if (previous->data() != nullptr) {
    store->pendingPreviousDigest = platform::crypto::sha256(previous->view());
    store->pendingPreviousExists = 1;
  } else {
    store->pendingPreviousDigest = {};
    store->pendingPreviousExists = 0;
  }
  store->pendingNewDigest = platform::crypto::sha256(next);
  return verifyWorkbenchHistoryFile(*store, next);
}

StoreWriteOutcome verifyWorkbenchHistoryFile(HistoryFileStore& s, std::string_view bytes) noexcept {
  if (s.pendingOutcome == 0) return kStoreWriteUnknown;
  // The caller must pass the same bytes as the pending write; others are refused without looking
  // at the file, and the outcome stays pending.
  if (platform::crypto::sha256(bytes) != s.pendingNewDigest) return kStoreWriteUnknown;
  auto current = readWorkbenchHistoryBytes(s);
  if (!current) return kStoreWriteUnknown;
  StoreWriteOutcome decision = kStoreWriteUnknown;
  if (current->data() == nullptr) {
    if (s.pendingPreviousExists != 0) return kStoreWriteUnknown;
    decision = kStoreWriteFailed;
  } else {
    const platform::crypto::Sha256Digest digest = platform::crypto::sha256(current->view());
    // The new digest is compared first, so when the old and new histories are identical the write
    // counts as written. Otherwise a file with the old digest means the write failed, and a third
    // content leaves the outcome unknown, since someone else may have changed the file.
    if (digest == s.pendingNewDigest) {
      decision = kStoreWritten;
    } else if (s.pendingPreviousExists != 0 && digest == s.pendingPreviousDigest) {
      decision = kStoreWriteFailed;
    } else {
      return kStoreWriteUnknown;
    }
  }
  // What was observed must be durable before the outcome counts as settled.
  if (!syncWorkbenchHistoryFile(s)) return kStoreWriteUnknown;
  s.pendingOutcome = 0;
  s.pendingPreviousExists = 0;
  s.pendingPreviousDigest = {};
  s.pendingNewDigest = {};
  return decision;
}

StoreWriteOutcome resolveWorkbenchHistoryOutcome(HistoryFileStore* store, const char* bytes, std::size_t length) noexcept {
  if (store == nullptr) return kStoreWriteUnknown;
  settleHistoryWriter(store->writer);
  return verifyWorkbenchHistoryFile(*store, std::string_view(bytes, length));
}

StoreWriteOutcome keepWorkbenchHistoryAside(HistoryFileStore* store, const char* bytes, std::size_t length, char* name,
                                            std::uint8_t* nameLength) noexcept {
  if (store == nullptr || length == 0 || length > kHistoryFileLimit) return kStoreWriteFailed;
  settleHistoryWriter(store->writer);
  HistoryFileStore& s = *store;
  // The digits come from the bytes, so a history damaged the same way at the next start finds
  // its copy already kept instead of making another.
  const platform::crypto::Sha256Digest digest = platform::crypto::sha256(std::string_view(bytes, length));
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[kDigits];
  for (std::size_t i = 0; i < 8; ++i) {
    digits[2 * i] = kHex[digest[i] >> 4];
    digits[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  const CallName bak = makeName(kRecoveryPrefix, digits, ".bak");
  if (name != nullptr && nameLength != nullptr) {
    // Filled in before any write, so the caller has the name even when keeping the copy fails. The
    // buffer needs room for 48 characters and gets no terminator.
    std::memcpy(name, bak.bytes, bak.size);
    *nameLength = static_cast<std::uint8_t>(bak.size);
  }
  EntryKind kind = EntryKind::other;
  std::uint64_t size = 0;
  // A regular file with this name and length is taken as the same copy: the name already carries
  // the first 8 bytes of the contents' SHA-256, so the contents are not read again.
  if (!failed(s.io.operations->statAt(s.io.context, s.folder, Text(bak.view()), &kind, &size)) &&
      kind == EntryKind::file && size == length) {
    return kStoreWritten;
  }
  // Written under a plain temporary (swept at start-up if this is cut short), then named.
  char tmpDigits[kDigits];
  if (!drawDigits(s, tmpDigits)) return kStoreWriteFailed;
  const CallName tmp = makeName(kPlainPrefix, tmpDigits, ".tmp");
  if (!writeNewFile(s, tmp.view(), std::string_view(bytes, length))) return kStoreWriteFailed;
  if (failed(s.io.operations->renameAt(s.io.context, s.folder, Text(tmp.view()), Text(bak.view())))) {
    deleteQuietly(s, tmp.view());
    return kStoreWriteFailed;
  }
  // After the rename the copy exists under its final name, so a failed flush is unknown rather
  // than failed.
  return syncStoreFileByName(s, bak.view()) ? kStoreWritten : kStoreWriteUnknown;
}

// A null store still gives a full table: each function checks for null itself, so callers may call
// through it without testing available first.
HistoryFileAccess historyFileAccessFor(HistoryFileStore* store) noexcept {
  HistoryFileAccess a;
  a.store = store;
  a.write = writeWorkbenchHistory;
  a.writeTracked = writeWorkbenchHistoryTracked;
  a.resolve = resolveWorkbenchHistoryOutcome;
  a.commitRecovered = commitRecoveredWorkbenchHistory;
  a.keepAside = keepWorkbenchHistoryAside;
  a.readBackups = readWorkbenchHistoryBackups;
  a.available = store != nullptr ? 1 : 0;
  a.startupReadFailed = store != nullptr ? 0 : 1;
  return a;
}

// Plain words for the errors a user is likely to meet; any other error falls back to its platform
// name.
std::string_view platformErrorText(PlatformError error) noexcept {
  switch (error) {
    case PlatformError::AccessDenied:
    case PlatformError::PermissionDenied: return "permission denied";
    case PlatformError::FileNotFound: return "no such file";
    case PlatformError::NoSpaceLeft: return "no space left on the device";
    case PlatformError::OutOfMemory: return "out of memory";
    default: return ui::platformErrorName(error);
  }
}

// An empty result means the file is missing or could be read; any other text is the reason it
// could not. An empty file passes too, because this asks only whether the system lets the file be
// read, not whether its contents are usable.
std::string storeFileUnreadableReason(IoInterface io, int folder, std::string_view name, std::string_view what) noexcept {
  try {
    const std::string subject = "the " + std::string(what);
    EntryKind kind = EntryKind::other;
    std::uint64_t size = 0;
    const PlatformError stat = io.operations->statAt(io.context, folder, Text(name), &kind, &size);
    if (stat == PlatformError::FileNotFound) return {};
    if (failed(stat)) return subject + " cannot be read: " + std::string(platformErrorText(stat));
    if (kind == EntryKind::directory) return subject + " is a folder";
    // Anything else is opened as the read opens it (a link is followed, as the read does).
    int fd = -1;
    const PlatformError opened = io.operations->openAt(io.context, folder, Text(name), ui::kIoRead, &fd);
    if (failed(opened)) return subject + " cannot be read: " + std::string(platformErrorText(opened));
    std::uint64_t length = 0;
    char one = 0;
    PlatformError read = io.operations->size(io.context, fd, &length);
    // Opening can succeed where reading fails, so one byte is read as a probe. An empty file has
    // no byte to read and is left out.
    if (!failed(read) && length != 0) read = readAllAt(io, fd, &one, 1, 0);
    (void)io.operations->close(io.context, fd);
    if (failed(read)) return subject + " cannot be read: " + std::string(platformErrorText(read));
    return {};
  } catch (...) {
    return "the " + std::string(what) + " cannot be read: out of memory";
  }
}

std::string historyFileUnreadableReason(HistoryFileStore& s) noexcept {
  return storeFileUnreadableReason(s.io, s.folder, kHistoryStoreFileName, "history file");
}

// Puts a recovered history in place and keeps the old file as a backup. The order is what makes it
// recoverable: the temporary is durable first, then the old file moves to the .bak with the same
// digits, then the temporary takes the store name. A cut between the two moves leaves the pair
// that readWorkbenchHistoryBytes completes.
StoreWriteOutcome commitRecoveredWorkbenchHistory(HistoryFileStore* store, const char* bytes, std::size_t length) noexcept {
  if (store == nullptr) return kStoreWriteFailed;
  settleHistoryWriter(store->writer);
  HistoryFileStore& s = *store;
  if (s.pendingOutcome != 0) return kStoreWriteUnknown;
  forgetConfirmedHistory(s);
  // A file that cannot be read is not a damaged one: it may hold every task intact. It is left
  // exactly as it is and the commit says why it cannot go on.
  s.refusalLength = 0;
  const std::string unreadable = historyFileUnreadableReason(s);
  if (!unreadable.empty()) {
    // The reason is cut to the size of the refusal buffer and carries no terminator; refusalLength
    // says how much of it counts, and 0 means no refusal.
    const std::size_t n = std::min(unreadable.size(), sizeof s.refusal);
    std::memcpy(s.refusal, unreadable.data(), n);
    s.refusalLength = static_cast<std::uint8_t>(n);
    appLog(LogLevel::Warn, "Workbench history: recovery refused, " + unreadable + "; the file is left as it is");
    return kStoreWriteFailed;
  }
  char digits[kDigits];
  if (length == 0 || length > kHistoryFileLimit || !drawDigits(s, digits)) return kStoreWriteFailed;
  const CallName tmp = makeName(kRecoveryPrefix, digits, ".tmp");
  const CallName bak = makeName(kRecoveryPrefix, digits, ".bak");
  if (!writeNewFile(s, tmp.view(), std::string_view(bytes, length))) return kStoreWriteFailed;
  // writeNewFile flushed only the contents. The folder entry must be durable too before the old
  // file moves, or a power loss could leave the backup without the temporary that completes it.
  if (!syncStoreFileByName(s, tmp.view())) {
    deleteQuietly(s, tmp.view());
    return kStoreWriteFailed;
  }
  bool backup = false;
  const PlatformError moved =
      s.io.operations->renameAt(s.io.context, s.folder, Text(kHistoryStoreFileName), Text(bak.view()));
  if (!failed(moved)) {
    if (syncStoreFileByName(s, bak.view())) {
      backup = true;
    } else {
      // The old file goes back before the temporary is deleted: if this is cut before the move
      // back, the pair is still there for the next read to finish.
      const bool restored = restoreWorkbenchHistoryBackup(s, bak.view());
      deleteQuietly(s, tmp.view());
      return restored ? kStoreWriteFailed : kStoreWriteUnknown;
    }
  } else if (moved != PlatformError::FileNotFound) {
    deleteQuietly(s, tmp.view());
    return kStoreWriteFailed;
  }
  if (!failed(s.io.operations->renameAt(s.io.context, s.folder, Text(tmp.view()), Text(kHistoryStoreFileName)))) {
    // The backup stays: it is the user's previous history.
    return syncWorkbenchHistoryFile(s) ? kStoreWritten : kStoreWriteUnknown;
  }
  // Without a backup there is no old file to put back, so removing the temporary restores the
  // state before the call.
  if (!backup) {
    deleteQuietly(s, tmp.view());
    return kStoreWriteFailed;
  }
  const bool restored = restoreWorkbenchHistoryBackup(s, bak.view());
  deleteQuietly(s, tmp.view());
  // Failed promises that the previous history is back under its name and flushed. If that could
  // not be confirmed, the caller hears that the outcome is unknown.
  return restored ? kStoreWriteFailed : kStoreWriteUnknown;
}

}  // namespace app
