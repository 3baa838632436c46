#include "app/stores/history_file_store.h"

#include <array>
#include <cstring>
#include <string>

#include "app/base/app_log.h"
#include "app/stores/history_frames.h"

namespace app {
namespace {

using ui::failed;

constexpr std::string_view kPlainPrefix = ".workbench-history.";
constexpr std::string_view kRecoveryPrefix = ".workbench-history.recovery.";
constexpr std::size_t kDigits = 16;

// A name of one call: prefix, 16 lowercase hex digits from 8 random bytes, suffix.
struct CallName {
  char bytes[64];
  std::size_t size = 0;
  [[nodiscard]] std::string_view view() const noexcept { return {bytes, size}; }
};

bool drawDigits(HistoryFileStore& s, char digits[kDigits]) noexcept {
  std::uint8_t raw[8];
  if (failed(s.io.operations->randomBytes(s.io.context, raw, sizeof raw))) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (std::size_t i = 0; i < 8; ++i) {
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
  closeQuietly(s, fd);
  return true;
}

bool isRecoveryLeftover(std::string_view name) noexcept {
  if (name.size() < kRecoveryPrefix.size() || name.substr(0, kRecoveryPrefix.size()) != kRecoveryPrefix) return false;
  const std::string_view tail = name.substr(name.size() - 4);
  return tail == ".tmp" || tail == ".bak";
}

struct Leftovers {
  std::uint32_t count = 0;
  std::uint32_t tmpCount = 0;
  std::uint32_t bakCount = 0;
  std::string tmp;
  std::string bak;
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
            l.tmp.assign(name.view());
          } else {
            ++l.bakCount;
            l.bak.assign(name.view());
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
bool isInterruptedCommit(const Leftovers& l) noexcept {
  constexpr std::size_t kLength = kRecoveryPrefix.size() + kDigits + 4;
  return l.listed && l.count == 2 && l.tmpCount == 1 && l.bakCount == 1 && l.tmp.size() == kLength &&
         l.bak.size() == kLength && l.tmp.compare(0, kLength - 4, l.bak, 0, kLength - 4) == 0;
}

enum class OpenResult { opened, absent, failed };

OpenResult openStoreForReading(HistoryFileStore& s, int* fd) noexcept {
  const PlatformError e =
      s.io.operations->openAt(s.io.context, s.folder, Text(kHistoryStoreFileName), ui::kIoRead, fd);
  if (!failed(e)) return OpenResult::opened;
  return e == PlatformError::FileNotFound ? OpenResult::absent : OpenResult::failed;
}

}  // namespace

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
  if (data_ != nullptr) allocator_->free(data_, size_, 1);
  data_ = nullptr;
  size_ = 0;
}

bool syncStoreFileByName(HistoryFileStore& s, std::string_view name) noexcept {
  int fd = -1;
  if (failed(s.io.operations->openAt(s.io.context, s.folder, Text(name), ui::kIoWrite, &fd))) return false;
  const bool flushed = !failed(s.io.operations->fsync(s.io.context, fd));
  closeQuietly(s, fd);
  // A rename is durable on Linux only once the folder that holds it is flushed.
  return flushed && !failed(s.io.operations->fsync(s.io.context, s.folder));
}

bool syncWorkbenchHistoryFile(HistoryFileStore& s) noexcept { return syncStoreFileByName(s, kHistoryStoreFileName); }

bool restoreWorkbenchHistoryBackup(HistoryFileStore& s, std::string_view name) noexcept {
  if (failed(s.io.operations->renameAt(s.io.context, s.folder, Text(name), Text(kHistoryStoreFileName)))) return false;
  return syncWorkbenchHistoryFile(s);
}

bool historyLeftoversPresent(HistoryFileStore& s) noexcept {
  const Leftovers l = listLeftovers(s);
  return !l.listed || l.count != 0;
}

std::expected<HistoryBytes, Error> readWorkbenchHistoryBytes(HistoryFileStore& s) noexcept {
  int fd = -1;
  OpenResult opened = openStoreForReading(s, &fd);
  if (opened == OpenResult::failed) return std::unexpected(Error::ReadFailed);
  if (opened == OpenResult::absent) {
    const Leftovers l = listLeftovers(s);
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

std::expected<void, Error> replaceWorkbenchHistoryFile(HistoryFileStore& s, std::string_view bytes) noexcept {
  if (s.pendingOutcome != 0) return std::unexpected(Error::PersistenceOutcomeUnknown);
  char digits[kDigits];
  if (bytes.empty() || bytes.size() > kHistoryFileLimit || !drawDigits(s, digits)) {
    return std::unexpected(Error::WriteFailed);
  }
  const CallName tmp = makeName(kPlainPrefix, digits, ".tmp");
  if (!writeNewFile(s, tmp.view(), bytes)) return std::unexpected(Error::WriteFailed);
  if (failed(s.io.operations->renameAt(s.io.context, s.folder, Text(tmp.view()), Text(kHistoryStoreFileName)))) {
    deleteQuietly(s, tmp.view());
    return std::unexpected(Error::WriteFailed);
  }
  if (!syncWorkbenchHistoryFile(s)) return std::unexpected(Error::PersistenceOutcomeUnknown);
  return {};
}

StoreWriteOutcome writeWorkbenchHistory(HistoryFileStore* store, const char* bytes, std::size_t length) noexcept {
  if (store == nullptr) return kStoreWriteFailed;
  auto r = replaceWorkbenchHistoryFile(*store, std::string_view(bytes, length));
  if (r) return kStoreWritten;
  return r.error() == Error::PersistenceOutcomeUnknown ? kStoreWriteUnknown : kStoreWriteFailed;
}

StoreWriteOutcome writeWorkbenchHistoryTracked(HistoryFileStore* store, const char* bytes, std::size_t length) noexcept {
  if (store == nullptr || store->pendingOutcome != 0) return kStoreWriteFailed;
  auto previous = readWorkbenchHistoryBytes(*store);
  if (!previous) return kStoreWriteFailed;
  const std::string_view next(bytes, length);
  auto r = replaceWorkbenchHistoryFile(*store, next);
  if (r) return kStoreWritten;
  if (r.error() != Error::PersistenceOutcomeUnknown) return kStoreWriteFailed;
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
  if (platform::crypto::sha256(bytes) != s.pendingNewDigest) return kStoreWriteUnknown;
  auto current = readWorkbenchHistoryBytes(s);
  if (!current) return kStoreWriteUnknown;
  StoreWriteOutcome decision = kStoreWriteUnknown;
  if (current->data() == nullptr) {
    if (s.pendingPreviousExists != 0) return kStoreWriteUnknown;
    decision = kStoreWriteFailed;
  } else {
    const platform::crypto::Sha256Digest digest = platform::crypto::sha256(current->view());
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
  return verifyWorkbenchHistoryFile(*store, std::string_view(bytes, length));
}

HistoryFileAccess historyFileAccessFor(HistoryFileStore* store) noexcept {
  HistoryFileAccess a;
  a.store = store;
  a.write = writeWorkbenchHistory;
  a.writeTracked = writeWorkbenchHistoryTracked;
  a.resolve = resolveWorkbenchHistoryOutcome;
  a.commitRecovered = commitRecoveredWorkbenchHistory;
  a.available = store != nullptr ? 1 : 0;
  a.startupReadFailed = store != nullptr ? 0 : 1;
  return a;
}

StoreWriteOutcome commitRecoveredWorkbenchHistory(HistoryFileStore* store, const char* bytes, std::size_t length) noexcept {
  if (store == nullptr) return kStoreWriteFailed;
  HistoryFileStore& s = *store;
  if (s.pendingOutcome != 0) return kStoreWriteUnknown;
  char digits[kDigits];
  if (length == 0 || length > kHistoryFileLimit || !drawDigits(s, digits)) return kStoreWriteFailed;
  const CallName tmp = makeName(kRecoveryPrefix, digits, ".tmp");
  const CallName bak = makeName(kRecoveryPrefix, digits, ".bak");
  if (!writeNewFile(s, tmp.view(), std::string_view(bytes, length))) return kStoreWriteFailed;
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
  if (!backup) {
    deleteQuietly(s, tmp.view());
    return kStoreWriteFailed;
  }
  const bool restored = restoreWorkbenchHistoryBackup(s, bak.view());
  deleteQuietly(s, tmp.view());
  return restored ? kStoreWriteFailed : kStoreWriteUnknown;
}

}  // namespace app
