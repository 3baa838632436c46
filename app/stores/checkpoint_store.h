// The checkpoint store's names and start-up step. Engine checkpoint images live as
// content-addressed files "checkpoints/<task id>/<generation>-<64 hex digest>.ckpt", never changed
// once committed, with ".checkpoint.<16 hex>.tmp" for an image being written; a task binds at
// most one of them through its checkpoint descriptor.
//
// recoverCheckpointStore runs once at start-up (history "ready", health 0, folder open). Phase 1
// verifies every bound checkpoint: a missing file unbinds the task as "blob_missing", a size or
// digest mismatch as "blob_mismatch", each unbinding persisted at once (a refused save puts the
// binding back and ends the step). Phase 2 deletes temporaries and every file no task binds,
// then task folders left empty. Other failures, and the limits (4,096 task folders, 64 files in
// one, 262,144 in all), set the health to 1 and end the step; deletions so far stay. Folders of
// tasks kept only as unrestored history frames are left alone.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/stores/workbench.h"

namespace app {

inline constexpr std::size_t kCheckpointNameCapacity = 128;
inline constexpr std::size_t kCheckpointReadPiece = 262'144;

struct CheckpointIdentity {
  std::uint64_t taskId = 0;
  std::uint64_t generation = 0;
  std::uint64_t byteSize = 0;
  std::array<std::uint8_t, 32> digest{};
};

// "<generation>-<64 hex>.ckpt" into out; InvalidIdentity when it does not fit.
[[nodiscard]] std::expected<std::size_t, Error> checkpointFileName(std::uint64_t generation,
                                                                   const std::uint8_t digest[32], char* out,
                                                                   std::size_t capacity) noexcept;
// ".checkpoint." + the 16 characters + ".tmp" (32 bytes); NoSpaceLeft when it does not fit.
[[nodiscard]] std::expected<std::size_t, Error> checkpointTempName(const char hex[16], char* out,
                                                                   std::size_t capacity) noexcept;
// The decimal text of value; NoSpaceLeft when it does not fit.
[[nodiscard]] std::expected<std::size_t, Error> formatDecimalU64(char* out, std::size_t capacity,
                                                                 std::uint64_t value) noexcept;

// The checkpoint file, open for reading, once its size and SHA-256 equal the identity's; the
// caller closes it. InvalidIdentity (task id 0), BlobMissing (no task folder or file),
// DirectoryUnavailable (the task folder cannot be opened otherwise), BlobMismatch, Cancelled when
// `cancel` (may be null) is found set before a piece, OutOfMemory, WriteFailed for any other
// failure of the file.
[[nodiscard]] std::expected<int, Error> verifyCheckpointBlob(IoInterface io, int checkpointFolder,
                                                             const CheckpointIdentity& identity,
                                                             const std::atomic<std::uint8_t>* cancel) noexcept;

// The start-up step (UI thread, during composition, before the blob sweep).
void recoverCheckpointStore(Workbench& workbench, IoInterface io) noexcept;

// Phase 2 alone: the store folder swept against the bound checkpoints (any order), leaving the
// folders of `leaveAlone` untouched. False when a failure or a limit ended it (the health's 1).
[[nodiscard]] bool sweepCheckpointFolder(IoInterface io, int checkpointFolder, const StateAllocator& allocator,
                                         std::span<const CheckpointIdentity> bound,
                                         std::span<const std::uint64_t> leaveAlone) noexcept;

}  // namespace app
