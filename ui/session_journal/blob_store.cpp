/*
 * Stores blobs as files named by their content hash and reads them back with a digest check. A
 * write passes admission, forms the final path, probes what is there, and stops if the bytes are
 * already in place. Otherwise it makes the folder, fills an exclusively created partial file and
 * renames it. With a hook set in the BlobDirectory, the ByPlan functions follow the same order but
 * ask the executor for admission, names, paths and probe verdicts, while file work and the final
 * digest check stay here.
 */
#include "ui/session_journal/blob_store.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/crypto/sha256.h"
#include "ui/runtime/panic.h"
#include "ui/session_journal/blob_plan.h"

namespace ui {
namespace {

// Also sent to the executor as the chunk size. A read shorter than this marks the end of the file,
// so buffer and reported size must stay equal.
constexpr std::size_t kProbeChunkBytes = 4'096;
constexpr char kHexDigits[] = "0123456789abcdef";

// Closes the descriptor on every way out.
struct OpenFile {
  IoInterface io;
  int fd = -1;
  ~OpenFile() {
    if (fd >= 0) io.operations->close(io.context, fd);
  }
};

// Fills up to capacity bytes from offset by positional reads until full or a read gives 0.
PlatformError readFull(IoInterface io, int fd, std::uint8_t* buffer, std::size_t capacity, std::uint64_t offset,
                       std::size_t* got) noexcept {
  *got = 0;
  // A positional read may return less than asked before the end of the file, and the probe takes a
  // short chunk as the end. Without the loop, an early short read would make a matching file look
  // too short.
  while (*got < capacity) {
    std::size_t n = 0;
    if (failed(io.operations->pread(io.context, fd, buffer + *got, capacity - *got, offset + *got, &n)))
      return PlatformError::IoFailed;
    if (n == 0) break;
    *got += n;
  }
  return PlatformError::Success;
}

// Puts the first random byte in the highest position. The value means nothing when *error is a
// failure, so callers check that first.
std::uint64_t randomValue(IoInterface io, PlatformError* error) noexcept {
  std::uint8_t bytes[8];
  *error = io.operations->randomBytes(io.context, bytes, sizeof bytes);
  std::uint64_t value = 0;
  for (std::uint8_t b : bytes) value = (value << 8) | b;
  return value;
}

}  // namespace

std::unique_ptr<BlobDirectory> openBlobDirectory(IoInterface io, Text journalPath, ExtensionHook blobHook) noexcept {
  std::string_view path = journalPath.view();
  const std::size_t slash = path.rfind('/');
  // "session.journal" has no slash and gives ".", so the result is "./blobs". "/s.j" gives an
  // empty folder and so "/blobs".
  const std::string_view folder = slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
  constexpr std::string_view kSuffix = "/blobs";
  const std::size_t length = folder.size() + kSuffix.size();
  // Tested before the executor is asked: the copies below rely on this bound, so the executor can
  // refuse a path that fits but cannot admit one larger than the array. A folder of 1,018 bytes
  // plus the 6 of "/blobs" is the longest that passes.
  if (length > kMaxBlobDirectoryBytes) return nullptr;
  // The function is noexcept, so a throwing allocation would end the process instead of returning
  // null.
  std::unique_ptr<BlobDirectory> directory(new (std::nothrow) BlobDirectory{});
  if (directory == nullptr) return nullptr;
  if (blobHook != nullptr) {
    // The plan executor decides the path check (its answer, not the length rule).
    BlobPlanState check;
    check.n[0] = length, check.n[1] = kMaxBlobDirectoryBytes;
    BlobPlanResult r;
    runBlobStore(r, blobHook, static_cast<std::uint8_t>(BlobPlanStep::pathCheck), check);
    if (r.action != 0) return nullptr;
  }
  directory->io = io;
  directory->blobHook = blobHook;
  std::memcpy(directory->path, folder.data(), folder.size());
  std::memcpy(directory->path + folder.size(), kSuffix.data(), kSuffix.size());
  // A path of the full 1,024 bytes leaves no room for a terminator, so readers must go by
  // pathLength, as pathText does.
  directory->pathLength = length;
  return directory;
}

// 0x1f becomes "1" then "f". The output is exactly 32 characters and has no terminator.
void hexEncodeBlobDigest(char (&out)[2 * kBlobHashBytes], const std::uint8_t (&hash)[kBlobHashBytes]) noexcept {
  for (std::size_t i = 0; i < kBlobHashBytes; ++i) {
    out[2 * i] = kHexDigits[hash[i] >> 4];
    out[2 * i + 1] = kHexDigits[hash[i] & 0x0F];
  }
}

void blobHashOf(std::uint8_t (&out)[kBlobHashBytes], const void* bytes, std::size_t length) noexcept {
  const auto digest = platform::crypto::sha256(std::string_view(static_cast<const char*>(bytes), length));
  std::memcpy(out, digest.data(), kBlobHashBytes);
}

// The longest folder, a slash and a 32-character name take 1,024 + 1 + 32 = 1,057 bytes, which is
// within the buffer's 1,072.
PlatformError blobPath(char (&buffer)[kBlobPathCapacity], Text directory, Text name, Text* out) noexcept {
  return joinPath(buffer, sizeof buffer, directory, name, out);
}

PlatformError blobPartialPath(char (&buffer)[kBlobPartialPathCapacity], Text directory, Text name,
                              std::uint64_t random, Text* out) noexcept {
  // Exactly the longest name, the dot, 16 digits and ".partial": 32 + 1 + 16 + 8 = 57 bytes. The
  // check on the name's size must come before the copy, or a longer name would overrun it.
  char suffixed[2 * kBlobHashBytes + 1 + 16 + 8];
  if (name.size > 2 * kBlobHashBytes) return PlatformError::NoSpaceLeft;
  std::memcpy(suffixed, name.data, name.size);
  std::size_t at = name.size;
  suffixed[at++] = '.';
  // Goes from the highest four bits down and keeps leading zeros, so the suffix has a fixed width:
  // 0x1f gives 000000000000001f.
  for (int shift = 60; shift >= 0; shift -= 4) suffixed[at++] = kHexDigits[(random >> shift) & 0x0F];
  std::memcpy(suffixed + at, ".partial", 8);
  at += 8;
  return joinPath(buffer, sizeof buffer, directory, Text(suffixed, at), out);
}

// Any failure to open counts as absent and a failed read counts as different, so neither is
// reported as an error. Both lead writeSessionBlob to write the blob anew.
StoredBlobProbe probeStoredBlob(const BlobDirectory& d, Text path, const void* bytes, std::size_t length) noexcept {
  OpenFile file{d.io};
  if (failed(d.io.operations->open(d.io.context, path, kIoRead, &file.fd))) {
    file.fd = -1;
    return StoredBlobProbe::absent;
  }
  const auto* expected = static_cast<const std::uint8_t*>(bytes);
  std::uint8_t chunk[kProbeChunkBytes];
  std::uint64_t total = 0;
  for (;;) {
    std::size_t got = 0;
    if (failed(readFull(d.io, file.fd, chunk, sizeof chunk, total, &got))) return StoredBlobProbe::different;
    // total never exceeds length, so the subtraction cannot wrap. The size test comes first
    // because it keeps memcmp inside the expected bytes: with 5,000 expected and 4,096 matched, a
    // second read of 905 bytes is refused since only 904 remain.
    if (got > length - total || (got != 0 && std::memcmp(chunk, expected + total, got) != 0))
      return StoredBlobProbe::different;
    total += got;
    // A file whose size is a multiple of 4,096 needs one more read, which returns 0 bytes and ends
    // the loop.
    if (got < sizeof chunk) break;
  }
  return total == length ? StoredBlobProbe::identical : StoredBlobProbe::different;
}

PlatformError publishPartialBlob(const BlobDirectory& d, Text partialPath, Text finalPath, const void* bytes,
                                 std::size_t length) noexcept {
  // A successful rename consumes the partial name, so there is nothing left to delete on this
  // path.
  if (!failed(d.io.operations->rename(d.io.context, partialPath, finalPath))) return PlatformError::Success;
  const StoredBlobProbe probe = probeStoredBlob(d, finalPath, bytes, length);
  d.io.operations->deleteFile(d.io.context, partialPath);
  return probe == StoredBlobProbe::identical ? PlatformError::Success : PlatformError::BlobIoFailed;
}

StoredBlobProbe probeStoredBlobByPlan(const BlobDirectory& d, Text path, const void* bytes, std::size_t length) noexcept {
  OpenFile file{d.io};
  if (failed(d.io.operations->open(d.io.context, path, kIoRead, &file.fd))) {
    file.fd = -1;
    BlobPlanResult told;
    // The executor is told that no file was found, but its answer does not change the verdict.
    runBlobStore(told, d.blobHook, static_cast<std::uint8_t>(BlobPlanStep::absent), BlobPlanState{});
    return StoredBlobProbe::absent;
  }
  const auto* expected = static_cast<const std::uint8_t*>(bytes);
  std::uint8_t chunk[kProbeChunkBytes];
  std::uint64_t position = 0;
  for (;;) {
    std::size_t got = 0;
    const bool readable = !failed(readFull(d.io, file.fd, chunk, sizeof chunk, position, &got));
    BlobPlanState step;
    // A failed read is reported as 0 bytes with the flag clear and both spans empty, so bytes from
    // a broken read never reach the executor.
    step.n[0] = length, step.n[1] = position, step.n[2] = readable ? got : 0, step.n[3] = sizeof chunk;
    step.flag = readable ? 1 : 0;
    if (readable) {
      step.a = std::span<const std::uint8_t>(chunk, got);
      // Clamped so that the expected span ends with the caller's bytes. With 2 bytes expected and
      // 3 in the file, a has 3 bytes and b has 2, and the unequal sizes show the file to be
      // longer.
      const std::size_t compared = position < length ? std::min<std::size_t>(got, length - position) : 0;
      step.b = std::span<const std::uint8_t>(expected + std::min<std::uint64_t>(position, length), compared);
    }
    BlobPlanResult r;
    runBlobStore(r, d.blobHook, static_cast<std::uint8_t>(BlobPlanStep::probeChunk), step);
    if (r.action == 6) return StoredBlobProbe::identical;
    if (r.action == 7) return StoredBlobProbe::different;
    if (r.action != 8) frameworkPanic("invalid blob probe action");
    // Each continue must move forward and stay within length. This guarantees that the loop ends
    // and that length - position above cannot wrap. Once position equals length, any further
    // continue ends the process.
    if (r.position <= position || r.position > length) frameworkPanic("invalid blob probe position");
    position = r.position;
  }
}

namespace {

// The blob's final path through the executor's name (step 12) and path (step 11) steps.
PlatformError formPlannedBlobPath(const BlobDirectory& d, const std::uint8_t (&hash)[kBlobHashBytes],
                                  char (&buffer)[kBlobPlanTextBytes], Text* out) noexcept {
  BlobPlanResult r;
  BlobPlanState naming;
  naming.a = std::span<const std::uint8_t>(hash, kBlobHashBytes);
  runBlobStore(r, d.blobHook, static_cast<std::uint8_t>(BlobPlanStep::name), naming);
  if (r.action != 0) return PlatformError::BlobIoFailed;
  // The name is copied out because the path step reuses r for its answer, while its request still
  // refers to the name.
  char name[kBlobPlanTextBytes];
  const std::size_t nameLength = r.textLength;
  std::memcpy(name, r.text, nameLength);
  BlobPlanState pathing;
  pathing.a = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(d.path), d.pathLength);
  pathing.b = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(name), nameLength);
  // flag stays 0, which asks for the final path without the random suffix.
  pathing.n[1] = kBlobPathCapacity;
  runBlobStore(r, d.blobHook, static_cast<std::uint8_t>(BlobPlanStep::path), pathing);
  if (r.action != 0) return PlatformError::BlobIoFailed;
  // *out refers to the caller's buffer rather than to r, so it remains valid after return for as
  // long as that buffer does.
  std::memcpy(buffer, r.text, r.textLength);
  *out = Text(buffer, r.textLength);
  return PlatformError::Success;
}

// The store's steps with a plan executor: its admission, names and paths, its probe.
PlatformError writeSessionBlobByPlan(const BlobDirectory& d, const std::uint8_t (&hash)[kBlobHashBytes],
                                     const void* bytes, std::size_t length) noexcept {
  BlobPlanResult r;
  BlobPlanState admission;
  // The limit is passed along as a number for the executor to weigh; it is not enforced again
  // here.
  admission.n[0] = length, admission.n[1] = kMaxSessionBlobBytes;
  runBlobStore(r, d.blobHook, static_cast<std::uint8_t>(BlobPlanStep::admission), admission);
  if (r.action == 1) return PlatformError::BlobOverBudget;
  BlobPlanState naming;
  naming.a = std::span<const std::uint8_t>(hash, kBlobHashBytes);
  runBlobStore(r, d.blobHook, static_cast<std::uint8_t>(BlobPlanStep::name), naming);
  if (r.action != 0) return PlatformError::BlobIoFailed;
  char name[kBlobPlanTextBytes];
  const std::size_t nameLength = r.textLength;
  std::memcpy(name, r.text, nameLength);
  const auto asBytes = [](const void* p, std::size_t n) {
    return std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(p), n);
  };
  BlobPlanState pathing;
  pathing.a = asBytes(d.path, d.pathLength), pathing.b = asBytes(name, nameLength);
  pathing.n[1] = kBlobPathCapacity;
  runBlobStore(r, d.blobHook, static_cast<std::uint8_t>(BlobPlanStep::path), pathing);
  if (r.action != 0) return PlatformError::BlobIoFailed;
  // Kept apart from r, which is overwritten by the partial path, because the final path is needed
  // again for the rename and the probe after it.
  char finalBuffer[kBlobPlanTextBytes];
  std::memcpy(finalBuffer, r.text, r.textLength);
  const Text finalPath(finalBuffer, r.textLength);
  // Both absent and different carry on to the write; a differing file is replaced by the rename.
  if (probeStoredBlobByPlan(d, finalPath, bytes, length) == StoredBlobProbe::identical) return PlatformError::Success;
  if (failed(d.io.operations->createDirectoryPath(d.io.context, d.pathText()))) return PlatformError::BlobIoFailed;
  PlatformError e;
  const std::uint64_t random = randomValue(d.io, &e);
  if (failed(e)) return PlatformError::BlobIoFailed;
  // The folder and name are still set from the final path, so just the flag, the random value and
  // the larger capacity change.
  pathing.flag = 1, pathing.n[0] = random, pathing.n[1] = kBlobPartialPathCapacity;
  runBlobStore(r, d.blobHook, static_cast<std::uint8_t>(BlobPlanStep::path), pathing);
  if (r.action != 0) return PlatformError::BlobIoFailed;
  char partialBuffer[kBlobPlanTextBytes];
  std::memcpy(partialBuffer, r.text, r.textLength);
  const Text partialPath(partialBuffer, r.textLength);
  int fd = -1;
  // Exclusive creation fails if the partial name is already taken, so another file is never
  // written into. Nothing is deleted on this failure because this call created nothing.
  if (failed(d.io.operations->open(d.io.context, partialPath, kIoWrite | kIoCreate | kIoExclusive, &fd)))
    return PlatformError::BlobIoFailed;
  PlatformError written = writeAllAt(d.io, fd, Text(static_cast<const char*>(bytes), length), 0);
  // A failed close counts as a failed write, since some file systems report write errors only
  // then. An earlier write error is kept.
  if (failed(d.io.operations->close(d.io.context, fd)) && !failed(written)) written = PlatformError::IoFailed;
  if (failed(written)) {
    d.io.operations->deleteFile(d.io.context, partialPath);
    return PlatformError::BlobIoFailed;
  }
  // publishPartialBlobByPlan: the rename, else the plan's probe of what is in place.
  if (!failed(d.io.operations->rename(d.io.context, partialPath, finalPath))) return PlatformError::Success;
  const StoredBlobProbe probe = probeStoredBlobByPlan(d, finalPath, bytes, length);
  d.io.operations->deleteFile(d.io.context, partialPath);
  return probe == StoredBlobProbe::identical ? PlatformError::Success : PlatformError::BlobIoFailed;
}

}  // namespace

// The hash is taken as given and not compared with the bytes. Callers should get it from
// blobHashOf, because a wrong one surfaces later as BlobCorrupt when the blob is loaded.
PlatformError writeSessionBlob(const BlobDirectory& d, const std::uint8_t (&hash)[kBlobHashBytes], const void* bytes,
                               std::size_t length) noexcept {
  if (d.blobHook != nullptr) return writeSessionBlobByPlan(d, hash, bytes, length);
  if (length > kMaxSessionBlobBytes) return PlatformError::BlobOverBudget;
  char name[2 * kBlobHashBytes];
  hexEncodeBlobDigest(name, hash);
  char finalBuffer[kBlobPathCapacity];
  Text finalPath;
  if (failed(blobPath(finalBuffer, d.pathText(), Text(name, sizeof name), &finalPath))) return PlatformError::BlobIoFailed;
  if (probeStoredBlob(d, finalPath, bytes, length) == StoredBlobProbe::identical) return PlatformError::Success;
  // Done after the probe, so storing a blob that is already in place leaves the folder alone.
  if (failed(d.io.operations->createDirectoryPath(d.io.context, d.pathText()))) return PlatformError::BlobIoFailed;
  PlatformError e;
  const std::uint64_t random = randomValue(d.io, &e);
  if (failed(e)) return PlatformError::BlobIoFailed;
  char partialBuffer[kBlobPartialPathCapacity];
  Text partialPath;
  if (failed(blobPartialPath(partialBuffer, d.pathText(), Text(name, sizeof name), random, &partialPath)))
    return PlatformError::BlobIoFailed;
  int fd = -1;
  if (failed(d.io.operations->open(d.io.context, partialPath, kIoWrite | kIoCreate | kIoExclusive, &fd)))
    return PlatformError::BlobIoFailed;
  PlatformError written = writeAllAt(d.io, fd, Text(static_cast<const char*>(bytes), length), 0);
  if (failed(d.io.operations->close(d.io.context, fd)) && !failed(written)) written = PlatformError::IoFailed;
  // The rename must not be reached after a failed write, or an incomplete file would appear under
  // the final name.
  if (failed(written)) {
    d.io.operations->deleteFile(d.io.context, partialPath);
    return PlatformError::BlobIoFailed;
  }
  return publishPartialBlob(d, partialPath, finalPath, bytes, length);
}

PlatformError loadSessionBlob(const BlobDirectory& d, const std::uint8_t (&hash)[kBlobHashBytes],
                              std::uint8_t* buffer, std::size_t capacity, std::size_t* read) noexcept {
  *read = 0;
  // Sized for the executor's text. The built-in branch still limits itself to kBlobPathCapacity,
  // and calls joinPath directly because blobPath accepts just an array of that exact size.
  char pathBuffer[kBlobPlanTextBytes];
  Text path;
  if (d.blobHook != nullptr) {
    // The plan executor forms the name and the path; reading and checking stay the store's.
    if (failed(formPlannedBlobPath(d, hash, pathBuffer, &path))) return PlatformError::BlobIoFailed;
  } else {
    char name[2 * kBlobHashBytes];
    hexEncodeBlobDigest(name, hash);
    if (failed(joinPath(pathBuffer, kBlobPathCapacity, d.pathText(), Text(name, sizeof name), &path)))
      return PlatformError::BlobIoFailed;
  }
  OpenFile file{d.io};
  // Any failure to open is reported as a missing blob, whatever its cause.
  if (failed(d.io.operations->open(d.io.context, path, kIoRead, &file.fd))) {
    file.fd = -1;
    return PlatformError::BlobMissing;
  }
  std::size_t got = 0;
  if (failed(readFull(d.io, file.fd, buffer, capacity, 0, &got))) return PlatformError::BlobIoFailed;
  // A full buffer does not tell whether the file ended there, so one more byte is tried at offset
  // capacity. With a buffer of 11, an 11-byte file passes on to the digest check, while a 12-byte
  // file is over budget.
  if (got == capacity) {
    std::uint8_t extra;
    std::size_t more = 0;
    if (failed(d.io.operations->pread(d.io.context, file.fd, &extra, 1, capacity, &more)))
      return PlatformError::BlobIoFailed;
    if (more != 0) return PlatformError::BlobOverBudget;
  }
  std::uint8_t digest[kBlobHashBytes];
  blobHashOf(digest, buffer, got);
  // The length is handed out only after the digest matches. On BlobCorrupt the buffer already
  // holds the file's bytes, but *read is still 0.
  if (std::memcmp(digest, hash, kBlobHashBytes) != 0) return PlatformError::BlobCorrupt;
  *read = got;
  return PlatformError::Success;
}

}  // namespace ui
