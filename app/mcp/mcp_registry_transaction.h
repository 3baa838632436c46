// The registry transaction: bringing "registry.json", "transaction.json" and the credential
// store from one registry generation to the next so that no crash tears them apart.
//
// The write-ahead record "transaction.json" is written first, naming the locators the commit
// creates and retires; then the new secrets are stored (never over an existing entry), then
// "registry.json" is replaced, then the retired entries are deleted, then the record. A start
// that finds a record compares its generations with the registry's: at the base the registry
// write never happened and the new entries are deleted; at the target it did and the retired
// ones are. Anything else stays as it is, with the recovery state set so that no commit builds
// on it. Runs on the thread that owns the credential store.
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
#include "app/mcp/mcp_commit_plan.h"
#include "app/mcp/mcp_credentials.h"
#include "app/mcp/mcp_store_files.h"

namespace app::mcp {

// One secret a commit stores under a new locator; wiped when it goes. Both texts live in the
// memory of the commit that captured them (the registry's allocator).
struct CapturedSecret {
  std::pmr::string locator;
  oauth::SecretBytes secret;
};

// writeTransaction and writeRegistry: 0 written, 1 failed with the old file intact, 2 outcome
// unknown, 3 failed with the old file intact because the disk is full; deleteTransaction: 0
// deleted or absent, 1 failed.
struct McpStoreFileCallbacks {
  void* context = nullptr;
  int (*writeTransaction)(void* context, std::string_view bytes) = nullptr;
  int (*writeRegistry)(void* context, std::string_view bytes) = nullptr;
  int (*deleteTransaction)(void* context) = nullptr;
  bool available = false;
};

// probe: 0 no entry, anything else unusable; store: true only when written under a free
// locator; remove: true when removed or absent.
struct McpCredentialCallbacks {
  void* context = nullptr;
  int (*probe)(void* context, std::string_view locator) = nullptr;
  bool (*store)(void* context, std::string_view locator, std::string_view secret) = nullptr;
  bool (*remove)(void* context, std::string_view locator) = nullptr;
  bool available = false;
};

// The callbacks over the store directory's files and over the MCP credential operations.
[[nodiscard]] McpStoreFileCallbacks mcpStoreFileCallbacksFor(const McpStoreDirectory* directory) noexcept;
[[nodiscard]] McpCredentialCallbacks mcpCredentialCallbacksFor(const McpCredentialStore* store) noexcept;

enum class McpTransactionOutcome : std::uint8_t {
  committed = 0,
  committedCleanupPending = 1,
  abandoned = 2,
  abandonedCleanupPending = 3,
  registryOutcomeUnknown = 4,
  refusedRecoveryPending = 5,
};

// A buffer for the registry's whole text (kMcpRegistryMaxBytes), a block of allocator given back
// when it goes; get() is null when the allocator refused it.
class McpRegistryTextBuffer {
 public:
  explicit McpRegistryTextBuffer(const StateAllocator& allocator)
      : allocator_(allocator), bytes_(static_cast<char*>(allocator.allocate(kMcpRegistryMaxBytes, 1))) {}
  McpRegistryTextBuffer(const McpRegistryTextBuffer&) = delete;
  McpRegistryTextBuffer& operator=(const McpRegistryTextBuffer&) = delete;
  ~McpRegistryTextBuffer() { allocator_.free(bytes_, kMcpRegistryMaxBytes, 1); }
  [[nodiscard]] char* get() const noexcept { return bytes_; }

 private:
  const StateAllocator& allocator_;
  char* bytes_;
};

// 0 clean, 1 recovery required, 2 persistence outcome unknown.
using McpRegistryRecoveryState = std::uint8_t;

// Errors: InvalidMutation, OutOfMemory, TransactionEncodeFailed and the writer's errors; the
// captured secrets are wiped on every exit. An abandoned commit whose record or registry could
// not be written for want of disk space sets *why (when given) to NoSpaceLeft. The registry's
// text is written into a buffer from allocator, given back before the transaction returns.
[[nodiscard]] std::expected<McpTransactionOutcome, Error> runMcpRegistryTransaction(
    const StateAllocator& allocator, McpRegistryRecoveryState& recovery, const McpStoreFileCallbacks& files, const McpCredentialCallbacks& credentials,
    const McpCommitPlan& plan, std::span<CapturedSecret> secrets, const McpRegistryLimits& limits,
    std::optional<Error>* why = nullptr);

[[nodiscard]] McpTransactionOutcome rollbackMcpRegistryTransaction(McpRegistryRecoveryState& recovery,
                                                                   const McpStoreFileCallbacks& files,
                                                                   const McpCredentialCallbacks& credentials,
                                                                   std::span<const std::pmr::string> candidates);

// The commit that ends the document's OAuth operation: its server becomes "reauth_required"
// and loses its grant, whose token locators the plan retires. InvalidMutation,
// GenerationExhausted, or the planning's error; the plan is made from allocator.
[[nodiscard]] std::expected<McpCommitPlan, Error> markMcpServerReauthRequired(const StateAllocator& allocator,
                                                                              const McpSettingsDocument& current,
                                                                              const McpRegistryLimits& limits);

// Start-up: replays a left-over "transaction.json" against the registry's generation (0 when
// there is no document). Returns the recovery state it leaves; TransactionGenerationMismatch
// and CredentialCleanupFailed are logged and leave 1. The record's text is read into memory;
// out of memory while reading it is OutOfMemory, which fails the start.
[[nodiscard]] std::expected<McpRegistryRecoveryState, Error> recoverMcpRegistryTransaction(
    std::pmr::memory_resource* memory, const McpStoreDirectory* directory, const McpCredentialCallbacks& credentials, std::uint64_t currentGeneration);

}  // namespace app::mcp
