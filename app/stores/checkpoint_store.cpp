/*
 * Names, verifies and recovers checkpoint blobs, which lie in one folder per task under a name
 * made of the generation and the SHA-256 of the content. Recovery first checks each blob that a
 * task is bound to and durably drops bindings whose blob is missing or wrong, then sweeps the
 * folders against the bindings that remain. That order matters, because the sweep's expected set
 * is built from the task slots after the check. Health in the workbench is shared state: once it
 * is nonzero, recovery does nothing.
 */
#include "app/stores/checkpoint_store.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <tuple>
#include <vector>

#include "app/stores/budget.h"
#include "app/stores/history_vocabulary.h"
#include "app/stores/internal/content_sweep.h"
#include "app/stores/persist.h"
#include "platform/crypto/sha256.h"

namespace app {
namespace {

using ui::failed;

constexpr std::string_view kTempPrefix = ".checkpoint.";
// 12 bytes of prefix, 16 hex digits and 4 bytes of \".tmp\" make 32.
constexpr std::size_t kTempLength = 32;
constexpr std::uint8_t kAnchorBlobMissing = 2, kAnchorBlobMismatch = 3;

bool lowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// One key serves both sorting and lookup, so entries are equal only when task, generation, size
// and digest all agree.
auto key(const ContentEntry& e) { return std::tie(e.taskId, e.first, e.size, e.digest); }
bool less(const ContentEntry& a, const ContentEntry& b) { return key(a) < key(b); }

// Closes the descriptor on every return path; setting fd to -1 hands ownership to someone else.
struct Closer {
  IoInterface io;
  int fd = -1;
  ~Closer() {
    if (fd >= 0) (void)io.operations->close(io.context, fd);
  }
};

// Takes ownership of fd at once: it is closed on any error and returned still open only when size
// and digest both match. Size is compared first, so a file of the wrong length is rejected without
// being read.
std::expected<int, Error> verifyOpened(IoInterface io, int fd, const CheckpointIdentity& id,
                                       const std::atomic<std::uint8_t>* cancel) {
  Closer file{io, fd};
  std::uint64_t size = 0;
  // A file that cannot be stated or read answers WriteFailed, the store's I/O failure; a cancel
  // answers Cancelled.
  if (failed(io.operations->size(io.context, fd, &size))) return std::unexpected(Error::WriteFailed);
  if (size != id.byteSize) return std::unexpected(Error::BlobMismatch);
  std::vector<std::uint8_t> piece;
  try {
    piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(size, kCheckpointReadPiece)));
  } catch (...) {
    return std::unexpected(Error::OutOfMemory);
  }
  platform::crypto::Sha256 hash;
  std::uint64_t done = 0;
  while (done < size) {
    // Only bit 0 counts as a cancel request, and it is polled before each piece, so a long hash
    // stops within one read.
    if (cancel != nullptr && (cancel->load(std::memory_order_acquire) & 1) != 0) return std::unexpected(Error::Cancelled);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, piece.size()));
    std::size_t got = 0;
    // Zero bytes before the stated size means the file shrank meanwhile; without this test the
    // loop would not advance. Short reads are fine, since only the bytes received are hashed and
    // counted.
    if (failed(io.operations->pread(io.context, fd, piece.data(), want, done, &got)) || got == 0) {
      return std::unexpected(Error::WriteFailed);
    }
    hash.update(std::span<const std::uint8_t>(piece.data(), got));
    done += got;
  }
  if (hash.digest() != id.digest) return std::unexpected(Error::BlobMismatch);
  file.fd = -1;
  return fd;
}

// Sorts a folder entry by name alone, filling in generation and digest for a checkpoint; taskId
// and size are not set here.
NameClass classify(std::string_view name, ContentEntry& entry) {
  if (name.size() == kTempLength && name.starts_with(kTempPrefix) && name.ends_with(".tmp")) {
    const std::string_view digits = name.substr(kTempPrefix.size(), 16);
    return std::all_of(digits.begin(), digits.end(), lowerHex) ? NameClass::temporary : NameClass::ignore;
  }
  if (!name.ends_with(".ckpt")) return NameClass::ignore;
  const std::string_view stem = name.substr(0, name.size() - 5);
  const std::size_t dash = stem.find('-');
  // The dash must follow at least one character and leave exactly 64 for the digest: for \"12-\"
  // plus 64 digits the stem is 67 long, and 67 - 2 - 1 = 64.
  if (dash == std::string_view::npos || dash == 0 || stem.size() - dash - 1 != 64) return NameClass::ignore;
  if (!parseDecimalU64(stem.substr(0, dash), entry.first) || !decodeHexDigest(stem.substr(dash + 1), entry.digest)) {
    return NameClass::ignore;
  }
  // Rebuilding the name accepts only the exact spelling checkpointFileName produces, so a
  // generation written as 007 does not pass for 7.
  char built[kCheckpointNameCapacity];
  const auto n = checkpointFileName(entry.first, entry.digest.data(), built, sizeof built);
  if (!n) {
    return n.error() == Error::InvalidIdentity || n.error() == Error::ResourceLimit ? NameClass::ignore
                                                                                    : NameClass::fail;
  }
  return std::string_view(built, *n) == name ? NameClass::content : NameClass::ignore;
}

bool acceptAny(const void*, const ContentEntry&) { return true; }

// The context must be sorted by the same less, as binary_search relies on that order.
bool expected(const void* context, const ContentEntry& e) {
  const auto& set = *static_cast<const std::vector<ContentEntry>*>(context);
  return std::binary_search(set.begin(), set.end(), e, less);
}

// Clears the text after freeing it, so a second call does nothing.
void freeOwned(Workbench& wb, ByteText& t) {
  if (t.data != nullptr) freeBudgeted(wb, const_cast<char*>(t.data), t.size);
  t = ByteText{};
}

// The release store pairs with the acquire load at the start of recoverCheckpointStore.
void setFailed(Workbench& wb) { wb.checkpointHealth.store(1, std::memory_order_release); }

// Phase 1: false when the step must end here.
bool verifyBoundCheckpoints(Workbench& wb, IoInterface io) {
  for (TaskSlot& task : wb.tasks) {
    if (task.present == 0 || task.hasCheckpoint == 0) continue;
    CheckpointIdentity id;
    id.taskId = task.id;
    id.generation = task.checkpoint.blobGeneration;
    id.byteSize = task.checkpoint.blobByteSize;
    std::memcpy(id.digest.data(), task.checkpoint.blobDigest, 32);
    const auto verified = verifyCheckpointBlob(io, wb.checkpointFolder, id, nullptr);
    // Only the verdict is needed here, so the descriptor that verification hands over is closed
    // straight away.
    if (verified) {
      (void)io.operations->close(io.context, *verified);
      continue;
    }
    std::uint8_t anchor = 0;
    // Only these two errors show that the binding is useless. Others, such as a failed read, say
    // nothing about the content, so the binding is kept and the store is marked failed.
    if (verified.error() == Error::BlobMissing) anchor = kAnchorBlobMissing;
    else if (verified.error() == Error::BlobMismatch) anchor = kAnchorBlobMismatch;
    else {
      setFailed(wb);
      return false;
    }
    // The old values are kept so that a failed persist can restore the slot, leaving memory in
    // step with the state before the change.
    TaskCheckpoint kept = task.checkpoint;
    const std::uint8_t keptAnchor = task.checkpointAnchor;
    task.checkpoint = TaskCheckpoint{};
    task.hasCheckpoint = 0;
    task.checkpointAnchor = anchor;
    if (!persistWorkbenchDurably(wb)) {
      task.checkpoint = kept;
      task.hasCheckpoint = 1;
      task.checkpointAnchor = keptAnchor;
      return false;
    }
    // The texts are freed only after the persist succeeded, because the rollback above still needs
    // them.
    freeOwned(wb, kept.logicalSessionId);
    freeOwned(wb, kept.model);
  }
  return true;
}

}  // namespace

// Writes no terminator. Digits go to a local buffer first, so out is untouched when the capacity
// is too small; the largest value takes 20 digits.
std::expected<std::size_t, Error> formatDecimalU64(char* out, std::size_t capacity, std::uint64_t value) noexcept {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  const auto n = static_cast<std::size_t>(end - digits);
  if (out == nullptr || n > capacity) return std::unexpected(Error::NoSpaceLeft);
  std::memcpy(out, digits, n);
  return n;
}

std::expected<std::size_t, Error> checkpointFileName(std::uint64_t generation, const std::uint8_t digest[32], char* out,
                                                     std::size_t capacity) noexcept {
  char name[24 + 1 + 64 + 5];
  // Dereferencing without a check holds because 20 digits at most fit in 24. The longest name is
  // therefore 20 + 1 + 64 + 5 = 90 bytes.
  std::size_t n = *formatDecimalU64(name, 24, generation);
  name[n++] = '-';
  hexEncodeDigest(name + n, digest);
  n += 64;
  std::memcpy(name + n, ".ckpt", 5);
  n += 5;
  if (out == nullptr || n > capacity) return std::unexpected(Error::InvalidIdentity);
  std::memcpy(out, name, n);
  return n;
}

// Reads exactly 16 characters from hex without checking them; classify recognises the name as
// temporary only if they are lowercase hex.
std::expected<std::size_t, Error> checkpointTempName(const char hex[16], char* out, std::size_t capacity) noexcept {
  if (out == nullptr || capacity < kTempLength) return std::unexpected(Error::NoSpaceLeft);
  std::memcpy(out, kTempPrefix.data(), kTempPrefix.size());
  std::memcpy(out + kTempPrefix.size(), hex, 16);
  std::memcpy(out + kTempPrefix.size() + 16, ".tmp", 4);
  return kTempLength;
}

// On success the caller owns the returned descriptor and must close it. A missing task folder and
// a missing file both answer BlobMissing, while a folder that fails to open for another reason
// answers DirectoryUnavailable. cancel may be null.
std::expected<int, Error> verifyCheckpointBlob(IoInterface io, int checkpointFolder, const CheckpointIdentity& id,
                                               const std::atomic<std::uint8_t>* cancel) noexcept {
  if (id.taskId == 0) return std::unexpected(Error::InvalidIdentity);
  char folderName[24];
  const std::size_t folderLength = *formatDecimalU64(folderName, sizeof folderName, id.taskId);
  Closer folder{io};
  const PlatformError opened =
      io.operations->openDirectoryAt(io.context, checkpointFolder, Text(folderName, folderLength), &folder.fd);
  if (opened == PlatformError::FileNotFound) return std::unexpected(Error::BlobMissing);
  if (failed(opened)) return std::unexpected(Error::DirectoryUnavailable);
  char name[kCheckpointNameCapacity];
  const auto nameLength = checkpointFileName(id.generation, id.digest.data(), name, sizeof name);
  if (!nameLength) return std::unexpected(nameLength.error());
  int fd = -1;
  const PlatformError fileOpened = io.operations->openAt(io.context, folder.fd, Text(name, *nameLength), ui::kIoRead, &fd);
  if (fileOpened == PlatformError::FileNotFound) return std::unexpected(Error::BlobMissing);
  if (failed(fileOpened)) return std::unexpected(Error::WriteFailed);
  return verifyOpened(io, fd, id, cancel);
}

bool sweepCheckpointFolder(IoInterface io, int checkpointFolder, const StateAllocator& allocator,
                           std::span<const CheckpointIdentity> bound, std::span<const std::uint64_t> leaveAlone) noexcept {
  std::vector<ContentEntry> expectedSet;
  // The function is noexcept, so an allocation failure has to be caught here and turned into
  // false.
  try {
    expectedSet.reserve(bound.size());
    for (const CheckpointIdentity& id : bound) {
      ContentEntry e;
      e.taskId = id.taskId;
      e.first = id.generation;
      e.size = id.byteSize;
      e.digest = id.digest;
      expectedSet.push_back(e);
    }
  } catch (...) {
    return false;
  }
  std::sort(expectedSet.begin(), expectedSet.end(), less);
  SweepRules rules;
  rules.longestName = kCheckpointNameCapacity;
  rules.perFolderLimit = 64;
  rules.totalLimit = 262'144;
  rules.classify = classify;
  rules.accept = acceptAny;
  rules.expected = expected;
  // The rules hold a bare pointer to the sorted set, which must stay alive and unchanged until the
  // sweep returns.
  rules.context = &expectedSet;
  rules.leaveAlone = leaveAlone;
  // Any outcome other than finished counts as failure, which recoverCheckpointStore records in the
  // health flag.
  return sweepContentFolders(io, checkpointFolder, allocator, rules) == SweepOutcome::finished;
}

void recoverCheckpointStore(Workbench& wb, IoInterface io) noexcept {
  // The low three bits must equal exactly 1: a value of 9 passes, 3 does not. Without this state
  // or an open folder, recovery leaves everything as it is.
  if ((wb.historyHealth & 7) != 1 || wb.checkpointFolder < 0) return;
  if (wb.checkpointHealth.load(std::memory_order_acquire) != 0) return;
  // A false result ends recovery before the sweep, so no folder is swept while a binding is still
  // unsettled.
  if (!verifyBoundCheckpoints(wb, io)) return;

  // Every binding collected from here on has just been verified, since the failed ones were
  // cleared from their slots.
  std::vector<CheckpointIdentity> bound;
  std::vector<std::uint64_t> kept;
  try {
    for (const TaskSlot& task : wb.tasks) {
      if (task.present == 0 || task.hasCheckpoint == 0) continue;
      CheckpointIdentity id;
      id.taskId = task.id;
      id.generation = task.checkpoint.blobGeneration;
      id.byteSize = task.checkpoint.blobByteSize;
      std::memcpy(id.digest.data(), task.checkpoint.blobDigest, 32);
      bound.push_back(id);
    }
    for (const KeptHistoryFrame& frame : wb.keptFrames)
      if (frame.isWorkspace == 0) kept.push_back(frame.entityId);
  } catch (...) {
    setFailed(wb);
    return;
  }
  if (!sweepCheckpointFolder(io, wb.checkpointFolder, *wb.allocator, bound, kept)) setFailed(wb);
}

}  // namespace app
