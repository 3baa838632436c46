// The session blob store: contents too large for a journal record live as files in the "blobs"
// folder beside the journal, one per distinct content, named by the first 16 bytes of its
// SHA-256 digest in 32 lowercase hexadecimal characters. A record carries only the reference
// (hash and length).
//
// writeSessionBlob writes a blob under a random ".partial" name, then renames it into place, so
// a reader sees a blob whole or not at all; a blob already stored with the same bytes is not
// written again, and a rename that loses to another writer of the same bytes counts as success.
// loadSessionBlob reads one back and checks its digest. Blobs are never deleted. Files are made
// 0600 and the folder 0700: recorded contents may hold what the user typed or fetched.
//
// All file work goes through the directory's IoInterface; the caller's thread (the UI thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "ui/runtime/host_descriptor.h"
#include "ui/runtime/io_interface.h"

namespace ui {

inline constexpr std::size_t kMaxBlobDirectoryBytes = 1'024;
inline constexpr std::uint64_t kMaxSessionBlobBytes = 16'777'216;
inline constexpr std::size_t kBlobHashBytes = 16;
inline constexpr std::size_t kBlobPathCapacity = 1'072;
inline constexpr std::size_t kBlobPartialPathCapacity = 1'104;

struct BlobRef {
  std::uint8_t hash[kBlobHashBytes];
  std::uint64_t length;
};

struct BlobDirectory {
  IoInterface io;
  ExtensionHook blobHook;  // the plan executor (blob_plan.h); set: it takes the store's decisions
  std::uint64_t pathLength;
  char path[kMaxBlobDirectoryBytes];
  Text pathText() const noexcept { return Text(path, pathLength); }
};

// The journal path up to its last "/" ("." without one) and "/blobs"; nothing when the result is
// empty or longer than 1,024 bytes, or memory runs out. Creates nothing on disk.
std::unique_ptr<BlobDirectory> openBlobDirectory(IoInterface io, Text journalPath, ExtensionHook blobHook) noexcept;

// The 32 lowercase hexadecimal characters of a reference hash, high nibble first.
void hexEncodeBlobDigest(char (&out)[2 * kBlobHashBytes], const std::uint8_t (&hash)[kBlobHashBytes]) noexcept;
// The reference hash of some bytes: the first 16 bytes of their SHA-256 digest.
void blobHashOf(std::uint8_t (&out)[kBlobHashBytes], const void* bytes, std::size_t length) noexcept;

// directory "/" name; NoSpaceLeft when it does not fit.
PlatformError blobPath(char (&buffer)[kBlobPathCapacity], Text directory, Text name, Text* out) noexcept;
// directory "/" name "." 16 hexadecimal digits of random ".partial".
PlatformError blobPartialPath(char (&buffer)[kBlobPartialPathCapacity], Text directory, Text name,
                              std::uint64_t random, Text* out) noexcept;

// Stores the bytes under their hash: BlobOverBudget above 16 MiB (nothing touched), BlobIoFailed
// for any file failure (a partial file that was made is removed).
PlatformError writeSessionBlob(const BlobDirectory& directory, const std::uint8_t (&hash)[kBlobHashBytes],
                               const void* bytes, std::size_t length) noexcept;

// What a stored blob file holds compared with some bytes (read in 4,096-byte chunks).
enum class StoredBlobProbe : std::uint8_t { absent = 0, identical = 1, different = 2 };
StoredBlobProbe probeStoredBlob(const BlobDirectory& directory, Text path, const void* bytes, std::size_t length) noexcept;
// The same with the directory's plan executor deciding after each chunk (blob_plan.h step 3):
// a continue position not after the current one or past the length ends the process with
// "invalid blob probe position", an action other than 6, 7 or 8 with "invalid blob probe action".
StoredBlobProbe probeStoredBlobByPlan(const BlobDirectory& directory, Text path, const void* bytes,
                                      std::size_t length) noexcept;
// Renames the partial file over the final path; on failure, success only when the final file now
// holds these bytes (another writer was first). The partial file is removed either way.
PlatformError publishPartialBlob(const BlobDirectory& directory, Text partialPath, Text finalPath, const void* bytes,
                                 std::size_t length) noexcept;

// Reads a blob into the buffer (the replay reader passes its recorded length + 1, so a longer
// file shows itself): BlobMissing (no file), BlobOverBudget (more than capacity), BlobCorrupt
// (digest differs), BlobIoFailed (read error or unformable path). *read is the length read.
PlatformError loadSessionBlob(const BlobDirectory& directory, const std::uint8_t (&hash)[kBlobHashBytes],
                              std::uint8_t* buffer, std::size_t capacity, std::size_t* read) noexcept;

}  // namespace ui
