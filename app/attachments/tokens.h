// Attachment tokens: what the page holds for a staged file. A token is 48 lowercase hexadecimal
// characters from the random source, bound to the connection (generation and window) that
// received it; eight exist at most, as many as there are staged entries. UI thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "app/attachments/staging.h"
#include "app/base/errors.h"
#include "app/base/io.h"

namespace app::attachments {

inline constexpr std::size_t kTokenLength = 48;
inline constexpr std::size_t kTokenRecords = 8;

struct AttachmentTokenRecord {
  std::uint64_t entryId = 0;
  std::uint64_t generation = 0;
  std::uint64_t windowId = 0;
  std::uint64_t batchId = 0;
  bool hasBatchId = false;
  std::array<char, kTokenLength> token{};
  bool inUse = false;
};

using AttachmentTokenTable = std::array<AttachmentTokenRecord, kTokenRecords>;

struct IssuedToken {
  std::array<char, kTokenLength> token{};
  std::uint64_t entryId = 0;
};

// One token per entry id, in order, into `out` (which holds at least as many): InvalidAuthority
// without a connection identity, for an entry id 0 or when the random source fails; Capacity
// for more ids than free records or after 16 colliding draws. A refusal leaves no token behind.
[[nodiscard]] std::expected<void, Error> issueAttachmentToken(AttachmentTokenTable& table, std::uint64_t generation,
                                                              std::uint64_t windowId,
                                                              std::span<const std::uint64_t> entryIds,
                                                              IoInterface random, std::span<IssuedToken> out);

// The first in-use record holding exactly this token text; any other length finds nothing.
[[nodiscard]] std::optional<std::size_t> findStagedAttachmentByToken(const AttachmentTokenTable& table,
                                                                     std::string_view token) noexcept;

// Clears the token's record when it belongs to this connection, and gives its entry id.
std::optional<std::uint64_t> revokeAttachmentToken(AttachmentTokenTable& table, std::string_view token,
                                                   std::uint64_t generation, std::uint64_t windowId) noexcept;

// Marks the tokens of these entries as coming from the add batch batchId.
void bindTokensToBatch(AttachmentTokenTable& table, std::span<const std::uint64_t> entryIds,
                       std::uint64_t batchId) noexcept;

// Clears every token of the connection's batch and gives their entry ids (at most eight).
std::size_t takeBatchTokens(AttachmentTokenTable& table, std::uint64_t generation, std::uint64_t windowId,
                            std::uint64_t batchId, std::span<std::uint64_t, kTokenRecords> entryIds) noexcept;

// A cancelled batch (by its batch key) or one of its entries (by entry id) whose staged file
// was not deleted; later cancels of that batch answer "cleanup_failed" until the file is gone.
struct CleanupRetryRecord {
  std::uint64_t generation = 0;
  std::uint64_t windowId = 0;
  std::uint64_t batchId = 0;
  std::uint64_t batchKey = 0;
  bool hasBatchKey = false;
  std::uint64_t entryId = 0;
  bool hasEntryId = false;
  bool inUse = false;
  friend bool operator==(const CleanupRetryRecord&, const CleanupRetryRecord&) = default;
};

using CleanupRetryTable = std::array<CleanupRetryRecord, kTokenRecords>;

// Keeps the records whose target is still cleanup pending in the table and clears the rest;
// true when a kept record belongs to (generation, window, batchId).
bool sweepCleanupRetries(CleanupRetryTable& retries, const StagingTable& table, std::uint64_t generation,
                         std::uint64_t windowId, std::uint64_t batchId) noexcept;

// Stores the record unless an equal one exists, after a sweep; with every place still taken by
// a pending file the record is dropped (the staging table's pending entry still reports it).
void recordCleanupRetry(CleanupRetryTable& retries, const StagingTable& table, const CleanupRetryRecord& record) noexcept;

}  // namespace app::attachments
