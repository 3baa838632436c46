/*
 * Moves file bytes from user-named paths into staged files through a table of I/O operations.
 * Opening fills a row of sources with descriptors and the status seen at that moment; copying
 * reads one source by that descriptor, compares its status again and then verifies the staged
 * file. Chunks sent by the page reach a staged file by a separate write. Opening and copying poll
 * a shared atomic flag and end as cancelled, a normal result rather than an error. Successfully
 * opened sources stay with the caller until closeSources.
 */
#include "app/attachments/file_operations.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ui/runtime/open_dialog_paths.h"

namespace app::attachments {

namespace {

// The change time catches a rewrite that keeps the size, and the inode tells one file from another
// of equal size.
bool sameStatus(const EntryMetadata& a, const EntryMetadata& b) noexcept {
  return a.kind == b.kind && a.size == b.size && a.inode == b.inode && a.changeSeconds == b.changeSeconds &&
         a.changeNanoseconds == b.changeNanoseconds;
}

bool isCancelled(const std::atomic<std::uint8_t>& cancelled) noexcept {
  return cancelled.load(std::memory_order_acquire) != 0;
}

PlatformError openStaged(IoInterface io, int attachmentsDirectory, const StagedPathRecord& record,
                         std::uint32_t flags, int* fd) noexcept {
  std::array<char, kStagedPathCapacity> buffer{};
  const auto path = formatStagedAttachmentPath(record, buffer);
  if (!path) return PlatformError::InvalidArgument;
  return io.operations->openAt(io.context, attachmentsDirectory, Text(path->data(), path->size()),
                               flags | kIoNoFollow, fd);
}

}  // namespace

// "/home/u/dir/" loses its last slash and gives "dir"; "/" becomes empty, and a path without a
// slash is returned whole. The result is a view into the argument.
std::string_view pathDisplayName(std::string_view path) noexcept {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string displayNameOfPath(std::string_view path) {
  std::string name;
  // The test needs unsigned bytes: where char is signed, UTF-8 bytes from 0x80 up are negative and
  // would count as below 0x20. One replaced byte becomes three, so the name can grow.
  for (const char c : pathDisplayName(path)) {
    // A file name may hold control characters (a line feed, say); the name the page and the
    // model see shows each as the replacement character instead.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) name.append("\xEF\xBF\xBD");
    else name.push_back(c);
  }
  return name;
}

void closeSources(IoInterface io, std::span<OpenedSource> sources) noexcept {
  for (auto& s : sources)
    if (s.fd >= 0) {
      (void)io.operations->close(io.context, s.fd);
      // Makes a second call over the same sources harmless, since a reused descriptor number could
      // belong to another file by then.
      s.fd = -1;
    }
}

std::expected<StepEnd, Error> openSourcePaths(IoInterface io, std::string_view pathList, std::uint64_t count,
                                              std::span<OpenedSource> out,
                                              const std::atomic<std::uint8_t>& cancelled) {
  if (count == 0 || out.size() < count) return std::unexpected(Error::InvalidInput);
  std::size_t opened = 0;
  const auto fail = [&](Error error) {
    closeSources(io, out.first(opened));
    return std::unexpected(error);
  };
  // The list has the open dialog's layout (ui/runtime/open_dialog_paths.h): exactly `count`
  // paths separated by line feeds, a line feed inside a name carried as a zero byte.
  if (pathList.empty()) return std::unexpected(count == 1 ? Error::ReadFailed : Error::InvalidInput);
  if (pathList.back() == '\n') return std::unexpected(Error::InvalidInput);
  std::string decoded;
  try {
    // The reader needs writable characters, which the caller's view does not give, and the views
    // in `paths` rely on this copy, so it must not be resized before the last open.
    decoded.assign(pathList);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  struct Wipe {
    std::string& text;
    // Runs on every return after this point and before `decoded` frees its storage, because it is
    // declared later. explicit_bzero is not optimised away as a plain memset could be.
    ~Wipe() { explicit_bzero(text.data(), text.size()); }
  } wipe{decoded};
  std::vector<std::string_view> paths;
  ui::OpenDialogPathReader reader{std::span<char>(decoded.data(), decoded.size())};
  try {
    for (auto path = reader.next(); path; path = reader.next()) {
      // Too many paths are refused here and too few after the loop, both before a file is opened,
      // so these returns have nothing to close.
      if (paths.size() == count) return std::unexpected(Error::InvalidInput);
      paths.push_back(*path);
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
  if (paths.size() != count) return std::unexpected(Error::InvalidInput);
  for (std::uint64_t i = 0; i < count; ++i) {
    if (isCancelled(cancelled)) {
      closeSources(io, out.first(opened));
      return StepEnd::cancelled;
    }
    const std::string_view path = paths[i];
    if (path.empty() || path.front() != '/') return fail(Error::ReadFailed);

    int fd = -1;
    if (io.operations->openAt(io.context, kIoCurrentDirectory, Text(path.data(), path.size()),
                              ui::kIoRead | kIoNonBlock, &fd) != PlatformError::Success)
      return fail(Error::ReadFailed);
    EntryMetadata status;
    // From here to the hand-over into `out` the descriptor is in no slot, so each failure closes
    // it by hand before fail() closes the earlier ones.
    if (io.operations->statHandle(io.context, fd, &status) != PlatformError::Success) {
      (void)io.operations->close(io.context, fd);
      return fail(Error::ReadFailed);
    }
    if (status.kind != EntryKind::file || status.size == 0) {
      (void)io.operations->close(io.context, fd);
      return fail(Error::UnsupportedType);
    }
    std::string name;
    try {
      name = displayNameOfPath(path);
    } catch (const std::bad_alloc&) {
      (void)io.operations->close(io.context, fd);
      return fail(Error::OutOfMemory);
    }
    out[opened++] = OpenedSource{fd, status, std::move(name), status.size};
  }
  return StepEnd::completed;
}

std::expected<StepEnd, Error> copySourceToStaged(IoInterface io, int attachmentsDirectory,
                                                 const OpenedSource& source, const StagedPathRecord& record,
                                                 std::span<std::uint8_t> buffer,
                                                 const std::atomic<std::uint8_t>& cancelled) {
  if (buffer.empty()) return std::unexpected(Error::InvalidInput);
  int target = -1;
  if (auto created = openNewStagedFile(io, attachmentsDirectory, record, &target); !created)
    return std::unexpected(created.error());
  const auto* ops = io.operations;
  const std::size_t chunk = buffer.size() < kCopyBufferBytes ? buffer.size() : kCopyBufferBytes;
  // Keeps the loop's outcome so that every way out of it still wipes the buffer and closes the
  // target.
  std::expected<StepEnd, Error> result = StepEnd::completed;
  std::uint64_t offset = 0;
  while (offset < record.size) {
    if (isCancelled(cancelled)) {
      result = StepEnd::cancelled;
      break;
    }
    const std::uint64_t left = record.size - offset;
    const std::size_t want = left < chunk ? static_cast<std::size_t>(left) : chunk;
    std::size_t got = 0;
    if (ops->pread(io.context, source.fd, buffer.data(), want, offset, &got) != PlatformError::Success) {
      result = std::unexpected(Error::ReadFailed);
      break;
    }
    // The source ended before record.size; a short read that is not zero just moves `offset` by
    // what came.
    if (got == 0) {
      result = std::unexpected(Error::FileChanged);
      break;
    }
    if (writeAllAt(io, target, Text(reinterpret_cast<const char*>(buffer.data()), got), offset) !=
        PlatformError::Success) {
      result = std::unexpected(Error::WriteFailed);
      break;
    }
    offset += got;
  }
  explicit_bzero(buffer.data(), buffer.size());
  // A failed close can lose written data, so it spoils a completed copy, but it does not replace
  // an earlier error or a cancel.
  if (ops->close(io.context, target) != PlatformError::Success && result && *result == StepEnd::completed)
    result = std::unexpected(Error::WriteFailed);
  if (!result || *result == StepEnd::cancelled) return result;

  EntryMetadata now;
  if (ops->statHandle(io.context, source.fd, &now) != PlatformError::Success)
    return std::unexpected(Error::ReadFailed);
  // Reading stops at record.size, so bytes appended meanwhile show up here and not in the loop.
  if (!sameStatus(now, source.status)) return std::unexpected(Error::FileChanged);
  if (auto verified = verifyStagedFile(io, attachmentsDirectory, record); !verified)
    return std::unexpected(verified.error());
  return StepEnd::completed;
}

std::expected<void, Error> writeStagedChunk(IoInterface io, int attachmentsDirectory, const StagedPathRecord& record,
                                            std::uint64_t offset, std::span<const std::uint8_t> data) {
  // Subtracting avoids overflow in offset + size: with a size of 10, offset 7 and 4 bytes fail as
  // 4 > 3, and offset 11 fails first, so 10 - 11 never wraps.
  if (offset > record.size || data.size() > record.size - offset) return std::unexpected(Error::WriteFailed);
  int fd = -1;
  if (openStaged(io, attachmentsDirectory, record, ui::kIoWrite, &fd) != PlatformError::Success)
    return std::unexpected(Error::WriteFailed);
  const auto written = writeAllAt(io, fd, Text(reinterpret_cast<const char*>(data.data()), data.size()), offset);
  const auto closed = io.operations->close(io.context, fd);
  if (written != PlatformError::Success || closed != PlatformError::Success) return std::unexpected(Error::WriteFailed);
  return {};
}

std::expected<void, Error> verifyStagedFile(IoInterface io, int attachmentsDirectory, const StagedPathRecord& record) {
  int fd = -1;
  if (openStaged(io, attachmentsDirectory, record, ui::kIoRead | kIoNonBlock, &fd) != PlatformError::Success)
    return std::unexpected(Error::FileChanged);
  EntryMetadata status;
  std::expected<void, Error> result;
  // fsync runs only once kind and size match, so a mismatch is FileChanged even if storage would
  // fail too.
  if (io.operations->statHandle(io.context, fd, &status) != PlatformError::Success ||
      status.kind != EntryKind::file || status.size != record.size)
    result = std::unexpected(Error::FileChanged);
  else if (io.operations->fsync(io.context, fd) != PlatformError::Success)
    result = std::unexpected(Error::WriteFailed);
  (void)io.operations->close(io.context, fd);
  return result;
}

}  // namespace app::attachments
