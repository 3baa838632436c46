// "models.json" on disk, and the commit that every models mutation goes through.
//
// The file lives in a folder the caller opened (the state root); every call goes through the
// store's IoInterface relative to that folder, so a FaultingIo reaches each failure over real
// files. A write is ".models." + 16 random hex digits + ".tmp", created exclusively (mode 0600),
// written whole and flushed, renamed over "models.json", then flushed under its final name with
// its folder. When that last flush fails the file is read back: identical bytes count as
// written, anything else is an unknown outcome (the rename may or may not have replaced the old
// file). A temporary is deleted on every failure after its creation; only a crash leaves one.
//
// commitModelsStore encodes a new document, writes it and swaps it in only when the write
// succeeded; an unknown outcome makes the store unusable until it is opened again.
//
// UI thread only; there is no lock (one application instance per state root).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/models/models_document.h"

namespace app::models {

inline constexpr std::string_view kModelsFileName = "models.json";

struct ModelsFileStore {
  IoInterface io;
  int folder = -1;  // the state root, owned by whoever made the store
};

enum class ModelsFileWrite : std::uint8_t { written = 0, failed = 1, unknown = 2 };

// The file's bytes; nullopt when there is no file. ReadFailed when it cannot be opened, sized or
// read whole, or holds 0 or more than 65,536 bytes.
[[nodiscard]] std::expected<std::optional<std::string>, Error> readModelsStoreFile(const ModelsFileStore& store) noexcept;

// Replaces "models.json" with `bytes` (1 to 65,536 of them, else failed).
[[nodiscard]] ModelsFileWrite writeModelsStoreFile(const ModelsFileStore& store, std::string_view bytes) noexcept;

// Flushes "models.json" under its name: open for writing, fsync, close, fsync the folder.
[[nodiscard]] bool syncModelsStoreFile(const ModelsFileStore& store) noexcept;

// The credential-store operations of custom-provider keys, as the start-up composition hands
// them over (the account library's custom-provider table behind a context).
struct ProviderCredentialCallbacks {
  void* context = nullptr;
  // Deletes the key stored for the provider id; a missing key is success.
  std::expected<void, Error> (*deleteSecret)(void* context, std::string_view providerId) noexcept = nullptr;
  // Reads the provider's key into `buffer`: the bytes, or nullopt when no key is stored.
  std::expected<std::optional<std::string_view>, Error> (*readSecret)(void* context, std::string_view providerId,
                                                                      std::span<char> buffer) noexcept = nullptr;
  // A fresh provider id ("custom-provider-" + 32 hex digits) and the write of a provider's key;
  // null where the credential store offers no creation.
  std::expected<std::string, Error> (*newProviderId)(void* context) noexcept = nullptr;
  std::expected<void, Error> (*writeSecret)(void* context, std::string_view providerId,
                                            std::string_view secret) noexcept = nullptr;
  bool present = false;
};

// What runs after the store changed: the installed execution configuration is republished and
// the scheduled tasks are re-checked against the current secrets. Null entries are skipped.
// documentChanged runs after every commit that swapped a new document in (and after one whose
// outcome is unknown), so the page hears that the models it shows changed.
struct ModelsStoreHooks {
  void* context = nullptr;
  void (*publishExecutionConfig)(void* context) noexcept = nullptr;
  void (*persistScheduledTasksWithMasking)(void* context) noexcept = nullptr;
  void (*documentChanged)(void* context) noexcept = nullptr;
};

struct SorvikCatalogState;

// The current document and its file. `usable` is the "store loaded" flag: false until a load
// succeeded, and again after a commit whose outcome is unknown.
struct ModelsStoreState {
  ModelsStore document;
  ModelsFileStore file;
  bool folderOpen = false;
  bool usable = false;
  ProviderCredentialCallbacks credentials;
  ModelsStoreHooks hooks;
  // The built-in source: the maker service's catalog (null: none yet) and its HTTPS origin.
  const SorvikCatalogState* catalog = nullptr;
  std::string_view serviceOrigin;
};

// The reason codes a failed commit reports.
inline constexpr std::uint8_t kReasonCustomProviderInvalid = 2;          // "custom_provider_invalid"
inline constexpr std::uint8_t kReasonPersistenceUnavailable = 7;         // "custom_provider_persistence_unavailable"
inline constexpr std::uint8_t kReasonLocalResourceExhausted = 13;        // "local_resource_exhausted"

struct CommitOutcome {
  bool committed = false;
  std::uint8_t reason = 0;  // 0 when committed
};

// Writes `next` and, when the write succeeded, swaps it with the current document (`next` then
// holds the old one, for the caller to destroy) and, with `drainPendingDeletions`, deletes the
// credentials the new document lists for deletion (drainPendingCredentialDeletions, which commits
// each entry it clears on its own). On failure nothing in memory changes and nothing is drained,
// except `usable` after an unknown outcome.
[[nodiscard]] CommitOutcome commitModelsStore(ModelsStoreState& state, ModelsStore& next,
                                              bool drainPendingDeletions) noexcept;

// A change token: 8 random bytes read big-endian, redrawn while 0 or equal to `previous`.
// Error::Unexpected when the random source fails.
[[nodiscard]] std::expected<std::uint64_t, Error> drawChangeToken(IoInterface io, std::uint64_t previous) noexcept;

}  // namespace app::models
