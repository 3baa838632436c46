// The two files of the MCP store directory, "registry.json" and "transaction.json", written,
// replaced, read and deleted through one open directory descriptor.
//
// replaceStoreFileAtomically writes a temporary sibling named by a prefix, ".", 16 random
// lower-case hexadecimal digits and ".tmp" (created exclusively, so it never meets another
// file), flushes it, renames it over the target, and then re-opens and flushes the target and
// flushes the directory: until that last step succeeds the rename may not have reached the
// disk, so its failure is an unknown outcome, never a failure. Every failure before the rename
// deletes the temporary file and leaves the target as it was.
//
// All file operations go through the store's app::IoInterface, so a FaultingIo can fail any
// step or end the process there.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"

namespace app::mcp {

inline constexpr std::string_view kMcpRegistryFileName = "registry.json";
inline constexpr std::string_view kMcpTransactionFileName = "transaction.json";
inline constexpr std::size_t kMcpTransactionMaxBytes = 65'536;

struct McpStoreDirectory {
  IoInterface io;
  int fd = -1;  // the open MCP store directory
};

// WriteFailed (nothing replaced), NoSpaceLeft (nothing replaced: the disk is full) or
// PersistenceOutcomeUnknown (replaced, durability unknown).
[[nodiscard]] std::expected<void, Error> replaceStoreFileAtomically(const McpStoreDirectory* directory,
                                                                    std::string_view bytes, std::string_view target,
                                                                    std::string_view temporaryPrefix);

// True when the file could be opened for reading and writing, flushed and closed.
[[nodiscard]] bool probeStoreFile(const McpStoreDirectory* directory, std::string_view name) noexcept;

// The file's bytes in memory: nullopt when the file does not exist; ReadFailed for an empty
// file, one past the ceiling or a failed read; OutOfMemory when memory refuses the block.
[[nodiscard]] std::expected<std::optional<std::pmr::string>, Error> readStoreFile(
    const McpStoreDirectory* directory, std::string_view name, std::size_t ceiling,
    std::pmr::memory_resource* memory = std::pmr::get_default_resource());

// 0 written, 1 failed with the old file intact, 2 outcome unknown, 3 failed with the old file
// intact because the disk is full. A missing directory or a
// length outside 1 to 262,144 (registry) or 1 to 65,536 (transaction) is 1 without a write.
[[nodiscard]] int writeMcpRegistryFile(const McpStoreDirectory* directory, std::string_view bytes);
[[nodiscard]] int writeMcpTransactionFile(const McpStoreDirectory* directory, std::string_view bytes);
// 0 deleted or absent, 1 failed.
[[nodiscard]] int deleteMcpTransactionFile(const McpStoreDirectory* directory) noexcept;

}  // namespace app::mcp
