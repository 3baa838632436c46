/*
 * Issues, finds and revokes attachment tokens, and keeps track of cleanups that have not finished,
 * all in fixed tables the caller owns. Issuing fills free records, binding stamps them with a
 * batch id, and revoking by token or taking by batch clears them again. Cleanup retries are judged
 * against the staging table, and a record goes once a sweep finds no pending entry that matches
 * it. No lock is taken here.
 */
#include "app/attachments/tokens.h"

#include <cstring>
#include <vector>

namespace app::attachments {

namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr int kMaxDraws = 16;

bool tokenInUse(const AttachmentTokenTable& table, const std::array<char, kTokenLength>& token) noexcept {
  for (const auto& r : table)
    if (r.inUse && r.token == token) return true;
  return false;
}

}  // namespace

std::expected<void, Error> issueAttachmentToken(AttachmentTokenTable& table, std::uint64_t generation,
                                                std::uint64_t windowId, std::span<const std::uint64_t> entryIds,
                                                IoInterface random, std::span<IssuedToken> out) {
  if (generation == 0 || windowId == 0) return std::unexpected(Error::InvalidAuthority);
  std::size_t freeRecords = 0;
  for (const auto& r : table) freeRecords += r.inUse ? 0 : 1;
  // Checked before anything is written: with seven records taken, two ids exceed the one free
  // place and are refused whole.
  if (entryIds.empty() || entryIds.size() > kTokenRecords || entryIds.size() > freeRecords || out.size() < entryIds.size())
    return std::unexpected(Error::Capacity);

  // Holds the table indexes this call has filled. Reserving first means push_back cannot throw
  // once a record is stored, which would leave that record behind.
  std::vector<std::size_t> issued;
  issued.reserve(entryIds.size());
  // Resets the table records only; out keeps what was already copied, so its content counts only
  // after success.
  const auto undo = [&](Error error) {
    for (const auto index : issued) table[index] = AttachmentTokenRecord{};
    return std::unexpected(error);
  };
  for (std::size_t i = 0; i < entryIds.size(); ++i) {
    // Ids {1, 0} reach this check with a record for 1 already stored, which undo clears.
    if (entryIds[i] == 0) return undo(Error::InvalidAuthority);
    // The search needs no bound: the capacity check counted a free record for each id, and each
    // round takes one.
    std::size_t slot = 0;
    while (table[slot].inUse) ++slot;
    std::array<char, kTokenLength> token{};
    bool unique = false;
    for (int draw = 0; draw < kMaxDraws && !unique; ++draw) {
      std::uint8_t bytes[kTokenLength / 2];
      if (random.operations->randomBytes(random.context, bytes, sizeof bytes) != PlatformError::Success)
        return undo(Error::InvalidAuthority);
      for (std::size_t k = 0; k < sizeof bytes; ++k) {
        token[2 * k] = kHex[bytes[k] >> 4];
        token[2 * k + 1] = kHex[bytes[k] & 0x0F];
      }
      unique = !tokenInUse(table, token);
    }
    if (!unique) return undo(Error::Capacity);
    table[slot] = AttachmentTokenRecord{entryIds[i], generation, windowId, 0, false, token, true};
    issued.push_back(slot);
    out[i] = IssuedToken{token, entryIds[i]};
  }
  return {};
}

std::optional<std::size_t> findStagedAttachmentByToken(const AttachmentTokenTable& table,
                                                       std::string_view token) noexcept {
  // The length is checked first because memcmp reads 48 bytes from the view.
  if (token.size() != kTokenLength) return std::nullopt;
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].inUse && std::memcmp(table[i].token.data(), token.data(), kTokenLength) == 0) return i;
  return std::nullopt;
}

std::optional<std::uint64_t> revokeAttachmentToken(AttachmentTokenTable& table, std::string_view token,
                                                   std::uint64_t generation, std::uint64_t windowId) noexcept {
  const auto index = findStagedAttachmentByToken(table, token);
  if (!index) return std::nullopt;
  auto& r = table[*index];
  // Another connection's token gets the same answer as an unknown one, and its record stays.
  if (r.generation != generation || r.windowId != windowId) return std::nullopt;
  const auto entryId = r.entryId;
  r = AttachmentTokenRecord{};
  return entryId;
}

// Matches on the entry id alone, not on the connection; binding an entry again replaces its batch
// id.
void bindTokensToBatch(AttachmentTokenTable& table, std::span<const std::uint64_t> entryIds,
                       std::uint64_t batchId) noexcept {
  for (const auto id : entryIds)
    for (auto& r : table)
      if (r.inUse && r.entryId == id) {
        r.batchId = batchId;
        r.hasBatchId = true;
      }
}

std::size_t takeBatchTokens(AttachmentTokenTable& table, std::uint64_t generation, std::uint64_t windowId,
                            std::uint64_t batchId, std::span<std::uint64_t, kTokenRecords> entryIds) noexcept {
  // An unbound token has batchId 0, so hasBatchId keeps it from matching a request for batch 0.
  // The index n stays in range because entryIds has as many places as the table has records.
  std::size_t n = 0;
  for (auto& r : table)
    if (r.inUse && r.generation == generation && r.windowId == windowId && r.hasBatchId && r.batchId == batchId) {
      entryIds[n++] = r.entryId;
      r = AttachmentTokenRecord{};
    }
  return n;
}

namespace {

// A record with neither hasBatchKey nor hasEntryId matches nothing and so counts as finished.
bool stillPending(const CleanupRetryRecord& r, const StagingTable& table) noexcept {
  for (const auto& e : table.entries) {
    if (!e.inUse || e.state != EntryState::cleanupPending) continue;
    if (r.hasBatchKey && e.batchKey == r.batchKey) return true;
    if (r.hasEntryId && e.entryId == r.entryId) return true;
  }
  return false;
}

}  // namespace

bool sweepCleanupRetries(CleanupRetryTable& retries, const StagingTable& table, std::uint64_t generation,
                         std::uint64_t windowId, std::uint64_t batchId) noexcept {
  // The loop goes on after a match so that finished records further along are cleared too.
  bool failure = false;
  for (auto& r : retries) {
    if (!r.inUse) continue;
    if (stillPending(r, table)) {
      failure = failure || (r.generation == generation && r.windowId == windowId && r.batchId == batchId);
    } else {
      r = CleanupRetryRecord{};
    }
  }
  return failure;
}

void recordCleanupRetry(CleanupRetryTable& retries, const StagingTable& table, const CleanupRetryRecord& record) noexcept {
  // The flag is set before comparing because stored records carry it and equality covers every
  // field.
  CleanupRetryRecord wanted = record;
  wanted.inUse = true;
  for (const auto& r : retries)
    if (r == wanted) return;
  for (auto& r : retries)
    if (r.inUse && !stillPending(r, table)) r = CleanupRetryRecord{};
  for (auto& r : retries)
    if (!r.inUse) {
      r = wanted;
      return;
    }
}

}  // namespace app::attachments
