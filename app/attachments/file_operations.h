// What the attachment worker does to files, one step of an operation at a time: open the files
// a user named (readPaths), copy them into their staged files (copyFiles), create empty staged
// files (createStagedFiles), write a chunk the page sent (writeChunk) and check a staged file
// before it is classified (verifyStagedFiles). These run on worker threads; they touch only the
// files and the records they are given, never the staging table.
//
// A source is opened read-only with O_NONBLOCK and judged by fstat of that descriptor: a FIFO or
// a device opens at once and is refused as UnsupportedType, never waited on, and what is judged
// is what is then read. The status taken at opening is compared again after the copy, so a file
// that changes meanwhile is FileChanged rather than a torn copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/attachments/staging.h"
#include "app/base/errors.h"
#include "app/base/io.h"

namespace app::attachments {

inline constexpr std::size_t kCopyBufferBytes = 65'536;

// A source file opened by readPaths: its descriptor and status at opening, the display name (a
// slice of the path list) and its size.
struct OpenedSource {
  int fd = -1;
  EntryMetadata status;
  std::string displayName;
  std::uint64_t size = 0;
};

enum class StepEnd : std::uint8_t { completed, cancelled };

// The display name of a path: its last component, trailing "/" ignored. A "\" is part of the
// name (the staging table's name rule refuses it).
[[nodiscard]] std::string_view pathDisplayName(std::string_view path) noexcept;

// The display name of a path as the page and the model see it: pathDisplayName with every
// control character shown as U+FFFD.
[[nodiscard]] std::string displayNameOfPath(std::string_view path);

// Opens the `count` absolute paths of the list (the open dialog's layout: line feeds between
// paths, a line feed inside a name carried as a zero byte) into `out` (at least count
// places). An empty or relative path, or a failed open or fstat, is ReadFailed; anything but a
// non-empty regular file is UnsupportedType; a list that goes on after count lines (a trailing
// newline too) is InvalidInput; running out of memory is OutOfMemory. On a failure or a cancel
// every source opened here is closed.
[[nodiscard]] std::expected<StepEnd, Error> openSourcePaths(IoInterface io, std::string_view pathList,
                                                            std::uint64_t count, std::span<OpenedSource> out,
                                                            const std::atomic<std::uint8_t>& cancelled);

// Closes every open source and marks it closed.
void closeSources(IoInterface io, std::span<OpenedSource> sources) noexcept;

// Copies one source into its new staged file through the buffer (kCopyBufferBytes), reading at
// explicit offsets and checking the cancel flag between chunks, then compares the source's
// status with the one taken at opening and verifies the staged file. The buffer is zeroed after.
[[nodiscard]] std::expected<StepEnd, Error> copySourceToStaged(IoInterface io, int attachmentsDirectory,
                                                               const OpenedSource& source,
                                                               const StagedPathRecord& record,
                                                               std::span<std::uint8_t> buffer,
                                                               const std::atomic<std::uint8_t>& cancelled);

// Writes one chunk into a staged file at the offset; a chunk past the record's size, or any
// failure, is WriteFailed.
[[nodiscard]] std::expected<void, Error> writeStagedChunk(IoInterface io, int attachmentsDirectory,
                                                          const StagedPathRecord& record, std::uint64_t offset,
                                                          std::span<const std::uint8_t> data);

// A staged file must be a regular file of the record's size (else FileChanged) and reach storage
// (a failed fsync is WriteFailed).
[[nodiscard]] std::expected<void, Error> verifyStagedFile(IoInterface io, int attachmentsDirectory,
                                                          const StagedPathRecord& record);

}  // namespace app::attachments
