/*
 * Moves the registry from one generation to the next, undoes such a move, and finishes or undoes
 * one left over at start-up. A commit first passes checks that write nothing, then a write phase
 * whose steps go through the callback tables, so the same logic runs over the real store and over
 * wrapped callbacks. The recovery byte ties the two ends together: a step that leaves work behind
 * sets it, and runMcpRegistryTransaction refuses while it is not 0. What remains to be done is
 * kept in the record on disk, which is therefore deleted last on the commit, undo and replay
 * paths.
 */
#include "app/mcp/mcp_registry_transaction.h"

#include <memory>
#include <new>

#include "app/base/app_log.h"
#include "app/mcp/mcp_classification.h"
#include "app/mcp/mcp_registry_check.h"

namespace app::mcp {
namespace {

// Adding 1 here would wrap round to 0, so markMcpServerReauthRequired refuses a document that
// already stands at this generation.
constexpr std::uint64_t kMaxGeneration = ~std::uint64_t{0};

void wipe(std::span<CapturedSecret> secrets) noexcept {
  for (CapturedSecret& s : secrets) s.secret.clear();
}

// Ties the wipe to scope exit, so that early refusals and errors clear the caller's secrets too.
// The span does not own them: they must outlive the guard.
struct WipeOnExit {
  std::span<CapturedSecret> secrets;
  ~WipeOnExit() { wipe(secrets); }
};

// These two restore the type and the const that the factories below take away to fit the void*
// context.
const McpStoreDirectory* dir(void* c) { return static_cast<const McpStoreDirectory*>(c); }
const McpCredentialStore* cred(void* c) { return static_cast<const McpCredentialStore*>(c); }

}  // namespace

// Captureless lambdas turn into plain function pointers, so the directory travels in context. It
// is borrowed and must outlive the returned table.
McpStoreFileCallbacks mcpStoreFileCallbacksFor(const McpStoreDirectory* directory) noexcept {
  McpStoreFileCallbacks f;
  f.context = const_cast<McpStoreDirectory*>(directory);
  f.writeTransaction = [](void* c, std::string_view b) { return writeMcpTransactionFile(dir(c), b); };
  f.writeRegistry = [](void* c, std::string_view b) { return writeMcpRegistryFile(dir(c), b); };
  f.deleteTransaction = [](void* c) { return deleteMcpTransactionFile(dir(c)); };
  // A null directory or a negative descriptor still gives a full table; the transaction tests
  // available before it calls through it.
  f.available = directory != nullptr && directory->fd >= 0;
  return f;
}

McpCredentialCallbacks mcpCredentialCallbacksFor(const McpCredentialStore* store) noexcept {
  McpCredentialCallbacks k;
  k.context = const_cast<McpCredentialStore*>(store);
  k.probe = [](void* c, std::string_view l) { return probeMcpCredential(cred(c), l); };
  k.store = [](void* c, std::string_view l, std::string_view s) { return storeMcpCredential(cred(c), l, s); };
  k.remove = [](void* c, std::string_view l) { return deleteMcpCredential(cred(c), l); };
  // A store object without its platform counts as unavailable, just as a null store does.
  k.available = store != nullptr && store->platform != nullptr;
  return k;
}

// Undoes a commit whose registry was not replaced: entries first, record last. If the record went
// first and an entry then could not go, no later start would know of that entry. Each failure sets
// recovery to 1; success leaves it alone, so the next commit may follow at once.
McpTransactionOutcome rollbackMcpRegistryTransaction(McpRegistryRecoveryState& recovery,
                                                     const McpStoreFileCallbacks& files,
                                                     const McpCredentialCallbacks& credentials,
                                                     std::span<const std::pmr::string> candidates) {
  bool clean = true;
  if (!candidates.empty()) {
    if (!credentials.available) {
      recovery = 1;
      return McpTransactionOutcome::abandonedCleanupPending;
    }
    // Every candidate, stored or not: deleting an absent entry succeeds.
    for (const std::pmr::string& l : candidates) clean = credentials.remove(credentials.context, l) && clean;
  }
  if (!clean || !files.available) {
    recovery = 1;
    return McpTransactionOutcome::abandonedCleanupPending;
  }
  if (files.deleteTransaction(files.context) != 0) {
    recovery = 1;
    return McpTransactionOutcome::abandonedCleanupPending;
  }
  return McpTransactionOutcome::abandoned;
}

// Whatever can be checked in memory is checked first, so an error result means that no file and no
// entry was written. From the first write on, each return is an outcome instead.
std::expected<McpTransactionOutcome, Error> runMcpRegistryTransaction(
    const StateAllocator& allocator, McpRegistryRecoveryState& recovery, const McpStoreFileCallbacks& files, const McpCredentialCallbacks& credentials,
    const McpCommitPlan& plan, std::span<CapturedSecret> secrets, const McpRegistryLimits& limits,
    std::optional<Error>* why) {
  WipeOnExit wipeOnExit{secrets};
  // Passes the code through unchanged and notes a full disk on the way; 3 then takes the default
  // branches below, as 1 does.
  const auto noteWrite = [why](int written) {
    if (written == 3 && why != nullptr) *why = Error::NoSpaceLeft;
    return written;
  };
  if (recovery != 0) return McpTransactionOutcome::refusedRecoveryPending;
  const McpRegistryTransaction& t = plan.transaction;
  if (!validateMcpRegistryTransaction(t, limits.bound(12), limits.bound(13)) || !plan.committedPresent) {
    return std::unexpected(Error::InvalidMutation);
  }
  const McpSettingsDocument& doc = plan.committed;
  // The document must carry the generation the record promises. With a record from 1 to 2 and a
  // document at 3, a start after the registry write would match neither.
  if (!validateMcpSettingsDocument(doc, limits) || doc.generation != t.target_generation ||
      secrets.size() != t.candidate_locators.size())
    return std::unexpected(Error::InvalidMutation);
  // Equal counts, known locators and no repeats together make the match one to one. For candidates
  // a and b, the secrets a, a fail as repeated and a, c as unknown, while a alone has failed the
  // count above.
  for (std::size_t i = 0; i < secrets.size(); ++i) {
    const CapturedSecret& s = secrets[i];
    bool known = false;
    for (const std::pmr::string& l : t.candidate_locators) known = known || l == std::string_view(s.locator);
    if (!known || s.secret.empty() || s.secret.view().size() > limits.bound(14)) {
      return std::unexpected(Error::InvalidMutation);
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (secrets[j].locator == s.locator) return std::unexpected(Error::InvalidMutation);
    }
  }
  // Both texts are made before the first write, so a refused block or an encoding error leaves the
  // store as it was. The buffer must live until writeRegistry has run.
  const McpRegistryTextBuffer buffer(allocator);
  if (buffer.get() == nullptr) return std::unexpected(Error::OutOfMemory);
  const auto registryText = writeMcpSettingsDocument(buffer.get(), kMcpRegistryMaxBytes, doc, limits);
  if (!registryText) return std::unexpected(registryText.error());
  const auto record = encodeMcpRegistryTransaction(t);
  if (!record) return std::unexpected(record.error() == Error::OutOfMemory ? Error::OutOfMemory : Error::TransactionEncodeFailed);

  // A new secret never replaces an entry that exists already: such a locator ends the commit
  // before anything is written.
  if (!t.candidate_locators.empty()) {
    if (!credentials.available) return McpTransactionOutcome::abandoned;
    for (const std::pmr::string& l : t.candidate_locators) {
      if (credentials.probe(credentials.context, l) != 0) return McpTransactionOutcome::abandoned;
    }
  }
  if (!files.available) return McpTransactionOutcome::abandoned;
  // Codes 1 and 3 leave the old file and no secret is stored yet, so there is nothing to clean up.
  // After 2 the new record may be on disk, so later commits are held until a start has looked.
  switch (noteWrite(files.writeTransaction(files.context, *record))) {
    case 0: break;
    case 2: recovery = 2; return McpTransactionOutcome::abandonedCleanupPending;
    default: return McpTransactionOutcome::abandoned;
  }
  for (const std::pmr::string& l : t.candidate_locators) {
    const CapturedSecret* secret = nullptr;
    for (const CapturedSecret& s : secrets) {
      if (std::string_view(s.locator) == l) secret = &s;
    }
    // The matching above rules out a null secret; the test guards the dereference. A failed store
    // hands the whole list to the roll-back, including candidates not reached yet.
    if (!credentials.available || secret == nullptr ||
        !credentials.store(credentials.context, l, secret->secret.view())) {
      return rollbackMcpRegistryTransaction(recovery, files, credentials, t.candidate_locators);
    }
  }
  // Code 2 is neither undone nor finished: the file may hold either generation, and deleting
  // candidates or retired entries could strand the one in force. The record stays for the next
  // start to compare.
  switch (noteWrite(files.writeRegistry(files.context, *registryText))) {
    case 0: break;
    case 2: recovery = 2; return McpTransactionOutcome::registryOutcomeUnknown;
    default: return rollbackMcpRegistryTransaction(recovery, files, credentials, t.candidate_locators);
  }
  // The new generation is in force from here on.
  if (!t.retired_locators.empty()) {
    bool clean = credentials.available;
    if (clean) {
      // The call stands left of && so that it runs even after an earlier entry has failed.
      for (const std::pmr::string& l : t.retired_locators) clean = credentials.remove(credentials.context, l) && clean;
    }
    if (!clean) {
      recovery = 1;
      return McpTransactionOutcome::committedCleanupPending;
    }
  }
  if (files.deleteTransaction(files.context) != 0) {
    recovery = 1;
    return McpTransactionOutcome::committedCleanupPending;
  }
  return McpTransactionOutcome::committed;
}

std::expected<McpCommitPlan, Error> markMcpServerReauthRequired(const StateAllocator& allocator,
                                                                const McpSettingsDocument& current,
                                                                const McpRegistryLimits& limits) {
  if (!current.oauth_operation) return std::unexpected(Error::InvalidMutation);
  if (current.generation == kMaxGeneration) return std::unexpected(Error::GenerationExhausted);
  // The candidate is a copy of the document in its memory (the registry's): a block it is
  // refused answers OutOfMemory.
  try {
    McpSettingsDocument candidate = current;
    McpServerRecord* server = nullptr;
    for (McpServerRecord& s : candidate.servers) {
      // Points into the copy, so the edits below leave the caller's document alone.
      if (s.id == current.oauth_operation->server_id) server = &s;
    }
    if (server == nullptr || !server->auth.oauth) return std::unexpected(Error::InvalidMutation);
    server->auth.oauth->status = kOAuthReauthRequired;
    server->auth.oauth->grant.reset();
    candidate.generation = current.generation + 1;
    candidate.oauth_operation.reset();
    McpCommitPlan plan = planMcpRegistryCommit(allocator, &current, candidate, current.generation, {}, limits,
                                               McpCommitMode::ReauthRequired);
    if (plan.error) return std::unexpected(*plan.error);
    if (!plan.changed) return std::unexpected(Error::InvalidMutation);
    return plan;
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::OutOfMemory);
  }
}

std::expected<McpRegistryRecoveryState, Error> recoverMcpRegistryTransaction(std::pmr::memory_resource* memory,
                                                                             const McpStoreDirectory* directory,
                                                                             const McpCredentialCallbacks& credentials,
                                                                             std::uint64_t currentGeneration) {
  const auto text = readStoreFile(directory, kMcpTransactionFileName, kMcpTransactionMaxBytes, memory);
  // A record that cannot be read may still name entries, so the answer is 1; the empty optional
  // below means there is no record at all.
  if (!text) {
    if (text.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
    return 1;
  }
  if (!text->has_value()) return 0;
  const auto t = decodeMcpRegistryTransaction(**text);
  if (!t && t.error() == Error::OutOfMemory) return std::unexpected(Error::OutOfMemory);
  if (!t || !validateMcpRegistryTransaction(*t, kMcpRegistryLimits.bound(12), kMcpRegistryLimits.bound(13))) {
    appLog(LogLevel::Error, "mcp store: transaction.json is damaged; MCP changes stay refused until it is resolved");
    return 1;
  }
  const std::pmr::vector<std::pmr::string>* toDelete = nullptr;
  // For a record from 1 to 2, a registry at 1 deletes the candidates and one at 2 the retired
  // entries; one at 5 deletes nothing and keeps the record.
  if (currentGeneration == t->base_generation) {
    toDelete = &t->candidate_locators;  // the registry was never written: roll back
  } else if (currentGeneration == t->target_generation) {
    toDelete = &t->retired_locators;  // the registry was written: roll forward
  } else {
    appLogFormat(LogLevel::Error, "mcp store: {}: registry generation {} is neither {} nor {}",
                 errorName(Error::TransactionGenerationMismatch), currentGeneration, t->base_generation,
                 t->target_generation);
    return 1;
  }
  if (!toDelete->empty()) {
    // Every entry is tried, past one that cannot go, so the next start has as few left as can be.
    bool clean = credentials.available;
    if (clean) {
      for (const std::pmr::string& l : *toDelete) clean = credentials.remove(credentials.context, l) && clean;
    }
    if (!clean) {
      appLogFormat(LogLevel::Error, "mcp store: {}", errorName(Error::CredentialCleanupFailed));
      return 1;
    }
  }
  // A crash before this point merely repeats the replay, since removing an absent entry succeeds.
  if (deleteMcpTransactionFile(directory) != 0) return 1;
  return 0;
}

}  // namespace app::mcp
