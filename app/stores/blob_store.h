// The file layer of the file-change blob store: one immutable, content-addressed file per
// recorded diff, "<task id>/<run generation>-<change order>-<64 hex digest>.diff" inside the
// "file-change-blobs" folder, with ".file-change.<16 hex>.tmp" for a blob being written.
//
// readVerifiedFileChangeBlob reads a blob back and proves it is the one its identity names
// (size, SHA-256, UTF-8). Pure file work through the store I/O interface; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"

namespace app {

inline constexpr std::size_t kBlobNameCapacity = 160;
inline constexpr std::size_t kBlobTempNameCapacity = 64;

// What names one stored diff.
struct FileChangeBlobIdentity {
  std::uint64_t taskId = 0;
  std::uint64_t runGeneration = 0;
  std::uint64_t changeOrder = 0;
  std::uint64_t byteSize = 0;
  std::array<std::uint8_t, 32> digest{};
};

// "<run generation>-<change order>-<digest>.diff" into out (capacity bytes); its length, or
// InvalidIdentity when it does not fit.
[[nodiscard]] std::expected<std::size_t, Error> fileChangeBlobName(const FileChangeBlobIdentity& identity, char* out,
                                                                   std::size_t capacity);

// 8 bytes as 16 lowercase hexadecimal characters, high nibble first.
void hexEncode8(char out[16], const std::uint8_t bytes[8]) noexcept;

// ".file-change.<16 hex>.tmp" (33 bytes) into out; NoSpaceLeft when it does not fit.
[[nodiscard]] std::expected<std::size_t, Error> fileChangeTempName(const char hex[16], char* out,
                                                                   std::size_t capacity);

// A text owned by the allocator it was read with: free with allocator.free(bytes, length).
struct BlobText {
  std::uint8_t* bytes = nullptr;
  std::size_t length = 0;
};

// The blob's bytes after checking every promise of its name. Errors: InvalidIdentity (a field 0
// or the size above limit), BlobMissing (no task folder or no file), DirectoryUnavailable (the
// task folder cannot be opened otherwise), BlobMismatch (size or digest differ),
// UnsupportedContent (not UTF-8), OutOfMemory, ReadFailed (any other I/O failure).
[[nodiscard]] std::expected<BlobText, Error> readVerifiedFileChangeBlob(IoInterface io, int storeFolder,
                                                                        const StateAllocator& allocator,
                                                                        const FileChangeBlobIdentity& identity,
                                                                        std::uint64_t limit);

// Opens the named file for reading and writing, flushes it to disk and closes it; true at once
// for an empty name, false when the open or the flush fails.
[[nodiscard]] bool syncNamedFile(IoInterface io, int folder, Text name);

// What a write stored: the identity of the blob, set only when stored.
struct BlobWriteResult {
  bool stored = false;
  FileChangeBlobIdentity identity;
};

// The write job's file work: checks the request again (ids not 0, 1 to limit bytes, UTF-8),
// hashes the text and stores it as "<task id>/<name>", creating the task folder. A new blob goes
// through an exclusively created temporary, written, flushed and renamed into place without
// replacing anything; when the name exists already (found first, or by the rename) that blob is
// read back and verified instead, and never touched. A temporary that was created is deleted on
// every failure. `scratch` holds the read-back copy for the moment of the check.
[[nodiscard]] BlobWriteResult storeFileChangeBlob(IoInterface io, int storeFolder, const StateAllocator& scratch,
                                                  std::uint64_t taskId, std::uint64_t runGeneration,
                                                  std::uint64_t changeOrder, const std::uint8_t* bytes,
                                                  std::size_t length, std::uint64_t limit);

}  // namespace app
