#include "app/mcp/mcp_registry_state.h"

#include <memory>
#include <new>

#include "app/base/app_log.h"
#include "app/mcp/mcp_registry_check.h"
#include "app/mcp/mcp_runtime_config.h"
#include "platform/crypto/random.h"

namespace app::mcp {
namespace {

constexpr std::uint64_t kMaxGeneration = ~std::uint64_t{0};

McpRegistryCommit stage(std::uint8_t kind) {
  McpRegistryCommit c;
  c.kind = kind;
  return c;
}

std::uint64_t currentGeneration(const McpRegistryState& r) { return r.loaded ? r.document.generation : 0; }

// Ends an OAuth operation that a previous process left in the registry: its server must be
// authorized again, and its tokens go. Out of memory fails the start, as every other shortage of
// the start does (nothing was written then); any other failure leaves the registry for recovery.
std::expected<void, Error> endInterruptedOperation(McpRegistryState& r) {
  auto plan = markMcpServerReauthRequired(r.allocator, r.document, r.limits);
  if (!plan && plan.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
  if (!plan) {
    appLogFormat(LogLevel::Error, "mcp store: ending the interrupted OAuth operation failed: {}",
                 errorName(plan.error()));
    r.recovery = 1;
    return {};
  }
  const auto outcome = runMcpRegistryTransaction(r.allocator, r.recovery, r.files, r.credentials, *plan, {}, r.limits);
  if (!outcome && outcome.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
  if (!outcome) {
    r.recovery = 1;
    return {};
  }
  switch (*outcome) {
    case McpTransactionOutcome::committed:
    case McpTransactionOutcome::committedCleanupPending:
      installMcpSettingsDocument(r, std::move(plan->committed));
      break;
    case McpTransactionOutcome::registryOutcomeUnknown:
      r.recovery = 2;
      break;
    default:
      r.recovery = r.recovery == 2 ? 2 : 1;
      break;
  }
  return {};
}

bool kernelRandom(void*, std::span<std::uint8_t> out) noexcept { return platform::crypto::randomBytes(out).has_value(); }

}  // namespace

McpServerIndex findMcpServer(std::span<const McpServerRecord> servers, std::string_view id) noexcept {
  for (std::size_t i = 0; i < servers.size(); ++i) {
    if (servers[i].id == id) return {i, true};
  }
  return {};
}

McpRegistryCommit stageMcpServerEdit(const McpRegistryState& registry, std::uint64_t expected,
                                     const McpSettingsDocument& candidate) {
  if (registry.recovery != 0 || expected == kMaxGeneration || expected != currentGeneration(registry)) return stage(1);
  McpCommitPlan plan = planMcpRegistryCommit(registry.allocator, registry.loaded ? &registry.document : nullptr, candidate, expected, {},
                                             registry.limits, McpCommitMode::Edit);
  if (plan.error) {
    McpRegistryCommit c = stage(1);
    if (*plan.error == Error::OutOfMemory) c.error = Error::OutOfMemory;
    return c;
  }
  if (!plan.changed) return stage(0);
  McpRegistryCommit c = stage(2);
  c.plan = std::move(plan);
  return c;
}

std::expected<McpCommitResult, Error> executeMcpRegistryCommit(McpRegistryState& registry, McpRegistryCommit& commit) {
  const McpRegistryTransaction& t = commit.plan.transaction;
  if (registry.recovery != 0 || t.base_generation == kMaxGeneration) {
    releaseMcpCommitState(commit);
    return McpCommitResult{4};
  }
  if (t.base_generation != currentGeneration(registry)) {
    releaseMcpCommitState(commit);
    return McpCommitResult{4};
  }
  const auto outcome = runMcpRegistryTransaction(registry.allocator, registry.recovery, registry.files, registry.credentials, commit.plan,
                                                 commit.secrets, registry.limits, &commit.refusal);
  if (!outcome) {
    const Error e = outcome.error();
    releaseMcpCommitState(commit);
    if (e == Error::OutOfMemory) return std::unexpected(e);
    return McpCommitResult{4};
  }
  switch (*outcome) {
    case McpTransactionOutcome::committed:
    case McpTransactionOutcome::committedCleanupPending:
      installMcpSettingsDocument(registry, std::move(commit.plan.committed));
      commit.plan.committed = McpSettingsDocument{};
      commit.plan.committedPresent = false;
      releaseMcpCommitState(commit);
      return McpCommitResult{*outcome == McpTransactionOutcome::committed ? std::uint8_t{1} : std::uint8_t{2}};
    case McpTransactionOutcome::registryOutcomeUnknown:
      releaseMcpCommitState(commit);
      return McpCommitResult{5};
    default:
      releaseMcpCommitState(commit);
      return McpCommitResult{4};
  }
}

void installMcpSettingsDocument(McpRegistryState& registry, McpSettingsDocument document) noexcept {
  registry.document = std::move(document);
  registry.loaded = true;
}

void releaseMcpSettingsDocument(McpCommitPlan& plan) noexcept {
  plan.committed = McpSettingsDocument{};
  plan.committedPresent = false;
  // Then the plan's own arena, after the locator lists that live in it: a released commit
  // holds nothing of the registry's allocator however long it stands.
  McpRegistryTransaction& t = plan.transaction;
  std::destroy_at(&t.candidate_locators);
  std::construct_at(&t.candidate_locators);
  std::destroy_at(&t.retired_locators);
  std::construct_at(&t.retired_locators);
  plan.memory.reset();
}

McpRegistryCommit& McpRegistryCommit::operator=(McpRegistryCommit&& other) noexcept {
  // Member-wise assignment would drop this commit's memory before its secrets are given back
  // to it; the secrets of the other commit stay in the other's memory, which comes along.
  if (this != &other) {
    std::destroy_at(this);
    std::construct_at(this, std::move(other));
  }
  return *this;
}

void captureMcpCommitSecret(McpRegistryCommit& commit, const StateAllocator& allocator, std::string_view locator,
                            std::string_view secret) {
  if (!commit.memory) {
    // The list is made anew over the commit's memory (a list's resource is fixed when it is
    // made); a commit without memory has no secrets yet.
    commit.memory = makeStateRecord<StateMemoryResource>(allocator, allocator);
    std::destroy_at(&commit.secrets);
    std::construct_at(&commit.secrets, commit.memory.get());
  }
  std::pmr::memory_resource* memory = commit.memory.get();
  CapturedSecret captured{std::pmr::string(locator, memory), oauth::SecretBytes(secret, memory)};
  commit.secrets.push_back(std::move(captured));
}

void releaseMcpCommitState(McpRegistryCommit& commit) noexcept {
  for (CapturedSecret& s : commit.secrets) s.secret.clear();
  // The list and its locators go back to the commit's memory, then the memory itself.
  std::destroy_at(&commit.secrets);
  std::construct_at(&commit.secrets);
  commit.memory.reset();
  releaseMcpSettingsDocument(commit.plan);
}

McpManagementState::~McpManagementState() {
  releaseMcpAuthority(authority);
  releaseMcpConnectionSummary(summary);
  if (directory.fd >= 0 && directory.io.operations != nullptr) {
    (void)directory.io.operations->close(directory.io.context, directory.fd);
  }
}

std::expected<void, Error> openMcpManagementAtStartup(McpManagementState& state, IoInterface io, int stateRoot,
                                                      const McpCredentialStore& credentialStore,
                                                      const StateAllocator& allocator) {
  state.credentialStore = credentialStore;
  state.directory.io = io;
  const IoOperations* ops = io.operations;
  ui::PlatformError e = ops->createDirectoryAt(io.context, stateRoot, "mcp");
  if (e != ui::PlatformError::Success && e != ui::PlatformError::AlreadyExists) {
    appLogFormat(LogLevel::Error, "mcp store: creating the mcp folder failed: {}", ui::platformErrorName(e));
    return {};
  }
  int fd = -1;
  e = ops->openDirectoryAt(io.context, stateRoot, "mcp", &fd);
  if (e != ui::PlatformError::Success) {
    appLogFormat(LogLevel::Error, "mcp store: opening the mcp folder failed: {}", ui::platformErrorName(e));
    return {};
  }
  state.directory.fd = fd;
  state.present = true;
  McpRegistryState& r = state.registry;
  r.allocator = allocator;
  r.identifierRandom = {nullptr, kernelRandom};
  r.locatorRandom = {nullptr, kernelRandom};
  r.files = mcpStoreFileCallbacksFor(&state.directory);
  r.credentials = mcpCredentialCallbacksFor(&state.credentialStore);
  r.available = true;

  // What the start reads and keeps for itself is the registry's memory too.
  StateMemoryResource memory(allocator);
  bool rewriteVersion1 = false;
  const auto text = readStoreFile(&state.directory, kMcpRegistryFileName, kMcpRegistryMaxBytes, &memory);
  if (!text) {
    if (text.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    r.recovery = 1;
  } else if (text->has_value()) {
    auto document = readMcpSettingsDocument(**text, r.limits, allocator);
    if (document) {
      const auto version = readMcpSchemaVersion(**text, allocator);
      if (!version && version.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
      rewriteVersion1 = version == std::uint8_t{1};
      installMcpSettingsDocument(r, std::move(*document));
    } else if (document.error() == Error::OutOfMemory) {
      return std::unexpected(Error::OutOfMemory);
    } else {
      appLogFormat(LogLevel::Error, "mcp store: registry.json unreadable: {}", errorName(document.error()));
      r.recovery = 1;
    }
  }
  if (r.recovery == 0) {
    const auto recovered = recoverMcpRegistryTransaction(&memory, &state.directory, r.credentials, currentGeneration(r));
    if (!recovered) return std::unexpected(recovered.error());
    r.recovery = *recovered;
  }
  if (r.recovery == 0 && r.loaded && rewriteVersion1) {
    // The converted document replaces the version 1 text, so its literal values leave the disk.
    // It is used either way; a rewrite that failed holds changes back (the old text may still
    // be the file), one whose outcome is unknown says so.
    const McpRegistryTextBuffer buffer(allocator);
    if (buffer.get() == nullptr) return std::unexpected(Error::OutOfMemory);
    const auto encoded = writeMcpSettingsDocument(buffer.get(), kMcpRegistryMaxBytes, r.document, r.limits);
    if (encoded) {
      const int written = writeMcpRegistryFile(&state.directory, *encoded);
      if (written == 2) r.recovery = 2;
      else if (written != 0) r.recovery = 1;
    }
  }
  if (r.recovery == 0 && r.loaded && r.document.oauth_operation) {
    if (auto ended = endInterruptedOperation(r); !ended) return ended;
  }

  // The first summary and proofs, from the document now in force.
  std::optional<McpRegistryTextBuffer> current;
  std::optional<std::string_view> currentText;
  if (r.loaded) {
    current.emplace(allocator);
    if (current->get() == nullptr) return std::unexpected(Error::OutOfMemory);
    const auto encoded = writeMcpSettingsDocument(current->get(), kMcpRegistryMaxBytes, r.document, r.limits);
    if (encoded) currentText = *encoded;
  }
  auto summary = summarizeMcpConnections(currentText, true, r.recovery != 0,
                                         mcpCredentialReaderFor(&state.credentialStore), allocator);
  if (!summary) {
    if (summary.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return {};
  }
  state.summary = std::move(*summary);
  // No runtime is built from this summary: its resolved secrets are not needed past the states.
  wipeResolvedCredentials(state.summary);
  auto proofs = buildMcpAbsenceProofs(state.summary);
  if (proofs) {
    state.proofs = std::move(*proofs);
  } else if (proofs.error() == Error::OutOfMemory) {
    return std::unexpected(Error::OutOfMemory);
  }
  return {};
}

}  // namespace app::mcp
