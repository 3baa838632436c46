// Planning a registry commit: proving that a candidate document is a legal successor of the
// current one, deciding whether anything changed, normalising the candidate through the writer
// and the reader, and listing the credential locators the commit introduces and retires.
//
// The planning never rewrites a candidate; it accepts or refuses it. It touches no file and no
// credential entry: the transaction (mcp_registry_transaction.h) does that with the plan.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/state_allocator.h"
#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_registry_document.h"

namespace app::mcp {

// "transaction.json": the write-ahead record of one commit.
struct McpRegistryTransaction {
  std::uint8_t schema_version = 1;
  std::uint64_t base_generation = 0;
  std::uint64_t target_generation = 0;
  std::pmr::vector<std::pmr::string> candidate_locators;  // created by the commit
  std::pmr::vector<std::pmr::string> retired_locators;    // no longer referenced after it
};

// Invalid unless: schema 1, base not 2^64-1, target = base + 1, at most maxLocators locators
// in all, each 1 to maxLength locator characters, none repeated, none both candidate and
// retired.
[[nodiscard]] std::expected<void, Error> validateMcpRegistryTransaction(const McpRegistryTransaction& transaction,
                                                                        std::uint64_t maxLocators,
                                                                        std::uint64_t maxLength) noexcept;

// The record as the file holds it, minified, in the memory of its locator lists (a plan's
// arena); TransactionEncodeFailed when it is invalid or passes 65,536 bytes, OutOfMemory when
// that memory refuses the record's 64 KiB buffer.
[[nodiscard]] std::expected<std::pmr::string, Error> encodeMcpRegistryTransaction(
    const McpRegistryTransaction& transaction);
// The strict reading of the file: exactly the five keys, nothing after the object. Invalid;
// OutOfMemory when memory runs short while it is read.
[[nodiscard]] std::expected<McpRegistryTransaction, Error> decodeMcpRegistryTransaction(std::string_view text) noexcept;

enum class McpCommitMode : std::uint8_t {
  Edit = 0,                // anything but the OAuth operation and its server
  ReauthRequired = 1,      // only: the operation ends, its server becomes "reauth_required" without grant
  OperationFinished = 2,   // only: the operation ends; its server may change
};

// A plan that changes something owns an arena over the allocator it was made with, in which its
// transaction's locator lists live; a move takes the arena over with them.
struct McpCommitPlan {
  StateRecord<StateMemoryResource> memory;  // first: the locator lists below live in it
  McpSettingsDocument committed;            // the candidate as written and read back
  bool committedPresent = false;
  McpRegistryTransaction transaction;
  bool changed = false;
  std::optional<Error> error;

  McpCommitPlan() = default;
  explicit McpCommitPlan(StateRecord<StateMemoryResource> arena) noexcept;
  McpCommitPlan(McpCommitPlan&&) noexcept = default;
  McpCommitPlan& operator=(McpCommitPlan&& other) noexcept;
  ~McpCommitPlan() = default;
};

// Writes the document into a 262,144-byte buffer from allocator and reads it back: what a
// commit installs is exactly what a later start reads. OutOfMemory when the buffer is refused.
[[nodiscard]] std::expected<McpSettingsDocument, Error> encodeMcpSettingsDocument(const StateAllocator& allocator,
                                                                                 const McpSettingsDocument& document,
                                                                                 const McpRegistryLimits& limits);

// Errors in the plan: GenerationMismatch, GenerationExhausted, InvalidMutation, OutOfMemory and
// the errors of the round trip. The plan's arena and its encoding buffer come from allocator.
[[nodiscard]] McpCommitPlan planMcpRegistryCommit(const StateAllocator& allocator, const McpSettingsDocument* current,
                                                  const McpSettingsDocument& candidate, std::uint64_t baseGeneration,
                                                  std::span<const std::string_view> capturedLocators,
                                                  const McpRegistryLimits& limits, McpCommitMode mode);

}  // namespace app::mcp
