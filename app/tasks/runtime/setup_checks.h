// The checks made before the application hands the engine a working directory, a provider
// endpoint or a skill policy, and the workspace order a Run reserves.
//
// Paths are POSIX: a clean absolute path begins with "/", uses "/" alone as separator, ends
// without "/" (unless it is "/" itself) and has no empty, "." or ".." part. Containment is exact
// byte comparison. None of the checks changes anything.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "app/base/errors.h"
#include "app/base/io.h"
#include "app/base/state_allocator.h"
#include "app/models/models_document.h"
#include "app/stores/workbench.h"
#include "app/tasks/runtime/task_runtime.h"
#include "engine/core/duvadavaz_abi.h"

namespace app {

[[nodiscard]] bool isCleanAbsolutePath(std::string_view path) noexcept;

// 0 when the path is clean, valid UTF-8, spelled exactly as the file system resolves it (the real
// path of a descriptor `io` opens on it) and names a directory; InvalidCatalogQuery otherwise,
// a failed call of `io` or a refused allocation included.
[[nodiscard]] std::uint16_t checkDirectoryPath(IoInterface io, const StateAllocator& allocator, std::string_view path) noexcept;

// The provider binding of a session: 1 to 256 bytes each of the first and second text, a value
// of 1 to 4,096, and a base URL that is empty (when allowed), https, or http on a loopback host.
struct ProviderBinding {
  std::string_view firstText;
  std::string_view baseUrl;
  std::string_view secondText;
  std::uint64_t value = 0;
};
[[nodiscard]] std::uint16_t resolveProviderEndpoint(const ProviderBinding& binding, bool emptyUrlAllowed) noexcept;

// 0, InvalidWorkspace (the directory is not clean) or WorkspaceNotTrusted (outside the root).
[[nodiscard]] std::uint16_t checkWorkspaceContainment(std::string_view directory, std::string_view root,
                                                      bool rootNotRequired) noexcept;

// The engine's skill policy over the names (each non-empty, UTF-8 and different), written into
// `entries` (as long as `names`); InvalidSkillPolicy otherwise.
[[nodiscard]] std::expected<SkillPolicyV1, Error> buildSkillPolicy(std::span<const std::string_view> names,
                                                                   std::span<AbiText> entries) noexcept;

// A reservation of the workspace's next recent-use order for a Run.
struct WorkspaceOrderReservation {
  std::uint64_t rowIndex = 0;
  std::uint64_t previousCounter = 0;
  std::uint64_t previousRowOrder = 0;
  bool reserved = false;
};
[[nodiscard]] std::expected<WorkspaceOrderReservation, Error> reserveWorkspaceOrder(Workbench& workbench,
                                                                                   std::uint64_t workspaceId) noexcept;
void setWorkspaceRecentOrder(Workbench& workbench, const WorkspaceOrderReservation& reservation,
                             std::uint64_t order) noexcept;
void undoWorkspaceOrderReservation(Workbench& workbench, WorkspaceOrderReservation& reservation) noexcept;

// The installed execution configuration as a session copies it. Present only when the
// configuration is installed and its id, provider id, credential and model are all non-empty
// (the base URL may be empty: the provider's own endpoint); otherwise empty and not present.
struct ExecutionConfigView {
  bool present = false;
  std::uint64_t id = 0;
  std::uint64_t revision = 0;
  std::string_view providerId;
  std::string_view baseUrl;
  std::string_view credential;
  std::string_view modelId;
  ExecutionProtocol protocol = ExecutionProtocol::responses;
};
[[nodiscard]] ExecutionConfigView viewExecutionConfig(const ExecutionConfigSlot* installed) noexcept;

// The binding a skill catalog was loaded for; rebinding refuses a catalog of another binding.
struct CatalogBinding {
  bool valid = false;
  std::string_view texts[3];
};
// False unless the binding is valid; then true when each of its texts equals the given one byte
// for byte (two empty texts are equal).
[[nodiscard]] bool bindingTextsMatch(const CatalogBinding& binding, std::string_view first, std::string_view second,
                                     std::string_view third) noexcept;

// A model a session names: the source (a custom provider's id, or "sorvik") and the model id.
struct ModelReference {
  std::string_view sourceId;
  std::string_view modelId;
};
// The Sorvik half of the check belongs to the service catalog's owner; without one a "sorvik"
// reference never resolves.
struct SorvikMatcher {
  void* context = nullptr;
  bool (*matches)(void* context, const ModelReference& reference, std::uint64_t sourceGeneration,
                  std::uint64_t catalogGeneration, models::ProviderProtocol protocol) noexcept = nullptr;
};
// True when the reference names a model the settings can run now: for "sorvik" the matcher's
// answer; otherwise a usable custom provider of that id and protocol (ready, credential ready,
// enabled) whose source and catalog generations are the expected ones (both non-zero), with a
// ready model of exactly that id. Rebuilds the store's provider views.
[[nodiscard]] bool modelReferenceResolves(models::ModelsStore& store, const SorvikMatcher& sorvik,
                                          const ModelReference& reference, std::uint64_t sourceGeneration,
                                          std::uint64_t catalogGeneration, models::ProviderProtocol protocol) noexcept;

// A file a store keeps open, with its path (stored with a terminating zero byte, so the path's
// allocation is one byte longer than the text).
struct HeldFile {
  StateAllocator allocator;
  IoInterface io;
  int fd = -1;
  char* path = nullptr;
  std::size_t pathLength = 0;
  bool held = false;
};
// Closes the handle, frees the path and clears the flag when the file is held; else nothing.
void closeHeldFile(HeldFile& file) noexcept;
// The same for the held file of a store record when there is one, then clears the whole record.
void releaseHeldStoreFile(HeldFile* file) noexcept;

}  // namespace app
