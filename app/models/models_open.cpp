/*
 * Brings the models store from disk into memory at start-up and keeps memory, file and credential
 * store in step. Opening records the credential operations, opens the folder, loads and settles
 * the document, drains pending key deletions and then runs the hooks, even when loading failed.
 * Failures past the path check show in `usable` and `folderOpen`, from which the health is
 * derived, not in the return value. The drain goes through commitModelsStore, so each cleared id
 * reaches the file before memory changes.
 */
#include "app/models/models_open.h"

#include <new>
#include <string>
#include <vector>

#include "app/stores/store_temp_sweep.h"

namespace app::models {
namespace {

using ui::failed;

void runHooks(const ModelsStoreState& state) noexcept { runModelsStoreHooks(state); }

// Generation 0 means not ready. Otherwise the model must match the provider's current generation:
// one made ready at 4 stops counting once the provider is at 5.
bool modelIsReady(const CustomProviderRecord& p, const CustomModelRecord& m) noexcept {
  return m.readySourceGeneration != 0 && m.readySourceGeneration == p.sourceGeneration;
}

// Encodes and writes `store`; false when either fails.
bool writeWhole(ModelsStoreState& state, const ModelsStore& store) noexcept {
  auto bytes = encodeModelsDocument(store);
  return bytes && writeModelsStoreFile(state.file, *bytes) == ModelsFileWrite::written;
}

// Entered with `usable` already true; the failure paths only clear it.
void loadFromFolder(ModelsStoreState& state) noexcept {
  // A write killed before its rename left its temporary; the state root's lock is held.
  (void)sweepStoreTemporaries(state.file.io, state.file.folder, ".models.", ".tmp");
  auto bytes = readModelsStoreFile(state.file);
  if (!bytes) {
    state.usable = false;
    return;
  }
  if (!bytes->has_value()) {
    // First start: the fresh, empty document becomes the file.
    ModelsStore fresh;
    if (!writeWhole(state, fresh)) {
      state.usable = false;
      return;
    }
    state.document = std::move(fresh);
    (void)customProviderView(state.document);
    return;
  }
  auto loaded = readModelsStoreDocument(**bytes);
  if (!loaded) {
    state.usable = false;  // the file stays as it is, for the reset to deal with
    return;
  }
  // Settling always runs, the write only when a test status changed. If that write fails the
  // settled document is still kept in memory, but the drain below returns at once because the
  // store is not usable.
  if (settleModelsStore(*loaded) && !writeWhole(state, *loaded)) state.usable = false;
  state.document = std::move(*loaded);
  (void)customProviderView(state.document);
  drainPendingCredentialDeletions(state);
}

}  // namespace

ModelsStoreHealth modelsStoreHealth(const ModelsStoreState& state) noexcept {
  if (state.usable) return ModelsStoreHealth::ready;
  return state.folderOpen ? ModelsStoreHealth::recovery_required : ModelsStoreHealth::unavailable;
}

void runModelsStoreHooks(const ModelsStoreState& state) noexcept {
  if (state.hooks.publishExecutionConfig != nullptr) state.hooks.publishExecutionConfig(state.hooks.context);
  if (state.hooks.persistScheduledTasksWithMasking != nullptr) {
    state.hooks.persistScheduledTasksWithMasking(state.hooks.context);
  }
}

void persistScheduledTasksAfterModelsChange(const ModelsStoreState& state) noexcept {
  if (state.hooks.persistScheduledTasksWithMasking != nullptr) {
    state.hooks.persistScheduledTasksWithMasking(state.hooks.context);
  }
}

bool isApplicationProviderId(std::string_view id) noexcept {
  constexpr std::string_view kPrefix = "custom-provider-";
  // 16 + 32 = 48 characters, so exactly 32 are left for the digit check.
  if (id.size() != kPrefix.size() + 32 || !id.starts_with(kPrefix)) return false;
  for (char c : id.substr(kPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool settleModelsStore(ModelsStore& store) noexcept {
  bool changed = false;
  for (CustomProviderRecord& p : store.providers) {
    bool anyReady = false;
    for (CustomModelRecord& m : p.models) {
      if (m.testStatus == ModelTestStatus::testing) {
        m.testStatus = ModelTestStatus::failed;
        changed = true;
      }
      // Readiness follows the generations alone; the test status plays no part in it.
      anyReady = anyReady || modelIsReady(p, m);
    }
    // The order decides: a disabled provider stays disabled whatever its credential or models say.
    if (!p.enabled) {
      p.state = ProviderState::disabled;
    } else if (p.credentialStatus != CredentialStatus::ready) {
      p.state = ProviderState::configuring;
    } else {
      p.state = anyReady ? ProviderState::ready : ProviderState::configuring;
    }
  }
  return changed;
}

void drainPendingCredentialDeletions(ModelsStoreState& state) noexcept {
  if (!state.usable || !state.credentials.present || state.credentials.deleteSecret == nullptr ||
      state.document.pendingCredentialDeletions.empty()) {
    return;
  }
  // A copy, because each commit below swaps the document and with it the list being walked.
  std::vector<std::string> ids;
  try {
    ids = state.document.pendingCredentialDeletions;
  } catch (const std::bad_alloc&) {
    return;
  }
  for (const std::string& id : ids) {
    if (!isApplicationProviderId(id)) continue;
    // The key goes before its id. A stop between the two leaves the id listed, and the next drain
    // succeeds because deleting a missing key is success.
    if (!state.credentials.deleteSecret(state.credentials.context, id)) continue;  // kept for a later drain
    // Cloned anew for each id, so that the removals committed earlier in the loop are kept.
    auto clone = cloneModelsDocument(state.document);
    if (!clone) return;
    if (!removePendingCredentialDeletion(*clone, id)) continue;  // no longer listed: nothing to commit
    // Passing false keeps this commit from starting another drain inside this one.
    CommitOutcome done = commitModelsStore(state, *clone, false);
    if (!done.committed && !state.usable) return;
  }
}

std::expected<void, Error> openModelsStore(ModelsStoreState& state, IoInterface io, std::string_view stateRoot,
                                           ProviderCredentialCallbacks credentials) noexcept {
  // Checked before the state is touched, so a refused path changes nothing and runs no hooks.
  if (stateRoot.empty() || stateRoot.front() != '/') return std::unexpected(Error::CustomProvidersDirectoryUnavailable);
  state.credentials = credentials;
  state.credentials.present = credentials.deleteSecret != nullptr;
  state.file.io = io;
  int folder = -1;
  if (failed(io.operations->openDirectoryAt(io.context, kIoCurrentDirectory, Text(stateRoot), &folder))) {
    state.folderOpen = false;
    state.usable = false;
  } else {
    state.file.folder = folder;
    state.folderOpen = true;
    // Set before loading, since the load only clears it and its drain needs it true.
    state.usable = true;
    loadFromFolder(state);
  }
  runHooks(state);
  return {};
}

void closeModelsStore(ModelsStoreState& state) noexcept {
  // The flag guards the descriptor, so a second call does not close it again. The document and
  // hooks are left in place.
  if (state.folderOpen) (void)state.file.io.operations->close(state.file.io.context, state.file.folder);
  state.folderOpen = false;
  state.file.folder = -1;
  state.usable = false;
  state.credentials = {};
}

}  // namespace app::models
