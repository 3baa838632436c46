// The tool-result artifact store: a content-addressed directory of blobs under a store root.
//
//   <root>/tool-results/sha256/<64 hex>.blob   one blob per distinct content
//   <root>/tool-results/spool/                  output spools (spool.h)
//
// An artifact id is "sha256:" + the 64 lower-case hex characters of the blob's SHA-256 (71
// characters). publishArtifact moves a sealed spool's file into the blob directory with a
// no-replace rename (renameat2 RENAME_NOREPLACE) and a sync of the directory, under a
// process-wide lock, within a 1 GiB quota for the blob directory, and verifies the blob after
// the rename. A blob is trusted only while it is a regular file with one link, of the recorded
// size, whose bytes hash to its name; readArtifactRange hashes the whole blob on every read and
// never returns bytes that do not match the id. The store never deletes a published blob; only
// a blob that a failed publication itself just created is removed again.
//
// Safety of the directories: none of root, root/tool-results and the blob or spool directory
// may be a symbolic link (ArtifactPathSymlink). They must be directories owned by this user;
// the root may not be writable by group or others, and the store's own directories (created
// 0700) not accessible to them at all (ArtifactDirectoryUnsafe).
//
// Publications are serialised in the process; reads take no lock. Other processes are not
// locked out: the no-replace rename and the check after it keep two writers of the same
// content from corrupting each other. Nothing here logs; callers decide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/tools/artifacts/spool.h"

namespace engine::tools {

inline constexpr std::string_view kArtifactIdPrefix = "sha256:";
inline constexpr std::size_t kArtifactIdLength = 71;
// The blob directory may hold at most this many bytes, counting the blob being published.
inline constexpr std::uint64_t kArtifactQuotaBytes = 1073741824;
// Reads and hashing go in pieces of this size.
inline constexpr std::size_t kArtifactIoChunk = 65536;

// The result of a publication.
struct PublishedArtifact {
  std::uint64_t size = 0;
  std::string artifactId;  // "sha256:" + digest
  std::string digest;      // 64 lower-case hex characters
  bool captureComplete = true;
  CaptureSummary summary;  // copied from the sealed spool
};

// The result of a range read.
struct ArtifactRange {
  std::string data;
  std::uint64_t offset = 0;      // as asked
  std::uint64_t totalBytes = 0;  // size of the whole blob
  // offset + data size when that is below the total; none at the end.
  std::optional<std::uint64_t> nextOffset;
};

// The blob-directory usage the last publication scan found, as the projection pass reports it.
struct StoreUsage {
  bool valid = false;
  std::uint64_t directoryHash = 0;  // wyhash (seed 0) of the blob directory's path text
  std::uint64_t totalBytes = 0;
};

// Path texts. Roots and directories are used as given, joined with "/".
[[nodiscard]] std::string toolResultsDir(std::string_view root);
[[nodiscard]] std::string artifactBlobDir(std::string_view root);
[[nodiscard]] std::string artifactBlobPath(std::string_view blobDir, std::string_view digest);
[[nodiscard]] std::string allocJoinPath(std::string_view a, std::string_view b);

// ArtifactPathSymlink when the path is a symbolic link; success for anything else (a missing
// path included).
[[nodiscard]] std::expected<void, Error> refuseSymlinkPath(std::string_view path);

// Checks root, root/tool-results and the directory (the blob or spool directory) in that order:
// none a symbolic link (ArtifactPathSymlink); each that exists a directory owned by this user,
// the root not writable by group or others, the other two with no group or other access
// (ArtifactDirectoryUnsafe). Missing levels pass: opening what lies below them fails later.
[[nodiscard]] std::expected<void, Error> checkStoreDirChain(std::string_view root, std::string_view directory);

// The SHA-256 (64 hex) of the whole open file, read from its start. ArtifactSeekFailed,
// ArtifactReadFailed.
[[nodiscard]] std::expected<std::string, Error> hashOpenFile(int fd);

// Whether a trusted blob of that size and digest exists at the path. False when nothing is
// there. ArtifactExistingOpenFailed, ArtifactStatFailed, ArtifactExistingMismatch (kind, links,
// size or content differ), ArtifactChangedDuringRead, and hashOpenFile's errors.
[[nodiscard]] std::expected<bool, Error> checkExistingBlob(std::string_view path, std::uint64_t expectedSize,
                                                           std::string_view expectedDigest);

// Removes the file at the path only when it is still the regular file the identity names (size,
// device, inode); a file that differs belongs to someone else and stays. Success when nothing
// is there. ArtifactPublishRollbackFailed.
[[nodiscard]] std::expected<void, Error> rollbackPublishedBlob(std::string_view path, const SpoolIdentity& identity);

// Publishes a sealed spool as a blob; on success its state becomes Published (its file is now
// the blob, or was deleted because the blob already existed). On failure the spool stays
// Sealed and its file stays, except where noted in the error list of the store:
// ArtifactSpoolClosed, ArtifactPathSymlink, ArtifactDirectoryUnsafe, mkdirParents' errors,
// ArtifactDirectoryOpenFailed, ArtifactDirectoryUntrusted, SessionQuotaExceeded,
// ArtifactSpoolCleanupFailed, ArtifactPublishFailed (also when the file system refuses the
// no-replace rename), ArtifactPublishVerificationFailed, ArtifactPublishRollbackFailed, and
// checkExistingBlob's errors.
[[nodiscard]] std::expected<PublishedArtifact, Error> publishArtifact(SealedSpool& spool);

// Reads [offset, offset + min(limit, size - offset)) of a blob, hashing the whole blob on the
// way. ArtifactRootUnavailable, InvalidReadLimit (limit 0), InvalidArtifactId, the chain
// check's errors, ArtifactNotFound, ArtifactStatFailed, ArtifactUnsafeFile, ArtifactTooLarge,
// InvalidReadOffset (an offset equal to the size gives no data), ArtifactHashMismatch,
// ArtifactChangedDuringRead, and readRangeAndHash's errors.
[[nodiscard]] std::expected<ArtifactRange, Error> readArtifactRange(std::string_view root, std::string_view artifactId,
                                                                    std::uint64_t offset, std::uint64_t limit);

// Reads the whole open file from its start, hashing every byte, and copies the bytes of
// [offset, offset + count) into dest (resized to count). At the end exactly expectedTotal
// bytes must have been read and count copied, else ArtifactChangedDuringRead. Returns the
// digest. ArtifactSeekFailed, ArtifactReadFailed.
[[nodiscard]] std::expected<std::string, Error> readRangeAndHash(int fd, std::uint64_t offset, std::string& dest,
                                                                 std::uint64_t count, std::uint64_t expectedTotal);

// True for "sha256:" followed by exactly 64 characters of 0-9 and a-f.
[[nodiscard]] bool isArtifactId(std::string_view id) noexcept;

// A copy of the usage record, taken under the store lock.
[[nodiscard]] StoreUsage storeUsageSnapshot();

// The usage total when the record is valid and belongs to this root's blob directory, else 0
// (the projection pass's "session_artifact_bytes").
[[nodiscard]] std::uint64_t sessionArtifactBytes(std::string_view root);

// Forgets the usage record, so tests start from a cold process.
void resetStoreUsageForTesting();

}  // namespace engine::tools
