// Opening and closing the models store at start-up and shutdown, settling a loaded document, and
// the deletion of credential-store keys that the document still lists as pending.
//
// openModelsStore never overwrites a "models.json" it could not read or parse: the store then
// stays empty and not usable (health "recovery_required") and the file is left as it was. A
// missing file is the first start: the fresh, empty document is written. A loaded document is
// settled (a model still "testing" cannot outlive the process and becomes "failed"; provider
// states are recomputed), and written back when a test status changed.
//
// UI thread only.
#pragma once

#include <expected>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/models/models_document.h"
#include "app/models/models_file.h"

namespace app::models {

// Persistence health as the views report it.
enum class ModelsStoreHealth : std::uint8_t { ready, recovery_required, unavailable };

[[nodiscard]] ModelsStoreHealth modelsStoreHealth(const ModelsStoreState& state) noexcept;

// Opens the state root (an absolute path, else CustomProvidersDirectoryUnavailable) through `io`
// and loads "models.json". Every other failure leaves the store not usable and still succeeds.
// The hooks run on every path past the path check.
[[nodiscard]] std::expected<void, Error> openModelsStore(ModelsStoreState& state, IoInterface io,
                                                         std::string_view stateRoot,
                                                         ProviderCredentialCallbacks credentials) noexcept;

// Closes the folder and forgets the credential operations; the store is no longer usable.
void closeModelsStore(ModelsStoreState& state) noexcept;

// "testing" models become "failed"; every provider's state is recomputed from its enabled flag,
// credential status and ready models. True when a test status changed (the file must be
// rewritten); a recomputed provider state alone does not count.
bool settleModelsStore(ModelsStore& store) noexcept;

// Deletes the credential-store key of each pending id of the "custom-provider-" + 32 hex form,
// and commits the document without that id after each successful delete. A failed delete keeps
// the id for a later drain; a commit that left the store unusable stops the drain.
void drainPendingCredentialDeletions(ModelsStoreState& state) noexcept;

// What follows every change of the store: the execution configuration republished, then the
// scheduled tasks recommitted under the masking rules (each hook when installed).
void runModelsStoreHooks(const ModelsStoreState& state) noexcept;
// The second half alone, for changes that cannot affect what runs (a new provider, a test start).
void persistScheduledTasksAfterModelsChange(const ModelsStoreState& state) noexcept;

// The application's own provider ids: "custom-provider-" and 32 lower-case hex digits.
[[nodiscard]] bool isApplicationProviderId(std::string_view id) noexcept;

}  // namespace app::models
