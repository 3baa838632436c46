// The registry store of the application's MCP management record: the current document, the
// store files and credential callbacks, the recovery state, and the commit road through them.
//
// stageMcpServerEdit plans an edit against the current document at the generation the caller
// saw; executeMcpRegistryCommit runs a staged commit through the transaction and installs the
// committed document. openMcpManagementAtStartup builds the record at start: the "mcp" store
// folder (0700), "registry.json" read and a version 1 file rewritten, a left-over transaction
// replayed, an interrupted OAuth operation ended, and the first connection summary and proofs.
// Problems of the registry never fail the start; they set the recovery state.
//
// UI thread only.
#pragma once

#include <cstdint>
#include <expected>
#include <memory_resource>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/base/errors.h"
#include "app/base/inline_text.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/base/state_memory_resource.h"
#include "app/mcp/mcp_authority.h"
#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_commit_plan.h"
#include "app/mcp/mcp_registry_transaction.h"
#include "app/mcp/mcp_store_files.h"

namespace app::mcp {

// Random bytes for new identifiers (server and operation ids) and new credential locators: true
// when every byte of out was filled. The start-up record uses the kernel's source.
struct McpRandomBytes {
  void* context = nullptr;
  bool (*fill)(void* context, std::span<std::uint8_t> out) noexcept = nullptr;
};

struct McpRegistryState {
  // The memory of the registry's commits: their captured secrets, their plans' arenas, and the
  // buffers the plans and a direct write encode into.
  StateAllocator allocator = systemStateAllocator();
  McpRegistryLimits limits = kMcpRegistryLimits;
  McpRandomBytes identifierRandom;
  McpRandomBytes locatorRandom;
  McpSettingsDocument document;
  bool loaded = false;
  McpStoreFileCallbacks files;
  McpCredentialCallbacks credentials;
  bool available = false;
  McpRegistryRecoveryState recovery = 0;
};

// A staged commit: kind 0 nothing to do, 1 rejected (stale or refused), 2 commit. The captured
// secrets (the list, each locator and each secret's bytes) live in the commit's memory, a
// resource over the registry's allocator made with the first secret; a move takes them over.
struct McpRegistryCommit {
  StateRecord<StateMemoryResource> memory;  // first: the secrets below live in it
  McpCommitPlan plan;
  std::pmr::vector<CapturedSecret> secrets;
  std::uint8_t kind = 0;
  std::optional<Error> error;
  // Why a commit that was run was not made, when the transaction knows (NoSpaceLeft).
  std::optional<Error> refusal;

  McpRegistryCommit() = default;
  McpRegistryCommit(McpRegistryCommit&&) noexcept = default;
  McpRegistryCommit& operator=(McpRegistryCommit&& other) noexcept;
  ~McpRegistryCommit() = default;
};
using McpCommitStage = McpRegistryCommit;

// Adds a secret the commit stores under locator, both copied into the commit's memory (made
// from allocator, the registry's, with the first secret). std::bad_alloc when the allocator
// refuses; the commit's secrets are then as they were.
void captureMcpCommitSecret(McpRegistryCommit& commit, const StateAllocator& allocator, std::string_view locator,
                            std::string_view secret);

// 1 committed, 2 committed with cleanup pending, 4 not committed, 5 outcome unknown.
using McpCommitResult = std::uint8_t;

struct McpServerIndex {
  std::size_t index = 0;
  bool found = false;
};
[[nodiscard]] McpServerIndex findMcpServer(std::span<const McpServerRecord> servers, std::string_view id) noexcept;

// The candidate must carry generation expected + 1. A planning error other than OutOfMemory is
// a rejected stage; OutOfMemory travels in `error`.
[[nodiscard]] McpRegistryCommit stageMcpServerEdit(const McpRegistryState& registry, std::uint64_t expectedGeneration,
                                                   const McpSettingsDocument& candidate);

// Runs the commit's transaction; on a commit installs the plan's document (moving it out of
// the commit). OutOfMemory is the only error.
[[nodiscard]] std::expected<McpCommitResult, Error> executeMcpRegistryCommit(McpRegistryState& registry,
                                                                            McpRegistryCommit& commit);

void installMcpSettingsDocument(McpRegistryState& registry, McpSettingsDocument document) noexcept;
// Wipes the captured secrets and frees them, their list and the commit's memory, then the plan's
// document, its locator lists and its arena.
void releaseMcpCommitState(McpRegistryCommit& commit) noexcept;
void releaseMcpSettingsDocument(McpCommitPlan& plan) noexcept;

// A server id (1 to 64 bytes) or an operation id ("mcp-auth-" and 16 hexadecimal digits), held
// in the record itself, with room for any id the callbacks' answers carry. A literal converts,
// checked to fit when it is compiled.
struct McpHeldId : InlineText<256> {
  McpHeldId() noexcept = default;
  template <std::size_t N>
  McpHeldId(const char (&literal)[N]) noexcept {  // NOLINT(google-explicit-constructor)
    static_assert(N - 1 <= kCapacity, "an id longer than a held id");
    assign(std::string_view(literal, N - 1));
  }
};

// The last connection test: state 0 running, 1 succeeded, 2 failed.
struct McpConnectionTestRecord {
  McpHeldId serverId;
  std::uint32_t toolCount = 0;
  std::uint32_t issueCount = 0;
  std::uint8_t state = 0;
  bool present = false;
  McpServerFailureView failure;  // a failed test: why (reason empty when nothing says)
};

// The phases of an authorization attempt.
enum class McpAuthorizationPhase : std::uint8_t {
  started = 0,
  prepared = 1,
  registering = 2,
  awaitingCallback = 3,
  exchanging = 4,
  ended = 5,
};

// The one authorization attempt the user has under way (memory only).
struct McpActiveAuthorization {
  McpHeldId serverId;
  McpHeldId operationId;  // "mcp-auth-" and 16 lower-case hexadecimal digits
  McpAuthorizationPhase phase = McpAuthorizationPhase::started;
  bool present = false;
};

// The application's one MCP record: so far its registry store with the store folder and the
// credential store it works on, and the summary and proofs of the first configuration. The
// MCP authority and the authorization members join it later.
struct McpManagementState {
  bool present = false;
  McpStoreDirectory directory;
  McpCredentialStore credentialStore;
  McpRegistryState registry;
  McpConnectionSummary summary;  // of the configuration the MCP Runtime runs
  McpProofSet proofs;
  McpAuthority authority;
  // Set by a registry change that the workbench revision must show; the bridge method clears it.
  bool revisionBumpPending = false;

  // What the MCP commands and the authorization runtime share on the UI thread.
  std::uint64_t* workbenchRevision = nullptr;  // the counter the front end watches; none: not counted
  bool shuttingDown = false;
  std::uint64_t commitPending = 0;     // non-zero while a registry job is in flight
  std::uint8_t runtimeRebindState = 0;  // 0 none, 1 rebinding (a job holds one generation), 2 rebound
  bool bindingFailed = false;           // the last installed binding could not run every server
  McpConnectionTestRecord connectionTest;
  McpActiveAuthorization activeAuthorization;
  // The token refresh: the authority was composed over the MCP Runtime (refreshes may start),
  // the composition holds refreshes back, and a deferred demand waits for the next wake.
  bool runtimeReady = false;
  bool refreshHold = false;
  bool wakePending = false;

  McpManagementState() = default;
  McpManagementState(const McpManagementState&) = delete;
  McpManagementState& operator=(const McpManagementState&) = delete;
  ~McpManagementState();
};

// stateRoot: an open folder of the state root. The record is present whenever the "mcp" folder
// could be made and opened; what went wrong with its files shows in the recovery state. Running
// out of memory answers OutOfMemory (the start fails): the record is then left for its owner to
// destroy. The encoding buffers come from allocator.
std::expected<void, Error> openMcpManagementAtStartup(McpManagementState& state, IoInterface io, int stateRoot,
                                                      const McpCredentialStore& credentialStore,
                                                      const StateAllocator& allocator = systemStateAllocator());

}  // namespace app::mcp
