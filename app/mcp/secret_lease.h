// Secret leases: the shared, counted record through which one MCP server's access token is lent
// to the live MCP connections, replaced in place after a refresh, and through which a
// connection leaves a reauthorization demand for the refresh scheduler.
//
// A lease holds a current McpSharedSecret (itself counted). A connection takes a reference on
// the current secret under the lease's lock word, unlocks, and uses the bytes; a refresh
// installs a new secret under the lock, and the old bytes are wiped when the last holder drops
// them. The lock word is a futex word (0 free, 1 held, 2 held with waiters) with an
// uncontended path of one compare-exchange. Reference counts change atomically without the
// lock; whoever brings a count to zero frees.
//
//   McpSharedSecret* s = takeCurrentSecret(*lease);   // any thread
//   ... build "Bearer " + s->bytes.view() ...
//   dropSharedSecret(s);
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_registry_document.h"
#include "app/oauth/secret_bytes.h"

namespace app::mcp {

// The bytes of one shared secret, in a block of the holder's allocator (none for 0 bytes);
// overwritten with zeros before that block is freed.
struct McpHeldSecretBytes {
  char* data = nullptr;
  std::size_t size = 0;
  [[nodiscard]] std::string_view view() const noexcept { return {data, size}; }
  [[nodiscard]] bool empty() const noexcept { return size == 0; }
};

// The holder and its bytes come from allocator, and go back to it when the last reference
// drops, on whichever thread that is (a copy of the allocator: the table it was read from may be
// gone by then).
struct McpSharedSecret {
  StateAllocator allocator = systemStateAllocator();
  std::atomic<std::uint64_t> references{1};
  std::uint64_t consentEpoch = 0;
  std::uint64_t tokenRevision = 0;
  McpHeldSecretBytes bytes;
};

// The demanded scopes are sorted and without duplicates, in the lease's memory: the lease makes
// its demand's list over its own memory resource, and every list sortUniqueStrings makes for it
// over the same resource, so a list moved in keeps its blocks.
struct McpReauthorizationDemand {
  std::uint64_t consentEpoch = 0;
  std::uint64_t tokenRevision = 0;
  std::pmr::vector<std::pmr::string> scopes;
  std::uint8_t listPresent = 0;
  std::uint8_t scopesGiven = 0;
  std::uint8_t pending = 0;
};

struct McpLeaseWakeHook {
  void* context = nullptr;
  void (*wake)(void* context) = nullptr;
  std::uint8_t enabled = 0;
};

// The lease's block, its server id and its demand's scopes come from its allocator and go back to it when the last
// reference drops (a copy of the allocator, as for the shared secret).
struct McpSecretLease {
  explicit McpSecretLease(const StateAllocator& allocator = systemStateAllocator()) noexcept : memory(allocator) {}
  McpSecretLease(const McpSecretLease&) = delete;
  McpSecretLease& operator=(const McpSecretLease&) = delete;

  StateMemoryResource memory;  // first: the server id lives in it
  IoInterface io;
  std::atomic<std::uint64_t> references{1};
  std::pmr::string serverId{&memory};
  // Under the lock word:
  McpSharedSecret* current = nullptr;
  McpReauthorizationDemand demand{.scopes = std::pmr::vector<std::pmr::string>(&memory)};
  McpLeaseWakeHook wakeHook;
  std::atomic<std::uint32_t> lockWord{0};
  std::uint8_t replacementPending = 0;
};

// A new holder with count 1 and a copy of the bytes, both from allocator (whose context must
// outlive the holder); nullptr when it refuses either.
[[nodiscard]] McpSharedSecret* makeSharedSecret(std::string_view bytes, std::uint64_t consentEpoch,
                                                std::uint64_t tokenRevision,
                                                const StateAllocator& allocator = systemStateAllocator()) noexcept;
// Drops one reference; the last wipes and frees the bytes and the holder.
void dropSharedSecret(McpSharedSecret* secret) noexcept;

// A new lease with count 1 lending a copy of the token, the lease, its server id and the secret
// from allocator (whose context must outlive them); nullptr when memory is short.
[[nodiscard]] McpSecretLease* createSecretLease(IoInterface io, std::string_view serverId, std::string_view token,
                                                std::uint64_t consentEpoch, std::uint64_t tokenRevision,
                                                const StateAllocator& allocator = systemStateAllocator()) noexcept;
void retainSecretLease(McpSecretLease& lease) noexcept;
// Drops one reference; the last frees a pending demand's scopes, drops the current secret and
// frees the lease.
void releaseSecretLease(McpSecretLease* lease) noexcept;

void lockSecretLease(McpSecretLease& lease) noexcept;
void unlockSecretLease(McpSecretLease& lease) noexcept;

// One reference on the current secret, taken under the lock.
[[nodiscard]] McpSharedSecret* takeCurrentSecret(McpSecretLease& lease) noexcept;

// A refresh's hold on a lease: the lease (with the reference the refresh took) and the
// prepared secret, or none once installed.
struct McpRefreshCompletion {
  McpSecretLease* lease = nullptr;
  McpSharedSecret* secret = nullptr;
};
// Makes the prepared secret current and clears replacement-pending, under the lock; the old
// secret is dropped after unlocking; the completion's secret is cleared.
void installRefreshedSecret(McpRefreshCompletion& completion) noexcept;
// Ends the refresh's hold: an uninstalled secret is dropped (replacement-pending cleared), and
// the refresh's lease reference released.
void discardRefreshedSecret(McpRefreshCompletion& completion) noexcept;

// Frees the demand's scope list when it holds one (the list keeps its memory resource); the
// caller clears the other members.
void releaseDemandScopes(McpReauthorizationDemand& demand) noexcept;

// The first list as given (a 129th entry: ScopeCapacity), then each text of the second list not
// already present (past 128: ScopeCapacity), sorted by bytes; the list and its texts in memory
// (a refused block: OutOfMemory, nothing left in memory).
[[nodiscard]] std::expected<std::pmr::vector<std::pmr::string>, Error> sortUniqueStrings(
    std::pmr::memory_resource* memory, std::span<const std::string_view> first,
    std::span<const std::string_view> second);

// A list of lease references (one each), as the authorization runtime and a runtime binding
// hold them. Its block comes from the memory it carries (an McpListMemory over the runtime's
// allocator, counted by the list, so it lasts as long as the list that uses it), and that
// memory follows the list's value: a binding's list moved into the runtime's takes its memory
// along. A list made empty has no memory and takes none until reserveLeaseRoom gives it one.
using McpSecretLeaseList = McpList<McpSecretLease*>;

// Room in list for `more` references beyond those it holds, so that pushing them takes no
// block: a list without memory first gets one over allocator (whose context must outlive the
// list). False when the allocator refuses; the list is then as it was.
[[nodiscard]] bool reserveLeaseRoom(McpSecretLeaseList& list, std::size_t more,
                                    const StateAllocator& allocator) noexcept;

// Shared secrets alive in the process (made and not yet freed), for tests of the counting.
[[nodiscard]] std::uint64_t liveSharedSecretsForTesting() noexcept;

}  // namespace app::mcp
