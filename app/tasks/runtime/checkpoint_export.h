// The export of a Task Session into the checkpoint store: the engine streams the session's
// checkpoint image chunk by chunk into a temporary file of the task's folder while it is hashed
// with SHA-256; what the engine reports is checked against what was streamed and against the
// session's description read back afterwards, and the file is then renamed, never over an
// existing one, to "<generation>-<64 hex digest>.ckpt" and the folder synced.
//
// Runs on an Executor worker (the checkpoint job). The slot is marked busy (state 6) across the
// engine calls; its lock is held only around the checks and state changes.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/tasks/runtime/session_slot.h"

namespace app {

// The six export limits: total bytes (also the temporary file's cap), transcript bytes, text
// bytes, items, blocks, and the largest single chunk.
struct CheckpointExportLimits {
  std::uint64_t totalBytes = 64ull << 20;
  std::uint64_t transcriptBytes = 16ull << 20;
  std::uint64_t textBytes = 2ull << 20;
  std::uint64_t maxItems = 4096;
  std::uint64_t maxBlocks = 256;
  std::uint64_t chunkBytes = 256ull << 10;
};

// The limits as the engine's export and restore calls take them.
[[nodiscard]] inline CheckpointLimitsV1 engineCheckpointLimits(const CheckpointExportLimits& limits) noexcept {
  CheckpointLimitsV1 engine{};
  engine.struct_size = sizeof(CheckpointLimitsV1);
  engine.total_bytes = limits.totalBytes;
  engine.transcript_bytes = limits.transcriptBytes;
  engine.text_bytes = limits.textBytes;
  engine.max_items = limits.maxItems;
  engine.max_blocks = limits.maxBlocks;
  engine.chunk_bytes = static_cast<std::uint32_t>(limits.chunkBytes);
  return engine;
}

// A temporary ".checkpoint.<16 hex>.tmp" file in the task's folder of the store.
struct CheckpointTempFile {
  IoInterface io;
  int folder = -1;
  int fd = -1;
  bool present = false;  // the name still exists
  char name[32] = {};
  std::uint64_t written = 0;
  std::uint64_t cap = 0;
  const std::atomic<std::uint8_t>* cancel = nullptr;
};

// Opens or creates the task's folder and creates the temporary file exclusively:
// InvalidIdentity (task id or cap 0), DirectoryUnavailable, WriteFailed.
[[nodiscard]] std::expected<CheckpointTempFile, Error> openCheckpointTempFile(IoInterface io, int storeRoot,
                                                                              std::uint64_t taskId,
                                                                              std::uint64_t cap) noexcept;
// Appends bytes at the end of the file: 0 ok, 1 cancelled, 2 write failed, 3 over the cap or
// no file.
[[nodiscard]] std::uint8_t appendCheckpointTempFile(CheckpointTempFile* file, const std::uint8_t* bytes,
                                                    std::uint64_t length) noexcept;
// Closes the file, deletes it when it still exists, closes the folder.
void releaseCheckpointTemp(CheckpointTempFile& file) noexcept;

// Syncs, closes and renames the file to its final name, then syncs the folder:
// InvalidIdentity (not open, or not `size` bytes written), BlobAlreadyExists (the name exists,
// left untouched), WriteFailed, PersistenceOutcomeUnknown (the folder sync failed after the rename).
[[nodiscard]] std::uint16_t commitCheckpointFile(CheckpointTempFile& file, std::uint64_t generation,
                                                 const std::array<std::uint8_t, 32>& digest,
                                                 std::uint64_t size) noexcept;

struct SessionCheckpointExport {
  // A refusal before the engine was called (RuntimeShuttingDown, SessionClosing,
  // SessionPoisoned, SessionNotIdle, InvalidLimits), else 0.
  std::uint16_t error = 0;
  // The export ran and failed: its failure class (1 out of memory, 2 resource limit, 3 busy,
  // 4 engine error, 5 invalid state, 6 cancelled, 7 write failed, 8 description, 9 contract,
  // 0 invalid argument) and whether it poisoned the session.
  bool failed = false;
  std::uint8_t failureClass = 0;
  bool poisoned = false;
  // The failure came from reading the session's description back (not a mismatch).
  bool describeFailed = false;
  std::uint64_t generation = 0;
  std::uint64_t bytes = 0;
  std::uint64_t parts = 0;
  std::array<std::uint8_t, 32> digest{};
  std::uint64_t policyGeneration = 0;
  std::uint8_t permissionMode = 0;
  char sessionId[64] = {};
  std::size_t sessionIdLength = 0;
  char model[256] = {};
  std::size_t modelLength = 0;
};

// Exports the slot's session into the file: the engine's exportCheckpoint, then describeSession,
// whose checkpoint generation, last Run id, last compaction id and model must equal the
// exported generation and the given facts.
[[nodiscard]] SessionCheckpointExport exportSessionCheckpoint(TaskSessionSlot& slot,
                                                              const CheckpointExportLimits& limits,
                                                              CheckpointTempFile& file, std::uint64_t lastRunId,
                                                              std::uint64_t lastCompactId,
                                                              std::string_view model) noexcept;

}  // namespace app
