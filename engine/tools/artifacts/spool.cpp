/*
 * Streams output into an exclusive temporary file and hands it, once synced and checked, to a
 * sealed record ready for publication. spoolCreate opens the file, spoolWrite keeps file, hash and
 * in-memory summary in step, and spoolSeal moves the path and results into a SealedSpool.
 * Ownership follows tempPath and the state flags: a move or a seal empties the source's path, so
 * its destructor has nothing to delete. The cleanup functions also run from destructors and move
 * assignments, so they accept records that are already empty.
 */
#include "engine/tools/artifacts/spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "engine/support/file_io.h"
#include "engine/tools/artifacts/artifact_store.h"
#include "platform/crypto/random.h"

namespace engine::tools {
namespace {

constexpr std::size_t kMaxWriteCall = 4294967295u;

// Widens the platform's stat types to fixed-width ones, so the header can hold the record without
// including sys/stat.h.
SpoolIdentity identityOf(const struct stat& st) noexcept {
  SpoolIdentity id;
  id.size = static_cast<std::int64_t>(st.st_size);
  id.linkCount = static_cast<std::uint64_t>(st.st_nlink);
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.inode = static_cast<std::uint64_t>(st.st_ino);
  id.mode = static_cast<std::uint32_t>(st.st_mode);
  id.regularFile = S_ISREG(st.st_mode);
  id.directory = S_ISDIR(st.st_mode);
  return id;
}

// An empty path means the record owns no file. The result of the deletion is dropped because the
// noexcept callers, destructors among them, have no way to report it.
void removeQuietly(const std::string& path) noexcept {
  if (!path.empty()) (void)engine::support::deleteFile(path.c_str());
}

// Keeps the last kSpoolTailBytes of the stream in the summary.
void updateTail(std::string& tail, std::string_view bytes) {
  if (bytes.size() >= kSpoolTailBytes) {
    tail.assign(bytes.substr(bytes.size() - kSpoolTailBytes));
    return;
  }
  // Keeps just enough old bytes to leave room for the new ones. With a full tail of 384 bytes and
  // 100 new ones, keep is 284, so the oldest 100 are erased before the append brings the size back
  // to 384.
  const std::size_t keep = std::min(tail.size(), kSpoolTailBytes - bytes.size());
  tail.erase(0, tail.size() - keep);
  tail.append(bytes);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records

OutputSpool::OutputSpool(OutputSpool&& other) noexcept
    : sha256(std::move(other.sha256)),
      root(std::move(other.root)),
      spoolDir(std::move(other.spoolDir)),
      tempPath(std::exchange(other.tempPath, {})),
      summary(std::move(other.summary)),
      fd(std::exchange(other.fd, -1)),
      open(std::exchange(other.open, false)),
      sealed(std::exchange(other.sealed, false)) {}

// The file this spool held is discarded first, since overwriting tempPath and fd would leak both.
// The self check matters for the same reason: discarding would destroy the very spool being
// assigned.
OutputSpool& OutputSpool::operator=(OutputSpool&& other) noexcept {
  if (this != &other) {
    spoolDiscard(*this);
    sha256 = std::move(other.sha256);
    root = std::move(other.root);
    spoolDir = std::move(other.spoolDir);
    // std::exchange guarantees an empty path in the source, which a plain string move does not
    // promise. A leftover path would let the source's destructor delete the file now owned here.
    tempPath = std::exchange(other.tempPath, {});
    summary = std::move(other.summary);
    fd = std::exchange(other.fd, -1);
    open = std::exchange(other.open, false);
    sealed = std::exchange(other.sealed, false);
  }
  return *this;
}

OutputSpool::~OutputSpool() { spoolDiscard(*this); }

SealedSpool::SealedSpool(SealedSpool&& other) noexcept
    : root(std::move(other.root)),
      spoolDir(std::move(other.spoolDir)),
      tempPath(std::exchange(other.tempPath, {})),
      size(other.size),
      digest(std::move(other.digest)),
      summary(std::move(other.summary)),
      identity(other.identity),
      publishState(std::exchange(other.publishState, PublishState::Discarded)) {}

// Deletes the file held so far only if it is still Sealed; a published one stays. The source ends
// up Discarded with an empty path, so its destructor removes nothing.
SealedSpool& SealedSpool::operator=(SealedSpool&& other) noexcept {
  if (this != &other) {
    deleteSpoolTemp(*this);
    root = std::move(other.root);
    spoolDir = std::move(other.spoolDir);
    tempPath = std::exchange(other.tempPath, {});
    size = other.size;
    digest = std::move(other.digest);
    summary = std::move(other.summary);
    identity = other.identity;
    publishState = std::exchange(other.publishState, PublishState::Discarded);
  }
  return *this;
}

SealedSpool::~SealedSpool() { deleteSpoolTemp(*this); }

std::string_view captureMediaType(CaptureMediaKind kind) noexcept {
  switch (kind) {
    case CaptureMediaKind::Json:
      return "application/json";
    case CaptureMediaKind::OctetStream:
      return "application/octet-stream";
    case CaptureMediaKind::Text:
      break;
  }
  // Reached by Text and by values outside the enumerators, so every path returns a string.
  return "text/plain; charset=utf-8";
}

// The slot is taken by value: when both places are taken, the refused capture is destroyed with
// the parameter, and a file still in state Sealed goes with it.
bool attachCapture(PendingCaptures& captures, CaptureSlot slot) {
  if (captures.count >= captures.slots.size()) return false;
  slot.present = true;
  captures.slots[captures.count] = std::move(slot);
  ++captures.count;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Creation

std::string toolResultSpoolDir(std::string_view root) { return allocJoinPath(root, "tool-results/spool"); }

std::expected<void, Error> ensureSpoolDir(std::string_view root, std::string_view spoolDir) {
  // Checked before and after creating: no level is ever made through a link.
  if (auto r = refuseSymlinkPath(root); !r) return r;
  // The first pass has to accept levels that do not exist yet, as on a new root; the second one,
  // after mkdirParents, sees the complete chain.
  if (auto r = checkStoreDirChain(root, spoolDir); !r) return r;
  if (auto made = engine::support::mkdirParents(spoolDir, {.mode = 0700}); !made) {
    return std::unexpected(made.error());
  }
  return checkStoreDirChain(root, spoolDir);
}

std::expected<OutputSpool, Error> spoolCreate(std::string_view root) {
  if (root.empty()) return std::unexpected(Error::ArtifactRootUnavailable);
  OutputSpool spool;
  spool.root = std::string(root);
  spool.spoolDir = toolResultSpoolDir(root);
  if (auto ready = ensureSpoolDir(spool.root, spool.spoolDir); !ready) return std::unexpected(ready.error());

  // The 16 bytes become the 32 hex characters of the name. Should the name exist already, the
  // exclusive open fails instead of reusing that file.
  std::uint8_t random[16];
  if (!platform::crypto::randomBytes(random)) return std::unexpected(Error::RandomFailed);
  std::string path = allocJoinPath(spool.spoolDir, "stream-");
  path += platform::crypto::toHex(random);
  path += ".tmp";

  const int fd = engine::support::openPosix(path.c_str(),
                                            {.access = engine::support::OpenAccess::WriteOnly,
                                             .create = true,
                                             .exclusive = true,
                                             .noFollow = true},
                                            0600);
  if (fd < 0) return std::unexpected(Error::ArtifactTempOpenFailed);
  // From here the spool owns the file: every early return below discards it.
  spool.fd = fd;
  spool.tempPath = std::move(path);
  spool.open = true;
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the answer concerns the file that will
  // be written.
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::unexpected(Error::ArtifactStatFailed);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::unexpected(Error::ArtifactUnsafeFile);
  return spool;
}

// ---------------------------------------------------------------------------------------------
// Writing and sealing

std::expected<void, Error> spoolWrite(OutputSpool& spool, std::string_view bytes) {
  if (!spool.open) return std::unexpected(Error::ArtifactSpoolClosed);
  const std::uint64_t total = spool.summary.totalBytes;
  // Yields 0 instead of wrapping around if the total were ever above the cap. Comparing the size
  // with the room left also avoids an addition that could overflow.
  const std::uint64_t room = total > kSpoolMaxBytes ? 0 : kSpoolMaxBytes - total;
  if (bytes.size() > room) return std::unexpected(Error::ArtifactTooLarge);

  std::string_view rest = bytes;
  while (!rest.empty()) {
    // write may take fewer bytes than asked, so the loop continues with the rest. An interrupted
    // call is repeated; a return of 0 counts as failure, which keeps the loop from spinning.
    const ssize_t wrote = ::write(spool.fd, rest.data(), std::min(rest.size(), kMaxWriteCall));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return std::unexpected(Error::ArtifactWriteFailed);
    rest.remove_prefix(static_cast<std::size_t>(wrote));
  }
  // Hash, summary and total change only after the file has taken all the bytes. After a partial
  // write the file is therefore longer than totalBytes, which spoolSeal detects.
  spool.sha256.update(bytes);
  CaptureSummary& s = spool.summary;
  // Fills the head up to its limit and then leaves it alone: after 1,000 bytes, a write of 500
  // adds only its first 152.
  if (s.head.size() < kSpoolHeadBytes) s.head.append(bytes.substr(0, kSpoolHeadBytes - s.head.size()));
  updateTail(s.tail, bytes);
  s.totalBytes = bytes.size() > std::numeric_limits<std::uint64_t>::max() - total
                     ? std::numeric_limits<std::uint64_t>::max()
                     : total + bytes.size();
  return {};
}

// Each failure returns before the descriptor is closed or a field is moved, so the spool stays
// open and its destructor still deletes the file.
std::expected<SealedSpool, Error> spoolSeal(OutputSpool& spool) {
  if (!spool.open) return std::unexpected(Error::ArtifactSpoolClosed);
  // The blob must be on disk before its name is: the rename that publishes it comes later.
  if (::fsync(spool.fd) != 0) return std::unexpected(Error::SyncFailed);
  struct stat st {};
  if (::fstat(spool.fd, &st) != 0 || st.st_size < 0) return std::unexpected(Error::ArtifactStatFailed);
  // A size other than the counted total means a failed write or another writer; a second link
  // means the file can be reached under another name. Either way the digest could no longer be
  // relied on to describe the blob.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      static_cast<std::uint64_t>(st.st_size) != spool.summary.totalBytes) {
    return std::unexpected(Error::ArtifactSourceChanged);
  }
  ::close(std::exchange(spool.fd, -1));
  spool.open = false;
  // Turns spoolDiscard into a no-op for this record, whose file now belongs to the sealed one.
  spool.sealed = true;

  SealedSpool out;
  out.root = std::move(spool.root);
  out.spoolDir = std::move(spool.spoolDir);
  out.tempPath = std::exchange(spool.tempPath, {});
  out.size = spool.summary.totalBytes;
  out.digest = platform::crypto::toHex(spool.sha256.digest());
  out.summary = std::move(spool.summary);
  // Uses the status taken through the descriptor before it was closed, the same one the checks
  // above passed.
  out.identity = identityOf(st);
  out.publishState = PublishState::Sealed;
  // A moved-from summary has unspecified strings and keeps its old totalBytes, so it is reset
  // explicitly.
  spool.summary = {};
  return out;
}

// ---------------------------------------------------------------------------------------------
// Release

void spoolDiscard(OutputSpool& spool) noexcept {
  if (spool.sealed) return;
  // Descriptor and path are reset as they are released, so a second call closes and deletes
  // nothing.
  if (spool.fd >= 0) ::close(std::exchange(spool.fd, -1));
  removeQuietly(spool.tempPath);
  spool.tempPath.clear();
  spool.root.clear();
  spool.spoolDir.clear();
  spool.summary = {};
  spool.open = false;
}

void deleteSpoolTemp(SealedSpool& spool) noexcept {
  // Only Sealed means that the file is still a temporary one of ours. The record is emptied in
  // every state, so repeated calls do no harm.
  if (spool.publishState == PublishState::Sealed) removeQuietly(spool.tempPath);
  spool.tempPath.clear();
  spool.root.clear();
  spool.spoolDir.clear();
  spool.digest.clear();
  spool.summary = {};
  spool.publishState = PublishState::Discarded;
}

void releaseSealedResult(PendingCaptures& captures) noexcept {
  // The second bound keeps the loop inside the array even if count were larger than the number of
  // slots.
  for (std::size_t i = 0; i < captures.count && i < captures.slots.size(); ++i) {
    if (captures.slots[i].present) deleteSpoolTemp(captures.slots[i].spool);
  }
  for (CaptureSlot& slot : captures.slots) slot = CaptureSlot{};
  captures.count = 0;
}

void releaseCaptureSpools(PendingCaptures& captures) noexcept {
  for (std::size_t i = 0; i < captures.count && i < captures.slots.size(); ++i) {
    SealedSpool& spool = captures.slots[i].spool;
    if (captures.slots[i].present && spool.publishState == PublishState::Sealed) {
      removeQuietly(spool.tempPath);
      // Marking the slot here makes the deleteSpoolTemp call in releaseSealedResult skip a second
      // deletion of the same path.
      spool.publishState = PublishState::Discarded;
    }
  }
  releaseSealedResult(captures);
}

}  // namespace engine::tools
