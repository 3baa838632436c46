/*
 * Streams an engine session's checkpoint into a temporary file in the task's folder and publishes
 * that file under its final name. The steps run in order: open the temporary file, export into it,
 * commit it, then release whatever is left. During the export the engine pushes parts through a
 * sink that bounds, writes and hashes them, and the totals must agree with the engine's own result
 * and with a description of the session read afterwards. The temporary file record carries the
 * descriptors and the written count between the steps, while the session slot's state keeps a
 * second export out.
 */
#include "app/tasks/runtime/checkpoint_export.h"

#include <cstring>

#include "app/stores/checkpoint_masking.h"
#include "app/stores/checkpoint_store.h"
#include "app/tasks/documents/session_description.h"
#include "platform/crypto/sha256.h"
#include "platform/json/utf8.h"

namespace app {
namespace {

using ui::failed;

constexpr std::uint8_t kStateExporting = 6;
// The engine status that is read together with the sink's state: only with it does a cancelled or
// failed write keep its own failure class.
constexpr AbiStatus kCheckpointIoFailed = 22;

// Clearing the buffer after the free makes a second release of the same buffer do nothing.
void releaseEngineBuffer(const DuvadAvazAbi* abi, AbiBuffer& buffer) noexcept {
  if (buffer.bytes != nullptr || buffer.length != 0) abi->freeAbiBuffer(&buffer);
  buffer = AbiBuffer{};
}

// The close result is dropped here, so the commit, which must know it, closes the image itself.
void closeFd(IoInterface io, int& fd) noexcept {
  if (fd >= 0) (void)io.operations->close(io.context, fd);
  fd = -1;
}

// What the engine's sink writes through: the file, the running hash and what was accepted.
struct StreamSink {
  CheckpointTempFile* file = nullptr;
  platform::crypto::Sha256 hash;
  std::uint64_t bytes = 0;
  std::uint64_t parts = 0;
  std::uint64_t total = 0;
  std::uint64_t partLimit = 0;
  std::uint8_t state = 0;  // 0 streaming, 1 cancelled, 2 write failed, 3 contract failure
};

// Returns 0 to go on, 1 after a cancel or a failed write, 2 for a broken contract. The first
// refusal is final: a further call finds a state other than 0 and turns it into 3, so an engine
// that keeps writing after a cancel ends as a contract failure. The remaining room is a
// subtraction that cannot wrap, since accepted bytes never pass the total: with total 100 and 90
// accepted, a part of 11 is refused.
int sinkWrite(void* context, const std::uint8_t* bytes, std::uint64_t length) {
  auto& sink = *static_cast<StreamSink*>(context);
  if (sink.state != 0 || (length != 0 && bytes == nullptr) || length > sink.partLimit ||
      length > sink.total - sink.bytes || sink.parts == UINT64_MAX) {
    sink.state = 3;
    return 2;
  }
  switch (appendCheckpointTempFile(sink.file, bytes, length)) {
    case 0:
      // Counted and hashed only once the part is written, so the totals and the digest describe
      // accepted parts alone. An empty part still counts as a write call.
      ++sink.parts;
      sink.bytes += length;
      if (length != 0) sink.hash.update(std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(length)));
      return 0;
    case 1: sink.state = 1; return 1;
    case 2: sink.state = 2; return 1;
    default: sink.state = 3; return 2;
  }
}

// The image digest is the result's identity, four 64-bit words: each must be set, since a word
// of zero is what a result the engine left unwritten there holds.
bool identityWordsSet(const CheckpointExportResultV1& r) noexcept {
  for (std::size_t word = 0; word < sizeof r.image_digest; word += 8) {
    bool set = false;
    for (std::size_t i = word; i < word + 8; ++i) set = set || r.image_digest[i] != 0;
    if (!set) return false;
  }
  return true;
}

// The limits must nest: text within transcript within total, at most 1 GiB, with a chunk of 1 byte
// to 1 MiB that also fits the total. The chunk limit becomes the sink's part limit, so zero would
// refuse every part with content.
bool limitsValid(const CheckpointExportLimits& l) noexcept {
  return l.totalBytes >= 1 && l.totalBytes <= (1ull << 30) && l.transcriptBytes != 0 && l.textBytes != 0 &&
         l.maxItems != 0 && l.maxBlocks != 0 && l.totalBytes >= l.transcriptBytes &&
         l.transcriptBytes >= l.textBytes && l.chunkBytes >= 1 && l.chunkBytes <= (1ull << 20) &&
         l.chunkBytes <= l.totalBytes;
}

// The failure class of an engine status, given the sink's state.
std::uint8_t failureClassOf(AbiStatus status, std::uint8_t sinkState, bool& poison) noexcept {
  // Poison is the default, cleared only for the outcomes listed as leaving the session usable.
  // Status 22 with a cancelled sink gives 6 without poison; the same status with sink state 3
  // falls through to 9 with poison, as does status 0 when the sink has refused a part.
  poison = true;
  if (sinkState == 0) {
    switch (status) {
      case 1: poison = false; return 0;
      case 2: return 1;
      case 3: poison = false; return 3;
      case 6: return 5;
      case 7: return 4;
      case 10: poison = false; return 2;
      default: break;
    }
  }
  if (status == kCheckpointIoFailed && (sinkState == 1 || sinkState == 2)) {
    poison = false;
    return sinkState == 1 ? 6 : 7;
  }
  return 9;
}

// The failure class of a failed describeSession: the classes its statuses share with the
// export's (out of memory, resource limit, busy, engine error, invalid state), else 8.
std::uint8_t describeFailureClass(AbiStatus status) noexcept {
  switch (status) {
    case 2: return 1;
    case 10: return 2;
    case 3: return 3;
    case 7: return 4;
    case 6: return 5;
    default: return 8;
  }
}

}  // namespace

// On success the caller owns two descriptors and the file on disk, and gives them up through
// releaseCheckpointTemp. Each failure after the folder is opened closes it before returning.
std::expected<CheckpointTempFile, Error> openCheckpointTempFile(IoInterface io, int storeRoot, std::uint64_t taskId,
                                                                std::uint64_t cap) noexcept {
  if (taskId == 0 || cap == 0) return std::unexpected(Error::InvalidIdentity);
  CheckpointTempFile file;
  file.io = io;
  file.cap = cap;
  char folderName[24];
  // The result is used unchecked because 24 bytes hold the longest 64-bit decimal, which has 20
  // digits.
  const std::size_t folderLength = *formatDecimalU64(folderName, sizeof folderName, taskId);
  const Text folderText(folderName, folderLength);
  PlatformError e = io.operations->createDirectoryAt(io.context, storeRoot, folderText);
  // A folder that exists already is the normal case after a task's first checkpoint.
  if (failed(e) && e != PlatformError::AlreadyExists) return std::unexpected(Error::DirectoryUnavailable);
  if (failed(io.operations->openDirectoryNoFollowAt(io.context, storeRoot, folderText, &file.folder))) {
    return std::unexpected(Error::DirectoryUnavailable);
  }
  std::uint8_t random[8];
  if (failed(io.operations->randomBytes(io.context, random, sizeof random))) {
    closeFd(io, file.folder);
    return std::unexpected(Error::WriteFailed);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  char hex[16];
  // Two digits for each byte, high half first: 0xAF becomes "af", and 8 random bytes fill the 16
  // characters.
  for (std::size_t i = 0; i < 8; ++i) {
    hex[2 * i] = kHex[random[i] >> 4];
    hex[2 * i + 1] = kHex[random[i] & 15];
  }
  (void)checkpointTempName(hex, file.name, sizeof file.name);
  // Exclusive creation makes a name collision an error instead of a write into another export's
  // file.
  e = io.operations->openAt(io.context, file.folder, Text(file.name, sizeof file.name),
                            ui::kIoRead | ui::kIoWrite | ui::kIoCreate | ui::kIoExclusive | kIoNoFollow, &file.fd);
  if (failed(e)) {
    closeFd(io, file.folder);
    return std::unexpected(Error::WriteFailed);
  }
  file.present = true;
  return file;
}

// Returns 0 when written, 1 when cancelled, 2 when the write failed, 3 when the file is not open
// or the part would pass the cap. The sink maps these codes to its states.
std::uint8_t appendCheckpointTempFile(CheckpointTempFile* file, const std::uint8_t* bytes, std::uint64_t length) noexcept {
  if (file == nullptr || file->fd < 0) return 3;
  if (file->cancel != nullptr && file->cancel->load(std::memory_order_acquire) != 0) return 1;
  // Compared by subtraction so that a huge length cannot overflow a sum. With cap 10 and 8
  // written, a part of 3 is refused (10 - 3 < 8) and a part of 2 fits exactly.
  if (file->cap < length || file->cap - length < file->written) return 3;
  if (length != 0 &&
      failed(writeAllAt(file->io, file->fd, Text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)),
                        file->written))) {
    return 2;
  }
  // Moves only after a whole part is written, as it is both the offset of the next part and the
  // size the commit checks.
  file->written += length;
  return 0;
}

// Can be called after success, failure or an earlier release. The folder is closed last because
// the delete goes through it; after a commit's rename, present is false and only descriptors are
// left to close.
void releaseCheckpointTemp(CheckpointTempFile& file) noexcept {
  if (file.io.operations == nullptr) return;
  closeFd(file.io, file.fd);
  if (file.present && file.folder >= 0) (void)file.io.operations->deleteAt(file.io.context, file.folder, Text(file.name, sizeof file.name));
  file.present = false;
  closeFd(file.io, file.folder);
}

// Returns 0 or an error number. It does not delete the temporary file on failure; that stays with
// releaseCheckpointTemp.
std::uint16_t commitCheckpointFile(CheckpointTempFile& file, std::uint64_t generation,
                                   const std::array<std::uint8_t, 32>& digest, std::uint64_t size) noexcept {
  if (file.fd < 0 || !file.present || file.written != size) return errorNumber(Error::InvalidIdentity);
  char name[kCheckpointNameCapacity];
  const auto nameLength = checkpointFileName(generation, digest.data(), name, sizeof name);
  if (!nameLength) return errorNumber(nameLength.error());
  const Text finalName(name, *nameLength);
  const IoInterface io = file.io;
  // A name taken already is answered before anything is flushed; the rename below refuses it too,
  // for a file that appears in between. A look-up that cannot tell is a failed write.
  EntryKind kind = EntryKind::other;
  std::uint64_t existingSize = 0;
  const PlatformError existing = io.operations->statAt(io.context, file.folder, finalName, &kind, &existingSize);
  if (existing == PlatformError::Success) return errorNumber(Error::BlobAlreadyExists);
  if (existing != PlatformError::FileNotFound) return errorNumber(Error::WriteFailed);
  // The content is synced before the rename, so the final name does not appear ahead of the data
  // it stands for.
  if (failed(io.operations->fsync(io.context, file.fd))) return errorNumber(Error::WriteFailed);
  // A close that reports an error may have lost what the sync promised: the image is not committed.
  const PlatformError closed = io.operations->close(io.context, file.fd);
  // Cleared even when the close failed, so that the release does not close the same number again.
  file.fd = -1;
  if (failed(closed)) return errorNumber(Error::WriteFailed);
  // Never over an existing file: the rename itself refuses one.
  const PlatformError renamed =
      io.operations->renameNoReplaceAt(io.context, file.folder, Text(file.name, sizeof file.name), finalName);
  if (renamed == PlatformError::AlreadyExists) return errorNumber(Error::BlobAlreadyExists);
  if (failed(renamed)) return errorNumber(Error::WriteFailed);
  // The temporary name is gone from here on, so a release must not try to delete it.
  file.present = false;
  // The image already has its final name, but the rename may not survive a crash. The caller gets
  // an unknown outcome, not a failed write, and the file stays.
  if (failed(io.operations->fsync(io.context, file.folder))) return errorNumber(Error::PersistenceOutcomeUnknown);
  return 0;
}

// Reserves the idle slot under its lock, runs the engine without the lock, then settles the slot
// under it again. A refusal before the reservation sets out.error; a failure after it sets
// out.failed with a class. The file is left uncommitted either way.
SessionCheckpointExport exportSessionCheckpoint(TaskSessionSlot& slot, const CheckpointExportLimits& limits,
                                                CheckpointTempFile& file, std::uint64_t lastRunId,
                                                std::uint64_t lastCompactId, std::string_view model) noexcept {
  SessionCheckpointExport out;
  // The 256-byte bound also protects the copy of the model into the result at the end.
  if (!limitsValid(limits) || model.empty() || model.size() > 256 || !platform::json::isValidUtf8(model)) {
    out.error = errorNumber(Error::InvalidLimits);
    return out;
  }
  SessionHost& host = *slot.host;
  lockTaskSessionSlot(slot);
  // The order of the tests picks the error: states 8 and 9 must be caught as closing before the
  // test for 7 and above reports poison. A slot in state 6 is already exporting and reads as not
  // idle.
  if (host.closing.load(std::memory_order_acquire) != 0) {
    out.error = errorNumber(Error::RuntimeShuttingDown);
  } else if (slot.state == 8 || slot.state == 9 || slot.sessionHandle == nullptr) {
    out.error = errorNumber(Error::SessionClosing);
  } else if (slot.state >= 7) {
    out.error = errorNumber(Error::SessionPoisoned);
  } else if (slot.state != 0 || !slot.runDone || slot.operationActive || !slot.compactionDone) {
    out.error = errorNumber(Error::SessionNotIdle);
  } else {
    // The export counts as a reference on the slot until it ends, so a close of the slot waits
    // for it before the engine session is destroyed, whoever the caller is.
    slot.state = kStateExporting;
    ++slot.references;
  }
  unlockTaskSessionSlot(slot);
  if (out.error != 0) return out;

  const DuvadAvazAbi* abi = host.abi;
  StreamSink sink;
  sink.file = &file;
  sink.total = limits.totalBytes;
  sink.partLimit = limits.chunkBytes;
  CheckpointLimitsV1 engineLimits = engineCheckpointLimits(limits);
  CheckpointSinkV1 engineSink{};
  engineSink.struct_size = sizeof(CheckpointSinkV1);
  engineSink.user_data = &sink;
  engineSink.write = &sinkWrite;
  CheckpointExportConfigV1 config{};
  config.struct_size = sizeof(CheckpointExportConfigV1);
  config.limits = &engineLimits;
  config.sink = &engineSink;
  CheckpointExportResultV1 result{};
  result.struct_size = sizeof(CheckpointExportResultV1);
  AbiBuffer error{};
  const AbiStatus status = abi->settings->exportCheckpoint(slot.sessionHandle, &config, &result, &error);
  releaseEngineBuffer(abi, error);

  bool poison = false;
  // A refusal by the sink fails the export even if the engine reports success, because the file
  // then lacks a part.
  if (status != 0 || sink.state != 0) {
    out.failed = true;
    out.failureClass = failureClassOf(status, sink.state, poison);
  } else {
    out.digest = sink.hash.digest();
    out.generation = result.checkpoint_generation;
    out.bytes = sink.bytes;
    out.parts = sink.parts;
    // The engine's figures must equal what the sink accepted: a result claiming 3 write calls when
    // 2 parts arrived is a contract failure and poisons the session.
    if (result.struct_size != sizeof(CheckpointExportResultV1) || result.reserved0 != 0 ||
        result.checkpoint_generation == 0 || !identityWordsSet(result) || result.image_bytes != sink.bytes ||
        result.write_calls != sink.parts || result.image_bytes > limits.totalBytes) {
      out.failed = true;
      out.failureClass = 9;
      poison = true;
    }
  }
  if (!out.failed) {
    // The secrets a model or tool echoed leave the image before it is committed.
    auto masked = maskCheckpointImageFile(file.io, file.fd, sink.bytes);
    if (!masked) {
      out.failed = true;
      // Poison stays false: the failure concerns the file, and the engine session can be used
      // again.
      out.failureClass = masked.error() == Error::OutOfMemory ? 1 : 7;
    } else if (*masked) {
      // Masking changed the file, so the hash taken while streaming no longer matches it and the
      // new digest replaces it.
      out.digest = **masked;
    }
  }
  if (!out.failed) {
    AbiBuffer json{};
    AbiBuffer describeError{};
    const AbiStatus described = abi->settings->describeSession(slot.sessionHandle, &json, &describeError);
    releaseEngineBuffer(abi, describeError);
    if (described != 0 || (json.bytes == nullptr && json.length != 0)) {
      if (json.bytes != nullptr) releaseEngineBuffer(abi, json);
      out.failed = true;
      out.describeFailed = true;
      out.failureClass = describeFailureClass(described);
      poison = true;
    } else {
      auto description = readSessionDescription(
          host.allocator, std::string_view(reinterpret_cast<const char*>(json.bytes), json.length));
      releaseEngineBuffer(abi, json);
      if (!description) {
        out.failed = true;
        out.describeFailed = true;
        // A description past the reader's bounds is a resource limit, as the engine's own is.
        out.failureClass = description.error() == Error::OutOfMemory     ? 1
                           : description.error() == Error::ResourceLimit ? 2
                                                                         : 8;
        poison = true;
      } else if (description->checkpointGeneration != out.generation || description->lastRunId != lastRunId ||
                 description->lastCompactId != lastCompactId || description->model.view() != model ||
                 description->sessionId.view().empty() || description->sessionId.view().size() > 64) {
        out.failed = true;
        out.failureClass = 9;
        poison = true;
      } else {
        out.policyGeneration = description->policyGeneration;
        out.permissionMode = description->permissionMode;
        const std::string_view id = description->sessionId.view();
        std::memcpy(out.sessionId, id.data(), id.size());
        out.sessionIdLength = id.size();
        std::memcpy(out.model, model.data(), model.size());
        out.modelLength = model.size();
      }
    }
  }
  out.poisoned = out.failed && poison;

  lockTaskSessionSlot(slot);
  // A slot that went to state 8 or 9 during the export keeps that state; poison must not overwrite
  // a close under way.
  if (out.poisoned && slot.state != 8 && slot.state != 9) {
    slot.state = 7;
    if (out.failureClass == 9) slot.poisoned = true;
  }
  // Only the export's own state returns to idle, so a poisoned or closing slot is left as it is.
  if (slot.state == kStateExporting) slot.state = 0;
  --slot.references;
  // Waiters are woken after the reference is dropped and while the lock is held, so they see the
  // settled state and count together.
  notifyTaskSessionWaiters(slot);
  unlockTaskSessionSlot(slot);
  return out;
}

}  // namespace app
