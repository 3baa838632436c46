/*
 * Collects a tool's output in a temporary file that one record owns, then hands it back as text or
 * as a stored capture. Bytes arrive through the append call, the writer class or a child holding
 * the descriptor, and one of two sealing calls then fixes how many count. The readers refuse an
 * unsealed record and work on its single descriptor, so they share one file position. Range reads
 * and copies seek first, while chunk reads carry on from wherever the last operation stopped.
 * Turning a capture into a result tries inline text for small complete ones, then a copy into the
 * artifact store, with inline text as a fallback.
 */
#include "engine/tools/capture/capture_spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <new>
#include <stdexcept>
#include <utility>

#include "engine/support/file_io.h"
#include "platform/crypto/random.h"
#include "platform/crypto/sha256.h"

namespace engine::tools {
namespace {

// The most one read or write call is asked to move.
constexpr std::uint64_t kMaxIoCall = 4294967295u;

// A sealed spool's file must still be the regular one-link file it was created as: anything
// else means someone replaced or linked it behind the engine's back.
std::expected<std::uint64_t, Error> checkedSize(int fd) {
  struct stat st {};
  // A negative size has to be rejected here, because the cast below would turn it into a huge
  // unsigned value.
  if (::fstat(fd, &st) != 0 || st.st_size < 0) return std::unexpected(Error::ArtifactStatFailed);
  // A second hard link gives a count of 2 and a deleted name gives 0, so both are refused along
  // with anything that is not a regular file.
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return std::unexpected(Error::ArtifactUnsafeFile);
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<void, Error> seekTo(int fd, std::uint64_t offset) {
  const off_t at = ::lseek(fd, static_cast<off_t>(offset), SEEK_SET);
  // Comparing the position reached with the requested one also catches an offset whose value
  // changed in the cast to off_t.
  if (at < 0 || static_cast<std::uint64_t>(at) != offset) {
    return std::unexpected(Error::ArtifactSeekFailed);
  }
  return {};
}

std::expected<void, Error> checkRange(const ToolCaptureSpool& spool, std::uint64_t offset,
                                      std::uint64_t size) {
  if (!spool.sealed) return std::unexpected(Error::ArtifactCaptureNotSealed);
  // The size is compared with what is left after the offset, since offset + size could wrap
  // around. With 10 bytes captured, offset 8 and size 3 fail because 3 > 2, while offset 10 and
  // size 0 pass as an empty range at the end.
  if (offset > spool.captured || size > spool.captured - offset) {
    return std::unexpected(Error::InvalidReadOffset);
  }
  return {};
}

// Fills the buffer from the current position. ArtifactSourceChanged when the file ends first:
// the capture was cut or replaced after sealing.
std::expected<void, Error> readFully(int fd, char* data, std::uint64_t size) {
  std::uint64_t done = 0;
  while (done < size) {
    // want is at least 1 inside this loop, so a read that returns 0 can be taken as the end of the
    // file.
    const auto want = static_cast<std::size_t>(std::min(size - done, kMaxIoCall));
    const ssize_t got = ::read(fd, data + done, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(Error::ArtifactReadFailed);
    if (got == 0) return std::unexpected(Error::ArtifactSourceChanged);
    // A short read is normal, so the loop goes on behind the bytes already received instead of
    // treating it as an error.
    done += static_cast<std::uint64_t>(got);
  }
  return {};
}

// The outcome's kind keeps its default value, which is the plain text kind, and no capture slot is
// filled.
std::expected<ToolOutcome, Error> inlineOutcome(ToolCaptureSpool& spool) {
  auto text = readCaptureSpoolRange(spool, 0, spool.captured);
  if (!text) return std::unexpected(text.error());
  ToolOutcome outcome;
  outcome.outputText = std::move(*text);
  return outcome;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The record

ToolCaptureSpool::ToolCaptureSpool(ToolCaptureSpool&& other) noexcept
    : directoryPath(std::exchange(other.directoryPath, {})),
      filePath(std::exchange(other.filePath, {})),
      limit(std::exchange(other.limit, 0)),
      captured(std::exchange(other.captured, 0)),
      descriptor(std::exchange(other.descriptor, -1)),
      sealed(std::exchange(other.sealed, false)) {}

ToolCaptureSpool& ToolCaptureSpool::operator=(ToolCaptureSpool&& other) noexcept {
  // Without this check a self-assignment would close the descriptor and delete the file it is
  // meant to keep.
  if (this != &other) {
    // The old file must go before its fields are overwritten, or nothing would remember the
    // descriptor to close and the path to delete. The source ends with descriptor -1 and an empty
    // path, so its own destructor has nothing left to release.
    closeToolCaptureSpool(*this);
    directoryPath = std::exchange(other.directoryPath, {});
    filePath = std::exchange(other.filePath, {});
    limit = std::exchange(other.limit, 0);
    captured = std::exchange(other.captured, 0);
    descriptor = std::exchange(other.descriptor, -1);
    sealed = std::exchange(other.sealed, false);
  }
  return *this;
}

ToolCaptureSpool::~ToolCaptureSpool() { closeToolCaptureSpool(*this); }

void closeToolCaptureSpool(ToolCaptureSpool& spool) noexcept {
  // The field becomes -1 before close runs, so a second call cannot close a descriptor number the
  // process has since reused for something else.
  if (spool.descriptor >= 0) ::close(std::exchange(spool.descriptor, -1));
  if (!spool.filePath.empty()) (void)support::deleteFile(spool.filePath.c_str());
  spool.filePath.clear();
  spool.directoryPath.clear();
  spool.limit = 0;
  spool.captured = 0;
  spool.sealed = false;
}

// ---------------------------------------------------------------------------------------------
// Opening

std::expected<ToolCaptureSpool, Error> openToolCaptureSpool(std::string_view stateRoot,
                                                            std::uint64_t limit) {
  if (stateRoot.empty()) return std::unexpected(Error::ArtifactRootUnavailable);
  try {
    ToolCaptureSpool spool;
    spool.directoryPath = toolResultSpoolDir(stateRoot);
    if (auto ready = ensureSpoolDir(stateRoot, spool.directoryPath); !ready) {
      return std::unexpected(ready.error());
    }
    // 16 random bytes become the 32 hex digits of the name.
    std::array<std::uint8_t, 16> random{};
    if (!platform::crypto::randomBytes(random)) return std::unexpected(Error::RandomFailed);
    std::string path = spool.directoryPath;
    path += "/capture-";
    path += platform::crypto::toHex(random);
    path += ".tmp";
    // O_CLOEXEC (openPosix always sets it): a child started by another thread never holds a
    // capture file it was not given.
    const int fd = support::openPosix(path.c_str(),
                                      {.access = support::OpenAccess::ReadWrite,
                                       .create = true,
                                       .exclusive = true,
                                       .noFollow = true},
                                      0600);
    // filePath is still empty here. Were it set before the open, a refusal because the name exists
    // would make the destructor delete a file this call did not create.
    if (fd < 0) return std::unexpected(Error::ArtifactTempOpenFailed);
    // From here the record owns the file: every early return deletes it.
    spool.descriptor = fd;
    spool.filePath = std::move(path);
    spool.limit = limit;
    // The size itself is not used; the call is made for its checks on file type and link count.
    if (auto size = checkedSize(fd); !size) return std::unexpected(size.error());
    return spool;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

// ---------------------------------------------------------------------------------------------
// Writing and sealing

std::expected<void, Error> appendToolCaptureSpool(ToolCaptureSpool& spool, std::string_view bytes) {
  if (spool.sealed || spool.descriptor < 0) return std::unexpected(Error::ArtifactSpoolClosed);
  // The comparison comes first because the unsigned subtraction would wrap if captured were above
  // the limit. With limit 5 and captured 3 the room is 2, so "de" fits and "def" is refused before
  // a byte is written.
  const std::uint64_t room = spool.captured >= spool.limit ? 0 : spool.limit - spool.captured;
  if (bytes.size() > room) return std::unexpected(Error::ArtifactTooLarge);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), kMaxIoCall));
    const ssize_t wrote = ::write(spool.descriptor, rest.data(), want);
    if (wrote < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a failure, since retrying it could loop forever.
    if (wrote <= 0 || static_cast<std::size_t>(wrote) > want) {
      return std::unexpected(Error::ArtifactWriteFailed);
    }
    rest.remove_prefix(static_cast<std::size_t>(wrote));
    // captured grows with each partial write, so it matches what has reached the file even when a
    // later write in the same call fails.
    spool.captured += static_cast<std::uint64_t>(wrote);
  }
  return {};
}

std::expected<void, Error> finishToolCaptureSpool(ToolCaptureSpool& spool) {
  if (spool.sealed || spool.descriptor < 0) return std::unexpected(Error::ArtifactSpoolClosed);
  // captured counts program writes alone. A file filled by a child through the descriptor still
  // shows 0 here and has to go through sealToolCaptureSpool.
  if (spool.captured == 0) return std::unexpected(Error::ArtifactCaptureEmpty);
  // The sync comes before the flag, so a failed sync leaves the spool unsealed.
  if (::fsync(spool.descriptor) != 0) return std::unexpected(Error::SyncFailed);
  spool.sealed = true;
  return seekTo(spool.descriptor, 0);
}

std::expected<bool, Error> sealToolCaptureSpool(ToolCaptureSpool& spool) {
  if (spool.sealed || spool.descriptor < 0) return std::unexpected(Error::ArtifactSpoolClosed);
  // A child's writes do not pass through the append call, so the size is taken from the file and
  // not from captured. Unlike finishToolCaptureSpool, this accepts an empty file.
  auto size = checkedSize(spool.descriptor);
  if (!size) return std::unexpected(size.error());
  if (*size > spool.limit) {
    if (::ftruncate(spool.descriptor, static_cast<off_t>(spool.limit)) != 0) {
      return std::unexpected(Error::ArtifactResizeFailed);
    }
  }
  // With a limit of 100, a file of 1000 bytes is cut, captured becomes 100 and the result is
  // false; a file of exactly 100 bytes is left alone and gives true.
  spool.captured = std::min(*size, spool.limit);
  if (::fsync(spool.descriptor) != 0) return std::unexpected(Error::SyncFailed);
  spool.sealed = true;
  if (auto rewound = seekTo(spool.descriptor, 0); !rewound) return std::unexpected(rewound.error());
  // size still holds the length measured before the cut, which is what tells a cut file from one
  // that just fits.
  return *size <= spool.limit;
}

// ---------------------------------------------------------------------------------------------
// Reading

std::expected<std::size_t, Error> readToolCaptureSpoolChunk(ToolCaptureSpool& spool,
                                                            std::span<char> buffer) {
  if (!spool.sealed) return std::unexpected(Error::ArtifactCaptureNotSealed);
  // An empty buffer asks for 0 bytes and gets 0 back, which looks the same as the end of the file,
  // so a read loop needs a buffer of at least one byte.
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kMaxIoCall));
  for (;;) {
    // No seek happens here: a range read or copy made between two chunks moves the point from
    // which the next chunk starts.
    const ssize_t got = ::read(spool.descriptor, buffer.data(), want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(Error::ArtifactReadFailed);
    return static_cast<std::size_t>(got);
  }
}

std::expected<std::string, Error> readCaptureSpoolRange(ToolCaptureSpool& spool, std::uint64_t offset,
                                                        std::uint64_t size) {
  // Checking the range before the resize keeps the allocation within captured, whatever size the
  // caller passes.
  if (auto ok = checkRange(spool, offset, size); !ok) return std::unexpected(ok.error());
  try {
    std::string buffer;
    buffer.resize(static_cast<std::size_t>(size));
    if (auto at = seekTo(spool.descriptor, offset); !at) return std::unexpected(at.error());
    if (auto read = readFully(spool.descriptor, buffer.data(), size); !read) {
      return std::unexpected(read.error());
    }
    return buffer;
  } catch (const std::bad_alloc&) {
    // resize can throw either exception, bad_alloc for lack of memory or length_error for a size
    // no string can hold, and both are reported as the same error.
    return std::unexpected(Error::OutOfMemory);
  } catch (const std::length_error&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<void, Error> copyCaptureSpoolRange(ToolCaptureSpool& spool, OutputSpool& destination,
                                                 std::uint64_t offset, std::uint64_t size) {
  if (auto ok = checkRange(spool, offset, size); !ok) return ok;
  if (auto at = seekTo(spool.descriptor, offset); !at) return at;
  std::array<char, kCaptureChunkBytes> chunk;
  std::uint64_t left = size;
  while (left > 0) {
    // The last chunk is usually shorter. 150000 bytes go as 65536, 65536 and 18928.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    // Each chunk is filled completely before it is written, so a capture that ends early stops the
    // copy with ArtifactSourceChanged.
    if (auto read = readFully(spool.descriptor, chunk.data(), want); !read) return read;
    if (auto wrote = spoolWrite(destination, std::string_view(chunk.data(), want)); !wrote) {
      return wrote;
    }
    left -= want;
  }
  return {};
}

ToolOutcome sealedCaptureOutcome(SealedSpool sealed, CaptureMediaKind mediaKind, bool complete) {
  CaptureSlot slot;
  slot.spool = std::move(sealed);
  slot.inlineLimit = kCaptureInlineFallbackBytes;
  slot.mediaKind = mediaKind;
  slot.captureComplete = complete;
  ToolOutcome outcome;
  outcome.kind = OutcomeKind::SealedCapture;
  (void)attachCapture(outcome.captures, std::move(slot));  // the first slot is always free
  return outcome;
}

std::expected<ToolOutcome, Error> storeCaptureSpoolRange(std::string_view stateRoot, ToolCaptureSpool& spool,
                                                         std::uint64_t offset, std::uint64_t size,
                                                         CaptureMediaKind mediaKind, bool complete) {
  // An unsealed output spool deletes its file when it goes out of scope on any early return.
  auto destination = spoolCreate(stateRoot);
  if (!destination) return std::unexpected(destination.error());
  if (auto copied = copyCaptureSpoolRange(spool, *destination, offset, size); !copied) {
    return std::unexpected(copied.error());
  }
  auto sealed = spoolSeal(*destination);
  if (!sealed) return std::unexpected(sealed.error());
  return sealedCaptureOutcome(std::move(*sealed), mediaKind, complete);
}

std::expected<ToolOutcome, Error> readCaptureSpool(std::string_view stateRoot, ToolCaptureSpool& spool,
                                                   CaptureMediaKind mediaKind, bool complete,
                                                   std::uint64_t inlineLimit) {
  // An error on this inline path is returned as it is, with no attempt to store the capture
  // instead.
  if (complete && spool.captured <= inlineLimit) return inlineOutcome(spool);
  auto stored = storeCaptureSpoolRange(stateRoot, spool, 0, spool.captured, mediaKind, complete);
  if (stored) return stored;
  // Publishing to the store failed; a small complete result is still worth more to the model
  // inline than an error. Out of memory is not retried with another allocation.
  if (complete && stored.error() != Error::OutOfMemory &&
      spool.captured <= kCaptureInlineFallbackBytes) {
    // The failed copy may have left the position anywhere; the inline read seeks back to 0 first,
    // so it still returns the whole capture.
    return inlineOutcome(spool);
  }
  return stored;
}

// ---------------------------------------------------------------------------------------------
// The writer

std::expected<void, Error> CaptureSpoolWriter::drain(std::span<const std::string_view> slices,
                                                     std::size_t splat) {
  // Records the spool's reason and returns the general write error. failed_ is not reset by later
  // writes, and a further refusal replaces the recorded reason.
  const auto refuse = [this](Error e) -> std::expected<void, Error> {
    spoolError_ = e;
    failed_ = true;
    return std::unexpected(Error::WriteFailed);
  };
  for (std::size_t i = 0; i < slices.size(); ++i) {
    const bool last = i + 1 == slices.size();
    // The repeat count applies to the last slice alone: "ab" and "-" with splat 3 give "ab---".
    // Slices accepted before a refusal stay in the spool.
    const std::size_t times = last ? splat : 1;
    for (std::size_t n = 0; n < times; ++n) {
      if (auto r = appendToolCaptureSpool(*spool_, slices[i]); !r) return refuse(r.error());
    }
  }
  return {};
}

std::expected<void, Error> CaptureSpoolWriter::write(std::string_view bytes) {
  const std::string_view one[] = {bytes};
  return drain(one, 1);
}

}  // namespace engine::tools
