/*
 * Keeps reference-counted secrets inside leases, so a token can be replaced while earlier readers
 * still use the one they took. A lease owns one reference to its current secret; takeCurrentSecret
 * adds one for the caller, who gives it back through dropSharedSecret. The current pointer and the
 * replacementPending flag change under the lease's futex lock. A refresh ends in
 * installRefreshedSecret, which swaps the secret in, or in discardRefreshedSecret, which drops
 * whatever the completion still holds.
 */
#include "app/mcp/secret_lease.h"

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string.h>

namespace app::mcp {
namespace {

std::atomic<std::uint64_t> gLiveSecrets{0};
constexpr std::size_t kMaxDemandScopes = 128;

// The outcome is ignored because lockSecretLease tests the word again after each wait, so an early
// or spurious return costs only another loop.
void futexWait(IoInterface io, std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  std::uint8_t timedOut = 0;
  (void)io.operations->futexWait(io.context, &word, expected, -1, &timedOut);
}

}  // namespace

McpSharedSecret* makeSharedSecret(std::string_view bytes, std::uint64_t consentEpoch, std::uint64_t tokenRevision,
                                  const StateAllocator& allocator) noexcept {
  char* copy = nullptr;
  // An empty secret gets no buffer: the record holds a null pointer with size 0, and
  // dropSharedSecret checks that size before it wipes or frees.
  if (!bytes.empty()) {
    copy = static_cast<char*>(allocator.allocate(bytes.size(), 1));
    if (copy == nullptr) return nullptr;
    std::copy(bytes.begin(), bytes.end(), copy);
  }
  void* block = allocator.allocate(sizeof(McpSharedSecret), alignof(McpSharedSecret));
  if (block == nullptr) {
    if (copy != nullptr) {
      // The copy already holds secret bytes, so it is wiped before the memory goes back. A plain
      // memset just before a free could be optimized away.
      explicit_bzero(copy, bytes.size());
      allocator.free(copy, bytes.size(), 1);
    }
    return nullptr;
  }
  auto* s = ::new (block) McpSharedSecret;
  s->allocator = allocator;
  s->consentEpoch = consentEpoch;
  s->tokenRevision = tokenRevision;
  s->bytes = {copy, bytes.size()};
  gLiveSecrets.fetch_add(1, std::memory_order_relaxed);
  return s;
}

void dropSharedSecret(McpSharedSecret* secret) noexcept {
  if (secret == nullptr) return;
  if (secret->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Copied out first, because the record that holds the allocator is destroyed before its own
  // block is freed.
  const StateAllocator allocator = secret->allocator;
  if (secret->bytes.size != 0) {
    explicit_bzero(secret->bytes.data, secret->bytes.size);
    allocator.free(secret->bytes.data, secret->bytes.size, 1);
  }
  secret->bytes = {};
  secret->~McpSharedSecret();
  allocator.free(secret, sizeof(McpSharedSecret), alignof(McpSharedSecret));
  gLiveSecrets.fetch_sub(1, std::memory_order_relaxed);
}

McpSecretLease* createSecretLease(IoInterface io, std::string_view serverId, std::string_view token,
                                  std::uint64_t consentEpoch, std::uint64_t tokenRevision,
                                  const StateAllocator& allocator) noexcept {
  McpSharedSecret* secret = makeSharedSecret(token, consentEpoch, tokenRevision, allocator);
  if (secret == nullptr) return nullptr;
  try {
    StateRecord<McpSecretLease> lease = makeStateRecord<McpSecretLease>(allocator, allocator);
    lease->io = io;
    // This can throw, so it runs before the lease takes the secret; the handler below then drops
    // the secret exactly once.
    lease->serverId.assign(serverId);
    lease->current = secret;
    return lease.release();
  } catch (...) {
    dropSharedSecret(secret);
    return nullptr;
  }
}

// Makes room for `more` further entries, so adding them later needs no growth. A list without
// memory is rebuilt on the given allocator: with 3 entries and `more` 1, room for 4 is reserved
// before the 3 are copied. False means that allocation or the length limit failed.
bool reserveLeaseRoom(McpSecretLeaseList& list, std::size_t more, const StateAllocator& allocator) noexcept {
  try {
    if (list.get_allocator().memory() == nullptr) {
      McpListMemory* memory = McpListMemory::make(allocator);
      McpSecretLeaseList made(memory);
      memory->release();  // the list's reference keeps it
      made.reserve(list.size() + more);
      made.assign(list.begin(), list.end());
      list = std::move(made);  // the memory goes with the value
    } else if (list.capacity() - list.size() < more) {
      list.reserve(list.size() + more);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

// Relaxed order is enough because the caller must already hold a reference, which keeps the lease
// alive during the increment.
void retainSecretLease(McpSecretLease& lease) noexcept { lease.references.fetch_add(1, std::memory_order_relaxed); }

void releaseSecretLease(McpSecretLease* lease) noexcept {
  if (lease == nullptr) return;
  if (lease->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (lease->demand.pending != 0) releaseDemandScopes(lease->demand);
  dropSharedSecret(lease->current);
  StateRecordDeleter<McpSecretLease>{lease->memory.stateAllocator()}(lease);
}

// The word is 0 when free, 1 when held, and 2 when held with possible waiters. A thread that had
// to contend takes the lock by writing 2, not 1, since others may still sleep; its unlock then
// wakes one, at worst needlessly.
void lockSecretLease(McpSecretLease& lease) noexcept {
  std::uint32_t expected = 0;
  if (lease.lockWord.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
  if (expected == 2) futexWait(lease.io, lease.lockWord, 2);
  while (lease.lockWord.exchange(2, std::memory_order_acquire) != 0) futexWait(lease.io, lease.lockWord, 2);
}

void unlockSecretLease(McpSecretLease& lease) noexcept {
  if (lease.lockWord.exchange(0, std::memory_order_release) == 2) {
    (void)lease.io.operations->futexWake(lease.io.context, &lease.lockWord, 1);
  }
}

McpSharedSecret* takeCurrentSecret(McpSecretLease& lease) noexcept {
  lockSecretLease(lease);
  McpSharedSecret* s = lease.current;
  // Counted while still locked; otherwise an install on another thread could swap out and free the
  // secret between the read and the increment.
  s->references.fetch_add(1, std::memory_order_relaxed);
  unlockSecretLease(lease);
  return s;
}

void installRefreshedSecret(McpRefreshCompletion& completion) noexcept {
  if (completion.lease == nullptr || completion.secret == nullptr) return;
  McpSecretLease& lease = *completion.lease;
  lockSecretLease(lease);
  McpSharedSecret* old = lease.current;
  lease.current = completion.secret;
  lease.replacementPending = 0;
  unlockSecretLease(lease);
  // Dropped after unlocking, so wiping and freeing don't hold up other threads. Readers that took
  // the old secret keep it alive.
  dropSharedSecret(old);
  // Ownership has passed to the lease. The completion keeps its lease reference, which a later
  // discardRefreshedSecret releases without touching the installed secret.
  completion.secret = nullptr;
}

void discardRefreshedSecret(McpRefreshCompletion& completion) noexcept {
  if (completion.secret != nullptr) {
    if (completion.lease != nullptr) {
      lockSecretLease(*completion.lease);
      completion.lease->replacementPending = 0;
      unlockSecretLease(*completion.lease);
    }
    dropSharedSecret(completion.secret);
    completion.secret = nullptr;
  }
  if (completion.lease != nullptr) {
    releaseSecretLease(completion.lease);
    completion.lease = nullptr;
  }
}

void releaseDemandScopes(McpReauthorizationDemand& demand) noexcept {
  if (demand.listPresent == 0) return;
  // Swapping with an empty vector gives the storage back, which clear() would not. The temporary
  // uses the list's own allocator because swapping vectors with unequal allocators is undefined.
  std::pmr::vector<std::pmr::string>(demand.scopes.get_allocator()).swap(demand.scopes);
  demand.listPresent = 0;
}

std::expected<std::pmr::vector<std::pmr::string>, Error> sortUniqueStrings(std::pmr::memory_resource* memory,
                                                                           std::span<const std::string_view> first,
                                                                           std::span<const std::string_view> second) {
  try {
    std::pmr::vector<std::pmr::string> table(memory);
    table.reserve(kMaxDemandScopes);
    for (std::string_view s : first) {
      if (table.size() == kMaxDemandScopes) return std::unexpected(Error::ScopeCapacity);
      table.emplace_back(s);
    }
    for (std::string_view s : second) {
      // Tested before the capacity, so a repeat never counts against the limit: with 128 entries
      // in the table, a known scope passes and a new one returns ScopeCapacity.
      if (std::find(table.begin(), table.end(), s) != table.end()) continue;
      if (table.size() == kMaxDemandScopes) return std::unexpected(Error::ScopeCapacity);
      table.emplace_back(s);
    }
    std::sort(table.begin(), table.end());
    return table;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::uint64_t liveSharedSecretsForTesting() noexcept { return gLiveSecrets.load(); }

}  // namespace app::mcp
