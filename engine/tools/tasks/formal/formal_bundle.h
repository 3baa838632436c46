// The formal audit's evidence on disk: one fresh event directory per audit under
// "artifacts-v1" beside the telemetry index file, holding every document the audit produced and
// the receipt, closed by "manifest.json" written last, and one discovery line appended to the
// index file.
//
//   <dir of P>/artifacts-v1/<event id>/snapshot-source.bin ... receipt.json, manifest.json
//   P: one "quarniks-formal-event-index-v1" line per persisted bundle
//
// Every bundle file is created exclusively (O_WRONLY|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC, mode
// 0600), written in full and fsynced before it is closed; nothing is ever overwritten or
// deleted, so a failure leaves the event directory as far as it got, without a manifest. Only a
// directory holding "manifest.json" is a complete bundle. The bundle is the record; the index
// line is a best-effort cache, and its failure is logged (module "formal", WARN), never an
// error. Integrity rests on SHA-256 links between the manifest, the files and the index line.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "engine/support/int128.h"

namespace engine::tools::formal {

inline constexpr std::string_view kBundleSchema = "quarniks-formal-artifact-bundle-v1";
inline constexpr std::string_view kIndexSchema = "quarniks-formal-event-index-v1";
inline constexpr std::string_view kBundleRootName = "artifacts-v1";
inline constexpr std::size_t kMaxBundleFiles = 14;
inline constexpr std::size_t kMaxBundleFileBytes = std::size_t{8} << 20;
inline constexpr std::size_t kMaxIndexLineBytes = 4096;
inline constexpr std::uint64_t kMaxIndexFileBytes = std::uint64_t{512} << 20;

// The audit's documents in the order they are written; an empty slot is not written. The last
// four belong to transactional steps the read-only audit never takes and stay empty.
enum class ArtifactSlot : std::uint8_t {
  SnapshotSource,
  CanonicalSnapshot,
  Proposal,
  Request,
  VerdictLine,
  CheckerStdout,
  CheckerStderr,
  CheckerProvenance,
  CheckerBuildReceipt,
  ReobservedSnapshot,
  CommitRequest,
  CommitReceipt,
  PostState,
};
inline constexpr std::size_t kArtifactSlotCount = 13;

// The file name of a slot ("snapshot-source.bin", ... "post-state.json").
[[nodiscard]] std::string_view artifactFileName(ArtifactSlot slot) noexcept;

struct FormalArtifacts {
  std::array<std::string_view, kArtifactSlotCount> bytes{};
  std::string_view& operator[](ArtifactSlot slot) { return bytes[static_cast<std::size_t>(slot)]; }
  std::string_view operator[](ArtifactSlot slot) const {
    return bytes[static_cast<std::size_t>(slot)];
  }
};

// What the index line says besides the digests.
struct IndexFields {
  Int128 startedWallNs = 0;
  std::optional<std::string_view> requestId;         // none before a request existed
  std::optional<std::string_view> snapshotRevision;  // likewise
  bool pipelineAdmitted = false;
  std::string_view failureKind;
};

struct PersistedBundle {
  std::string eventId;
  std::string manifestSha256;
  std::string receiptSha256;
  bool indexAppended = false;
};

// Errors: InvalidArtifactTarget (a path not starting with "/", a receipt of 0 or more than
// 8 MiB bytes), the errors of mkdirParents for the bundle root, ArtifactRootSymlink,
// EventDirectoryCreateFailed (also when it exists), ArtifactTooLarge, ArtifactOpenFailed,
// ArtifactWriteFailed, OutOfMemory. A failing index is logged and reported by indexAppended.
[[nodiscard]] std::expected<PersistedBundle, Error> persistEvidenceBundle(
    std::string_view telemetryPath, std::string_view eventId, std::string_view receipt,
    const FormalArtifacts& artifacts, const IndexFields& index);

// Creates `directory`/`name` exclusively as above and writes all of `bytes`. Errors:
// ArtifactOpenFailed, ArtifactWriteFailed (the file stays as far as it got), OutOfMemory.
[[nodiscard]] std::expected<void, Error> writeExclusiveFile(std::string_view directory,
                                                            std::string_view name,
                                                            std::string_view bytes);

// The directory part of the telemetry path: everything before its last "/" ("/" itself for a
// file in the root).
[[nodiscard]] std::string_view telemetryDirectory(std::string_view telemetryPath) noexcept;

// Signed decimal text of a 128-bit value.
[[nodiscard]] std::string int128Decimal(Int128 value);

}  // namespace engine::tools::formal
