/*
 * Replaces, probes, reads and deletes files inside one directory that is already open, reaching
 * them through the operation table in d->io. The two write entry points check the length, then
 * hand over to the atomic replacement, which fills and renames a temporary file and has the probe
 * flush the result. Inner functions report Error values, and the outermost ones turn them into
 * small integer codes. Nothing is remembered between calls, and the directory descriptor is
 * borrowed: no function here closes it.
 */
#include "app/mcp/mcp_store_files.h"

#include <memory>
#include <new>

#include <fmt/format.h>

#include "app/base/app_log.h"
#include "app/mcp/mcp_registry_document.h"

namespace app::mcp {
namespace {

template <typename... Args>
void logError(fmt::format_string<Args...> format, Args&&... args) noexcept {
  appLogFormat(LogLevel::Error, format, std::forward<Args>(args)...);
}

using ui::PlatformError;

bool usable(const McpStoreDirectory* d) { return d != nullptr && d->fd >= 0 && d->io.operations != nullptr; }

// A read that failed for want of memory is out of memory, which fails the start; any other
// failure leaves the file unreadable.
Error readError(PlatformError e) { return e == PlatformError::OutOfMemory ? Error::OutOfMemory : Error::ReadFailed; }

// A write that failed before the rename: a full disk is named, so the user can be told why.
Error writeError(PlatformError e) { return e == PlatformError::NoSpaceLeft ? Error::NoSpaceLeft : Error::WriteFailed; }

// The length is checked before any I/O, so with a ceiling of 65,536 a block of 65,537 bytes
// returns 1 and creates nothing. Empty input is refused too, because readStoreFile rejects a file
// of size 0 and could never read it back.
int writeFile(const McpStoreDirectory* d, std::string_view bytes, std::size_t ceiling, std::string_view target,
              std::string_view prefix) {
  if (!usable(d) || bytes.empty() || bytes.size() > ceiling) return 1;
  const auto r = replaceStoreFileAtomically(d, bytes, target, prefix);
  if (r) return 0;
  if (r.error() == Error::PersistenceOutcomeUnknown) return 2;
  return r.error() == Error::NoSpaceLeft ? 3 : 1;
}

}  // namespace

bool probeStoreFile(const McpStoreDirectory* d, std::string_view name) noexcept {
  if (!usable(d)) return false;
  const IoOperations* ops = d->io.operations;
  int fd = -1;
  if (ops->openAt(d->io.context, d->fd, name, ui::kIoRead | ui::kIoWrite, &fd) != PlatformError::Success) return false;
  // Each step runs whatever the one before it returned, so the descriptor is closed even when its
  // flush failed. The results are combined only at the end.
  const bool synced = ops->fsync(d->io.context, fd) == PlatformError::Success;
  const bool closed = ops->close(d->io.context, fd) == PlatformError::Success;
  // The rename itself is durable only once the directory is flushed too.
  const bool directorySynced = ops->fsync(d->io.context, d->fd) == PlatformError::Success;
  return synced && closed && directorySynced;
}

std::expected<void, Error> replaceStoreFileAtomically(const McpStoreDirectory* d, std::string_view bytes,
                                                      std::string_view target, std::string_view prefix) {
  if (!usable(d)) return std::unexpected(Error::WriteFailed);
  const IoOperations* ops = d->io.operations;
  void* ctx = d->io.context;
  std::uint8_t random[8];
  if (ops->randomBytes(ctx, random, sizeof random) != PlatformError::Success) return std::unexpected(Error::WriteFailed);
  char name[64];
  // The suffix takes 21 bytes, which leaves at most 43 for the prefix. ".transaction" has 12,
  // giving a name of 33.
  if (prefix.size() + 1 + 16 + 4 > sizeof name) return std::unexpected(Error::WriteFailed);
  std::size_t n = 0;
  prefix.copy(name, prefix.size());
  n += prefix.size();
  name[n++] = '.';
  static constexpr char kHex[] = "0123456789abcdef";
  for (const std::uint8_t b : random) {
    // High half first: the byte 0xa7 becomes "a7".
    name[n++] = kHex[b >> 4];
    name[n++] = kHex[b & 0xF];
  }
  for (const char c : std::string_view(".tmp")) name[n++] = c;
  const std::string_view temporary(name, n);

  int fd = -1;
  PlatformError e = ops->openAt(ctx, d->fd, temporary, ui::kIoWrite | ui::kIoCreate | ui::kIoExclusive, &fd);
  if (e != PlatformError::Success) {
    logError("mcp store: creating {} failed: {}", temporary, ui::platformErrorName(e));
    // Returns without discard, since this call created nothing and a file already holding that
    // name would belong to someone else.
    return std::unexpected(writeError(e));
  }
  // Shared cleanup for failures after the temporary file exists. It sees fd by reference, so once
  // fd is -1 it skips the close; closing the same number twice could hit a descriptor reused
  // elsewhere.
  const auto discard = [&](std::string_view step, PlatformError why) {
    logError("mcp store: {} of {} failed: {}", step, temporary, ui::platformErrorName(why));
    if (fd >= 0) (void)ops->close(ctx, fd);
    (void)ops->deleteAt(ctx, d->fd, temporary);
    return std::unexpected(writeError(why));
  };
  e = writeAllAt(d->io, fd, bytes, 0);
  if (e != PlatformError::Success) return discard("writing", e);
  // The contents are flushed before the rename, otherwise a crash could leave the target naming a
  // file whose bytes never reached the disk.
  e = ops->fsync(ctx, fd);
  if (e != PlatformError::Success) return discard("flushing", e);
  e = ops->close(ctx, fd);
  fd = -1;
  if (e != PlatformError::Success) return discard("closing", e);
  e = ops->renameAt(ctx, d->fd, temporary, target);
  if (e != PlatformError::Success) return discard("renaming", e);
  // The target already holds the new bytes here, so there is nothing to discard. writeFile reports
  // this as 2, because 1 would promise that the old file is intact.
  if (!probeStoreFile(d, target)) {
    logError("mcp store: {} was replaced but could not be flushed again", target);
    return std::unexpected(Error::PersistenceOutcomeUnknown);
  }
  return {};
}

std::expected<std::optional<std::pmr::string>, Error> readStoreFile(const McpStoreDirectory* d, std::string_view name,
                                                                    std::size_t ceiling,
                                                                    std::pmr::memory_resource* memory) {
  if (!usable(d)) return std::unexpected(Error::ReadFailed);
  const IoOperations* ops = d->io.operations;
  void* ctx = d->io.context;
  int fd = -1;
  PlatformError e = ops->openAt(ctx, d->fd, name, ui::kIoRead, &fd);
  // Absence is an answer, not an error, so it is neither logged nor passed to readError.
  if (e == PlatformError::FileNotFound) return std::optional<std::pmr::string>();
  if (e != PlatformError::Success) {
    logError("mcp store: opening {} failed: {}", name, ui::platformErrorName(e));
    return std::unexpected(readError(e));
  }
  // Built only after a successful open, so each return below closes the descriptor exactly once.
  struct Closer {
    const IoOperations* ops;
    void* ctx;
    int fd;
    ~Closer() { (void)ops->close(ctx, fd); }
  } closer{ops, ctx, fd};
  std::uint64_t size = 0;
  e = ops->size(ctx, fd, &size);
  // Tested before allocating, so the ceiling also bounds the memory requested. If the size call
  // succeeded but the value is unusable, e is still Success and readError turns it into
  // ReadFailed.
  if (e != PlatformError::Success || size == 0 || size > ceiling) {
    logError("mcp store: {} has an unusable size ({} bytes, {})", name, size, ui::platformErrorName(e));
    return std::unexpected(readError(e));
  }
  std::pmr::string bytes(memory);
  try {
    bytes.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::size_t got = 0;
    // A read may return less than asked: for 100 bytes, a first read of 60 makes the next one ask
    // for 40 at offset 60. Zero bytes before the end means the file got shorter, and stopping
    // there keeps the loop from running forever.
    e = ops->pread(ctx, fd, bytes.data() + at, bytes.size() - at, at, &got);
    if (e != PlatformError::Success || got == 0) {
      logError("mcp store: reading {} failed at byte {}: {}", name, at, ui::platformErrorName(e));
      return std::unexpected(readError(e));
    }
    at += got;
  }
  return std::optional<std::pmr::string>(std::move(bytes));
}

int writeMcpRegistryFile(const McpStoreDirectory* d, std::string_view bytes) {
  return writeFile(d, bytes, kMcpRegistryMaxBytes, kMcpRegistryFileName, ".registry");
}

int writeMcpTransactionFile(const McpStoreDirectory* d, std::string_view bytes) {
  return writeFile(d, bytes, kMcpTransactionMaxBytes, kMcpTransactionFileName, ".transaction");
}

int deleteMcpTransactionFile(const McpStoreDirectory* d) noexcept {
  if (!usable(d)) return 1;
  const PlatformError e = d->io.operations->deleteAt(d->io.context, d->fd, kMcpTransactionFileName);
  // A file that is already gone counts as deleted, so the call can be repeated.
  return (e == PlatformError::Success || e == PlatformError::FileNotFound) ? 0 : 1;
}

}  // namespace app::mcp
