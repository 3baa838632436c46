// Divisions: path texts and directory checks; hashing and blob checks; publication; range
// reads; the usage record.
#include "engine/tools/artifacts/artifact_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>

#include "engine/support/file_io.h"
#include "platform/hash/wyhash.h"
#include "platform/crypto/sha256.h"

namespace engine::tools {
namespace {

using engine::support::UniqueFd;

// Serialises publications in the process and guards the usage record.
std::mutex& artifactStoreLock() {
  // Built once, thread-safely, on first use. The mutex is not recursive, so code that holds it
  // must not call storeUsageSnapshot, sessionArtifactBytes or resetStoreUsageForTesting, which
  // take it themselves.
  static std::mutex lock;
  return lock;
}

StoreUsage& storeUsageCache() {
  // One record serves the whole process, so a scan for another store replaces it; directoryHash
  // tells whose total it is. The reference may be used only while artifactStoreLock is held.
  static StoreUsage usage;
  return usage;
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) noexcept {
  // Compares before adding, because an unsigned sum would wrap to a small number and make a full
  // store look empty. With a at five below the maximum, b = 6 is held at the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Opens an existing file for reading: never through a symbolic link (the store trusts no link),
// never blocking on a FIFO someone planted (O_NONBLOCK has no effect on regular files), and
// close-on-exec so no child process inherits it.
int openReadOnly(const std::string& path) noexcept {
  if (path.size() > engine::support::kMaxPathBytes) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A second link would be another name through which the same bytes could be changed. The size must
// not be negative because callers cast it to an unsigned type.
bool isTrustedFile(const struct stat& st) noexcept { return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_size >= 0; }

// The checks of one level of the directory chain. `privateDir`: a directory of the store's
// own, which only its owner may use; otherwise the caller's root, which others may read but
// not change.
std::expected<void, Error> checkDirLevel(const std::string& path, bool privateDir) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};  // missing: what lies below fails to open
  if (S_ISLNK(st.st_mode)) return std::unexpected(Error::ArtifactPathSymlink);
  // Permission bits that must be clear. A root of 0755 passes, since 0755 & 022 is 0, while 0775
  // leaves 020 and fails; a private directory of 0750 leaves 050 under 077 and fails.
  const mode_t forbidden = privateDir ? mode_t{077} : mode_t{022};
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & forbidden) != 0) {
    return std::unexpected(Error::ArtifactDirectoryUnsafe);
  }
  return {};
}

std::string digestHex(platform::crypto::Sha256& sha) {
  const platform::crypto::Sha256Digest d = sha.digest();
  return platform::crypto::toHex(d);
}

// Times are not compared: the bytes are covered by the hash the callers compute between the two
// stats.
bool sameFile(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size;
}

// Syncs a directory, so a rename into it survives a crash.
bool syncDirectory(const std::string& dir) noexcept {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return false;
  return ::fsync(fd.get()) == 0;
}

// Sums the sizes of all entries of the blob directory; every entry must be a trusted file.
std::expected<std::uint64_t, Error> scanBlobDirectory(const std::string& blobDir) {
  engine::support::DirIterator it = engine::support::openDirIterator(blobDir.c_str());
  if (!it.valid()) return std::unexpected(Error::ArtifactDirectoryOpenFailed);
  std::uint64_t sum = 0;
  while (auto entry = engine::support::nextDirEntry(it)) {
    if (entry->name == "." || entry->name == "..") continue;
    // Type, links and size are read from the open descriptor, so they describe one file even if
    // the name is pointed elsewhere meanwhile. A symbolic link fails at the open; a subdirectory
    // or FIFO opens and then fails isTrustedFile.
    UniqueFd fd(openReadOnly(allocJoinPath(blobDir, entry->name)));
    if (!fd.valid()) return std::unexpected(Error::ArtifactDirectoryUntrusted);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !isTrustedFile(st)) return std::unexpected(Error::ArtifactDirectoryUntrusted);
    // Counts the length of every entry, whatever its name, so files that are not blobs use up
    // quota too.
    sum = saturatingAdd(sum, static_cast<std::uint64_t>(st.st_size));
  }
  return sum;
}

std::expected<void, Error> prepareBlobDir(const std::string& root, const std::string& blobDir) {
  // Checked before and after creating: no level is ever made through a link.
  if (auto r = refuseSymlinkPath(root); !r) return r;
  if (auto r = checkStoreDirChain(root, blobDir); !r) return r;
  if (auto made = engine::support::mkdirParents(blobDir, {.mode = 0700}); !made) {
    return std::unexpected(made.error());
  }
  // The levels the first pass let through as missing exist now, so this pass checks their owner
  // and mode.
  return checkStoreDirChain(root, blobDir);
}

// After a failed directory sync the rename is not known to be durable: the blob is moved back
// to the spool's name (so the spool stays sealed and whole), or else removed.
std::expected<void, Error> undoRename(const SealedSpool& spool, const std::string& blobPath) {
  // The flag guards the way back too: if something has taken the temp name, it is not overwritten
  // and the blob is removed by identity instead. Success means only that the undo worked;
  // publishArtifact still reports a failure.
  if (::renameat2(AT_FDCWD, blobPath.c_str(), AT_FDCWD, spool.tempPath.c_str(), RENAME_NOREPLACE) == 0) return {};
  return rollbackPublishedBlob(blobPath, spool.identity);
}

PublishedArtifact publishedFrom(SealedSpool& spool) {
  spool.publishState = PublishState::Published;
  PublishedArtifact out;
  out.size = spool.size;
  out.artifactId = std::string(kArtifactIdPrefix) + spool.digest;
  out.digest = spool.digest;
  out.captureComplete = true;
  out.summary = spool.summary;
  return out;
}

// The temp of a spool whose content is already stored is no longer needed.
std::expected<PublishedArtifact, Error> useExistingBlob(SealedSpool& spool) {
  // Deleting comes first: if it fails, the spool is still Sealed and no artifact is reported,
  // though the blob exists.
  if (!engine::support::deleteFile(spool.tempPath.c_str())) return std::unexpected(Error::ArtifactSpoolCleanupFailed);
  return publishedFrom(spool);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Path texts and directory checks

std::string allocJoinPath(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a).append("/").append(b);
  return out;
}

std::string toolResultsDir(std::string_view root) { return allocJoinPath(root, "tool-results"); }

std::string artifactBlobDir(std::string_view root) { return allocJoinPath(root, "tool-results/sha256"); }

std::string artifactBlobPath(std::string_view blobDir, std::string_view digest) {
  std::string out = allocJoinPath(blobDir, digest);
  out.append(".blob");
  return out;
}

std::expected<void, Error> refuseSymlinkPath(std::string_view path) {
  if (engine::support::isSymlinkOrJunction(std::string(path).c_str())) {
    return std::unexpected(Error::ArtifactPathSymlink);
  }
  return {};
}

std::expected<void, Error> checkStoreDirChain(std::string_view root, std::string_view directory) {
  if (auto r = checkDirLevel(std::string(root), false); !r) return r;
  if (auto r = checkDirLevel(toolResultsDir(root), true); !r) return r;
  return checkDirLevel(std::string(directory), true);
}

bool isArtifactId(std::string_view id) noexcept {
  // The length test keeps the iterator arithmetic below in range: 71 characters less the 7 of the
  // prefix leave 64 for the hex test. Since only hex digits pass, an id cannot bring a slash or
  // dot into the blob's path.
  if (id.size() != kArtifactIdLength || !id.starts_with(kArtifactIdPrefix)) return false;
  return std::all_of(id.begin() + static_cast<std::ptrdiff_t>(kArtifactIdPrefix.size()), id.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---------------------------------------------------------------------------------------------
// Hashing and blob checks

std::expected<std::string, Error> readRangeAndHash(int fd, std::uint64_t offset, std::string& dest,
                                                   std::uint64_t count, std::uint64_t expectedTotal) {
  // The caller must keep offset + count from overflowing; readArtifactRange does so by cutting
  // count to size - offset. The digest needs all bytes, so even a small range reads the whole
  // file.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(Error::ArtifactSeekFailed);
  dest.assign(static_cast<std::size_t>(count), '\0');
  auto buffer = std::make_unique_for_overwrite<char[]>(kArtifactIoChunk);
  platform::crypto::Sha256 sha;
  std::uint64_t position = 0;
  std::uint64_t copied = 0;
  const std::uint64_t end = offset + count;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get(), kArtifactIoChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::ArtifactReadFailed);
    }
    if (got == 0) break;
    const auto n = static_cast<std::uint64_t>(got);
    sha.update(std::string_view(buffer.get(), static_cast<std::size_t>(n)));
    // The overlap of this piece with the asked range.
    const std::uint64_t from = std::max(position, offset);
    // Both are file positions. With offset 65533 and count 65546, end is 131079; if every read
    // fills the buffer, the pieces give 3, 65536 and 7 bytes, placed at 0, 3 and 65539 in dest.
    const std::uint64_t to = std::min(position + n, end);
    // A piece outside the range gives from >= to, so the unsigned subtraction is not reached. The
    // second test keeps the copies within the count bytes dest has.
    if (from < to && to - from <= count - copied) {
      std::copy_n(buffer.get() + (from - position), to - from, dest.data() + (from - offset));
      copied += to - from;
    }
    position += n;
  }
  if (position != expectedTotal || copied != count) return std::unexpected(Error::ArtifactChangedDuringRead);
  return digestHex(sha);
}

std::expected<std::string, Error> hashOpenFile(int fd) {
  // Reads to the end whatever the size; the callers compare sizes before and after.
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(Error::ArtifactSeekFailed);
  auto buffer = std::make_unique_for_overwrite<char[]>(kArtifactIoChunk);
  platform::crypto::Sha256 sha;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.get(), kArtifactIoChunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::ArtifactReadFailed);
    }
    if (got == 0) break;
    sha.update(std::string_view(buffer.get(), static_cast<std::size_t>(got)));
  }
  return digestHex(sha);
}

std::expected<bool, Error> checkExistingBlob(std::string_view path, std::uint64_t expectedSize,
                                             std::string_view expectedDigest) {
  const std::string p(path);
  // A missing path is the one ordinary "no". From here on, whatever is not the expected blob is an
  // error rather than false, so a damaged blob is not mistaken for a free name.
  if (!engine::support::pathExists(p.c_str())) return false;
  UniqueFd fd(openReadOnly(p));
  if (!fd.valid()) return std::unexpected(Error::ArtifactExistingOpenFailed);
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0 || before.st_size < 0) return std::unexpected(Error::ArtifactStatFailed);
  if (!isTrustedFile(before) || static_cast<std::uint64_t>(before.st_size) != expectedSize) {
    return std::unexpected(Error::ArtifactExistingMismatch);
  }
  auto digest = hashOpenFile(fd.get());
  if (!digest) return std::unexpected(digest.error());
  struct stat after {};
  // A second stat of the same descriptor catches a file that gained a link or changed size during
  // the hash.
  if (::fstat(fd.get(), &after) != 0 || !isTrustedFile(after) || !sameFile(before, after)) {
    return std::unexpected(Error::ArtifactChangedDuringRead);
  }
  if (*digest != expectedDigest) return std::unexpected(Error::ArtifactExistingMismatch);
  return true;
}

std::expected<void, Error> rollbackPublishedBlob(std::string_view path, const SpoolIdentity& identity) {
  const std::string p(path);
  if (!engine::support::pathExists(p.c_str())) return {};
  struct stat st {};
  {
    UniqueFd fd(openReadOnly(p));
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::unexpected(Error::ArtifactPublishRollbackFailed);
  }
  // A rename within a file system keeps device and inode, so they name the very file that was
  // spooled. Comparing content would not do: another writer's blob has the same bytes.
  const bool ours = S_ISREG(st.st_mode) && st.st_size == identity.size &&
                    static_cast<std::uint64_t>(st.st_dev) == identity.device &&
                    static_cast<std::uint64_t>(st.st_ino) == identity.inode;
  if (!ours) return {};
  if (!engine::support::deleteFile(p.c_str())) return std::unexpected(Error::ArtifactPublishRollbackFailed);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Publication

std::expected<PublishedArtifact, Error> publishArtifact(SealedSpool& spool) {
  if (spool.publishState != PublishState::Sealed) return std::unexpected(Error::ArtifactSpoolClosed);
  const std::string blobDir = artifactBlobDir(spool.root);
  if (auto ready = prepareBlobDir(spool.root, blobDir); !ready) return std::unexpected(ready.error());

  // Held to the end of the function, so the existence check, scan, quota test and rename act as
  // one step for threads of this process; otherwise two could both claim the same remaining room.
  std::lock_guard<std::mutex> hold(artifactStoreLock());
  const std::string blobPath = artifactBlobPath(blobDir, spool.digest);
  auto existing = checkExistingBlob(blobPath, spool.size, spool.digest);
  if (!existing) return std::unexpected(existing.error());
  // Stored content takes no new room, so this path skips the scan and the quota and leaves the
  // usage record as it was.
  if (*existing) return useExistingBlob(spool);

  auto used = scanBlobDirectory(blobDir);
  if (!used) return std::unexpected(used.error());
  const std::uint64_t dirHash = platform::hash::wyhash(blobDir);
  // Recorded before the quota test, so a refused publication still leaves the freshly scanned
  // total.
  storeUsageCache() = StoreUsage{.valid = true, .directoryHash = dirHash, .totalBytes = *used};
  // The comparison avoids an unsigned wrap when the directory is already over the quota. With
  // 1073741800 bytes used, room is 24: 24 more bytes fit, 25 do not.
  const std::uint64_t room = *used > kArtifactQuotaBytes ? 0 : kArtifactQuotaBytes - *used;
  if (spool.size > room) return std::unexpected(Error::SessionQuotaExceeded);

  // The no-replace rename is what keeps a blob from ever having two links or being replaced
  // under a reader. Where the file system refuses the flag (EINVAL), the publication fails
  // rather than falling back to link and unlink.
  if (spool.tempPath.size() > engine::support::kMaxPathBytes || blobPath.size() > engine::support::kMaxPathBytes) {
    return std::unexpected(Error::ArtifactPublishFailed);
  }
  if (::renameat2(AT_FDCWD, spool.tempPath.c_str(), AT_FDCWD, blobPath.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST) return std::unexpected(Error::ArtifactPublishFailed);
    // Another writer won the race: its blob is the artifact when it holds the same bytes.
    auto raced = checkExistingBlob(blobPath, spool.size, spool.digest);
    if (!raced) return std::unexpected(raced.error());
    if (!*raced) return std::unexpected(Error::ArtifactPublishVerificationFailed);
    return useExistingBlob(spool);
  }
  if (!syncDirectory(blobDir)) {
    if (auto undone = undoRename(spool, blobPath); !undone) return std::unexpected(undone.error());
    return std::unexpected(Error::ArtifactPublishFailed);
  }

  // Reads the blob back by its final name and hashes all of it, so success is reported only for
  // content that matches the id at that place.
  auto verified = checkExistingBlob(blobPath, spool.size, spool.digest);
  if (!verified || !*verified) {
    if (auto rolled = rollbackPublishedBlob(blobPath, spool.identity); !rolled) return std::unexpected(rolled.error());
    // A verified that holds false means the blob is gone, which has no error of its own; otherwise
    // checkExistingBlob's error is passed on.
    return std::unexpected(verified ? Error::ArtifactPublishVerificationFailed : verified.error());
  }
  StoreUsage& usage = storeUsageCache();
  if (usage.valid && usage.directoryHash == dirHash) usage.totalBytes = saturatingAdd(usage.totalBytes, spool.size);
  return publishedFrom(spool);
}

// ---------------------------------------------------------------------------------------------
// Range reads

std::expected<ArtifactRange, Error> readArtifactRange(std::string_view root, std::string_view artifactId,
                                                      std::uint64_t offset, std::uint64_t limit) {
  if (root.empty()) return std::unexpected(Error::ArtifactRootUnavailable);
  if (limit == 0) return std::unexpected(Error::InvalidReadLimit);
  if (!isArtifactId(artifactId)) return std::unexpected(Error::InvalidArtifactId);
  const std::string blobDir = artifactBlobDir(root);
  // Needed before the open because O_NOFOLLOW covers only the last part of a path, not a linked
  // directory above it.
  if (auto chain = checkStoreDirChain(root, blobDir); !chain) return std::unexpected(chain.error());
  const std::string_view digest = artifactId.substr(kArtifactIdPrefix.size());
  const std::string blobPath = artifactBlobPath(blobDir, digest);

  UniqueFd fd(openReadOnly(blobPath));
  // O_NOFOLLOW makes the open fail with ELOOP when the blob's name is a symbolic link. Other open
  // failures count as not found.
  if (!fd.valid()) return std::unexpected(errno == ELOOP ? Error::ArtifactUnsafeFile : Error::ArtifactNotFound);
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0 || before.st_size < 0) return std::unexpected(Error::ArtifactStatFailed);
  if (!isTrustedFile(before)) return std::unexpected(Error::ArtifactUnsafeFile);
  const auto size = static_cast<std::uint64_t>(before.st_size);
  if (size > kSpoolMaxBytes) return std::unexpected(Error::ArtifactTooLarge);
  if (offset > size) return std::unexpected(Error::InvalidReadOffset);

  ArtifactRange out;
  // The offset test above keeps size - offset from wrapping. For a blob of 26 bytes, offset 20 and
  // limit 100 give count 6, and offset 26 gives 0.
  const std::uint64_t count = std::min(limit, size - offset);
  auto hashed = readRangeAndHash(fd.get(), offset, out.data, count, size);
  if (!hashed) return std::unexpected(hashed.error());
  // out.data is already filled but is dropped on a mismatch, so the bytes do not reach the caller.
  if (*hashed != digest) return std::unexpected(Error::ArtifactHashMismatch);
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 || !isTrustedFile(after) || !sameFile(before, after)) {
    return std::unexpected(Error::ArtifactChangedDuringRead);
  }
  out.offset = offset;
  out.totalBytes = size;
  // Lets a caller read on in steps: offset 10 and count 5 of 26 bytes give 15, while reaching 26
  // leaves it empty.
  if (offset + count < size) out.nextOffset = offset + count;
  return out;
}

// ---------------------------------------------------------------------------------------------
// The usage record

StoreUsage storeUsageSnapshot() {
  std::lock_guard<std::mutex> hold(artifactStoreLock());
  return storeUsageCache();
}

std::uint64_t sessionArtifactBytes(std::string_view root) {
  if (root.empty()) return 0;
  // Only the path text is hashed, so the same root written with a trailing slash counts as a
  // different store and gives 0.
  const std::uint64_t dirHash = platform::hash::wyhash(artifactBlobDir(root));
  std::lock_guard<std::mutex> hold(artifactStoreLock());
  const StoreUsage& usage = storeUsageCache();
  return usage.valid && usage.directoryHash == dirHash ? usage.totalBytes : 0;
}

void resetStoreUsageForTesting() {
  std::lock_guard<std::mutex> hold(artifactStoreLock());
  storeUsageCache() = StoreUsage{};
}

}  // namespace engine::tools
