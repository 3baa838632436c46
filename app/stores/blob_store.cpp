/*
 * Stores each diff as a file in a folder named by its task id, under a name built from run
 * generation, change order and SHA-256 digest. A write checks and hashes the bytes, then either
 * verifies a file already under that name or writes a temporary, flushes it and renames it into
 * place. A read goes from identity to path and returns the bytes only when size, digest and UTF-8
 * all check out. Writes reuse that read to decide whether an existing file counts as stored.
 */
#include "app/stores/blob_store.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "app/stores/history_vocabulary.h"
#include "platform/crypto/sha256.h"

namespace app {
namespace {

// Closes a descriptor on every way out.
struct Descriptor {
  IoInterface io;
  // Below 0 means there is nothing to close. Code that closes fd itself must set it back to -1, or
  // the destructor closes the number again, by then perhaps another file's.
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) (void)io.operations->close(io.context, fd);
  }
};

// The decimal text of a task id, the task folder's name.
std::size_t decimal(std::uint64_t value, char out[24]) {
  // The largest 64-bit value has 20 digits, so 24 characters suffice and the conversion can't
  // fail. No terminator is written; callers use the returned length.
  const auto end = std::to_chars(out, out + 24, value).ptr;
  return static_cast<std::size_t>(end - out);
}

}  // namespace

std::expected<std::size_t, Error> fileChangeBlobName(const FileChangeBlobIdentity& identity, char* out,
                                                     std::size_t capacity) {
  // Generation 7, order 1 gives 7-1-, 64 hex digits and .diff, 73 characters; the longest possible
  // name has 111. Building it locally leaves out untouched when capacity is too small.
  char name[kBlobNameCapacity];
  std::size_t n = decimal(identity.runGeneration, name);
  name[n++] = '-';
  n += decimal(identity.changeOrder, name + n);
  name[n++] = '-';
  hexEncodeDigest(name + n, identity.digest.data());
  n += 64;
  std::memcpy(name + n, ".diff", 5);
  n += 5;
  if (n > capacity) return std::unexpected(Error::InvalidIdentity);
  std::memcpy(out, name, n);
  return n;
}

void hexEncode8(char out[16], const std::uint8_t bytes[8]) noexcept {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    // High half first: byte 0xa3 becomes a, then 3. The 16 characters have no terminator.
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
}

std::expected<std::size_t, Error> fileChangeTempName(const char hex[16], char* out, std::size_t capacity) {
  constexpr std::string_view kPrefix = ".file-change.", kSuffix = ".tmp";
  // 13 + 16 + 4 = 33 characters, again without a terminator.
  const std::size_t n = kPrefix.size() + 16 + kSuffix.size();
  if (n > capacity) return std::unexpected(Error::NoSpaceLeft);
  std::memcpy(out, kPrefix.data(), kPrefix.size());
  std::memcpy(out + kPrefix.size(), hex, 16);
  std::memcpy(out + kPrefix.size() + 16, kSuffix.data(), kSuffix.size());
  return n;
}

std::expected<BlobText, Error> readVerifiedFileChangeBlob(IoInterface io, int storeFolder,
                                                          const StateAllocator& allocator,
                                                          const FileChangeBlobIdentity& identity,
                                                          std::uint64_t limit) {
  // Checked before any file access. The limit also bounds the buffer allocated below, because the
  // file's size must equal byteSize.
  if (identity.taskId == 0 || identity.runGeneration == 0 || identity.changeOrder == 0 || identity.byteSize == 0 ||
      identity.byteSize > limit)
    return std::unexpected(Error::InvalidIdentity);

  char folderName[24];
  const std::size_t folderLength = decimal(identity.taskId, folderName);
  Descriptor folder{io};
  const PlatformError opened =
      io.operations->openDirectoryAt(io.context, storeFolder, Text(folderName, folderLength), &folder.fd);
  // Only a folder or file that isn't there counts as missing. Other open errors stay separate, so
  // a blob that may still exist is not reported as gone.
  if (opened == PlatformError::FileNotFound) return std::unexpected(Error::BlobMissing);
  if (ui::failed(opened)) return std::unexpected(Error::DirectoryUnavailable);

  char name[kBlobNameCapacity];
  const auto nameLength = fileChangeBlobName(identity, name, sizeof name);
  if (!nameLength) return std::unexpected(nameLength.error());
  Descriptor file{io};
  const PlatformError fileOpened =
      io.operations->openAt(io.context, folder.fd, Text(name, *nameLength), ui::kIoRead, &file.fd);
  if (fileOpened == PlatformError::FileNotFound) return std::unexpected(Error::BlobMissing);
  if (ui::failed(fileOpened)) return std::unexpected(Error::ReadFailed);
  std::uint64_t size = 0;
  if (ui::failed(io.operations->size(io.context, file.fd, &size))) return std::unexpected(Error::ReadFailed);
  // Comparing sizes first rejects a cut or grown file without allocating or hashing.
  if (size != identity.byteSize) return std::unexpected(Error::BlobMismatch);

  const auto length = static_cast<std::size_t>(size);
  auto* bytes = static_cast<std::uint8_t*>(allocator.allocate(length));
  if (bytes == nullptr) return std::unexpected(Error::OutOfMemory);
  // Error returns after the allocation go through here so the buffer is freed. On success it
  // passes to the caller, who frees it with the same allocator and length.
  auto fail = [&](Error e) -> std::expected<BlobText, Error> {
    allocator.free(bytes, length);
    return std::unexpected(e);
  };
  if (ui::failed(readAllAt(io, file.fd, bytes, length, 0))) return fail(Error::ReadFailed);
  const auto digest = platform::crypto::sha256(std::span<const std::uint8_t>(bytes, length));
  // Catches changed content of the right size, which the size check lets through.
  if (std::memcmp(digest.data(), identity.digest.data(), 32) != 0) return fail(Error::BlobMismatch);
  if (!isValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes), length)))
    return fail(Error::UnsupportedContent);
  return BlobText{bytes, length};
}

bool syncNamedFile(IoInterface io, int folder, Text name) {
  // An empty name means there is nothing to flush, and counts as success.
  if (name.size == 0) return true;
  Descriptor file{io};
  if (ui::failed(io.operations->openAt(io.context, folder, name, ui::kIoRead | ui::kIoWrite, &file.fd))) return false;
  return !ui::failed(io.operations->fsync(io.context, file.fd));
}

namespace {

// An existing blob of the name counts as stored only when it is exactly these bytes.
bool existingBlobVerifies(IoInterface io, int storeFolder, const StateAllocator& scratch,
                          const FileChangeBlobIdentity& identity, std::uint64_t limit) {
  const auto text = readVerifiedFileChangeBlob(io, storeFolder, scratch, identity, limit);
  // Any read error ends here, even OutOfMemory, so true means the bytes were really read and
  // matched. The copy exists only for this check and is freed at once.
  if (!text) return false;
  scratch.free(text->bytes, text->length);
  return true;
}

// Writes a fresh temporary and renames it to the blob name; true when the blob name now holds
// these bytes (written here, or found verified when the rename met an existing name).
bool writeNewBlob(IoInterface io, int storeFolder, int taskFolder, const StateAllocator& scratch,
                  const FileChangeBlobIdentity& identity, Text blobName, const std::uint8_t* bytes,
                  std::size_t length, std::uint64_t limit) {
  // A random name keeps concurrent writers in one task folder off each other's temporaries. Should
  // two names still collide, the exclusive create fails instead of overwriting.
  std::uint8_t random[8];
  if (ui::failed(io.operations->randomBytes(io.context, random, sizeof random))) return false;
  char hex[16];
  hexEncode8(hex, random);
  char temp[kBlobTempNameCapacity];
  const auto tempLength = fileChangeTempName(hex, temp, sizeof temp);
  if (!tempLength) return false;
  const Text tempName(temp, *tempLength);
  {
    Descriptor file{io};
    if (ui::failed(io.operations->openAt(io.context, taskFolder, tempName, ui::kIoWrite | ui::kIoCreate | ui::kIoExclusive,
                                         &file.fd)))
      return false;
    // The bytes are flushed before the rename, so the blob name does not appear ahead of its
    // content. A short write skips the flush.
    const bool written =
        !ui::failed(writeAllAt(io, file.fd, Text(reinterpret_cast<const char*>(bytes), length), 0)) &&
        !ui::failed(io.operations->fsync(io.context, file.fd));
    // Closed by hand because the destructor would discard the result, and a failed close is
    // treated here like a failed write.
    const PlatformError closed = io.operations->close(io.context, file.fd);
    file.fd = -1;
    if (!written || ui::failed(closed)) {
      (void)io.operations->deleteAt(io.context, taskFolder, tempName);
      return false;
    }
  }
  // The rename refuses to replace, so a file already under the blob name is kept and no reader
  // sees it swapped.
  const PlatformError renamed = io.operations->renameNoReplaceAt(io.context, taskFolder, tempName, blobName);
  if (renamed == PlatformError::AlreadyExists) {
    // Another write of the same identity got there first: keep its file, check it.
    (void)io.operations->deleteAt(io.context, taskFolder, tempName);
    return existingBlobVerifies(io, storeFolder, scratch, identity, limit);
  }
  if (ui::failed(renamed)) {
    (void)io.operations->deleteAt(io.context, taskFolder, tempName);
    return false;
  }
  // Flush under the final name, so the entry of the rename is on disk with the bytes.
  return syncNamedFile(io, taskFolder, blobName);
}

}  // namespace

BlobWriteResult storeFileChangeBlob(IoInterface io, int storeFolder, const StateAllocator& scratch,
                                    std::uint64_t taskId, std::uint64_t runGeneration, std::uint64_t changeOrder,
                                    const std::uint8_t* bytes, std::size_t length, std::uint64_t limit) {
  BlobWriteResult result;
  // The same limits the read applies, so a blob accepted here is not refused later for its
  // identity under the same limit. The cheap tests run first, and bytes over the limit are not
  // scanned for UTF-8.
  if (taskId == 0 || runGeneration == 0 || changeOrder == 0 || length == 0 || length > limit ||
      !isValidUtf8(std::string_view(reinterpret_cast<const char*>(bytes), length)))
    return result;
  FileChangeBlobIdentity identity;
  identity.taskId = taskId;
  identity.runGeneration = runGeneration;
  identity.changeOrder = changeOrder;
  identity.byteSize = length;
  const auto digest = platform::crypto::sha256(std::span<const std::uint8_t>(bytes, length));
  std::memcpy(identity.digest.data(), digest.data(), 32);

  char folderName[24];
  const Text folderText(folderName, decimal(taskId, folderName));
  Descriptor taskFolder{io};
  PlatformError opened = io.operations->openDirectoryAt(io.context, storeFolder, folderText, &taskFolder.fd);
  if (opened == PlatformError::FileNotFound) {
    const PlatformError created = io.operations->createDirectoryAt(io.context, storeFolder, folderText);
    // AlreadyExists means the folder appeared after the failed open, which is as good as creating
    // it. The second open then supplies the descriptor in both cases.
    if (ui::failed(created) && created != PlatformError::AlreadyExists) return result;
    opened = io.operations->openDirectoryAt(io.context, storeFolder, folderText, &taskFolder.fd);
  }
  if (ui::failed(opened)) return result;

  char name[kBlobNameCapacity];
  const auto nameLength = fileChangeBlobName(identity, name, sizeof name);
  if (!nameLength) return result;
  const Text blobName(name, *nameLength);

  bool stored = false;
  // This open only tests whether the name exists. It is closed before the verification, which
  // opens the file again by its identity.
  Descriptor existing{io};
  const PlatformError found = io.operations->openAt(io.context, taskFolder.fd, blobName, ui::kIoRead, &existing.fd);
  if (!ui::failed(found)) {
    (void)io.operations->close(io.context, existing.fd);
    existing.fd = -1;
    // A file that fails verification is left as it is, and the write reports not stored.
    stored = existingBlobVerifies(io, storeFolder, scratch, identity, limit);
  } else if (found == PlatformError::FileNotFound) {
    stored = writeNewBlob(io, storeFolder, taskFolder.fd, scratch, identity, blobName, bytes, length, limit);
  }
  // The identity is filled in only on success; otherwise the result goes back as it was
  // constructed.
  if (stored) {
    result.stored = true;
    result.identity = identity;
  }
  return result;
}

}  // namespace app
