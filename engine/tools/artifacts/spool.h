// Output spools: temporary files in the artifact store's spool directory that take a large tool
// output while it is produced, so it can be published as a blob afterwards.
//
// Every byte written goes to the file and into a running SHA-256; the first 1,152 and the last
// 384 bytes are also kept in memory for previews, and the total is capped at 128 MiB. Sealing
// syncs the file to disk, records its identity (size, device, inode) and digest, and turns the
// spool into a SealedSpool, which publishArtifact (artifact_store.h) moves into the blob
// directory, or whose file is deleted.
//
// Files: <root>/tool-results/spool/stream-<32 hex>.tmp, created new and exclusive, mode 0600,
// not through a symbolic link, close-on-exec (child processes never hold one).
//
// Ownership is RAII: an OutputSpool that is destroyed unsealed deletes its file (spoolDiscard);
// a SealedSpool destroyed while still in state Sealed deletes its file (deleteSpoolTemp). A
// published spool's file has become the blob and is left alone. One spool has one owner at a
// time; no function here takes a lock.
//
//   auto spool = spoolCreate(root);
//   if (!spool) return std::unexpected(spool.error());
//   if (auto w = spoolWrite(*spool, bytes); !w) return std::unexpected(w.error());
//   auto sealed = spoolSeal(*spool);      // *spool is now empty
//   auto published = publishArtifact(*sealed);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "engine/support/errors.h"
#include "platform/crypto/sha256.h"

namespace engine::tools {

inline constexpr std::size_t kSpoolHeadBytes = 1152;
inline constexpr std::size_t kSpoolTailBytes = 384;
// The largest spool, and so the largest blob: 128 MiB.
inline constexpr std::uint64_t kSpoolMaxBytes = 134217728;

// The status of a spool's file, taken when it was sealed. A blob is removed by a failed
// publication only while it still matches this identity.
struct SpoolIdentity {
  std::int64_t size = 0;
  std::uint64_t linkCount = 0;  // negative values read as 0
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  bool regularFile = false;
  bool directory = false;
};

// What a capture holds besides its file: its head, tail and size. Copied unchanged into a
// publication's result, so previews need no read of the file.
struct CaptureSummary {
  std::string head;  // the first min(total, 1,152) bytes written
  std::string tail;  // the last min(total, 384) bytes written
  std::uint64_t totalBytes = 0;
};

// An open spool. Fields are maintained by the spool functions; callers read them only.
struct OutputSpool {
  OutputSpool() = default;
  OutputSpool(OutputSpool&& other) noexcept;
  OutputSpool& operator=(OutputSpool&& other) noexcept;
  OutputSpool(const OutputSpool&) = delete;
  OutputSpool& operator=(const OutputSpool&) = delete;
  ~OutputSpool();  // discards an unsealed spool

  platform::crypto::Sha256 sha256;
  std::string root;       // store root
  std::string spoolDir;   // <root>/tool-results/spool
  std::string tempPath;   // the spool's file
  CaptureSummary summary;
  int fd = -1;
  bool open = false;
  bool sealed = false;
};

enum class PublishState : std::uint8_t { Sealed = 0, Published = 1, Discarded = 2 };

// A spool whose file is complete and synced. Its file exists while the state is Sealed.
struct SealedSpool {
  SealedSpool() = default;
  SealedSpool(SealedSpool&& other) noexcept;
  SealedSpool& operator=(SealedSpool&& other) noexcept;
  SealedSpool(const SealedSpool&) = delete;
  SealedSpool& operator=(const SealedSpool&) = delete;
  ~SealedSpool();  // deleteSpoolTemp

  std::string root;
  std::string spoolDir;
  std::string tempPath;
  std::uint64_t size = 0;
  std::string digest;  // 64 lower-case hex characters of the SHA-256 of the bytes
  CaptureSummary summary;
  SpoolIdentity identity;
  PublishState publishState = PublishState::Discarded;  // Sealed once spoolSeal filled it
};

// The "media_type" of a capture's projection.
enum class CaptureMediaKind : std::uint8_t { Text = 0, Json = 1, OctetStream = 2 };

[[nodiscard]] std::string_view captureMediaType(CaptureMediaKind kind) noexcept;

// One capture a tool outcome carries.
struct CaptureSlot {
  SealedSpool spool;
  // The largest size for which the committed result may fall back to the full text.
  std::uint64_t inlineLimit = 65536;
  std::string name;  // "stdout" / "stderr" for Bash; empty for an unnamed capture
  CaptureMediaKind mediaKind = CaptureMediaKind::Text;
  // The capture holds the whole output; only then may it be put back in full when its
  // publication fails.
  bool captureComplete = false;
  bool present = false;
};

// The at most two sealed spools a tool outcome carries, filled in order.
struct PendingCaptures {
  std::array<CaptureSlot, 2> slots;
  std::uint8_t count = 0;
};

// Attaches a capture in the next free slot (marking it present). False, leaving the slot
// untouched, when both are taken: a tool refuses a third capture.
[[nodiscard]] bool attachCapture(PendingCaptures& captures, CaptureSlot slot);

// <root>/tool-results/spool.
[[nodiscard]] std::string toolResultSpoolDir(std::string_view root);

// Creates the spool directory (and missing parents, 0700) and checks the chain root,
// root/tool-results, spool directory: no symbolic links (ArtifactPathSymlink), directories of
// ours that others cannot write (ArtifactDirectoryUnsafe); mkdirParents' errors.
[[nodiscard]] std::expected<void, Error> ensureSpoolDir(std::string_view root, std::string_view spoolDir);

// A new empty spool under the root. ArtifactRootUnavailable for an empty root; the errors of
// ensureSpoolDir; RandomFailed; ArtifactTempOpenFailed; ArtifactStatFailed; ArtifactUnsafeFile.
// No file is left behind on failure.
[[nodiscard]] std::expected<OutputSpool, Error> spoolCreate(std::string_view root);

// Appends the bytes. ArtifactSpoolClosed when not open; ArtifactTooLarge (nothing written) when
// they would pass 128 MiB; ArtifactWriteFailed when the file write fails (the spool can then
// only be discarded: sealing it fails with ArtifactSourceChanged).
[[nodiscard]] std::expected<void, Error> spoolWrite(OutputSpool& spool, std::string_view bytes);

// Syncs, checks and closes the file and hands everything to a SealedSpool; the open spool is
// left empty. ArtifactSpoolClosed; SyncFailed (the spool stays open); ArtifactStatFailed;
// ArtifactSourceChanged (not a regular one-link file of exactly the written size). On failure
// the caller still owns the open spool and discards it.
[[nodiscard]] std::expected<SealedSpool, Error> spoolSeal(OutputSpool& spool);

// Closes and deletes an open, unsealed spool's file and empties the record.
void spoolDiscard(OutputSpool& spool) noexcept;

// Deletes the file of a spool still in state Sealed and empties the record.
void deleteSpoolTemp(SealedSpool& spool) noexcept;

// deleteSpoolTemp on every present slot, then empties the captures.
void releaseSealedResult(PendingCaptures& captures) noexcept;

// For each present slot still Sealed: deletes its file and marks it Discarded; then as
// releaseSealedResult. Used when a call's result is dropped or replaced before the commit.
void releaseCaptureSpools(PendingCaptures& captures) noexcept;

}  // namespace engine::tools
